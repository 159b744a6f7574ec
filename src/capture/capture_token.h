#pragma once
// The capture token: the workstations of a practice agree over UDP
// broadcast (port 9002) that one of them captures at a time. The state and
// its roles, the handling of received datagrams, the conflict rule, the
// heartbeat, expiry watcher and drain, the journal "capture_token_log.jsonl",
// the file "capture_token.json" and the nine capture_token_* commands.
//
// Everything that waits or reaches the world goes through `TokenEnv`, so the
// tests drive the state machine on a fake clock; capture_token_net.cpp
// gives the real one (threads, Boost.Asio UDP socket).
#include "core/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "capture/capture_token_messages.h"
#include "core/result.h"
#include "core/time.h"

namespace ostrel {
class App;
class Dispatcher;
}  // namespace ostrel

namespace ostrel::capture::token {

namespace fs = std::filesystem;
using Monotonic = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

inline constexpr std::string_view kLog = "ostrel_lib::network::capture_token";
inline constexpr auto kHeartbeatEvery = milliseconds(3000);
inline constexpr auto kWatchEvery = milliseconds(2000);
inline constexpr auto kClaimWait = milliseconds(700);
inline constexpr auto kClaimMemory = milliseconds(900);
inline constexpr auto kPollEvery = milliseconds(250);
inline constexpr auto kTakeoverResend = milliseconds(2000);
inline constexpr auto kLongestWait = milliseconds(30000);
inline constexpr std::uint64_t kJournalMaxBytes = 1048576;
inline constexpr std::string_view kNameError = "Le nom du poste doit faire entre 1 et 60 caractères";

// Sends one datagram to every broadcast target; failures are per target and
// only logged.
class TokenSocket {
 public:
  virtual ~TokenSocket() = default;
  virtual void send_datagram(const std::string& bytes) = 0;
};

// What the token reads of the world and does to it.
struct TokenEnv {
  std::function<Monotonic()> now;
  std::function<Instant()> wall;
  std::function<bool(milliseconds)> sleep;  // false: the program is ending
  std::function<std::string()> new_uuid;
  std::function<void(std::string_view, const OrderedJson&)> emit;
  std::function<void(const std::string&)> push_capture_moved;  // tells a connected phone
  std::function<void(std::function<void()>)> spawn;             // a detached task
  std::optional<fs::path> config_dir;
};
// Steady clock, wall clock, thread sleeps, UUID v4; emit, phone and spawn do
// nothing.
TokenEnv default_env();

enum class TokenRole { Idle, Holder, Draining, Blocked };
std::string_view role_name(TokenRole role);

struct RemoteHolder {
  std::string device_id;
  std::string device_name;
  Monotonic last_seen;
};

struct ForeignClaim {
  std::string device_id;
  std::string nonce;
  Monotonic seen_at;
};

struct CaptureTokenState {
  explicit CaptureTokenState(TokenEnv e) : env(std::move(e)) {}
  TokenEnv env;
  mutable std::shared_mutex lock;

