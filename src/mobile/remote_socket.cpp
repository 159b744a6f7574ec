// The viewer socket "/remote/ws": token check at the upgrade, hello,
// registration with its catch-up, the device's messages, disconnect; and
// publishing to the connected viewers.
#include <mutex>

#include "core/log.h"
#include "core/record_table.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "mobile/outbox_delivery.h"
#include "mobile/remote_messages.h"
#include "mobile/remote_routes.h"

namespace ostrel::remote_viewer {

namespace {

// The types of what the desktop publishes to the viewing devices (their
// content is the front end's and passes through as it came). The last
// message of each declared type is kept and replayed, in declaration order,
// to a viewer that connects; any other type ("notice" …) is only broadcast.
enum class Published { State, Gallery, Geom, View, Strokes, Other };

}  // namespace
}  // namespace ostrel::remote_viewer

// The specialization must stand in a namespace that encloses the template, so the enum's
// namespaces are closed above and reopened below.
template <>
struct ostrel::EnumSpec<ostrel::remote_viewer::Published> {
  // The order must match the enumerators. Other has no text of its own, being the fallback for
  // unknown types.
  static constexpr std::array<std::string_view, 5> names{"state", "gallery", "geom", "view", "strokes"};
  static constexpr auto fallback = ostrel::remote_viewer::Published::Other;
};

