#pragma once
// The phone side of the port-9001 server: the capture session and pairing
// flags, the connected phone and the queue into its socket, and what the
// front-end commands and the capture token do with them.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/json_fwd.h"
#include "core/result.h"
#include "mobile/upload_recovery.h"
#include "mobile/viewer_routes.h"

namespace ostrel {
class App;
}

namespace ostrel::mobile {

inline constexpr std::string_view kLog = "ostrel_lib::network::ws_server";
inline constexpr std::uint16_t kPort = 9001;
inline constexpr std::size_t kBodyLimit = 52'428'800;  // phone routes only
inline constexpr std::string_view kNoCaptureSession = "Aucune session de capture en cours sur ce poste";

// A connection's outgoing queue (phone or viewer socket): the same object.
using QueuedSocket = ViewerSocket;

// The phone that identified last on "/ws".
struct ConnectedMobile {
  std::string device_id;
  std::string device_name;
  std::string model;
  std::string os;
  std::string ip_address;
  std::string connected_at;       // RFC 3339, UTC
  std::string socket_session_id;  // the session that registered it (not sent)
};
// {"deviceId", "deviceName", "model", "os", "ipAddress", "connectedAt"}.
OrderedJson to_json(const ConnectedMobile& m);

struct ServerState {
  App* app = nullptr;  // events, the capture token's state
  std::filesystem::path upload_dir;
  // This run of the program (the notes of acknowledged uploads carry it).
  std::string run_id;
  // The viewer side, when installed (the capture phone's viewer pairing).
  // Set before the server starts, then only read.
  std::function<std::shared_ptr<ViewerRoutes>()> viewer_routes;

  mutable std::shared_mutex lock;  // guards everything below
  std::optional<ConnectedMobile> connected_mobile;
  std::set<std::string> session_device_ids;
  std::shared_ptr<QueuedSocket> mobile_sender;
  // Every open "/ws" session whose phone was accepted, by session id: its
  // address and the device id it identified with last (written by the
  // session, under the write lock).
  struct IdentifiedPhone {
    std::string ip_address;
    std::string device_id;
  };
  std::map<std::string, IdentifiedPhone> identified_sessions;
  bool capture_session_active = false;
  bool pairing_allowed = false;
  // Where the open capture session files the phone's photos (noted with
  // each acknowledged upload); none when unknown.
  std::optional<CaptureTarget> capture_target;
};
using ServerHandle = std::shared_ptr<ServerState>;

// Sends an event through the state's application; a failure is ignored.
void emit(const ServerState& s, std::string_view event, const OrderedJson& payload);

// {"isConnected": bool, then the six texts when a phone is connected}.
// The caller holds the lock.
OrderedJson status_payload(const ServerState& s);

// {"success": true, "data": …} / {"success": false, "error": …}, compact.
std::string api_success(const OrderedJson* data);
std::string api_failure(std::string_view error);

void set_capture_session_active(ServerState& s, bool active);
void set_capture_target(ServerState& s, std::optional<CaptureTarget> target);
void set_pairing_allowed(ServerState& s, bool allowed);

// Queues a Close for the connected phone (nothing when none is connected).
void disconnect_mobile(ServerState& s);
// Tells the connected phone that another workstation holds the capture.
void push_capture_moved(App& app, const std::string& name);

// Removes the name from the capture token's in-flight set and acknowledges
// the photo to the connected phone ("photo:ingested"). Errors: "Aucun mobile
// connecté", "Envoi ack au mobile impossible: {}".
Status notify_mobile_photo_status(ServerState& s, const std::string& filename, bool success,
                                  const std::optional<std::string>& error);

// Whether a request from `ip` comes from a phone of the capture session: a
// session open on "/ws" from that address whose device was accepted since
// the capture session was switched on. What makes the server keep the
// request's connection (it is never closed to make room). Takes the lock.
bool from_identified_phone(const ServerState& s, const std::string& ip);

// The capture token's in-flight set (when the token's state is registered).
void add_in_flight(const ServerState& s, const std::string& name);
void remove_in_flight(const ServerState& s, const std::string& name);

}  // namespace ostrel::mobile
