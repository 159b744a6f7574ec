#pragma once
// The office-server link: the pairing store (receiver/store.h), the HTTPS
// clients and certificate pinning (receiver/https_client.h), pairing codes
// (receiver/pairing_code.h), route choice and relay tunnels
// (receiver/route.h), and the front-end commands below.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "receiver/route.h"
#include "receiver/store.h"
#include "receiver/wire.h"

namespace ostrel {
class App;
class Dispatcher;
}  // namespace ostrel

namespace ostrel::receiver {

// receiver_inspect: the certificate and version of the server at `address`
// (host:port), read without trusting anything yet.
Result<ReceiverIdentity> inspect(std::string_view address);

// receiver_status: whether the practitioner's office server answers, and how.
ReceiverStatus status(const std::filesystem::path& config_root, const RouteEnv& env, std::string_view practitioner_id,
                      const std::optional<RemoteParams>& remote);

struct PairArgs {
  std::string address;
  std::string expected_fingerprint;
  std::string code;
  std::string practitioner_id;
  std::optional<std::string> practitioner_label;
  std::optional<std::string> label;
  std::optional<RemotePairParams> remote;
};

// receiver_pair: checks the server still presents the inspected certificate,
// registers this computer with it (POST /pair, pinned) and stores the pairing.
Result<ReceiverStatus> pair(const std::filesystem::path& config_root, const PairArgs& args);

// The route environment of the running program (its task pool, the quick
// discovery when built).
RouteEnv route_env(App& app);

void register_receiver_commands(Dispatcher& dispatcher);
// Stops the relay tunnels' listeners before the runtime's pools end.
void shut_down(App& app);

}  // namespace ostrel::receiver
