// The EXIF summary: tags read from hand-made TIFF blocks in both byte orders,
// the same summary found inside JPEG, TIFF, PNG, WebP and HEIF files written
// by exiftool and heif-enc, the RAW merge with the decoder's answer, and the
// JSON form.
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "imaging/imaging.h"
#include "imaging_test_support.h"
#include "raw_decoder/dng_fixture.h"
#include "raw_decoder/test_support.h"

namespace ostrel::imaging {
namespace {

using test::quote;
using test::sh;
using test::TempDir;

// A small TIFF structure: IFD0 entries and an optional EXIF sub-directory.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  // Counts elements of the type, not bytes: one RATIONAL has count 1 and eight bytes, while text
  // counts its bytes with the final NUL.
  std::uint32_t count;
  std::vector<std::uint8_t> value;  // already in the block's byte order
};

// Lays out a block as the 8-byte header, IFD0, the long values of IFD0, then the EXIF directory
// and its long values. The offsets are computed before writing, so the size calculation and
// write_ifd have to agree.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool little) : little_(little) {}

  // The second member is the TIFF type code: 3 for SHORT, 4 for LONG, 5 for RATIONAL, 2 for ASCII.
  // Tests pick a helper to choose the type, including a wrong one on purpose.
  Entry shrt(std::uint16_t tag, std::uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  Entry lng(std::uint16_t tag, std::uint32_t v) const { return {tag, 4, 1, u32(v)}; }
  // Numerator first, then denominator, each in the block's byte order. A zero denominator is
  // written as given.
  Entry rational(std::uint16_t tag, std::uint32_t n, std::uint32_t d) const {
    auto b = u32(n);
    auto c = u32(d);
    b.insert(b.end(), c.begin(), c.end());
    return {tag, 5, 1, b};
  }
  Entry ascii(std::uint16_t tag, std::string_view s) const {
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(b.size()), b};
  }

  // Takes the lists by value because IFD0 gains a pointer entry. With an empty exif list neither
  // the pointer nor the second directory is written.
  std::vector<std::uint8_t> build(std::vector<Entry> ifd0, std::vector<Entry> exif) const {
    std::vector<std::uint8_t> out = little_ ? std::vector<std::uint8_t>{'I', 'I', 42, 0}
                                            : std::vector<std::uint8_t>{'M', 'M', 0, 42};
    append(out, u32(8));
    // The placeholder has to be in the list before the sizes are computed, since it takes 12 bytes
    // itself. It goes last, which is what lets back() find it when the real offset is known.
    if (!exif.empty()) ifd0.push_back(lng(0x8769, 0));  // patched below
    const std::size_t ifd0_at = 8;
    const std::size_t ifd0_size = 2 + ifd0.size() * 12 + 4;
    // Must equal the position where the first write_ifd call stops. With one orientation entry
    // plus the pointer, IFD0 takes 2 + 24 + 4 = 30 bytes and no extra data, so the EXIF directory
    // starts at 38.
    const std::size_t exif_at = ifd0_at + ifd0_size + data_size(ifd0);
    // The new value is again four bytes, so nothing computed above moves.
    if (!exif.empty()) ifd0.back().value = u32(static_cast<std::uint32_t>(exif_at));
    write_ifd(out, ifd0);
    if (!exif.empty()) write_ifd(out, exif);
    return out;
  }

  std::vector<std::uint8_t> u16(std::uint16_t v) const {
    return little_ ? std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8)}
                   : std::vector<std::uint8_t>{std::uint8_t(v >> 8), std::uint8_t(v)};
  }
  std::vector<std::uint8_t> u32(std::uint32_t v) const {
    // Built in little-endian order and reversed for a big-endian block.
    std::vector<std::uint8_t> b{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    if (!little_) std::reverse(b.begin(), b.end());
    return b;
  }

 private:
  static void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& b) {
    out.insert(out.end(), b.begin(), b.end());
  }
  // Counts only the values too long for the four-byte field of an entry. The limit is the same as
  // in write_ifd; if one changed alone, the EXIF pointer would miss its directory.
  static std::size_t data_size(const std::vector<Entry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries)
      if (e.value.size() > 4) n += e.value.size();
    return n;
  }
  void write_ifd(std::vector<std::uint8_t>& out, const std::vector<Entry>& entries) const {
    const std::size_t start = out.size();
    // Long values follow the entry count, the 12-byte entries and the four-byte link to the next
    // directory. Since out begins with the TIFF header, its size is also the offset the format
    // expects.
    std::size_t data_at = start + 2 + entries.size() * 12 + 4;
    append(out, u16(static_cast<std::uint16_t>(entries.size())));
    std::vector<std::uint8_t> data;
    for (const auto& e : entries) {
      append(out, u16(e.tag));
      append(out, u16(e.type));
      append(out, u32(e.count));
      if (e.value.size() <= 4) {
        auto v = e.value;
        // Short values sit at the start of the field and zeros fill the rest: a SHORT of 6 becomes
        // 06 00 00 00 in a little-endian block and 00 06 00 00 in a big-endian one.
        v.resize(4, 0);
        append(out, v);
      } else {
        // The offset is taken before the value is appended, so it points at the value's first
        // byte.
        append(out, u32(static_cast<std::uint32_t>(data_at + data.size())));
        append(data, e.value);
      }
    }
    // A zero link ends the chain of directories. The EXIF directory is reached through its pointer
    // tag instead.
    append(out, u32(0));
    append(out, data);
  }
  bool little_;
};

