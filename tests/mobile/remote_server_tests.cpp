// The viewer side over the real port-9001 server, driven by the tablet
// simulator (tests/tools/mobile_viewer/viewer.py, python3-websockets): the
// token check on the four viewer routes, hello and replay, publishing with
// `skip`, device commands, renders and thumbnails decoded as JPEG, and
// batches fetched, checked and acknowledged by an inbox connection.
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>

#include "core/base64.h"
#include "core/json.h"
#include "mobile/mobile_test_support.h"
#include "mobile/outbox_delivery.h"
#include "mobile/remote_commands.h"
#include "mobile/remote_routes.h"

namespace ostrel::remote_viewer {
namespace {

namespace fs = std::filesystem;
using mobile::testing::json;
using mobile::testing::source_path;

// One simulator process, fed JSON requests line by line.
class Tablet {
 public:
  Tablet() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = source_path("tests/tools/mobile_viewer/viewer.py");
      // The interpreter's full path as its name too: given a bare "python3" it
      // takes its library folders from the first python3 on PATH (a virtual
      // environment, a version manager), which may lack python3-websockets.
      ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Tablet() {
    std::fclose(to_);
    std::fclose(from_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  json call(json req) {
    req["id"] = ++seq_;
    std::string line = req.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
    std::string answer;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      answer += buf;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    if (answer.empty()) {
      ADD_FAILURE() << "the simulator ended";
      return json::object();
    }
    auto j = json::parse(answer);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    return j;
  }
  json connect(const std::string& name, const std::string& token, const json& hello, const char* via = "header") {
    return call({{"op", "connect"}, {"name", name}, {"token", token}, {"via", via}, {"hello", hello}});
  }
  json recv(const std::string& name, double timeout = 20) {
    auto m = call({{"op", "recv"}, {"name", name}, {"timeout", timeout}});
    if (m["kind"] == "text") return json::parse(m["text"].get<std::string>());
    return m;
  }
  json get(const std::string& path, const json& headers = json::object()) {
    return call({{"op", "get"}, {"path", path}, {"headers", headers}});
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int seq_ = 0;
};

json hello(const std::string& own_id, const std::string& role = "viewer", json extra = json::object()) {
  json h{{"v", 1}, {"deviceId", own_id}, {"deviceName", "iPad salle 1"}, {"model", "iPad13,1"},
         {"os", "iPadOS 17"}, {"appVersion", "2.1"}, {"role", role}, {"features", json::array({"inbox"})}};
  for (auto& [k, v] : extra.items()) h[k] = v;
  return h;
}

std::string body_of(const json& reply) {
  auto b = base64_decode(reply["body_b64"].get<std::string>());
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : std::string();
}

// Width and height of a real JPEG decode of the bytes (0 x 0 when it fails).
std::pair<int, int> decode_jpeg(const std::string& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &cs) != 0) {
    tjDestroy(tj);
    return {0, 0};
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  int rc = tjDecompress2(tj, data, bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(tj);
  return rc == 0 ? std::pair{w, h} : std::pair{0, 0};
}

class ViewerServer : public mobile::testing::MobileFixture {
 protected:
  void SetUp() override {
    start_remote_viewer(app());
    inner_ = app().state().try_get<RemoteInner>();
    ASSERT_TRUE(inner_);
    start_server();
  }
  // A paired device holding `token`.
  std::string pair(const std::string& token, const std::string& status = "active", const std::string& id = "dev-1") {
    std::unique_lock lk(inner_->lock);
    RemoteDevice d;
    d.id = id;
    d.token = token;
    d.status = status;
    d.created_at = time_text(now_utc());
    inner_->devices.push_back(d);
    inner_->save();
    return id;
  }
  void publish(const std::string& text, std::optional<std::string> skip = std::nullopt) {
    ASSERT_TRUE(remote_publish(*inner_, Json::parse(text), skip));
  }
  std::shared_ptr<RemoteInner> inner_;
};

TEST_F(ViewerServer, TokenCheckOnEveryViewerRoute) {
  Tablet tab;
  const std::string good = new_token();
  pair(good);
  const std::vector<std::string> paths{"/remote/photo/p1", "/remote/thumb/p1",
                                       "/remote/outbox/0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0001/1"};
  for (const auto& p : paths) {
    for (const json& headers : {json::object(), json{{"x-ostrel-token", "inconnu"}}, json{{"x-ostrel-token", ""}}}) {
      auto r = tab.get(p + "?t=" + good + "x", headers);
      EXPECT_EQ(r["status"], 401) << p << headers.dump();
      EXPECT_EQ(body_of(r), "Appareil non appairé");
    }
    // An empty header wins over a good query token.
    EXPECT_EQ(tab.get(p + "?t=" + good, json{{"x-ostrel-token", ""}})["status"], 401);
    EXPECT_NE(tab.get(p + "?t=" + good)["status"], 401) << p;
    EXPECT_NE(tab.get(p, json{{"x-ostrel-token", good}})["status"], 401) << p;
  }
  EXPECT_EQ(tab.connect("a", "inconnu", hello("X"))["refused"], 401);
  EXPECT_EQ(tab.call({{"op", "connect"}, {"name", "b"}, {"token", nullptr}, {"hello", nullptr}})["refused"], 401);

  // An expired pairing is dropped (and the file saved) even by a refused request.
  {
    std::unique_lock lk(inner_->lock);
    RemoteDevice d;
    d.id = "stale";
    d.token = "stale-token";
    d.status = "pending";
    d.created_at = time_text(now_utc() - std::chrono::seconds(601));
    inner_->devices.push_back(d);
    inner_->save();
  }
  EXPECT_EQ(tab.get("/remote/photo/p1", json{{"x-ostrel-token", "stale-token"}})["status"], 401);
  EXPECT_EQ(devices_from_json(catalog::testing::read_bytes(inner_->devices_path))->size(), 1u);

  // A pending pairing's token passes, and its hello makes it active.
  const std::string fresh = new_token();
  pair(fresh, "pending", "dev-2");
  ASSERT_TRUE(tab.connect("c", fresh, hello("IPAD-2"), "query")["connected"]);
  EXPECT_EQ(tab.recv("c")["type"], "welcome");
  std::shared_lock lk(inner_->lock);
  EXPECT_EQ(inner_->find_device("dev-2")->status, "active");
  EXPECT_EQ(inner_->find_device("dev-2")->device_id, "IPAD-2");
}

TEST_F(ViewerServer, HelloReplayPublishAndDisconnect) {
  Tablet tab;
  const std::string token = new_token();
  pair(token);
  // Nothing published: the idle state follows the welcome.
  ASSERT_TRUE(tab.connect("first", token, hello("IPAD-1"))["connected"]);
  auto welcome = tab.recv("first");
  EXPECT_EQ(welcome["type"], "welcome");
  EXPECT_EQ(welcome["payload"]["v"], 1);
  EXPECT_EQ(welcome["payload"]["connId"].get<std::string>().size(), 36u);
  EXPECT_EQ(tab.recv("first").dump(), R"({"payload":{"mode":"idle"},"type":"state"})");
  tab.call({{"op", "close"}, {"name", "first"}});
  ASSERT_TRUE(events_.wait_count("remote:disconnected", 1));

  // Published state, view and gallery replay in their fixed order, the
  // gallery without its thumbnails.
  publish(R"({"type":"state","payload":{"mode":"single","photo":{"id":"p1"}}})");
  publish(R"({"type":"view","payload":{"photoId":"p1","zoom":2}})");
  publish(R"({"type":"gallery","payload":{"photos":[{"id":"p1","thumb":"/t/p1.jpg","v":1},{"id":7,"thumb":"/t/x.jpg"}]}})");
  ASSERT_TRUE(tab.connect("a", token, hello("IPAD-1"))["connected"]);
  const std::string conn_a = tab.recv("a")["payload"]["connId"];
  EXPECT_EQ(tab.recv("a")["type"], "state");
  EXPECT_EQ(tab.recv("a").dump(),
            R"({"payload":{"photos":[{"id":"p1","v":1},{"id":7,"thumb":"/t/x.jpg"}]},"type":"gallery"})");
  EXPECT_EQ(tab.recv("a")["type"], "view");

  // A second viewer and an inbox of the same device; `skip` spares only A.
  ASSERT_TRUE(tab.connect("b", token, hello("IPAD-1"))["connected"]);
  for (int i = 0; i < 4; ++i) tab.recv("b");
  ASSERT_TRUE(tab.connect("in", token, hello("IPAD-1", "inbox"))["connected"]);
  EXPECT_EQ(tab.recv("in")["type"], "welcome");
  EXPECT_EQ(remote_connected_count(*inner_), 2u);
  publish(R"({"type":"notice","payload":{"text":"b"},"zz":1,"aa":2})", conn_a);
  EXPECT_EQ(tab.recv("b").dump(), R"({"aa":2,"payload":{"text":"b"},"type":"notice","zz":1})");
  EXPECT_EQ(tab.recv("a", 1)["kind"], "timeout");
  EXPECT_EQ(tab.recv("in", 1)["kind"], "timeout");
  EXPECT_FALSE(inner_->last_published.contains("notice"));
  EXPECT_EQ(remote_publish(*inner_, Json(42), std::nullopt).error(), "Message sans type");

  // The device's own messages reach the front end.
  tab.call({{"op", "send"}, {"name", "a"}, {"text", R"({"type":"select","photoId":"p1"})"}});
  ASSERT_TRUE(events_.wait_count("remote:command", 1));
  auto cmd = events_.named("remote:command")[0];
  EXPECT_EQ(cmd["connId"], conn_a);
  EXPECT_EQ(cmd["deviceName"], "iPad salle 1");
  EXPECT_EQ(cmd["msg"]["photoId"], "p1");

  // An idle state empties the replay.
  publish(R"({"type":"state","payload":{"mode":"idle"}})");
  EXPECT_TRUE(inner_->gallery.empty());
  ASSERT_TRUE(tab.connect("c", token, hello("IPAD-1"))["connected"]);
  EXPECT_EQ(tab.recv("c")["type"], "welcome");
  EXPECT_EQ(tab.recv("c")["payload"]["mode"], "idle");
  EXPECT_EQ(tab.recv("c", 1)["kind"], "timeout");

  // The five kept types replay in their fixed order whatever order they
  // were published in, each message as it came; a type that is not text
  // is refused.
  publish(R"({"type":"strokes","payload":{"photoId":"p1","rev":3,"list":[{"tool":"pen","points":[{"x":0.25,"y":0.5}]}]}})");
  publish(R"({"type":"geom","payload":{"photoId":"p1","proxyW":1600}})");
  publish(R"({"type":"view","payload":{"photoId":"p1","zoom":1}})");
  publish(R"({"type":"gallery","payload":{"photos":[]}})");
  publish(R"({"type":"state","payload":{"mode":"single","photo":{"id":"p1"}}})");
  EXPECT_EQ(remote_publish(*inner_, Json::parse(R"({"type":7})"), std::nullopt).error(), "Message sans type");
  ASSERT_TRUE(tab.connect("d", token, hello("IPAD-1"))["connected"]);
  EXPECT_EQ(tab.recv("d")["type"], "welcome");
  for (const char* type : {"state", "gallery", "geom", "view", "strokes"}) EXPECT_EQ(tab.recv("d")["type"], type);
  EXPECT_EQ(inner_->last_published.at("strokes"),
            R"({"payload":{"list":[{"points":[{"x":0.25,"y":0.5}],"tool":"pen"}],"photoId":"p1","rev":3},"type":"strokes"})");
  publish(R"({"type":"state","payload":{"mode":"idle"}})");
  ASSERT_TRUE(tab.connect("e", token, hello("IPAD-1"))["connected"]);
  EXPECT_EQ(tab.recv("e")["type"], "welcome");
  EXPECT_EQ(tab.recv("e")["payload"]["mode"], "idle");
  EXPECT_EQ(tab.recv("e", 1)["kind"], "timeout");

  // Disconnect: remote:devices comes before remote:disconnected.
  events_.clear();
  tab.call({{"op", "close"}, {"name", "c"}});
  ASSERT_TRUE(events_.wait_count("remote:disconnected", 1));
  auto all = events_.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].name, "remote:devices");
}

TEST_F(ViewerServer, BadHellosCloseWithoutTrace) {
  Tablet tab;
  const std::string token = new_token();
  pair(token);
  auto before = inner_->devices;
  struct Case {
    json req;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {{{"op", "connect"}, {"token", token}, {"first", "ping"}}, std::nullopt},
      {{{"op", "connect"}, {"token", token}, {"raw", R"({"type":"select"})"}}, std::nullopt},
      {{{"op", "connect"}, {"token", token}, {"raw", "pas du json"}}, std::nullopt},
      {{{"op", "connect"}, {"token", token}, {"raw", R"({"type":"hello","payload":null})"}}, std::nullopt},
      {{{"op", "connect"}, {"token", token}, {"raw", R"({"type":"hello","payload":{"v":1,"model":null}})"}}, std::nullopt},
      {{{"op", "connect"}, {"token", token}, {"hello", {{"v", 2}}}}, "Mettez à jour Ostrel sur le PC."},
      {{{"op", "connect"}, {"token", token}, {"hello", {{"deviceId", "x"}}}}, "Mettez à jour l'appli Ostrel sur cet appareil."},
  };
  int n = 0;
  for (const auto& c : cases) {
    json req = c.req;
    std::string name = "s" + std::to_string(n++);
    req["name"] = name;
    ASSERT_TRUE(tab.call(req)["connected"]) << req.dump();
    if (c.error) {
      auto e = tab.recv(name);
      EXPECT_EQ(e["type"], "error");
      EXPECT_EQ(e["payload"]["code"], "version");
      EXPECT_EQ(e["payload"]["message"], *c.error);
    }
    EXPECT_EQ(tab.recv(name)["kind"], "closed") << req.dump();
  }
  std::shared_lock lk(inner_->lock);
  EXPECT_EQ(inner_->devices, before);
  EXPECT_TRUE(inner_->clients.empty());
  EXPECT_EQ(events_.count("remote:devices"), 0u);
}

TEST_F(ViewerServer, BlankNameForgetAndDuplicates) {
  Tablet tab;
  const std::string t1 = new_token(), t2 = new_token();
  pair(t1, "active", "old");
  pair(t2, "pending", "new");
  ASSERT_TRUE(tab.connect("old", t1, hello("SAME", "viewer", {{"deviceName", "  "}}))["connected"]);
  tab.recv("old");
  {
    std::shared_lock lk(inner_->lock);
    EXPECT_EQ(inner_->find_device("old")->device_name, "Tablette");
  }
  // The same device paired again: the old entry goes and its socket closes.
  ASSERT_TRUE(tab.connect("new", t2, hello("SAME", "inbox"))["connected"]);
  EXPECT_EQ(tab.recv("new")["type"], "welcome");
  for (int i = 0; i < 3; ++i) {
    auto m = tab.recv("old");
    if (m.contains("kind") && m["kind"] == "closed") break;
  }
  {
    std::shared_lock lk(inner_->lock);
    ASSERT_EQ(inner_->devices.size(), 1u);
    EXPECT_EQ(inner_->devices[0].id, "new");
  }
  // Forget closes every connection of the device.
  ASSERT_TRUE(tab.connect("v", t2, hello("SAME"))["connected"]);
  tab.recv("v");
  remote_device_forget(*inner_, "new");
  for (const char* name : {"v", "new"}) {
    json m;
    do m = tab.recv(name);
    while (!m.contains("kind"));
    EXPECT_EQ(m["kind"], "closed") << name;
  }
  EXPECT_EQ(tab.get("/remote/thumb/x", json{{"x-ostrel-token", t2}})["status"], 401);
}

TEST_F(ViewerServer, RendersAndThumbnails) {
  const fs::path cat = dir_ / "catalogue";
  ASSERT_TRUE(catalog::testing::open_new_catalog(*catalog_, cat));
  catalog::testing::add_two_patients(*catalog_);
  catalog::testing::make_jpeg(cat / "proxy-big.jpg", "orange", 3000, 2000);
  catalog::testing::make_jpeg(cat / "proxy-small.jpg", "teal", 640, 480);
  catalog::testing::make_jpeg(dir_ / "thumb.jpg", "red", 200, 150);
  {
    auto open = lock_open_catalog(*catalog_);
    ASSERT_TRUE(open);
    catalog::testing::exec(open->db(),
                           "INSERT INTO photos (id, session_id, raw_path, proxy_path) VALUES "
                           "('big', 's1', NULL, 'proxy-big.jpg'), ('small', 's1', NULL, 'proxy-small.jpg'), "
                           "('none', 's1', NULL, '')");
  }
  Tablet tab;
  const std::string token = new_token();
  pair(token);
  const json auth{{"x-ostrel-token", token}};
  publish(R"({"type":"state","payload":{"mode":"single","photo":{"id":"big"}}})");
  publish(std::string(R"({"type":"gallery","payload":{"photos":[{"id":"small","thumb":")") + (dir_ / "thumb.jpg").string() +
          R"("},{"id":"none"},{"id":"gone","thumb":"/nulle/part.jpg"},{"id":"deleted"}]}})");

  auto big = tab.get("/remote/photo/big?seq=1&other=x", auth);
  ASSERT_EQ(big["status"], 200) << body_of(big);
  EXPECT_EQ(big["headers"]["content-type"], "image/jpeg");
  EXPECT_EQ(big["headers"]["cache-control"], "no-store");
  EXPECT_EQ(decode_jpeg(body_of(big)), (std::pair{2048, 1365}));
  auto small = tab.get("/remote/photo/small", auth);
  ASSERT_EQ(small["status"], 200);
  EXPECT_EQ(decode_jpeg(body_of(small)), (std::pair{640, 480}));
  // The same key again comes from the cache (same bytes); a new seq renders again.
  EXPECT_EQ(body_of(tab.get("/remote/photo/big?seq=1", auth)), body_of(big));
  ASSERT_EQ(tab.get("/remote/photo/big?seq=2", auth)["status"], 200);
  EXPECT_EQ(inner_->render_cache.size(), 3u);

  const std::vector<std::pair<std::string, int>> cases{
      {"/remote/photo/other", 403},   {"/remote/photo/big?seq=abc", 400}, {"/remote/photo/big?seq=1&seq=2", 400},
      {"/remote/photo/none", 500},    {"/remote/photo/deleted", 500},     {"/remote/thumb/big", 403},
      {"/remote/thumb/none", 404},    {"/remote/thumb/gone", 404}};
  for (const auto& [path, status] : cases) EXPECT_EQ(tab.get(path, auth)["status"], status) << path;
  EXPECT_EQ(body_of(tab.get("/remote/photo/none", auth)), "Aucun fichier source pour cette photo");
  EXPECT_EQ(body_of(tab.get("/remote/photo/deleted", auth)), "Photo introuvable dans le catalogue");
  EXPECT_EQ(body_of(tab.get("/remote/photo/other", auth)), "Photo hors de la séance en cours");

  auto thumb = tab.get("/remote/thumb/small", auth);
  ASSERT_EQ(thumb["status"], 200);
  EXPECT_EQ(body_of(thumb), catalog::testing::read_bytes(dir_ / "thumb.jpg"));
  EXPECT_EQ(decode_jpeg(body_of(thumb)), (std::pair{200, 150}));

  // Five keys leave the last four; an idle state empties the cache.
  for (int seq = 3; seq < 6; ++seq) tab.get("/remote/photo/small?seq=" + std::to_string(seq), auth);
  EXPECT_EQ(inner_->render_cache.size(), 4u);
  EXPECT_EQ(inner_->render_cache.front().seq, 2u);
  publish(R"({"type":"state","payload":{"mode":"idle"}})");
  EXPECT_TRUE(inner_->render_cache.empty());
  EXPECT_EQ(tab.get("/remote/photo/big", auth)["status"], 403);
}

