#pragma once
// The camera-upload login of the FTP server: one user name and one password
// per install, kept in "ftp_credentials.json" of the configuration folder
// (mode 0600). The password is drawn at first use and never logged.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace ostrel::capture {

inline constexpr const char* kFtpCredentialsFile = "ftp_credentials.json";
inline constexpr const char* kFtpDefaultUser = "ostrel";
inline constexpr std::size_t kFtpPasswordLength = 16;

struct FtpCredentials {
  std::string username;
  std::string password;
};

// A new random password: kFtpPasswordLength letters and digits, without
// the look-alikes (0/O, 1/l/I) that are easy to mistype on a camera.
std::string generate_ftp_password();

// The saved credentials; made and saved when the file is missing or
// unusable. Errors: "Impossible d'enregistrer les identifiants FTP: {}",
// or the configuration folder's own error.
Result<FtpCredentials> load_or_create_ftp_credentials(const std::filesystem::path& config_dir);

}  // namespace ostrel::capture
