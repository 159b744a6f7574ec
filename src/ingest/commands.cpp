// The front-end command of the photo import.
#include <nlohmann/json.hpp>

#include "catalog/catalog_state.h"
#include "ingest/ingest.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace ostrel {

// Binds one command that reads its arguments into an import request, runs the import inside the
// handler and answers with a JSON array. An argument that can't be read ends the handler before
// any import starts.
void register_ingest_commands(Dispatcher& d) {
  d.bind("ingest_import_files", [](CommandContext& c) -> Result<OrderedJson> {
    ingest::ImportRequest req;
    OSTREL_TRY(req.paths, c.arg<std::vector<std::string>>("paths"));
    OSTREL_TRY(req.patient_id, c.arg<std::string>("patientId"));
    OSTREL_TRY(req.session_id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto recursive, c.arg<std::optional<bool>>("recursive"));
    OSTREL_TRY(req.acquisition_method, c.arg<std::optional<std::string>>("acquisitionMethod"));
    req.recursive = recursive.value_or(false);
    auto& app = c.app();
    OSTREL_TRY(auto photos, ingest::import_files(req, ingest::import_context(app, app.state().get<CatalogState>())));
    OrderedJson out = OrderedJson::array();
    // Duplicates and failed files are told through events only, so an empty array is still a
    // success.
    for (const auto& p : photos) out.push_back(ingest::to_json(p));
    return out;
  });
}

}  // namespace ostrel
