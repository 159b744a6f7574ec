#pragma once
// Saved log-in credentials, one per domain. The e-mail and domain live in the
// key-value store file ".credentials.dat"; the password lives in the Secret
// Service (one item per domain) and is never written to a file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::settings {

struct Credential {
  std::string email;
  std::string password;
  std::string domain;

  bool operator==(const Credential&) const = default;
};

inline constexpr const char* kCredentialsStoreName = ".credentials.dat";

// `store_folder` holds ".credentials.dat": the folder of the shell's key-value
// store files (App::folders().app_data).
// Puts the password into the Secret Service first; when that fails nothing
// is written to the file.
Status save_credentials(const std::filesystem::path& store_folder, const std::string& domain,
                        const std::string& email, const std::string& password);

// Nothing when no usable credential is saved for the domain. An entry of an
// earlier release that still holds its password has it moved into the
// Secret Service and removed from the file.
Result<std::optional<Credential>> get_credentials(const std::filesystem::path& store_folder,
                                                  const std::string& domain);

Result<std::vector<std::string>> list_saved_domains(const std::filesystem::path& store_folder);

}  // namespace ostrel::settings
