// The capture token's state machine: received messages, the conflict rule,
// becoming holder, heartbeat, expiry watcher, drain and release, the
// journal and "capture_token.json".
#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "capture/capture_token.h"
#include "catalog/name_folding.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "core/record_table.h"
#include "core/uuid.h"

namespace ostrel {

// "capture_token.json".
template <>
struct RecordSpec<capture::token::LocalConfig> {
  using T = capture::token::LocalConfig;
  static constexpr std::string_view name = "LocalConfig";
  // Each key may be missing and then takes its default, and unknown keys are accepted.
  static constexpr auto fields = std::make_tuple(field("deviceName", &T::device_name).or_default(),
                                                 field("nameConfirmed", &T::name_confirmed).or_default(),
                                                 field("conflictsSinceReport", &T::conflicts_since_report).or_default());
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

}  // namespace ostrel

namespace ostrel::capture::token {

namespace {

constexpr std::string_view kConfigFile = "capture_token.json";
constexpr std::string_view kJournalFile = "capture_token_log.jsonl";

// Stops at the maximum instead of wrapping to 0, which would make a counter appear to start again.
template <class T>
T saturating_add_one(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

// A draining station still counts as holding: it goes on sending heartbeats and keeps its nonce
// until the drain ends.
bool holds(TokenRole r) { return r == TokenRole::Holder || r == TokenRole::Draining; }

bool fresh_at(const std::optional<RemoteHolder>& h, Monotonic now) {
  if (!h) return false;
  // The cast drops the fraction: 9,999 ms gives 9 and is fresh, 10,000 ms gives 10 and is not.
  // With a heartbeat every 3 seconds, two in a row can be lost before the holder expires.
  return std::chrono::duration_cast<std::chrono::seconds>(now - h->last_seen).count() < 10;
}

// Call it before the nonce is reset, since the message carries the nonce of the hold that ends.
Release release_of(const CaptureTokenState& s) {
  Release r;
  r.scope = s.scope.value_or("");
  r.device_id = s.device_id;
  r.nonce = s.nonce.value_or("");
  return r;
}

// Often called with the state's lock held, so the callback must not call a token function on the
// same thread: the lock is not recursive.
void emit_event(const CaptureTokenState& s, std::string_view event, const OrderedJson& payload) {
  try {
    if (s.env.emit) s.env.emit(event, payload);
  } catch (...) {  // the front end's trouble is not the token's
  }
}

// Needs the write lock. The count is written to disk at once, so it survives a restart until the
// front end confirms it.
void count_conflict(CaptureTokenState& s) {
  s.conflicts_since_report = saturating_add_one(s.conflicts_since_report);
  persist_counter(s);
}

// Rounds down, and gives 0 when `to` lies before `from` instead of a huge unsigned number.
std::uint64_t whole_ms(Monotonic from, Monotonic to) {
  auto d = std::chrono::duration_cast<milliseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

TokenEnv default_env() {
  TokenEnv env;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.wall = [] { return now_utc(); };
  // This sleep never reports the end of the program, so loops running on it end only through the
  // token's role or generation.
  env.sleep = [](milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  env.new_uuid = [] { return uuid_v4(); };
  env.emit = [](std::string_view, const OrderedJson&) {};
  env.push_capture_moved = [](const std::string&) {};
  env.spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  return env;
}

std::string_view role_name(TokenRole role) {
  switch (role) {
    case TokenRole::Idle: return "idle";
    case TokenRole::Holder: return "holder";
    case TokenRole::Draining: return "draining";
    case TokenRole::Blocked: return "blocked";
  }
  return "idle";
}

// ---- "capture_token.json" ------------------------------------------------------

LocalConfig parse_local_config(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return {};
  // Valid JSON that does not fit the record also gives the defaults, for all the fields together.
  return read_json<LocalConfig>(j).value_or(LocalConfig{});
}

LocalConfig load_local_config(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return {};
  std::ifstream in(*config_dir / kConfigFile, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return parse_local_config(text);
}

std::string local_config_text(const CaptureTokenState& s) {
  // Filled by position, so this line depends on the order of LocalConfig's fields.
  LocalConfig c{s.device_name, s.name_confirmed, s.conflicts_since_report};
  // Invalid UTF-8 is replaced instead of throwing, since the callers hold the lock and expect no
  // exception.
  return write_json(c).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void persist_counter(const CaptureTokenState& s) {
  // Without a configuration folder the name and the count live in memory only.
  if (!s.env.config_dir) return;
  if (auto w = write_file_atomic(*s.env.config_dir / kConfigFile, local_config_text(s)); !w)
    log::warn(kLog, "[CaptureToken] Écriture config impossible: {}", w.error());
}

// ---- identity -------------------------------------------------------------------------

TokenHandle new_shared_state(TokenEnv env, const Identity& identity) {
  // Read before `env` is moved into the state on the next line.
  auto config = load_local_config(env.config_dir);
  auto state = std::make_shared<CaptureTokenState>(std::move(env));
  auto& s = *state;
  Result<std::string> hw = identity.hardware_id ? identity.hardware_id() : fail("");
  Result<std::string> host = identity.hostname ? identity.hostname() : fail("");
  // Other stations are told apart by this id, and `receive_datagram` drops messages that carry its
  // own, so it must differ between stations. The UUID used as a last resort changes at each start.
  if (hw) s.device_id = *hw;
  else if (host) s.device_id = *host;
  else s.device_id = s.env.new_uuid();
  if (config.device_name) s.device_name = *config.device_name;
  else if (host) s.device_name = *host;
  else s.device_name = "Poste Ostrel";
  s.name_confirmed = config.name_confirmed || config.device_name.has_value();
  s.conflicts_since_report = config.conflicts_since_report;
  return state;
}

// ---- messages ----------------------------------------------------------------------------

bool is_fresh(const CaptureTokenState& s, Monotonic now) { return fresh_at(s.remote_holder, now); }

TokenAnnounce announce_of(CaptureTokenState& s) {
  // Incremented before it is copied: after a reset to 0 the first announce carries 1.
  s.seq = saturating_add_one(s.seq);
  TokenAnnounce a;
  a.scope = s.scope.value_or("");
  a.device_id = s.device_id;
  a.device_name = s.device_name;
  a.nonce = s.nonce.value_or("");
  a.seq = s.seq;
  // A claim is also built here, before its sender holds the token, and still says "holder".
  a.state = s.role == TokenRole::Draining ? "draining" : "holder";
  a.ttl_ms = kTtlMs;
  return a;
}

void send_msg(const std::shared_ptr<TokenSocket>& socket, const TokenMsg& msg) {
  if (!socket) return;
  auto bytes = serialize(msg);
  // A message that cannot be written as JSON is dropped without a log line.
  if (!bytes) return;
  try {
    socket->send_datagram(*bytes);
  } catch (...) {  // sends never fail towards the caller
  }
}

void emit_state(const CaptureTokenState& s) {
  TokenStatus t{std::string(role_name(s.role)), std::nullopt, s.device_name, s.degraded};
  // A station that holds the token names no other holder. `is_fresh` is false without a remote
  // holder, so there is one to read on the next line.
  if ((s.role == TokenRole::Idle || s.role == TokenRole::Blocked) && is_fresh(s, s.env.now()))
    t.holder_name = s.remote_holder->device_name;
  emit_event(s, "capture-token:state", to_json(t));
}

void log_token_event(const CaptureTokenState& s, std::string_view kind, std::string_view peer,
                     std::optional<std::uint64_t> drain_ms) {
  if (!s.env.config_dir) return;
  try {
    auto path = *s.env.config_dir / kJournalFile;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // Above 1 MiB the journal becomes the ".1" file, replacing the previous one, so at most two
    // are kept. A missing journal sets `ec` and skips this; a failed rename means the line goes
    // into the large file.
    if (!ec && size > kJournalMaxBytes) {
      auto older = path;
      older += ".1";
      fs::rename(path, older, ec);
    }
    OrderedJson j;
    j["drainMs"] = drain_ms ? OrderedJson(*drain_ms) : OrderedJson(nullptr);
    j["kind"] = kind;
    j["peer"] = peer;
    j["ts"] = format_rfc3339(s.env.wall(), SecondsFormat::Auto, false);
    // Peer names come from the network, so text that is not valid UTF-8 is replaced instead of
    // losing the line.
    auto line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // 0666 before the umask, as any file the program creates for appending.
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } catch (...) {  // the journal never affects the token
  }
}

void receive_datagram(const TokenHandle& state, std::string_view bytes, std::string_view from) {
  auto msg = parse(bytes);
  if (!msg) return;
  bool accepted = false;
  {
    // A shared lock is enough for the tests, and its block must end before `handle_msg`, which
    // takes the write lock on the same mutex. The state can change in between, so `handle_msg`
    // looks at the role again.
    std::shared_lock lk(state->lock);
    const auto& s = *state;
    const auto& id = device_id_of(*msg);
    // A station can hear its own broadcasts; they are dropped without a diagnostic line.
    if (id != s.device_id) {
      if (!s.scope || scope_of(*msg) != *s.scope) {
        if (log::enabled(log::Level::Trace, kLog))
          log::write(log::Level::Trace, kLog,
                     fmt::format("[CaptureToken] message de {} ignoré (autre identifiant)", from));
      } else if (!std::holds_alternative<Heartbeat>(*msg)) {
        log::debug(kLog, "[CaptureToken] reçu de {} — émetteur={}", from, id);
      }
    }
    // While no scope is configured, nothing is accepted.
    accepted = proto_of(*msg) == kProto && s.scope && scope_of(*msg) == *s.scope && id != s.device_id;
  }
  if (accepted) handle_msg(state, *msg);
}

// ---- handling ------------------------------------------------------------------------------

namespace {

// Conflict rule: this station holds and hears another holder's announce.
void conflict(const TokenHandle& state, const TokenAnnounce& a, std::unique_lock<std::shared_mutex>& lk) {
  auto& s = *state;
  std::string own_nonce = s.nonce.value_or("");
  // The smaller nonce keeps the token, compared as text: one starting with "3f" beats one starting
  // with "a1". Equal nonces fall back on the device id. Both stations make the same comparison
  // from opposite sides, so one yields and the other stays.
  bool theirs_smaller = a.nonce != own_nonce ? a.nonce < own_nonce : a.device_id < s.device_id;
  if (theirs_smaller) {
    log::info(kLog, "[CaptureToken] Conflit de jeton perdu face à {} — ce poste passe en attente", a.device_name);
    // Leaving the holding roles is enough to end the heartbeat at its next tick and a running
    // drain at its next poll.
    s.role = TokenRole::Blocked;
    s.nonce.reset();
    s.takeover_by.reset();
    s.remote_holder = RemoteHolder{a.device_id, a.device_name, s.env.now()};
    emit_state(s);
    return;
  }
  // The winner answers at once, so the other station learns of the smaller nonce without waiting
  // for the next heartbeat.
  auto announce = announce_of(s);
  auto socket = s.socket;
  // Released before sending, so that a slow network call does not keep commands and received
  // messages waiting.
  lk.unlock();
  send_msg(socket, Heartbeat{std::move(announce)});
}

}  // namespace

void handle_msg(const TokenHandle& state, const TokenMsg& msg) {
  auto& s = *state;
  std::unique_lock lk(s.lock);
  auto now = s.env.now();
  // Claims and heartbeats are handled alike through their common payload; the pointer is null for
  // the two other messages.
  if (const auto* announce = std::get_if<Claim>(&msg) ? &std::get<Claim>(msg).announce
                             : std::get_if<Heartbeat>(&msg) ? &std::get<Heartbeat>(msg).announce
                                                             : nullptr) {
    const auto& a = *announce;
    if (std::holds_alternative<Claim>(msg)) s.foreign_claim = ForeignClaim{a.device_id, a.nonce, now};
    if (!holds(s.role)) {
      bool was_empty = !s.remote_holder;
      s.remote_holder = RemoteHolder{a.device_id, a.device_name, now};
      // Only the first announce of an unknown holder is emitted here, not every heartbeat. A
      // holder that expires or comes back is reported by `watcher_tick`.
      if (was_empty) emit_state(s);
      return;
    }
    conflict(state, a, lk);
    return;
  }
  if (const auto* r = std::get_if<Release>(&msg)) {
    // Only the recorded holder can clear the record; a release from another station changes
    // nothing.
    if (s.remote_holder && s.remote_holder->device_id == r->device_id) {
      s.remote_holder.reset();
      emit_state(s);
    }
    return;
  }
  const auto& t = std::get<TakeoverRequest>(msg);
  // The requester repeats its message every 2 seconds. Once draining, further requests are
  // ignored, so one drain runs and the first requester stays the one to be served.
  if (s.role != TokenRole::Holder) return;
  log::info(kLog, "[CaptureToken] Reprise demandée par « {} » — gel des nouvelles captures, drain en cours",
            t.device_name);
  s.role = TokenRole::Draining;
  s.takeover_by = std::make_pair(t.device_id, t.device_name);
  OrderedJson j;
  j["byDeviceName"] = t.device_name;
  emit_event(s, "capture-token:takeover-requested", j);
  emit_state(s);
  // `drain_then_release` takes the lock itself, so it must be free even if `spawn` runs the task
  // at once.
  lk.unlock();
  s.env.spawn([state] { drain_then_release(state); });
}

void become_holder(const TokenHandle& state) {
  auto& s = *state;
  std::uint64_t gen = 0;
  {
    std::unique_lock lk(s.lock);
    s.role = TokenRole::Holder;
    // Each hold has a fresh nonce, different from the one its claim was sent with.
    s.nonce = s.env.new_uuid();
    s.seq = 0;
    s.remote_holder.reset();
    s.takeover_by.reset();
    // Ends the heartbeat loop of an earlier hold. If the token is released in generation 4 and
    // taken again within 3 seconds, the old loop wakes, finds 5 and stops, so two loops do not run
    // together.
    s.generation = saturating_add_one(s.generation);
    gen = s.generation;
    emit_state(s);
  }
  s.env.spawn([state, gen] { heartbeat_loop(state, gen); });
}

bool heartbeat_tick(const TokenHandle& state, std::uint64_t gen) {
  auto& s = *state;
  std::unique_lock lk(s.lock);
  // The role is tested too, because giving the token up does not change the generation.
  if (s.generation != gen || !holds(s.role)) return false;
  auto announce = announce_of(s);
  auto socket = s.socket;
  lk.unlock();
  send_msg(socket, Heartbeat{std::move(announce)});
  return true;
}

void heartbeat_loop(const TokenHandle& state, std::uint64_t gen) {
  // Sleeps before the first tick, so a new holder's first heartbeat goes out 3 seconds after it
  // took the token.
  while (state->env.sleep(kHeartbeatEvery))
    if (!heartbeat_tick(state, gen)) return;
}

void watcher_tick(const TokenHandle& state, bool& last_fresh) {
  std::shared_lock lk(state->lock);
  // A holder that falls silent sends nothing to react to, so its expiry is found by looking. The
  // front end hears of it up to one watch period late.
  bool fresh = is_fresh(*state, state->env.now());
  if (fresh != last_fresh) emit_state(*state);
  last_fresh = fresh;
}

void drain_then_release(const TokenHandle& state) {
  auto& s = *state;
  auto start = s.env.now();
  for (;;) {
    // The lock is not held during the sleep, so uploads and messages can go on. There is at least
    // one such wait, so a drain lasts 250 ms even with nothing in flight. If the program ends here
    // no release is sent, and the others see the token expire.
    if (!s.env.sleep(kPollEvery)) return;
    std::shared_lock lk(s.lock);
    // A release by the user or a lost conflict may have ended the drain already.
    if (s.role != TokenRole::Draining) return;
    // Keeps waiting while an upload is in flight, up to and including 30,000 ms; after that the
    // token is given up with uploads still in flight.
    if (!s.in_flight.empty() && s.env.now() - start <= kLongestWait) continue;
    break;
  }
  std::unique_lock lk(s.lock);
  auto drain_ms = whole_ms(start, s.env.now());
  // Tested again because the lock was free between the loop's shared lock and this write lock.
  if (s.role != TokenRole::Draining || !s.takeover_by) return;
  // Copied, since `takeover_by` is reset below and the name is still needed after the unlock.
  auto [peer_id, peer_name] = *s.takeover_by;
  auto release = release_of(s);
  s.role = TokenRole::Blocked;
  s.nonce.reset();
  s.takeover_by.reset();
  // The requester is recorded as holder before it has announced itself. It counts as fresh for 10
  // seconds, which leaves it time for its first heartbeat and keeps this station from claiming the
  // token back meanwhile.
  s.remote_holder = RemoteHolder{peer_id, peer_name, s.env.now()};
  count_conflict(s);
  log_token_event(s, "takeover_out", peer_name, drain_ms);
  emit_state(s);
  auto socket = s.socket;
  // The phone, the network and the last event come after the state is complete, and run without
  // the lock.
  lk.unlock();
  try {
    if (s.env.push_capture_moved) s.env.push_capture_moved(peer_name);
  } catch (...) {  // telling the phone never fails the release
  }
  send_msg(socket, release);
  OrderedJson j;
  j["byDeviceName"] = peer_name;
  emit_event(s, "capture-token:released", j);
  log::info(kLog, "[CaptureToken] Jeton libéré après drain ({} ms)", drain_ms);
}

// ---- commands --------------------------------------------------------------------------------

OrderedJson to_json(const TokenStatus& t) {
  OrderedJson j;
  j["state"] = t.state;
  // An absent holder is written as null, so the key is present in every answer.
  j["holderName"] = t.holder_name ? OrderedJson(*t.holder_name) : OrderedJson(nullptr);
  j["deviceName"] = t.device_name;
  j["degraded"] = t.degraded;
  return j;
}

OrderedJson to_json(const AcquireResult& r) {
  OrderedJson j;
  j["acquired"] = r.acquired;
  j["holderName"] = r.holder_name ? OrderedJson(*r.holder_name) : OrderedJson(nullptr);
  return j;
}

OrderedJson to_json(const DeviceNameInfo& d) {
  OrderedJson j;
  j["name"] = d.name;
  j["configured"] = d.configured;
  return j;
}

void capture_token_configure(const TokenHandle& state, const std::string& scope_hash) {
  std::unique_lock lk(state->lock);
  // Configuring the same scope again must not forget the holder already heard.
  if (state->scope && *state->scope == scope_hash) return;
  state->scope = scope_hash;
  // The recorded holder belongs to the previous scope and says nothing about the new one.
  state->remote_holder.reset();
  log::info(kLog, "[CaptureToken] Scope configuré");
}

Status capture_token_set_device_name(const TokenHandle& state, const std::string& name) {
  std::string trimmed(trim_white_space(name));
  // Counts characters after trimming, not bytes: "é" counts as 1 although it takes two bytes, and
  // a name made of spaces counts as 0 and is refused.
  auto n = catalog::utf8_char_count(trimmed);
  if (n < 1 || n > 60) return fail(std::string(kNameError));
  std::unique_lock lk(state->lock);
  // Nothing is broadcast here; the other stations see the new name in the next announce.
  state->device_name = trimmed;
  state->name_confirmed = true;
  persist_counter(*state);
  return {};
}

DeviceNameInfo capture_token_get_device_name(const TokenHandle& state) {
  std::shared_lock lk(state->lock);
  return {state->device_name, state->name_confirmed};
}

TokenStatus capture_token_status(const TokenHandle& state) {
  std::shared_lock lk(state->lock);
  const auto& s = *state;
  TokenStatus t;
  t.state = role_name(s.role);
  // No role test is needed: `become_holder` clears the remote holder, and `handle_msg` records
  // none while this station holds.
  if (is_fresh(s, s.env.now())) t.holder_name = s.remote_holder->device_name;
  t.device_name = s.device_name;
  t.degraded = s.degraded;
  return t;
}

namespace {

// Degraded, not yet bound, no scope, or already holding: capture is allowed.
bool allowed_at_once(const CaptureTokenState& s) { return s.degraded || !s.socket || !s.scope || holds(s.role); }

// Also gives a holder that is no longer fresh, so a refusal can name the last station heard.
std::optional<std::string> any_holder_name(const CaptureTokenState& s) {
  if (s.remote_holder) return s.remote_holder->device_name;
  return std::nullopt;
}

}  // namespace

AcquireResult capture_token_acquire(const TokenHandle& state) {
  auto& s = *state;
  {
    std::shared_lock lk(s.lock);
    // The answer is yes without a change of role: no heartbeat starts and nothing is sent.
    if (allowed_at_once(s)) return {true, std::nullopt};
    // A holder already known to be fresh is a refusal at once, without a claim.
    if (is_fresh(s, s.env.now())) return {false, s.remote_holder->device_name};
  }
  auto claim_nonce = s.env.new_uuid();
  {
    std::unique_lock lk(s.lock);
    // Nonce and sequence are set before `announce_of`, which copies them: the claim goes out with
    // this nonce and sequence 1.
    s.nonce = claim_nonce;
    s.seq = 0;
    auto announce = announce_of(s);
    s.foreign_claim.reset();
    auto socket = s.socket;
    lk.unlock();
    send_msg(socket, Claim{std::move(announce)});
  }
  // The lock is free during the wait so that `handle_msg` can record what arrives. A holder with a
  // smaller nonce answers the claim at once through the conflict rule, without waiting for its
  // next heartbeat.
  s.env.sleep(kClaimWait);
  {
    std::unique_lock lk(s.lock);
    auto now = s.env.now();
    // An announce received during the wait has set the remote holder, so the claim is given up.
    if (is_fresh(s, now)) {
      s.nonce.reset();
      s.role = TokenRole::Blocked;
      emit_state(s);
      return {false, s.remote_holder->device_name};
    }
    if (const auto& f = s.foreign_claim; f && now - f->seen_at < kClaimMemory &&
                                         (f->nonce != claim_nonce ? f->nonce < claim_nonce : f->device_id < s.device_id)) {
      s.nonce.reset();
      s.role = TokenRole::Blocked;
      emit_state(s);
      return {false, any_holder_name(s)};
    }
  }
  become_holder(state);
  return {true, std::nullopt};
}

AcquireResult capture_token_takeover(const TokenHandle& state, bool force) {
  auto& s = *state;
  std::string previous;
  {
    std::shared_lock lk(s.lock);
    if (allowed_at_once(s)) return {true, std::nullopt};
    // Kept for the journal, because `become_holder` clears the remote holder; empty when none was
    // heard.
    previous = any_holder_name(s).value_or("");
  }
  if (force) {
    log::warn(kLog, "[CaptureToken] Reprise FORCÉE depuis ce poste (holder gelé ?)");
    {
      std::unique_lock lk(s.lock);
      // A forced takeover asks nobody and waits for nothing. If the old holder is still running,
      // the next heartbeat heard between the two brings the conflict rule into play.
      count_conflict(s);
      log_token_event(s, "forced", previous, std::nullopt);
    }
    become_holder(state);
    return {true, std::nullopt};
  }
  TakeoverRequest request;
  {
    std::shared_lock lk(s.lock);
    request.scope = s.scope.value_or("");
    request.device_id = s.device_id;
    request.device_name = s.device_name;
  }
  // One nonce for the whole attempt, so the repeated requests are identical.
  request.nonce = s.env.new_uuid();
  auto start = s.env.now();
  // Set back by one resend period, so that the first pass of the loop sends at once.
  auto last_sent = start - kTakeoverResend;
  for (;;) {
    if (s.env.now() - start > kLongestWait) {
      std::shared_lock lk(s.lock);
      return {false, any_holder_name(s)};
    }
    // Datagrams can be lost, so the request is repeated every 2 seconds until the token is free or
    // the wait ends.
    if (s.env.now() - last_sent >= kTakeoverResend) {
      std::shared_ptr<TokenSocket> socket;
      {
        std::shared_lock lk(s.lock);
        // Read again for each send, since `stop_capture_token` can take the socket away during the
        // wait.
        socket = s.socket;
      }
      send_msg(socket, request);
      last_sent = s.env.now();
    }
    if (!s.env.sleep(kPollEvery)) {
      std::shared_lock lk(s.lock);
      return {false, any_holder_name(s)};
    }
    {
      std::shared_lock lk(s.lock);
      // Freshness ends in two ways: the holder's release clears the record, or it has been silent
      // for 10 seconds. A draining holder keeps sending heartbeats and so stays fresh until it
      // releases.
      if (is_fresh(s, s.env.now())) continue;
    }
    auto took = whole_ms(start, s.env.now());
    {
      std::unique_lock lk(s.lock);
      count_conflict(s);
      log_token_event(s, "takeover_in", previous, took);
    }
    become_holder(state);
    log::info(kLog, "[CaptureToken] Reprise de la capture effective ({} ms)", whole_ms(start, s.env.now()));
    return {true, std::nullopt};
  }
}

void capture_token_release(const TokenHandle& state) {
  auto& s = *state;
  std::unique_lock lk(s.lock);
  // Releasing without holding does nothing, so a repeated call sends no second message.
  if (!holds(s.role)) return;
  auto release = release_of(s);
  // The heartbeat loop is not stopped here; it sees the role at its next tick and ends.
  s.role = TokenRole::Idle;
  s.nonce.reset();
  s.takeover_by.reset();
  emit_state(s);
  auto socket = s.socket;
  lk.unlock();
  send_msg(socket, release);
}

std::uint32_t capture_token_take_conflict_report(const TokenHandle& state) {
  std::shared_lock lk(state->lock);
  return state->conflicts_since_report;
}

void capture_token_confirm_conflict_report(const TokenHandle& state, std::uint32_t count) {
  std::unique_lock lk(state->lock);
  // Subtracts what was reported and keeps the rest: with 5 reported and 2 counted since,
  // confirming 5 leaves 2. A larger `count` gives 0 instead of wrapping below zero.
  state->conflicts_since_report = count >= state->conflicts_since_report ? 0 : state->conflicts_since_report - count;
  persist_counter(*state);
}

}  // namespace ostrel::capture::token
