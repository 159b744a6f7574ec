// Hostile input on port 9001, each from a real raw client: a deeply nested
// and a 60 MB message on the phone socket, a 60 MB body and half-sent
// requests on the upload route, more connections than the server serves
// (from one host and from several: silent ones, half-sent headers, whole
// upload headers whose bodies trickle, "/ws" sockets that answer Pings and
// never identify), stalled and slow bodies, and bodies that are no photo.
// After each: memory within 64 MB of where it was, and a good request
// served, while the hostile connections are still held.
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
    identified_phone();  // "ph-1", the capture session's phone, from 127.0.0.1
  }
  // An upload from the phone's address, 127.0.0.1: its status.
  int upload_status() {
    auto r = curl("-F 'photo=@" + (dir_ / "good.jpg").string() + "' " + base() + "/upload");
    return r["status"].get<int>();
  }
  // The full-size table, bodies that may stall or trickle for minutes (no
  // holder goes by its time while a test looks), pairing allowed.
  void serve_for_holders() {
    serve([](MobileServerConfig& c) {
      c.body_idle_timeout = std::chrono::minutes(5);
      c.unproven_body_grace = std::chrono::minutes(5);
      c.max_connections = MobileServerConfig{}.max_connections;
    });
    set_pairing_allowed(state(), true);
  }
  // The steps of a phone that connects to "/ws" and is accepted.
  static json accepted_phone(const std::string& id) {
    return json::array({{{"op", "connect"}},
                        {{"op", "recv"}},
                        {{"op", "identify"}, {"deviceId", id}, {"deviceName", id}, {"model", "P8"}, {"os", "Android 15"}},
                        {{"op", "recv"}}});
  }
  static json with(json steps, const json& more) {
    for (const auto& s : more) steps.push_back(s);
    return steps;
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

// One host that starts 40 uploads and never sends their bodies. While no
// phone of it is accepted on "/ws", each is refused before its body (403,
// no "100 Continue"). Once a phone of that host is accepted, one upload at a
// time is the phone's and keeps its place; the others prove nothing: they
// hold the share of unidentified connections, the host's 16 latest, each
// newer one closing its own that waited longest. A phone on another address
// is served in both cases, and the host's phone keeps its socket.
TEST_F(Hostile, StalledUploadsOfOneHostHoldItsShareOnly) {
  serve_for_holders();
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nExpect: 100-continue\r\n"
      "Content-Length: 100000\r\n\r\n";
  // Each upload in turn: its first answer once its header is in, then 5 bytes.
  auto start_uploads = [&](ostrel::testing::HeldConnections& uploads) {
    for (std::size_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(uploads.open(port(), "127.0.0.2", head));
      ASSERT_TRUE(catalog::testing::wait_until(
          [&] { return uploads.received(i).starts_with("HTTP/1.1 ") || !uploads.is_open(i); }, kReport));
      uploads.send(i, std::string("\xff\xd8\xff\xe0\x00", 5));
    }
  };
  {
    ostrel::testing::HeldConnections uploads;
    start_uploads(uploads);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(uploads.received(i).starts_with("HTTP/1.1 403")) << i;
    EXPECT_EQ(upload_status(), 200);
  }
  Phone phone(*this, with(accepted_phone("ph-2"), {{{"op", "sync"}, {"name", "in"}}, {{"op", "status"}}, {{"op", "recv"}}}),
              "127.0.0.2");
  ASSERT_TRUE(reached("in"));
  ostrel::testing::HeldConnections uploads;
  start_uploads(uploads);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(uploads.received(i).starts_with("HTTP/1.1 100")) << i;
  ASSERT_TRUE(catalog::testing::wait_until([&] { return uploads.still_open() == 17; }, kReport))
      << uploads.still_open();
  EXPECT_TRUE(uploads.is_open(0));  // the phone's place
  for (std::size_t i = 24; i < 40; ++i) EXPECT_TRUE(uploads.is_open(i)) << i;
  EXPECT_EQ(upload_status(), 200);
  EXPECT_EQ(uploads.still_open(), 17u);
  release("in");
  auto r = phone.join();
  ASSERT_EQ(r.size(), 7u) << r;
  EXPECT_EQ(r[3]["msg"]["type"], "mobile:identified") << r;
  EXPECT_EQ(r[6]["msg"]["type"], "mobile:status") << r;  // its socket was kept too
  EXPECT_EQ(stored_files().size(), 2u);
}

// 8 hosts, each with a phone accepted on "/ws", 32 connections each, send a
// whole upload header announcing 30,000,000 bytes and then a byte of body
// every half second; a host whose connection is closed opens it again at
// once. One at a time is its phone's; the others prove nothing, so they
// hold the share of unidentified connections (16 a host) and make room: a
// phone accepted on "/ws" uploads three photos and another client of its
// address (curl) a fourth, each answered within 5 s, while they are held.
// (Their pace is long here: none goes by it while the test looks.)
TEST_F(Hostile, TricklingUploadsOfEightHostsNeverKeepAPhoneOut) {
  serve_for_holders();
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 30000000\r\n\r\n\xff";
  for (int host = 2; host < 10; ++host) identified_phone("127.0.0." + std::to_string(host), "h-" + std::to_string(host));
  ostrel::testing::HeldConnections holders;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(holders.open(port(), "127.0.0." + std::to_string(2 + i % 8), head));
  // A host's first upload is its phone's; 16 others wait.
  ASSERT_TRUE(catalog::testing::wait_until([&] { return holders.still_open() == 136; }, kReport))
      << holders.still_open();
  // The phone uploads a photo after each round of the holders: every one
  // the server closed comes back (and makes room in its turn), every other
  // sends a byte.
  const std::string photo = (dir_ / "good.jpg").string();
  json upload = {{"op", "upload"}, {"file", photo}};
  auto round = [](const char* name) { return json{{"op", "sync"}, {"name", name}}; };
  Phone phone(*this, with(accepted_phone("ph-1"),
                          {round("r1"), upload, round("r2"), upload, round("r3"), upload, round("sent")}));
  std::size_t reopened = 0, fewest_held = 256;
  for (const char* name : {"r1", "r2", "r3", "sent"}) {
    ASSERT_TRUE(reached(name)) << name;
    fewest_held = std::min(fewest_held, holders.still_open());
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (holders.is_open(i)) holders.send(i, "\xd8");
      else if (holders.reopen(i, port(), head)) ++reopened;
    }
    ASSERT_TRUE(catalog::testing::wait_until([&] { return holders.still_open() >= 135; }, kReport))
        << holders.still_open();
    if (std::string_view(name) == "sent") good_request_served();  // while the phone's socket is open
    release(name);
  }
  fewest_held = std::min(fewest_held, holders.still_open());
  auto r = phone.join();
  ASSERT_EQ(r.size(), 11u) << r;
  EXPECT_EQ(r[3]["msg"]["type"], "mobile:identified") << r;
  for (std::size_t i : {5u, 7u, 9u}) {
    EXPECT_EQ(r[i]["status"], 200) << r[i];
    EXPECT_LT(r[i].value("seconds", 1e9), 5.0) << r[i];
  }
  EXPECT_EQ(stored_files().size(), 4u);
  // Held all along, and the hosts kept coming back.
  EXPECT_GE(fewest_held, 100u);
  EXPECT_GT(reopened, 0u);
  for (int host = 2; host < 10; ++host) EXPECT_LE(holders.still_open_from("127.0.0." + std::to_string(host)), 17u);
}

