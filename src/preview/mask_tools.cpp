/*
 * Answers questions about a local mask on a reduced copy of the photo: how strongly eight hue
 * bands are present, what the mask looks like as a PNG data URL, and which colour lies at a point.
 * The three local_ functions start from photo_reduite, which keeps the last reduced photo behind a
 * mutex. Masks are rasterised at that reduced size into one byte per pixel, so photo and plane
 * share their indices. The plane then goes to hsl_presence, or through overlay_rgba or
 * contour_rgba to the PNG encoder.
 */
#include "preview/mask_tools.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/base64.h"
#include "preview/decode.h"
#include "preview/resample.h"

namespace ostrel::local_masks {

namespace {

// Identifies one state of a file. A change of path, modification time or size makes the cached
// photo stale.
struct FileStamp {
  std::string path;
  // The raw tick count of the file clock; it is only compared for equality, so its unit does not
  // matter.
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// Gives nothing when either query fails; photo_reduite then neither looks in the cache nor fills
// it.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{path.string(), std::int64_t(t.time_since_epoch().count()), size};
}

// APERCU: the last reduced photo, with the stamp of the file it came from.
std::mutex g_apercu_mutex;
// Guarded by g_apercu_mutex. Replacing the entry does not disturb callers, whose shared pointers
// keep the old photo alive.
std::optional<std::pair<FileStamp, std::shared_ptr<const ReducedPhoto>>> g_apercu;
std::atomic<std::uint64_t> g_decodes{0};

}  // namespace

std::uint64_t photo_reduite_decodes() { return g_decodes.load(); }

Result<std::shared_ptr<const ReducedPhoto>> photo_reduite(const std::filesystem::path& path) {
  // Taken before decoding: if the file is rewritten meanwhile, the entry carries the old stamp and
  // the next call decodes again.
  auto stamp = stamp_of(path);
  if (stamp) {
    std::lock_guard lk(g_apercu_mutex);
    if (g_apercu && g_apercu->first == *stamp) return g_apercu->second;
  }
  // Counts attempts, including those that fail. The lock is not held while decoding, so two
  // simultaneous misses may both decode, and the later one to finish stays cached.
  ++g_decodes;
  auto img = preview::decode_image_rgba8(path);
  if (!img) return fail(fmt::format("lecture de {} : {}", path.string(), img.error()));
  // Fits the longer side to 1024: 4000 x 3000 gives 0.256 and thus 1024 x 768. Smaller photos are
  // enlarged, 512 x 256 by a factor of 2.
  double scale = std::min(1024.0 / img->width, 1024.0 / img->height);
  auto reduced = std::make_shared<ReducedPhoto>();
  reduced->width = preview::round_size(img->width * scale);
  reduced->height = preview::round_size(img->height * scale);
  reduced->pixels = preview::resize_u8(img->pixels, 4, img->width, img->height, reduced->width, reduced->height,
                                       preview::Filter::Triangle);
  if (stamp) {
    std::lock_guard lk(g_apercu_mutex);
    g_apercu = std::pair{*stamp, std::shared_ptr<const ReducedPhoto>(reduced)};
  }
  return std::shared_ptr<const ReducedPhoto>(std::move(reduced));
}

// Shares out each coloured pixel among the hue bands and divides by the total mask weight, so the
// eight results add up to at most about 1.
std::array<float, 8> hsl_presence(std::span<const std::uint8_t> photo, std::uint32_t width, std::uint32_t height,
                                  std::optional<std::span<const std::uint8_t>> plane) {
  static constexpr float kCentre[8] = {358, 25, 60, 115, 180, 225, 280, 330};
  static constexpr float kWidth[8] = {17.5f, 22.5f, 20, 45, 30, 30, 27.5f, 25};
  std::array<double, 8> sums{};
  double total = 0;
  const std::size_t n = std::min<std::size_t>(std::size_t(width) * height, photo.size() / 4);
  for (std::size_t i = 0; i < n; ++i) {
    float t = 1.0f;
    // A plane shorter than the photo gives every pixel weight 0, and the result is all zeros.
    if (plane) t = i < plane->size() && plane->size() >= n ? (*plane)[i] / 255.0f : 0.0f;
    if (!(t > 0)) continue;
    // Added before the grey test, so grey pixels lower the presence: a photo that is half grey can
    // reach only half the sum.
    total += t;
    float r = srgb8_to_linear(photo[i * 4]), g = srgb8_to_linear(photo[i * 4 + 1]), b = srgb8_to_linear(photo[i * 4 + 2]);
    float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // Near-greys have no usable hue, and the divisions by mx - mn below need a difference above 0.
    if (mx <= 0 || mx - mn <= 0.0001f) continue;
    float s = (mx - mn) / mx;
    float c = std::clamp((s - 0.05f) / 0.15f, 0.0f, 1.0f);
    // A smooth step over saturation from 0.05 to 0.20; at 0.125, c is 0.5 and half the pixel's
    // weight counts.
    float weight = t * c * c * (3 - 2 * c);
    if (!(weight > 0)) continue;
    float h;
    if (mx == r) {
      h = std::fmod((g - b) / (mx - mn), 6.0f);
      // fmod keeps the sign, so reds leaning to blue come out negative: -0.5 becomes 5.5, or 330
      // degrees.
      if (h < 0) h += 6.0f;
      h *= 60.0f;
    } else if (mx == g) {
      h = 60.0f * ((b - r) / (mx - mn) + 2.0f);
    } else {
      h = 60.0f * ((r - g) / (mx - mn) + 4.0f);
    }
    if (h < 0) h += 360.0f;
    float gk[8], gsum = 0;
    for (int k = 0; k < 8; ++k) {
      float d = std::fabs(h - kCentre[k]);
      // Hue is a circle: 5 degrees lies 353 from the centre at 358 one way but only 7 the other.
      d = std::min(d, 360.0f - d);
      gk[k] = std::exp(-1.5f * (d / kWidth[k]) * (d / kWidth[k]));
      gsum += gk[k];
    }
    // Dividing by gsum makes a pixel's eight shares add up to its weight, however much the bands
    // overlap.
    for (int k = 0; k < 8; ++k) sums[std::size_t(k)] += double(weight) * gk[k] / gsum;
  }
  std::array<float, 8> out{};
  if (total > 0)
    for (std::size_t k = 0; k < 8; ++k) out[k] = float(sums[k] / total);
  return out;
}

std::vector<std::uint8_t> overlay_rgba(std::span<const std::uint8_t> plane) {
  std::vector<std::uint8_t> out(plane.size() * 4);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    out[i * 4] = 34;
    out[i * 4 + 1] = 197;
    out[i * 4 + 2] = 94;
    // Opacity follows the mask but stops at 150 so the photo shows through; a mask value of 128
    // gives 75.
    out[i * 4 + 3] = std::uint8_t(unsigned(plane[i]) * 150 / 255);
  }
  return out;
}

