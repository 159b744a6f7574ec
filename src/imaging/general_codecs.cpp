// The general image codecs, chosen by extension: PNG (libpng), TIFF
// (libtiff), WebP (libwebp), GIF (giflib), BMP (read here), and JPEG for
// header-only size queries. Every decoder answers 8-bit RGB (alpha dropped
// without compositing) or RGBA (alpha kept, 255 where the file has none);
// grey is repeated into R, G and B, deeper samples scaled.
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace fs = std::filesystem;

namespace {

enum class Codec { Png, Jpeg, Tiff, Webp, Gif, Bmp };

// Picks the codec from the name alone, without opening the file. A missing extension and an
// unlisted one both come back as failures, and decode_general_rgba answers either by looking at
// the content.
Result<Codec> codec_for(const fs::path& path) {
  const auto ext = lower_extension(path);
  if (!ext) return fail("Format d'image indéterminé : le fichier n'a pas d'extension");
  if (*ext == "png") return Codec::Png;
  if (*ext == "jpg" || *ext == "jpeg") return Codec::Jpeg;
  if (*ext == "tif" || *ext == "tiff") return Codec::Tiff;
  if (*ext == "webp") return Codec::Webp;
  if (*ext == "gif") return Codec::Gif;
  if (*ext == "bmp") return Codec::Bmp;
  return fail(fmt::format("Format d'image non pris en charge : « {} »", *ext));
}

// ---- PNG

struct PngFail {
  // Filled by setjmp in the decoder that owns this struct. That function must still be running
  // whenever libpng can report an error, because png_error_fn jumps back into its frame.
  std::jmp_buf jump;
  char message[256];
};

// libpng requires that an error handler not return. The message is copied into the fixed buffer,
// cut at 255 characters, and control jumps to the setjmp of the decoder that passed its PngFail as
// error pointer. The png_error calls made by the decoders themselves leave by the same way.
void png_error_fn(png_structp png, png_const_charp msg) {
  auto* f = static_cast<PngFail*>(png_get_error_ptr(png));
  std::snprintf(f->message, sizeof f->message, "PNG : %s", msg ? msg : "erreur");
  std::longjmp(f->jump, 1);
}
// Stands in place of a null handler, for which libpng would print its warnings to stderr.
void png_warning_fn(png_structp, png_const_charp) {}

// A cursor over bytes that the caller owns: `at` counts those already handed to libpng and stays
// between 0 and `size`.
struct PngRead {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
};

void png_read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  // Since `at` is at most `size`, the subtraction cannot wrap, while a test on `at + n` could for
  // a huge n. With 100 bytes of which 90 are read, a request for 10 passes and one for 12 fails.
  if (n > r->size - r->at) png_error(png, "données tronquées");
  std::memcpy(out, r->data + r->at, n);
  r->at += n;
}

