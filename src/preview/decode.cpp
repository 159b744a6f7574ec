#include "preview/decode.h"

#include <turbojpeg.h>
#include <png.h>
#include <tiffio.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "imaging/imaging.h"
#include "preview/resample.h"

namespace ostrel::preview {

const char* const kHeifCodecMissing =
    "Le codec HEIF/HEVC n'est pas installé sur ce poste. Installez libheif avec son décodeur HEVC libde265 "
    "(paquets libheif1 et libde265-0), puis relancez l'import.";

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::engine";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool is_heif_extension(const std::string& ext) { return ext == "heic" || ext == "heif" || ext == "hif"; }

Result<std::string> read_bytes(const std::filesystem::path& path, std::size_t limit = SIZE_MAX) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error(errno ? errno : ENOENT));
  std::string data;
  char buf[1 << 16];
  while (data.size() < limit && in.read(buf, sizeof buf).gcount() > 0) data.append(buf, std::size_t(in.gcount()));
  if (in.bad()) return fail(os_error(errno ? errno : EIO));
  return data;
}

struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// JPEG bytes to RGBA8; the error is the decoder's own description.
Result<DecodedImage> jpeg_to_rgba(const std::string& data, bool* no_dimensions = nullptr) {
  TjHandle tj;
  if (!tj.h) return fail(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(tj.h, bytes, static_cast<unsigned long>(data.size()), &w, &h, &sub, &cs) != 0)
    return fail(std::string(tjGetErrorStr2(tj.h)));
  if (w <= 0 || h <= 0) {
    if (no_dimensions) *no_dimensions = true;
    return fail(std::string("dimensions JPEG indisponibles"));
  }
  if (std::uint32_t(w) > kMaxDecodeSide || std::uint32_t(h) > kMaxDecodeSide)
    return fail(fmt::format("image de {}x{} au-delà de la limite de {} pixels par côté", w, h, kMaxDecodeSide));
  DecodedImage img;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  img.pixels.resize(std::size_t(w) * h * 4);
  if (tjDecompress2(tj.h, bytes, static_cast<unsigned long>(data.size()), img.pixels.data(), w, 0, h, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL)
    return fail(std::string(tjGetErrorStr2(tj.h)));
  return img;
}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  std::string error;
  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
};

void png_error_text(png_structp png, png_const_charp message) {
  static_cast<PngRead*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// PNG of any colour type or depth to RGBA8 (16-bit samples keep their high
// byte, no gamma conversion).
Result<DecodedImage> png_to_rgba(const std::filesystem::path& path) {
  PngRead r;
  r.file = std::fopen(path.c_str(), "rb");
  if (!r.file) return fail(os_error(errno));
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_error_text, png_warning_ignored);
  if (!r.png) return fail(std::string("libpng indisponible"));
  r.info = png_create_info_struct(r.png);
  if (!r.info) return fail(std::string("libpng indisponible"));
  DecodedImage img;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(r.png))) return fail(r.error.empty() ? std::string("PNG illisible") : r.error);
  png_init_io(r.png, r.file);
  png_read_info(r.png, r.info);
  png_uint_32 w = png_get_image_width(r.png, r.info), h = png_get_image_height(r.png, r.info);
  if (w == 0 || h == 0 || w > kMaxDecodeSide * 4 || h > kMaxDecodeSide * 4)
    return fail(fmt::format("dimensions PNG non prises en charge ({}x{})", w, h));
  int colour = png_get_color_type(r.png, r.info);
  png_set_strip_16(r.png);
  png_set_packing(r.png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r.png, r.info) < 8) png_set_expand_gray_1_2_4_to_8(r.png);
  if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
  png_set_filler(r.png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = &img.pixels[std::size_t(y) * w * 4];
  png_read_image(r.png, rows.data());
  png_read_end(r.png, nullptr);
  return img;
}

thread_local std::string g_tiff_error;

void tiff_error(const char* module, const char* fmt_text, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt_text, ap);
  g_tiff_error = module ? fmt::format("{}: {}", module, buf) : std::string(buf);
}

