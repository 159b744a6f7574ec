// JPEG output, EXIF blocks, colour profile, copies of originals, file names.
#include "export/jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/pending_outputs.h"
#include "core/json.h"
#include "core/text.h"
#include "export/naming.h"
#include "export/text_util.h"
#include "imaging/imaging.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

// Builds, edits and writes the JPEG files of an export, and copies originals with their location
// data removed. A JPEG is split by parse_jpeg into header segments plus an untouched scan, edited
// as a segment list, and joined again by write_jpeg, so metadata changes do not re-encode pixels.
// EXIF blocks are either built from nothing through serialize_ifd or edited in place through Tiff,
// where offsets count from the TIFF header. Copies first get the segment edit if they are JPEGs,
// then pass through Exiv2 under one shared lock. Output names are settled by write_output, which
// can retry under a new name.
void put16le(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32le(std::string& out, std::uint32_t v) {
  // Least significant byte first, matching the "II" mark of the blocks built here: 8 becomes 08 00
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A missing key and a value of the wrong type both give no value, so one bad field does not spoil
// the whole summary.
std::optional<std::string> opt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<double> opt_number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::optional<ExifSummary> parse_exif_summary(std::string_view json_text) {
  // With exceptions turned off, invalid JSON comes back as a discarded value, tested on the next
  // line.
  Json j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ExifSummary s;
  s.make = opt_text(j, "make");
  s.model = opt_text(j, "model");
  s.software = opt_text(j, "software");
  s.artist = opt_text(j, "artist");
  s.lens_model = opt_text(j, "lensModel");
  s.date_time_original = opt_text(j, "dateTimeOriginal");
  s.exposure_time = opt_number(j, "exposureTime");
  s.f_number = opt_number(j, "fNumber");
  s.focal_length = opt_number(j, "focalLength");
  // Accepts just non-negative integers that fit 32 bits; a text, a fraction or a negative number
  // leaves the ISO unset.
  if (auto iso = j.find("iso"); iso != j.end() && iso->is_number_unsigned()) {
    auto v = iso->get<std::uint64_t>();
    if (v <= 0xFFFFFFFFu) s.iso = static_cast<std::uint32_t>(v);
  }
  return s;
}

// ---- segments ---------------------------------------------------------------------

Result<JpegFile> parse_jpeg(std::string_view b) {
  // Bytes are compared as unsigned, because a plain char may be signed and 0xFF would then read as
  // -1.
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || u(0) != 0xFF || u(1) != 0xD8) return fail("Failed to parse JPEG: no SOI marker");
  JpegFile file;
  std::size_t pos = 2;
  for (;;) {
    while (pos < b.size() && u(pos) == 0xFF && pos + 1 < b.size() && u(pos + 1) == 0xFF) ++pos;  // fill bytes
    if (pos + 2 > b.size() || u(pos) != 0xFF) return fail("Failed to parse JPEG: marker expected");
    const std::uint8_t marker = u(pos + 1);
    // Start of scan or end of image: the remainder is kept as is. Compressed data cannot be walked
    // by segment lengths, and later scans of a progressive file stay in this tail too.
    if (marker == 0xDA || marker == 0xD9) {
      file.scan.assign(b.substr(pos));
      return file;
    }
    // Restart markers and TEM stand alone, with no length field after them.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      file.segments.push_back({marker, {}});
      pos += 2;
      continue;
    }
    if (pos + 4 > b.size()) return fail("Failed to parse JPEG: truncated segment");
    // The length is big-endian and counts its own two bytes but not the marker. A length of 16
    // means 14 payload bytes and a step of 18 to the next marker.
    const std::size_t len = (static_cast<std::size_t>(u(pos + 2)) << 8) | u(pos + 3);
    if (len < 2 || pos + 2 + len > b.size()) return fail("Failed to parse JPEG: truncated segment");
    file.segments.push_back({marker, std::string(b.substr(pos + 4, len - 2))});
    pos += 2 + len;
  }
}

Result<std::string> write_jpeg(const JpegFile& file) {
  std::string out = "\xFF\xD8";
  for (const auto& s : file.segments) {
    out.push_back('\xFF');
    out.push_back(static_cast<char>(s.marker));
    // These markers carry no length, mirroring the case in parse_jpeg.
    if ((s.marker >= 0xD0 && s.marker <= 0xD7) || s.marker == 0x01) continue;
    // The 16-bit length includes itself, so a payload can have at most 65533 bytes. A larger EXIF
    // block fails here instead of being cut.
    if (s.payload.size() + 2 > 0xFFFF) return fail("Failed to encode JPEG with EXIF: segment too large");
    const std::size_t len = s.payload.size() + 2;
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
    out += s.payload;
  }
  // The scan starts with its own marker, so nothing is added before it.
  out += file.scan;
  return out;
}