// Decodes a PNG held in memory to 3 or 4 channels. Each return after the read struct is created
// destroys it by hand. On false, `error` tells why and `out` may already hold a size or some rows.
// `out` and `error` belong to the caller, so a jump out of libpng skips no destructor of theirs.
bool png_decode(const std::vector<std::uint8_t>& bytes, bool header_only, unsigned channels, Image& out,
                std::string& error) {
  PngFail fail_info;
  fail_info.message[0] = 0;
  PngRead reader{bytes.data(), bytes.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fail_info, &png_error_fn, &png_warning_fn);
  if (!png) {
    error = "PNG : mémoire insuffisante";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp answers 0 when called and 1 when png_error_fn jumps here. `png` and `info` get their
  // values before it and keep them until they are destroyed, so they can be read after a jump; a
  // plain local changed in between would be indeterminate.
  if (setjmp(fail_info.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = fail_info.message;
    return false;
  }
  // The signature is compared in the buffer without moving `reader`, so png_read_info still reads
  // those eight bytes itself, from offset 0.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) png_error(png, "signature PNG absente");
  png_set_read_fn(png, &reader, &png_read_fn);
  // By default libpng refuses a side over 1,000,000 pixels. This raises the limit to the largest
  // side the PNG format allows and leaves the bound on decodes to check_pixel_limit.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  // A size query leaves before the pixel limit is checked, so it also answers for images too large
  // to decode.
  if (header_only) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (auto fits = check_pixel_limit(out.width, out.height); !fits) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = fits.error();
    return false;
  }
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Expansion turns palette indexes into RGB, grey of 1, 2 or 4 bits into 8 bits, and a tRNS chunk
  // into an alpha channel, which the channel choice below then keeps or strips.
  png_set_expand(png);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // The 0xff filler goes in where a row has no alpha yet; alpha from the file, or made from tRNS,
  // stays as it is.
  if (channels == 4) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  else png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Asked after png_read_update_info, so these are the figures once the transformations are
  // applied. Rows are written straight into out.pixels, and a wider row would run over the next
  // one: 640 pixels in RGB must give exactly 1920 bytes.
  if (png_get_channels(png, info) != channels || png_get_rowbytes(png, info) != std::size_t{out.width} * channels)
    png_error(png, "disposition de pixels inattendue");
  out.pixels.resize(std::size_t{out.width} * out.height * channels);
  // Row pointers live in the pixel buffer's tail-free storage: one pass per row.
  const int passes = png_set_interlace_handling(png);
  // An interlaced file takes seven passes, any other takes one. A pass visits the rows again and
  // adds its pixels to those already there, so a row must keep the same memory from one pass to
  // the next.
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < out.height; ++y)
      png_read_row(png, out.pixels.data() + std::size_t{y} * out.width * channels, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- TIFF

void quiet_tiff(const char*, const char*, va_list) {}

// The libtiff handlers are global to the process, and call_once lets concurrent first decodes
// install them once. Failures then show through return values and the `emsg` buffers.
void quiet_tiff_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetWarningHandler(&quiet_tiff);
    TIFFSetErrorHandler(&quiet_tiff);
  });
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// The file opened, with its size read into `w` and `h` (neither zero).
Result<TiffFile> open_tiff(const fs::path& path, std::uint32_t& w, std::uint32_t& h) {
  // Comes before TIFFOpen, which can already report through the handlers.
  quiet_tiff_once();
  TiffFile t(TIFFOpen(path.c_str(), "r"));
  if (!t) return fail("TIFF : fichier illisible ou format invalide");
  // TIFFGetField leaves its output alone when a tag is absent, so callers must pass `w` and `h` as
  // zero for the test below to notice a missing size.
  TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return fail("TIFF : dimensions absentes");
  return t;
}

Result<Image> tiff_decode(const fs::path& path, bool header_only, unsigned channels) {
  Image out;
  OSTREL_TRY(auto file, open_tiff(path, out.width, out.height));
  TIFF* t = file.get();
  if (header_only) return out;
  OSTREL_CHECK(check_pixel_limit(out.width, out.height));
  char emsg[1024] = "";
  TIFFRGBAImage img;
  // The 0 is libtiff's stop-on-error flag: an unreadable strip or tile does not end the decode,
  // and libtiff goes on with the rest. tiff_reduced lets its caller choose.
  if (!TIFFRGBAImageOK(t, emsg) || !TIFFRGBAImageBegin(&img, t, 0, emsg))
    return fail(std::string("TIFF : ") + emsg);
  // Rows in stored order: the file's own orientation is the caller's to apply.
  img.req_orientation = img.orientation;
  // libtiff needs one 32-bit word per pixel, held together with out.pixels during the conversion:
  // a 6000 x 4000 image takes 96,000,000 bytes here and 72,000,000 more for RGB.
  std::vector<std::uint32_t> raster(std::size_t{out.width} * out.height);
  const int ok = TIFFRGBAImageGet(&img, raster.data(), out.width, out.height);
  // Ended before `ok` is tested, so that success and failure both release it, and while the TIFF
  // is still open.
  TIFFRGBAImageEnd(&img);
  if (!ok) return fail("TIFF : décodage impossible");
  out.pixels.resize(raster.size() * channels);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint8_t* p = &out.pixels[i * channels];
    // The libtiff macros pick each component by shifting the word, so the result does not depend
    // on the machine's byte order as a plain copy would.
    p[0] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    p[1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    p[2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    if (channels == 4) p[3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return out;
}

// ---- WebP

Result<Image> webp_decode(const std::vector<std::uint8_t>& bytes, bool header_only, unsigned channels) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail("WebP : en-tête invalide");
  Image out{{}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  if (header_only) return out;
  OSTREL_CHECK(check_pixel_limit(out.width, out.height));
  out.pixels.resize(std::size_t{out.width} * out.height * channels);
  // The product fits an int, as a WebP side is at most 16383 pixels: 16383 * 4 = 65532. Rows have
  // no padding between them.
  const int stride = w * static_cast<int>(channels);
  // Both decoders return a pointer to the pixels, null on failure, which becomes the bool. They
  // are told the size of the buffer and refuse one too small.
  const bool ok = channels == 4
                      ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride)
                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), stride);
  if (!ok) return fail("WebP : décodage impossible");
  return out;
}

