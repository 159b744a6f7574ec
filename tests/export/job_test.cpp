// The export job: size rules, resizing, sharpening, watermarks, drawings,
// image texts, and whole jobs on real files.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "export/drawings.h"
#include "export/image_texts.h"
#include "export/job.h"
#include "export/watermark.h"
#include "render/render_test_support.h"
#include "render/resample.h"

namespace ostrel::exporting {
namespace {

using render::testing::TempDir;
using render::testing::run;
using render::testing::shell_quote;

// Sets the four size fields on a default recipe. no_upscale is written in each case, so the tests
// don't depend on the default that make gives it.
ExportRecipe recipe(ScaleMode mode, std::optional<int> value, bool no_upscale = false,
                    std::optional<int> height = std::nullopt) {
  ExportRecipe r = ExportRecipe::make("t");
  r.scale_mode = mode;
  r.scale_value = value;
  r.no_upscale = no_upscale;
  r.scale_height = height;
  return r;
}

TEST(SizeRules, Table) {
  // Source size, recipe, the shares of height kept for the text bands, and the size expected for
  // the photo alone, without its bands.
  struct Case {
    std::uint32_t w, h;
    ExportRecipe r;
    BandFactors bands;
    std::uint32_t ew, eh;
  };
  // Fixed width enlarges 800 x 600 to 1000 x 750, but long edge leaves 1500 x 1000 alone even when
  // enlarging is allowed. The 1920 x 1080 box takes the smaller ratio, 1080 / 3000 = 0.36, giving
  // 1440 x 1080. A long edge without a value means 2048. A height of 0 still gives one pixel, and
  // an empty source comes back unchanged.
  const std::vector<Case> cases = {
      {4000, 3000, recipe(ScaleMode::FixedWidth, 1000), {}, 1000, 750},
      {800, 600, recipe(ScaleMode::FixedWidth, 1000), {}, 1000, 750},
      {1500, 1000, recipe(ScaleMode::LongEdge, 2048), {}, 1500, 1000},
      {3000, 4000, recipe(ScaleMode::LongEdge, 1000), {}, 750, 1000},
      {3000, 4000, recipe(ScaleMode::LongEdge, 1000), {0, 0.05f}, 723, 964},
      {4000, 3000, recipe(ScaleMode::FitBox, 1920, false, 1080), {}, 1440, 1080},
      {4000, 3000, recipe(ScaleMode::LongEdge, std::nullopt), {}, 2048, 1536},
      {4000, 3000, recipe(ScaleMode::FixedHeight, 0), {}, 1, 1},
      {4000, 3000, recipe(ScaleMode::None, 10), {}, 4000, 3000},
      {0, 3000, recipe(ScaleMode::FixedWidth, 10), {}, 0, 3000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(resize_target(c.w, c.h, c.r, c.bands), std::make_pair(c.ew, c.eh)) << "case " << i;
  }
  // The long-edge search keeps 964: 964 + round(723 x 0.05) = 1000.
  EXPECT_EQ(band_height(0.05f, 723, 964), 36u);
}

TEST(SizeRules, BandsAndSharpening) {
  // A band is a share of the photo's shorter side: 2.2 x 0.07 x 2000 = 308, where the width of
  // 3000 would give 462.
  EXPECT_EQ(band_height(2.2f * 0.07f, 3000, 2000), 308u);
  EXPECT_EQ(band_height(2.2f * 0.06f, 3000, 2000), 264u);
  // However large the factor, the band stops at half of 1001, rounded down to 500. Zero and
  // negative factors give no band.
  EXPECT_EQ(band_height(100.0f, 3000, 1001), 500u);
  EXPECT_EQ(band_height(0, 3000, 2000), 0u);
  EXPECT_EQ(band_height(-1, 3000, 2000), 0u);

  // One bright pixel: kernel centre 1 + 4a, neighbours -a.
  struct Case {
    int amount;
    int centre, neighbour;
  };
  // With amount 50, a is 0.5. The centre becomes 200 x 3 - 4 x 50 = 400, cut to 255. The pixel
  // above it becomes 100 x 3 - 0.5 x (200 + 3 x 100) = 50, where the row missing beyond the edge
  // counts as 100. Amounts of 0 and below leave the pixels alone.
  for (auto c : {Case{100, 255, 0}, Case{250, 255, 0}, Case{50, 255, 50}, Case{0, 200, 100}, Case{-10, 200, 100}}) {
    std::vector<std::uint8_t> rgb(3 * 3 * 3, 100);
    // Only the red byte of the middle pixel is raised.
    rgb[(1 * 3 + 1) * 3] = 200;
    sharpen_rgb(rgb, 3, 3, c.amount);
    EXPECT_EQ(rgb[(1 * 3 + 1) * 3], c.centre) << c.amount;
    EXPECT_EQ(rgb[(0 * 3 + 1) * 3], c.neighbour) << c.amount;
  }
}

TEST(Resize, LanczosKeepsFlatColoursAndSizes) {
  // Lanczos weights include negative ones, so a flat colour stays exact only if the weights for
  // each output pixel add up to one. An error there would show as a shift in these values.
  std::vector<std::uint8_t> flat(40 * 30 * 4);
  for (std::size_t i = 0; i < flat.size(); i += 4) {
    flat[i] = 10;
    flat[i + 1] = 120;
    flat[i + 2] = 240;
    flat[i + 3] = 255;
  }
  // 13 x 7 doesn't keep the proportions of 40 x 30: the function gives exactly the size asked for,
  // and the caller works out the ratio.
  auto small = render::resize_rgba(flat, 40, 30, 13, 7);
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 13u * 7 * 4);
  for (std::size_t i = 0; i < small->size(); i += 4) {
    EXPECT_EQ((*small)[i], 10);
    EXPECT_EQ((*small)[i + 2], 240);
  }
  auto big = render::resize_rgba(flat, 40, 30, 100, 90);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 100u * 90 * 4);
  // Ten bytes where 40 x 30 x 4 = 4800 are needed: the length is checked against the size and
  // gives an error, not a read past the end.
  auto short_source = render::resize_rgba(std::span(flat).subspan(0, 10), 40, 30, 10, 10);
  ASSERT_FALSE(short_source);
  EXPECT_EQ(short_source.error().rfind("Source image error: ", 0), 0u);
}

TEST(Watermark, Positions) {
  // The margin is 2 % of the width of 1000, so 20: 1000 - 72 - 20 = 908 and 800 - 24 - 20 = 756.
  // It never falls under 2 pixels here, as the photo 50 wide shows.
  EXPECT_EQ(calculate_image_watermark_position(1000, 800, 72, 24, WatermarkPosition::BottomRight),
            std::make_pair(908, 756));
  EXPECT_EQ(calculate_image_watermark_position(3000, 2000, 100, 50, WatermarkPosition::TopLeft),
            std::make_pair(60, 60));
  EXPECT_EQ(calculate_image_watermark_position(50, 50, 10, 10, WatermarkPosition::TopLeft), std::make_pair(2, 2));
  // A mark larger than the photo isn't shrunk or moved back in: 100 - 300 - 2 = -202. Code that
  // draws at this position must accept negative offsets.
  EXPECT_EQ(calculate_image_watermark_position(100, 100, 300, 300, WatermarkPosition::BottomRight),
            std::make_pair(-202, -202));
  // A free place runs from 0 to 1 between the margins, so 1 gives 1000 - 100 - 20 = 880 and 800 -
  // 50 - 20 = 730. Values beyond are clamped: 7 counts as 1 and -3 as 0.
  EXPECT_EQ(free_watermark_position(1000, 800, 100, 50, {0, 0}), std::make_pair(20, 20));
  EXPECT_EQ(free_watermark_position(1000, 800, 100, 50, {1, 1}), std::make_pair(880, 730));
  EXPECT_EQ(free_watermark_position(1000, 800, 100, 50, {7, -3}), std::make_pair(880, 20));
  EXPECT_EQ(free_watermark_position(100, 800, 98, 50, {0, 0}).first, 1);  // wider than the room: centred
}

// A photo of one single value, so that a byte that differs from it can only come from what was
// drawn on top.
RgbImage grey(std::uint32_t w, std::uint32_t h, std::uint8_t v = 60) {
  RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(static_cast<std::size_t>(w) * h * 3, v);
  return img;
}

TEST(Watermark, NoneEmptyAndTextMarks) {
  ExportRecipe r = ExportRecipe::make("w");
  const RgbImage base = grey(1000, 800);
  // No mark, a text mark with empty text and an image mark with no path: each returns the photo
  // unchanged and without an error.
  for (int i = 0; i < 3; ++i) {
    ExportRecipe c = r;
    if (i == 1) {
      c.watermark_type = WatermarkType::Text;
      c.watermark_text = "";
    }
    if (i == 2) c.watermark_type = WatermarkType::Image;
    auto out = apply_watermark(base, c);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixels, base.pixels) << i;
  }
  r.watermark_type = WatermarkType::Text;
  r.watermark_text = "HELLO";
  r.watermark_opacity = 100;
  auto out = apply_watermark(base, r);
  ASSERT_TRUE(out);
  // The mark sits in its box at (908, 756) of 72 x 24 and nowhere else.
  std::size_t inside = 0, outside = 0;
  for (std::uint32_t y = 0; y < 800; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x) {
      const bool changed = out->pixels[(y * 1000 + x) * 3] != 60;
      // A little wider than the mark's box on the left, top and bottom, so that soft glyph edges
      // don't count as outside. On the right the photo's own edge is the limit.
      const bool box = x >= 900 && y >= 750 && y < 790;
      (box ? inside : outside) += changed;
    }
  EXPECT_GT(inside, 50u);
  EXPECT_EQ(outside, 0u);
  // At opacity 0 the text is still set, yet not one byte may change.
  r.watermark_opacity = 0;
  EXPECT_EQ(apply_watermark(base, r)->pixels, base.pixels);
}

