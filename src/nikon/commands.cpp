// The front-end commands of the Nikon capture.
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "capture/capture_import.h"
#include "capture/filing_retry.h"
#include "catalog/catalog_state.h"
#include "catalog/opened_tasks.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/log.h"
#include "ingest/ingest.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "nikon/buffer.h"
#include "nikon/capture.h"
#include "nikon/client_id.h"
#include "nikon/discovery.h"
#include "nikon/nikon.h"
#include "nikon/profiles.h"
#include "nikon/sd_card.h"
#include "nikon/session.h"
#include "nikon/state_files.h"

namespace ostrel {

namespace nikon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";

// The shared pointer keeps the state alive for as long as the command uses it, even across the
// slow network steps made without the lock.
Result<std::shared_ptr<NikonState>> shared_state(App& app) {
  auto s = app.state().try_get<NikonState>();
  if (!s) return fail("Nikon state is not registered");
  return s;
}

// Text of an optional for the log: abc gives Some("abc"), no value gives None.
std::string debug_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// The loop handle taken out of the state, stopped outside the lock.
void stop_loop(std::optional<EventLoop> loop) {
  // Stopping can take about two seconds before the loop is aborted, so callers must have released
  // the state's mutex by now. No loop is nothing to do.
  if (loop) teardown_event_loop(std::move(*loop));
}

// Forgets the pending pairing, the link and the camera name before a new
// connection (under the state's lock); answers the loop handle to stop.
std::optional<EventLoop> drop_link(NikonFields& f) {
  f.pending.reset();
  f.pending_meta.reset();
  f.transport.reset();
  f.camera_name.reset();
  // Moving from an optional leaves it engaged, with an emptied handle inside. The reset below is
  // what makes the state read as having no loop; the same pair of steps recurs wherever something
  // is taken out of the fields.
  std::optional<EventLoop> loop = std::move(f.event_loop);
  f.event_loop.reset();
  return loop;
}

// Errors of the file get the prefix "client id: "; an error in finding its path goes through
// unchanged.
Result<std::pair<ClientIdentity, IdentityOrigin>> load_identity(App& app) {
  OSTREL_TRY(auto path, client_id_path(app));
  auto id = load_or_inherit(path);
  if (!id) return fail("client id: " + id.error());
  return std::move(*id);
}

}  // namespace

// ---- pairing ----------------------------------------------------------------------

Result<OrderedJson> start_pairing_command(App& app, const std::string& addr_text, const std::string& session_id,
                                          const std::string& patient_id, const std::optional<std::string>& bonjour) {
  // The address, the state and the identity are all checked before anything is dropped: a mistyped
  // address leaves the present connection running.
  auto addr = parse_socket_addr(addr_text);
  if (!addr) return fail("invalid addr: " + addr.error());
  OSTREL_TRY(auto state, shared_state(app));
  OSTREL_TRY(auto id, load_identity(app));
  log::info(kLog, "[nikon cmd] start_pairing → addr={} origin={} hostname='{}'", addr->text(), origin_debug(id.second),
            id.first.hostname);
  std::optional<EventLoop> loop;
  {
    std::lock_guard lk(state->mutex);
    loop = drop_link(state->fields);
  }
  // The former loop is stopped before the camera is called, and outside the lock. If the pairing
  // then fails, the former connection is gone and nothing is pending.
  stop_loop(std::move(loop));
  auto pair = start_pairing(*addr, id.first.guid, id.first.hostname);
  if (!pair) return fail(translate_pairing_error(pair.error()));
  // The PIN and the name are read here because the pair is moved into the state below.
  OrderedJson out;
  out["pin"] = pair->pin;
  out["cameraName"] = pair->transport.camera_name();
  {
    std::lock_guard lk(state->mutex);
    auto& f = state->fields;
    // The lock was free during the exchange, so another start may have stored its own pair
    // meanwhile; the last one to get here replaces it, together with the address and the ids.
    f.pending.reset();
    f.pending.emplace(std::move(*pair));
    // Kept for the confirmation, which writes them into the camera's profile. The address stays as
    // the text received and is parsed again there.
    f.pending_meta = PendingMeta{addr_text, bonjour.value_or("")};
    f.session_id = session_id;
    f.patient_id = patient_id;
  }
  return out;
}