// ---- GIF (first frame on the logical screen; transparent pixels black)

Result<Image> gif_decode(const fs::path& path, bool header_only) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return fail(std::string("GIF : ") + GifErrorString(error));
  // Closes the file on each return below, including those hidden in OSTREL_CHECK.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  // The size is that of the logical screen rather than of the first frame, so a size query and a
  // decode agree even when the frame covers just a part of it.
  Image out{{}, static_cast<std::uint32_t>(std::max(gif->SWidth, 0)), static_cast<std::uint32_t>(std::max(gif->SHeight, 0))};
  if (header_only) return out;
  OSTREL_CHECK(check_pixel_limit(out.width, out.height));
  if (DGifSlurp(gif) != GIF_OK) return fail(std::string("GIF : ") + GifErrorString(gif->Error));
  if (gif->ImageCount < 1) return fail("GIF : aucune image");
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own colour table takes precedence over the global one; a GIF may have either, both
  // or neither.
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return fail("GIF : palette absente");
  GraphicsControlBlock gcb{};
  // NO_TRANSPARENT_COLOR is -1, which no index read from the raster can equal. It remains the
  // value when the frame has no graphics control extension.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &gcb);
  // Black is the starting colour and stays wherever the loop below skips a pixel: outside the
  // frame, transparent, or with an index beyond the palette.
  out.pixels.assign(std::size_t{out.width} * out.height * 3, 0);
  const int fw = frame.ImageDesc.Width, fh = frame.ImageDesc.Height;
  // Row order of an interlaced frame: 0, 8, …; 4, 12, …; 2, 6, …; 1, 3, …
  std::vector<int> rows;
  if (frame.ImageDesc.Interlace) {
    for (int start : {0, 4, 2, 1}) {
      const int step = start == 0 ? 8 : start == 4 ? 8 : start == 2 ? 4 : 2;
      for (int y = start; y < fh; y += step) rows.push_back(y);
    }
  } else {
    for (int y = 0; y < fh; ++y) rows.push_back(y);
  }
  for (int i = 0; i < fh; ++i) {
    const int y = frame.ImageDesc.Top + rows[static_cast<std::size_t>(i)];
    if (y < 0 || y >= static_cast<int>(out.height)) continue;
    for (int x = 0; x < fw; ++x) {
      // The frame may stick out of the screen, and what falls outside is skipped. On a screen 100
      // wide, a frame with Left 90 and Width 20 keeps its columns 0 to 9.
      const int sx = frame.ImageDesc.Left + x;
      if (sx < 0 || sx >= static_cast<int>(out.width)) continue;
      const int index = frame.RasterBits[std::size_t(i) * std::size_t(fw) + std::size_t(x)];
      if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
      std::uint8_t* p = &out.pixels[(std::size_t(y) * out.width + std::size_t(sx)) * 3];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
    }
  }
  return out;
}

// ---- BMP (uncompressed and bit-field forms)

