#include "mobile/server_state.h"
#include "mobile/upload.h"

#include <mutex>

#include "capture/capture_token.h"
#include "core/json.h"
#include "core/log.h"
#include "lib/app.h"

namespace ostrel::mobile {

OrderedJson to_json(const ConnectedMobile& m) {
  OrderedJson j = OrderedJson::object();
  j["deviceId"] = m.device_id;
  j["deviceName"] = m.device_name;
  j["model"] = m.model;
  j["os"] = m.os;
  j["ipAddress"] = m.ip_address;
  j["connectedAt"] = m.connected_at;
  return j;
}

void emit(const ServerState& s, std::string_view event, const OrderedJson& payload) {
  if (!s.app) return;
  try {
    s.app->emit(event, payload);
  } catch (...) {  // what the listeners make of it is not the server's business
  }
}

OrderedJson status_payload(const ServerState& s) {
  OrderedJson j = OrderedJson::object();
  j["isConnected"] = s.connected_mobile.has_value();
  if (s.connected_mobile) j.update(to_json(*s.connected_mobile));
  return j;
}

std::string api_success(const OrderedJson* data) {
  OrderedJson j = OrderedJson::object();
  j["success"] = true;
  if (data) j["data"] = *data;
  return to_json_text(j);
}

std::string api_failure(std::string_view error) {
  OrderedJson j = OrderedJson::object();
  j["success"] = false;
  j["error"] = std::string(error);
  return to_json_text(j);
}

void set_capture_session_active(ServerState& s, bool active) {
  std::unique_lock lk(s.lock);
  if (s.capture_session_active != active)
    log::info(kLog, "[MobileServer] Session de capture mobile: {}", active ? "ACTIVE" : "inactive");
  s.capture_session_active = active;
  if (!active) s.session_device_ids.clear();
}

void set_capture_target(ServerState& s, std::optional<CaptureTarget> target) {
  std::unique_lock lk(s.lock);
  s.capture_target = std::move(target);
}

void set_pairing_allowed(ServerState& s, bool allowed) {
  std::unique_lock lk(s.lock);
  if (s.pairing_allowed != allowed)
    log::info(kLog, "[MobileServer] Appairage mobile: {}", allowed ? "autorisé (onglet capture + mobile)" : "verrouillé");
  s.pairing_allowed = allowed;
}

bool from_identified_phone(const ServerState& s, const std::string& ip) {
  std::shared_lock lk(s.lock);
  if (!s.capture_session_active) return false;
  for (const auto& [session, phone] : s.identified_sessions)
    if (phone.ip_address == ip && s.session_device_ids.contains(phone.device_id)) return true;
  return false;
}

void disconnect_mobile(ServerState& s) {
  std::shared_lock lk(s.lock);
  if (!s.mobile_sender) return;
  log::info(kLog, "[MobileServer] Déconnexion du mobile pilotée par le desktop");
  (void)s.mobile_sender->close();
}

void push_capture_moved(App& app, const std::string& name) {
  auto state = app.state().try_get<ServerState>();
  if (!state) return;
  std::shared_lock lk(state->lock);
  if (!state->mobile_sender) return;
  log::info(kLog, "[MobileServer] capture:moved → mobile (nouveau poste: {})", name);
  OrderedJson payload = OrderedJson::object();
  payload["device_name"] = name;
  OrderedJson msg = OrderedJson::object();
  msg["type"] = "capture:moved";
  msg["payload"] = payload;
  (void)state->mobile_sender->send_text(to_json_text(msg));
}

namespace {

std::shared_ptr<capture::token::CaptureTokenState> token_of(const ServerState& s) {
  if (!s.app) return nullptr;
  return s.app->state().try_get<capture::token::CaptureTokenState>();
}

}  // namespace

void add_in_flight(const ServerState& s, const std::string& name) {
  if (auto token = token_of(s)) {
    std::unique_lock lk(token->lock);
    token->in_flight.insert(name);
  }
}

void remove_in_flight(const ServerState& s, const std::string& name) {
  if (auto token = token_of(s)) {
    std::unique_lock lk(token->lock);
    token->in_flight.erase(name);
  }
}

Status notify_mobile_photo_status(ServerState& s, const std::string& filename, bool success,
                                  const std::optional<std::string>& error) {
  std::shared_lock lk(s.lock);
  remove_in_flight(s, filename);
  // Filed: nothing left to take in at the next opening. A failure keeps
  // the note, so the photo is tried again then.
  if (success && safe_upload_name(filename) == filename && !filename.empty())
    remove_pending_note(s.upload_dir, filename);
  if (!s.mobile_sender) return fail("Aucun mobile connecté");
  log::info(kLog, "[MobileServer] Ack photo:ingested → mobile: {} success={} error={}", filename, success,
            error ? to_json_text(OrderedJson(*error)) : std::string("None"));
  OrderedJson payload = OrderedJson::object();
  payload["filename"] = filename;
  payload["success"] = success;
  if (error) payload["error"] = *error;
  OrderedJson msg = OrderedJson::object();
  msg["type"] = "photo:ingested";
  msg["payload"] = payload;
  std::string text;
  try {
    text = to_json_text(msg);
  } catch (const std::exception& e) {
    return fail(fmt::format("Sérialisation ack impossible: {}", e.what()));
  }
  if (!s.mobile_sender->send_text(std::move(text)))
    return fail("Envoi ack au mobile impossible: la session du mobile est terminée");
  return {};
}

}  // namespace ostrel::mobile