void tiff_silent(const char*, const char*, va_list) {}

struct TiffFile {
  TIFF* t = nullptr;
  TiffFile() = default;
  TiffFile(TiffFile&& o) noexcept : t(std::exchange(o.t, nullptr)) {}
  TiffFile& operator=(TiffFile&&) = delete;
  ~TiffFile() {
    if (t) TIFFClose(t);
  }
};

Result<TiffFile> open_tiff(const std::filesystem::path& path) {
  TIFFSetErrorHandler(tiff_error);
  TIFFSetWarningHandler(tiff_silent);
  g_tiff_error.clear();
  if (!std::filesystem::exists(path)) return fail(os_error(ENOENT));
  TiffFile f;
  f.t = TIFFOpen(path.c_str(), "r");
  if (!f.t) return fail(g_tiff_error.empty() ? std::string("fichier TIFF illisible") : g_tiff_error);
  return f;
}

Result<DecodedImage> tiff_to_rgba(const std::filesystem::path& path) {
  OSTREL_TRY(auto f, open_tiff(path));
  std::uint32_t w = 0, h = 0;
  TIFFGetField(f.t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(f.t, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0 || w > kMaxDecodeSide * 4 || h > kMaxDecodeSide * 4)
    return fail(fmt::format("dimensions TIFF non prises en charge ({}x{})", w, h));
  DecodedImage img;
  img.width = w;
  img.height = h;
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(f.t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return fail(g_tiff_error.empty() ? std::string("décodage TIFF impossible") : g_tiff_error);
  img.pixels.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t p = raster[i];
    img.pixels[i * 4 + 0] = std::uint8_t(TIFFGetR(p));
    img.pixels[i * 4 + 1] = std::uint8_t(TIFFGetG(p));
    img.pixels[i * 4 + 2] = std::uint8_t(TIFFGetB(p));
    img.pixels[i * 4 + 3] = std::uint8_t(TIFFGetA(p));
  }
  return img;
}

struct HeifCtx {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~HeifCtx() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (ctx) heif_context_free(ctx);
  }
};

// HEIF to RGBA8; `codec_missing` is set when the machine cannot decode HEVC.
Result<DecodedImage> heif_to_rgba(const std::filesystem::path& path, bool* codec_missing, bool header_only = false) {
  if (!heif_have_decoder_for_format(heif_compression_HEVC)) {
    if (codec_missing) *codec_missing = true;
    return fail(std::string(kHeifCodecMissing));
  }
  HeifCtx h;
  heif_error e = heif_context_read_from_file(h.ctx, path.c_str(), nullptr);
  if (e.code != heif_error_Ok) return fail(std::string(e.message));
  e = heif_context_get_primary_image_handle(h.ctx, &h.handle);
  if (e.code != heif_error_Ok) return fail(std::string(e.message));
  DecodedImage img;
  img.width = std::uint32_t(heif_image_handle_get_width(h.handle));
  img.height = std::uint32_t(heif_image_handle_get_height(h.handle));
  if (header_only) return img;
  e = heif_decode_image(h.handle, &h.image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
  if (e.code != heif_error_Ok) return fail(std::string(e.message));
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(h.image, heif_channel_interleaved, &stride);
  if (!plane) return fail(std::string("image HEIF sans plan RGBA"));
  img.width = std::uint32_t(heif_image_get_width(h.image, heif_channel_interleaved));
  img.height = std::uint32_t(heif_image_get_height(h.image, heif_channel_interleaved));
  img.pixels.resize(std::size_t(img.width) * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; ++y)
    std::memcpy(&img.pixels[std::size_t(y) * img.width * 4], plane + std::size_t(y) * std::size_t(stride),
                std::size_t(img.width) * 4);
  return img;
}

}  // namespace

