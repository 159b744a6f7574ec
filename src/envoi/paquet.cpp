// The package file: our own stored-only ZIP writer and reader (ZIP64 where
// the standard needs it), the manifest and rows, and their strict readers.
#include "envoi/paquet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <set>

#include <nlohmann/json.hpp>

#include "core/disk_full.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "envoi/code.h"

namespace ostrel::envoi {
namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0x0000;
constexpr std::uint32_t kUnixMode = 0100644u << 16;
constexpr std::uint32_t k32Max = 0xFFFFFFFFu;

// ---- writing ----------------------------------------------------------------

// An output file with an 8 KiB buffer; entries' headers are patched in place.
class OutFile {
 public:
  // `folder`: where the file lies, named when the disk is full.
  OutFile(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) { buf_.reserve(8192); }
  Status write(const char* data, std::size_t size) {
    if (buf_.size() + size > 8192) {
      OSTREL_CHECK(flush());
      if (size >= 8192) return raw(data, size);
    }
    buf_.append(data, size);
    pos_ += size;
    return {};
  }
  Status write(std::string_view s) { return write(s.data(), s.size()); }
  Status flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(write_failure_text(errno, folder_, {}, sys_text(errno)));
      }
      off += static_cast<std::size_t>(n);
    }
    buf_.clear();
    return {};
  }
  Status patch(std::uint64_t offset, const std::string& bytes) {
    OSTREL_CHECK(flush());
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + off, bytes.size() - off, static_cast<off_t>(offset + off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(write_failure_text(errno, folder_, {}, sys_text(errno)));
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
  std::uint64_t position() const { return pos_; }

 private:
  Status raw(const char* data, std::size_t size) {
    std::size_t off = 0;
    while (off < size) {
      ssize_t n = ::write(fd_, data + off, size - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(write_failure_text(errno, folder_, {}, sys_text(errno)));
      }
      off += static_cast<std::size_t>(n);
    }
    pos_ += size;
    return {};
  }
  int fd_;
  std::filesystem::path folder_;
  std::string buf_;
  std::uint64_t pos_ = 0;
};

struct Written {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool zip64 = false;
};

class ZipWriter {
 public:
  explicit ZipWriter(OutFile& out) : out_(out) {}

  Status begin(std::string name, bool zip64) {
    for (const auto& e : entries_)
      if (e.name == name) return fail(fmt::format("Entrée en double dans l'archive : {}", name));
    Written w;
    w.name = std::move(name);
    w.offset = out_.position();
    w.zip64 = zip64;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, zip64 ? 45 : 20);
    put16(h, 0);  // flags
    put16(h, 0);  // stored
    put16(h, kDosTime);
    put16(h, kDosDate);
    put32(h, 0);  // crc, patched
    put32(h, zip64 ? k32Max : 0);
    put32(h, zip64 ? k32Max : 0);
    put16(h, static_cast<std::uint16_t>(w.name.size()));
    put16(h, zip64 ? 20 : 0);
    h += w.name;
    if (zip64) {
      put16(h, 0x0001);
      put16(h, 16);
      put64(h, 0);
      put64(h, 0);
    }
    OSTREL_CHECK(out_.write(h));
    entries_.push_back(std::move(w));
    crc_ = Crc32Hasher{};
    size_ = 0;
    return {};
  }
  Status data(const char* p, std::size_t n) {
    crc_.update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(p), n));
    size_ += n;
    return out_.write(p, n);
  }
  Status end() {
    auto& w = entries_.back();
    w.size = size_;
    w.crc = crc_.finish();
    if (!w.zip64 && w.size >= k32Max) return fail("Entrée trop grande pour l'archive");
    std::string patch;
    put32(patch, w.crc);
    if (!w.zip64) {
      put32(patch, static_cast<std::uint32_t>(w.size));
      put32(patch, static_cast<std::uint32_t>(w.size));
      return out_.patch(w.offset + 14, patch);
    }
    OSTREL_CHECK(out_.patch(w.offset + 14, patch));
    std::string sizes;
    put64(sizes, w.size);
    put64(sizes, w.size);
    return out_.patch(w.offset + 30 + w.name.size() + 4, sizes);
  }
  Status finish() {
    std::uint64_t cd_start = out_.position();
    for (const auto& w : entries_) {
      bool big_size = w.zip64;
      bool big_offset = w.offset >= k32Max;
      std::string extra;
      if (big_size || big_offset) {
        std::string body;
        if (big_size) {
          put64(body, w.size);
          put64(body, w.size);
        }
        if (big_offset) put64(body, w.offset);
        put16(extra, 0x0001);
        put16(extra, static_cast<std::uint16_t>(body.size()));
        extra += body;
      }
      bool z = big_size || big_offset;
      std::string h;
      put32(h, 0x02014b50);
      put16(h, static_cast<std::uint16_t>((3 << 8) | (z ? 45 : 20)));
      put16(h, z ? 45 : 20);
      put16(h, 0);
      put16(h, 0);
      put16(h, kDosTime);
      put16(h, kDosDate);
      put32(h, w.crc);
      put32(h, big_size ? k32Max : static_cast<std::uint32_t>(w.size));
      put32(h, big_size ? k32Max : static_cast<std::uint32_t>(w.size));
      put16(h, static_cast<std::uint16_t>(w.name.size()));
      put16(h, static_cast<std::uint16_t>(extra.size()));
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, kUnixMode);
      put32(h, big_offset ? k32Max : static_cast<std::uint32_t>(w.offset));
      h += w.name;
      h += extra;
      OSTREL_CHECK(out_.write(h));
    }
    std::uint64_t cd_end = out_.position();
    std::uint64_t cd_size = cd_end - cd_start;
    std::uint64_t count = entries_.size();
    bool z64 = count >= 0xFFFF || cd_size >= k32Max || cd_start >= k32Max;
    std::string e;
    if (z64) {
      put32(e, 0x06064b50);
      put64(e, 44);
      put16(e, (3 << 8) | 45);
      put16(e, 45);
      put32(e, 0);
      put32(e, 0);
      put64(e, count);
      put64(e, count);
      put64(e, cd_size);
      put64(e, cd_start);
      put32(e, 0x07064b50);
      put32(e, 0);
      put64(e, cd_end);
      put32(e, 1);
    }
    put32(e, 0x06054b50);
    put16(e, 0);
    put16(e, 0);
    put16(e, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    put16(e, count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    put32(e, cd_size >= k32Max ? k32Max : static_cast<std::uint32_t>(cd_size));
    put32(e, cd_start >= k32Max ? k32Max : static_cast<std::uint32_t>(cd_start));
    put16(e, 0);
    OSTREL_CHECK(out_.write(e));
    return out_.flush();
  }

 private:
  OutFile& out_;
  std::vector<Written> entries_;
  Crc32Hasher crc_;
  std::uint64_t size_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Result<std::size_t> read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(sys_text(errno));
  }
}

}  // namespace

