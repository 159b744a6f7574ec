// Develop presets through the commands, read back from the table.
#include <fmt/core.h>

#include <thread>

#include "thumbnails/presets.h"
#include "thumbnails/thumbs_fixture.h"

namespace ostrel::thumbnails::testing {
namespace {

class Presets : public ThumbsFixture {
 protected:
  // An answer that is not a string gives an empty id.
  std::string create(const nlohmann::json& params) {
    auto id = ok("preset_create", {{"params", params}});
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  // Reads one column as an SQL literal, so that kinds of value stay apart: NULL, the text 'null',
  // the integer 0 and the real 0.0 all look different. The column name is formatted in because SQL
  // cannot bind a name as a parameter.
  std::string column(const std::string& id, std::string_view col) {
    return text(fmt::format("SELECT quote({}) FROM proxy_presets WHERE id = '{}'", col, id));
  }
};

TEST_F(Presets, CreateWithOnlyANameWritesTheDefaults) {
  // The name must be present, but it may be empty, as the create call below shows. A refused call
  // writes no row.
  EXPECT_EQ(err("preset_create", {{"params", nlohmann::json::object()}}), "Name is required");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM proxy_presets"), "0");
  const std::string id = create({{"name", ""}});
  // The prefix takes 7 characters, which leaves 36 for the unique part.
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(id.starts_with("preset_"));
  EXPECT_EQ(column(id, "description"), "NULL");
  EXPECT_EQ(column(id, "adjustments_json"), "NULL");
  // The two absent JSON values are stored differently: the curve as the JSON text null, the
  // adjustments as SQL NULL.
  EXPECT_EQ(column(id, "luma_curve_json"), "'null'");
  EXPECT_EQ(column(id, "is_default_for_raw_import"), "0");
  // Walking the slider table means that a slider added to it is tested here too.
  for (const auto& s : kPresetSliders) EXPECT_EQ(column(id, s.column), "0.0") << s.column;
}

TEST_F(Presets, NumbersAreSinglePrecisionBothWays) {
  // The curve points are out of order on purpose: they are stored and read back in the order
  // given, not sorted by input. The key noise_reduction has no effect, so the 1 sent as
  // noiseReduction is what the column holds.
  const std::string id = create({{"name", "Ortho"},
                                 {"saturationPurple", 0.1},
                                 {"noiseReduction", 1},
                                 {"lumaCurvePoints", {{0.22, 0.5}, {0, 0}, {1, 1}, {0.6, 1}}},
                                 {"noise_reduction", 9},
                                 {"lutPath", "x"},
                                 {"adjustmentsJson", R"({"exposure":0.5})"}});
  // 0.1 has passed through a float, so as a double it is slightly above 0.1. The query after this
  // compares the number itself, apart from how quote() spells it.
  EXPECT_EQ(column(id, "saturation_purple"), "1.00000001490116119384e-01");
  auto real = db().query_value<double>("SELECT saturation_purple FROM proxy_presets WHERE id = ?", id);
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, static_cast<double>(0.1f));
  EXPECT_EQ(column(id, "noise_reduction"), "1.0");
  const std::string curve = text(fmt::format("SELECT luma_curve_json FROM proxy_presets WHERE id = '{}'", id));
  EXPECT_EQ(curve,
            R"([{"input":0.2199999988079071,"output":0.5},{"input":0.0,"output":0.0},{"input":1.0,"output":1.0},)"
            R"({"input":0.6000000238418579,"output":1.0}])");
  // Each point takes 26 characters, so two points, one comma and two brackets make 55.
  EXPECT_EQ(luma_curve_text({{0, 0}, {1, 1}}).size(), 55u);
  EXPECT_EQ(luma_curve_text({}), "[]");

