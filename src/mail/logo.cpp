/*
 * Decodes a logo from a file or from base64 text, then derives a short colour palette or a PNG
 * data URL from it. Files are matched to a decoder by extension, in-memory bytes by their leading
 * signature; both routes meet in decode_as. The decoders fill a LogoImage with interleaved
 * samples, top row first and without padding between rows, and the palette, resize and encoding
 * steps depend on that layout. Samples of 16 bits stay in the machine's byte order until
 * encode_png swaps them for the file.
 */
#include "mail/logo.h"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/uuid.h"
#include "imaging/imaging.h"

namespace ostrel::mail {

namespace fs = std::filesystem;

namespace {

// The read position lives here because libpng hands its callback a single pointer, and asks for
// the data in successive pieces.
struct PngReadState {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<PngReadState*>(png_get_io_ptr(png));
  // libpng expects exactly the requested length and has no short read, so truncated data must end
  // in png_error, which does not return.
  if (s->pos + length > s->data.size()) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, s->data.data() + s->pos, length);
  s->pos += length;
}

// libpng requires an error handler not to return. The message is saved in the string given when
// the structure was created, then control jumps to the setjmp point of the decoder or encoder in
// progress.
void png_fail(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message ? message : "PNG error";
  png_longjmp(png, 1);
}

Result<LogoImage> decode_png(std::span<const std::uint8_t> bytes) {
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, nullptr);
  if (!png) return fail("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  PngReadState state{bytes, 0};
  LogoImage img;
  // The state, the image and the row table are declared before setjmp so that a jump back does not
  // leave the scope of an object whose destructor still has to run.
  std::vector<png_bytep> rows;
  // The first pass returns 0 and goes on. Any later png_error lands here with a non-zero value,
  // which makes this the one place where a failed decode releases libpng's structures.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(error.empty() ? std::string("PNG decoding failed") : error);
  }
  png_set_read_fn(png, &state, png_read_mem);
  png_read_info(png, info);
  // Palettes and grey below 8 bits are expanded; grey stays grey and 16-bit
  // samples stay 16-bit (native byte order), as the logo was drawn.
  png_set_expand(png);
  // PNG stores 16-bit samples with the high byte first; the swap gives the order of a
  // little-endian machine. Transformations have to be requested before png_read_update_info.
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Read after the update, so these values describe the rows as they will be delivered: a palette
  // image already counts as 3 channels, or 4 when it has transparency.
  img.width = png_get_image_width(png, info);
  img.height = png_get_image_height(png, info);
  img.channels = png_get_channels(png, info);
  img.bit_depth = png_get_bit_depth(png, info);
  if (img.channels < 1 || img.channels > 4 || (img.bit_depth != 8 && img.bit_depth != 16))
    png_error(png, "unsupported PNG channel layout");
  // The size comes from the file's header, so it is bounded before memory is reserved for it. The
  // product is computed in 64 bits because two 32-bit sides can exceed 32 bits.
  if (static_cast<std::uint64_t>(img.width) * img.height > 200'000'000ull) png_error(png, "image too large");
  // Bytes per row: 100 pixels of 16-bit RGBA take 100 * 4 * 2 = 800.
  const std::size_t stride = static_cast<std::size_t>(img.width) * img.channels * (img.bit_depth / 8);
  img.pixels.resize(stride * img.height);
  rows.resize(img.height);
  // libpng writes straight into img.pixels through these pointers, so the vector must not be
  // resized from here on.
  for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = img.pixels.data() + static_cast<std::size_t>(y) * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

// Grey JPEG stays grey; colour (and CMYK, converted by the library where it
// can) is RGB.
Result<LogoImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return fail("JPEG decoder unavailable");
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) != 0) {
    // The message is copied into a string first, because the library's text belongs to the handle
    // destroyed on the next line.
    std::string e = tjGetErrorStr2(tj);
    tjDestroy(tj);
    return fail(e);
  }
  LogoImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.channels = cs == TJCS_GRAY ? 1 : 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * img.channels);
  // A pitch of 0 asks for rows packed without padding, which is the layout the buffer was sized
  // for.
  if (tjDecompress2(tj, bytes.data(), bytes.size(), img.pixels.data(), w, 0, h, cs == TJCS_GRAY ? TJPF_GRAY : TJPF_RGB,
                    0) != 0) {
    std::string e = tjGetErrorStr2(tj);
    tjDestroy(tj);
    return fail(e);
  }
  tjDestroy(tj);
  return img;
}

