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
  // The capture session on, and a phone of it identified from 127.0.0.1
  // (the address curl and the raw clients send from).
  void capture_on() {
    set_capture_session_active(state(), true);
    identified_phone();
  }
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

// Only a phone of the capture session puts photos into it: an upload is
// taken from an address that has a phone's socket open on "/ws", accepted
// in the current capture session. Every other client is refused before its
// body, in French, and nothing is stored or announced: hosts that never
// identified (curl, a raw client, with pairing allowed or locked), a phone
// whose identification was refused, one that identified and went, one
// accepted in the previous capture session. The phone's own uploads, and
// those of its address, are stored.
TEST_F(Server, OnlyPhonesOfTheCaptureSessionUpload) {
  set_capture_session_active(state(), true);
  identified_phone("127.0.0.2", "ph-1");
  catalog::testing::make_jpeg(dir_ / "a.jpg", "red", 64, 48);
  const std::string photo = (dir_ / "a.jpg").string();
  const std::string form = "-F 'photo=@" + photo + "' ";
  const json refused = {{"success", false}, {"error", std::string(kUploadNotIdentified)}};
  auto steps = [&](const std::string& id, bool accepted, json then) {
    json s = {{{"op", "connect"}},
              {{"op", "recv"}},
              {{"op", "identify"}, {"deviceId", id}, {"deviceName", id}, {"model", "P8"}, {"os", "Android 15"}}};
    if (accepted) s.push_back({{"op", "recv"}});
    else s.push_back({{"op", "closed"}});
    for (auto& step : then) s.push_back(step);
    return s;
  };
  const json upload = {{"op", "upload"}, {"file", photo}};
  struct Case {
    std::string what;
    std::function<void()> before;
    std::function<json()> send;  // {"status", "body"} of the upload
    unsigned status;
  };
  auto by_curl = [&](const std::string& from) {
    return [&, from] {
      auto r = curl("--interface " + from + " " + form + base() + "/upload");
      return json{{"status", r["status"]}, {"body", json::parse(r["body"].get<std::string>())}};
    };
  };
  auto by_phone = [&](const std::string& from, json script) {
    return [&, from, script] {
      auto r = phone(script, from);
      return r.empty() ? json::object() : json{{"status", r.back()["status"]}, {"body", r.back()["body"]}};
    };
  };
  std::vector<Case> cases = {
      {"the phone itself", [] {}, by_phone("127.0.0.2", json::array({upload})), 200},
      {"another client of the phone's address", [] {}, by_curl("127.0.0.2"), 200},
      {"a host that never identified, pairing allowed", [&] { set_pairing_allowed(state(), true); },
       by_curl("127.0.0.3"), 403},
      {"a raw client that never identified",
       [] {},
       [&] {
         auto r = raw("--source 127.0.0.4 exact 5000");
         return r["responses"].empty()
                    ? json::object()
                    : json{{"status", r["responses"][0]["status"]},
                           {"body", json::parse(r["responses"][0]["body"].get<std::string>())}};
       },
       403},
      {"a phone that identified and went",
       [&] {
         const auto gone = events_.count("mobile:disconnected");
         phone(steps("ph-5", true, {{{"op", "close"}}}), "127.0.0.5");
         EXPECT_TRUE(events_.wait_count("mobile:disconnected", gone + 1));
       },
       by_curl("127.0.0.5"), 403},
      {"a host that never identified, pairing locked", [&] { set_pairing_allowed(state(), false); },
       by_curl("127.0.0.3"), 403},
      {"a phone whose identification was refused", [] {}, by_phone("127.0.0.6", steps("ph-6", false, {upload})), 403},
      {"the phone, accepted in the previous capture session",
       [&] {
         set_capture_session_active(state(), false);
         set_capture_session_active(state(), true);
       },
       by_curl("127.0.0.2"), 403},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto starts = events_.count("mobile:upload-start");
    auto r = c.send();
    EXPECT_EQ(r["status"], c.status) << r;
    if (c.status == 200) {
      ++stored;
      EXPECT_EQ(r["body"]["success"], true) << r;
    } else {
      EXPECT_EQ(r["body"], refused) << r;
      EXPECT_EQ(events_.count("mobile:upload-start"), starts);
    }
    EXPECT_EQ(stored_files().size(), stored);
  }
  EXPECT_EQ(events_.count("mobile:photo"), 2u);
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
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  write_bytes(dir_ / "a.jpg", kJpegHead + " a \xff\xd9");
  // The phone uploads, then goes before the front end reports.
  auto r = phone({{{"op", "connect"}},
                  {{"op", "recv"}},
                  {{"op", "identify"}, {"deviceId", "ph-1"}, {"deviceName", "P"}, {"model", "P8"}, {"os", "Android 15"}},
                  {{"op", "recv"}},
                  {{"op", "upload"}, {"file", (dir_ / "a.jpg").string()}},
                  {{"op", "close"}}});
  ASSERT_EQ(r.size(), 6u) << r;
  ASSERT_EQ(r[4]["status"], 200) << r;
  std::string name = r[4]["body"]["data"]["filename"];
  ASSERT_TRUE(events_.wait_count("mobile:disconnected", 1));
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