Result<Image> bmp_decode(const std::vector<std::uint8_t>& b, bool header_only) {
  // Neither reader checks its bounds, so a size test must come before each use: 26 bytes cover the
  // fields of the 12-byte header, the last one at offset 24, and 54 bytes cover those of the
  // 40-byte header.
  auto u16 = [&](std::size_t at) { return std::uint32_t(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
  };
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return fail("BMP : signature absente");
  const std::uint32_t data_at = u32(10);
  const std::uint32_t dib = u32(14);
  std::int64_t w = 0, h = 0;
  std::uint32_t bpp = 0, compression = 0, colors = 0;
  // The 12-byte header has unsigned 16-bit sides and no compression or colour count, so these keep
  // their zeros and the rows are taken as bottom-up.
  if (dib == 12) {
    w = u16(18);
    h = u16(20);
    bpp = u16(24);
  } else if (dib >= 40 && b.size() >= 54) {
    w = static_cast<std::int32_t>(u32(18));
    h = static_cast<std::int32_t>(u32(22));
    bpp = u16(28);
    compression = u32(30);
    colors = u32(46);
  } else {
    return fail("BMP : en-tête non pris en charge");
  }
  // A negative height marks rows stored from the top. In 64 bits even -2147483648 can be negated
  // without overflow, and the range test then refuses it.
  const bool top_down = h < 0;
  if (h < 0) h = -h;
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return fail("BMP : dimensions invalides");
  Image out{{}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  if (header_only) return out;
  OSTREL_CHECK(check_pixel_limit(out.width, out.height));
  if (compression != 0 && compression != 3 && compression != 6) return fail("BMP : compression non prise en charge");
  std::uint32_t masks[3] = {0x00ff0000, 0x0000ff00, 0x000000ff};
  // Without masks in the file, 16-bit pixels hold five bits per channel, with red highest; the
  // 8-bit masks set above serve 32-bit pixels.
  if (bpp == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  if (compression == 3 || compression == 6) {
    const std::size_t at = dib >= 52 ? 54 : 54;  // masks follow the 40-byte header
    if (b.size() < at + 12) return fail("BMP : masques absents");
    masks[0] = u32(at), masks[1] = u32(at + 4), masks[2] = u32(at + 8);
  }
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // Palette entries take 3 bytes after the 12-byte header and 4 after the others, stored blue,
    // green, red; they are turned round as they are read.
    const std::size_t entry = dib == 12 ? 3 : 4;
    const std::size_t count = colors ? colors : (1u << bpp);
    const std::size_t at = 14 + dib;
    // `count` can come from the file and be far too large, so the loop also stops at the end of
    // the data. A palette cut short is accepted as long as it has one entry.
    for (std::size_t i = 0; i < count && at + i * entry + 2 < b.size(); ++i)
      palette.push_back({b[at + i * entry + 2], b[at + i * entry + 1], b[at + i * entry]});
    if (palette.empty()) return fail("BMP : palette absente");
  } else if (bpp != 16 && bpp != 24 && bpp != 32) {
    return fail("BMP : profondeur non prise en charge");
  }
  // Rows are padded to a multiple of 4 bytes. Five pixels of 24 bits make 120 bits: (120 + 31) /
  // 32 = 4 words, so 16 bytes for 15 of data.
  const std::size_t stride = ((std::size_t(w) * bpp + 31) / 32) * 4;
  // The first test keeps b.size() - data_at from wrapping in the second.
  if (data_at > b.size() || stride * std::size_t(h) > b.size() - data_at) return fail("BMP : données tronquées");
  auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint8_t {
    // A zero mask has no lowest bit to find, and the search below would not end.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    // With the mask moved down to bit 0, `m` is also the channel's largest value, which maps to
    // 255. For mask 0x7c00 the shift is 10 and m is 31, so v = 0x4000 gives 16 * 255 / 31 = 131.
    const std::uint32_t m = mask >> shift;
    return static_cast<std::uint8_t>(((v >> shift) & m) * 255 / m);
  };
  out.pixels.resize(std::size_t(w) * std::size_t(h) * 3);
  for (std::int64_t row = 0; row < h; ++row) {
    const std::uint8_t* src = b.data() + data_at + stride * std::size_t(row);
    // In a bottom-up file the first stored row is the last of the image: with h = 10, row 0 goes
    // to y = 9.
    const std::size_t y = top_down ? std::size_t(row) : std::size_t(h - 1 - row);
    std::uint8_t* dst = out.pixels.data() + y * std::size_t(w) * 3;
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint8_t* p = dst + std::size_t(x) * 3;
      if (bpp <= 8) {
        // Pixels are packed from the high bits down. At 4 bits, x = 0 shifts by 4 and takes the
        // high half of the byte, x = 1 shifts by 0 and takes the low half.
        const std::size_t bit = std::size_t(x) * bpp;
        const unsigned index = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // An index past a short palette takes its last entry instead of reading beyond it.
        const auto& c = palette[std::min<std::size_t>(index, palette.size() - 1)];
        p[0] = c[0], p[1] = c[1], p[2] = c[2];
      } else if (bpp == 24) {
        p[0] = src[x * 3 + 2], p[1] = src[x * 3 + 1], p[2] = src[x * 3];
      } else {
        const std::uint32_t v = bpp == 16 ? std::uint32_t(src[x * 2] | src[x * 2 + 1] << 8)
                                          : std::uint32_t(src[x * 4]) | std::uint32_t(src[x * 4 + 1]) << 8 |
                                                std::uint32_t(src[x * 4 + 2]) << 16 | std::uint32_t(src[x * 4 + 3]) << 24;
        p[0] = channel(v, masks[0]), p[1] = channel(v, masks[1]), p[2] = channel(v, masks[2]);
      }
    }
  }
  return out;
}

// The codec of a file whose extension names none, from its first bytes.
std::optional<Codec> codec_from_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[32] = {};
  in.read(head, sizeof head);
  // gcount passes on just the bytes read: a file under 32 bytes is judged on what it has, and one
  // that did not open on an empty span.
  const auto format = sniff_format(
      std::span(reinterpret_cast<const std::uint8_t*>(head), static_cast<std::size_t>(in.gcount())));
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::Png: return Codec::Png;
    case Format::Jpeg: return Codec::Jpeg;
    case Format::Tiff: return Codec::Tiff;
    case Format::Webp: return Codec::Webp;
    case Format::Gif: return Codec::Gif;
    case Format::Bmp: return Codec::Bmp;
    // Recognised formats without a decoder here are answered like unknown content.
    case Format::Heif:
    case Format::Raw: break;
  }
  return std::nullopt;
}