  std::string device_id;
  std::string device_name;
  std::optional<std::string> scope;
  std::optional<std::string> nonce;
  std::optional<RemoteHolder> remote_holder;
  std::optional<ForeignClaim> foreign_claim;
  std::optional<std::pair<std::string, std::string>> takeover_by;  // (device id, name)
  std::set<std::string> in_flight;  // phone uploads saved and not yet ingested
  std::uint64_t seq = 0;
  std::shared_ptr<TokenSocket> socket;
  std::uint64_t generation = 0;
  std::uint32_t conflicts_since_report = 0;
  bool name_confirmed = false;
  bool degraded = false;
  TokenRole role = TokenRole::Idle;
};
using TokenHandle = std::shared_ptr<CaptureTokenState>;

// ---- "capture_token.json" ------------------------------------------------------

struct LocalConfig {
  std::optional<std::string> device_name;
  bool name_confirmed = false;
  std::uint32_t conflicts_since_report = 0;
  bool operator==(const LocalConfig&) const = default;
};
// Defaults for a missing, unreadable or invalid file.
LocalConfig parse_local_config(std::string_view text);
LocalConfig load_local_config(const std::optional<fs::path>& config_dir);
std::string local_config_text(const CaptureTokenState& s);
// Writes the file from the state (lock held); a failure is only logged.
void persist_counter(const CaptureTokenState& s);

// ---- the state machine -------------------------------------------------------------

struct Identity {
  std::function<Result<std::string>()> hardware_id;
  std::function<Result<std::string>()> hostname;
};
TokenHandle new_shared_state(TokenEnv env, const Identity& identity);

// Fresh: heard less than 10 whole seconds ago.
bool is_fresh(const CaptureTokenState& s, Monotonic now);
// Increments `seq` (saturating) and builds the announce; write lock held.
TokenAnnounce announce_of(CaptureTokenState& s);
// Sends through the socket when there is one; never fails.
void send_msg(const std::shared_ptr<TokenSocket>& socket, const TokenMsg& msg);
// Sends "capture-token:state"; lock held.
void emit_state(const CaptureTokenState& s);
// One line of "capture_token_log.jsonl"; failures are ignored.
void log_token_event(const CaptureTokenState& s, std::string_view kind, std::string_view peer,
                     std::optional<std::uint64_t> drain_ms);

// A received datagram: strict reading, diagnostic lines, acceptance tests,
// then the handling of the message. `from` is the sender's "address:port".
void receive_datagram(const TokenHandle& state, std::string_view bytes, std::string_view from);
// An accepted message.
void handle_msg(const TokenHandle& state, const TokenMsg& msg);

void become_holder(const TokenHandle& state);
// One heartbeat tick of generation `gen`; false when that generation ended.
bool heartbeat_tick(const TokenHandle& state, std::uint64_t gen);
void heartbeat_loop(const TokenHandle& state, std::uint64_t gen);
// One watcher tick: emits the state when freshness changed since `last_fresh`.
void watcher_tick(const TokenHandle& state, bool& last_fresh);
void drain_then_release(const TokenHandle& state);

// ---- commands -----------------------------------------------------------------------

struct TokenStatus {
  std::string state;
  std::optional<std::string> holder_name;
  std::string device_name;
  bool degraded = false;
};
struct AcquireResult {
  bool acquired = false;
  std::optional<std::string> holder_name;
  bool operator==(const AcquireResult&) const = default;
};
struct DeviceNameInfo {
  std::string name;
  bool configured = false;
};
OrderedJson to_json(const TokenStatus& s);
OrderedJson to_json(const AcquireResult& r);
OrderedJson to_json(const DeviceNameInfo& d);

void capture_token_configure(const TokenHandle& state, const std::string& scope_hash);
Status capture_token_set_device_name(const TokenHandle& state, const std::string& name);
DeviceNameInfo capture_token_get_device_name(const TokenHandle& state);
TokenStatus capture_token_status(const TokenHandle& state);
AcquireResult capture_token_acquire(const TokenHandle& state);
AcquireResult capture_token_takeover(const TokenHandle& state, bool force);
void capture_token_release(const TokenHandle& state);
std::uint32_t capture_token_take_conflict_report(const TokenHandle& state);
void capture_token_confirm_conflict_report(const TokenHandle& state, std::uint32_t count);

// ---- the network (capture_token_net.cpp) -----------------------------------------

// Binds 0.0.0.0:9002 (no address sharing) with broadcast; on failure the
// station runs degraded. Then the listener and the expiry watcher run until
// `stop_capture_token`.
void start(const TokenHandle& state);
// A state whose sleeps end and whose tasks are waited for at
// `stop_capture_token` (`env`'s sleep and spawn are replaced).
TokenHandle new_network_state(TokenEnv env, const Identity& identity);
void stop_capture_token(const TokenHandle& state);

}  // namespace ostrel::capture::token

namespace ostrel::capture {
// Start-up: builds the token's state from "capture_token.json" and this
// computer's identity, registers it and starts it.
void register_capture_token_state(App& app);
// End of the program: ends the listener, watcher, heartbeat and drain.
void shut_down_capture_token(App& app);
}  // namespace ostrel::capture

namespace ostrel {
void register_capture_token_commands(Dispatcher& dispatcher);
}
