// The hot folder end to end in the process: real inotify on a temporary
// tree, files dropped by a Python writer process (slow chunks, a file held
// open, a temporary name renamed, an end marker added later), lsof, and the
// real import into a catalog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "capture/capture_import.h"
#include "capture/capture_test_support.h"
#include "capture/filing_retry.h"
#include "capture/hotfolder.h"
#include "catalog/catalog_test_support.h"
#include "catalog/opened_tasks.h"
#include "core/disk_full.h"
#include "core/time.h"
#include "settings/capture_settings.h"

namespace ostrel::capture::hotfolder {
namespace {

using namespace std::chrono_literals;
using catalog::testing::LogCapture;
using testing::json;
using testing::q;
using testing::read_bytes;
using testing::sh;
using testing::wait_until;
using testing::write_bytes;

class Hotfolder : public testing::FtpFixture {
 protected:
  Hotfolder() {
    hot_ = std::make_shared<HotFolderState>(app_);
    app_.state().manage<HotFolderState>(hot_);
    watched_ = dir_ / "watched";
    fs::create_directories(watched_);
  }
  ~Hotfolder() override {
    for (auto& t : writers_) t.join();
    shut_down_hotfolder_state(hot_);
  }

  void start(const fs::path& folder, const std::string& session = "s1", const std::string& patient = "p1") {
    auto r = hotfolder_start(hot_, folder.native(), session, patient);
    ASSERT_TRUE(r) << r.error();
  }

  // The writer process in the background (see hotfolder_writer.py).
  void writer(const fs::path& source, const fs::path& target, const std::string& mode,
              std::optional<fs::path> sync = std::nullopt) {
    std::string command = "python3 " + q(std::string(OSTREL_SOURCE_DIR) + "/tests/capture/hotfolder_writer.py") +
                          " " + q(sync ? *sync : sync_) + " " + q(source) + " " + q(target) + " " + mode;
    writers_.emplace_back([command] { sh(command); });
  }

  // Copies a file in with one write, as a camera tool that finished it elsewhere.
  static void drop(const fs::path& source, const fs::path& target) {
    fs::create_directories(target.parent_path());
    sh("cp " + q(source) + " " + q(target));
  }

  // The session time comes from the clock files are stamped with (in ticks
  // of a few ms): waits until that clock has passed the file's time.
  static bool clock_past(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    const WallTime written{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    return wait_until([&] { return file_clock_now() > written; });
  }

  std::vector<std::string> hot_events() const {
    std::vector<std::string> out;
    for (const auto& e : events_.all())
      if (e.name.starts_with("hotfolder:")) out.push_back(e.name);
    return out;
  }

  bool all_done() { return wait_until([&] { return hot_->tasks->count() <= 2; }); }  // the run and its relay

  std::shared_ptr<HotFolderState> hot_;
  fs::path watched_;
  std::vector<std::thread> writers_;
};

TEST_F(Hotfolder, AJpegDroppedInOneGoIsImportedThenRemoved) {
  auto photo = jpeg("a.jpg", "red");
  start(watched_);
  drop(photo, watched_ / "IMG_0001.JPG");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 1));
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_FALSE(fs::exists(watched_ / "IMG_0001.JPG"));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(hot_events(), (std::vector<std::string>{"hotfolder:started", "hotfolder:file_waiting",
                                                    "hotfolder:file_ingesting", "hotfolder:file_detected",
                                                    "hotfolder:file_complete"}));
  // The import's own events come between detection and completion.
  auto all = events_.all();
  auto at = [&](std::string_view name) {
    return std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.name == name; }) - all.begin();
  };
  EXPECT_LT(at("hotfolder:file_detected"), at("ingest:import_start"));
  EXPECT_LT(at("ingest:done"), at("hotfolder:file_complete"));
  EXPECT_EQ(events_.named("hotfolder:file_complete")[0],
            (json{{"filename", "IMG_0001.JPG"}, {"stage", "complete"}}));
  EXPECT_EQ(events_.named("hotfolder:file_waiting")[0],
            (json{{"filename", "IMG_0001.JPG"}, {"stage", "stability_check"}}));
}

TEST_F(Hotfolder, WritersAreWaitedFor) {
  // A JPEG written in two halves by a process that keeps it open, a finished
  // JPEG held open, and one whose end marker comes after the file was closed:
  // none is imported before its writer is done.
  auto a = jpeg("a.jpg", "red", 200, 150);
  auto b = jpeg("b.jpg", "green", 200, 150);
  auto c = jpeg("c.jpg", "blue", 200, 150);
  auto sync_b = dir_ / "sync_b";
  auto sync_c = dir_ / "sync_c";
  fs::create_directories(sync_b);
  fs::create_directories(sync_c);
  LogCapture logs;
  start(watched_);
  writer(a, watched_ / "slow.jpg", "slow");
  ASSERT_TRUE(reached("half"));
  writer(b, watched_ / "held.jpg", "hold", sync_b);
  writer(c, watched_ / "marker.jpg", "marker", sync_c);
  ASSERT_TRUE(wait_until([&] { return fs::exists(sync_b / "held.reached") && fs::exists(sync_c / "marker.reached"); }));
  ASSERT_TRUE(wait_until([&] {
    return logs.count("Hot Folder: [fast] fichier locké (tentative 1/120)") >= 2 &&
           logs.contains("Hot Folder: [fast] contenu incomplet (tentative 1/120): \"" +
                         fs::canonical(watched_ / "marker.jpg").native());
  }));
  EXPECT_EQ(events_.count("hotfolder:file_ingesting"), 0u);
  release("half");
  ASSERT_TRUE(reached("held"));
  write_bytes(sync_b / "held.go", "");
  write_bytes(sync_c / "marker.go", "");
  // Still held: the slow one waits on.
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 2));
  EXPECT_TRUE(fs::exists(watched_ / "slow.jpg"));
  release("held");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 3));
  EXPECT_EQ(photos_in("s1"), 3);
  std::vector<std::string> sent{testing::sha256_of(a), testing::sha256_of(b), testing::sha256_of(c)};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(raw_hashes("p1", "s1"), sent);
  EXPECT_EQ(events_.count("hotfolder:error"), 0u);
}

