// The session listing, the records by id, the repair pass and the path rules.
#include <fstream>

#include "browse/photos.h"
#include "browse_fixture.h"
#include "settings/proxy_settings.h"

namespace ostrel::browse::testing {
namespace {

using nlohmann::json;

// Goes through the commands, so the tests cover the JSON form of the records as well as the query
// behind it. The repair test at the end calls the listing function itself to supply its own file
// reader.
class PhotoListing : public BrowseFixture {
 protected:
  json listing(std::string_view session = "s1") { return ok("photo_list_by_session", {{"sessionId", session}}); }
  // Writes the proxy settings file in the configuration folder, with only the size changed from
  // the defaults. It returns void because ASSERT_TRUE needs that; a failure ends this helper, not
  // the calling test.
  void set_proxy_edge(std::uint32_t edge) {
    auto config = settings::fixed_proxy_defaults();
    config.proxy_max_size = edge;
    ASSERT_TRUE(settings::save_proxy_config(app_.folders().config, config));
  }
};

TEST_F(PhotoListing, RecordsCarryTheirKeysInByteOrder) {
  seed_simple(1);
  // The raw text is kept because the plain json type sorts its keys when parsing and would hide
  // the order in which they were sent; ordered_json keeps it.
  auto text = call_text("photo_list_by_session", {{"sessionId", "s1"}});
  auto listed = json::parse(text);
  ASSERT_EQ(listed.size(), 1u);
  std::string first = nlohmann::ordered_json::parse(text)[0].dump();
  std::vector<std::string> expected{
      "bakedTransforms", "byteSize", "cachedThumbnailPath", "capturedAtExif", "colorLabel", "createdAt",
      "cumulativeCropHeight", "cumulativeCropWidth", "cumulativeCropX", "cumulativeCropY", "exifJson", "filename",
      "hasMetadata", "height", "id", "isDuplicate", "isReference", "labelText", "lastEditedAt", "mediaPending",
      "mimeType", "needsGeometryMigration", "orientation", "originalFilename", "originalHeight", "originalWidth",
      "parentId", "pickStatus", "proxyGeneration", "proxyOversized", "proxyPath", "rating", "rawPath",
      "scenarioStepId", "scenarioStepName", "scenarioStepPosition", "sessionId", "syncStatus", "thumbPath", "width"};
  EXPECT_EQ(keys_in_order(first), expected);

  auto by_id_text = call_text("photo_get_by_ids", {{"photoIds", {"p1"}}});
  auto by_id_keys = keys_in_order(nlohmann::ordered_json::parse(by_id_text)[0].dump());
  // 40 keys of the listing, less the two that must be absent, plus the six on patient and session:
  // 44.
  EXPECT_EQ(by_id_keys.size(), 44u);
  EXPECT_TRUE(std::is_sorted(by_id_keys.begin(), by_id_keys.end()));
  for (auto key : {"patientId", "patientName", "patientType", "sessionTitle", "sessionDate", "sessionSpecialtyId"})
    EXPECT_NE(std::find(by_id_keys.begin(), by_id_keys.end(), key), by_id_keys.end()) << key;
  for (auto key : {"hasMetadata", "scenarioStepPosition"})
    EXPECT_EQ(std::find(by_id_keys.begin(), by_id_keys.end(), key), by_id_keys.end()) << key;
}

TEST_F(PhotoListing, OrderTrashAndRecordsById) {
  add_patient("pat1", "Dupont", "Jean");
  add_session("s1", "pat1", "Contrôle", "spec1");
  // The first time is the creation, the second the capture. c and d share a capture time of 08:00,
  // so d, created at 07:00, comes before c, created at 10:00.
  add_photo("c", "s1", "2024-01-01 10:00:00", "2024-01-01 08:00:00");
  add_photo("b", "s1", "2024-01-01 09:00:00");
  add_photo("a", "s1", "2024-01-01 09:00:00");
  add_photo("d", "s1", "2024-01-01 07:00:00", "2024-01-01 08:00:00");
  add_photo("gone", "s1", "2024-01-01 06:00:00");
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'gone'");
  // b and a have no capture time and the same creation time, so only the file name can separate
  // them. 'z.jpg' puts a last although its id sorts first.
  exec("UPDATE photos SET original_filename = 'z.jpg' WHERE id = 'a'");

  std::vector<std::string> ids;
  // The trashed photo must not appear here, even though its creation time is the earliest.
  for (const auto& r : listing()) ids.push_back(r["id"]);
  // Same capture time: earlier creation first; same creation: file name.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a"}));

  // Four ids give two records: the unknown one is skipped without an error and the repeated one is
  // returned once.
  auto by_ids = ok("photo_get_by_ids", {{"photoIds", {"gone", "a", "nope", "a"}}});
  ASSERT_EQ(by_ids.size(), 2u);
  EXPECT_EQ(by_ids[0]["id"], "gone");  // the trash is included, listing order kept
  EXPECT_EQ(by_ids[1]["id"], "a");
  EXPECT_EQ(by_ids[1]["patientName"], "Dupont Jean");
  EXPECT_EQ(by_ids[1]["patientType"], "internal");
  EXPECT_EQ(by_ids[1]["sessionTitle"], "Contrôle");
  EXPECT_EQ(by_ids[1]["sessionSpecialtyId"], "spec1");

  // An unknown session is an empty list, not an error.
  EXPECT_EQ(listing("no-such-session"), json::array());
  // An empty id list answers at once, even with no catalog open.
  close_catalog();
  EXPECT_EQ(ok("photo_get_by_ids", {{"photoIds", json::array()}}), json::array());
  EXPECT_EQ(err("photo_list_by_session", {{"sessionId", "s1"}}), "Catalogue non ouvert");
  EXPECT_EQ(err("photo_get_by_ids", {{"photoIds", {"a"}}}), "Catalogue non ouvert");
}

TEST_F(PhotoListing, StoredPathsBecomeAbsolute) {
  seed_simple(1);
  std::string root = catalog().config().root_path.string();
  // NULL and an empty text both mean no file. Paths that are absolute in Unix, network share or
  // drive letter form come back unchanged on every platform; anything else is placed under the
  // catalog root.
  struct Case {
    std::optional<std::string> stored;
    json expected;
  } cases[] = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {"/Volumes/X/a.jpg", "/Volumes/X/a.jpg"},
      {"\\\\srv\\a.jpg", "\\\\srv\\a.jpg"},
      {"C:\\a.jpg", "C:\\a.jpg"},
      {"media/patients/p1/sessions/s1/proxy/x.jpg", root + "/media/patients/p1/sessions/s1/proxy/x.jpg"},
  };
  for (const auto& c : cases) {
    // The single bound value fills all three columns, because ?1 is used three times.
    ASSERT_TRUE(db().execute("UPDATE photos SET raw_path = ?1, proxy_path = ?1, thumb_path = ?1", c.stored));
    // Copies the record on purpose: the listing is a temporary, and a reference into it would
    // dangle on the next line.
    auto r = listing()[0];
    EXPECT_EQ(r["rawPath"], c.expected) << c.stored.value_or("<null>");
    EXPECT_EQ(r["proxyPath"], c.expected);
    EXPECT_EQ(r["thumbPath"], c.expected);
    // With the three paths alike, media is pending exactly when none of them leads to a file.
    EXPECT_EQ(r["mediaPending"], c.expected.is_null());
  }
  // One path is enough to end the pending state, here the thumbnail alone.
  exec("UPDATE photos SET raw_path = NULL, proxy_path = NULL, thumb_path = 'a/t.jpg'");
  EXPECT_EQ(listing()[0]["mediaPending"], false);
}

TEST_F(PhotoListing, NullableColumnsAndDerivedFlags) {
  seed_simple(3);
  // Older or replicated rows: no colour, no reference or duplicate mark.
  exec("UPDATE photos SET color_label = NULL, is_reference = NULL, is_duplicate = NULL WHERE id = 'p1'");
  exec("UPDATE photos SET is_reference = 1, is_duplicate = 1, color_label = 'red' WHERE id = 'p2'");
  // Notes made of blanks only do not count as metadata, so p1 stays without any. p2 gets its flag
  // from a hashtag and p3 from its notes.
  exec("UPDATE photos SET notes = '   ' WHERE id = 'p1'");
  exec("INSERT INTO hashtags (id, label) VALUES ('h1', 'x'); INSERT INTO photo_hashtags (photo_id, hashtag_id) "
       "VALUES ('p2', 'h1')");
  exec("UPDATE photos SET notes = 'ok' WHERE id = 'p3'");
  auto rows = listing();
  ASSERT_EQ(rows.size(), 3u);
  // NULL marks must read as "none" and false, so that such rows do not break the listing.
  EXPECT_EQ(rows[0]["colorLabel"], "none");
  EXPECT_EQ(rows[0]["isReference"], false);
  EXPECT_EQ(rows[0]["isDuplicate"], false);
  EXPECT_EQ(rows[0]["hasMetadata"], false);
  EXPECT_EQ(rows[1]["colorLabel"], "red");
  EXPECT_EQ(rows[1]["isReference"], true);
  EXPECT_EQ(rows[1]["isDuplicate"], true);
  EXPECT_EQ(rows[1]["hasMetadata"], true);
  EXPECT_EQ(rows[2]["hasMetadata"], true);

  // A required column holding NULL fails the whole listing.
  exec("UPDATE photos SET rating = NULL WHERE id = 'p3'");
  EXPECT_FALSE(call("photo_list_by_session", {{"sessionId", "s1"}}).ok);
}

TEST_F(PhotoListing, ProxyOversizedFollowsTheProxySettings) {
  seed_simple(1);
  // The cases fit a margin of 2 % over the configured edge: 2560 gives 2611.2, so 2611 passes and
  // 2612 is too large; 1920 gives 1958.4, so 1959 is too large. Either side can exceed it. An
  // unknown size or an edge of 0 never sets the flag.
  struct Case {
    std::uint32_t edge;
    std::optional<int> width, height;
    bool oversized;
  } cases[] = {
      {2560, 2611, 1000, false}, {2560, 2612, 1000, true}, {2560, 1000, 2612, true},
      {2560, std::nullopt, std::nullopt, false}, {0, 9000, 9000, false}, {1920, 1959, 10, true},
  };
  for (const auto& c : cases) {
    set_proxy_edge(c.edge);
    // An empty optional is stored as NULL, which is how a photo of unknown size looks.
    ASSERT_TRUE(db().execute("UPDATE photos SET width = ?, height = ?", c.width, c.height));
    EXPECT_EQ(listing()[0]["proxyOversized"], c.oversized) << c.edge << " " << c.width.value_or(-1);
  }
  // Unreadable settings count as no proxy size.
  std::ofstream(app_.folders().config / "proxy_settings.json") << "{broken";
  // This size is far above the 1920 saved last, so a false flag shows that no earlier setting is
  // still in use.
  exec("UPDATE photos SET width = 9000, height = 9000");
  EXPECT_EQ(listing()[0]["proxyOversized"], false);
}

TEST_F(PhotoListing, CachedThumbnailOnlyWhenTheFileExists) {
  seed_simple(2);
  auto cache = app_.folders().cache / "thumbnails";
  std::filesystem::create_directories(cache);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // listing looks for it.
  std::ofstream(cache / "p1.jpg") << "x";
  // The column holds a bare file name, resolved against the thumbnails folder of the cache. Both
  // rows have one, but only p1 has the file, so p2 must give null instead of a path that leads
  // nowhere.
  exec("UPDATE photos SET cached_thumbnail_path = id || '.jpg'");
  auto rows = listing();
  EXPECT_EQ(rows[0]["cachedThumbnailPath"], (cache / "p1.jpg").string());
  EXPECT_TRUE(rows[1]["cachedThumbnailPath"].is_null());
}

TEST_F(PhotoListing, GeometryMigrationFlag) {
  seed_simple(1);
  // The starting point is consistent: orientation 6 turns the 6000 x 4000 original into 4000 x
  // 6000, the same 2:3 shape as the stored 1000 x 1500.
  exec("UPDATE photos SET width = 1000, height = 1500, original_width = 6000, original_height = 4000, orientation = "
       "6, raw_path = 'r.jpg', proxy_path = 'p.jpg', baked_fine_rotation = 0");
  // Each change is applied on top of the earlier ones, so the order of the cases matters. With
  // orientation 1 the original stays wide while the stored size is tall, hence the flag. The last
  // case removes the crop and the original width, which leaves no shape to compare.
  struct Case {
    std::string change;
    bool needs;
  } cases[] = {
      {"orientation = 6", false},
      {"orientation = 1", true},
      {"geometry_model = 'legacy_baked'", true},
      {"geometry_model = 'parametric', proxy_path = NULL", true},
      {"proxy_path = 'p.jpg', baked_fine_rotation = 0.5", true},
      {"baked_fine_rotation = 0, cumulative_crop_width = 0, cumulative_crop_height = 0.5", true},
      {"cumulative_crop_width = NULL, cumulative_crop_height = NULL, original_width = NULL", false},
  };
  for (const auto& c : cases) {
    exec("UPDATE photos SET " + c.change);
    EXPECT_EQ(listing()[0]["needsGeometryMigration"], c.needs) << c.change;
  }
}

TEST_F(PhotoListing, RepairPassFillsSizeAndExifOnce) {
  seed_simple(4);
  exec("UPDATE photos SET raw_path = 'media/' || id || '.jpg'");
  // p1 has a width but no height and is still left alone: the width decides whether the size is
  // read.
  exec("UPDATE photos SET original_width = 10, exif_json = '{\"iso\":100}' WHERE id = 'p1'");  // complete
  // p2 is the opposite: the height is known but the width is not, and the ISO key exists but holds
  // null. Both count as missing.
  exec("UPDATE photos SET original_height = 20, exif_json = '{\"iso\":null}' WHERE id = 'p2'");
  exec("UPDATE photos SET raw_path = NULL WHERE id = 'p4'");  // nothing to read
  int size_reads = 0, exif_reads = 0;
  // This reader stands in for real image files and counts its calls, so the test can tell which
  // photos the pass tried to read.
  OriginalReader reader;
  reader.dimensions = [&](const std::filesystem::path& p) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    ++size_reads;
    EXPECT_EQ(p.filename().string().substr(0, 1), "p");
    return std::pair<std::uint32_t, std::uint32_t>{4000, 3000};
  };
  reader.exif_json = [&](const std::filesystem::path&) -> std::optional<std::string> {
    ++exif_reads;
    return std::string("{\"iso\":200}");
  };
  MediaContext media{catalog().config(), {}, 0};
  auto first = photo_list_by_session(db(), media, reader, "s1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(size_reads, 2);  // p2 (width unknown although height is set) and p3
  EXPECT_EQ(exif_reads, 2);  // p2 (no ISO) and p3 (none)
  // The records returned by this very call already carry the repaired values, so no second listing
  // is needed to see them.
  EXPECT_EQ((*first)[1].original_width, 4000);
  EXPECT_EQ((*first)[1].exif_json, "{\"iso\":200}");
  // p4 has no original path, so it is listed with its size still unknown and is never passed to
  // the reader.
  EXPECT_FALSE((*first)[3].original_width);
  // The repair is also written to the table, which is what spares the next listing the work.
  EXPECT_EQ(text("SELECT original_width || 'x' || original_height || exif_json FROM photos WHERE id = 'p3'"),
            "4000x3000{\"iso\":200}");
  // The stored 10 survives, although the reader would have answered 4000.
  EXPECT_EQ(text("SELECT original_width FROM photos WHERE id = 'p1'"), "10");

  // Repaired rows are not read again; a failed read is retried next time.
  size_reads = exif_reads = 0;
  // From here a read would fail, but it would still be counted, so a counter of 0 means that the
  // reader was not called at all.
  reader.dimensions = [&](const std::filesystem::path&) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    ++size_reads;
    return std::nullopt;
  };
  ASSERT_TRUE(photo_list_by_session(db(), media, reader, "s1"));
  EXPECT_EQ(size_reads, 0);
  EXPECT_EQ(exif_reads, 0);
}

}  // namespace
}  // namespace ostrel::browse::testing
