// Tone-curve setting: parsing, the five tables and the curves mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "develop/tone_curves.h"
#include "test_support.h"

namespace ostrel {
namespace {

using namespace tone_curves;
using test::parse;

// Checks the tone-curve setting on its way from JSON text to the filled adjustments block. The
// text becomes a FreeJson, apply_to writes the mode and five tables of 256 entries, and the tests
// read both back from the block. Point rules and interpolation are also checked one level down, by
// calling parse and table directly. A second spline solver, written here, supplies reference
// values, so a change of interpolation shows up as a mismatch. A slot without a usable curve
// counts as the identity, so a setting need spell out only the curves it is about.
FreeJson setting(const std::string& text) { return free_json(parse(text)); }

// Fills all five slots with the same curve, so a neutrality case does not lean on the identity
// fallback for missing slots.
std::string five(const std::string& curve) { return "[" + curve + "," + curve + "," + curve + "," + curve + "," + curve + "]"; }

// The tables lie end to end, so table 2, entry 0 is values[512]. Nothing checks the range: table
// must be 0 to 4 and k 0 to 255.
float table_value(const AllAdjustments& block, int table, int k) { return block.curves.values[table * 256 + k]; }

TEST(ToneCurvesMode, Settings) {
  struct Case {
    const char* name;
    std::string value;
    float mode;
  };
  // Mode 0 means the value is not an array, 2 that every curve is neutral, 1 that at least one is
  // not. Neutrality is judged from the points, not from the resulting table: three points on the
  // diagonal give 1. The tolerance excludes its own limit, so x = 0.05 is neutral and x = 0.1 is
  // not.
  const Case cases[] = {
      {"null", "null", 0},
      {"object", R"({"rgb": []})", 0},
      {"number", "3", 0},
      {"empty array: five identities", "[]", 2},
      {"neutral within 0.1", five(R"([{"x": 0.05, "y": 0}, {"x": 255, "y": 254.95}])"), 2},
      {"editor's neutral curve", five(R"([{"x": 0, "y": 0}, {"x": 255, "y": 255}])"), 2},
      {"not within 0.1", five(R"([{"x": 0.1, "y": 0}, {"x": 255, "y": 255}])"), 1},
      {"three points on the diagonal", R"([[{"x":0,"y":0},{"x":128,"y":128},{"x":255,"y":255}]])", 1},
      {"one lifted curve", R"([[], [{"x": 0, "y": 30}, {"x": 255, "y": 255}]])", 1},
      {"elements that are not curves", R"([5, null, {"x": 1}])", 2},
  };
  for (const auto& c : cases) {
    AllAdjustments block{};
    // A start value that no case expects proves that apply_to writes the mode. In a zeroed block,
    // a mode left unwritten would pass for the expected 0.
    block.global.curves_mode = 7.0f;
    apply_to(block, setting(c.value));
    EXPECT_EQ(block.global.curves_mode, c.mode) << c.name;
    EXPECT_EQ(setting_changes_image(setting(c.value)), c.mode == 1.0f) << c.name;
  }
}

TEST(ToneCurvesTables, WithoutSettingTheTablesAreLeftAlone) {
  AllAdjustments block{};
  // A marker that an identity table would overwrite (entry 10 would become 10/255, about 0.039),
  // so its survival shows that an absent setting leaves the entry alone.
  block.curves.values[10] = 0.5f;
  apply_to(block, FreeJson{});
  EXPECT_EQ(block.global.curves_mode, 0.0f);
  EXPECT_EQ(block.curves.values[10], 0.5f);
  // The qualified name is needed: plain parse is the JSON text helper brought in by the
  // using-declaration.
  EXPECT_FALSE(tone_curves::parse(FreeJson{}));
}

TEST(ToneCurvesTables, IdentityAndReversedCurves) {
  AllAdjustments block{};
  apply_to(block, setting("[]"));
  for (int t = 0; t < 5; ++t)
    for (int k = 0; k < 256; ++k) ASSERT_FLOAT_EQ(table_value(block, t, k), k / 255.0f) << t << " " << k;

  // Sorted by x: (0, 255), (255, 0); the RGB table runs from 1 down to 0.
  apply_to(block, setting(R"([[{"x": 255, "y": 0}, {"x": 0, "y": 255}]])"));
  EXPECT_EQ(table_value(block, 0, 0), 1.0f);
  // Two points are joined by a straight line, here y = 255 - x, so entry 100 is 155.
  EXPECT_FLOAT_EQ(table_value(block, 0, 100), 155.0f / 255.0f);
  EXPECT_EQ(table_value(block, 0, 255), 0.0f);
  EXPECT_FLOAT_EQ(table_value(block, 1, 100), 100.0f / 255.0f);  // the others: identity
}

TEST(ToneCurvesParse, PointRules) {
  struct Case {
    const char* name;
    std::string curve;
    CurvePoints expected;
  };
  const CurvePoints identity = {{0, 0}, {255, 255}};
  // Written with x falling from 190 to 0, so that sorting must come before the cut to 16. Cutting
  // first would keep x = 40 to 190 instead of the expected 0 to 150.
  std::string twenty = "[";
  for (int i = 19; i >= 0; --i) twenty += (i < 19 ? "," : "") + std::string(R"({"x":)") + std::to_string(i * 10) + R"(,"y":)" + std::to_string(i) + "}";
  twenty += "]";
  CurvePoints sixteen;
  for (int i = 0; i < 16; ++i) sixteen.emplace_back(static_cast<float>(i * 10), static_cast<float>(i));
  const Case cases[] = {
      {"limited to 0..255", R"([{"x": -20, "y": 300}, {"x": 255, "y": 0}])", {{0, 255}, {255, 0}}},
      {"text and array points skipped", R"([{"x": "10", "y": 5}, [10, 5], {"x": 0, "y": 0}, {"x": 200, "y": 100}])",
       {{0, 0}, {200, 100}}},
      {"near-equal x keeps the first", R"([{"x": 0, "y": 0}, {"x": 100.00001, "y": 10}, {"x": 100.00005, "y": 90}, {"x": 255, "y": 255}])",
       {{0, 0}, {100.00001f, 10}, {255, 255}}},
      {"one point left: identity", R"([{"x": 100.00001, "y": 10}, {"x": 100.00005, "y": 90}])", identity},
      {"one point: identity", R"([{"x": 30, "y": 60}])", identity},
      {"not an array: identity", R"({"x": 1})", identity},
      {"20 points keep the 16 smallest x", twenty, sixteen},
      {"stable sort", R"([{"x": 50, "y": 1}, {"x": 10, "y": 2}, {"x": 200, "y": 3}])", {{10, 2}, {50, 1}, {200, 3}}},
      {"missing y skipped", R"([{"x": 5}, {"x": 0, "y": 0}, {"x": 255, "y": 200}])", {{0, 0}, {255, 200}}},
      {"f32 overflow skipped", R"([{"x": 1e39, "y": 0}, {"x": 0, "y": 0}, {"x": 255, "y": 200}])", {{0, 0}, {255, 200}}},
  };
  for (const auto& c : cases) {
    // The curve under test is alone in the outer array, so it lands in slot 0 and slots 1 to 4
    // must fall back to the identity.
    auto parsed = tone_curves::parse(setting("[" + c.curve + "]"));
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ((*parsed)[0], c.expected) << c.name;
    for (int i = 1; i < 5; ++i) EXPECT_EQ((*parsed)[i], identity) << c.name;
  }
}

// An independent natural cubic spline (dense solve) to check the tables.
double natural_spline(const CurvePoints& p, double v) {
  // Needs at least two points with strictly rising x, since the gaps between them are divisors.
  // Column n of the matrix holds the right-hand side; the unknowns are the second derivatives at
  // the points.
  const std::size_t n = p.size();
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  // The first and last rows set the end derivatives to 0, which is what makes the spline natural.
  a[0][0] = 1;
  a[n - 1][n - 1] = 1;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h0 = p[i].first - p[i - 1].first, h1 = p[i + 1].first - p[i].first;
    a[i][i - 1] = h0;
    a[i][i] = 2 * (h0 + h1);
    a[i][i + 1] = h1;
    // Equal slopes on both sides of an inner point. For (0,0), (64,90), (128,140) the row reads
    // 64, 256, 64 with the right-hand side 6 * (50/64 - 90/64) = -3.75.
    a[i][n] = 6 * ((p[i + 1].second - p[i].second) / h1 - (p[i].second - p[i - 1].second) / h0);
  }
  // Gauss-Jordan elimination clears each column above and below the diagonal. It can do without
  // row swaps because the diagonal 2 * (h0 + h1) outweighs the rest of its row, so no pivot
  // becomes 0.
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r)
      if (r != c && a[r][c] != 0) {
        const double f = a[r][c] / a[c][c];
        for (std::size_t k = 0; k <= n; ++k) a[r][k] -= f * a[c][k];
      }
  std::vector<double> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = a[i][n] / a[i][i];
  // Stops at n - 2 at the latest, so p[j + 1] exists. A v exactly on an inner point stays in the
  // left segment.
  std::size_t j = 0;
  while (j + 2 < n && v > p[j + 1].first) ++j;
  // A and B are the linear weights and add up to 1. The cubic terms vanish where either is 0 or 1,
  // so the curve passes through the points.
  const double x0 = p[j].first, x1 = p[j + 1].first, h = x1 - x0, A = (x1 - v) / h, B = (v - x0) / h;
  return A * p[j].second + B * p[j + 1].second + ((A * A * A - A) * m[j] + (B * B * B - B) * m[j + 1]) * h * h / 6;
}

