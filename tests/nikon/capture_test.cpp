// A connected camera: live photos into the session, the photo buffer
// passes, the drain's acknowledgements and guards, forwarded events, the
// post-pairing reconnection, and the buffer commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "capture/capture_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "nikon/capture.h"
#include "nikon/nikon_test_support.h"

namespace ostrel::nikon {
namespace {

namespace fs = std::filesystem;
using testing::CameraSim;
using testing::json;
using testing::LogCapture;
using testing::NikonFixture;
using testing::wait_until;

class Capture : public NikonFixture {
 protected:
  void SetUp() override { saved_ = loop_timings(); }
  void TearDown() override { loop_timings() = saved_; }

  // The acknowledgements the camera received, in order.
  std::vector<std::pair<int, int>> acks(CameraSim& cam) {
    std::vector<std::pair<int, int>> out;
    json log = cam.log();
    for (auto& a : log["acks"]) out.emplace_back(a["handle"], a["ack"]);
    return out;
  }
  // Waits until the camera's queue is empty and acknowledged, and the loop idle.
  bool drained(CameraSim& cam) {
    return wait_until([&] {
      auto s = cam.call({{"op", "state"}});
      if (!s["queue"].empty()) return false;
      auto reqs = cam.requests(0x9010);
      return !reqs.empty();
    });
  }
  bool upload_empty() {
    std::error_code ec;
    return fs::is_empty(upload(), ec) || !fs::exists(upload());
  }
  LoopTimings saved_;
};

TEST_F(Capture, LivePhotosLandInTheSessionWithTheServedBytes) {
  CameraSim cam(json{{"data_chunk", 100000}});
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  auto file = jpeg("live.jpg", "blue", 1200, 900);
  auto shot = cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0101.JPG"}, {"file", file.string()}});
  int handle = shot["handle"];
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 1));
  auto imported = events_.named("nikon-image-imported")[0];
  EXPECT_EQ(imported["filename"], "DSC_0101.JPG");
  // Downloaded under the camera's name, in a folder of its own.
  const fs::path downloaded = imported["path"].get<std::string>();
  EXPECT_EQ(downloaded.filename(), "DSC_0101.JPG");
  EXPECT_EQ(downloaded.parent_path().parent_path(), upload() / ".nikon");
  EXPECT_EQ(imported["bytes"], fs::file_size(file));
  EXPECT_EQ(imported["objectFormat"], 0x3801);
  EXPECT_EQ(photos_in("s1"), 1);
  auto served = cam.log()["served"][std::to_string(handle)];
  EXPECT_EQ(served["sha256"], shot["sha256"]);
  EXPECT_EQ(raw_hashes("p1", "s1"), std::vector<std::string>{shot["sha256"].get<std::string>()});
  EXPECT_TRUE(upload_empty());
  // Progress of the download, then the pipeline's own stages.
  std::vector<int> pcts;
  for (auto& p : events_.named("ingest:progress")) {
    if (p["stage"] != "downloading") continue;
    EXPECT_EQ(p["taskId"], "nikon-" + std::to_string(handle));
    EXPECT_EQ(p["filename"], "DSC_0101.JPG");
    pcts.push_back(p["progress"]);
  }
  ASSERT_FALSE(pcts.empty());
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
  EXPECT_EQ(pcts.back(), 100);
  // The acknowledgement rides on the request that finds the queue empty.
  ASSERT_TRUE(wait_until([&] { return !acks(cam).empty(); }));
  EXPECT_EQ(acks(cam), (std::vector<std::pair<int, int>>{{handle, 0x2001}}));
  for (auto& r : cam.requests(0x101B)) EXPECT_LE(r["params"][2].get<std::uint32_t>(), 1048576u);
}

TEST_F(Capture, ShortObjectIsNotImported) {
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  LogCapture logs;
  auto shot = cam.call({{"op", "shoot"}, {"size", 300000}, {"declared_size", 500000}});
  int handle = shot["handle"];
  ASSERT_TRUE(wait_until([&] { return !acks(cam).empty(); }));
  EXPECT_EQ(acks(cam), (std::vector<std::pair<int, int>>{{handle, 0x2002}}));
  EXPECT_EQ(events_.count("nikon-image-imported"), 0u);
  EXPECT_EQ(photos_in("s1"), 0);
  EXPECT_TRUE(upload_empty());
  EXPECT_TRUE(logs.contains("download: transfer") || logs.contains("download: the camera ended the object after 300000 of its 500000 bytes"));
}