TEST_F(ViewerServer, InboxFetchesChecksAndAcknowledgesBatches) {
  Tablet tab;
  const std::string token = new_token(), other = new_token();
  pair(token, "active", "dev-1");
  pair(other, "active", "dev-2");
  {
    std::unique_lock lk(inner_->lock);
    inner_->find_device("dev-1")->features = {"inbox"};
  }
  const std::string b1 = "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0001", b2 = "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0002";
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  catalog::testing::make_jpeg(dir_ / "a" / "photo.jpg", "red", 120, 80);
  catalog::testing::make_jpeg(dir_ / "b" / "photo.jpg", "blue", 90, 60);
  // Waiting: no inbox yet; announced after the welcome once one connects.
  ASSERT_TRUE(remote_send_files(*inner_, "dev-1", b1, {(dir_ / "a" / "photo.jpg").string(), (dir_ / "b" / "photo.jpg").string()}));
  EXPECT_EQ(events_.named("remote:outbox").back()["state"], "waiting");
  // Another device's token cannot fetch it.
  EXPECT_EQ(tab.get("/remote/outbox/" + b1 + "/1", json{{"x-ostrel-token", other}})["status"], 404);

  ASSERT_TRUE(tab.connect("in", token, hello("IPAD-1", "inbox"))["connected"]);
  EXPECT_EQ(tab.recv("in")["type"], "welcome");
  EXPECT_EQ(events_.named("remote:outbox").back()["state"], "sending");  // announced again
  auto got = tab.call({{"op", "inbox"}, {"name", "in"}, {"token", token}, {"timeout", 3}});
  ASSERT_EQ(got["batches"].size(), 1u) << got.dump();
  auto files = got["batches"][0]["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0]["ok"]);
  EXPECT_TRUE(files[1]["ok"]);
  EXPECT_EQ(files[1]["name"], "photo (1).jpg");
  EXPECT_EQ(files[0]["type"], "image/jpeg");
  ASSERT_TRUE(catalog::testing::wait_until([&] { return events_.named("remote:outbox").back()["state"] == "done"; },
                                           std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(inner_->outbox.root() / b1));
  // A saved file is no longer served.
  EXPECT_EQ(tab.get("/remote/outbox/" + b1 + "/1", json{{"x-ostrel-token", token}})["status"], 404);

  // With the inbox live, the next batch is announced at once, and a cancel
  // reaches the device.
  ASSERT_TRUE(remote_send_files(*inner_, "dev-1", b2, {(dir_ / "a" / "photo.jpg").string()}));
  EXPECT_EQ(events_.named("remote:outbox").back()["state"], "sending");
  EXPECT_EQ(tab.recv("in")["type"], "outbox");
  remote_outbox_cancel(*inner_, b2);
  auto cancel = tab.recv("in");
  EXPECT_EQ(cancel.dump(), R"({"payload":{"batchId":")" + b2 + R"("},"type":"outbox:cancel"})");
}

TEST_F(ViewerServer, CapturePhoneGetsViewerAccess) {
  // A blank own identifier gets nothing; without a MAC address (loopback
  // only) nothing is sent and the registry is untouched.
  EXPECT_FALSE(pairing_for_capture_device(app(), "  ", "Pixel", "Pixel 8", "Android 14"));
  EXPECT_FALSE(pairing_for_capture_device(app(), "PHONE-1", "Pixel", "Pixel 8", "Android 14"));
  EXPECT_TRUE(inner_->devices.empty());
  // A network card gives the namespace a MAC address.
  ASSERT_EQ(std::system("ip link add ostrel0 type veth peer name ostrel1"), 0);
  auto first = pairing_for_capture_device(app(), "PHONE-1", "Pixel", "", "Android 14");
  ASSERT_TRUE(first);
  auto msg = Json::parse(*first);
  EXPECT_EQ(msg["type"], "remote:pairing");
  EXPECT_EQ(msg["payload"]["h"], "192.0.2.10");
  EXPECT_EQ(msg["payload"]["p"], 9001);
  ASSERT_EQ(inner_->devices.size(), 1u);
  EXPECT_EQ(inner_->devices[0].status, "active");
  EXPECT_FALSE(inner_->devices[0].model);  // blank values stay absent
  EXPECT_EQ(msg["payload"]["t"], inner_->devices[0].token);
  // The same phone again: the same entry and token.
  auto again = pairing_for_capture_device(app(), "PHONE-1", "Pixel", "Pixel 8", "Android 14");
  ASSERT_TRUE(again);
  EXPECT_EQ(Json::parse(*again)["payload"]["t"], msg["payload"]["t"]);
  EXPECT_EQ(inner_->devices.size(), 1u);
  EXPECT_FALSE(inner_->devices[0].model);
  // Its token opens the viewer socket.
  Tablet tab;
  ASSERT_TRUE(tab.connect("p", msg["payload"]["t"], hello("PHONE-1"))["connected"]);
  EXPECT_EQ(tab.recv("p")["type"], "welcome");
}

// 256 "/ws" sockets from 8 hosts that never identify, each one the server
// closes opened again at once, prove nothing and never keep a paired device
// out: a tablet connected before them keeps its socket (a message published
// meanwhile reaches it), and a second one connects and fetches a
// thumbnail while they are held.
TEST_F(ViewerServer, HeldPhoneSocketsNeverKeepAPairedTabletOut) {
  catalog::testing::make_jpeg(dir_ / "thumb.jpg", "red", 200, 150);
  Tablet tab;
  const std::string token = new_token();
  pair(token);
  ASSERT_TRUE(tab.connect("before", token, hello("IPAD-1"))["connected"]);
  EXPECT_EQ(tab.recv("before")["type"], "welcome");
  EXPECT_EQ(tab.recv("before")["type"], "state");
  SocketHolders holders(*this, 256, 10);
  ASSERT_TRUE(holders.ready());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  publish(std::string(R"({"type":"gallery","payload":{"photos":[{"id":"p1","thumb":")") +
          (dir_ / "thumb.jpg").string() + R"("}]}})");
  EXPECT_EQ(tab.recv("before")["type"], "gallery");
  ASSERT_TRUE(tab.connect("after", token, hello("IPAD-1"))["connected"]);
  EXPECT_EQ(tab.recv("after")["type"], "welcome");
  auto thumb = tab.get("/remote/thumb/p1", json{{"x-ostrel-token", token}});
  EXPECT_EQ(thumb["status"], 200);
  EXPECT_EQ(body_of(thumb), catalog::testing::read_bytes(dir_ / "thumb.jpg"));
  auto holder = holders.join();
  EXPECT_GE(holder["open_at_end"].get<int>(), 100) << holder;  // held all along
  EXPECT_GT(holder["opened"].get<int>(), 256) << holder;        // and made room
}

}  // namespace
}  // namespace ostrel::remote_viewer
