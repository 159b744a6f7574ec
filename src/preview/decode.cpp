/*
 * Decodes image files to packed RGBA8 through the imaging library and works out how far an
 * original must shrink for the preview. Proxies keep their size and gain error texts that name the
 * file. Originals are decoded in full first, then original_scale combines the megapixel cap, the
 * memory budget and the side limit into one factor, and the pixels are resampled by it.
 */
#include "preview/decode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "imaging/imaging.h"
#include "preview/resample.h"

namespace ostrel::preview {

const char* const kHeifCodecMissing = imaging::heif_decode::kCodecMissingText.data();

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::engine";

DecodedImage from_imaging(imaging::Image image) {
  return DecodedImage{std::move(image.pixels), image.width, image.height};
}

}  // namespace

Result<DecodedImage> decode_image_rgba8(const std::filesystem::path& path) {
  OSTREL_TRY(auto image, imaging::decode_image_rgba(path));
  return from_imaging(std::move(image));
}

Result<DecodedImage> decode_proxy_rgba8(const std::filesystem::path& path) {
  if (imaging::is_heif(path)) return decode_image_rgba8(path);  // the decoder's own texts
  const bool jpeg = imaging::is_jpeg(path);
  // Opening the file first separates one that cannot be read ("lecture", with the system's reason)
  // from one that is read but does not decode ("décodage JPEG"). ENOENT stands in when errno holds
  // no code.
  if (jpeg && !std::ifstream(path, std::ios::binary)) {
    const int err = errno ? errno : ENOENT;
    return fail(fmt::format("lecture {}: {} (os error {})", path.string(), std::strerror(err), err));
  }
  auto img = decode_image_rgba8(path);
  if (!img) return fail(fmt::format("{} {}: {}", jpeg ? "décodage JPEG" : "chargement", path.string(), img.error()));
  return img;
}

Result<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path) {
  return imaging::get_image_dimensions(path);
}

Result<std::pair<std::uint32_t, std::uint32_t>> original_dimensions(const std::filesystem::path& path) {
  return imaging::get_image_dimensions(path);
}

bool jpeg_has_icc(const std::filesystem::path& path) { return imaging::color_profile::jpeg_has_icc(path); }

std::optional<double> original_mp_cap() {
  const char* v = std::getenv("OSTREL_GPU_MAX_HIRES_MP");
  if (!v || !*v) return std::nullopt;
  std::string text(v);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  // The whole text has to be the number: strtod stops at the first character it cannot use, so
  // "50MP" is refused, and it skips leading blanks, so " 50" needs the separate test. "1e2" passes
  // as 100.
  if (end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // Hexadecimal forms are not decimal numbers.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  if (std::isnan(d)) return d;
  return d;
}

// Starts at 1 and can only go down. With 8000x6000 (48 MP) and a cap of 24 the factor is
// sqrt(24/48), about 0.707; the root is taken because the factor applies to both sides. A negative
// cap makes the root NaN and is ignored.
double original_scale(std::uint32_t w, std::uint32_t h, std::uint64_t budget_bytes, std::optional<double> mp_cap) {
  double s = 1.0;
  double mp = double(w) * double(h) / 1e6;
  if (mp_cap && mp > *mp_cap) {
    double root = std::sqrt(*mp_cap / mp);
    s = std::isnan(root) ? 1.0 : std::min(root, 1.0);
  }
  double half = double(budget_bytes / 2);
  // Four bytes a pixel, times 4/3 for the mip chain. For 16000x12500 that is about 1067 MB against
  // 537 MB, half of a 1024 MiB budget, giving a factor of about 0.709.
  double need = double(w) * double(h) * 4.0 * 4.0 / 3.0;
  if (need > half) {
    double root = std::sqrt(half / need);
    if (!std::isnan(root)) s = std::min(s, root);
  }
  double longest = double(std::max(w, h));
  if (s * longest > double(kMaxDecodeSide)) s = double(kMaxDecodeSide) / longest;
  return s;
}

Result<DecodedImage> decode_original_capped(const std::filesystem::path& path, std::int32_t orientation,
                                            std::uint64_t budget_bytes, bool colour_conversion) {
  // Camera RAW through the decoder program; every original comes upright and,
  // when the proxy was made sRGB, converted the same way.
  OSTREL_TRY(auto upright, imaging::decode_original_to_rgba8_colors(path, orientation, nullptr, colour_conversion));
  DecodedImage decoded = from_imaging(std::move(upright));
  const std::uint32_t w = decoded.width, h = decoded.height;
  double s = original_scale(w, h, budget_bytes, original_mp_cap());
  if (!(s < 0.999)) return decoded;
  std::uint32_t nw = round_size(double(w) * s), nh = round_size(double(h) * s);
  DecodedImage out;
  out.width = nw;
  out.height = nh;
  // Premultiplying weights colours by their alpha, so the hidden colour of transparent pixels does
  // not bleed into their neighbours.
  out.pixels = resize_u8(decoded.pixels, 4, w, h, nw, nh, Filter::CatmullRom, /*premultiply=*/true);
  log::info(kTarget, "[Engine] original {}x{} réduit à {}x{} (facteur {:.3f})", w, h, nw, nh, s);
  return out;
}

}  // namespace ostrel::preview
