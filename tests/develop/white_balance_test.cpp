// Kelvin white balance: gains table, matrix, picker and the older sliders.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "develop/white_balance.h"
#include "test_support.h"

namespace ostrel {
namespace {

using namespace white_balance;
using test::parse;

// Checks the Kelvin white balance from the gains table up to the neutral picker. kelvin_gains
// supplies channel gains, wb_matrix combines them with tint and shot kelvin into a diagonal
// matrix, and neutralising_setting searches the opposite way, from a colour to the setting that
// makes it grey. The picker and the conversion from the older sliders return rounded readouts, so
// their expected values are exact, while the search is compared with a tolerance.
FreeJson wb(const char* text) { return free_json(parse(text)); }

TEST(KelvinGains, TableRowsAndInterpolation) {
  struct Case {
    double kelvin, r, g, b;
  };
  const Case rows[] = {
      {800, 1.0, 1.297, 2.931},   {1000, 1.0, 1.204, 2.32},   {1500, 1.0, 1.089, 1.667},
      {2000, 1.0, 1.038, 1.412},  {2500, 1.0, 1.03, 1.332},   {3000, 1.0, 1.022, 1.278},
      {3500, 1.0, 1.017, 1.196},  {4000, 1.0, 1.01, 1.13},    {4500, 1.0, 1.004, 1.057},
      {5000, 1.0, 1.0, 1.0},      {5500, 1.125, 1.014, 1.0},  {6000, 1.245, 1.012, 1.0},
      {6500, 1.401, 1.019, 1.0},  {7000, 1.55, 1.024, 1.0},   {8000, 1.824, 1.031, 1.0},
      {10000, 2.137, 1.05, 1.0},  {12000, 2.604, 1.188, 1.0}, {14000, 3.009, 1.305, 1.0},
      // Limited to the table's ends; not a number gives the last row.
      {500, 1.0, 1.297, 2.931},   {20000, 3.009, 1.305, 1.0}, {NAN, 3.009, 1.305, 1.0},
      // Geometric mean between neighbouring rows.
      {4750, 1.0, std::sqrt(1.004), std::sqrt(1.057)},
      {9000, std::sqrt(1.824 * 2.137), std::sqrt(1.031 * 1.05), 1.0},
  };
  for (const auto& c : rows) {
    // The gains are blended geometrically, and the tolerance is tight enough to tell: at 9000 K
    // the red gain is 1.9743, where a plain average of the two rows would give 1.9805.
    Gains g = kelvin_gains(c.kelvin);
    EXPECT_NEAR(g.r, c.r, 1e-12) << c.kelvin;
    EXPECT_NEAR(g.g, c.g, 1e-12) << c.kelvin;
    EXPECT_NEAR(g.b, c.b, 1e-12) << c.kelvin;
  }
}

TEST(WbMatrix, Settings) {
  struct Case {
    const char* wb;
    bool has_matrix;
    float r, g, b;
  };
  // Tint -50 scales red and blue to 0.445 of green. Since the smallest gain is brought back to 1,
  // this appears as a green gain of 1 / 0.445, about 2.247.
  const float lo = 1.0f - 50 * 0.0111f;  // 0.445
  // At a shot kelvin of 5000 the reference gains are all 1, so the expected numbers are the table
  // rows themselves. A setting that comes to no change yields no matrix at all, not an identity
  // matrix.
  const Case cases[] = {
      {"[5000, 0, 5000]", false, 0, 0, 0},
      {"[5000, 0, 200]", false, 0, 0, 0},  // shot kelvin out of range: 5000
      {"[6500, 0, 5000]", true, 1.401f, 1.019f, 1.0f},
      {"[3000, 0, 5000]", true, 1.0f, 1.022f, 1.278f},
      {"[5000, 50, 5000]", true, 1.6f, 1.0f, 1.6f},
      {"[5000, -50, 5000]", true, 1.0f, 1.0f / lo, 1.0f},
      {"[5000, 80, 5000]", true, 1.6f, 1.0f, 1.6f},  // tint limited to 50
      {"[20000, 0, 5000]", true, 3.009f, 1.305f, 1.0f},
      {"[6500, 0, 6500, 1, 2]", false, 0, 0, 0},  // later elements ignored
  };
  for (const auto& c : cases) {
    auto s = setting_parts(wb(c.wb));
    ASSERT_TRUE(s) << c.wb;
    auto m = wb_matrix(s->kelvin, s->tint, s->shot_kelvin);
    ASSERT_EQ(m.has_value(), c.has_matrix) << c.wb;
    EXPECT_EQ(setting_changes_image(wb(c.wb)), c.has_matrix) << c.wb;
    if (!m) continue;
    EXPECT_FLOAT_EQ((*m)[0][0], c.r) << c.wb;
    EXPECT_FLOAT_EQ((*m)[1][1], c.g) << c.wb;
    EXPECT_FLOAT_EQ((*m)[2][2], c.b) << c.wb;
    // The smallest gain is exactly 1, so no channel is darkened by the balance.
    EXPECT_EQ(std::min({(*m)[0][0], (*m)[1][1], (*m)[2][2]}), 1.0f) << c.wb;
    // Off the diagonal the matrix is zero: channels are scaled, not mixed.
    EXPECT_EQ((*m)[0][1], 0.0f);
    EXPECT_EQ((*m)[2][0], 0.0f);
  }
  // Values that are not finite fall back: kelvin 5000, tint 0.
  EXPECT_FALSE(wb_matrix(NAN, NAN, 5000));
  EXPECT_FALSE(wb_matrix(5000, 0, INFINITY));
}

TEST(WbSetting, Reading) {
  auto s = setting_parts(wb("[900.5, -60, 60000]"));
  ASSERT_TRUE(s);
  // Kelvin and tint are limited to their ranges, but a shot kelvin out of range is replaced: 60000
  // becomes 5000, not the nearest limit. Kelvin is not rounded at this stage, so 900.5 stays.
  EXPECT_EQ(*s, (WbSetting{900.5, -50, 5000}));
  EXPECT_EQ(*setting_parts(wb("[100, 10, 3200]")), (WbSetting{800, 10, 3200}));
  // Three real numbers are required. Numbers written as text do not count, and one null voids the
  // whole setting.
  for (const char* unusable : {"[12000, 10]", R"([12000, "10", 5000])", "null", "{}", "6500", R"("6500")", "[]",
                               "[null, 0, 5000]"})
    EXPECT_FALSE(setting_parts(wb(unusable))) << unusable;
  EXPECT_FALSE(setting_parts(FreeJson{}));
  EXPECT_FALSE(setting_changes_image(FreeJson{}));
}

TEST(Picker, WorkedExamples) {
  struct Case {
    double r, g, b;
    const char* wb;
    double kelvin, tint, shot;
  };
  // The colour is the one seen under the given setting, so a grey returns that setting unchanged,
  // tint and shot kelvin included. The warm colour runs into the lower kelvin limit of 800.
  const Case cases[] = {
      {128, 128, 128, "[6500, 0, 5000]", 6500, 0, 5000},  // already neutral: confirms the setting
      {200, 128, 90, "[5000, 0, 5000]", 800, -33, 5000},  // warm colour
      {128, 128, 128, "[5000, 0, 5000]", 5000, 0, 5000},
      {128, 128, 128, "[4000, 12, 3200]", 4000, 12, 3200},
  };
  for (const auto& c : cases) {
    auto r = pick_neutral(c.r, c.g, c.b, wb(c.wb), std::nullopt, std::nullopt, std::nullopt);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is an error.
    ASSERT_TRUE(r) << c.wb << " " << r.error();
    EXPECT_EQ(*r, (WbReadout{c.kelvin, c.tint, c.shot})) << c.r << "," << c.g << "," << c.b << " under " << c.wb
                                                         << ": " << r->kelvin << " " << r->tint;
  }
}

TEST(Picker, UnusableColours) {
  // Compared word for word, so rewording the picker's message means changing it here as well.
  const std::string unusable = "Couleur inexploitable pour la balance des blancs";
  auto a = pick_neutral(0, 120, 200, FreeJson{}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), unusable);
  auto b = pick_neutral(-5, 300, 128, wb("[5000,0,5000]"), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), unusable);
}

