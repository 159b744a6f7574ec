// Malformed arguments are refused at the command boundary with the exact
// texts, before the command runs.
#include <gtest/gtest.h>

#include "history/history_fixture.h"

namespace ostrel::history::testing {
namespace {

using nlohmann::json;

// Each test starts with photo p1 in the catalog, so when a call that names p1 is refused, the
// cause is its arguments and not a missing photo.
class ArgumentsTest : public HistoryFixture {
 protected:
  ArgumentsTest() { add_photo("p1"); }
};

// Arguments are sent as raw JSON text because the spelling of a number matters: a count written
// 1.0 is refused as floating point although its value is whole. The expected type also sets the
// range, so -1 fails for the u32 `limit` but would pass for the i64 `count`.
TEST_F(ArgumentsTest, MalformedArgumentsAreRefusedWithExactTexts) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // A fault inside `params` is reported as this prefix followed by the record reader's own
  // message, so those cases spell out just the ending. When `params` itself is absent, the ending
  // names the command again instead.
  const std::string crop = "invalid args `params` for command `photo_apply_crop`: ";
  const std::string adj = "invalid args `params` for command `photo_apply_adjustments`: ";
  // The array form is positional: four elements stop short of the height and are refused, and an
  // eleventh is one too many for ten fields. In the object form padOutside may be left out but may
  // not be null. With both width and editType wrong, the message names editType, which sorts
  // before width, although width is written first.
  const std::vector<Case> cases{
      {"photo_undo_adjustments", R"({"photoId":"p1"})",
       "invalid args `count` for command `photo_undo_adjustments`: command photo_undo_adjustments missing required key count"},
      {"photo_undo_adjustments", R"({"photoId":"p1","count":"2"})",
       "invalid args `count` for command `photo_undo_adjustments`: invalid type: string \"2\", expected i64"},
      {"photo_undo_adjustments", R"({"photoId":"p1","count":1.0})",
       "invalid args `count` for command `photo_undo_adjustments`: invalid type: floating point `1.0`, expected i64"},
      {"photo_add_adjustment_to_history", R"({"photoId":"p1","parameterValue":"1"})",
       "invalid args `parameterPath` for command `photo_add_adjustment_to_history`: command "
       "photo_add_adjustment_to_history missing required key parameterPath"},
      {"photo_add_edit", R"({"photoId":"p1","editType":"adjustment","parameterValue":{"a":1}})",
       "invalid args `parameterValue` for command `photo_add_edit`: invalid type: map, expected a string"},
      {"catalog_list_oversize_proxies", R"({"limit":-1})",
       "invalid args `limit` for command `catalog_list_oversize_proxies`: invalid value: integer `-1`, expected u32"},
      {"photo_sync_proxy_dims", R"({"height":1})",
       "invalid args `photoId` for command `photo_sync_proxy_dims`: command photo_sync_proxy_dims missing required key photoId"},
      {"photo_apply_crop", R"({})",
       "invalid args `params` for command `photo_apply_crop`: command photo_apply_crop missing required key params"},
      {"photo_apply_crop", R"({"params":["p1",0,0,10]})", crop + "invalid length 4, expected struct CropParams with 10 elements"},
      {"photo_apply_crop", R"({"params":[]})", crop + "invalid length 0, expected struct CropParams with 10 elements"},
      {"photo_apply_crop", R"({"params":["p1",0,0,10,10,false,0,null,null,"crop",1]})",
       crop + "invalid length 11, expected fewer elements in array"},
      {"photo_apply_crop", R"({"params":{"photoId":"p1","x":1.5,"y":0,"width":10,"height":10}})",
       crop + "invalid type: floating point `1.5`, expected i32"},
      {"photo_apply_crop", R"({"params":{"photoId":"p1","x":0,"y":0,"width":-1,"height":10}})",
       crop + "invalid value: integer `-1`, expected u32"},
      {"photo_apply_crop", R"({"params":{"photoId":"p1","x":0,"y":0,"width":10,"height":10,"padOutside":null}})",
       crop + "invalid type: null, expected a boolean"},
      {"photo_apply_crop", R"({"params":{"y":0}})", crop + "missing field `photoId`"},
      {"photo_apply_crop", R"({"params":{"photoId":"p1","x":0,"y":0,"width":"10","height":10,"editType":5}})",
       crop + "invalid type: integer `5`, expected a string"},
      {"photo_apply_crop", R"({"params":"p1"})", crop + "invalid type: string \"p1\", expected struct CropParams"},
      {"photo_apply_adjustments",
       R"({"params":{"photoId":"p1","brightness":0,"contrast":0,"saturation":0,"highlights":0,"shadows":0}})",
       adj + "missing field `gamma`"},
      {"photo_apply_adjustments", R"({"params":["p1",0,0,0,0,0]})",
       adj + "invalid length 6, expected struct AdjustmentsParams with 19 elements"},
      {"photo_apply_adjustments",
       R"({"params":{"photoId":"p1","brightness":"x","contrast":0,"saturation":0,"highlights":0,"shadows":0,"gamma":1}})",
       adj + "invalid type: string \"x\", expected f32"},
  };
  for (const auto& c : cases) {
    auto answer = dispatcher_.call_now(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    // The whole text is compared, so a change of wording, quoting or backticks in an error breaks
    // this test. The command and its arguments are printed because the cases share one loop.
    EXPECT_EQ(answer.body, c.error) << c.command << " " << c.args;
  }
  // None of them ran.
  EXPECT_TRUE(entries("p1").empty());
  // The journal is checked as well as the history, since a command could leave a trace in either.
  EXPECT_TRUE(journal("p1").empty());
}

// The steps build on each other: the edit takes sequence 0 and the crop sequence 1. The final undo
// by -1 then computes 1 - (-1) = 2, one past the last entry, so the answer is not held to the
// history's length.
TEST_F(ArgumentsTest, OptionalArgumentsAndRecordDefaults) {
  // No path, or null, reaches the command as none.
  EXPECT_EQ(ok("photo_add_edit", {{"photoId", "p1"}, {"editType", "zoom"}, {"parameterPath", nullptr},
                                  {"parameterValue", "2"}}),
            0);
  // The fixture shows a database NULL as the text <null>, which keeps an absent path apart from an
  // empty one.
  EXPECT_EQ(entries("p1")[0].path, "<null>");
  // A crop given as the short array reads with its defaults (and then lacks its frame).
  EXPECT_EQ(err("photo_apply_crop", {{"params", json::array({"p1", 0, 0, 10, 10})}}),
            "CROP_SOURCE_REQUIRED: dimensions du cadre source manquantes");
  // Unknown keys are ignored; an integer angle reads as a float.
  EXPECT_EQ(ok("photo_apply_crop", {{"params", {{"photoId", "p1"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10},
                                                {"rotationAngle", 2}, {"sourceWidth", 1920}, {"sourceHeight", 1080},
                                                {"note", "x"}}}}),
            1);
  // The source frame is stored as refWidth and refHeight, the integer angle 2 is written as 2.0,
  // and the unknown key `note` leaves no trace.
  EXPECT_EQ(entries("p1")[1].value,
            R"({"height":10,"refHeight":1080,"refWidth":1920,"rotationAngle":2.0,"width":10,"x":0,"y":0})");
  // A negative count is passed on: undo by -1 moves forward.
  EXPECT_EQ(ok("photo_undo_adjustments", {{"photoId", "p1"}, {"count", -1}}), 2);
}

}  // namespace
}  // namespace ostrel::history::testing
