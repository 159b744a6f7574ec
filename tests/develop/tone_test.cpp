// The four-value tone setting: tables, resolution and the CPU tone stage.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "develop/colour.h"
#include "develop/tone.h"
#include "test_support.h"

namespace ostrel {
namespace {

using namespace tone;
using test::parse;

// Checks the four-value tone setting (exposure, contrast, brightness, saturation) at each step.
// The row tables are tested first, as shape and sample values; then setting_parts reads and limits
// the JSON, resolve turns it into ToneParams with three 64-entry lookup tables, and apply_cpu runs
// a pixel through them. Later tests use lut and the resolved tables as their reference, so a
// failure in the table tests is best looked at before the ones further down.
FreeJson setting(const char* text) { return free_json(parse(text)); }

// Compares keys exactly, which works because multiples of 0.5 and of 10 have exact float values. A
// missing key records a failure but still returns the first row, so the reference stays valid and
// the test runs on; the table must not be empty.
const ToneRow& row(std::span<const ToneRow> table, float key) {
  for (const auto& r : table)
    if (r.key == key) return r;
  ADD_FAILURE() << "no row " << key;
  return table.front();
}

TEST(ToneTables, TellingRows) {
  struct Case {
    const char* table;
    float key;
    float at64, at128, at192, at255;
  };
  // Node j sits at level 4 * j, so levels 64, 128 and 192 are nodes 16, 32 and 48. The last node,
  // 64, stands at 255 instead of 256. For exposure 0 this gives 64/255 = 0.2510 at node 16.
  const Case cases[] = {
      {"exposure", -4, 0.0542f, 0.1072f, 0.1610f, 0.2142f},    {"exposure", -2, 0.1162f, 0.2321f, 0.3485f, 0.4627f},
      {"exposure", -1, 0.1706f, 0.3418f, 0.5124f, 0.6804f},    {"exposure", -0.5, 0.2071f, 0.4142f, 0.6211f, 0.8250f},
      {"exposure", 0, 0.2510f, 0.5020f, 0.7529f, 1.0f},        {"exposure", 1, 0.3685f, 0.7326f, 0.9211f, 1.0f},
      {"exposure", 2, 0.5422f, 0.8886f, 0.9702f, 1.0f},        {"exposure", 4, 0.8945f, 0.9769f, 0.9935f, 1.0f},
      {"contrast", -50, 0.2775f, 0.4463f, 0.6995f, 1.0f},      {"contrast", 50, 0.1717f, 0.6691f, 0.9134f, 1.0f},
      {"brightness", -50, 0.0878f, 0.2244f, 0.4667f, 1.0f},    {"brightness", 50, 0.5389f, 0.7784f, 0.9137f, 1.0f},
  };
  for (const auto& c : cases) {
    std::string name = c.table;
    auto table = name == "exposure" ? exposure_table() : name == "contrast" ? contrast_table() : brightness_table();
    const ToneRow& r = row(table, c.key);
    // The tolerance is half a unit of the fourth decimal, the precision of the expected values.
    EXPECT_NEAR(r.nodes[16], c.at64, 0.00005) << name << " " << c.key;
    EXPECT_NEAR(r.nodes[32], c.at128, 0.00005) << name << " " << c.key;
    EXPECT_NEAR(r.nodes[48], c.at192, 0.00005) << name << " " << c.key;
    EXPECT_NEAR(r.nodes[64], c.at255, 0.00005) << name << " " << c.key;
  }
}

TEST(ToneTables, Structure) {
  struct Table {
    const char* name;
    std::span<const ToneRow> rows;
    std::size_t count;
    float first, step;
  };
  // Count, first key and step together fix the last key: -4 + 16 * 0.5 = 4 for exposure and -50 +
  // 10 * 10 = 50 for the other two.
  const Table tables[] = {{"exposure", exposure_table(), 17, -4.0f, 0.5f},
                          {"contrast", contrast_table(), 11, -50.0f, 10.0f},
                          {"brightness", brightness_table(), 11, -50.0f, 10.0f}};
  for (const auto& t : tables) {
    ASSERT_EQ(t.rows.size(), t.count) << t.name;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
      const ToneRow& r = t.rows[i];
      EXPECT_EQ(r.key, t.first + t.step * static_cast<float>(i)) << t.name;
      EXPECT_EQ(r.nodes[0], 0.0f) << t.name << " " << r.key;
      // Nodes may repeat but never fall, so a brighter input cannot come out darker than a dimmer
      // one.
      for (std::size_t j = 0; j + 1 < kToneNodes; ++j) EXPECT_LE(r.nodes[j], r.nodes[j + 1]) << t.name << " " << r.key;
      EXPECT_LE(r.nodes[64], 1.0f);
      if (r.key == 0.0f) {
        // The neutral row is the identity. Node 64 is checked apart because the formula would give
        // 256/255, above 1.
        for (std::size_t j = 0; j < 64; ++j) EXPECT_FLOAT_EQ(r.nodes[j], 4.0f * j / 255.0f);
        EXPECT_EQ(r.nodes[64], 1.0f);
      }
      // A count of 11 picks out contrast and brightness; exposure has 17 rows, and its negative
      // ones end below 1.
      if (t.count == 11) {
        EXPECT_EQ(r.nodes[64], 1.0f) << "contrast and brightness keep 1.0";
      }
      // Rows change smoothly from one key to the next.
      if (i > 0) {
        for (std::size_t j = 0; j < kToneNodes; ++j) {
          EXPECT_LT(std::fabs(r.nodes[j] - t.rows[i - 1].nodes[j]), 0.2f) << t.name << " " << r.key << " node " << j;
        }
      }
    }
  }
  // Negative exposures darken and end below 1; positive ones lift.
  for (const auto& r : exposure_table()) {
    if (r.key < 0) {
      EXPECT_LT(r.nodes[64], 1.0f);
    }
    if (r.key > 0) {
      // 128/255 is the neutral value of node 32. Exposure 1, for example, has 0.7326 there against
      // 0.5020.
      EXPECT_GT(r.nodes[32], 128.0f / 255.0f);
    }
  }
}

TEST(ToneSetting, Reading) {
  struct Case {
    const char* tone;
    bool present;
    ToneSetting expected;
  };
  // The first four elements must be numbers that fit a float, and later ones are ignored. One bad
  // element voids the whole setting rather than falling back to 0 for that part. Numbers out of
  // range are limited instead: exposure to 4 either way, contrast and brightness to 50, saturation
  // to 100.
  const Case cases[] = {
      {"[0, 0, 0, 0]", true, {0, 0, 0, 0}},
      {"[1, 0, 0, 0, 99]", true, {1, 0, 0, 0}},
      {"[9, 80, -80, 300]", true, {4, 50, -50, 100}},
      {"[-0.5, 12.5, 3, -20]", true, {-0.5f, 12.5f, 3, -20}},
      {"[1, 0, 0]", false, {}},
      {R"([1, "a", 0, 0])", false, {}},
      {"[1, null, 0, 0]", false, {}},
      {"[1e39, 0, 0, 0]", false, {}},
      {"null", false, {}},
      {R"({"exposure": 1})", false, {}},
  };
  for (const auto& c : cases) {
    auto s = setting_parts(setting(c.tone));
    ASSERT_EQ(s.has_value(), c.present) << c.tone;
    if (s) {
      EXPECT_EQ(*s, c.expected) << c.tone;
    }
  }
  // Four zeros are a present setting that still leaves the image alone, so presence and effect
  // must be asked separately.
  EXPECT_FALSE(setting_changes_image(setting("[0, 0, 0, 0]")));
  EXPECT_TRUE(setting_changes_image(setting("[0, 0, 0, 1]")));
  EXPECT_FALSE(setting_changes_image(FreeJson{}));
}

TEST(ToneResolve, ParamsOfASetting) {
  ToneParams none = resolve(setting("[1, 0, 0]"));
  // Compares the bits of the whole struct, so a stray value in a padding word, or a negative zero,
  // would also fail.
  EXPECT_EQ(test::nonzero_words(none).size(), 0u);
  EXPECT_EQ(test::nonzero_words(resolve(FreeJson{})).size(), 0u);

  ToneParams zero = resolve(setting("[0, 0, 0, 0]"));
  // Zeros differ from an absent setting: the mode is 1, while the three stages stay off and the
  // saturation factor is the neutral 1.
  EXPECT_EQ(zero.mode, 1.0f);
  EXPECT_EQ(zero.exposure_on + zero.contrast_on + zero.brightness_on, 0.0f);
  EXPECT_EQ(zero.saturation, 1.0f);
  // Three ramps from 0 to 1 lie back to back, so k = 63 expects 1 and k = 64 starts again at 0.
  for (std::size_t k = 0; k < 192; ++k) EXPECT_NEAR(zero.luts[k], static_cast<float>(k % 64) / 63.0f, 1e-6f) << k;
  EXPECT_EQ(zero._tp0 + zero._tp1 + zero._tp2, 0.0f);

  ToneParams p = resolve(setting("[0.25, -10, 20, 0]"));
  EXPECT_EQ(p.exposure_on, 1.0f);
  EXPECT_EQ(p.contrast_on, 1.0f);
  EXPECT_EQ(p.brightness_on, 1.0f);
  // Exposure 0.25: halfway between the rows 0 and 0.5.
  auto r0 = lut(exposure_table(), 0.0f);
  auto r05 = lut(exposure_table(), 0.5f);
  for (std::size_t k = 0; k < 64; ++k) EXPECT_NEAR(p.luts[k], (r0[k] + r05[k]) / 2, 1e-6f) << k;
  // -10 and 20 are row keys, so nothing is blended and the values can be compared exactly.
  // Contrast starts at entry 64 of luts and brightness at 128.
  auto c = lut(contrast_table(), -10.0f);
  auto b = lut(brightness_table(), 20.0f);
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(p.luts[64 + k], c[k]);
    EXPECT_EQ(p.luts[128 + k], b[k]);
  }
}