namespace {
bool is_exif_app1(const JpegSegment& s) {
  // The marker alone is not enough, as XMP also lives in APP1. The view has an explicit length
  // because the signature contains zero bytes.
  return s.marker == 0xE1 && s.payload.size() >= 6 && s.payload.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0;
}
}  // namespace

// Gives the first EXIF block without its 6-byte signature, so the result begins at the TIFF header
// from which the offsets count.
std::optional<std::string> exif_block_of(const JpegFile& file) {
  for (const auto& s : file.segments)
    if (is_exif_app1(s)) return s.payload.substr(6);
  return std::nullopt;
}

// ---- profile and encoding -----------------------------------------------------------

const std::string& srgb_icc() {
  // Converted once, on first use, and kept for the life of the process.
  static const std::string profile = [] {
    const auto& bytes = imaging::color_profile::srgb_icc();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }();
  return profile;
}

Status add_srgb_profile(JpegFile& file) {
  const std::string& icc = srgb_icc();
  if (icc.empty()) return {};
  // The largest profile part that fits: 65519 plus 12 signature bytes, 2 numbering bytes and the
  // 2-byte length make 65535.
  constexpr std::size_t kChunk = 65519;
  // Rounds up: a profile of 70000 bytes takes two chunks, of 65519 and 4481 bytes.
  const std::size_t n = (icc.size() + kChunk - 1) / kChunk;
  // The chunk number and the chunk count are stored in one byte each.
  if (n >= 255) return fail("Profil sRGB : profil trop grand");
  std::vector<JpegSegment> chunks;
  for (std::size_t i = 0; i < n; ++i) {
    std::string payload("ICC_PROFILE\0", 12);
    // Numbering starts at 1, as the ICC embedding rules require.
    payload.push_back(static_cast<char>(i + 1));
    payload.push_back(static_cast<char>(n));
    payload += icc.substr(i * kChunk, kChunk);
    chunks.push_back({0xE2, std::move(payload)});
  }
  auto at = file.segments.begin();
  // A JFIF APP0 segment must directly follow the start marker, so the profile goes behind it.
  if (at != file.segments.end() && at->marker == 0xE0) ++at;
  file.segments.insert(at, chunks.begin(), chunks.end());
  return {};
}

Result<JpegFile> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t quality) {
  if (width == 0 || height == 0) return fail("JPEG encode failed: image vide");
  // JPEG stores width and height in 16 bits.
  if (width > 65535 || height > 65535) return fail("JPEG encode failed: image trop grande pour le JPEG");
  if (rgb.size() < static_cast<std::size_t>(width) * height * 3)
    return fail("JPEG encode failed: données de pixels trop courtes");
  // Baseline, 4:4:4 whatever the quality, sRGB profile in APP2 after APP0.
  auto bytes = imaging::encode_jpeg_raw(rgb.first(static_cast<std::size_t>(width) * height * 3), width, height,
                                        std::clamp<std::uint8_t>(quality, 1, 100));
  if (!bytes) return fail(fmt::format("JPEG encode failed: {}", bytes.error()));
  auto file = parse_jpeg(*bytes);
  if (!file) return fail(fmt::format("JPEG encode failed: {}", file.error()));
  // Looks for a profile the encoder may have embedded already, so that a second one is not added.
  const bool has_profile = std::any_of(file->segments.begin(), file->segments.end(), [](const JpegSegment& s) {
    return s.marker == 0xE2 && s.payload.compare(0, 12, std::string_view("ICC_PROFILE\0", 12)) == 0;
  });
  if (!has_profile) OSTREL_CHECK(add_srgb_profile(*file));
  return file;
}

Result<fs::path> write_output(const fs::path& path, std::string_view bytes, WriteMode mode) {
  // The user's folder: the temporary file beside the output is noted until
  // it is renamed or linked in place, so that a kill does not leave it there.
  if (mode == WriteMode::Replace) {
    OSTREL_CHECK(write_user_file(path, bytes));
    return path;
  }
  // This name is a first guess; another writer can take it before the file is put in place, which
  // is why the loop below exists.
  fs::path target = unique_output_path(path);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Linked in place, never renamed over: two writers never share a name.
    auto st = write_user_file(target, bytes, 0644, false);
    if (st) return target;
    std::error_code ec;
    // The write is tried again only when the target now exists, meaning the name was taken.
    // Without this test, an error such as a full disk would be repeated under new names.
    if (!fs::exists(target, ec)) return fail(st.error());  // a real failure, not a taken name
    target = unique_output_path(target);
  }
  return fail("Aucun nom de fichier libre");
}

