// Front-end commands of the patients and the catalog's lifecycle: opening,
// creating, checking and claiming catalogs; patient records, name matching
// and the practice-software link; the trash and its purge; moving and
// duplicating photos; profile pictures; home-card signatures; statistics;
// and the long jobs (copy, content-hash backfill, recovery of originals).
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "patients/catalog_copy.h"
#include "patients/hash_backfill.h"
#include "patients/lifecycle.h"
#include "patients/patients.h"
#include "patients/patients_support.h"
#include "patients/photo_moves.h"
#include "patients/profile_picture.h"
#include "patients/recovery.h"
#include "patients/trash.h"
#include "catalog/database.h"
#include "catalog/opened_tasks.h"
#include "catalog/thumbnail_regen.h"
#include "core/log.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "perf_trace/perf_trace.h"

namespace ostrel {

namespace fs = std::filesystem;
using namespace catalog;

namespace {

constexpr std::string_view kLog = kPatientsLog;

// Commands and background tasks reach the same CatalogState through the app, so they all contend
// for its one catalog mutex.
CatalogState& state_of(CommandContext& c) { return c.app().state().get<CatalogState>(); }

// The folder of cached thumbnails; empty when the cache folder is unknown.
fs::path thumbnail_cache(App& app) {
  // With no cache folder known, an empty path is passed on. Joining anyway would give a relative
  // "thumbnails", resolved against whatever folder the process runs in.
  const fs::path& cache = app.folders().cache;
  return cache.empty() ? fs::path() : cache / "thumbnails";
}

// The returned function holds a reference to the app and a view of the event name, and copies
// neither, so both must outlive every call of it.
EmitFn emitter(App& app, std::string_view event) {
  return [&app, event](const OrderedJson& payload) { app.emit(event, payload); };
}

// Turns the runtime's spawn into a call that waits: the job runs on a pool thread while the
// calling thread blocks on a future. The promise carries an error text, and an empty one stands
// for success.
RunBlocking blocking_pool(App& app) {
  return [&app](std::function<void()> job) -> Status {
    // A promise can only be moved, while the shared pointer can be copied along with the closure.
    // It also keeps the promise alive until set_value has returned, even when the waiting side has
    // already woken up and left.
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto finished = outcome->get_future();
    app.runtime().spawn_blocking([job = std::move(job), outcome] {
      try {
        job();
        outcome->set_value({});
      } catch (const std::exception& e) {
        outcome->set_value(e.what());
      } catch (...) {
        // A thrown value that is not a std::exception has no text to pass on, so a fixed one is
        // given. Each way out of the job sets a value; otherwise the get() below would throw
        // broken_promise.
        outcome->set_value("tâche interrompue");
      }
    });
    // Blocks until the job has ended, so a job may capture the caller's local variables by
    // reference.
    std::string error = finished.get();
    if (!error.empty()) return fail(error);
    return {};
  };
}

// The two background tasks of an opening: the content-hash backfill, then
// the clean-up of what an interrupted run left (files older than the
// opening) followed by the trash auto-purge; neither awaited.
void start_opening_tasks(App& app, fs::file_time_type opened) {
  // Only the app is captured, and the state is looked up again inside: the command that started
  // the task may have answered, and its context be gone, by the time this runs.
  app.runtime().spawn([&app] {
    // Nobody waits for this result, so a failure can only be logged. A run that hashed nothing
    // leaves no log line.
    auto r = run_raw_hash_backfill(app.state().get<CatalogState>(), emitter(app, kBackfillEvent), blocking_pool(app));
    if (!r) log::warn(kLog, "[catalog_open] backfill raw_content_hash interrompu: {}", r.error());
    else if (*r > 0) log::info(kLog, "[catalog_open] backfill raw_content_hash: {} RAW hashés", *r);
  });
  // The opening time is captured by value because start_opening_tasks returns without waiting for
  // this task.
  app.runtime().spawn([&app, opened] {
    // A failed clean-up is logged and does not hold back the purge below.
    if (auto cleaned = clean_catalog_leftovers(app.state().get<CatalogState>(), opened); !cleaned)
      log::warn(kLog, "[catalog_open] nettoyage à l'ouverture interrompu: {}", cleaned.error());
    {
      // The inner block frees the catalog lock before the other areas' tasks run, so that they are
      // not run under it and can take it themselves.
      auto guard = app.state().get<CatalogState>().catalog.lock();
      // When the lock fails or no catalog is open any more, the whole task ends here, and the
      // other areas' tasks are not run either.
      if (!guard || !(*guard)->has_value()) return;
      trash_autopurge(***guard, thumbnail_cache(app));
    }
    // What an earlier run received but did not file (other areas' tasks).
    if (auto tasks = app.state().try_get<catalog::OpenedTasks>()) tasks->run();
  });
}

// The handlers share one pattern: read the arguments, lock the open catalog if it is needed, do
// the work, wrap the answer. Reading the arguments first lets a bad one fail without waiting for
// the mutex. `cat` is a local variable, so the lock normally lasts until the handler returns.
void bind_catalog_commands(Dispatcher& d) {
  d.bind("catalog_open", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    // File times come from a coarse kernel clock, a tick behind this one:
    // a file written just after the opening must not look older.
    const auto opened = fs::file_time_type::clock::now() - std::chrono::milliseconds(20);
    // A failed opening returns here, before any background task starts. A false `valid` is no
    // failure: the tasks start all the same and the value goes to the front end.
    OSTREL_TRY(bool valid, catalog_open(state_of(c), fs::path(path)));
    start_opening_tasks(c.app(), opened);
    return Json(valid);
  });
  d.bind("catalog_create", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto params, c.arg<CreateCatalogParams>("params"));
    OSTREL_TRY(auto db_path, catalog_create(state_of(c), params));
    return Json(db_path);
  });
  // Looks at the default path and not at the shared state, so it can answer before any catalog is
  // open.
  d.bind("catalog_check", [](CommandContext&) -> Result<OrderedJson> {
    return catalog_check_json(catalog_check_at(default_catalog_path()));
  });
  d.bind("catalog_is_open", [](CommandContext& c) -> Result<Json> {
    auto guard = state_of(c).catalog.lock();
    // A lock that fails is answered as "not open" and not as an error.
    return Json(guard && (*guard)->has_value());
  });
  d.bind("catalog_get_default_path", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto label, c.arg<std::optional<std::string>>("label"));
    return Json(catalog_default_path_for(default_catalog_path(), label));
  });
  // Works on the catalog at the given path, whether or not it is the open one, and takes no lock
  // here.
  d.bind("catalog_claim_owner", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    OSTREL_TRY(auto id, c.arg<std::string>("practitionerId"));
    OSTREL_CHECK(catalog_claim_owner(fs::path(path), id));
    return Json(nullptr);
  });
  d.bind("catalog_get_stats", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    return catalog_stats_json(catalog_get_stats(*cat));
  });
  d.bind("catalog_get_photos_count_last_days", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto days, c.arg<std::int32_t>("days"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto n, catalog_photos_count_last_days(*cat, days));
    return Json(n);
  });
  d.bind("catalog_cleanup_empty_folders", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto n, catalog_cleanup_empty_folders(*cat));
    return Json(n);
  });
  // The handler takes no catalog lock itself: the long job receives the whole state, with an
  // emitter for its progress and a pool for its blocking work. An absent "switchToDestination"
  // counts as true.
  d.bind("catalog_copy_to", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto dest, c.arg<std::string>("destPath"));
    OSTREL_TRY(auto switch_to, c.arg<std::optional<bool>>("switchToDestination"));
    App& app = c.app();
    OSTREL_CHECK(catalog_copy_to(state_of(c), fs::path(dest), switch_to.value_or(true),
                                 emitter(app, kCopyProgressEvent), blocking_pool(app)));
    return Json(nullptr);
  });
  // The same backfill as the one started at an opening, but here the command waits for it and
  // answers its count or its failure.
  d.bind("backfill_raw_hashes", [](CommandContext& c) -> Result<Json> {
    App& app = c.app();
    OSTREL_TRY(auto n, run_raw_hash_backfill(state_of(c), emitter(app, kBackfillEvent), blocking_pool(app)));
    return Json(n);
  });
  // Set up like the copy: the state goes in unlocked, and the command answers only when the job
  // has its report.
  d.bind("catalog_recover_originals", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto dest, c.arg<std::string>("destDir"));
    App& app = c.app();
    OSTREL_TRY(auto report, catalog_recover_originals(state_of(c), dest, emitter(app, kRecoverEvent), blocking_pool(app)));
    return recover_report_json(report);
  });
}

