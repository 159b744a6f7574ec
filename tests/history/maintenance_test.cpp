// Proxy maintenance: geometry migration with its gate, check and repair,
// size sync, colour migration, the oversize listing and derived photos.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/atomic_file.h"
#include "history/geometry.h"
#include "history/history_fixture.h"
#include "imaging/imaging.h"

namespace ostrel::history::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The cases start from a row that needs no migration, so a failing one points at the property that
// decided it. The base proxy is 2048 x 1365, a ratio of 1.5004 against the original's 1.5: the
// aspect test has to tolerate the rounding of the short edge, yet still reject 2048 x 1536 (1.33).
TEST(MigrationTest, WhichRowsNeedAMigration) {
  struct Case {
    std::string what;
    GeometryRow row;
    // Turns the oversize rule on, with limit as the longest edge allowed. A limit of 0 disables
    // the rule even when this is true, which is why a 2700 pixel proxy passes in the case without
    // a limit.
    bool size_test;
    std::uint32_t limit;
    bool needed;
  };
  auto base = [] {
    GeometryRow r;
    r.width = 2048;
    r.height = 1365;
    r.original_width = 6000;
    r.original_height = 4000;
    r.has_raw_path = r.has_proxy_path = true;
    return r;
  };
  auto with = [&](auto change) {
    GeometryRow r = base();
    change(r);
    return r;
  };
  // With a limit of 2560 the slack ends at 2611.2, so 2600 stays and 2700 migrates. Orientation 6
  // turns the expected shape into 4000 x 6000, which a landscape proxy cannot match. A crop of
  // width 0 still counts as a crop, and a row without a width gives the size test nothing to
  // compare, so it asks for no migration.
  const std::vector<Case> cases{
      {"parametric, right aspect", base(), false, 0, false},
      {"legacy model", with([](auto& r) { r.geometry_model = "legacy_baked"; }), false, 0, true},
      {"original without proxy", with([](auto& r) { r.has_proxy_path = false; }), false, 0, true},
      {"tiny fine rotation", with([](auto& r) { r.baked_fine_rotation = 0.0000005; }), false, 0, false},
      {"fine rotation", with([](auto& r) { r.baked_fine_rotation = 0.5; }), false, 0, true},
      {"crop of width 0", with([](auto& r) { r.crop_width = 0.0; r.crop_height = 10.0; }), false, 0, true},
      {"turned original", with([](auto& r) { r.orientation = 6; }), false, 0, true},
      {"4:3 proxy of a 3:2 original", with([](auto& r) { r.height = 1536; }), false, 0, true},
      {"within 2 %", with([](auto& r) { r.width = 2600; r.height = 1733; }), true, 2560, false},
      {"oversize", with([](auto& r) { r.width = 2700; r.height = 1800; }), true, 2560, true},
      {"no size limit", with([](auto& r) { r.width = 2700; r.height = 1800; }), true, 0, false},
      {"size test without width", with([](auto& r) { r.width.reset(); }), true, 2560, false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_geometry_migration(c.row, c.size_test, c.limit), c.needed) << c.what;
}

class MaintenanceTest : public HistoryFixture {
 protected:
  // The columns argument is an SQL expression, so a test can join several columns with || and
  // compare one string. A NULL operand makes the whole joined string NULL, so a column that may be
  // NULL needs COALESCE or quote() around it.
  std::string row(std::string_view id, std::string_view columns) {
    return text("SELECT " + std::string(columns) + " FROM photos WHERE id = '" + std::string(id) + "'");
  }
};

TEST_F(MaintenanceTest, ALegacyPhotoBecomesParametricWithItsCropCarried) {
  // The limit of 512 sets the size of the new proxy: the 1200 x 800 original is scaled by 512 /
  // 1200, which gives 512 x 341 after rounding 341.33. The old 300 x 200 proxy has no influence on
  // the result.
  set_proxy_settings(512, 80);
  add_photo("p1", 300, 200, 1);
  write_original("p1", 1200, 800);
  write_proxy("p1", 300, 200);
  set("p1", "geometry_model = 'legacy_baked', original_width = 1200, original_height = 800, proxy_generation = 3, "
            "cumulative_crop_x = 120, cumulative_crop_y = 80, cumulative_crop_width = 600, cumulative_crop_height = 400");
  add_entries("p1", {"adjustment", "crop", "adjustment"}, 2);
  auto answer = ok("photo_migrate_geometry", {{"photoId", "p1"}});
  EXPECT_EQ(answer, json::parse(R"({"status":"migrated","proxyGeneration":4,"width":512,"height":341,
                                    "geometryModel":"parametric","migratedCrop":true})"));
  // Entry 1 is the crop between the two adjustments. Its value is rewritten in pixels of the new
  // proxy, so x goes from 120 to 51.2 and the height from 400 to about 170.67, unrounded.
  auto crop = json::parse(entries("p1")[1].value);
  const double s = 512.0 / 1200.0;
  EXPECT_DOUBLE_EQ(crop["x"].get<double>(), 120 * s);
  EXPECT_DOUBLE_EQ(crop["height"].get<double>(), 400 * s);
  // The row's cumulative crop stays in original pixels (600.0), unlike the history entry, which is
  // scaled. The crop that used to be baked in is also remembered in baked_transforms.
  EXPECT_EQ(row("p1", "width || 'x' || height || ' ' || geometry_model || ' gen ' || proxy_generation || ' ' || "
                      "baked_transforms || ' ' || cumulative_crop_width"),
            R"(512x341 parametric gen 4 {"crop":true} 600.0)");
  // Measures the file itself, because the answer and the row could agree with each other while the
  // proxy on disk had another size.
  EXPECT_EQ(imaging::get_image_dimensions(proxy_file("p1")).value(), std::make_pair(512u, 341u));
  std::vector<std::string> names;
  for (const auto& [name, payload] : recorded_.take_events()) names.push_back(name);
  // The order matters to a listener: the start is announced before the work and the end after it,
  // once each.
  EXPECT_EQ(names, (std::vector<std::string>{"proxy-regenerating", "proxy-regenerated"}));
  EXPECT_EQ(recorded_.take_thumbnails(), (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
  // Once parametric, nothing more to do.
  EXPECT_EQ(ok("photo_migrate_geometry", {{"photoId", "p1"}})["status"], "noop");
}

TEST_F(MaintenanceTest, AProxylessPhotoGetsOneInItsSessionFolder) {
  set_proxy_settings(256, 80);
  // Without a proxy path the migration has to choose one, and the row ends up with a path built
  // from the patient and the session. The 600 x 400 original becomes 256 x 171 (170.67 rounded),
  // and its width of 600 is recorded in the row.
  add_photo("p1", 300, 200, 1);
  set("p1", "proxy_path = NULL, width = 300, height = 200");
  write_original("p1", 600, 400);
  EXPECT_EQ(ok("photo_migrate_geometry", {{"photoId", "p1"}})["migratedCrop"], false);
  EXPECT_EQ(row("p1", "proxy_path || ' ' || width || 'x' || height || ' ' || COALESCE(cumulative_crop_x, 'none') || "
                      "' ' || baked_transforms || ' ' || original_width"),
            "media/patients/pat1/sessions/ses1/proxy/p1.jpg 256x171 none {} 600");
}

// Each photo stops at a different precondition, and the answer then reports the generation and
// width the row already had.
TEST_F(MaintenanceTest, MigrationStatusesThatDoNothing) {
  // The sizes 300 x 200 and 600 x 400 share one aspect, so the answer is noop before the original
  // is needed: no file is written here for x.jpg.
  add_photo("ok", 300, 200, 1);
  set("ok", "raw_path = 'x.jpg', original_width = 600, original_height = 400");
  add_photo("nodims", 300, 200, 1);
  add_photo("noraw", 300, 200, 1);
  set("noraw", "geometry_model = 'legacy_baked'");
  add_photo("gone", 300, 200, 1);
  set("gone", "geometry_model = 'legacy_baked', raw_path = 'media/pat1/ses1/raw/gone.jpg'");
  add_photo("unreadable", 300, 200, 1);
  set("unreadable", "geometry_model = 'legacy_baked'");
  // The original is written first and then replaced at the same path by text. The file therefore
  // exists, which rules out skipped_raw_missing, but no size can be read from it.
  write_original("unreadable", 10, 10);
  ASSERT_TRUE(write_file_atomic(config().resolve("media/pat1/ses1/raw/unreadable.jpg"), "pas une image"));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ok", "noop"}, {"nodims", "skipped_no_dims"}, {"noraw", "skipped_no_raw"},
      {"gone", "skipped_raw_missing"}, {"unreadable", "skipped_no_dims"}};
  for (const auto& [id, status] : cases) {
    auto answer = ok("photo_migrate_geometry", {{"photoId", id}});
    EXPECT_EQ(answer["status"], status) << id;
    EXPECT_EQ(answer["proxyGeneration"], 1) << id;
    EXPECT_EQ(answer["width"], 300) << id;
  }
  // A skipped migration must not announce a regeneration, since no event would follow to end it.
  EXPECT_TRUE(recorded_.take_events().empty());
  EXPECT_EQ(err("photo_migrate_geometry", {{"photoId", "ghost"}}), "Erreur lecture photo: Query returned no rows");
}

// The test holds the gate itself, so the first run is stopped at a known point, in flight but not
// finished, while the second call is made.
TEST_F(MaintenanceTest, ASecondMigrationOfTheSamePhotoAnswersAtOnce) {
  add_photo("p1", 300, 200, 1);
  auto& gate = heavy_regen_gate();
  // Declared outside the block on purpose. A future from std::async waits for its task when
  // destroyed, and the task waits for the permit. Leaving the block early through a failed
  // assertion releases the permit first, so the wait can end.
  std::future<Result<MigrateGeometryResult>> first;
  {
    // The count of queued() includes this permit, so the loop below waits for 2: the holder and
    // the first migration. Only then is the photo sure to be in flight.
    auto permit = gate.acquire();
    first = std::async(std::launch::async, [&] { return photo_migrate_geometry(state(), host(), "p1"); });
    while (gate.queued() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This call runs on the thread that holds the permit, so it would never return if it waited at
    // the gate. It has to find the photo in flight beforehand, and it answers without the row's
    // data: generation 0 and an empty model.
    auto second = photo_migrate_geometry(state(), host(), "p1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, "already_running");
    EXPECT_EQ(second->proxy_generation, 0);
    EXPECT_EQ(second->geometry_model, "");
  }
  // Must come after the block, because the first run cannot finish until the permit is released.
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "skipped_no_dims");
  // The photo left the in-flight set with the first run.
  EXPECT_EQ(photo_migrate_geometry(state(), host(), "p1")->status, "skipped_no_dims");
  EXPECT_EQ(gate.queued(), 0u);
}

TEST_F(MaintenanceTest, CheckAndRepairRebuildsMissingOrBrokenProxies) {
  set_proxy_settings(256, 80);
  add_photo("fine", 300, 200, 1);
  write_proxy("fine", 300, 200);
  // A null generation means that nothing was rebuilt; it does not report the row's own value.
  EXPECT_EQ(ok("photo_check_and_repair_proxy", {{"photoId", "fine"}}),
            json::parse(R"({"status":"ok","proxyGeneration":null})"));

  add_photo("broken", 300, 200, 1);
  // An empty file exists but cannot be read as an image, so the check has to look further than the
  // path. The NULL generation set below counts as 1, which makes the repaired one 2.
  ASSERT_TRUE(write_file_atomic(proxy_file("broken"), ""));
  write_original("broken", 600, 400);
  set("broken", "proxy_generation = NULL");
  EXPECT_EQ(ok("photo_check_and_repair_proxy", {{"photoId", "broken"}}),
            json::parse(R"({"status":"repaired","proxyGeneration":2})"));
  EXPECT_EQ(imaging::get_image_dimensions(proxy_file("broken")).value(), std::make_pair(256u, 171u));
  // Repair raises the generation but leaves width and height alone: the row still says 300 x 200
  // although the new file is 256 x 171.
  EXPECT_EQ(row("broken", "width || 'x' || height || ' gen ' || proxy_generation"), "300x200 gen 2");

  // The two failures differ by what is left. An unreadable proxy without an original is damaged,
  // while no proxy file and no original is missing_both. An empty proxy_path is treated like a
  // missing file.
  add_photo("damaged", 300, 200, 1);
  ASSERT_TRUE(write_file_atomic(proxy_file("damaged"), ""));
  EXPECT_EQ(ok("photo_check_and_repair_proxy", {{"photoId", "damaged"}})["status"], "damaged");
  add_photo("lost", 300, 200, 1);
  set("lost", "raw_path = 'media/pat1/ses1/raw/nothing.jpg'");
  EXPECT_EQ(ok("photo_check_and_repair_proxy", {{"photoId", "lost"}})["status"], "missing_both");
  add_photo("empty", 300, 200, 1);
  set("empty", "proxy_path = ''");
  EXPECT_EQ(ok("photo_check_and_repair_proxy", {{"photoId", "empty"}})["status"], "missing_both");
  EXPECT_EQ(err("photo_check_and_repair_proxy", {{"photoId", "ghost"}}), "Photo non trouvée: Query returned no rows");
}

TEST_F(MaintenanceTest, SizeSyncWritesOnlyWhatDiffers) {
  add_photo("p1", 300, 200, 1);
  add_photo("p2", 300, 200, 1);
  set("p2", "width = NULL");
  struct Case {
    std::string id;
    std::uint32_t w, h;
    bool updated;
  };
  // The order counts, since the first three cases share p1. A width of 0 is refused and equal
  // sizes write nothing, so p1 changes only at 320. A NULL width counts as different, and an
  // unknown photo gives false, not an error.
  for (const auto& c : std::vector<Case>{{"p1", 0, 200, false}, {"p1", 300, 200, false}, {"p1", 320, 200, true},
                                         {"p2", 300, 200, true}, {"ghost", 10, 10, false}}) {
    EXPECT_EQ(ok("photo_sync_proxy_dims", {{"photoId", c.id}, {"width", c.w}, {"height", c.h}}), c.updated) << c.id;
  }
  EXPECT_EQ(row("p1", "width || 'x' || height"), "320x200");
  EXPECT_EQ(row("p2", "width || 'x' || height"), "300x200");
}

// A JPEG whose embedded profile is a wide-gamut RGB profile made by Little
// CMS (Adobe RGB primaries, gamma 2.2).
void make_wide_gamut_jpeg(const fs::path& path, const fs::path& icc_file) {
  cmsCIExyY white{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  // One curve serves all three channels, so it is freed once, after the profile has been closed.
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  // A fatal assertion leaves only this helper, which is why it returns void; the calling test goes
  // on.
  ASSERT_NE(profile, nullptr);
  ASSERT_TRUE(cmsSaveProfileToFile(profile, icc_file.string().c_str()));
  cmsCloseProfile(profile);
  cmsFreeToneCurve(gamma);
  make_jpeg(path, 64, 48, "-profile '" + icc_file.string() + "'");
}

TEST_F(MaintenanceTest, ColourMigrationRerendersUnmanagedProxiesOfWideGamutOriginals) {
  set_proxy_settings(256, 80);
  add_photo("wide", 64, 48, 1);
  write_original("wide", 64, 48);
  // Replaces the plain original written just before, at the same path, so the row needs no change.
  make_wide_gamut_jpeg(config().resolve("media/pat1/ses1/raw/wide.jpg"), dir_ / "wide.icc");
  write_proxy("wide", 64, 48);
  add_photo("plain", 64, 48, 1);
  write_original("plain", 64, 48);
  write_proxy("plain", 64, 48);
  add_photo("noproxy", 64, 48, 1);
  write_original("noproxy", 64, 48);
  // Makes sure the made file is really recognised as needing conversion; otherwise the empty lists
  // and noop answers below could come from a bad input.
  ASSERT_TRUE(imaging::color_profile::source_profile(imaging::color_profile::detect(dir_ / "catalog" /
                                                                                    "media/pat1/ses1/raw/wide.jpg")));

  // A limit of 0 means no results, not an unlimited list.
  EXPECT_EQ(ok("catalog_list_color_unmanaged_proxies", {{"limit", 0}}), json::array());
  // Only wide qualifies: plain has no profile that needs converting, and noproxy has no proxy to
  // render again.
  EXPECT_EQ(ok("catalog_list_color_unmanaged_proxies", {{"sessionId", "ses1"}}), json::array({"wide"}));
  EXPECT_EQ(ok("photo_color_migrate", {{"photoId", "plain"}}), "noop");
  EXPECT_EQ(ok("photo_color_migrate", {{"photoId", "noproxy"}}), "skipped_no_proxy");
  EXPECT_EQ(ok("photo_color_migrate", {{"photoId", "wide"}}), "converted");
  EXPECT_TRUE(imaging::color_profile::jpeg_has_icc(proxy_file("wide")));
  // The generation rises from 1 to 2 while the size stays, as 64 x 48 is already below the limit
  // of 256.
  EXPECT_EQ(row("wide", "proxy_generation || ' ' || width || 'x' || height"), "2 64x48");
  auto events = recorded_.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, json::parse(R"({"photoId":"wide","generation":2,"reason":"color"})"));
  EXPECT_EQ(recorded_.take_thumbnails(), (std::vector<std::pair<std::string, bool>>{{"wide", true}}));
  // Migrated proxies carry a profile: nothing is listed any more.
  EXPECT_EQ(ok("catalog_list_color_unmanaged_proxies", json::object()), json::array());
  EXPECT_EQ(ok("photo_color_migrate", {{"photoId", "wide"}}), "noop");
}

TEST_F(MaintenanceTest, OversizeListingUsesTwoPercentOfSlackAndPutsTheSessionFirst) {
  set_proxy_settings(1920);
  ASSERT_TRUE(db().execute("INSERT INTO sessions (id, patient_id, created_at, captured_at) "
                           "VALUES ('ses2', 'pat1', '2024-01-01', '2024-01-01')"));
  struct P {
    std::string id, session;
    int long_edge;
    std::string model, updated;
  };
  // The slack on 1920 ends at 1958.4, so 1958 is accepted and 1959 is listed. The legacy photo is
  // the largest and the latest, and is still left out. No originals or proxies are written, so the
  // rows alone decide.
  for (const auto& p : std::vector<P>{{"edge", "ses1", 1958, "parametric", "2024-01-05"},
                                      {"over", "ses1", 1959, "parametric", "2024-01-01"},
                                      {"legacy", "ses1", 4000, "legacy_baked", "2024-01-09"},
                                      {"other", "ses2", 3000, "parametric", "2024-01-08"}}) {
    add_photo(p.id, p.long_edge, 1000, 1);
    set(p.id, "raw_path = 'x', session_id = '" + p.session + "', geometry_model = '" + p.model + "', updated_at = '" +
                  p.updated + "'");
  }
  // The latest update comes first. A session moves its own photos to the front without removing
  // the others, and the limit is applied after that ordering, so a limit of 1 with ses1 gives over
  // although other is newer.
  EXPECT_EQ(ok("catalog_list_oversize_proxies", json::object()), json::array({"other", "over"}));
  EXPECT_EQ(ok("catalog_list_oversize_proxies", {{"sessionId", "ses1"}}), json::array({"over", "other"}));
  EXPECT_EQ(ok("catalog_list_oversize_proxies", {{"sessionId", "ses1"}, {"limit", 1}}), json::array({"over"}));
  set_proxy_settings(0);
  EXPECT_EQ(ok("catalog_list_oversize_proxies", json::object()), json::array());
}

TEST_F(MaintenanceTest, ADerivedPhotoIsAChildWithTheSizeOfItsWrittenProxy) {
  add_photo("src", 1920, 1080, 6);
  // The proxy on disk is 400 x 300 and the original is missing, so the render can only start from
  // the proxy. Orientation 6 swaps its sides to 300 x 400.
  write_proxy("src", 400, 300);
  set("src", "raw_path = 'media/pat1/ses1/raw/missing.CR2', rating = 4, mime_type = NULL, thumb_path = 't.jpg', "
             "original_filename = 'IMG_1234.CR2'");
  auto answer = ok("photo_apply_adjustments",
                   {{"params", {{"photoId", "src"}, {"brightness", 10}, {"contrast", 0}, {"saturation", 0},
                                {"highlights", 0}, {"shadows", 0}, {"gamma", 1}}}});
  const std::string id = answer["id"];
  // The render applies the source's orientation 6; the row records what
  // was written, not the source row's 1920 x 1080.
  EXPECT_EQ(answer["width"], 300);
  EXPECT_EQ(answer["height"], 400);
  EXPECT_EQ(answer["originalFilename"], "IMG_1234_edit.jpg");
  EXPECT_EQ(answer["parentId"], "src");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["proxyPath"], (proxy_file("src").parent_path() / (id + "_edit.jpg")).string());
  EXPECT_TRUE(fs::exists(answer["thumbPath"].get<std::string>()));
  EXPECT_EQ(fs::path(answer["thumbPath"].get<std::string>()).parent_path().filename(), "thumbs");
  // The child gets orientation 1, since its pixels are already turned and 6 would turn them twice.
  // It keeps the rating of 4 and gets image/jpeg although the source has no type. quote() shows
  // that raw_path is an empty string, not NULL, and the sequence of -1 goes with a child that
  // starts without edits.
  EXPECT_EQ(row(id, "parent_id || ' ' || quote(raw_path) || ' ' || proxy_path || ' ' || mime_type || ' ' || "
                    "width || 'x' || height || ' ' || orientation || ' ' || rating || ' ' || sync_status || ' ' || "
                    "current_sequence"),
            "src '' media/pat1/ses1/proxy/" + id + "_edit.jpg image/jpeg 300x400 1 4 pending -1");
  EXPECT_EQ(imaging::get_image_dimensions(answer["proxyPath"].get<std::string>()).value(), std::make_pair(300u, 400u));
  // Names of children.
  set("src", "original_filename = ''");
  // The parameters may also come as an array, with the photo id first. An empty name falls back to
  // photo, whereas a NULL name falls back to the child's own id.
  EXPECT_EQ(ok("photo_apply_adjustments", {{"params", json::array({"src", 0, 0, 0, 0, 0, 1})}})["originalFilename"],
            "photo_edit.jpg");
  set("src", "original_filename = NULL");
  auto unnamed = ok("photo_apply_adjustments", {{"params", json::array({"src", 0, 0, 0, 0, 0, 1})}});
  EXPECT_EQ(unnamed["originalFilename"], unnamed["id"].get<std::string>() + "_edit.jpg");
  // The edits go into the new file, so the source's own history has to stay empty.
  EXPECT_TRUE(entries("src").empty());
  EXPECT_EQ(err("photo_apply_adjustments", {{"params", json::array({"ghost", 0, 0, 0, 0, 0, 1})}}),
            "Photo non trouvée: Query returned no rows");
}

}  // namespace
}  // namespace ostrel::history::testing
