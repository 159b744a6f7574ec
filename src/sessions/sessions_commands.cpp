// Front-end commands of sessions, specialties, clinical cases, shooting
// scenarios, the capture guide and the home search.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "sessions/capture_guide.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/opening_extras.h"
#include "sessions/clinical_cases.h"
#include "sessions/home_search.h"
#include "sessions/scenarios.h"
#include "sessions/sessions.h"
#include "sessions/specialties.h"
#include "sessions/specialty_listing_cache.h"
#include "core/record_table.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "perf_trace/perf_trace.h"
#include "platform/process.h"
#include "step_placeholder/step_placeholder.h"

namespace ostrel {

namespace {

using catalog::CatalogManager;
using catalog::Database;

// ---- argument records --------------------------------------------------------

struct CreateSessionParams {
  // The record sits in a single member so that the handler can pass it to session_create whole;
  // the matching RecordSpec flattens it, so the keys of NewSession are read straight from
  // "params", with no "value" key in between.
  catalog::NewSession value;
};

struct SetSessionSpecialtyParams {
  std::string session_id;
  // None is a legal value and travels on to session_set_specialty as it is; the handler does not
  // turn it into an error or an empty string.
  std::optional<std::string> specialty_id;
};

struct CreateSpecialityParams {
  // The label as typed. The handler runs it through specialty_label and passes on only the result,
  // so this raw form must not reach the catalog.
  std::string label;
  std::string color;
  std::optional<std::int32_t> sort_order;
  std::optional<std::string> on_archived;
};

struct RenameSpecialityParams {
  std::string id;
  std::string label;
};

struct CreateClinicalCaseParams {
  std::string title;
  std::string specialty_id;
  std::vector<std::string> photo_ids;
};

struct UpdateClinicalCaseParams {
  std::string case_id;
  // In the three optional fields none stays distinct from an empty title, an empty id or an empty
  // photo list all the way into cc::update, which receives the optionals themselves.
  std::optional<std::string> title;
  std::optional<std::string> specialty_id;
  std::optional<std::vector<std::string>> photo_ids;
};

struct ScenarioCreateParams {
  catalog::NewScenario value;
};

struct ScenarioUpdateParams {
  catalog::ScenarioChanges value;
};

struct SetSessionScenarioParams {
  std::string session_id;
  std::optional<std::string> scenario_id;
};

}  // namespace
}  // namespace ostrel

namespace ostrel {

// The unnamed namespace is closed before this point and reopened after the last spec, because a
// template may only be specialized from a namespace that encloses it. The specs must also stay
// above the handlers: a specialization declared after its first implicit use is ill-formed.
template <>
struct RecordSpec<catalog::NewSession> {
  using T = catalog::NewSession;
  static constexpr std::string_view name = "NewSession";
  // The quoted keys are the contract with the front end, and the member pointers tie them to the
  // C++ names. Renaming a member only needs a change here, while renaming a key breaks the callers
  // that send it.
  static constexpr auto fields = std::make_tuple(
      field("patientId", &T::patient_id), field("title", &T::title), field("notes", &T::notes),
      field("treatmentType", &T::treatment_type), field("treatmentPhase", &T::treatment_phase),
      field("specialtyId", &T::specialty_id), field("scenarioId", &T::scenario_id), field("classIds", &T::class_ids));
};
template <>
struct RecordSpec<CreateSessionParams> {
  static constexpr std::string_view name = "CreateSessionParams";
  // Flattened, since the wrapper exists only on the C++ side: a request carries {"patientId": ...}
  // and not {"value": {"patientId": ...}}.
  static constexpr auto fields = std::make_tuple(field("value", &CreateSessionParams::value).flatten());
};

template <>
struct RecordSpec<SetSessionSpecialtyParams> {
  using T = SetSessionSpecialtyParams;
  static constexpr std::string_view name = "SetSessionSpecialtyParams";
  static constexpr auto fields = std::make_tuple(field("sessionId", &T::session_id), field("specialtyId", &T::specialty_id));
};

template <>
struct RecordSpec<CreateSpecialityParams> {
  using T = CreateSpecialityParams;
  static constexpr std::string_view name = "CreateSpecialityParams";
  static constexpr auto fields = std::make_tuple(field("label", &T::label), field("color", &T::color),
                                                 field("sortOrder", &T::sort_order), field("onArchived", &T::on_archived));
};

template <>
struct RecordSpec<RenameSpecialityParams> {
  using T = RenameSpecialityParams;
  static constexpr std::string_view name = "RenameSpecialityParams";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("label", &T::label));
};

