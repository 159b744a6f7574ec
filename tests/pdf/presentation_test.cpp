// The patient presentation: layout choice, the six layouts as poppler reads
// them back (texts, positions, images, layers, pages), unreadable photos,
// the footer limit of running text and the output file.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/catalog_test_support.h"
#include "core/json.h"
#include "pdf/pdf_test_support.h"
#include "pdf/presentation.h"
#include "pdf/records.h"

namespace ostrel::pdf {
namespace {

using namespace testing;

// The day is an argument of presentation_generate_on, so the date printed on the page can be
// compared with this fixed text whatever the clock says.
constexpr const char* kToday = "16/12/2026";

// Googletest builds a new fixture for every test, so the photos are made afresh each time. Their
// three pure colours let a rendered pixel tell which photo was drawn at a given place.
class Presentation : public ::testing::Test {
 protected:
  TempDir dir;
  std::string red, green, blue;

  void SetUp() override {
    red = dir / "red.png";
    green = dir / "green.png";
    blue = dir / "blue.jpg";
    make_image(red, 300, 200, "xc:#ff0000");
    make_image(green, 300, 200, "xc:#00ff00");
    make_image(blue, 300, 200, "xc:#0000ff");
  }

  // Dates and watermark are on unless a test turns them off. The path is out.pdf for every call,
  // so a second generation in the same test replaces the first file: read back what is needed
  // before generating again.
  GeneratePresentationInput input(const std::string& type, std::vector<PresentationPhoto> photos) {
    GeneratePresentationInput in;
    in.presentation_type = type;
    in.photos = std::move(photos);
    in.config.patient_name = "Jean Dupont";
    in.config.show_dates = true;
    in.config.show_watermark = true;
    in.output_path = dir / "out.pdf";
    return in;
  }

  // Generates and checks the file with qpdf.
  PresentationResult generate(const GeneratePresentationInput& in) {
    auto r = presentation_generate_on(in, kToday);
    // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and does not
    // compile in a function that returns one. On failure the next line gives the caller an empty
    // result.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_EQ(r->output_path, in.output_path);
    EXPECT_TRUE(r->success);
    auto check = qpdf_check(in.output_path);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(pdfinfo_field(in.output_path, "Pages"), std::to_string(r->page_count));
    return *r;
  }

