// Patient names and captions on exported photos.
#include "export/image_texts.h"

#include <algorithm>
#include <cmath>

#include "export/watermark.h"

namespace ostrel::exporting {

namespace {

// Pairs trimmed names and captions with their styles for one photo and burns them into an RGB
// image. for_photo builds the ImageTexts value that apply_image_texts draws, with parse_hex
// reading the colours and band_height sizing the bands. The image is rebuilt on an RGBA canvas
// that stacks top band, photo and bottom band; draw_text_box writes on that canvas and the alpha
// byte is dropped at the end. The export job reserves room with the same band_height and the same
// 2.2 factor before resizing, so a change here must be made there too.
std::string trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Answers -1 for a character that is no hexadecimal digit, which lets parse_hex tell it from the
// digit 0.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ImageTexts> ImageTextsInput::for_photo(std::string_view photo_id) const {
  // The first entry with this id wins if there are duplicates. A text needs both its string and
  // its style, and must not be blank after trimming; when neither text remains the result is empty
  // rather than an ImageTexts with nothing in it.
  auto it = std::find_if(photos.begin(), photos.end(), [&](const PhotoTextInput& p) { return p.photo_id == photo_id; });
  if (it == photos.end()) return std::nullopt;
  ImageTexts texts;
  if (it->patient_name && patient) {
    std::string name = trimmed(*it->patient_name);
    if (!name.empty()) texts.patient.emplace(std::move(name), *patient);
  }
  if (it->caption && caption) {
    std::string text = trimmed(*it->caption);
    if (!text.empty()) texts.caption.emplace(std::move(text), *caption);
  }
  if (!texts.patient && !texts.caption) return std::nullopt;
  return texts;
}

std::optional<std::array<std::uint8_t, 3>> parse_hex(std::string_view text) {
  std::string t = trimmed(text);
  // This view points into t, so t must stay alive and unchanged while v is read.
  std::string_view v = t;
  while (!v.empty() && v.front() == '#') v.remove_prefix(1);
  if (v.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int a = hex(v[i * 2]), b = hex(v[i * 2 + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // The first digit is the high half: "1E" gives 1 * 16 + 14 = 30.
    rgb[i] = static_cast<std::uint8_t>(a * 16 + b);
  }
  return rgb;
}

std::uint32_t band_height(float factor, std::uint32_t width, std::uint32_t height) {
  // Negating the test makes a NaN factor end here as well.
  if (!(factor > 0)) return 0;
  // The factor applies to the shorter side: 0.132 on a 4000 x 3000 photo gives 396 rows. The
  // result is capped at half the height, so a factor of 0.6 on 2000 x 1000 gives 500, not 600.
  const float v = std::round(factor * static_cast<float>(std::min(width, height)));
  std::uint32_t b = v <= 0 || std::isnan(v) ? 0 : v >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(v);
  return std::min(b, height / 2);
}

RgbImage apply_image_texts(RgbImage image, const ImageTexts& texts) {
  const std::uint32_t W = image.width, H = image.height;
  if (W == 0 || H == 0) return image;
  const float m = static_cast<float>(std::min(W, H));
  const std::uint32_t B = texts.caption ? band_height(2.2f * texts.caption->second.font_size, W, H) : 0;
  const std::uint32_t T =
      texts.patient && texts.patient->second.band ? band_height(2.2f * texts.patient->second.font_size, W, H) : 0;
  const std::array<std::uint8_t, 3> black{0, 0, 0}, white{255, 255, 255};
  const auto top = texts.patient ? parse_hex(texts.patient->second.background).value_or(black) : black;
  const auto bottom = texts.caption ? parse_hex(texts.caption->second.background).value_or(black) : black;

  const std::uint32_t CH = T + H + B;
  // Filling with 255 makes the alpha opaque from the start; the loops below write the colour bytes
  // alone.
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(W) * CH * 4, 255);
  auto fill_rows = [&](std::uint32_t from, std::uint32_t to, std::array<std::uint8_t, 3> c) {
    for (std::size_t i = static_cast<std::size_t>(from) * W; i < static_cast<std::size_t>(to) * W; ++i) {
      canvas[i * 4] = c[0];
      canvas[i * 4 + 1] = c[1];
      canvas[i * 4 + 2] = c[2];
    }
  };
  fill_rows(0, T, top);
  fill_rows(T + H, CH, bottom);
  const std::size_t px = static_cast<std::size_t>(W) * H;
  // The second condition stops the copy when the pixel buffer is shorter than the size claims; the
  // rest of the photo area then stays white.
  for (std::size_t i = 0; i < px && i * 3 + 2 < image.pixels.size(); ++i) {
    std::uint8_t* p = canvas.data() + (static_cast<std::size_t>(T) * W + i) * 4;
    p[0] = image.pixels[i * 3];
    p[1] = image.pixels[i * 3 + 1];
    p[2] = image.pixels[i * 3 + 2];
  }
  const float fw = static_cast<float>(W), fh = static_cast<float>(H);
  if (texts.patient) {
    const auto& [name, st] = *texts.patient;
    float bx, by, bw, bh;
    // With a top band the style's own x, y, w and h are ignored. A band that rounds to 0 rows
    // falls back to the box over the photo.
    if (T > 0) {
      bx = 0.03f * fw;
      by = 0;
      bw = 0.94f * fw;
      bh = static_cast<float>(T);
    } else {
      bx = st.x * fw;
      by = st.y * fh;
      bw = st.w * fw;
      bh = st.h * fh;
    }
    int align = 1;
    if (!st.align || *st.align == "left") align = 0;
    else if (*st.align == "right") align = 2;
    // The font size is a share of the photo's shorter side, bands excluded, with a floor of 8
    // pixels.
    draw_text_box(canvas, W, CH, name, parse_hex(st.color).value_or(white), bx, by, bw, bh,
                  std::max(st.font_size * m, 8.0f), st.font_family, align);
  }
  if (texts.caption && B > 0) {
    const auto& [text, st] = *texts.caption;
    draw_text_box(canvas, W, CH, text, parse_hex(st.color).value_or(white), 0.03f * fw, static_cast<float>(T + H),
                  0.94f * fw, static_cast<float>(B), std::max(st.font_size * m, 8.0f), st.font_family, 1);
  }
  RgbImage out;
  out.width = W;
  out.height = CH;
  out.pixels.resize(static_cast<std::size_t>(W) * CH * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(W) * CH; ++i) {
    out.pixels[i * 3] = canvas[i * 4];
    out.pixels[i * 3 + 1] = canvas[i * 4 + 1];
    out.pixels[i * 3 + 2] = canvas[i * 4 + 2];
  }
  return out;
}

}  // namespace ostrel::exporting