Status save_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, const fs::path& path,
                 std::uint8_t quality, PendingOutputs* noted) {
  OSTREL_TRY(auto file, encode_jpeg_rgb(rgb, width, height, quality));
  // The file carries an EXIF block with nothing but orientation 1, so viewers show the pixels as
  // stored.
  inject_exif_block(file, minimal_exif(1));
  OSTREL_TRY(auto bytes, write_jpeg(file));
  if (path.has_parent_path()) OSTREL_CHECK(create_folders(path.parent_path()));
  if (noted) return write_file_atomic(path, bytes, *noted);
  return write_file_atomic(path, bytes);
}

// ---- EXIF ------------------------------------------------------------------------------

std::string minimal_exif(std::uint16_t orientation) {
  // Makes a 26-byte block: 8 bytes of header, a count of 1, one 12-byte entry and a zero link to a
  // next directory.
  std::string b = "II";
  put16le(b, 42);
  // The directory starts at offset 8, right behind the header.
  put32le(b, 8);
  put16le(b, 1);
  put16le(b, 0x0112);
  put16le(b, 3);
  put32le(b, 1);
  put16le(b, orientation);
  // A SHORT fills half of the 4-byte value field; these two bytes pad it.
  put16le(b, 0);
  put32le(b, 0);
  return b;
}

void inject_exif_block(JpegFile& file, std::string_view tiff) {
  // Old blocks go first, so the file ends up with exactly one EXIF segment.
  std::erase_if(file.segments, is_exif_app1);
  JpegSegment app1{0xE1, std::string("Exif\0\0", 6) + std::string(tiff)};
  // The new segment goes in fourth place, or at the end of a shorter list, so the iterator stays
  // within range.
  const std::size_t at = std::min<std::size_t>(3, file.segments.size());
  file.segments.insert(file.segments.begin() + static_cast<std::ptrdiff_t>(at), std::move(app1));
}

Result<std::string> inject_exif_bytes(std::string_view jpeg, std::string_view tiff) {
  OSTREL_TRY(auto file, parse_jpeg(jpeg));
  inject_exif_block(file, tiff);
  return write_jpeg(file);
}

Result<std::string> inject_exif_orientation(std::string_view jpeg, std::uint16_t orientation) {
  return inject_exif_bytes(jpeg, minimal_exif(orientation));
}

// Writes one directory followed by the values too large for its entries. base is where the
// directory will sit, counted from the TIFF header; a wrong base makes the stored offsets point
// elsewhere. Entries are written in the order given, so the caller sorts them by tag.
std::string serialize_ifd(std::span<const ExifEntry> entries, std::uint32_t base) {
  std::string dir, data;
  // The 6 bytes are the entry count and the link to the next directory. Two entries at base 8 put
  // the data at 8 + 24 + 6 = 38.
  const std::uint32_t data_start = base + 12 * static_cast<std::uint32_t>(entries.size()) + 6;
  put16le(dir, static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    put16le(dir, e.tag);
    switch (e.kind) {
      case ExifEntry::Kind::Short:
        put16le(dir, 3);
        put32le(dir, 1);
        put16le(dir, static_cast<std::uint16_t>(e.value));
        put16le(dir, 0);
        break;
      case ExifEntry::Kind::Long:
        put16le(dir, 4);
        put32le(dir, 1);
        put32le(dir, e.value);
        break;
      case ExifEntry::Kind::Ascii: {
        std::string bytes = e.text;
        bytes.push_back('\0');
        put16le(dir, 2);
        // The count includes the closing zero byte, as EXIF text requires.
        put32le(dir, static_cast<std::uint32_t>(bytes.size()));
        // Values of up to 4 bytes sit in the entry itself: "abc" with its zero fits, "abcd" needs
        // 5 bytes and goes to the data area.
        if (bytes.size() <= 4) {
          bytes.resize(4, '\0');
          dir += bytes;
        } else {
          put32le(dir, data_start + static_cast<std::uint32_t>(data.size()));
          data += bytes;
          // Keeps the next value on an even offset, as TIFF requires; the padding is not part of
          // the stored count.
          if (data.size() % 2) data.push_back('\0');
        }
        break;
      }
      case ExifEntry::Kind::Rational:
        put16le(dir, 5);
        put32le(dir, 1);
        put32le(dir, data_start + static_cast<std::uint32_t>(data.size()));
        put32le(data, e.value);
        put32le(data, e.denominator);
        break;
    }
  }
  put32le(dir, 0);
  return dir + data;
}

