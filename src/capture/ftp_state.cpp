/*
 * Runs the life of the camera upload server: start, stop, status, and the recovery of photos
 * received before a shutdown. A start reads the upload folder from the open catalog, prepares it,
 * launches the engine and hands the receiving end of a channel to a background worker; each client
 * connection gets a TrackedFs holding the sending end, so uploads flow from there to
 * run_ingest_queue. Starts, stops and recovery hold the state's lock exclusively, while status
 * queries share it. Logins and logouts arrive through callbacks that touch Presence, which has a
 * mutex of its own.
 */
#include "capture/ftp_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "capture/capture_import.h"
#include "capture/capture_token_messages.h"
#include "capture/filing_retry.h"
#include "capture/ftp_credentials.h"
#include "capture/ftp_internal.h"
#include "catalog/catalog_state.h"
#include "catalog/opened_tasks.h"
#include "core/held_file.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "system_info/network.h"

namespace ostrel::capture {

namespace fs = std::filesystem;

OrderedJson to_json(const ConnectedDevice& d) {
  OrderedJson j;
  j["ipAddress"] = d.ip_address;
  j["connectedAt"] = d.connected_at;
  return j;
}

OrderedJson to_json(const FtpServerInfo& i) {
  OrderedJson j;
  j["ipAddress"] = i.ip_address;
  j["port"] = i.port;
  j["uploadPath"] = i.upload_path;
  return j;
}

OrderedJson to_json(const FtpStatus& s) {
  OrderedJson j;
  j["isRunning"] = s.is_running;
  j["port"] = s.port;
  // The key is written even with nobody logged in, as null, so a reader can count on finding it.
  j["connectedDevice"] = s.connected_device ? to_json(*s.connected_device) : OrderedJson(nullptr);
  return j;
}

// ---- presence ----------------------------------------------------------------

void Presence::login(std::string trace, ConnectedDevice device) {
  std::lock_guard lk(mutex_);
  // Dropping an entry with the same trace before appending keeps one entry per connection and
  // leaves the list in login order, newest last.
  std::erase_if(logins_, [&](const auto& e) { return e.first == trace; });
  logins_.emplace_back(std::move(trace), std::move(device));
}

void Presence::logout(const std::string& trace) {
  std::lock_guard lk(mutex_);
  std::erase_if(logins_, [&](const auto& e) { return e.first == trace; });
}

void Presence::clear() {
  std::lock_guard lk(mutex_);
  logins_.clear();
}

// With logins A then B this gives B; once B logs out it falls back to A, and to nullopt when A has
// gone too.
std::optional<ConnectedDevice> Presence::latest() const {
  std::lock_guard lk(mutex_);
  if (logins_.empty()) return std::nullopt;
  return logins_.back().second;
}

// ---- the state ---------------------------------------------------------------

FtpServerState::FtpServerState(App& a, fs::path upload, FtpServerOptions opts)
    : port(opts.port),
      upload_path(std::move(upload)),
      transfers(FtpTransfers::make(opts.clock ? opts.clock : FtpTransfers::Clock(system_now_ms))),
      app(a),
      options(std::move(opts)) {}

FtpServerState::~FtpServerState() {
  // The engine's callbacks hold a reference to this state, and stop() waits for the engine's
  // threads, so none of them can run into members being destroyed.
  if (server) server->stop();
}

Result<std::string> camera_facing_address() {
  auto routed = network::get_local_ip();
  if (routed) return routed;
  if (auto addresses = token::list_ipv4_addresses()) {
    for (const auto& a : *addresses) {
      // Loopback (127.x.x.x) and the unset address are skipped, as a camera could not reach this
      // machine through them. The address is a number with its first byte on top: 0xC0A80114 gives
      // 192, 168, 1, 20.
      if ((a.address >> 24) == 127 || a.address == 0) continue;
      return fmt::format("{}.{}.{}.{}", a.address >> 24, (a.address >> 16) & 0xFF, (a.address >> 8) & 0xFF,
                         a.address & 0xFF);
    }
  }
  // With no usable interface either, the caller gets the error of the first lookup.
  return routed;
}

void register_ftp_state(App& app) {
  fs::path upload = app.folders().app_data / "upload";
  if (auto catalog = app.state().try_get<CatalogState>()) {
    // The folder under the application data is only the default; an already open catalog's own
    // upload folder replaces it.
    if (auto guard = catalog->catalog.lock(); guard && (*guard)->has_value()) upload = (**guard)->config().upload_path;
  }
  auto& state = app.state().manage_new<FtpServerState>(app, upload);
  // Its photos waiting for a catalog are woken at each opening.
  (void)filing_wake_of(app);
  opened_tasks_of(app).add("ftp_uploads", [&state] { recover_received_uploads(state); });
}

void recover_received_uploads(FtpServerState& s) {
  std::unique_lock lk(s.lock);  // before the catalog's
  fs::path upload;
  {
    // The catalog is locked just long enough to copy its upload path, so the file work below does
    // not hold it.
    auto* catalog = s.app.state().try_get<CatalogState>().get();
    if (!catalog) return;
    auto open = lock_open_catalog(*catalog);
    if (!open) return;
    upload = (*open)->config().upload_path;
  }
  adopt_earlier_notes(upload);
  auto [tx, rx] = IngestChannel::make();
  const auto n = requeue_received(upload, *s.transfers, tx);
  // With nothing to resume, no worker is started.
  if (n == 0) return;
  log::info(kFtpLog, "[FTP] {} photo(s) reçue(s) avant l'arrêt reprise(s) à l'ouverture du catalogue", n);
  App& app = s.app;
  // The lambda's captures are const, so a receiver captured directly could not be moved from;
  // reached through the pointer, it can. The task is therefore good for a single run.
  auto receiver = std::make_shared<IngestChannel::Receiver>(std::move(rx));
  app.runtime().spawn_blocking([&app, receiver, transfers = s.transfers] {
    // No server run stands behind this pass, so there is no RunTarget to give.
    run_ingest_queue(app, std::move(*receiver), transfers, nullptr);
  });
}

namespace {

Result<std::string> local_ip(const FtpServerState& s) {
  return s.options.local_ip ? s.options.local_ip() : camera_facing_address();
}

void emit(App& app, std::string_view event, const OrderedJson& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {  // what the listeners make of it is not the server's business
  }
}

// Runs while the engine serves, so it must not take s.lock: ftp_stop_server holds that lock while
// it waits for the engine's threads, and the two would wait for each other for ever.
void on_login(FtpServerState& s, const std::string& user, const std::string& trace) {
  log::info(kFtpLog, "Client FTP connecté: username={}, trace_id={}", user, trace);
  ConnectedDevice device{fmt::format("Connecté (trace: {})", trace),
                         format_rfc3339(now_utc(), SecondsFormat::Auto, false)};
  s.presence.login(trace, device);
  emit(s.app, "ftp:connected", to_json(device));
}

void on_logout(FtpServerState& s, const std::string& user, const std::string& trace) {
  log::info(kFtpLog, "Client FTP déconnecté: username={}, trace_id={}", user, trace);
  s.presence.logout(trace);
  emit(s.app, "ftp:disconnected", OrderedJson(nullptr));
}

Status check_ids(const std::string& session_id, const std::string& patient_id) {
  if (!ingest::is_safe_id(session_id))
    return fail("Identifiant de séance invalide : un nom de dossier simple est attendu");
  if (!ingest::is_safe_id(patient_id))
    return fail("Identifiant de patient invalide : un nom de dossier simple est attendu");
  return {};
}

}  // namespace

Result<FtpServerInfo> ftp_start_server(FtpServerState& s, const std::string& session_id,
                                       const std::string& patient_id) {
  // Checked before the lock and before any change, so a bad identifier leaves a running server
  // attached to its current session.
  OSTREL_CHECK(check_ids(session_id, patient_id));
  std::unique_lock lk(s.lock);
  App& app = s.app;

  if (s.is_running) {
    log::info(kFtpLog, "Serveur FTP déjà actif, retour des infos existantes");
    // The photos shot from now on belong to the session named here.
    if (s.session_id != session_id || s.patient_id != patient_id) {
      s.session_id = session_id;
      s.patient_id = patient_id;
      // The target is shared with the storage of clients already connected and with the worker, so
      // the switch needs neither a restart nor a new login.
      if (s.target) s.target->set({session_id, patient_id});
      log::info(kFtpLog, "[FTP] serveur rattaché à la séance {} (patient {})", session_id, patient_id);
    }
    auto ip = local_ip(s);
    if (!ip) return fail("Impossible d'obtenir l'IP locale: " + ip.error());
    // Port and folder are those of the running server, even if another catalog has been opened
    // since it started.
    return FtpServerInfo{*ip, s.port, utf8_lossy(s.upload_path.native())};
  }

  fs::path upload;
  {
    auto* catalog = app.state().try_get<CatalogState>().get();
    if (!catalog) return fail("Aucun catalogue n'est ouvert");
    auto guard = catalog->catalog.lock();
    if (!guard) return fail("Erreur lock catalog: " + guard.error());
    if (!(*guard)->has_value()) return fail("Aucun catalogue n'est ouvert");
    upload = (**guard)->config().upload_path;
  }

  // Before any client is served: no namesake may meet a photo an earlier
  // build left under the camera's name.
  adopt_earlier_notes(upload);
  // The transfers object outlives each server run, so photos a previous run's worker is still
  // filing are counted here. With 0 receiving and 2 ingesting, the cleaning is skipped and the
  // start goes on.
  auto pending = s.transfers->pending();
  if (pending.receiving + pending.ingesting != 0) {
    log::warn(kFtpLog, "[FTP] photos encore en route ({}), dossier upload non nettoyé", pending.debug());
  } else {
    OSTREL_CHECK(clean_upload_folder(upload));
  }

  OSTREL_TRY(auto credentials, load_or_create_ftp_credentials(app.folders().config));

  auto [tx, rx] = IngestChannel::make();
  auto target = std::make_shared<RunTarget>(session_id, patient_id);

  log::info(kFtpLog, "Démarrage du serveur FTP sur le port {}", s.port);
  auto ip = local_ip(s);
  log::info(kFtpLog, "Configuration PASV avec IP: {}", ip ? *ip : std::string("0.0.0.0"));
  // Without an address to give the camera the start fails whole: nothing is
  // left listening behind an error.
  if (!ip) return fail("Impossible d'obtenir l'IP locale: " + ip.error());

  FtpServerConfig config;
  config.port = s.port;
  config.passive_first = s.options.passive_first;
  config.passive_last = s.options.passive_last;
  config.idle_timeout = s.options.idle_timeout;
  config.passive_timeout = s.options.passive_timeout;
  config.login_delay = s.options.login_delay;
  config.login_timeout = s.options.login_timeout;
  config.max_connections_per_address = s.options.max_connections_per_address;
  config.username = credentials.username;
  config.password = credentials.password;
  // Called once per client connection: each gets its own TrackedFs, but all share the same
  // transfers, channel and target. The folder is captured by value, so it stays fixed for the
  // whole run.
  config.storage = [&app, upload, transfers = s.transfers, tx, target] {
    return std::make_unique<TrackedFs>(ConfinedFs(upload, {std::string(kReceivedNotesFolder), std::string(kKeptByFtp),
                                                           std::string(kHeldByTetheredCamera)}),
                                       upload, transfers, tx, target,
                                       [&app](std::string_view e, const OrderedJson& p) { emit(app, e, p); });
  };
  config.on_login = [&s](const std::string& u, const std::string& t) { on_login(s, u, t); };
  config.on_logout = [&s](const std::string& u, const std::string& t) { on_logout(s, u, t); };

  // Clients may log in from here on, before s.server is set; the login callbacks manage because
  // they use just s.presence and s.app.
  auto server = FtpServer::start(std::move(config));
  if (!server) {
    // Nothing listens: the state stays stopped and the caller is told.
    log::error(kFtpLog, "Erreur lors du démarrage du serveur FTP: {}", server.error());
    std::string text = "Erreur serveur FTP: " + server.error();
    emit(app, "ftp:error", OrderedJson(text));
    return fail(text);
  }

  // The state changes only once the engine listens, so every failed return above leaves is_running
  // false and a later start can try again.
  s.session_id = session_id;
  s.patient_id = patient_id;
  s.upload_path = upload;
  s.is_running = true;
  s.target = target;
  s.server = std::move(*server);
  // Photos an earlier run received and did not file go first, each to the
  // session it was sent for.
  if (auto n = requeue_received(upload, *s.transfers, tx); n > 0)
    log::info(kFtpLog, "[FTP] {} photo(s) reçue(s) avant l'arrêt reprise(s)", n);

  auto receiver = std::make_shared<IngestChannel::Receiver>(std::move(rx));
  // The worker holds its own shares of transfers and target and no reference to the state, so a
  // stop can reset s.target without waiting for it.
  app.runtime().spawn_blocking([&app, receiver, transfers = s.transfers, target] {
    run_ingest_queue(app, std::move(*receiver), transfers, target);
  });

  log::info(kFtpLog, "Serveur FTP démarré sur {}:{}", *ip, s.port);
  return FtpServerInfo{*ip, s.port, utf8_lossy(upload.native())};
}

// The upload path and the transfers are kept, so pending counts can still be read after a stop. A
// second call in a row returns an error.
Status ftp_stop_server(FtpServerState& s) {
  std::unique_lock lk(s.lock);
  if (!s.is_running) return fail("Le serveur FTP n'est pas démarré");
  // The server goes first: once it has stopped no login or logout can come
  // in after the device is cleared below.
  if (s.server) s.server->stop();
  s.server.reset();
  s.is_running = false;
  s.session_id.reset();
  s.patient_id.reset();
  s.target.reset();
  s.presence.clear();
  log::info(kFtpLog, "Serveur FTP arrêté");
  emit(s.app, "ftp:disconnected", OrderedJson(nullptr));
  return {};
}

// Unlike ftp_stop_server, this accepts a server that is already stopped and sends no event.
void shut_down_ftp_server(FtpServerState& s) {
  // A photo waiting for a busy catalog keeps its note for the next start.
  filing_wake_of(s.app).stop();
  std::unique_lock lk(s.lock);
  if (s.server) s.server->stop();
  s.server.reset();
  s.is_running = false;
  s.presence.clear();
}

FtpStatus ftp_get_status(const FtpServerState& s) {
  // Waits while a start or stop is under way, so the flag and the device are not read halfway
  // through one.
  std::shared_lock lk(s.lock);
  return FtpStatus{s.is_running, s.port, s.presence.latest()};
}

FtpPendingTransfers ftp_pending_transfers(const FtpServerState& s) {
  std::shared_lock lk(s.lock);
  return s.transfers->pending();
}

bool inside_ftp_upload_folder(App& app, const fs::path& folder) {
  std::vector<fs::path> uploads;
  // The catalog's lock is released before the server's is taken. Elsewhere the server's comes
  // first, and holding both here in the opposite order could deadlock.
  if (auto catalog = app.state().try_get<CatalogState>()) {
    if (auto open = lock_open_catalog(*catalog)) uploads.push_back((*open)->config().upload_path);
  }
  if (auto s = app.state().try_get<FtpServerState>()) {
    std::shared_lock lk(s->lock);
    uploads.push_back(s->upload_path);
  }
  std::error_code ec;
  // Links and dot segments are resolved, and the end of the path need not exist yet, so a folder
  // still to be created can be tested.
  const fs::path inside = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  for (const auto& upload : uploads) {
    std::error_code uec;
    const fs::path top = fs::weakly_canonical(upload, uec);
    if (uec || top.empty()) continue;
    // Compares whole path components: for /data/upload, both /data/upload and /data/upload/a
    // match, while /data/upload2 and the parent /data do not.
    auto [at, _] = std::mismatch(top.begin(), top.end(), inside.begin(), inside.end());
    if (at == top.end()) return true;
  }
  return false;
}

void shut_down_ftp(App& app) {
  if (auto s = app.state().try_get<FtpServerState>()) shut_down_ftp_server(*s);
}

}  // namespace ostrel::capture