// TIFF and GIF are opened by their libraries from the path; the other codecs work on the whole
// file in memory. `channels` counts for PNG, TIFF and WebP, while the rest are called without it.
Result<Image> general_as(Codec codec, const fs::path& path, bool header_only, unsigned channels) {
  switch (codec) {
    case Codec::Tiff: {
      std::error_code ec;
      // Tested first so that a missing file gives the system's own message, with the error number
      // of ENOENT, and not open_tiff's general one.
      if (!fs::exists(path, ec)) return fail(std::system_category().message(ENOENT) + " (os error 2)");
      return tiff_decode(path, header_only, channels);
    }
    case Codec::Gif: {
      std::ifstream probe(path, std::ios::binary);
      if (!probe) return fail(std::system_category().message(errno) + fmt::format(" (os error {})", errno));
      return gif_decode(path, header_only);
    }
    default:
      break;
  }
  OSTREL_TRY(auto bytes, read_whole_file(path));
  switch (codec) {
    case Codec::Png: {
      // The size is in the first chunk: a file whose body is cut still has one.
      if (header_only && bytes.size() >= 24 && png_sig_cmp(bytes.data(), 0, 8) == 0 &&
          std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        auto be32 = [&](std::size_t at) {
          return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
                 std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
        };
        // The 8-byte signature is followed by the chunk's length (4 bytes) and its type at 12, so
        // width is at 16 and height at 20, high byte first: 00 00 02 80 is 640. That is why 24
        // bytes are enough. Other size queries go through png_decode, which reports what is wrong.
        return Image{{}, be32(16), be32(20)};
      }
      Image out;
      std::string error;
      if (!png_decode(bytes, header_only, channels, out, error)) return fail(error);
      return out;
    }
    case Codec::Jpeg: {
      if (header_only) {
        OSTREL_TRY(auto size, jpeg_stored_size(bytes));
        return Image{{}, size.first, size.second};
      }
      return decode_jpeg_bytes(bytes, 0, 0);
    }
    case Codec::Webp:
      return webp_decode(bytes, header_only, channels);
    case Codec::Bmp:
      return bmp_decode(bytes, header_only);
    default:
      return fail("format non pris en charge");
  }
}

Result<Image> general(const fs::path& path, bool header_only, unsigned channels) {
  OSTREL_TRY(Codec codec, codec_for(path));
  return general_as(codec, path, header_only, channels);
}

}  // namespace

