// The EXIF summary of a photo file: a small TIFF/IFD reader over the EXIF
// block of JPEG, TIFF (and TIFF-based RAW), HEIF, PNG and WebP files, the
// merge with the RAW decoder's answer, and the summary's JSON form.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include <fmt/core.h>

#include "core/json.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

namespace fs = std::filesystem;

namespace {

// Chooses a container by its leading bytes, finds the EXIF block inside and turns it into
// ExifData; the extension only decides whether a file counts as RAW. standard_summary makes that
// choice and passes a ByteSource to summary_from, where a TiffReader loads the fields into a map
// before the typed helpers look up tags. Sources borrow their buffer or descriptor, so its owner
// must outlive them. For RAW files extract_exif_data_at asks the sidecar decoder first, takes the
// shooting data from the file's own EXIF, then fills the gaps from the decoder.
constexpr std::string_view kTarget = "ostrel_lib::ingest::exif";

// Random access to the bytes that hold a TIFF structure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool read(std::uint64_t offset, void* into, std::size_t n) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool read(std::uint64_t offset, void* into, std::size_t n) const override {
    // The offset is checked first so that the subtraction cannot wrap. With 10 bytes, offset 8 and
    // n 4, the test 4 > 2 refuses the read; adding offset and n could overflow instead.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    std::memcpy(into, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file read through an 8 KiB window.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  bool read(std::uint64_t offset, void* into, std::size_t n) const override {
    auto* out = static_cast<std::uint8_t*>(into);
    while (n > 0) {
      // The window starts empty, so the first read loads it. A request crossing its end is served
      // in pieces: with 8192 bytes loaded at 0, offset 8190 and n 4 copy 2 bytes, then a new
      // window is loaded at 8192.
      if (offset < window_start_ || offset >= window_start_ + window_len_) {
        ssize_t got = ::pread(fd_, window_, sizeof window_, static_cast<off_t>(offset));
        if (got <= 0) return false;
        window_start_ = offset;
        window_len_ = static_cast<std::size_t>(got);
      }
      const std::size_t at = static_cast<std::size_t>(offset - window_start_);
      const std::size_t take = std::min(n, window_len_ - at);
      std::memcpy(out, window_ + at, take);
      out += take;
      offset += take;
      n -= take;
    }
    return true;
  }

 private:
  int fd_;
  // Mutable because the const read moves the window, so one instance must not be read from two
  // threads at once.
  mutable std::uint8_t window_[8192];
  mutable std::uint64_t window_start_ = 0;
  mutable std::size_t window_len_ = 0;
};

enum Type : std::uint16_t { Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, Undefined = 7, Ifd = 13 };

std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// A directory entry with its value copied out but still in the file's byte order; u16 and u32
// decode it on use. Once read_ifd has stored it, data holds exactly count elements.
struct Field {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;
};

// The fields of the primary image (IFD0 and its EXIF sub-directory).
class TiffReader {
 public:
  explicit TiffReader(const ByteSource& src) : src_(src) {}

  // False when the block is not a TIFF structure at all.
  bool parse() {
    std::uint8_t header[8];
    if (!src_.read(0, header, 8)) return false;
    if (header[0] == 'I' && header[1] == 'I') little_ = true;
    else if (header[0] == 'M' && header[1] == 'M') little_ = false;
    else return false;
    // The byte order must be settled before this line, since u16 depends on it. 42 is the classic
    // TIFF magic; a BigTIFF, which has 43, is refused.
    if (u16(header + 2) != 42) return false;
    if (!read_ifd(u32(header + 4), false)) return false;
    auto it = fields_.find(0x8769);
    if (it != fields_.end() && (it->second.type == Long || it->second.type == Ifd) && it->second.count >= 1) {
      // The sub-directory is optional: if its table cannot be read, that counts as one unreadable
      // item and the IFD0 fields still stand.
      if (!read_ifd(u32(it->second.data.data()), true)) ++unreadable_;
    }
    return true;
  }

