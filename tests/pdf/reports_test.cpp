// The three reports: frame, contents and positions read back by poppler,
// grid layouts, session lines, unreadable photos and the output file.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/catalog_test_support.h"
#include "pdf/pdf_test_support.h"
#include "pdf/reports.h"

namespace ostrel::pdf {
namespace {

using namespace testing;

// The photos cover JPEG and PNG, and both proportions: red and green are 4:3, tall is 3:4. Colours
// are compared with near_colour, since JPEG does not keep them exactly.
class Reports : public ::testing::Test {
 protected:
  TempDir dir;
  std::string red, green, tall;

  void SetUp() override {
    red = dir / "red.jpg";
    green = dir / "green.png";
    tall = dir / "tall.png";
    make_image(red, 400, 300, "xc:#ff0000");
    make_image(green, 400, 300, "xc:#00ff00");
    make_image(tall, 300, 400, "xc:#0000ff");
  }

  // Members are set by position: title, patient, date, practitioner, output path. The practitioner
  // is empty by default and the tests that need one fill it in. Every report of a test goes to the
  // same report.pdf.
  PdfExportConfig config(std::string title = "Suivi orthodontique") {
    return PdfExportConfig{std::move(title), "Zoé Martin", "16/12/2026", std::nullopt, dir / "report.pdf"};
  }

  void check(const std::string& pdf, int pages) {
    auto c = qpdf_check(pdf);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(pdfinfo_field(pdf, "Pages"), std::to_string(pages));
  }