// Reads in 64 KiB pieces until fread gives nothing, so the size need not be known beforehand. That
// also happens on a read error, hence the ferror test; the bytes read so far are then dropped.
Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(std::system_category().message(errno) + fmt::format(" (os error {})", errno));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  const bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int e = errno;
  std::fclose(f);
  if (bad) return fail(std::system_category().message(e) + fmt::format(" (os error {})", e));
  return out;
}

Result<Image> decode_general(const fs::path& path) { return general(path, false, 3); }

// The content is examined when the extension gives no codec, not when a known extension is wrong:
// a JPEG named .png still goes to the PNG decoder and fails there. If the content gives no answer
// either, the error about the extension is the one returned.
Result<Image> decode_general_rgba(const fs::path& path) {
  auto codec = codec_for(path);
  if (!codec) {
    const auto sniffed = codec_from_content(path);
    if (!sniffed) return fail(codec.error());
    codec = *sniffed;
  }
  OSTREL_TRY(Image image, general_as(*codec, path, false, 4));
  // GIF, BMP and JPEG answer RGB: alpha 255.
  if (image.pixels.size() == std::size_t{image.width} * image.height * 3) image.pixels = rgb_to_rgba(image.pixels);
  return image;
}

Result<std::pair<std::uint32_t, std::uint32_t>> general_dimensions(const fs::path& path) {
  OSTREL_TRY(auto image, general(path, true, 3));
  return std::pair{image.width, image.height};
}

// Goes straight to tiff_decode, so the extension plays no part, unlike in general_dimensions.
Result<std::pair<std::uint32_t, std::uint32_t>> tiff_header_size(const fs::path& path) {
  OSTREL_TRY(auto image, tiff_decode(path, true, 3));
  return std::pair{image.width, image.height};
}

// ---- reduced decodes in bands ------------------------------------------------

namespace {

// Averages the blocks of factor x factor pixels of RGB rows fed from the top;
// the blocks of the right and bottom edges average the pixels they have.
class BlockReducer {
 public:
  // Sides are rounded up so that the edge blocks count: width 10 with factor 4 gives 3 blocks, of
  // 4, 4 and 2 columns. The factor must be at least 1. One line of sums is enough because rows
  // come in order.
  BlockReducer(std::uint32_t width, std::uint32_t height, std::uint32_t factor)
      : width_(width), height_(height), factor_(factor), sums_(std::size_t{(width + factor - 1) / factor} * 3) {
    out_.width = (width + factor - 1) / factor;
    out_.height = (height + factor - 1) / factor;
    out_.pixels.resize(std::size_t{out_.width} * out_.height * 3);
  }

  // Takes the next row from the top, `width` pixels of RGB; rows past the height are ignored. With
  // factor 1 it is copied directly and the sums are not used.
  void add_row(const std::uint8_t* rgb) {
    if (row_ >= height_) return;
    if (factor_ == 1) {
      std::memcpy(out_.pixels.data() + std::size_t{row_} * width_ * 3, rgb, std::size_t{width_} * 3);
    } else {
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint32_t* s = &sums_[std::size_t{x / factor_} * 3];
        s[0] += rgb[x * 3];
        s[1] += rgb[x * 3 + 1];
        s[2] += rgb[x * 3 + 2];
      }
    }
    ++row_;
    // Runs after `row_` has grown, so flush sees the count of rows including this one. With height
    // 10 and factor 4 it runs at 4, 8 and 10.
    if (factor_ > 1 && (row_ % factor_ == 0 || row_ == height_)) flush();
  }

  std::uint32_t rows_seen() const { return row_; }
  // Moves the image out, so it is to be called once, after the last row; a block line not yet
  // flushed would still be zero.
  Image take() { return std::move(out_); }

 private:
  void flush() {
    // The bottom line may have fewer rows: at row_ = 10 with factor 4 it has 10 % 4 = 2, and goes
    // to output line (10 - 1) / 4 = 2.
    const std::uint32_t block_rows = row_ % factor_ == 0 ? factor_ : row_ % factor_;
    std::uint8_t* dst = out_.pixels.data() + std::size_t{(row_ - 1) / factor_} * out_.width * 3;
    for (std::uint32_t bx = 0; bx < out_.width; ++bx) {
      const std::uint32_t cols = std::min(factor_, width_ - bx * factor_);
      const std::uint32_t n = cols * block_rows;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t& sum = sums_[std::size_t{bx} * 3 + c];
        // Adding n / 2 rounds to nearest: a sum of 30 over 16 pixels gives 38 / 16 = 2, where
        // plain division gives 1. The sum is then cleared for the next block line.
        dst[bx * 3 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
        sum = 0;
      }
    }
  }

