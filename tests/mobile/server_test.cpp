// The port-9001 server's HTTP side driven by curl and raw python3 sockets:
// routes, CORS, the body limit, and uploads stored byte for byte.
#include <fstream>
#include <regex>

#include "core/base64.h"
#include "mobile/mobile_test_support.h"
#include "mobile/mobile.h"
#include "mobile/upload.h"

namespace ostrel::mobile::testing {
namespace {

namespace fs = std::filesystem;
using catalog::testing::q;
using catalog::testing::sh;
using catalog::testing::read_bytes;
using catalog::testing::write_bytes;

// The first bytes of a JPEG up to its frame header (16 x 16): what the
// route reads of a photo before it answers.
const std::string kJpegHead("\xff\xd8\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 21);

class Server : public MobileFixture {
 protected:
  void SetUp() override { start_server(); }
  void capture_on() { set_capture_session_active(state(), true); }
  // The one file in mobile_uploads.
  fs::path only_file() {
    auto files = stored_files();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files.front();
  }
};

const std::regex kStamp(R"(\d{8}_\d{6}_\d{3}_)");

TEST_F(Server, HealthStatusAndRouteTable) {
  auto health = curl(base() + "/health");
  EXPECT_EQ(health["status"], 200);
  EXPECT_EQ(health["body"], R"({"success":true})");
  EXPECT_EQ(health["headers"]["access-control-allow-origin"], "*");
  EXPECT_EQ(health["headers"]["content-type"], "application/json");

  auto status = curl(base() + "/status");
  EXPECT_EQ(status["status"], 200);
  EXPECT_EQ(status["body"], R"({"success":true,"data":{"isConnected":false}})");

  EXPECT_EQ(curl("-X POST " + base() + "/health")["status"], 405);
  EXPECT_EQ(curl(base() + "/upload")["status"], 405);
  EXPECT_EQ(curl(base() + "/nowhere")["status"], 404);
  // No viewer routes installed: their paths do not exist.
  EXPECT_EQ(curl(base() + "/remote/ws")["status"], 404);
  EXPECT_EQ(curl(base() + "/remote/photo/abc")["status"], 404);

  // A preflight is answered by the CORS layer, whatever the origin.
  auto pre = curl("-X OPTIONS -H 'Origin: http://phone.example' -H 'Access-Control-Request-Method: POST' "
                  "-H 'Access-Control-Request-Headers: content-type' " +
                  base() + "/upload");
  EXPECT_EQ(pre["status"], 200);
  EXPECT_EQ(pre["headers"]["access-control-allow-origin"], "*");
  EXPECT_EQ(pre["headers"]["access-control-allow-methods"], "*");
  EXPECT_EQ(pre["headers"]["access-control-allow-headers"], "*");
  // A GET of "/ws" that is no upgrade is refused.
  EXPECT_EQ(curl(base() + "/ws")["status"], 400);
}

TEST_F(Server, UploadRefusedWithoutCaptureSession) {
  write_bytes(dir_ / "a.jpg", "\xff\xd8 jpeg \xff\xd9");
  auto r = curl("-F 'photo=@" + (dir_ / "a.jpg").string() + "' " + base() + "/upload");
  EXPECT_EQ(r["status"], 409);
  EXPECT_EQ(r["body"], R"({"success":false,"error":"Aucune session de capture en cours sur ce poste"})");
  EXPECT_EQ(r["headers"]["access-control-allow-origin"], "*");
  EXPECT_EQ(events_.count("mobile:upload-start"), 0u);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(Server, UploadsStoredByteForByte) {
  capture_on();
  catalog::testing::make_jpeg(dir_ / "real.jpg", "red", 640, 480);
  std::string jpeg = read_bytes(dir_ / "real.jpg");
  struct Case {
    std::string args;      // curl arguments before the URL
    std::string suffix;    // the stored name after the time stamp
    std::string content;   // what must be stored
  };
  // The JPEG in Base64; a HEIF made from it.
  write_bytes(dir_ / "b64.txt", base64_encode(jpeg));
  sh("heif-enc -q 80 " + q(dir_ / "real.jpg") + " -o " + q(dir_ / "real.heic") + " >/dev/null");
  const std::string heif = read_bytes(dir_ / "real.heic");
  std::vector<Case> cases = {
      {"--data-binary @" + q(dir_ / "real.jpg") + " -H 'Content-Type: image/jpeg'", "photo.jpg", jpeg},
      {"-F 'photo=@" + (dir_ / "real.heic").string() + ";filename=IMG 1234.HEIC'", "IMG1234.HEIC", heif},
      {"-F 'photo=@" + (dir_ / "real.jpg").string() + ";filename=../../etc/passwd'", "photo.jpg", jpeg},
      {"-F 'photo=@" + (dir_ / "real.jpg").string() + ";filename=..hidden.jpg'", "hidden.jpg", jpeg},
      {"-F 'photo=@" + (dir_ / "b64.txt").string() + ";filename=x.jpeg'", "x.jpeg", jpeg},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    for (const auto& f : stored_files()) fs::remove(f);
    auto r = curl(c.args + " " + base() + "/upload");
    ASSERT_EQ(r["status"], 200) << c.args << " " << r["body"];
    auto body = json::parse(r["body"].get<std::string>());
    std::string name = body["data"]["filename"];
    EXPECT_TRUE(std::regex_search(name, kStamp)) << name;
    EXPECT_EQ(name.substr(20), c.suffix) << c.args;
    EXPECT_EQ(body["data"]["size"], c.content.size());
    fs::path stored = only_file();
    EXPECT_EQ(stored.filename().string(), name);
    EXPECT_EQ(read_bytes(stored), c.content) << c.args;
    ++n;
    ASSERT_TRUE(events_.wait_count("mobile:photo", n));
    auto photo = events_.named("mobile:photo").back();
    EXPECT_EQ(photo["filename"], name);
    EXPECT_EQ(photo["path"], stored.string());
    EXPECT_EQ(photo["size"], c.content.size());
    EXPECT_TRUE(in_flight().contains(name));
  }
  EXPECT_EQ(events_.count("mobile:upload-start"), n);
}

TEST_F(Server, EmptyDataIsRefused) {
  capture_on();
  write_bytes(dir_ / "empty.jpg", "");
  auto r = curl("-F 'photo=@" + (dir_ / "empty.jpg").string() + "' " + base() + "/upload");
  EXPECT_EQ(r["status"], 400);
  EXPECT_EQ(r["body"], R"({"success":false,"error":"Données vides reçues"})");
  EXPECT_EQ(events_.count("mobile:upload-start"), 1u);
  EXPECT_TRUE(stored_files().empty());
}

TEST_F(Server, BodyLimit) {
  capture_on();
  // Declared one byte over: 413 before the route runs.
  auto over = raw("declare 52428801");
  ASSERT_EQ(over["responses"].size(), 1u);
  EXPECT_EQ(over["responses"][0]["status"], 413);
  EXPECT_EQ(over["responses"][0]["headers"]["access-control-allow-origin"], "*");
  EXPECT_EQ(events_.count("mobile:upload-start"), 0u);
  EXPECT_TRUE(stored_files().empty());

  // Exactly the limit: stored whole.
  auto exact = raw("exact 52428800");
  ASSERT_EQ(exact["responses"].size(), 1u);
  EXPECT_EQ(exact["responses"][0]["status"], 200) << exact["responses"][0]["body"];
  ASSERT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(fs::file_size(stored_files()[0]), 52428800u);
}

TEST_F(Server, LyingAndChunkedBodiesOverTheLimit) {
  capture_on();
  // Chunked past the limit: the body read fails, nothing is written.
  auto chunked = raw("chunked 60000000");
  ASSERT_GE(chunked["responses"].size(), 1u) << chunked;
  EXPECT_EQ(chunked["responses"][0]["status"], 400);
  EXPECT_EQ(chunked["responses"][0]["body"],
            R"({"success":false,"error":"Erreur lecture body: body limit exceeded"})");
  EXPECT_TRUE(stored_files().empty());

  // A declared length the body never reaches: refused, nothing written.
  auto short_body = raw("short 1000 500");
  ASSERT_EQ(short_body["responses"].size(), 1u) << short_body;
  EXPECT_EQ(short_body["responses"][0]["status"], 400);
  EXPECT_EQ(short_body["responses"][0]["body"], R"({"success":false,"error":"Erreur lecture body: partial message"})");
  EXPECT_TRUE(stored_files().empty());

  // A body longer than it declares: the declared bytes are the photo, what
  // follows is no request (400) and the connection ends; nothing else is stored.
  auto lying = raw("lying 1000 3000000");
  ASSERT_GE(lying["responses"].size(), 1u) << lying;
  EXPECT_EQ(lying["responses"][0]["status"], 200);
  if (lying["responses"].size() > 1) {
    EXPECT_EQ(lying["responses"][1]["status"], 400);
  }
  EXPECT_TRUE(lying["closed"]);
  ASSERT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(fs::file_size(stored_files()[0]), 1000u);
  EXPECT_TRUE(in_flight().size() == 1);
}

TEST_F(Server, ConcurrentUploadsOfOneNameAllKept) {
  capture_on();
  std::vector<std::thread> threads;
  constexpr int kPhones = 8;
  for (int i = 0; i < kPhones; ++i) {
    write_bytes(dir_ / ("p" + std::to_string(i)), kJpegHead + " photo " + std::to_string(i) + " \xff\xd9");
    threads.emplace_back([this, i] {
      auto r = curl("-F 'photo=@" + (dir_ / ("p" + std::to_string(i))).string() + ";filename=IMG.jpg' " + base() +
                    "/upload");
      EXPECT_EQ(r["status"], 200);
    });
  }
  for (auto& t : threads) t.join();
  auto files = stored_files();
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kPhones));
  std::set<std::string> contents;
  for (const auto& f : files) contents.insert(read_bytes(f));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kPhones));
  std::set<std::string> names;
  for (const auto& e : events_.named("mobile:photo")) names.insert(e["filename"]);
  std::set<std::string> on_disk;
  for (const auto& f : files) on_disk.insert(f.filename().string());
  EXPECT_EQ(names, on_disk);  // every event names the file really stored
  EXPECT_EQ(in_flight(), on_disk);
}

