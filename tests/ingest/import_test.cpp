// The import run on real temporary catalogs: rows against the files, events,
// duplicates, target checks, downloads, the capture guide and the failures
// that end a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/atomic_file.h"
#include "ingest/import_fixture.h"
#include "lib/commands.h"
#include "settings/capture_settings.h"

namespace ostrel::ingest {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::ordered_json;

// Patients p1 and p2 exist before each test, but no session does: a test either calls add_session
// or lets the import create the session it names.
class Import : public ImportFixture {
 protected:
  void SetUp() override {
    add_patient("p1");
    add_patient("p2");
  }
};

// The folder holds four photos, a text file and a photo one level down. The first run is not
// recursive, so it imports four, lists notes.txt as skipped and does not see the sub-folder. Each
// row is then compared with the bytes on disk and with the payload returned for the same photo.
TEST_F(Import, MixOfFormatsGivesRowsThatMatchTheirFiles) {
  auto folder = files_ / "mix";
  // The EXIF size of 6000 × 4000 differs from the real 60 × 40 pixels, so the later checks on
  // original_width and original_height show that the row takes the EXIF figures. With -n exiftool
  // takes the orientation as the plain number 6.
  jpeg("mix/portrait.JPG", 60, 40, "red",
       "-n -IFD0:Orientation=6 -ExifIFD:ExifImageWidth=6000 -ExifIFD:ExifImageHeight=4000 "
       "-DateTimeOriginal='2024:05:06 07:08:09' -Make=Ostrel");
  image("mix/chart.png", 50, 30);
  image("mix/scan.heic", 64, 48, "green");
  dng("mix/raw.DNG", 64, 48);
  write_text(folder / "notes.txt", "not a photo");
  // The first run counts this file neither in the total nor among the skipped ones; the recursive
  // run at the end imports it.
  jpeg("mix/sub/deeper.jpg", 40, 40);

  auto result = run({folder.string()});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE session_id = 's1'"), 4);

  // The session was made for the import.
  EXPECT_EQ(text("SELECT title || '|' || status || '|' || sync_status || '|' || patient_id FROM sessions WHERE id = 's1'"),
            "Session importée|draft|pending|p1");

  // Rows hold paths relative to this root, while the payload holds them already joined to it, so
  // the root is needed to compare the two.
  const auto root = catalog().config().root_path;
  std::map<std::string, std::string> mimes;
  for (const auto& done : *result) {
    SCOPED_TRACE(done.filename);
    auto stmt = db().prepare(
        "SELECT raw_path, proxy_path, thumb_path, sha256_proxy, mime_type, byte_size, width, height, "
        "raw_content_hash, orientation, original_width, original_height, captured_at_exif, exif_json, "
        "pick_status, rating, is_duplicate, duplicate_of, sync_status, original_filename FROM photos WHERE id = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_all(done.id));
    ASSERT_TRUE(stmt->step().value_or(false));
    auto row = stmt->row();
    auto raw_rel = *row.get<std::string>(0);
    EXPECT_FALSE(raw_rel.starts_with("/")) << raw_rel;
    // The stored original is named by the photo's id plus the extension of the source, case kept:
    // portrait.JPG stays .JPG, raw.DNG stays .DNG.
    EXPECT_EQ(raw_rel, "media/patients/p1/sessions/s1/raw/" + done.id + fs::path(done.filename).extension().string());
    auto raw = root / raw_rel;
    auto proxy = root / *row.get<std::string>(1);
    auto thumb = root / *row.get<std::string>(2);
    EXPECT_EQ(proxy.string(), done.proxy_path);
    EXPECT_EQ(thumb.string(), done.thumb_path);
    // Two different hashes are stored: SHA-256 over the proxy here, and BLAKE3 over the original
    // further down.
    EXPECT_EQ(*row.get<std::string>(3), sha256sum(proxy));
    mimes[done.filename] = *row.get<std::string>(4);
    // byte_size is the size of the source file, whereas width and height in the same row are those
    // of the proxy.
    EXPECT_EQ(*row.get<std::int64_t>(5), static_cast<std::int64_t>(fs::file_size(files_ / "mix" / done.filename)));
    auto [pw, ph] = size_of(proxy);
    EXPECT_EQ(*row.get<int>(6), pw);
    EXPECT_EQ(*row.get<int>(7), ph);
    EXPECT_EQ(done.width, pw);
    EXPECT_EQ(done.height, ph);
    auto [tw, th] = size_of(thumb);
    // 512 bounds the longer side of the thumbnail, whichever way the picture is turned.
    EXPECT_LE(std::max(tw, th), 512);
    // The stored original and the source must both give the hash in the row, which proves a
    // byte-for-byte copy. Duplicate events later quote this same hash.
    EXPECT_EQ(*row.get<std::string>(8), b3sum(raw));
    EXPECT_EQ(*row.get<std::string>(8), b3sum(files_ / "mix" / done.filename));
    EXPECT_EQ(*row.get<std::string>(14), "pending");
    EXPECT_EQ(*row.get<int>(15), 0);
    EXPECT_EQ(*row.get<int>(16), 0);
    EXPECT_TRUE(row.is_null(17));
    EXPECT_EQ(*row.get<std::string>(18), "pending");
    EXPECT_EQ(*row.get<std::string>(19), done.filename);
    if (done.filename == "portrait.JPG") {
      EXPECT_LT(pw, ph);  // orientation 6 gives an upright portrait proxy
      EXPECT_EQ(*row.get<int>(9), 6);
      EXPECT_EQ(*row.get<int>(10), 6000);
      EXPECT_EQ(*row.get<int>(11), 4000);
      // The EXIF date carries no time zone; the hour is kept as written and given the offset
      // +00:00.
      EXPECT_EQ(*row.get<std::string>(12), "2024-05-06T07:08:09+00:00");
      ASSERT_TRUE(done.exif_json);
      EXPECT_EQ(nlohmann::json::parse(*done.exif_json)["make"], "Ostrel");
    }
    if (done.filename == "scan.heic") {
      // Read as an optional so that a null column fails the comparison instead of being
      // dereferenced.
      EXPECT_EQ(*row.get<std::optional<int>>(10), std::optional<int>(64));
      EXPECT_EQ(*row.get<std::optional<int>>(11), std::optional<int>(48));
    }
  }
  // The map sorts by file name, so this check does not depend on the order in which the files were
  // imported.
  EXPECT_EQ(mimes, (std::map<std::string, std::string>{{"chart.png", "image/png"},
                                                       {"portrait.JPG", "image/jpeg"},
                                                       {"raw.DNG", "image/x-raw"},
                                                       {"scan.heic", "image/heic"}}));
  // Each photo has three files, an original, a proxy and a thumbnail: 4 × 3 = 12.
  EXPECT_EQ(media_files().size(), 12u);

  // Events: start, then progress and done for each file in order, then the summary.
  auto names = events_.names();
  // One start, two events for each of the four files and one summary: 1 + 4 × 2 + 1 = 10. The
  // skipped text file has no event of its own and shows up only in the summary.
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "ingest:import_start");
  EXPECT_EQ(names.back(), "ingest:import_complete");
  auto progress = events_.named("ingest:progress");
  auto done = events_.named("ingest:done");
  std::vector<int> pct;
  for (std::size_t i = 0; i < 4; ++i) {
    // File i has its progress event at index 1 + 2i and its done event right after: 1 and 2 for
    // the first file, 7 and 8 for the fourth.
    EXPECT_EQ(names[1 + 2 * i], "ingest:progress");
    EXPECT_EQ(names[2 + 2 * i], "ingest:done");
    EXPECT_EQ(progress[i]["filename"], done[i]["filename"]);
    EXPECT_EQ(progress[i]["stage"], "processing");
    pct.push_back(progress[i]["progress"]);
    // The event and the returned payload are compared as text, so a difference in key order fails
    // as well as a difference in value.
    EXPECT_EQ(done[i].dump(), to_json((*result)[i]).dump());
  }
  // The percentage counts the files finished before this one: 0/4, 1/4, 2/4, 3/4. No progress
  // event reaches 100; the summary marks the end.
  EXPECT_EQ(pct, (std::vector<int>{0, 25, 50, 75}));
  EXPECT_EQ(events_.named("ingest:import_start")[0].dump(), R"({"session_id":"s1","total":4})");
  EXPECT_EQ(events_.named("ingest:import_complete")[0].dump(),
            R"({"duplicates":0,"errors":0,"imported":4,"session_id":"s1","skipped":1,)"
            R"("skippedExtensions":[".txt"],"skippedFiles":["notes.txt"],"total":4})");
  // ordered_json iterates in insertion order, so this pins the order of the keys and not just
  // their presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : done[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "filename", "proxyPath", "thumbPath", "width", "height",
                                            "exif", "scenarioStepId", "scenarioStepName", "scenarioStepPosition"}));

  // Recursive: the sub-folder's file too; the others are duplicates now.
  events_.clear();
  // Same session, so the four photos of the first run are recognised by their content and only
  // deeper.jpg is new: 12 files become 15.
  auto again = run({folder.string()}, "p1", "s1", true);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].filename, "deeper.jpg");
  EXPECT_EQ(events_.named("ingest:duplicate").size(), 4u);
  EXPECT_EQ(media_files().size(), 15u);  // no files left for the duplicates
}