template <>
struct RecordSpec<CreateClinicalCaseParams> {
  using T = CreateClinicalCaseParams;
  static constexpr std::string_view name = "CreateClinicalCaseParams";
  static constexpr auto fields = std::make_tuple(field("title", &T::title), field("specialtyId", &T::specialty_id),
                                                 field("photoIds", &T::photo_ids));
};

template <>
struct RecordSpec<UpdateClinicalCaseParams> {
  using T = UpdateClinicalCaseParams;
  static constexpr std::string_view name = "UpdateClinicalCaseParams";
  static constexpr auto fields = std::make_tuple(field("caseId", &T::case_id), field("title", &T::title),
                                                 field("specialtyId", &T::specialty_id), field("photoIds", &T::photo_ids));
};

template <>
struct RecordSpec<catalog::StepInput> {
  using T = catalog::StepInput;
  static constexpr std::string_view name = "StepInput";
  // Element type of the "steps" list, both inside NewScenario and as a direct argument of
  // scenario_steps_replace, so a change to these keys affects both commands.
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name), field("hint", &T::hint));
};

template <>
struct RecordSpec<catalog::NewScenario> {
  using T = catalog::NewScenario;
  static constexpr std::string_view name = "NewScenario";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("specialtyId", &T::specialty_id),
                                                 field("description", &T::description),
                                                 field("steps", &T::steps).or_default());
};
template <>
struct RecordSpec<ScenarioCreateParams> {
  static constexpr std::string_view name = "ScenarioCreateParams";
  static constexpr auto fields = std::make_tuple(field("value", &ScenarioCreateParams::value).flatten());
};

template <>
struct RecordSpec<catalog::ScenarioChanges> {
  using T = catalog::ScenarioChanges;
  static constexpr std::string_view name = "ScenarioChanges";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("specialtyId", &T::specialty_id),
      field("clearSpecialty", &T::clear_specialty).or_default(), field("description", &T::description),
      field("isArchived", &T::is_archived), field("sortOrder", &T::sort_order));
};
template <>
struct RecordSpec<ScenarioUpdateParams> {
  static constexpr std::string_view name = "ScenarioUpdateParams";
  // Flattened for the same reason as the creation parameters: the scenario's "id" and its changes
  // stand side by side in one object.
  static constexpr auto fields = std::make_tuple(field("value", &ScenarioUpdateParams::value).flatten());
};

template <>
struct RecordSpec<SetSessionScenarioParams> {
  using T = SetSessionScenarioParams;
  static constexpr std::string_view name = "SetSessionScenarioParams";
  static constexpr auto fields = std::make_tuple(field("sessionId", &T::session_id), field("scenarioId", &T::scenario_id));
};