TEST(ToneResolve, CurveResampling) {
  // A row key gives exactly that row, resampled at k / 63.
  const ToneRow& r = row(exposure_table(), -3.5f);
  auto samples = lut(exposure_table(), -3.5f);
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_EQ(samples[63], r.nodes[64]);
  for (std::size_t k = 0; k < 64; ++k) {
    const float x = static_cast<float>(k) / 63.0f * 255.0f;
    // Sample 1 lies at 4.048, so it falls in segment 1 with f about 0.012. The limit of 63 keeps i
    // + 1 within the nodes; the last segment runs from 252 to 255 and is only 3 wide, hence the
    // special right edge.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(x / 4.0f), 63);
    const float left = 4.0f * i, right = i == 63 ? 255.0f : 4.0f * (i + 1);
    const float f = std::clamp((x - left) / (right - left), 0.0f, 1.0f);
    EXPECT_FLOAT_EQ(samples[k], r.nodes[i] + f * (r.nodes[i + 1] - r.nodes[i])) << k;
  }
  // Values beyond the keys take the end rows.
  EXPECT_EQ(lut(contrast_table(), 80.0f), lut(contrast_table(), 50.0f));
  EXPECT_EQ(lut(brightness_table(), -99.0f), lut(brightness_table(), -50.0f));
  // Between keys: the linear blend.
  auto mid = lut(contrast_table(), 15.0f);
  auto lo = lut(contrast_table(), 10.0f), hi = lut(contrast_table(), 20.0f);
  for (std::size_t k = 0; k < 64; ++k) EXPECT_NEAR(mid[k], (lo[k] + hi[k]) / 2, 1e-6f);
}