// ---- records --------------------------------------------------------------

Manifeste Manifeste::depuis(const Composition& c, std::uint32_t catalogue, const std::optional<std::string>& emetteur) {
  Manifeste m;
  m.format = 1;
  m.catalogue = catalogue;
  m.appli = "0.1.0";
  m.cree_le = format_rfc3339(now_utc(), SecondsFormat::Auto, false);
  m.cas_id = c.cas_id;
  m.titre = c.titre;
  m.photos = c.photos;
  m.poids = c.poids;
  m.identite_gardee = c.identite_gardee;
  if (emetteur) {
    std::string t(trim_white_space(*emetteur));
    if (!t.empty()) m.emetteur = std::move(t);
  }
  return m;
}

OrderedJson Manifeste::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["format"] = format;
  o["catalogue"] = catalogue;
  o["appli"] = appli;
  o["creeLe"] = cree_le;
  o["casId"] = cas_id;
  o["titre"] = titre;
  o["photos"] = photos;
  o["poids"] = poids;
  o["identiteGardee"] = identite_gardee;
  o["emetteur"] = emetteur ? OrderedJson(*emetteur) : OrderedJson(nullptr);
  return o;
}

std::string Manifeste::to_pretty_text() const {
  return to_json().dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string ligne_text(const LigneEnvoi& l) {
  auto str = [](const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); };
  std::string out = "{\"table\":" + str(l.table) + ",\"id\":" + str(l.id) + ",\"updated_at\":" + str(l.updated_at) +
                    ",\"contenu\":";
  out += l.contenu.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back('}');
  return out;
}

bool empreinte_valide(std::string_view e) {
  if (e.size() != 64) return false;
  for (char c : e)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::size_t> LecteurEmpreinte::read(char* buffer, std::size_t size) {
  OSTREL_TRY(std::size_t n, inner_(buffer, size));
  hasher_.update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(buffer), n));
  return n;
}

// ---- writer -----------------------------------------------------------------

fs::path chemin_partiel(const fs::path& chemin) {
  fs::path p = chemin;
  p.replace_extension(".ostrel");
  p += ".partiel";
  return p;
}

