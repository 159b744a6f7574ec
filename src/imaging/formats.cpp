// What a file holds, from its first bytes, and the size its header
// announces, read without decoding a pixel; the pixel limit every decoder
// checks before it allocates.
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/core.h>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace fs = std::filesystem;

namespace {

// Names a format from leading bytes and reads the width and height out of its header.
// read_header_size loads up to 4096 bytes, lets sniff_format decide, then decodes fixed positions
// for PNG, GIF and BMP, asks libwebp for WebP and walks the segments for JPEG. TIFF and HEIF go to
// readers that open the path themselves, and RAW is refused with an error. The sizes are returned
// without a limit test; check_pixel_limit is a separate call.
bool starts(std::span<const std::uint8_t> head, std::string_view with, std::size_t at = 0) {
  return head.size() >= at + with.size() && std::memcmp(head.data() + at, with.data(), with.size()) == 0;
}

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le16(const std::uint8_t* p) { return p[0] | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Closes the stream on scope exit. Code that closes it earlier must set f to null, or it would be
// closed twice.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

Result<std::pair<std::uint32_t, std::uint32_t>> unreadable(std::string_view format) {
  return fail(fmt::format("{} : en-tête illisible", format));
}

// The frame header (SOFn) found by walking the marker segments from the
// start of the file; only the segment headers are read.
Result<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::FILE* f) {
  // The caller has already read the head, so the position is reset to just after the two-byte
  // start marker.
  if (std::fseek(f, 2, SEEK_SET) != 0) return unreadable("JPEG");
  for (int segments = 0; segments < 4096; ++segments) {
    int c = std::fgetc(f);
    if (c != 0xFF) return unreadable("JPEG");
    while (c == 0xFF) c = std::fgetc(f);  // fill bytes
    if (c == EOF) return unreadable("JPEG");
    const int marker = c;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return unreadable("JPEG");     // no frame header before the data
    std::uint8_t len[2];
    if (std::fread(len, 1, 2, f) != 2) return unreadable("JPEG");
    const std::uint32_t length = be16(len);
    // The length includes its own two bytes, so anything below 2 is malformed and would make the
    // skip below move backwards.
    if (length < 2) return unreadable("JPEG");
    // C4, C8 and CC lie inside the SOF range but are not frame headers (C4 holds Huffman tables),
    // so their bytes must not be read as a size.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      std::uint8_t sof[5];
      if (length < 7 || std::fread(sof, 1, 5, f) != 5) return unreadable("JPEG");
      // Height is stored before width, so the order is swapped here: bytes 08 04 38 07 80 give
      // 1920 by 1080.
      return std::pair{be16(sof + 3), be16(sof + 1)};  // precision, height, width
    }
    if (std::fseek(f, static_cast<long>(length) - 2, SEEK_CUR) != 0) return unreadable("JPEG");
  }
  return unreadable("JPEG");
}

}  // namespace

