#pragma once
// Patient names and captions printed on exported photos: a patient text in
// a top band or a box over the photo, a caption in a bottom band.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::exporting {

struct PatientTextStyle {
  float x = 0.03f, y = 0.03f, w = 0.94f, h = 0.12f;
  float font_size = 0.07f;
  std::string color = "#ffffff";
  std::optional<std::string> font_family;
  std::optional<std::string> align;
  bool band = false;
  std::string background = "#000000";
};

struct CaptionStyle {
  float font_size = 0.06f;
  std::string color = "#ffffff";
  std::optional<std::string> font_family;
  std::string background = "#000000";
};

struct PhotoTextInput {
  std::string photo_id;
  std::optional<std::string> patient_name;
  std::optional<std::string> caption;
};

struct ImageTexts {
  std::optional<std::pair<std::string, PatientTextStyle>> patient;
  std::optional<std::pair<std::string, CaptionStyle>> caption;
};

struct ImageTextsInput {
  std::optional<PatientTextStyle> patient;
  std::optional<CaptionStyle> caption;
  std::vector<PhotoTextInput> photos;

  std::optional<ImageTexts> for_photo(std::string_view photo_id) const;
};

// Six hexadecimal digits after trimming and leading '#'s.
std::optional<std::array<std::uint8_t, 3>> parse_hex(std::string_view text);

// Band height of a factor on a w x h photo (0 for a factor of 0 or less).
std::uint32_t band_height(float factor, std::uint32_t width, std::uint32_t height);

struct RgbImage {
  std::vector<std::uint8_t> pixels;  // RGB8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Draws the texts; the height grows by the two bands.
RgbImage apply_image_texts(RgbImage image, const ImageTexts& texts);

}  // namespace ostrel::exporting
