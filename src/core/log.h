#pragma once
// The application log: one façade every area writes through, with a level
// and a target (the module path of the code that logs, "ostrel_lib::catalog").
// Lines go to "app.log" in the log folder and to a listener (the web view).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/result.h"

namespace ostrel::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kAppTarget = "ostrel_lib";
inline constexpr std::uint64_t kMaxFileBytes = 10 * 1024 * 1024;

// True when a record of a capped library source is more verbose than its cap.
bool is_noisy_debug(std::string_view target, Level level);

// Whether a record would be written at all (overall level and noise filter).
bool enabled(Level level, std::string_view target);

// Writes one record. Never fails the caller; records written before the sink
// is installed are dropped.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// Receives every written line (formatted) with the web view's level number
// (1 TRACE, 2 DEBUG, 3 INFO, 4 WARN, 5 ERROR).
using LineListener = std::function<void(const std::string& line, int webview_level)>;

struct SinkOptions {
  std::filesystem::path folder;            // the log folder, created when missing
  std::uint64_t max_bytes = kMaxFileBytes;  // rotation size of "app.log"
  LineListener listener;                    // may be empty
};

// Installs (or replaces) the sink. Fails when the log folder cannot be made
// or "app.log" cannot be opened.
Status install_sink(SinkOptions options);
// Replaces the listener of the installed sink (the shell connects the web view).
// Once it returns, the previous listener is not running and never runs again.
void set_line_listener(LineListener listener);
// Removes the sink (tests).
void uninstall_sink();

// "[2025-03-14][09:05:07][INFO][target] message" (UTC).
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message);
std::string_view level_name(Level level);

// Deletes the oldest "app_YYYY-MM-DD_HH-MM-SS.log" archives so that at most
// `keep` remain. Never fails; each deletion or failure is logged.
void prune_log_archives(const std::filesystem::path& folder, std::size_t keep);

// A deep link made safe for the log: of its query, only the keys id, info,
// prxnr and system are kept; the others are counted.
std::string redact_deeplink(std::string_view text);
std::vector<std::string> redact_args(const std::vector<std::string>& args);

// Logs fatal internal failures ("PANIC à {location} : {description}") in
// place of the default terminate handler.
void install_fatal_hook();
void report_fatal(std::string_view location, std::string_view description);

}  // namespace ostrel::log
