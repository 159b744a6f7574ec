// The mask and heal-spot records as the preview receives them: every error
// text of the readers, the shapes they accept, and the round trip through the
// writer.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/record.h"
#include "develop/adjustments_json.h"
#include "develop/test_support.h"

namespace ostrel::local_masks {
namespace {

using ostrel::test::read_text;

// Reads text as a T and gives back the reader's message. A text that reads without error yields
// "(read)", which matches no expected message, so a reader that wrongly accepts its input shows up
// as a plain mismatch in the table below.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? std::string("(read)") : r.error();
}

TEST(MaskRecordErrors, Texts) {
  // Both strings are filled while the array is built, so every reader has already run before the
  // first comparison.
  struct Case {
    std::string got, expected;
  };
  // Records may come as positional arrays, and elements are read before the length is judged: ten
  // integers fail on the first one, which should be a string, while nine fitting values and an
  // extra "x" give invalid length 10. LocalAdjustments has 15 numbers, then curves and hsl, so in
  // the 17-element row the 16 lands on curves and is reported before the 17. With two doubtful
  // keys the message follows the record's field order, not the input's: blacks is named although
  // tint comes first in the text. HealSpot has no defaults, so short input is an error there.
  const Case cases[] = {
      {error_of<LocalMask>("3"), "invalid type: integer `3`, expected struct LocalMask"},
      {error_of<LocalMask>("[1,2,3,4,5,6,7,8,9,10]"), "invalid type: integer `1`, expected a string"},
      {error_of<LocalMask>(R"(["","","brush",true,false,[],null,{},100,"x"])"),
       "invalid length 10, expected fewer elements in array"},
      {error_of<BrushStroke>("[false,0,0,[],0,1]"), "invalid length 6, expected fewer elements in array"},
      {error_of<BrushStroke>("\"s\""), "invalid type: string \"s\", expected struct BrushStroke"},
      {error_of<ColorPick>("true"), "invalid type: boolean `true`, expected struct ColorPick"},
      {error_of<LocalMask>(R"({"kind":"Brush"})"), "unknown variant `Brush`, expected `brush` or `color`"},
      {error_of<LocalMask>(R"({"kind":0})"), "invalid type: integer `0`, expected string or map"},
      {error_of<LocalMask>(R"({"kind":{}})"), "invalid value: map, expected map with a single key"},
      {error_of<LocalMask>(R"({"kind":{"brush":1}})"), "invalid type: integer `1`, expected unit"},
      {error_of<LocalMask>(R"({"visible":1,"id":2})"), "invalid type: integer `2`, expected a string"},
      {error_of<LocalMask>(R"({"invert":"no"})"), "invalid type: string \"no\", expected a boolean"},
      {error_of<LocalMask>(R"({"strokes":null})"), "invalid type: null, expected a sequence"},
      {error_of<LocalMask>(R"({"strokes":[{"pts":[1,"a"]}]})"), "invalid type: string \"a\", expected f32"},
      {error_of<LocalMask>(R"({"adjustments":null})"), "invalid type: null, expected struct LocalAdjustments"},
      {error_of<LocalAdjustments>("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,16,17]"),
       "invalid type: integer `16`, expected struct LocalCurves"},
      {error_of<LocalAdjustments>("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,null,null,1]"),
       "invalid length 18, expected fewer elements in array"},
      {error_of<LocalAdjustments>(R"({"exposure":null})"), "invalid type: null, expected f32"},
      {error_of<LocalAdjustments>(R"({"tint":"a","blacks":"b"})"), "invalid type: string \"b\", expected f32"},
      {error_of<LocalAdjustments>(R"({"curves":{"luma":null}})"), "invalid type: null, expected a sequence"},
      {error_of<LocalAdjustments>(R"({"curves":5})"), "invalid type: integer `5`, expected struct LocalCurves"},
      {error_of<LocalAdjustments>(R"({"hsl":{"reds":null}})"), "invalid type: null, expected struct HslValue"},
      {error_of<LocalAdjustments>(R"({"hsl":"x"})"), "invalid type: string \"x\", expected struct LocalHsl"},
      {error_of<LocalAdjustments>(R"({"curves":{"red":[7]}})"), "invalid type: integer `7`, expected struct CurvePoint"},
      {error_of<CurvePoint>("[1,2,3]"), "invalid length 3, expected fewer elements in array"},
      {error_of<HealSpot>(R"({"x":1,"y":1,"r":1})"), "missing field `sx`"},
      {error_of<HealSpot>("[0.5,0.5,0.02,0.4,0.4,1]"), "invalid length 6, expected fewer elements in array"},
      {error_of<HealSpot>("[0.5,0.5]"), "invalid length 2, expected struct HealSpot with 5 elements"},
      {error_of<HealSpot>("null"), "invalid type: null, expected struct HealSpot"},
  };
  // EXPECT rather than ASSERT, so one differing text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(MaskRecords, ShapesAndRoundTrip) {
  auto empty = read_text<LocalMask>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LocalMask{});
  EXPECT_EQ(*read_text<LocalMask>("[]"), LocalMask{});
  // A short array fills fields from the front, and id is the first.
  EXPECT_EQ(read_text<LocalMask>(R"(["m1"])")->id, "m1");
  // The kind is accepted as a bare string or as a map with one key whose value is null.
  EXPECT_EQ(read_text<LocalMask>(R"({"kind":{"color":null}})")->kind, MaskKind::Color);
  EXPECT_EQ(read_text<LocalMask>(R"({"opacity":50})")->opacity, 50.0f);
  auto pick = read_text<ColorPick>("[1,2,3,4,5]");
  ASSERT_TRUE(pick);
  // The five inputs are all nonzero, so a feather of 0 shows that none of them landed there and
  // that a short pick is accepted.
  EXPECT_EQ(pick->feather, 0.0f);
  // Positional form also works for nested records: the empty array is a LocalCurves with nothing
  // set, and in [[10]] the outer element is reds and the inner one its hue.
  auto adj = read_text<LocalAdjustments>(R"({"curves":[],"hsl":[[10]]})");
  ASSERT_TRUE(adj);
  EXPECT_EQ(adj->curves, LocalCurves{});
  EXPECT_EQ(adj->hsl->reds.hue, 10.0f);
  EXPECT_EQ(read_text<LocalAdjustments>("[1.5,2]")->brightness, 2.0f);
  // Keys match by exact spelling, so the capitalised Exposure counts as unknown and its 3 never
  // reaches exposure.
  EXPECT_EQ(read_text<LocalAdjustments>(R"({"Exposure":3,"luma_noise_reduction":4})")->exposure, 0.0f);

