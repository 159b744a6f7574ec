#include "mobile/server_state.h"
#include "mobile/upload.h"

#include <algorithm>
#include <mutex>
#include <vector>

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

OrderedJson status_payload(const ServerState& s, const std::string* caller) {
  OrderedJson j = OrderedJson::object();
  j["isConnected"] = s.connected_mobile.has_value();
  if (s.connected_mobile) {
    j.update(to_json(*s.connected_mobile));
    if (!caller || *caller != s.connected_mobile->device_id) j["deviceId"] = "";
  }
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

namespace {

// Under the write lock: the identified session leaves its place (its
// socket closed, unless `close` is false, and its kept place given back).
void drop_identified(ServerState& s, std::map<std::string, ServerState::IdentifiedPhone>::iterator it,
                     bool close = true) {
  if (it->second.unkeep) it->second.unkeep();
  if (auto socket = it->second.socket.lock(); socket && close) (void)socket->close();
  s.identified_sessions.erase(it);
}

// Under the lock: the distinct devices of the capture session with an open
// socket, from `ip` (every address when null), other than the session
// `except`'s.
std::set<std::string> open_devices(const ServerState& s, const std::string* ip, const std::string& except = {}) {
  std::set<std::string> out;
  for (const auto& [session, phone] : s.identified_sessions)
    if (session != except && (!ip || phone.ip_address == *ip) && s.session_device_ids.contains(phone.device_id))
      out.insert(phone.device_id);
  return out;
}

}  // namespace

void set_capture_session_active(ServerState& s, bool active) {
  std::unique_lock lk(s.lock);
  if (s.capture_session_active != active)
    log::info(kLog, "[MobileServer] Session de capture mobile: {}", active ? "ACTIVE" : "inactive");
  const bool was = s.capture_session_active;
  s.capture_session_active = active;
  if (active) {
    // A new capture session: the photos of the one before have no phone
    // left to hear of them.
    if (!was) {
      std::lock_guard up(s.uploads_lock);
      s.photo_sources.clear();
    }
    return;
  }
  s.session_device_ids.clear();
  s.paired_from.clear();
  s.session_phone.reset();
  {
    std::lock_guard up(s.uploads_lock);
    s.session_uploaders.clear();
  }
  // The phones of the closed session hold nothing any more; the connected
  // one is closed by the desktop's disconnection, the others now.
  const std::string slot = s.connected_mobile ? s.connected_mobile->socket_session_id : std::string();
  while (!s.identified_sessions.empty()) {
    auto it = s.identified_sessions.begin();
    drop_identified(s, it, it->first != slot);
  }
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
  if (allowed) return;
  // Locked: only the session's phone and the devices that sent it photos
  // stay; the others are closed and must be paired again.
  std::lock_guard up(s.uploads_lock);
  auto theirs = [&](const std::string& id) { return s.session_phone == id || s.session_uploaders.contains(id); };
  for (auto it = s.identified_sessions.begin(); it != s.identified_sessions.end();) {
    auto next = std::next(it);
    if (!theirs(it->second.device_id)) {
      log::info(kLog, "[MobileServer] Appairage verrouillé : {} ({}) n'est pas un appareil de la session, fermé",
                it->second.device_id, it->second.ip_address);
      drop_identified(s, it);
    }
    it = next;
  }
  std::erase_if(s.session_device_ids, [&](const std::string& id) { return !theirs(id); });
  std::erase_if(s.paired_from, [&](const auto& entry) { return !theirs(entry.first); });
}

PhoneAdmission admit_phone(ServerState& s, const std::string& session_id, const ConnectedMobile& mobile,
                           const std::shared_ptr<QueuedSocket>& socket, std::function<void()> unkeep) {
  const std::string& id = mobile.device_id;
  const std::string& ip = mobile.ip_address;
  std::unique_lock lk(s.lock);
  if (!s.capture_session_active || !(s.session_device_ids.contains(id) || s.pairing_allowed))
    return PhoneAdmission::NoCaptureSession;
  // Pairing locked: a device id is no key (anyone may have read or heard
  // it). A device of the session comes back from the address it was paired
  // from only, and keeps its place against anyone elsewhere who states it.
  if (!s.pairing_allowed) {
    auto home = s.paired_from.find(id);
    if (home == s.paired_from.end() || home->second != ip) {
      log::warn(kLog, "[MobileServer] Appairage refusé ({} depuis {}) : appairage verrouillé, {} appairé depuis {}",
                mobile.device_name, ip, id, home == s.paired_from.end() ? std::string("?") : home->second);
      return PhoneAdmission::Elsewhere;
    }
  }
  // The session's phone (or the first one) has its place; any other needs
  // one of its address's and one of the session's.
  if (s.session_phone && *s.session_phone != id) {
    auto here = open_devices(s, &ip, session_id);
    auto all = open_devices(s, nullptr, session_id);
    here.erase(id);
    all.erase(id);
    all.erase(*s.session_phone);
    if (here.size() >= kPhonesPerAddress || all.size() >= kPhonesPerCaptureSession) {
      log::warn(kLog, "[MobileServer] Appairage refusé ({} depuis {}) : {} appareils depuis cette adresse, {} dans la "
                "session",
                mobile.device_name, ip, here.size(), all.size());
      return PhoneAdmission::TooMany;
    }
  }
  // The same device from another socket: it comes back, its older socket goes.
  for (auto it = s.identified_sessions.begin(); it != s.identified_sessions.end();) {
    auto next = std::next(it);
    if (it->first != session_id && it->second.device_id == id) {
      log::info(kLog, "[MobileServer] {} revient (session {}) : son socket précédent (session {}) est fermé", id,
                session_id, it->first);
      drop_identified(s, it);
    }
    it = next;
  }
  if (!s.session_phone) s.session_phone = id;
  if (s.pairing_allowed) s.paired_from[id] = ip;
  s.connected_mobile = mobile;
  s.mobile_sender = socket;
  s.session_device_ids.insert(id);
  s.identified_sessions[session_id] = ServerState::IdentifiedPhone{ip, id, socket, std::move(unkeep)};
  emit(s, "mobile:connected", to_json(mobile));
  return PhoneAdmission::Accepted;
}

UploadPlace claim_phone_upload(ServerState& s, const std::string& ip) {
  std::shared_lock lk(s.lock);
  if (!s.capture_session_active) return UploadPlace::NoCaptureSession;
  const std::size_t places = open_devices(s, &ip).size();
  if (places == 0) return UploadPlace::NotIdentified;
  std::lock_guard up(s.uploads_lock);
  auto& held = s.phone_uploads[ip];
  if (held >= places) return UploadPlace::Unproven;
  ++held;
  return UploadPlace::Phone;
}

void release_phone_upload(ServerState& s, const std::string& ip) {
  std::lock_guard up(s.uploads_lock);
  auto it = s.phone_uploads.find(ip);
  if (it == s.phone_uploads.end()) return;
  if (--it->second == 0) s.phone_uploads.erase(it);
}

void note_photo_from(ServerState& s, const std::string& ip, const std::string& name) {
  std::lock_guard up(s.uploads_lock);
  s.photo_sources[name] = ip;
  for (const auto& [session, phone] : s.identified_sessions)
    if (phone.ip_address == ip && s.session_device_ids.contains(phone.device_id))
      s.session_uploaders.insert(phone.device_id);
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
  // The phones of the address the photo came from: its sockets there, and
  // the connected phone's when it is one of them.
  std::vector<std::shared_ptr<QueuedSocket>> phones;
  {
    std::optional<std::string> from;
    {
      std::lock_guard up(s.uploads_lock);
      if (auto it = s.photo_sources.find(filename); it != s.photo_sources.end()) from = it->second;
    }
    auto add = [&](std::shared_ptr<QueuedSocket> socket) {
      if (socket && std::find(phones.begin(), phones.end(), socket) == phones.end()) phones.push_back(std::move(socket));
    };
    if (from) {
      for (const auto& [session, phone] : s.identified_sessions)
        if (phone.ip_address == *from) add(phone.socket.lock());
      if (s.connected_mobile && s.connected_mobile->ip_address == *from) add(s.mobile_sender);
    }
  }
  if (phones.empty()) return fail("Aucun mobile connecté");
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
  bool sent = false;
  for (const auto& phone : phones) sent = phone->send_text(text) || sent;
  if (!sent) return fail("Envoi ack au mobile impossible: la session du mobile est terminée");
  return {};
}

}  // namespace ostrel::mobile
