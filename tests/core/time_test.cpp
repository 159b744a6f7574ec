/*
 * Checks turning instants into RFC 3339 or catalogue text and back, against fixed seconds since
 * 1970. Refused texts are tried beside accepted ones, since parsing must not guess. Two checks
 * depend on the machine, its clock and its time zone, and therefore compare instants instead of
 * fixed text.
 */
#include <gtest/gtest.h>

#include "core/time.h"

namespace ostrel {
namespace {

using namespace std::chrono;

Instant at(std::int64_t secs, std::int64_t nanos = 0) { return Instant{seconds(secs) + nanoseconds(nanos)}; }

// Auto writes 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'000'000 ns becomes ".120".
// Secs cuts the fraction off without rounding.
TEST(Rfc3339, Formats) {
  // 2025-03-01T09:15:42Z = 1740820542
  struct Case {
    Instant t;
    SecondsFormat f;
    // True writes a UTC time with "Z", false with "+00:00".
    bool z;
    const char* text;
  } cases[] = {
      {at(1740820542), SecondsFormat::Auto, true, "2025-03-01T09:15:42Z"},
      {at(1740820542, 120'000'000), SecondsFormat::Auto, true, "2025-03-01T09:15:42.120Z"},
      {at(1740820542, 123'456'000), SecondsFormat::Auto, true, "2025-03-01T09:15:42.123456Z"},
      {at(1740820542, 123'456'789), SecondsFormat::Auto, true, "2025-03-01T09:15:42.123456789Z"},
      {at(1740820542, 123'456'789), SecondsFormat::Secs, true, "2025-03-01T09:15:42Z"},
      {at(1740820542, 5'000'000), SecondsFormat::Millis, false, "2025-03-01T09:15:42.005+00:00"},
      {at(0), SecondsFormat::Nanos, true, "1970-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.f, c.z), c.text);
}

TEST(Rfc3339, ParsesOffsetsAndRefusesBadText) {
  // The offset is subtracted: 15:05:09 at +01:00 is 14:05:09 UTC.
  EXPECT_EQ(parse_rfc3339("2025-01-31T15:05:09+01:00"), at(1738332309));
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-31T15:05:09+01:00")), "2025-01-31T14:05:09Z");
  EXPECT_EQ(parse_rfc3339("2025-03-01T09:15:42.5Z"), at(1740820542, 500'000'000));
  EXPECT_EQ(parse_rfc3339("2025-03-01 09:15:42z"), at(1740820542));
  for (const char* bad : {"", "2025-03-01", "2025-03-01T09:15:42", "2025-02-30T00:00:00Z", "2025-03-01T09:15:42+1:00",
                          "2025-03-01T09:15:42Zjunk", "2025-03-01T09:15:42.Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(CatalogDatetime, RoundTripAndFallback) {
  // The catalogue form has whole seconds, so the 999 ns are dropped.
  EXPECT_EQ(format_catalog_datetime(at(1740820542, 999)), "2025-03-01 09:15:42");
  EXPECT_EQ(parse_catalog_datetime("2025-03-01 09:15:42"), at(1740820542));
  EXPECT_FALSE(parse_catalog_datetime("2025-03-01T09:15:42"));
  EXPECT_EQ(parse_datetime_or_now("2025-03-01 09:15:42"), at(1740820542));
  // Taken before the calls, so a fallback to the current time can't be earlier.
  auto before = now_utc();
  auto t = parse_datetime_or_now("n'importe quoi");
  EXPECT_GE(t, before);
  EXPECT_GE(parse_datetime_or_now(std::nullopt), before);
}

TEST(Rfc3339, LocalOffsetNamesTheSameInstant) {
  auto t = at(1740820542, 250'000'000);
  // The text varies with the local zone, but its offset must lead back to the same instant,
  // fraction included.
  auto text = format_rfc3339_local(t);
  auto back = parse_rfc3339(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace ostrel