TEST(Watermark, ImageMarksAndErrors) {
  TempDir dir;
  render::Image logo;
  logo.width = 20;
  logo.height = 10;
  // White and fully opaque, so at opacity 100 a marked pixel is exactly 255 against the grey of
  // 60.
  logo.pixels.assign(20 * 10 * 4, 255);
  render::testing::write_png(logo, dir / "logo.png");
  ExportRecipe r = ExportRecipe::make("w");
  r.watermark_type = WatermarkType::Image;
  r.watermark_image_path = (dir / "logo.png").string();
  r.watermark_opacity = 100;
  r.watermark_position = WatermarkPosition::TopLeft;
  auto out = apply_watermark(grey(2000, 1000), r);
  ASSERT_TRUE(out) << out.error();
  // 300 x 150 at the margin (40, 40).
  auto at = [&](std::uint32_t x, std::uint32_t y) { return out->pixels[(y * 2000 + x) * 3]; };
  EXPECT_EQ(at(40, 40), 255);
  // The logo is enlarged to 15 % of the photo's width, 300, and keeps its 2 to 1 shape. From 40 it
  // covers x up to 339 and y up to 189, so this is its last corner, and the two checks below lie
  // just outside.
  EXPECT_EQ(at(339, 189), 255);
  EXPECT_EQ(at(341, 100), 60);
  EXPECT_EQ(at(100, 191), 60);

  // A file that can't be read and one that can't be decoded give different messages. Only the
  // start is compared, so the detail that follows isn't pinned.
  r.watermark_image_path = (dir / "absent.png").string();
  auto missing = apply_watermark(grey(10, 10), r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Erreur chargement watermark image: ", 0), 0u);
  {
    std::ofstream f(dir / "junk.png");
    f << "not a picture";
  }
  r.watermark_image_path = (dir / "junk.png").string();
  auto junk = apply_watermark(grey(10, 10), r);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("Erreur décodage watermark image: ", 0), 0u);
}