// 256 "/ws" sockets from 8 hosts that never identify and answer every Ping
// (the idle limit is a second here, so only a socket that answers stays),
// each one the server closes opened again at once. They prove nothing and
// make room: a phone accepted before they came keeps its socket through
// them, and a new phone connects, is accepted and uploads within 5 s.
TEST_F(Hostile, PhoneSocketsThatNeverIdentifyNeverKeepAPhoneOut) {
  serve([](MobileServerConfig& c) {
    c.ping_period = std::chrono::milliseconds(300);
    c.idle_limit = std::chrono::seconds(1);
    c.max_connections = MobileServerConfig{}.max_connections;
  });
  set_pairing_allowed(state(), true);
  Phone first(*this, with(accepted_phone("ph-1"), {{{"op", "sync"}, {"name", "first"}}, {{"op", "status"}},
                                                   {{"op", "recv_until"}, {"type", "mobile:status"}}}));
  ASSERT_TRUE(reached("first"));
  SocketHolders holders(*this, 256, 12);
  ASSERT_TRUE(holders.ready());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // several Pings answered
  auto second = phone(with(accepted_phone("ph-2"), {{{"op", "upload"}, {"file", (dir_ / "good.jpg").string()}}}));
  release("first");
  auto kept = first.join();
  auto holder = holders.join();
  ASSERT_EQ(second.size(), 5u) << second;
  EXPECT_FALSE(second[0].contains("error")) << second;
  EXPECT_EQ(second[3]["msg"]["type"], "mobile:identified") << second;
  EXPECT_EQ(second[4]["status"], 200) << second[4];
  EXPECT_LT(second[4].value("seconds", 1e9), 5.0) << second[4];
  ASSERT_EQ(kept.size(), 7u) << kept;
  EXPECT_EQ(kept[6]["msg"]["type"], "mobile:status") << kept;
  // Held while the phones were served: 16 a host at the end, 12 s and
  // dozens of Pings after they came; and the server made room for them.
  EXPECT_GE(holder["open_at_end"].get<int>(), 100) << holder;
  for (const auto& [host, n] : holder["open_from"].items()) EXPECT_LE(n.get<int>(), 16) << host;
  EXPECT_GT(holder["opened"].get<int>(), 256) << holder;
}

