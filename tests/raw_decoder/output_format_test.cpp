// The printed forms: JSON records, the decoded-pixel header and the error report.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "raw-decoder/blob.h"
#include "raw-decoder/commands.h"
#include "raw-decoder/failure.h"
#include "raw-decoder/json_out.h"

namespace raw_decoder {
namespace {

// Floats must be formatted as floats. Widened to double first, 2.1f would print as
// 2.0999999046325684. Whole numbers keep ".0", and NaN and infinity become null because JSON has
// no spelling for them.
TEST(JsonNumber, ShortestFormAtItsOwnWidthWithAFractionalPart) {
  EXPECT_EQ(json_number(2.1f), "2.1");  // not 2.0999999
  EXPECT_EQ(json_number(1.0f), "1.0");
  EXPECT_EQ(json_number(1.0f / 0.7f), "1.4285715");
  EXPECT_EQ(json_number(50.0), "50.0");
  EXPECT_EQ(json_number(1.0 / 250.0), "0.004");
  EXPECT_EQ(json_number(2.8), "2.8");
  EXPECT_EQ(json_number(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
  // A form with an exponent stays as it is and reads back to the same value.
  const std::string tiny = json_number(1e-7);
  // Compared by value, which leaves the spelling of the exponent open.
  EXPECT_EQ(nlohmann::json::parse(tiny).get<double>(), 1e-7);
}

TEST(JsonString, EscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(json_string("Canon"), "\"Canon\"");
  EXPECT_EQ(json_string("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
  EXPECT_EQ(json_string("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(json_string("x\xFFy"), "\"x\xEF\xBF\xBDy\"");
  EXPECT_EQ(json_string("\xC3"), "\"\xEF\xBF\xBD\"");          // cut sequence
  // These bytes would encode U+D800. ED may be followed only by 80..9F, so each of the three bytes
  // is invalid by itself and is replaced separately.
  EXPECT_EQ(json_string("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // surrogate
  // A lone continuation byte, an overlong slash and a lead byte above the Unicode range; the
  // result merely has to be valid JSON.
  EXPECT_TRUE(nlohmann::json::accept(json_string("\x80\xC0\xAF\xF5")));
}

TEST(DimensionsJson, IsOneCompactLine) { EXPECT_EQ(dimensions_json(6000, 4000), "{\"width\":6000,\"height\":4000}\n"); }

TEST(ExifJson, KeysInOrderAbsentValuesNull) {
  ExifOut e;
  e.width = 64;
  e.height = 48;
  e.make = "Nikon";
  e.model = "D850";
  e.orientation = 6;
  // NaN marks the absent fourth coefficient and is printed as null. The optional fields are still
  // unset at this point, and their keys must appear with null and not be left out.
  e.wb_coeffs = {2.1f, 1.0f, 1.6f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(exif_json(e),
            "{\"width\":64,\"height\":48,\"make\":\"Nikon\",\"model\":\"D850\",\"orientation\":6,"
            "\"wb_coeffs\":[2.1,1.0,1.6,null],\"iso\":null,\"exposure_time\":null,\"f_number\":null,"
            "\"focal_length\":null,\"date_time_original\":null}\n");
  e.iso = 400;
  e.exposure_time = 0.004;
  e.f_number = 2.8;
  e.focal_length = 50.0;
  e.date_time_original = "2024:03:05 10:11:12";
  EXPECT_EQ(exif_json(e),
            "{\"width\":64,\"height\":48,\"make\":\"Nikon\",\"model\":\"D850\",\"orientation\":6,"
            "\"wb_coeffs\":[2.1,1.0,1.6,null],\"iso\":400,\"exposure_time\":0.004,\"f_number\":2.8,"
            "\"focal_length\":50.0,\"date_time_original\":\"2024:03:05 10:11:12\"}\n");
}

TEST(BlobHeader, IsMagicVersionSamplesReservedAndLittleEndianSize) {
  // The width has four different bytes, so a wrong byte order shows at once. 4000 is 0x0FA0,
  // stored as A0 0F 00 00. The parts add up to 4 + 1 + 1 + 2 + 4 + 4 = 16 bytes.
  const auto h = blob_header(0x01020304, 4000);
  const std::array<std::uint8_t, 16> expected{'O', 'R', 'W', 'B', 1, 3, 0, 0, 0x04, 0x03, 0x02, 0x01, 0xA0, 0x0F, 0, 0};
  EXPECT_EQ(h, expected);
}

TEST(Orientation, FromLibRawFlip) {
  // LibRaw's flip codes of the EXIF orientations 1..8; anything else is 1.
  const int flips[9] = {-1, 0, 1, 3, 2, 4, 6, 7, 5};
  for (int o = 1; o <= 8; ++o) EXPECT_EQ(orientation_from_flip(flips[o]), o) << o;
  EXPECT_EQ(orientation_from_flip(-1), 1);
  EXPECT_EQ(orientation_from_flip(8), 1);
}

// An empty cause leaves out the whole "Caused by:" block. Otherwise a blank line separates it from
// the message, and the cause is indented by four spaces. Both forms end with a newline.
TEST(ErrorReport, MessageThenCause) {
  EXPECT_EQ(error_report(Failure{"find a RAW decoder for the data: Unsupported file format or not RAW file", {}}),
            "Error: find a RAW decoder for the data: Unsupported file format or not RAW file\n");
  EXPECT_EQ(error_report(Failure{"read RAW file /x/y.nef", "No such file or directory"}),
            "Error: read RAW file /x/y.nef\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
}  // namespace raw_decoder