TEST(TextBox, WrapsCentresAndShadows) {
  std::vector<std::uint8_t> canvas(400 * 200 * 4, 255);
  // Text made of spaces draws nothing at all, not even a shadow.
  draw_text_box(canvas, 400, 200, "   ", {255, 0, 0}, 0, 0, 400, 200, 20, std::nullopt, 0);
  EXPECT_TRUE(std::all_of(canvas.begin(), canvas.end(), [](auto v) { return v == 255; }));
  // The box runs from y 10 to 40. The check below accepts changes down to 44, which leaves a
  // little room under the box for the shadow and soft edges.
  draw_text_box(canvas, 400, 200, "Ab", {255, 0, 0}, 10, 10, 380, 30, 20, std::string("Arial"), 0);
  // Red text and its black shadow are both there, all inside the box area.
  bool red = false, dark = false;
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      auto* p = &canvas[(y * 400 + x) * 4];
      if (p[0] > 200 && p[1] < 80) red = true;
      if (p[0] < 80 && p[1] < 80) dark = true;
      if (p[0] != 255 || p[1] != 255) {
        EXPECT_TRUE(y >= 10 && y < 45 && x >= 10) << x << "," << y;
      }
      // Drawing on an opaque canvas must leave it opaque, also where soft glyph edges are blended.
      EXPECT_EQ(p[3], 255);
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(dark);
  EXPECT_TRUE(font_file_for_family("Arial").has_value());
  // An unknown family gives no file, so a caller has to be ready with another font.
  EXPECT_FALSE(font_file_for_family("No Such Family"));
  EXPECT_FALSE(roboto_font_file().empty());
}