Result<DecodedImage> decode_image_rgba8(const std::filesystem::path& path) {
  std::string ext = lower_extension(path);
  if (ext == "png") return png_to_rgba(path);
  if (ext == "tif" || ext == "tiff") return tiff_to_rgba(path);
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") {
    OSTREL_TRY(auto data, read_bytes(path));
    return jpeg_to_rgba(data);
  }
  if (is_heif_extension(ext)) return heif_to_rgba(path, nullptr);
  // Without a known extension, the content decides.
  OSTREL_TRY(auto head, read_bytes(path, 16));
  if (head.size() >= 8 && head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return png_to_rgba(path);
  if (head.size() >= 3 && head.compare(0, 3, "\xff\xd8\xff") == 0) {
    OSTREL_TRY(auto data, read_bytes(path));
    return jpeg_to_rgba(data);
  }
  if (head.size() >= 4 && (head.compare(0, 4, "II*\0", 4) == 0 || head.compare(0, 4, "MM\0*", 4) == 0))
    return tiff_to_rgba(path);
  return fail(std::string("The image format could not be determined"));
}

Result<DecodedImage> decode_proxy_rgba8(const std::filesystem::path& path) {
  std::string ext = lower_extension(path);
  if (ext == "jpg" || ext == "jpeg") {
    auto data = read_bytes(path);
    if (!data) return fail(fmt::format("lecture {}: {}", path.string(), data.error()));
    bool no_dims = false;
    auto img = jpeg_to_rgba(*data, &no_dims);
    if (!img) {
      if (no_dims) return fail(img.error());
      return fail(fmt::format("décodage JPEG {}: {}", path.string(), img.error()));
    }
    return img;
  }
  if (is_heif_extension(ext)) {
    bool missing = false;
    auto img = heif_to_rgba(path, &missing);
    if (!img && !missing) return fail(fmt::format("Décodage HEIF impossible: {}", img.error()));
    return img;
  }
  auto img = decode_image_rgba8(path);
  if (!img) return fail(fmt::format("chargement {}: {}", path.string(), img.error()));
  return img;
}

Result<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const std::filesystem::path& path) {
  std::string ext = lower_extension(path);
  OSTREL_TRY(auto head, read_bytes(path, 1 << 20));
  if (head.size() >= 24 && head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    auto be32 = [&](std::size_t o) {
      return std::uint32_t(std::uint8_t(head[o])) << 24 | std::uint32_t(std::uint8_t(head[o + 1])) << 16 |
             std::uint32_t(std::uint8_t(head[o + 2])) << 8 | std::uint32_t(std::uint8_t(head[o + 3]));
    };
    return std::pair{be32(16), be32(20)};
  }
  if (head.size() >= 3 && head.compare(0, 3, "\xff\xd8\xff") == 0) {
    TjHandle tj;
    int w = 0, h = 0, sub = 0, cs = 0;
    auto try_header = [&](const std::string& d) {
      return tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(d.data()),
                                 static_cast<unsigned long>(d.size()), &w, &h, &sub, &cs) == 0;
    };
    if (!try_header(head)) {
      OSTREL_TRY(auto all, read_bytes(path));
      if (!try_header(all)) return fail(std::string(tjGetErrorStr2(tj.h)));
    }
    return std::pair{std::uint32_t(w), std::uint32_t(h)};
  }
  if (head.size() >= 4 && (head.compare(0, 4, "II*\0", 4) == 0 || head.compare(0, 4, "MM\0*", 4) == 0)) {
    OSTREL_TRY(auto f, open_tiff(path));
    std::uint32_t w = 0, h = 0;
    TIFFGetField(f.t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(f.t, TIFFTAG_IMAGELENGTH, &h);
    return std::pair{w, h};
  }
  if (is_heif_extension(ext)) {
    OSTREL_TRY(auto img, heif_to_rgba(path, nullptr, /*header_only=*/true));
    return std::pair{img.width, img.height};
  }
  return fail(std::string("The image format could not be determined"));
}

Result<std::pair<std::uint32_t, std::uint32_t>> original_dimensions(const std::filesystem::path& path) {
  if (!imaging::is_raw_file(path)) return image_dimensions(path);
  auto d = imaging::raw_sidecar::dimensions(path);
  if (!d) return fail(d.error().display());
  return std::pair{d->width, d->height};
}