TEST_F(Capture, CameraFileNamesStayInTheUploadFolder) {
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  auto file = jpeg("n.jpg", "green");
  cam.call({{"op", "shoot"}, {"filename", "../../DSC_0009.JPG"}, {"file", file.string()}});
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 1));
  EXPECT_EQ(events_.named("nikon-image-imported")[0]["filename"], "____DSC_0009.JPG");
  EXPECT_FALSE(fs::exists(catalog_root() / "DSC_0009.JPG"));
  EXPECT_FALSE(fs::exists(dir_ / "DSC_0009.JPG"));
  EXPECT_EQ(photos_in("s1"), 1);
  for (auto& p : events_.named("ingest:progress")) {
    if (p["stage"] == "downloading") {
      EXPECT_EQ(p["filename"], "../../DSC_0009.JPG");
    }
  }
}

// A photo the FTP server answered waits in the upload folder under the
// camera's name, its file shared with the link its import reads: a tethered
// photo of the same name never writes into it, and what a stop left of the
// tethered downloads goes at the next start of the loop.
TEST_F(Capture, ANamesakeWaitingInTheUploadFolderIsLeftWhole) {
  const fs::path left = upload() / ".nikon" / "cut-by-a-stop";
  fs::create_directories(left);
  ASSERT_TRUE(write_file_atomic(left / "DSC_0100.JPG", "half a photo"));
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));

  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  EXPECT_FALSE(fs::exists(left));
  fs::create_directories(upload() / ".pending" / "waiting");
  ASSERT_TRUE(write_file_atomic(upload() / "DSC_0101.JPG", "the photo an FTP camera sent"));
  fs::create_hard_link(upload() / "DSC_0101.JPG", upload() / ".pending" / "waiting" / "DSC_0101.JPG");
  auto file = jpeg("live.jpg", "blue");
  cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0101.JPG"}, {"file", file.string()}});
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 1));
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(read_file(upload() / "DSC_0101.JPG").value(), "the photo an FTP camera sent");
  EXPECT_EQ(read_file(upload() / ".pending" / "waiting" / "DSC_0101.JPG").value(), "the photo an FTP camera sent");
  EXPECT_FALSE(fs::exists(upload() / ".nikon"));
}

// A live photo whose import fails is kept where the user finds it, the
// photo buffer, whatever the next connection cleans; one that the buffer
// could not take then (its folder marked kept) goes there at the next one.
TEST_F(Capture, APhotoWhoseImportFailedIsKeptInThePhotoBuffer) {
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  {
    auto guard = catalog_->catalog.lock();
    catalog::testing::exec((**guard)->db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's1'");
  }
  auto file = jpeg("kept.jpg", "orange");
  auto shot = cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0201.JPG"}, {"file", file.string()}});
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 1));
  EXPECT_EQ(photos_in("s1"), 0);
  auto items = ok("nikon_buffer_list");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["filename"], "DSC_0201.JPG");
  EXPECT_EQ(testing::sha256_file(items[0]["filePath"].get<std::string>()), shot["sha256"]);
  EXPECT_TRUE(upload_empty());

  const fs::path marked = upload() / ".nikon" / "0c4a3e3e-0000-4000-8000-000000000001.kept";
  fs::create_directories(marked);
  const auto earlier = jpeg("earlier.jpg", "navy");
  fs::copy_file(earlier, marked / "DSC_0300.JPG");
  ok("nikon_disconnect");
  cam.call({{"op", "set"}, {"mode", "open"}});
  CameraSim again;
  pair_with(again);
  ASSERT_TRUE(wait_until([&] { return !again.requests(0x9010).empty(); }));
  items = ok("nikon_buffer_list");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["filename"], "DSC_0201.JPG");
  EXPECT_EQ(items[1]["filename"], "DSC_0300.JPG");
  EXPECT_EQ(testing::sha256_file(items[1]["filePath"].get<std::string>()), testing::sha256_file(earlier));
  EXPECT_TRUE(upload_empty());
}

