// Front-end command of look matching.
#include <future>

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
    using Outcome = Result<std::vector<look_match::LookMatchResult>>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto finished = promise->get_future();
    app.runtime().spawn_blocking([&app, promise, reference_id = std::move(reference_id),
                                  targets = std::move(targets), job_id = std::move(job_id)] {
      try {
        promise->set_value(look_match::run_job(
            app.state().get<CatalogState>(), reference_id, targets, job_id,
            [&app](const OrderedJson& payload) { app.emit(look_match::kProgressEvent, payload); }));
      } catch (const std::exception& e) {
        promise->set_value(fail(std::string(look_match::kInterrupted) + e.what()));
      } catch (...) {
        promise->set_value(fail(std::string(look_match::kInterrupted) + "tâche arrêtée par une exception inconnue"));
      }
    });
    OSTREL_TRY(auto results, finished.get());
    return write_json(results);
  });
}

}  // namespace ostrel