void push_ascii(std::vector<ExifEntry>& entries, std::uint16_t tag, std::string_view text) {
  std::string t(trim_white_space(text));
  // Blank text adds no entry, so the block holds no empty tags.
  if (t.empty()) return;
  ExifEntry e;
  e.tag = tag;
  e.kind = ExifEntry::Kind::Ascii;
  e.text = std::move(t);
  entries.push_back(std::move(e));
}

std::pair<std::uint32_t, std::uint32_t> exif_rational(double v) {
  if (!std::isfinite(v) || v <= 0) return {0, 1};
  if (v < 1) {
    const double r = std::round(1.0 / v);
    if (r >= 1 && r <= 4294967295.0) return {1, static_cast<std::uint32_t>(r)};
  }
  const double y = std::round(1000.0 * v);
  // When thousandths no longer fit 32 bits, the value is stored as a whole number over 1, capped
  // at the 32-bit limit.
  if (y > 4294967295.0) return {static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0)), 1};
  return {static_cast<std::uint32_t>(y), 1000};
}

namespace {

ExifEntry rational_entry(std::uint16_t tag, double v) {
  auto [n, d] = exif_rational(v);
  ExifEntry e;
  e.tag = tag;
  e.kind = ExifEntry::Kind::Rational;
  e.value = n;
  e.denominator = d;
  return e;
}

// "YYYY:MM:DD HH:MM:SS" of a stored date-time without zone.
std::optional<std::string> exif_date(std::string_view text) {
  int y, mo, d, h, mi, s;
  std::string t(text);
  // Six fields must match, and whatever follows them is ignored: "2024-03-05T14:07:09.120" gives
  // "2024:03:05 14:07:09".
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6 ||
      std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6)
    return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
  return std::nullopt;
}

}  // namespace

// Builds a block from the stored summary; without metadata it still holds the orientation. Camera
// and author tags go into the main directory, exposure tags into a sub-directory reached through a
// pointer.
std::string build_full_exif(const ExportImageMetadata* metadata) {
  std::vector<ExifEntry> ifd0, exif;
  ifd0.push_back({0x0112, ExifEntry::Kind::Short, 1, 1, {}});
  if (metadata && metadata->exif) {
    const ExifSummary& x = *metadata->exif;
    if (x.make) push_ascii(ifd0, 0x010F, *x.make);
    if (x.model) push_ascii(ifd0, 0x0110, *x.model);
    if (x.software) push_ascii(ifd0, 0x0131, *x.software);
    if (x.date_time_original)
      if (auto d = exif_date(*x.date_time_original)) push_ascii(ifd0, 0x0132, *d);
    if (x.artist) push_ascii(ifd0, 0x013B, *x.artist);
    if (x.exposure_time) exif.push_back(rational_entry(0x829A, *x.exposure_time));
    if (x.f_number) exif.push_back(rational_entry(0x829D, *x.f_number));
    // The tag is written as a 16-bit value, so larger ISO numbers are capped at 65535.
    if (x.iso) exif.push_back({0x8827, ExifEntry::Kind::Short, std::min<std::uint32_t>(*x.iso, 65535), 1, {}});
    if (x.focal_length) exif.push_back(rational_entry(0x920A, *x.focal_length));
    if (x.lens_model) push_ascii(exif, 0xA434, *x.lens_model);
  }
  if (metadata && metadata->copyright) push_ascii(ifd0, 0x8298, *metadata->copyright);
  // The pointer is added with value 0 to give the directory its final size; the real offset is
  // filled in below. No exposure tags means no pointer.
  if (!exif.empty()) ifd0.push_back({0x8769, ExifEntry::Kind::Long, 0, 1, {}});
  // TIFF readers expect ascending tags, while the entries above are added in another order.
  auto by_tag = [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; };
  std::stable_sort(ifd0.begin(), ifd0.end(), by_tag);
  std::stable_sort(exif.begin(), exif.end(), by_tag);

  std::string block = "II";
  put16le(block, 42);
  put32le(block, 8);
  // This first pass measures the directory. If it takes 30 bytes, the sub-directory starts at 8 +
  // 30 = 38. Filling in the pointer does not change the length, so the second pass gives the same
  // layout.
  std::string dir0 = serialize_ifd(ifd0, 8);
  if (!exif.empty()) {
    for (auto& e : ifd0)
      if (e.tag == 0x8769) e.value = 8 + static_cast<std::uint32_t>(dir0.size());
    dir0 = serialize_ifd(ifd0, 8);
    block += dir0;
    block += serialize_ifd(exif, 8 + static_cast<std::uint32_t>(dir0.size()));
  } else {
    block += dir0;
  }
  return block;
}