// A file the import pipeline refuses (the import itself ran) is not in the
// session either: kept in the photo buffer, not removed with its folder.
TEST_F(Capture, AFileTheImportRefusedIsKeptInThePhotoBuffer) {
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  const fs::path file = dir_ / "broken.jpg";
  ASSERT_TRUE(write_file_atomic(file, std::string(4096, 'x')));
  auto shot = cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0202.JPG"}, {"file", file.string()}});
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 1));
  EXPECT_EQ(photos_in("s1"), 0);
  auto items = ok("nikon_buffer_list");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["filename"], "DSC_0202.JPG");
  EXPECT_EQ(testing::sha256_file(items[0]["filePath"].get<std::string>()), shot["sha256"]);
  EXPECT_TRUE(upload_empty());
}

// A live photo whose catalog another program holds (the sqlite3 shell in a
// transaction, as a backup tool holds it) waits, whole and noted, in its
// folder, the camera not yet told, and is filed into its session on its
// own once the catalog is free; the photo shot meanwhile follows it.
// Nothing goes to the photo buffer for the user to import by hand.
TEST_F(Capture, ALivePhotoWaitsWhileAnotherProgramHoldsTheCatalogThenIsFiledOnItsOwn) {
  LogCapture logs;
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  const auto first = jpeg("held1.jpg", "olive", 120, 90);
  const auto second = jpeg("held2.jpg", "purple", 130, 90);
  auto whole_and_noted = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(upload() / ".nikon", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string text = testing::read_bytes(it->path() / ".note.json");
      if (!text.empty() && json::parse(text)["whole"] == true) return true;
    }
    return false;
  };
  std::optional<capture::testing::CatalogHeldElsewhere> shell;
  shell.emplace(catalog_root() / "catalog.db", dir_.path());
  ASSERT_TRUE(shell->holding());
  auto a = cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0401.JPG"}, {"file", first.string()}});
  ASSERT_TRUE(wait_until(whole_and_noted));
  auto b = cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0402.JPG"}, {"file", second.string()}});
  // Past the connection's busy wait, tried again in vain.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_TRUE(whole_and_noted());
  EXPECT_EQ(ok("nikon_buffer_list").size(), 0u);
  EXPECT_TRUE(acks(cam).empty());
  shell->release();
  ASSERT_TRUE(wait_until([&] { return photos_in("s1") == 2; }));
  auto expected = std::vector<std::string>{a["sha256"].get<std::string>(), b["sha256"].get<std::string>()};
  std::sort(expected.begin(), expected.end());
  auto filed = raw_hashes("p1", "s1");
  std::sort(filed.begin(), filed.end());
  EXPECT_EQ(filed, expected);
  ASSERT_TRUE(drained(cam));
  ASSERT_TRUE(wait_until([&] { return acks(cam).size() == 2; }));
  EXPECT_EQ(acks(cam), (std::vector<std::pair<int, int>>{{a["handle"], 0x2001}, {b["handle"], 0x2001}}));
  EXPECT_EQ(ok("nikon_buffer_list").size(), 0u);
  EXPECT_TRUE(wait_until([&] { return upload_empty(); }));

  // Disconnected while one waits: it stays, noted whole, for the next
  // opening of its catalog (or connection of its camera).
  const auto third = jpeg("held3.jpg", "maroon", 140, 90);
  shell.emplace(catalog_root() / "catalog.db", dir_.path());
  ASSERT_TRUE(shell->holding());
  auto c = cam.call({{"op", "shoot"}, {"name", "DCIM/100NIKON/DSC_0403.JPG"}, {"file", third.string()}});
  ASSERT_TRUE(wait_until(whole_and_noted));
  ok("nikon_disconnect");
  // The loop lets it go once its try under way ends (the import's own wait
  // for the busy catalog).
  ASSERT_TRUE(wait_until([&] { return logs.contains("rangée à la prochaine ouverture du catalogue"); }));
  EXPECT_TRUE(whole_and_noted());
  // The opening of its catalog, held meanwhile: it waits, then is filed.
  std::thread opening([&] { file_whole_downloads(app()); });
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_TRUE(whole_and_noted());
  EXPECT_EQ(ok("nikon_buffer_list").size(), 0u);
  shell->release();
  opening.join();
  EXPECT_EQ(photos_in("s1"), 3);
  EXPECT_TRUE(upload_empty());
  EXPECT_EQ(ok("nikon_buffer_list").size(), 0u);
}