Result<OrderedJson> confirm_pairing_command(App& app) {
  OSTREL_TRY(auto state, shared_state(app));
  std::optional<PendingPair> pending;
  std::optional<PendingMeta> meta;
  {
    std::lock_guard lk(state->mutex);
    auto& f = state->fields;
    // Taken out under the lock, the pairing can be confirmed once: a second call finds nothing and
    // answers "no pending pairing". A confirmation that fails has used it up too, and the pairing
    // must be started again.
    pending = std::move(f.pending);
    f.pending.reset();
    meta = std::move(f.pending_meta);
    f.pending_meta.reset();
  }
  if (!pending) return fail("no pending pairing");
  if (!meta) meta = PendingMeta{};
  auto link = PendingPair::confirm(std::move(*pending));
  if (!link) return fail(link.error().text());

  // The camera has accepted by now, so an unreadable address or identity no longer fails the
  // command. It only costs the reconnection after an early cut, and the log tells why.
  std::optional<ReconnectContext> context;
  auto addr = parse_socket_addr(meta->addr);
  std::optional<std::string> identity_error;
  std::optional<ClientIdentity> identity;
  if (auto id = load_identity(app)) identity = std::move(id->first);
  else identity_error = id.error();
  if (addr && identity) {
    // The instant is taken after confirm has returned, so the time of the exchange itself is not
    // counted in it.
    context = ReconnectContext{*addr, *identity, std::chrono::steady_clock::now()};
  } else {
    // Each part that was fine is logged as None, so the one that shows a text is the cause.
    log::warn(kLog, "[nikon cmd] confirm → pas de reconnexion post-appairage possible (addr: {}, identité: {})",
              debug_text(addr ? std::nullopt : std::optional<std::string>(addr.error())), debug_text(identity_error));
  }
  // A profile that cannot be written is only logged: the camera is connected for this time, though
  // a later reconnection needs a stored profile. This must come before the loop starts, since the
  // link is moved into it and its name and GUID are read here.
  if (auto path = profiles_path(app); !path) {
    log::warn(kLog, "[nikon cmd] confirm → profiles_path failed: {}", path.error());
  } else if (auto p = profiles::record_pairing_success(*path, link->camera_name(), link->camera_guid(), meta->addr,
                                                       meta->bonjour_fullname)) {
    log::info(kLog, "[nikon cmd] confirm → profile {} ('{}') persisted", p->id, p->camera_name);
  } else {
    log::warn(kLog, "[nikon cmd] confirm → profile persist failed: {}", p.error());
  }
  OSTREL_CHECK(spawn_event_loop(std::move(*link), app, std::move(context), state));
  return OrderedJson(nullptr);
}

// Having nothing pending is a success, so the command can be repeated. The pairing is taken out
// under the lock and ended outside it; an error in ending it is only logged, because the state has
// already forgotten it.
Result<OrderedJson> abort_pairing_command(App& app) {
  OSTREL_TRY(auto state, shared_state(app));
  std::optional<PendingPair> pending;
  {
    std::lock_guard lk(state->mutex);
    state->fields.pending_meta.reset();
    pending = std::move(state->fields.pending);
    state->fields.pending.reset();
  }
  if (!pending) return OrderedJson(nullptr);
  if (auto r = PendingPair::abort(std::move(*pending)); !r) log::warn(kLog, "[nikon] abort_pairing: {}", r.error().text());
  return OrderedJson(nullptr);
}

// Asking for the identity creates it if there is none yet; "origin" then says freshlyGenerated on
// that call and existingLocal on the next.
Result<OrderedJson> client_identity_command(App& app) {
  OSTREL_TRY(auto path, client_id_path(app));
  OSTREL_TRY(auto id, load_or_inherit(path));
  log::info(kLog, "[nikon cmd] client identity loaded: origin={} hostname='{}'", origin_debug(id.second),
            id.first.hostname);
  OrderedJson out;
  out["guidHex"] = guid_hex(id.first.guid);
  out["hostname"] = id.first.hostname;
  out["origin"] = origin_key(id.second);
  out["platform"] = "linux";
  return out;
}

// ---- reconnection ----------------------------------------------------------------

namespace {

// Compares two GUID texts without regard to letter case: "00AB" equals "00ab", while texts of
// different lengths never match. The cast to unsigned char is needed because tolower is undefined
// for negative values.
bool same_guid_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
    auto lb = static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
    if (la != lb) return false;
  }
  return true;
}

}  // namespace