namespace {

// In-place access to a TIFF block in its own byte order.
struct Tiff {
  // A reference, so writes through this struct change the caller's string directly.
  std::string& b;
  // Position of the TIFF header within b; it is added to the offsets passed to the methods, which
  // are relative to that header.
  std::size_t base;
  bool little;

  // The readers and writers below do no checks of their own, so callers test a range here first.
  // The second comparison rejects a sum that wrapped around.
  bool fits(std::size_t off, std::size_t len) const { return base + off + len <= b.size() && base + off + len >= base + off; }
  std::uint16_t r16(std::size_t off) const {
    auto p = reinterpret_cast<const unsigned char*>(b.data() + base + off);
    return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
  }
  std::uint32_t r32(std::size_t off) const {
    auto p = reinterpret_cast<const unsigned char*>(b.data() + base + off);
    return little ? (std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                     (std::uint32_t(p[3]) << 24))
                  : ((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                     std::uint32_t(p[3]));
  }
  void w16(std::size_t off, std::uint16_t v) {
    char* p = b.data() + base + off;
    if (little) {
      p[0] = static_cast<char>(v & 0xFF);
      p[1] = static_cast<char>(v >> 8);
    } else {
      p[0] = static_cast<char>(v >> 8);
      p[1] = static_cast<char>(v & 0xFF);
    }
  }
  void w32(std::size_t off, std::uint32_t v) {
    char* p = b.data() + base + off;
    for (int i = 0; i < 4; ++i) {
      // Byte 0 takes shift 0 in little-endian order and shift 24 in big-endian order.
      int shift = little ? 8 * i : 8 * (3 - i);
      p[i] = static_cast<char>((v >> shift) & 0xFF);
    }
  }
  void zero(std::size_t off, std::size_t len) { std::fill_n(b.data() + base + off, len, '\0'); }
};

std::size_t type_size(std::uint16_t type) {
  static constexpr std::size_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  // An unknown type counts as size 0, which makes wipe_directory leave its value field unfollowed.
  return type >= 1 && type <= 12 ? sizes[type] : 0;
}

// Zeroes a directory together with the values its entries point to. Offsets below 8 would hit the
// TIFF header and are refused, as is a table that runs past the end of the block.
void wipe_directory(Tiff& t, std::uint32_t off) {
  if (off < 8 || !t.fits(off, 2)) return;
  const std::uint16_t count = t.r16(off);
  const std::size_t table = 12u * count + 6;
  if (!t.fits(off, table)) return;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t e = off + 2 + 12u * i;
    const std::size_t size = type_size(t.r16(e + 2)) * t.r32(e + 4);
    // Values of up to 4 bytes are inside the entry and vanish with the table. Three rationals, the
    // usual form of a latitude, take 24 bytes elsewhere and need their own wipe.
    if (size > 4) {
      const std::uint32_t data = t.r32(e + 8);
      if (data >= 8 && t.fits(data, size)) t.zero(data, size);
    }
  }
  // Comes last, because the loop reads the data offsets from this table.
  t.zero(off, table);
}

// Takes entry `index` out of the directory at `ifd` (the table shrinks by one
// entry, the next-directory offset moves with it): a GPS pointer set to zero
// would be read as a broken directory.
void remove_entry(Tiff& t, std::size_t ifd, std::uint16_t index) {
  const std::uint16_t count = t.r16(ifd);
  if (index >= count || !t.fits(ifd, 2 + 12u * count + 4)) return;
  char* table = t.b.data() + t.base + ifd + 2;
  // Moves the later entries and the 4-byte link down by one place. With 5 entries and index 2,
  // that is 2 * 12 + 4 = 28 bytes.
  std::memmove(table + 12u * index, table + 12u * (index + 1), 12u * (count - index - 1) + 4);
  // Clears the 12 bytes freed behind the moved link, where old content would otherwise remain.
  std::memset(table + 12u * (count - 1) + 4, 0, 12);
  t.w16(ifd, static_cast<std::uint16_t>(count - 1));
}

// Wipes the GPS directory and takes its pointer out of IFD0, in place (the
// export's sanitised block and the copies of JPEG originals). True when the
// pointer led to a directory.
bool drop_gps(Tiff& t, std::uint32_t ifd0) {
  const std::uint16_t n = t.r16(ifd0);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t e = ifd0 + 2 + 12u * i;
    if (!t.fits(e, 12)) return false;
    if (t.r16(e) == 0x8825) {
      const std::uint32_t gps = t.r32(e + 8);
      // The directory is wiped while its offset is still known; the pointer entry goes afterwards.
      // The search ends at the first GPS pointer, so the shifted entries do not disturb the loop.
      if (gps != 0) wipe_directory(t, gps);
      remove_entry(t, ifd0, i);
      return gps != 0;
    }
  }
  return false;
}