Result<std::uint64_t> ecrire(const fs::path& chemin, const Manifeste& manifeste, const Composition& composition,
                             const OriginalDe& original_de, const Avancement& avancement) {
  struct Original {
    std::string empreinte;
    fs::path path;
    std::uint64_t size;
  };
  // 1. Locate the originals.
  std::vector<Original> originals;
  std::uint64_t total = 0;
  for (const auto& f : composition.fichiers) {
    if (!empreinte_valide(f.empreinte)) return fail(fmt::format("Empreinte de fichier invalide : {}", f.empreinte));
    auto path = original_de(f.empreinte);
    if (!path) return fail(std::string(kOriginalIntrouvable));
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(std::string(kOriginalIntrouvable));
      return fail(sys_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(std::string(kOriginalIntrouvable));
    originals.push_back({f.empreinte, *path, static_cast<std::uint64_t>(st.st_size)});
    total += static_cast<std::uint64_t>(st.st_size);
  }

  // 2. The temporary file; removed on every failure from here to step 9.
  const fs::path tmp = chemin_partiel(chemin);
  int raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw_fd < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("Impossible de créer le fichier : {}", sys_text(err)));
  }
  Fd fd(raw_fd);
  auto written = [&]() -> Result<std::uint64_t> {
    OutFile out(fd.get(), tmp.parent_path());
    ZipWriter zip(out);
    // 4. The manifest.
    std::string m = manifeste.to_pretty_text();
    OSTREL_CHECK(zip.begin("envoi.json", false));
    OSTREL_CHECK(zip.data(m.data(), m.size()));
    OSTREL_CHECK(zip.end());
    // 5. The rows.
    OSTREL_CHECK(zip.begin("lignes.jsonl", false));
    std::string line;
    for (const auto& l : composition.lignes) {
      line = ligne_text(l);
      line.push_back('\n');
      OSTREL_CHECK(zip.data(line.data(), line.size()));
    }
    OSTREL_CHECK(zip.end());
    // 6.
    if (!avancement(0, total)) return fail(std::string(kEnvoiAnnule));
    // 7. The originals, hashed while copied.
    std::uint64_t fait = 0;
    std::vector<char> buffer(1 << 20);
    for (const auto& o : originals) {
      OSTREL_CHECK(zip.begin("originaux/" + o.empreinte, o.size >= kZip64Threshold));
      int in = ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return fail(fmt::format("Lecture d'un fichier d'origine : {}", sys_text(errno)));
      Fd input(in);
      LecteurEmpreinte reader([&](char* b, std::size_t n) { return read_some(input.get(), b, n); });
      for (;;) {
        OSTREL_TRY(std::size_t n, reader.read(buffer.data(), buffer.size()));
        if (n == 0) break;
        OSTREL_CHECK(zip.data(buffer.data(), n));
        fait += n;
        if (!avancement(fait, total)) return fail(std::string(kEnvoiAnnule));
      }
      if (reader.empreinte() != o.empreinte)
        return fail(
            "Un fichier d'origine du cas a été modifié sur le disque depuis son import : il ne correspond plus à son "
            "empreinte.");
      OSTREL_CHECK(zip.end());
    }
    // 8. Central directory and end records.
    OSTREL_CHECK(zip.finish());
    if (::fsync(fd.get()) != 0) return fail(write_failure_text(errno, tmp.parent_path(), {}, sys_text(errno)));
    if (fd.release_close() != 0) return fail(write_failure_text(errno, tmp.parent_path(), {}, sys_text(errno)));
    // 9.
    std::error_code ec;
    auto size = fs::file_size(tmp, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  }();
  if (!written) {
    fd.release_close();
    ::unlink(tmp.c_str());
    // A full disk is told for the package's folder and name.
    return fail(disk_full_for(written.error(), tmp.parent_path(), utf8_lossy(chemin.filename().native())));
  }
  // 10-11. The new package takes the old one's place in one rename: the old
  // package stays whole until the new one is complete. A folder in the way is
  // never removed.
  std::error_code ec;
  if (fs::is_directory(chemin, ec))
    return fail(fmt::format("Impossible de remplacer {} : {}", chemin.string(), sys_text(EISDIR)));
  if (::rename(tmp.c_str(), chemin.c_str()) != 0) return fail(sys_text(errno));
  return *written;
}

// ---- reader -----------------------------------------------------------------

class ZipFile {
 public:
  int fd = -1;
  std::uint64_t file_size = 0;
  std::uint64_t cd_start = 0;
  std::map<std::string, ZipEntry, std::less<>> index;
  ~ZipFile() {
    if (fd >= 0) ::close(fd);
  }

