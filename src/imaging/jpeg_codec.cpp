// JPEG through the libjpeg API of libjpeg-turbo: whole or DCT-scaled decodes
// (grey and CMYK made RGB, sides over 16384 and images over the pixel limit
// refused from the header, data that end early noted) and the one encoder
// setting of every JPEG the application writes.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/text.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace {

constexpr std::uint32_t kMaxJpegSide = 16384;

struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // The data ended before the image did: the library made up the rest
  // (grey) and only warned.
  bool premature_end;
};

void on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
void on_message(j_common_ptr) {}  // warnings are not printed

// Warnings (level -1) are counted and the premature end noted; trace
// messages (levels 1 and up) are dropped.
void on_emit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) e->premature_end = true;
  ++cinfo->err->num_warnings;
}

// Errors jump back to the caller's setjmp with the library's message.
jpeg_error_mgr* install(ErrorManager& err) {
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = &on_error;
  err.mgr.output_message = &on_message;
  err.mgr.emit_message = &on_emit;
  err.message[0] = 0;
  err.premature_end = false;
  return &err.mgr;
}

constexpr std::size_t kHuge = std::size_t{2} << 20;

// A large buffer asks for huge pages before its first touch: a 24 MP image
// spans tens of thousands of small pages, and the first touch of each is
// slow on some virtual machines.
void ask_huge_pages(void* data, std::size_t n) {
  if (n < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge, last = (begin + n) / kHuge * kHuge;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Sizes the pixels of a decode.
void size_pixels(Pixels& pixels, std::size_t n) {
  if (n >= 4 * kHuge && pixels.capacity() < n) {
    Pixels fresh;
    fresh.reserve(n);
    ask_huge_pages(fresh.data(), n);
    pixels.swap(fresh);
  }
  pixels.resize(n);
}

// A decoder over the bytes, their header read. Errors jump to the caller's
// setjmp, as every call into the library does.
void read_header(jpeg_decompress_struct& cinfo, const std::uint8_t* data, std::size_t size) {
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
}

// Why an image is not decoded at all, from its header: a side over the
// decoder's limit, or more pixels than the program takes.
std::optional<std::string> refusal(const jpeg_decompress_struct& cinfo) {
  if (cinfo.image_width > kMaxJpegSide || cinfo.image_height > kMaxJpegSide)
    return fmt::format("image too large ({}x{}), limit {} pixels a side", cinfo.image_width, cinfo.image_height,
                       kMaxJpegSide);
  if (auto fits = check_pixel_limit(cinfo.image_width, cinfo.image_height); !fits) return fits.error();
  return std::nullopt;
}

bool is_cmyk(const jpeg_decompress_struct& cinfo) {
  return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// The output colour space and the shrink on load: a forced 1/denom, or the
// smallest M/8 scale whose result still covers the requested minimum size.
void choose_output(jpeg_decompress_struct& cinfo, std::uint32_t min_w, std::uint32_t min_h, unsigned scale_denom,
                   bool rgba) {
  // The library writes RGBA itself (the same colours as its RGB, alpha 255).
  cinfo.out_color_space = is_cmyk(cinfo) ? JCS_CMYK : rgba ? JCS_EXT_RGBA : JCS_RGB;
  if (scale_denom > 1) {
    cinfo.scale_num = 1;
    cinfo.scale_denom = scale_denom;
  } else if (min_w > 0 || min_h > 0) {
    for (unsigned m = 1; m <= 8; ++m) {
      cinfo.scale_num = m;
      cinfo.scale_denom = 8;
      jpeg_calc_output_dimensions(&cinfo);
      if (cinfo.output_width >= min_w && cinfo.output_height >= min_h) break;
    }
  }
}

// Decodes into `out` as RGB, or RGBA with alpha 255 when `rgba` is set;
// answers false with `error` filled on failure. `premature_end` tells
// whether the data stopped before the image. Only plain data lives in this
// frame across setjmp.
bool decode_into(const std::uint8_t* data, std::size_t size, std::uint32_t min_w, std::uint32_t min_h,
                 bool header_only, Image& out, std::uint32_t& stored_w, std::uint32_t& stored_h, std::string& error,
                 unsigned scale_denom = 1, bool rgba = false, bool* premature_end = nullptr) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = install(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    error = err.message;
    return false;
  }
  read_header(cinfo, data, size);
  stored_w = cinfo.image_width;
  stored_h = cinfo.image_height;
  if (header_only) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (auto refused = refusal(cinfo)) {
    jpeg_destroy_decompress(&cinfo);
    error = *refused;
    return false;
  }
  const bool cmyk = is_cmyk(cinfo);
  const std::size_t px = rgba ? 4 : 3;
  choose_output(cinfo, min_w, min_h, scale_denom, rgba);
  jpeg_start_decompress(&cinfo);
  const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
  const unsigned comps = static_cast<unsigned>(cinfo.output_components);
  out.width = w;
  out.height = h;
  if (!cmyk && comps == px) {
    size_pixels(out.pixels, std::size_t{w} * h * px);
    while (cinfo.output_scanline < h) {
      JSAMPROW rows[4];
      int n = 0;
      for (; n < 4 && cinfo.output_scanline + static_cast<unsigned>(n) < h; ++n)
        rows[n] = out.pixels.data() + std::size_t{cinfo.output_scanline + static_cast<unsigned>(n)} * w * px;
      jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
    }
  } else {
    // CMYK (or an unexpected layout): decoded row by row into the tail of
    // a buffer big enough for 4 bytes a pixel, then made RGB (or RGBA).
    size_pixels(out.pixels, std::size_t{w} * h * px + std::size_t{w} * comps);
    std::uint8_t* scratch = out.pixels.data() + std::size_t{w} * h * px;
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < h) {
      const std::uint32_t y = cinfo.output_scanline;
      JSAMPROW row = scratch;
      jpeg_read_scanlines(&cinfo, &row, 1);
      std::uint8_t* dst = out.pixels.data() + std::size_t{y} * w * px;
      for (std::uint32_t x = 0; x < w; ++x, dst += px) {
        const std::uint8_t* p = scratch + std::size_t{x} * comps;
        if (px == 4) dst[3] = 255;
        if (cmyk && comps == 4) {
          unsigned c = p[0], mg = p[1], ye = p[2], k = p[3];
          if (!inverted) {
            c = 255 - c;
            mg = 255 - mg;
            ye = 255 - ye;
            k = 255 - k;
          }
          dst[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
          dst[1] = static_cast<std::uint8_t>((mg * k + 127) / 255);
          dst[2] = static_cast<std::uint8_t>((ye * k + 127) / 255);
        } else {
          dst[0] = dst[1] = dst[2] = p[0];
        }
      }
    }
    out.pixels.resize(std::size_t{w} * h * px);
  }
  jpeg_finish_decompress(&cinfo);
  if (premature_end) *premature_end = err.premature_end;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// What a decode by rows needs from the header: the output size and the
// height of a row of MCUs (bands start on one). Nothing when the image is
// not one to decode so: progressive or arithmetic-coded data (their entropy
// decoding cannot be skipped cheaply, and their rows all come at the end),
// CMYK, a size the decoder refuses (the whole decode gives its text), or a
// header that cannot be read.
bool row_plan(const std::uint8_t* data, std::size_t size, std::uint32_t min_w, std::uint32_t min_h,
              std::uint32_t& w, std::uint32_t& h, std::uint32_t& unit) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = install(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  read_header(cinfo, data, size);
  bool plain = !cinfo.progressive_mode && !cinfo.arith_code && !is_cmyk(cinfo) && !refusal(cinfo).has_value();
  if (plain) {
    choose_output(cinfo, min_w, min_h, 1, false);
    jpeg_calc_output_dimensions(&cinfo);
    w = cinfo.output_width;
    h = cinfo.output_height;
    unit = static_cast<std::uint32_t>(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size);
    plain = cinfo.output_components == 3 && unit > 0 && w > 0 && h > 0;
  }
  jpeg_destroy_decompress(&cinfo);
  return plain;
}

// Rows [y0, y1) of the image as RGB into `out` (sized for the whole image),
// by a decoder of its own that skips the rows above y0, each batch of rows
// marked in `rows` as it is written. Only plain data live in this frame
// across setjmp.
bool decode_rows(const std::uint8_t* data, std::size_t size, std::uint32_t min_w, std::uint32_t min_h,
                 std::uint32_t y0, std::uint32_t y1, std::uint8_t* out, std::size_t stride, RowsReady* rows,
                 std::string& error, bool& premature_end) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = install(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    error = err.message;
    return false;
  }
  read_header(cinfo, data, size);
  choose_output(cinfo, min_w, min_h, 1, false);
  jpeg_start_decompress(&cinfo);
  if (y0 > 0) jpeg_skip_scanlines(&cinfo, y0);
  while (cinfo.output_scanline < y1) {
    const std::uint32_t first = cinfo.output_scanline;
    JSAMPROW batch[4];
    unsigned n = 0;
    for (; n < 4 && first + n < y1; ++n) batch[n] = out + std::size_t{first + n} * stride;
    jpeg_read_scanlines(&cinfo, batch, n);
    if (rows) rows->mark(first, cinfo.output_scanline);
  }
  // The last band reads the data to their end, as a whole decode does.
  if (y1 >= cinfo.output_height)
    jpeg_finish_decompress(&cinfo);
  else
    jpeg_abort_decompress(&cinfo);
  premature_end = err.premature_end;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::unique_ptr<std::uint8_t[]> unset_pixels(std::size_t n) {
  std::unique_ptr<std::uint8_t[]> p(new std::uint8_t[n]);
  ask_huge_pages(p.get(), n);
  return p;
}

std::string truncated_jpeg_text(const std::filesystem::path& file) {
  return fmt::format("JPEG incomplet : les données de « {} » s'arrêtent avant la fin de l'image (fichier tronqué)",
                     utf8_lossy(file.filename().native()));
}

std::optional<JpegRowPlan> plan_jpeg_rows(std::span<const std::uint8_t> bytes, std::uint32_t min_width,
                                          std::uint32_t min_height, unsigned bands) {
  JpegRowPlan plan;
  std::uint32_t unit = 0;
  if (!row_plan(bytes.data(), bytes.size(), min_width, min_height, plan.width, plan.height, unit))
    return std::nullopt;
  // Too few rows to share: one band.
  if (bands < 2 || plan.height < std::uint64_t{bands} * unit * 4) bands = 1;
  // Every band decoder reads the data above its band, so the bands shrink
  // down the image (each half the one above it) for all to end together.
  plan.edges = {0};
  double total = 0;
  for (unsigned k = 0; k < bands; ++k) total += std::ldexp(1.0, -static_cast<int>(k));
  double share = 0;
  for (unsigned k = 0; k + 1 < bands; ++k) {
    share += std::ldexp(1.0, -static_cast<int>(k)) / total;
    const auto y = static_cast<std::uint32_t>(std::lround(share * plan.height / unit)) * unit;
    plan.edges.push_back(std::clamp(y, plan.edges.back() + unit, plan.height - unit * (bands - 1 - k)));
  }
  plan.edges.push_back(plan.height);
  return plan;
}

bool decode_jpeg_rows(std::span<const std::uint8_t> bytes, std::uint32_t min_width, std::uint32_t min_height,
                      const JpegRowPlan& plan, std::span<std::uint8_t> out, RowsReady* rows, std::string& error,
                      bool& premature_end) {
  const std::size_t stride = std::size_t{plan.width} * 3;
  if (out.size() < stride * plan.height) {
    error = "output buffer too small";
    return false;
  }
  const auto bands = static_cast<unsigned>(plan.edges.size() - 1);
  std::vector<std::string> errors(bands);
  std::unique_ptr<bool[]> decoded(new bool[bands]()), cut(new bool[bands]());
  auto band = [&](unsigned k) {
    decoded[k] = decode_rows(bytes.data(), bytes.size(), min_width, min_height, plan.edges[k], plan.edges[k + 1],
                             out.data(), stride, rows, errors[k], cut[k]);
  };
  {
    std::vector<std::jthread> others;
    for (unsigned k = 1; k < bands; ++k) others.emplace_back(band, k);
    band(0);
  }
  premature_end = false;
  for (unsigned k = 0; k < bands; ++k) {
    if (!decoded[k]) {
      error = errors[k];
      return false;
    }
    premature_end = premature_end || cut[k];
  }
  return true;
}

namespace {

// The image in the bands of its plan, side by side; nothing when it is not
// one to decode by rows.
std::optional<bool> decode_bands(std::span<const std::uint8_t> bytes, std::uint32_t min_w, std::uint32_t min_h,
                                 unsigned bands, Image& out, std::string& error, bool& premature_end) {
  auto plan = plan_jpeg_rows(bytes, min_w, min_h, bands);
  if (!plan || plan->edges.size() < 3) return std::nullopt;
  size_pixels(out.pixels, std::size_t{plan->width} * plan->height * 3);
  out.width = plan->width;
  out.height = plan->height;
  return decode_jpeg_rows(bytes, min_w, min_h, *plan, out.pixels, nullptr, error, premature_end);
}

}  // namespace

Result<Image> decode_jpeg_bytes(std::span<const std::uint8_t> bytes, std::uint32_t min_width,
                                std::uint32_t min_height, const std::filesystem::path* whole_of, unsigned bands) {
  Image out;
  std::string error;
  std::uint32_t sw = 0, sh = 0;
  bool cut = false;
  const std::optional<bool> banded =
      bands > 1 ? decode_bands(bytes, min_width, min_height, bands, out, error, cut) : std::nullopt;
  if (banded == false) return fail("JPEG decode error: " + error);
  if (!banded &&
      !decode_into(bytes.data(), bytes.size(), min_width, min_height, false, out, sw, sh, error, 1, false, &cut))
    return fail("JPEG decode error: " + error);
  if (out.width == 0 || out.height == 0) return fail("No image info");
  if (whole_of && cut)
    return fail(truncated_jpeg_text(*whole_of));
  return out;
}

Result<std::pair<std::uint32_t, std::uint32_t>> jpeg_stored_size(std::span<const std::uint8_t> bytes) {
  Image unused;
  std::string error;
  std::uint32_t w = 0, h = 0;
  if (!decode_into(bytes.data(), bytes.size(), 0, 0, true, unused, w, h, error)) return fail(error);
  return std::pair{w, h};
}

Result<Image> decode_jpeg_reduced(const std::filesystem::path& path,
                                  const std::function<unsigned(std::uint32_t, std::uint32_t)>& choose, bool rgba) {
  OSTREL_TRY(auto bytes, read_whole_file(path));
  Image out;
  std::string error;
  std::uint32_t sw = 0, sh = 0;
  if (!decode_into(bytes.data(), bytes.size(), 0, 0, true, out, sw, sh, error)) return fail("JPEG decode error: " + error);
  unsigned denom = choose ? choose(sw, sh) : 1;
  if (denom != 2 && denom != 4 && denom != 8) denom = 1;
  if (!decode_into(bytes.data(), bytes.size(), 0, 0, false, out, sw, sh, error, denom, rgba))
    return fail("JPEG decode error: " + error);
  if (out.width == 0 || out.height == 0) return fail("No image info");
  return out;
}

Result<Image> decode_jpeg_fast(const std::filesystem::path& path) {
  OSTREL_TRY(auto bytes, read_whole_file(path));
  return decode_jpeg_bytes(bytes, 0, 0);
}

Result<Image> decode_jpeg_fast_rgba(const std::filesystem::path& path) {
  OSTREL_TRY(auto bytes, read_whole_file(path));
  Image out;
  std::string error;
  std::uint32_t sw = 0, sh = 0;
  if (!decode_into(bytes.data(), bytes.size(), 0, 0, false, out, sw, sh, error, 1, true))
    return fail("JPEG decode error: " + error);
  if (out.width == 0 || out.height == 0) return fail("No image info");
  return out;
}

Result<std::string> encode_jpeg_raw(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                    std::uint8_t quality) {
  return encode_jpeg_rows(pixels, width, height, quality, nullptr);
}

Result<std::string> encode_jpeg_rows(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                     std::uint8_t quality, const RowsReady* rows) {
  const std::uint64_t need = std::uint64_t{width} * height * 3;
  if (need > pixels.size() || width == 0 || height == 0 || width > 65500 || height > 65500)
    return fail("Failed to create image buffer");
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = install(err);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return fail(std::string("JPEG encode failed: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality == 0 ? 1 : std::min<int>(quality, 100), TRUE);
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const auto& icc = color_profile::srgb_icc();
  if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), static_cast<unsigned>(icc.size()));
  std::uint32_t ready_end = 0;  // rows waited for a few at a time
  while (cinfo.next_scanline < height) {
    if (rows && cinfo.next_scanline >= ready_end) {
      ready_end = std::min<std::uint32_t>(cinfo.next_scanline + 16, height);
      if (!rows->wait_rows(cinfo.next_scanline, ready_end)) {  // the rows will not come: nothing is written
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return fail("JPEG encode failed: image incomplète");
      }
    }
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data()) + std::size_t{cinfo.next_scanline} * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace ostrel::imaging
