// The phone's session on "/ws": greeting, identification against the
// capture session and pairing flags, status replies, the connected-phone
// slot and its clean-up. The transport (queue, Pings, idle limit) is the
// server's WsConnection.
#include <algorithm>
#include <functional>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "mobile/http_server.h"
#include "mobile/phone_messages.h"

namespace ostrel::mobile {

namespace {

std::string message(std::string_view type, OrderedJson payload) {
  OrderedJson j = OrderedJson::object();
  j["type"] = std::string(type);
  j["payload"] = std::move(payload);
  return to_json_text(j);
}

// Nine decimals are written, then trailing zeros and a bare dot are cut: 1.5 gives "1.5s" and 30
// gives "30s". The dot stops the zero loop, so the zero of "30" itself survives.
std::string seconds_text(std::chrono::duration<double> d) {
  std::string s = fmt::format("{:.9f}", d.count());
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s + "s";
}

// One phone connection. on_text answers status requests at any time and hands identifications to
// identify(), which either admits the phone or refuses and closes. on_end takes back what an
// admission put into the shared server state. identified_ and leaving_ record which way it went,
// and on_end depends on them.
class PhoneSession final : public SocketHandler {
 public:
  PhoneSession(ServerHandle state, std::string peer_ip, std::function<void()> accepted, std::function<void()> unkeep)
      : state_(std::move(state)),
        peer_ip_(std::move(peer_ip)),
        accepted_(std::move(accepted)),
        unkeep_(std::move(unkeep)),
        session_id_(uuid_v4()) {}

  void on_open(const std::shared_ptr<QueuedSocket>& socket) override {
    log::info(kLog, "[MobileServer] Nouvelle session WebSocket: {} depuis {}", session_id_, peer_ip_);
    OrderedJson p = OrderedJson::object();
    p["message"] = "Connected to Ostrel server";
    socket->send_text(message("connection", std::move(p)));
  }

  void on_first_frame(const std::shared_ptr<QueuedSocket>&, std::optional<std::string>) override {}

  void on_text(const std::shared_ptr<QueuedSocket>& socket, std::string text) override {
    // After a refusal, frames may still arrive before the socket is closed. They are dropped, so
    // the phone cannot identify again on this connection.
    if (leaving_) return;
    auto msg = parse_incoming(text);
    // A malformed frame is logged and skipped; the connection stays open.
    if (!msg) {
      log::warn(kLog, "[MobileServer] Message WS invalide: {} - {}", msg.error(), text);
      return;
    }
    if (msg->type == IncomingWsMessage::Type::Status) {
      // A shared lock is enough because the state is only read for the reply. Before
      // identification the device id passed is null.
      std::shared_lock lk(state_->lock);
      socket->send_text(message("mobile:status", status_payload(*state_, identified_ ? &*identified_ : nullptr)));
      return;
    }
    // parse_incoming fills `identify` for each message of this type, so it can be dereferenced
    // without a check.
    identify(socket, *msg->identify);
  }

  void on_oversized(const std::shared_ptr<QueuedSocket>&, std::size_t size, std::string head) override {
    if (leaving_) return;
    // The head may be cut in the middle of a multi-byte character; utf8_lossy makes it printable
    // for the log.
    log::warn(kLog, "[MobileServer] Message WS invalide: message de {} octets, au plus {} acceptés - {}…", size,
              kPhoneMessageLimit, utf8_lossy(head));
  }