  Status pread_all(std::uint64_t offset, unsigned char* buf, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(sys_text(errno));
      }
      if (r == 0) return fail("fin de fichier inattendue");
      done += static_cast<std::size_t>(r);
    }
    return {};
  }

  Status load_directory() {
    if (file_size < 22) return fail("court");
    std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 0xFFFF));
    std::vector<unsigned char> buf(tail);
    OSTREL_CHECK(pread_all(file_size - tail, buf.data(), tail));
    std::optional<std::size_t> eocd;
    for (std::size_t i = tail - 22 + 1; i-- > 0;) {
      if (get32(&buf[i]) == 0x06054b50 && i + 22 + get16(&buf[i + 20]) == tail) {
        eocd = i;
        break;
      }
    }
    if (!eocd) return fail("pas de fin d'archive");
    const unsigned char* e = &buf[*eocd];
    std::uint64_t eocd_pos = file_size - tail + *eocd;
    std::uint16_t disk = get16(e + 4), cd_disk = get16(e + 6);
    std::uint64_t count = get16(e + 10), count_disk = get16(e + 8);
    std::uint64_t cd_size = get32(e + 12);
    cd_start = get32(e + 16);
    if (disk != 0 || cd_disk != 0 || count != count_disk) return fail("archive en plusieurs parties");
    std::uint64_t end_of_cd = eocd_pos;
    if (eocd_pos >= 20) {
      unsigned char loc[20];
      OSTREL_CHECK(pread_all(eocd_pos - 20, loc, 20));
      if (get32(loc) == 0x07064b50) {
        if (get32(loc + 4) != 0 || get32(loc + 16) > 1) return fail("archive en plusieurs parties");
        std::uint64_t z = get64(loc + 8);
        if (z + 56 > eocd_pos - 20) return fail("fin ZIP64 invalide");
        unsigned char r[56];
        OSTREL_CHECK(pread_all(z, r, 56));
        if (get32(r) != 0x06064b50) return fail("fin ZIP64 invalide");
        if (get32(r + 16) != 0 || get32(r + 20) != 0) return fail("archive en plusieurs parties");
        count = get64(r + 32);
        if (get64(r + 24) != count) return fail("archive en plusieurs parties");
        cd_size = get64(r + 40);
        cd_start = get64(r + 48);
        end_of_cd = z;
      }
    }
    if (cd_start > end_of_cd || cd_size > end_of_cd - cd_start) return fail("répertoire hors du fichier");
    // Each entry needs at least 46 bytes.
    if (count > cd_size / 46 + 1) return fail("répertoire incohérent");
    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (cd_size) OSTREL_CHECK(pread_all(cd_start, cd.data(), cd.size()));
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (p + 46 > cd.size() || get32(&cd[p]) != 0x02014b50) return fail("répertoire incohérent");
      const unsigned char* h = &cd[p];
      ZipEntry z;
      z.flags = get16(h + 8);
      z.method = get16(h + 10);
      z.crc = get32(h + 16);
      z.compressed = get32(h + 20);
      z.size = get32(h + 24);
      std::size_t nlen = get16(h + 28), xlen = get16(h + 30), clen = get16(h + 32);
      if (get16(h + 34) != 0) return fail("archive en plusieurs parties");
      z.local_offset = get32(h + 42);
      if (p + 46 + nlen + xlen + clen > cd.size()) return fail("répertoire incohérent");
      std::string name(reinterpret_cast<const char*>(h + 46), nlen);
      // ZIP64 extended information: the fields set to all ones, in order.
      const unsigned char* x = h + 46 + nlen;
      std::size_t xo = 0;
      while (xo + 4 <= xlen) {
        std::uint16_t id = get16(x + xo), sz = get16(x + xo + 2);
        if (xo + 4 + sz > xlen) return fail("répertoire incohérent");
        if (id == 0x0001) {
          std::size_t q = xo + 4, qend = xo + 4 + sz;
          auto take = [&](std::uint64_t& field) -> bool {
            if (q + 8 > qend) return false;
            field = get64(x + q);
            q += 8;
            return true;
          };
          if (z.size == k32Max && !take(z.size)) return fail("répertoire incohérent");
          if (z.compressed == k32Max && !take(z.compressed)) return fail("répertoire incohérent");
          if (z.local_offset == k32Max && !take(z.local_offset)) return fail("répertoire incohérent");
        }
        xo += 4 + sz;
      }
      if (z.local_offset + 30 + nlen > cd_start || z.compressed > cd_start - z.local_offset - 30 - nlen)
        return fail("entrée hors du fichier");
      // The same name twice: no entry would win.
      if (!index.emplace(std::move(name), z).second) return fail("nom en double");
      p += 46 + nlen + xlen + clen;
    }
    return {};
  }
};

// The bytes of one stored entry, CRC-32 checked when read to its end.
class EntryReader {
 public:
  EntryReader(const ZipFile& zip, std::uint64_t start, const ZipEntry& e) : zip_(zip), pos_(start), entry_(e) {}
  Result<std::size_t> read(char* buffer, std::size_t size) {
    if (left() == 0) {
      if (!checked_) {
        checked_ = true;
        if (crc_.finish() != entry_.crc) return fail("somme de contrôle CRC-32 invalide");
      }
      return std::size_t{0};
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left()));
    ssize_t r;
    do r = ::pread(zip_.fd, buffer, n, static_cast<off_t>(pos_));
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail(sys_text(errno));
    if (r == 0) return fail("fin de fichier inattendue");
    pos_ += static_cast<std::uint64_t>(r);
    done_ += static_cast<std::uint64_t>(r);
    crc_.update(std::span<const std::byte>(reinterpret_cast<const std::byte*>(buffer), static_cast<std::size_t>(r)));
    return static_cast<std::size_t>(r);
  }

 private:
  std::uint64_t left() const { return entry_.size - done_; }
  const ZipFile& zip_;
  std::uint64_t pos_;
  ZipEntry entry_;
  std::uint64_t done_ = 0;
  Crc32Hasher crc_;
  bool checked_ = false;
};

