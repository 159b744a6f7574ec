// The viewer's front-end commands (pairing, devices, publishing, sending
// files, cancelling), its start-up, and the viewer access given to a
// capture phone.
#include <algorithm>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "mobile/outbox_delivery.h"
#include "mobile/remote_commands.h"
#include "mobile/remote_records.h"
#include "mobile/remote_routes.h"
#include "mobile/window_capture.h"
#include "system_info/network.h"

namespace ostrel::remote_viewer {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::network::remote_viewer";
constexpr std::uint16_t kViewerPort = 9001;
constexpr std::size_t kLabelMax = 60;

// Commands reach the registry through this lookup. When start_remote_viewer could not build the
// state, nothing was managed, so each command that calls it fails with this text instead of
// working on an absent registry.
Result<std::shared_ptr<RemoteInner>> state_of(CommandContext& c) {
  auto s = c.app().state().try_get<RemoteInner>();
  if (!s)
    return fail(fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                            "using this command",
                            c.command()));
  return s;
}

}  // namespace

// Trims before cutting, so leading spaces don't use up the limit: "  Salon  " is stored as
// "Salon". The cut counts code points, not bytes, so an accented letter at the limit is kept
// whole.
std::optional<std::string> clean_label(std::string_view label) {
  std::string_view t = trim_white_space(label);
  if (t.empty()) return std::nullopt;
  return std::string(first_code_points(t, kLabelMax));
}

// Builds the QR text from a fresh token, then swaps the new record into the registry under the
// lock. The device stays "pending" and carries no name or device id yet.
Result<RemotePairing> remote_pairing_create(RemoteInner& inner, const network::NetworkInfo& info) {
  auto now = now_utc();
  RemoteDevice d;
  d.id = uuid_v4();
  d.token = new_token();
  d.status = "pending";
  d.created_at = time_text(now);
  // Must run before d is moved into the registry below, since both the QR text and the returned id
  // are read from it. The expiry is counted from the same instant as created_at.
  RemotePairing pairing{to_json_text(pairing_payload(info, d.token)), d.id,
                        time_text(now + std::chrono::seconds(kPairingLifetimeSeconds))};
  std::unique_lock lk(inner.lock);
  purge_expired(inner.devices, now);
  // One pairing pending at a time: an older QR code stops working.
  std::erase_if(inner.devices, [](const RemoteDevice& x) { return x.status == "pending"; });
  inner.devices.push_back(std::move(d));
  inner.save();
  inner.emit_devices();
  return pairing;
}

Status remote_device_rename(RemoteInner& inner, const std::string& id, const std::string& label) {
  std::unique_lock lk(inner.lock);
  RemoteDevice* d = inner.find_device(id);
  if (!d) return fail("Appareil inconnu");
  // A blank label yields no value, so renaming to spaces clears the stored label instead of
  // failing.
  d->label = clean_label(label);
  inner.save();
  inner.emit_devices();
  return {};
}

// Unknown ids are ignored, unlike in remote_device_rename, so forgetting the same device twice
// does no harm. The exclusive lock is held from the lookup to the last event, so other users of
// the lock don't see the device half removed.
void remote_device_forget(RemoteInner& inner, const std::string& id) {
  std::unique_lock lk(inner.lock);
  RemoteDevice* d = inner.find_device(id);
  if (!d) return;
  // Copied because d points into the devices vector: the erase below destroys or shifts that
  // record, while close_connections still needs the token afterwards.
  const std::string token = d->token;
  for (const auto& batch : inner.outbox.for_device(id)) {
    inner.outbox.remove(batch.batch_id);
    inner.emit_outbox(batch, "cancelled", std::nullopt);
  }
  std::erase_if(inner.devices, [&](const RemoteDevice& x) { return x.id == id; });
  inner.save();
  inner.close_connections(token);
  inner.emit_devices();
}

OrderedJson remote_devices_list(RemoteInner& inner) {
  // Exclusive although this is a read for the caller, because expired records may be purged first.
  // The registry is saved just when the purge removed something, so a plain refresh of the list
  // doesn't write it.
  std::unique_lock lk(inner.lock);
  if (purge_expired(inner.devices, now_utc()) > 0) inner.save();
  return inner.device_infos_json();
}

// Counts entries of the clients map, not distinct devices: two viewer connections and one inbox
// connection give 2.
std::uint64_t remote_connected_count(RemoteInner& inner) {
  std::shared_lock lk(inner.lock);
  return static_cast<std::uint64_t>(
      std::count_if(inner.clients.begin(), inner.clients.end(), [](const auto& kv) { return kv.second.role != "inbox"; }));
}

// A failure here is logged and start-up goes on without the viewer. The state is managed before
// the routes and the outbox are installed, and they are handed the same RemoteInner that the
// commands later look up.
void start_remote_viewer(App& app) {
  auto inner = new_state(&app, app.folders().app_data, app.folders().cache);
  if (!inner) {
    log::error(kTarget, "[Setup] Visionneuse tablette indisponible : {}", inner.error());
    return;
  }
  app.state().manage<RemoteInner>(*inner);
  mobile::set_viewer_routes(app, std::make_shared<RemoteRoutes>(*inner));
  install_export_outbox(*inner);
}