  std::uint32_t width_, height_, factor_;
  std::uint32_t row_ = 0;
  std::vector<std::uint32_t> sums_;
  Image out_;
};

// The largest whole factor that keeps both sides at or above the minimums. For 4000 x 3000 with
// minimums 1000 x 500, the quotients are 4 and 6, so 4 is taken and the result is 1000 x 750. A
// zero minimum counts as 1, and an image already below a minimum gets factor 1, never 0.
std::uint32_t reduce_factor(std::uint32_t w, std::uint32_t h, std::uint32_t min_w, std::uint32_t min_h) {
  const std::uint32_t fx = min_w ? w / min_w : w, fy = min_h ? h / min_h : h;
  return std::max<std::uint32_t>(1, std::min(fx, fy));
}

// Releases the read struct and then the file it reads from. png_reduced creates it before setjmp,
// so the return that follows a jump runs this destructor and no path frees by hand.
struct PngFile {
  std::FILE* f = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngFile() {
    if (png) png_destroy_read_struct(&png, &info, nullptr);
    if (f) std::fclose(f);
  }
};

// Answers false with `error` set on failure; `interlaced` set when the file
// must be decoded whole instead. Only plain data and objects made before
// the setjmp live in this frame.
bool png_reduced(const fs::path& path, std::uint32_t min_w, std::uint32_t min_h, std::optional<BlockReducer>& reducer,
                 std::vector<std::uint8_t>& row, bool& interlaced, std::string& error) {
  PngFail fail_info;
  fail_info.message[0] = 0;
  PngFile file;
  file.f = std::fopen(path.c_str(), "rb");
  if (!file.f) {
    error = std::system_category().message(errno) + fmt::format(" (os error {})", errno);
    return false;
  }
  file.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &fail_info, &png_error_fn, &png_warning_fn);
  if (!file.png) {
    error = "PNG : mémoire insuffisante";
    return false;
  }
  file.info = png_create_info_struct(file.png);
  png_structp png = file.png;
  png_infop info = file.info;
  if (setjmp(fail_info.jump)) {
    error = fail_info.message;
    return false;
  }
  std::uint8_t sig[8];
  if (std::fread(sig, 1, 8, file.f) != 8 || png_sig_cmp(sig, 0, 8) != 0) png_error(png, "signature PNG absente");
  png_init_io(png, file.f);
  // fread has already consumed the signature, so libpng must be told not to expect it again.
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (auto fits = check_pixel_limit(w, h); !fits) {
    error = fits.error();
    return false;
  }
  // Returns false with `error` empty, so the caller has to look at `interlaced` before treating
  // this as a failure.
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    interlaced = true;
    return false;
  }
  const int color = png_get_color_type(png, info);
  png_set_expand(png);
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3 || png_get_rowbytes(png, info) != std::size_t{w} * 3)
    png_error(png, "disposition de pixels inattendue");
  // The reducer and the row buffer belong to the caller: their destructors do not depend on this
  // frame, which an error in png_read_row re-enters by longjmp.
  reducer.emplace(w, h, reduce_factor(w, h, min_w, min_h));
  row.resize(std::size_t{w} * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    png_read_row(png, row.data(), nullptr);
    reducer->add_row(row.data());
  }
  png_read_end(png, nullptr);
  return true;
}