TEST_F(Hotfolder, RenamedTemporariesAndNewSubfoldersAreImported) {
  auto a = jpeg("a.jpg", "red");
  auto b = jpeg("b.jpg", "green");
  auto c = jpeg("c.jpg", "blue");
  auto d = dir_ / "d.png";
  sh("convert -size 64x48 gradient:yellow-white png:" + q(d));
  start(watched_);
  writer(a, watched_ / "renamed.jpg", "rename");
  // A folder made elsewhere with a photo already in it, moved in whole;
  // then a photo written into a new sub-folder.
  auto outside = dir_ / "outside" / "card";
  drop(b, outside / "DSC_0001.JPG");
  fs::rename(outside, watched_ / "card");
  fs::create_directories(watched_ / "new" / "deeper");
  drop(c, watched_ / "new" / "deeper" / "c.JPEG");
  drop(d, watched_ / "new" / "d.png");  // stability wait
  write_bytes(watched_ / "notes.txt", "not a photo");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 4));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(photos_in("s1"), 4);
  EXPECT_FALSE(fs::exists(watched_ / "renamed.jpg"));
  EXPECT_FALSE(fs::exists(watched_ / "card" / "DSC_0001.JPG"));
  EXPECT_TRUE(fs::exists(watched_ / "notes.txt"));
  EXPECT_EQ(events_.count("hotfolder:file_waiting"), 4u);
}

TEST_F(Hotfolder, TheSessionTimeRule) {
  auto old = jpeg("old.jpg", "red");
  auto moved = jpeg("moved.jpg", "green");
  auto late = dir_ / "late.png";
  sh("convert -size 64x48 gradient:blue-white png:" + q(late));
  drop(old, watched_ / "before.jpg");
  ASSERT_TRUE(clock_past(watched_ / "before.jpg"));
  start(watched_);
  // Moved in with a modification time from before the start.
  struct timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, moved.c_str(), past, 0), 0);
  fs::rename(moved, watched_ / "moved.jpg");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_ignored", 1));
  EXPECT_EQ(events_.named("hotfolder:file_ignored")[0], (json{{"filename", "moved.jpg"}, {"reason", "before_session"}}));
  // Written, then the session time refreshed while it waits for stability.
  drop(late, watched_ / "late.png");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_waiting", 2));
  ASSERT_TRUE(clock_past(watched_ / "late.png"));
  hotfolder_refresh_session_timestamp(hot_);
  ASSERT_TRUE(events_.wait_count("hotfolder:file_ignored", 2));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(photos_in("s1"), 0);
  for (auto name : {"before.jpg", "moved.jpg", "late.png"}) EXPECT_TRUE(fs::exists(watched_ / name)) << name;
  EXPECT_EQ(events_.count("hotfolder:file_waiting"), 2u);  // the file already there is no candidate
}

TEST_F(Hotfolder, DuplicatesSameNamesAndFailedImports) {
  auto a = jpeg("a.jpg", "red");
  auto b = jpeg("b.jpg", "green");
  start(watched_);
  drop(a, watched_ / "cam1" / "IMG_0001.JPG");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 1));
  // A second camera's photo of the same name, another content: imported too.
  drop(b, watched_ / "cam2" / "img_0001.jpg");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 2));
  // The same content again: a duplicate, removed all the same.
  drop(a, watched_ / "again.jpg");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 3));
  EXPECT_EQ(events_.named("hotfolder:duplicate"), (std::vector<json>{json{{"filename", "again.jpg"}}}));
  EXPECT_FALSE(fs::exists(watched_ / "again.jpg"));
  // Whole by its markers but no image: the import refuses it and it stays.
  write_bytes(dir_ / "broken.jpg", testing::tiny_jpeg(300));
  drop(dir_ / "broken.jpg", watched_ / "broken.jpg");
  ASSERT_TRUE(events_.wait_count("hotfolder:error", 1));
  ASSERT_TRUE(all_done());
  auto error = events_.named("hotfolder:error")[0];
  EXPECT_EQ(error["filename"], "broken.jpg");
  EXPECT_FALSE(error["error"].get<std::string>().empty());
  EXPECT_TRUE(fs::exists(watched_ / "broken.jpg"));
  EXPECT_EQ(events_.count("hotfolder:file_complete"), 3u);
  EXPECT_EQ(photos_in("s1"), 2);
}

// Whether the file `written` (its inode) waits in the hold folder of its
// folder, in a folder of its own.
bool taken_up(const fs::path& written, ino_t ino) {
  std::error_code ec;
  const fs::path hold = written.parent_path() / std::string(kHeldByHotFolder);
  for (fs::recursive_directory_iterator it(hold, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (it->path().filename() == written.filename() && ::lstat(it->path().c_str(), &st) == 0 && st.st_ino == ino)
      return true;
  }
  return false;
}

TEST_F(Hotfolder, EveryPhotoTakenUpIsFiledWhateverNameItSharesWithOnesStillWaiting) {
  // 30 photos keep the imports busy (the catalog is held, as long imports
  // hold it), then 10 others are written in turn as IMG_0001.JPG, each one
  // once the one before it was taken up (two cameras numbering alike, a
  // counter reset): each replaces the one before in the folder, as its
  // writer does, but none replaces a photo taken up.
  std::vector<fs::path> sent;
  for (int i = 0; i < 30; ++i) sent.push_back(jpeg("dsc" + std::to_string(i) + ".jpg", i % 2 ? "navy" : "gold", 64 + i, 48));
  for (int k = 0; k < 10; ++k) sent.push_back(jpeg("same" + std::to_string(k) + ".jpg", k % 2 ? "red" : "teal", 120 + k, 90));
  start(watched_);
  auto put = [&](const fs::path& photo, const std::string& name) {
    fs::copy_file(photo, dir_ / "staged.jpg", fs::copy_options::overwrite_existing);
    fs::rename(dir_ / "staged.jpg", watched_ / name);  // whole at once, as a tethering tool does
  };
  {
    auto held = catalog_->catalog.lock();
    for (int i = 0; i < 30; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "DSC_%04d.JPG", i);
      put(sent[static_cast<std::size_t>(i)], name);
    }
    for (std::size_t k = 0; k < 10; ++k) {
      put(sent[30 + k], "IMG_0001.JPG");
      struct stat st {};
      ASSERT_EQ(::stat((watched_ / "IMG_0001.JPG").c_str(), &st), 0);
      ASSERT_TRUE(wait_until([&] { return taken_up(watched_ / "IMG_0001.JPG", st.st_ino); })) << k;
    }
    EXPECT_EQ(events_.count("hotfolder:file_complete"), 0u);
  }
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 40));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(photos_in("s1"), 40);
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));  // each one's original, byte for byte
  {
    auto guard = catalog_->catalog.lock();
    EXPECT_EQ(catalog::testing::query_int((**guard)->db(),
                                          "SELECT COUNT(*) FROM photos WHERE original_filename = 'IMG_0001.JPG'"),
              10);
  }
  // Nothing is left: no file, no hold folder.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(watched_), fs::recursive_directory_iterator()), 0);
  EXPECT_EQ(events_.count("hotfolder:error"), 0u);
}