// Draws a two-tone line along the edge where the mask crosses 128. Inside pixels with an outside
// neighbour among the eight turn opaque yellow, and outside pixels touching the mask turn
// translucent black. A plane that is too short gives a fully transparent image.
std::vector<std::uint8_t> contour_rgba(std::span<const std::uint8_t> plane, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4, 0);
  if (plane.size() < std::size_t(w) * h) return out;
  auto inside = [&](std::int64_t x, std::int64_t y) { return plane[std::size_t(y) * w + std::size_t(x)] >= 128; };
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      bool all_in = true, any_in = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          std::int64_t nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
            // The world beyond the image counts as outside, so a mask that covers everything still
            // gets an outline along the border.
            all_in = false;
            continue;
          }
          bool in = inside(nx, ny);
          all_in = all_in && in;
          any_in = any_in || in;
        }
      std::uint8_t* p = &out[(std::size_t(y) * w + std::size_t(x)) * 4];
      if (inside(x, y)) {
        if (!all_in) p[0] = 255, p[1] = 204, p[2] = 0, p[3] = 255;
      } else if (any_in) {
        // The buffer starts at zero, so setting alpha alone gives black.
        p[3] = 150;
      }
    }
  return out;
}

namespace {

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Memory needs no flushing, but passing null instead would make libpng install its default, which
// treats the io pointer as a FILE.
void no_flush(png_structp) {}

}  // namespace

// The zone overlay is asked again after every stroke: it is written in one
// pass, with the fastest deflate setting (a mask's long runs compress well
// anyway), unfiltered.
Result<std::string> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (rgba.size() < std::size_t(width) * height * 4) return fail(std::string("image RGBA incomplète"));
  std::string out;
  out.reserve(std::size_t(width) * height / 4 + 1024);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return fail(std::string("encodeur PNG indisponible"));
  png_infop info = png_create_info_struct(png);
  // An error in the libpng calls below jumps back here, where setjmp then returns nonzero and the
  // structures are freed. `out` is declared earlier, so it is still destroyed normally on this
  // return.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return fail(std::string("encodage PNG impossible"));
  }
  png_set_write_fn(png, &out, append_png_bytes, no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  const std::size_t stride = std::size_t(width) * 4;
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t(y) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Without a mask the whole photo counts with full weight.
Result<std::array<float, 8>> local_hsl_presence(const std::filesystem::path& proxy, const LocalMask* mask) {
  OSTREL_TRY(auto photo, photo_reduite(proxy));
  if (!mask) return hsl_presence(photo->pixels, photo->width, photo->height, std::nullopt);
  auto plane = rasterize(*mask, photo->width, photo->height, std::span<const std::uint8_t>(photo->pixels));
  return hsl_presence(photo->pixels, photo->width, photo->height, std::span<const std::uint8_t>(plane));
}

Result<std::string> local_mask_preview(const std::filesystem::path& proxy, const LocalMask& mask, bool contour) {
  OSTREL_TRY(auto photo, photo_reduite(proxy));
  auto plane = rasterize(mask, photo->width, photo->height, std::span<const std::uint8_t>(photo->pixels));
  auto rgba = contour ? contour_rgba(plane, photo->width, photo->height) : overlay_rgba(plane);
  OSTREL_TRY(auto png, encode_png_rgba(rgba, photo->width, photo->height));
  return "data:image/png;base64," + base64_encode(png);
}

Result<Lab> local_mask_pick_color(const std::filesystem::path& proxy, float x, float y) {
  OSTREL_TRY(auto photo, photo_reduite(proxy));
  return pick_lab(photo->pixels, photo->width, photo->height, x, y);
}

}  // namespace ostrel::local_masks