TEST(ExifSummary, TagsAreReadByTypeInBothByteOrders) {
  // The same tags and expectations run for both byte orders, so a value read without swapping
  // shows up in one of the two passes.
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    TiffBuilder t(little);
    // The make carries literal quotes, the date has blanks around it, and the f-number is 0/0, so
    // the clean-up rules are exercised together with the plain reads.
    auto block = t.build(
        {t.shrt(0x0112, 6), t.ascii(0x010F, "\"Canon\""), t.ascii(0x0110, "EOS R5 "), t.ascii(0x0131, "Fw 1.0")},
        {t.ascii(0x9003, " 2023:05:17 14:03:22 "), t.rational(0x920A, 50, 1), t.rational(0x829D, 0, 0),
         t.rational(0x829A, 1, 250), t.shrt(0x8827, 400), t.shrt(0x9209, 0x19), t.shrt(0xA002, 4000),
         t.lng(0xA003, 3000), t.shrt(0x9208, 21)});
    auto e = exif_from_tiff_bytes(block);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->orientation, 6);
    EXPECT_EQ(e->make, "Canon");
    EXPECT_EQ(e->model, "EOS R5 ");  // only quotes are removed
    EXPECT_EQ(e->software, "Fw 1.0");
    EXPECT_DOUBLE_EQ(*e->focal_length, 50.0);
    // 0/0 is kept as a present value that is not a number; the JSON below writes it as null.
    EXPECT_TRUE(std::isnan(*e->f_number));
    EXPECT_DOUBLE_EQ(*e->exposure_time, 0.004);
    EXPECT_EQ(e->iso, 400u);
    // Bit 0 of the flash value says whether it fired: 0x19 has it set, while 0x10 in the next test
    // does not.
    EXPECT_EQ(e->flash, true);
    EXPECT_EQ(e->image_width, 4000u);  // SHORT is read as well as LONG
    EXPECT_EQ(e->image_height, 3000u);
    // Derived from light source 21, which the table test below maps to 6500 K.
    EXPECT_EQ(e->color_temperature_kelvin, 6500u);
    // The whole text is compared, which fixes the key order, the null for each absent field, the
    // .0 on whole floating values and the date written in UTC.
    EXPECT_EQ(exif_to_json(*e),
              R"({"orientation":6,"dateTimeOriginal":"2023-05-17T14:03:22Z","make":"Canon","model":"EOS R5 ",)"
              R"("focalLength":50.0,"fNumber":null,"exposureTime":0.004,"iso":400,"flash":true,"imageWidth":4000,)"
              R"("imageHeight":3000,"software":"Fw 1.0","gpsLatitude":null,"gpsLongitude":null,)"
              R"("whiteBalance":null,"exposureMode":null,"meteringMode":null,"lensMake":null,"lensModel":null,)"
              R"("lensFocalMin":null,"lensFocalMax":null,"lensApertureMax":null,"artist":null,"description":null,)"
              R"("colorTemperatureKelvin":6500})");
  }
}

