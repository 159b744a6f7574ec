/*
 * Decides whether a file has been received whole by comparing what its own structure promises with
 * the bytes that are there. check_complete opens the file, measures it once and picks the check
 * from the extension of its name; that check then works on the shared descriptor and the measured
 * length. Reads go through read_at, which takes an explicit offset, so the checks can jump about
 * without disturbing one another. JPEG looks near the end first and walks the segments through
 * Forward only when that is not conclusive; ISO files are followed box by box; TIFF files are
 * followed directory by directory to find the furthest byte of image data.
 */
#include "capture/ftp_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/core.h>

#include "core/text.h"

namespace ostrel::capture {

namespace {

std::string system_text(int err) { return std::strerror(err); }

// What a read past the end answers (the wording of the standard library's
// end-of-file error).
constexpr std::string_view kEndOfFile = "failed to fill whole buffer";

// Closes the descriptor on every return path of check_complete. It must not be copied: each copy
// would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t u16(const unsigned char* p, ByteOrder o) {
  return o == ByteOrder::Little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                                : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened before the shift: a byte of 0x80 or more moved by 24 as a plain int would
// not fit its positive range.
std::uint32_t u32(const unsigned char* p, ByteOrder o) {
  if (o == ByteOrder::Little)
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

enum class Kind { None, Jpeg, Bmff, Tiff };

// Goes by the name alone, never the content: "IMG_1.JPG" gives Jpeg, while ".jpg" (nothing before
// the dot) and "photo" give None, which check_complete accepts once the file is not empty. Only
// ASCII letters are lowered, which is enough for the lists below.
Kind kind_of(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return Kind::None;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext) || ext.size() < 3 || ext.size() > 4) return Kind::None;
  for (auto& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static constexpr std::string_view jpeg[] = {"jpg", "jpeg"};
  static constexpr std::string_view bmff[] = {"heic", "heif", "avif", "hif", "cr3"};
  static constexpr std::string_view tiff[] = {"tif", "tiff", "dng", "cr2", "nef", "nrw", "arw", "orf", "rw2", "pef"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), ext) != std::end(list); };
  if (in(jpeg)) return Kind::Jpeg;
  if (in(bmff)) return Kind::Bmff;
  if (in(tiff)) return Kind::Tiff;
  return Kind::None;
}

}  // namespace

// pread may deliver fewer bytes than asked, so the loop goes on from `done` until the buffer is
// full. An interrupted call is simply repeated. A return of 0 means the file ends before the
// requested range does, for instance because it shrank after its length was taken.
Status read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) return fail(std::string(kEndOfFile));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// A file read forward in blocks, from a position on.
class Forward {
 public:
  Forward(int fd, std::uint64_t length, std::uint64_t at) : fd_(fd), length_(length), at_(at) {}
  // The next byte; nothing at the end of the file (or a read error, kept).
  std::optional<unsigned char> next() {
    if (!available()) return std::nullopt;
    ++at_;
    return block_[pos_++];
  }
  // Moves `n` bytes on; false past the end.
  bool skip(std::uint64_t n) {
    // The min keeps the subtraction from wrapping if the position were past the length. Landing
    // exactly on the end is allowed; the next read then finds nothing.
    if (n > length_ - std::min(at_, length_)) return false;
    const std::uint64_t in_block = block_.size() - pos_;
    if (n <= in_block) {
      pos_ += static_cast<std::size_t>(n);
    } else {
      // The target lies past the loaded block, so the block is dropped and the bytes in between
      // are never read; available() loads from the new position when a byte is next wanted.
      block_.clear();
      pos_ = 0;
    }
    at_ += n;
    return true;
  }
  // Moves onto the next 0xFF (without taking it); false at the end.
  bool to_next_ff() {
    while (available()) {
      const auto* from = block_.data() + pos_;
      const auto* found = static_cast<const unsigned char*>(std::memchr(from, 0xFF, block_.size() - pos_));
      if (found) {
        at_ += static_cast<std::uint64_t>(found - from);
        pos_ += static_cast<std::size_t>(found - from);
        return true;
      }
      // No 0xFF in the rest of this block: the position moves past it and the block counts as used
      // up, which makes available() load the next one. at_ has to be advanced first, since the
      // amount depends on the old pos_.
      at_ += block_.size() - pos_;
      pos_ = block_.size();
    }
    return false;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Bytes are in the block from pos_ on; reads the next block when not.
  bool available() {
    if (pos_ < block_.size()) return true;
    // An error is final: no further read is tried, and callers see the same "nothing left" as at
    // the end of the file. They must look at error() to tell the two apart.
    if (at_ >= length_ || error_) return false;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length_ - at_));
    block_.resize(size);
    pos_ = 0;
    if (auto read = read_at(fd_, at_, block_.data(), size); !read) {
      error_ = read.error();
      block_.clear();
      return false;
    }
    return true;
  }
  static constexpr std::size_t kBlock = 64 * 1024;
  int fd_;
  std::uint64_t length_;
  // File offset of the next byte to hand out. While a block is loaded it matches block_[pos_], so
  // the two must move by the same amount.
  std::uint64_t at_;
  std::vector<unsigned char> block_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

