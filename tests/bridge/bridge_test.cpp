// The practice-software bridge over a real temporary catalog: the bridge
// file, every status of the routes with curl as practice software, listings
// and thumbnails decoded back, exports checked with exiftool, the sent
// record, the Romexis hand-over through the Romexis script, and the
// scenario mirror on real folders.
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include "bridge/bridge.h"
#include "catalog/app_test_support.h"
#include "catalog/catalog_state.h"
#include "catalog/catalog_test_support.h"
#include "catalog/held_connections.h"
#include "catalog/thumbnail_regen.h"
#include "core/log.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "lib/managed_states.h"
#include "settings/vdds_settings.h"

namespace ostrel::bridge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using catalog::testing::q;
using catalog::testing::run_shell;
using catalog::testing::sh;
using catalog::testing::TempDir;

struct Http {
  int status = 0;
  std::string body;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : app_(catalog::testing::app_folders_in(dir_.path())) {
    app_.set_event_sink(events_.sink());
    catalog_ = &app_.state().manage_new<CatalogState>();
    app_.state().manage_new<CaptureGuideState>();
    app_.state().manage_new<ScenarioMirrorState>();
    fs::create_directories(dir_ / "files");
  }
  ~BridgeTest() override {
    if (server_) server_->stop();
    app_.runtime().shutdown();
    app_.set_event_sink({});
  }

  void open_catalog() {
    ASSERT_TRUE(catalog::testing::open_new_catalog(*catalog_, dir_ / "catalog"));
    exec("INSERT INTO patients (id, nom, prenom, date_naissance, external_system, external_id) VALUES "
         "('p1', 'Dupont', 'Marie', '1980-05-04', 'pvs', '42'), ('p2', 'Martin', 'Luc', NULL, 'manual', '42')");
    exec("INSERT INTO sessions (id, patient_id, title, captured_at, created_at) VALUES "
         "('s1', 'p1', 'Bilan', '2025-01-10', '2025-01-10 09:00:00'), "
         "('s2', 'p1', 'Contrôle', '2025-03-02', '2025-03-02 09:00:00')");
  }
  void start() {
    auto s = start_server(app_);
    ASSERT_TRUE(s) << s.error();
    server_ = *s;
  }

