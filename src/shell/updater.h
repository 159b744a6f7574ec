#pragma once
// The updater: asks the update host for "latest.json", compares versions,
// downloads the update file and accepts it only when its minisign signature
// verifies against the public key of the configuration.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "shell/app_config.h"
#include "shell/http_fetch.h"

namespace ostrel::shell {

// The platform key of this build in "latest.json" ("linux-x86_64").
std::string update_target();

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::string date;       // "pub_date", may be empty
  std::string body;       // "notes", may be empty
  std::string url;        // of the update file
  std::string signature;  // Base64 of the minisign signature file
  std::string target;
};

// Reads "latest.json": none when its version is not newer than `current`.
// Accepts {version, notes, pub_date, platforms: {target: {url, signature}}}
// and the flat form {version, url, signature, …}.
Result<std::optional<UpdateInfo>> parse_update_manifest(std::string_view text, std::string_view current,
                                                        std::string_view target);

struct CheckOptions {
  FetchHeaders headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
};

class Updater {
 public:
  Updater(UpdaterConfig config, std::string current_version, std::string target = update_target());

  // Tries each endpoint in turn; the first that answers decides.
  Result<std::optional<UpdateInfo>> check(const CheckOptions& options = {}) const;

  // Downloads the update file and verifies its signature; answers the bytes.
  // `progress` receives (chunk length, content length or 0).
  Result<std::string> download(const UpdateInfo& update, const FetchHeaders& headers = {},
                               const std::function<void(std::size_t, std::size_t)>& progress = {}) const;

  // Keeps a verified update file in `folder` and hands it to the desktop's
  // default handler (the package installer). Answers the file written.
  Result<std::filesystem::path> install(const UpdateInfo& update, std::string_view bytes,
                                        const std::filesystem::path& folder) const;

 private:
  UpdaterConfig config_;
  std::string current_;
  std::string target_;
};

}  // namespace ostrel::shell
