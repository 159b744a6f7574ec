// The completeness check on files made byte by byte: every reason text, the
// byte orders, the limits of the walks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_test_support.h"
#include "capture/ftp_integrity.h"

namespace ostrel::capture::testing {
namespace {

namespace fs = std::filesystem;

// ---- builders -------------------------------------------------------------------

struct Tiff {
  bool little = true;
  std::string bytes;

  explicit Tiff(bool le = true) : little(le) {
    bytes = le ? "II" : "MM";
    put16(42);
    put32(0);  // first directory, set by first_ifd()
  }
  void put16(std::uint32_t v) {
    if (little) {
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>((v >> 8) & 0xff));
    } else {
      bytes.push_back(static_cast<char>((v >> 8) & 0xff));
      bytes.push_back(static_cast<char>(v & 0xff));
    }
  }
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = little ? 8 * i : 8 * (3 - i);
      bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }
  void set32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      int shift = little ? 8 * i : 8 * (3 - i);
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> shift) & 0xff);
    }
  }
  void first_ifd(std::uint32_t off) { set32(4, off); }
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Appends a directory; answers its offset. `value` of a LONG fits in the
  // field; of a SHORT count 1 it sits in the first two bytes.
  std::uint32_t ifd(const std::vector<Entry>& entries, std::uint32_t next) {
    auto off = static_cast<std::uint32_t>(bytes.size());
    put16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      if (e.type == 3 && e.count == 1) {
        put16(e.value);
        put16(0);
      } else {
        put32(e.value);
      }
    }
    put32(next);
    return off;
  }
  void pad_to(std::size_t n) { bytes.resize(std::max(bytes.size(), n), '\0'); }
};

std::string box(std::string_view type, std::uint32_t size, std::size_t body) {
  std::string b;
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  b += type;
  b.append(body, 'x');
  return b;
}

// One JPEG segment: its marker, its length, its body.
std::string segment(unsigned char code, std::string_view body) {
  std::string s = "\xFF";
  s.push_back(static_cast<char>(code));
  const auto size = body.size() + 2;
  s.push_back(static_cast<char>(size >> 8));
  s.push_back(static_cast<char>(size & 0xff));
  s += body;
  return s;
}

// A JPEG laid out as a camera writes one: an EXIF segment holding a
// thumbnail (with markers of its own), tables, a frame, a scan whose data
// holds stuffed 0xFF and a restart marker (two scans with a table between
// them when progressive), then its end marker.
std::string camera_jpeg(bool progressive = false) {
  const std::string thumbnail = "\xFF\xD8" + segment(0xDB, std::string(65, 'q')) + "\xFF\xD9";
  std::string j = "\xFF\xD8" + segment(0xE1, std::string("Exif\0\0", 6) + thumbnail) +
                  segment(0xDB, std::string(65, 'q')) + segment(0xC0, std::string(15, 'f'));
  const std::string data = std::string("ab\xFF\x00" "cd\xFF\xD0" "ef", 10) + std::string(3000, 'e');
  j += segment(0xDA, std::string(10, 's')) + data;
  if (progressive) j += "\xFF\xFF" + segment(0xC4, std::string(20, 'h')) + segment(0xDA, std::string(8, 's')) + data;
  return j + "\xFF\xD9";
}

class FtpIntegrity : public ::testing::Test {
 protected:
  std::string check(const std::string& name, std::string_view bytes) {
    fs::path p = dir_ / name;
    write_bytes(p, bytes);
    auto r = check_complete(p);
    return r ? "ok" : r.error();
  }
  TempDir dir_;
};

TEST_F(FtpIntegrity, JpegCases) {
  std::string whole = tiny_jpeg(5000);
  std::string big_tail = "\xFF\xD8" + std::string(10, 'a') + "\xFF\xD9" + std::string(60000, '\0');
  std::string far_end = "\xFF\xD8\xFF\xD9" + std::string(70000, 'a');
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"a.jpg", std::string("\xFF\xD8\xFF\xD9", 4), "ok"},
      {"b.jpg", std::string("\xFF\xD8\xFF", 3), "JPEG trop court"},
      {"c.JPG", whole, "ok"},
      {"d.Jpeg", whole + std::string("\0\0\xFF\xFF\0", 5), "ok"},
      {"e.jpg", whole + "trailer", "JPEG sans marqueur de fin d'image (transfert incomplet)"},
      {"f.jpg", whole.substr(0, whole.size() - 1), "JPEG sans marqueur de fin d'image (transfert incomplet)"},
      {"g.jpg", "GIF89a" + whole, "JPEG sans marqueur de début"},
      {"h.jpg", big_tail, "ok"},  // fill bytes after the end marker, inside the last 64 KiB
      {"i.jpg", far_end, "JPEG sans marqueur de fin d'image (transfert incomplet)"},
      // only the last FF D9 counts
      {"j.jpg", whole + "x\xFF\xD9" + "y", "JPEG sans marqueur de fin d'image (transfert incomplet)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.name, c.bytes), c.expected) << c.name;
}