TEST_F(Hotfolder, ADamagedJpegIsRefusedOnceWithinTheReadinessWindow) {
  auto photo = jpeg("whole.jpg", "red", 800, 600);
  // Cut short: no end marker will ever come.
  sh("head -c " + std::to_string(fs::file_size(photo) / 2) + " " + q(photo) + " > " + q(dir_ / "cut.jpg"));
  start(watched_);
  const auto dropped = std::chrono::steady_clock::now();
  drop(dir_ / "cut.jpg", watched_ / "IMG_0007.JPG");
  ASSERT_TRUE(events_.wait_count("hotfolder:error", 1));
  // Settled after the fast profile's window (3 s unchanged, 4 s old), then
  // refused by the import, which names the file.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(12));
  auto error = events_.named("hotfolder:error")[0];
  EXPECT_EQ(error["filename"], "IMG_0007.JPG");
  EXPECT_NE(error["error"].get<std::string>().find("« IMG_0007.JPG »"), std::string::npos) << error;
  // Back under its name once its task is done with it.
  EXPECT_TRUE(wait_until([&] { return fs::exists(watched_ / "IMG_0007.JPG"); }));
  // Refused once: a later event for the same unchanged file is dropped.
  sh("chmod 600 " + q(watched_ / "IMG_0007.JPG"));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(all_done());
  EXPECT_EQ(events_.count("hotfolder:error"), 1u);
  EXPECT_EQ(events_.count("hotfolder:file_waiting"), 1u);
  EXPECT_EQ(photos_in("s1"), 0);
}

// What a killed run leaves: its note in "hotfolder_runs.json" and its files.
TEST_F(Hotfolder, FilesLeftByARunThatNeverStoppedGoToItsSession) {
  const fs::path config = app_.folders().config;
  std::string root;
  {
    auto guard = catalog_->catalog.lock();
    root = (**guard)->config().root_path.string();
    catalog::testing::exec((**guard)->db(), "INSERT INTO sessions (id, patient_id, title, deleted_at) VALUES "
                                            "('s3', 'p2', 'Corbeille', datetime('now'))");
  }
  auto at = [](WallTime t) {
    return format_rfc3339(std::chrono::time_point_cast<Instant::duration>(t), SecondsFormat::Nanos, true);
  };
  auto other = dir_ / "other";
  fs::create_directories(other / "sub");
  drop(jpeg("old.jpg", "gray"), watched_ / "old.jpg");  // there before the run: not its
  sh("touch -d '2 hours ago' " + q(watched_ / "old.jpg"));
  const auto started = file_clock_now() - std::chrono::minutes(1);
  ASSERT_TRUE(note_run_started(config, RunRecord{"r1", watched_.native(), root, "s1", "p1", at(started), {}}, {}));
  ASSERT_TRUE(note_run_started(config, RunRecord{"r2", other.native(), root, "s3", "p2", at(started), {}}, {}));
  auto third = dir_ / "third";
  ASSERT_TRUE(note_run_started(config, RunRecord{"r9", third.native(), "/elsewhere", "s9", "p9", at(started), {}}, {}));
  drop(jpeg("d.jpg", "pink"), third / "IMG_9.JPG");
  drop(jpeg("a.jpg", "red"), watched_ / "IMG_1.JPG");
  drop(jpeg("b.jpg", "blue"), other / "sub" / "IMG_2.JPG");

  recover_left_runs(hot_);  // the opening of the catalog
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 2));
  ASSERT_TRUE(wait_until([&] { return hot_->tasks->count() == 0; }));
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(photos_in("s3"), 0);
  {
    auto guard = catalog_->catalog.lock();
    EXPECT_EQ(catalog::testing::query_text((**guard)->db(),
                                           "SELECT s.title || ' ' || s.patient_id FROM photos p JOIN sessions s ON "
                                           "s.id = p.session_id WHERE p.original_filename = 'IMG_2.JPG'"),
              "Photos du dossier surveillé récupérées p2");
  }
  EXPECT_FALSE(fs::exists(watched_ / "IMG_1.JPG"));
  EXPECT_TRUE(fs::exists(watched_ / "old.jpg"));
  EXPECT_TRUE(fs::exists(third / "IMG_9.JPG"));
  // Done with: forgotten; another catalog's run waits for its catalog.
  auto left = load_run_records(config);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "r9");

  // A start takes in what an earlier run left, into that run's session.
  ASSERT_TRUE(note_run_started(config, RunRecord{"r4", watched_.native(), root, "s1", "p1", at(started), {}}, {}));
  drop(jpeg("c.jpg", "green"), watched_ / "IMG_3.JPG");
  ASSERT_TRUE(clock_past(watched_ / "IMG_3.JPG"));  // written before the start, not at its instant
  start(watched_, "s2", "p2");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 3));
  EXPECT_EQ(photos_in("s1"), 2);
  EXPECT_EQ(photos_in("s2"), 0);
  // r4 done with; r9 waits for its catalog; the running run is noted.
  ASSERT_TRUE(wait_until([&] {
    auto runs = load_run_records(config);
    return runs.size() == 2 && runs[0].id == "r9" && runs[1].session_id == "s2";
  }));
  hotfolder_stop(hot_);
  left = load_run_records(config);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "r9");
}