  static PresentationPhoto photo(std::string path, std::optional<std::string> date = std::nullopt,
                                 std::optional<std::string> position = std::nullopt,
                                 std::optional<std::string> label = std::nullopt) {
    // The members are in the order path, label, date, position, while the parameters put the label
    // last, since most calls here give only a date. All three optionals hold text, so a swap would
    // still compile.
    return PresentationPhoto{std::move(path), std::move(label), std::move(date), std::move(position)};
  }
};

TEST_F(Presentation, TheTemplateListHasTheSixLayoutsInOrder) {
  const auto list = presentation_templates();
  ASSERT_EQ(list.size(), 6u);
  const char* ids[] = {"before_after_simple", "before_after_multi", "grid_2x2", "grid_3x3", "timeline", "report"};
  // Read in parallel with ids: timeline, at index 4, takes 3 to 12 photos.
  const unsigned mins[] = {2, 4, 1, 1, 3, 1}, maxs[] = {2, 12, 4, 9, 12, 20};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(list[i].id, ids[i]);
    EXPECT_EQ(list[i].min_photos, mins[i]);
    EXPECT_EQ(list[i].max_photos, maxs[i]);
    EXPECT_FALSE(list[i].preview_url.has_value());
  }
  EXPECT_EQ(list[4].name, "Timeline Évolution");
  EXPECT_EQ(list[3].description, "Jusqu'à 9 photos en grille");
}

TEST_F(Presentation, TheTemplateIdChoosesTheLayoutTitleAndLayer) {
  // The first three rows share one outcome: an id that is not in the template list falls back to
  // the simple before/after layout instead of failing.
  struct Case {
    std::string type;
    std::string title;
    std::string layer;
  } cases[] = {
      {"before_after_simple", "Compte-rendu de traitement", "Avant/Après"},
      {"grid2x2", "Compte-rendu de traitement", "Avant/Après"},  // a type name, not a template id
      {"anything", "Compte-rendu de traitement", "Avant/Après"},
      {"before_after_multi", "Comparaisons", "Comparaisons"},
      {"grid_2x2", "Galerie", "Grille"},
      {"grid_3x3", "Galerie", "Grille"},
      {"timeline", "Évolution", "Timeline"},
      {"report", "Rapport Patient", "Page 1"},
  };
  for (const auto& c : cases) {
    // Two photos are enough for before/after. They are fewer than the listed minimum of
    // before_after_multi (4) and timeline (3), yet generate() expects success, so those minimums
    // describe the template and do not stop a generation.
    auto in = input(c.type, {photo(red), photo(green)});
    in.output_path = dir / (c.type + ".pdf");
    generate(in);
    EXPECT_EQ(pdfinfo_field(in.output_path, "Title"), c.title) << c.type;
    EXPECT_EQ(page_layers(in.output_path).at(0), std::vector<std::string>{c.layer}) << c.type;
  }
  auto in = input("before_after_simple", {photo(red)});
  in.config.title = "Mon titre";
  // The type is changed because one photo would be refused as before/after. The title given in the
  // configuration replaces the layout's own, here "Galerie".
  in.presentation_type = "grid_2x2";
  generate(in);
  EXPECT_EQ(pdfinfo_field(in.output_path, "Title"), "Mon titre");
}

TEST_F(Presentation, BeforeAfterNeedsTwoPhotosAndWritesNothingOtherwise) {
  // The second type is unknown and reaches the same check through the fallback. The count must be
  // checked before the output is created, or a refused request would leave a file behind.
  for (const char* type : {"before_after_simple", "grid2x2"}) {
    auto r = presentation_generate_on(input(type, {photo(red)}), kToday);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "2 photos requises pour avant/après");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.pdf"));
  }
}

TEST_F(Presentation, BeforeAfterPicksPhotosByPositionAndDrawsTheirTexts) {
  // The position decides the side, not the order in the list: the third photo is "before" and goes
  // left, the second is "after" and goes right. The first has no position and is not drawn, so its
  // date must be absent further down.
  auto in = input("before_after_simple",
                  {photo(red, "01/01/2025"), photo(green, "02/02/2026", "after"), photo(blue, "03/03/2026", "before")});
  in.config.cabinet_name = "Cabinet Sourire";
  in.config.description = "Traitement orthodontique terminé";
  generate(in);
  // The 40 given to render_page is repeated in pixel_at_mm, so that millimetres land on the right
  // pixel; change both together. x = 57 and x = 152 lie near the middle of the two photos, which
  // start at 15 and 110.
  const auto page = render_page(in.output_path, 1, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 57, 210), 0, 0, 255));  // third photo, left
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 152, 210), 0, 255, 0));  // second photo, right
  const auto w = words(in.output_path);
  // Positions are in millimetres from the lower left corner of the page, so a larger y is higher
  // up: the header at 277, the footer at 18.
  struct Expect {
    std::string word;
    double x, y;
  } expected[] = {{"Cabinet", 15, 277},   {"Patient:", 15, 267},     {kToday, 170, 277},
                  {"AVANT", 15, 250},     {"APRÈS", 110, 250},       {"03/03/2026", 15, 178.25},
                  {"02/02/2026", 110, 178.25}, {"Description", 15, 158.25}, {"Traitement", 15, 150.25},
                  {"Créé", 15, 18}};
  for (const auto& e : expected) {
    const Word* found = find_word(w, e.word);
    ASSERT_NE(found, nullptr) << e.word;
    EXPECT_NEAR(found->x_min, e.x, 0.5) << e.word;
    EXPECT_NEAR(found->y_min, e.y, 1.5) << e.word;  // baseline, less the descent
  }
  EXPECT_EQ(find_word(w, "01/01/2025"), nullptr);
  EXPECT_NE(page_text(in.output_path).find("Patient: Jean Dupont"), std::string::npos);
  EXPECT_NE(page_text(in.output_path).find(std::string(85, '_')), std::string::npos);

  // Dates hidden by showDates; only the first photo "after": drawn on both sides.
  in = input("before_after_simple", {photo(red, "01/01/2025", "after"), photo(green, "02/02/2026")});
  in.config.show_dates = false;
  // No photo is marked "before", so the left side takes the first of the list, which is also the
  // one marked "after". The green photo and its date are therefore not used at all.
  generate(in);
  const auto both = render_page(in.output_path, 1, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(both, 40, 57, 210), 255, 0, 0));
  EXPECT_TRUE(near_colour(pixel_at_mm(both, 40, 152, 210), 255, 0, 0));
  EXPECT_EQ(page_text(in.output_path).find("2025"), std::string::npos);
  // listed_images counts each placement and distinct_images each embedded object, so one photo
  // drawn twice gives 2 and 1.
  EXPECT_EQ(listed_images(in.output_path).size(), 2u);
  EXPECT_EQ(distinct_images(in.output_path), 1u);  // one file, embedded once
}

