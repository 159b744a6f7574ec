// The folders and files the Nikon capture works in.
#include <fmt/core.h>

#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/held_file.h"
#include "core/log.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "nikon/capture.h"
#include "nikon/profiles.h"
#include "nikon/state_files.h"

namespace ostrel::nikon {

namespace fs = std::filesystem;

namespace {

enum class Which { Buffer, Upload };

constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";

// When this run began: photo folders made before are an earlier run's.
const fs::file_time_type kRunStarted = fs::file_time_type::clock::now();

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

Result<OwnPhotoFolder> OwnPhotoFolder::make(const fs::path& upload) {
  fs::path folder = upload / kHeldByTetheredCamera / uuid_v4();
  if (auto made = create_own_folder(folder); !made)
    return fail(write_failure_text(made.error(), upload, {},
                                   fmt::format("création de {} impossible : {}", folder.string(),
                                               os_error_text(made.error()))));
  return OwnPhotoFolder(std::move(folder));
}

OwnPhotoFolder::OwnPhotoFolder(OwnPhotoFolder&& other) noexcept : folder_(std::move(other.folder_)) {
  other.folder_.clear();
}

void OwnPhotoFolder::remove() {
  if (folder_.empty()) return;
  if (auto removed = remove_own_folder(folder_); !removed)
    log::warn(kLog, "[nikon] dossier {} non supprimé : {}", folder_.string(), os_error_text(removed.error()));
  folder_.clear();
}

void clean_own_photo_folders(const fs::path& upload) {
  std::error_code ec;
  fs::directory_iterator it(upload / kHeldByTetheredCamera, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || written >= kRunStarted) continue;
    fs::remove_all(it->path(), entry_ec);
    if (entry_ec) log::warn(kLog, "[nikon] dossier {} non supprimé : {}", it->path().string(), os_error_text(entry_ec));
    else log::info(kLog, "[nikon] dossier laissé par un arrêt supprimé : {}", it->path().string());
  }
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
