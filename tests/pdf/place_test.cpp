// Placing photo files: decoding by extension, RGB conversion, sizes and the
// errors of unreadable files; the per-document store that decodes each file
// once.
#include <gtest/gtest.h>

#include <fstream>

#include "pdf/pdf_test_support.h"
#include "pdf/place.h"
#include "pdf/writer.h"

namespace ostrel::pdf {
namespace {

using namespace testing;

// Places photos in one-page documents, then reads the written file back with outside tools, so the
// checks do not rely on the writer's own view of it.
class Placing : public ::testing::Test {
 protected:
  TempDir dir;

  // The pixels of the one image of a written file, as pdfimages extracts them.
  imaging::Image extracted(const std::string& pdf) {
    // pdfimages numbers its output files from 000, so the first image of the file is always
    // x-000.png, and each call overwrites the one before.
    const std::string prefix = dir / "x";
    auto r = run("pdfimages -png " + quote(pdf) + " " + quote(prefix));
    // The helpers return values, and gtest's ASSERT macros work only in void functions; hence
    // EXPECT and an empty image on failure.
    EXPECT_EQ(r.status, 0) << r.out;
    auto img = imaging::decode_source_rgb(prefix + "-000.png", nullptr, false);
    EXPECT_TRUE(img.has_value());
    return img ? *img : imaging::Image{};
  }

