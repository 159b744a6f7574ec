// The two JSON records the decoder prints: compact, keys in a fixed order,
// floats in their shortest form (32-bit for the white balance, 64-bit for the
// rest), a whole value keeping its ".0", absent values as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace raw_decoder {

struct ExifOut {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string make;
  std::string model;
  std::uint16_t orientation = 1;
  std::array<float, 4> wb_coeffs{};  // a non-finite entry is printed as null
  std::optional<std::uint32_t> iso;
  std::optional<double> exposure_time;
  std::optional<double> f_number;
  std::optional<double> focal_length;
  std::optional<std::string> date_time_original;
};

// One line each, ending with a line feed.
std::string dimensions_json(std::uint32_t width, std::uint32_t height);
std::string exif_json(const ExifOut& exif);

// Pieces, exposed for the tests.
std::string json_number(float value);   // null when not finite
std::string json_number(double value);  // null when not finite
// A JSON string; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace raw_decoder
