/*
 * Loads, changes and saves the list of paired viewing devices and holds the state that the viewer
 * connections share. new_state() reads the registry file, drops stale pairings and builds one
 * RemoteInner; after that the vector in memory is the reference, and a change reaches disk when
 * save() next runs. Lookups hand out raw pointers into that vector, so a pointer is good only
 * until entries are added or removed, under the same lock. A device entry is matched to its open
 * connections by token, but to its outbox batches by device id.
 */
#include "mobile/remote_registry.h"

#include <algorithm>
#include <system_error>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "lib/app.h"
#include "mobile/remote_records.h"
#include "mobile/viewer_routes.h"
#include "system_info/network.h"

namespace ostrel::remote_viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::network::remote_viewer";

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// An empty string counts as blank too, so merge_duplicates() does not treat devices that report an
// empty identifier as one device.
bool is_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

// Keeps an unreadable registry file under another name, so that the next
// save does not destroy what a person may still want to recover.
void keep_unreadable_aside(const fs::path& path, const std::string& why) {
  fs::path aside = path;
  aside += ".illisible-" + format_utc(now_utc(), "%Y%m%d-%H%M%S");
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, so start-up goes on with an empty
  // list whether or not the rename works.
  fs::rename(path, aside, ec);
  if (ec) {
    log::warn(kTarget, "[Remote] {} illisible ({}), impossible de le mettre de côté : {}", path.string(), why,
              ec.message());
    return;
  }
  log::warn(kTarget, "[Remote] {} illisible ({}) : conservé sous {}, la liste des appareils repart vide",
            path.string(), why, aside.string());
}

}  // namespace

// ---- file ---------------------------------------------------------------------------------

std::string devices_to_json(const std::vector<RemoteDevice>& devices) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& d : devices) arr.push_back(write_json(d));
  return to_json_pretty(arr);
}

Result<std::vector<RemoteDevice>> devices_from_json(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  return read_json<std::vector<RemoteDevice>>(parsed.value, context_of(parsed));
}

// ---- tokens and payload ---------------------------------------------------------------------

std::string new_token() {
  // 24 is a multiple of three, so Base64 needs no padding: 24 / 3 * 4 = 32 characters.
  auto bytes = random_bytes(24);
  return base64url_encode(std::span<const std::byte>(bytes.data(), bytes.size()));
}

std::string token_from(const mobile::ViewerRequest& request) {
  // Names are compared exactly, so they must already be in lower case here. An empty header value
  // ends the search with no token, while a value with unusable bytes falls through to the query
  // parameter.
  for (const auto& [name, value] : request.headers) {
    if (name != "x-ostrel-token") continue;
    if (value.empty()) return {};
    if (visible_ascii(value)) return value;
    break;  // only the first value counts; an unusable one defers to the query
  }
  if (const auto* t = request.query_value("t")) return *t;
  return {};
}

std::size_t purge_expired(std::vector<RemoteDevice>& devices, Instant now) {
  auto before = devices.size();
  std::erase_if(devices, [&](const RemoteDevice& d) {
    // Only pending entries can expire; once a hello has made an entry active, its age no longer
    // matters.
    if (d.status != "pending") return false;
    auto created = parse_rfc3339(d.created_at);
    if (!created) return true;
    // The cast drops fractions: an entry created at 12:00:00 has age 600 at 12:10:00.9 and stays,
    // then age 601 at 12:10:01 and goes. A creation time in the future gives a negative age and
    // stays.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *created).count();
    return age > kPairingLifetimeSeconds;
  });
  return before - devices.size();
}

Json pairing_payload(const network::NetworkInfo& info, const std::string& token) {
  return Json{{"h", info.host}, {"mac", info.mac}, {"ostrel", "remote"}, {"p", info.port},
              {"pc", info.pc_name}, {"t", token}, {"v", 1}};
}

std::string time_text(Instant t) { return format_rfc3339(t, SecondsFormat::Micros, true); }

std::string pc_name() {
  auto h = network::get_hostname();
  return h ? *h : std::string();
}

// ---- the state -------------------------------------------------------------------------------

RemoteInner::RemoteInner(App* a, fs::path path, Outbox box)
    : app(a), devices_path(std::move(path)), outbox(std::move(box)) {
  // Seeds the remembered messages, so a viewer that connects before anything was published still
  // gets an idle state in its catch-up.
  last_published["state"] = to_json_text(Json{{"payload", Json{{"mode", "idle"}}}, {"type", "state"}});
}

Result<std::shared_ptr<RemoteInner>> new_state(App* app, const fs::path& app_data, const fs::path& cache) {
  if (app_data.empty()) return fail("Répertoire app_data introuvable : dossier de données inconnu");
  std::error_code ec;
  fs::create_directories(app_data, ec);
  fs::path devices_path = app_data / "remote_devices.json";
  std::vector<RemoteDevice> devices;
  // A missing file is the ordinary first start: the list stays empty and nothing is logged.
  if (fs::exists(devices_path, ec)) {
    auto text = read_file(devices_path);
    if (!text) {
      keep_unreadable_aside(devices_path, text.error());
    } else if (auto list = devices_from_json(*text); !list) {
      keep_unreadable_aside(devices_path, list.error());
    } else {
      devices = std::move(*list);
    }
  }
  auto now = now_utc();
  purge_expired(devices, now);  // the file keeps them until the next save
  fs::path outbox_root = (cache.empty() ? app_data : cache) / "remote-outbox";
  auto inner = std::make_shared<RemoteInner>(app, devices_path, Outbox::load(outbox_root, now));
  // No lock is needed yet, because no other thread can hold this object before it is returned.
  inner->devices = std::move(devices);
  return inner;
}