TEST_F(Server, NotifyWithoutPhoneStillReleasesTheName) {
  capture_on();
  write_bytes(dir_ / "a.jpg", kJpegHead + " a \xff\xd9");
  auto r = curl("-F 'photo=@" + (dir_ / "a.jpg").string() + "' " + base() + "/upload");
  ASSERT_EQ(r["status"], 200);
  std::string name = json::parse(r["body"].get<std::string>())["data"]["filename"];
  EXPECT_EQ(in_flight(), std::set<std::string>{name});
  auto n = notify_mobile_photo_status(state(), name, true, std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Aucun mobile connecté");
  EXPECT_TRUE(in_flight().empty());
}

TEST_F(Server, PortTakenStillRegistersState) {
  // A second start-up on the same port: the bind fails, the state stays.
  catalog::testing::LogCapture logs;
  App other(catalog::testing::app_folders_in(dir_ / "other"));
  start_mobile_server(other);
  EXPECT_TRUE(other.state().try_get<ServerState>());
  EXPECT_TRUE(logs.contains("[MobileServer] Serveur HTTP+WebSocket démarré sur 0.0.0.0:9001"));
  EXPECT_TRUE(logs.contains("[Setup] Erreur serveur WebSocket: Impossible de bind sur 0.0.0.0:9001: "));
  shut_down_mobile_server(other);
}

}  // namespace
}  // namespace ostrel::mobile::testing