// A camera's trailer after the image (maker data, an appended video) is not
// a cut: the image's own structure, walked from its start, ends inside the
// file. A photo cut anywhere in that structure stays incomplete, even when
// the end marker of its EXIF thumbnail lies near the end of what arrived.
TEST_F(FtpIntegrity, CameraTrailersAfterTheImage) {
  const std::string cut = "JPEG sans marqueur de fin d'image (transfert incomplet)";
  std::string maker(6 * 1024, 'm');
  const std::string jpeg = camera_jpeg(), progressive = camera_jpeg(true);
  const std::size_t end = jpeg.size() - 2;  // where its end marker starts
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"a.jpg", jpeg, "ok"},
      {"b.jpg", jpeg + maker, "ok"},
      {"c.JPG", jpeg + "SEFH\xFF\xD9" + maker, "ok"},          // an end marker of its own inside the trailer
      {"d.jpg", progressive + maker, "ok"},
      {"e.jpg", jpeg + std::string(100 * 1024, 'v'), "ok"},  // far beyond the last 64 KiB
      {"f.jpg", jpeg.substr(0, end), cut},                       // cut in the scan's data
      {"g.jpg", jpeg.substr(0, end - 2000) + maker, cut},        // the same, with bytes after it
      {"h.jpg", jpeg.substr(0, 40), cut},                        // cut in the EXIF segment
      {"i.jpg", progressive.substr(0, progressive.size() - 1500), cut},
      {"j.jpg", jpeg.substr(0, 2) + "xx" + jpeg.substr(2) + maker, cut},  // no marker where one must be
      {"k.jpg", "\xFF\xD8\xFF\xD9" + maker, cut},                        // no image before the end marker
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.name, c.bytes), c.expected) << c.name;
}

TEST_F(FtpIntegrity, EmptyAndUnexaminedFiles) {
  for (const char* name : {"a.jpg", "b.txt", "noext", "c.nef"}) EXPECT_EQ(check(name, ""), "fichier vide") << name;
  for (const char* name : {"x.txt", "x.jpeg2", "README", ".jpg", "x.mov", "x.\xE9\xE9\xE9"})
    EXPECT_EQ(check(name, "garbage"), "ok") << name;
}