Status check_pixel_limit(std::uint32_t width, std::uint32_t height) {
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits and pass. A size exactly
  // at the limit is accepted.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels <= kMaxImagePixels) return {};
  return fail(fmt::format("Image trop grande : {} × {} pixels ({} mégapixels) ; la limite est de {} mégapixels", width,
                          height, (pixels + 500'000) / 1'000'000, kMaxImagePixels / 1'000'000));
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::Jpeg: return "JPEG";
    case Format::Png: return "PNG";
    case Format::Tiff: return "TIFF";
    case Format::Webp: return "WebP";
    case Format::Gif: return "GIF";
    case Format::Bmp: return "BMP";
    case Format::Heif: return "HEIF";
    case Format::Raw: return "RAW";
  }
  return "?";
}

std::optional<Format> sniff_format(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  // The sv suffix keeps embedded NULs in these signatures; as a plain C string, "II*\0" would be
  // cut to three bytes and "\0MRM" to none, which matches everything.
  if (starts(head, "\xFF\xD8\xFF"sv)) return Format::Jpeg;
  if (starts(head, "\x89PNG\r\n\x1A\n"sv)) return Format::Png;
  if (starts(head, "II*\0"sv) || starts(head, "MM\0*"sv) || starts(head, "II+\0"sv) || starts(head, "MM\0+"sv))
    return Format::Tiff;
  // Olympus, Panasonic, Fujifilm, Sigma, Minolta and old Canon RAW files.
  if (starts(head, "IIRO"sv) || starts(head, "IIRS"sv) || starts(head, "MMOR"sv) || starts(head, "IIU\0"sv) ||
      starts(head, "FUJIFILMCCD-RAW"sv) || starts(head, "FOVb"sv) || starts(head, "\0MRM"sv) ||
      starts(head, "HEAPCCDR"sv, 6))
    return Format::Raw;
  if (starts(head, "RIFF"sv) && starts(head, "WEBP"sv, 8)) return Format::Webp;
  if (starts(head, "GIF87a"sv) || starts(head, "GIF89a"sv)) return Format::Gif;
  // Two letters are a weak signature; the 18 bytes also ensure that the header-size field at 14 is
  // present.
  if (starts(head, "BM"sv) && head.size() >= 18) return Format::Bmp;
  // The brand "crx " marks a RAW file; any other ftyp brand is reported as HEIF.
  if (starts(head, "ftyp"sv, 4) && head.size() >= 12) return starts(head, "crx "sv, 8) ? Format::Raw : Format::Heif;
  return std::nullopt;
}

// Expects the form lower_extension returns, lower-case and without a dot; "JPG" or ".jpg" would
// match nothing.
std::optional<Format> format_of_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "webp") return Format::Webp;
  if (ext == "gif") return Format::Gif;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "heic" || ext == "heif" || ext == "hif") return Format::Heif;
  if (std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end()) return Format::Raw;
  return std::nullopt;
}

Result<std::pair<std::uint32_t, std::uint32_t>> read_header_size(const fs::path& path) {
  File file{std::fopen(path.c_str(), "rb")};
  if (!file.f) return fail(std::system_category().message(errno) + fmt::format(" (os error {})", errno));
  std::uint8_t head[4096];
  const std::size_t n = std::fread(head, 1, sizeof head, file.f);
  const std::span<const std::uint8_t> h(head, n);
  const auto format = sniff_format(h);
  if (!format) return fail("Contenu non reconnu : ce n'est pas une image");
  switch (*format) {
    case Format::Jpeg:
      return jpeg_size(file.f);
    case Format::Png:
      // Signature (8), chunk length (4) and type (4) put the width at 16 and the height at 20,
      // hence the minimum of 24 bytes.
      if (n < 24 || !starts(h, "IHDR", 12)) return unreadable("PNG");
      return std::pair{be32(head + 16), be32(head + 20)};
    case Format::Gif:
      if (n < 10) return unreadable("GIF");
      return std::pair{le16(head + 6), le16(head + 8)};
    case Format::Bmp: {
      // The header size selects the layout: 12 means 16-bit dimensions at 18 and 20, while 40 or
      // more means signed 32-bit ones at 18 and 22.
      const std::uint32_t dib = n >= 18 ? le32(head + 14) : 0;
      if (dib == 12 && n >= 22) return std::pair{le16(head + 18), le16(head + 20)};
      if (dib < 40 || n < 26) return unreadable("BMP");
      const auto w = static_cast<std::int32_t>(le32(head + 18)), hh = static_cast<std::int32_t>(le32(head + 22));
      // A negative height marks rows stored top-down, so -1080 is returned as 1080. INT32_MIN is
      // refused because negating it would overflow.
      if (w <= 0 || hh == 0 || hh == INT32_MIN) return unreadable("BMP");
      return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hh < 0 ? -hh : hh)};
    }
    case Format::Webp: {
      int w = 0, hh = 0;
      if (!WebPGetInfo(head, n, &w, &hh)) return unreadable("WebP");
      return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(hh)};
    }
    case Format::Tiff:
    case Format::Heif:
      break;
    case Format::Raw:
      return fail("RAW : taille lue par le décodeur RAW");
  }
  // Only TIFF and HEIF get here. The stream is closed before their readers open the path, and the
  // null keeps the destructor from closing it again.
  std::fclose(file.f);
  file.f = nullptr;
  if (*format == Format::Heif) {
    auto d = heif_decode::heif_dimensions(path);
    if (!d) return fail(d.error().display());
    return *d;
  }
  return tiff_header_size(path);
}

}  // namespace ostrel::imaging