// Gives a capture phone its viewer access without a QR scan: finds or creates its record by
// device_id and returns the "remote:pairing" message as JSON text. None is returned when the id is
// blank, the viewer is not running or the network information can't be read.
std::optional<std::string> pairing_for_capture_device(App& app, const std::string& device_id,
                                                      const std::string& device_name, const std::string& model,
                                                      const std::string& os) {
  // Space and bytes 9 to 13 (tab to carriage return) count as blank, and so does an empty string,
  // since all_of is true on an empty range. Taking unsigned char keeps the bytes of accented
  // letters from comparing as negative numbers.
  auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); });
  };
  if (blank(device_id)) return std::nullopt;
  auto inner = app.state().try_get<RemoteInner>();
  if (!inner) return std::nullopt;
  // Read before the lock is taken and before any record changes, so a network failure leaves the
  // registry as it was.
  auto info = network::get_network_info(kViewerPort);
  if (!info) {
    log::warn(kTarget, "[Remote] Accès visionneuse non envoyé à {} : {}", device_name, info.error());
    return std::nullopt;
  }
  std::unique_lock lk(inner->lock);
  auto now = now_utc();
  purge_expired(inner->devices, now);
  // The size stands for "not found". With 3 devices position starts at 3; if no record matches,
  // the new one is pushed at index 3, so position is right in both cases. The purge has to come
  // first, as it can shift indexes.
  std::size_t position = inner->devices.size();
  // Searches from the end, so the most recently added record wins when several share a device_id.
  // The i-- > 0 form stops at index 0 without wrapping the unsigned counter.
  for (std::size_t i = inner->devices.size(); i-- > 0;)
    if (inner->devices[i].device_id && *inner->devices[i].device_id == device_id) {
      position = i;
      break;
    }
  if (position == inner->devices.size()) {
    // Created as "active" at once, with no pending step. A phone already known keeps its record,
    // so its token, name and model are not replaced here.
    RemoteDevice d;
    d.id = uuid_v4();
    d.token = new_token();
    d.status = "active";
    d.created_at = time_text(now);
    d.device_id = device_id;
    if (!blank(device_name)) d.device_name = device_name;
    if (!blank(model)) d.model = model;
    if (!blank(os)) d.os = os;
    inner->devices.push_back(std::move(d));
    log::info(kTarget, "[Remote] {} appairé pour la visionneuse par la capture", device_name);
  }
  inner->devices[position].last_seen = time_text(now);
  // Copied before merge_duplicates, which works on the devices vector; position should not be
  // relied on after that call.
  const std::string token = inner->devices[position].token;
  inner->merge_duplicates(position);
  inner->save();
  inner->emit_devices();
  Json message{{"payload", pairing_payload(*info, token)}, {"type", "remote:pairing"}};
  return to_json_text(message);
}

}  // namespace ostrel::remote_viewer

namespace ostrel {

void register_remote_commands(Dispatcher& d) {
  namespace rv = remote_viewer;
  d.bind("remote_pairing_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto inner, rv::state_of(c));
    OSTREL_TRY(auto info, network::get_network_info(rv::kViewerPort));
    OSTREL_TRY(auto pairing, rv::remote_pairing_create(*inner, info));
    return write_json(pairing);
  });
  d.bind("remote_device_rename", [](CommandContext& c) -> Result<OrderedJson> {
    // Arguments are read before the state is looked up, so a missing or mistyped one is reported
    // first, even when the viewer is not running.
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto label, c.arg<std::string>("label"));
    OSTREL_TRY(auto inner, rv::state_of(c));
    OSTREL_CHECK(rv::remote_device_rename(*inner, id, label));
    return OrderedJson(nullptr);
  });
  d.bind("remote_device_forget", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto inner, rv::state_of(c));
    rv::remote_device_forget(*inner, id);
    return OrderedJson(nullptr);
  });
  d.bind("remote_devices_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto inner, rv::state_of(c));
    return rv::remote_devices_list(*inner);
  });
  d.bind("remote_connected_count", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto inner, rv::state_of(c));
    return OrderedJson(rv::remote_connected_count(*inner));
  });
  d.bind("remote_publish", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto message, c.arg<Json>("message"));
    OSTREL_TRY(auto skip, c.arg<std::optional<std::string>>("skip"));
    OSTREL_TRY(auto inner, rv::state_of(c));
    OSTREL_CHECK(rv::remote_publish(*inner, message, skip));
    return OrderedJson(nullptr);
  });
  d.bind("remote_send_files", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto device_id, c.arg<std::string>("deviceId"));
    OSTREL_TRY(auto batch_id, c.arg<std::string>("batchId"));
    OSTREL_TRY(auto paths, c.arg<std::vector<std::string>>("paths"));
    OSTREL_TRY(auto inner, rv::state_of(c));
    // Copying and hashing run on the blocking pool.
    Status sent;
    // Two results are checked: this one tells whether the job ran on the pool, the next whether
    // the sending itself succeeded. The lambda captures locals by reference, so it has to finish
    // before run_blocking returns.
    OSTREL_CHECK(c.app().runtime().run_blocking([&] { sent = rv::remote_send_files(*inner, device_id, batch_id, paths); }));
    OSTREL_CHECK(sent);
    return OrderedJson(nullptr);
  });
  d.bind("remote_outbox_cancel", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto batch_id, c.arg<std::string>("batchId"));
    OSTREL_TRY(auto inner, rv::state_of(c));
    rv::remote_outbox_cancel(*inner, batch_id);
    return OrderedJson(nullptr);
  });
  register_window_capture_commands(d);
}

}  // namespace ostrel