constexpr std::uint64_t kMaxLogoPixels = 200'000'000ull;

// Both sides arrive as 64-bit values converted from at most 32 bits, so their product cannot wrap.
// An empty image is refused as well, which spares later divisions by a side.
Status check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fail("dimensions nulles");
  if (width * height > kMaxLogoPixels) return fail("image too large");
  return {};
}

// ---- GIF: the first frame on the logical screen; RGBA when it has a
// transparent colour or does not cover the screen, RGB otherwise.

struct GifReadState {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

// At the end of the data fewer bytes than asked are returned, which giflib treats as a read error.
// A negative length is taken as 0.
int gif_read_mem(GifFileType* gif, GifByteType* out, int length) {
  auto* s = static_cast<GifReadState*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

Result<LogoImage> decode_gif(std::span<const std::uint8_t> bytes) {
  GifReadState state{bytes, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&state, gif_read_mem, &error);
  if (!gif) return fail(std::string("GIF : ") + GifErrorString(error));
  // Closes the file on every way out below, including the early returns hidden in OSTREL_CHECK.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  if (DGifSlurp(gif) != GIF_OK) return fail(std::string("GIF : ") + GifErrorString(gif->Error));
  if (gif->ImageCount < 1) return fail("GIF : aucune image");
  // giflib gives signed sizes; a negative one is raised to 0 and then refused as an empty image.
  OSTREL_CHECK(check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                          static_cast<std::uint64_t>(std::max(gif->SHeight, 0))));
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own palette takes precedence over the one shared by the whole file.
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return fail("GIF : palette absente");
  GraphicsControlBlock gcb{};
  // Set beforehand so that a file without a graphics control block is treated as having no
  // transparent colour.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &gcb);
  LogoImage img;
  img.width = static_cast<std::uint32_t>(gif->SWidth);
  img.height = static_cast<std::uint32_t>(gif->SHeight);
  const int fw = frame.ImageDesc.Width, fh = frame.ImageDesc.Height;
  // True when the frame reaches all four edges of the screen. On a screen 100 wide, a frame at
  // Left 10 with width 80 does not, so the result needs an alpha channel for the uncovered border.
  const bool covers = frame.ImageDesc.Left <= 0 && frame.ImageDesc.Top <= 0 &&
                      frame.ImageDesc.Left + fw >= gif->SWidth && frame.ImageDesc.Top + fh >= gif->SHeight;
  img.channels = gcb.TransparentColor != NO_TRANSPARENT_COLOR || !covers ? 4 : 3;
  // Starting from zeros makes pixels the frame does not reach fully transparent in the RGBA case.
  img.pixels.assign(static_cast<std::size_t>(img.width) * img.height * img.channels, 0);
  // Row order of an interlaced frame: 0, 8, …; 4, 12, …; 2, 6, …; 1, 3, …
  std::vector<int> rows;
  if (frame.ImageDesc.Interlace) {
    for (const auto& [start, step] : {std::pair{0, 8}, std::pair{4, 8}, std::pair{2, 4}, std::pair{1, 2}})
      for (int y = start; y < fh; y += step) rows.push_back(y);
  } else {
    for (int y = 0; y < fh; ++y) rows.push_back(y);
  }
  for (int i = 0; i < fh && static_cast<std::size_t>(i) < rows.size(); ++i) {
    const int y = frame.ImageDesc.Top + rows[static_cast<std::size_t>(i)];
    // A frame may stick out of the logical screen; rows and columns outside it are skipped so that
    // the write below stays within the buffer.
    if (y < 0 || y >= static_cast<int>(img.height)) continue;
    for (int x = 0; x < fw; ++x) {
      const int sx = frame.ImageDesc.Left + x;
      if (sx < 0 || sx >= static_cast<int>(img.width)) continue;
      const int index = frame.RasterBits[static_cast<std::size_t>(i) * static_cast<std::size_t>(fw) + static_cast<std::size_t>(x)];
      // A transparent pixel keeps its zeros, alpha included. An index beyond the palette is
      // skipped too, since there is no colour to read for it.
      if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + static_cast<std::size_t>(sx)) * img.channels];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      if (img.channels == 4) p[3] = 255;
    }
  }
  return img;
}

// ---- WebP: RGBA when the file has alpha, RGB otherwise.