  // Every call writes the same one.pdf, so a test must finish reading one result before asking for
  // the next.
  std::string one_image_pdf(const std::string& image, float width = 85) {
    Document doc("t");
    Layer l = doc.add_page(kA4WidthMm, kA4HeightMm, "Page 1");
    // The position is the image's lower-left corner in millimetres; the height is not given and
    // follows from the width.
    auto placed = add_image_to_pdf(l, image, 15, 183.25f, width);
    EXPECT_TRUE(placed.has_value()) << (placed ? "" : placed.error());
    const std::string out = dir / "one.pdf";
    EXPECT_TRUE(save_pdf(doc, out).has_value());
    EXPECT_EQ(qpdf_check(out).status, 0);
    return out;
  }
};

TEST_F(Placing, SizesFollowTheWidthAndTheAspectRatio) {
  // Heights come from the pixel ratio: 1500x1000 at 85 mm wide is 56.67 mm high, so its top is at
  // 239.92. The portrait image is 127.5 mm high and ends at 310.75, above the top of an A4 page.
  struct Case {
    unsigned w, h;
    float width_mm;
    double top_mm;  // 183.25 + drawn height
  } cases[] = {{1500, 1000, 85, 239.91667}, {1000, 1500, 85, 310.75}, {600, 600, 56.666668f, 239.916668}};
  for (const auto& c : cases) {
    const std::string img = dir / "p.jpg";
    make_image(img, c.w, c.h, "xc:blue");
    const std::string out = one_image_pdf(img, c.width_mm);
    const auto listed = listed_images(out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].width, c.w);
    EXPECT_EQ(listed[0].height, c.h);
    // Pixels per inch of drawn width: 1500 pixels over 85 mm is about 448. An equal vertical value
    // on the next line means the image is not stretched.
    EXPECT_NEAR(listed[0].x_ppi, c.w / (c.width_mm / 25.4), 1.0);
    EXPECT_NEAR(listed[0].y_ppi, listed[0].x_ppi, 1.0);
    const auto page = render_page(out, 1, 40);
    // A point 1.5 mm inside the upper right corner, more than two pixels at 40 dpi. The limit of
    // 296 keeps it on the page for the portrait image.
    EXPECT_GT(pixel_at_mm(page, 40, 15 + c.width_mm - 1.5, std::min(c.top_mm, 296.0) - 1.5).b, 200) << c.w;
    // The red channel tells the white page (255) from the blue image (0).
    EXPECT_GT(pixel_at_mm(page, 40, 15 + c.width_mm + 2, 200).r, 200) << c.w;  // white beside it
    // The portrait image leaves no page above it to look at.
    if (c.top_mm < 290) {
      EXPECT_GT(pixel_at_mm(page, 40, 30, c.top_mm + 2).r, 200) << c.w;
    }
  }
}

TEST_F(Placing, PixelsAreEmbeddedAsEightBitRgb) {
  // Alpha dropped without blending: a transparent pixel shows its stored colour.
  const std::string alpha = dir / "alpha.png";
  // Colour type 6 forces RGBA, so the file really stores a colour behind its zero alpha.
  ASSERT_EQ(run("convert -size 4x2 xc:'rgba(10,200,30,0)' -define png:color-type=6 " + quote(alpha)).status, 0);
  auto img = extracted(one_image_pdf(alpha));
  ASSERT_EQ(img.width, 4u);
  EXPECT_EQ(img.pixels[0], 10);
  EXPECT_EQ(img.pixels[1], 200);
  EXPECT_EQ(img.pixels[2], 30);

  // Grey repeated on the three channels; 16-bit samples reduced to 8 bits.
  const std::string grey = dir / "grey16.png";
  ASSERT_EQ(run("convert -size 3x3 xc:'gray(50%)' -depth 16 -define png:color-type=0 " + quote(grey)).status, 0);
  img = extracted(one_image_pdf(grey));
  // Three by three pixels with three channels each: the grey file has already become RGB.
  ASSERT_EQ(img.pixels.size(), 27u);
  // Half of the 16-bit range is 128 in eight bits; the margin of 1 allows for rounding.
  EXPECT_NEAR(img.pixels[0], 128, 1);
  EXPECT_EQ(img.pixels[0], img.pixels[1]);
  EXPECT_EQ(img.pixels[1], img.pixels[2]);

  // Other formats of the decoder: TIFF, WebP, GIF, BMP.
  // HEIF through libheif (heif-enc makes it from a JPEG).
  make_image(dir / "src.jpg", 64, 48, "xc:#00ff00");
  ASSERT_EQ(run("heif-enc -q 90 -o " + quote(dir / "c.heic") + " " + quote(dir / "src.jpg")).status, 0);
  for (const char* ext : {"tif", "webp", "gif", "bmp", "heic"}) {
    const std::string path = dir / (std::string("c.") + ext);
    // The HEIF file already exists, made from the 64x48 JPEG; this is why its expected width
    // differs from the 8 of the others.
    if (std::string(ext) != "heic") make_image(path, 8, 6, "xc:#00ff00");
    img = extracted(one_image_pdf(path));
    EXPECT_EQ(img.width, std::string(ext) == "heic" ? 64u : 8u) << ext;
    // Limits instead of exact values, since some of these formats lose precision when compressed.
    EXPECT_GT(img.pixels[1], 240) << ext;
    EXPECT_LT(img.pixels[0], 15) << ext;
  }
}

TEST_F(Placing, ColourJpegFilesAreEmbeddedAsStoredOthersAsZlibRows) {
  // The encoding reported by pdfimages tells the two paths apart: "jpeg" means the file's own data
  // was embedded, "image" that decoded rows were. Grey and CMYK files take the second path
  // although they are JPEG.
  struct Case {
    std::string name;
    std::string make;  // ImageMagick options before the output
    std::string encoding;
  } cases[] = {
      {"colour.jpg", "-size 64x48 gradient:red-blue -quality 90", "jpeg"},
      {"progressive.jpeg", "-size 64x48 gradient:green-yellow -interlace JPEG", "jpeg"},
      {"grey.jpg", "-size 64x48 gradient:white-black -colorspace Gray", "image"},
      {"cmyk.jpg", "-size 64x48 gradient:red-blue -colorspace CMYK", "image"},
      {"photo.png", "-size 64x48 gradient:red-blue", "image"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    ASSERT_EQ(run("convert " + c.make + " " + quote(path)).status, 0);
    const std::string out = one_image_pdf(path);
    const auto listed = listed_images(out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].encoding, c.encoding) << c.name;
    // The reader gets the pixels the application's decoder gives.
    auto mine = imaging::decode_source_rgb(path, nullptr, false);
    ASSERT_TRUE(mine.has_value());
    const auto theirs = extracted(out);
    ASSERT_EQ(theirs.pixels.size(), mine->pixels.size()) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < theirs.pixels.size(); ++i)
      worst = std::max(worst, std::abs(int{theirs.pixels[i]} - int{mine->pixels[i]}));
    // Two JPEG decoders may round differently, so a difference of up to 3 is accepted for embedded
    // files. Rows packed with zlib lose nothing and must match exactly.
    EXPECT_LE(worst, c.encoding == "jpeg" ? 3 : 0) << c.name;
    // Without this, a failed extraction in the next round would read the previous picture.
    std::filesystem::remove(dir / "x-000.png");
  }
}