  void on_end(const std::shared_ptr<QueuedSocket>&, const SocketEndInfo& info) override {
    switch (info.why) {
      case SocketEnd::PeerClosed:
        if (info.close_frame) log::info(kLog, "[MobileServer] WebSocket fermé par le client");
        break;
      case SocketEnd::ReadError:
        log::warn(kLog, "[MobileServer] Erreur WebSocket: {}", info.error);
        break;
      case SocketEnd::WriteFailed:
        if (info.ping_failed) log::warn(kLog, "[MobileServer] Ping impossible (session {}), fermeture", session_id_);
        else log::warn(kLog, "[MobileServer] Envoi push impossible (session {}), fermeture", session_id_);
        break;
      case SocketEnd::Idle:
        log::warn(kLog, "[MobileServer] Mobile inactif depuis {} (session {}), socket considéré mort",
                  seconds_text(info.idle), session_id_);
        break;
      case SocketEnd::ClosedByUs:
        // A refused phone was also closed from this side, but leaving_ keeps that case out of this
        // log line.
        if (!leaving_) log::info(kLog, "[MobileServer] Fermeture pilotée de la session {}", session_id_);
        break;
      case SocketEnd::ServerStopped:
        break;
    }
    log::info(kLog, "[MobileServer] Fermeture session WebSocket: {}", session_id_);
    // A session that was never admitted has no entry to clean up and does not need the lock.
    if (!identified_) return;
    std::unique_lock lk(state_->lock);
    state_->identified_sessions.erase(session_id_);
    auto& slot = state_->connected_mobile;
    if (!slot) return;
    // The slot may belong to a newer session by now. If a phone reconnects as session B before
    // session A has ended, A's end finds B's id here and must leave the slot and its sender alone;
    // otherwise the live phone would be reported as disconnected.
    if (slot->socket_session_id == session_id_) {
      log::info(kLog, "[MobileServer] Nettoyage: session {} correspond, déconnexion de {}", session_id_,
                slot->device_name);
      slot.reset();
      state_->mobile_sender.reset();
      emit(*state_, "mobile:disconnected", OrderedJson(nullptr));
    } else {
      log::info(kLog, "[MobileServer] Ignore: session {} != session active {}", session_id_, slot->socket_session_id);
    }
  }

 private:
  void identify(const std::shared_ptr<QueuedSocket>& socket, const MobileIdentifyPayload& p) {
    ConnectedMobile mobile{p.device_id,  p.device_name, p.model, p.os,
                           peer_ip_,     format_rfc3339(now_utc(), SecondsFormat::Auto, false), session_id_};
    // Admission is decided before anything is recorded in this object, so a refusal leaves
    // identified_ as it was.
    auto admitted = admit_phone(*state_, session_id_, mobile, socket, unkeep_);
    if (admitted != PhoneAdmission::Accepted) {
      if (admitted == PhoneAdmission::NoCaptureSession)
        log::info(kLog, "[MobileServer] Appairage refusé ({} depuis {}) : pas de session de capture mobile active",
                  p.device_name, peer_ip_);
      OrderedJson m = OrderedJson::object();
      m["message"] = std::string(admitted == PhoneAdmission::TooMany     ? kTooManyPhones
                                 : admitted == PhoneAdmission::Elsewhere ? kIdentifiedElsewhere
                                                                         : kNoCaptureSession);
      // The reason is sent before the close so that the phone can show why it was turned away. The
      // three refusals share this message type and differ only in the text.
      socket->send_text(message("capture:inactive", std::move(m)));
      socket->close();
      leaving_ = true;
      return;
    }
    log::info(kLog, "[MobileServer] Mobile s'identifie: {} (IP: {}, session: {})", p.device_name, peer_ip_,
              session_id_);
    // From here on, on_end will clean up the shared state for this session.
    identified_ = p.device_id;
    // An accepted phone: its socket keeps its place from now on.
    if (accepted_) accepted_();
    OrderedJson caps = OrderedJson::object();
    caps["photoAck"] = true;
    OrderedJson ok = OrderedJson::object();
    ok["success"] = true;
    ok["capabilities"] = caps;
    socket->send_text(message("mobile:identified", std::move(ok)));
    // Offered only to phones that list the feature, and after the "mobile:identified" reply.
    // Nothing is sent when there are no viewer routes or when they give no pairing message.
    if (std::find(p.features.begin(), p.features.end(), "remote-pairing") != p.features.end()) {
      auto routes = state_->viewer_routes ? state_->viewer_routes() : nullptr;
      if (routes) {
        if (auto pairing = routes->pairing_for_capture_device(p.device_id, p.device_name, p.model, p.os))
          socket->send_text(std::move(*pairing));
      }
    }
    log::info(kLog, "[MobileServer] Mobile connecté: {} @ {} (session: {})", p.device_name, peer_ip_, session_id_);
  }

  ServerHandle state_;
  std::string peer_ip_;
  std::function<void()> accepted_;
  std::function<void()> unkeep_;
  // Made anew for each connection, so two connections of the same phone can be told apart during
  // clean-up, which the device id could not do.
  std::string session_id_;
  // The device id from the accepted identification; empty until then.
  std::optional<std::string> identified_;
  bool leaving_ = false;  // refused: the Close is on its way
};

}  // namespace

std::shared_ptr<SocketHandler> make_phone_session(ServerHandle state, std::string peer_ip,
                                                  std::function<void()> accepted, std::function<void()> unkeep) {
  return std::make_shared<PhoneSession>(std::move(state), std::move(peer_ip), std::move(accepted), std::move(unkeep));
}

}  // namespace ostrel::mobile