// What a stop leaves of live downloads, each folder with its note: a whole
// one is filed at the opening of its catalog, the camera away; at the
// camera's connection one cut short is fetched again while the card holds
// it, and not kept in the buffer when the camera hands it over again; one
// no longer on the card goes; another camera's waits for it.
TEST_F(Capture, DownloadsAStopLeftAreFiledOrFetchedAgain) {
  auto whole = jpeg("whole.jpg", "navy", 200, 150);
  auto cut = jpeg("cut.jpg", "gold", 220, 160);
  auto gone = jpeg("gone.jpg", "teal", 180, 120);
  auto left = [&](const std::string& id, const std::string& camera, int handle, const fs::path& photo,
                  std::uint64_t bytes_there, bool is_whole) {
    const std::string name = "DSC_" + std::to_string(1000 + handle) + ".JPG";
    const fs::path folder = upload() / ".nikon" / id;
    fs::create_directories(folder);
    const std::string bytes = testing::read_bytes(photo);
    testing::write_bytes(folder / name, bytes.substr(0, bytes_there));
    json note = {{"handle", handle}, {"camera", camera},      {"name", name},         {"filename", name},
                 {"captureDate", "20250301T091542"},          {"size", bytes.size()}, {"sessionId", "s1"},
                 {"patientId", "p1"}, {"whole", is_whole}};
    testing::write_bytes(folder / ".note.json", note.dump(2));
    return folder;
  };
  const auto id = [](int n) { return "0c4a3e3e-0000-4000-8000-00000000010" + std::to_string(n); };
  left(id(1), "Z 6_2001234", 1, whole, fs::file_size(whole), true);
  left(id(2), "Z 6_2001234", 2, cut, fs::file_size(cut) / 2, false);
  const auto elsewhere = left(id(3), "Z 6_2001234", 3, gone, 100, false);
  const auto other = left(id(4), "D850_3005", 4, gone, 100, false);

  file_whole_downloads(app());  // the opening of the catalog
  EXPECT_EQ(raw_hashes("p1", "s1"), std::vector<std::string>{testing::sha256_file(whole)});
  EXPECT_FALSE(fs::exists(upload() / ".nikon" / id(1)));
  EXPECT_TRUE(fs::exists(upload() / ".nikon" / id(2)));

  // The body: the cut photo still on its card and in its queue, the third
  // one no more.
  json objects = json::array({{{"handle", 2}, {"name", "DCIM/100NIKON/DSC_1002.JPG"}, {"file", cut.string()}}});
  CameraSim cam(json{{"objects", objects}});
  pair_with(cam);
  ASSERT_TRUE(drained(cam));
  ASSERT_TRUE(wait_until([&] { return photos_in("s1") == 2; }));
  auto expected = std::vector<std::string>{testing::sha256_file(whole), testing::sha256_file(cut)};
  std::sort(expected.begin(), expected.end());
  auto filed = raw_hashes("p1", "s1");
  std::sort(filed.begin(), filed.end());
  EXPECT_EQ(filed, expected);
  ASSERT_TRUE(wait_until([&] { return acks(cam).size() == 1; }));
  EXPECT_EQ(acks(cam), (std::vector<std::pair<int, int>>{{2, 0x2001}}));  // read, not kept twice
  EXPECT_EQ(ok("nikon_buffer_list").size(), 0u);
  EXPECT_FALSE(fs::exists(upload() / ".nikon" / id(2)));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(other / ".note.json"));  // its own camera fetches it
}

TEST_F(Capture, ProbesTheLayoutAndAcknowledgesEachObject) {
  LogCapture logs;
  auto a = jpeg("a.jpg", "red"), b = jpeg("b.jpg", "yellow");
  CameraSim cam(json{{"layout", {{"data_phase", 1}, {"shape", "ModeAck"}}}});
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return cam.requests(0x9010).size() >= 2; }));
  cam.call({{"op", "shoot"}, {"file", a.string()}, {"event", false}});
  cam.call({{"op", "shoot"}, {"file", b.string()}});
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 2));
  ASSERT_TRUE(wait_until([&] { return acks(cam).size() == 2; }));
  EXPECT_TRUE(logs.contains("[nikon] AdvancedTransfer probe: variant #1 (data_phase=1, shape=AckOnly) → rc=0x2005 ✗"));
  EXPECT_TRUE(logs.contains(
      "[nikon] AdvancedTransfer probe: variant #2 (data_phase=1, shape=ModeAck) → rc=0x2001 ✓ — locking this layout for the session"));
  // Every pass probes again; after the probe, the pass keeps [1, ack].
  auto reqs = cam.requests(0x9010);
  EXPECT_EQ(reqs.back()["params"], json::array({1, 0x2001}));
  EXPECT_EQ(photos_in("s1"), 2);
  // Transaction ids only grow.
  int last = 0;
  json log = cam.log();
  for (auto& r : log["requests"]) {
    if (r["txn"].get<int>() < 1000) continue;
    EXPECT_GT(r["txn"].get<int>(), last);
    last = r["txn"];
  }
}