TEST_F(Hotfolder, AtMostThreeImportsAtOnce) {
  std::atomic<int> running{0}, peak{0};
  app_.set_event_sink([&, inner = events_.sink()](std::string_view name, const std::string& payload) {
    if (name == "ingest:import_start") peak = std::max(peak.load(), ++running);
    if (name == "ingest:import_complete") --running;
    inner(name, payload);
  });
  const char* colors[] = {"red", "green", "blue", "yellow", "orange", "purple"};
  std::vector<fs::path> photos;
  for (int i = 0; i < 6; ++i) photos.push_back(jpeg("p" + std::to_string(i) + ".jpg", colors[i], 400, 300));
  start(watched_);
  for (int i = 0; i < 6; ++i) fs::copy_file(photos[i], dir_ / ("staged" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 6; ++i) fs::rename(dir_ / ("staged" + std::to_string(i) + ".jpg"), watched_ / (std::to_string(i) + ".jpg"));
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 6));
  EXPECT_EQ(photos_in("s1"), 6);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

// A file accepted before a restart on another folder keeps its patient,
// session and session time, even when the new run happens to reuse the
// memory of the one that ended.
TEST_F(Hotfolder, ARestartKeepsTheTargetOfFilesAlreadyAccepted) {
  auto a = jpeg("a.jpg", "red");
  auto other = dir_ / "other";
  fs::create_directories(other);
  start(watched_);
  writer(a, watched_ / "first.jpg", "hold");
  ASSERT_TRUE(reached("held"));
  ASSERT_TRUE(events_.wait_count("hotfolder:file_waiting", 1));
  start(other, "s2", "p2");  // another patient, another folder
  release("held");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 1));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(photos_in("s2"), 0);
}

TEST_F(Hotfolder, AStopLeavesWaitingFilesInTheFolder) {
  auto a = jpeg("a.jpg", "red");
  LogCapture logs;
  start(watched_);
  writer(a, watched_ / "late.jpg", "hold");
  ASSERT_TRUE(reached("held"));
  ASSERT_TRUE(events_.wait_count("hotfolder:file_waiting", 1));
  hotfolder_stop(hot_);
  release("held");
  ASSERT_TRUE(wait_until([&] { return hot_->tasks->count() == 0; }));
  EXPECT_TRUE(logs.contains("Hot Folder: session ou patient non configuré, fichier ignoré: late.jpg"));
  EXPECT_TRUE(fs::exists(watched_ / "late.jpg"));
  EXPECT_EQ(events_.count("hotfolder:file_complete"), 0u);
  EXPECT_EQ(photos_in("s1"), 0);
}

TEST_F(Hotfolder, Commands) {
  auto st = hotfolder_get_status(hot_);
  EXPECT_EQ(to_json(st).dump(), R"({"isRunning":false,"watchPath":null,"savedWatchPath":null})");

  write_bytes(dir_ / "file.jpg", "x");
  auto refused = hotfolder_start(hot_, (dir_ / "file.jpg").native(), "s1", "p1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Le dossier n'existe pas ou n'est pas un répertoire: " + (dir_ / "file.jpg").native());
  EXPECT_FALSE(hotfolder_get_status(hot_).is_running);
  EXPECT_EQ(events_.count("hotfolder:started"), 0u);

  start(watched_);
  auto second = dir_ / "second";
  fs::create_directories(second);
  start(second, "s2", "p2");
  EXPECT_EQ(hot_events(), (std::vector<std::string>{"hotfolder:started", "hotfolder:stopped", "hotfolder:started"}));
  EXPECT_EQ(events_.named("hotfolder:started")[1], (json{{"watchPath", second.native()}}));
  EXPECT_EQ(events_.named("hotfolder:stopped")[0], json::object());
  auto saved = settings::load_capture_settings(app_.folders().config);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->hotfolder_watch_path, second.native());

  // A restart on a missing folder stops the hot folder, keeping the old folder.
  auto missing = hotfolder_start(hot_, (dir_ / "missing").native(), "s1", "p1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Le dossier n'existe pas ou n'est pas un répertoire: " + (dir_ / "missing").native());
  EXPECT_EQ(events_.count("hotfolder:stopped"), 2u);
  EXPECT_EQ(to_json(hotfolder_get_status(hot_)).dump(),
            json({{"isRunning", false}, {"watchPath", second.native()}, {"savedWatchPath", second.native()}}).dump());

  start(watched_);
  hotfolder_stop(hot_);
  hotfolder_stop(hot_);
  EXPECT_EQ(events_.count("hotfolder:stopped"), 3u);
  EXPECT_EQ(to_json(hotfolder_get_status(hot_)).dump(),
            json({{"isRunning", false}, {"watchPath", nullptr}, {"savedWatchPath", watched_.native()}}).dump());
  // The run ends once stopped: only nothing of the hot folder is left running.
  EXPECT_TRUE(wait_until([&] { return hot_->tasks->count() == 0; }));
}