TEST(ExifSummary, WrongTypesAndOddValuesReadAsAbsent) {
  TiffBuilder t(true);
  struct Row {
    // The row lists EXIF entries before IFD0 entries, while build takes IFD0 first, hence the
    // swapped arguments in the loop.
    std::vector<Entry> exif;
    std::vector<Entry> ifd0;
    std::function<void(const ExifData&)> check;
  };
  // A LONG orientation falls back to 1, because that field has no absent state, while a mistyped
  // f-number or ISO is simply missing. Dates of zeros, of blanks or on 30 February are dropped,
  // but dashes in place of colons are accepted. Flash 0x10 reads as false, not as absent.
  const Row rows[] = {
      {{}, {t.lng(0x0112, 6)}, [](const ExifData& e) { EXPECT_EQ(e.orientation, 1); }},
      {{t.shrt(0x829D, 4)}, {}, [](const ExifData& e) { EXPECT_FALSE(e.f_number); }},
      {{t.lng(0x8827, 100)}, {}, [](const ExifData& e) { EXPECT_FALSE(e.iso); }},
      {{t.ascii(0x9003, "0000:00:00 00:00:00")}, {}, [](const ExifData& e) { EXPECT_FALSE(e.date_time_original); }},
      {{t.ascii(0x9003, "                   ")}, {}, [](const ExifData& e) { EXPECT_FALSE(e.date_time_original); }},
      {{t.ascii(0x9003, "2023-05-17 14:03:22")}, {},
       [](const ExifData& e) { EXPECT_EQ(exif_to_json(e).find("2023-05-17T14:03:22Z") != std::string::npos, true); }},
      {{t.ascii(0x9003, "2023:02:30 10:00:00")}, {}, [](const ExifData& e) { EXPECT_FALSE(e.date_time_original); }},
      {{t.shrt(0x9208, 16)}, {}, [](const ExifData& e) { EXPECT_FALSE(e.color_temperature_kelvin); }},
      {{t.shrt(0x9208, 255)}, {}, [](const ExifData& e) { EXPECT_FALSE(e.color_temperature_kelvin); }},
      {{t.shrt(0x9209, 0x10)}, {}, [](const ExifData& e) { EXPECT_EQ(e.flash, false); }},
  };
  for (const auto& row : rows) {
    auto e = exif_from_tiff_bytes(t.build(row.ifd0, row.exif));
    ASSERT_TRUE(e);
    row.check(*e);
  }
  // Neither II nor MM at the start, so there is no block to read at all.
  EXPECT_FALSE(exif_from_tiff_bytes(std::vector<std::uint8_t>{'X', 'X', 0, 0}));

  // An entry whose value lies outside the block is skipped; the rest is read.
  auto block = t.build({t.ascii(0x010F, "A long maker name"), t.shrt(0x0112, 3)}, {t.shrt(0x8827, 640)});
  const std::size_t make_entry = 8 + 2;  // first entry of IFD0
  // The value field follows tag, type and count, eight bytes into the entry, here at bytes 18 to
  // 21. Four 0xF0 bytes make an offset far beyond the end of this small block.
  for (int i = 0; i < 4; ++i) block[make_entry + 8 + i] = 0xF0;
  auto partial = exif_from_tiff_bytes(block, "partial.jpg");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->make);
  EXPECT_EQ(partial->orientation, 3);
  EXPECT_EQ(partial->iso, 640u);
}

TEST(ExifSummary, LightSourceTableAndWhiteBalanceTemperature) {
  // An empty second member means the code gives no temperature: unknown, reserved or without a
  // fixed colour.
  const std::pair<std::uint32_t, std::optional<std::uint32_t>> table[] = {
      {0, {}},     {1, 5500},  {2, 4000},  {3, 2850},  {4, 5500},  {5, {}},    {8, {}},    {9, 5500},
      {10, 6500},  {11, 7500}, {12, 6500}, {13, 5000}, {14, 4150}, {15, 3600}, {16, {}},   {17, 2856},
      {18, 4874},  {19, 6774}, {20, 5500}, {21, 6500}, {22, 7500}, {23, 5000}, {24, 3200}, {25, {}}, {255, {}}};
  for (auto [code, kelvin] : table) EXPECT_EQ(light_source_kelvin(code), kelvin) << code;

  // The fourth coefficient may be absent, but the second must be present and not zero. The same
  // numbers return in the RAW test below, which expects 8523 as well.
  EXPECT_EQ(kelvin_from_wb_coeffs({2.0f, 1.0f, 1.5f, std::nullopt}), 8523u);
  EXPECT_FALSE(kelvin_from_wb_coeffs({2.0f, 0.0f, 1.5f, 1.0f}));
  EXPECT_FALSE(kelvin_from_wb_coeffs({2.0f, std::nullopt, 1.5f, 1.0f}));
  EXPECT_FALSE(kelvin_from_wb_coeffs({1.0f, 100.0f, 1.0f, 1.0f}));  // far outside 1500..12000
}