TEST_F(Capture, BufferPassKeepsPhotosTakenBetweenSessions) {
  auto a = jpeg("buf.jpg", "purple");
  json objects = json::array({
      {{"handle", 5}, {"name", "DCIM/100NIKON/DSC_0005.JPG"}, {"file", a.string()}, {"thumb", "jpeg"}},
      {{"handle", 9}, {"name", "DCIM/100NIKON/DSC_0009.MOV"}, {"size", 5000}},
      {{"handle", 12}, {"name", "DCIM/101NIKON/DSC_0012.NEF"}, {"size", 70000}, {"thumb", "bad"}},
  });
  ASSERT_TRUE(fs::create_directories(buffer_folder()));
  testing::write_bytes(buffer_folder() / "cameras.json", "{\"Z 6_2001234\": 9}");
  CameraSim cam(json{{"objects", objects}});
  pair_with(cam);
  ASSERT_TRUE(events_.wait_count("nikon-buffer-idle", 1));
  auto progress = events_.named("nikon-buffer-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (json{{"received", 0}, {"expected", 1}, {"currentFilename", ""}, {"currentPct", 0}}));
  EXPECT_EQ(progress.back()["received"], 2);
  EXPECT_EQ(progress.back()["currentPct"], 100);
  EXPECT_EQ(events_.named("nikon-buffer-idle")[0], 2);
  EXPECT_EQ(events_.count("nikon-image-imported"), 0u);
  ASSERT_TRUE(wait_until([&] { return acks(cam).size() == 3; }));
  EXPECT_EQ(acks(cam), (std::vector<std::pair<int, int>>{{5, 0x2001}, {9, 0x2001}, {12, 0x2001}}));
  EXPECT_EQ(testing::read_bytes(buffer_folder() / "cameras.json"), "{\n  \"Z 6_2001234\": 12\n}");

  auto items = ok("nikon_buffer_list");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["filename"], "DSC_0005.JPG");
  EXPECT_EQ(items[0]["folder"], "100NIKON");
  EXPECT_EQ(items[0]["camera"], "Z 6_2001234");
  EXPECT_EQ(items[0]["filePath"], (buffer_folder() / (items[0]["id"].get<std::string>() + ".jpg")).string());
  EXPECT_FALSE(items[0]["thumbPath"].is_null());
  EXPECT_EQ(items[1]["filePath"], (buffer_folder() / (items[1]["id"].get<std::string>() + ".nef")).string());
  EXPECT_TRUE(items[1]["thumbPath"].is_null());
  EXPECT_EQ(testing::sha256_file(items[0]["filePath"].get<std::string>()), testing::sha256_file(a));
  EXPECT_EQ(ok("nikon_buffer_status"), nullptr);

  // Import into a session, twice: the session is listed once.
  std::string id = items[0]["id"];
  auto done = ok("nikon_buffer_import", {{"id", id}, {"sessionId", "s1"}, {"patientId", "p1"}});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["filename"], "DSC_0005.JPG");
  EXPECT_EQ(photos_in("s1"), 1);
  ok("nikon_buffer_import", {{"id", id}, {"sessionId", "s1"}, {"patientId", "p1"}});
  EXPECT_EQ(ok("nikon_buffer_list")[0]["importedSessions"], json::array({"s1"}));
  EXPECT_TRUE(upload_empty());
  EXPECT_EQ(err("nikon_buffer_import", {{"id", "gone"}, {"sessionId", "s1"}, {"patientId", "p1"}}),
            "Cette photo n'est plus dans le tampon.");
  EXPECT_EQ(ok("nikon_buffer_delete", {{"ids", {id, "gone"}}}), 1);
  EXPECT_EQ(ok("nikon_buffer_list").size(), 1u);
  EXPECT_FALSE(fs::exists(buffer_folder() / (id + ".jpg")));

  // The next session meets the same card: nothing kept twice.
  ok("nikon_disconnect");
  events_.clear();
  cam.call({{"op", "set"}, {"mode", "open"}});
  CameraSim again(json{{"objects", objects}});
  pair_with(again);
  ASSERT_TRUE(events_.wait_count("nikon-buffer-idle", 1));
  EXPECT_EQ(events_.named("nikon-buffer-progress").front()["expected"], 0);
  EXPECT_EQ(events_.named("nikon-buffer-idle")[0], 1);  // the deleted one comes back, the NEF is already there
  EXPECT_EQ(ok("nikon_buffer_list").size(), 2u);
}

