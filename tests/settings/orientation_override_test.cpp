// The orientation override applied to captured photos.
#include <gtest/gtest.h>

#include "settings/capture_settings.h"

namespace ostrel::settings {
namespace {

TEST(OrientationOverride, TurnTable) {
  // orientation: clockwise, half, counter-clockwise
  const std::uint32_t table[][4] = {{1, 6, 3, 8}, {2, 5, 4, 7}, {3, 8, 1, 6}, {4, 7, 2, 5}, {5, 4, 7, 2},
                                    {6, 3, 8, 1}, {7, 2, 5, 4}, {8, 1, 6, 3}, {0, 6, 3, 8}, {9, 6, 3, 8}};
  // Each row holds the start value and the results for 90, 180 and 270. From 6 these are 3, 8 and
  // 1. The values 0 and 9 lie outside 1 to 8 and turn as if they were 1, giving 6, 3 and 8.
  for (const auto& row : table) {
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(turn_exif_orientation(row[0], 90), row[1]);
    EXPECT_EQ(turn_exif_orientation(row[0], 180), row[2]);
    EXPECT_EQ(turn_exif_orientation(row[0], 270), row[3]);
    // A quarter turn back equals 270 forward.
    EXPECT_EQ(turn_exif_orientation(row[0], -90), row[3]);
    // An angle that is no quarter turn, and zero as well, returns the input untouched, even the
    // out-of-range 0 and 9.
    EXPECT_EQ(turn_exif_orientation(row[0], 45), row[0]);
    EXPECT_EQ(turn_exif_orientation(row[0], 0), row[0]);
  }
}

TEST(OrientationOverride, AppliesToMethods) {
  for (const char* m : {"ftp", "ccapi", "nikon", "mobile"}) EXPECT_TRUE(orientation_override_applies_to(m)) << m;
  // Names are matched exactly: "FTP" and "Nikon" are refused although their lower-case forms are
  // accepted.
  for (const char* m : {"hotfolder", "import", "FTP", "Nikon", "", "sony"})
    EXPECT_FALSE(orientation_override_applies_to(m)) << m;
}

// Both flags are on unless a row turns one off, so most rows only state the override.
CaptureSettings with(OrientationOverride o, bool ftp = true, bool ccapi = true) {
  CaptureSettings s;
  s.orientation_override = o;
  s.apply_to_ftp = ftp;
  s.apply_to_ccapi = ccapi;
  return s;
}

TEST(OrientationOverride, ApplyTable) {
  using O = OrientationOverride;
  using U = std::optional<std::uint32_t>;
  // width and height are the stored pixel size before any rotation, and may be unknown.
  // orientation is the photo's own value, which Force ignores once the method and flags let it
  // apply.
  struct Case {
    const char* name;
    std::uint32_t orientation;
    CaptureSettings settings;
    const char* method;
    U width, height;
    std::uint32_t expected;
    const char* printed;  // "" when nothing is printed
  };
  // Force 1 must end in landscape and force 6 or 8 in portrait; otherwise a further 90 is added.
  // Force 6 swaps 4000x6000 into 6000x4000, which is landscape, so 6 becomes 3. A square counts as
  // landscape, so force 3 stays while force 8 becomes 1. If either side is unknown, the forced
  // value is used as it is.
  const Case cases[] = {
      {"hotfolder never changes", 1, with(O::force(6)), "hotfolder", 4000, 6000, 1, ""},
      {"import never changes", 3, with(O::rotate_from_exif(90)), "import", {}, {}, 3, ""},
      {"method is case-sensitive", 1, with(O::force(6)), "FTP", {}, {}, 1, ""},
      {"ftp gated off", 1, with(O::force(6), false, true), "ftp", {}, {}, 1, ""},
      {"ccapi gated off", 1, with(O::force(6), true, false), "ccapi", {}, {}, 1, ""},
      {"nikon ignores the flags", 1, with(O::force(6), false, false), "nikon", {}, {}, 6, ""},
      {"mobile ignores the flags", 1, with(O::rotate_from_exif(90), false, false), "mobile", {}, {}, 6, ""},
      {"auto", 7, with(O::automatic()), "ftp", 10, 10, 7, ""},
      {"rotate 90 of 1", 1, with(O::rotate_from_exif(90)), "ftp", {}, {}, 6, ""},
      {"rotate 90 of 6", 6, with(O::rotate_from_exif(90)), "ccapi", {}, {}, 3, ""},
      {"rotate -90 of 1", 1, with(O::rotate_from_exif(-90)), "nikon", {}, {}, 8, ""},
      {"rotate 180 of 0", 0, with(O::rotate_from_exif(180)), "mobile", {}, {}, 3, ""},
      {"rotate 45 leaves it", 5, with(O::rotate_from_exif(45)), "mobile", {}, {}, 5, ""},
      {"force 6 on landscape pixels", 1, with(O::force(6)), "ftp", 6000, 4000, 6, ""},
      {"force 6 on portrait pixels", 1, with(O::force(6)), "ftp", 4000, 6000, 3,
       "[OrientationOverride] Force(6) donnerait paysage (6000x4000), rotation +90°\n"},
      {"force 1 on portrait pixels", 8, with(O::force(1)), "mobile", 4000, 6000, 6,
       "[OrientationOverride] Force(1) donnerait portrait (4000x6000), rotation +90°\n"},
      {"force 1 on landscape pixels", 8, with(O::force(1)), "mobile", 6000, 4000, 1, ""},
      {"force 3 on a square", 1, with(O::force(3)), "nikon", 3000, 3000, 3, ""},
      {"force 8 on a square", 1, with(O::force(8)), "nikon", 3000, 3000, 1,
       "[OrientationOverride] Force(8) donnerait paysage (3000x3000), rotation +90°\n"},
      {"force 6 unknown size", 1, with(O::force(6)), "ftp", {}, {}, 6, ""},
      {"force 6 unknown height", 1, with(O::force(6)), "ftp", 4000, {}, 6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    std::uint32_t got = apply_orientation_override(c.orientation, c.settings, c.method, c.width, c.height);
    // Ends the capture before the checks, so that their failure messages reach the real output.
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected);
    // Rows with an empty text also matter: they require that nothing is printed when no extra turn
    // is added.
    EXPECT_EQ(printed, c.printed);
  }
}

}  // namespace
}  // namespace ostrel::settings
