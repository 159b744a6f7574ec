// The FTP upload server driven by real clients (python3's ftplib, curl,
// lftp) on loopback. Each test runs in a network namespace of its own
// (netns.sh), so the fixed ports 2121 and 50000-50100 never meet another run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "capture/capture_test_support.h"
#include "capture/ftp_state.h"
#include "catalog/held_connections.h"

namespace ostrel::capture::testing {
namespace {

namespace fs = std::filesystem;

using FtpLoopback = FtpFixture;

TEST_F(FtpLoopback, RefusedLoginsAreAnsweredWith530AndSendNoEvent) {
  start();
  auto r = client(json::array({step("connect"), step("cmd", {{"line", "PWD"}}),
                               step("login", {{"user", user()}, {"password", "wrong"}}),
                               step("login", {{"user", "camera"}, {"password", password()}}),
                               step("login", {{"user", user()}, {"password", ""}})}));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["ok"], "220 ostrel FTP Server Ready");
  EXPECT_TRUE(err_of(r[1]).starts_with("530")) << r[1];
  EXPECT_TRUE(err_of(r[2]).starts_with("530")) << r[2];
  EXPECT_TRUE(err_of(r[3]).starts_with("530")) << r[3];
  EXPECT_TRUE(err_of(r[4]).starts_with("421")) << r[4];  // the third failure ends the connection
  EXPECT_EQ(events_.count("ftp:connected"), 0u);
  EXPECT_EQ(events_.count("ftp:disconnected"), 0u);
  EXPECT_TRUE(ftp_get_status(state()).connected_device == std::nullopt);
}

TEST_F(FtpLoopback, ACameraSequenceIsImportedIntoTheChosenSession) {
  auto info = start();
  EXPECT_EQ(to_json(info).dump(),
            json({{"ipAddress", "192.0.2.10"}, {"port", 2121}, {"uploadPath", upload().string()}}).dump());
  auto a = jpeg("IMG_0001.JPG", "red", 640, 480);
  auto b = jpeg("IMG_0002.jpg", "blue");
  auto c = dng("IMG_0003.DNG");
  auto r = client(with(login_steps(), {step("mkd", {{"path", "DCIM"}}), step("cwd", {{"path", "DCIM"}}),
                                       step("mkd", {{"path", "100CANON"}}), step("cwd", {{"path", "100CANON"}}),
                                       step("cmd", {{"line", "PWD"}}), step("cmd", {{"line", "TYPE I"}}),
                                       step("pasv"), step("stor", {{"local", a}, {"remote", "IMG_0001.JPG"}}),
                                       step("stor", {{"local", b}, {"remote", "IMG_0002.jpg"}}),
                                       step("stor", {{"local", c}, {"remote", "IMG_0003.DNG"}}),
                                       step("nlst"), step("quit")}));
  ASSERT_EQ(r.size(), 14u) << r;
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  EXPECT_EQ(r[6]["ok"], "257 \"/DCIM/100CANON\" is the current directory");
  int pasv = r[8]["ok"].get<int>();
  EXPECT_GE(pasv, 50000);
  EXPECT_LE(pasv, 50100);
  ASSERT_TRUE(events_.wait_count("ftp:processing", 3));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 3);
  std::vector<std::string> originals{sha256_of(a), sha256_of(b), sha256_of(c)};
  std::sort(originals.begin(), originals.end());
  EXPECT_EQ(raw_hashes("p1", "s1"), originals);  // the originals, byte for byte
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));

  auto connected = events_.named("ftp:connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].size(), 2u);
  EXPECT_TRUE(connected[0]["ipAddress"].get<std::string>().starts_with("Connecté (trace: "));
  EXPECT_TRUE(connected[0]["connectedAt"].get<std::string>().ends_with("+00:00"));
  auto starts = events_.named("ftp:upload-start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].dump(), R"({"filename":"IMG_0001.JPG","bytes":0})");
  EXPECT_EQ(events_.named("ftp:processing")[2].dump(), R"({"filename":"IMG_0003.DNG","bytes":0})");
  ASSERT_TRUE(events_.wait_count("ftp:disconnected", 1));
  EXPECT_TRUE(events_.named("ftp:disconnected")[0].is_null());
  EXPECT_FALSE(ftp_get_status(state()).connected_device);
}

TEST_F(FtpLoopback, ACutTransferWaitsForTheRestThenResumesWithRest) {
  start();
  auto photo = jpeg("cut.jpg", "green", 320, 240);
  auto raw = dng("cut.NEF", 64, 48);
  auto half = static_cast<int>(fs::file_size(photo) / 2);
  auto raw_half = static_cast<int>(fs::file_size(raw) / 2);
  auto r = client(with(login_steps(),
                       {step("stor_cut", {{"local", photo}, {"remote", "cut.jpg"}, {"bytes", half}, {"how", "close"}}),
                        step("stor_cut", {{"local", raw}, {"remote", "cut.NEF"}, {"bytes", raw_half}, {"how", "close"}})}));
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  ASSERT_TRUE(events_.wait_count("ftp:incomplete", 2));
  ASSERT_TRUE(queue_idle());
  auto incomplete = events_.named("ftp:incomplete");
  EXPECT_EQ(incomplete[0].dump(), R"({"filename":"cut.jpg"})");
  EXPECT_EQ(incomplete[1].dump(), R"({"filename":"cut.NEF"})");
  EXPECT_EQ(events_.count("ftp:processing"), 0u);
  EXPECT_EQ(fs::file_size(upload() / "cut.jpg"), static_cast<std::uintmax_t>(half));  // kept, not imported

  r = client(with(login_steps(), {step("size", {{"path", "cut.jpg"}}),
                                  step("stor", {{"local", photo}, {"remote", "cut.jpg"}, {"rest", half}}),
                                  step("stor", {{"local", raw}, {"remote", "cut.NEF"}, {"rest", raw_half}})}));
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  EXPECT_EQ(r[2]["ok"], half);
  ASSERT_TRUE(events_.wait_count("ftp:processing", 2));
  ASSERT_TRUE(queue_idle());
  auto resumed = events_.named("ftp:upload-start");
  EXPECT_EQ(resumed[2]["bytes"], half);
  EXPECT_EQ(photos_in("s1"), 2);
  std::vector<std::string> originals{sha256_of(photo), sha256_of(raw)};
  std::sort(originals.begin(), originals.end());
  EXPECT_EQ(raw_hashes("p1", "s1"), originals);
  EXPECT_TRUE(files_under(upload()).empty());
}

TEST_F(FtpLoopback, TemporaryNamesAreImportedAtTheirRenameOnly) {
  start();
  auto a = jpeg("a.jpg", "navy");
  auto b = jpeg("b.jpg", "gold");
  Background camera(*this, with(login_steps(), {step("stor", {{"local", a}, {"remote", "IMG_1.JPG.part"}}),
                                                step("stor", {{"local", b}, {"remote", "IMG_2.TMP"}}),
                                                step("sync", {{"name", "stored"}}),
                                                step("rename", {{"from", "IMG_1.JPG.part"}, {"to", "IMG_1.JPG"}})}));
  ASSERT_TRUE(reached("stored"));
  // Both files are there, neither is counted nor queued.
  auto pending = ftp_pending_transfers(state());
  EXPECT_EQ(pending.receiving + pending.stalled + pending.ingesting, 0u);
  EXPECT_EQ(files_under(upload()), (std::vector<std::string>{"IMG_1.JPG.part", "IMG_2.TMP"}));
  release("stored");
  auto r = camera.join();
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(events_.named("ftp:processing")[0]["filename"], "IMG_1.JPG");
  EXPECT_EQ(files_under(upload()), (std::vector<std::string>{"IMG_2.TMP"}));
}

TEST_F(FtpLoopback, ADuplicateIsDeletedAnUndecodablePhotoIsKept) {
  start();
  auto a = jpeg("same.jpg", "purple");
  auto bad = dir_ / "files" / "bad.jpg";
  write_bytes(bad, tiny_jpeg(2000));  // whole markers, no image inside
  auto r = client(with(login_steps(), {step("stor", {{"local", a}, {"remote", "first.jpg"}}),
                                       step("stor", {{"local", a}, {"remote", "again.jpg"}}),
                                       step("stor", {{"local", bad}, {"remote", "bad.jpg"}})}));
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  ASSERT_TRUE(events_.wait_count("ftp:processing", 3));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(events_.count("ingest:duplicate"), 1u);
  EXPECT_EQ(events_.count("ingest:error"), 1u);
  // The duplicate is in the session already: its upload goes. The photo the
  // import could not read is kept for the user, out of the clients' reach.
  EXPECT_EQ(files_under(upload()), (std::vector<std::string>{std::string(kKeptByFtp) + "/bad.jpg"}));
  EXPECT_EQ(read_bytes(upload() / std::string(kKeptByFtp) / "bad.jpg"), tiny_jpeg(2000));
}

TEST_F(FtpLoopback, PathsLeadingOutsideLeaveEverythingUntouched) {
  start();
  fs::path outside = dir_ / "outside";
  write_bytes(outside / "secret.jpg", "SECRET");
  fs::create_directory_symlink(outside, upload() / "linkdir");
  fs::create_symlink(outside / "secret.jpg", upload() / "link.jpg");
  auto photo = jpeg("p.jpg", "orange");
  auto r = client(with(login_steps(),
                       {step("stor", {{"local", photo}, {"remote", "../evil.jpg"}}),
                        step("stor", {{"local", photo}, {"remote", "/../evil.jpg"}}),
                        step("stor", {{"local", photo}, {"remote", (outside / "abs.jpg").string()}}),
                        step("cwd", {{"path", ".."}}), step("cwd", {{"path", outside.string()}}),
                        step("cwd", {{"path", "linkdir"}}),
                        step("stor", {{"local", photo}, {"remote", "linkdir/x.jpg"}}),
                        step("stor", {{"local", photo}, {"remote", "link.jpg"}}),
                        step("stor", {{"local", photo}, {"remote", "link.jpg"}, {"rest", 2}}),
                        step("retr", {{"remote", "link.jpg"}}), step("retr", {{"remote", "linkdir/secret.jpg"}}),
                        step("dele", {{"path", "linkdir/secret.jpg"}}), step("rename", {{"from", "link.jpg"}, {"to", "l.jpg"}}),
                        step("mkd", {{"path", "linkdir/made"}}), step("list", {{"path", "linkdir"}}),
                        step("dele", {{"path", "link.jpg"}})}));
  ASSERT_EQ(r.size(), 18u) << r;
  for (std::size_t i = 2; i < 16; ++i) EXPECT_TRUE(r[i].contains("err")) << i << " " << r[i];
  ASSERT_TRUE(r[16].contains("ok")) << r[16];
  ASSERT_EQ(r[16]["ok"].size(), 1u);  // the link itself, not what it points to
  EXPECT_TRUE(r[16]["ok"][0].get<std::string>().starts_with("l")) << r[16];
  EXPECT_TRUE(r[17].contains("ok")) << r[17];  // the link goes, its target stays
  EXPECT_EQ(files_under(outside), (std::vector<std::string>{"secret.jpg"}));
  EXPECT_EQ(read_bytes(outside / "secret.jpg"), "SECRET");
  EXPECT_FALSE(fs::exists(upload().parent_path() / "evil.jpg"));
  EXPECT_FALSE(fs::exists(upload() / "link.jpg"));
  EXPECT_EQ(events_.count("ftp:processing"), 0u);
}

TEST_F(FtpLoopback, PendingTransfersCountAnUploadOnItsWay) {
  start();
  auto photo = jpeg("slow.jpg", "teal", 320, 240);
  auto half = static_cast<int>(fs::file_size(photo) / 2);
  Background camera(*this, with(login_steps(), {step("stor_cut", {{"local", photo}, {"remote", "slow.jpg"}, {"bytes", half},
                                                                  {"how", "close"}, {"sync", "mid"}})}));
  ASSERT_TRUE(reached("mid"));
  ASSERT_TRUE(wait_until([&] { return ftp_pending_transfers(state()).receiving == 1; }));
  EXPECT_EQ(to_json(ftp_pending_transfers(state())).dump(), R"({"receiving":1,"stalled":0,"ingesting":0})");
  release("mid");
  camera.join();
  ASSERT_TRUE(events_.wait_count("ftp:incomplete", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(to_json(ftp_pending_transfers(state())).dump(), R"({"receiving":0,"stalled":0,"ingesting":0})");
}

TEST_F(FtpLoopback, TwoClientsLoggingOutInTurn) {
  start();
  Background cameras(*this, with(with(login_steps(0), {}), {step("connect", {{"conn", 1}}),
                                                          step("login", {{"conn", 1}, {"user", user()}, {"password", password()}}),
                                                          step("sync", {{"name", "both"}}), step("quit", {{"conn", 0}}),
                                                          step("sync", {{"name", "second"}}), step("quit", {{"conn", 1}})}));
  ASSERT_TRUE(reached("both"));
  auto connected = events_.named("ftp:connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(to_json(*ftp_get_status(state()).connected_device).dump(), connected[1].dump());
  release("both");
  ASSERT_TRUE(reached("second"));
  ASSERT_TRUE(events_.wait_count("ftp:disconnected", 1));
  // The second camera is still logged in: it stays the connected device.
  auto status = ftp_get_status(state());
  ASSERT_TRUE(status.connected_device);
  EXPECT_EQ(to_json(*status.connected_device).dump(), connected[1].dump());
  release("second");
  cameras.join();
  ASSERT_TRUE(events_.wait_count("ftp:disconnected", 2));
  EXPECT_EQ(to_json(ftp_get_status(state())).dump(), R"({"isRunning":true,"port":2121,"connectedDevice":null})");
}

TEST_F(FtpLoopback, PortTakenAnswersTheErrorAndStaysStopped) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(2121);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto r = ftp_start_server(state(), "s1", "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur serveur FTP: Address already in use");
  auto errors = events_.named("ftp:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], r.error());
  EXPECT_FALSE(ftp_get_status(state()).is_running);
  ::close(fd);
  EXPECT_TRUE(ftp_start_server(state(), "s1", "p1"));
  EXPECT_TRUE(ftp_get_status(state()).is_running);
}

TEST_F(FtpLoopback, StartRebindStopAndStatus) {
  EXPECT_EQ(ftp_stop_server(state()).error(), "Le serveur FTP n'est pas démarré");
  EXPECT_EQ(events_.count("ftp:disconnected"), 0u);
  EXPECT_EQ(to_json(ftp_get_status(state())).dump(), R"({"isRunning":false,"port":2121,"connectedDevice":null})");
  EXPECT_FALSE(ftp_start_server(state(), "../s1", "p1"));
  EXPECT_FALSE(ftp_get_status(state()).is_running);

  auto first = start("s1", "p1");
  auto again = start("s2", "p2");  // another session while running: the photos follow it
  EXPECT_EQ(to_json(first).dump(), to_json(again).dump());
  auto photo = jpeg("after.jpg", "pink");
  client(with(login_steps(), {step("stor", {{"local", photo}, {"remote", "after.jpg"}})}));
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 0);
  EXPECT_EQ(photos_in("s2"), 1);

  ASSERT_TRUE(events_.wait_count("ftp:disconnected", 1));  // the client left
  ASSERT_TRUE(ftp_stop_server(state()));
  EXPECT_EQ(events_.count("ftp:disconnected"), 2u);  // the client's logout, then the stop
  EXPECT_FALSE(ftp_get_status(state()).is_running);
  EXPECT_EQ(ftp_stop_server(state()).error(), "Le serveur FTP n'est pas démarré");
  EXPECT_TRUE(client(json::array({step("connect")}))[0].contains("err"));  // nothing listens

  // Without an address to give the camera the start fails whole: nothing
  // listens behind the error.
  state().options.local_ip = [] { return Result<std::string>(fail("Network is unreachable")); };
  auto no_ip = ftp_start_server(state(), "s1", "p1");
  ASSERT_FALSE(no_ip);
  EXPECT_EQ(no_ip.error(), "Impossible d'obtenir l'IP locale: Network is unreachable");
  EXPECT_FALSE(ftp_get_status(state()).is_running);
  EXPECT_TRUE(client(json::array({step("connect")}))[0].contains("err"));
}

TEST_F(FtpLoopback, WithoutADefaultRouteAnInterfaceAddressIsGivenWithoutAnyNothingListens) {
  state().options.local_ip = camera_facing_address;
  // The namespace as netns.sh makes it again at the end, whatever happens.
  struct Restore {
    ~Restore() { run_shell("ip addr add 192.0.2.10/32 dev lo 2>/dev/null; ip route add default dev lo src 192.0.2.10 2>/dev/null"); }
  } restore;
  sh("ip route del default");
  EXPECT_EQ(camera_facing_address().value_or("none"), "192.0.2.10");  // from the interface list
  auto info = start();
  EXPECT_EQ(info.ip_address, "192.0.2.10");
  EXPECT_TRUE(client(login_steps())[1].contains("ok"));
  ASSERT_TRUE(ftp_stop_server(state()));

  sh("ip addr del 192.0.2.10/32 dev lo");  // loopback alone
  auto none = ftp_start_server(state(), "s1", "p1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Impossible d'obtenir l'IP locale: ")) << none.error();
  EXPECT_FALSE(ftp_get_status(state()).is_running);
  EXPECT_TRUE(client(json::array({step("connect")}))[0].contains("err"));
}

TEST_F(FtpLoopback, NoCatalogOpen) {
  {
    auto guard = catalog_->catalog.lock();
    (*guard)->reset();
  }
  auto r = ftp_start_server(state(), "s1", "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Aucun catalogue n'est ouvert");
  EXPECT_FALSE(ftp_get_status(state()).is_running);
}

TEST_F(FtpLoopback, AnEarlyCloseIsToldIncompleteAResetIsAFailedUpload) {
  start();
  auto photo = jpeg("e.jpg", "olive", 200, 200);
  auto r = client(with(login_steps(), {step("stor_cut", {{"local", photo}, {"remote", "closed.jpg"}, {"bytes", 300}, {"how", "close"}}),
                                       step("stor_cut", {{"local", photo}, {"remote", "reset.jpg"}, {"bytes", 300}, {"how", "reset"}})}));
  EXPECT_EQ(r[2]["ok"], "226 Transfer complete.");
  EXPECT_TRUE(r[3].contains("err") || r[3]["ok"].get<std::string>().starts_with("426")) << r[3];
  ASSERT_TRUE(events_.wait_count("ftp:upload-failed", 1));
  ASSERT_TRUE(events_.wait_count("ftp:incomplete", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(events_.named("ftp:upload-failed")[0].dump(), R"({"filename":"reset.jpg","bytes":0})");
  EXPECT_EQ(events_.named("ftp:incomplete")[0].dump(), R"({"filename":"closed.jpg"})");
  EXPECT_EQ(files_under(upload()), (std::vector<std::string>{"closed.jpg", "reset.jpg"}));
  auto p = ftp_pending_transfers(state());
  EXPECT_EQ(p.receiving + p.stalled + p.ingesting, 0u);
}

TEST_F(FtpLoopback, Latin1NamesAreImportedUnderTheirRealBytes) {
  start();
  auto photo = jpeg("latin.jpg", "maroon");
  auto r = client(with(login_steps(0, "latin-1"), {step("stor", {{"local", photo}, {"remote", "photo_\u00e9t\u00e9.jpg"}}),
                                                   step("nlst")}));
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(events_.named("ftp:upload-start")[0]["filename"], "photo_\xEF\xBF\xBDt\xEF\xBF\xBD.jpg");
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(raw_hashes("p1", "s1"), (std::vector<std::string>{sha256_of(photo)}));
  EXPECT_TRUE(files_under(upload()).empty());  // the real file was the one imported, and deleted
}

TEST_F(FtpLoopback, CurlAndLftpUploadResumeAndRename) {
  start();
  auto a = jpeg("curl.jpg", "khaki");
  auto b = jpeg("lftp.jpg", "cyan", 400, 300);
  auto c = jpeg("moved.jpg", "brown");
  std::string auth = user() + ":" + password();
  sh("curl -sS --ftp-create-dirs -T " + q(a) + " " + q("ftp://" + auth + "@127.0.0.1:2121/DCIM/curl.jpg"));
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  // A cut upload (reset: failed, nothing queued), then lftp's put -c sends the rest.
  auto half = static_cast<int>(fs::file_size(b) / 2);
  client(with(login_steps(), {step("stor_cut", {{"local", b}, {"remote", "lftp.jpg"}, {"bytes", half}, {"how", "reset"}})}));
  ASSERT_TRUE(events_.wait_count("ftp:upload-failed", 1));
  std::string open = "set cmd:fail-exit yes; set net:max-retries 1; open -u " + user() + "," + password() +
                     " -p 2121 127.0.0.1; ";
  sh("lftp -c " + q(open + "put -c " + b.string() + " -o lftp.jpg"));
  sh("lftp -c " + q(open + "put " + c.string() + " -o moved.jpg.part; mv moved.jpg.part moved.jpg"));
  ASSERT_TRUE(events_.wait_count("ftp:processing", 3));
  ASSERT_TRUE(queue_idle());
  auto starts = events_.named("ftp:upload-start");
  EXPECT_EQ(starts[2]["bytes"], half);  // lftp resumed where the cut upload stopped
  std::vector<std::string> originals{sha256_of(a), sha256_of(b), sha256_of(c)};
  std::sort(originals.begin(), originals.end());
  EXPECT_EQ(raw_hashes("p1", "s1"), originals);
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// ---- photos of the same name ---------------------------------------------------------

TEST_F(FtpLoopback, EveryPhotoAnswered226IsFiledWhateverNameItSharesWithOnesStillWaiting) {
  start();
  // 30 photos keep the queue busy, then 10 others, each sent as IMG_0001.JPG
  // (two cameras numbering alike, or a counter reset) while the earlier
  // ones still wait. The catalog is held meanwhile, as a long import holds
  // it: the queue is still at its first photo when the last one is answered.
  std::vector<fs::path> sent;
  json steps = login_steps();
  for (int i = 0; i < 30; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "DSC_%04d.JPG", i);
    sent.push_back(jpeg(name, i % 2 ? "navy" : "gold", 64 + i, 48));
    steps.push_back(step("stor", {{"local", sent.back()}, {"remote", name}}));
  }
  for (int k = 0; k < 10; ++k) {
    sent.push_back(jpeg("same_" + std::to_string(k) + ".jpg", k % 2 ? "red" : "teal", 120 + k, 90));
    steps.push_back(step("stor", {{"local", sent.back()}, {"remote", "IMG_0001.JPG"}}));
  }
  steps.push_back(step("size", {{"path", "IMG_0001.JPG"}}));
  steps.push_back(step("nlst"));
  json r;
  {
    auto held = catalog_->catalog.lock();
    r = client(steps);
    // Only the first photo has left the queue's channel, and is waiting for
    // the catalog.
    EXPECT_GE(state().transfers->pending().ingesting, 39u);
  }
  ASSERT_EQ(r.size(), 44u) << r;
  for (std::size_t i = 2; i < 42; ++i) EXPECT_EQ(r[i]["ok"], "226 Transfer complete.") << i << r[i];
  // While they wait, the camera sees what it sent under each name: the
  // last photo sent as IMG_0001.JPG, and every name once.
  EXPECT_EQ(r[42]["ok"], fs::file_size(sent.back())) << r[42];
  json names = json::array();
  for (int i = 0; i < 30; ++i) names.push_back(sent[static_cast<std::size_t>(i)].filename().string());
  names.push_back("IMG_0001.JPG");
  EXPECT_EQ(r[43]["ok"], names) << r[43];

  ASSERT_TRUE(events_.wait_count("ftp:processing", 40));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 40);
  EXPECT_EQ(events_.count("ingest:duplicate"), 0u);
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));  // each one's original, byte for byte
  auto processing = events_.named("ftp:processing");
  EXPECT_EQ(std::count_if(processing.begin(), processing.end(),
                          [](const json& e) { return e["filename"] == "IMG_0001.JPG"; }),
            10);
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// lftp's safe upload stores under a hidden name and renames it once done:
// the photo is filed under the name it is renamed to, and nothing stays.
TEST_F(FtpLoopback, AHiddenNameIsATemporaryFiledUnderItsFinalName) {
  start();
  auto a = jpeg("safe.jpg", "coral", 200, 150);
  auto b = jpeg("hidden.jpg", "azure", 210, 150);
  std::string open = "set cmd:fail-exit yes; set net:max-retries 1; open -u " + user() + "," + password() +
                     " -p 2121 127.0.0.1; ";
  sh("lftp -c " + q(open + "set xfer:use-temp-file yes; put " + a.string() + " -o IMG_0001.JPG"));
  auto r = client(with(login_steps(), {step("stor", {{"local", b}, {"remote", ".IMG_0002.JPG"}}), step("nlst"),
                                       step("rename", {{"from", ".IMG_0002.JPG"}, {"to", "IMG_0002.JPG"}})}));
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  EXPECT_EQ(r[3]["ok"], json::array({".IMG_0002.JPG"})) << r;  // not taken before its rename
  ASSERT_TRUE(events_.wait_count("ftp:processing", 2));
  ASSERT_TRUE(queue_idle());
  auto processing = events_.named("ftp:processing");
  EXPECT_EQ(processing[0]["filename"], "IMG_0001.JPG");
  EXPECT_EQ(processing[1]["filename"], "IMG_0002.JPG");
  EXPECT_EQ(originals_in("s1"), blake3_of({a, b}));
  {
    auto guard = catalog_->catalog.lock();
    EXPECT_EQ(catalog::testing::query_text((**guard)->db(),
                                           "SELECT group_concat(original_filename, ' ') FROM (SELECT original_filename "
                                           "FROM photos ORDER BY 1)"),
              "IMG_0001.JPG IMG_0002.JPG");
  }
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A photo cut short (the data connection closed early, answered 226) and
// then continued with APPE while earlier photos still wait: once the
// whole photo is filed, no half of it is left beside it.
TEST_F(FtpLoopback, AResumedAppendLeavesNoHalfBehind) {
  start();
  auto first = jpeg("first.jpg", "sienna", 120, 90);
  auto photo = jpeg("whole.jpg", "orchid", 1200, 900);
  const int half = static_cast<int>(fs::file_size(photo) / 2);
  json r;
  {
    auto held = catalog_->catalog.lock();  // the queue is at the first photo
    r = client(with(login_steps(),
                    {step("stor", {{"local", first}, {"remote", "IMG_0004.JPG"}}),
                     step("stor_cut", {{"local", photo}, {"remote", "IMG_0005.JPG"}, {"bytes", half}, {"how", "close"}}),
                     step("size", {{"path", "IMG_0005.JPG"}}),
                     step("appe", {{"local", photo}, {"remote", "IMG_0005.JPG"}, {"from", half}})}));
  }
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  EXPECT_EQ(r[4]["ok"], half) << r;  // the unfinished transfer, under its name
  ASSERT_TRUE(events_.wait_count("ftp:processing", 2));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of({first, photo}));
  EXPECT_EQ(events_.count("ftp:incomplete"), 1u);
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A photo an earlier build noted under the camera's own name (its note has
// no photo of its own) is given one before clients are served: a namesake
// stored from the start while it waits never unlinks it.
TEST_F(FtpLoopback, APhotoAnEarlierBuildNotedIsNeverUnlinkedByANamesake) {
  std::vector<fs::path> sent;
  for (int i = 0; i < 12; ++i) {
    std::string name = "DSC_" + std::to_string(i) + ".JPG";
    sent.push_back(jpeg(name, i % 2 ? "navy" : "gold", 300 + i, 200));
    fs::copy_file(sent.back(), upload() / name);
    ASSERT_TRUE(write_received_note(upload(), ReceivedNote{upload() / name, "p1", "s1", "2026-12-01T10:00:00.000Z"}));
  }
  sent.push_back(jpeg("earlier.jpg", "lime", 330, 200));
  fs::copy_file(sent.back(), upload() / "IMG_0009.JPG");
  ASSERT_TRUE(
      write_received_note(upload(), ReceivedNote{upload() / "IMG_0009.JPG", "p1", "s1", "2026-12-01T10:00:01.000Z"}));
  start();
  sent.push_back(jpeg("namesake.jpg", "maroon", 340, 200));
  json r;
  {
    auto held = catalog_->catalog.lock();  // the queue is still at the first ones
    r = client(with(login_steps(), {step("nlst"), step("stor", {{"local", sent.back()}, {"remote", "IMG_0009.JPG"}})}));
  }
  for (const auto& x : r) EXPECT_FALSE(x.contains("err")) << r;
  EXPECT_EQ(r[2]["ok"], json::array()) << r;
  ASSERT_TRUE(events_.wait_count("ftp:processing", 14));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of(sent));
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// A photo the import refuses, which cannot be handed to the user (its name
// and the 998 free names after it taken in the folder kept for them), keeps
// its own file and its note for a later pass: its last name is never removed.
TEST_F(FtpLoopback, APhotoThatCannotBePutBackKeepsItsOwnFileAndNote) {
  start();
  const auto bad = dir_ / "files" / "bad.jpg";
  write_bytes(bad, tiny_jpeg(2000));  // whole markers, no image inside: refused by the import
  auto good = jpeg("good.jpg", "gold", 100, 80);
  {
    auto held = catalog_->catalog.lock();
    auto r = client(with(login_steps(), {step("stor", {{"local", bad}, {"remote", "bad.jpg"}}),
                                         step("stor", {{"local", good}, {"remote", "bad.jpg"}})}));
    for (const auto& x : r) ASSERT_FALSE(x.contains("err")) << r;
    const fs::path kept = upload() / std::string(kKeptByFtp);
    fs::create_directories(kept);
    write_bytes(kept / "bad.jpg", "a photo kept before");
    for (int n = 2; n < 1000; ++n) write_bytes(kept / ("bad-" + std::to_string(n) + ".jpg"), "a photo kept before");
  }
  ASSERT_TRUE(events_.wait_count("ftp:processing", 2));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(originals_in("s1"), blake3_of({good}));
  const auto notes = read_received_notes(upload());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(read_bytes(received_photo(upload(), notes[0])), tiny_jpeg(2000));
}

// ---- real clients ------------------------------------------------------------------

// Every client a practice uses, one row each, sends photos named as the
// photos of the rows before it, which still wait for their import: first
// while a long import holds the catalog, then while another program (the
// sqlite3 shell) holds its database. Each photo sent is filed once, byte
// for byte, and nothing stays in the upload folder nor in its hidden
// folders.
TEST_F(FtpLoopback, RealClientsFileEveryPhotoOnceWhateverTheNamesStillWaiting) {
  start();
  const std::string auth = user() + ":" + password();
  auto lftp_open = [&](const std::string& commands) {
    return "lftp -c " + q("set cmd:fail-exit yes; set net:max-retries 1; open -u " + user() + "," + password() +
                          " -p 2121 127.0.0.1; " + commands);
  };
  auto url = [&](const std::string& name) { return q("ftp://" + auth + "@127.0.0.1:2121/" + name); };
  auto lftp_put = [&](const auto& p) {
    sh(lftp_open("put " + p[0].string() + " -o IMG_0001.JPG; put " + p[1].string() + " -o IMG_0002.JPG"));
  };
  auto curl_put = [&](const auto& p) {
    sh("curl -sS -T " + q(p[0]) + " " + url("IMG_0001.JPG") + " -T " + q(p[1]) + " " + url("IMG_0002.JPG"));
  };
  // A camera that asks SIZE after each STOR and sends again on a mismatch:
  // each photo goes once.
  auto checked = [&](const auto& p) {
    auto r = client(with(login_steps(), {step("stor_checked", {{"local", p[0]}, {"remote", "IMG_0001.JPG"}}),
                                         step("stor_checked", {{"local", p[1]}, {"remote", "IMG_0002.JPG"}})}));
    ASSERT_EQ(r.size(), 4u) << r;
    for (std::size_t k = 0; k < 2; ++k)
      EXPECT_EQ(r[2 + k]["ok"], json({{"sends", 1}, {"size", fs::file_size(p[k])}})) << r;
  };
  enum class Held { ByAnImport, ByAnotherProgram };
  struct Row {
    std::string name;
    std::string tool;  // the program the row needs
    std::function<void(const std::vector<fs::path>&)> send;  // sends IMG_0001.JPG, IMG_0002.JPG
    Held held = Held::ByAnImport;
    bool trailer = false;  // the photos end with a camera's trailer
  };
  const std::vector<Row> rows = {
      {"lftp put", "lftp", lftp_put},
      {"lftp mirror -R", "lftp", [&](const auto& p) { sh(lftp_open("mirror -R " + p[0].parent_path().string() + " /")); }},
      {"lftp use-temp-file", "lftp",
       [&](const auto& p) { sh(lftp_open("set xfer:use-temp-file yes; mput -O / " + p[0].string() + " " + p[1].string())); }},
      {"curl -T", "curl", curl_put},
      {"curl -C - after a cut", "curl",
       [&](const auto& p) {
         // Its own cut transfers under the names, continued by size.
         for (int k = 0; k < 2; ++k) {
           const std::string name = "IMG_000" + std::to_string(k + 1) + ".JPG";
           const int half = static_cast<int>(fs::file_size(p[k]) / 2);
           client(with(login_steps(),
                       {step("stor_cut", {{"local", p[k]}, {"remote", name}, {"bytes", half}, {"how", "close"}})}));
           sh("curl -sS -C - -T " + q(p[k]) + " " + url(name));
         }
       }},
      {"ftplib STOR", "python3",
       [&](const auto& p) {
         client(with(login_steps(), {step("stor", {{"local", p[0]}, {"remote", "IMG_0001.JPG"}}),
                                     step("stor", {{"local", p[1]}, {"remote", "IMG_0002.JPG"}})}));
       }},
      {"ftplib REST after a cut", "python3",
       [&](const auto& p) {
         const int half = static_cast<int>(fs::file_size(p[0]) / 2);
         client(with(login_steps(),
                     {step("stor_cut", {{"local", p[0]}, {"remote", "IMG_0001.JPG"}, {"bytes", half}, {"how", "reset"}})}));
         client(with(login_steps(), {step("stor", {{"local", p[0]}, {"remote", "IMG_0001.JPG"}, {"rest", half}}),
                                     step("stor", {{"local", p[1]}, {"remote", "IMG_0002.JPG"}})}));
       }},
      {"ftplib APPE after a cut", "python3",
       [&](const auto& p) {
         const int half = static_cast<int>(fs::file_size(p[1]) / 2);
         client(with(login_steps(),
                     {step("stor", {{"local", p[0]}, {"remote", "IMG_0001.JPG"}}),
                      step("stor_cut", {{"local", p[1]}, {"remote", "IMG_0002.JPG"}, {"bytes", half}, {"how", "close"}}),
                      step("appe", {{"local", p[1]}, {"remote", "IMG_0002.JPG"}, {"from", half}})}));
       }},
      {"ftplib STOR, SIZE checked after each", "python3", checked},
      // Resuming off, as for a camera's folder: wput would otherwise
      // continue a namesake smaller than its file, which is refused
      // (FtpWaiting.AResumeOntoAPhotoReceivedIsRefusedAndNeverMixed).
      {"wput -nc -u", "wput",
       [&](const auto& p) {
         sh("cd " + q(p[0].parent_path()) + " && wput -q -nc -u IMG_0001.JPG IMG_0002.JPG " +
            q("ftp://" + auth + "@127.0.0.1:2121/"));
       }},
      {"ncftpput", "ncftpput",
       [&](const auto& p) {
         sh("ncftpput -u " + q(user()) + " -p " + q(password()) + " -P 2121 127.0.0.1 / " + q(p[0]) + " " + q(p[1]));
       }},
      {"lftp put, camera trailer", "lftp", lftp_put, Held::ByAnImport, true},
      {"lftp put, catalog held by another program", "lftp", lftp_put, Held::ByAnotherProgram},
      {"curl -T, catalog held by another program", "curl", curl_put, Held::ByAnotherProgram},
      {"ftplib SIZE checked, catalog held by another program", "python3", checked, Held::ByAnotherProgram},
      {"curl -T, camera trailer, catalog held by another program", "curl", curl_put, Held::ByAnotherProgram, true},
  };
  static const char* colours[] = {"red", "navy", "gold", "teal", "plum", "khaki", "coral", "olive", "azure", "sienna"};
  std::vector<fs::path> sent;
  std::vector<std::string> skipped;
  auto send_rows = [&](Held held) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      if (row.held != held) continue;
      if (run_shell("command -v " + row.tool + " >/dev/null") != 0) {
        skipped.push_back(row.name);
        continue;
      }
      // Each row's photos are larger than the namesakes before them, so
      // that a resume by size would send only their tail.
      const fs::path folder = files_ / ("row" + std::to_string(i));
      fs::create_directories(folder);
      std::vector<fs::path> photos;
      for (int k = 0; k < 2; ++k) {
        photos.push_back(folder / ("IMG_000" + std::to_string(k + 1) + ".JPG"));
        catalog::testing::make_jpeg(photos.back(), colours[i % 10], 200 + 40 * static_cast<int>(i) + k, 150);
        if (row.trailer) write_bytes(photos.back(), read_bytes(photos.back()) + std::string(6 * 1024, 'T'));
      }
      SCOPED_TRACE(row.name);
      row.send(photos);
      sent.insert(sent.end(), photos.begin(), photos.end());
    }
  };
  std::size_t before_busy = 0;
  {
    auto held = catalog_->catalog.lock();
    send_rows(Held::ByAnImport);
    before_busy = sent.size();
  }
  ASSERT_TRUE(queue_idle());
  {
    CatalogHeldElsewhere held(database(), dir_.path());
    ASSERT_TRUE(held.holding());
    send_rows(Held::ByAnotherProgram);
    // Past the catalog's wait, the queue has met the lock: they all wait,
    // counted.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(ftp_pending_transfers(state()).ingesting, sent.size() - before_busy);
  }
  for (const auto& name : skipped) std::printf("row skipped, its client is not installed: %s\n", name.c_str());
  // Every photo answered was queued before its answer: once the queue is
  // idle, each has been filed or refused.
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), static_cast<std::int64_t>(sent.size()));
  const auto filed = originals_in("s1");
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(std::count(filed.begin(), filed.end(), blake3_of({sent[i]})[0]), 1)
        << rows[std::stoul(sent[i].parent_path().filename().string().substr(3))].name << ": " << sent[i].filename();
  EXPECT_EQ(filed, blake3_of(sent));
  EXPECT_EQ(events_.count("ftp:incomplete"), 3u);  // the cuts of the rows that resume (never a trailer)
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(upload() / std::string(kReceivedNotesFolder), ec) || ec) << "notes folder not empty";
}