namespace {

// ---- catalog access ----------------------------------------------------------

CatalogState& catalog_state(CommandContext& c) { return c.app().state().get<CatalogState>(); }
CaptureGuideState& guide_state(CommandContext& c) { return c.app().state().get<CaptureGuideState>(); }

// Runs `body` on the open catalog, locked for the whole call.
template <class F>
Result<Json> on_catalog(CommandContext& c, F&& body) {
  // The guard lives until the function returns, so the body's answer is fully built before another
  // command can get the catalog. The body receives a reference that holds only for the duration of
  // the call and must not keep it.
  OSTREL_TRY(auto open, lock_open_catalog(catalog_state(c)));
  return body(*open);
}

// The same, timed by a probe of the command's name: the probe is marked as
// soon as the lock is held, before the open-catalog check, and ends after
// the lock is released.
template <class F>
Result<Json> on_catalog_probed(CommandContext& c, std::string_view probe_name, F&& body) {
  // Declared outside the inner lambda on purpose: the guard is a local of that lambda and is
  // destroyed when it returns, and the probe only afterwards. Moving the guard up to this level,
  // below the probe, would put the return of the answer under the lock as well.
  perf::Probe probe(probe_name);
  return [&]() -> Result<Json> {
    OSTREL_TRY(auto guard, catalog_state(c).catalog.lock());
    probe.mark_locked();
    // The locked value is an optional that is empty while no catalog is open, hence the two stars
    // below: one for the guard, one for the optional. Dereferencing without this check would be
    // undefined behaviour.
    if (!guard->has_value()) return fail(std::string(kCatalogNotOpen));
    return body(**guard);
  }();
}

// The step as a map built for the guide's status (keys sorted).
Json slot_json(const capture_guide::AssignedSlot& s) {
  // With sorted keys the text reads position, stepId, stepName, whatever order is written here.
  return Json{{"stepId", s.step_id}, {"stepName", s.step_name}, {"position", s.position}};
}

// The step as the declared record answered for a drop: its fields in order.
OrderedJson slot_record(const capture_guide::AssignedSlot& s) {
  // Holds the same three values as slot_json but keeps insertion order, so the text reads stepId,
  // stepName, position. Here the order of the pairs is part of the answer and must not be
  // rearranged.
  return OrderedJson{{"stepId", s.step_id}, {"stepName", s.step_name}, {"position", s.position}};
}


// Adapts calls that have nothing to report: success becomes JSON null and an error is moved
// through unchanged. Handlers evaluate the catalog call as its argument inside the on_catalog
// body, so the work still happens under the lock.
Result<Json> null_on(Status s) {
  if (!s) return fail(std::move(s).error());
  return Json(nullptr);
}

// ---- sessions ------------------------------------------------------------------

void bind_sessions(Dispatcher& d) {
  // Arguments are read before the catalog is locked, here and in the other handlers that take
  // some: a request with a bad argument fails at once, without waiting for a command that holds
  // the lock.
  d.bind("session_create", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<CreateSessionParams>("params"));
    // The return type is spelled out because this body can leave with an error from OSTREL_TRY or
    // with a Json, and a lambda cannot deduce one type from different ones. Capturing by reference
    // is fine, as on_catalog runs the body before it returns.
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto id, catalog::session_create(cat, p.value));
      return Json(id);
    });
  });
  d.bind("session_update_title", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto title, c.arg<std::string>("title"));
    // Answers the record that session_update_title reads back, so it needs no null_on, unlike the
    // other changes to one session below.
    return on_catalog(c, [&](CatalogManager& cat) { return catalog::session_update_title(cat.db(), id, title); });
  });
  d.bind("session_complete", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("sessionId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(catalog::session_complete(cat.db(), id)); });
  });
  d.bind("session_set_specialty", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<SetSessionSpecialtyParams>("params"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(catalog::session_set_specialty(cat.db(), p.session_id, p.specialty_id));
    });
  });
  d.bind("session_toggle_favorite", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto favorite, c.arg<bool>("isFavorite"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(catalog::session_toggle_favorite(cat.db(), id, favorite));
    });
  });
  d.bind("session_delete", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("sessionId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(catalog::session_delete(cat.db(), id)); });
  });
  d.bind("session_reveal_folder", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("sessionId"));
    // Declared outside the block so that the path outlives the lock; the OSTREL_TRY in the block
    // assigns to it and declares nothing new.
    std::filesystem::path folder;
    {
      // The lock covers only the lookup of the folder. reveal_folder may wait up to two seconds
      // for the opener, and with the lock still held every command that needs the catalog would
      // stall for that time.
      OSTREL_TRY(auto open, lock_open_catalog(catalog_state(c)));
      OSTREL_TRY(folder, catalog::session_folder(*open, id));
    }
    // Works on the copied path alone, with no reference into the catalog, which may change or be
    // closed by now.
    OSTREL_CHECK(catalog::reveal_folder(folder));
    return Json(nullptr);
  });
  d.bind("session_list_by_patient", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    return on_catalog_probed(c, "session_list_by_patient", [&](CatalogManager& cat) {
      return catalog::session_list_by_patient(cat.db(), patient);
    });
  });
}

// ---- specialties ---------------------------------------------------------------