TEST_F(Placing, UnreadableFilesAnswerTheLoadingErrorAndDrawNothing) {
  // JPEG bytes under a .png name: the decoder is chosen by the extension, so the PNG decoder is
  // the one that complains.
  const std::string jpeg_as_png = dir / "photo.png";
  make_image(dir / "photo.jpg", 20, 10);
  std::filesystem::copy_file(dir / "photo.jpg", jpeg_as_png);
  { std::ofstream(dir / "damaged.jpg") << "\xFF\xD8\xFF\xE0 pas une image"; }
  make_image(dir / "ok.jpg", 20, 10);
  { std::ofstream(dir / "notes.txt") << "texte"; }
  // Only the start of each message is compared, which leaves the decoder's own details free to
  // vary.
  struct Case {
    std::string path;
    std::string error_start;
  } cases[] = {
      {jpeg_as_png, "Erreur chargement image: PNG"},
      {dir / "absent.jpg", "Erreur chargement image: No such file or directory (os error 2)"},
      {dir / "damaged.jpg", "Erreur chargement image: "},
      {dir / "notes.txt", "Erreur chargement image: Format d'image non pris en charge"},
  };
  for (const auto& c : cases) {
    Document doc("t");
    Layer l = doc.add_page(kA4WidthMm, kA4HeightMm, "Page 1");
    auto r = add_image_to_pdf(l, c.path, 15, 15, 50);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    // A failed load must not leave an image object behind in the document.
    EXPECT_EQ(doc.image_count(), 0u);
  }
}

TEST_F(Placing, TheStoreDecodesEachFileOnceAndKeepsListOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir / ("p" + std::to_string(i) + ".png"));
    make_image(paths.back(), 10 + i, 5);
  }
  // The list now holds eight entries: six files, a repeat of the first and one that does not
  // exist.
  paths.push_back(paths[0]);
  paths.push_back(dir / "absent.png");
  Document doc("t");
  ImageStore store(doc);
  store.prefetch(paths, 3);
  // The repeat shares the first file's image and the absent file adds none.
  EXPECT_EQ(doc.image_count(), 6u);
  for (int i = 0; i < 6; ++i) {
    auto ref = store.get(paths[i]);
    ASSERT_TRUE(ref.has_value());
    // The index must equal the position in the list. The widths 10 to 15 differ for each file, so
    // the next check shows that the index also leads to the right picture.
    EXPECT_EQ(ref->index, static_cast<std::size_t>(i));
    EXPECT_EQ(doc.image(*ref).width, 10u + i);
  }
  // A failure during the prefetch does not stop the other files; its error is answered when that
  // file is asked for.
  auto missing = store.get(dir / "absent.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(unreadable_photo(dir / "absent.png", missing.error()),
            "Photo illisible : " + (dir / "absent.png").string() +
                " — Erreur chargement image: No such file or directory (os error 2)");
  // A file asked for later is decoded then.
  make_image(dir / "late.png", 3, 3);
  ASSERT_TRUE(store.get(dir / "late.png").has_value());
  // Six from the prefetch and the late one.
  EXPECT_EQ(doc.image_count(), 7u);
}

}  // namespace
}  // namespace ostrel::pdf