// Listens to the announcements on the network until one matches the profile and has an address, or
// the window is over. No value means either that nothing was found or that the search could not
// start; only the second is logged here.
std::optional<SocketAddr> locate_profile_camera(const profiles::NikonProfile& profile, std::chrono::milliseconds window) {
  auto d = Discovery::start();
  if (!d) {
    log::warn(kLog, "[nikon cmd] recherche mDNS impossible : {}", d.error().text());
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + window;
  std::optional<SocketAddr> found;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Each wait gets what is left of the window, so announcements of other cameras do not lengthen
    // the search. The cast rounds down, and the added millisecond avoids a wait of zero: 0.4 ms
    // left becomes 1 ms.
    auto c = d->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    if (!c) break;
    if (!profile_matches(profile, *c)) continue;
    // An announcement without an address gives nothing to connect to; the search goes on for one
    // that has it.
    if (c->addrs.empty()) continue;
    // An IPv4 address is preferred wherever it stands in the list; without one, the first address
    // is taken.
    auto v4 = std::find_if(c->addrs.begin(), c->addrs.end(), [](const SocketAddr& a) { return !a.v6; });
    found = v4 != c->addrs.end() ? *v4 : c->addrs.front();
    break;
  }
  d->stop();
  return found;
}

Result<OrderedJson> reconnect_command(App& app, const std::string& profile_id, const std::string& session_id,
                                      const std::string& patient_id) {
  OSTREL_TRY(auto state, shared_state(app));
  OSTREL_TRY(auto path, profiles_path(app));
  OSTREL_TRY(auto list, profiles::load_all(path));
  auto it = std::find_if(list.begin(), list.end(), [&](const profiles::NikonProfile& p) { return p.id == profile_id; });
  if (it == list.end()) return fail("unknown profile id: " + profile_id);
  profiles::NikonProfile profile = *it;
  // Unknown profile, unreadable address and failing identity all return before drop_link, so they
  // leave the present connection alone.
  auto stored = parse_socket_addr(profile.last_addr);
  if (!stored) return fail(fmt::format("invalid stored addr '{}': {}", profile.last_addr, stored.error()));
  OSTREL_TRY(auto id, load_identity(app));
  const ClientIdentity& identity = id.first;
  log::info(kLog, "[nikon cmd] reconnect → camera='{}' addr={} hostname='{}'", profile.camera_name, stored->text(),
            identity.hostname);
  std::optional<EventLoop> loop;
  {
    // From here on the former link is given up and the new session and patient are in place,
    // whatever becomes of the attempt below.
    std::lock_guard lk(state->mutex);
    auto& f = state->fields;
    loop = drop_link(f);
    f.session_id = session_id;
    f.patient_id = patient_id;
  }
  stop_loop(std::move(loop));

  SocketAddr session_addr = *stored;
  auto link = open_trusted_session(*stored, identity);
  if (!link) {
    // Only a camera that does not answer is looked for elsewhere, which can add five seconds. Any
    // other error comes back at once, since another address would not change it.
    if (!link.error().unreachable) return fail(link.error().message);
    std::string first = link.error().message;
    log::warn(kLog, "[nikon cmd] reconnect → {} injoignable ({}) : recherche de '{}' sur le réseau (mDNS, {} s)",
              stored->text(), first, profile.camera_name, 5);
    auto found = locate_profile_camera(profile, std::chrono::seconds(5));
    if (!found) {
      log::warn(kLog, "[nikon cmd] reconnect → '{}' introuvable sur le réseau", profile.camera_name);
      return fail(fmt::format(
          "La caméra ne répond pas à son adresse habituelle ({}) et n'a pas été trouvée ailleurs sur le réseau. "
          "Vérifie qu'elle est allumée, en mode 'Connexion à un ordinateur', et sur le même WiFi que ce PC.",
          stored->text()));
    }
    // The search brought nothing new, so the first error is returned without a second attempt on
    // the same address.
    if (*found == *stored) {
      log::warn(kLog, "[nikon cmd] reconnect → '{}' annoncé à la même adresse {}, qui ne répond pas", profile.camera_name,
                found->text());
      return fail(first);
    }
    log::info(kLog, "[nikon cmd] reconnect → '{}' retrouvé à {} (adresse enregistrée : {})", profile.camera_name,
              found->text(), stored->text());
    link = open_trusted_session(*found, identity);
    if (!link) return fail(link.error().message);
    session_addr = *found;
  }

  // The body that answers must be the paired one, wherever it answers.
  std::string answering = guid_hex(link->camera_guid());
  // An address can pass from one camera to another, so the GUID given by the open session decides.
  // A profile with no GUID recorded is not compared.
  if (!profile.camera_guid_hex.empty() && !same_guid_text(profile.camera_guid_hex, answering)) {
    log::warn(kLog, "[nikon cmd] reconnect → à {} répond un autre boîtier (GUID {} au lieu de {})", session_addr.text(),
              answering, profile.camera_guid_hex);
    link = std::unexpected(SessionError{});  // closes the session
    return fail(fmt::format("Un autre boîtier répond sous le nom '{}'. Supprime le profil et refais l'appairage.",
                            profile.camera_name));
  }
  // Written only after the GUID comparison, so that a different body's address does not replace
  // the stored one. If writing fails, the connection goes on and the profile keeps its former
  // address.
  if (!(session_addr == *stored)) {
    auto p = profiles::record_pairing_success(path, link->camera_name(), link->camera_guid(), session_addr.text(),
                                              profile.bonjour_fullname);
    if (p) log::info(kLog, "[nikon cmd] reconnect → profil mis à jour : {} → {}", stored->text(), session_addr.text());
    else log::warn(kLog, "[nikon cmd] reconnect → mise à jour de l'adresse du profil échouée : {}", p.error());
  }
  log::info(kLog, "[nikon cmd] reconnect → spawning event loop for '{}'", link->camera_name());
  if (auto t = profiles::touch(path, profile.id); !t)
    log::warn(kLog, "[nikon cmd] reconnect → touch profile failed: {}", t.error());
  // Without a context: the reconnection after an early cut belongs to a fresh pairing only.
  OSTREL_CHECK(spawn_event_loop(std::move(*link), app, std::nullopt, state));
  OrderedJson out;
  // These values are constant because this point is reached only once the loop has started; every
  // failure has returned before.
  out["pending"] = false;
  out["connected"] = true;
  out["eventLoopRunning"] = true;
  out["cameraName"] = profile.camera_name;
  return out;
}