// A photo that cannot be read is left out with the texts that belong to
// it; the document is written and the answer names the photos left out.
TEST_F(Presentation, AnUnreadablePhotoIsLeftOutAndNamedInTheAnswer) {
  const std::string missing = dir / "disparue.jpg";
  // This file exists but does not hold a PNG, so it fails at decoding, whereas the missing one
  // fails at opening. Both must lead to the same outcome.
  const std::string damaged = dir / "abimee.png";
  { std::ofstream(damaged) << "pas un png"; }
  struct Case {
    std::string type;
    std::vector<PresentationPhoto> photos;
    // Each path is named once, even if several photos use it: the timeline row loses t2 and t4 to
    // the same missing file and expects one entry. The report still counts what it was given, 3
    // photos, though it draws 2.
    std::vector<std::string> left_out;
    std::size_t images;
    std::vector<std::string> absent_texts;  // texts of the photos left out
    std::vector<std::string> present_texts;
  } cases[] = {
      {"before_after_simple",
       {photo(missing, "01/01/2025", "before"), photo(red, "02/02/2026")},
       {missing},
       1,
       {"AVANT", "01/01/2025"},
       {"APRÈS", "02/02/2026"}},
      {"report", {photo(red), photo(green), photo(damaged)}, {damaged}, 2, {}, {"Nombre de photos: 3"}},
      {"timeline",
       {photo(red, "t1"), photo(missing, "t2"), photo(blue, "t3"), photo(missing, "t4")},
       {missing},
       2,
       {"t2", "t4"},
       {"t1", "t3"}},
      {"grid_3x3",
       {photo(red, "d", std::nullopt, "Face"), photo(damaged, "d", std::nullopt, "Profil")},
       {damaged},
       1,
       {"Profil"},
       {"Face"}},
  };
  // The capture has to exist before the first generation, since the loop looks for the log line of
  // each photo left out.
  catalog::testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto in = input(c.type, c.photos);
    in.config.show_dates = true;
    auto r = presentation_generate_on(in, kToday);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->omitted_photos, c.left_out);
    // The key is checked by name here because it is present only when something was left out, as
    // the exact text further down shows.
    EXPECT_EQ(write_json(*r)["omittedPhotos"], OrderedJson(c.left_out));
    EXPECT_EQ(listed_images(in.output_path).size(), c.images);
    const std::string text = page_text(in.output_path);
    for (const auto& t : c.absent_texts) EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;
    for (const auto& t : c.present_texts) EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
    for (const auto& p : c.left_out)
      EXPECT_TRUE(logs.contains("[PDF] présentation PDF : photo laissée de côté — Photo illisible : " + p)) << p;
  }
  // Every photo read: the answer keeps its three keys.
  auto whole = presentation_generate_on(input("grid_2x2", {photo(red), photo(green)}), kToday);
  ASSERT_TRUE(whole.has_value());
  // The whole text is compared, so this also fixes the order of the keys and the absence of
  // omittedPhotos.
  EXPECT_EQ(write_json(*whole).dump(),
            R"({"outputPath":")" + (dir / "out.pdf").string() + R"(","pageCount":1,"success":true})");
  // A photo the layout does not draw is not read.
  catalog::testing::LogCapture quiet;
  // A 2x2 grid draws four photos, so the missing fifth is never opened and generate() must succeed
  // without a warning.
  generate(input("grid_2x2", {photo(red), photo(green), photo(blue), photo(red), photo(missing)}));
  EXPECT_FALSE(quiet.contains("Photo illisible"));
}