void bind_specialties(Dispatcher& d) {
  d.bind("specialty_list", [](CommandContext& c) -> Result<Json> {
    return on_catalog_probed(c, "specialty_list",
                             [&](CatalogManager& cat) { return catalog::specialty_list(cat.db()); });
  });
  d.bind("specialty_create", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<CreateSpecialityParams>("params"));
    // Label and color are checked before the lock is taken, so a rejected form costs no access to
    // the catalog. A bad label is reported first, since the color is only looked at once the label
    // has passed.
    OSTREL_TRY(auto label, catalog::specialty_label(p.label));
    OSTREL_CHECK(catalog::check_specialty_color(p.color));
    return on_catalog(c, [&](CatalogManager& cat) {
      // The braces fill the record by position, so their order must follow its declaration.
      // on_archived goes on as received, without a check here.
      return catalog::specialty_create(cat.db(), {label, p.color, p.sort_order, p.on_archived});
    });
  });
  d.bind("specialty_rename", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<RenameSpecialityParams>("params"));
    // Renaming goes through the same label function as creation, so that both ways of setting a
    // label follow one rule; keep them together when that rule changes.
    OSTREL_TRY(auto label, catalog::specialty_label(p.label));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(catalog::specialty_rename(cat.db(), p.id, label));
    });
  });
  d.bind("specialty_delete", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    // Answers whatever specialty_delete returns, where session_delete and clinical_case_delete
    // answer null.
    return on_catalog(c, [&](CatalogManager& cat) { return catalog::specialty_delete(cat.db(), id); });
  });
  // Bound with bind_text because the listing comes as finished text and is not parsed back into
  // Json. The handler takes no lock itself: kept_sessions_by_specialty gets the whole
  // CatalogState, and the probe by pointer, in place of an open catalog. Wrapping this call in
  // on_catalog would therefore hold the lock around a function that expects the unlocked state.
  d.bind_text("list_sessions_by_specialty", [](CommandContext& c) -> Result<std::string> {
    OSTREL_TRY(auto specialty, c.arg<std::optional<std::string>>("specialtyId"));
    perf::Probe probe("list_sessions_by_specialty");
    OSTREL_TRY(auto text, catalog::kept_sessions_by_specialty(catalog_state(c), specialty, &probe));
    // Copies the string, so the answer has its own storage and does not depend on how long the
    // source of the text lives.
    return *text;
  });
}

// ---- clinical cases -------------------------------------------------------------

void bind_clinical_cases(Dispatcher& d) {
  namespace cc = catalog::clinical_cases;
  d.bind("clinical_case_create", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<CreateClinicalCaseParams>("params"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto id, cc::create(cat.db(), p.title, p.specialty_id, p.photo_ids));
      return Json(id);
    });
  });
  d.bind("clinical_case_list", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto specialty, c.arg<std::optional<std::string>>("specialtyId"));
    return on_catalog_probed(c, "clinical_case_list", [&](CatalogManager& cat) {
      // The specialty is the only filter this command offers; the last argument of the query stays
      // none.
      return catalog::query_clinical_cases(cat.db(), specialty, std::nullopt);
    });
  });
  d.bind("clinical_case_get", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("caseId"));
    return on_catalog(c, [&](CatalogManager& cat) { return cc::get(cat.db(), id); });
  });
  d.bind("clinical_case_update", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<UpdateClinicalCaseParams>("params"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return cc::update(cat.db(), p.case_id, p.title, p.specialty_id, p.photo_ids);
    });
  });
  d.bind("clinical_case_delete", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("caseId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(cc::remove(cat.db(), id)); });
  });
}

// ---- scenario definitions -------------------------------------------------------

Result<Json> json_or_null(Result<std::optional<Json>> r) {
  // Keeps three outcomes apart: an error fails the call, a success without a value answers null,
  // and a value is moved out. In the last line the first star opens the Result and the second the
  // optional, so both checks must come before it.
  if (!r) return fail(std::move(r).error());
  if (!*r) return Json(nullptr);
  return std::move(**r);
}

void bind_scenarios(Dispatcher& d) {
  d.bind("scenario_list", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto archived, c.arg<std::optional<bool>>("includeArchived"));
    return on_catalog_probed(c, "scenario_list", [&](CatalogManager& cat) {
      // An absent flag counts as false, so archived scenarios are listed only on an explicit true.
      return catalog::scenario_list(cat.db(), archived.value_or(false));
    });
  });
  d.bind("scenario_get", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    // A lookup that finds nothing is thus a successful null for the front end and not an error,
    // which its callers have to test for.
    return on_catalog(c, [&](CatalogManager& cat) { return json_or_null(catalog::scenario_json(cat.db(), id)); });
  });
  d.bind("scenario_create", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<ScenarioCreateParams>("params"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto id, catalog::scenario_create(cat.db(), p.value));
      return Json(id);
    });
  });
  d.bind("scenario_update", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<ScenarioUpdateParams>("params"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(catalog::scenario_update(cat.db(), p.value)); });
  });
  d.bind("scenario_duplicate", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto name, c.arg<std::string>("name"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto copy, catalog::scenario_duplicate(cat.db(), id, name));
      return Json(copy);
    });
  });
  d.bind("scenario_steps_replace", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("scenarioId"));
    OSTREL_TRY(auto steps, c.arg<std::vector<catalog::StepInput>>("steps"));
    // From here on steps is moved from and must not be read; wanted holds the list for the body.
    auto wanted = std::move(steps);
    return on_catalog(c, [&](CatalogManager& cat) {
      return json_or_null(catalog::scenario_steps_replace(cat.db(), id, wanted));
    });
  });
  d.bind("scenario_reset_predefined", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    return on_catalog(c, [&](CatalogManager& cat) { return catalog::scenario_reset_predefined(cat.db(), id); });
  });
}