// Covers the three places where the same content can be met again: twice in one run, in a photo
// that was moved to the trash, and in another session of the same patient. The first two count as
// duplicates, the third does not.
TEST_F(Import, DuplicatesLeaveNoFilesAndTrashCounts) {
  auto a = jpeg("a.jpg", 64, 48, "red");
  auto b = jpeg("b.jpg", 64, 48, "blue");
  // a.jpg is listed twice, so its second turn must find the content stored moments earlier by the
  // same run, not just content that was there at the start.
  auto result = run({a.string(), a.string(), b.string()});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->size(), 2u);
  auto dups = events_.named("ingest:duplicate");
  ASSERT_EQ(dups.size(), 1u);
  // duplicate_of carries the content hash, not the id of the photo that holds it.
  EXPECT_EQ(dups[0].dump(), ordered_json({{"duplicate_of", b3sum(a)}, {"filename", "a.jpg"}}).dump());
  EXPECT_EQ(events_.named("ingest:import_complete")[0]["duplicates"], 1);
  // A duplicate has a counter of its own in the summary and is not an error.
  EXPECT_EQ(events_.named("ingest:import_complete")[0]["errors"], 0);
  EXPECT_EQ(media_files().size(), 6u);

  // A photo in the trash still holds its content.
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE original_filename = 'a.jpg'");
  // Cleared so that the next count covers the second run alone; the log otherwise keeps adding up
  // over runs.
  events_.clear();
  auto trashed = run({a.string()});
  ASSERT_TRUE(trashed) << trashed.error();
  EXPECT_TRUE(trashed->empty());
  EXPECT_EQ(events_.named("ingest:duplicate").size(), 1u);
  // The row in the trash is still there and is still the only one for a.jpg, so the count stays at
  // two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE session_id = 's1'"), 2);
  EXPECT_EQ(media_files().size(), 6u);

  // Another session of the patient is checked on its own.
  auto other = run({a.string()}, "p1", "s2");
  ASSERT_TRUE(other) << other.error();
  // The same content is imported again here, since s2 holds no photo with that hash.
  EXPECT_EQ(other->size(), 1u);
}