namespace {

// Opens a stored, unencrypted entry.
Result<EntryReader> open_entry(const ZipFile& zip, std::string_view name) {
  auto it = zip.index.find(name);
  if (it == zip.index.end()) return fail("entrée absente");
  const ZipEntry& e = it->second;
  if (e.flags & 0x0001) return fail("entrée chiffrée");
  if (e.method != 0) return fail("méthode de compression non prise en charge");
  if (e.compressed != e.size) return fail("tailles incohérentes");
  unsigned char h[30];
  OSTREL_CHECK(zip.pread_all(e.local_offset, h, 30));
  if (get32(h) != 0x04034b50) return fail("en-tête local invalide");
  std::uint64_t start = e.local_offset + 30 + get16(h + 26) + get16(h + 28);
  if (start > zip.cd_start || e.size > zip.cd_start - start) return fail("entrée hors du fichier");
  return EntryReader(zip, start, e);
}

// A streambuf over an entry, for nlohmann's stream input. Remembers the
// first read error (the CRC-32 included).
class EntryBuf : public std::streambuf {
 public:
  explicit EntryBuf(EntryReader& r) : reader_(r) {}
  bool failed() const { return failed_; }
  // Reads what is left, so the CRC-32 is compared.
  void drain() {
    for (;;) {
      setg(buf_, buf_, buf_);
      if (underflow() == traits_type::eof()) break;
    }
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = reader_.read(buf_, sizeof buf_);
    if (!n) {
      failed_ = true;
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  EntryReader& reader_;
  char buf_[8192];
  bool failed_ = false;
};

// ---- strict SAX readers ----------------------------------------------------

// Values of a record's top-level members; nested values are built only for
// "contenu" and skipped elsewhere.
struct Scalar {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Object, Array } kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
};

class RecordSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `built`: the one member whose value is built as JSON (may be empty).
  // `max_depth`: nesting refused from this level in the built member.
  RecordSax(std::optional<std::string> built, int max_depth) : built_(std::move(built)), max_depth_(max_depth) {}