// Feeds the reducer band by band, so that memory holds one band of raster and the reduced image,
// not the full one. `whole` becomes libtiff's stop-on-error flag: when true, the first unreadable
// strip or tile fails the decode; when false, libtiff goes on past it.
Result<Image> tiff_reduced(const fs::path& path, std::uint32_t min_w, std::uint32_t min_h, bool whole) {
  std::uint32_t w = 0, h = 0;
  OSTREL_TRY(auto file, open_tiff(path, w, h));
  TIFF* t = file.get();
  OSTREL_CHECK(check_pixel_limit(w, h));
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(t, emsg) || !TIFFRGBAImageBegin(&img, t, whole ? 1 : 0, emsg))
    return fail(std::string("TIFF : ") + emsg);
  // Declared after `file`, hence destroyed before it: the RGBA state is ended while the TIFF is
  // still open.
  struct Ender {
    TIFFRGBAImage* img;
    ~Ender() { TIFFRGBAImageEnd(img); }
  } ender{&img};
  // Rows in stored order, as the whole decode gives them.
  img.req_orientation = img.orientation;
  BlockReducer reducer(w, h, reduce_factor(w, h, min_w, min_h));
  // Bands of whole strips or tiles, a multiple of the factor, about 256 rows
  // and at most 64 MiB of raster.
  std::uint32_t unit = 0;
  if (TIFFIsTiled(t)) TIFFGetField(t, TIFFTAG_TILELENGTH, &unit);
  else TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &unit);
  // A file without a rows-per-strip tag gets libtiff's default, a huge number meaning a single
  // strip; the clamp brings it down to the height, and a zero up to 1.
  unit = std::clamp<std::uint32_t>(unit, 1, h);
  // At 4 bytes per pixel, a width of 4000 gives 67108864 / 16000 = 4194 rows. The outer max keeps
  // one row for widths where the division gives 0.
  const std::uint32_t max_rows = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::size_t{64} << 20) / (std::size_t{w} * 4)));
  // The strip or tile height is the floor: with width 4000, strips of 16 rows give bands of 256,
  // and strips of 512 give 512. A band may end inside a block, as the reducer keeps its sums from
  // one band to the next.
  std::uint32_t band = std::max(unit, std::min<std::uint32_t>(256, max_rows));
  band = std::min(band, std::max(unit, max_rows));
  band = std::min(band, h);
  std::vector<std::uint32_t> raster(std::size_t{w} * band);
  std::vector<std::uint8_t> rgb(std::size_t{w} * 3);
  for (std::uint32_t y = 0; y < h; y += band) {
    const std::uint32_t rows = std::min(band, h - y);
    // Tells libtiff which row the next call starts from; without it each band would repeat the top
    // of the image.
    img.row_offset = static_cast<int>(y);
    if (!TIFFRGBAImageGet(&img, raster.data(), w, rows)) return fail("TIFF : décodage impossible");
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t* src = raster.data() + std::size_t{r} * w;
      for (std::uint32_t x = 0; x < w; ++x) {
        rgb[x * 3] = static_cast<std::uint8_t>(TIFFGetR(src[x]));
        rgb[x * 3 + 1] = static_cast<std::uint8_t>(TIFFGetG(src[x]));
        rgb[x * 3 + 2] = static_cast<std::uint8_t>(TIFFGetB(src[x]));
      }
      reducer.add_row(rgb.data());
    }
  }
  return reducer.take();
}

}  // namespace

// Answers nullopt when the extension is not that of a PNG or TIFF, which leaves the choice of
// another decode to the caller; a failure inside the optional means that the file was tried.
// `whole` reaches just the TIFF path.
std::optional<Result<Image>> decode_general_reduced(const fs::path& path, std::uint32_t min_width,
                                                    std::uint32_t min_height, bool whole) {
  auto codec = codec_for(path);
  if (!codec || (*codec != Codec::Png && *codec != Codec::Tiff)) return std::nullopt;
  if (*codec == Codec::Tiff) return tiff_reduced(path, min_width, min_height, whole);
  std::optional<BlockReducer> reducer;
  std::vector<std::uint8_t> row;
  bool interlaced = false;
  std::string error;
  if (png_reduced(path, min_width, min_height, reducer, row, interlaced, error)) return reducer->take();
  // A PNG that failed for another reason is not tried again through the whole decode.
  if (!interlaced) return Result<Image>(fail(error));
  // Adam7 fills each row over seven passes: the whole image is needed.
  auto decoded = decode_general(path);
  if (!decoded) return decoded;
  Image full = std::move(*decoded);
  BlockReducer whole_image(full.width, full.height, reduce_factor(full.width, full.height, min_width, min_height));
  for (std::uint32_t y = 0; y < full.height; ++y) whole_image.add_row(full.pixels.data() + std::size_t{y} * full.width * 3);
  return whole_image.take();
}

}  // namespace ostrel::imaging