TEST_F(Capture, HeldAnswerClosesTheBufferPassAfterSixSeconds) {
  LogCapture logs;
  json objects = json::array({{{"handle", 3}, {"size", 2000}}});
  CameraSim cam(json{{"objects", objects}});
  // The second 0x9010 of the pass (after the buffered photo) waits 7 s.
  cam.call({{"op", "fault"}, {"opcode", 0x9010}, {"action", "delay"}, {"ms", 7000}, {"skip", 1}});
  pair_with(cam);
  ASSERT_TRUE(events_.wait_count("nikon-buffer-idle", 1, std::chrono::seconds(30)));
  // The pass closed while the camera still held its answer.
  EXPECT_TRUE(acks(cam).empty());
  ASSERT_TRUE(wait_until([&] { return acks(cam).size() == 1; }));
  EXPECT_EQ(acks(cam)[0], (std::pair<int, int>{3, 0x2001}));
  // The drain went on with that answer; a live photo then imports.
  auto file = jpeg("after.jpg", "orange");
  cam.call({{"op", "shoot"}, {"file", file.string()}});
  ASSERT_TRUE(events_.wait_count("nikon-image-imported", 1));
  EXPECT_EQ(events_.count("nikon-buffer-idle"), 1u);
}

TEST_F(Capture, GuardsAgainstAStuckQueueAndUnknownStates) {
  LogCapture logs;
  CameraSim cam(json{{"stuck", true}});
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  auto file = jpeg("s.jpg", "gray");
  int h = cam.call({{"op", "shoot"}, {"file", file.string()}})["handle"];
  ASSERT_TRUE(wait_until([&] { return acks(cam).size() == 4; }));
  EXPECT_EQ(acks(cam), (std::vector<std::pair<int, int>>{{h, 0x2001}, {h, 0x2001}, {h, 0x2001}, {h, 0x2002}}));
  EXPECT_EQ(events_.count("nikon-image-imported"), 3u);
  EXPECT_TRUE(logs.contains("[nikon] AdvancedTransfer dispensed same handle=" + std::to_string(h) + " 3 times in a row"));

  cam.call({{"op", "set"}, {"stuck", false}});
  cam.call({{"op", "set"}, {"state_byte", 7}});
  auto before = cam.requests(0x9010).size();
  cam.call({{"op", "event"}, {"code", 0x4002}, {"params", {0}}});
  ASSERT_TRUE(wait_until([&] { return cam.requests(0x9010).size() == before + 2; }));
  EXPECT_EQ(cam.requests(0x9010).back()["params"], json::array({0x2002}));
  EXPECT_TRUE(logs.contains("[nikon] AdvancedTransfer unknown state byte 0x07 — ack'ing with ERROR and bailing out"));
}

TEST_F(Capture, ForwardsCameraEvents) {
  LogCapture logs;
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  cam.call({{"op", "event"}, {"code", 0x4006}});
  cam.call({{"op", "event"}, {"code", 0x4006}, {"params", {0x1D200}}});
  cam.call({{"op", "event"}, {"code", 0x400D}, {"txn", 77}});
  cam.call({{"op", "event"}, {"code", 0xC101}, {"params", {1, 2}}});
  ASSERT_TRUE(events_.wait_count("nikon-capture-complete", 1));
  ASSERT_TRUE(wait_until([&] { return logs.contains("[nikon event] vendor 0xC101 (unclassified, params=[1, 2])"); }));
  EXPECT_EQ(events_.named("nikon-property-changed"), (std::vector<json>{0, 0xD200}));
  EXPECT_EQ(events_.named("nikon-capture-complete"), (std::vector<json>{77}));
}