// Four photos are imported, three stored originals are damaged, and the same sources are imported
// once more. The second run must report four duplicates and still put the right bytes back under
// the existing ids.
TEST_F(Import, ADamagedOriginalIsRepairedByTheSameSourceNotDuplicated) {
  // Originals as a full disk, a power cut or the disk itself may have left
  // them under an earlier release: cut short (its row sized as the cut
  // copy), changed in place, gone; and one left whole.
  struct Damage {
    std::string name;
    // Receives the path of the stored original in the catalog, never the source, which has to stay
    // intact for the second import.
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Damage> damages{
      {"cut.jpg", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 3); }},
      {"flipped.jpg",
       [](const fs::path& f) {
         auto bytes = read_file(f).value();
         // One bit changes and the length does not, so a comparison of sizes cannot find this
         // damage; the content has to be read.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
         // ASSERT_TRUE returns from the function it stands in, which compiles only because this
         // lambda returns nothing.
         ASSERT_TRUE(write_file_atomic(f, bytes));
       }},
      {"gone.jpg", [](const fs::path& f) { fs::remove(f); }},
      {"whole.jpg", [](const fs::path&) {}},
  };
  std::vector<std::string> paths;
  // Three of the pictures have the same size and colour. The comment written into each makes their
  // bytes differ, so that none is a duplicate of another in the first run.
  for (const auto& d : damages) paths.push_back(jpeg(d.name, 96, 64, d.name == "whole.jpg" ? "red" : "navy",
                                                     "-Comment=" + d.name).string());
  ASSERT_TRUE(run(paths));
  const auto config = catalog().config();
  // Asks the row for its path at each call, so the checks after the second import follow whatever
  // path the row then holds.
  auto original = [&](const std::string& name) {
    return config.resolve(text("SELECT raw_path FROM photos WHERE original_filename = '" + name + "'"));
  };
  // Taken before the second import, to show at the end that an intact original is not rewritten.
  const auto whole_written = fs::last_write_time(original("whole.jpg"));
  for (const auto& d : damages) d.apply(original(d.name));
  // Integer division on both sides makes the row agree with the cut file: a size of 1000 gives 333
  // in each. The row's size therefore does not give the damage away.
  exec("UPDATE photos SET byte_size = byte_size / 3 WHERE original_filename = 'cut.jpg'");
  // The inner query sorts the ids first, so the two joined strings can be compared directly.
  const auto ids = text("SELECT group_concat(id) FROM (SELECT id FROM photos ORDER BY id)");

  events_.clear();
  auto again = run(paths);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  // Repaired or untouched, each file is reported as a duplicate, even the one whose original had
  // disappeared.
  EXPECT_EQ(events_.named("ingest:duplicate").size(), damages.size());
  EXPECT_TRUE(events_.named("ingest:error").empty());
  // The same photos (their ids, so their edits), each original its source
  // again and its row sized as it is; nothing else left in the session.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM photos ORDER BY id)"), ids);
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(damages[i].name);
    EXPECT_EQ(b3sum(original(damages[i].name)), b3sum(paths[i]));
    EXPECT_EQ(count("SELECT byte_size FROM photos WHERE original_filename = '" + damages[i].name + "'"),
              static_cast<std::int64_t>(fs::file_size(paths[i])));
  }
  EXPECT_EQ(fs::last_write_time(original("whole.jpg")), whole_written);
  // Still three files for each photo: a repair replaces the original and leaves no second copy
  // beside it.
  EXPECT_EQ(media_files().size(), 3 * damages.size());
}