  std::map<std::string, Scalar> values;
  Json built_value;

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool v) {
    Scalar s;
    s.kind = Scalar::Kind::Bool;
    s.b = v;
    return scalar(std::move(s));
  }
  bool number_integer(number_integer_t v) {
    Scalar s;
    s.kind = Scalar::Kind::Int;
    s.i = v;
    return scalar(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) {
    Scalar s;
    s.kind = Scalar::Kind::Uint;
    s.u = v;
    return scalar(std::move(s));
  }
  bool number_float(number_float_t v, const string_t&) {
    Scalar s;
    s.kind = Scalar::Kind::Float;
    s.f = v;
    return scalar(std::move(s));
  }
  bool string(string_t& v) {
    Scalar s;
    s.kind = Scalar::Kind::String;
    s.s = std::move(v);
    return scalar(std::move(s));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open(true);
  }
  bool key(string_t& k) {
    if (skip_) return true;
    if (depth_ == 1) {
      if (!top_keys_.insert(k).second) return false;
      key_ = k;
      return true;
    }
    if (building_) {
      if (!key_sets_.back().insert(k).second) return false;
      pending_key_ = k;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // a record is an object
    return open(false);
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool scalar(Scalar s) {
    if (depth_ == 0) return false;
    if (skip_) return true;
    if (building_) return add(to_json(s));
    if (depth_ == 1) {
      if (built_ && key_ == *built_) return false;  // must be an object
      values[key_] = std::move(s);
    }
    return true;
  }
  static Json to_json(const Scalar& s) {
    switch (s.kind) {
      case Scalar::Kind::Null: return nullptr;
      case Scalar::Kind::Bool: return s.b;
      case Scalar::Kind::Int: return s.i;
      case Scalar::Kind::Uint: return s.u;
      case Scalar::Kind::Float: return s.f;
      case Scalar::Kind::String: return s.s;
      default: return nullptr;
    }
  }
  bool add(Json v) {
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return true;
    }
    parent[pending_key_] = std::move(v);
    return true;
  }
  bool open(bool object) {
    ++depth_;
    if (skip_) return true;
    if (building_) {
      if (depth_ >= max_depth_) return false;
      Json v = object ? Json::object() : Json::array();
      Json& parent = *stack_.back();
      Json* slot;
      if (parent.is_array()) {
        parent.push_back(std::move(v));
        slot = &parent.back();
      } else {
        slot = &(parent[pending_key_] = std::move(v));
      }
      stack_.push_back(slot);
      key_sets_.emplace_back();
      return true;
    }
    // depth_ == 2: the value of a top-level member.
    if (built_ && key_ == *built_) {
      if (!object) return false;
      built_value = Json::object();
      stack_.push_back(&built_value);
      key_sets_.emplace_back();
      building_ = true;
      seen_built_ = true;
      return true;
    }
    Scalar s;
    s.kind = object ? Scalar::Kind::Object : Scalar::Kind::Array;
    values[key_] = std::move(s);
    skip_ = true;
    skip_from_ = depth_;
    return true;
  }
  bool close() {
    if (skip_) {
      if (depth_ == skip_from_) skip_ = false;
      --depth_;
      return true;
    }
    if (building_) {
      stack_.pop_back();
      key_sets_.pop_back();
      if (stack_.empty()) building_ = false;
    }
    --depth_;
    return true;
  }

  std::optional<std::string> built_;
  int max_depth_;
  int depth_ = 0;
  std::set<std::string> top_keys_;
  std::string key_;
  bool skip_ = false;
  int skip_from_ = 0;
  bool building_ = false;
  bool seen_built_ = false;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> key_sets_;
  std::string pending_key_;
};

Result<Manifeste> manifeste_from(const RecordSax& sax) {
  auto bad = [] { return fail(std::string(kPasUnEnvoi)); };
  auto get = [&](const char* k) -> const Scalar* {
    auto it = sax.values.find(k);
    return it == sax.values.end() ? nullptr : &it->second;
  };
  auto u64 = [&](const char* k, std::uint64_t max) -> std::optional<std::uint64_t> {
    const Scalar* s = get(k);
    if (!s || s->kind != Scalar::Kind::Uint || s->u > max) return std::nullopt;
    return s->u;
  };
  auto str = [&](const char* k) -> const std::string* {
    const Scalar* s = get(k);
    return s && s->kind == Scalar::Kind::String ? &s->s : nullptr;
  };
  Manifeste m;
  auto format = u64("format", 0xFFFFFFFFu);
  auto catalogue = u64("catalogue", 0xFFFFFFFFu);
  auto photos = u64("photos", UINT64_MAX);
  const Scalar* poids = get("poids");
  const Scalar* garde = get("identiteGardee");
  auto appli = str("appli"), cree = str("creeLe"), cas = str("casId"), titre = str("titre");
  if (!format || !catalogue || !photos || !poids || !garde || !appli || !cree || !cas || !titre) return bad();
  if (garde->kind != Scalar::Kind::Bool) return bad();
  if (poids->kind == Scalar::Kind::Int) m.poids = poids->i;
  else if (poids->kind == Scalar::Kind::Uint && poids->u <= static_cast<std::uint64_t>(INT64_MAX))
    m.poids = static_cast<std::int64_t>(poids->u);
  else return bad();
  if (const Scalar* e = get("emetteur")) {
    if (e->kind == Scalar::Kind::String) m.emetteur = e->s;
    else if (e->kind != Scalar::Kind::Null) return bad();
  }
  m.format = static_cast<std::uint32_t>(*format);
  m.catalogue = static_cast<std::uint32_t>(*catalogue);
  m.photos = *photos;
  m.identite_gardee = garde->b;
  m.appli = *appli;
  m.cree_le = *cree;
  m.cas_id = *cas;
  m.titre = *titre;
  return m;
}

Result<LigneEnvoi> ligne_from(RecordSax& sax) {
  auto bad = [] { return fail(std::string(kPasUnEnvoi)); };
  LigneEnvoi l;
  for (const char* k : {"table", "id", "updated_at"}) {
    auto it = sax.values.find(k);
    if (it == sax.values.end() || it->second.kind != Scalar::Kind::String) return bad();
  }
  if (sax.built_value.is_null()) return bad();
  l.table = sax.values["table"].s;
  l.id = sax.values["id"].s;
  l.updated_at = sax.values["updated_at"].s;
  l.contenu = std::move(sax.built_value);
  return l;
}

constexpr int kMaxDepth = 128;

// Every text of a column within what the column can hold, the keys of a
// value of several parts (none of the catalog's) included, at any depth.
Status borner_contenu(const Json& v, std::string_view colonne, std::size_t max, const LigneEnvoi& l,
                      std::size_t numero) {
  auto refus = [&](std::string_view quoi, std::size_t taille, std::size_t borne) {
    return fail(trop_grand(fmt::format("{} de la ligne {} (table {})", quoi, numero, utf8_lossy(
                                           l.table.substr(0, std::min<std::size_t>(l.table.size(), 64)))),
                           taille, borne));
  };
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t.size() > max) return refus(fmt::format("le texte « {} »", utf8_lossy(colonne.substr(0, 64))), t.size(), max);
  } else if (v.is_object()) {
    for (const auto& [k, inner] : v.items()) {
      if (k.size() > kTexteCourtMax) return refus("un nom de colonne", k.size(), kTexteCourtMax);
      OSTREL_CHECK(borner_contenu(inner, colonne, max, l, numero));
    }
  } else if (v.is_array()) {
    for (const auto& inner : v) OSTREL_CHECK(borner_contenu(inner, colonne, max, l, numero));
  }
  return {};
}