  auto got = ok("preset_get", {{"presetId", id}});
  EXPECT_EQ(got.size(), 48u);
  EXPECT_EQ(got["saturationPurple"].get<double>(), 0.10000000149011612);
  EXPECT_EQ(got["noiseReduction"].dump(), "1.0");
  // The points are stored as objects with input and output but answered as pairs. The adjustments
  // change form too: sent as a string, they come back as a parsed object.
  EXPECT_EQ(got["lumaCurve"].dump(), "[[0.2199999988079071,0.5],[0.0,0.0],[1.0,1.0],[0.6000000238418579,1.0]]");
  EXPECT_EQ(got["adjustmentsJson"].dump(), R"({"exposure":0.5})");
  EXPECT_EQ(got["isDefaultForRawImport"], false);
  // Keys in ascending byte order.
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(Presets, UpdateChangesOnlyWhatIsGiven) {
  const std::string id = create({{"name", "A"}, {"description", "d"}, {"exposure", 2}});
  // An old stamp makes a write visible at once; without it an update within the same second could
  // leave the same time.
  ASSERT_TRUE(db().execute("UPDATE proxy_presets SET updated_at = '2000-01-01 00:00:00' WHERE id = ?", id));
  EXPECT_TRUE(ok("preset_update", {{"presetId", id}, {"params", nlohmann::json::object()}}).is_null());
  nlohmann::json nulls = nlohmann::json::array();
  // The parameters may also come as an array with one place for each of the 44 fields. Null in a
  // place means not given, so this array changes nothing, not even updated_at.
  for (int i = 0; i < 44; ++i) nulls.push_back(nullptr);
  EXPECT_TRUE(ok("preset_update", {{"presetId", id}, {"params", nulls}}).is_null());
  EXPECT_EQ(column(id, "updated_at"), "'2000-01-01 00:00:00'");
  nlohmann::json short_array = nulls;
  // One place short, the array is refused whole, since the values are told apart by position
  // alone.
  short_array.erase(short_array.begin());
  EXPECT_EQ(err("preset_update", {{"presetId", id}, {"params", short_array}}),
            "invalid args `params` for command `preset_update`: invalid length 43, expected struct PresetParams "
            "with 44 elements");
  EXPECT_TRUE(err("preset_update", {{"presetId", id}, {"params", {{"tint", "warm"}}}})
                  .starts_with("invalid args `params` for command `preset_update`: invalid type: string"));

  // Null does not clear a field: the description keeps its text while tint is written.
  EXPECT_TRUE(ok("preset_update", {{"presetId", id}, {"params", {{"tint", 3}, {"description", nullptr}}}}).is_null());
  EXPECT_EQ(column(id, "tint"), "3.0");
  EXPECT_EQ(column(id, "description"), "'d'");
  EXPECT_EQ(column(id, "exposure"), "2.0");
  EXPECT_NE(column(id, "updated_at"), "'2000-01-01 00:00:00'");
  // An id that names no row succeeds and changes nothing.
  EXPECT_TRUE(ok("preset_update", {{"presetId", "preset_none"}, {"params", {{"tint", 9}}}}).is_null());
  EXPECT_EQ(column(id, "tint"), "3.0");
}

TEST_F(Presets, ListGetDeleteAndTheRawDefault) {
  EXPECT_EQ(ok("preset_list"), nlohmann::json::array());
  const std::string a = create({{"name", "A"}});
  const std::string b = create({{"name", "B"}, {"description", "bee"}});
  const std::string c = create({{"name", "C"}});
  // The creation times are set by hand because three presets made in quick succession could share
  // one. The order of creation, A, B, C, differs from the expected one, newest first: B, C, A.
  ASSERT_TRUE(db().execute("UPDATE proxy_presets SET created_at = '2024-01-01 10:00:00' WHERE id = ?", a));
  ASSERT_TRUE(db().execute("UPDATE proxy_presets SET created_at = '2024-01-01 12:00:00' WHERE id = ?", b));
  ASSERT_TRUE(db().execute("UPDATE proxy_presets SET created_at = '2024-01-01 11:00:00' WHERE id = ?", c));
  auto list = ok("preset_list");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[1]["id"], c);
  EXPECT_EQ(list[2]["id"], a);
  EXPECT_EQ(list[0]["description"], "bee");
  EXPECT_TRUE(list[1]["description"].is_null());
  // A listing carries 6 keys for a preset, against 48 from preset_get.
  EXPECT_EQ(list[0].size(), 6u);