TEST_F(Hotfolder, AWatchThatCannotBeSetUpLeavesTheHotFolderStopped) {
  // One descriptor left: the folder can be listed and the inotify instance
  // made, but the watcher's wake-up descriptor cannot. The running watch's
  // own descriptors close when its threads end, at a moment of their own
  // during the restart: every descriptor below theirs is taken first, so
  // that they lie above the limit, and one of those is given back.
  std::vector<int> below;
  for (int k = 0; k < 8; ++k) {
    below.push_back(::dup(0));
    ASSERT_GE(below.back(), 0);
  }
  const int limit = ::dup(0);  // every descriptor under it is in use
  ASSERT_GE(limit, 0);
  ::close(limit);
  start(watched_);
  // Its first listing takes a descriptor of its own: done before one is freed.
  ASSERT_TRUE(wait_until([&] { return initial_scan_done(hot_); }));
  auto second = dir_ / "second";
  fs::create_directories(second);
  ::close(below.back());
  below.pop_back();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = hotfolder_start(hot_, second.native(), "s2", "p2");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : below) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Impossible de créer le file watcher: ")) << r.error();
  auto status = hotfolder_get_status(hot_);
  EXPECT_FALSE(status.is_running);
  EXPECT_EQ(status.watch_path, watched_.native());
  EXPECT_EQ(events_.count("hotfolder:stopped"), 1u);
  EXPECT_EQ(events_.count("hotfolder:started"), 1u);
  // Nothing watches: a photo dropped now stays.
  drop(jpeg("a.jpg"), watched_ / "a.jpg");
  EXPECT_TRUE(wait_until([&] { return hot_->tasks->count() == 0; }));
  EXPECT_EQ(events_.count("hotfolder:file_waiting"), 0u);
}


// The photos waiting in the hold folders of `folder` (every level).
std::size_t held_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().parent_path().parent_path().filename() == kHeldByHotFolder) ++n;
  return n;
}

// Everything under `folder`, hidden entries included, sorted.
std::vector<std::string> left_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Hotfolder, SwitchingToAnotherPatientFilesThePhotosStillWaiting) {
  // 12 photos taken up and waiting for their imports (the catalog is held,
  // as long imports hold it) when the user opens another patient's session:
  // each one is filed, into the session it was taken up for.
  std::vector<fs::path> sent;
  for (int i = 0; i < 12; ++i) sent.push_back(jpeg("w" + std::to_string(i) + ".jpg", i % 2 ? "navy" : "gold", 80 + i, 60));
  start(watched_);
  // The import permits are all taken meanwhile.
  for (int k = 0; k < kMaxConcurrent; ++k) hot_->flight->ingest_permits.acquire();
  for (int i = 0; i < 12; ++i) drop(sent[static_cast<std::size_t>(i)], watched_ / ("IMG_" + std::to_string(100 + i) + ".JPG"));
  ASSERT_TRUE(wait_until([&] { return held_in(watched_) == 12; }));
  start(watched_, "s2", "p2");  // the replaced run's recovery pass goes over the folder
  ASSERT_TRUE(wait_until([&] { return hot_->tasks->count() == 12 + 2; }));  // the run, its relay, the 12 waiting
  hot_->flight->ingest_permits.release(kMaxConcurrent);
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 12));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(photos_in("s1"), 12);
  EXPECT_EQ(photos_in("s2"), 0);
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));
  EXPECT_EQ(left_in(watched_), std::vector<std::string>{});
  EXPECT_EQ(events_.count("hotfolder:error"), 0u);
}

TEST_F(Hotfolder, ACopyOntoTheNameOfAPhotoBeingImportedIsFiledToo) {
  // cp writes into the file its target names, in place: a photo taken up
  // must not be that file any more.
  auto a = jpeg("a.jpg", "red", 300, 200);
  auto b = jpeg("b.jpg", "blue", 320, 240);
  start(watched_);
  {
    auto held = catalog_->catalog.lock();
    drop(a, watched_ / "IMG_0001.JPG");
    struct stat st {};
    ASSERT_EQ(::stat((watched_ / "IMG_0001.JPG").c_str(), &st), 0);
    ASSERT_TRUE(wait_until([&] { return taken_up(watched_ / "IMG_0001.JPG", st.st_ino); }));
    sh("cp " + q(b) + " " + q(watched_ / "IMG_0001.JPG"));
    EXPECT_TRUE(wait_until([&] { return held_in(watched_) == 2; }, 10s));  // both wait, each in its own folder
  }
  EXPECT_TRUE(events_.wait_count("hotfolder:file_complete", 2));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(originals_in("s1"), blake3_of({a, b}));
  EXPECT_EQ(left_in(watched_), std::vector<std::string>{});
}

// Whether `folder` holds no photo under a name of its own: everything in it
// waits in its hold folders.
bool only_held(const fs::path& folder) {
  for (const auto& entry : left_in(folder))
    if (!entry.starts_with(std::string(kHeldByHotFolder))) return false;
  return true;
}

TEST_F(Hotfolder, PhotosSentWhileNoCatalogIsOpenAreFiledOnceOneOpens) {
  // No catalog open: the photos are taken in, each waits in a folder of its
  // own (a client writing to its name meanwhile makes another photo), and
  // once a catalog opens every one is filed on its own into the session it
  // was sent for, though the hot folder was stopped meanwhile.
  std::optional<catalog::CatalogManager> closed;
  {
    auto guard = catalog_->catalog.lock();
    closed.emplace(std::move(***guard));
    (**guard).reset();
  }
  std::vector<fs::path> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(jpeg("n" + std::to_string(i) + ".jpg", i % 2 ? "navy" : "gold", 90 + i, 60));
  sent.push_back(jpeg("again.jpg", "teal", 120, 80));
  start(watched_);
  for (int i = 0; i < 5; ++i) drop(sent[static_cast<std::size_t>(i)], watched_ / ("IMG_000" + std::to_string(i) + ".JPG"));
  ASSERT_TRUE(wait_until([&] { return held_in(watched_) == 5; }));
  sh("cp " + q(sent[5]) + " " + q(watched_ / "IMG_0001.JPG"));
  ASSERT_TRUE(wait_until([&] { return held_in(watched_) == 6; }));
  ASSERT_TRUE(events_.wait_count("hotfolder:error", 6));
  EXPECT_EQ(events_.named("hotfolder:error")[0]["error"], "Catalogue non ouvert");
  std::this_thread::sleep_for(kFilingPauseLongest);  // their tries find no catalog
  EXPECT_TRUE(only_held(watched_)) << ::testing::PrintToString(left_in(watched_));
  EXPECT_EQ(events_.count("hotfolder:file_complete"), 0u);
  hotfolder_stop(hot_);
  ASSERT_EQ(load_run_records(app_.folders().config).size(), 1u);  // noted while its photos wait

  {  // the catalog opens, and the tasks that follow an opening run
    auto guard = catalog_->catalog.lock();
    **guard = std::move(*closed);
  }
  opened_tasks_of(app_).run();
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 6, 30s));
  ASSERT_TRUE(wait_until([&] { return hot_->tasks->count() == 0; }));
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));
  EXPECT_EQ(left_in(watched_), std::vector<std::string>{});
  EXPECT_EQ(load_run_records(app_.folders().config).size(), 0u);
}

