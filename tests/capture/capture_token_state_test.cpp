// The capture token's state machine on a fake clock: received messages and
// their acceptance, claims, heartbeats, conflicts both ways, takeovers asked
// and answered, forced takeover, expiry, degraded mode, the commands, the
// journal and "capture_token.json".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "capture/capture_token.h"

namespace ostrel::capture::token {
namespace {

using namespace std::chrono_literals;

// Turns outgoing datagrams back into messages, so a test can compare fields by type with std::get
// instead of comparing raw JSON text.
class FakeSocket final : public TokenSocket {
 public:
  void send_datagram(const std::string& bytes) override {
    auto m = parse(bytes);
    // ASSERT_TRUE returns from this function alone: an unreadable datagram is reported as a
    // failure and not recorded, while the calling code goes on.
    ASSERT_TRUE(m) << bytes;
    sent.push_back(*m);
  }
  // Oldest first. Tests read sent[0] for the opening message and sent.back() for the latest one.
  std::vector<TokenMsg> sent;
};

// A station on a fake clock. Sleeping advances the clock, then runs the
// scripted deliveries that fall due.
struct World {
  // The default id sorts between the "dev-a" and "dev-c" used for peers, so a tie on the nonce can
  // be tested in both directions.
  explicit World(std::string id = "dev-b", std::string name = "Poste B") {
    static int worlds = 0;
    // Process id, test name and counter together keep apart the directories of test programs run
    // side by side and of several stations alive within one test.
    dir = fs::temp_directory_path() / ("ostrel-token-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                       std::to_string(++worlds));
    fs::remove_all(dir);
    fs::create_directories(dir);
    TokenEnv env;
    // The callbacks capture this, so a World has to stay at one address; copying or moving it
    // would leave them pointing at the old object.
    env.now = [this] { return clock; };
    // A fixed wall clock makes journal lines comparable as whole strings: these seconds are the
    // "2025-12-17T08:00:00+00:00" expected in their "ts" field.
    env.wall = [] { return Instant(std::chrono::seconds(1765958400)); };
    // Plays the part of the other stations during a wait. With the clock at T, a sleep of 250 ms
    // and a delivery due at T+100 ms, the clock moves to T+100, the delivery runs, then the clock
    // moves to T+250. A delivery due exactly at the end still runs before the sleep returns. Among
    // those due, the one added first runs first, so deliveries need to be scripted in time order.
    env.sleep = [this](milliseconds d) {
      auto until = clock + d;
      for (;;) {
        auto next = std::find_if(script.begin(), script.end(), [&](const auto& e) { return e.first <= until; });
        if (next == script.end()) break;
        // The entry is copied and erased before it runs: it then runs once, and it may itself call
        // at(), which could otherwise invalidate the iterator.
        auto [at, fn] = *next;
        script.erase(next);
        // After advance() a delivery can be overdue; it then runs at the present time, so the
        // clock is not turned back.
        if (at > clock) clock = at;
        fn();
      }
      clock = until;
      return true;
    };
    // Nonces listed by the test are used up first. After that come distinct ones starting with
    // "ffffffff", which sort after "a-nonce" but before "zzz"; this matters wherever two nonces
    // are compared.
    env.new_uuid = [this] { return uuids.empty() ? "ffffffff-0000-4000-8000-" + std::to_string(++made) : pop_uuid(); };
    env.emit = [this](std::string_view e, const OrderedJson& p) { events.emplace_back(std::string(e), p); };
    env.push_capture_moved = [this](const std::string& n) { phone.push_back(n); };
    // Background jobs are kept, not run. Tests call heartbeat_tick themselves and start a drain
    // with run_spawned, so everything happens on the test's own thread.
    env.spawn = [this](std::function<void()> job) { spawned.push_back(std::move(job)); };
    env.config_dir = dir;
    state = new_shared_state(std::move(env), Identity{[id] { return Result<std::string>(id); },
                                                      [] { return Result<std::string>("machine"); }});
    // Replaces the name taken from the identity, which would be "machine".
    state->device_name = name;
    // Socket and scope are set directly instead of through start and configure. With either one
    // absent, acquire would say yes without any arbitration.
    state->socket = socket;
    state->scope = "cabinet";
  }
  ~World() { fs::remove_all(dir); }

  // Needs a non-empty list; new_uuid checks that before calling.
  std::string pop_uuid() {
    auto u = uuids.front();
    uuids.erase(uuids.begin());
    return u;
  }
  // A message from another station arrives `after` from now (during a wait).
  void at(milliseconds after, std::function<void()> fn) { script.emplace_back(clock + after, std::move(fn)); }
  // Goes through the real encoding and the real receive path, so the filters on protocol, scope
  // and sender are exercised as well as the state machine.
  void hear(const TokenMsg& m) { receive_datagram(state, *serialize(m), "10.0.0.9:9002"); }
  // Unlike the sleep callback, this moves the clock without running scripted deliveries.
  void advance(milliseconds d) { clock += d; }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  // Searches from the newest event and skips other kinds, because a "capture-token:released" may
  // follow the state event. Gives JSON null when there was none.
  OrderedJson last_state_event() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == "capture-token:state") return it->second;
    return nullptr;
  }
  // A journal that was not created reads as an empty list, so journal().empty() also covers the
  // case where nothing was logged at all. A line that is not JSON throws and fails the test.
  std::vector<OrderedJson> journal() const {
    std::vector<OrderedJson> out;
    std::ifstream in(dir / "capture_token_log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(OrderedJson::parse(line));
    return out;
  }
  // Throws when the file does not exist, so reading a value here also proves that the settings
  // were written.
  OrderedJson config() const {
    std::ifstream in(dir / "capture_token.json");
    return OrderedJson::parse(in);
  }
  void run_spawned() {
    // The list is moved out first, so a job that spawns another one appends to a fresh list and
    // does not disturb this loop. The new job waits for the next call.
    auto jobs = std::move(spawned);
    spawned.clear();
    for (auto& j : jobs) j();
  }

  fs::path dir;
  Monotonic clock{std::chrono::hours(1)};
  // Due times are absolute points on the fake clock, fixed when at() is called.
  std::vector<std::pair<Monotonic, std::function<void()>>> script;
  std::vector<std::string> uuids;
  int made = 0;
  std::vector<std::pair<std::string, OrderedJson>> events;
  std::vector<std::string> phone;
  std::vector<std::function<void()>> spawned;
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  // Declared last and therefore destroyed first: this handle is dropped while the members used by
  // the callbacks still exist.
  TokenHandle state;
};

// By default the announcement passes the filters of a default World: same scope, and an id other
// than its "dev-b". A test then spoils one field at a time.
TokenAnnounce peer(std::string nonce, std::string id = "dev-a", std::string name = "Poste A",
                   std::string scope = "cabinet") {
  TokenAnnounce a;
  a.scope = std::move(scope);
  a.device_id = std::move(id);
  a.device_name = std::move(name);
  a.nonce = std::move(nonce);
  a.seq = 1;
  return a;
}

// The nonce is a constant even where the station's claim carried another one. The release still
// clears the known holder, which is matched by device id.
Release release_from(std::string id = "dev-a") { return Release{std::string(kProto), "cabinet", std::move(id), "n"}; }

TEST(CaptureTokenState, OnlyMessagesOfThisScopeFromOthersCount) {
  struct Case {
    const char* name;
    TokenMsg msg;
    std::optional<std::string> own_scope;
    bool counts;
  };
  // Differs from an accepted heartbeat in the protocol name alone, so nothing else can explain its
  // refusal.
  auto foreign_proto = peer("n");
  foreign_proto.proto = "autre-chose";
  // Version, lifetime and state carry unusual values, yet the heartbeat has to count: acceptance
  // does not depend on them.
  auto unread_values = peer("n");
  unread_values.v = 2;
  unread_values.ttl_ms = 500;
  unread_values.state = "idle";
  const Case cases[] = {
      {"heartbeat", Heartbeat{peer("n")}, "cabinet", true},
      {"claim", Claim{peer("n")}, "cabinet", true},
      {"unread values", Heartbeat{unread_values}, "cabinet", true},
      {"own broadcast", Heartbeat{peer("n", "dev-b")}, "cabinet", false},
      {"other practice", Heartbeat{peer("n", "dev-a", "A", "autre")}, "cabinet", false},
      {"no scope configured", Heartbeat{peer("n")}, std::nullopt, false},
      {"empty scope is a scope", Heartbeat{peer("n", "dev-a", "A", "")}, "", true},
      {"foreign protocol", Heartbeat{foreign_proto}, "cabinet", false},
  };
  for (const auto& c : cases) {
    World w;
    w.state->scope = c.own_scope;
    w.hear(c.msg);
    EXPECT_EQ(w.state->remote_holder.has_value(), c.counts) << c.name;
    // A newly heard holder gives one event; an ignored message gives none.
    EXPECT_EQ(w.events.size(), c.counts ? 1u : 0u) << c.name;
    EXPECT_TRUE(w.socket->sent.empty()) << c.name;
  }
  World w;
  // A release with an empty nonce, from a station that was not known as holder, must be as silent
  // as text that cannot be parsed.
  receive_datagram(w.state, R"({"type":"release","proto":"ostrel-capture-token","scope":"cabinet","deviceId":"x","nonce":""})", "x");
  receive_datagram(w.state, "garbage", "x");
  EXPECT_TRUE(w.events.empty());
}

TEST(CaptureTokenState, IdleStationNamesTheHolderUntilItGoesSilent) {
  World w;
  // The watcher's memory between ticks: whether a holder was known last time. It emits when this
  // flips, so the test must hand the same variable to each call.
  bool last = false;
  w.hear(Heartbeat{peer("n")});
  EXPECT_EQ(w.last_state_event().dump(),
            R"({"state":"idle","holderName":"Poste A","deviceName":"Poste B","degraded":false})");
  watcher_tick(w.state, last);  // the watcher learns of it too
  EXPECT_TRUE(last);
  EXPECT_EQ(w.events.size(), 2u);
  w.hear(Heartbeat{peer("n")});  // a known holder again: no event
  watcher_tick(w.state, last);   // no change: no event
  EXPECT_EQ(w.events.size(), 2u);
  // A holder is fresh while its last message is less than 10000 ms old. At 9999 ms it is still
  // named; one more millisecond and it is gone, and the tick that notices emits the third event.
  w.advance(9999ms);
  watcher_tick(w.state, last);
  EXPECT_EQ(capture_token_status(w.state).holder_name, "Poste A");
  w.advance(1ms);
  watcher_tick(w.state, last);
  EXPECT_EQ(w.events.size(), 3u);
  EXPECT_TRUE(w.last_state_event()["holderName"].is_null());
  EXPECT_EQ(to_json(capture_token_status(w.state)).dump(),
            R"({"state":"idle","holderName":null,"deviceName":"Poste B","degraded":false})");
  // A release from another station than the known holder changes nothing;
  // the holder's own clears it.
  w.hear(Heartbeat{peer("n")});
  // Only the device id differs from the holder's here; the nonce is the same "n".
  w.hear(release_from("dev-c"));
  EXPECT_TRUE(w.state->remote_holder);
  w.hear(release_from());
  EXPECT_FALSE(w.state->remote_holder);
  EXPECT_TRUE(w.last_state_event()["holderName"].is_null());
}

TEST(CaptureTokenState, AcquireAloneBecomesHolderAndHeartbeats) {
  World w;
  // Two nonces are consumed, in this order: one for the claim, and a new one once the token is
  // held. Heartbeats and the release carry the second.
  w.uuids = {"claim-nonce", "holder-nonce"};
  EXPECT_EQ(capture_token_acquire(w.state), (AcquireResult{true, std::nullopt}));
  ASSERT_EQ(w.socket->sent.size(), 1u);
  auto claim = std::get<Claim>(w.socket->sent[0]).announce;
  EXPECT_EQ(claim.nonce, "claim-nonce");
  EXPECT_EQ(claim.seq, 1u);
  EXPECT_EQ(claim.state, "holder");
  EXPECT_EQ(w.state->role, TokenRole::Holder);
  EXPECT_EQ(w.state->nonce, "holder-nonce");
  EXPECT_EQ(w.last_state_event()["state"], "holder");
  // The first heartbeat leaves with the next tick, seq starting again at 1.
  ASSERT_EQ(w.spawned.size(), 1u);
  // The result tells the heartbeat loop whether to go on.
  EXPECT_TRUE(heartbeat_tick(w.state, w.state->generation));
  auto beat = std::get<Heartbeat>(w.socket->sent.back()).announce;
  EXPECT_EQ(beat.nonce, "holder-nonce");
  EXPECT_EQ(beat.seq, 1u);
  EXPECT_FALSE(heartbeat_tick(w.state, w.state->generation - 1));  // an older generation ends
  // Acquiring again changes nothing; the release goes out and idles.
  EXPECT_EQ(capture_token_acquire(w.state), (AcquireResult{true, std::nullopt}));
  capture_token_release(w.state);
  auto rel = std::get<Release>(w.socket->sent.back());
  EXPECT_EQ(rel.nonce, "holder-nonce");
  EXPECT_EQ(w.state->role, TokenRole::Idle);
  // The generation passed is the current one, so it is the idle role that ends the heartbeats
  // here.
  EXPECT_FALSE(heartbeat_tick(w.state, w.state->generation));
  auto sent = w.socket->sent.size();
  capture_token_release(w.state);  // idle: nothing sent
  EXPECT_EQ(w.socket->sent.size(), sent);
  // Taking a free token and giving it back is neither journalled nor counted as a conflict.
  EXPECT_TRUE(w.journal().empty());
  EXPECT_EQ(w.state->conflicts_since_report, 0u);
}

TEST(CaptureTokenState, AcquireLosesToAFreshHolderWithoutSending) {
  World w;
  w.hear(Heartbeat{peer("n")});
  // A holder already known refuses the claim before any wait. The role stays Idle, whereas losing
  // after a claim was sent leaves the station Blocked.
  EXPECT_EQ(capture_token_acquire(w.state), (AcquireResult{false, "Poste A"}));
  EXPECT_TRUE(w.socket->sent.empty());
  EXPECT_EQ(w.state->role, TokenRole::Idle);
}

TEST(CaptureTokenState, ClaimsHeardDuringTheWait) {
  // A claim during the wait sets the remote holder: this station loses.
  {
    World w;
    // The own nonce comes from the fallback and starts with "ffffffff", smaller than "zzz". The
    // station loses all the same, because a holder still known when the wait ends outweighs the
    // nonce order.
    w.at(300ms, [&] { w.hear(Claim{peer("zzz")}); });
    EXPECT_EQ(capture_token_acquire(w.state), (AcquireResult{false, "Poste A"}));
    EXPECT_EQ(w.state->role, TokenRole::Blocked);
    EXPECT_FALSE(w.state->nonce);
    EXPECT_EQ(w.last_state_event()["state"], "blocked");
  }
  // A station that claimed and released within the wait: the smaller
  // (nonce, device id) pair decides.
  struct Case {
    std::string their_nonce;
    std::string their_id;
    bool acquired;
  };
  const Case cases[] = {
      {"aaa", "dev-z", false}, {"zzz", "dev-0", true}, {"mmm", "dev-a", false}, {"mmm", "dev-c", true}};
  for (const auto& c : cases) {
    World w;
    // Against ("mmm", "dev-b"): "aaa" is smaller and wins whatever its id; "zzz" loses although
    // "dev-0" sorts first; with equal nonces "dev-a" beats "dev-b" and "dev-c" does not.
    w.uuids = {"mmm"};
    w.at(100ms, [&] {
      w.hear(Claim{peer(c.their_nonce, c.their_id)});
      w.hear(release_from(c.their_id));
    });
    auto r = capture_token_acquire(w.state);
    EXPECT_EQ(r.acquired, c.acquired) << c.their_nonce << c.their_id;
    // Empty even on a defeat: the release has already cleared the only name there was to give.
    EXPECT_FALSE(r.holder_name);
    EXPECT_EQ(w.state->role, c.acquired ? TokenRole::Holder : TokenRole::Blocked);
  }
}

// Both stations apply the same comparison to the same two pairs, so they reach opposite verdicts
// without negotiating. The pair is the nonce first, then the device id, and the smaller one keeps
// the token.
TEST(CaptureTokenState, ConflictBetweenTwoHolders) {
  struct Case {
    std::string own_nonce, their_nonce, their_id;
    bool keeps;
  };
  const Case cases[] = {
      {"b-nonce", "a-nonce", "dev-z", false},
      {"a-nonce", "b-nonce", "dev-0", true},
      {"same", "same", "dev-a", false},  // dev-a < dev-b
      {"same", "same", "dev-c", true},
      {"ab", "abc", "dev-a", true},  // a proper prefix is smaller
  };
  for (const auto& c : cases) {
    World w;
    w.uuids = {c.own_nonce};
    become_holder(w.state);
    // Counted after becoming holder, so that only the reaction to the rival's heartbeat is
    // measured.
    auto sent = w.socket->sent.size();
    w.hear(Heartbeat{peer(c.their_nonce, c.their_id)});
    if (c.keeps) {
      EXPECT_EQ(w.state->role, TokenRole::Holder) << c.their_nonce;
      // The winner answers at once with a heartbeat of its own, from which the other station can
      // learn that it lost.
      ASSERT_EQ(w.socket->sent.size(), sent + 1);
      EXPECT_EQ(std::get<Heartbeat>(w.socket->sent.back()).announce.nonce, c.own_nonce);
    } else {
      EXPECT_EQ(w.state->role, TokenRole::Blocked) << c.their_nonce;
      // The loser goes quiet: no answer, no release, and its heartbeat loop ends at the next tick.
      EXPECT_EQ(w.socket->sent.size(), sent);
      EXPECT_EQ(capture_token_status(w.state).holder_name, "Poste A");
      EXPECT_FALSE(heartbeat_tick(w.state, w.state->generation));
    }
  }
}

TEST(CaptureTokenState, TakeoverRequestIsAnsweredAfterTheDrain) {
  World w;
  w.uuids = {"holder-nonce"};
  become_holder(w.state);
  // Becoming holder queues a heartbeat job. Dropping it here leaves the drain as the one job
  // counted and run below.
  w.spawned.clear();
  w.events.clear();
  w.hear(TakeoverRequest{std::string(kProto), "cabinet", "dev-c", "Poste C", "u1"});
  EXPECT_EQ(w.state->role, TokenRole::Draining);
  EXPECT_EQ(w.event_names(), (std::vector<std::string>{"capture-token:takeover-requested", "capture-token:state"}));
  // Heartbeats go on during the drain, marked "draining", so the token does not look abandoned to
  // the others.
  EXPECT_TRUE(heartbeat_tick(w.state, w.state->generation));
  EXPECT_EQ(std::get<Heartbeat>(w.socket->sent.back()).announce.state, "draining");
  w.hear(TakeoverRequest{std::string(kProto), "cabinet", "dev-c", "Poste C", "u1"});  // a resend starts nothing
  ASSERT_EQ(w.spawned.size(), 1u);
  w.run_spawned();
  auto rel = std::get<Release>(w.socket->sent.back());
  EXPECT_EQ(rel.nonce, "holder-nonce");
  EXPECT_EQ(rel.device_id, "dev-b");
  EXPECT_EQ(w.state->role, TokenRole::Blocked);
  EXPECT_EQ(capture_token_status(w.state).holder_name, "Poste C");
  EXPECT_EQ(w.phone, (std::vector<std::string>{"Poste C"}));
  EXPECT_EQ(w.events.back().first, "capture-token:released");
  EXPECT_EQ(w.events.back().second.dump(), R"({"byDeviceName":"Poste C"})");
  auto journal = w.journal();
  ASSERT_EQ(journal.size(), 1u);
  // Comparing the whole line fixes the key order too: the journal's keys are alphabetical, while
  // the settings file starts with deviceName.
  EXPECT_EQ(journal[0].dump(), R"({"drainMs":250,"kind":"takeover_out","peer":"Poste C","ts":"2025-12-17T08:00:00+00:00"})");
  // Giving the token up adds one to the conflict counter and saves it. Writing the file does not
  // mark the name as confirmed.
  EXPECT_EQ(w.config().dump(), R"({"deviceName":"Poste B","nameConfirmed":false,"conflictsSinceReport":1})");
  // Blocked, idle: a takeover request is ignored.
  w.hear(TakeoverRequest{std::string(kProto), "cabinet", "dev-c", "Poste C", "u2"});
  EXPECT_TRUE(w.spawned.empty());
}

TEST(CaptureTokenState, DrainWaitsForPhoneUploadsAtMostThirtySeconds) {
  World w;
  become_holder(w.state);
  w.spawned.clear();
  w.state->in_flight = {"IMG_1.jpg"};
  w.hear(TakeoverRequest{std::string(kProto), "cabinet", "dev-c", "Poste C", "u"});
  w.run_spawned();
  // The upload never ends, so the 30 s limit applies, on top of the 250 ms that a drain takes even
  // with nothing in flight.
  EXPECT_EQ(w.journal().at(0)["drainMs"], 30250);
  EXPECT_EQ(w.state->role, TokenRole::Blocked);

  // Uploads that finish end the drain at the next check.
  World w2;
  become_holder(w2.state);
  w2.spawned.clear();
  w2.state->in_flight = {"IMG_1.jpg"};
  w2.hear(TakeoverRequest{std::string(kProto), "cabinet", "dev-c", "Poste C", "u"});
  // The upload ends at 1100 ms but is noticed at the check at 1250 ms, which is the duration
  // journalled.
  w2.at(1100ms, [&] { w2.state->in_flight.clear(); });
  w2.run_spawned();
  EXPECT_EQ(w2.journal().at(0)["drainMs"], 1250);
}

TEST(CaptureTokenState, DrainEndsSilentlyWhenTheRoleChanges) {
  // A release command, or a lost conflict, during the drain.
  for (int lose_conflict = 0; lose_conflict < 2; ++lose_conflict) {
    World w;
    w.uuids = {"m-nonce"};
    become_holder(w.state);
    w.spawned.clear();
    // A pending upload keeps the drain going past 500 ms; without it the drain would be over after
    // 250 ms, before the role changes.
    w.state->in_flight = {"IMG_1.jpg"};
    w.hear(TakeoverRequest{std::string(kProto), "cabinet", "dev-c", "Poste C", "u"});
    w.at(500ms, [&] {
      // "a-nonce" is smaller than the own "m-nonce", so this heartbeat takes the token away in the
      // middle of the drain.
      if (lose_conflict) w.hear(Heartbeat{peer("a-nonce")});
      else capture_token_release(w.state);
    });
    w.run_spawned();
    auto releases = std::count_if(w.socket->sent.begin(), w.socket->sent.end(),
                                  [](const auto& m) { return std::holds_alternative<Release>(m); });
    // The one release comes from the release command itself. The drain job, finding that the role
    // has changed, must add none.
    EXPECT_EQ(releases, lose_conflict ? 0 : 1);
    EXPECT_EQ(w.state->role, lose_conflict ? TokenRole::Blocked : TokenRole::Idle);
    EXPECT_TRUE(w.journal().empty());
    EXPECT_NE(w.events.back().first, "capture-token:released");
  }
}

TEST(CaptureTokenState, TakeoverAskedOfAHolder) {
  // The holder answers with a release after its drain.
  World w;
  w.hear(Heartbeat{peer("n")});
  // The release arrives 250 ms after the request, and that is the drainMs journalled on the asking
  // side.
  w.at(250ms, [&] { w.hear(release_from()); });
  EXPECT_EQ(capture_token_takeover(w.state, false), (AcquireResult{true, std::nullopt}));
  ASSERT_EQ(w.socket->sent.size(), 1u);
  auto req = std::get<TakeoverRequest>(w.socket->sent[0]);
  EXPECT_EQ(req.device_name, "Poste B");
  EXPECT_EQ(w.state->role, TokenRole::Holder);
  auto journal = w.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["kind"], "takeover_in");
  EXPECT_EQ(journal[0]["peer"], "Poste A");
  EXPECT_EQ(journal[0]["drainMs"], 250);
  // The station that takes over counts the conflict as well, not just the one that lets go.
  EXPECT_EQ(capture_token_take_conflict_report(w.state), 1u);