  std::size_t unreadable() const { return unreadable_; }

  // The type must match exactly, and a count of 0 is treated as absent. Callers can therefore
  // decode the first element without checking the data size.
  const Field* find(std::uint16_t tag, std::uint16_t type) const {
    auto it = fields_.find(tag);
    if (it == fields_.end() || it->second.type != type || it->second.count == 0) return nullptr;
    return &it->second;
  }

  std::uint16_t u16(const std::uint8_t* p) const {
    return little_ ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
  }
  std::uint32_t u32(const std::uint8_t* p) const {
    return little_ ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                         std::uint32_t(p[3]) << 24
                   : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                         std::uint32_t(p[3]);
  }

 private:
  bool read_ifd(std::uint32_t offset, bool exif_dir) {
    std::uint8_t count_bytes[2];
    if (!src_.read(offset, count_bytes, 2)) return false;
    const std::uint16_t count = u16(count_bytes);
    std::vector<std::uint8_t> table(std::size_t{count} * 12);
    if (!src_.read(std::uint64_t{offset} + 2, table.data(), table.size())) return false;
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::uint8_t* e = table.data() + std::size_t{i} * 12;
      const std::uint16_t tag = u16(e);
      Field f;
      f.type = u16(e + 2);
      f.count = u32(e + 4);
      const std::size_t unit = type_size(f.type);
      if (unit == 0) continue;  // a type this reader does not know: skipped
      const std::uint64_t total = std::uint64_t{unit} * f.count;
      // The count comes from the file, so the size is computed in 64 bits and capped at 16 MiB
      // before any memory is reserved for it.
      if (total > (1u << 24)) {
        ++unreadable_;
        continue;
      }
      f.data.resize(static_cast<std::size_t>(total));
      // Values of up to 4 bytes sit in the entry itself, larger ones at the offset stored there.
      // One SHORT (2 bytes) is inline; one RATIONAL (8 bytes) is fetched from elsewhere.
      if (total <= 4) {
        std::memcpy(f.data.data(), e + 8, static_cast<std::size_t>(total));
      } else if (!src_.read(u32(e + 8), f.data.data(), f.data.size())) {
        ++unreadable_;
        continue;
      }
      if (exif_dir && tag == 0x8769) continue;
      // try_emplace keeps the first entry for a tag. IFD0 is read before the sub-directory, so its
      // value wins over a duplicate there.
      fields_.try_emplace(tag, std::move(f));
    }
    return true;
  }

  const ByteSource& src_;
  bool little_ = true;
  std::map<std::uint16_t, Field> fields_;
  std::size_t unreadable_ = 0;
};

std::optional<std::uint32_t> first_short(const TiffReader& r, std::uint16_t tag) {
  const Field* f = r.find(tag, Short);
  if (!f) return std::nullopt;
  return r.u16(f->data.data());
}

std::optional<std::uint32_t> first_long_or_short(const TiffReader& r, std::uint16_t tag) {
  if (const Field* f = r.find(tag, Long)) return r.u32(f->data.data());
  return first_short(r, tag);
}

// A RATIONAL is two LONGs, numerator then denominator, converted to double before the division: 1
// and 250 give 0.004, where integer division would give 0.
std::optional<double> first_rational(const TiffReader& r, std::uint16_t tag) {
  const Field* f = r.find(tag, Rational);
  if (!f) return std::nullopt;
  const double num = r.u32(f->data.data());
  const double den = r.u32(f->data.data() + 4);
  return num / den;
}

std::optional<std::string> ascii(const TiffReader& r, std::uint16_t tag) {
  const Field* f = r.find(tag, Ascii);
  if (!f) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(f->data.data()), f->data.size());
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  return utf8_lossy(text);
}