  // Give a page when the word may stand on several, as the footer does in a two-page report. A
  // word not found ends this helper but not the test, so the other positions are still checked.
  static void expect_at(const std::vector<Word>& w, const std::string& word, double x, double y, int page = 0) {
    const Word* found = find_word(w, word, page);
    ASSERT_NE(found, nullptr) << word;
    EXPECT_NEAR(found->x_min, x, 0.5) << word;
    EXPECT_NEAR(found->y_min, y, 1.8) << word;
  }
};

TEST_F(Reports, ComparisonDrawsTheFramePhotosAndCaptions) {
  auto cfg = config();
  cfg.practitioner_name = "Dr Durand";
  auto r = export_comparison(cfg, {red, green, "01/2025", "06/2026", "Sourire"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, cfg.output_path);
  check(*r, 1);
  EXPECT_EQ(pdfinfo_field(*r, "Title"), "Suivi orthodontique");
  EXPECT_EQ(page_layers(*r), (std::vector<std::vector<std::string>>{{"Comparaison"}}));
  const auto w = words(*r);
  expect_at(w, "Suivi", 15, 277);
  expect_at(w, "Patient", 15, 267);
  expect_at(w, "Praticien", 15, 260);
  expect_at(w, "Comparaison", 15, 242);
  // Captions stand 6 mm under the photos, whose lower edge is at 168.25. Both sides share that
  // edge whatever the height of the photo.
  expect_at(w, "AVANT", 15, 162.25);
  expect_at(w, "APRÈS", 110, 162.25);
  expect_at(w, "Généré", 15, 18);
  const std::string text = page_text(*r);
  for (const char* t : {"Patient : Zoé Martin", "Praticien : Dr Durand", "Comparaison : Sourire", "AVANT - 01/2025",
                        "APRÈS - 06/2026", "Généré le 16/12/2026 - Créé avec Ostrel"})
    EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
  const auto page = render_page(*r, 1, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 57, 200), 255, 0, 0));   // 85 × 63.75 from (15, 168.25)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 152, 200), 0, 255, 0));  // from (110, 168.25)
  // A 4:3 photo 85 mm wide is 63.75 mm high and ends at 168.25 + 63.75 = 232, so 233.5 is still
  // white.
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 57, 233.5), 255, 255, 255));

  // Without a practitioner the whole line goes, but an empty comparison label keeps its
  // "Comparaison :" heading.
  cfg.practitioner_name.reset();
  r = export_comparison(cfg, {red, tall, "a", "b", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(page_text(*r).find("Praticien"), std::string::npos);
  EXPECT_NE(page_text(*r).find("Comparaison :"), std::string::npos);
  // A portrait photo rises above the label line (113.33 mm tall).
  EXPECT_TRUE(near_colour(pixel_at_mm(render_page(*r, 1, 40), 40, 152, 270), 0, 0, 255));
}

TEST_F(Reports, GridLayoutsPlaceTheirCellsAndCaptions) {
  // One row per layout, with corners in millimetres. The name gives columns, then rows: 2x3 places
  // six photos in two columns. Names are matched exactly, so "2X2" falls back to the 2x2 grid just
  // as the unknown "4x4" does.
  struct Case {
    std::string layout;
    std::size_t placed;
    std::vector<std::pair<double, double>> corners;  // of the first, second and last placed photos
  } cases[] = {
      {"2x2", 4, {{15, 141}, {107.5, 141}, {107.5, 22}}},
      {"3x3", 9, {{15, 178}, {76.6667, 178}, {138.3333, 14}}},
      {"1x4", 4, {{15, 196.5}, {15, 133}, {15, 6}}},
      {"2x3", 6, {{15, 178}, {107.5, 178}, {107.5, 14}}},
      {"2X2", 4, {{15, 141}, {107.5, 141}, {107.5, 22}}},
      {"4x4", 4, {{15, 141}, {107.5, 141}, {107.5, 22}}},
  };
  std::vector<GridPhoto> photos;
  for (int i = 0; i < 10; ++i) {
    const std::string p = dir / ("g" + std::to_string(i) + ".png");
    // Ten times wider than high, and coloured by rank, so that the probes below can tell the first
    // and second photos from the rest.
    make_image(p, 200, 20, i == 0 ? "xc:#ff0000" : i == 1 ? "xc:#00ff00" : "xc:#0000ff");
    // Odd photos have a label and even ones do not, which tests both captions: "L1 - D1" and "D0"
    // alone.
    photos.push_back({p, "D" + std::to_string(i), i % 2 ? std::optional<std::string>("L" + std::to_string(i))
                                                       : std::nullopt});
  }
  for (const auto& c : cases) {
    auto r = export_grid(config(), photos, c.layout);
    ASSERT_TRUE(r.has_value()) << r.error();
    check(*r, 1);
    EXPECT_EQ(page_layers(*r).at(0), std::vector<std::string>{"Grille"});
    EXPECT_EQ(listed_images(*r).size(), c.placed) << c.layout;
    const auto w = words(*r);
    expect_at(w, "D0", c.corners[0].first, c.corners[0].second - 5);
    expect_at(w, "L1", c.corners[1].first, c.corners[1].second - 5);
    // The caption starts with the label if there is one, so the word to look for depends on the
    // index: four photos end with L3, nine with D8, six with L5.
    const std::string last = (c.placed - 1) % 2 ? "L" + std::to_string(c.placed - 1) : "D" + std::to_string(c.placed - 1);
    expect_at(w, last, c.corners[2].first, c.corners[2].second - 5);
    // Ten photos exceed the largest grid, so every layout leaves some out; the first of those must
    // not appear.
    EXPECT_EQ(find_word(w, "D" + std::to_string(c.placed)), nullptr) << c.layout;
    EXPECT_NE(page_text(*r).find("L1 - D1"), std::string::npos);
    const auto page = render_page(*r, 1, 40);
    EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, c.corners[0].first + 3, c.corners[0].second + 0.8), 255, 0, 0)) << c.layout;
    EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, c.corners[1].first + 3, c.corners[1].second + 0.8), 0, 255, 0)) << c.layout;
  }
  auto r = export_grid(config(), {}, "3x3");
  ASSERT_TRUE(r.has_value());
  check(*r, 1);
  EXPECT_TRUE(listed_images(*r).empty());
  EXPECT_NE(page_text(*r).find("Généré le"), std::string::npos);
}

