// Hostile input on port 9001, each from a real raw client: a deeply nested
// and a 60 MB message on the phone socket, a 60 MB body and half-sent
// requests on the upload route, more connections than the server serves
// (from one host and from several), stalled and slow bodies, and bodies
// that are no photo. After each: memory within 64 MB of where it was, and a
// good request served, while the hostile connections are still held.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "catalog/held_connections.h"
#include "mobile/mobile_test_support.h"
#include "mobile/upload.h"

namespace ostrel::mobile::testing {
namespace {

namespace fs = std::filesystem;
using catalog::testing::q;
using catalog::testing::sh;
using catalog::testing::read_bytes;
using catalog::testing::write_bytes;

constexpr long kMemoryBound = 64L << 20;
// Only for reporting a failure: what a test waits for comes long before.
constexpr auto kReport = std::chrono::seconds(30);

long resident_bytes() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

class Hostile : public MobileFixture {
 protected:
  void SetUp() override { catalog::testing::make_jpeg(dir_ / "good.jpg", "red", 320, 240); }
  // Short times, unless `more` changes them.
  void serve(const std::function<void(MobileServerConfig&)>& more = {}) {
    start_custom(std::chrono::seconds(15), std::chrono::seconds(45), [&](MobileServerConfig& c) {
      c.header_timeout = std::chrono::seconds(2);
      c.body_idle_timeout = std::chrono::seconds(3);
      c.max_connections = 64;
      if (more) more(c);
    });
    set_capture_session_active(state(), true);
  }
  // A phone's upload from 127.0.0.1: its status.
  int upload_status() {
    auto r = curl("-F 'photo=@" + (dir_ / "good.jpg").string() + "' " + base() + "/upload");
    return r["status"].get<int>();
  }
  // A good upload answers at once (the server is not held up).
  void good_request_served() {
    auto start = std::chrono::steady_clock::now();
    auto r = curl("-F 'photo=@" + (dir_ / "good.jpg").string() + "' " + base() + "/upload");
    EXPECT_EQ(r["status"], 200) << r["body"];
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
};

TEST_F(Hostile, PhoneSocketMessagesBoundedBeforeParsing) {
  serve();
  good_request_served();
  const long before = resident_bytes();
  struct Case {
    const char* kind;
    long size;
  };
  for (const Case& c : {Case{"nested", 40'000}, Case{"nested", 200'000}, Case{"big", 60'000'000}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
    auto r = raw(std::string("ws_hostile ") + c.kind + " " + std::to_string(c.size));
    EXPECT_EQ(r["upgrade"], "HTTP/1.1 101 Switching Protocols");
    // Refused as an invalid message is: logged, and the socket still answers.
    EXPECT_TRUE(r["status_reply"]) << r.dump().substr(0, 2000);
    EXPECT_LT(resident_bytes() - before, kMemoryBound);
    good_request_served();
  }
}

TEST_F(Hostile, UploadRouteBoundsSizeAndTime) {
  serve();
  good_request_served();
  const long before = resident_bytes();
  // 60 MB declared: refused before a byte of it is read.
  auto big = raw("declare 60000000");
  ASSERT_EQ(big["responses"].size(), 1u) << big;
  EXPECT_EQ(big["responses"][0]["status"], 413);
  // 60 MB chunked: read up to the limit, then refused.
  auto chunked = raw("chunked 60000000");
  ASSERT_GE(chunked["responses"].size(), 1u) << chunked;
  EXPECT_EQ(chunked["responses"][0]["status"], 400);
  EXPECT_LT(resident_bytes() - before, kMemoryBound);
  good_request_served();

  // Half-sent requests are dropped when their time is up, not held.
  auto head = raw("half_head");
  EXPECT_TRUE(head["closed"]);
  EXPECT_LT(head["seconds"].get<double>(), 10.0);
  auto body = raw("half_body 100000 1000");
  EXPECT_TRUE(body["closed"]);
  EXPECT_LT(body["seconds"].get<double>(), 10.0);
  good_request_served();
}

TEST_F(Hostile, IdleConnectionsOfOneHostHoldItsShareOnly) {
  serve();
  // 200 connections from one host that send nothing: its 16 latest are
  // held, each newer one closing its own that waited longest, and a phone
  // is served meanwhile.
  ostrel::testing::HeldConnections idle;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(idle.open(port(), "127.0.0.2"));
  ASSERT_TRUE(catalog::testing::wait_until([&] { return idle.still_open() == 16; }, kReport)) << idle.still_open();
  EXPECT_TRUE(idle.is_open(199));
  EXPECT_EQ(upload_status(), 200);
  EXPECT_EQ(idle.still_open(), 16u);
  // Then the header time-out frees the rest.
  ASSERT_TRUE(catalog::testing::wait_until([&] { return idle.still_open() == 0; }, kReport));
  good_request_served();
}

// 256 connections from 8 hosts that send "GET /health HTTP/1.1", a Host
// line and never the end of the header: they hold the share of connections
// waiting for a header, 16 per host, and a phone uploads while they are all
// still held (the header time-out is long here, so none goes by its time
// while the test looks); the one that made room had waited longest.
TEST_F(Hostile, HalfSentHeadersNeverKeepAPhoneOut) {
  serve([](MobileServerConfig& c) {
    c.header_timeout = std::chrono::minutes(5);
    c.max_connections = MobileServerConfig{}.max_connections;
  });
  ostrel::testing::HeldConnections lurkers;
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(lurkers.open(port(), "127.0.0." + std::to_string(2 + i % 8), "GET /health HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(catalog::testing::wait_until([&] { return lurkers.still_open() == 128; }, kReport)) << lurkers.still_open();
  for (int host = 2; host < 10; ++host) EXPECT_EQ(lurkers.still_open_from("127.0.0." + std::to_string(host)), 16u);
  EXPECT_EQ(upload_status(), 200);
  EXPECT_EQ(lurkers.still_open(), 127u);
    EXPECT_EQ(stored_files().size(), 1u);
}

// One host that starts 40 uploads and never sends their bodies holds its
// share of the server, 32 connections, and no more: the others are closed
// at once. A phone on another address is served while they are held.
TEST_F(Hostile, StalledUploadsOfOneHostHoldItsShareOnly) {
  serve([](MobileServerConfig& c) {
    c.body_idle_timeout = std::chrono::minutes(5);
    c.max_connections = MobileServerConfig{}.max_connections;
  });
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nExpect: 100-continue\r\n"
      "Content-Length: 100000\r\n\r\n";
  ostrel::testing::HeldConnections uploads;
  for (std::size_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(uploads.open(port(), "127.0.0.2", head));
    // "100 Continue" once its header is in: its place is kept. The ones
    // past the host's share are closed instead.
    ASSERT_TRUE(catalog::testing::wait_until([&] { return uploads.received(i).starts_with("HTTP/1.1 100") || !uploads.is_open(i); }, kReport));
    ASSERT_TRUE(uploads.send(i, std::string("\xff\xd8\xff\xe0\x00", 5)) || i >= 32);
  }
  EXPECT_EQ(uploads.still_open(), 32u);
  for (std::size_t i = 32; i < 40; ++i) EXPECT_EQ(uploads.received(i), "") << i;
  EXPECT_EQ(upload_status(), 200);
  EXPECT_EQ(uploads.still_open(), 32u);
}

// A body is bounded by its silence, not its whole time: one that announces
// 100,000 bytes and sends 5 goes after the idle time (not before); a photo
// that comes in ten pieces a quarter of a second apart, longer in all than
// the idle time, is stored whole.
TEST_F(Hostile, AStalledBodyGoesASlowOneGoesOn) {
  serve([](MobileServerConfig& c) { c.body_idle_timeout = std::chrono::milliseconds(1500); });
  auto stalled = raw("half_body 100000 5");
  EXPECT_TRUE(stalled["closed"]) << stalled;
  EXPECT_GE(stalled["seconds"].get<double>(), 1.5);
  EXPECT_LT(stalled["seconds"].get<double>(), 60.0);
  auto slow = raw("trickle " + q(dir_ / "good.jpg") + " 10 250");
  EXPECT_GT(slow["seconds"].get<double>(), 1.5) << slow;
  ASSERT_EQ(slow["responses"].size(), 1u) << slow;
  EXPECT_EQ(slow["responses"][0]["status"], 200) << slow;
  auto stored = stored_files();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(read_bytes(stored[0]), read_bytes(dir_ / "good.jpg"));
}

TEST_F(Hostile, BodiesThatAreNoPhotoAreRefused) {
  serve();
  struct Case {
    std::string content;
    std::string name;
    unsigned status;
    std::string answer;  // 200: stored name after the time stamp; else the error, or its start
  };
  std::string jpeg = read_bytes(dir_ / "good.jpg");
  sh("heif-enc -q 80 " + q(dir_ / "good.jpg") + " -o " + q(dir_ / "good.heic") + " >/dev/null");
  std::string heic = read_bytes(dir_ / "good.heic");
  // A PNG whose header announces 30000 x 30000 (a decompression bomb).
  std::string bomb("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x75\x30\x08\x02\0\0\0\0\0\0\0", 33);
  const std::string not_a_photo(kNotAPhoto);
  std::vector<Case> cases = {
      {"<html>not a photo</html>", "a.jpg", 415, not_a_photo},
      {"abc", "y.dng", 415, not_a_photo},  // not canonical Base64: the bytes as they are, no photo
      {std::string("\x89PNX\r\n", 6), "b.png", 415, not_a_photo},
      {"GIF89a....", "c.jpg", 415, not_a_photo},
      // The right first bytes, then no image the import could read.
      {std::string("\0\0\0\x18" "ftypisom", 12) + "xxxx", "d.heic", 415, "Erreur image: « "},
      {jpeg.substr(0, 10), "h.jpg", 415, "Erreur image: « "},
      {bomb, "i.png", 415, "Erreur image: Image trop grande : 30000 × 30000 pixels"},
      {jpeg, "e.jpg", 200, "e.jpg"},
      // A true image under another kind's extension keeps its stem.
      {jpeg, "f.png", 200, "f.jpg"},
      {heic, "photo.jpg", 200, "photo.heic"},
      {std::string("II*\0", 4) + "dng", "g.dng", 200, "g.dng"},  // RAW files are left to the RAW decoder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : stored_files()) fs::remove(f);
    write_bytes(dir_ / "body", c.content);
    auto r = curl("-F 'photo=@" + (dir_ / "body").string() + ";filename=" + c.name + "' " + base() + "/upload");
    EXPECT_EQ(r["status"], c.status) << r["body"];
    if (c.status != 200) {
      auto body = json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["success"], false);
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(c.answer)) << r["body"];
      EXPECT_TRUE(stored_files().empty());
    } else {
      auto body = json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["data"]["filename"].get<std::string>().substr(20), c.answer);
    }
  }
}

}  // namespace
}  // namespace ostrel::mobile::testing