  // No holder known at all: holder after the first wait, peer empty.
  World alone;
  EXPECT_TRUE(capture_token_takeover(alone.state, false).acquired);
  EXPECT_EQ(alone.journal().at(0)["peer"], "");

  // A holder that never lets go: resends every 2 s with the same nonce,
  // gives up after 30 s naming it, role unchanged.
  World stuck;
  // Heartbeats at 0, 3, ... 33 s keep the holder's age under the 10 s expiry for the whole 30 s.
  // If they stopped, the holder would expire and the takeover could succeed.
  for (int i = 0; i < 12; ++i) stuck.at(milliseconds(i * 3000), [&] { stuck.hear(Heartbeat{peer("n")}); });
  EXPECT_EQ(capture_token_takeover(stuck.state, false), (AcquireResult{false, "Poste A"}));
  // One request at the start and one every 2 s up to and including 30 s: 0, 2, ... 30 gives 16.
  EXPECT_EQ(stuck.socket->sent.size(), 16u);
  for (const auto& m : stuck.socket->sent)
    EXPECT_EQ(std::get<TakeoverRequest>(m).nonce, std::get<TakeoverRequest>(stuck.socket->sent[0]).nonce);
  EXPECT_EQ(stuck.state->role, TokenRole::Idle);
  EXPECT_TRUE(stuck.journal().empty());
}

TEST(CaptureTokenState, ForcedTakeover) {
  World w;
  w.hear(Heartbeat{peer("n")});
  EXPECT_EQ(capture_token_takeover(w.state, true), (AcquireResult{true, std::nullopt}));
  // The holder is not asked and nothing is sent during the call; it learns of the rival from a
  // later heartbeat, and the conflict rule then settles who keeps the token.
  EXPECT_TRUE(w.socket->sent.empty());
  EXPECT_EQ(w.state->role, TokenRole::Holder);
  // No drain was waited for, hence null and not 0.
  EXPECT_EQ(w.journal().at(0).dump(), R"({"drainMs":null,"kind":"forced","peer":"Poste A","ts":"2025-12-17T08:00:00+00:00"})");
  EXPECT_EQ(w.config()["conflictsSinceReport"], 1);
}

TEST(CaptureTokenState, CaptureAllowedAtOnceWhenArbitrationIsOff) {
  struct Case {
    const char* name;
    std::function<void(CaptureTokenState&)> set;
  };
  const Case cases[] = {
      {"degraded", [](CaptureTokenState& s) { s.degraded = true; s.socket.reset(); }},
      {"not bound yet", [](CaptureTokenState& s) { s.socket.reset(); }},
      {"no scope", [](CaptureTokenState& s) { s.scope.reset(); }},
  };
  for (const auto& c : cases) {
    World w;
    // Heard before the setting is changed, since without a scope it would be ignored. This known
    // holder would normally refuse the claim, so a yes shows that arbitration was skipped.
    w.hear(Heartbeat{peer("n")});
    c.set(*w.state);
    EXPECT_EQ(capture_token_acquire(w.state), (AcquireResult{true, std::nullopt})) << c.name;
    EXPECT_EQ(capture_token_takeover(w.state, false), (AcquireResult{true, std::nullopt})) << c.name;
    EXPECT_EQ(capture_token_takeover(w.state, true), (AcquireResult{true, std::nullopt})) << c.name;
    // Permission to capture is not possession: the station does not become holder and has nothing
    // to release.
    EXPECT_EQ(w.state->role, TokenRole::Idle) << c.name;
    // The World keeps its own pointer to the fake socket, so this can be checked even where the
    // state has let go of it.
    EXPECT_TRUE(w.socket->sent.empty()) << c.name;
  }
}

TEST(CaptureTokenState, ConfigureScope) {
  World w;
  w.state->scope.reset();
  w.hear(Heartbeat{peer("n")});
  capture_token_configure(w.state, "cabinet");
  w.hear(Heartbeat{peer("n")});
  EXPECT_TRUE(w.state->remote_holder);
  capture_token_configure(w.state, "cabinet");  // same scope: nothing changes
  EXPECT_TRUE(w.state->remote_holder);
  // A holder belongs to one scope, so a change of scope forgets it. This happens without a state
  // event, as the count below shows.
  capture_token_configure(w.state, "autre");
  EXPECT_FALSE(w.state->remote_holder);
  EXPECT_TRUE(w.events.size() == 1u);  // only the holder first heard
}

TEST(CaptureTokenState, DeviceName) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"  Fauteuil 2 \t", "Fauteuil 2"},
      {"\u00A0Salle\u3000", "Salle"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {std::string(61, 'x'), std::nullopt},
      {" " + std::string(60, 'x') + " ", std::string(60, 'x')},
  };
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "é";
  World w;
  for (const auto& c : cases) {
    auto before = w.state->device_name;
    auto r = capture_token_set_device_name(w.state, c.given);
    if (c.stored) {
      EXPECT_TRUE(r) << c.given;
      EXPECT_EQ(w.state->device_name, *c.stored);
    } else {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error(), kNameError);
      // A refused name leaves the previous one in place.
      EXPECT_EQ(w.state->device_name, before);
    }
  }
  // The limit counts characters and not bytes: sixty "é" take 120 bytes in UTF-8 and pass, and one
  // more is refused.
  EXPECT_TRUE(capture_token_set_device_name(w.state, accented));
  EXPECT_FALSE(capture_token_set_device_name(w.state, accented + "é"));
  EXPECT_EQ(to_json(capture_token_get_device_name(w.state)).dump(),
            OrderedJson({{"name", accented}, {"configured", true}}).dump());
  std::ifstream in(w.dir / "capture_token.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Byte for byte: two-space indent, this key order, accents left unescaped and no newline at the
  // end.
  EXPECT_EQ(text, "{\n  \"deviceName\": \"" + accented + "\",\n  \"nameConfirmed\": true,\n  \"conflictsSinceReport\": 0\n}");
}