TEST(ImageTexts, BandsAndBoxes) {
  PatientTextStyle patient;
  // Only the patient text has its band switched on here. The caption keeps its default style,
  // which already asks for one, as the height below shows.
  patient.band = true;
  CaptionStyle caption;
  ImageTextsInput input;
  input.patient = patient;
  input.caption = caption;
  // Photo a is listed twice and its first entry is the one used, with the spaces around the name
  // trimmed. Photo b has only a blank name and no caption, so it gets no texts, just like c, which
  // isn't listed.
  input.photos = {{"a", "  Jean Dupont ", " Vue de face "}, {"a", "Other", "Other"}, {"b", " ", std::nullopt}};
  auto texts = input.for_photo("a");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->patient->first, "Jean Dupont");
  EXPECT_FALSE(input.for_photo("b"));
  EXPECT_FALSE(input.for_photo("c"));

  RgbImage out = apply_image_texts(grey(3000, 2000), *texts);
  EXPECT_EQ(out.width, 3000u);
  // The bands are added around the photo and don't cover it: 2.2 x 0.07 x 2000 = 308 above, 2.2 x
  // 0.06 x 2000 = 264 below, and the width stays the same.
  EXPECT_EQ(out.height, 308u + 2000 + 264);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return out.pixels[(static_cast<std::size_t>(y) * 3000 + x) * 3]; };
  EXPECT_EQ(at(5, 5), 0);             // top band, black
  EXPECT_EQ(at(5, 308), 60);          // the photo starts under it
  EXPECT_EQ(at(5, 2308 + 10), 0);     // bottom band
  bool text_in_top = false;
  // The band is black, so one bright pixel is enough to show that the name was written. Taking
  // every third column keeps the search short and still meets the strokes of large letters.
  for (std::uint32_t y = 0; y < 308; ++y)
    for (std::uint32_t x = 90; x < 2910; x += 3) text_in_top |= at(x, y) > 200;
  EXPECT_TRUE(text_in_top);

  // Outer spaces and any number of leading # are dropped, and the case is free: 1a, 2B and 3c are
  // 26, 43 and 60. Unlike parse_draw_color, it accepts only six digits.
  EXPECT_EQ(parse_hex(" ##1a2B3c "), (std::array<std::uint8_t, 3>{26, 43, 60}));
  EXPECT_FALSE(parse_hex("#fff"));
  EXPECT_FALSE(parse_hex("#11223344"));
  RgbImage empty;
  // An image without pixels comes back as it is, with no band around it.
  EXPECT_EQ(apply_image_texts(empty, *texts).height, 0u);
}