TEST_F(FtpIntegrity, IsoBaseMediaCases) {
  std::string ftyp = box("ftyp", 16, 8);
  struct Case {
    std::string name, bytes, expected;
  } cases[] = {
      {"a.heic", ftyp + box("mdat", 20, 12), "ok"},
      {"b.HEIF", ftyp + box("mdat", 0, 30), "ok"},  // size 0: to the end of the file
      {"c.cr3", "12345", "boîte tronquée à l'octet 0"},
      {"d.avif", box("moov", 16, 8), "fichier ISO sans boîte ftyp"},
      {"e.hif", ftyp + box("mdat", 100, 12), "fichier tronqué : 116 octets attendus, 36 reçus"},
      {"f.heic", ftyp + box("free", 4, 0), "boîte invalide à l'octet 16"},
      {"g.heic", ftyp + box("mdat", 12, 4) + "abc", "boîte tronquée à l'octet 28"},
      // 64-bit size
      {"h.heic", ftyp + std::string("\0\0\0\x01mdat\0\0\0\0\0\0\0\x18", 16) + "12345678", "ok"},
      {"i.heic", ftyp + std::string("\0\0\0\x01mdat\0\0", 10), "boîte tronquée à l'octet 16"},
      {"j.heic", ftyp + std::string("\0\0\0\x01mdat\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16), "taille de boîte invalide"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.name, c.bytes), c.expected) << c.name;
}

TEST_F(FtpIntegrity, TiffFamilyCases) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    // A directory with one strip ending at byte 200 of a 200-byte file.
    Tiff t(little);
    t.first_ifd(t.ifd({{273, 4, 1, 100}, {279, 4, 1, 100}}, 0));
    t.pad_to(200);
    EXPECT_EQ(check("a.dng", t.bytes), "ok");
    EXPECT_EQ(check("a.NEF", t.bytes.substr(0, 150)),
              "fichier tronqué : données d'image jusqu'à l'octet 200, 150 reçus");

    Tiff zero(little);  // first directory offset 0
    EXPECT_EQ(check("b.tif", zero.bytes), "ok");

    Tiff self(little);  // next directory pointing to itself
    std::uint32_t off = self.ifd({{273, 4, 1, 8}, {279, 4, 1, 4}}, 8);
    self.first_ifd(off);
    EXPECT_EQ(check("c.cr2", self.bytes), "ok");

    // Strip lists of different lengths: judged on the shorter one. The
    // second offset (beyond the file) has no byte count.
    Tiff uneven(little);
    std::uint32_t offsets_at = 100;
    std::uint32_t ifd = uneven.ifd({{273, 4, 2, offsets_at}, {279, 4, 1, 10}}, 0);
    uneven.first_ifd(ifd);
    uneven.pad_to(offsets_at);
    uneven.put32(120);
    uneven.put32(100000);
    uneven.pad_to(130);
    EXPECT_EQ(check("d.arw", uneven.bytes), "ok");

    // Thumbnail offset and length, as SHORT and LONG.
    Tiff thumb(little);
    thumb.first_ifd(thumb.ifd({{513, 4, 1, 60}, {514, 3, 1, 50}}, 0));
    thumb.pad_to(109);
    EXPECT_EQ(check("e.orf", thumb.bytes), "fichier tronqué : données d'image jusqu'à l'octet 110, 109 reçus");

    // SubIFDs are followed; the tile of the sub-directory counts.
    Tiff sub(little);
    std::uint32_t child = sub.ifd({{324, 4, 1, 300}, {325, 4, 1, 50}}, 0);
    sub.first_ifd(sub.ifd({{330, 4, 1, child}}, 0));
    sub.pad_to(340);
    EXPECT_EQ(check("f.pef", sub.bytes), "fichier tronqué : données d'image jusqu'à l'octet 350, 340 reçus");

    // Directory and value table outside the file.
    Tiff out(little);
    out.first_ifd(5000);
    EXPECT_EQ(check("g.rw2", out.bytes), "IFD hors du fichier (octet 5000)");
    Tiff cut(little);
    cut.first_ifd(cut.ifd({{273, 4, 1, 8}, {279, 4, 1, 8}}, 0));
    EXPECT_EQ(check("h.nrw", cut.bytes.substr(0, cut.bytes.size() - 3)), "IFD tronqué (octet 8)");
    Tiff table(little);
    table.first_ifd(table.ifd({{273, 4, 3, 9000}}, 0));
    EXPECT_EQ(check("i.tiff", table.bytes), "table de valeurs hors du fichier (octet 9000)");
  }
  EXPECT_EQ(check("j.tif", "II*\0"), "TIFF trop court");
  EXPECT_EQ(check("k.tif", std::string("XX*\0\x08\0\0\0", 8)), "en-tête TIFF invalide");
}

TEST_F(FtpIntegrity, TiffReadsAtMost64Directories) {
  // 70 chained directories; the 66th describes a strip past the end of the
  // file, which is never read.
  Tiff t;
  std::vector<std::uint32_t> offsets;
  std::size_t start = t.bytes.size();
  for (int i = 0; i < 70; ++i) offsets.push_back(static_cast<std::uint32_t>(start + static_cast<std::size_t>(i) * 30));
  for (int i = 0; i < 70; ++i) {
    std::uint32_t next = i + 1 < 70 ? offsets[static_cast<std::size_t>(i) + 1] : 0;
    std::uint32_t len = i == 65 ? 100000 : 1;
    t.ifd({{273, 4, 1, 8}, {279, 4, 1, len}}, next);
  }
  t.first_ifd(offsets[0]);
  EXPECT_EQ(check("many.dng", t.bytes), "ok");
}

}  // namespace
}  // namespace ostrel::capture::testing