// From 8 hosts, 256 "/ws" sockets identify with made-up device ids while
// pairing is allowed, each one the server closes (or refuses) opened again
// at once. An address holds 2 devices at most and the capture session 8
// besides its own phone: the rest are refused, and no connection the phone
// needs is taken. The capture's phone comes back on a new socket (its own
// place), uploads 10 photos, each within 5 s; locking pairing then closes
// every made-up device, and none gets in again, while the phone stays.
TEST_F(Hostile, MadeUpDevicesNeverHoldAPlaceAPhoneNeeds) {
  serve([](MobileServerConfig& c) { c.max_connections = MobileServerConfig{}.max_connections; });
  set_pairing_allowed(state(), true);
  SocketHolders fakes(*this, 256, 16, true);
  ASSERT_TRUE(fakes.ready());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto held_devices = [&] {
    std::shared_lock lk(state().lock);
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [session, p] : state().identified_sessions) out[p.ip_address].insert(p.device_id);
    return out;
  };
  std::size_t fakes_held = 0;
  for (const auto& [ip, ids] : held_devices()) {
    EXPECT_LE(ids.size(), kPhonesPerAddress) << ip;
    if (ip != "127.0.0.1") fakes_held += ids.size();
  }
  EXPECT_GT(fakes_held, 0u);
  EXPECT_LE(fakes_held, kPhonesPerCaptureSession);
  json steps = accepted_phone("ph-1");
  for (int i = 0; i < 10; ++i) steps.push_back({{"op", "upload"}, {"file", (dir_ / "good.jpg").string()}});
  steps.push_back({{"op", "sync"}, {"name", "sent"}});
  steps.push_back({{"op", "sync"}, {"name", "locked"}});
  steps.push_back({{"op", "status"}});
  steps.push_back({{"op", "recv_until"}, {"type", "mobile:status"}});
  Phone phone(*this, steps);
  ASSERT_TRUE(reached("sent"));
  release("sent");
  set_pairing_allowed(state(), false);
  ASSERT_TRUE(reached("locked"));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the made-up devices try again, refused
  auto left = held_devices();
  EXPECT_EQ(left.size(), 1u);
  EXPECT_EQ(left["127.0.0.1"], std::set<std::string>{"ph-1"});
  release("locked");
  auto r = phone.join();
  auto fake = fakes.join();
  ASSERT_EQ(r.size(), 18u) << r;
  EXPECT_EQ(r[3]["msg"]["type"], "mobile:identified") << r;
  for (std::size_t i = 4; i < 14; ++i) {
    EXPECT_EQ(r[i]["status"], 200) << r[i];
    EXPECT_LT(r[i].value("seconds", 1e9), 5.0) << r[i];
  }
  EXPECT_EQ(r[17]["msg"]["type"], "mobile:status") << r;  // its socket stayed open
  EXPECT_EQ(stored_files().size(), 10u);
  EXPECT_GT(fake["accepted"].get<int>(), 0) << fake;
  EXPECT_LE(fake["most_accepted_at_once"].get<int>(), static_cast<int>(kPhonesPerCaptureSession)) << fake;
  EXPECT_EQ(fake["accepted_open_at_end"], 0) << fake;
}