// Purging comes first so that an expired pairing cannot match, and because erasing entries would
// invalidate a pointer already found. This is why even a plain token check needs the write lock.
RemoteDevice* RemoteInner::check_token(const std::string& token, Instant now) {
  if (purge_expired(devices, now) > 0) save();
  if (token.empty()) return nullptr;
  return find_by_token(token);
}

RemoteDevice* RemoteInner::find_device(std::string_view id) {
  for (auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

RemoteDevice* RemoteInner::find_by_token(std::string_view token) {
  for (auto& d : devices)
    if (d.token == token) return &d;
  return nullptr;
}

std::string RemoteInner::device_label(std::string_view id) const {
  for (const auto& d : devices) {
    if (d.id != id) continue;
    if (d.label) return *d.label;
    if (d.device_name) return *d.device_name;
    if (d.model) return *d.model;
    break;
  }
  return "l'appareil";
}

std::vector<RemoteDeviceInfo> RemoteInner::device_infos() const {
  std::vector<RemoteDeviceInfo> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    RemoteDeviceInfo i{d.id, d.status, d.created_at, d.last_seen, d.device_name, d.model, d.os, d.label};
    // Taken from the features the device last declared, so it can be true while no connection is
    // open.
    i.can_receive = std::find(d.features.begin(), d.features.end(), "inbox") != d.features.end();
    // A device may hold several connections. With only an "inbox" one it is connected but not
    // viewing; adding a "viewer" one sets both flags.
    for (const auto& [conn, c] : clients) {
      if (c.token != d.token) continue;
      i.connected = true;
      if (c.role != "inbox") i.viewing = true;
    }
    out.push_back(std::move(i));
  }
  return out;
}

OrderedJson RemoteInner::device_infos_json() const { return write_json(device_infos()); }

// Callers emit in the middle of longer work, such as a registration that has yet to queue its
// welcome, so no exception may escape.
void RemoteInner::emit(std::string_view name, const OrderedJson& payload) {
  if (!app) return;
  try {
    app->emit(name, payload);
  } catch (...) {
    // A failed emission changes nothing.
  }
}

void RemoteInner::emit_devices() { emit("remote:devices", device_infos_json()); }

// Rebuilds the vector, so positions, pointers and references taken earlier are invalid afterwards.
// It does not write the registry; the caller must call save().
void RemoteInner::merge_duplicates(std::size_t position) {
  if (position >= devices.size()) return;
  // A copy is needed because the loop below moves every entry out of the vector, this one
  // included.
  const RemoteDevice survivor_copy = devices[position];
  if (!survivor_copy.device_id || is_blank(*survivor_copy.device_id)) return;
  std::vector<RemoteDevice> kept, duplicates;
  for (auto& d : devices) {
    if (d.id != survivor_copy.id && d.device_id == survivor_copy.device_id)
      duplicates.push_back(std::move(d));
    else
      kept.push_back(std::move(d));
  }
  if (duplicates.empty()) {
    // Needed even without duplicates, since the entries now live in `kept` and `devices` holds
    // only moved-from ones.
    devices = std::move(kept);
    return;
  }
  devices = std::move(kept);
  // Found again by id because its position may have dropped: with duplicates at 0 and survivor at
  // 2, it is now at 1.
  RemoteDevice* survivor = find_device(survivor_copy.id);
  if (survivor && !survivor->label) {
    // Walks backwards, so the label of the duplicate placed last in the list wins.
    for (auto it = duplicates.rbegin(); it != duplicates.rend(); ++it)
      if (it->label) {
        survivor->label = it->label;
        break;
      }
  }
  for (const auto& dup : duplicates) {
    std::string shown = dup.label ? *dup.label : dup.device_name ? *dup.device_name : std::string("?");
    log::info(kTarget, "[Remote] Appareil déjà appairé ({}) : l'ancienne entrée est remplacée", shown);
    for (auto batch : outbox.for_device(dup.id)) {
      batch.device_id = survivor_copy.id;
      outbox.save(batch);
      // The key is copied before the batch is moved into the map under that same key.
      std::string key = batch.batch_id;
      outbox.batches().insert_or_assign(std::move(key), std::move(batch));
    }
    close_connections(dup.token);
  }
}

void RemoteInner::save() {
  std::string text;
  try {
    // The text is complete before the file is touched, so a failure here leaves the previous
    // registry as it was.
    text = devices_to_json(devices);
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Remote] Sérialisation des appareils impossible : {}", e.what());
    return;
  }
  // Temporary file and rename: a crash never leaves half a registry.
  if (auto r = write_file_atomic(devices_path, text, 0600); !r)
    log::warn(kTarget, "[Remote] Écriture de {} impossible : {}", devices_path.string(), r.error());
}

// `skip` names one connection, not a device: another viewer connection of the same device still
// gets the text.
void RemoteInner::broadcast(const std::string& text, const std::optional<std::string>& skip) {
  for (const auto& [conn, c] : clients) {
    if (c.role == "inbox") continue;
    if (skip && conn == *skip) continue;
    if (c.sender) c.sender->send_text(text);
  }
}

// Entries stay in `clients` here; RemoteRoutes::on_close() erases them when the socket ends.
void RemoteInner::close_connections(std::string_view token) {
  for (const auto& [conn, c] : clients)
    if (c.token == token && c.sender) c.sender->close();
}

}  // namespace ostrel::remote_viewer