bool jpeg_has_icc(const std::filesystem::path& path) {
  auto head = read_bytes(path, 1 << 20);
  if (!head || head->size() < 4 || head->compare(0, 2, "\xff\xd8") != 0) return false;
  const std::string& d = *head;
  std::size_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (std::uint8_t(d[pos]) != 0xff) return false;
    std::uint8_t marker = std::uint8_t(d[pos + 1]);
    if (marker == 0xd9 || marker == 0xda) return false;  // end of image, start of scan
    std::size_t len = std::size_t(std::uint8_t(d[pos + 2])) << 8 | std::uint8_t(d[pos + 3]);
    if (marker == 0xe2 && pos + 4 + 12 <= d.size() && d.compare(pos + 4, 12, std::string("ICC_PROFILE\0", 12)) == 0)
      return true;
    pos += 2 + len;
  }
  return false;
}

std::optional<double> original_mp_cap() {
  const char* v = std::getenv("OSTREL_GPU_MAX_HIRES_MP");
  if (!v || !*v) return std::nullopt;
  std::string text(v);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // Hexadecimal forms are not decimal numbers.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  if (std::isnan(d)) return d;
  return d;
}

double original_scale(std::uint32_t w, std::uint32_t h, std::uint64_t budget_bytes, std::optional<double> mp_cap) {
  double s = 1.0;
  double mp = double(w) * double(h) / 1e6;
  if (mp_cap && mp > *mp_cap) {
    double root = std::sqrt(*mp_cap / mp);
    s = std::isnan(root) ? 1.0 : std::min(root, 1.0);
  }
  double half = double(budget_bytes / 2);
  double need = double(w) * double(h) * 4.0 * 4.0 / 3.0;
  if (need > half) {
    double root = std::sqrt(half / need);
    if (!std::isnan(root)) s = std::min(s, root);
  }
  double longest = double(std::max(w, h));
  if (s * longest > double(kMaxDecodeSide)) s = double(kMaxDecodeSide) / longest;
  return s;
}

DecodedImage apply_orientation(DecodedImage in, std::int32_t orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const std::uint32_t w = in.width, h = in.height;
  const bool swap = orientation >= 5;
  DecodedImage out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.pixels.resize(in.pixels.size());
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint32_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&out.pixels[(std::size_t(y) * out.width + x) * 4], &in.pixels[(std::size_t(sy) * w + sx) * 4], 4);
    }
  return out;
}

Result<DecodedImage> decode_original_capped(const std::filesystem::path& path, std::int32_t orientation,
                                            std::uint64_t budget_bytes, bool colour_conversion) {
  DecodedImage decoded;
  if (imaging::is_raw_file(path)) {
    // Camera RAW originals go through the RAW decoder program, upright.
    OSTREL_TRY(auto raw, imaging::decode_original_to_rgba8_colors(path, orientation, nullptr, colour_conversion));
    decoded = DecodedImage{std::move(raw.pixels), raw.width, raw.height};
  } else {
    OSTREL_TRY(auto plain, decode_image_rgba8(path));
    decoded = is_heif_extension(lower_extension(path)) ? std::move(plain) : apply_orientation(std::move(plain), orientation);
  }
  const std::uint32_t w = decoded.width, h = decoded.height;
  double s = original_scale(w, h, budget_bytes, original_mp_cap());
  if (!(s < 0.999)) return decoded;
  std::uint32_t nw = round_size(double(w) * s), nh = round_size(double(h) * s);
  DecodedImage out;
  out.width = nw;
  out.height = nh;
  out.pixels = resize_u8(decoded.pixels, 4, w, h, nw, nh, Filter::CatmullRom, /*premultiply=*/true);
  log::info(kTarget, "[Engine] original {}x{} réduit à {}x{} (facteur {:.3})", w, h, nw, nh, s);
  return out;
}

}  // namespace ostrel::preview