Result<LogoImage> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  // Reads only the header, which is enough to size the buffer and choose between RGB and RGBA
  // before the real decoding.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return fail("WebP : en-tête invalide");
  OSTREL_CHECK(check_size(static_cast<std::uint64_t>(std::max(features.width, 0)),
                          static_cast<std::uint64_t>(std::max(features.height, 0))));
  LogoImage img;
  img.width = static_cast<std::uint32_t>(features.width);
  img.height = static_cast<std::uint32_t>(features.height);
  img.channels = features.has_alpha ? 4 : 3;
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * img.channels);
  // Counted in bytes, not pixels: an RGBA image 50 wide has a stride of 200.
  const int stride = features.width * static_cast<int>(img.channels);
  const bool ok = features.has_alpha
                      ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride)
                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride);
  if (!ok) return fail("WebP : décodage impossible");
  return img;
}

// ---- TIFF: grey or RGB, with or without alpha, 8 or 16 bits as stored;
// other forms (palette, CMYK, YCbCr, 1 to 4 bits…) through libtiff's RGBA
// reader, keeping grey as grey and alpha only when the file has it.

struct TiffMemory {
  std::span<const std::uint8_t> data;
  toff_t pos = 0;
};

// Copies at most what is left and returns that count. A position at or past the end gives 0, which
// is also why the subtraction below cannot wrap.
tmsize_t tiff_read(thandle_t h, void* out, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n <= 0 || m->pos >= m->data.size()) return 0;
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), m->data.size() - m->pos);
  std::memcpy(out, m->data.data() + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
// An offset is relative to the current position, the end or the start. The new position may lie
// past the end; tiff_read then answers 0.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  const toff_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->data.size(); }
// Answering 0 says that mapping is not available, so libtiff fetches the data through tiff_read
// instead.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

void quiet_tiff(const char*, const char*, va_list) {}

// Straight (not premultiplied) alpha, as PNG keeps it.
template <class T>
void unpremultiply(LogoImage& img) {
  constexpr double top = sizeof(T) == 1 ? 255.0 : 65535.0;
  const unsigned n = img.channels;
  T* px = reinterpret_cast<T*>(img.pixels.data());
  for (std::size_t i = 0, m = static_cast<std::size_t>(img.width) * img.height; i < m; ++i) {
    // Alpha is the last sample of a pixel. An 8-bit colour of 64 under alpha 128 becomes 64 * 255
    // / 128 = 127.5, rounded to 128; min caps colours that were stored brighter than their alpha
    // allows. With alpha 0 the colour cannot be recovered and is set to 0, which also avoids the
    // division.
    const double a = px[i * n + n - 1];
    for (unsigned c = 0; c + 1 < n; ++c)
      px[i * n + c] = a == 0 ? T{0} : static_cast<T>(std::min(top, std::round(px[i * n + c] * top / a)));
  }
}

Result<LogoImage> decode_tiff(std::span<const std::uint8_t> bytes) {
  static std::once_flag quiet;
  // libtiff's message handlers are global to the process, so they are replaced once and not for
  // each image. Failures still reach the caller through the return values checked below.
  std::call_once(quiet, [] {
    TIFFSetWarningHandler(&quiet_tiff);
    TIFFSetErrorHandler(&quiet_tiff);
  });
  // Must outlive the handle, since libtiff keeps the pointer. Being declared before the closer, it
  // is destroyed after it.
  TiffMemory memory{bytes, 0};
  TIFF* t = TIFFClientOpen("logo", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                           tiff_unmap);
  if (!t) return fail("TIFF : fichier illisible ou format invalide");
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{t};
  std::uint32_t width = 0, height = 0;
  // These defaults stand when a tag is absent and the call leaves the variable untouched.
  std::uint16_t spp = 1, bits = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG,
                format = SAMPLEFORMAT_UINT, extra_count = 0;
  // Filled with a pointer into the handle's own memory: valid while the file is open, and not to
  // be freed here.
  std::uint16_t* extra = nullptr;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  OSTREL_CHECK(check_size(width, height));
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // Only the first extra sample is considered, and only if the file declares it as alpha; an extra
  // sample of unspecified meaning does not add a channel.
  const bool has_alpha = extra_count > 0 && extra &&
                         (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  const bool premultiplied = has_alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  const unsigned colours = grey ? 1 : 3;

  LogoImage img;
  img.width = width;
  img.height = height;
  img.channels = colours + (has_alpha ? 1 : 0);
  // The direct path copies samples as they are stored, so it demands whole-byte unsigned samples,
  // interleaved and in lines. It is the only path that keeps 16 bits.
  const bool direct = (grey || photometric == PHOTOMETRIC_RGB) && (bits == 8 || bits == 16) &&
                      format == SAMPLEFORMAT_UINT && planar == PLANARCONFIG_CONTIG && spp >= img.channels &&
                      !TIFFIsTiled(t);
  if (direct) {
    img.bit_depth = bits;
    const std::size_t bps = bits / 8;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * img.channels * bps;
    // Bytes per line in the file, which may exceed those kept. For 100 pixels of 8-bit RGB with
    // one undeclared extra sample, stored is 400 and row_bytes is 300.
    const std::size_t stored = static_cast<std::size_t>(width) * spp * bps;
    // The copies below read stored bytes from each line, so a shorter scanline would make them run
    // past the buffer.
    if (static_cast<std::size_t>(TIFFScanlineSize(t)) < stored) return fail("TIFF : lignes plus courtes qu'annoncé");
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
    img.pixels.resize(row_bytes * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(t, line.data(), y, 0) < 0) return fail("TIFF : décodage impossible");
      std::uint8_t* out = img.pixels.data() + row_bytes * y;
      if (spp == img.channels) {
        std::memcpy(out, line.data(), row_bytes);
      } else {  // samples beyond the colour (and alpha) ones are dropped
        for (std::uint32_t x = 0; x < width; ++x)
          std::memcpy(out + x * img.channels * bps, line.data() + x * spp * bps, img.channels * bps);
      }
    }
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      // In this form 0 means white, so the grey sample is inverted: 8-bit 0 becomes 255. Stepping
      // by channels leaves an alpha sample alone.
      for (std::size_t i = 0, m = static_cast<std::size_t>(width) * height; i < m; ++i) {
        if (bits == 8) {
          img.pixels[i * img.channels] = static_cast<std::uint8_t>(255 - img.pixels[i * img.channels]);
        } else {
          std::uint16_t v;
          // Copied through a local because the buffer is made of bytes, which avoids reading it
          // through a pointer to another type.
          std::memcpy(&v, img.pixels.data() + i * img.channels * 2, 2);
          v = static_cast<std::uint16_t>(65535 - v);
          std::memcpy(img.pixels.data() + i * img.channels * 2, &v, 2);
        }
      }
    }
    if (premultiplied) {
      if (bits == 8) unpremultiply<std::uint8_t>(img);
      else unpremultiply<std::uint16_t>(img);
    }
    return img;
  }

  // One 32-bit value per pixel, whatever the file's own layout; asking for the top-left
  // orientation gives rows in the order the other decoders use.
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  if (!TIFFReadRGBAImageOriented(t, width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return fail("TIFF : décodage impossible");
  img.bit_depth = 8;
  img.pixels.resize(raster.size() * img.channels);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint8_t* p = &img.pixels[i * img.channels];
    // For a grey logo the three colours are equal, so red alone is kept.
    p[0] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    if (colours == 3) {
      p[1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
      p[2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    }
    if (has_alpha) p[colours] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  // libtiff's RGBA reader answers premultiplied colour for associated alpha.
  if (premultiplied) unpremultiply<std::uint8_t>(img);
  return img;
}

// ---- BMP through the imaging area's decoder (which reads files); a 32-bit
// bitmap with an alpha mask keeps its alpha.

Result<LogoImage> decode_bmp(std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // The random part of the name keeps simultaneous decodes from using the same file.
  const fs::path tmp = fs::temp_directory_path(ec) / ("ostrel-logo-" + uuid_v4() + ".bmp");
  OSTREL_CHECK(write_file_atomic(tmp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600));
  auto rgb = imaging::decode_source_rgb(tmp, nullptr, false);
  // Done before the result is examined, so the temporary file goes whether or not the decoding
  // succeeded.
  fs::remove(tmp, ec);
  if (!rgb) return fail(rgb.error());
  LogoImage img;
  img.width = rgb->width;
  img.height = rgb->height;
  img.channels = 3;
  img.pixels = std::move(rgb->pixels);

  // These assemble little-endian values byte by byte, independent of alignment and of the
  // machine's order. They do no bounds check; the size tests below have to come first.
  auto u16 = [&](std::size_t at) { return std::uint32_t(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
  };
  // The furthest header read below takes the four bytes from offset 66, hence 70. A shorter file
  // keeps the plain RGB result, as does any bitmap that fails the next tests.
  if (bytes.size() < 70) return img;
  const std::uint32_t data_at = u32(10), dib = u32(14), compression = u32(30);
  const std::int32_t stored_height = static_cast<std::int32_t>(u32(22));
  if (u16(28) != 32 || dib < 56 || (compression != 3 && compression != 6)) return img;
  const std::uint32_t alpha_mask = u32(66);
  if (alpha_mask == 0) return img;
  const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
  // The first comparison guards the subtraction in the second, which would otherwise wrap.
  // Together they ensure that the pixel loop stays inside the data.
  if (data_at > bytes.size() || stride * img.height > bytes.size() - data_at) return img;
  // Counts the zero bits below the mask. For 0xFF000000, shift becomes 24 and top 255; the loop
  // ends because a zero mask has already returned.
  int shift = 0;
  while (!((alpha_mask >> shift) & 1)) ++shift;
  const std::uint32_t top = alpha_mask >> shift;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(img.width) * img.height * 4);
  for (std::uint32_t row = 0; row < img.height; ++row) {
    // A negative height marks rows stored from the top. Otherwise the bottom row comes first: with
    // height 3, stored row 0 goes to y = 2.
    const std::size_t y = stored_height < 0 ? row : img.height - 1 - row;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::size_t at = data_at + stride * row + static_cast<std::size_t>(x) * 4;
      const std::size_t i = y * img.width + x;
      // The colours come from the decoder, already in top-first order; only the alpha is taken
      // from the file's own bytes.
      std::memcpy(&rgba[i * 4], &img.pixels[i * 3], 3);
      // Scales the masked value to 0..255. With mask 0xFF000000, the pixel 0x80102030 gives 128 *
      // 255 / 255 = 128.
      rgba[i * 4 + 3] = static_cast<std::uint8_t>(((u32(at) >> shift) & top) * 255 / top);
    }
  }
  img.channels = 4;
  img.pixels = std::move(rgba);
  return img;
}

enum class LogoFormat { Png, Jpeg, Gif, Webp, Bmp, Tiff };

// The format alone selects the decoder; the content is judged by that decoder, so a wrong choice
// surfaces as its error.
Result<LogoImage> decode_as(LogoFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case LogoFormat::Png:
      return decode_png(bytes);
    case LogoFormat::Jpeg:
      return decode_jpeg(bytes);
    case LogoFormat::Gif:
      return decode_gif(bytes);
    case LogoFormat::Webp:
      return decode_webp(bytes);
    case LogoFormat::Bmp:
      return decode_bmp(bytes);
    case LogoFormat::Tiff:
      return decode_tiff(bytes);
  }
  // Reached only by a value outside the enumeration, as the cases above all return.
  return fail("The image format could not be determined");
}

std::string lower_ext(const fs::path& path) {
  std::string ext = path.extension().string();
  // Drops the leading dot: "logo.PNG" gives "png". A name without an extension gives an empty
  // text, which load_logo_file does not find in its table.
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// libpng delivers the file in pieces, appended in order to the string that png_set_write_fn
// registered.
void png_write_mem(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

Result<std::string> encode_png(const LogoImage& img) {
  std::string error;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, nullptr);
  if (!png) return fail("out of memory");
  png_infop info = png_create_info_struct(png);
  // Created before setjmp, like the output string, so that an error jump does not bypass its
  // destructor.
  std::vector<png_bytep> rows(img.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(error.empty() ? std::string("PNG encoding failed") : error);
  }
  png_set_write_fn(png, &out, png_write_mem, nullptr);
  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGBA};
  // Channels 1 to 4 map to indexes 0 to 3 of the table, so 2 channels mean grey with alpha. The
  // clamp keeps the index inside the table.
  png_set_IHDR(png, info, img.width, img.height, static_cast<int>(img.bit_depth),
               kColourTypes[std::clamp(img.channels, 1u, 4u) - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive per-row filtering
  png_write_info(png, info);
  // Has to follow png_write_info: libpng takes write transformations between the header and the
  // rows.
  if (img.bit_depth == 16) png_set_swap(png);  // samples are kept in native order
  const std::size_t stride = static_cast<std::size_t>(img.width) * img.channels * (img.bit_depth / 8);
  // The cast only satisfies libpng's older signature; writing does not change the pixels.
  for (std::uint32_t y = 0; y < img.height; ++y)
    rows[y] = const_cast<png_bytep>(img.pixels.data() + static_cast<std::size_t>(y) * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

template <class T>
T sample_at(const LogoImage& img, std::size_t index) {
  // The pixel buffer holds bytes, so the copy avoids an unaligned or wrongly typed read.
  T v;
  std::memcpy(&v, img.pixels.data() + index * sizeof(T), sizeof(T));
  return v;
}

// One pixel as 8-bit RGBA, whatever the logo's layout.
std::array<std::uint8_t, 4> rgba8_at(const LogoImage& img, std::size_t pixel) {
  // Alpha starts at 255, so a layout without alpha comes out opaque.
  std::array<unsigned, 4> v{0, 0, 0, 255};
  const std::size_t first = pixel * img.channels;
  const unsigned colours = img.channels >= 3 ? 3 : 1;
  for (unsigned c = 0; c < img.channels; ++c) {
    // Rounds 16 bits to 8: 32768 gives (32768 * 255 + 32767) / 65535 = 128, and 65535 gives 255.
    // The largest product still fits in 32 bits.
    const unsigned s = img.bit_depth == 16 ? (sample_at<std::uint16_t>(img, first + c) * 255u + 32767u) / 65535u
                                           : sample_at<std::uint8_t>(img, first + c);
    if (c < colours)
      v[colours == 1 ? 0 : c] = s;
    else
      v[3] = s;
  }
  // Grey was written to red only; copying it makes the palette code see ordinary RGB.
  if (colours == 1) v[1] = v[2] = v[0];
  return {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]),
          static_cast<std::uint8_t>(v[3])};
}

// Lanczos-3 reduction in the logo's own layout; colours are premultiplied by
// a translucent alpha during the resize so that hidden colour does not bleed.
template <class T>
Result<std::vector<std::uint8_t>> resize_logo(const LogoImage& img, std::uint32_t width, std::uint32_t height) {
  constexpr double top = sizeof(T) == 1 ? 255.0 : 65535.0;
  const unsigned n = img.channels;
  const bool alpha = n == 2 || n == 4;
  const std::size_t px = static_cast<std::size_t>(img.width) * img.height;
  // The copy below trusts the dimensions, so a buffer shorter than they promise is refused first.
  if (img.pixels.size() < px * n * sizeof(T)) return fail("tampon plus court que la taille de l'image");
  std::vector<T> src(px * n);
  std::memcpy(src.data(), img.pixels.data(), src.size() * sizeof(T));
  bool translucent = false;
  // Stops at the first pixel that is not fully opaque. An opaque logo skips both alpha passes and
  // so avoids their rounding.
  if (alpha)
    for (std::size_t i = 0; i < px && !translucent; ++i) translucent = src[i * n + n - 1] != static_cast<T>(top);
  if (translucent)
    for (std::size_t i = 0; i < px; ++i) {
      // With 8 bits, colour 200 under alpha 128 is held as 200 * 128 / 255, rounded to 100. After
      // the resize the division below brings 100 back to 199.
      const double a = src[i * n + n - 1] / top;
      for (unsigned c = 0; c + 1 < n; ++c) src[i * n + c] = static_cast<T>(std::lround(src[i * n + c] * a));
    }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(src.data()), src.size() * sizeof(T));
  // The pixel layout gives the channel count and the bytes per sample, so grey, alpha and 16-bit
  // logos keep their form through the resize.
  OSTREL_TRY(auto out, imaging::resample(bytes, img.width, img.height, width, height,
                                         imaging::PixelLayout{n, sizeof(T)}, imaging::ResizeFilter::Lanczos3));
  if (translucent) {
    T* o = reinterpret_cast<T*>(out.data());
    for (std::size_t i = 0, m = static_cast<std::size_t>(width) * height; i < m; ++i) {
      const double a = o[i * n + n - 1];
      // The cap is needed because Lanczos can overshoot, leaving a colour larger than its alpha.
      // Zero alpha gives zero colour instead of a division by 0.
      for (unsigned c = 0; c + 1 < n; ++c)
        o[i * n + c] = a == 0 ? T{0} : static_cast<T>(std::min(top, std::round(o[i * n + c] * top / a)));
    }
  }
  return out;
}

// Gives 0 to 63 for the standard alphabet and -1 for anything else, '=' included, since padding is
// handled apart by the decoder.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<LogoImage> decode_logo_bytes(std::span<const std::uint8_t> bytes) {
  // The length is tested before the comparison, so input shorter than a signature, even empty
  // input, is simply no match.
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  std::optional<LogoFormat> format;
  // RIFF is a container for other kinds of data too, so WebP also needs its name at offset 8. The
  // TIFF signatures contain a zero byte, hence the explicit length of 4: built from the bare
  // literal, the view would stop at that byte.
  if (starts("\x89PNG\r\n\x1a\n")) format = LogoFormat::Png;
  else if (starts("\xFF\xD8\xFF")) format = LogoFormat::Jpeg;
  else if (starts("GIF87a") || starts("GIF89a")) format = LogoFormat::Gif;
  else if (bytes.size() >= 12 && starts("RIFF") && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    format = LogoFormat::Webp;
  else if (starts("BM")) format = LogoFormat::Bmp;
  else if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) format = LogoFormat::Tiff;
  if (!format) return fail("Erreur chargement image: The image format could not be determined");
  auto img = decode_as(*format, bytes);
  if (!img) return fail("Erreur chargement image: " + img.error());
  return img;
}

Result<LogoImage> load_logo_file(const fs::path& path) {
  static const std::map<std::string, LogoFormat, std::less<>> kByExtension = {
      {"png", LogoFormat::Png},   {"jpg", LogoFormat::Jpeg}, {"jpeg", LogoFormat::Jpeg}, {"gif", LogoFormat::Gif},
      {"webp", LogoFormat::Webp}, {"bmp", LogoFormat::Bmp},  {"tif", LogoFormat::Tiff},  {"tiff", LogoFormat::Tiff}};
  // Here the name decides, not the content: a JPEG saved as logo.png goes to the PNG decoder and
  // fails there. An unknown extension is refused without opening the file.
  const auto format = kByExtension.find(lower_ext(path));
  if (format == kByExtension.end()) return fail("Erreur chargement image: The image format could not be determined");
  auto bytes = read_file(path);
  if (!bytes) return fail("Erreur chargement image: " + bytes.error());
  auto img = decode_as(format->second,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!img) return fail("Erreur chargement image: " + img.error());
  return img;
}

std::vector<std::string> extract_palette(const LogoImage& img) {
  std::map<std::uint32_t, std::uint32_t> counts;  // bucket -> pixels
  if (img.width > 0 && img.height > 0) {
    // Samples a 64 by 64 grid, so the cost does not grow with the logo; small logos have pixels
    // counted several times.
    for (std::uint32_t y = 0; y < 64; ++y) {
      auto sy = static_cast<std::uint32_t>((static_cast<float>(y) + 0.5f) * static_cast<float>(img.height) / 64.0f);
      sy = std::min(sy, img.height - 1);
      for (std::uint32_t x = 0; x < 64; ++x) {
        // Takes the middle of each cell: with a width of 640, x = 0 reads column 5 and x = 63
        // reads column 635. The min keeps the index valid whatever the rounding.
        auto sx = static_cast<std::uint32_t>((static_cast<float>(x) + 0.5f) * static_cast<float>(img.width) / 64.0f);
        sx = std::min(sx, img.width - 1);
        const auto p = rgba8_at(img, static_cast<std::size_t>(sy) * img.width + sx);
        // Pixels less than half opaque do not count, so a transparent background does not
        // influence the colours.
        if (p[3] < 128) continue;
        // Keeps the top three bits of each channel, so that near shades share a bucket: (200, 100,
        // 50) becomes (192, 96, 32), key 0xC06020.
        const std::uint32_t key = (static_cast<std::uint32_t>(p[0] & 0xE0) << 16) |
                                  (static_cast<std::uint32_t>(p[1] & 0xE0) << 8) | (p[2] & 0xE0);
        ++counts[key];
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> buckets(counts.begin(), counts.end());
  // Most frequent first. The map delivers keys in ascending order and the sort is stable, so ties
  // are settled the same way on each run.
  std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::array<int, 3>> chosen;
  for (const auto& [key, count] : buckets) {
    const std::array<int, 3> c{static_cast<int>(key >> 16), static_cast<int>((key >> 8) & 0xFF),
                               static_cast<int>(key & 0xFF)};
    // The mean must exceed 30, which drops the darkest buckets: (32, 32, 0) averages 21.3 and is
    // passed over.
    const float brightness = static_cast<float>(c[0] + c[1] + c[2]) / 3.0f;
    if (!(brightness > 30.0f && brightness < 230.0f)) continue;
    // Compares the sum of channel differences with the colours already chosen. One step of 32 in a
    // single channel is too close; a step in two channels makes 64 and is accepted.
    bool far = true;
    for (const auto& t : chosen)
      if (std::abs(t[0] - c[0]) + std::abs(t[1] - c[1]) + std::abs(t[2] - c[2]) <= 60) far = false;
    if (!far) continue;
    chosen.push_back(c);
    if (chosen.size() == 5) break;
  }
  // The caller gets at least one colour, even from a fully transparent or black logo.
  if (chosen.empty()) return {"#1a3c5e"};
  std::vector<std::string> out;
  for (const auto& c : chosen) out.push_back(fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]));
  return out;
}

Result<std::string> img_to_base64(const LogoImage& img, std::uint32_t max_height) {
  // Zero would ask for an image without rows, so it is refused before any scaling.
  if (max_height == 0) return fail("Erreur encodage PNG: hauteur maximale nulle");
  LogoImage out;
  if (img.height > max_height) {
    // Keeps the proportions: 400 by 200 reduced to height 16 gives width 32. A narrow 10 by 1000
    // logo would come to 0.16, which the clamp raises to 1.
    double w = static_cast<double>(max_height) * img.width / img.height;
    w = std::clamp(w, 1.0, 4294967295.0);
    const auto target_w = static_cast<std::uint32_t>(w);
    out.width = target_w;
    out.height = max_height;
    out.channels = img.channels;
    out.bit_depth = img.bit_depth;
    auto resized = img.bit_depth == 16 ? resize_logo<std::uint16_t>(img, target_w, max_height)
                                       : resize_logo<std::uint8_t>(img, target_w, max_height);
    if (!resized) return fail("Erreur encodage PNG: " + resized.error());
    out.pixels = std::move(*resized);
  }
  // When no reduction took place, out is still empty and the original is encoded at its own size.
  auto png = encode_png(img.height > max_height ? out : img);
  if (!png) return fail("Erreur encodage PNG: " + png.error());
  return "data:image/png;base64," + base64_encode(*png);
}

// Accepts only canonical base64: the standard alphabet, exact padding and no stray bits. The
// checks all precede the decoding loop, which can therefore use b64_value without testing for -1.
// Empty text gives an empty result.
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  std::size_t pad_at = text.find('=');
  if (pad_at == std::string_view::npos) pad_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Before the first '=' only alphabet characters may appear, after it only further '='. Line
    // breaks and spaces are therefore refused too.
    if (i < pad_at ? b64_value(c) < 0 : c != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t data_len = pad_at, pad = text.size() - pad_at;
  // A single leftover character carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return fail(fmt::format("Invalid input length: {}", data_len));
  // Two leftover characters need two '=', three need one, and full groups of four need none.
  const std::size_t want_pad = data_len % 4 == 0 ? 0 : 4 - data_len % 4;
  if (pad != want_pad) return fail("Invalid padding");
  if (data_len % 4 != 0) {
    const unsigned char last = static_cast<unsigned char>(text[data_len - 1]);
    // Two characters carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. Those must be zero: "QQ==" passes as Q is 16, "QR==" fails as R is 17.
    const int mask = data_len % 4 == 2 ? 0x0F : 0x03;
    if (b64_value(last) & mask) return fail(fmt::format("Invalid last symbol {}, offset {}.", last, data_len - 1));
  }
  std::vector<std::uint8_t> out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Only the low bits counted by bits matter; older ones drop off the top of the unsigned value.
    // For "QQ==", acc is 16 * 64 + 16 = 1040 with 12 bits, and 1040 >> 4 gives the byte 65.
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::vector<std::string>> extract_logo_colors(const fs::path& path) {
  OSTREL_TRY(auto img, load_logo_file(path));
  return extract_palette(img);
}

Result<std::string> logo_to_base64(const fs::path& path, std::uint32_t max_height) {
  OSTREL_TRY(auto img, load_logo_file(path));
  return img_to_base64(img, max_height);
}

Result<LogoProcessResult> process_logo_base64(std::string_view image_base64) {
  std::string_view payload = image_base64;
  // Removes the head of a data URL. Bare base64 has no comma in its alphabet and passes unchanged.
  if (auto comma = payload.find(','); comma != std::string_view::npos) payload = payload.substr(comma + 1);
  auto bytes = decode_base64_strict(payload);
  if (!bytes) return fail("Erreur décodage base64: " + bytes.error());
  OSTREL_TRY(auto img, decode_logo_bytes(*bytes));
  LogoProcessResult r;
  // The palette is taken from the full-size image, before either reduction blends its colours.
  r.colors = extract_palette(img);
  // The two versions are each made from the original, so the small one does not inherit the losses
  // of the larger. A failure in either one fails the whole call.
  OSTREL_TRY(r.footer_base64, img_to_base64(img, 16));
  OSTREL_TRY(r.cover_base64, img_to_base64(img, 120));
  return r;
}

}  // namespace ostrel::mail
