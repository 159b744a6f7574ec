#pragma once
// The viewer side of the port-9001 server: paired viewing devices (tablets
// and phones holding a device token) kept in "remote_devices.json", the open
// viewer connections, what the desktop published for them, the render cache
// and the delivery outbox, all in one `RemoteInner` behind one read-write
// lock. Methods of `RemoteInner` expect the caller to hold that lock (write
// for any change), as each says.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "core/time.h"
#include "mobile/outbox_store.h"

namespace ostrel {
class App;
namespace mobile {
class ViewerSocket;
struct ViewerRequest;
}  // namespace mobile
namespace network {
struct NetworkInfo;
}
}  // namespace ostrel

namespace ostrel::remote_viewer {

inline constexpr std::string_view kNotPaired = "Appareil non appairé";
inline constexpr std::int64_t kPairingLifetimeSeconds = 600;

// One paired device, as stored in "remote_devices.json".
struct RemoteDevice {
  std::string id;     // registry id (UUID v4)
  std::string token;  // device token, never changes
  std::string status;  // "pending" or "active"
  std::string created_at;
  std::optional<std::string> last_seen;
  std::optional<std::string> device_id;  // the device's own identifier (merges duplicates)
  std::optional<std::string> device_name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::vector<std::string> features;  // "inbox": can receive batches
  std::optional<std::string> label;   // name given on the desktop
  bool operator==(const RemoteDevice&) const = default;
};

// The front end's view of one device.
struct RemoteDeviceInfo {
  std::string id;
  std::string status;
  std::string created_at;
  std::optional<std::string> last_seen;
  std::optional<std::string> device_name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::optional<std::string> label;
  bool can_receive = false;
  bool connected = false;
  bool viewing = false;
};

struct RemotePairing {
  std::string qr;
  std::string device_id;
  std::string expires_at;
};

// One open viewer connection.
struct RemoteClient {
  std::string token;
  std::string name;
  std::string role;  // "inbox" or "viewer"
  std::shared_ptr<mobile::ViewerSocket> sender;
};

struct GalleryEntry {
  std::optional<std::string> thumb;
};

struct RenderCacheEntry {
  std::string photo_id;
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> jpeg;
};

// ---- the registry file ---------------------------------------------------------------------

// Pretty JSON array, every key written (absent values as null).
std::string devices_to_json(const std::vector<RemoteDevice>& devices);
// The whole array or an error: one bad element rejects the file.
Result<std::vector<RemoteDevice>> devices_from_json(std::string_view text);

// ---- tokens, expiry, pairing payload -------------------------------------------------------

// 24 random bytes, URL-safe Base64 without padding (32 characters).
std::string new_token();
// The token a request presents: header "x-ostrel-token" (visible ASCII),
// else the query parameter "t", else "".
std::string token_from(const mobile::ViewerRequest& request);
// Drops pending entries whose creation time is unreadable or more than 600
// whole seconds old. Answers the number dropped.
std::size_t purge_expired(std::vector<RemoteDevice>& devices, Instant now);
// {"h", "mac", "ostrel": "remote", "p", "pc", "t", "v": 1}
Json pairing_payload(const network::NetworkInfo& info, const std::string& token);
// The time texts of the registry (RFC 3339, UTC).
std::string time_text(Instant t);

class RemoteInner {
 public:
  RemoteInner(App* app, std::filesystem::path devices_path, Outbox outbox);

  // The one lock of the viewer state.
  std::shared_mutex lock;

  App* app;  // null only in tests that emit nothing
  std::filesystem::path devices_path;
  std::vector<RemoteDevice> devices;
  std::deque<RenderCacheEntry> render_cache;
  Outbox outbox;
  std::optional<std::string> current_photo;
  std::map<std::string, RemoteClient> clients;  // by connection id
  std::map<std::string, std::string> last_published;  // type -> compact JSON text
  std::map<std::string, GalleryEntry> gallery;

  // ---- registry (write lock) ----
  // The first entry holding the token, after dropping expired pairings (and
  // saving when some were). Null when the token is empty or unknown.
  RemoteDevice* check_token(const std::string& token, Instant now);
  RemoteDevice* find_device(std::string_view id);
  RemoteDevice* find_by_token(std::string_view token);
  // Label, else device name, else model, else "l'appareil".
  std::string device_label(std::string_view id) const;
  std::vector<RemoteDeviceInfo> device_infos() const;
  OrderedJson device_infos_json() const;
  void emit_devices();
  // Removes the other entries of the same device (same own identifier) as
  // the entry at `position`: their batches move to it, their connections
  // are closed, their label passes on when it has none.
  void merge_duplicates(std::size_t position);
  // Writes "remote_devices.json" whole; failures are logged.
  void save();
  // Queues `text` on every viewer (not inbox) connection but `skip`.
  void broadcast(const std::string& text, const std::optional<std::string>& skip);
  // Queues a Close on every connection opened with `token`.
  void close_connections(std::string_view token);

  // ---- outbox delivery (write lock) ----
  void announce_batch(const OutboxBatch& batch);
  bool send_to_inbox(std::string_view device_id, const std::string& text);
  void emit_outbox(const OutboxBatch& batch, std::string_view state, const std::optional<std::string>& reason);
  void outbox_ack(std::string_view token, const Json& message);
  void purge_outbox();

  // ---- events ----
  void emit(std::string_view name, const OrderedJson& payload);
};

// Makes the viewer state: reads the registry (an unreadable file is kept
// aside under another name and logged), drops expired pairings and reloads
// the outbox. Error: "Répertoire app_data introuvable : {}" when the
// application-data folder is unknown.
Result<std::shared_ptr<RemoteInner>> new_state(App* app, const std::filesystem::path& app_data,
                                               const std::filesystem::path& cache);

// The desktop's host name, or "" when it cannot be read.
std::string pc_name();

}  // namespace ostrel::remote_viewer