// Removes at most one quote at each end. The second emptiness test matters for a lone quote, which
// the first line has already removed.
std::string strip_quotes(std::string s) {
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, and grouped into 400-year eras of
  // 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: January of year
  // 0 has y = -1 and belongs to era -1, with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY<sep>MM<sep>DD HH:MM:SS", the wall-clock time taken as UTC.
std::optional<Instant> parse_exif_datetime(std::string_view s, char sep) {
  // The exact length makes the fixed indexes valid, and it refuses text with fractional seconds or
  // a zone suffix.
  if (s.size() != 19 || s[4] != sep || s[7] != sep || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. This also turns down a blank date such as
  // 0000:00:00 00:00:00.
  if (*mo < 1 || *mo > 12 || *d < 1) return std::nullopt;
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const int month_days = kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0);
  if (*d > month_days || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  const std::int64_t secs = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                            std::int64_t{*h} * 3600 + *mi * 60 + *se;
  return Instant(std::chrono::seconds(secs));
}

std::string trim_space(std::string_view s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

struct Summary {
  ExifData data;
  // Tells an Orientation read from the file apart from the default in data, so that the RAW merge
  // knows when to use the decoder's value.
  bool has_orientation = false;
};

std::optional<Summary> summary_from(const ByteSource& src, std::string_view file_name, bool name_known) {
  TiffReader reader(src);
  if (!reader.parse()) return std::nullopt;
  if (reader.unreadable() > 0) {
    log::warn(kTarget, "[EXIF] {} : {} champ(s) illisible(s) ignoré(s), le reste est lu",
              name_known ? fmt::format("Some(\"{}\")", file_name) : std::string("None"), reader.unreadable());
  }
  Summary out;
  ExifData& e = out.data;
  if (auto o = first_short(reader, 0x0112)) {
    e.orientation = static_cast<std::int32_t>(*o);
    out.has_orientation = true;
  }
  if (auto dt = ascii(reader, 0x9003)) {
    // Spaces go first, so that a closing quote followed by padding ends up last, where
    // strip_quotes looks for it.
    std::string text = strip_quotes(trim_space(*dt));
    e.date_time_original = parse_exif_datetime(text, ':');
    if (!e.date_time_original) e.date_time_original = parse_exif_datetime(text, '-');
  }
  if (auto v = ascii(reader, 0x010F)) e.make = strip_quotes(*v);
  if (auto v = ascii(reader, 0x0110)) e.model = strip_quotes(*v);
  e.focal_length = first_rational(reader, 0x920A);
  e.f_number = first_rational(reader, 0x829D);
  e.exposure_time = first_rational(reader, 0x829A);
  e.iso = first_short(reader, 0x8827);
  // Bit 0 tells whether the flash fired; the other bits carry details. 0x19 gives true, 0x10 gives
  // false.
  if (auto f = first_short(reader, 0x9209)) e.flash = (*f & 1) != 0;
  // Pixel dimensions may be stored as SHORT or LONG.
  e.image_width = first_long_or_short(reader, 0xA002);
  e.image_height = first_long_or_short(reader, 0xA003);
  if (auto v = ascii(reader, 0x0131)) e.software = strip_quotes(*v);
  if (auto ls = first_short(reader, 0x9208)) e.color_temperature_kelvin = light_source_kelvin(*ls);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_range(int fd, std::uint64_t offset, std::uint64_t n) {
  // The length comes from the file, so it is bounded at 64 MiB before the buffer is allocated.
  if (n > (64u << 20)) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// An EXIF payload that may start with "Exif\0\0" before its TIFF header.
std::span<const std::uint8_t> after_exif_signature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "Exif\0\0", 6) == 0) return bytes.subspan(6);
  return bytes;
}

std::optional<std::vector<std::uint8_t>> png_exif(int fd) {
  std::uint64_t at = 8;
  for (int guard = 0; guard < 100000; ++guard) {
    auto head = read_range(fd, at, 8);
    if (!head) return std::nullopt;
    const std::uint32_t len = std::uint32_t((*head)[0]) << 24 | std::uint32_t((*head)[1]) << 16 |
                              std::uint32_t((*head)[2]) << 8 | (*head)[3];
    const std::string_view type(reinterpret_cast<const char*>(head->data() + 4), 4);
    if (type == "eXIf") return read_range(fd, at + 8, len);
    if (type == "IEND") return std::nullopt;
    // Length, type and CRC add 12 bytes to the data: an IHDR of 13 bytes at 8 puts the next chunk
    // at 33. The 64-bit sum keeps a length near 4 GiB from wrapping.
    at += 12 + std::uint64_t{len};
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> webp_exif(int fd) {
  // Skips RIFF, the file size and WEBP. No end chunk is looked for: the walk stops when a chunk
  // header can no longer be read.
  std::uint64_t at = 12;
  for (int guard = 0; guard < 100000; ++guard) {
    auto head = read_range(fd, at, 8);
    if (!head) return std::nullopt;
    const std::uint32_t len = std::uint32_t((*head)[4]) | std::uint32_t((*head)[5]) << 8 |
                              std::uint32_t((*head)[6]) << 16 | std::uint32_t((*head)[7]) << 24;
    const std::string_view type(reinterpret_cast<const char*>(head->data()), 4);
    if (type == "EXIF") return read_range(fd, at + 8, len);
    // RIFF pads odd chunks to an even length without counting the pad byte in the stored length: a
    // 5-byte chunk advances by 8 + 5 + 1 = 14.
    at += 8 + std::uint64_t{len} + (len & 1);
  }
  return std::nullopt;
}

// Taking the block by value keeps its bytes alive while the borrowing MemorySource reads them.
std::optional<Summary> from_block(std::optional<std::vector<std::uint8_t>> block, std::string_view name) {
  if (!block) return std::nullopt;
  MemorySource src(after_exif_signature(*block));
  return summary_from(src, name, true);
}

}  // namespace

std::optional<std::uint32_t> light_source_kelvin(std::uint32_t code) {
  switch (code) {
    case 1: return 5500;
    case 2: return 4000;
    case 3: return 2850;
    case 4: return 5500;
    case 9: return 5500;
    case 10: return 6500;
    case 11: return 7500;
    case 12: return 6500;
    case 13: return 5000;
    case 14: return 4150;
    case 15: return 3600;
    case 17: return 2856;
    case 18: return 4874;
    case 19: return 6774;
    case 20: return 5500;
    case 21: return 6500;
    case 22: return 7500;
    case 23: return 5000;
    case 24: return 3200;
    default: return std::nullopt;
  }
}

// The coefficients are gains, so their inverses give the relative strength of each channel in the
// light. Those shares are used as the chromaticity x, y in a cubic approximation of colour
// temperature. Three gains of 1 give x = y = 1/3, n of about -0.009 and a result of 5459. The
// fourth coefficient is not used.
std::optional<std::uint32_t> kelvin_from_wb_coeffs(const std::array<std::optional<float>, 4>& coeffs) {
  const float r = coeffs[0].value_or(0.0f), g = coeffs[1].value_or(0.0f), b = coeffs[2].value_or(0.0f);
  // Written as a negation so that NaN fails as well; an absent gain counts as 0 and fails too.
  if (!(r > 0.001f && g > 0.001f && b > 0.001f)) return std::nullopt;
  const float R = 1.0f / r, G = 1.0f / g, B = 1.0f / b, S = R + G + B;
  const float x = R / S, y = G / S;
  const float n = (x - 0.332f) / (0.1858f - y);
  const float t = 449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f;
  // Results outside 1500 to 12000 K are dropped. The negated form also catches the NaN that a zero
  // divisor above could lead to.
  if (!(t >= 1500.0f && t <= 12000.0f)) return std::nullopt;
  return static_cast<std::uint32_t>(std::round(t));
}

namespace {

std::optional<Summary> standard_summary(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string name = path.filename().string();

  std::uint8_t magic[12] = {};
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  if (got < 4) return std::nullopt;
  if (magic[0] == 0xFF && magic[1] == 0xD8) {
    return from_block(color_profile::read_jpeg_header_file(path).exif, name);
  }
  // Only the byte-order mark is tested here. TiffReader then insists on 42, so a RAW variant with
  // another magic number yields no summary.
  if ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M')) {
    FileSource src(fd);
    return summary_from(src, name, true);
  }
  if (got >= 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) return from_block(png_exif(fd), name);
  if (got >= 12 && std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0)
    return from_block(webp_exif(fd), name);
  if (got >= 12 && std::memcmp(magic + 4, "ftyp", 4) == 0) {
    auto block = heif_decode::heif_exif_block(path);
    if (!block) return std::nullopt;
    // Unlike in from_block, no signature is removed: the block must already start at its TIFF
    // header.
    MemorySource src(*block);
    return summary_from(src, name, true);
  }
  return std::nullopt;
}

}  // namespace

// The bytes must start at the TIFF header, since the offsets inside count from there. An empty
// name is logged as None.
std::optional<ExifData> exif_from_tiff_bytes(std::span<const std::uint8_t> tiff, std::string_view file_name) {
  MemorySource src(tiff);
  auto s = summary_from(src, file_name, !file_name.empty());
  if (!s) return std::nullopt;
  return s->data;
}

std::optional<ExifData> extract_exif_from_standard(const fs::path& path) {
  auto s = standard_summary(path);
  if (!s) return std::nullopt;
  return s->data;
}

std::optional<ExifData> extract_exif_data(const fs::path& path) {
  if (!is_raw_file(path)) return extract_exif_from_standard(path);
  return extract_exif_data_at(raw_sidecar::sidecar_path(), path);
}

std::optional<ExifData> extract_exif_data_at(const raw_sidecar::Location& location, const fs::path& path) {
  if (!is_raw_file(path)) return extract_exif_from_standard(path);
  auto decoder = raw_sidecar::exif_at(location, path);
  if (!decoder) {
    std::fprintf(stderr, "[Exif] raw-decoder sidecar failed: %s\n", decoder.error().display().c_str());
    return std::nullopt;
  }
  ExifData e;
  // These four come from the decoder alone; the values in the file's own EXIF block are not copied
  // over them.
  e.image_width = decoder->width;
  e.image_height = decoder->height;
  e.make = decoder->make;
  e.model = decoder->model;
  if (auto summary = standard_summary(path)) {
    const ExifData* standard = &summary->data;
    fmt::print("[Exif] Orientation EXIF standard trouvée: {}\n", standard->orientation);
    e.orientation = standard->orientation;
    e.date_time_original = standard->date_time_original;
    e.focal_length = standard->focal_length;
    e.f_number = standard->f_number;
    e.exposure_time = standard->exposure_time;
    e.iso = standard->iso;
    e.flash = standard->flash;
    e.software = standard->software;
    e.color_temperature_kelvin = standard->color_temperature_kelvin;
    // A readable EXIF block without an Orientation tag does not override
    // what the decoder found in the RAW file.
    if (!summary->has_orientation) e.orientation = decoder->orientation;
  } else {
    fmt::print("[Exif] Orientation sidecar (déjà code 1..8): {}\n", decoder->orientation);
    e.orientation = decoder->orientation;
  }
  fmt::print("[Exif] Orientation finale: {}\n", e.orientation);
  // Runs after the merge so that the decoder only fills what the EXIF block left empty: an ISO
  // found in the file stays, a missing one is taken from the decoder.
  if (!e.iso) e.iso = decoder->iso;
  if (!e.exposure_time) e.exposure_time = decoder->exposure_time;
  if (!e.f_number) e.f_number = decoder->f_number;
  if (!e.focal_length) e.focal_length = decoder->focal_length;
  if (!e.date_time_original && decoder->date_time_original)
    e.date_time_original = parse_exif_datetime(*decoder->date_time_original, ':');
  // Comes last so that a temperature computed from the gains replaces the one derived from
  // LightSource, which stays only when the gains give no result.
  if (auto k = kelvin_from_wb_coeffs(decoder->wb_coeffs)) e.color_temperature_kelvin = k;
  return e;
}

}  // namespace ostrel::imaging
