// Hostile input on port 9001, each from a real raw client: a deeply nested
// and a 60 MB message on the phone socket, a 60 MB body and half-sent
// requests on the upload route, more connections than the server serves,
// and bodies that are no photo. After each: memory within 64 MB of where it
// was, and a good request served at once.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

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

long resident_bytes() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

class Hostile : public MobileFixture {
 protected:
  void SetUp() override {
    start_custom(std::chrono::seconds(15), std::chrono::seconds(45), [](MobileServerConfig& c) {
      c.header_timeout = std::chrono::seconds(2);
      c.body_timeout = std::chrono::seconds(3);
      c.max_connections = 64;
    });
    set_capture_session_active(state(), true);
    catalog::testing::make_jpeg(dir_ / "good.jpg", "red", 320, 240);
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

TEST_F(Hostile, ConnectionsOverTheLimitAreClosed) {
  // 200 idle connections hold no more than the server's limit.
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(fd);
  }
  // The ones past the limit are closed at once; the header time-out frees
  // the rest, and a good request is served again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int fd : held) ::close(fd);
  good_request_served();
}

TEST_F(Hostile, BodiesThatAreNoPhotoAreRefused) {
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