TEST_F(Presentation, PairsAndGridsPlaceTheirFirstPhotosOnly) {
  std::vector<PresentationPhoto> seven;
  for (int i = 0; i < 7; ++i) {
    const std::string p = dir / ("p" + std::to_string(i) + ".png");
    // Widths run from 40 to 46, which makes seven different images.
    make_image(p, 40 + i, 30);
    seven.push_back(photo(p, "d", std::nullopt, "Vue " + std::to_string(i)));
  }
  // Seven photos would fill three pairs, but the page holds two: four images and the word AVANT
  // twice. The rest is dropped without a further page.
  auto r = generate(input("before_after_multi", seven));
  EXPECT_EQ(r.page_count, 1u);
  EXPECT_EQ(listed_images(dir / "out.pdf").size(), 4u);
  auto w = words(dir / "out.pdf");
  int avant = 0;
  for (const auto& x : w) avant += x.text == "AVANT";
  EXPECT_EQ(avant, 2);

  auto twelve = seven;
  twelve.insert(twelve.end(), seven.begin(), seven.begin() + 5);
  // The five copies get files of their own but keep the labels "Vue 0" to "Vue 4". The grid stops
  // after index 8, so the second "Vue 4", at index 11, is not drawn and the search for "4" below
  // has one match.
  for (std::size_t i = 7; i < 12; ++i) {
    twelve[i].path = dir / ("q" + std::to_string(i) + ".png");
    make_image(twelve[i].path, 40, 30);
  }
  generate(input("grid_3x3", twelve));
  EXPECT_EQ(listed_images(dir / "out.pdf").size(), 9u);
  w = words(dir / "out.pdf");
  // Labels 5 mm under the lower edge: photo 4 is in column 1, row 1.
  int labels = 0;
  for (const auto& x : w) labels += x.text == "Vue";
  EXPECT_EQ(labels, 9);
  const Word* label4 = find_word(w, "4");
  // Index 4 is row 1, column 1 (4 = 1 × 3 + 1). Its photo has its lower edge at 107.33, which puts
  // the label at 102.33.
  ASSERT_NE(label4, nullptr);
  EXPECT_NEAR(label4->y_min, 107.33333 - 5, 1.0);
  // The word "Vue" occurs nine times, so the right one is picked by its line, shared with the "4",
  // and by the x range of the middle column.
  const Word* vue = nullptr;
  for (const auto& x : w)
    if (x.text == "Vue" && std::abs(x.y_min - label4->y_min) < 0.5 && x.x_min > 70 && x.x_min < 80) vue = &x;
  ASSERT_NE(vue, nullptr);
  EXPECT_NEAR(vue->x_min, 76.66667, 0.5);

  // The cells fill from left to right and from the top row down. Each probe lies 5 mm or less
  // inside the corner noted beside it, and the fourth cell must stay white.
  generate(input("grid_2x2", {photo(red), photo(green), photo(blue)}));
  const auto page = render_page(dir / "out.pdf", 1, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 20, 150), 255, 0, 0));    // (15, 146)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 112, 150), 0, 255, 0));   // (107.5, 146)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 20, 34), 0, 0, 255));     // (15, 30)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 112, 34), 255, 255, 255));
}