// Each run gets a local file and a camera URL, so there is a download to clean up as well as an
// import to refuse. The sessions exist, but one is deleted and the other belongs to p2.
TEST_F(Import, RefusedTargetsWriteNothing) {
  add_session("gone", "p1");
  add_session("theirs", "p2");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 'gone'");
  auto a = jpeg("a.jpg");
  CameraServer camera(nlohmann::json{{"/IMG_1.JPG", {{"file", a.string()}}}});

  struct Case {
    std::string patient, session, error;
  };
  // In the second case the session is both deleted and owned by p1 rather than p2; the deletion is
  // the reason given, so that check comes before the one on ownership.
  const Case cases[] = {
      {"p1", "gone", "La séance ouverte a été supprimée : photo non rangée"},
      {"p2", "gone", "La séance ouverte a été supprimée : photo non rangée"},
      {"p1", "theirs", "La séance ouverte n'appartient pas à ce patient : photo non rangée"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    events_.clear();
    auto r = run({a.string(), camera.url("/IMG_1.JPG")}, c.patient, c.session);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The refusal comes before import_start, so a listener sees no run that began and never ended.
    EXPECT_TRUE(events_.all().empty());
    EXPECT_EQ(tree(work_), std::vector<std::string>{});  // the download is gone too
    EXPECT_FALSE(fs::exists(session_folder(c.patient, c.session)));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
}

// The ids become folder names in the session's path, so one that is not a plain name could lead
// outside the media folder. They are refused before the download, the work folder and the session
// row.
TEST_F(Import, UnsafeIdsAreRefusedBeforeAnythingIsWritten) {
  auto a = jpeg("a.jpg");
  CameraServer camera(nlohmann::json{{"/IMG_1.JPG", {{"file", a.string()}}}});
  // Steps to a parent, a single dot, both kinds of separator, an empty id and a control character,
  // with the fault in the patient or in the session. The absolute one matters because joining an
  // absolute path with std::filesystem drops what stands before it.
  const std::pair<std::string, std::string> cases[] = {
      {"../p1", "s1"}, {"p1", "../../etc"}, {"", "s1"},     {"p1", ""},       {".", "s1"},
      {"p1", ".."},    {"a/b", "s1"},       {"p1", "a\\b"}, {"p1", "x\ny"}, {"/abs", "s1"},
  };
  for (const auto& [patient, session] : cases) {
    SCOPED_TRACE(patient + " / " + session);
    events_.clear();
    auto r = run({a.string(), camera.url("/IMG_1.JPG")}, patient, session);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Identifiant de")) << r.error();
    EXPECT_TRUE(events_.all().empty());
  }
  // No request at all reached the camera, although each run listed its URL.
  EXPECT_EQ(camera.hits("/IMG_1.JPG"), 0);
  // The work folder itself must be missing here, not merely empty, since nothing got as far as
  // needing it.
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_EQ(tree(catalog().config().media_path), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

// One address recovers after several refusals and another fails outright, in the same run. The
// failed one must not stop the photo that did arrive.
TEST_F(Import, CameraUrlsWithTheRealRetryWaits) {
  retry_ = RetryPolicy{};  // 500 ms, then 1 s after a 404
  auto a = jpeg("IMG_0001.JPG");
  // The statuses are used up one for each request, then the file is served: 503, 503, 404 and
  // success on the fourth request, which is the hit count checked below.
  CameraServer camera({
      {"/DCIM/IMG_0001.JPG", {{"statuses", {503, 503, 404}}, {"file", a.string()}}},
      {"/DCIM/missing.JPG", {{"statuses", {404, 404, 404, 404}}, {"file", a.string()}}},
      {"/DCIM/broken.JPG", {{"always", 500}}},
  });
  auto r = run({camera.url("/DCIM/IMG_0001.JPG?raw=1"), camera.url("/DCIM/broken.JPG")});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The name comes from the URL's path; the query ?raw=1 is no part of it.
  EXPECT_EQ((*r)[0].filename, "IMG_0001.JPG");
  EXPECT_EQ(camera.hits("/DCIM/IMG_0001.JPG"), 4);
  // A 500 is final: one request and no retry, unlike the 503 and 404 answers above.
  EXPECT_EQ(camera.hits("/DCIM/broken.JPG"), 1);
  EXPECT_EQ(text("SELECT raw_content_hash FROM photos"), b3sum(a));
  auto errors = events_.named("ingest:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "HTTP 500: impossible de télécharger");
  // Failed URLs are not counted; the downloaded file is removed.
  EXPECT_EQ(events_.named("ingest:import_complete")[0]["total"], 1);
  EXPECT_EQ(events_.named("ingest:import_complete")[0]["errors"], 0);
  EXPECT_EQ(tree(work_), std::vector<std::string>{});
}

// Two runs race over the same four files, three times over. Which run gets a given file is left
// open; only the sums are fixed.
TEST_F(Import, TwoImportsOfTheSameFileAtOnceInsertOneRow) {
  std::vector<fs::path> files;
  // The widths 400 to 403 make four different contents out of one colour, so the files are not
  // duplicates of each other.
  for (int i = 0; i < 4; ++i) files.push_back(jpeg("f" + std::to_string(i) + ".jpg", 400 + i, 300, "navy"));
  // The session exists beforehand, so the two runs compete for photo rows and not for the creation
  // of the session.
  add_session("s1", "p1");
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.string());
  for (int round = 0; round < 3; ++round) {
    // Rows and files are both removed, so each round starts from an empty session and the counts
    // below stay the same.
    exec("DELETE FROM photos");
    for (const auto& f : media_files()) fs::remove(session_folder() / f);
    Result<std::vector<PhotoDonePayload>> r1, r2;
    {
      // Both threads are joined when the inner block ends, so r1 and r2 are complete before they
      // are read. Each thread writes only its own result.
      std::jthread t1([&] { r1 = run(paths); });
      std::jthread t2([&] { r2 = run(paths); });
    }
    ASSERT_TRUE(r1) << r1.error();
    ASSERT_TRUE(r2) << r2.error();
    // Each file is inserted by one of the two imports; the other reports it
    // as a duplicate and keeps none of its files.
    EXPECT_EQ(r1->size() + r2->size(), 4u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 4);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT raw_content_hash) FROM photos"), 4);
    // 4 photos × 3 files. A run that loses a race and left its files behind would push this above
    // 12.
    EXPECT_EQ(media_files().size(), 12u);
  }
}

// Three steps and four photos: each photo takes the next free step in the order of the paths, and
// the fourth goes in without one.
TEST_F(Import, CaptureGuideFillsStepsInOrder) {
  add_session("s1", "p1");
  // The scenario goes in before its steps and before the session refers to it, so each reference
  // has its target when it is written.
  exec("INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Trois vues');"
       "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
       "('st0', 'sc', 'Face', 0), ('st1', 'sc', 'Profil', 1), ('st2', 'sc', 'Sourire', 2);"
       "UPDATE sessions SET scenario_id = 'sc' WHERE id = 's1';");
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(jpeg("v" + std::to_string(i) + ".jpg", 300 + 10 * i, 200, "orange").string());
  auto r = run(paths);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[static_cast<std::size_t>(i)].filename, "v" + std::to_string(i) + ".jpg");
    // Positions start at 0, so photo i has position i and step st plus i: v1.jpg gets position 1,
    // step st1, named Profil.
    EXPECT_EQ((*r)[static_cast<std::size_t>(i)].scenario_step_position, std::optional<std::int64_t>(i));
    EXPECT_EQ(text("SELECT scenario_step_id FROM photos WHERE id = '" + (*r)[static_cast<std::size_t>(i)].id + "'"),
              "st" + std::to_string(i));
  }
  EXPECT_EQ((*r)[1].scenario_step_name, std::optional<std::string>("Profil"));
  EXPECT_FALSE((*r)[3].scenario_step_id);  // no step left
  auto done = events_.named("ingest:done");
  EXPECT_EQ(done[2]["scenarioStepPosition"], 2);
  EXPECT_TRUE(done[3]["scenarioStepPosition"].is_null());
}

// Three files fail at three different stages and a good one follows. Each failure costs only its
// own file, and the run still returns success with the one photo that went in.
TEST_F(Import, FailedFilesAndFailedInsertsLeaveNoFiles) {
  add_session("s1", "p1");
  // The trigger rejects a single name at the INSERT, the last stage, when the picture has already
  // been decoded and its files made. Those files are what the cleanup has to remove.
  exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON photos WHEN NEW.original_filename = 'refused.jpg' "
       "BEGIN SELECT RAISE(ABORT, 'refus de test'); END;");
  auto good = jpeg("good.jpg");
  auto refused = jpeg("refused.jpg", 64, 48, "blue");
  write_text(files_ / "page.png", "<html>not a picture</html>");
  // Starts like a JPEG, so it passes the check that stops page.png and fails only when the image
  // is decoded; hence the different error text below.
  write_text(files_ / "broken.jpg", "\xFF\xD8\xFF then not a jpeg at all");
  write_text(files_ / "noext", "x");
  // The good file comes last, so it is imported only if the run carries on after each of the three
  // failures.
  auto r = run({(files_ / "page.png").string(), (files_ / "broken.jpg").string(), refused.string(), good.string()});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].filename, "good.jpg");
  auto errors = events_.named("ingest:error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["error"], "Format invalide: « page.png » n'est pas une image PNG (son contenu n'est pas une image)");
  EXPECT_EQ(errors[0]["filename"], "page.png");
  EXPECT_TRUE(errors[1]["error"].get<std::string>().starts_with("Erreur image: ")) << errors[1].dump();
  EXPECT_EQ(errors[2]["error"], "Erreur insertion DB: refus de test");
  // The task ids of errors are those of the progress events.
  auto progress = events_.named("ingest:progress");
  // The shared id lets a listener attach an error to the file whose progress it was showing.
  EXPECT_EQ(errors[0]["taskId"], progress[0]["taskId"]);
  EXPECT_EQ(errors[2]["taskId"], progress[2]["taskId"]);
  auto summary = events_.named("ingest:import_complete")[0];
  EXPECT_EQ(summary["errors"], 3);
  EXPECT_EQ(summary["imported"], 1);
  EXPECT_EQ(media_files().size(), 3u);  // the good photo's three files only
}

