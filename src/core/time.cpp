#include "core/time.h"

#include <ctime>

#include <fmt/core.h>

namespace ostrel {

namespace {

using namespace std::chrono;

std::string fraction_text(std::int64_t nanos, SecondsFormat f) {
  switch (f) {
    case SecondsFormat::Secs:
      return "";
    case SecondsFormat::Millis:
      return fmt::format(".{:03}", nanos / 1'000'000);
    case SecondsFormat::Micros:
      return fmt::format(".{:06}", nanos / 1'000);
    case SecondsFormat::Nanos:
      return fmt::format(".{:09}", nanos);
    case SecondsFormat::Auto:
      if (nanos == 0) return "";
      if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
      if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
      return fmt::format(".{:09}", nanos);
  }
  return "";
}

std::string date_time_text(Instant t, std::int64_t offset_seconds) {
  auto shifted = t + seconds(offset_seconds);
  auto day = floor<days>(shifted);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(shifted - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::int64_t subsecond_nanos(Instant t) {
  auto ns = t.time_since_epoch().count() % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  return ns;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::optional<Instant> make_instant(int y, int mo, int d, int h, int mi, int s, std::int64_t nanos,
                                    std::int64_t offset_seconds) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  Instant t = Instant{sys_days{ymd}.time_since_epoch()} + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
  return t - seconds(offset_seconds);
}

}  // namespace

Instant now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(Instant t, SecondsFormat f, bool use_z) {
  return date_time_text(t, 0) + fraction_text(subsecond_nanos(t), f) + (use_z ? "Z" : "+00:00");
}

std::string format_rfc3339_local(Instant t, SecondsFormat f) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  std::int64_t off = local.tm_gmtoff;
  std::int64_t a = off < 0 ? -off : off;
  return date_time_text(t, off) + fraction_text(subsecond_nanos(t), f) +
         fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return make_instant(y, mo, d, h, mi, sec, nanos, offset);
}

std::string format_catalog_datetime(Instant t) {
  std::string s = date_time_text(t, 0);
  s[10] = ' ';
  return s;
}

std::optional<Instant> parse_catalog_datetime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  return make_instant(y, mo, d, h, mi, sec, 0, 0);
}

Instant parse_datetime_or_now(std::optional<std::string_view> text) {
  if (text) {
    if (auto t = parse_rfc3339(*text)) return *t;
    if (auto t = parse_catalog_datetime(*text)) return *t;
  }
  return now_utc();
}

std::string format_utc(Instant t, const char* pattern) {
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace ostrel