TEST_F(Presentation, TheTimelineContinuesOnFurtherPages) {
  auto r = generate(input("timeline", {photo(red, "janv."), photo(green, "fév."), photo(blue, "mars")}));
  EXPECT_EQ(r.page_count, 1u);
  auto w = words(dir / "out.pdf");
  int markers = 0;
  for (const auto& x : w)
    if (x.text == "•") {
      ++markers;
      EXPECT_NEAR(x.x_min, 103, 0.5);
    }
  EXPECT_EQ(markers, 3);
  // Entries alternate sides and go down by 74 mm: photo 0 is on the left with its date at x = 110,
  // photo 1 on the right with its date at x = 15, and 220 - 74 = 146.
  const Word* jan = find_word(w, "janv.");
  const Word* feb = find_word(w, "fév.");
  ASSERT_TRUE(jan && feb);
  EXPECT_NEAR(jan->x_min, 110, 0.5);
  EXPECT_NEAR(jan->y_min, 220, 1.5);
  EXPECT_NEAR(feb->x_min, 15, 0.5);
  EXPECT_NEAR(feb->y_min, 146, 1.5);
  const auto page = render_page(dir / "out.pdf", 1, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 20, 196), 255, 0, 0));   // entry 0 at (15, 193)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 120, 122), 0, 255, 0));  // entry 1 at (115, 119)
  EXPECT_TRUE(near_colour(pixel_at_mm(page, 40, 20, 48), 0, 0, 255));     // entry 2 at (15, 45)

  // Three entries fit on a page, so seven need 3 + 3 + 1, that is three pages. The first layer has
  // no number and the following ones count from 2.
  std::vector<PresentationPhoto> seven(7, photo(red, "d"));
  r = generate(input("timeline", seven));
  EXPECT_EQ(r.page_count, 3u);
  EXPECT_EQ(page_layers(dir / "out.pdf"),
            (std::vector<std::vector<std::string>>{{"Timeline"}, {"Timeline 2"}, {"Timeline 3"}}));
  int all_markers = 0;
  for (const auto& x : words(dir / "out.pdf")) all_markers += x.text == "•";
  EXPECT_EQ(all_markers, 7);
  EXPECT_NE(page_text(dir / "out.pdf", 3).find("Créé avec Ostrel"), std::string::npos);
}

TEST_F(Presentation, TheReportHasATextPageAndGalleryPagesOfNine) {
  // The red photo comes tenth, so it must be alone on the second gallery page: the text page, nine
  // greens, then one red make three pages. The layers count gallery pages from 1, the headings
  // count pages of the document.
  std::vector<PresentationPhoto> ten(9, photo(green));
  ten.push_back(photo(red));
  auto in = input("report", ten);
  in.config.practitioner_name = "Dr Martin";
  in.config.cabinet_name = "Cabinet Sourire";
  auto r = generate(in);
  EXPECT_EQ(r.page_count, 3u);
  EXPECT_EQ(pdfinfo_field(in.output_path, "Title"), "Rapport Patient");
  EXPECT_EQ(page_layers(in.output_path),
            (std::vector<std::vector<std::string>>{{"Page 1"}, {"Photos 1"}, {"Photos 2"}}));
  const std::string p1 = page_text(in.output_path, 1);
  for (const char* t : {"Rapport d'Évolution", "Patient: Jean Dupont", "Praticien: Dr Martin", "Cabinet Sourire",
                        "Nombre de photos: 10", "Créé avec Ostrel - Dr Martin"})
    EXPECT_NE(p1.find(t), std::string::npos) << t << "\n" << p1;
  EXPECT_EQ(p1.find("Description"), std::string::npos);
  EXPECT_NE(page_text(in.output_path, 2).find("Galerie - Page 2"), std::string::npos);
  EXPECT_NE(page_text(in.output_path, 3).find("Galerie - Page 3"), std::string::npos);
  EXPECT_EQ(listed_images(in.output_path).size(), 10u);
  EXPECT_EQ(distinct_images(in.output_path), 2u);  // one object per file
  const auto page3 = render_page(in.output_path, 3, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page3, 40, 18, 190), 255, 0, 0));  // at (15, 186.9)
  EXPECT_TRUE(near_colour(pixel_at_mm(page3, 40, 80, 190), 255, 255, 255));
  const auto page2 = render_page(in.output_path, 2, 40);
  EXPECT_TRUE(near_colour(pixel_at_mm(page2, 40, 141, 35), 0, 255, 0));  // ninth at (138.33, 32.23)

  in = input("report", {});
  EXPECT_EQ(generate(in).page_count, 1u);
  EXPECT_NE(page_text(in.output_path).find("Nombre de photos: 0"), std::string::npos);
}