TEST_F(Capture, NoActiveSessionLeavesThePhotoOnTheCard) {
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  {
    std::lock_guard lk(state().mutex);
    state().fields.patient_id.reset();
  }
  int h = cam.call({{"op", "shoot"}, {"size", 1000}})["handle"];
  ASSERT_TRUE(wait_until([&] { return !acks(cam).empty(); }));
  EXPECT_EQ(acks(cam)[0], (std::pair<int, int>{h, 0x2001}));
  EXPECT_TRUE(cam.requests(0x101B).empty());
  EXPECT_EQ(events_.count("nikon-image-imported"), 0u);
}

TEST_F(Capture, EarlyCutsAreBridgedThenTheLoopGivesUp) {
  auto& t = loop_timings();
  t.cut_pauses = {std::chrono::milliseconds(50), std::chrono::milliseconds(60), std::chrono::milliseconds(70),
                  std::chrono::milliseconds(80)};
  t.attempt_waits = {std::chrono::milliseconds(0), std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
  LogCapture logs;
  CameraSim cam;
  pair_with(cam);
  for (std::size_t cut = 1; cut <= 4; ++cut) {
    ASSERT_TRUE(wait_until([&] { return cam.requests(0x1007).size() == cut; })) << cut;
    ASSERT_TRUE(wait_until([&] { return cam.requests(0x9010).size() >= cut; }));
    cam.call({{"op", "cut"}});
  }
  // Each reconnection restarts the loop at transaction 1000.
  ASSERT_TRUE(wait_until([&] { return cam.requests(0x1007).size() == 5; }));
  for (auto& r : cam.requests(0x1007)) EXPECT_EQ(r["txn"], 1000);
  EXPECT_TRUE(logs.contains("[nikon] post-pairing: coupure n°1 à"));
  EXPECT_TRUE(logs.contains("→ pause de 50 ms puis reconnexion"));
  EXPECT_EQ(events_.count("nikon-event-loop-error"), 0u);
  ASSERT_TRUE(wait_until([&] { return cam.requests(0x9010).size() >= 5; }));
  cam.call({{"op", "cut"}});
  ASSERT_TRUE(events_.wait_count("nikon-event-loop-ended", 1));
  EXPECT_EQ(events_.named("nikon-event-loop-error"),
            (std::vector<json>{"capture transport: PTP/IP transport I/O: event channel closed by the camera"}));
  EXPECT_TRUE(logs.contains("[nikon] post-pairing: 4 coupures depuis l'appairage, abandon (capture transport:"));
  EXPECT_EQ(ok("nikon_status")["connected"], false);
}

TEST_F(Capture, LateCutEndsTheLoop) {
  loop_timings().reconnect_window = std::chrono::milliseconds(0);
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  cam.call({{"op", "close_events"}});
  ASSERT_TRUE(events_.wait_count("nikon-event-loop-ended", 1));
  EXPECT_EQ(events_.count("nikon-event-loop-error"), 1u);
  EXPECT_EQ(cam.requests(0x1007).size(), 1u);
  // The session was closed politely (within 500 ms) with parameter 1.
  ASSERT_EQ(cam.requests(0x1003).size(), 1u);
  EXPECT_EQ(cam.requests(0x1003)[0]["params"], json::array({1}));
}

TEST_F(Capture, StopFlagEndsTheDrainAfterTheCurrentPhoto) {
  // A stuck download keeps the loop busy: teardown aborts it after 2 s,
  // and the aborted task announces nothing.
  CameraSim cam;
  pair_with(cam);
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x9010).empty(); }));
  cam.call({{"op", "fault"}, {"opcode", 0x101B}, {"action", "delay"}, {"ms", 4000}});
  cam.call({{"op", "shoot"}, {"size", 1000}});
  ASSERT_TRUE(wait_until([&] { return !cam.requests(0x101B).empty(); }));
  events_.clear();
  ok("nikon_disconnect");
  EXPECT_EQ(events_.count("nikon-event-loop-ended"), 1u);  // sent by the command for the aborted task
  state().join_all();  // the aborted thread ends once its sockets are closed
  EXPECT_EQ(events_.count("nikon-event-loop-ended"), 1u);
  EXPECT_EQ(events_.count("nikon-image-imported"), 0u);
}

}  // namespace
}  // namespace ostrel::nikon