TEST_F(Hotfolder, PhotosSentWhileAnotherProgramHoldsTheCatalogAreFiledOnTheirOwn) {
  // The sqlite3 shell holds the catalog's database past the import's wait:
  // the photos wait, each in a folder of its own while cp writes others
  // under their names, and are filed on their own once the shell lets go,
  // with no other event.
  std::vector<fs::path> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(jpeg("b" + std::to_string(i) + ".jpg", i % 2 ? "red" : "teal", 100 + i, 70));
  const std::string names[] = {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"};
  start(watched_);
  testing::CatalogHeldElsewhere shell(database(), sync_);
  ASSERT_TRUE(shell.holding());
  for (int i = 0; i < 3; ++i) sh("cp " + q(sent[static_cast<std::size_t>(i)]) + " " + q(watched_ / names[i]));
  ASSERT_TRUE(wait_until([&] { return held_in(watched_) == 3; }));
  ASSERT_TRUE(events_.wait_count("hotfolder:error", 3));
  EXPECT_TRUE(is_catalog_busy_text(storage_text_alone(events_.named("hotfolder:error")[0]["error"])))
      << events_.named("hotfolder:error")[0];
  for (int i = 0; i < 3; ++i) sh("cp " + q(sent[static_cast<std::size_t>(3 + i)]) + " " + q(watched_ / names[i]));
  ASSERT_TRUE(wait_until([&] { return held_in(watched_) == 6; }));
  std::this_thread::sleep_for(2 * kFilingPauseLongest);  // tried again, in vain
  EXPECT_TRUE(only_held(watched_)) << ::testing::PrintToString(left_in(watched_));
  EXPECT_EQ(events_.count("hotfolder:file_complete"), 0u);
  const auto waiting = events_.count("hotfolder:file_waiting");
  shell.release();
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 6, 60s));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(events_.count("hotfolder:file_waiting"), waiting);  // on their own, not taken again
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));
  EXPECT_EQ(left_in(watched_), std::vector<std::string>{});
}

// Pads a JPEG with a comment segment after its start marker up to `size`
// bytes: two photos of one size, for a rewrite in place.
void pad_jpeg(const fs::path& p, std::size_t size) {
  std::string bytes = read_bytes(p);
  ASSERT_GE(size, bytes.size() + 4);
  const std::size_t pad = size - bytes.size();
  std::string segment = "\xFF\xFE";
  segment += static_cast<char>(((pad - 2) >> 8) & 0xFF);
  segment += static_cast<char>((pad - 2) & 0xFF);
  segment += std::string(pad - 4, 'x');
  bytes.insert(2, segment);
  write_bytes(p, bytes);
}
void same_size(const fs::path& a, const fs::path& b) {
  const auto size = std::max(fs::file_size(a), fs::file_size(b)) + 16;
  pad_jpeg(a, size);
  pad_jpeg(b, size);
}

// Rewrites the photo `name` taken up from `folder` in place with the bytes
// of `with` (of its size) and sets its times back: what a tool that held it
// open writes on a file system whose times are coarse (FAT, exFAT, SMB).
void rewrite_held_in_place(const fs::path& folder, const std::string& name, const fs::path& with) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder / std::string(kHeldByHotFolder), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() != name) continue;
    struct stat st {};
    ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
    const std::string bytes = read_bytes(with);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(st.st_size));
    int fd = ::open(it->path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), times, 0), 0);
    return;
  }
  ADD_FAILURE() << name << " is not taken up";
}

TEST_F(Hotfolder, APhotoRewrittenInPlaceAtTheSameSizeAndTimeWhileImportedIsFiledToo) {
  // Its size and time say nothing changed; its bytes did: what the import
  // read is filed, and what the file holds now is offered again and filed.
  auto a = jpeg("a.jpg", "red", 300, 200);
  auto b = jpeg("b.jpg", "blue", 300, 200);
  same_size(a, b);
  std::atomic<bool> rewritten{false};
  app_.set_event_sink([&, inner = events_.sink()](std::string_view name, const std::string& payload) {
    if (name == "ingest:done" && json::parse(payload)["filename"] == "IMG_0001.JPG" && !rewritten.exchange(true))
      rewrite_held_in_place(watched_, "IMG_0001.JPG", b);
    inner(name, payload);
  });
  start(watched_);
  drop(a, watched_ / "IMG_0001.JPG");
  ASSERT_TRUE(events_.wait_count("hotfolder:file_complete", 2, 30s));
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(all_done());
  EXPECT_EQ(originals_in("s1"), blake3_of({a, b}));
  EXPECT_EQ(left_in(watched_), std::vector<std::string>{});
}

TEST_F(Hotfolder, APhotoThatCannotGoBackUnderANameKeepsItsOwn) {
  // Its name taken by another file, and every free name beside it too: the
  // photo stays in its own folder, where a later pass takes it in.
  auto a = jpeg("a.jpg", "red");
  auto folder = dir_ / "plain";
  fs::create_directories(folder);
  drop(a, folder / "IMG.JPG");
  {
    TakenUp photo = TakenUp::take(folder / "IMG.JPG");
    write_bytes(dir_ / "other.jpg", testing::tiny_jpeg(50));
    fs::copy_file(dir_ / "other.jpg", dir_ / "staged.jpg");
    fs::rename(dir_ / "staged.jpg", folder / "IMG.JPG");
    for (int n = 2; n < 1000; ++n) write_bytes(folder / ("IMG-" + std::to_string(n) + ".JPG"), "x");
    photo.release();
  }
  auto left = photos_left_in_hold(folder / std::string(kHeldByHotFolder));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(blake3_of({left[0]}), blake3_of({a}));
}