namespace ostrel::pdf {
namespace {

// Builds a JPEG segment: 0xFF, the marker, a big-endian length, then the payload. The length
// counts its own two bytes but not the marker, so a payload of 15 bytes is written as 17, or 00
// 11.
std::string segment(unsigned char marker, const std::string& payload) {
  const std::size_t n = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
         payload;
}

// The payload of a frame header, with the height before the width as in JPEG: 480 by 640 gives 01
// E0 02 80. Each component adds three filler bytes, so three components make 15 bytes.
std::string frame(unsigned char precision, unsigned h, unsigned w, unsigned char comps) {
  return std::string{static_cast<char>(precision), static_cast<char>(h >> 8), static_cast<char>(h & 0xFF),
                     static_cast<char>(w >> 8),    static_cast<char>(w & 0xFF), static_cast<char>(comps)} +
         std::string(3 * comps, '\x11');
}

TEST(JpegFrame, OnlyPlainHuffmanFramesOfEightBitsPassAndNoHeaderIsOverread) {
  const std::string soi = "\xFF\xD8";
  const std::string app0 = segment(0xE0, "JFIF\0\x01\x02");
  // The sizes matter only for accepted rows. The second row has the largest width that 16 bits can
  // hold. In the row with the length past the end, 64 bytes are announced where 17 follow,
  // counting the length itself.
  struct Case {
    std::string bytes;
    bool plain;
    unsigned width, height, components;
  } cases[] = {
      {soi + app0 + segment(0xC0, frame(8, 480, 640, 3)), true, 640, 480, 3},
      {soi + segment(0xC2, frame(8, 2, 65535, 1)), true, 65535, 2, 1},
      {soi + "\xFF\xFF" + segment(0xC1, frame(8, 10, 20, 3)), true, 20, 10, 3},  // fill byte
      {soi + segment(0xC0, frame(12, 10, 20, 3)), false, 0, 0, 0},              // 12-bit samples
      {soi + segment(0xC3, frame(8, 10, 20, 3)), false, 0, 0, 0},               // lossless
      {soi + segment(0xC9, frame(8, 10, 20, 3)), false, 0, 0, 0},               // arithmetic coding
      {soi + segment(0xDA, "\x01\x01\x00\x00\x3F\x00"), false, 0, 0, 0},        // scan before any frame
      {soi + segment(0xC0, "\x08\x00"), false, 0, 0, 0},                         // short frame header
      {soi + std::string("\xFF\xC0\x00\x40", 4) + frame(8, 1, 1, 3), false, 0, 0, 0},  // length past the end
      {soi + std::string("\xFF\xE0\x00\x01", 4) + "xxxx", false, 0, 0, 0},       // length below 2
      {soi + "\x00\x00\x00\x00", false, 0, 0, 0},                                 // no marker
      {"\x89PNG\r\n\x1A\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {soi, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto f = plain_jpeg_frame(c.bytes);
    ASSERT_EQ(f.has_value(), c.plain) << testing::quote(c.bytes);
    // A refused header has no sizes to compare.
    if (!f) continue;
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    EXPECT_EQ(f->components, c.components);
  }
  // Every cut of a real header is refused or read without reading past it.
  const std::string whole = cases[0].bytes;
  // The full header is left out of the loop, since it is accepted. Even the longest cut, which
  // lacks a single filler byte, must be refused because the announced length then exceeds what is
  // there.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::string cut = whole.substr(0, n);
    EXPECT_FALSE(plain_jpeg_frame(cut).has_value()) << n;
  }
}

}  // namespace
}  // namespace ostrel::pdf
