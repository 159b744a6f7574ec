// The PDF writer: text encoding, numbers, and whole documents read back by
// qpdf and poppler (structure, metadata, layers, texts, images).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/atomic_file.h"
#include "pdf/pdf_test_support.h"
#include "pdf/place.h"
#include "pdf/writer.h"

namespace ostrel::pdf {
namespace {

using namespace testing;

TEST(WinAnsi, EncodesTheCharactersOfTheDocuments) {
  struct Case {
    std::string in;
    // An escape followed by a letter from a to f must end its literal, as in "\xF3" "dz": a hex
    // escape takes every hex digit after it, so the d would be read as part of the number.
    std::string out;
  } cases[] = {
      {"Patient : Jean", "Patient : Jean"},
      {"APRÈS - Généré le", "APR\xC8S - G\xE9n\xE9r\xE9 le"},
      {"• ● € … œ Ÿ ’", "\x95 \x95 \x80 \x85 \x9C \x9F \x92"},
      {"Łódź Dvořák đ", "L\xF3" "dz Dvor\xE1k d"},  // base letters for what WinAnsi lacks
      {"ﬁn", "fin"},
      {"中文 😀", "?? ?"},
      {"a\tb\nc\x7F", "a b c "},
      {std::string("bad\xFF"), "bad?"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_win_ansi(c.in), c.out) << c.in;
}

TEST(PdfNumber, FourDecimalsAtMostWithoutTrailingZeros) {
  EXPECT_EQ(pdf_number(0), "0");
  EXPECT_EQ(pdf_number(12), "12");
  // A4 width in points: 210 mm * 72 / 25.4 = 595.2755905, rounded up at the fourth decimal.
  EXPECT_EQ(pdf_number(595.2755905), "595.2756");
  // Rounds to zero at four decimals and must lose its sign too, so the result is "0" and not "-0".
  EXPECT_EQ(pdf_number(-0.00001), "0");
  EXPECT_EQ(pdf_number(0.5), "0.5");
  // PDF syntax has no way to write NaN, so a plain zero keeps the file readable.
  EXPECT_EQ(pdf_number(std::numeric_limits<double>::quiet_NaN()), "0");
}

class Written : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(Written, TwoPagesWithTextLayersAndImagesReadBackEverywhere) {
  const std::string red = dir / "red.png";
  make_image(red, 300, 200, "xc:#ff0000");
  Document doc("Évolution — Jean (test)");
  const FontRef regular = doc.add_font(StandardFont::Helvetica);
  const FontRef bold = doc.add_font(StandardFont::HelveticaBold);
  Layer one = doc.add_page(kA4WidthMm, kA4HeightMm, "Évolution");
  // Parentheses delimit a PDF literal string and the backslash escapes in it. Reading this title
  // back unchanged shows that the writer escapes all three.
  one.text(bold, 20, 15, 277, "Titre (accentué) \\ é");
  one.text(regular, 12, 15, 267, "Patient : Zoé");
  // Left edge at 15 mm, lower edge at 183.25 mm, 85 mm wide. The height follows from the pixels,
  // 85 * 200 / 300 = 56.67 mm, so the image ends at x = 100 and y = 239.92. The colour samples
  // further down rely on these edges.
  ASSERT_TRUE(add_image_to_pdf(one, red, 15, 183.25f, 85).has_value());
  Layer two = doc.add_page(kA4WidthMm, kA4HeightMm, "Photos");
  two.text(regular, 8, 15, 18, "Généré le 01/02/2026 • fin");
  const std::string out = dir / "doc.pdf";
  ASSERT_TRUE(save_pdf(doc, out).has_value());

  auto check = qpdf_check(out);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("No syntax or stream encoding errors"), std::string::npos) << check.out;
  EXPECT_EQ(pdfinfo_field(out, "Pages"), "2");
  EXPECT_EQ(pdfinfo_field(out, "Title"), "Évolution — Jean (test)");
  EXPECT_NE(pdfinfo_field(out, "Page size").find("595.276 x 841.89"), std::string::npos);
  // One inner list per page: each page must show its own layer and not the other page's.
  EXPECT_EQ(page_layers(out), (std::vector<std::vector<std::string>>{{"Évolution"}, {"Photos"}}));
  EXPECT_NE(page_text(out, 1).find("Titre (accentué) \\ é"), std::string::npos) << page_text(out, 1);
  EXPECT_NE(page_text(out, 1).find("Patient : Zoé"), std::string::npos);
  EXPECT_NE(page_text(out, 2).find("Généré le 01/02/2026 • fin"), std::string::npos) << page_text(out, 2);

  // Fonts: the two standard fonts, not embedded, WinAnsi.
  auto fonts = run("pdffonts " + quote(out));
  EXPECT_NE(fonts.out.find("Helvetica-Bold"), std::string::npos) << fonts.out;
  EXPECT_NE(fonts.out.find("WinAnsi"), std::string::npos) << fonts.out;

  // Positions: baselines where they were asked for (boxes include descent).
  const auto all = words(out);
  const Word* title = find_word(all, "Titre", 1);
  ASSERT_NE(title, nullptr);
  EXPECT_NEAR(title->x_min, 15, 0.3);
  // Heights count from the bottom of the page. The tolerance follows the font size because the box
  // reaches below the baseline by the descent: 2.5 mm for 20 pt here, 1 mm for the 8 pt footer.
  EXPECT_NEAR(title->y_min, 277, 2.5);
  const Word* footer = find_word(all, "Généré", 2);
  ASSERT_NE(footer, nullptr);
  EXPECT_NEAR(footer->y_min, 18, 1.0);

  // The image: full pixel size, 85 mm wide (300 px over 3.346 in: 90 ppi).
  const auto images = listed_images(out);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].page, 1);
  EXPECT_EQ(images[0].width, 300u);
  EXPECT_EQ(images[0].height, 200u);
  EXPECT_NEAR(images[0].x_ppi, 90, 1);
  // At 50 dpi a pixel covers about 0.5 mm, so each sample below stays more than a pixel away from
  // the image edge it tests.
  const auto page = render_page(out, 1, 50);
  const Rgb inside = pixel_at_mm(page, 50, 16, 184.5);
  EXPECT_GT(inside.r, 200);
  // White paper is high in red as well; only the green channel tells the image from the page.
  EXPECT_LT(inside.g, 60);
  // 239.25 mm is just under the top edge at 239.92, and 99 mm just left of the right edge at 100.
  // A wrong aspect ratio or width would put white here.
  const Rgb top_inside = pixel_at_mm(page, 50, 99, 183.25 + 56.0);
  EXPECT_GT(top_inside.r, 200);
  EXPECT_LT(top_inside.g, 60);
  const Rgb right_outside = pixel_at_mm(page, 50, 101.5, 200);
  EXPECT_GT(right_outside.g, 200);
  const Rgb above = pixel_at_mm(page, 50, 50, 183.25 + 58.0);
  EXPECT_GT(above.g, 200);
}