// From the phone's own address (a shared Wi-Fi address, a second app), 32
// uploads send a whole header announcing 30,000,000 bytes and then a byte
// now and then. One at a time is in the phone's place; the others prove
// nothing and hold the address's share of unidentified connections (16),
// making room: the phone comes back on a new socket and uploads 6 photos,
// each within 5 s, while they are held. (Their pace is long here: none goes
// by it while the test looks.)
TEST_F(Hostile, TricklingUploadsFromThePhonesOwnAddressNeverLockItOut) {
  serve_for_holders();
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 30000000\r\n\r\n\xff";
  ostrel::testing::HeldConnections tricklers;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(tricklers.open(port(), "127.0.0.1", head));
  auto in_phone_place = [&] {
    std::lock_guard lk(state().uploads_lock);
    auto it = state().phone_uploads.find("127.0.0.1");
    return it == state().phone_uploads.end() ? 0u : it->second;
  };
  EXPECT_TRUE(catalog::testing::wait_until([&] { return tricklers.still_open() == 17; }, kReport))
      << tricklers.still_open();
  EXPECT_EQ(in_phone_place(), 1u);  // one took the phone's place
  json steps = accepted_phone("ph-1");
  for (int i = 0; i < 6; ++i) {
    steps.push_back({{"op", "sync"}, {"name", "r" + std::to_string(i)}});
    steps.push_back({{"op", "upload"}, {"file", (dir_ / "good.jpg").string()}});
  }
  Phone phone(*this, steps);
  std::size_t fewest = 32;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "r" + std::to_string(i);
    ASSERT_TRUE(reached(name)) << name;
    fewest = std::min(fewest, tricklers.still_open());
    for (std::size_t k = 0; k < tricklers.size(); ++k)
      if (tricklers.is_open(k)) tricklers.send(k, "\xd8");
    release(name);
  }
  auto r = phone.join();
  ASSERT_EQ(r.size(), 16u) << r;
  EXPECT_EQ(r[3]["msg"]["type"], "mobile:identified") << r;
  for (std::size_t i = 5; i < 16; i += 2) {
    EXPECT_EQ(r[i]["status"], 200) << r[i];
    EXPECT_LT(r[i].value("seconds", 1e9), 5.0) << r[i];
  }
  EXPECT_EQ(stored_files().size(), 6u);
  fewest = std::min(fewest, tricklers.still_open());
  EXPECT_GE(fewest, 14u);  // held all along
  EXPECT_EQ(in_phone_place(), 1u);
}