Status borner_ligne(const LigneEnvoi& l, std::size_t numero) {
  for (const auto& [quoi, texte] : {std::pair<std::string_view, const std::string*>{"la table", &l.table},
                                    {"l'identifiant", &l.id},
                                    {"la date", &l.updated_at}})
    if (texte->size() > kTexteCourtMax)
      return fail(trop_grand(fmt::format("{} de la ligne {}", quoi, numero), texte->size(), kTexteCourtMax));
  for (const auto& [k, v] : l.contenu.items()) {
    if (k.size() > kTexteCourtMax)
      return fail(trop_grand(fmt::format("un nom de colonne de la ligne {}", numero), k.size(), kTexteCourtMax));
    OSTREL_CHECK(borner_contenu(v, k, texte_max(l.table, k), l, numero));
  }
  return {};
}

Status borner_manifeste(const Manifeste& m) {
  const std::pair<std::string_view, const std::string*> textes[] = {
      {"la version d'application du manifeste", &m.appli}, {"la date du manifeste", &m.cree_le},
      {"l'identifiant du cas", &m.cas_id}, {"le titre de l'envoi", &m.titre}};
  for (const auto& [quoi, texte] : textes)
    if (texte->size() > kTexteCourtMax) return fail(trop_grand(quoi, texte->size(), kTexteCourtMax));
  if (m.emetteur && m.emetteur->size() > kTexteCourtMax)
    return fail(trop_grand("le nom de l'émetteur", m.emetteur->size(), kTexteCourtMax));
  return {};
}

}  // namespace

std::size_t texte_max(std::string_view table, std::string_view colonne) {
  // The columns of the eight tables a package carries that hold free text;
  // the rest are identifiers, dates, names, titles, labels and kinds.
  static constexpr std::pair<std::string_view, std::string_view> kTextesLibres[] = {
      {"photos", "notes"},           {"photos", "exif_json"},
      {"photos", "baked_transforms"},  {"patients", "notes"},
      {"sessions", "notes"},         {"sessions", "class_ids"},
      {"clinical_cases", "photo_ids"}, {"photo_edit_events", "parameter_value"}};
  for (const auto& [t, c] : kTextesLibres)
    if (t == table && c == colonne) return kTexteMax;
  return kTexteCourtMax;
}

std::string trop_grand(std::string_view quoi, std::uint64_t taille, std::uint64_t max) {
  // taille 0: read only as far as the bound.
  const std::string mesure = taille == 0 ? fmt::format("plus de {} octets", max)
                                         : fmt::format("{} octets, {} au plus", taille, max);
  return fmt::format("Envoi refusé : {} dépasse ce que le catalogue peut recevoir ({}). Rien n'a été importé.", quoi,
                     mesure);
}

Result<Manifeste> lire_manifeste_text(std::string_view text) {
  RecordSax sax(std::nullopt, kMaxDepth);
  if (text.size() > kManifesteMax) return fail(trop_grand("le manifeste", text.size(), kManifesteMax));
  if (!Json::sax_parse(text, &sax, Json::input_format_t::json, true)) return fail(std::string(kPasUnEnvoi));
  OSTREL_TRY(auto m, manifeste_from(sax));
  OSTREL_CHECK(borner_manifeste(m));
  return m;
}

Result<std::optional<LigneEnvoi>> lire_ligne(std::string_view line, std::size_t numero) {
  if (line.size() > kLigneMax) return fail(trop_grand(fmt::format("la ligne {}", numero), line.size(), kLigneMax));
  if (!is_valid_utf8(line)) return fail(std::string(kPasUnEnvoi));
  if (trim_white_space(line).empty()) return std::optional<LigneEnvoi>{};
  // Only space, tab and carriage return may surround the object; a line feed
  // cannot be inside a line, and nlohmann skips the same white space.
  RecordSax sax("contenu", kMaxDepth);
  if (!Json::sax_parse(line, &sax, Json::input_format_t::json, true)) return fail(std::string(kPasUnEnvoi));
  OSTREL_TRY(auto l, ligne_from(sax));
  OSTREL_CHECK(borner_ligne(l, numero));
  return std::optional<LigneEnvoi>(std::move(l));
}

PaquetLu::PaquetLu() = default;
PaquetLu::PaquetLu(PaquetLu&&) noexcept = default;
PaquetLu& PaquetLu::operator=(PaquetLu&&) noexcept = default;
PaquetLu::~PaquetLu() = default;