// Covers an empty title, a font that no text uses and a page without any drawing.
TEST_F(Written, AnEmptyDocumentPageIsStillAValidFile) {
  Document doc("");
  doc.add_font(StandardFont::Helvetica);
  doc.add_page(kA4WidthMm, kA4HeightMm, "Grille");
  const std::string out = dir / "empty.pdf";
  ASSERT_TRUE(save_pdf(doc, out).has_value());
  EXPECT_EQ(qpdf_check(out).status, 0) << qpdf_check(out).out;
  EXPECT_EQ(pdfinfo_field(out, "Pages"), "1");
}

}  // namespace
}  // namespace ostrel::pdf

namespace ostrel::pdf {
namespace {

using namespace testing;

class Saving : public ::testing::Test {
 protected:
  TempDir dir;
  Document doc{"t"};
  void SetUp() override {
    // The layer is a local handle, yet its text must end up in the document: a later test looks
    // for "nouveau" in the saved file.
    Layer l = doc.add_page(kA4WidthMm, kA4HeightMm, "Page 1");
    l.text(doc.add_font(StandardFont::Helvetica), 10, 15, 250, "nouveau");
  }
};

TEST_F(Saving, TheFolderIsNeverCreatedAndErrorsNameTheSystemReason) {
  const std::string missing = dir / "absent/out.pdf";
  auto r = save_pdf(doc, missing);
  ASSERT_FALSE(r.has_value());
  // The message is a fixed prefix, then the system's text and its errno value. The three cases
  // here give 2, 21 and 20.
  EXPECT_EQ(r.error(), "Erreur création fichier: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));

  std::filesystem::create_directories(dir / "a-folder.pdf");
  r = save_pdf(doc, dir / "a-folder.pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur création fichier: Is a directory (os error 21)");

  { std::ofstream(dir / "file") << "x"; }
  // "file" is a regular file used as a folder, which the system reports differently from a missing
  // one.
  r = save_pdf(doc, dir / "file/out.pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur création fichier: Not a directory (os error 20)");
}

TEST_F(Saving, AReadOnlyFolderIsRefusedAndLeftEmpty) {
  // Permission bits do not stop root, so the save would succeed and the test would mean nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const auto ro = dir.path() / "ro";
  std::filesystem::create_directories(ro);
  // Read and execute let the owner list and enter the folder but not create an entry in it.
  std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto r = save_pdf(doc, (ro / "out.pdf").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur création fichier: Permission denied (os error 13)");
  std::filesystem::permissions(ro, std::filesystem::perms::owner_all);
  // Also shows that no temporary file stayed behind after the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(ro));
}

TEST_F(Saving, AnExistingFileIsReplacedWholeAndNoTemporaryIsLeft) {
  const std::string out = dir / "out.pdf";
  { std::ofstream(out) << "ancien contenu bien plus long que rien"; }
  ::chmod(out.c_str(), 0600);
  ASSERT_TRUE(save_pdf(doc, out).has_value());
  EXPECT_EQ(qpdf_check(out).status, 0);
  EXPECT_NE(page_text(out).find("nouveau"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // 0600 is narrower than what a usual mask gives a new file, so a save that lost the old mode
  // would show here. The 0777 mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its permissions
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // A leftover temporary beside the target would make this 2.
  EXPECT_EQ(files, 1);
}

TEST_F(Saving, ANewFileIsReadableAndWritableByAllAsTheMaskAllows) {
  // The mask belongs to the whole process, so it is put back right after the save, before an
  // assertion can leave the test early.
  const mode_t old = ::umask(027);
  const std::string out = dir / "new.pdf";
  auto r = save_pdf(doc, out);
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // 0666 with the bits of 027 removed: the group loses write, others lose everything, which leaves
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace ostrel::pdf