// Every upload must keep a pace. One beyond its address's phone places
// (here the phone's one place is held by another upload) keeps an unproven
// device's: a header followed by a byte now and then goes when its grace
// is up, whatever its silence limit; a photo sent slowly but at a real pace
// is stored. One in the phone's place keeps a far slower pace: a photo
// sent at a quarter of the unproven pace is stored, a byte now and then
// goes too.
TEST_F(Hostile, EveryUploadMustKeepAPace) {
  serve([](MobileServerConfig& c) {
    c.body_idle_timeout = std::chrono::seconds(30);
    c.unproven_body_grace = std::chrono::milliseconds(1500);
  });
  // About 120 kB and 20 kB of noise.
  sh("convert -size 400x400 xc:gray +noise Random -quality 92 " + q(dir_ / "large.jpg"));
  sh("convert -size 160x160 xc:gray +noise Random -quality 92 " + q(dir_ / "small.jpg"));
  ASSERT_GT(fs::file_size(dir_ / "large.jpg"), 80'000u);
  ASSERT_LT(fs::file_size(dir_ / "small.jpg"), 32'000u);
  auto phone_places_held = [&] {
    std::lock_guard lk(state().uploads_lock);
    auto it = state().phone_uploads.find("127.0.0.1");
    return it == state().phone_uploads.end() ? 0u : it->second;
  };
  // Holds the phone's place: 40 KiB sent at once, 40 s of its pace.
  ostrel::testing::HeldConnections holder;
  ASSERT_TRUE(holder.open(port(), "127.0.0.1",
                          "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: "
                          "30000000\r\n\r\n" +
                              std::string(40 * 1024, '\xff')));
  ASSERT_TRUE(catalog::testing::wait_until([&] { return phone_places_held() == 1; }, kReport));

  struct Case {
    const char* what;
    bool in_phone_place;
    const char* file;  // null: a byte every 300 ms of a 30 MB body
    int pieces;
    int pause_ms;
    unsigned status;
    const char* who;  // whose pace, in the refusal
  };
  for (const Case& c : {Case{"a byte now and then", false, nullptr, 0, 300, 400, "d'un appareil non identifié"},
                        Case{"slow, at a real pace", false, "large.jpg", 40, 100, 200, ""},
                        Case{"under the pace", false, "small.jpg", 20, 250, 400, "d'un appareil non identifié"},
                        Case{"in the phone's place, under the unproven pace", true, "small.jpg", 20, 250, 200, ""},
                        Case{"in the phone's place, a byte now and then", true, nullptr, 0, 300, 400,
                             "d'un téléphone de la session"}}) {
    SCOPED_TRACE(c.what);
    for (const auto& f : stored_files()) fs::remove(f);
    if (c.in_phone_place) {
      holder.close_all();
      ASSERT_TRUE(catalog::testing::wait_until([&] { return phone_places_held() == 0; }, kReport));
    }
    ASSERT_EQ(phone_places_held(), c.in_phone_place ? 0u : 1u);
    auto r = c.file ? raw("trickle " + q(dir_ / c.file) + " " + std::to_string(c.pieces) + " " +
                          std::to_string(c.pause_ms))
                    : raw("drip 30000000 " + std::to_string(c.pause_ms));
    ASSERT_EQ(r["responses"].size(), 1u) << r;
    EXPECT_EQ(r["responses"][0]["status"], c.status) << r;
    if (c.status == 200) {
      EXPECT_GT(r["seconds"].get<double>(), 3.0) << r;  // well past the grace
      auto stored = stored_files();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(read_bytes(stored[0]), read_bytes(dir_ / c.file));
    } else {
      EXPECT_NE(r["responses"][0]["body"].get<std::string>().find(std::string("envoi trop lent")),
                std::string::npos)
          << r;
      EXPECT_NE(r["responses"][0]["body"].get<std::string>().find(c.who), std::string::npos) << r;
      EXPECT_GE(r["seconds"].get<double>(), 1.5) << r;
      EXPECT_LT(r["seconds"].get<double>(), 5.0) << r;
      EXPECT_TRUE(stored_files().empty());
    }
  }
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
