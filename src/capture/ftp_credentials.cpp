/*
 * Loads the camera login from its JSON file, or draws and saves a new one.
 * load_or_create_ftp_credentials first asks read_saved; an empty answer, whatever its cause, leads
 * to a new password that replaces the file. The log lines name the user or the cause, not the
 * password.
 */
#include "capture/ftp_credentials.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <array>

#include "capture/ftp_internal.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "settings/config_dir.h"

namespace ostrel::capture {

namespace fs = std::filesystem;

std::string generate_ftp_password() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // Bytes above the largest multiple of the alphabet size are drawn again,
  // so every character is equally likely.
  const unsigned limit = 256 - 256 % kAlphabet.size();
  std::string out;
  while (out.size() < kFtpPasswordLength) {
    std::array<unsigned char, 32> bytes{};
    fill_random(bytes.data(), bytes.size());
    for (unsigned char b : bytes) {
      // With 56 characters the limit is 224, four full rounds. Taking bytes 224 to 255 as well
      // would give the first 32 characters five chances in 256 instead of four.
      if (b >= limit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == kFtpPasswordLength) break;
    }
  }
  return out;
}

namespace {

// A missing file is the normal first use and stays silent; an unusable one leaves a warning. Both
// give nothing.
std::optional<FtpCredentials> read_saved(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = read_file(file);
  if (!text) {
    log::warn(kFtpLog, "[FTP] identifiants illisibles ({}), nouveaux identifiants", text.error());
    return std::nullopt;
  }
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->value.is_object()) {
    log::warn(kFtpLog, "[FTP] identifiants illisibles, nouveaux identifiants");
    return std::nullopt;
  }
  const auto& v = parsed->value;
  auto user = v.find("username");
  auto pass = v.find("password");
  // The type tests come before get, which throws on a value that is not a string. Passwords from
  // 12 bytes are accepted, shorter than the 16 drawn here.
  if (user == v.end() || pass == v.end() || !user->is_string() || !pass->is_string() ||
      user->get<std::string>().empty() || pass->get<std::string>().size() < 12) {
    log::warn(kFtpLog, "[FTP] identifiants incomplets, nouveaux identifiants");
    return std::nullopt;
  }
  return FtpCredentials{user->get<std::string>(), pass->get<std::string>()};
}

}  // namespace

Result<FtpCredentials> load_or_create_ftp_credentials(const fs::path& config_dir) {
  OSTREL_TRY(auto dir, settings::get_ostrel_config_dir(config_dir));
  fs::path file = dir / kFtpCredentialsFile;
  if (auto saved = read_saved(file)) {
    ::chmod(file.c_str(), 0600);  // a copy restored with looser rights is tightened again
    return *saved;
  }
  FtpCredentials c{kFtpDefaultUser, generate_ftp_password()};
  OrderedJson j;
  j["username"] = c.username;
  j["password"] = c.password;
  ::chmod(file.c_str(), 0600);  // an unusable file left with looser rights: the new one keeps 0600
  // A failed save is an error rather than a login that works now and is gone at the next load,
  // after cameras were set up with it.
  auto written = write_file_atomic(file, to_json_pretty(j), 0600);
  if (!written) return fail("Impossible d'enregistrer les identifiants FTP: " + written.error());
  ::chmod(file.c_str(), 0600);
  log::info(kFtpLog, "[FTP] identifiants de dépôt créés (utilisateur {})", c.username);
  return c;
}

}  // namespace ostrel::capture
