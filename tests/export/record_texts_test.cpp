// The export records as the front end sends and receives them, kept byte for
// byte: each argument record is read from a table of inputs (its outcome or
// error text), each answer and event record written, and everything compared
// with tests/export/record_texts.golden. Set OSTREL_UPDATE_GOLDEN=1 to write
// that file again after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/golden_text.h"
#include "core/json.h"
#include "core/time.h"
#include "export/records_json.h"

namespace ostrel::exporting {
namespace {

// OSTREL_SOURCE_DIR must come from the build as a string, because the golden file is read from the
// source tree.
const std::string kGolden = std::string(OSTREL_SOURCE_DIR) + "/tests/export/record_texts.golden";

// T can't be deduced from the argument, so each call names the record it wants. The record that
// was read is dropped: "ok" says the text was accepted, not which values came out of it.
template <class T>
std::string read_outcome(std::string_view text) {
  auto parsed = parse_json(text);
  // Text that isn't JSON gets this fixed word with no "err " prefix, so a typo in an input can't
  // pass for a record being refused.
  if (!parsed) return "unparsable";
  // The value and its context both come from the same parsed document, which stays alive until the
  // outcome has been copied into a string.
  auto r = read_json<T>(parsed->value, context_of(*parsed));
  return r ? std::string("ok") : "err " + r.error();
}

// One line of the golden file. A name must hold no tab or newline, since those separate the two
// fields and the lines.
struct Case {
  std::string name;
  std::string result;
};

// Only for literals known to be valid: the parse result is dereferenced without a check.
Instant at(std::string_view text) { return *parse_rfc3339(text); }

// The order of the add calls is the order of the golden lines. The argument cases stand alone, but
// the record cases further down keep changing the same objects, so moving one of those changes
// what later lines contain.
std::vector<Case> cases() {
  std::vector<Case> c;
  auto add = [&](std::string name, std::string result) { c.push_back({std::move(name), std::move(result)}); };

  // Argument records: accepted shapes and the reader's texts.
  add("rect", read_outcome<render::NormRect>(R"({"x":0.1,"y":0.2,"w":0.3,"h":0.4})"));
  // Some records are also given as arrays, with fields found by position instead of by key.
  add("rect array", read_outcome<render::NormRect>("[0,0,1,1]"));
  add("rect missing", read_outcome<render::NormRect>(R"({"x":0.1,"y":0.2,"w":0.3})"));
  // All four keys are present, so the repeated x can't be mistaken for a missing field.
  add("rect twice", read_outcome<render::NormRect>(R"({"x":0.1,"x":0.2,"y":0,"w":0,"h":0})"));
  add("rect type", read_outcome<render::NormRect>(R"("a")"));
  add("settings", read_outcome<ExportFileSettings>(R"({"format":"jpeg","quality":90,"noUpscale":false})"));
  add("settings empty", read_outcome<ExportFileSettings>("{}"));
  add("settings quality text", read_outcome<ExportFileSettings>(R"({"quality":"90"})"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  add("settings quality too large", read_outcome<ExportFileSettings>(R"({"quality":4294967296})"));
  add("settings long array", read_outcome<ExportFileSettings>("[null,null,null,null,null,null,null,true,1]"));
  add("recipe input", read_outcome<ExportRecipeInput>(R"({"name":"Web","quality":80,"isEnabled":true})"));
  add("recipe input nameless", read_outcome<ExportRecipeInput>(R"({"quality":80})"));
  // Nineteen values by position. The short array below stops after three, and the long one puts a
  // 1 after its run of nulls.
  add("recipe input array", read_outcome<ExportRecipeInput>(
                                R"(["A",null,"jpeg",90,"none",null,0,"none",null,24,"bottom-right",50,null,100,true,false,"{{original_name}}",true,0])"));
  add("recipe input short array", read_outcome<ExportRecipeInput>(R"(["A",null,"jpeg"])"));
  add("recipe input long array",
      read_outcome<ExportRecipeInput>(R"(["A",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1])"));
  add("recipe input unknown key", read_outcome<ExportRecipeInput>(R"({"name":"A","whatever":1})"));
  add("watermark", read_outcome<WatermarkOverride>(R"({"enabled":true,"type":"text","text":"Dr","x":0.5,"y":0.25})"));
  add("watermark without enabled", read_outcome<WatermarkOverride>(R"({"type":"text"})"));
  add("watermark opacity fraction", read_outcome<WatermarkOverride>(R"({"enabled":true,"opacity":0.5})"));
  add("anonymize", read_outcome<PhotoAnonymizeInput>(R"({"photoId":"p","anonymize":true,"eyeRegions":[[0,0,1,1]]})"));
  // The faulty region lies inside a list inside the record, so this line also fixes how an error
  // in a nested value is worded.
  add("anonymize bad region", read_outcome<PhotoAnonymizeInput>(R"({"photoId":"p","manualRegions":[{"x":0}]})"));
  add("device", read_outcome<SendToDevice>(R"({"deviceId":"d","batchId":"b"})"));
  add("device missing batch", read_outcome<SendToDevice>(R"({"deviceId":"d"})"));
  add("point", read_outcome<DrawPoint>("[0.5,0.5]"));
  add("shape", read_outcome<DrawShape>(R"({"kind":"circle","center":{"x":0.5,"y":0.5},"radius":0.1,"width":0.01})"));
  add("shape without width", read_outcome<DrawShape>(R"({"kind":"polyline","points":[[0,0],[1,1]]})"));
  add("shape bad point", read_outcome<DrawShape>(R"({"kind":"polyline","points":[[0]],"width":1})"));
  add("drawings", read_outcome<PhotoDrawingsInput>(R"({"photoId":"p","shapes":[]})"));
  add("drawings without shapes", read_outcome<PhotoDrawingsInput>(R"({"photoId":"p"})"));
  add("patient style", read_outcome<PatientTextStyle>(R"({"band":true,"align":"center"})"));
  add("patient style colour number", read_outcome<PatientTextStyle>(R"({"color":1})"));
  add("caption style", read_outcome<CaptionStyle>(R"({"fontSize":0.1,"fontFamily":null})"));
  add("photo text", read_outcome<PhotoTextInput>(R"({"photoId":"p","caption":"Avant"})"));
  add("photo text without id", read_outcome<PhotoTextInput>(R"({"caption":"Avant"})"));
  add("image texts", read_outcome<ImageTextsInput>(R"({"patient":{},"caption":null,"photos":[{"photoId":"p"}]})"));
  add("image texts bad style", read_outcome<ImageTextsInput>(R"({"patient":5})"));
  // The compiler joins these literals with nothing in between, so each piece has to end with its
  // own comma to keep the whole a single JSON object.
  add("start", read_outcome<ExportStartInput>(
                   R"({"photoIds":["a","b"],"outputFolder":"/tmp/x","settings":{"quality":90},"numbering":true,)"
                   R"("anonymize":[{"photoId":"a"}],"anonymizeStrength":0.5,"imageTexts":{"photos":[]},)"
                   R"("drawings":[{"photoId":"a","shapes":[{"kind":"polygon","width":0.01}]}],)"
                   R"("sendToDevice":{"deviceId":"d","batchId":"b"}})"));
  add("start without folder", read_outcome<ExportStartInput>(R"({"photoIds":[]})"));
  add("start twice", read_outcome<ExportStartInput>(R"({"photoIds":[],"photoIds":[],"outputFolder":""})"));
  add("start bad nested", read_outcome<ExportStartInput>(R"({"photoIds":[],"outputFolder":"","watermark":{"enabled":"y"}})"));
  add("start array", read_outcome<ExportStartInput>(R"([["a"],[],null,"/o"])"));
  add("consolidate", read_outcome<ConsolidateExportParams>(
                         R"({"patientId":"p","oldPrenom":null,"oldNom":"N","exportRoot":"/e","dryRun":true})"));
  add("consolidate without dry run", read_outcome<ConsolidateExportParams>(R"({"patientId":"p","exportRoot":"/e"})"));

  // Answer and event records.
  ExportRecipe recipe;
  // Only the id, name and times are set before the first write, so a changed default in
  // ExportRecipe shows up in that line. The name carries quotes, which JSON must escape, and a
  // non-ASCII letter.
  recipe.id = "r1";
  recipe.name = "Web \"HD\" é";
  recipe.created_at = at("2026-01-02T03:04:05Z");
  // Nine fractional digits here against none in created_at, to cover both forms of a time.
  recipe.updated_at = at("2026-01-02T03:04:05.123456789Z");
  add("recipe defaults", to_json_text(to_json(recipe)));
  recipe.description = "Pour le site";
  recipe.format = ExportFormat::Original;
  // Empties the optional, so the next line shows how a recipe without a quality is written.
  recipe.quality.reset();
  recipe.scale_mode = ScaleMode::FitBox;
  recipe.scale_value = 2048;
  recipe.scale_height = 1536;
  recipe.sharpen_amount = -3;
  recipe.watermark_type = WatermarkType::Image;
  recipe.watermark_text = "Cabinet";
  recipe.watermark_position = WatermarkPosition::TopLeft;
  recipe.watermark_image_path = "/logo.png";
  recipe.is_builtin = true;
  recipe.no_upscale = true;
  // 0.1f has no exact binary form and 0.75f has, so the text shows how floats are rounded when
  // written.
  recipe.watermark_place = std::pair<float, float>{0.1f, 0.75f};
  add("recipe every value", to_json_text(to_json(recipe)));
  // A very large value and a negative zero. Nothing else changes, so this line can differ from the
  // previous one only in the place.
  recipe.watermark_place = std::pair<float, float>{1e20f, -0.0f};
  add("recipe place extremes", to_json_text(to_json(recipe)));

  ExportHistoryEntry h;
  h.id = "h1";
  h.status = "success";
  h.created_at = at("2026-03-04T05:06:07Z");
  add("history minimal", to_json_text(to_json(h)));
  h.recipe_name = "Web";
  h.destination_type = "folder";
  h.destination_detail = "/x";
  h.photos_count = 3;
  // Above 4294967295, so a size squeezed into 32 bits would come out as another number.
  h.total_size_bytes = 5'000'000'000;
  h.error_message = "Disque plein";
  h.duration_ms = -1;
  add("history full", to_json_text(to_json(h)));

  ExportQueueItem item = ExportQueueItem::make("p1", "IMG_1.jpg", "/photos/IMG_1.jpg", "r1", "Web");
  // The id and creation time are set to constants here, so the golden text can't depend on what
  // make put in them.
  item.id = "i1";
  item.created_at = at("2026-05-06T07:08:09Z");
  add("queue item new", to_json_text(to_json(item)));
  item.status = QueueItemStatus::Failed;
  item.progress = 255;
  item.error_message = "Erreur";
  item.output_path = "/out/IMG_1.jpg";
  item.started_at = at("2026-05-06T07:08:10.5Z");
  item.completed_at = at("2026-05-06T07:08:11Z");
  // The optional must hold a value before exposure can be set through it; the other adjustments
  // keep their defaults.
  item.adjustments = render::PhotoAdjustments{};
  item.adjustments->exposure = 0.1f;
  item.transforms = render::PhotoTransforms{};
  item.raw_path = "/raw/IMG_1.CR3";
  item.photo_label = "Face";
  item.anonymize = render::AnonymizeReq{std::vector<render::NormRect>{{0.1f, 0.2f, 0.3f, 0.4f}}, {}, 0.5f};
  add("queue item full", to_json_text(to_json(item)));

  // The first four counts differ, so two swapped fields would show; 10 is their sum.
  add("stats", to_json_text(to_json(QueueStats{1, 2, 3, 4, 10})));
  add("consolidate result", to_json_text(to_json(ConsolidateExportResult::status_only("nothing_to_do"))));
  ConsolidateExportResult moved{"moved", "/e/Old", "/e/New", 12};
  add("consolidate moved", to_json_text(to_json(moved)));
  return c;
}

TEST(ExportRecordTexts, SameBytesAsTheGolden) {
  std::string now;
  // The case name leads each line, so a mismatch can be traced to its add call.
  for (const auto& c : cases()) now += c.name + "\t" + c.result + "\n";
  // Compared once as a single text, so an added, dropped or reordered case fails just as a changed
  // result does.
  ostrel::testing::expect_golden_text(kGolden, now);
}

}  // namespace
}  // namespace ostrel::exporting