// The catalog closes in the middle of a run over five local files and one download. The run ends
// with an error, keeps what was already stored and removes the rest, the download included.
TEST_F(Import, ClosedCatalogEndsTheRunAndCleansUp) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(jpeg("c" + std::to_string(i) + ".jpg", 200, 100 + i, "teal").string());
  auto a = jpeg("dl.jpg", 64, 64, "purple");
  CameraServer camera(nlohmann::json{{"/dl.jpg", {{"file", a.string()}}}});
  paths.push_back(camera.url("/dl.jpg"));
  auto base = events_.emitter();
  int done = 0;
  auto ctx = context();
  // Wraps the recorder so that the test can act at an exact point of the run. The counter moves
  // only for ingest:done because the name is tested first, and the third such event closes the
  // catalog.
  ctx.emit = [&](std::string_view name, const OrderedJson& payload) {
    base(name, payload);
    if (name == "ingest:done" && ++done == 3) close_catalog();
  };
  ImportRequest req{paths, "p1", "s1", false, std::nullopt};
  // Taken while the catalog is still open; by the time the path is used below, the catalog has
  // been closed.
  auto folder = session_folder();
  auto r = import_files(req, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Catalogue non ouvert");
  // A run cut off this way returns an error and sends no summary, so a listener cannot count on
  // import_complete.
  EXPECT_TRUE(events_.named("ingest:import_complete").empty());
  EXPECT_EQ(tree(work_), std::vector<std::string>{});
  // Three rows and their files; nothing for the others.
  auto reopened = catalog::Database::open(dir_ / "catalog" / "catalog.db");
  ASSERT_TRUE(reopened);
  // Three done events were sent before the close, and each stands for a row already in the
  // database.
  EXPECT_EQ(*reopened->query_value<std::int64_t>("SELECT COUNT(*) FROM photos"), 3);
  std::size_t files = 0;
  // tree lists folders too; leaving out the four folder names counts the files alone, 3 photos × 3
  // files = 9.
  for (const auto& e : tree(folder))
    if (e != "raw" && e != "proxy" && e != "thumbs" && e != ".staging") ++files;
  EXPECT_EQ(files, 9u);
}