// The last signatures answered, with the catalog's version they were read
// at: the home page asks again after every outside change, and a reload
// often finds nothing changed.
class KeptSignatures {
 public:
  // Answers the text only for exactly the version it was kept under, and null before the first
  // keep or for another version. The shared pointer keeps the text alive for the reader even if
  // another thread replaces it meanwhile.
  std::shared_ptr<const std::string> find(const CatalogVersion& version) {
    std::lock_guard lock(mutex_);
    return version_ && *version_ == version ? text_ : nullptr;
  }
  // Only one entry is held. Two commands may finish out of order and leave the older version here;
  // the next find then misses and the signatures are simply read again.
  void keep(const CatalogVersion& version, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    version_ = version;
    text_ = std::move(text);
  }

 private:
  // Guards the version and the text as a pair. find is called while the catalog lock is held, so
  // code under this mutex must not lock the catalog, or the two could wait for each other.
  std::mutex mutex_;
  std::optional<CatalogVersion> version_;
  std::shared_ptr<const std::string> text_;
};

// The local static is built on the first call, once even when several threads arrive together, and
// is shared by all later calls.
KeptSignatures& kept_signatures() {
  static KeptSignatures kept;
  return kept;
}

// Handlers bound with bind answer a JSON value; those bound with bind_text answer a string that is
// already JSON text and so build no tree for large answers.
void bind_patient_record_commands(Dispatcher& d) {
  d.bind("patient_create", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto params, c.arg<CreatePatientParams>("params"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto id, patient_create(*cat, params));
    return Json(id);
  });
  d.bind("patient_ensure_exists", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto params, c.arg<EnsurePatientParams>("params"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto id, patient_ensure_exists(*cat, params));
    return Json(id);
  });
  d.bind("patient_get", [](CommandContext& c) -> Result<Json> {
    // The probe starts before the arguments are read and is marked when the mutex is held, so the
    // wait for the catalog can be told from the work done under it.
    perf::Probe probe("patient_get");
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto cat, lock_open_catalog_probed(state_of(c), probe));
    return patient_get(*cat, id);
  });
  d.bind_text("patient_list", [](CommandContext& c) -> Result<std::string> {
    perf::Probe probe("patient_list");
    OSTREL_TRY(auto search, c.arg<std::optional<std::string>>("search"));
    OSTREL_TRY(auto limit, c.arg<std::optional<std::int32_t>>("limit"));
    OSTREL_TRY(auto offset, c.arg<std::optional<std::int32_t>>("offset"));
    OSTREL_TRY(auto cat, lock_open_catalog_probed(state_of(c), probe));
    OSTREL_TRY(auto page, read_patient_list(cat.db(), search, limit, offset));
    // Copied while the lock is held, because the catalog cannot be reached through `cat` after the
    // release below.
    const CatalogConfig config = cat->config();
    // From here on `cat` must not be used. The rows stay valid, as their texts are views into the
    // page's own arena and not into the database.
    cat.release();
    put_list_pictures(page, config);
    return patient_list_text(page);
  });
  d.bind("patient_update", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto params, c.arg<UpdatePatientParams>("params"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(patient_update(*cat, params));
    return Json(nullptr);
  });
  d.bind("patient_increment_open", [](CommandContext& c) -> Result<Json> {
    perf::Probe probe("patient_increment_open");
    OSTREL_TRY(auto id, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto cat, lock_open_catalog_probed(state_of(c), probe));
    OSTREL_TRY(auto n, patient_increment_open(*cat, id));
    return Json(n);
  });
  d.bind("patient_count_pending", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto n, patient_count_pending(*cat));
    return Json(n);
  });
  d.bind("patient_search_by_name", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto nom, c.arg<std::string>("nom"));
    OSTREL_TRY(auto prenom, c.arg<std::string>("prenom"));
    OSTREL_TRY(auto date, c.arg<std::optional<std::string>>("dateNaissance"));
    OSTREL_TRY(auto candidates, c.arg<std::optional<bool>>("candidates"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    // An absent "candidates" selects the strict search. The loop below keeps the order of the
    // matches, which is their ranking.
    OSTREL_TRY(auto matches, find_patient_matches(cat.db(), nom, prenom, date, candidates.value_or(false)));
    OrderedJson out = OrderedJson::array();
    for (const auto& m : matches) out.push_back(patient_match_json(m));
    return out;
  });
  d.bind("patient_find_by_external", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("externalId"));
    OSTREL_TRY(auto system, c.arg<std::string>("externalSystem"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    return patient_find_by_external(cat.db(), id, system);
  });
  d.bind("patient_set_external_link", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto id, c.arg<std::optional<std::string>>("externalId"));
    OSTREL_TRY(auto system, c.arg<std::optional<std::string>>("externalSystem"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(patient_set_external_link(cat.db(), patient, id, system));
    return Json(nullptr);
  });
  // Works in two stages. Under the lock it compares the catalog's version with the kept one and
  // either answers the kept text or reads the signatures; after the lock it writes the text and
  // keeps it for the next call.
  d.bind_text("patient_home_signatures", [](CommandContext& c) -> Result<std::string> {
    perf::Probe probe("patient_home_signatures");
    std::optional<CatalogVersion> version;
    std::map<std::string, std::string> signatures;
    {
      OSTREL_TRY(auto cat, lock_open_catalog_probed(state_of(c), probe));
      // A version that cannot be read is no error: `version` stays empty, the signatures are read
      // afresh and the answer is not kept.
      if (auto v = catalog_version(cat.db())) {
        if (auto kept = kept_signatures().find(*v)) return *kept;
        version = *v;
      }
      // Read after the version, and the order matters. If another process changes the catalog
      // between the two, the newer signatures are kept under the older version, which the next
      // find does not match. The other way round, old signatures could be answered as current.
      OSTREL_TRY(signatures, patient_home_signatures_in(cat.db()));
    }
    // The answer is written once the catalog is free for other commands.
    auto text = std::make_shared<const std::string>(patient_home_signatures_text(signatures));
    if (version) kept_signatures().keep(*version, text);
    return *text;
  });
}