TEST_F(Reports, EvolutionListsSessionsAndAddsAPhotoPage) {
  std::vector<SessionSummary> sessions;
  // The descriptions cover three cases: S0 has an empty one, S1 a text, the others none. Counts
  // are 3 except for S2, so the total is 19 × 3 + 1 = 58.
  for (int i = 0; i < 20; ++i)
    sessions.push_back({"S" + std::to_string(i), i == 0 ? std::optional<std::string>("") :
                                                 i == 1 ? std::optional<std::string>("Pose de l'appareil")
                                                        : std::nullopt,
                        i == 2 ? 1 : 3});
  std::vector<GridPhoto> photos(10, GridPhoto{green, "x", std::nullopt});
  photos[0].path = red;
  photos[9].path = dir / "absent.png";  // the tenth is never drawn nor read
  auto r = export_evolution(config(), sessions, photos);
  ASSERT_TRUE(r.has_value()) << r.error();
  check(*r, 2);
  EXPECT_EQ(page_layers(*r), (std::vector<std::vector<std::string>>{{"Évolution"}, {"Photos"}}));
  // An empty description still prints its dash after the count, while an absent one ends the line
  // there. The totals cover all 20 sessions, though the list stops after fifteen.
  const std::string p1 = page_text(*r, 1);
  for (const char* t : {"Rapport d'évolution", "Nombre de séances : 20", "Total de photos : 58",
                        "Historique des séances", "• S0 - 3 photos -\n", "• S1 - 3 photos - Pose de l'appareil",
                        "• S2 - 1 photos\n", "• S14 - 3 photos"})
    EXPECT_NE(p1.find(t), std::string::npos) << t << "\n" << p1;
  EXPECT_EQ(p1.find("S15"), std::string::npos);
  const auto w = words(*r);
  expect_at(w, "S0", 22.5, 196, 1);
  // Lines are 6 mm apart: S14 is 14 lines under S0, and 196 - 14 × 6 = 112.
  expect_at(w, "S14", 22.5, 112, 1);
  expect_at(w, "Galerie", 15, 267, 2);
  expect_at(w, "Généré", 15, 18, 2);
  EXPECT_EQ(listed_images(*r).size(), 9u);
  EXPECT_EQ(distinct_images(*r), 2u);  // two distinct files over nine cells
  const auto page = render_page(*r, 2, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 17, 182), 255, 0, 0));     // (15, 179.67)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 141, 11), 0, 255, 0));     // ninth at (138.33, 9)

  // Without photos there is no second page.
  r = export_evolution(config(), {}, {});
  ASSERT_TRUE(r.has_value());
  check(*r, 1);
  EXPECT_NE(page_text(*r).find("Nombre de séances : 0"), std::string::npos);
  EXPECT_NE(page_text(*r).find("Total de photos : 0"), std::string::npos);
}