TEST(Drawings, ColoursStrokesAndErasers) {
  struct Colour {
    const char* text;
    Rgba8 expected;
  };
  const Rgba8 red{255, 0, 0, 255}, grey{128, 128, 128, 255};
  // Three, six or eight digits are read, and in the last form the final pair is the opacity: 80 is
  // 128. Colour names, four digits and an empty text don't fail but give an opaque grey.
  for (auto c : {Colour{"f00", red}, Colour{"#F00", red}, Colour{"##ff0000", red}, Colour{"  #ff0000ff ", red},
                 Colour{"ff000080", {255, 0, 0, 128}}, Colour{"red", grey}, Colour{"f00f", grey}, Colour{"", grey}}) {
    EXPECT_EQ(parse_draw_color(c.text), c.expected) << c.text;
  }
  const std::uint32_t W = 1000, H = 500;
  auto blank = [&] { return std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * 4, 255); };
  // Reads the green byte. On white it is 255, and a red stroke brings it to 0, so one value tells
  // drawn from untouched.
  auto at = [&](const std::vector<std::uint8_t>& px, std::uint32_t x, std::uint32_t y) {
    return px[(static_cast<std::size_t>(y) * W + x) * 4 + 1];
  };
  // A tap: a disc of radius 5 px.
  auto img = blank();
  // Points are shares of the image's width and height, and the stroke width is a share of its
  // width: 0.01 x 1000 = 10 pixels. Two equal points must still leave a dot, so x 503 is inside it
  // and x 507 is not.
  DrawShape tap{"polyline", {{0.5f, 0.5f}, {0.5f, 0.5f}}, std::nullopt, 0, 0.01f, "#f00", false};
  apply_drawings_rgba(img, W, H, std::vector{tap});
  EXPECT_EQ(at(img, 500, 250), 0);
  EXPECT_EQ(at(img, 503, 250), 0);
  EXPECT_EQ(at(img, 507, 250), 255);
  // A circle of radius 100 px, round in pixels, not filled.
  img = blank();
  // The radius is a share of the width in both directions: 0.1 x 1000 = 100, so the stroke passes
  // through (600, 250) and (500, 150). Measured against the height, the circle would come out as
  // an ellipse.
  DrawShape circle{"circle", {}, DrawPoint{0.5f, 0.5f}, 0.1f, 0.004f, "#f00", false};
  apply_drawings_rgba(img, W, H, std::vector{circle});
  EXPECT_EQ(at(img, 600, 250), 0);
  EXPECT_EQ(at(img, 500, 150), 0);
  EXPECT_EQ(at(img, 500, 250), 255);
  // An eraser removes the earlier stroke, never the photo; bad shapes draw nothing.
  img = blank();
  DrawShape line{"polyline", {{0.1f, 0.5f}, {0.9f, 0.5f}}, std::nullopt, 0, 0.01f, "#f00", false};
  DrawShape eraser = line;
  eraser.erase = true;
  eraser.width = 0.05f;
  DrawShape zero = line;
  zero.width = 0;
  DrawShape arrow = line;
  arrow.kind = "arrow";
  // The order matters: an eraser acts on the strokes before it, so it comes after the line. Its 50
  // pixels cover the line's 10 completely. The shape of width 0 and the unknown kind "arrow" are
  // skipped.
  apply_drawings_rgba(img, W, H, std::vector{zero, arrow, line, eraser});
  EXPECT_EQ(img, blank());
  std::vector<std::uint8_t> none;
  // There is no check after this call: it only has to return without touching the empty buffer.
  apply_drawings_rgba(none, 0, 0, std::vector{line});
}

