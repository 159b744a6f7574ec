// What becomes of a photo the FTP server answered 226 for and could not
// file at once: the catalog held by another program, an import that
// refuses it, a camera that checks its upload, a camera's trailer after
// the image. Real clients (ftplib, curl) on loopback, in the test's own
// network namespace, and the sqlite3 shell holding the catalog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture/capture_test_support.h"
#include "capture/ftp_state.h"
#include "capture/hotfolder.h"
#include "core/hash.h"

namespace ostrel::capture::testing {
namespace {

namespace fs = std::filesystem;

using FtpWaiting = FtpFixture;

// The BLAKE3 of every file under a folder, hidden folders included.
std::vector<std::string> contents_under(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& rel : files_under(folder)) out.push_back(blake3_file_hex(folder / rel).value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

// Photos answered 226 while the sqlite3 shell holds the catalog (as a
// backup tool or a user's shell does for 20-30 s) wait, counted as
// ingesting, and are filed on their own once it lets go, each once.
TEST_F(FtpWaiting, PhotosAnsweredWhileAnotherProgramHoldsTheCatalogAreFiledOnceItLetsGo) {
  start();
  std::vector<fs::path> sent;
  json steps = login_steps();
  for (int i = 0; i < 3; ++i) {
    sent.push_back(jpeg("held_" + std::to_string(i) + ".jpg", i % 2 ? "navy" : "gold", 160 + i, 120));
    steps.push_back(step("stor", {{"local", sent.back()}, {"remote", "IMG_000" + std::to_string(i) + ".JPG"}}));
  }
  CatalogHeldElsewhere held(database(), dir_.path());
  ASSERT_TRUE(held.holding());
  auto r = client(steps);
  for (std::size_t i = 2; i < r.size(); ++i) EXPECT_EQ(r[i]["ok"], "226 Transfer complete.") << r;
  // Past the catalog's wait (5 s) the first import met the lock: every
  // photo still waits, and is counted.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(photos_in("s1"), 0);
  EXPECT_EQ(to_json(ftp_pending_transfers(state())).dump(), R"({"receiving":0,"stalled":0,"ingesting":3})");
  EXPECT_EQ(read_received_notes(upload()).size(), 3u);
  held.release();
  ASSERT_TRUE(wait_until([&] { return photos_in("s1") == 3; }, std::chrono::seconds(60)));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// Photos waiting for a held catalog when that catalog is closed wait for
// its next opening, which files them into the session they were sent for,
// the server still running.
TEST_F(FtpWaiting, PhotosWaitingWhenTheirCatalogClosesAreFiledAtItsNextOpening) {
  start();
  std::vector<fs::path> sent{jpeg("c1.jpg", "teal", 150, 100), jpeg("c2.jpg", "plum", 151, 100)};
  CatalogHeldElsewhere held(database(), dir_.path());
  ASSERT_TRUE(held.holding());
  auto r = client(with(login_steps(), {step("stor", {{"local", sent[0]}, {"remote", "IMG_0001.JPG"}}),
                                       step("stor", {{"local", sent[1]}, {"remote", "IMG_0002.JPG"}})}));
  for (const auto& x : r) ASSERT_FALSE(x.contains("err")) << r;
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the queue has met the lock
  catalog::CatalogConfig config = [&] {
    auto guard = catalog_->catalog.lock();
    auto c = (**guard)->config();
    (*guard)->reset();  // the catalog is closed
    return c;
  }();
  held.release();
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(read_received_notes(upload()).size(), 2u);  // they wait, noted
  auto reopened = catalog::CatalogManager::open(config);
  ASSERT_TRUE(reopened) << reopened.error();
  **catalog_->catalog.lock() = std::move(*reopened);
  recover_received_uploads(state());  // what the opening runs
  ASSERT_TRUE(wait_until([&] { return photos_in("s1") == 2; }));
  ASSERT_TRUE(queue_idle());
  EXPECT_TRUE(ftp_get_status(state()).is_running);
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A photo the import refuses (whole markers, nothing decodable inside)
// keeps a name of its own, where no client writes and no cleaning goes:
// neither a later store of its name, nor a rename onto it, nor the
// cleaning at the next start removes it.
TEST_F(FtpWaiting, APhotoTheImportRefusedKeepsANameOfItsOwn) {
  start();
  std::vector<fs::path> refused, good;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(dir_ / "files" / ("refused_" + std::to_string(i) + ".jpg"));
    write_bytes(refused.back(), tiny_jpeg(2000 + static_cast<std::size_t>(i)));
    good.push_back(jpeg("good_" + std::to_string(i) + ".jpg", i % 2 ? "teal" : "plum", 100 + i, 80));
  }
  auto r = client(with(login_steps(), {step("stor", {{"local", refused[0]}, {"remote", "R0.jpg"}}),
                                       step("stor", {{"local", refused[1]}, {"remote", "R1.jpg"}}),
                                       step("stor", {{"local", refused[2]}, {"remote", "R2.jpg"}})}));
  for (const auto& x : r) ASSERT_FALSE(x.contains("err")) << r;
  ASSERT_TRUE(events_.wait_count("ingest:error", 3));
  ASSERT_TRUE(queue_idle());
  // One each way: a namesake stored, another file renamed onto the name.
  r = client(with(login_steps(), {step("stor", {{"local", good[0]}, {"remote", "R0.jpg"}}),
                                  step("stor", {{"local", good[1]}, {"remote", "R1.jpg.part"}}),
                                  step("rename", {{"from", "R1.jpg.part"}, {"to", "R1.jpg"}})}));
  for (const auto& x : r) ASSERT_FALSE(x.contains("err")) << r;
  ASSERT_TRUE(queue_idle());
  // Then the start after a stop cleans the upload folder.
  ASSERT_TRUE(ftp_stop_server(state()));
  start();
  r = client(with(login_steps(), {step("stor", {{"local", good[2]}, {"remote", "R2.jpg"}})}));
  EXPECT_FALSE(r[2].contains("err")) << r;
  ASSERT_TRUE(queue_idle());
  r = client(with(login_steps(), {step("nlst"), step("cwd", {{"path", std::string(kKeptByFtp)}}),
                                  step("stor", {{"local", good[2]}, {"remote", "/" + std::string(kKeptByFtp) + "/R2.jpg"}})}));
  ASSERT_EQ(r.size(), 5u) << r;
  EXPECT_EQ(originals_in("s1"), blake3_of(good));
  // Each refused photo is there once, whole, out of the clients' reach.
  const auto kept = contents_under(dir_ / "catalog");
  for (const auto& photo : blake3_of(refused)) EXPECT_EQ(std::count(kept.begin(), kept.end(), photo), 1) << photo;
  EXPECT_EQ(contents_under(upload() / std::string(kKeptByFtp)), blake3_of(refused));
  EXPECT_EQ(r[2]["ok"], json::array()) << r;
  EXPECT_TRUE(r[3].contains("err")) << r;
  EXPECT_TRUE(r[4].contains("err")) << r;
  EXPECT_TRUE(read_received_notes(upload()).empty());
}

// A camera that checks each upload (SIZE, MDTM, LIST, NLST right after its
// 226) sees the photo it sent while the photo waits for its import.
TEST_F(FtpWaiting, ACameraThatChecksItsUploadSeesThePhotoItSent) {
  start();
  auto a = jpeg("a.jpg", "olive", 320, 240);
  const auto size_a = static_cast<std::int64_t>(fs::file_size(a));
  json r;
  {
    auto held = catalog_->catalog.lock();  // A waits for its import meanwhile
    r = client(with(login_steps(), {step("stor", {{"local", a}, {"remote", "IMG_0002.JPG"}}),
                                    step("size", {{"path", "IMG_0002.JPG"}}),
                                    step("cmd", {{"line", "MDTM IMG_0002.JPG"}}), step("list"), step("nlst"),
                                    step("stor_checked", {{"local", a}, {"remote", "IMG_0003.JPG"}})}));
  }
  ASSERT_EQ(r.size(), 8u) << r;
  EXPECT_EQ(r[2]["ok"], "226 Transfer complete.") << r;
  EXPECT_EQ(r[3]["ok"], size_a) << r;
  ASSERT_TRUE(r[4]["ok"].is_string()) << r;
  EXPECT_TRUE(r[4]["ok"].get<std::string>().starts_with("213 ")) << r;
  ASSERT_TRUE(r[5]["ok"].is_array() && r[5]["ok"].size() == 1u) << r;
  EXPECT_NE(r[5]["ok"][0].get<std::string>().find(" " + std::to_string(size_a) + " "), std::string::npos) << r;
  EXPECT_TRUE(r[5]["ok"][0].get<std::string>().ends_with(" IMG_0002.JPG")) << r;
  EXPECT_EQ(r[6]["ok"], json::array({"IMG_0002.JPG"})) << r;
  EXPECT_EQ(r[7]["ok"], json({{"sends", 1}, {"size", size_a}})) << r;  // sent once, reported whole
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);  // the same photo twice: once in the session
  EXPECT_EQ(events_.count("ingest:duplicate"), 1u);
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A resume onto the name of a photo answered 226 and waiting (REST, APPE,
// curl -C -, wput continuing a smaller namesake) never continues it: it is
// refused with the reason, and nothing of it is mixed into the waiting
// photo. Once that photo is filed the name is free, and the same clients
// send theirs whole.
TEST_F(FtpWaiting, AResumeOntoAPhotoReceivedIsRefusedAndNeverMixed) {
  start();
  auto a = jpeg("a.jpg", "olive", 320, 240);
  ASSERT_GT(fs::file_size(a), 1024u);  // wput resumes from a 512-byte boundary below the remote size
  fs::create_directories(files_ / "b");
  fs::create_directories(files_ / "c");
  const fs::path b = files_ / "b" / "IMG_0002.JPG", c = files_ / "c" / "IMG_0002.JPG";
  catalog::testing::make_jpeg(b, "plum", 640, 480);
  catalog::testing::make_jpeg(c, "khaki", 660, 480);
  ASSERT_LT(fs::file_size(a), fs::file_size(b));
  const auto size_a = static_cast<std::int64_t>(fs::file_size(a));
  const std::string base = "ftp://" + user() + ":" + password() + "@127.0.0.1:2121/";
  const std::string curl = "curl -sS -C - -T " + q(b) + " " + q(base + "IMG_0002.JPG") + " 2>&1";
  const std::string wput = "cd " + q(c.parent_path()) + " && wput IMG_0002.JPG " + q(base) + " 2>&1";
  json r;
  int curl_rc = 0, wput_rc = 0;
  std::string curl_out, wput_out;
  {
    auto held = catalog_->catalog.lock();  // A waits for its import meanwhile
    r = client(with(login_steps(), {step("stor", {{"local", a}, {"remote", "IMG_0002.JPG"}}),
                                    step("stor", {{"local", b}, {"remote", "IMG_0002.JPG"}, {"rest", size_a}}),
                                    step("appe", {{"local", b}, {"remote", "IMG_0002.JPG"}, {"from", size_a}}),
                                    step("size", {{"path", "IMG_0002.JPG"}})}));
    curl_rc = run_shell(curl, &curl_out);
    if (run_shell("command -v wput >/dev/null") == 0) wput_rc = run_shell(wput, &wput_out);
  }
  ASSERT_EQ(r.size(), 6u) << r;
  EXPECT_EQ(r[2]["ok"], "226 Transfer complete.") << r;
  for (std::size_t i : {3u, 4u}) {
    EXPECT_TRUE(err_of(r[i]).starts_with("553")) << r;
    EXPECT_NE(err_of(r[i]).find(kResumeOfAReceivedPhoto), std::string::npos) << r;
  }
  EXPECT_EQ(r[5]["ok"], size_a) << r;
  EXPECT_NE(curl_rc, 0) << curl_out;
  if (!wput_out.empty()) {
    EXPECT_EQ(wput_rc, 2) << wput_out;  // some files failed: the user is told
    EXPECT_NE(wput_out.find(kResumeOfAReceivedPhoto), std::string::npos) << wput_out;
  }
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of({a}));  // A whole, nothing of B or C in it
  // A is filed: its name is free, and both send theirs whole.
  EXPECT_EQ(run_shell(curl), 0);
  ASSERT_TRUE(queue_idle());
  std::vector<fs::path> all{a, b};
  if (!wput_out.empty()) {
    EXPECT_EQ(run_shell(wput), 0);
    all.push_back(c);
  }
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of(all));
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// Once a photo is filed, a client that appends to its name the rest it
// thinks it still owes (5 KB of the photo) is refused: no piece of it is
// left in the upload folder.
TEST_F(FtpWaiting, AnAppendToTheNameOfAPhotoFiledLeavesNothingBehind) {
  start();
  auto photo = jpeg("whole.jpg", "coral", 640, 480);
  const auto size = static_cast<int>(fs::file_size(photo));
  auto r = client(with(login_steps(), {step("stor", {{"local", photo}, {"remote", "IMG_0007.JPG"}})}));
  ASSERT_EQ(r[2]["ok"], "226 Transfer complete.") << r;
  ASSERT_TRUE(wait_until([&] { return photos_in("s1") == 1; }));
  ASSERT_TRUE(queue_idle());
  r = client(with(login_steps(), {step("appe", {{"local", photo}, {"remote", "IMG_0007.JPG"}, {"from", size - 5000}})}));
  EXPECT_TRUE(err_of(r[2]).starts_with("553")) << r;
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of({photo}));
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A whole JPEG with a camera's trailer after its end marker (6 KB of maker
// data) is a photo, not a cut: filed once, byte for byte, nothing left.
TEST_F(FtpWaiting, AJpegWithACameraTrailerIsFiledOnce) {
  start();
  auto plain = jpeg("plain.jpg", "sienna", 320, 240);
  const fs::path trailed = dir_ / "files" / "trailed.jpg";
  std::string bytes = read_bytes(plain);
  std::string trailer("\x00\x00SEFH", 6);
  for (int i = 0; i < 6 * 1024; ++i) trailer.push_back(static_cast<char>("SEFT maker data "[i % 16]));
  write_bytes(trailed, bytes + trailer);
  auto r = client(with(login_steps(), {step("stor", {{"local", trailed}, {"remote", "DSC_0001.JPG"}})}));
  EXPECT_EQ(r[2]["ok"], "226 Transfer complete.") << r;
  ASSERT_TRUE(wait_until([&] { return photos_in("s1") == 1; }));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(events_.count("ftp:incomplete"), 0u);
  EXPECT_EQ(originals_in("s1"), blake3_of({trailed}));
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A hot folder in the FTP upload folder would hold the photos it takes up
// where FTP clients read, rename and overwrite files: the setting is
// refused (the folder itself, a folder inside it, a link to it), nothing
// runs, and a folder beside it is taken.
TEST_F(FtpWaiting, AHotFolderInTheFtpUploadFolderIsRefused) {
  start();
  auto hot = std::make_shared<hotfolder::HotFolderState>(app_);
  app_.state().manage<hotfolder::HotFolderState>(hot);
  fs::create_directories(upload() / "DCIM" / "100CANON");
  fs::create_directory_symlink(upload(), dir_ / "link-to-upload");
  for (const fs::path& inside : {upload(), upload() / "DCIM" / "100CANON", dir_ / "link-to-upload",
                                 upload() / "DCIM" / ".." / "DCIM"}) {
    auto refused = hotfolder::hotfolder_start(hot, inside.native(), "s1", "p1");
    ASSERT_FALSE(refused) << inside;
    EXPECT_EQ(refused.error(),
              "Ce dossier est le dossier de réception FTP ou se trouve dedans : choisissez-en un autre pour le "
              "dossier surveillé (" + inside.native() + ")");
    EXPECT_FALSE(hotfolder::hotfolder_get_status(hot).is_running);
  }
  EXPECT_EQ(events_.count("hotfolder:started"), 0u);
  fs::create_directories(dir_ / "beside");
  auto taken = hotfolder::hotfolder_start(hot, (dir_ / "beside").native(), "s1", "p1");
  EXPECT_TRUE(taken) << taken.error();
  hotfolder::shut_down_hotfolder_state(hot);
}

}  // namespace
}  // namespace ostrel::capture::testing