// A marker's code after its 0xFF (fill bytes 0xFF skipped); nothing at the
// end of the file.
std::optional<unsigned char> marker_code(Forward& in) {
  // Works whether or not the marker's first 0xFF has been taken: if not, the loop passes over it
  // like a fill byte. For FF FF D9 the result is D9 either way.
  auto b = in.next();
  while (b && *b == 0xFF) b = in.next();
  return b;
}

// Markers that carry no length field, so the walk must not read two bytes of size after them.
bool standalone(unsigned char code) { return code == 0x01 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7); }

// Walks the image's own structure from after its start marker: each
// segment skipped by its length (an EXIF thumbnail and its markers inside
// one included), each scan's entropy-coded data (where 0xFF is followed
// by a stuffed 0x00 or a restart marker), the tables and scans after it
// (a progressive image), up to the image's end marker. True when that end
// marker, after at least one scan, is inside the file: what follows it is
// the camera's own (a maker's trailer, an appended video), not a cut.
Result<bool> jpeg_ends_inside(int fd, std::uint64_t length) {
  // Starts at byte 2, because check_jpeg has already verified the two bytes of the start marker.
  Forward in(fd, length, 2);
  auto marker = [&]() -> std::optional<unsigned char> {
    auto b = in.next();
    if (!b || *b != 0xFF) return std::nullopt;  // no marker where one must be
    return marker_code(in);
  };
  std::optional<unsigned char> code = marker();
  bool scanned = false;
  while (code) {
    const unsigned char c = *code;
    // An end marker met before a scan means no image data was seen, so the answer is then false.
    if (c == 0xD9) return scanned;
    if (c == 0x00) break;
    if (standalone(c)) {
      code = marker();
      continue;
    }
    auto hi = in.next(), lo = in.next();
    if (!hi || !lo) break;
    // The stored length counts its own two bytes: 00 10 means 16, of which 14 are left to skip.
    // Less than 2 is impossible and ends the walk.
    const unsigned size = (static_cast<unsigned>(*hi) << 8) | *lo;
    if (size < 2 || !in.skip(size - 2)) break;
    if (c != 0xDA) {
      code = marker();
      continue;
    }
    // The scan's data, up to the first marker that is not part of it.
    scanned = true;
    // Cleared so that running out of file inside the scan data ends the outer loop too, and the
    // image counts as cut.
    code.reset();
    while (in.to_next_ff()) {
      auto after = marker_code(in);  // takes the 0xFF and its fill bytes
      if (!after) break;
      // FF 00 is a data byte 0xFF and FF D0 to FF D7 are restart marks, so the scan goes on;
      // another code, such as C4 or D9, goes back to the outer loop.
      if (*after == 0x00 || (*after >= 0xD0 && *after <= 0xD7)) continue;
      code = after;
      break;
    }
  }
  // A failed read also stops the walk, but it is reported as itself rather than as a missing end
  // marker.
  if (in.error()) return fail(*in.error());
  return false;
}

}  // namespace

Status check_jpeg(int fd, std::uint64_t length) {
  // Also guarantees at least four bytes in `tail` below, so its backward loop starts from a valid
  // index.
  if (length < 4) return fail("JPEG trop court");
  unsigned char head[2];
  OSTREL_CHECK(read_at(fd, 0, head, 2));
  if (head[0] != 0xFF || head[1] != 0xD8) return fail("JPEG sans marqueur de début");
  std::uint64_t window = std::min<std::uint64_t>(length, 65536);
  std::vector<unsigned char> tail(static_cast<std::size_t>(window));
  OSTREL_CHECK(read_at(fd, length - window, tail.data(), tail.size()));
  // Searches backwards for the last FF D9. Only padding of 00 or FF may follow it here: a file
  // ending FF D9 00 00 passes at once. With other bytes after it the search stops, and the walk
  // through the segments decides.
  for (std::size_t i = tail.size() - 1; i >= 1; --i) {
    if (tail[i - 1] == 0xFF && tail[i] == 0xD9) {
      bool fill = true;
      for (std::size_t k = i + 1; k < tail.size() && fill; ++k) fill = tail[k] == 0x00 || tail[k] == 0xFF;
      if (fill) return {};
      break;
    }
  }
  // Something else follows the last end marker (or none is near the end):
  // a cut, unless the image's own structure ends inside the file, with a
  // camera's trailer after it.
  OSTREL_TRY(bool ends_inside, jpeg_ends_inside(fd, length));
  if (ends_inside) return {};
  return fail("JPEG sans marqueur de fin d'image (transfert incomplet)");
}

