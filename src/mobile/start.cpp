/*
 * Starts the phone server, lets viewer routes be installed on it, and stops it. The public
 * functions meet in one slot kept in the app's managed state, whose mutex guards both the routes
 * and the running server. Starting prepares the upload folder, registers the shared server state,
 * adds the recovery task and the capture token hook, and only then starts listening. Routes are
 * looked up through a callback, so they can be installed before or after the start.
 */
#include <filesystem>
#include <mutex>
#include <system_error>

#include "capture/capture_import.h"
#include "capture/capture_token.h"
#include "catalog/catalog_state.h"
#include "catalog/opened_tasks.h"
#include "core/log.h"
#include "core/uuid.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "mobile/http_server.h"
#include "mobile/mobile.h"

namespace ostrel::mobile {

namespace fs = std::filesystem;

namespace {

// The server and the viewer routes installed on it (managed).
struct MobileServerSlot {
  std::mutex mutex;
  std::shared_ptr<ViewerRoutes> routes;
  std::unique_ptr<MobileServer> server;
};

std::shared_ptr<MobileServerSlot> slot_of(App& app) {
  // Makes lookup and registration one step: two first callers could otherwise create separate
  // slots, with the routes in one and the server in the other.
  static std::mutex registering;
  std::lock_guard lk(registering);
  if (auto s = app.state().try_get<MobileServerSlot>()) return s;
  auto s = std::make_shared<MobileServerSlot>();
  app.state().manage(s);
  return s;
}

// At each opening of a catalog: the phone photos an earlier run
// acknowledged and did not file go in now.
void add_upload_recovery(App& app, const fs::path& upload, const std::string& run_id) {
  // The path and run id are copied because the task outlives this call; `app` is held by reference
  // and must outlive the task.
  capture::opened_tasks_of(app).add("mobile_uploads", [&app, upload, run_id] {
    auto& catalog = app.state().get<CatalogState>();
    auto import = [&app, &catalog](const fs::path& file, const std::string& patient_id,
                                   const std::string& session_id) -> Result<std::size_t> {
      ingest::ImportRequest request;
      request.paths = {file.string()};
      request.patient_id = patient_id;
      request.session_id = session_id;
      request.acquisition_method = "mobile";
      OSTREL_TRY(auto done, ingest::import_files(request, ingest::import_context(app, catalog)));
      return done.size();
    };
    recover_pending_uploads(upload, catalog, run_id, import);
  });
}

Status start_ws_server(App& app) {
  std::string listen = fmt::format("0.0.0.0:{}", kPort);
  const fs::path& data = app.folders().app_data;
  if (data.empty()) return fail("Impossible d'obtenir le répertoire app_data: dossier inconnu");
  fs::path upload = data / "mobile_uploads";
  std::error_code ec;
  fs::create_directories(upload, ec);
  if (ec) return fail(fmt::format("Impossible de créer le répertoire d'upload: {}", ec.message()));
  // Before any upload: what uploads a stop cut short left goes.
  remove_upload_leftovers(upload);
  auto slot = slot_of(app);
  auto state = std::make_shared<ServerState>();
  state->app = &app;
  state->upload_dir = upload;
  state->run_id = uuid_v4();
  // The slot owns the server, which is given this callback: a strong pointer here could let the
  // slot keep itself alive.
  std::weak_ptr<MobileServerSlot> weak = slot;
  auto routes = [weak]() -> std::shared_ptr<ViewerRoutes> {
    auto s = weak.lock();
    if (!s) return nullptr;
    std::lock_guard lk(s->mutex);
    return s->routes;
  };
  state->viewer_routes = routes;
  // Stays registered even if the start below fails; with no `mobile_sender` set,
  // push_capture_moved then returns without sending.
  app.state().manage(state);
  add_upload_recovery(app, upload, state->run_id);
  // The capture token tells a connected phone when the capture moves away.
  if (auto token = app.state().try_get<capture::token::CaptureTokenState>()) {
    std::unique_lock lk(token->lock);
    token->env.push_capture_moved = [&app](const std::string& name) { push_capture_moved(app, name); };
  }
  log::info(kLog, "[MobileServer] Serveur HTTP+WebSocket démarré sur {}", listen);
  MobileServerConfig config;
  config.state = state;
  config.viewer_routes = routes;
  config.spawn_blocking = [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); };
  auto server = MobileServer::start(std::move(config));
  if (!server) return fail(fmt::format("Impossible de bind sur {}: {}", listen, server.error()));
  // Locked only after the start has returned, since the routes callback takes this same mutex.
  std::lock_guard lk(slot->mutex);
  slot->server = std::move(*server);
  return {};
}

}  // namespace

void set_viewer_routes(App& app, std::shared_ptr<ViewerRoutes> routes) {
  auto slot = slot_of(app);
  std::lock_guard lk(slot->mutex);
  slot->routes = std::move(routes);
}

void start_mobile_server(App& app) {
  log::info(kLog, "[Setup] Démarrage du serveur WebSocket sur le port 9001...");
  // A failed start is only logged, and the application carries on without the phone server.
  if (auto r = start_ws_server(app); !r) log::error(kLog, "[Setup] Erreur serveur WebSocket: {}", r.error());
}

void shut_down_mobile_server(App& app) {
  auto slot = app.state().try_get<MobileServerSlot>();
  if (!slot) return;
  std::unique_ptr<MobileServer> server;
  {
    // Only the handover is done under the lock. Stopping happens after it is released, so a routes
    // lookup still running can finish, and it gets null. A second call finds no server and stops
    // nothing.
    std::lock_guard lk(slot->mutex);
    server = std::move(slot->server);
    slot->routes.reset();
  }
  if (server) server->stop();
}

}  // namespace ostrel::mobile