TEST(ToneCurvesTables, QuadraticAndSpline) {
  // Three points: the quadratic through them.
  const CurvePoints three = {{0, 0}, {128, 200}, {255, 255}};
  auto q = table(three);
  for (int k : {0, 10, 64, 128, 200, 255}) {
    const double x = k;
    // Lagrange form; the term for (0, 0) is zero and left out. At k = 64 it gives 150.39 - 32.25 =
    // 118.14, where a straight segment would give 100.
    const double expected = 200 * x * (x - 255) / (128.0 * (128 - 255)) + 255 * x * (x - 128) / (255.0 * 127);
    EXPECT_NEAR(q[k], std::clamp(expected, 0.0, 255.0) / 255.0, 1e-6) << k;
  }
  EXPECT_NEAR(q[128], 200.0f / 255.0f, 1e-6);

  // Four and more points: the natural cubic spline.
  for (const CurvePoints& pts : {CurvePoints{{0, 0}, {64, 90}, {128, 140}, {255, 255}},
                                 CurvePoints{{20, 10}, {60, 40}, {100, 130}, {180, 170}, {230, 250}}}) {
    auto s = table(pts);
    for (int k = 0; k < 256; ++k) {
      // The solver would extrapolate outside the points, so the end values are used there. The
      // second set starts at x = 20, so entries 0 to 20 are all 10/255.
      double expected = k <= pts.front().first  ? pts.front().second
                        : k >= pts.back().first ? pts.back().second
                                                : natural_spline(pts, k);
      EXPECT_NEAR(s[k], std::clamp(expected, 0.0, 255.0) / 255.0, 1e-6) << k;
    }
  }

  // An overshooting spline is limited to 0..255.
  auto over = table(CurvePoints{{0, 0}, {20, 250}, {40, 255}, {255, 255}});
  float top = 0;
  for (float v : over) {
    EXPECT_LE(v, 1.0f);
    EXPECT_GE(v, 0.0f);
    top = std::max(top, v);
  }
  EXPECT_EQ(top, 1.0f);

  // Before the first point and after the last: the end values.
  auto ends = table(CurvePoints{{30, 40}, {200, 220}});
  EXPECT_FLOAT_EQ(ends[0], 40 / 255.0f);
  EXPECT_FLOAT_EQ(ends[30], 40 / 255.0f);
  EXPECT_FLOAT_EQ(ends[250], 220 / 255.0f);
  // Entry 115 is 85 of the 170 steps from 30 to 200, so 40 + 90 = 130, over 255.
  EXPECT_FLOAT_EQ(ends[115], (85.0f * 180.0f / 170.0f + 40.0f) / 255.0f);
}

TEST(ToneCurvesTables, TablesInOrder) {
  AllAdjustments block{};
  apply_to(block, setting(R"([[], [], [{"x":0,"y":10},{"x":255,"y":255}], [], [{"x":0,"y":0},{"x":255,"y":128}]])"));
  EXPECT_EQ(block.global.curves_mode, 1.0f);
  EXPECT_FLOAT_EQ(table_value(block, 2, 0), 10 / 255.0f);  // Red
  EXPECT_FLOAT_EQ(table_value(block, 4, 255), 128 / 255.0f);  // Blue
  EXPECT_FLOAT_EQ(table_value(block, 3, 255), 1.0f);
  // At the byte offsets of the whole block.
  EXPECT_FLOAT_EQ(test::f32_at(block, 17360 + 4 * (2 * 256)), 10 / 255.0f);
  // Reading raw bytes pins the layout: moving a member would break these two checks even while
  // access by name still works.
  EXPECT_FLOAT_EQ(test::f32_at(block, 1744), 1.0f);
}

}  // namespace
}  // namespace ostrel