// The list holds one file, but its extension is not supported, so nothing remains to import. The
// session row and its folders are made all the same, and the run sends just its start and its
// summary.
TEST_F(Import, EmptyListStillSetsUpTheSession) {
  write_text(files_ / "a.txt", "x");
  auto r = run({(files_ / "a.txt").string()}, "p1", "fresh");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = 'fresh'"), "Session importée");
  EXPECT_TRUE(fs::is_directory(session_folder("p1", "fresh") / "thumbs"));
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"ingest:import_start", "ingest:import_complete"}));
  EXPECT_EQ(events_.named("ingest:import_complete")[0].dump(),
            R"({"duplicates":0,"errors":0,"imported":0,"session_id":"fresh","skipped":1,)"
            R"("skippedExtensions":[".txt"],"skippedFiles":["a.txt"],"total":0})");
}

// The same forced orientation is in force for both runs; only the acquisition method differs. It
// is applied to the ftp photo and not to the hotfolder one.
TEST_F(Import, CaptureSettingsTurnLiveCapturesOnly) {
  settings::CaptureSettings cs;
  cs.orientation_override = settings::OrientationOverride::force(3);
  // Saved to the app's config folder, since the import finds the setting there and not in its
  // arguments.
  ASSERT_TRUE(settings::save_capture_settings(app_.folders().config, cs));
  auto a = jpeg("wide.jpg", 80, 40, "red");
  auto b = jpeg("wide2.jpg", 80, 40, "blue");
  auto ftp = run({a.string()}, "p1", "s1", false, "ftp");
  ASSERT_TRUE(ftp) << ftp.error();
  ASSERT_EQ(ftp->size(), 1u);
  EXPECT_EQ(count("SELECT orientation FROM photos WHERE original_filename = 'wide.jpg'"), 3);
  auto hot = run({b.string()}, "p1", "s1", false, "hotfolder");
  ASSERT_TRUE(hot) << hot.error();
  // No orientation was written into the file, so it is stored as 1, the upright value, rather than
  // the forced 3.
  EXPECT_EQ(count("SELECT orientation FROM photos WHERE original_filename = 'wide2.jpg'"), 1);
}

}  // namespace
}  // namespace ostrel::ingest