  EXPECT_TRUE(ok("preset_set_default_for_raw", {{"presetId", a}}).is_null());
  EXPECT_TRUE(ok("preset_set_default_for_raw", {{"presetId", b}}).is_null());
  // group_concat joins all matching names, so a default left on A would show as a second name.
  EXPECT_EQ(text("SELECT group_concat(name) FROM proxy_presets WHERE is_default_for_raw_import = 1"), "B");
  // An unknown id is refused and the default stays.
  EXPECT_EQ(err("preset_set_default_for_raw", {{"presetId", "preset_none"}}), "Preset not found: Query returned no rows");
  EXPECT_EQ(text("SELECT group_concat(name) FROM proxy_presets WHERE is_default_for_raw_import = 1"), "B");
  EXPECT_EQ(ok("preset_get", {{"presetId", b}})["isDefaultForRawImport"], true);
  // Just the value 1 reads as true; a 2 in the column does not count as the default.
  ASSERT_TRUE(db().execute("UPDATE proxy_presets SET is_default_for_raw_import = 2 WHERE id = ?", c));
  EXPECT_EQ(ok("preset_get", {{"presetId", c}})["isDefaultForRawImport"], false);

  EXPECT_EQ(err("preset_get", {{"presetId", "preset_none"}}), "Preset not found: Query returned no rows");
  // Curve and develop texts that do not read are answered as null.
  struct Case {
    std::string curve;
    std::string expected;
  } cases[] = {
      {R"([{"input":0,"output":0},{"input":1,"output":1}])", "[[0.0,0.0],[1.0,1.0]]"},
      {R"([{"input":0,"output":0},{"input":1}])", "[[0.0,0.0]]"},
      {R"({"input":0,"output":0})", "null"},
      {"", "null"},
      {"null", "null"},
      {"[1, \"x\"]", "[]"},
  };
  // The curve is read leniently point by point: an element that is not a full point is dropped and
  // the others stay, so [1, "x"] gives an empty list. Text that is no array at all gives null. In
  // the same row the broken adjustments do not fail the reading.
  for (const auto& k : cases) {
    ASSERT_TRUE(db().execute("UPDATE proxy_presets SET luma_curve_json = ?, adjustments_json = '{bad' WHERE id = ?",
                             k.curve, a));
    auto got = ok("preset_get", {{"presetId", a}});
    EXPECT_EQ(got["lumaCurve"].dump(), k.expected) << k.curve;
    EXPECT_TRUE(got["adjustmentsJson"].is_null());
  }
  // A NULL slider fails the reading, not the listing.
  ASSERT_TRUE(db().execute("UPDATE proxy_presets SET vignette = NULL WHERE id = ?", a));
  // The row exists, but a failed column read gets the same prefix as a missing row. The listing
  // does not read the sliders, so it still shows all three.
  EXPECT_TRUE(err("preset_get", {{"presetId", a}}).starts_with("Preset not found: "));
  EXPECT_EQ(ok("preset_list").size(), 3u);

  EXPECT_TRUE(ok("preset_delete", {{"presetId", b}}).is_null());
  EXPECT_TRUE(ok("preset_delete", {{"presetId", "preset_none"}}).is_null());
  // B was the default; deleting it leaves no default, and no other preset takes its place.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM proxy_presets WHERE is_default_for_raw_import = 1"), "0");
  EXPECT_EQ(ok("preset_list").size(), 2u);

  close_catalog();
  // One set of arguments serves all four commands; preset_list has no use for the id and ignores
  // it.
  for (const char* cmd : {"preset_list", "preset_get", "preset_delete", "preset_set_default_for_raw"})
    EXPECT_EQ(err(cmd, {{"presetId", a}}), "Catalogue non ouvert") << cmd;
  EXPECT_EQ(err("preset_create", {{"params", {{"name", "x"}}}}), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::thumbnails::testing