// A photo that cannot be read (missing, damaged, unknown format) is left
// out with its caption, the others keep their own places, the report is
// written and succeeds, and the log names every photo left out.
TEST_F(Reports, AnUnreadablePhotoIsLeftOutWithItsCaptionAndNamedInTheLog) {
  // Three ways to fail: no file, a PNG name on other content, and an extension that is not an
  // image.
  const std::string missing = dir / "perdue.jpg";
  const std::string damaged = dir / "abimee.png";
  const std::string unknown = dir / "notes.txt";
  { std::ofstream(damaged) << "pas un png"; }
  { std::ofstream(unknown) << "texte"; }
  // The report path already holds a text file, so success here also means that it was replaced.
  auto cfg = config();
  { std::ofstream(cfg.output_path) << "ancien"; }
  catalog::testing::LogCapture logs;

  // The photo on the right is missing, so its caption goes with it, while the left side keeps its
  // usual place.
  auto r = export_comparison(cfg, {red, missing, "01/2025", "06/2026", "Sourire"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, cfg.output_path);
  check(*r, 1);
  std::string text = page_text(*r);
  EXPECT_NE(text.find("AVANT - 01/2025"), std::string::npos) << text;
  EXPECT_EQ(text.find("APRÈS"), std::string::npos) << text;
  EXPECT_EQ(listed_images(*r).size(), 1u);
  EXPECT_TRUE(near_colour(pixel_at_mm(render_page(*r, 1, 40), 40, 57, 200), 255, 0, 0));
  EXPECT_TRUE(logs.contains("[PDF] rapport PDF : photo laissée de côté — Photo illisible : " + missing +
                            " — Erreur chargement image: No such file or directory (os error 2)"));

  // The grid: the third photo keeps the third cell, the second has no caption.
  r = export_grid(cfg, {{red, "a", std::string("Face")}, {damaged, "b", std::string("Profil")}, {green, "c", std::nullopt}},
                  "2x2");
  ASSERT_TRUE(r.has_value()) << r.error();
  check(*r, 1);
  text = page_text(*r);
  EXPECT_NE(text.find("Face - a"), std::string::npos) << text;
  EXPECT_EQ(text.find("Profil"), std::string::npos) << text;
  // The third cell has its corner at (15, 22), in the first column and on the row of the fourth,
  // and 22 - 5 = 17. Had the photos closed up, the caption would be in the second cell.
  expect_at(words(*r), "c", 15, 17);  // third cell: first column, second row, caption 5 mm under y = 30
  EXPECT_EQ(listed_images(*r).size(), 2u);
  EXPECT_TRUE(logs.contains("Photo illisible : " + damaged));

  // The evolution: the photo page keeps its cells, the unreadable one empty.
  r = export_evolution(cfg, {}, {{unknown, "a", std::nullopt}, {green, "b", std::nullopt}});
  ASSERT_TRUE(r.has_value()) << r.error();
  check(*r, 2);
  EXPECT_EQ(listed_images(*r).size(), 1u);
  const auto page = render_page(*r, 2, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 40, 200), 255, 255, 255));  // first cell empty
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 100, 200), 0, 255, 0));     // second at (76.67, 179.67)
  EXPECT_TRUE(logs.contains("Photo illisible : " + unknown));

  // Every photo unreadable: the frame alone, still a success.
  r = export_grid(cfg, {{missing, "a", std::nullopt}, {damaged, "b", std::nullopt}}, "3x3");
  ASSERT_TRUE(r.has_value()) << r.error();
  check(*r, 1);
  EXPECT_TRUE(listed_images(*r).empty());
  for (const char* t : {"Suivi orthodontique", "Patient : Zoé Martin", "Généré le 16/12/2026"})
    EXPECT_NE(page_text(*r).find(t), std::string::npos) << t;

  // A folder that does not exist is an error, unlike an unreadable photo: without an output file
  // there is no report to return.
  cfg.output_path = dir / "absent/r.pdf";
  r = export_grid(cfg, {}, "2x2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur création fichier: No such file or directory (os error 2)");
}

TEST_F(Reports, ALongTitleRunsOnAndAnExistingFileIsReplaced) {
  // Too long for one line of the page. It must not make the export fail, and the document's Title
  // field must hold it in full.
  auto cfg = config(std::string(30, 'T') + " titre très long qui dépasse la largeur de la page A4 portrait");
  { std::ofstream(cfg.output_path) << "ancien"; }
  auto r = export_grid(cfg, {{red, "d", std::nullopt}}, "2x2");
  ASSERT_TRUE(r.has_value());
  check(*r, 1);
  EXPECT_EQ(pdfinfo_field(*r, "Title"), cfg.title);
}

}  // namespace
}  // namespace ostrel::pdf
