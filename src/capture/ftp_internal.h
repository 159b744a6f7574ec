#pragma once
// Shared by the FTP server's source files (not part of the area's API).
#include <string_view>

namespace ostrel::capture {

// The log target of every FTP line.
inline constexpr std::string_view kFtpLog = "ostrel_lib::capture::ftp_server";

}  // namespace ostrel::capture