TEST(Picker, WithoutKelvinSettingUsesTheOlderSliders) {
  // No "wb": the current setting is the older sliders' equivalent, the shot
  // kelvin the given one.
  auto grey = pick_neutral(128, 128, 128, FreeJson{}, 0.0, 0.0, 3200.0);
  ASSERT_TRUE(grey);
  EXPECT_EQ(*grey, (WbReadout{3200, 0, 3200}));
  // A "wb" of null counts as no setting, and the shot kelvin out of range turns into 5000.
  auto out_of_range = pick_neutral(128, 128, 128, wb("null"), std::nullopt, std::nullopt, 60000.0);
  ASSERT_TRUE(out_of_range);
  EXPECT_EQ(out_of_range->shot_kelvin, 5000);
  // A grey under the older warm correction is neutral for its kelvin equivalent.
  auto warm = pick_neutral(128, 128, 128, FreeJson{}, 40.0, 0.0, 5000.0);
  ASSERT_TRUE(warm);
  // The same result as readout_from_legacy gives for temperature 40 in the test below; the two
  // paths have to agree.
  EXPECT_EQ(*warm, (WbReadout{8800, -31, 5000}));
}

TEST(FromLegacy, WorkedExamples) {
  struct Case {
    double temperature, tint;
    std::optional<double> shot;
    WbReadout expected;
  };
  // A shot kelvin of 20000 is within range and is kept in the readout, although the kelvin stops
  // at 14000. One of 800 is out of range and gives 5000. Slider values that are not finite act as
  // 0.
  const Case cases[] = {
      {0, 0, 5000.0, {5000, 0, 5000}},
      {0, 0, 20000.0, {14000, 0, 20000}},  // the gains table ends at 14000
      {40, 0, 5000.0, {8800, -31, 5000}},
      {0, 0, std::nullopt, {5000, 0, 5000}},
      {0, 0, 800.0, {5000, 0, 5000}},  // shot kelvin out of range
      {NAN, INFINITY, 5000.0, {5000, 0, 5000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readout_from_legacy(c.temperature, c.tint, c.shot), c.expected) << c.temperature << " " << c.tint;
}

TEST(Neutralising, SearchAndLimits) {
  // Colours with a channel at 0 or not finite have no setting.
  EXPECT_FALSE(neutralising_setting(0, 0.5, 0.5, 5000));
  EXPECT_FALSE(neutralising_setting(0.5, NAN, 0.5, 5000));
  // A grey is neutral at the shot kelvin.
  auto grey = neutralising_setting(0.2, 0.2, 0.2, 5000);
  ASSERT_TRUE(grey);
  EXPECT_NEAR(grey->kelvin, 5000, 1e-6);
  EXPECT_NEAR(grey->tint, 0, 1e-9);
  // Very red: the balance already exceeds 1 at 800 K.
  auto red = neutralising_setting(0.9, 0.1, 0.01, 5000);
  ASSERT_TRUE(red);
  // With the 800 K gains, red over blue is still 0.9 / (0.01 * 2.931), about 30.7, so no kelvin in
  // range balances the two and the search ends at the limit.
  EXPECT_EQ(red->kelvin, 800);
  // Green would need about 3.6 times its value to match the mean of red and blue, more than the
  // 2.247 that tint -50 gives.
  EXPECT_EQ(red->tint, -50);  // limited
  // Very blue: 14000 K.
  EXPECT_EQ(neutralising_setting(0.01, 0.5, 0.9, 5000)->kelvin, 14000);
  // Rendering the colour with the found gains makes it neutral.
  auto found = neutralising_setting(0.3, 0.25, 0.2, 5000);
  ASSERT_TRUE(found);
  auto m = wb_matrix(found->kelvin, found->tint, 5000);
  ASSERT_TRUE(m);
  // Neutral means red equals blue and green equals their mean. Ratios are compared, so the overall
  // scale of the matrix does not matter.
  const double r = 0.3 * (*m)[0][0], g = 0.25 * (*m)[1][1], b = 0.2 * (*m)[2][2];
  EXPECT_NEAR(r / b, 1.0, 1e-5);
  EXPECT_NEAR(g / ((r + b) / 2), 1.0, 1e-5);
}

TEST(Readout, RoundsKelvinToFiftyAndTintToWhole) {
  struct Case {
    double kelvin, tint;
    WbReadout expected;
  };
  // Halves round away from zero: 5475 / 50 = 109.5 gives 110 * 50 = 5500, and tints of 2.5 and
  // -2.5 give 3 and -3. Rounding halves to even would give 2 and -2.
  const Case cases[] = {
      {5474.9, 0, {5450, 0, 5000}},  {5475.0, 0, {5500, 0, 5000}},  {5000, -2.5, {5000, -3, 5000}},
      {5000, 2.5, {5000, 3, 5000}},  {5000, -2.4, {5000, -2, 5000}}, {824.99, 0.49, {800, 0, 5000}},
  };
  for (const auto& c : cases) EXPECT_EQ(readout(KelvinTint{c.kelvin, c.tint}, 5000), c.expected) << c.kelvin;
}

TEST(Readout, Json) {
  WbReadout r{6500, -3, 5000};
  // The text check also fixes the key order and the trailing ".0" of whole numbers.
  EXPECT_EQ(wb_readout_text(r), R"({"kelvin":6500.0,"tint":-3.0,"shotKelvin":5000.0})");
  EXPECT_EQ(wb_readout_json(r), parse(R"({"kelvin":6500.0,"tint":-3.0,"shotKelvin":5000.0})"));
}

}  // namespace
}  // namespace ostrel