// ---- photos answered 226 and not filed ---------------------------------------------

TEST_F(FtpLoopback, PhotosAnsweredButNotFiledAreTakenInAtTheNextOpeningOrStart) {
  {
    auto guard = catalog_->catalog.lock();
    catalog::testing::exec((**guard)->db(),
                           "INSERT INTO sessions (id, patient_id, title, deleted_at) VALUES ('s3', 'p1', 'Corbeille', "
                           "datetime('now'))");
  }
  // What a run stopped between its answers and its imports leaves.
  auto leave = [&](const std::string& rel, const std::string& patient, const std::string& session,
                   const std::string& color) {
    auto photo = jpeg(fs::path(rel).filename().string(), color);
    fs::create_directories((upload() / rel).parent_path());
    fs::copy_file(photo, upload() / rel);
    ASSERT_TRUE(write_received_note(upload(), ReceivedNote{upload() / rel, patient, session, "2026-12-01T10:00:00.000Z"}));
  };
  leave("IMG_1.JPG", "p1", "s1", "red");
  leave("DCIM/IMG_2.JPG", "p1", "s3", "blue");  // its session is in the trash
  leave("IMG_3.JPG", "p9", "s9", "green");      // its patient is not in this catalog
  ASSERT_TRUE(write_received_note(upload(), ReceivedNote{upload() / "gone.jpg", "p1", "s1", "2026-12-01T10:00:01.000Z"}));
  write_bytes(upload() / "leftover.jpg", "cut");  // never answered 226

  // The opening of the catalog, the server stopped.
  recover_received_uploads(state());
  ASSERT_TRUE(events_.wait_count("ftp:processing", 2));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(photos_in("s3"), 0);
  {
    auto guard = catalog_->catalog.lock();
    auto& db = (**guard)->db();
    EXPECT_EQ(catalog::testing::query_text(db, "SELECT s.title || ' ' || s.patient_id FROM photos p JOIN sessions s "
                                               "ON s.id = p.session_id WHERE p.original_filename = 'IMG_2.JPG'"),
              "Photos FTP récupérées p1");
  }
  // The photo of an unknown patient waits with its note, in a file of its
  // own (given to it at the opening: its name is free for the camera); the
  // unanswered upload is not touched until a start cleans the folder.
  const auto notes = read_received_notes(upload());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].path, upload() / "IMG_3.JPG");
  const auto waiting = received_photo(upload(), notes[0]);
  EXPECT_EQ(files_under(upload()),
            (std::vector<std::string>{".pending/" + notes[0].id + ".json",
                                      fs::relative(waiting, upload()).string(), "leftover.jpg"}));

  // A start: the folder is cleaned of what was never answered, the noted
  // photos stay and go in first.
  leave("IMG_4.JPG", "p1", "s1", "gold");
  start("s2", "p2");
  ASSERT_TRUE(events_.wait_count("ftp:processing", 3));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 2);  // its own session, not the run's
  EXPECT_EQ(photos_in("s2"), 0);
  EXPECT_FALSE(fs::exists(upload() / "leftover.jpg"));
  EXPECT_TRUE(fs::exists(waiting));
  // The notes and the tethered camera's photos are out of the camera's reach.
  fs::create_directories(upload() / std::string(kHeldByTetheredCamera) / "a-photo");
  auto r = client(with(login_steps(), {step("nlst"), step("cwd", {{"path", ".pending"}}),
                                       step("cwd", {{"path", std::string(kHeldByTetheredCamera)}})}));
  EXPECT_EQ(r[2]["ok"], json::array({"DCIM"})) << r;
  EXPECT_TRUE(r[3].contains("err")) << r;
  EXPECT_TRUE(r[4].contains("err")) << r;
}