// Boxes must follow one another and end exactly at the file's length. With 1000 bytes received, a
// first box of 24 leads to offset 24; a box of 2000 there would end at 2024, so the file is cut.
// Fewer than 8 bytes left over cannot hold a box header and count as a cut as well.
Status check_bmff(int fd, std::uint64_t length) {
  std::uint64_t pos = 0;
  bool first = true;
  while (length - pos >= 8) {
    unsigned char h[16];
    OSTREL_CHECK(read_at(fd, pos, h, 8));
    std::uint64_t size = u32(h, ByteOrder::Big);
    // A size of 1 announces a 64-bit size in the 8 bytes after the type; a size of 0 means the box
    // runs to the end of the file.
    if (size == 1) {
      if (length - pos < 16) return fail(fmt::format("boîte tronquée à l'octet {}", pos));
      OSTREL_CHECK(read_at(fd, pos + 8, h + 8, 8));
      size = be64(h + 8);
    } else if (size == 0) {
      size = length - pos;
    }
    if (size < 8) return fail(fmt::format("boîte invalide à l'octet {}", pos));
    if (first && std::memcmp(h + 4, "ftyp", 4) != 0) return fail("fichier ISO sans boîte ftyp");
    first = false;
    // Checked before the addition: a huge 64-bit size would wrap round to a small `end` and could
    // send the loop backwards.
    if (size > UINT64_MAX - pos) return fail("taille de boîte invalide");
    std::uint64_t end = pos + size;
    if (end == length) return {};
    if (end > length) return fail(fmt::format("fichier tronqué : {} octets attendus, {} reçus", end, length));
    pos = end;
  }
  return fail(fmt::format("boîte tronquée à l'octet {}", pos));
}

Result<std::vector<std::uint64_t>> read_values(int fd, ByteOrder order, std::uint16_t type, std::uint32_t count,
                                               const unsigned char value_field[4], std::uint64_t length) {
  // Bytes per value. Other types give an empty list rather than an error, so such an entry has no
  // say in the result.
  std::size_t unit = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0;
  if (unit == 0) return std::vector<std::uint64_t>{};
  // Caps the memory taken for a count read from the file: at most 65536 values of 4 bytes, and
  // values beyond that are not looked at.
  std::uint64_t n = std::min<std::uint64_t>(count, 65536);
  std::uint64_t bytes = n * unit;
  std::vector<unsigned char> raw;
  // Values that fit in four bytes sit in the entry itself, so two SHORTs are read in place; three
  // need 6 bytes, and the field then holds their offset in the file.
  if (bytes <= 4) {
    raw.assign(value_field, value_field + bytes);
  } else {
    std::uint64_t offset = u32(value_field, order);
    if (offset + bytes > length) return fail(fmt::format("table de valeurs hors du fichier (octet {})", offset));
    raw.resize(static_cast<std::size_t>(bytes));
    OSTREL_CHECK(read_at(fd, offset, raw.data(), raw.size()));
  }
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(unit == 2 ? u16(&raw[i * 2], order) : u32(&raw[i * 4], order));
  return out;
}

