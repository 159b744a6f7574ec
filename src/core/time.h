#pragma once
// Instants and their text forms: RFC 3339 and the catalog's
// "YYYY-MM-DD HH:MM:SS" (UTC) form.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Instant now_utc();

enum class SecondsFormat {
  Secs,    // no fraction
  Millis,  // always 3 digits
  Micros,  // always 6 digits
  Nanos,   // always 9 digits
  Auto,    // none when zero, else 3, 6 or 9 digits, as few as hold it
};

// UTC RFC 3339 text; `use_z` writes "Z" instead of "+00:00".
std::string format_rfc3339(Instant t, SecondsFormat fmt = SecondsFormat::Auto, bool use_z = true);
// The same instant written with the machine's local offset ("+01:00").
std::string format_rfc3339_local(Instant t, SecondsFormat fmt = SecondsFormat::Auto);
// Parses RFC 3339 text with any offset ("Z", "z", "+hh:mm", "-hh:mm"); the
// date and time may be separated by "T", "t" or a space.
std::optional<Instant> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in UTC (SQLite's datetime('now') form).
std::string format_catalog_datetime(Instant t);
std::optional<Instant> parse_catalog_datetime(std::string_view text);
// RFC 3339, else the catalog form taken as UTC, else the current time.
Instant parse_datetime_or_now(std::optional<std::string_view> text);

// "YYYY-MM-DD" and "HH-MM-SS" pieces in UTC, as used in file names.
std::string format_utc(Instant t, const char* strftime_pattern);

}  // namespace ostrel