TEST_F(FtpLoopback, ANotedPhotoIsFiledOnceWhateverTheRepeats) {
  start();
  auto photo = jpeg("once.jpg", "purple");
  client(with(login_steps(), {step("stor", {{"local", photo}, {"remote", "once.jpg"}})}));
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_TRUE(read_received_notes(upload()).empty());  // filed: its note went with it
  // A stop between the import and the deletion leaves the photo and its note.
  fs::copy_file(photo, upload() / "once.jpg");
  ASSERT_TRUE(write_received_note(upload(), ReceivedNote{upload() / "once.jpg", "p1", "s1", "2026-12-01T10:00:00.000Z"}));
  ASSERT_TRUE(ftp_stop_server(state()));
  recover_received_uploads(state());
  recover_received_uploads(state());  // a second opening while the first is at work
  ASSERT_TRUE(events_.wait_count("ftp:processing", 2));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_EQ(events_.count("ingest:duplicate"), 1u);
  EXPECT_TRUE(files_under(upload()).empty()) << ::testing::PrintToString(files_under(upload()));
}

// ---- hostile clients -----------------------------------------------------------------

std::int64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

// Sockets listening on the passive ports (IPv4, state 0A in /proc/net/tcp).
int listening_passive_ports() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, st;
    f >> slot >> local >> remote >> st;
    unsigned port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    if (st == "0A" && port >= 50000 && port <= 50100) ++n;
  }
  return n;
}