Status check_tiff(int fd, std::uint64_t length) {
  if (length < 8) return fail("TIFF trop court");
  unsigned char h[8];
  OSTREL_CHECK(read_at(fd, 0, h, 8));
  ByteOrder order;
  if (h[0] == 'I' && h[1] == 'I') {
    order = ByteOrder::Little;
  } else if (h[0] == 'M' && h[1] == 'M') {
    order = ByteOrder::Big;
  } else {
    return fail("en-tête TIFF invalide");
  }
  // Offsets of directories still to read: the first from the header, then sub-directories and each
  // directory's successor. An offset of 0 marks the end of a chain.
  std::vector<std::uint64_t> work{u32(h + 4, order)};
  std::set<std::uint64_t> visited;
  std::uint64_t data_end = 0;
  while (!work.empty()) {
    std::uint64_t ifd = work.back();
    work.pop_back();
    if (ifd == 0) continue;
    // A directory is read once, so links that form a loop come to an end. Past 64 different
    // offsets, further directories are passed over without failing the file.
    if (!visited.insert(ifd).second || visited.size() > 64) continue;
    if (ifd + 2 > length) return fail(fmt::format("IFD hors du fichier (octet {})", ifd));
    unsigned char cnt[2];
    OSTREL_CHECK(read_at(fd, ifd, cnt, 2));
    std::uint64_t n = u16(cnt, order);
    // A directory takes 2 bytes for the count, 12 per entry and 4 for the offset of the next one:
    // 10 entries need 126 bytes from `ifd`. The table read below leaves out the count, hence 12 *
    // n + 4.
    if (ifd + 12 * n + 6 > length) return fail(fmt::format("IFD tronqué (octet {})", ifd));
    std::vector<unsigned char> table(static_cast<std::size_t>(12 * n + 4));
    OSTREL_CHECK(read_at(fd, ifd + 2, table.data(), table.size()));
    // Declared anew for each directory, so offsets from one are never paired with lengths from
    // another.
    std::vector<std::uint64_t> strip_off, strip_len, tile_off, tile_len;
    std::optional<std::uint64_t> thumb_off, thumb_len;
    for (std::uint64_t e = 0; e < n; ++e) {
      const unsigned char* entry = &table[static_cast<std::size_t>(e * 12)];
      std::uint16_t tag = u16(entry, order);
      std::uint16_t type = u16(entry + 2, order);
      std::uint32_t count = u32(entry + 4, order);
      const unsigned char* value = entry + 8;
      switch (tag) {
        // Strip offsets and lengths are tags 273 and 279, those of tiles 324 and 325. The entries
        // only fill the lists here; they are paired once the whole directory has been read.
        case 273: { OSTREL_TRY(strip_off, read_values(fd, order, type, count, value, length)); break; }
        case 279: { OSTREL_TRY(strip_len, read_values(fd, order, type, count, value, length)); break; }
        case 324: { OSTREL_TRY(tile_off, read_values(fd, order, type, count, value, length)); break; }
        case 325: { OSTREL_TRY(tile_len, read_values(fd, order, type, count, value, length)); break; }
        case 330: {
          OSTREL_TRY(auto subs, read_values(fd, order, type, count, value, length));
          work.insert(work.end(), subs.begin(), subs.end());
          break;
        }
        case 513:
        case 514: {
          // The count is forced to 1, so the value is taken from the entry itself and no table
          // elsewhere is read.
          OSTREL_TRY(auto v, read_values(fd, order, type, 1, value, length));
          if (!v.empty()) (tag == 513 ? thumb_off : thumb_len) = v.front();
          break;
        }
        default:
          break;
      }
    }
    // Offsets and lengths pair up by index; the shorter list sets the limit, so an offset without
    // a length is left out.
    for (std::size_t i = 0; i < std::min(strip_off.size(), strip_len.size()); ++i)
      data_end = std::max(data_end, strip_off[i] + strip_len[i]);
    for (std::size_t i = 0; i < std::min(tile_off.size(), tile_len.size()); ++i)
      data_end = std::max(data_end, tile_off[i] + tile_len[i]);
    if (thumb_off && thumb_len) data_end = std::max(data_end, *thumb_off + *thumb_len);
    work.push_back(u32(&table[static_cast<std::size_t>(12 * n)], order));
  }
  // Compared only after the directories are done, so the message names the furthest byte needed. A
  // strip at 8 of 1000 bytes ends at 1008: 1008 received bytes pass, 900 do not.
  if (data_end > length)
    return fail(fmt::format("fichier tronqué : données d'image jusqu'à l'octet {}, {} reçus", data_end, length));
  return {};
}

Status check_complete(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(fmt::format("ouverture impossible : {}", system_text(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(system_text(errno));
  auto length = static_cast<std::uint64_t>(st.st_size);
  // Tested before the type is chosen, so an empty file is refused even when its extension has no
  // check of its own.
  if (length == 0) return fail("fichier vide");
  switch (kind_of(path)) {
    case Kind::Jpeg: return check_jpeg(f.fd, length);
    case Kind::Bmff: return check_bmff(f.fd, length);
    case Kind::Tiff: return check_tiff(f.fd, length);
    case Kind::None: return {};
  }
  return {};
}

}  // namespace ostrel::capture