TEST(ExportJob, WholeJobWithProgressTextsAndExif) {
  TempDir dir;
  const auto src = dir / "proxy.jpg";
  render::testing::write_jpeg(render::testing::pattern(400, 300), src);
  ExportRecipe r = recipe(ScaleMode::FixedWidth, 200);
  r.sharpen_amount = 30;
  r.watermark_type = WatermarkType::Text;
  r.watermark_text = "Cabinet";
  ImageTexts texts;
  texts.caption.emplace("Vue de face", CaptionStyle{});
  ExportImageMetadata meta;
  meta.copyright = "Cabinet Martin";
  std::vector<std::pair<int, std::string>> reports;
  ExportJob job;
  // The job holds only pointers to the metadata and the texts, so both must live until the
  // processing is over. The folder "out" doesn't exist yet and is created by the job.
  job.source = src.string();
  job.output = dir / "out" / "photo.jpg";
  job.recipe = r;
  // The step text is optional; a report without one is recorded as an empty string.
  job.progress = [&](std::uint8_t p, std::optional<std::string> s) { reports.emplace_back(p, s.value_or("")); };
  job.metadata = &meta;
  job.texts = &texts;
  auto done = process_photo_with_texts(job);
  ASSERT_TRUE(done) << done.error();
  // The whole list is compared, so an extra, missing or reordered report fails too. Resizing,
  // sharpening and the watermark each report at their start and end, while the caption band has no
  // step of its own.
  const std::vector<std::pair<int, std::string>> expected = {
      {2, "Chargement"}, {30, "Traitement GPU"}, {40, "Redimensionnement"}, {50, "Redimensionnement"},
      {60, "Netteté"},   {70, "Netteté"},        {75, "Filigrane"},         {85, "Filigrane"},
      {90, "Enregistrement"}, {100, "Terminé"}};
  EXPECT_EQ(reports, expected);
  // 200 x 150 plus the caption band: reserved within nothing (fixed width), added after.
  EXPECT_EQ(done->width, 200u);
  // The band is measured on the resized photo: 2.2 x 0.06 x 150 = 19.8, so 20 pixels and a total
  // height of 170.
  EXPECT_EQ(done->height, 150u + band_height(2.2f * 0.06f, 200, 150));
  EXPECT_EQ(done->size, std::filesystem::file_size(job.output));
  // The file is read back with exiftool, which must be installed. The triple -s prints bare
  // values, one per line, in the order asked for.
  EXPECT_EQ(run("exiftool -s -s -s -Copyright -ImageSize " + shell_quote(job.output.string())),
            "Cabinet Martin\n200x" + std::to_string(done->height) + "\n");

  // When the source can't be loaded the job fails and must leave no file behind.
  job.source = (dir / "absent.jpg").string();
  job.output = dir / "never.jpg";
  EXPECT_FALSE(process_photo_with_texts(job));
  EXPECT_FALSE(std::filesystem::exists(job.output));
}

TEST(ExportJob, NewFilesNeverReplaceEachOther) {
  TempDir dir;
  const auto target = dir / "photo.jpg";
  auto first = write_output(target, "one", WriteMode::NewFile);
  // A new file never takes a name in use: the second gets " (1)" before its extension. The name
  // really used is what write_output returns, so callers must use that and not the one they asked
  // for. Only Replace overwrites.
  auto second = write_output(target, "two", WriteMode::NewFile);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, target);
  EXPECT_EQ(second->filename(), "photo (1).jpg");
  EXPECT_EQ(*read_file(target), "one");
  auto replaced = write_output(target, "three", WriteMode::Replace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*read_file(target), "three");
}

}  // namespace
}  // namespace ostrel::exporting