Result<PaquetLu> PaquetLu::ouvrir(const fs::path& chemin) {
  auto zip = std::make_unique<ZipFile>();
  zip->fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  if (zip->fd < 0) return fail(fmt::format("Impossible d'ouvrir le fichier : {}", sys_text(errno)));
  struct stat st {};
  if (::fstat(zip->fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kPasUnEnvoi));
  zip->file_size = static_cast<std::uint64_t>(st.st_size);
  if (!zip->load_directory()) return fail(std::string(kPasUnEnvoi));
  // Bounded before a byte of it is read.
  if (auto it = zip->index.find("envoi.json"); it != zip->index.end() && it->second.size > kManifesteMax)
    return fail(trop_grand("le manifeste", it->second.size, kManifesteMax));
  auto entry = open_entry(*zip, "envoi.json");
  if (!entry) return fail(std::string(kPasUnEnvoi));
  EntryBuf buf(*entry);
  std::istream in(&buf);
  RecordSax sax(std::nullopt, kMaxDepth);
  bool parsed = Json::sax_parse(in, &sax, Json::input_format_t::json, true);
  buf.drain();
  if (!parsed || buf.failed()) return fail(std::string(kPasUnEnvoi));
  OSTREL_TRY(auto m, manifeste_from(sax));
  OSTREL_CHECK(borner_manifeste(m));
  if (m.format > 1) return fail(std::string(kVersionPlusRecente));
  PaquetLu p;
  p.manifeste = std::move(m);
  p.zip_ = std::move(zip);
  return p;
}

Result<std::vector<LigneEnvoi>> PaquetLu::lignes() {
  // The rows are held whole: their size is bounded before any is read,
  // and each line while it is read (a line past its bound is never held).
  if (auto it = zip_->index.find("lignes.jsonl"); it != zip_->index.end() && it->second.size > kLignesMax)
    return fail(trop_grand("l'ensemble des lignes", it->second.size, kLignesMax));
  auto entry = open_entry(*zip_, "lignes.jsonl");
  if (!entry) return fail(std::string(kPasUnEnvoi));
  std::vector<LigneEnvoi> rows;
  std::string line;
  std::size_t numero = 0;
  std::vector<char> buf(8192);
  auto take_line = [&]() -> Status {
    ++numero;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    OSTREL_TRY(auto row, lire_ligne(line, numero));
    if (row) rows.push_back(std::move(*row));
    if (rows.size() > kLignesNombreMax)
      return fail(fmt::format("Envoi refusé : il compte plus de {} lignes de catalogue, ce que le catalogue ne peut "
                              "pas recevoir. Rien n'a été importé.",
                              kLignesNombreMax));
    line.clear();
    return {};
  };
  for (;;) {
    auto n = entry->read(buf.data(), buf.size());
    if (!n) return fail(std::string(kPasUnEnvoi));
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      const std::size_t part = nl == std::string_view::npos ? chunk.size() : nl;
      if (line.size() + part > kLigneMax + 1)  // its carriage return may still go
        return fail(trop_grand(fmt::format("la ligne {}", numero + 1), 0, kLigneMax));
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      OSTREL_CHECK(take_line());
    }
  }
  if (!line.empty()) OSTREL_CHECK(take_line());
  return rows;
}

bool PaquetLu::contient_original(std::string_view empreinte) const {
  if (!empreinte_valide(empreinte)) return false;
  return zip_->index.count("originaux/" + std::string(empreinte)) > 0;
}

Result<fs::path> PaquetLu::extraire_original(std::string_view empreinte, const fs::path& dossier) {
  fs::path dest = dossier / std::string(empreinte);
  if (!empreinte_valide(empreinte)) return fail(std::string(kPasUnEnvoi));
  auto entry = open_entry(*zip_, "originaux/" + std::string(empreinte));
  if (!entry) return fail(std::string(kOriginalManque));
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail(write_failure_text(errno, dossier, {}, sys_text(errno)));
  Fd outfd(out);
  auto copied = [&]() -> Status {
    OutFile writer(outfd.get(), dossier);
    LecteurEmpreinte reader([&](char* b, std::size_t n) { return entry->read(b, n); });
    std::vector<char> buf(8192);
    for (;;) {
      OSTREL_TRY(std::size_t n, reader.read(buf.data(), buf.size()));
      if (n == 0) break;
      OSTREL_CHECK(writer.write(buf.data(), n));
    }
    OSTREL_CHECK(writer.flush());
    if (reader.empreinte() != empreinte) return fail(std::string(kOriginalAbime));
    if (outfd.release_close() != 0) return fail(write_failure_text(errno, dossier, {}, sys_text(errno)));
    return {};
  }();
  if (!copied) {
    outfd.release_close();
    ::unlink(dest.c_str());
    return fail(copied.error());
  }
  return dest;
}

}  // namespace ostrel::envoi
