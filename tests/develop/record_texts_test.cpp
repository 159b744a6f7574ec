// The texts the develop records are written as, kept byte for byte.
//
// A photo's settings are stored and compared as these texts (the thumbnail
// cache key is one), so reading and writing a record must give the same
// bytes from one release to the next: every record below is read, written,
// and the outcome compared with tests/develop/record_texts.golden. Set
// OSTREL_UPDATE_GOLDEN=1 to write that file again after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/golden_text.h"
#include "develop/adjustments_json.h"
#include "test_support.h"

namespace ostrel {
namespace {

using test::read_text;

const std::string kGolden = std::string(OSTREL_SOURCE_DIR) + "/tests/develop/record_texts.golden";

template <class T>
std::string written(const T& value) {
  return to_json_string(value);
}
std::string written(const std::vector<HealSpot>& spots) { return to_json_string(std::span<const HealSpot>(spots)); }
std::string written(const std::vector<LocalMask>& masks) { return to_json_string(std::span<const LocalMask>(masks)); }
std::string written(const FrontendAdjustments& a) { return write_frontend_adjustments(a); }

// "ok <written text>" or "err <reader's text>"; the written text must read
// back to the same record and write again to the same bytes.
template <class T>
std::string outcome(std::string_view input) {
  auto r = read_text<T>(input);
  if (!r) return "err " + r.error();
  std::string text = written(*r);
  auto again = read_text<T>(text);
  if (!again) return "unreadable " + text + " : " + again.error();
  if (written(*again) != text) return "unstable " + text;
  return "ok " + text;
}

struct Case {
  std::string name;
  std::string result;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every number form the writers meet: whole, fractional, tiny, huge,
// negative zero, the f32 limits.
const char kNumbers[] = "[0,-0.0,1,0.1,-2.5,100,33.333333,1e-7,1.5e-7,1e-5,123456.7,1e13,1e14,1e20,3.4028235e38,1e-45]";

std::vector<Case> cases() {
  using FA = FrontendAdjustments;
  std::vector<Case> c;
  auto add = [&](std::string name, std::string result) { c.push_back({std::move(name), std::move(result)}); };

  // Whole records as the editor sends them.
  add("adjustments empty", outcome<FA>("{}"));
  add("adjustments positional", outcome<FA>(R"([[[0.5,0.5,0.02,0.4,0.4]],[6500,0,5000],null,null,[]])"));
  add("adjustments every part",
      outcome<FA>(R"({"healing":[{"x":0.25,"y":0.5,"r":0.02,"sx":0.3,"sy":0.6}],"wb":[5200,-4,6500],)"
                  R"("tone":[0.3,10,-5,2],"toneCurves":{"rgb":[[0,0],[255,255]],"z":"é"},)"
                  R"("masks":[{"id":"m1","name":"Gencive","kind":"brush","strokes":[{"r":0.05,"hardness":0.8,)"
                  R"("pts":[0.1,0.2,0.3,0.4]}],"adjustments":{"exposure":0.4,"curves":{"luma":[[0,0],[128,140]]},)"
                  R"("hsl":{"reds":{"hue":-10,"saturation":5}}},"opacity":80},{"id":"m2","kind":{"color":null},)"
                  R"("invert":true,"color":{"x":0.5,"y":0.5,"l":60,"a":12.5,"b":-3,"tolerance":20,"feather":0.5}}],)"
                  R"("brightness":12,"contrast":-3.5,"exposure":0.33,"vibrance":7,"temperature":1e-6,)"
                  R"("grainRoughness":50,"hsl":{"redHue":4,"magentaLuminance":-0.1},)"
                  R"("curves":{"rgb":[{"x":0,"y":0}],"luma":[[0,0],[255,250]],"red":[],"green":[[3,4]],"blue":[]},)"
                  R"("levels":{"rgb":{"enabled":true,"inGamma":1.2},"blue":{"outWhite":0.9}},)"
                  R"("colorGrading":{"shadowsHue":200,"balance":-20,"blending":50}})"));
  add("adjustments duplicate and unknown keys",
      outcome<FA>(R"({"brightness":1,"brightness":2,"Brightness":3,"lutPath":"/x.cube","masks":[{"id":"a","id":"b"}]})"));
  add("adjustments text with escapes", outcome<FA>(R"({"wb":"a\"b\\c\u0001é","masks":[{"name":"L\u00e8vre \"haute\"\n"}]})"));

  // Number forms in the three kinds of writer: sliders, curve points and
  // stored mask values.
  std::string numbers = kNumbers;
  {
    Json n = test::parse(numbers);
    for (std::size_t i = 0; i < n.size(); ++i) {
      std::string v = n[i].dump();
      add("slider " + v, outcome<FA>(R"({"exposure":)" + v + "}"));
      add("curve point " + v, outcome<FA>(R"({"curves":{"luma":[[)" + v + "," + v + "]]}}"));
      add("levels " + v, outcome<FA>(R"({"levels":{"red":{"inGamma":)" + v + "}}}"));
      add("heal spot " + v, outcome<std::vector<HealSpot>>("[[" + v + "," + v + "," + v + ",0,0]]"));
      add("mask " + v, outcome<std::vector<LocalMask>>(R"([{"opacity":)" + v + R"(,"strokes":[{"pts":[)" + v +
                                                       R"(]}],"adjustments":{"tint":)" + v + "}}]"));
      add("free form " + v, outcome<FA>(R"({"tone":[)" + v + "]}"));
    }
  }

  // Masks and spots alone, as the preview receives them.
  add("masks list", outcome<std::vector<LocalMask>>(
                        R"([{},[],["m1"],{"kind":"color","color":[1,2,3,4,5],"adjustments":{"curves":[],"hsl":[[10]]}}])"));
  add("heal spots list", outcome<std::vector<HealSpot>>(R"([[0.1,0.5,0.02,0.4,0.4],{"x":1,"y":2,"r":3,"sx":4,"sy":5}])"));
  add("mask error", outcome<std::vector<LocalMask>>(R"([{"kind":"Brush"}])"));
  add("spot error", outcome<std::vector<HealSpot>>(R"([[0.5,0.5]])"));
  add("adjustments error", outcome<FA>(R"({"masks":[{"adjustments":{"tint":"a","blacks":"b"}}]})"));

  // Values no JSON number carries: sliders become null, stored mask and
  // spot values the nearest finite f32.
  {
    FA a;
    a.exposure = kNaN;
    a.contrast = kInf;
    a.brightness = -kInf;
    a.hsl = FrontendHsl{};
    a.hsl->red_hue = kInf;
    a.healing.push_back(HealSpot{kNaN, kInf, -kInf, 0.5f, 1e20f});
    LocalMask m;
    m.opacity = kInf;
    m.strokes.push_back({false, kNaN, -kInf, {kInf, 0.25f, kNaN}, kInf});
    m.color = local_masks::ColorPick{kNaN, kInf, -kInf, 1, 2, 3, 4};
    m.adjustments.exposure = kNaN;
    m.adjustments.curves = local_masks::LocalCurves{{{kInf, kNaN}}, {}, {}, {}};
    m.adjustments.hsl = local_masks::LocalHsl{};
    m.adjustments.hsl->magentas.luminance = -kInf;
    a.masks.push_back(m);
    add("not finite", written(a));
  }
  return c;
}

std::string golden_text(const std::vector<Case>& list) {
  std::string out;
  for (const auto& c : list) out += c.name + "\t" + c.result + "\n";
  return out;
}

TEST(DevelopRecordTexts, SameBytesAsTheGolden) {
  ostrel::testing::expect_golden_text(kGolden, golden_text(cases()));
}

}  // namespace
}  // namespace ostrel