namespace ostrel::exporting {
namespace {

// An export reads a bigger JPEG at 1/2, 1/4 or 1/8 of its size (the render
// tests compare those renders pixel by pixel): the exported files have the
// same size, the drawings land at the same place, and the pixels differ only
// by the JPEG encoding of renders one or two levels apart.
TEST(ExportJob, ShrinkOnLoadGivesTheSameExport) {
  TempDir dir;
  const auto photo = dir / "photo.jpg";
  // The fixed seed makes the same picture on every run. Blur, high quality and full colour
  // sampling keep it smooth, so that the loss from JPEG stays small against the limit checked
  // below.
  run("convert -seed 5 -size 60x40 plasma:fractal -blur 0x3 -resize 2400x1600! -quality 98 -sampling-factor 1x1 " +
      shell_quote(photo.string()));
  render::PhotoTransforms transforms;
  // The crop is given in pixels of the 2400 x 1600 photo, so a render that starts from a reduced
  // read has to scale it by the same factor.
  transforms.crop = render::CropData{300, 200, 1800, 1100, 3.5, false};
  const std::vector<DrawShape> drawings = {
      DrawShape{"circle", {}, DrawPoint{0.5f, 0.5f}, 0.2f, 0.02f, "#00ff00", false}};
  // The crop is 1800 wide, so the two sizes are about 2.25 and 9 times smaller and leave room for
  // a light and a strong reduction.
  for (int edge : {800, 200}) {
    SCOPED_TRACE(fmt::format("long edge {}", edge));
    std::vector<render::Image> outputs;
    for (bool shrink : {false, true}) {
      ExportJob job;
      job.source = photo.string();
      job.output = dir / fmt::format("{}_{}.jpg", edge, shrink);
      job.recipe = recipe(ScaleMode::LongEdge, edge);
      // The best quality keeps the loss of the export's own encoding low, so that the difference
      // measured comes mostly from the two ways of reading.
      job.recipe.quality = 100;
      job.transforms = &transforms;
      job.drawings = drawings;
      job.shrink_on_load = shrink;
      auto done = process_photo_with_texts(job);
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(std::max(done->width, done->height), static_cast<std::uint32_t>(edge));
      outputs.push_back(render::testing::read_rgba(done->path));
    }
    // These must stop the test on failure: the loop below indexes both outputs by the size of the
    // first.
    ASSERT_EQ(outputs[0].width, outputs[1].width);
    ASSERT_EQ(outputs[0].height, outputs[1].height);
    double sum = 0;
    for (std::size_t i = 0; i < outputs[0].pixels.size(); ++i)
      sum += std::abs(int(outputs[0].pixels[i]) - int(outputs[1].pixels[i]));
    // The mean difference per byte, over all four channels. A drawing or crop shifted in one of
    // the outputs would push it up.
    EXPECT_LT(sum / static_cast<double>(outputs[0].pixels.size()), 0.6);
    // The circle's stroke, straight right of the centre, in both.
    const std::uint32_t w = outputs[0].width, h = outputs[0].height;
    // The radius is 0.2 of the output's width: for 800 wide, x is 400 + 160 = 560 at half the
    // height, in the middle of the stroke. The drawing is placed on the cropped result, so the
    // same sum holds for both sizes.
    const std::size_t at = (static_cast<std::size_t>(h / 2) * w + w / 2 + static_cast<std::uint32_t>(0.2f * w)) * 4;
    for (const auto& o : outputs) EXPECT_GT(o.pixels[at + 1], 200) << "green stroke";
  }
}

}  // namespace
}  // namespace ostrel::exporting