void write_size(Tiff& t, std::size_t e, std::uint32_t value) {
  // A width or height tag has a single value; with another count the field could be an offset and
  // must not be overwritten.
  if (t.r32(e + 4) != 1) return;
  const std::uint16_t type = t.r16(e + 2);
  // The value is stored in the type the entry already has. One that does not fit a SHORT leaves
  // the old number in place.
  if (type == 4) t.w32(e + 8, value);
  else if (type == 3 && value < 65536) t.w16(e + 8, static_cast<std::uint16_t>(value));
}

}  // namespace

// Adapts a block taken from the original to the exported image: new size, orientation 1, no GPS,
// no thumbnail, sRGB markers. The edits are in place and the length stays the same, so offsets
// held by other tags, such as maker notes, remain valid. An unknown byte order leaves the block
// unchanged.
void sanitize_copied_exif(std::string& block, std::uint32_t width, std::uint32_t height) {
  std::size_t base = 0;
  // Accepts a block that still has its 6-byte signature; the TIFF header then starts behind it.
  if (block.size() >= 8 && block.compare(0, 4, "Exif") == 0) base = 6;
  if (block.size() < base + 8) return;
  bool little;
  if (block.compare(base, 2, "II") == 0) little = true;
  else if (block.compare(base, 2, "MM") == 0) little = false;
  else return;
  Tiff t{block, base, little};
  const std::uint32_t ifd0 = t.r32(4);
  if (!t.fits(ifd0, 2)) return;
  const std::uint16_t count = t.r16(ifd0);
  std::uint32_t exif_ifd = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::size_t e = ifd0 + 2 + 12u * i;
    if (!t.fits(e, 12)) return;
    const std::uint16_t tag = t.r16(e);
    if (tag == 0x0100) write_size(t, e, width);
    else if (tag == 0x0101) write_size(t, e, height);
    else if (tag == 0x0112) t.w16(e + 8, 1);
    else if (tag == 0x8769) exif_ifd = t.r32(e + 8);
  }
  // Runs after the loop, since removing an entry shifts the ones behind it and would upset the
  // iteration.
  drop_gps(t, ifd0);
  // The count is read again because drop_gps may have lowered it, and the link to the next
  // directory sits right behind the last remaining entry.
  const std::uint16_t kept = t.r16(ifd0);
  // Thumbnail directory.
  const std::size_t next_field = ifd0 + 2 + 12u * kept;
  if (t.fits(next_field, 4) && t.r32(next_field) != 0) {
    const std::uint32_t ifd1 = t.r32(next_field);
    if (t.fits(ifd1, 2)) {
      const std::uint16_t n1 = t.r16(ifd1);
      // The thumbnail's position and length are two separate entries with inline values, so
      // wipe_directory would not reach the image bytes. They must be collected before that
      // directory is zeroed.
      std::optional<std::uint32_t> thumb_off, thumb_len;
      for (std::uint16_t i = 0; i < n1; ++i) {
        const std::size_t e = ifd1 + 2 + 12u * i;
        if (!t.fits(e, 12)) break;
        if (t.r16(e) == 0x0201) thumb_off = t.r32(e + 8);
        if (t.r16(e) == 0x0202) thumb_len = t.r32(e + 8);
      }
      if (thumb_off && thumb_len && *thumb_off > 7 && t.fits(*thumb_off, *thumb_len)) t.zero(*thumb_off, *thumb_len);
    }
    wipe_directory(t, ifd1);
    // Cutting the link keeps readers from following it into the zeroed directory.
    t.w32(next_field, 0);
  }
  if (exif_ifd == 0 || !t.fits(exif_ifd, 2)) return;
  const std::uint16_t n = t.r16(exif_ifd);
  std::uint32_t interop = 0;
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t e = exif_ifd + 2 + 12u * i;
    if (!t.fits(e, 12)) return;
    const std::uint16_t tag = t.r16(e);
    // Colour space 1 means sRGB, in line with the profile that encode_jpeg_rgb embeds.
    if (tag == 0xA001) t.w16(e + 8, 1);
    else if (tag == 0xA002) write_size(t, e, width);
    else if (tag == 0xA003) write_size(t, e, height);
    else if (tag == 0xA005) interop = t.r32(e + 8);
  }
  if (interop == 0 || !t.fits(interop, 2)) return;
  const std::uint16_t ni = t.r16(interop);
  for (std::uint16_t i = 0; i < ni; ++i) {
    const std::size_t e = interop + 2 + 12u * i;
    if (!t.fits(e, 12)) return;
    // Four characters fit the value field, so "R98" and its zero byte, the index for sRGB files,
    // can be written inline. Another count is left alone.
    if (t.r16(e) == 0x0001 && t.r32(e + 4) == 4) {
      std::copy_n("R98\0", 4, block.data() + base + e + 8);
    }
  }
}