class FtpHostile : public FtpFixture {
 protected:
  static FtpServerOptions options() {
    FtpServerOptions o;
    o.passive_timeout = std::chrono::seconds(1);
    o.login_delay = std::chrono::milliseconds(150);
    // Long, so that no connection goes by its login time-out while a test
    // looks at what is still held.
    o.login_timeout = std::chrono::minutes(5);
    return o;
  }
  FtpHostile() : FtpFixture(options()) {}
  static json sources(int first, int count) {
    json out = json::array();
    for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
    return out;
  }
  json hoard(int count, const std::string& how, json stor = false) {
    return step("hoard", {{"count", count}, {"user", user()}, {"password", password()}, {"how", how}, {"stor", stor}});
  }
};

TEST_F(FtpHostile, PassivePortHoardersHoldNothingAndACameraIsServedAtOnce) {
  start();
  const auto before = rss_kib();
  // 300 clients one after another take a passive port (half of them ask for
  // an upload they never connect for) and vanish: each port goes with its
  // connection, so every one of them gets one of the 101.
  auto r = client(json::array({hoard(150, "close"), hoard(150, "close", true)}));
  ASSERT_EQ(r.size(), 2u) << r;
  EXPECT_EQ(r[0]["ok"]["ports"].size(), 150u) << r[0];
  EXPECT_EQ(r[1]["ok"]["ports"].size(), 150u) << r[1];
  ASSERT_TRUE(wait_until([] { return listening_passive_ports() == 0; }, std::chrono::seconds(5)));

  // Twelve that stay: eight from one address at most, the others are
  // refused; their ports go unused and are closed after the passive time-out.
  Background hoarder(*this, json::array({hoard(12, "keep"), step("sync", {{"name", "held"}}), step("unhoard")}));
  ASSERT_TRUE(reached("held"));
  EXPECT_EQ(listening_passive_ports(), 8);
  // Meanwhile a camera on another address is served at once.
  auto photo = jpeg("camera.jpg", "navy", 320, 240);
  auto t0 = std::chrono::steady_clock::now();
  auto cam = client(json::array({step("connect", {{"host", "192.0.2.10"}, {"source", "192.0.2.10"}}),
                                 step("login", {{"user", user()}, {"password", password()}}),
                                 step("stor", {{"local", photo}, {"remote", "IMG_1.JPG"}})}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ASSERT_EQ(cam.size(), 3u);
  EXPECT_EQ(cam[2]["ok"], "226 Transfer complete.") << cam;
  EXPECT_TRUE(wait_until([] { return listening_passive_ports() == 0; }, std::chrono::seconds(5)));
  release("held");
  auto held = hoarder.join();
  EXPECT_EQ(held[0]["ok"]["ports"].size(), 8u) << held[0];
  ASSERT_EQ(held[0]["ok"]["refused"].size(), 4u) << held[0];
  EXPECT_EQ(held[0]["ok"]["refused"][0], "421 Too many connections, try again later.");
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);
  EXPECT_LT(rss_kib() - before, 64 * 1024);
}

// A transfer command read just before the client went (its NOOP's answer
// still on the way) never waits for a data connection nobody will open:
// the connection's place and its passive port go at once, so a camera
// coming back again and again from one address is never refused.
TEST_F(FtpHostile, AConnectionGoneBeforeItsTransferFreesItsPlaceAtOnce) {
  start();
  auto r = client(json::array({hoard(24, "fin", "pipelined")}));
  ASSERT_EQ(r.size(), 1u) << r;
  EXPECT_EQ(r[0]["ok"]["ports"].size(), 24u) << r[0];
  EXPECT_EQ(r[0]["ok"]["refused"].size(), 0u) << r[0];
  EXPECT_TRUE(wait_until([] { return listening_passive_ports() == 0; }, std::chrono::milliseconds(500)));
}

TEST_F(FtpHostile, AborDuringAnUploadIsAnswered426Then226) {
  start();
  auto photo = jpeg("big.jpg", "teal", 1600, 1200);
  auto r = client(with(login_steps(), {step("stor_abort", {{"local", photo}, {"remote", "IMG_2.JPG"}, {"bytes", 4096}}),
                                       step("cmd", {{"line", "ABOR"}}), step("cmd", {{"line", "NOOP"}})}));
  ASSERT_EQ(r.size(), 5u) << r;
  EXPECT_EQ(r[2]["ok"], json::array({"426 Connection closed; transfer aborted.", "226 Abort successful."})) << r;
  EXPECT_EQ(r[3]["ok"], "225 No transfer to abort.");
  EXPECT_EQ(r[4]["ok"], "200 NOOP ok.");  // the connection goes on
  ASSERT_TRUE(events_.wait_count("ftp:upload-failed", 1));
  EXPECT_EQ(events_.count("ftp:processing"), 0u);
  auto p = ftp_pending_transfers(state());
  EXPECT_EQ(p.receiving + p.stalled + p.ingesting, 0u);
}

TEST_F(FtpHostile, FailedLoginsOfAnAddressAreAnsweredLaterAndLater) {
  start();
  auto wrong = [&](int conn) { return step("login", {{"conn", conn}, {"user", user()}, {"password", "nope"}}); };
  auto r = client(json::array({step("connect"), wrong(0), wrong(0), step("connect", {{"conn", 1}}), wrong(1),
                               step("login", {{"conn", 1}, {"user", user()}, {"password", password()}}),
                               step("connect", {{"conn", 2}}), wrong(2)}));
  ASSERT_EQ(r.size(), 8u) << r;
  EXPECT_TRUE(err_of(r[1]).starts_with("530")) << r;
  // 150 ms, then twice, then four times as long, across connections.
  EXPECT_GE(r[1]["t"].get<double>(), 0.14);
  EXPECT_GE(r[2]["t"].get<double>(), 0.29);
  EXPECT_GE(r[4]["t"].get<double>(), 0.59);
  EXPECT_TRUE(r[5].contains("ok")) << r[5];
  // A good login clears the address's count.
  EXPECT_GE(r[7]["t"].get<double>(), 0.14);
  EXPECT_LT(r[7]["t"].get<double>(), 0.29);
}

// 64 connections from 8 addresses that never log in (half of them gave a
// USER and no PASS): each address keeps its 4 latest, 32 in all, each newer
// one closing its own that waited longest. A camera from another address
// logs in and uploads while they are all still held; the one that made
// room for it is the one that had waited longest.
TEST_F(FtpHostile, ConnectionsThatNeverLogInNeverKeepACameraOut) {
  start();
  ostrel::testing::HeldConnections lurkers;
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(lurkers.open(state().port, "127.0.0." + std::to_string(2 + i % 8), i % 16 < 8 ? "" : "USER camera\r\n"));
  ASSERT_TRUE(wait_until([&] { return lurkers.still_open() == 32; }, std::chrono::seconds(30))) << lurkers.still_open();
  for (int a = 2; a < 10; ++a) EXPECT_EQ(lurkers.still_open_from("127.0.0." + std::to_string(a)), 4u);
  auto photo = jpeg("camera.jpg", "olive", 320, 240);
  auto cam = client(json::array({step("connect", {{"source", "127.0.0.20"}}),
                                 step("login", {{"user", user()}, {"password", password()}}),
                                 step("stor", {{"local", photo}, {"remote", "IMG_3.JPG"}})}));
  ASSERT_EQ(cam.size(), 3u);
  EXPECT_EQ(cam[1]["ok"], "230 Login successful.") << cam;
  EXPECT_EQ(cam[2]["ok"], "226 Transfer complete.") << cam;
  EXPECT_EQ(lurkers.still_open(), 31u);
  EXPECT_FALSE(lurkers.is_open(32));
  for (std::size_t i = 33; i < lurkers.size(); ++i) EXPECT_TRUE(lurkers.is_open(i)) << i;
  ASSERT_TRUE(events_.wait_count("ftp:processing", 1));
  ASSERT_TRUE(queue_idle());
  EXPECT_EQ(photos_in("s1"), 1);
}

// Logged-in clients keep their places: 64 cameras from 8 addresses fill the
// server. A ninth from one of those addresses is refused, and so is every
// connection from another address, which has not logged in; every camera
// still answers.
TEST_F(FtpHostile, LoggedInClientsKeepTheirPlaces) {
  start();
  Background cameras(*this, json::array({step("logins", {{"count", 64}, {"user", user()}, {"password", password()},
                                                         {"sources", sources(2, 8)}}),
                                         step("sync", {{"name", "full"}}), step("kept_noop")}));
  ASSERT_TRUE(reached("full"));
  auto ninth = client(json::array({step("connect", {{"source", "127.0.0.2"}})}));
  EXPECT_TRUE(err_of(ninth[0]).starts_with("421 Too many connections")) << ninth;
  ostrel::testing::HeldConnections late;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(late.open(state().port, "127.0.0.30"));
  for (std::size_t i = 0; i < late.size(); ++i) {
    ASSERT_TRUE(late.wait_closed(i, std::chrono::seconds(30))) << i;
    EXPECT_TRUE(late.received(i).starts_with("421 Too many connections")) << late.received(i);
  }
  release("full");
  auto r = cameras.join();
  ASSERT_EQ(r.size(), 3u) << r;
  EXPECT_EQ(r[0]["ok"]["logged_in"], 64) << r[0];
  EXPECT_EQ(r[2]["ok"], 64);
}

// ---- options the program fixes ----------------------------------------------------

class FtpQuickLogin : public FtpFixture {
 protected:
  static FtpServerOptions options() {
    FtpServerOptions o;
    o.login_timeout = std::chrono::seconds(1);
    return o;
  }
  FtpQuickLogin() : FtpFixture(options()) {}
};

// A connection that does not log in within its time is closed, having
// given a USER or not; a camera logged in for longer than that keeps its
// connection.
TEST_F(FtpQuickLogin, AConnectionThatDoesNotLogInInTimeIsClosed) {
  start();
  Background camera(*this, with(login_steps(), {step("sync", {{"name", "in"}}), step("cmd", {{"line", "NOOP"}})}));
  ASSERT_TRUE(reached("in"));
  ostrel::testing::HeldConnections lurkers;
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(lurkers.open(state().port, "127.0.0.2"));
  ASSERT_TRUE(lurkers.open(state().port, "127.0.0.2", "USER camera\r\n"));
  for (std::size_t i = 0; i < lurkers.size(); ++i) {
    ASSERT_TRUE(lurkers.wait_closed(i, std::chrono::seconds(30))) << i;
    EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(1));
  }
  EXPECT_NE(lurkers.received(1).find("331 "), std::string::npos) << lurkers.received(1);
  release("in");
  auto r = camera.join();
  ASSERT_EQ(r.size(), 4u) << r;
  EXPECT_EQ(r[3]["ok"], "200 NOOP ok.") << r;
}