TEST_F(Hotfolder, ANameAnEarlierBuildMovedAsideGoesBackWithThePhoto) {
  // An earlier build stopped while it removed a photo held under a link,
  // its name (a namesake written since) moved aside beside it: putting back
  // what no run claims leaves both in the folder.
  auto a = jpeg("a.jpg", "red");
  auto b = jpeg("b.jpg", "blue");
  auto folder = dir_ / "plain";
  const fs::path own = folder / std::string(kHeldByHotFolder) / "0c4a3e3e-0000-4000-8000-000000000002";
  fs::create_directories(own);
  fs::copy_file(a, own / "IMG.JPG");
  fs::copy_file(b, own / ".retire");
  put_back_left_in_hold(folder / std::string(kHeldByHotFolder), [](const fs::path&) { return false; });
  EXPECT_EQ(blake3_of({folder / "IMG.JPG"}), blake3_of({b}));
  EXPECT_EQ(blake3_of({folder / "IMG-2.JPG"}), blake3_of({a}));
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(Hotfolder, APhotoChangedWhileItsImportRanGoesBackToTheFolder) {
  // A writer that had it open before it was taken up writes on: what was
  // imported is not what the file holds now, which goes back to be offered
  // again.
  auto a = jpeg("a.jpg", "red");
  auto folder = dir_ / "plain";
  drop(a, folder / "IMG.JPG");
  const auto size = fs::file_size(folder / "IMG.JPG");
  int fd = ::open((folder / "IMG.JPG").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    TakenUp photo = TakenUp::take(folder / "IMG.JPG");
    EXPECT_FALSE(fs::exists(folder / "IMG.JPG"));
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
    photo.remove_source("IMG.JPG", [] {});
  }
  ASSERT_TRUE(fs::exists(folder / "IMG.JPG"));
  EXPECT_EQ(fs::file_size(folder / "IMG.JPG"), size + 4);
  EXPECT_EQ(left_in(folder), std::vector<std::string>{"IMG.JPG"});
}

TEST_F(Hotfolder, APhotoLeftTakenUpThatNoRunNotedGoesBackToItsName) {
  // A stop left it taken up, and its run is not noted any more (the notes
  // unreadable, or pushed out by later runs): it goes back to the folder,
  // beside the file that took its name, and is no photo of this run.
  auto a = jpeg("a.jpg", "red");
  const fs::path own = watched_ / std::string(kHeldByHotFolder) / "0c4a3e3e-0000-4000-8000-00000000000a" / "IMG_0500.JPG";
  fs::create_directories(own.parent_path());
  fs::copy_file(a, own);
  drop(jpeg("b.jpg", "blue"), watched_ / "IMG_0500.JPG");
  sh("touch -d '2 hours ago' " + q(own) + " " + q(watched_ / "IMG_0500.JPG"));
  start(watched_);
  ASSERT_TRUE(wait_until([&] { return fs::exists(watched_ / "IMG_0500-2.JPG"); }));
  EXPECT_EQ(blake3_of({watched_ / "IMG_0500-2.JPG"}), blake3_of({a}));
  ASSERT_TRUE(all_done());
  EXPECT_EQ(left_in(watched_), (std::vector<std::string>{"IMG_0500-2.JPG", "IMG_0500.JPG"}));
  EXPECT_EQ(photos_in("s1"), 0);
}

// The clients a practice copies photos in with. Each row sends its photos,
// then (once those are taken up and wait, or are inside their imports)
// others under the same names; the row that rewrites in place writes them
// over the photos being imported instead, at the same size and time.
// Every photo is filed once, whole, and nothing is left in the folder,
// hidden folders included.
TEST_F(Hotfolder, RealClientsFileEveryPhotoOnceWhateverNamesTheyShare) {
  // How the first photos wait while the others come.
  enum class Wait {
    Permits,    // for an import permit (all taken)
    InImport,   // inside their imports (the catalog held, as a long import holds it)
    Busy,       // the sqlite3 shell holds the catalog's database: their imports cannot run
    Rewritten,  // each is rewritten in place, same size and time, while its import runs
  };
  struct Client {
    const char* label;
    const char* tool;  // skipped, with a message, where it is not installed
    Wait wait;
    std::vector<std::string> names;
    // The shell command sending every file of `from` into `into`.
    std::function<std::string(const fs::path& from, const fs::path& into)> send;
  };
  auto each = [](const fs::path& from, const std::string& body) {
    return "for f in " + q(from) + "/*; do " + body + "; done";
  };
  auto cp_all = [](const fs::path& from, const fs::path& into) { return "cp " + q(from) + "/* " + q(into) + "/"; };
  const std::vector<std::string> jpegs{"IMG_0001.JPG", "IMG_0002.JPG", "img_0003.jpg"};
  const std::vector<std::string> kinds{"IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0003.PNG", "IMG_0004.TIF",
                                       "IMG_0005.DNG"};
  const Client clients[] = {
      {"cp", "cp", Wait::Permits, jpegs, cp_all},
      {"cp over a waiting name", "cp", Wait::InImport, jpegs,
       [&](const fs::path& from, const fs::path& into) { return each(from, "cp \"$f\" " + q(into) + "/"); }},
      {"pv at a slow pace", "pv", Wait::Permits, jpegs,
       [&](const fs::path& from, const fs::path& into) {
         return each(from, "pv -q -L 8k \"$f\" > " + q(into) + "/\"$(basename \"$f\")\"");
       }},
      {"touched files moved in with mv", "mv", Wait::Permits, jpegs,
       [](const fs::path& from, const fs::path& into) {
         const std::string scratch = q(from.string() + ".moving");
         return "rm -rf " + scratch + " && cp -r " + q(from) + " " + scratch + " && touch " + scratch + "/* && mv " +
                scratch + "/* " + q(into) + "/";
       }},
      {"rsync", "rsync", Wait::Permits, jpegs,
       [](const fs::path& from, const fs::path& into) { return "rsync -rt " + q(from) + "/ " + q(into) + "/"; }},
      {"gio copy", "gio", Wait::Permits, jpegs,
       [&](const fs::path& from, const fs::path& into) { return each(from, "gio copy \"$f\" " + q(into) + "/"); }},
      {"cp while the sqlite3 shell holds the catalog", "sqlite3", Wait::Busy, kinds, cp_all},
      {"a same-size rewrite in place", "cp", Wait::Rewritten, jpegs, cp_all},
  };
  // A photo of its own for a name: its kind by its extension.
  auto photo = [&](const std::string& label, const std::string& name, int k, int n) {
    const int w = 200 + 10 * n, h = 150 + 2 * k;
    const std::string color = k ? "teal" : "orange";
    const std::string ext = fs::path(name).extension().string();
    if (ext == ".DNG") return dng(label + ".dng", w, h);
    auto made = jpeg(label + ".jpg", color, w, h);
    if (ext == ".JPG" || ext == ".jpg") return made;
    const fs::path other = files_ / (label + ext);
    sh("convert " + q(made) + " " + q(other));
    return other;
  };
  int row = 0, ran = 0;
  for (const auto& c : clients) {
    SCOPED_TRACE(c.label);
    ++row;
    if (catalog::testing::run_shell(std::string("command -v ") + c.tool + " >/dev/null") != 0) {
      std::printf("[ SKIPPED  ] %s: %s is not installed (scripts/setup installs it)\n", c.label, c.tool);
      continue;
    }
    ++ran;
    const std::string session = "t" + std::to_string(row);
    {
      auto guard = catalog_->catalog.lock();
      catalog::testing::exec((**guard)->db(), "INSERT INTO sessions (id, patient_id, title) VALUES ('" + session +
                                                  "', 'p1', '" + c.label + "')");
    }
    const fs::path into = dir_ / ("client" + std::to_string(row));
    fs::create_directories(into);
    start(into, session, "p1");
    // Two sets of photos of the same names, written after the start (a
    // client may keep their times).
    std::vector<fs::path> sent;
    const std::size_t n = c.names.size();
    const fs::path sets[] = {dir_ / ("first" + std::to_string(row)), dir_ / ("second" + std::to_string(row))};
    for (int k = 0; k < 2; ++k) {
      fs::create_directories(sets[k]);
      for (std::size_t i = 0; i < n; ++i) {
        auto made = photo("c" + std::to_string(row) + "-" + std::to_string(k) + "-" + std::to_string(i), c.names[i], k,
                          row + static_cast<int>(i));
        fs::copy_file(made, sets[k] / c.names[i]);
        sent.push_back(made);
      }
    }
    if (c.wait == Wait::Rewritten)
      for (std::size_t i = 0; i < n; ++i) {
        same_size(sets[0] / c.names[i], sets[1] / c.names[i]);
        sent[i] = sets[0] / c.names[i];
        sent[n + i] = sets[1] / c.names[i];
      }
    sh("touch " + q(sets[0]) + "/* " + q(sets[1]) + "/*");
    const auto complete = events_.count("hotfolder:file_complete");
    if (c.wait == Wait::Rewritten) {
      // While each photo's import runs, its namesake of the second set is
      // written over it, in place.
      auto rewritten = std::make_shared<std::set<std::string>>();
      app_.set_event_sink([&, rewritten, inner = events_.sink()](std::string_view name, const std::string& payload) {
        if (name == "ingest:done") {
          const std::string file = json::parse(payload)["filename"];
          if (std::find(c.names.begin(), c.names.end(), file) != c.names.end() && rewritten->insert(file).second)
            rewrite_held_in_place(into, file, sets[1] / file);
        }
        inner(name, payload);
      });
      sh(c.send(sets[0], into));
      EXPECT_TRUE(events_.wait_count("hotfolder:file_complete", complete + 2 * n, 30s));
      app_.set_event_sink(events_.sink());
      EXPECT_EQ(rewritten->size(), n);
    } else {
      // The imports wait: inside them, for a permit (all taken), or for the
      // database another program holds.
      std::optional<decltype(catalog_->catalog.lock())> held;
      std::optional<testing::CatalogHeldElsewhere> shell;
      if (c.wait == Wait::InImport) held.emplace(catalog_->catalog.lock());
      if (c.wait == Wait::Permits)
        for (int k = 0; k < kMaxConcurrent; ++k) hot_->flight->ingest_permits.acquire();
      if (c.wait == Wait::Busy) {
        shell.emplace(database(), sync_);
        EXPECT_TRUE(shell->holding());
      }
      sh(c.send(sets[0], into));
      EXPECT_TRUE(wait_until([&] { return held_in(into) == n; }, 60s));
      sh(c.send(sets[1], into));
      EXPECT_TRUE(wait_until([&] { return held_in(into) == 2 * n; }, 60s));
      if (c.wait == Wait::Permits) hot_->flight->ingest_permits.release(kMaxConcurrent);
      if (c.wait == Wait::Busy) {
        EXPECT_TRUE(only_held(into)) << ::testing::PrintToString(left_in(into));
        shell->release();
      }
    }
    EXPECT_TRUE(events_.wait_count("hotfolder:file_complete", complete + 2 * n));
    ASSERT_TRUE(all_done());
    EXPECT_EQ(originals_in(session), blake3_of(sent));
    EXPECT_EQ(left_in(into), std::vector<std::string>{});
  }
  // The only errors told are those of the database another program held.
  for (const auto& e : events_.named("hotfolder:error"))
    EXPECT_TRUE(is_catalog_busy_text(storage_text_alone(e["error"]))) << e;
  if (ran == 0) GTEST_SKIP() << "no client installed";
}

}  // namespace
}  // namespace ostrel::capture::hotfolder