TEST_F(Presentation, TheReportDescriptionWrapsAndStopsAboveTheFooter) {
  auto in = input("report", {});
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? " " : "") + std::string(1, static_cast<char>('a' + i % 26));
  in.config.description = forty;
  generate(in);
  auto w = words(in.output_path);
  int first = 0, second = 0;
  for (const auto& x : w) {
    // Longer words are skipped. The 0 of "Nombre de photos: 0" is one character too, so the height
    // has to decide which line a word belongs to.
    if (x.text.size() != 1) continue;
    if (std::abs(x.y_min - 154) < 1.5) ++first;
    if (std::abs(x.y_min - 148) < 1.5) ++second;
  }
  EXPECT_EQ(first, 36);
  EXPECT_EQ(second, 4);

  // A word longer than a line is neither cut nor preceded by an empty line: it starts on the first
  // line and "suite" follows on the second.
  const std::string long_word(80, 'x');
  in.config.description = long_word + " suite";
  generate(in);
  w = words(in.output_path);
  ASSERT_NE(find_word(w, long_word), nullptr);
  EXPECT_NEAR(find_word(w, long_word)->y_min, 154, 1.5);
  EXPECT_NEAR(find_word(w, "suite")->y_min, 148, 1.5);

  // Far more text than the page holds: the last line stays above the footer
  // and shows that the text goes on.
  std::string essay;
  for (int i = 0; i < 400; ++i) essay += "mot" + std::to_string(i) + " ";
  in.config.description = essay;
  generate(in);
  w = words(in.output_path);
  // Starts far above the 297 mm of the page, so the first word found replaces it.
  double lowest = 1000;
  for (const auto& x : w)
    if (x.text.rfind("mot", 0) == 0) lowest = std::min(lowest, x.y_min);
  EXPECT_GE(lowest, 22.5);
  const Word* footer = find_word(w, "Créé");
  ASSERT_NE(footer, nullptr);
  EXPECT_NEAR(footer->y_min, 18, 1.5);
  EXPECT_NE(find_word(w, "…"), nullptr);
  EXPECT_EQ(find_word(w, "mot399"), nullptr);
}

TEST_F(Presentation, AnonymisedAndWatermarkSwitches) {
  for (const char* type : {"before_after_simple", "report"}) {
    auto in = input(type, {photo(red), photo(green)});
    in.config.anonymize = true;
    in.config.show_watermark = false;
    in.config.practitioner_name = "Dr Martin";
    generate(in);
    const std::string text = page_text(in.output_path);
    EXPECT_EQ(text.find("Dupont"), std::string::npos) << type;
    EXPECT_EQ(text.find("Créé avec"), std::string::npos) << type;
    // type is a char pointer, so it is made a std::string to compare the text and not the address.
    // The report prints the longer wording for a hidden name.
    EXPECT_NE(text.find(std::string(type) == "report" ? "Patient: Patient anonymisé" : "Patient: Patient"),
              std::string::npos);
  }
  auto in = input("grid_2x2", {photo(red)});
  generate(in);
  const auto w = words(in.output_path);
  const Word* created = find_word(w, "Créé");
  ASSERT_NE(created, nullptr);
  // The line break right after "Ostrel" shows that without a practitioner the footer has no " - "
  // and name after it.
  EXPECT_NE(page_text(in.output_path).find("Créé avec Ostrel\n"), std::string::npos);
}

TEST_F(Presentation, OutputFolderErrors) {
  auto in = input("grid_2x2", {photo(red)});
  // The parent folder does not exist and is not created; the error gives the system's reason in
  // this exact form.
  in.output_path = dir / "absent/out.pdf";
  auto r = presentation_generate_on(in, kToday);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur création fichier: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrel::pdf