TEST(CaptureTokenState, IdentityAtStartUp) {
  auto dir = fs::temp_directory_path() / ("ostrel-token-id-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The states share one directory, so a state made later reads what an earlier one saved.
  auto make = [&](Identity id) {
    auto env = default_env();
    env.config_dir = dir;
    return new_shared_state(std::move(env), id);
  };
  Result<std::string> none = fail("x");
  auto s = make({[] { return Result<std::string>("HW"); }, [] { return Result<std::string>("host"); }});
  EXPECT_EQ(s->device_id, "HW");
  EXPECT_EQ(s->device_name, "host");
  EXPECT_FALSE(s->name_confirmed);
  // Without a hardware id the host name serves as device id as well as name.
  s = make({[&] { return none; }, [] { return Result<std::string>("host"); }});
  EXPECT_EQ(s->device_id, "host");
  auto a = make({[&] { return none; }, [&] { return none; }});
  auto b = make({[&] { return none; }, [&] { return none; }});
  EXPECT_EQ(a->device_name, "Poste Ostrel");
  // The length of a UUID in text form. It is generated for each state, so two stations without any
  // identity still differ.
  EXPECT_EQ(a->device_id.size(), 36u);
  EXPECT_NE(a->device_id, b->device_id);
  // Once the file was written for any reason the name counts as configured.
  capture_token_confirm_conflict_report(a, 5);
  s = make({[] { return Result<std::string>("HW"); }, [] { return Result<std::string>("host"); }});
  // The saved name takes precedence over the host name now available.
  EXPECT_EQ(s->device_name, "Poste Ostrel");
  EXPECT_TRUE(s->name_confirmed);
  fs::remove_all(dir);
}

TEST(CaptureTokenState, LocalConfigReading) {
  struct Case {
    const char* text;
    LocalConfig expected;
  };
  const Case cases[] = {
      {R"({"deviceName":"A","nameConfirmed":true,"conflictsSinceReport":3})", {"A", true, 3}},
      {R"({"conflictsSinceReport":4,"other":[1],"deviceName":null})", {std::nullopt, false, 4}},
      {R"({})", {}},
      {R"({"nameConfirmed":null})", {}},
      {R"({"deviceName":"A","conflictsSinceReport":-1})", {}},
      {R"({"deviceName":"A","conflictsSinceReport":4294967296})", {}},
      {R"({"deviceName":1})", {}},
      {R"([])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_local_config(c.text), c.expected) << c.text;
}

TEST(CaptureTokenState, ConflictCounterReport) {
  World w;
  w.state->conflicts_since_report = 3;
  EXPECT_EQ(capture_token_take_conflict_report(w.state), 3u);
  // Confirming subtracts the number reported instead of clearing the counter: 3 - 2 leaves 1, so a
  // conflict counted between reading and confirming is kept for the next report.
  capture_token_confirm_conflict_report(w.state, 2);
  EXPECT_EQ(w.state->conflicts_since_report, 1u);
  // More than the 1 that remains: the result stops at 0 instead of wrapping round.
  capture_token_confirm_conflict_report(w.state, 9);
  EXPECT_EQ(w.config()["conflictsSinceReport"], 0);
  w.state->conflicts_since_report = std::numeric_limits<std::uint32_t>::max();
  // A forced takeover normally adds one. At the maximum the counter has to stay there, since
  // wrapping would report no conflicts at all.
  capture_token_takeover(w.state, true);
  EXPECT_EQ(w.state->conflicts_since_report, std::numeric_limits<std::uint32_t>::max());
}

TEST(CaptureTokenState, SeqNeverWraps) {
  World w;
  // The number is raised before use: the first announcement carries the maximum, and the second
  // repeats it instead of starting again at 0.
  w.state->seq = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(announce_of(*w.state).seq, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(announce_of(*w.state).seq, std::numeric_limits<std::uint64_t>::max());
}

TEST(CaptureTokenState, JournalRotatesPastOneMebibyte) {
  World w;
  auto path = w.dir / "capture_token_log.jsonl";
  auto older = w.dir / "capture_token_log.jsonl.1";
  { std::ofstream(path) << std::string(kJournalMaxBytes, 'x'); }
  // A file of exactly the maximum size is not rotated: the size is checked before the entry is
  // appended and has to exceed the limit.
  log_token_event(*w.state, "forced", "", std::nullopt);
  EXPECT_FALSE(fs::exists(older));
  { std::ofstream(path, std::ios::trunc) << std::string(kJournalMaxBytes + 1, 'y'); }
  { std::ofstream(older) << "old"; }
  log_token_event(*w.state, "forced", "", std::nullopt);
  // One byte over the limit, the journal replaces the earlier ".1" file. The unchanged size shows
  // that the move came before the new entry, which is then the single line of a new journal.
  EXPECT_EQ(fs::file_size(older), kJournalMaxBytes + 1);
  EXPECT_EQ(w.journal().size(), 1u);
}

}  // namespace
}  // namespace ostrel::capture::token