class FtpQuickIdle : public FtpFixture {
 protected:
  static FtpServerOptions options() {
    FtpServerOptions o;
    o.idle_timeout = std::chrono::milliseconds(300);
    return o;
  }
  FtpQuickIdle() : FtpFixture(options()) {}
};

TEST_F(FtpQuickIdle, AnIdleControlConnectionIsClosed) {
  start();
  Background camera(*this, with(login_steps(), {step("sync", {{"name", "idle"}}), step("cmd", {{"line", "NOOP"}})}));
  ASSERT_TRUE(reached("idle"));
  ASSERT_TRUE(events_.wait_count("ftp:disconnected", 1));  // closed by the server
  release("idle");
  auto r = camera.join();
  EXPECT_TRUE(r[3].contains("err")) << r;
}

class FtpInjectedClock : public FtpFixture {
 protected:
  static inline std::atomic<std::uint64_t> now{10'000'000};
  static FtpServerOptions options() {
    FtpServerOptions o;
    o.clock = [] { return now.load(); };
    return o;
  }
  FtpInjectedClock() : FtpFixture(options()) {}
};

TEST_F(FtpInjectedClock, StartCleansUnlessPhotosAreOnTheirWay) {
  fs::create_directories(upload());
  write_bytes(upload() / "left.jpg", "x");
  {
    auto receiving = state().transfers->begin();
    start();
    EXPECT_TRUE(fs::exists(upload() / "left.jpg"));  // an upload on its way: not cleaned
    ASSERT_TRUE(ftp_stop_server(state()));
    now += 30'000;  // now stalled: it does not keep the folder
    EXPECT_EQ(to_json(ftp_pending_transfers(state())).dump(), R"({"receiving":0,"stalled":1,"ingesting":0})");
    start();
    EXPECT_FALSE(fs::exists(upload() / "left.jpg"));
    ASSERT_TRUE(ftp_stop_server(state()));
  }
  write_bytes(upload() / "left.jpg", "x");
  state().transfers->add_ingesting();
  start();
  EXPECT_TRUE(fs::exists(upload() / "left.jpg"));
  state().transfers->sub_ingesting();
}

}  // namespace
}  // namespace ostrel::capture::testing
