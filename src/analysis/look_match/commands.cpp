// Front-end command of look matching.
#include "analysis/look_match/commands.h"
#include "analysis/look_match/look_match.h"
#include "analysis/look_match/records.h"
#include "catalog/catalog_state.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"

namespace ostrel {

void register_look_match_commands(Dispatcher& d) {
  d.bind("look_match_compute", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto reference_id, c.arg<std::string>("referenceId"));
    OSTREL_TRY(auto targets, c.arg<std::vector<look_match::LookMatchTarget>>("targets"));
    OSTREL_TRY(auto job_id, c.arg<std::optional<std::string>>("jobId"));
    App& app = c.app();

    // The job runs on one thread of the blocking pool; this task only waits.
    Result<std::vector<look_match::LookMatchResult>> outcome = fail(std::string());
    if (auto ran = app.runtime().run_blocking([&] {
          outcome = look_match::run_job(app.state().get<CatalogState>(), reference_id, targets, job_id,
                                        [&app](const OrderedJson& payload) { app.emit(look_match::kProgressEvent, payload); });
        });
        !ran) {
      // "Tâche de fond interrompue: <why>" becomes this command's own text.
      const std::string& why = ran.error();
      const auto colon = why.find(": ");
      return fail(std::string(look_match::kInterrupted) + (colon == std::string::npos ? why : why.substr(colon + 2)));
    }
    OSTREL_TRY(auto results, std::move(outcome));
    return write_json(results);
  });
}

}  // namespace ostrel
