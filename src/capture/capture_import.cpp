#include "capture/capture_import.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "catalog/catalog_state.h"
#include "catalog/opened_tasks.h"
#include "ingest/ingest.h"
#include "lib/app.h"

namespace ostrel::capture {

catalog::OpenedTasks& opened_tasks_of(App& app) {
  static std::mutex registering;
  std::lock_guard lk(registering);
  if (auto tasks = app.state().try_get<catalog::OpenedTasks>()) return *tasks;
  return app.state().manage_new<catalog::OpenedTasks>();
}

Result<ImportOutcome> import_one_file(App& app, const std::filesystem::path& path, const std::string& patient_id,
                                      const std::string& session_id, std::string_view acquisition_method) {
  auto catalog = app.state().try_get<CatalogState>();
  if (!catalog) return fail(std::string(kCatalogNotOpen));
  ingest::ImportRequest request;
  // The path as the system names it: a file name that is not UTF-8 is
  // imported under its real bytes.
  request.paths = {path.native()};
  request.patient_id = patient_id;
  request.session_id = session_id;
  request.acquisition_method = std::string(acquisition_method);
  auto context = ingest::import_context(app, *catalog);
  // The result lists only inserted photos; the events of the one file tell
  // a duplicate from a file the pipeline refused.
  bool duplicate = false;
  std::string duplicate_of;  // the content the session holds already
  std::string pipeline_error;
  auto forward = context.emit;
  context.emit = [&duplicate, &duplicate_of, &pipeline_error, forward](std::string_view event,
                                                                      const OrderedJson& payload) {
    if (event == "ingest:duplicate") {
      duplicate = true;
      auto it = payload.find("duplicate_of");
      if (it != payload.end() && it->is_string()) duplicate_of = it->get<std::string>();
    }
    if (event == "ingest:error" && pipeline_error.empty()) {
      auto it = payload.find("error");
      pipeline_error = it != payload.end() && it->is_string() ? it->get<std::string>() : std::string("erreur inconnue");
    }
    if (forward) forward(event, payload);
  };
  OSTREL_TRY(auto imported, ingest::import_files(request, context));
  ImportOutcome outcome;
  outcome.photos = imported.size();
  if (!imported.empty()) {
    outcome.kind = ImportOutcome::Kind::Imported;
    // The hash its row holds (read once, the row just written).
    if (auto open = lock_open_catalog(*catalog)) {
      auto hash = open->db().query_optional<std::optional<std::string>>(
          "SELECT raw_content_hash FROM photos WHERE id = ?1", imported.front().id);
      if (hash && *hash && **hash) outcome.content_hash = std::move(***hash);
    }
  } else if (duplicate) {
    outcome.kind = ImportOutcome::Kind::Duplicate;
    outcome.content_hash = std::move(duplicate_of);
  } else {
    outcome.kind = ImportOutcome::Kind::Failed;
    outcome.error = pipeline_error.empty() ? std::string("photo non importée") : pipeline_error;
  }
  return outcome;
}

}  // namespace ostrel::capture
