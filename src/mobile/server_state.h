#pragma once
// The phone side of the port-9001 server: the capture session and pairing
// flags, the connected phone and the queue into its socket, and what the
// front-end commands and the capture token do with them.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // Every open "/ws" session whose phone was accepted in the current
  // capture session, by session id: its address, the device id it
  // identified with last, its socket (to close it) and what gives its
  // connection's kept place back (written under the write lock).
  struct IdentifiedPhone {
    std::string ip_address;
    std::string device_id;
    std::weak_ptr<QueuedSocket> socket;
    std::function<void()> unkeep;
  };
  std::map<std::string, IdentifiedPhone> identified_sessions;
  // The address each device of the capture session was last accepted from
  // while pairing was allowed: while it is locked, the device comes back
  // from there only.
  std::map<std::string, std::string> paired_from;
  // The capture session's own phone: the first device accepted since the
  // capture session was switched on. Its place is kept whatever others hold.
  std::optional<std::string> session_phone;
  // What every upload changes, under a lock of its own taken after `lock`
  // (an upload never waits for the write lock, nor makes another wait):
  mutable std::mutex uploads_lock;
  // devices from whose address a photo was stored in this capture session:
  // with the session's phone, the devices locking pairing leaves in;
  std::set<std::string> session_uploaders;
  // the address each photo stored in this capture session came from (by
  // stored name): its acknowledgement goes to the phones there;
  std::map<std::string, std::string> photo_sources;
  // uploads served in a phone's own place (one photo at a time per phone
  // identified from the address), by address.
  std::map<std::string, std::size_t> phone_uploads;
  bool capture_session_active = false;
  bool pairing_allowed = false;
  // Where the open capture session files the phone's photos (noted with
  // each acknowledged upload); none when unknown.
  std::optional<CaptureTarget> capture_target;
};
using ServerHandle = std::shared_ptr<ServerState>;

// Sends an event through the state's application; a failure is ignored.
void emit(const ServerState& s, std::string_view event, const OrderedJson& payload);

// {"isConnected": bool, then the six texts when a phone is connected}. The
// device id is a key (a device that states it takes the phone's place
// while pairing is allowed): it is given only to that device itself, the
// caller that identified with it (`caller`, none for "/status"); anyone
// else reads an empty text. The caller holds the lock.
OrderedJson status_payload(const ServerState& s, const std::string* caller = nullptr);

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
// the photo ("photo:ingested") to the phones of the address it came from:
// an upload names no phone, so every phone identified there hears of it
// (the file name tells them apart), and none of another address. Errors:
// "Aucun mobile connecté" (none there), "Envoi ack au mobile impossible: {}".
Status notify_mobile_photo_status(ServerState& s, const std::string& filename, bool success,
                                  const std::optional<std::string>& error);

// What one address and one capture session may hold of identified phones
// (distinct devices with an open "/ws" socket). The session's phone has its
// place besides: whatever others hold, it comes back.
inline constexpr std::size_t kPhonesPerAddress = 2;
inline constexpr std::size_t kPhonesPerCaptureSession = 8;
inline constexpr std::string_view kTooManyPhones =
    "Appareil refusé : la session de capture en cours a déjà tous ses appareils (au plus 2 par adresse et 8 en "
    "tout)";
inline constexpr std::string_view kIdentifiedElsewhere =
    "Appareil refusé : l'appairage est verrouillé et cet appareil a été appairé depuis une autre adresse";
inline constexpr std::string_view kUploadNotIdentified =
    "Envoi refusé : cet appareil n'est pas identifié dans la session de capture en cours";

enum class PhoneAdmission { Accepted, NoCaptureSession, TooMany, Elsewhere };
// A phone's identification on the "/ws" session `session_id` (from `ip`,
// `socket`): accepted when the capture session is on and either the device
// was accepted before in it or pairing is allowed, and the address and the
// capture session have a place for it (a device that identifies again,
// from a new socket, takes its own place over: its older socket is closed).
// While pairing is locked a device id proves nothing: a device comes back
// only from the address it was paired from (Elsewhere otherwise), so that
// nobody who states its id takes its place or files photos in its name.
// Accepted, it is the connected phone and `mobile:connected` was sent.
// `unkeep` gives the socket's kept place back when it loses its own.
PhoneAdmission admit_phone(ServerState& s, const std::string& session_id, const ConnectedMobile& mobile,
                           const std::shared_ptr<QueuedSocket>& socket, std::function<void()> unkeep);

// An upload from `ip`, checked and placed under one hold of the lock: no
// capture session on; no phone of it with its "/ws" session open from that
// address (a device accepted since the capture session was switched on);
// or from such a phone, in one of the address's phone places (one per phone
// identified from it) when one is free, which the caller gives back with
// release_phone_upload, or without one when they are all taken.
enum class UploadPlace { NoCaptureSession, NotIdentified, Unproven, Phone };
UploadPlace claim_phone_upload(ServerState& s, const std::string& ip);
void release_phone_upload(ServerState& s, const std::string& ip);
// The photo `name` from `ip` was stored: its devices are the session's, and
// its acknowledgement goes there. The caller holds the lock (read).
void note_photo_from(ServerState& s, const std::string& ip, const std::string& name);

// The capture token's in-flight set (when the token's state is registered).
void add_in_flight(const ServerState& s, const std::string& name);
void remove_in_flight(const ServerState& s, const std::string& name);

}  // namespace ostrel::mobile
