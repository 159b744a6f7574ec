// The folders and files the Nikon capture works in.
#include <fmt/core.h>

#include "catalog/catalog_state.h"
#include "lib/app.h"
#include "nikon/capture.h"
#include "nikon/profiles.h"
#include "nikon/state_files.h"

namespace ostrel::nikon {

namespace fs = std::filesystem;

namespace {

enum class Which { Buffer, Upload };

Result<fs::path> catalog_folder(App& app, Which which, std::string_view not_open) {
  auto state = app.state().try_get<CatalogState>();
  if (!state) return fail(std::string(not_open));
  fs::path folder;
  {
    auto guard = state->catalog.lock();
    if (!guard) return fail("catalog lock: " + guard.error());
    if (!**guard) return fail(std::string(not_open));
    const auto& config = (**guard)->config();
    folder = which == Which::Buffer ? config.root_path / "nikon_buffer" : config.upload_path;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create {}: {}", folder.string(), os_error_text(ec)));
  return folder;
}

Result<fs::path> app_data(App& app) {
  const auto& folder = app.folders().app_data;
  if (folder.empty()) return fail("app_data_dir: no application data folder (HOME and XDG_DATA_HOME are unset)");
  return folder;
}

}  // namespace

Result<fs::path> buffer_dir(App& app) { return catalog_folder(app, Which::Buffer, "Aucun catalogue ouvert."); }

Result<fs::path> upload_dir(App& app) {
  return catalog_folder(app, Which::Upload,
                        "Aucun catalogue ouvert — ouvre une session avant de connecter la caméra.");
}

Result<fs::path> profiles_path(App& app) {
  OSTREL_TRY(auto folder, app_data(app));
  return profiles::profiles_path(folder);
}

Result<fs::path> client_id_path(App& app) {
  OSTREL_TRY(auto folder, app_data(app));
  return folder / "nikon" / "client-id.bin";
}

}  // namespace ostrel::nikon