// Prefers the original's own EXIF, adapted to the new size. If the file cannot be read, is not a
// JPEG or has no EXIF block, the block is built from the stored metadata instead.
std::string choose_export_exif(const ExportImageMetadata* metadata, std::uint32_t width, std::uint32_t height) {
  if (metadata && metadata->original_path) {
    if (auto bytes = read_file(*metadata->original_path)) {
      if (auto file = parse_jpeg(*bytes)) {
        if (auto block = exif_block_of(*file)) {
          sanitize_copied_exif(*block, width, height);
          return *block;
        }
      }
    }
  }
  return build_full_exif(metadata);
}

// ---- originals ---------------------------------------------------------------------------

namespace {

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  // The unsigned char parameter matters: tolower is undefined for negative values, which non-ASCII
  // bytes may have.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

// The EXIF orientation of a block (1 when absent or unreadable).
std::uint16_t orientation_of(std::string block) {
  if (block.size() < 8) return 1;
  bool little = block.compare(0, 2, "II") == 0;
  if (!little && block.compare(0, 2, "MM") != 0) return 1;
  // Tiff needs a string it could modify, which is why the block is taken by value although it is
  // just read here.
  Tiff t{block, 0, little};
  const std::uint32_t ifd0 = t.r32(4);
  if (!t.fits(ifd0, 2)) return 1;
  const std::uint16_t n = t.r16(ifd0);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t e = ifd0 + 2 + 12u * i;
    if (!t.fits(e, 12)) break;
    if (t.r16(e) == 0x0112) {
      auto v = t.r16(e + 8);
      // EXIF defines orientations 1 to 8; another value is treated as 1.
      return v >= 1 && v <= 8 ? v : 1;
    }
  }
  return 1;
}

// GPS pointer and directory taken out, in place. True when the block held GPS.
bool wipe_gps(std::string& block) {
  if (block.size() < 8) return false;
  bool little = block.compare(0, 2, "II") == 0;
  if (!little && block.compare(0, 2, "MM") != 0) return false;
  Tiff t{block, 0, little};
  const std::uint32_t ifd0 = t.r32(4);
  if (!t.fits(ifd0, 2)) return false;
  return drop_gps(t, ifd0);
}

// Exiv2 (and the XMP toolkit inside it) is used by one copy at a time.
std::mutex g_exiv2_mutex;