// ---- capture guide ---------------------------------------------------------------

void bind_capture_guide(Dispatcher& d) {
  d.bind("capture_guide_status", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    auto& guide = guide_state(c);
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto scenario, capture_guide::session_scenario(cat.db(), session));
      // Stays empty when the session has no scenario, and also when current_step answers none.
      // Both cases give "currentStep": null, so the front end cannot tell them apart from this
      // answer.
      std::optional<capture_guide::Step> current;
      if (scenario) {
        OSTREL_TRY(current, capture_guide::current_step(guide, cat.db(), session, *scenario));
      }
      // Read after current_step, which works on the same guide state, so the answer shows the
      // settings as they stand once that call is done.
      auto settings = capture_guide::read_settings(guide, session);
      // The state stores the flag the other way round: disabled == false is answered as "enabled":
      // true. capture_guide_set_enabled takes the front end's sense as well.
      return Json{{"enabled", !settings.disabled},
                  {"pinnedStepId", settings.pinned_step_id ? Json(*settings.pinned_step_id) : Json(nullptr)},
                  {"currentStep", current ? slot_json(capture_guide::slot_of(*current)) : Json(nullptr)}};
    });
  });
  d.bind("capture_guide_pin_slot", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto step, c.arg<std::optional<std::string>>("stepId"));
    // Uses the guide state alone, so pinning takes no catalog lock and also works with no catalog
    // open. The same goes for capture_guide_set_enabled.
    return null_on(capture_guide::pin_slot(guide_state(c), session, std::move(step)));
  });
  d.bind("capture_guide_set_enabled", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto enabled, c.arg<bool>("enabled"));
    return null_on(capture_guide::set_enabled(guide_state(c), session, enabled));
  });
  d.bind("scenario_missing_slots", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    // Taken by value before the lock; the body needs only this folder from the application.
    const auto cache = c.app().folders().cache;
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      Json out = Json::array();
      OSTREL_TRY(auto scenario, capture_guide::session_scenario(cat.db(), session));
      // A session without a scenario answers an empty array and not null, so the front end can
      // loop over the result in either case.
      if (!scenario) return out;
      OSTREL_TRY(auto steps, capture_guide::scenario_steps(cat.db(), *scenario));
      // One flag per step, in the order of steps. An error while checking any step ends the call,
      // so a shorter list never reaches the next stage.
      std::vector<bool> filled;
      for (const auto& step : steps) {
        OSTREL_TRY(bool f, capture_guide::step_filled(cat.db(), session, step.id));
        filled.push_back(f);
      }
      // The decision needs the flags of all steps at once, which is why the steps are walked
      // twice. The loop below reads missing by the index of steps, so the result must have one
      // entry per step.
      auto missing = capture_guide::placeholder_needed(filled);
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!missing[i]) continue;
        const auto& step = steps[i];
        // Runs only for steps that need a placeholder, but a failure for one of them fails the
        // whole call and drops the entries gathered so far.
        OSTREL_TRY(auto path, step_placeholder::placeholder_file(cache, step.id, step.name, 1600, 1067));
        // The id is built from session and step, so it is the same on each call: session "s1" and
        // step "p2" give "missing:s1:p2". The path goes through utf8_lossy because file names on
        // Linux may hold any bytes, while the JSON library throws when it writes a string that is
        // not valid UTF-8.
        out.push_back(Json{{"id", "missing:" + session + ":" + step.id},
                           {"stepId", step.id},
                           {"stepName", step.name},
                           {"position", step.position},
                           {"path", utf8_lossy(path.string())}});
      }
      return out;
    });
  });
}

// ---- photos on steps ---------------------------------------------------------------