namespace ostrel::remote_viewer {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::network::remote_viewer";
// Sharing this table means a type added to it is also remembered, replayed and cleared on idle
// without further changes.
constexpr auto& kKept = EnumSpec<Published>::names;  // in replay order

// at() throws when a step of the path is missing, which becomes null here. The result points into
// `v` and lasts only as long as that value is unchanged.
const Json* pointer(const Json& v, const char* ptr) {
  try {
    const Json& r = v.at(Json::json_pointer(ptr));
    return &r;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

RemoteRoutes::RemoteRoutes(std::shared_ptr<RemoteInner> inner) : inner_(std::move(inner)) {}

// Returns a copy, so callers can take the registry lock or use the socket without holding
// connections_mutex_. Later changes to the map do not show in the copy.
std::optional<RemoteRoutes::Connection> RemoteRoutes::connection(const mobile::ViewerSocket* socket) {
  std::lock_guard lk(connections_mutex_);
  auto it = connections_.find(socket);
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

mobile::ViewerReply RemoteRoutes::handle_http(const mobile::ViewerRequest& request) {
  switch (request.route) {
    case mobile::ViewerRoute::Photo:
      return photo_reply(*inner_, render_gate_, request);
    case mobile::ViewerRoute::Thumb:
      return thumb_reply(*inner_, request);
    case mobile::ViewerRoute::OutboxFile:
      return outbox_file_reply(*inner_, request);
    case mobile::ViewerRoute::Socket:
      break;
  }
  mobile::ViewerReply r;
  r.status = 404;
  return r;
}

bool RemoteRoutes::knows_token(const mobile::ViewerRequest& request) {
  std::string token = token_from(request);
  // Exclusive even though this is a question, because check_token() may drop expired entries and
  // save.
  std::unique_lock lk(inner_->lock);
  return inner_->check_token(token, now_utc()) != nullptr;
}

// No reply means the upgrade may go on. The token is looked up again at the first frame, since the
// entry can disappear in between.
std::optional<mobile::ViewerReply> RemoteRoutes::check_socket(const mobile::ViewerRequest& request) {
  std::string token = token_from(request);
  std::unique_lock lk(inner_->lock);
  if (inner_->check_token(token, now_utc())) return std::nullopt;
  log::info(kTarget, "[Remote] Connexion refusée depuis {} : jeton inconnu ou expiré", request.peer_ip);
  return mobile::ViewerReply::text(401, std::string(kNotPaired));
}

void RemoteRoutes::on_socket_open(const std::shared_ptr<mobile::ViewerSocket>& socket,
                                  const mobile::ViewerRequest& request) {
  std::lock_guard lk(connections_mutex_);
  // Must run before the first frame, which is ignored for a socket without an entry. The
  // connection stays unregistered until its hello is accepted.
  connections_[socket.get()] = Connection{token_from(request), request.peer_ip, {}, {}, {}, false};
}

std::vector<std::string> catch_up(RemoteInner& inner, const std::string& device_id, const std::string& role) {
  std::vector<std::string> out;
  if (role == "inbox") {
    // Runs before the listing, so that batches it removes are not announced.
    inner.purge_outbox();
    std::string from = pc_name();
    for (const auto& batch : inner.outbox.for_device(device_id)) {
      inner.emit_outbox(batch, "sending", std::nullopt);
      out.push_back(to_json_text(batch.announcement(from)));
    }
  } else {
    // The map is sorted by name and would give gallery, geom, state, strokes, view; going through
    // kKept puts state first.
    for (auto type : kKept)
      if (auto it = inner.last_published.find(std::string(type)); it != inner.last_published.end())
        out.push_back(it->second);
  }
  return out;
}

void RemoteRoutes::on_first_frame(const std::shared_ptr<mobile::ViewerSocket>& socket,
                                  std::optional<std::string> text) {
  auto conn = connection(socket.get());
  if (!conn) return;
  std::optional<HelloPayload> hello;
  // A missing text and a text that does not parse end the same way, with a close and no reply.
  if (text) hello = parse_hello(*text);
  if (!hello) {
    log::info(kTarget, "[Remote] {} : pas de hello valide, fermeture", conn->peer);
    socket->close();
    return;
  }
  if (hello->v != kProtocolVersion) {
    log::info(kTarget, "[Remote] {} : protocole {} au lieu de {}", conn->peer, hello->v, kProtocolVersion);
    // Queued before the close so that the device can learn why it is turned away.
    socket->send_text(to_json_text(version_error(hello->v)));
    socket->close();
    return;
  }
  // A new id for each connection: if a device reconnects before its old socket has ended, the late
  // on_close() erases only the old client entry.
  const std::string conn_id = uuid_v4();
  const std::string name = display_name(*hello);
  const std::string role = role_of(*hello);
  {
    // Held until the catch-up is queued, so no publication can slip in between the snapshot and
    // the registration.
    std::unique_lock lk(inner_->lock);
    std::size_t position = inner_->devices.size();
    for (std::size_t i = 0; i < inner_->devices.size(); ++i)
      if (inner_->devices[i].token == conn->token) {
        position = i;
        break;
      }
    if (position == inner_->devices.size()) {
      lk.unlock();
      socket->close();  // forgotten since the upgrade
      return;
    }
    RemoteDevice& d = inner_->devices[position];
    // This completes the pairing: purge_expired() ignores the entry from here on.
    d.status = "active";
    d.last_seen = time_text(now_utc());
    // Must be set before merge_duplicates(), which compares this identifier to find older entries
    // of the same device.
    d.device_id = hello->device_id;
    d.model = hello->model;
    d.os = hello->os;
    d.device_name = name;
    d.features = hello->features;
    // Copied because `d` dangles once merge_duplicates() has rebuilt the vector.
    const std::string device_id = d.id;
    // Comes before catch_up(), so batches taken over from older entries are already filed under
    // this id and get announced, and before save(), so one write covers both changes.
    inner_->merge_duplicates(position);
    inner_->save();
    // Added before emit_devices(), so the list sent to the front end shows the device as
    // connected.
    inner_->clients[conn_id] = RemoteClient{conn->token, name, role, socket};
    inner_->emit_devices();
    std::string pc = pc_name();
    auto later = catch_up(*inner_, device_id, role);
    {
      // Lock order: connections_mutex_ may be taken inside the registry lock, never the other way
      // round. The other methods release it before they lock the registry.
      std::lock_guard ck(connections_mutex_);
      auto& c = connections_[socket.get()];
      c.conn_id = conn_id;
      c.name = name;
      c.role = role;
      c.registered = true;
    }
    // Queued under the lock, so a publication that follows the registration
    // always comes after the catch-up.
    Json welcome{{"payload", Json{{"connId", conn_id}, {"pcName", pc}, {"v", kProtocolVersion}}}, {"type", "welcome"}};
    socket->send_text(to_json_text(welcome));
    for (auto& m : later) socket->send_text(std::move(m));
  }
  log::info(kTarget, "[Remote] Appareil connecté : {} ({}) depuis {} ({} {}, appli {})", name, role, conn->peer,
            hello->model, hello->os, hello->app_version);
  socket->start_keepalive();
}

void RemoteRoutes::on_text(const std::shared_ptr<mobile::ViewerSocket>& socket, std::string text) {
  auto conn = connection(socket.get());
  // Text from a socket whose hello was not accepted is dropped without a reply.
  if (!conn || !conn->registered) return;
  DeviceMessage m = parse_device_message(text);
  switch (m.kind) {
    case DeviceMessageKind::NotJson:
      log::debug(kTarget, "[Remote] Message illisible de {}", conn->name);
      return;
    case DeviceMessageKind::NoType:
      return;
    case DeviceMessageKind::Log:
      log::warn(kTarget, "[Remote] {} signale : {}", conn->name, m.log_text);
      return;
    case DeviceMessageKind::OutboxAck: {
      std::unique_lock lk(inner_->lock);
      inner_->outbox_ack(conn->token, m.value);
      return;
    }
    case DeviceMessageKind::Command: {
      App* app = nullptr;
      {
        // The lock covers only the read of the pointer; emitting without it keeps a command from
        // holding up the other connections.
        std::shared_lock lk(inner_->lock);
        app = inner_->app;
      }
      if (!app) return;
      OrderedJson payload = OrderedJson::object();
      // The same id that remote_publish() takes as `skip`, which lets a publication leave out the
      // connection that sent the command.
      payload["connId"] = conn->conn_id;
      payload["deviceName"] = conn->name;
      payload["msg"] = OrderedJson(m.value);
      try {
        app->emit("remote:command", payload);
      } catch (...) {
      }
      return;
    }
  }
}

void RemoteRoutes::on_close(const std::shared_ptr<mobile::ViewerSocket>& socket, mobile::SocketEnd) {
  std::optional<Connection> conn;
  {
    std::lock_guard lk(connections_mutex_);
    auto it = connections_.find(socket.get());
    if (it == connections_.end()) return;
    // Taken out and erased in one step, so a second close of the same socket finds nothing and
    // returns.
    conn = std::move(it->second);
    connections_.erase(it);
  }
  // Without a completed hello there is no client entry, and the front end never heard of the
  // connection.
  if (!conn->registered) return;
  std::unique_lock lk(inner_->lock);
  // Erased before emit_devices(), which would otherwise still report the device as connected.
  inner_->clients.erase(conn->conn_id);
  // The entry may be gone, removed or replaced by a merge; then there is no time to record, but
  // the events still go out.
  if (RemoteDevice* d = inner_->find_by_token(conn->token)) {
    d->last_seen = time_text(now_utc());
    inner_->save();
  }
  inner_->emit_devices();
  OrderedJson gone = OrderedJson::object();
  gone["connId"] = conn->conn_id;
  inner_->emit("remote:disconnected", gone);
  log::info(kTarget, "[Remote] Appareil déconnecté : {} ({})", conn->name, conn->role);
}

std::optional<std::string> RemoteRoutes::pairing_for_capture_device(const std::string& device_id,
                                                                   const std::string& device_name,
                                                                   const std::string& model, const std::string& os) {
  App* app = inner_->app;
  if (!app) return std::nullopt;
  // The qualifier is needed: inside this method the bare name finds the member itself, not the
  // free function.
  return remote_viewer::pairing_for_capture_device(*app, device_id, device_name, model, os);
}

// ---- publishing --------------------------------------------------------------------------------

Status remote_publish(RemoteInner& inner, const Json& message_in, const std::optional<std::string>& skip) {
  const auto type_field = message_in.is_object() ? message_in.find("type") : message_in.end();
  if (!message_in.is_object() || type_field == message_in.end()) return fail("Message sans type");
  auto read = read_json<Published>(*type_field);
  if (!read) return fail("Message sans type");
  const Published type = *read;
  // A copy, because the gallery branch strips the thumbnails from it.
  Json message = message_in;
  // Held through the broadcast, so viewers get publications in the order they are remembered, and
  // a viewer registering meanwhile gets this one either in its catch-up or by broadcast, not both.
  std::unique_lock lk(inner.lock);
  if (type == Published::State) {
    const Json* id = pointer(message, "/payload/photo/id");
    // A state without a text id clears the current photo instead of keeping the previous one.
    inner.current_photo = id && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
    const Json* mode = pointer(message, "/payload/mode");
    // Idle ends the session: the gallery, renders and remembered messages go. The "state" text
    // need not be erased because it is overwritten below, so a viewer connecting next gets only
    // the idle state.
    if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "idle") {
      inner.gallery.clear();
      inner.render_cache.clear();
      for (auto kept : kKept)
        if (kept != enum_name(Published::State)) inner.last_published.erase(std::string(kept));
    }
  } else if (type == Published::Gallery) {
    // Built anew and swapped in whole, so a gallery message without a photo list empties the
    // gallery.
    std::map<std::string, GalleryEntry> gallery;
    if (message.contains("payload") && message["payload"].is_object()) {
      Json& payload = message["payload"];
      if (payload.contains("photos") && payload["photos"].is_array()) {
        for (Json& photo : payload["photos"]) {
          // A skipped element gets no gallery entry but stays in the message as it came.
          if (!photo.is_object() || !photo.contains("id") || !photo["id"].is_string()) continue;
          GalleryEntry entry;
          if (auto t = photo.find("thumb"); t != photo.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
            entry.thumb = t->get<std::string>();
          // Read above, then removed: {"id":"a","thumb":"X"} leaves {"id":"a"} in the message and
          // X in the gallery under "a". An empty thumbnail is removed too and recorded as none.
          photo.erase("thumb");
          // If an id appears twice, the later element wins.
          gallery[photo["id"].get<std::string>()] = std::move(entry);
        }
      }
    }
    inner.gallery = std::move(gallery);
  }
  // Serialized after the stripping, so the remembered and broadcast texts are the same and carry
  // no thumbnails for listed photos.
  std::string text = to_json_text(message);
  // Stored even when nobody is connected, for the catch-up of later viewers.
  if (type != Published::Other) inner.last_published[std::string(enum_name(type))] = text;
  if (!inner.clients.empty()) inner.broadcast(text, skip);
  return {};
}

}  // namespace ostrel::remote_viewer