TEST(ToneSaturation, Factor) {
  struct Case {
    float s, factor;
  };
  // Below 0 the factor falls in a straight line and stops at 0. Above 0 it flattens: the first 50
  // add 0.47, the next 50 only 0.28.
  const Case cases[] = {{-100, 0}, {-50, 0.5f}, {0, 1}, {50, 1.47f}, {100, 1.75f}, {-150, 0}};
  for (const auto& c : cases) EXPECT_NEAR(saturation_factor(c.s), c.factor, 1e-6f) << c.s;
}

TEST(ToneApply, Stage) {
  using Px = std::array<float, 3>;
  // Mode 0: unchanged, even outside 0..1.
  EXPECT_EQ(apply_cpu(ToneParams{}, Px{1.5f, -0.2f, 0.3f}), (Px{1.5f, -0.2f, 0.3f}));

  // [0,0,0,0]: only the encode/decode round trip (limited to 0..1).
  ToneParams zero = resolve(setting("[0, 0, 0, 0]"));
  const Px samples[] = {{0.2f, 0.5f, 0.8f}, {0.01f, 0.001f, 0.9f}, {1.5f, -0.2f, 0.3f}};
  for (const Px& px : samples) {
    Px out = apply_cpu(zero, px);
    // The third sample must come out as 1, 0 and 0.3, since the round trip limits each channel.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], std::clamp(px[c], 0.0f, 1.0f), 2e-6f);
  }

  // Black stays black for any setting.
  for (const char* s : {"[4, 50, 50, 100]", "[-4, -50, -50, -100]", "[2, 30, -20, 60]"})
    EXPECT_EQ(apply_cpu(resolve(setting(s)), Px{0, 0, 0}), (Px{0, 0, 0})) << s;

  // Saturation -100 gives grey: every channel equals the luminance.
  Px grey = apply_cpu(resolve(setting("[0, 0, 0, -100]")), Px{0.6f, 0.3f, 0.1f});
  // The weights add up to 1, so a grey pixel has its own value as luminance. Here y = 0.3696.
  const float y = 0.28f * 0.6f + 0.648f * 0.3f + 0.072f * 0.1f;
  for (float c : grey) EXPECT_NEAR(c, y, 2e-6f);

  // Exposure alone: each channel through the exposure curve.
  ToneParams ex = resolve(setting("[1, 0, 0, 0]"));
  Px out = apply_cpu(ex, Px{0.2f, 0.2f, 0.2f});
  // The curve works on sRGB-encoded values, so the pixel is encoded, looked up and decoded again.
  // 0.2 encodes to about 0.4845, or position 30.5, so entries 30 and 31 are blended about equally.
  const float e = srgb_encode(0.2f);
  const float x = e * 63.0f;
  const int i = static_cast<int>(x);
  const float curve = ex.luts[i] + (x - i) * (ex.luts[i + 1] - ex.luts[i]);
  EXPECT_NEAR(out[0], srgb_decode(curve), 1e-6f);
  EXPECT_GT(out[0], 0.2f);

  // Contrast keeps the hue: channel order is preserved and the greys stay grey.
  Px c = apply_cpu(resolve(setting("[0, 40, 0, 0]")), Px{0.5f, 0.3f, 0.2f});
  EXPECT_GT(c[0], c[1]);
  EXPECT_GT(c[1], c[2]);
  Px g = apply_cpu(resolve(setting("[0, 40, 0, 0]")), Px{0.3f, 0.3f, 0.3f});
  EXPECT_NEAR(g[0], g[1], 1e-6f);
  EXPECT_NEAR(g[1], g[2], 1e-6f);

  // Positive saturation spares vivid colours and never pushes far past the range.
  Px vivid = apply_cpu(resolve(setting("[0, 0, 0, 100]")), Px{0.9f, 0.05f, 0.02f});
  // Stretching by the full factor 1.75 around the luminance 0.286 would take the weakest channel
  // from 0.02 to about -0.18, so the stage has to hold back here.
  for (float v : vivid) EXPECT_GE(v, 0.0f);
  Px dull = apply_cpu(resolve(setting("[0, 0, 0, 100]")), Px{0.30f, 0.25f, 0.22f});
  // A dull colour must gain: the spread between red and blue has to exceed the original 0.08.
  EXPECT_GT(dull[0] - dull[2], 0.30f - 0.22f);
}

}  // namespace
}  // namespace ostrel