// Each handler here holds the catalog lock for its whole run. Those that list or purge also get
// the thumbnail folder, which belongs to the app's cache and not to the catalog; it may be an
// empty path.
void bind_trash_commands(Dispatcher& d) {
  d.bind("photo_delete", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(photo_delete(*cat, id));
    return Json(nullptr);
  });
  d.bind("patient_delete", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(patient_delete(*cat, id));
    return Json(nullptr);
  });
  d.bind("trash_list", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    return trash_list(*cat, thumbnail_cache(c.app()));
  });
  d.bind("trash_restore", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("rootId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(trash_restore(*cat, id));
    return Json(nullptr);
  });
  d.bind("trash_purge", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("rootId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(purge_root(*cat, thumbnail_cache(c.app()), id));
    return Json(nullptr);
  });
  d.bind("trash_empty", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto n, trash_empty(*cat, thumbnail_cache(c.app())));
    return Json(n);
  });
  d.bind("patient_erase_immediate", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto n, patient_erase_immediate(*cat, thumbnail_cache(c.app()), id));
    return Json(n);
  });
}

void bind_photo_commands(Dispatcher& d) {
  d.bind("photo_duplicate", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    // Declared outside the block so that the row outlives the lock, which ends with `cat` before
    // the regeneration is queued.
    Json row;
    {
      OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
      OSTREL_TRY(row, photo_duplicate(*cat, thumbnail_cache(c.app()), id));
    }
    // photo_duplicate stores the new row with no cached thumbnail, so one is requested for the new
    // id.
    enqueue_thumbnail_regen(c.app(), row["id"].get<std::string>());
    return row;
  });
  d.bind("photo_move_to_patient", [](CommandContext& c) -> Result<OrderedJson> {
    MovePhotosRequest req;
    OSTREL_TRY(req.photo_ids, c.arg<std::vector<std::string>>("photoIds"));
    OSTREL_TRY(req.target_patient_id, c.arg<std::string>("targetPatientId"));
    OSTREL_TRY(req.target_session_id, c.arg<std::optional<std::string>>("targetSessionId"));
    OSTREL_TRY(req.new_session_title, c.arg<std::optional<std::string>>("newSessionTitle"));
    OSTREL_TRY(req.specialty_id, c.arg<std::optional<std::string>>("specialtyId"));
    // The lock is held for the whole move, file copies included, so other commands that need the
    // catalog wait until it ends.
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto result, photo_move_to_patient(*cat, req));
    return move_photos_result_json(result);
  });
  d.bind("patient_save_profile_picture", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto data, c.arg<PictureBytes>("imageData"));
    OSTREL_TRY(auto ext, c.arg<std::string>("extension"));
    OSTREL_TRY(auto source, c.arg<std::optional<std::string>>("sourcePhotoId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto name, patient_save_profile_picture(*cat, patient, data.bytes, ext, source));
    return Json(name);
  });
  d.bind("patient_remove_profile_picture", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_CHECK(patient_remove_profile_picture(*cat, patient));
    return Json(nullptr);
  });
  d.bind("patient_profile_source_backfill", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto hints, c.arg<std::vector<ProfileSourceHint>>("hints"));
    OSTREL_TRY(auto cat, lock_open_catalog(state_of(c)));
    OSTREL_TRY(auto n, backfill_profile_sources(*cat, hints));
    return Json(n);
  });
}

}  // namespace

// The bound lambdas capture nothing and take all state from the context of each call, so
// registering needs no open catalog.
void register_patient_commands(Dispatcher& d) {
  bind_catalog_commands(d);
  bind_patient_record_commands(d);
  bind_trash_commands(d);
  bind_photo_commands(d);
}

}  // namespace ostrel
