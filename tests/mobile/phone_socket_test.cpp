// The phone's WebSocket on "/ws" with the phone simulator: greeting,
// identification rules, status replies, invalid frames, the connected-phone
// slot, acknowledgements, desktop-driven closing and the idle limit.
#include "mobile/ingest_session.h"
#include "mobile/mobile_test_support.h"

namespace ostrel::mobile::testing {
namespace {

namespace fs = std::filesystem;
using catalog::testing::write_bytes;

json identify(const std::string& id, const std::string& name = "Pixel") {
  return json{{"op", "identify"}, {"deviceId", id}, {"deviceName", name}, {"model", "P8"}, {"os", "Android 15"}};
}

class PhoneSocket : public MobileFixture {
 protected:
  void SetUp() override { start_server(); }
  bool connected() {
    std::shared_lock lk(state().lock);
    return state().connected_mobile.has_value();
  }
};

TEST_F(PhoneSocket, IdentifyRefusedWhileCaptureIsOff) {
  set_pairing_allowed(state(), true);
  auto r = phone({{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-1"), {{"op", "closed"}}});
  ASSERT_EQ(r.size(), 4u) << r;
  EXPECT_FALSE(r[0].contains("error")) << r;
  EXPECT_EQ(r[1]["msg"], json::parse(R"({"type":"connection","payload":{"message":"Connected to Ostrel server"}})")) << r;
  ASSERT_EQ(r[3]["frames"].size(), 1u) << r;
  EXPECT_EQ(r[3]["frames"][0], json::parse(R"({"type":"capture:inactive","payload":{"message":"Aucune session de capture en cours sur ce poste"}})"));
  EXPECT_EQ(r[3]["code"], 1005);  // a Close without status code
  EXPECT_EQ(events_.count("mobile:connected"), 0u);
  EXPECT_FALSE(connected());
}

TEST_F(PhoneSocket, PairingLockedAdmitsOnlyPhonesAlreadyAccepted) {
  set_capture_session_active(state(), true);
  // Locked: a new phone is refused.
  auto refused = phone({{{"op", "connect"}}, identify("ph-1"), {{"op", "closed"}}});
  EXPECT_EQ(refused[2]["frames"].back()["type"], "capture:inactive") << refused;
  // Allowed: accepted; then locked again: the same phone comes back, another does not.
  set_pairing_allowed(state(), true);
  auto ok = phone({{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-1"), {{"op", "recv"}}});
  EXPECT_EQ(ok[3]["msg"], json::parse(R"({"type":"mobile:identified","payload":{"success":true,"capabilities":{"photoAck":true}}})"));
  set_pairing_allowed(state(), false);
  auto again = phone({{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-1"), {{"op", "recv"}}});
  EXPECT_EQ(again[3]["msg"]["type"], "mobile:identified");
  auto other = phone({{{"op", "connect"}}, identify("ph-2"), {{"op", "closed"}}});
  EXPECT_EQ(other[2]["frames"].back()["type"], "capture:inactive");
  // A new capture session forgets the accepted phones.
  set_capture_session_active(state(), false);
  set_capture_session_active(state(), true);
  auto forgotten = phone({{{"op", "connect"}}, identify("ph-1"), {{"op", "closed"}}});
  EXPECT_EQ(forgotten[2]["frames"].back()["type"], "capture:inactive");
  EXPECT_TRUE(events_.wait_count("mobile:disconnected", 2));
}

// What an address and a capture session may hold of identified phones,
// from several addresses with pairing allowed: two devices an address, and
// eight in the session besides its own phone (the first accepted), whose
// place is kept for it even from another address. A device that comes back
// on a new socket takes its own place over (its older socket is closed)
// rather than a new one. Locking pairing closes the devices that are not
// the session's (its phone, and those that sent it photos).
TEST_F(PhoneSocket, AnAddressAndACaptureSessionHoldFewPhones) {
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  catalog::testing::make_jpeg(dir_ / "a.jpg", "red", 64, 48);
  const std::string too_many = std::string(kTooManyPhones);
  std::vector<std::unique_ptr<Phone>> open;
  int n = 0;
  // A phone that identifies from `source` and stays until the end; its
  // first frame after "mobile:identified" (or its refusal) is its last step.
  auto join = [&](const std::string& id, const std::string& source, json more = json::array()) {
    json steps = {{{"op", "connect"}}, {{"op", "recv"}}, identify(id), {{"op", "recv"}}};
    for (auto& step : more) steps.push_back(step);
    std::string name = "p" + std::to_string(n++);
    steps.push_back({{"op", "sync"}, {"name", name}});
    steps.push_back({{"op", "closed"}, {"timeout", 2}});
    open.push_back(std::make_unique<Phone>(*this, steps, source));
    EXPECT_TRUE(reached(name)) << id;
    return name;
  };
  struct Case {
    std::string id, source;
    std::string answer;  // "mobile:identified", or the refusal's message
  };
  std::vector<Case> cases = {
      {"ph-1", "127.0.0.2", "mobile:identified"},   // the session's phone
      {"ph-2", "127.0.0.2", "mobile:identified"},   // a second device of that address
      {"ph-3", "127.0.0.2", too_many},              // a third
      {"ph-2", "127.0.0.2", "mobile:identified"},   // ph-2 again: its own place
  };
  for (int k = 4; k <= 10; ++k)  // with ph-2, the session's eight
    cases.push_back({"ph-" + std::to_string(k), "127.0.0." + std::to_string(k - 1), "mobile:identified"});
  cases.push_back({"ph-11", "127.0.0.10", too_many});
  cases.push_back({"ph-1", "127.0.0.11", "mobile:identified"});  // its place, from elsewhere
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " from " + c.source);
    names.push_back(join(c.id, c.source,
                         c.id == "ph-4" ? json::array({json{{"op", "upload"}, {"file", (dir_ / "a.jpg").string()}}})
                                        : json::array()));
  }
  set_pairing_allowed(state(), false);
  for (const auto& name : names) release(name);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id + " from " + c.source);
    auto r = open[i]->join();
    ASSERT_GE(r.size(), 5u) << r;
    if (c.answer == "mobile:identified") {
      EXPECT_EQ(r[3]["msg"]["type"], "mobile:identified") << r;
    } else {
      EXPECT_EQ(r[3]["msg"], json({{"type", "capture:inactive"}, {"payload", {{"message", c.answer}}}})) << r;
    }
    // Closed: the refused, ph-1 and ph-2 on their older sockets, and the
    // devices that are not the session's once pairing is locked. Open:
    // the session's phone on its last socket, and ph-4 that sent a photo.
    const bool stays = i == cases.size() - 1 || c.id == "ph-4";
    EXPECT_EQ(r.back().contains("code") || r.back().value("error", "") == "closed", !stays) << r;
  }
  EXPECT_EQ(stored_files().size(), 1u);
}

// Seeded random schedules of phones from five addresses, twelve device ids
// coming, coming back (from their address or another) and going, pairing
// allowed. At the end of each, whatever came before: at most two devices
// an address and eight in the session besides its own phone, each device
// on one socket only, and the server holds exactly the accepted sockets the
// phones still hold open. Locking pairing then leaves only the session's
// phone.
TEST_F(PhoneSocket, RandomSchedulesOfPhonesKeepTheBounds) {
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  const std::vector<int> seeds = {1, 2, 3, 4};
  for (int seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto ready = dir_ / ("schedule-" + std::to_string(seed));
    std::thread schedule([&] {
      raw("--ready " + catalog::testing::q(ready) + " ws_schedule " + std::to_string(seed) +
          " 60 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6");
    });
    const bool done = catalog::testing::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(60));
    EXPECT_TRUE(done);
    if (done) {
      json seen = json::parse(catalog::testing::read_bytes(ready));
      std::set<std::pair<std::string, std::string>> by_phones, by_server;
      for (const auto& p : seen["open"]) by_phones.insert({p[0].get<std::string>(), p[1].get<std::string>()});
      std::string own;
      auto check = [&] {
        std::shared_lock lk(state().lock);
        own = state().session_phone.value_or("");
        std::map<std::string, std::set<std::string>> by_address;
        std::set<std::string> others;
        std::multiset<std::string> sockets;
        by_server.clear();
        for (const auto& [session, p] : state().identified_sessions) {
          by_server.insert({p.ip_address, p.device_id});
          sockets.insert(p.device_id);
          if (p.device_id == own) continue;
          by_address[p.ip_address].insert(p.device_id);
          others.insert(p.device_id);
        }
        for (const auto& [ip, ids] : by_address) EXPECT_LE(ids.size(), kPhonesPerAddress) << ip;
        EXPECT_LE(others.size(), kPhonesPerCaptureSession);
        for (const auto& d : sockets) EXPECT_EQ(sockets.count(d), 1u) << d;
      };
      check();
      EXPECT_FALSE(own.empty());
      EXPECT_EQ(by_server, by_phones) << seen;
      EXPECT_GT(seen["refused"].get<int>(), 0) << seen;
      if (seed == seeds.back()) {
        set_pairing_allowed(state(), false);
        check();
        for (const auto& [ip, device] : by_server) EXPECT_EQ(device, own) << ip;
      }
    }
    catalog::testing::write_bytes(fs::path(ready.string() + ".release"), "");
    schedule.join();
  }
}

TEST_F(PhoneSocket, InvalidFramesKeepTheSocket) {
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  catalog::testing::LogCapture logs;
  auto r = phone({{{"op", "connect"}},
                  {{"op", "recv"}},
                  {{"op", "send"}, {"text", "not json"}},
                  {{"op", "send"}, {"text", R"({"type":"photo:upload"})"}},
                  {{"op", "send"}, {"text", R"({"type":"mobile:identify"})"}},
                  {{"op", "send"}, {"text", R"({"type":"mobile:identify","payload":{"deviceId":"a","deviceName":"b","model":"c"}})"}},
                  {{"op", "send"}, {"text", R"({"type":"mobile:status","type":"mobile:status"})"}},
                  {{"op", "send"}, {"text", R"({"type":"mobile:status","payload":{}})"}},
                  {{"op", "send"}, {"text", R"({"payload":null,"type":"mobile:status","extra":1} )"}},
                  {{"op", "recv"}},
                  {{"op", "ping"}, {"data", "abc"}},
                  {{"op", "send"}, {"text", R"({"payload":{"os":"iOS","model":"m","deviceName":"n","deviceId":"z","x":[1]},"type":"mobile:identify"})"}},
                  {{"op", "recv"}},
                  {{"op", "status"}},
                  {{"op", "recv"}}});
  ASSERT_EQ(r.size(), 15u);
  EXPECT_EQ(r[9]["msg"], json::parse(R"({"type":"mobile:status","payload":{"isConnected":false}})"));
  EXPECT_EQ(r[10]["pong"], true);
  EXPECT_EQ(r[12]["msg"]["type"], "mobile:identified");
  auto status = r[14]["msg"];
  EXPECT_EQ(status["type"], "mobile:status");
  std::vector<std::string> keys;
  for (auto& [k, v] : status["payload"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"isConnected", "deviceId", "deviceName", "model", "os", "ipAddress",
                                             "connectedAt"}));
  EXPECT_EQ(status["payload"]["ipAddress"], "127.0.0.1");
  EXPECT_EQ(logs.count("[MobileServer] Message WS invalide: "), 6u);
  // GET /status describes the same phone while it is connected... and not after.
  EXPECT_TRUE(events_.wait_count("mobile:disconnected", 1));
  EXPECT_FALSE(connected());
}

// The slot goes to the phone that identified last: pushed frames go to it,
// the other's end is ignored. Acknowledgements go by address: B's photo is
// acknowledged to B (success, then a failure with its text) and never to A
// on another address, whose status reply names B without B's device id.
TEST_F(PhoneSocket, TheSlotGoesToThePhoneThatIdentifiedLast) {
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  catalog::testing::make_jpeg(dir_ / "a.jpg", "red", 64, 48);
  Phone a(*this, {{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-a", "A"), {{"op", "recv"}},
                  {{"op", "sync"}, {"name", "a-in"}}, {{"op", "status"}}, {{"op", "recv"}}, {{"op", "close"}}},
          "127.0.0.2");
  ASSERT_TRUE(reached("a-in"));
  Phone b(*this, {{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-b", "B"), {{"op", "recv"}},
                  {{"op", "upload"}, {"file", (dir_ / "a.jpg").string()}, {"name", "IMG_7.jpg"}},
                  {{"op", "sync"}, {"name", "b-up"}},
                  {{"op", "recv_until"}, {"type", "photo:ingested"}},
                  {{"op", "recv_until"}, {"type", "photo:ingested"}},
                  {{"op", "sync"}, {"name", "b-done"}}},
          "127.0.0.3");
  auto unblock = release_at_end({"a-in", "b-up", "b-done"});
  ASSERT_TRUE(reached("b-up"));
  ASSERT_TRUE(events_.wait_count("mobile:photo", 1));
  std::string name = events_.named("mobile:photo")[0]["filename"];
  EXPECT_TRUE(in_flight().contains(name));
  ASSERT_TRUE(notify_mobile_photo_status(state(), name, true, std::nullopt));
  ASSERT_TRUE(notify_mobile_photo_status(state(), name, false, std::string("Aucune photo importée")));
  EXPECT_TRUE(in_flight().empty());
  release("b-up");
  release("a-in");  // A asks for the status now: nothing was pushed to it
  auto ra = a.join();
  EXPECT_EQ(ra[6]["msg"]["type"], "mobile:status") << ra;
  EXPECT_EQ(ra[6]["msg"]["payload"]["deviceName"], "B");
  EXPECT_EQ(ra[6]["msg"]["payload"]["deviceId"], "");
  ASSERT_TRUE(reached("b-done"));
  // A's end is ignored: B still holds the slot.
  EXPECT_TRUE(connected());
  EXPECT_EQ(events_.count("mobile:disconnected"), 0u);
  release("b-done");
  auto rb = b.join();
  EXPECT_EQ(rb[4]["status"], 200);
  EXPECT_EQ(rb[6]["msg"], json::parse(R"({"type":"photo:ingested","payload":{"filename":")" + name +
                                      R"(","success":true}})"));
  EXPECT_EQ(rb[7]["msg"], json::parse(R"({"type":"photo:ingested","payload":{"filename":")" + name +
                                      R"(","success":false,"error":"Aucune photo importée"}})"));
  EXPECT_TRUE(events_.wait_count("mobile:disconnected", 1));
  EXPECT_EQ(events_.count("mobile:connected"), 2u);
  EXPECT_FALSE(connected());
}

// Four phones of one capture session: two on one address, two on
// addresses of their own, identified in turn, each sending 3 photos. Each
// phone hears of its own 3 (and, sharing its address, of the other's 3:
// an upload names no phone, the file names tell them apart), and of no
// photo of another address.
TEST_F(PhoneSocket, EveryPhoneHearsOfItsOwnPhotos) {
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  catalog::testing::make_jpeg(dir_ / "a.jpg", "red", 64, 48);
  struct Of {
    std::string id, source;
    std::size_t acks;  // photos of its address
  };
  const std::vector<Of> phones = {
      {"ph-1", "127.0.0.2", 6}, {"ph-2", "127.0.0.2", 6}, {"ph-3", "127.0.0.3", 3}, {"ph-4", "127.0.0.4", 3}};
  std::vector<std::unique_ptr<Phone>> running;
  std::vector<std::string> syncs;
  for (const auto& p : phones) {
    syncs.push_back(p.id + "-in");
    syncs.push_back(p.id + "-sent");
  }
  auto unblock = release_at_end(syncs);  // goes before the phones are joined
  for (const auto& p : phones) {
    json steps = {{{"op", "connect"}}, {{"op", "recv"}}, identify(p.id, p.id), {{"op", "recv"}},
                  {{"op", "sync"}, {"name", p.id + "-in"}}};
    for (int k = 1; k <= 3; ++k)
      steps.push_back({{"op", "upload"}, {"file", (dir_ / "a.jpg").string()}, {"name", p.id + "_" + std::to_string(k) + ".jpg"}});
    steps.push_back({{"op", "sync"}, {"name", p.id + "-sent"}});
    for (std::size_t k = 0; k < p.acks; ++k) steps.push_back({{"op", "recv_until"}, {"type", "photo:ingested"}, {"timeout", 5}});
    // Then its status: any further acknowledgement would come before it.
    steps.push_back({{"op", "status"}});
    steps.push_back({{"op", "recv_until"}, {"type", "mobile:status"}});
    running.push_back(std::make_unique<Phone>(*this, steps, p.source));
    ASSERT_TRUE(reached(p.id + "-in")) << p.id;
  }
  for (const auto& p : phones) release(p.id + "-in");
  for (const auto& p : phones) ASSERT_TRUE(reached(p.id + "-sent")) << p.id;
  // The front end's part: every photo imported and reported.
  ASSERT_TRUE(events_.wait_count("mobile:photo", 12));
  for (const auto& e : events_.named("mobile:photo"))
    EXPECT_TRUE(notify_mobile_photo_status(state(), e["filename"], true, std::nullopt)) << e;
  for (const auto& p : phones) release(p.id + "-sent");
  std::map<std::string, std::set<std::string>> sent_from, heard_by;  // stored names
  std::map<std::string, json> results;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    results[phones[i].id] = running[i]->join();
    for (const auto& step : results[phones[i].id]) {
      if (step["op"] == "upload" && step.value("status", 0) == 200)
        sent_from[phones[i].source].insert(step["body"]["data"]["filename"].get<std::string>());
      if (step.contains("msg") && step["msg"]["type"] == "photo:ingested")
        heard_by[phones[i].id].insert(step["msg"]["payload"]["filename"].get<std::string>());
      for (const auto& skipped : step.value("skipped", json::array()))
        if (skipped["type"] == "photo:ingested")
          heard_by[phones[i].id].insert(skipped["payload"]["filename"].get<std::string>());
    }
  }
  for (const auto& p : phones) {
    SCOPED_TRACE(p.id + " from " + p.source);
    const auto& r = results[p.id];
    EXPECT_EQ(heard_by[p.id], sent_from[p.source]) << r;
    EXPECT_EQ(heard_by[p.id].size(), p.acks) << r;
    std::size_t own = 0;
    for (const auto& step : r)
      if (step["op"] == "upload" && step.value("status", 0) == 200 &&
          heard_by[p.id].contains(step["body"]["data"]["filename"].get<std::string>()))
        ++own;
    EXPECT_EQ(own, 3u) << r;
    EXPECT_EQ(r.back()["msg"]["type"], "mobile:status") << r;
  }
}

// After pairing is locked, a host that never paired, on another address,
// reads "/status" and the status on a socket it did not identify: neither
// gives the phone's device id. It identifies with that id all the same (as
// one that heard it): refused, the phone keeps its socket, the host's
// upload is refused and nothing of it is filed, and the phone's next
// upload is taken. The phone comes back on a new socket from its own
// address as before, its older socket closed. With its socket gone, the
// host stating its id is still refused. Allowing pairing again lets
// devices identify freely, as before.
TEST_F(PhoneSocket, AHostThatReadsTheStatusNeverTakesThePhonesPlace) {
  set_capture_session_active(state(), true);
  set_pairing_allowed(state(), true);
  catalog::testing::make_jpeg(dir_ / "a.jpg", "red", 64, 48);
  const std::string photo = (dir_ / "a.jpg").string();
  const json upload = {{"op", "upload"}, {"file", photo}};
  Phone real(*this,
             {{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-real", "Pixel du fauteuil"), {{"op", "recv"}}, upload,
              {{"op", "sync"}, {"name", "locked"}}, upload, {{"op", "status"}},
              {{"op", "recv_until"}, {"type", "mobile:status"}}, {{"op", "sync"}, {"name", "again"}},
              {{"op", "closed"}, {"timeout", 10}}},
             "127.0.0.2");
  auto unblock = release_at_end({"locked", "again"});
  ASSERT_TRUE(reached("locked"));
  set_pairing_allowed(state(), false);

  // The host reads the status over HTTP and on an unidentified socket.
  auto status = curl("--interface 127.0.0.3 " + base() + "/status");
  ASSERT_EQ(status["status"], 200);
  auto data = json::parse(status["body"].get<std::string>())["data"];
  EXPECT_EQ(data["isConnected"], true) << data;
  EXPECT_EQ(data["deviceName"], "Pixel du fauteuil") << data;
  EXPECT_EQ(data["deviceId"], "") << data;
  auto host = phone({{{"op", "connect"}}, {{"op", "recv"}}, {{"op", "status"}}, {{"op", "recv"}},
                     identify("ph-real", "Pixel du fauteuil"), {{"op", "closed"}, {"timeout", 5}}, upload},
                    "127.0.0.3");
  ASSERT_EQ(host.size(), 7u) << host;
  EXPECT_EQ(host[3]["msg"]["payload"]["deviceId"], "") << host;
  const json elsewhere = {{"type", "capture:inactive"}, {"payload", {{"message", std::string(kIdentifiedElsewhere)}}}};
  EXPECT_EQ(host[5].value("frames", json::array()), json::array({elsewhere})) << host;
  EXPECT_TRUE(host[5].contains("code")) << host;  // closed by the server
  EXPECT_EQ(host[6]["status"], 403) << host;

  // The phone kept its socket: its upload is taken, its status names it.
  release("locked");
  ASSERT_TRUE(reached("again"));
  {
    std::shared_lock lk(state().lock);
    ASSERT_TRUE(state().connected_mobile);
    EXPECT_EQ(state().connected_mobile->ip_address, "127.0.0.2");
  }
  // It comes back on a new socket from its own address: taken, the older
  // one closed.
  Phone back(*this, {{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-real", "Pixel du fauteuil"), {{"op", "recv"}},
                     upload, {{"op", "close"}}},
             "127.0.0.2");
  release("again");
  auto r = real.join();
  ASSERT_EQ(r.size(), 11u) << r;
  EXPECT_EQ(r[4]["status"], 200) << r;
  EXPECT_EQ(r[6]["status"], 200) << r;
  EXPECT_EQ(r[8]["msg"]["payload"]["deviceId"], "ph-real") << r;
  EXPECT_TRUE(r[10].contains("code")) << r;
  auto rb = back.join();
  EXPECT_EQ(rb[3]["msg"]["type"], "mobile:identified") << rb;
  EXPECT_EQ(rb[4]["status"], 200) << rb;
  EXPECT_EQ(stored_files().size(), 3u);  // the phone's three, none of the host's

  // With no socket of the phone left, stating its id from elsewhere is still refused.
  ASSERT_TRUE(catalog::testing::wait_until([&] { return !connected(); }, std::chrono::seconds(10)));
  auto later = phone({{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-real", "Pixel du fauteuil"),
                      {{"op", "closed"}, {"timeout", 5}}, upload},
                     "127.0.0.3");
  EXPECT_EQ(later[3].value("frames", json::array()), json::array({elsewhere})) << later;
  EXPECT_EQ(later[4]["status"], 403) << later;

  // The way back: pairing allowed again, devices identify from anywhere.
  set_pairing_allowed(state(), true);
  auto again = phone({{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-real", "Pixel du fauteuil"), {{"op", "recv"}},
                      upload},
                     "127.0.0.4");
  EXPECT_EQ(again[3]["msg"]["type"], "mobile:identified") << again;
  EXPECT_EQ(again[4]["status"], 200) << again;
}

TEST_F(PhoneSocket, ClosingTheIngestSessionClosesThePhone) {
  ASSERT_TRUE(catalog::testing::open_new_catalog(*catalog_, dir_ / "catalog"));
  IngestStateWrapper wrapper;
  IngestHost host;
  host.spawn = [this](std::function<void()> job) { app().runtime().spawn(std::move(job)); };
  host.mobile = app().state().try_get<ServerState>();
  ASSERT_TRUE(ingest_start_server(wrapper, *catalog_, host, "mobile"));
  set_pairing_allowed(state(), true);
  ASSERT_TRUE(catalog::testing::wait_until([&] {
    std::shared_lock lk(state().lock);
    return state().capture_session_active;
  }, std::chrono::seconds(10)));
  catalog::testing::LogCapture logs;
  Phone p(*this, {{{"op", "connect"}}, {{"op", "recv"}}, identify("ph-1"), {{"op", "recv"}},
                  {{"op", "sync"}, {"name", "in"}}, {{"op", "closed"}, {"timeout", 30}}});
  ASSERT_TRUE(reached("in"));
  ASSERT_TRUE(connected());
  ASSERT_TRUE(ingest_stop_server(wrapper, host));
  release("in");
  auto r = p.join();
  EXPECT_EQ(r[5]["code"], 1005) << r;
  EXPECT_TRUE(events_.wait_count("mobile:disconnected", 1));
  EXPECT_FALSE(connected());
  EXPECT_TRUE(logs.contains("[MobileServer] Déconnexion du mobile pilotée par le desktop"));
  EXPECT_TRUE(logs.contains("[MobileServer] Fermeture pilotée de la session"));
  // Uploads are refused again.
  write_bytes(dir_ / "a.jpg", "\xff\xd8 a \xff\xd9");
  EXPECT_EQ(curl("-F 'photo=@" + (dir_ / "a.jpg").string() + "' " + base() + "/upload")["status"], 409);
}

class PhoneIdle : public MobileFixture {};

TEST_F(PhoneIdle, SilentPhoneIsDroppedAnsweringPhoneStays) {
  start_custom(std::chrono::milliseconds(100), std::chrono::milliseconds(600));
  catalog::testing::LogCapture logs;
  // A peer that never answers the Pings: greeted, pinged, then dropped.
  auto silent = raw("ws_silent");
  EXPECT_EQ(silent["upgrade"], "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(silent["closed"]);
  ASSERT_GE(silent["frames"].size(), 2u);
  EXPECT_EQ(silent["frames"][0]["opcode"], 1);  // the greeting first
  EXPECT_EQ(silent["frames"][1]["opcode"], 9);  // then a Ping
  EXPECT_TRUE(logs.contains("[MobileServer] Mobile inactif depuis "));
  // A phone that answers (python3-websockets does) outlives many idle limits.
  Phone alive(*this, {{{"op", "connect"}}, {{"op", "recv"}}, {{"op", "sync"}, {"name", "wait"}}, {{"op", "status"}},
                      {{"op", "recv"}}});
  ASSERT_TRUE(reached("wait"));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // several idle limits
  release("wait");
  auto r = alive.join();
  EXPECT_EQ(r[4]["msg"]["type"], "mobile:status") << r;
  EXPECT_EQ(logs.count("[MobileServer] Mobile inactif depuis "), 1u);
}

}  // namespace
}  // namespace ostrel::mobile::testing