  // Floats are written in their shortest form, whole values with ".0".
  const char* text =
      R"({"id":"m","name":"Lèvre \"haute\"","kind":"color","visible":false,"invert":true,)"
      R"("strokes":[{"erase":true,"r":0.1,"hardness":0.5,"pts":[0.25,0.75,0.5],"tolerance":12.0}],)"
      R"("color":null,"adjustments":{"exposure":0.1,"brightness":0.0,"contrast":-20.0,"highlights":0.0,)"
      R"("shadows":0.0,"blacks":0.0,"saturation":0.0,"temperature":0.0,"tint":0.0,"sharpness":0.0,"clarity":0.0,)"
      R"("dehaze":0.0,"structure":0.0,"lumaNoiseReduction":0.0,"colorNoiseReduction":0.0,)"
      R"("curves":{"luma":[{"x":0.0,"y":10.0}],"red":[],"green":[],"blue":[]},"hsl":null},"opacity":75.0})";
  // Index 1 is just inside the opening brace, so the unknown key comes first and the rest of the
  // text stays as it was.
  auto mask = read_text<LocalMask>(std::string(text).insert(1, R"("extra":[1],)"));
  ASSERT_TRUE(mask) << mask.error();
  std::string written = to_json_string(*mask);
  // Comparing strings also pins the number format: 0.1 held as a float must come out as 0.1,
  // without extra digits.
  EXPECT_EQ(written, text);  // unknown keys dropped, nulls and key order kept
  EXPECT_EQ(*read_text<LocalMask>(written), *mask);
  auto spot = read_text<HealSpot>("[0.1,0.5,0.02,0.4,0.4]");
  ASSERT_TRUE(spot);
  // Read by position and written by name, which ties the array order to x, y, r, sx, sy.
  EXPECT_EQ(to_json_string(*spot), R"({"x":0.1,"y":0.5,"r":0.02,"sx":0.4,"sy":0.4})");
}

}  // namespace
}  // namespace ostrel::local_masks