// ---- buffer -------------------------------------------------------------------------

Result<OrderedJson> buffer_import_command(App& app, const std::string& id, const std::string& session_id,
                                          const std::string& patient_id) {
  OSTREL_TRY(auto folder, buffer_dir(app));
  auto entries = buffer::load(folder);
  if (!entries) return fail("tampon illisible : " + entries.error());
  auto it = std::find_if(entries->begin(), entries->end(), [&](const buffer::BufferEntry& e) { return e.id == id; });
  if (it == entries->end()) return fail("Cette photo n'est plus dans le tampon.");
  buffer::BufferEntry entry = *it;
  OSTREL_TRY(auto upload, upload_dir(app));
  std::string name = sd_card::sanitize_filename(entry.filename);
  // A name with nothing usable left is replaced by the entry's id and the extension of its
  // buffered file: id "a1" with a .jpg file gives "a1.jpg".
  if (name.empty() || name == ".") name = entry.id + entry.file_path(folder).extension().string();
  OSTREL_TRY(auto own, OwnPhotoFolder::make(upload, name));
  const fs::path destination = own.file();
  // The photo is copied, not moved: a failed import leaves it in the buffer to be tried again. On
  // an early return the destructor of `own` removes the copy's folder.
  if (auto copied = copy_file_whole(entry.file_path(folder), destination, Flush::ToSystem); !copied)
    return fail(write_failure_text(copied.error(), upload, entry.filename,
                                   fmt::format("copie de {} impossible : {}", entry.filename,
                                               os_error_text(copied.error()))));
  ingest::ImportRequest req;
  req.paths = {destination.string()};
  req.patient_id = patient_id;
  req.session_id = session_id;
  req.acquisition_method = "nikon";
  auto imported = ingest::import_files(req, ingest::import_context(app, app.state().get<CatalogState>()));
  // Removed before the result is looked at, because neither outcome needs the copy any longer; the
  // buffer still has its own file.
  own.remove();
  if (!imported) {
    log::warn(kLog, "[nikon] tampon — import de {} en échec : {}", entry.filename, imported.error());
    return fail(imported.error());
  }
  // The photo is already in the session, so a failed mark is only logged. Answering an error here
  // would invite a second import of the same photo.
  if (auto m = buffer::mark_imported(folder, id, session_id); !m)
    log::warn(kLog, "[nikon] tampon — {} importée mais non notée : {}", entry.filename, m.error());
  log::info(kLog, "[nikon] tampon — {} importée dans la séance {}", entry.filename, session_id);
  OrderedJson out = OrderedJson::array();
  for (const auto& p : *imported) out.push_back(ingest::to_json(p));
  return out;
}

// Ends the waits of the filing first, then drops the pairing and the link and takes the loop out
// under the lock. Without a registered state there is nothing more to stop.
void shut_down(App& app) {
  // A whole download waiting for a busy catalog keeps its note for the next start.
  capture::filing_wake_of(app).stop();
  auto state = app.state().try_get<NikonState>();
  if (!state) return;
  std::optional<EventLoop> loop;
  {
    std::lock_guard lk(state->mutex);
    auto& f = state->fields;
    f.pending.reset();
    f.transport.reset();
    loop = std::move(f.event_loop);
    f.event_loop.reset();
  }
  if (loop) teardown_event_loop(std::move(*loop));
  // Comes last and without the lock: the loop must have been told to stop before its end is waited
  // for.
  state->join_all();
}

}  // namespace nikon