void bind_assignments(Dispatcher& d) {
  d.bind("session_set_scenario", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto p, c.arg<SetSessionScenarioParams>("params"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(catalog::session_set_scenario(cat.db(), p.session_id, p.scenario_id));
    });
  });
  // Answers an OrderedJson to keep the field order of slot_record, so it cannot go through
  // on_catalog, which returns Json; it takes the lock itself and holds it until the answer is
  // built.
  d.bind("photo_set_scenario_step", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto step, c.arg<std::optional<std::string>>("stepId"));
    OSTREL_TRY(auto open, lock_open_catalog(catalog_state(c)));
    OSTREL_TRY(auto slot, catalog::photo_set_scenario_step(open.db(), photo, step));
    // No slot answers null. Both arms must be OrderedJson for the conditional to have one type.
    return slot ? slot_record(*slot) : OrderedJson(nullptr);
  });
  d.bind("session_scenario_swap", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto a, c.arg<std::string>("stepA"));
    OSTREL_TRY(auto b, c.arg<std::string>("stepB"));
    // Swapping a step with itself changes nothing, so the answer comes without the lock and
    // therefore also without the check for an open catalog.
    if (a == b) return Json(nullptr);
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(catalog::session_scenario_swap(cat.db(), session, a, b));
    });
  });
  d.bind("session_scenario_shift", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto from, c.arg<std::int64_t>("fromPosition"));
    OSTREL_TRY(auto delta, c.arg<std::int64_t>("delta"));
    // A shift by zero moves nothing. It answers the number 0 and not null, because the full path
    // below answers a number too.
    if (delta == 0) return Json(0);
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto moved, catalog::session_scenario_shift(cat.db(), session, from, delta));
      return Json(moved);
    });
  });
  d.bind("session_scenario_autofill", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto start, c.arg<std::optional<std::string>>("startPhotoId"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<Json> {
      OSTREL_TRY(auto placed, catalog::session_scenario_autofill(cat.db(), session, start));
      return Json(placed);
    });
  });
  d.bind("session_scenario_clear", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto scenario, c.arg<std::optional<std::string>>("scenarioId"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(catalog::session_scenario_clear(cat.db(), session, scenario));
    });
  });
  d.bind("list_scenario_sessions", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto patient, c.arg<std::optional<std::string>>("patientId"));
    OSTREL_TRY(auto specialty, c.arg<std::optional<std::string>>("specialtyId"));
    return on_catalog_probed(c, "list_scenario_sessions", [&](CatalogManager& cat) {
      return catalog::query_scenario_sessions(cat.db(), patient, specialty, std::nullopt);
    });
  });
}

// ---- home search ----------------------------------------------------------------------

void bind_home_search(Dispatcher& d) {
  d.bind("home_search", [](CommandContext& c) -> Result<Json> {
    // Each argument is stored straight into its field. Absent options stay none, and home_search
    // alone decides what a missing offset or limit means, so no defaults belong here.
    catalog::HomeSearchRequest request;
    OSTREL_TRY(request.query, c.arg<std::string>("query"));
    OSTREL_TRY(request.specialty_id, c.arg<std::optional<std::string>>("specialtyId"));
    OSTREL_TRY(request.kind, c.arg<std::optional<std::string>>("kind"));
    OSTREL_TRY(request.offset, c.arg<std::optional<std::uint64_t>>("offset"));
    OSTREL_TRY(request.limit, c.arg<std::optional<std::uint64_t>>("limit"));
    return on_catalog_probed(c, "home_search",
                             [&](CatalogManager& cat) { return catalog::home_search(cat.db(), request); });
  });
}

}  // namespace

// Binds every command group of this module, then sets up what the listings need around them. The
// handlers fetch their state from the context at each call, so nothing but the dispatcher is
// needed for the binding.
void register_session_commands(Dispatcher& d) {
  bind_sessions(d);
  bind_specialties(d);
  bind_clinical_cases(d);
  bind_scenarios(d);
  bind_capture_guide(d);
  bind_assignments(d);
  bind_home_search(d);
  catalog::install_home_search_log();
  // Hands over the function's address with its label; the indexes are not built at this point.
  catalog::add_opening_extra("index des séances par spécialité", &catalog::ensure_specialty_listing_indexes);
  // The state is looked up once, at registration, and with try_get, whereas the handlers use get
  // at each call.
  catalog::install_specialty_listing_opening(d.app().state().try_get<CatalogState>());
}

}  // namespace ostrel