  void exec(const std::string& sql) {
    auto open = lock_open_catalog(*catalog_);
    ASSERT_TRUE(open);
    auto r = open->db().execute(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  std::string text(const std::string& sql) {
    auto open = lock_open_catalog(*catalog_);
    auto r = open->db().query_optional<std::optional<std::string>>(sql);
    if (!r || !*r || !**r) return "<null>";
    return ***r;
  }

  // A JPEG with camera EXIF and a GPS position.
  fs::path jpeg(const std::string& name, const std::string& color, int w, int h) {
    fs::path p = dir_ / "files" / name;
    catalog::testing::make_jpeg(p, color, w, h);
    sh("exiftool -q -overwrite_original -Make=Nikon -Model=D850 -DateTimeOriginal='2025:01:10 09:30:00' "
       "-GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.35 -GPSLongitudeRef=E " + q(p));
    return p;
  }
  // Imports files into a session through the import entry; answers the ids.
  std::vector<std::string> import(const std::vector<fs::path>& files, const std::string& session,
                                  const std::string& patient = "p1") {
    ingest::ImportRequest req;
    for (const auto& f : files) req.paths.push_back(f.string());
    req.patient_id = patient;
    req.session_id = session;
    req.acquisition_method = "import";
    auto done = ingest::import_files(req, ingest::import_context(app_, *catalog_));
    EXPECT_TRUE(done) << done.error();
    std::vector<std::string> ids;
    if (done)
      for (const auto& d : *done) ids.push_back(d.id);
    EXPECT_EQ(ids.size(), files.size());
    return ids;
  }

  // curl as practice software. `headers` are raw "Name: value" lines.
  Http curl(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
            const std::optional<std::string>& body = std::nullopt) {
    static int n = 0;
    fs::path out = dir_ / ("body" + std::to_string(++n));
    std::string cmd = "curl -s -g -o " + q(out) + " -w '%{http_code}' -X " + method;
    for (const auto& h : headers) cmd += " -H " + q(h);
    if (body) {
      fs::path in = dir_ / ("req" + std::to_string(n));
      catalog::testing::write_bytes(in, *body);
      cmd += " --data-binary @" + q(in);
    }
    cmd += " " + q("http://127.0.0.1:" + std::to_string(server_->port()) + path);
    std::string status;
    run_shell(cmd, &status);
    Http r;
    r.status = std::atoi(status.c_str());
    r.body = catalog::testing::read_bytes(out);
    return r;
  }
  std::string token_header() const { return "x-ostrel-token: " + server_->token(); }
  // An export request whose header shows the token and asks for
  // "100 Continue", and whose body of `length` bytes never comes.
  std::string stalled_export(std::size_t length) const {
    return "POST /vdds/export HTTP/1.1\r\nHost: x\r\n" + token_header() +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  Http get(const std::string& path) { return curl("GET", path, {token_header()}); }
  Http post_json(const std::string& path, const json& body) {
    return curl("POST", path, {token_header(), "Content-Type: application/json"}, body.dump());
  }

  std::pair<int, int> size_of(const std::string& path) {
    std::string out = sh("identify -format '%w %h' " + q(path));
    int w = 0, h = 0;
    std::sscanf(out.c_str(), "%d %d", &w, &h);
    return {w, h};
  }

  TempDir dir_;
  App app_;
  CatalogState* catalog_ = nullptr;
  catalog::testing::BasicEventRecorder<json> events_{std::chrono::seconds(30)};
  std::shared_ptr<Server> server_;
};

// ---- pure parts ----------------------------------------------------------------------

TEST(BridgeParse, MmoidRoundTripAndHostileForms) {
  EXPECT_EQ(mmoid_encode("photo-1"), "OSTREL70686F746F2D31");
  EXPECT_EQ(mmoid_decode("OSTREL70686F746F2D31"), "photo-1");
  EXPECT_EQ(mmoid_decode("OSTREL70686f746f2d31"), "photo-1");
  EXPECT_EQ(mmoid_decode("OSTREL"), "");
  EXPECT_EQ(mmoid_encode("é"), "OSTRELC3A9");
  for (const char* bad : {"", "OSTRE", "ostrel7031", "OSTREL703", "OSTREL7G31", "OSTRELC3", "OSTREL2F2E2E00",
                          "XOSTREL70", "OSTREL C3A9"}) {
    auto d = mmoid_decode(bad);
    if (std::string_view(bad) == "OSTREL2F2E2E00") {
      // "/..\0" decodes (valid UTF-8) but names no photo; it never reaches a path.
      EXPECT_TRUE(d);
      continue;
    }
    EXPECT_FALSE(d) << bad;
  }
}

TEST(BridgeParse, MediaQueryTable) {
  struct Case {
    std::string query;
    int status;  // 0: accepted
  } cases[] = {
      {"system=PVS&patid=42", 0},
      {"patid=42", 400},
      {"system=PVS", 400},
      {"system=PVS&patid=42&thumbs=yes", 400},
      {"system=PVS&patid=42&thumbs=1", 400},
      {"system=PVS&patid=42&maxw=4294967296", 400},
      {"system=PVS&patid=42&maxw=-1", 400},
      {"system=PVS&patid=42&maxw=12a", 400},
      {"system=PVS&patid=42&dir=%2Ftmp%00x", 400},
      {"system=PVS&patid=4%2", 400},
      {"system=PVS&patid=42&patid=43", 400},
      {"system=PVS&patid=42&unknown=%ZZ", 400},
      {"system=PVS&patid=42&other=1&maxw=4294967295&thumbs=false", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_media_query(c.query);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error().status, c.status) << c.query;
    }
  }
  auto r = parse_media_query("system=%20P+V%53&patid=+42+&since=20250301&thumbs=true&maxw=5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->system, " P VS");
  EXPECT_EQ(r->patid, " 42 ");
  EXPECT_TRUE(r->thumbs);
  EXPECT_EQ(r->maxw, 5u);
  EXPECT_EQ(r->maxh, 240u);
}

TEST(BridgeParse, BodiesAndToken) {
  struct Case {
    std::string type, body;
    int status;
  } cases[] = {
      {"application/json", R"({"mmoids":[],"dir":"/x"})", 0},
      {"application/json; charset=utf-8", R"({"mmoids":["a"],"dir":"/x","pvs":null,"extra":1})", 0},
      {"text/plain", R"({"mmoids":[],"dir":"/x"})", 415},
      {"", R"({"mmoids":[],"dir":"/x"})", 415},
      {"application/json", "{not json", 400},
      {"application/json", R"({"dir":"/x"})", 422},
      {"application/json", R"({"mmoids":[],"dir":null})", 422},
      {"application/json", R"({"mmoids":[1],"dir":"/x"})", 422},
      {"application/json", R"({"mmoids":[],"dir":"/x\u0000/y"})", 422},
      {"application/json", R"([1,2])", 422},
  };
  for (const auto& c : cases) {
    auto r = parse_export_request(c.type, c.body);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().status, c.status) << c.body;
    }
  }
  EXPECT_TRUE(parse_import_request("application/json", R"({"files":[]})"));
  EXPECT_EQ(parse_import_request("application/json", R"({"files":[],"ext_id":null})").error().status, 422);
  EXPECT_EQ(parse_import_request("application/json", R"({"ext_id":"1"})").error().status, 422);

  const std::string token(64, 'a');
  EXPECT_TRUE(token_matches(std::string_view(token), token));
  EXPECT_FALSE(token_matches(std::nullopt, token));
  EXPECT_FALSE(token_matches(std::string_view(std::string(64, 'A')), token));
  EXPECT_FALSE(token_matches(std::string_view(token + " "), token));
  EXPECT_FALSE(token_matches(std::string_view(std::string(63, 'a')), token));
}

TEST(BridgeParse, SplitDatetimeAndDisplayNames) {
  EXPECT_EQ(split_datetime(" 2025-03-01 08:04:05 "), std::make_pair(std::string("20250301"), std::string("08:04")));
  EXPECT_EQ(split_datetime("2025-03-01"), std::make_pair(std::string("20250301"), std::string()));
  EXPECT_EQ(split_datetime("hier"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(mirror_display_name("   "), "Vue");
  EXPECT_EQ(mirror_display_name("Face / profil"), "Face profil");
  EXPECT_EQ(mirror_display_name("Face_profil..."), "Face profil");
  EXPECT_EQ(mirror_display_name("***"), "inconnu");
  // Folders differing by case are two folders on this system.
  EXPECT_TRUE(same_dir(" /tmp/Miroir// ", "/tmp/Miroir"));
  EXPECT_TRUE(same_dir("C:\\Miroir\\", "C:/Miroir"));
  EXPECT_FALSE(same_dir("/tmp/Miroir", "/tmp/miroir"));
}

TEST(BridgeSent, MergeReadAndWrite) {
  SentMap local{{"pvs", {"PVS", "42", "2025-03-01T08:00:00Z", "import", "0|"}},
                {"a", {"A", "", "2025-03-01T08:00:00Z", "push", ""}}};
  SentMap later{{"pvs", {"pvs", "42", "2025-03-01T09:00:00Z", "import", "1|x"}},
                {"b", {"B", "", "2025-01-01T00:00:00Z", "import", ""}}};
  auto m = merge_sent(local, later);
  EXPECT_EQ(m.at("pvs").at, "2025-03-01T09:00:00Z");
  EXPECT_EQ(m.size(), 3u);
  SentMap same{{"pvs", {"other", "", "2025-03-01T08:00:00Z", "import", ""}}};
  EXPECT_EQ(merge_sent(local, same).at("pvs").section, "PVS");
  EXPECT_EQ(*sent_to_json({{"pvs", {"PVS", "42", "2025-03-01T08:04:05Z", "import", "0|"}}}),
            R"({"pvs":{"section":"PVS","patid":"42","at":"2025-03-01T08:04:05Z","mode":"import","stamp":"0|"}})");
  EXPECT_FALSE(sent_to_json({}));
  EXPECT_TRUE(read_sent("  ").empty());
  EXPECT_TRUE(read_sent("[1]").empty());
  EXPECT_TRUE(read_sent(R"({"a":{"section":"A","at":"x","mode":"import"},"b":{"section":"B","mode":"import"}})").empty());
  EXPECT_EQ(read_sent(R"({"a":{"section":"A","at":"x","mode":"import","z":1}})").at("a").patid, "");
}

// ---- the server ---------------------------------------------------------------------

TEST_F(BridgeTest, BridgeFileIsPrivateAndNewPerStart) {
  open_catalog();
  start();
  const fs::path file = app_.folders().local_data / "vdds-bridge.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = catalog::testing::read_bytes(file);
  auto content = json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : content.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "pid"}));
  EXPECT_NE(text.find("\n  \"port\": "), std::string::npos);
  EXPECT_EQ(content["port"], server_->port());
  EXPECT_EQ(content["pid"], static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(std::regex_match(content["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) entries += e.path().filename().string().starts_with("vdds");
  EXPECT_EQ(entries, 1u);

  auto second = start_server(app_);
  ASSERT_TRUE(second);
  auto again = json::parse(catalog::testing::read_bytes(file));
  EXPECT_NE(again["token"], content["token"]);
  EXPECT_EQ(again["port"], (*second)->port());
  (*second)->stop();
}

TEST_F(BridgeTest, FailedStartRemovesTheOldFile) {
  // The local-data folder cannot be made: a plain file stands where it should be.
  fs::create_directories(app_.folders().local_data.parent_path());
  catalog::testing::write_bytes(app_.folders().local_data, "x");
  auto r = start_server(app_);
  EXPECT_FALSE(r);
  // And a run whose writing fails removes the file of an earlier run.
  fs::remove(app_.folders().local_data);
  fs::create_directories(app_.folders().local_data);
  const fs::path file = app_.folders().local_data / "vdds-bridge.json";
  catalog::testing::write_bytes(file, R"({"port":1,"token":"old","pid":1})");
  fs::create_directories(file.string() + ".d");
  ::chmod(app_.folders().local_data.c_str(), 0500);
  if (::access(app_.folders().local_data.c_str(), W_OK) == 0) {
    // root writes anyway: make the name a folder instead.
    ::chmod(app_.folders().local_data.c_str(), 0700);
    fs::remove(file);
    fs::create_directories(file / "x");
    r = start_server(app_);
    EXPECT_FALSE(r);
    fs::remove_all(file);
  } else {
    r = start_server(app_);
    EXPECT_FALSE(r);
    ::chmod(app_.folders().local_data.c_str(), 0700);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(BridgeTest, StatusesWithAndWithoutToken) {
  open_catalog();
  start();
  const std::string tok = token_header();
  std::string upper = server_->token();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string json_type = "Content-Type: application/json";
  const std::string good_export = R"({"mmoids":[],"dir":")" + (dir_ / "out").string() + R"("})";
  struct Case {
    std::string method, path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    int status;
    std::string body_expected;  // "*": anything
  } cases[] = {
      {"GET", "/health", {}, {}, 401, ""},
      {"GET", "/health", {"x-ostrel-token: " + upper}, {}, 401, ""},
      {"GET", "/health", {"x-ostrel-token: " + server_->token() + "0"}, {}, 401, ""},
      {"GET", "/health", {tok}, {}, 200, R"({"ok":true,"catalog_open":true})"},
      {"GET", "/health", {"X-OSTREL-TOKEN: " + server_->token()}, {}, 200, "*"},
      {"GET", "/health", {tok, "x-ostrel-token: nope"}, {}, 200, "*"},
      {"GET", "/health", {"x-ostrel-token: nope", tok}, {}, 401, ""},
      {"POST", "/health", {tok}, {}, 405, ""},
      {"GET", "/nothing", {tok}, {}, 404, ""},
      {"GET", "/vdds/export", {tok}, {}, 405, ""},
      // The token is checked before a query or a body is read.
      {"GET", "/vdds/media", {}, {}, 401, "jeton invalide"},
      {"GET", "/vdds/media", {tok}, {}, 400, "*"},
      {"GET", "/vdds/media?system=pvs&patid=42", {}, {}, 401, "jeton invalide"},
      {"GET", "/vdds/media?system=pvs&patid=42&maxw=99999999999", {tok}, {}, 400, "*"},
      {"GET", "/vdds/media?system=pvs&patid=999", {tok}, {}, 200,
       R"({"found":false,"patientId":null,"sessionId":null,"items":[],"missingSlots":[],"warnings":[]})"},
      {"POST", "/vdds/export", {json_type}, "{oops", 401, "jeton invalide"},
      {"POST", "/vdds/export", {json_type, tok}, "{oops", 400, "*"},
      {"POST", "/vdds/export", {json_type, tok}, R"({"mmoids":[]})", 422, "*"},
      {"POST", "/vdds/export", {tok}, good_export, 415, "*"},
      {"POST", "/vdds/export", {json_type}, good_export, 401, "jeton invalide"},
      {"POST", "/vdds/export", {json_type, tok}, good_export, 200, R"({"paths":{},"errors":{}})"},
      {"POST", "/vdds/export", {json_type, tok}, R"({"mmoids":[],"dir":"relatif/x"})", 500,
       "dossier export relatif/x : chemin relatif refusé"},
      {"POST", "/romexis/import", {json_type, tok}, R"({"ext_id":"42"})", 422, "*"},
      {"POST", "/romexis/import", {json_type}, R"({"files":[]})", 401, "jeton invalide"},
      {"PUT", "/romexis/import", {tok}, {}, 405, ""},
  };
  for (const auto& c : cases) {
    auto r = curl(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.body_expected != "*") {
      EXPECT_EQ(r.body, c.body_expected) << c.method << " " << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));  // nothing to write: no folder made
  EXPECT_FALSE(fs::exists(fs::current_path() / "relatif"));
  EXPECT_EQ(events_.count("vdds:media_served"), 0u);
  EXPECT_EQ(events_.count("romexis:imported"), 0u);
}

// Hostile clients on the bridge: a deeply nested body and a 60 MB one with
// no token, a deeply nested body with the token, half-sent requests, more
// connections than it serves. Each is refused without parsing or holding
// on; memory stays within 64 MB and a good request is still served at once.
TEST_F(BridgeTest, HostileRequestsAreBoundedAndTokenComesFirst) {
  open_catalog();
  ServerLimits limits;
  limits.header_timeout = std::chrono::seconds(2);
  limits.body_idle_timeout = std::chrono::seconds(2);
  limits.max_connections = 8;
  limits.max_connections_waiting = 4;
  auto s = start_server(app_, limits);
  ASSERT_TRUE(s) << s.error();
  server_ = *s;
  auto resident = [] {
    ::malloc_trim(0);
    std::ifstream in("/proc/self/statm");
    long pages = 0, rss = 0;
    in >> pages >> rss;
    return rss * ::sysconf(_SC_PAGESIZE);
  };
  auto good = [&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/health").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  };
  good();
  const long before = resident();
  const std::string json_type = "Content-Type: application/json";
  const std::string nested(400'000, '[');
  EXPECT_EQ(curl("POST", "/vdds/export", {json_type}, nested).status, 401);
  EXPECT_EQ(curl("POST", "/romexis/import", {json_type}, std::string(60'000'000, ' ')).status, 401);
  auto deep = curl("POST", "/vdds/export", {json_type, token_header()}, nested);
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("nesting deeper than"), std::string::npos) << deep.body;
  EXPECT_EQ(curl("POST", "/vdds/export", {json_type, token_header()}, std::string(9'000'000, ' ')).status, 413);
  EXPECT_LT(resident() - before, 64L << 20);
  good();

  // Half-sent: a header never finished, a body never finished.
  ostrel::testing::HeldConnections half;
  ASSERT_TRUE(half.open(server_->port(), "127.0.0.1", "GET /health HTTP/1.1\r\nHost: x\r\nx-ostrel-"));
  ASSERT_TRUE(half.open(server_->port(), "127.0.0.1",
                        "POST /vdds/export HTTP/1.1\r\nHost: x\r\n" + token_header() + "\r\n" + json_type +
                            "\r\nContent-Length: 1000\r\n\r\n{\"mmoids\""));
  EXPECT_TRUE(half.wait_closed(0, std::chrono::seconds(10)));
  EXPECT_TRUE(half.wait_closed(1, std::chrono::seconds(10)));
  good();

  // More connections than it serves, none with a request: only the four
  // latest are held, each newer one closing the one that waited longest.
  ostrel::testing::HeldConnections idle;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(idle.open(server_->port(), "127.0.0.1"));
  ASSERT_TRUE(catalog::testing::wait_until([&] { return idle.still_open() == 4; }, std::chrono::seconds(30)))
      << idle.still_open();
  for (std::size_t i = 36; i < idle.size(); ++i) EXPECT_TRUE(idle.is_open(i)) << i;
  good();

  // Only requests with the token fill the places: eight bodies announced
  // with the token and never sent hold them, and the next connection is
  // answered 503 at once; no thread is started for it.
  idle.close_all();
  ostrel::testing::HeldConnections stalled;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(stalled.open(server_->port(), "127.0.0.1", stalled_export(1000)));
    // "100 Continue" comes once the token was seen: the place is kept.
    ASSERT_TRUE(catalog::testing::wait_until([&] { return stalled.received(i).starts_with("HTTP/1.1 100"); },
                                             std::chrono::seconds(30)));
  }
  ostrel::testing::HeldConnections late;
  ASSERT_TRUE(late.open(server_->port(), "127.0.0.1"));
  ASSERT_TRUE(late.wait_closed(0, std::chrono::seconds(30)));
  EXPECT_TRUE(late.received(0).starts_with("HTTP/1.1 503")) << late.received(0);
  stalled.close_all();
  ASSERT_TRUE(catalog::testing::wait_until([&] { return get("/health").status == 200; }, std::chrono::seconds(30)));
}

// Half-open local connections (a header never finished) never keep the
// practice software out, nor does a request with the token whose body
// never comes: the practice software is served while they are held, and
// only the half-open one that had waited longest made room. (The times are
// long here, so that nothing goes by its time-out while the test looks.)
TEST_F(BridgeTest, HalfOpenConnectionsNeverKeepThePracticeSoftwareOut) {
  open_catalog();
  ServerLimits limits;
  limits.header_timeout = std::chrono::minutes(5);
  limits.body_idle_timeout = std::chrono::minutes(5);
  auto s = start_server(app_, limits);
  ASSERT_TRUE(s) << s.error();
  server_ = *s;
  ostrel::testing::HeldConnections stalled;
  ASSERT_TRUE(stalled.open(server_->port(), "127.0.0.1", stalled_export(100'000)));
  ASSERT_TRUE(catalog::testing::wait_until([&] { return stalled.received(0).starts_with("HTTP/1.1 100"); },
                                           std::chrono::seconds(30)));
  ostrel::testing::HeldConnections lurkers;
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(lurkers.open(server_->port(), "127.0.0.1", "GET /health HTTP/1.1\r\nHost: x\r\n"));
  // Their share is 16: the 16 latest are held.
  ASSERT_TRUE(catalog::testing::wait_until([&] { return lurkers.still_open() == 16; }, std::chrono::seconds(30)))
      << lurkers.still_open();
  auto r = get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"catalog_open":true})");
  EXPECT_EQ(lurkers.still_open(), 15u);
  EXPECT_FALSE(lurkers.is_open(16));  // the one that had waited longest
  EXPECT_TRUE(stalled.is_open(0));
}

// A body with the token is bounded by its silence, not its whole time: one
// announced and never sent goes after the idle time; one that comes in ten
// pieces a quarter of a second apart, longer in all than the idle time, is
// served. It names no known photo, so its folder is not made.
TEST_F(BridgeTest, ABodyIsBoundedByItsSilenceNotItsLength) {
  open_catalog();
  ServerLimits limits;
  limits.body_idle_timeout = std::chrono::milliseconds(1500);
  auto s = start_server(app_, limits);
  ASSERT_TRUE(s) << s.error();
  server_ = *s;
  ostrel::testing::HeldConnections conns;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(conns.open(server_->port(), "127.0.0.1", stalled_export(1000)));
  ASSERT_TRUE(conns.wait_closed(0, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));

  const fs::path never = dir_ / "never made";
  std::string body = json{{"mmoids", {"OSTREL703", mmoid_encode("inconnue")}}, {"dir", never.string()}}.dump();
  body.resize(body.size() + 200, ' ');
  ASSERT_TRUE(conns.open(server_->port(), "127.0.0.1",
                         "POST /vdds/export HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + token_header() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n"));
  const std::size_t piece = body.size() / 10 + 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (at) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(conns.send(1, std::string_view(body).substr(at, piece)));
  }
  ASSERT_TRUE(conns.wait_closed(1, std::chrono::seconds(30)));
  const std::string& answer = conns.received(1);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  auto out = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_TRUE(out["paths"].empty());
  EXPECT_EQ(out["errors"]["OSTREL703"], "identifiant d'image inconnu");
  EXPECT_FALSE(fs::exists(never));
}

TEST_F(BridgeTest, HealthWithoutCatalog) {
  start();
  auto r = get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"catalog_open":false})");
  auto m = get("/vdds/media?system=pvs&patid=42");
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(m.body, "Catalogue non ouvert");
}

TEST_F(BridgeTest, ListingOrderSinceExclusionsAndThumbnails) {
  open_catalog();
  auto a = import({jpeg("a.jpg", "red", 640, 480)}, "s1");
  auto b = import({jpeg("b.jpg", "blue", 320, 200), jpeg("c.jpg", "green", 100, 80)}, "s2");
  auto gone = import({jpeg("d.jpg", "yellow", 64, 48), jpeg("e.jpg", "white", 64, 48)}, "s1");
  ASSERT_EQ(a.size() + b.size() + gone.size(), 5u);
  exec("UPDATE photos SET captured_at_exif = '2025-01-10 09:30:00', created_at = '2025-01-10 10:00:00' WHERE id = '" + a[0] + "'");
  exec("UPDATE photos SET captured_at_exif = '2025-03-02 08:00:00', created_at = '2025-03-02 10:00:00' WHERE id = '" + b[0] + "'");
  // Taken before the date but imported after it: kept by a date filter.
  exec("UPDATE photos SET captured_at_exif = '2025-02-01 08:00:00', created_at = '2025-03-05 10:00:00' WHERE id = '" + b[1] + "'");
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = '" + gone[0] + "'");
  exec("UPDATE photos SET is_reference = 1 WHERE id = '" + gone[1] + "'");
  exec("UPDATE patients SET profil_source_photo_id = '" + b[0] + "' WHERE id = 'p1'");
  start();

  auto r = get("/vdds/media?system=%20PVS%20&patid=%2042%20&thumbs=true&dir=" + (dir_ / "thumbs").string());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  EXPECT_TRUE(answer["found"]);
  EXPECT_EQ(answer["patientId"], "p1");
  ASSERT_EQ(answer["items"].size(), 3u);
  EXPECT_EQ(answer["items"][0]["photoId"], b[0]);  // the profile photo first
  EXPECT_EQ(answer["items"][0]["comment"], "Photo de profil");
  EXPECT_EQ(answer["items"][1]["photoId"], a[0]);
  EXPECT_EQ(answer["items"][1]["comment"], "Bilan");
  EXPECT_EQ(answer["items"][1]["date"], "20250110");
  EXPECT_EQ(answer["items"][1]["time"], "09:30");
  EXPECT_EQ(answer["items"][2]["photoId"], b[1]);
  std::vector<std::string> keys;
  for (auto& [k, v] : answer["items"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mmoid", "photoId", "date", "time", "thumbnail", "sessionTitle", "stepName",
                                            "stepPosition", "comment", "placeholder"}));
  for (const auto& item : answer["items"]) {
    EXPECT_EQ(item["mmoid"], mmoid_encode(item["photoId"].get<std::string>()));
    ASSERT_TRUE(item["thumbnail"].is_string());
    auto [w, h] = size_of(item["thumbnail"]);
    EXPECT_LE(w, 320);
    EXPECT_LE(h, 240);
    EXPECT_GT(w, 0);
  }
  EXPECT_EQ(size_of(answer["items"][1]["thumbnail"]), std::make_pair(320, 240));  // 640 x 480 fitted
  EXPECT_EQ(size_of(answer["items"][2]["thumbnail"]), std::make_pair(100, 80));   // never enlarged
  EXPECT_TRUE(answer["warnings"].empty());
  ASSERT_TRUE(events_.wait_count("vdds:media_served", 1));
  auto ev = events_.named("vdds:media_served")[0];
  EXPECT_EQ(ev["count"], 3);
  EXPECT_EQ(ev["system"], " PVS ");

  // A date filter: the January photo taken and imported before it goes.
  auto since = json::parse(get("/vdds/media?system=pvs&patid=42&since=20250301").body);
  ASSERT_EQ(since["items"].size(), 2u);
  EXPECT_TRUE(since["items"][0]["thumbnail"].is_null());
  // Dashes or another length: no filter.
  EXPECT_EQ(json::parse(get("/vdds/media?system=pvs&patid=42&since=2025-03-01").body)["items"].size(), 3u);
  // maxw below 16 acts as 16.
  auto small = json::parse(get("/vdds/media?system=pvs&patid=42&thumbs=true&maxw=5&dir=" + (dir_ / "t2").string()).body);
  EXPECT_EQ(size_of(small["items"][1]["thumbnail"]).first, 16);
  // A deleted session's photos never appear.
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's2'");
  EXPECT_EQ(json::parse(get("/vdds/media?system=pvs&patid=42").body)["items"].size(), 1u);
}

// Which thumbnail a listing starts from: the photo's stored thumbnail, else
// the import thumbnail while it still shows the photo as it renders, else a
// render (and the thumbnail queue is asked for a stored one). The kept files
// are repainted in plain colours so that the answer shows where it came from.
TEST_F(BridgeTest, ListingStartsFromTheThumbnailsKeptForThePhoto) {
  open_catalog();
  std::vector<std::string> queued;
  std::mutex queued_mutex;
  app_.state().manage_new<ThumbnailRegenHook>().enqueue = [&](std::string_view id, bool) {
    std::lock_guard lock(queued_mutex);
    queued.emplace_back(id);
  };
  // Five shades of red: the import keeps one photo per content.
  auto ids = import({jpeg("k0.jpg", "#ff0000", 1200, 800), jpeg("k1.jpg", "#fe0000", 1200, 800),
                     jpeg("k2.jpg", "#fd0000", 1200, 800), jpeg("k3.jpg", "#fc0000", 1200, 800),
                     jpeg("k4.jpg", "#fb0000", 1200, 800)},
                    "s1");
  ASSERT_EQ(ids.size(), 5u);
  auto path_of = [&](const std::string& column, const std::string& id) {
    return dir_ / "catalog" / text("SELECT " + column + " FROM photos WHERE id = '" + id + "'");
  };
  for (const auto& id : ids) {
    const fs::path thumb = path_of("thumb_path", id);
    ASSERT_EQ(size_of(thumb.string()), std::make_pair(512, 341));
    sh("convert -size 512x341 xc:blue jpg:" + q(thumb));
  }
  // 1: a stored thumbnail, square and green.
  const fs::path cache = app_.folders().cache / "thumbnails";
  fs::create_directories(cache);
  sh("convert -size 400x400 xc:lime jpg:" + q(cache / (ids[1] + "_cached_1.jpg")));
  exec("UPDATE photos SET cached_thumbnail_path = '" + ids[1] + "_cached_1.jpg' WHERE id = '" + ids[1] + "'");
  // 2: a stored thumbnail whose file went with an emptied cache.
  exec("UPDATE photos SET cached_thumbnail_path = '" + ids[2] + "_cached_1.jpg' WHERE id = '" + ids[2] + "'");
  // 3: the proxy was written again after its import thumbnail.
  sh("touch -d '+1 hour' " + q(path_of("proxy_path", ids[3])));
  // 4: a quarter turn, its stored thumbnail not made yet.
  exec("INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type, edit_category) "
       "VALUES ('" + ids[4] + "', '{\"quarterTurns\":1}', 0, 'orientation', 'transform')");
  exec("UPDATE photos SET current_sequence = 0 WHERE id = '" + ids[4] + "'");
  start();

  // The mean colour of a thumbnail: "blue" (import), "lime" (stored) or "red" (the photo rendered).
  auto colour = [&](const std::string& path) {
    std::string out = sh("convert " + q(path) + " -resize 1x1! -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:");
    int r = 0, g = 0, b = 0;
    std::sscanf(out.c_str(), "%d %d %d", &r, &g, &b);
    if (b > 200 && r < 60 && g < 60) return std::string("blue");
    if (g > 200 && r < 60 && b < 60) return std::string("lime");
    if (r > 200 && g > 100 && b > 100 && g < 250) return std::string("red");
    return out;
  };
  auto r = get("/vdds/media?system=pvs&patid=42&thumbs=true&dir=" + (dir_ / "kept").string());
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  ASSERT_EQ(answer["items"].size(), 5u);
  EXPECT_TRUE(answer["warnings"].empty()) << r.body;
  std::map<std::string, std::string> thumbs;
  for (const auto& item : answer["items"]) thumbs[item["photoId"]] = item["thumbnail"];
  struct Case {
    std::size_t photo;
    std::string colour;
    std::pair<int, int> size;
    bool queued;
  };
  for (const Case& c : std::vector<Case>{{0, "blue", {320, 213}, false},
                                         {1, "lime", {240, 240}, false},
                                         {2, "blue", {320, 213}, false},
                                         {3, "red", {320, 213}, true},
                                         {4, "red", {160, 240}, true}}) {
    SCOPED_TRACE(c.photo);
    const std::string& file = thumbs[ids[c.photo]];
    EXPECT_EQ(colour(file), c.colour);
    EXPECT_EQ(size_of(file), c.size);
    std::lock_guard lock(queued_mutex);
    EXPECT_EQ(std::count(queued.begin(), queued.end(), ids[c.photo]), c.queued ? 1 : 0);
  }
  // A box the import thumbnail cannot fill: the untouched photo is rendered at that size.
  auto big = json::parse(get("/vdds/media?system=pvs&patid=42&thumbs=true&maxw=1000&maxh=1000&dir=" +
                             (dir_ / "big").string()).body);
  for (const auto& item : big["items"]) {
    if (item["photoId"] != ids[0]) continue;
    EXPECT_EQ(colour(item["thumbnail"]), "red");
    EXPECT_EQ(size_of(item["thumbnail"]), std::make_pair(1000, 667));
  }
}

TEST_F(BridgeTest, ExportRendersKeepsExifDropsGpsAndRecordsTheFetch) {
  open_catalog();
  auto ids = import({jpeg("plain.jpg", "red", 400, 300), jpeg("turned.jpg", "maroon", 400, 300)}, "s1");
  ASSERT_EQ(ids.size(), 2u);
  // One quarter turn on the second photo: its twin stays unedited.
  exec("INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type, edit_category) "
       "VALUES ('" + ids[1] + "', '{\"quarterTurns\":1}', 0, 'orientation', 'transform')");
  exec("UPDATE photos SET current_sequence = 0 WHERE id = '" + ids[1] + "'");
  start();
  const fs::path out = dir_ / "pvs out";
  const std::string m0 = mmoid_encode(ids[0]), m1 = mmoid_encode(ids[1]);
  std::string lower1 = m1;
  for (std::size_t i = 6; i < lower1.size(); ++i) lower1[i] = static_cast<char>(std::tolower(lower1[i]));
  json body{{"mmoids", {m0, lower1, "OSTREL703", "OSTRELZZ", mmoid_encode("inconnue"), "OSTREL2F2E2E2F2E2E2F6574632F706173737764", m0}},
            {"dir", out.string()},
            {"pvs", "  PVS  "}};
  auto r = post_json("/vdds/export", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::parse(r.body);
  ASSERT_EQ(answer["paths"].size(), 2u) << r.body;
  EXPECT_EQ(answer["errors"]["OSTREL703"], "identifiant d'image inconnu");
  EXPECT_EQ(answer["errors"]["OSTRELZZ"], "identifiant d'image inconnu");
  EXPECT_EQ(answer["errors"][mmoid_encode("inconnue")], "image introuvable dans le catalogue");
  EXPECT_EQ(answer["errors"]["OSTREL2F2E2E2F2E2E2F6574632F706173737764"], "image introuvable dans le catalogue");
  const std::string p0 = answer["paths"][m0], p1 = answer["paths"][lower1];
  EXPECT_EQ(fs::path(p0).parent_path(), out);
  EXPECT_EQ(size_of(p0), std::make_pair(400, 300));  // not resized
  EXPECT_EQ(size_of(p1), std::make_pair(300, 400));  // the edit is delivered
  // Nothing but the two files in the folder.
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(out)) n += e.is_regular_file();
  EXPECT_EQ(n, 2u);
  std::string tags = sh("exiftool -s -s -s -Make -Model -GPSLatitude " + q(p0));
  EXPECT_NE(tags.find("Nikon"), std::string::npos) << tags;
  EXPECT_NE(tags.find("D850"), std::string::npos) << tags;
  const std::string gps = sh("exiftool -s -s -s -GPSLatitude -GPSLongitude -GPSPosition " + q(p0) + " 2>/dev/null");
  EXPECT_EQ(gps.find("48"), std::string::npos) << gps;
  EXPECT_NE(sh("exiftool -s -s -s -GPSLatitude " + q(jpeg("gps-check.jpg", "red", 8, 8))).find("48"), std::string::npos);
  // The fetch is recorded per target, in lower case.
  const std::string sent = text("SELECT pvs_sent FROM photos WHERE id = '" + ids[0] + "'");
  auto entry = json::parse(sent)["pvs"];
  EXPECT_EQ(entry["section"], "PVS");
  EXPECT_EQ(entry["patid"], "42");
  EXPECT_EQ(entry["mode"], "import");
  EXPECT_EQ(entry["stamp"], "0|");
  auto status = vdds_push_status(app_, {ids[0], ids[1], ids[0], "nope"});
  EXPECT_EQ(status.size(), 2u);
  EXPECT_EQ(status[ids[0]][0]["name"], "PVS");
  // A target that pushed the photo itself keeps its entry.
  exec("UPDATE photos SET pvs_sent = '{\"pvs\":{\"section\":\"PVS\",\"at\":\"2020-01-01T00:00:00Z\",\"mode\":\"push\"}}' "
       "WHERE id = '" + ids[0] + "'");
  on_fetched_by_pvs(app_, {ids[0]}, std::string("pvs"));
  EXPECT_NE(text("SELECT pvs_sent FROM photos WHERE id = '" + ids[0] + "'").find("push"), std::string::npos);
  // Without a target nothing changes.
  exec("UPDATE photos SET pvs_sent = NULL WHERE id = '" + ids[0] + "'");
  on_fetched_by_pvs(app_, {ids[0]}, std::nullopt);
  EXPECT_EQ(text("SELECT pvs_sent FROM photos WHERE id = '" + ids[0] + "'"), "<null>");

  // The folder is made only for a photo to write into it: unknown photos
  // leave the disk as it was; a known photo for a folder that cannot be
  // made is refused whole, and nothing is recorded.
  const fs::path nothing = dir_ / "nothing here" / "deeper";
  auto none = post_json("/vdds/export", json{{"mmoids", {"OSTREL703", mmoid_encode("inconnue")}}, {"dir", nothing.string()}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(json::parse(none.body)["errors"].size(), 2u) << none.body;
  EXPECT_FALSE(fs::exists(dir_ / "nothing here"));
  catalog::testing::write_bytes(dir_ / "a file", "x");
  auto blocked = post_json("/vdds/export", json{{"mmoids", {m0}}, {"dir", (dir_ / "a file").string()}, {"pvs", "pvs"}});
  EXPECT_EQ(blocked.status, 500);
  EXPECT_TRUE(blocked.body.starts_with("dossier export " + (dir_ / "a file").string() + " : ")) << blocked.body;
  EXPECT_EQ(text("SELECT pvs_sent FROM photos WHERE id = '" + ids[0] + "'"), "<null>");
}

TEST_F(BridgeTest, UnreadableHistoryIsDeliveredWithAWarning) {
  open_catalog();
  auto ids = import({jpeg("h.jpg", "red", 200, 100)}, "s1");
  ASSERT_EQ(ids.size(), 1u);
  exec("ALTER TABLE photo_adjustments_history RENAME TO photo_adjustments_history_gone");
  start();
  catalog::testing::LogCapture logs;
  auto r = post_json("/vdds/export", json{{"mmoids", {mmoid_encode(ids[0])}}, {"dir", (dir_ / "o").string()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["paths"].size(), 1u) << r.body;
  EXPECT_TRUE(logs.contains("historique illisible pour la photo " + ids[0]));
  exec("ALTER TABLE photo_adjustments_history_gone RENAME TO photo_adjustments_history");
}

TEST_F(BridgeTest, PhotoLocateAndPushCommandsThroughFunctions) {
  open_catalog();
  auto ids = import({jpeg("l.jpg", "red", 64, 48)}, "s1");
  std::vector<std::string> many(1000, "x");
  many[999] = ids[0];
  exec("UPDATE photos SET pvs_sent = '{\"pvs\":{\"section\":\"PVS\",\"at\":\"2025-03-01T08:04:05Z\",\"mode\":\"import\"}}'");
  auto status = vdds_push_status(app_, many);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[ids[0]], json::parse(R"([{"name":"PVS","at":"2025-03-01T08:04:05Z","mode":"import"}])"));
  exec("UPDATE photos SET pvs_sent = 'pas du json'");
  EXPECT_TRUE(vdds_push_status(app_, many).empty());
}

// ---- Romexis ------------------------------------------------------------------------

class RomexisTest : public BridgeTest {
 protected:
  // The Romexis script: writes the files into a hand-over folder and posts their paths.
  json romexis(const json& order) {
    fs::path f = dir_ / "order.json";
    catalog::testing::write_bytes(f, order.dump());
    std::string out;
    int rc = run_shell("python3 " + q(std::string(OSTREL_SOURCE_DIR) + "/tests/tools/romexis/romexis.py") + " " +
                           q(app_.folders().local_data / "vdds-bridge.json") + " " + q(f),
                       &out);
    EXPECT_EQ(rc, 0) << out;
    auto last = out.rfind('\n', out.size() - 2);
    return json::parse(last == std::string::npos ? out : out.substr(last + 1));
  }
  std::string handover() const { return (dir_ / "handover").string(); }
  json xray(const std::string& name, const std::string& color) {
    fs::path p = dir_ / "files" / ("src-" + name);
    catalog::testing::make_jpeg(p, color, 120, 90);
    return json{{"name", name}, {"from", p.string()}};
  }
};

TEST_F(RomexisTest, EveryStatusAndWhatStaysOnDisk) {
  open_catalog();
  exec("INSERT INTO patients (id, nom, prenom, external_system, external_id) VALUES "
       "('q1', 'A', 'a', 'pvs', '77'), ('q2', 'B', 'b', 'pvs', '77'), ('q3', 'C', 'c', 'other', '77')");
  start();
  struct Case {
    std::string ext_id, birth;
    std::string status;
    std::string message_part;
    bool files_left;
  } cases[] = {
      {"", "", "unmatched", "Aucun patient Ostrel relié", true},
      {"999", "", "unmatched", "Aucun patient Ostrel relié", true},
      {"77", "", "ambiguous", "3 patients portent ce numéro : radio non rangée.", true},
      {" 42 ", "19800505", "birth_mismatch", "pas la date de naissance", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = romexis({{"dir", handover() + std::to_string(++n)},
                      {"files", {xray("x" + std::to_string(n) + ".jpg", "gray")}},
                      {"request", {{"ext_id", c.ext_id}, {"birth", c.birth}}}});
    EXPECT_EQ(r["answer"]["status"], c.status) << c.ext_id;
    EXPECT_NE(r["answer"]["message"].get<std::string>().find(c.message_part), std::string::npos) << r.dump();
    EXPECT_TRUE(r["answer"]["patient_id"].is_null());
    EXPECT_EQ(r["left"].size(), c.files_left ? 1u : 0u) << r.dump();
  }
  // No file at all: an error, reported as 200.
  auto none = romexis({{"dir", handover() + "0"}, {"files", json::array()}, {"extra", {"/nowhere.jpg", "/tmp"}},
                       {"request", {{"ext_id", "42"}}}});
  EXPECT_EQ(none["status"], 200);
  EXPECT_EQ(none["answer"]["status"], "error");
  EXPECT_EQ(none["answer"]["message"], "aucun fichier reçu de Romexis");

  // Filed: a session "Radios Romexis" of the day with the X-ray specialty; the file goes.
  auto first = romexis({{"dir", handover() + "a"}, {"files", {xray("pano.jpg", "red")}},
                        {"request", {{"ext_id", "42"}, {"birth", "19800504"}, {"romexis_id", "R9"}}}});
  EXPECT_EQ(first["answer"]["status"], "imported") << first.dump();
  EXPECT_EQ(first["answer"]["imported"], 1);
  EXPECT_EQ(first["answer"]["message"], "");
  EXPECT_TRUE(first["left"].empty());
  const std::string session = first["answer"]["session_id"];
  EXPECT_EQ(text("SELECT title || '/' || specialty_id FROM sessions WHERE id = '" + session + "'"), "Radios Romexis/radios");
  ASSERT_TRUE(events_.wait_count("romexis:imported", 6));
  EXPECT_EQ(events_.named("romexis:imported").back()["patientLabel"], "Dupont Marie");

  // The same X-ray again: already there by content, removed, no session.
  auto again = romexis({{"dir", handover() + "b"}, {"files", {xray("pano.jpg", "red")}}, {"request", {{"ext_id", "42"}}}});
  EXPECT_EQ(again["answer"]["status"], "already");
  EXPECT_EQ(again["answer"]["already"], 1);
  EXPECT_TRUE(again["answer"]["session_id"].is_null());
  EXPECT_TRUE(again["left"].empty());

  // A new X-ray reusing the name is filed, not deleted unfiled; an unreadable
  // file is kept and named.
  auto reuse = romexis({{"dir", handover() + "c"},
                        {"files", {xray("pano.jpg", "blue"), json{{"name", "notes.txt"}, {"text", "pas une image"}}}},
                        {"request", {{"ext_id", "42"}}}});
  EXPECT_EQ(reuse["answer"]["status"], "imported") << reuse.dump();
  EXPECT_EQ(reuse["answer"]["imported"], 1);
  EXPECT_EQ(reuse["answer"]["session_id"], session);  // the day's session again
  EXPECT_EQ(reuse["left"], json::array({"notes.txt"}));
  EXPECT_NE(reuse["answer"]["message"].get<std::string>().find("notes.txt"), std::string::npos);
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM sessions WHERE title = 'Radios Romexis'"), "1");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM photos WHERE session_id = '" + session + "'"), "2");
}

TEST_F(RomexisTest, RadioSpecialityChoice) {
  open_catalog();
  exec("DELETE FROM specialities WHERE id = 'radios' OR lower(trim(label)) LIKE 'radio%'");
  {
    auto open = lock_open_catalog(*catalog_);
    EXPECT_FALSE(radio_speciality(open->db()));
  }
  exec("INSERT INTO specialities (id, label, color, sort_order, is_archived) VALUES ('radios', 'Radios', '#000', 5, 1)");
  exec("INSERT INTO specialities (id, label, color, sort_order) VALUES ('x1', '  RADIOLOGIE ', '#000', 9)");
  auto open = lock_open_catalog(*catalog_);
  EXPECT_EQ(radio_speciality(open->db()), "x1");
}

// ---- scenario mirror -----------------------------------------------------------------

class MirrorTest : public BridgeTest {
 protected:
  void SetUp() override {
    open_catalog();
    exec("INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Bilan ortho')");
    exec("INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) VALUES "
         "('A', 'sc', 'Face', 0), ('B', 'sc', 'Profil / droit', 1), ('C', 'sc', 'Sourire', 2), "
         "('D', 'sc', 'Occlusion', 3), ('E', 'sc', 'Fin', 4)");
    exec("UPDATE sessions SET scenario_id = 'sc' WHERE id IN ('s1', 's2')");
    photos_ = import({jpeg("ma.jpg", "red", 300, 200), jpeg("mb.jpg", "blue", 300, 200), jpeg("md.jpg", "green", 300, 200)},
                     "s1");
    exec("UPDATE photos SET scenario_step_id = 'A' WHERE id = '" + photos_[0] + "'");
    exec("UPDATE photos SET scenario_step_id = 'B' WHERE id = '" + photos_[1] + "'");
    exec("UPDATE photos SET scenario_step_id = 'D' WHERE id = '" + photos_[2] + "'");
    mirror_ = dir_ / "Miroir";
    fs::create_directories(mirror_);
    set_dir(mirror_.string());
    ASSERT_TRUE(scenario_mirror_watch(app_, std::string("s1")));
  }
  void set_dir(const std::string& d) {
    settings::VddsSettings s;
    s.scenario_mirror_enabled = true;
    s.scenario_mirror_dir = d;
    ASSERT_TRUE(settings::update_vdds_settings(app_.folders().config, s));
  }
  std::vector<std::string> files(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Status pass() { return tick(app_, written_, settling_); }

  std::vector<std::string> photos_;
  fs::path mirror_;
  Written written_;
  std::map<std::string, std::string> settling_;
};

TEST_F(MirrorTest, FirstPassDeletedFileEditSettleRenameAndFolderChange) {
  ASSERT_TRUE(pass());
  const std::vector<std::string> expected{"01 - Face.jpg", "02 - Profil droit.jpg", "03 - Sourire.jpg", "04 - Occlusion.jpg"};
  EXPECT_EQ(files(mirror_), expected);
  auto st = scenario_mirror_status(app_);
  EXPECT_EQ(st.state, "done");
  EXPECT_EQ(st.done, 4u);
  EXPECT_EQ(st.total, 4u);
  EXPECT_EQ(size_of((mirror_ / "03 - Sourire.jpg").string()), std::make_pair(1600, 1067));  // the stand-in
  auto record = json::parse(catalog::testing::read_bytes(app_.folders().config / "scenario_mirror.json"));
  EXPECT_EQ(record["sessionId"], "s1");
  EXPECT_EQ(record["files"].size(), 4u);

  // An up-to-date pass writes nothing and sends no event.
  events_.clear();
  ASSERT_TRUE(pass());
  EXPECT_EQ(events_.count("scenario_mirror:status"), 0u);

  // A file the user deleted comes back; a foreign file is never touched.
  fs::remove(mirror_ / "01 - Face.jpg");
  catalog::testing::write_bytes(mirror_ / "notes.txt", "à moi");
  ASSERT_TRUE(pass());
  EXPECT_TRUE(fs::exists(mirror_ / "01 - Face.jpg"));
  EXPECT_EQ(catalog::testing::read_bytes(mirror_ / "notes.txt"), "à moi");

  // An edit settles over two passes.
  exec("INSERT INTO photo_adjustments_history (photo_id, parameter_value, sequence, edit_type, edit_category) "
       "VALUES ('" + photos_[0] + "', '{\"quarterTurns\":1}', 0, 'orientation', 'transform')");
  exec("UPDATE photos SET current_sequence = 0 WHERE id = '" + photos_[0] + "'");
  ASSERT_TRUE(pass());
  EXPECT_EQ(scenario_mirror_status(app_).state, "syncing");
  EXPECT_EQ(size_of((mirror_ / "01 - Face.jpg").string()), std::make_pair(300, 200));
  ASSERT_TRUE(pass());
  EXPECT_EQ(scenario_mirror_status(app_).state, "done");
  EXPECT_EQ(size_of((mirror_ / "01 - Face.jpg").string()), std::make_pair(200, 300));

  // A renamed empty step: new name, the old file goes.
  exec("UPDATE shooting_scenario_steps SET name = 'Sourire forcé' WHERE id = 'C'");
  ASSERT_TRUE(pass());
  auto now = files(mirror_);
  EXPECT_NE(std::find(now.begin(), now.end(), "03 - Sourire forcé.jpg"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "03 - Sourire.jpg"), now.end());

  // The same folder written with trailing slashes keeps the record; a folder
  // differing only by case is another folder, and the first keeps its files.
  set_dir(mirror_.string() + "//");
  ASSERT_TRUE(pass());
  EXPECT_EQ(written_.files.size(), 4u);
  EXPECT_EQ(scenario_mirror_status(app_).state, "done");
  const fs::path other = dir_ / "miroir";
  fs::create_directories(other);
  catalog::testing::write_bytes(other / "01 - Face.jpg", "pas à nous");
  set_dir(other.string());
  ASSERT_TRUE(pass());
  EXPECT_EQ(files(other).size(), 4u);
  EXPECT_EQ(files(mirror_).size(), 5u);  // four images and notes.txt stay
  EXPECT_NE(catalog::testing::read_bytes(other / "01 - Face.jpg"), "pas à nous");  // a wanted name is overwritten

  // Another session: the previous files go, then the new session's are written.
  ASSERT_TRUE(scenario_mirror_watch(app_, std::string("s2")));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(files(other).empty());  // s2 has no photo on any step
  EXPECT_EQ(scenario_mirror_status(app_).state, "done");

  // A missing folder is an error; a session without scenario goes off.
  set_dir((dir_ / "absent").string());
  EXPECT_FALSE(pass());
  EXPECT_EQ(scenario_mirror_status(app_).state, "error");
  ASSERT_TRUE(scenario_mirror_watch(app_, std::string("")));
  ASSERT_TRUE(pass());
  EXPECT_EQ(scenario_mirror_status(app_), MirrorStatus{});
}

TEST_F(MirrorTest, SlotListNumbersAndPlaceholders) {
  auto open = lock_open_catalog(*catalog_);
  auto w = wanted_files(**open, "s1");
  ASSERT_TRUE(w && *w);
  ASSERT_EQ((*w)->size(), 4u);
  EXPECT_TRUE((**w)[0].is_photo);
  EXPECT_FALSE((**w)[2].is_photo);
  EXPECT_EQ((**w)[2].stamp, "vide:C:Sourire");
  EXPECT_EQ((**w)[0].stamp, "photo:" + photos_[0] + ":-1|1|0");
  auto none = wanted_files(**open, "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace ostrel::bridge