namespace ostrel::ingest {
namespace {

using namespace testing;

// Goes through the dispatcher with JSON text instead of calling the import directly. The command
// has to be registered first, and only patient p1 exists.
class ImportCommand : public ImportFixture {
 protected:
  void SetUp() override {
    auto r = db().execute("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Durand', 'Paul')");
    ASSERT_TRUE(r) << r.error();
    register_ingest_commands(dispatcher_);
  }
};

// First a good call, then one call for each kind of wrong argument. A null for recursive or
// acquisitionMethod is accepted as if it had been left out.
TEST_F(ImportCommand, ArgumentsAsTheFrontEndSendsThem) {
  auto a = jpeg("a.jpg");
  auto answer = dispatcher_.call_now(
      "ingest_import_files",
      nlohmann::json{{"paths", {a.string()}}, {"patientId", "p1"}, {"sessionId", "s1"}, {"recursive", nullptr},
                     {"acquisitionMethod", nullptr}}
          .dump());
  ASSERT_TRUE(answer.ok) << answer.body;
  // The body is the bare list of imported photos, with the same key names as the done event.
  auto list = nlohmann::json::parse(answer.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["filename"], "a.jpg");
  EXPECT_EQ(list[0]["sessionId"], "s1");

  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // In turn: paths missing, text where a list belongs, a number as the patient, text as the flag.
  // Each error names the argument at fault. Only the first case spells out the whole message; the
  // others give its beginning, as the comparison is by prefix.
  const Case cases[] = {
      {{{"patientId", "p1"}, {"sessionId", "s1"}},
       "invalid args `paths` for command `ingest_import_files`: command ingest_import_files missing required key paths"},
      {{{"paths", "x.jpg"}, {"patientId", "p1"}, {"sessionId", "s1"}}, "invalid args `paths` for command"},
      {{{"paths", nlohmann::json::array()}, {"patientId", 3}, {"sessionId", "s1"}}, "invalid args `patientId`"},
      {{{"paths", nlohmann::json::array()}, {"patientId", "p1"}, {"sessionId", "s1"}, {"recursive", "yes"}},
       "invalid args `recursive`"},
  };
  for (const auto& c : cases) {
    auto bad = dispatcher_.call_now("ingest_import_files", c.args.dump());
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.body.starts_with(c.error)) << bad.body;
  }
}

// The order matters: the catalog is closed first and its lock poisoned second. In the second run
// it is both closed and poisoned, and the lock's error is the one returned, because the lock is
// taken before the catalog is looked at.
TEST_F(ImportCommand, LockAndCatalogFailuresEndTheCommand) {
  auto a = jpeg("a.jpg");
  close_catalog();
  auto closed = run({a.string()});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Catalogue non ouvert");
  state_->catalog.poison();
  auto poisoned = run({a.string()});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(events_.all().empty());
}

}  // namespace
}  // namespace ostrel::ingest