TEST(ExifSummary, EveryContainerCarriesTheSameSummary) {
  TempDir dir;
  // This JPEG is the one source of metadata: each container below copies its tags or is converted
  // from it.
  const auto jpg = dir / "a.jpg";
  sh("convert -size 8x4 xc:blue " + quote(jpg));
  // The # after the tag name makes exiftool take 8 as the stored number rather than as a printed
  // description.
  sh("exiftool -q -overwrite_original -Orientation#=8 -DateTimeOriginal='2021:11:02 08:09:10' -Make=Nikon "
     "-ISO=800 " + quote(jpg));
  struct Row {
    std::string name;
    std::string make;
  };
  // In each command {0} stands for the file to make and {1} for the tagged JPEG. The last row is a
  // plain copy with an upper-case extension.
  const Row rows[] = {{"b.png", "convert -size 8x4 xc:blue {0} && exiftool -q -overwrite_original -tagsfromfile {1} -exif:all {0}"},
                      {"b.webp", "convert -size 8x4 xc:blue {0} && exiftool -q -overwrite_original -tagsfromfile {1} -exif:all {0}"},
                      {"b.tif", "convert -size 8x4 xc:blue {0} && exiftool -q -overwrite_original -tagsfromfile {1} -exif:all {0}"},
                      {"b.heic", "heif-enc -q 90 {1} -o {0}"},
                      {"b.JPG", "cp {1} {0}"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = dir / row.name;
    std::string cmd = row.make;
    for (std::string_view key : {"{0}", "{1}"}) {
      const std::string value = key == "{0}" ? quote(file) : quote(jpg);
      // Searches again from the start after each replacement, as a key can occur more than once; 3
      // is the length of "{0}". The loop ends because the quoted path does not contain the key.
      for (auto at = cmd.find(key); at != std::string::npos; at = cmd.find(key)) cmd.replace(at, 3, value);
    }
    sh(cmd);
    auto e = extract_exif_data(file);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->orientation, 8);
    EXPECT_EQ(e->make, "Nikon");
    EXPECT_EQ(e->iso, 800u);
    ASSERT_TRUE(e->date_time_original);
    EXPECT_EQ(format_rfc3339(*e->date_time_original, SecondsFormat::Secs, true), "2021-11-02T08:09:10Z");
  }
  // A PNG without EXIF, a missing file, a text file: no summary.
  sh("convert -size 4x4 xc:red " + quote(dir / "plain.png"));
  // The extension alone is not enough: text named .jpg must give no summary.
  test::write_bytes(dir / "notes.jpg", "hello");
  EXPECT_FALSE(extract_exif_data(dir / "plain.png"));
  EXPECT_FALSE(extract_exif_data(dir / "missing.jpg"));
  EXPECT_FALSE(extract_exif_data(dir / "notes.jpg"));
}