// Metadata edits of a copied original, in memory, through Exiv2: every GPS
// tag (the EXIF GPS directory and its pointer, XMP exif:GPS…) goes, whatever
// the recipe says; with `clear_all`, everything but the orientation goes too.
// Answers the bytes unchanged when nothing is to be removed, so a file
// without GPS is copied byte for byte. A file Exiv2 cannot read is refused
// when the imaging area's reader finds a position in it (or everything was
// to be cleared); one it cannot write is refused whenever an edit is due.
Result<std::string> strip_copied_metadata(std::string bytes, const fs::path& source, bool clear_all) {
  const auto refuse = [](const std::string& why) {
    return fail(fmt::format(
        "Impossible de retirer les métadonnées de ce fichier ({}) : choisissez un préréglage JPEG.", why));
  };
  // Taken before the one-time setup below, so that the setup and the Exiv2 work share one lock.
  std::lock_guard lock(g_exiv2_mutex);
  static const bool xmp_ready = [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);  // its warnings would only reach standard error
    return Exiv2::XmpParser::initialize();
  }();
  (void)xmp_ready;
  Exiv2::Image::AutoPtr image;
  try {
    image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                      static_cast<long>(bytes.size()));
    image->readMetadata();
  } catch (const std::exception& e) {
    // Exiv2 could not read the file, so another reader checks whether it holds a position. Either
    // coordinate is enough to refuse the copy; with none found and no full clearing asked, the
    // bytes pass through unchanged.
    const auto summary = imaging::extract_exif_data(source);
    const bool located = summary && (summary->gps_latitude || summary->gps_longitude);
    if (clear_all || located) return refuse(e.what());
    return bytes;
  }
  try {
    bool changed = false;
    Exiv2::ExifData& exif = image->exifData();
    Exiv2::XmpData& xmp = image->xmpData();
    if (clear_all) {
      // Read before the clearing and put back after it, since a viewer would otherwise show the
      // photo turned.
      std::optional<long> orientation;
      auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
      if (it != exif.end()) orientation = it->toLong();
      // Must be evaluated before the clear calls, which would make the three sets look empty.
      changed = !exif.empty() || !xmp.empty() || !image->iptcData().empty();
      exif.clear();
      xmp.clear();
      image->iptcData().clear();
      if (orientation) exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(*orientation);
    } else {
      for (auto it = exif.begin(); it != exif.end();) {
        // A pointer already cleared (the JPEG edit above) is no position.
        const bool pointer = it->key() == "Exif.Image.GPSTag";
        if (it->groupName() == "GPSInfo" || (pointer && it->toLong() != 0)) {
          // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
          it = exif.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      for (auto it = xmp.begin(); it != xmp.end();) {
        if (it->key().rfind("Xmp.exif.GPS", 0) == 0) {
          it = xmp.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    }
    if (!changed) return bytes;
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    // The image was opened from memory, so the edited file is read back from its io object after
    // writeMetadata.
    const Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    io.close();
    if (buf.size_ <= 0) return refuse("fichier vide après modification");
    return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<std::size_t>(buf.size_));
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}

}  // namespace

Result<ExportedFile> copy_original(const std::optional<std::string>& source, const fs::path& destination,
                                   bool anonymize_requested, const CopyOptions& options) {
  // A copy keeps the original pixels, so masking cannot be applied; failing avoids handing out an
  // unmasked photo.
  if (anonymize_requested)
    return fail("Masquage des yeux impossible sur une copie de l'original : choisissez un préréglage JPEG.");
  std::error_code ec;
  if (!source || !fs::is_regular_file(*source, ec)) return fail("Fichier d'origine introuvable sur ce poste.");
  if (destination.has_parent_path()) OSTREL_CHECK(create_folders(destination.parent_path()));

  OSTREL_TRY(auto bytes, read_file(*source));
  const std::string ext = lower_ext(*source);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  // Starts as the plain original and is replaced only if the segment edit below succeeds.
  std::string out = bytes;
  if (jpeg) {
    if (auto file = parse_jpeg(bytes)) {
      if (auto block = exif_block_of(*file)) {
        std::string edited = *block;
        bool changed;
        if (!options.include_metadata) {
          // Metadata is not wanted, but the orientation is carried over because the pixels are not
          // rotated in a copy.
          edited = minimal_exif(orientation_of(*block));
          changed = true;
        } else {
          changed = wipe_gps(edited);
        }
        // Without a change the JPEG is not rebuilt, so the original bytes go on to the Exiv2 step.
        if (changed) {
          inject_exif_block(*file, edited);
          if (auto w = write_jpeg(*file)) out = std::move(*w);
        }
      }
    }
  }
  // Whatever the format and the recipe: no position leaves in a copy (for a
  // JPEG, what the EXIF edit above left: XMP GPS, a GPS directory it could
  // not reach).
  OSTREL_TRY(out, strip_copied_metadata(std::move(out), *source, !jpeg && !options.include_metadata));
  OSTREL_TRY(const fs::path written, write_output(destination, out, options.write_mode));
  ExportedFile result;
  // Reports the name really used, which can differ from the requested destination.
  result.path = utf8_lossy(written.string());
  result.size = fs::file_size(written, ec);
  if (ec) result.size = 0;
  std::printf("[ExportProcessor] Original copié : %s → %s (%llu octets)\n", source->c_str(), result.path.c_str(),
              static_cast<unsigned long long>(result.size));
  std::fflush(stdout);
  return result;
}

// ---- names ----------------------------------------------------------------------------------


std::string generate_output_filename(std::string_view name, std::string_view template_text,
                                     std::string_view recipe_name, std::uint32_t counter) {
  // Date and time are taken from one clock reading in local time, so they cannot fall on different
  // sides of midnight.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16], time[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  // Hyphens stand in for colons, which some file systems do not allow in names.
  std::strftime(time, sizeof time, "%H-%M-%S", &local);
  std::string out(template_text);
  replace_all(out, "{{original_name}}", sanitize_filename_component(name));
  replace_all(out, "{{date}}", date);
  replace_all(out, "{{time}}", time);
  replace_all(out, "{{recipe}}", sanitize_filename_component(recipe_name));
  // Padded to at least three digits: 7 gives "007" and 1234 stays "1234".
  replace_all(out, "{{counter}}", fmt::format("{:03}", counter));
  return out;
}

}  // namespace ostrel::exporting