void register_nikon_commands(Dispatcher& d) {
  using namespace nikon;
  // The whole downloads a stop left are filed once their catalog is open.
  // Filing may wait for a catalog another program holds: on the blocking
  // pool, so that neither the other opening tasks nor the servers' threads
  // wait with it.
  capture::opened_tasks_of(d.app()).add("nikon_downloads", [&app = d.app()] {
    // The pool's task keeps a reference to the App, which must therefore outlive it.
    app.runtime().spawn_blocking([&app] { file_whole_downloads(app); });
  });
  d.bind("nikon_scan", [](CommandContext& c) -> Result<OrderedJson> {
    // Zero stands for 2000 ms, and 500 stays 500. The cap is applied while the value is still
    // unsigned, so 20000000000 becomes 10000000000 before the conversion to a signed count.
    OSTREL_TRY(auto window, c.arg<std::uint64_t>("windowMs"));
    // No upper bound is set by the command; ten billion ms keeps clock sums finite.
    auto ms = std::chrono::milliseconds(window == 0 ? 2000 : static_cast<std::int64_t>(std::min<std::uint64_t>(window, 10000000000ULL)));
    auto found = scan_once(ms);
    if (!found) return fail(found.error().text());
    OrderedJson out = OrderedJson::array();
    for (const auto& cam : *found) out.push_back(cam.summary());
    return out;
  });
  d.bind("nikon_list_profiles", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, profiles_path(c.app()));
    OSTREL_TRY(auto list, profiles::load_all(path));
    OrderedJson out = OrderedJson::array();
    for (const auto& p : list) out.push_back(p.to_json());
    return out;
  });
  d.bind("nikon_delete_profile", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("profileId"));
    OSTREL_TRY(auto path, profiles_path(c.app()));
    OSTREL_TRY(bool removed, profiles::remove(path, id));
    return OrderedJson(removed);
  });
  d.bind("nikon_buffer_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto folder, buffer_dir(c.app()));
    auto entries = buffer::load(folder);
    if (!entries) return fail("tampon illisible : " + entries.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& e : *entries) out.push_back(buffer::buffer_item(e, folder));
    return out;
  });
  d.bind("nikon_buffer_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto state, shared_state(c.app()));
    // The lock is held through to_json, so the figures all belong to one moment. Null means that
    // there is no progress to show.
    std::lock_guard lk(state->mutex);
    if (!state->fields.buffer_progress) return OrderedJson(nullptr);
    return state->fields.buffer_progress->to_json();
  });
  d.bind("nikon_buffer_import", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    return buffer_import_command(c.app(), id, session, patient);
  });
  d.bind("nikon_buffer_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("ids"));
    OSTREL_TRY(auto folder, buffer_dir(c.app()));
    auto n = buffer::remove(folder, ids);
    if (!n) return fail("suppression impossible : " + n.error());
    log::info(kLog, "[nikon] tampon — {} photo(s) supprimée(s)", *n);
    return OrderedJson(*n);
  });
  d.bind("nikon_start_pairing", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto addr, c.arg<std::string>("addr"));
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    // May be absent; the pairing then notes an empty name.
    OSTREL_TRY(auto bonjour, c.arg<std::optional<std::string>>("bonjourFullname"));
    return start_pairing_command(c.app(), addr, session, patient, bonjour);
  });
  d.bind("nikon_confirm_pairing", [](CommandContext& c) -> Result<OrderedJson> { return confirm_pairing_command(c.app()); });
  d.bind("nikon_abort_pairing", [](CommandContext& c) -> Result<OrderedJson> { return abort_pairing_command(c.app()); });
  d.bind("nikon_get_client_identity",
         [](CommandContext& c) -> Result<OrderedJson> { return client_identity_command(c.app()); });
  d.bind("nikon_reconnect", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto profile, c.arg<std::string>("profileId"));
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    return reconnect_command(c.app(), profile, session, patient);
  });
  d.bind("nikon_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto state, shared_state(c.app()));
    return nikon_status(*state);
  });
  d.bind("nikon_disconnect", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto state, shared_state(c.app()));
    // The local shared pointer keeps the state alive until the disconnection has returned.
    nikon_disconnect(c.app(), *state);
    return OrderedJson(nullptr);
  });
}

}  // namespace ostrel