TEST(ExifSummary, RawFilesMergeTheDecoderWithStandardExif) {
  TempDir dir;
  const auto file = dir / "shot.dng";
  test::write_shot_dng(file);

  test::StdoutCapture capture;
  auto e = extract_exif_data(file);
  // Taken before the first ASSERT, which would otherwise leave the test with the capture still
  // open.
  const std::string trace = capture.take();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->orientation, 6);
  // Orientation 6 asks for a quarter turn, yet the sizes stay those of the stored frame, 64 by 48,
  // not swapped.
  EXPECT_EQ(e->image_width, 64u);
  EXPECT_EQ(e->image_height, 48u);
  EXPECT_EQ(e->iso, 320u);
  EXPECT_DOUBLE_EQ(*e->f_number, 2.8);
  ASSERT_TRUE(e->date_time_original);
  EXPECT_EQ(format_rfc3339(*e->date_time_original, SecondsFormat::Secs, true), "2022-07-08T09:10:11Z");
  ASSERT_TRUE(e->color_temperature_kelvin);  // from the as-shot white balance
  EXPECT_NE(trace.find("[Exif] Orientation EXIF standard trouvée: 6"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[Exif] Orientation finale: 6"), std::string::npos);
}

TEST(ExifSummary, RawWithoutOrientationTagKeepsTheDecodersValue) {
  TempDir dir;
  // A TIFF-shaped RAW whose EXIF has no Orientation tag, and a decoder that
  // reports orientation 8 and its own sizes and names.
  TiffBuilder t(true);
  // IFD0 holds only a maker name and the EXIF directory only ISO and exposure time. Each value
  // that also appears in the decoder's answer differs from it, so the source of every merged field
  // can be told.
  auto block = t.build({t.ascii(0x010F, "FromExif")}, {t.shrt(0x8827, 100), t.rational(0x829A, 1, 60)});
  const auto raw = dir / "shot.NEF";
  test::write_bytes(raw, std::string(block.begin(), block.end()));
  test::write_bytes(dir / "answer.json",
                    R"({"width":6000,"height":4000,"make":"Nikon","model":"Z 6","orientation":8,)"
                    R"("wb_coeffs":[2.0,1.0,1.5,null],"iso":200,"exposure_time":0.5,"f_number":4.0,)"
                    R"("focal_length":35.0,"date_time_original":"2020:01:02 03:04:05"})");
  // A shell script stands in for the decoder and prints the prepared answer whatever its arguments
  // are; it needs the execute bit to be started.
  const auto fake = dir / "ostrel-raw-decoder";
  test::write_bytes(fake, "#!/bin/sh\ncat " + quote(dir / "answer.json") + "\n");
  ::chmod(fake.c_str(), 0755);

  auto e = extract_exif_data_at(raw_sidecar::Location(fake), raw);
  ASSERT_TRUE(e);
  // Without an Orientation tag the decoder's 8 must survive and not be overwritten by the default
  // of 1.
  EXPECT_EQ(e->orientation, 8);
  // Names follow the opposite priority to ISO: the decoder's maker wins over "FromExif".
  EXPECT_EQ(e->make, "Nikon");
  EXPECT_EQ(e->model, "Z 6");
  EXPECT_EQ(e->image_width, 6000u);
  EXPECT_EQ(e->iso, 100u);                      // standard EXIF first
  EXPECT_DOUBLE_EQ(*e->exposure_time, 1.0 / 60);
  EXPECT_DOUBLE_EQ(*e->f_number, 4.0);           // then the decoder
  EXPECT_DOUBLE_EQ(*e->focal_length, 35.0);
  EXPECT_EQ(format_rfc3339(*e->date_time_original, SecondsFormat::Secs, true), "2020-01-02T03:04:05Z");
  EXPECT_EQ(e->color_temperature_kelvin, 8523u);

  // A decoder failure gives no summary, and the standard EXIF is not tried.
  auto failed = extract_exif_data_at(std::unexpected(std::string("absent")), raw);
  EXPECT_FALSE(failed);
}

TEST(ExifSummary, RawExtensions) {
  // The comparison ignores case and wants the complete extension after a dot, so "dng" alone and
  // "a.dngx" are refused, and so is TIFF.
  for (const char* yes : {"a.dng", "a.DNG", "b.Cr3", "c.3fr", "d.x3f", "e.raw"}) EXPECT_TRUE(is_raw_file(yes)) << yes;
  for (const char* no : {"a.tiff", "a.jpg", "dng", "a.", "a.dngx"}) EXPECT_FALSE(is_raw_file(no)) << no;
}

TEST(ExifJson, ReadingIsStrictWhereItMatters) {
  ExifData sample;
  sample.orientation = 3;
  sample.make = "Canon";
  sample.f_number = 2.8;
  // 1684332202 seconds after the epoch is 2023-05-17 14:03:22 UTC.
  sample.date_time_original = Instant(std::chrono::seconds(1684332202));
  const std::string text = exif_to_json(sample);
  auto back = exif_from_json(text);
  ASSERT_TRUE(back) << back.error();
  // Compares the whole structure, so fields left unset must come back unset too.
  EXPECT_EQ(*back, sample);

  struct Row {
    std::string json;
    std::string error;  // empty: reads
  };
  // Only orientation is required. A repeated known key is an error, a repeated unknown one is
  // ignored, and a number in quotes is refused. The array form is read by position and must hold a
  // value for every field.
  const Row rows[] = {
      {R"({"make":"x"})", "missing field `orientation`"},
      {R"({"orientation":1,"make":"a","make":"b"})", "duplicate field `make`"},
      {R"({"orientation":1,"unknown":5,"unknown":6})", ""},
      {R"({"orientation":"1"})", "invalid type"},
      {R"({"orientation":1,"dateTimeOriginal":"2023-05-17T16:03:22+02:00"})", ""},
      {R"([1,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])", ""},
      {R"([1,null])", "invalid length"},
  };
  for (const auto& row : rows) {
    auto r = exif_from_json(row.json);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.json << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << row.json;
      EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    }
  }
  // Index 4 is the row with the +02:00 offset, so new rows belong after it. 16:03:22 there is
  // 14:03:22 in UTC.
  auto offset = exif_from_json(rows[4].json);
  EXPECT_EQ(format_rfc3339(*offset->date_time_original, SecondsFormat::Secs, true), "2023-05-17T14:03:22Z");
}

}  // namespace
}  // namespace ostrel::imaging
