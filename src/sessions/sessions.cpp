// Photo sessions of a patient.
#include "sessions/sessions.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <system_error>

#include "catalog/catalog_manager.h"
#include "catalog/database.h"
#include "sessions/scenarios.h"
#include "sessions/sessions_text.h"
#include "core/text.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::catalog {

using nlohmann::json;

namespace {

constexpr std::string_view kCommandsTarget = "ostrel_lib::catalog::commands";

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Gives the text stored in the class_ids column. Ids are trimmed, and empty ones and repeats are
// dropped, with the first occurrence keeping its place: " a ", "b", "a" becomes ["a","b"]. When
// nothing is left the answer is none, so the column holds NULL and not an empty array.
std::optional<std::string> class_ids_value(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& raw : ids) {
    std::string id(trim_white_space(raw));
    if (id.empty() || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(std::move(id));
  }
  if (kept.empty()) return std::nullopt;
  return json(kept).dump();
}

// Reads back what class_ids_value wrote, but accepts anything: NULL, blank text, malformed JSON or
// a value that is not an array all give an empty list, so one bad row cannot make a listing fail.
// Trimming and removal of repeats are applied again, and elements that are not text are skipped.
std::vector<std::string> parse_class_ids(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored || trim_white_space(*stored).empty()) return out;
  json value = json::parse(*stored, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return out;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    std::string id(trim_white_space(element.get<std::string>()));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// The kind is not stored; it follows from an exact match on the title. Renaming a session to or
// from one of these two titles therefore changes its kind, and a difference in case or spacing
// makes it an ordinary session.
std::string_view session_kind(const std::optional<std::string>& title) {
  if (title && (*title == "Planches patient" || *title == "Planches exportées")) return "planche";
  return "session";
}

// The id is made here because the row and the folder on disk must share it. Columns that the
// INSERT does not name take their table defaults.
Result<std::string> session_create(CatalogManager& catalog, const NewSession& s) {
  auto& db = catalog.db();
  std::string id = uuid_v4();
  std::optional<std::string> classes;
  // A list holding only blank ids ends up like no list at all: NULL in the column.
  if (s.class_ids) classes = class_ids_value(*s.class_ids);
  auto inserted = db.execute(
      "INSERT INTO sessions (id, patient_id, title, notes, treatment_type, treatment_phase, specialty_id, "
      "scenario_id, class_ids) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, s.patient_id, s.title, s.notes, s.treatment_type, s.treatment_phase, s.specialty_id, s.scenario_id,
      classes);
  if (!inserted) return fail("Erreur création session: " + inserted.error());
  // Remembers the patient's latest specialty as a convenience. The result is dropped on purpose,
  // so a failure here does not stop the creation.
  if (s.specialty_id) {
    (void)db.execute("UPDATE patients SET last_specialty_id = ?1 WHERE id = ?2", *s.specialty_id, s.patient_id);
  }
  // The patient id becomes a folder name: it must be one plain component.
  if (!session_text::is_safe_path_component(s.patient_id))
    return fail("Erreur création dossiers: identifiant de patient invalide pour un nom de dossier");
  if (auto made = catalog.create_session_directories(s.patient_id, id); !made)
    return fail("Erreur création dossiers: " + made.error());
  return id;
}

// Marks the session as pending for sync along with the new title, then reads the row back so that
// the caller gets the stored values. The read also detects an unknown id: an UPDATE that matches
// no row is not an error in SQL, so only the missing row afterwards reveals it.
Result<json> session_update_title(Database& db, std::string_view session_id, std::string_view title) {
  auto updated = db.execute(
      "UPDATE sessions SET title = ?1, sync_status = 'pending' WHERE id = ?2", title,
      session_id);
  if (!updated) return fail("Erreur mise à jour titre: " + updated.error());
  OSTREL_TRY(auto stmt, db.prepare("SELECT id, patient_id, title, notes, captured_at, status, treatment_type, "
                                   "treatment_phase, sync_status, created_at, updated_at FROM sessions WHERE id = ?1"));
  // The macros return from the enclosing function at the first failure. Keeping the read in a
  // lambda makes them return here, so that every such error gets the same prefix below.
  auto read = [&]() -> Result<json> {
    OSTREL_CHECK(stmt.bind_all(session_id));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return fail(std::string(kNoRowsError));
    auto r = stmt.row();
    OSTREL_TRY(auto id, r.get<std::string>(0));
    OSTREL_TRY(auto patient, r.get<std::string>(1));
    OSTREL_TRY(auto t, r.get<std::optional<std::string>>(2));
    OSTREL_TRY(auto notes, r.get<std::optional<std::string>>(3));
    OSTREL_TRY(auto captured, r.get<std::string>(4));
    OSTREL_TRY(auto status, r.get<std::string>(5));
    OSTREL_TRY(auto type, r.get<std::optional<std::string>>(6));
    OSTREL_TRY(auto phase, r.get<std::optional<std::string>>(7));
    OSTREL_TRY(auto sync, r.get<std::string>(8));
    OSTREL_TRY(auto created, r.get<std::string>(9));
    OSTREL_TRY(auto changed, r.get<std::string>(10));
    return json{{"id", id},
                {"patientId", patient},
                {"title", text_or_null(t)},
                {"notes", text_or_null(notes)},
                {"capturedAt", captured},
                {"status", status},
                {"treatmentType", text_or_null(type)},
                {"treatmentPhase", text_or_null(phase)},
                {"syncStatus", sync},
                {"createdAt", created},
                {"updatedAt", changed}};
  };
  auto record = read();
  if (!record) return fail("Session non trouvée: " + record.error());
  return record;
}

// The status and the sync mark change in one statement, so a completed session is never left
// without its pending mark by this call.
Status session_complete(Database& db, std::string_view session_id) {
  auto r = db.execute("UPDATE sessions SET status = 'completed', sync_status = 'pending' WHERE id = ?1", session_id);
  if (!r) return fail("Erreur mise à jour session: " + r.error());
  return {};
}

// Setting a specialty also makes it the patient's latest one, as session_create does. Clearing it
// touches the session alone and leaves the patient's value as it was.
Status session_set_specialty(Database& db, std::string_view session_id,
                             const std::optional<std::string>& specialty_id) {
  auto r = db.execute("UPDATE sessions SET specialty_id = ?1 WHERE id = ?2",
                      specialty_id, session_id);
  if (!r) return fail("Erreur mise à jour spécialité session: " + r.error());
  if (specialty_id) {
    auto patient = db.query_optional<std::string>("SELECT patient_id FROM sessions WHERE id = ?1", session_id);
    // The first test is for a lookup that worked, the second for a row that was found. Either one
    // failing only skips the patient update; the session's own change is already made.
    if (patient && *patient) {
      (void)db.execute("UPDATE patients SET last_specialty_id = ?1 WHERE id = ?2", *specialty_id, **patient);
    }
  }
  return {};
}

// The flag and its date change together, so a session that is not a favorite has no date. Marking
// a favorite again renews the date. SQLite's datetime('now') is in UTC, to the second.
Status session_toggle_favorite(Database& db, std::string_view session_id, bool is_favorite) {
  auto r = db.execute(
      "UPDATE sessions SET is_favorite = ?1, favorited_at = CASE WHEN ?1 = 1 THEN datetime('now') ELSE NULL END "
      "WHERE id = ?2",
      is_favorite ? 1 : 0, session_id);
  if (!r) return fail("Erreur toggle favori: " + r.error());
  return {};
}

// Moves the session to the trash by marking rows; no row or media file is removed here. The photos
// are marked with the session's id as deleted_root, which tells them apart from photos trashed on
// their own.
Status session_delete(Database& db, std::string_view session_id) {
  // The test on deleted_at leaves alone the photos that were already in the trash: they keep their
  // earlier date and root and are not mistaken for photos that went with the session.
  auto photos = db.execute(
      "UPDATE photos SET deleted_at = datetime('now'), deleted_root = ?1 WHERE session_id = ?1 AND deleted_at IS NULL",
      session_id);
  if (!photos) return fail("Erreur corbeille photos: " + photos.error());
  // The session is its own root. One that is already in the trash keeps its first date.
  auto session = db.execute(
      "UPDATE sessions SET deleted_at = datetime('now'), deleted_root = id WHERE id = ?1 AND deleted_at IS NULL",
      session_id);
  if (!session) return fail("Erreur corbeille séance: " + session.error());
  log::info(kCommandsTarget, "Séance mise en corbeille: {}", session_id);
  return {};
}

// The patient id comes from the session row because the media path is built from both ids.
Result<std::filesystem::path> session_folder(CatalogManager& catalog, std::string_view session_id) {
  auto patient = catalog.db().query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?1", session_id);
  if (!patient) return fail("Session non trouvée: " + patient.error());
  auto path = catalog.config().session_media_path(*patient, session_id);
  std::error_code ec;
  // Only a folder strictly inside the media tree is revealed.
  bool inside = session_text::is_safe_path_component(*patient) && session_text::is_safe_path_component(session_id);
  auto st = std::filesystem::status(path, ec);
  // A missing folder, a path that cannot be examined and an id that is not a plain folder name all
  // end in the same answer.
  if (ec || st.type() == std::filesystem::file_type::not_found || !inside) return fail("Le dossier de session n'existe pas: " + session_text::quoted_path(path.string()));
  // The path is handed to another program, so it is made absolute and does not depend on a working
  // directory.
  return std::filesystem::absolute(path, ec);
}

// Starts the opener on the folder and watches it for up to two seconds. An opener that ends in
// that time is judged by its exit status; one that is still running is taken as a success and left
// to a background thread.
Status reveal_folder(const std::filesystem::path& folder, const std::string& opener) {
  // The text needs a name of its own: argv points into it, so it has to live until the spawn is
  // done.
  const std::string path = folder.string();
  std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets /dev/null for input and output, so it neither reads from nor writes to the
  // application's own streams. Its error stream stays the inherited one.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // No shell takes part: the folder is a single argument, so spaces or quotes in its name need no
  // escaping. The opener is searched for in PATH.
  const int rc = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  const std::string no_manager = "Aucun gestionnaire de fichiers n'a pu ouvrir le dossier " + session_text::quoted_path(path);
  // posix_spawnp returns the error number itself and does not report through errno, so rc is what
  // gets translated. No child exists in this case, and there is nothing to wait for.
  if (rc != 0) return fail("Erreur ouverture Finder: " + std::system_category().message(rc));
  // A steady clock keeps the limit at two seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns at once: the pid when the child has ended, 0 while it runs, -1
    // on an error. Getting the pid also reaps the child, so the returns in the block below leave
    // no zombie.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      // The shell's status for a program it could not find or run.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return fail("Erreur ouverture Finder: " + std::system_category().message(ENOENT));
      // Reached for any other exit code and for a child ended by a signal. The number logged is
      // the raw wait status, not the exit code.
      log::warn(kCommandsTarget, "[session_reveal_folder] {} a échoué (statut {})", opener, status);
      return fail(no_manager);
    }
    // The child can no longer be waited for, so its outcome cannot be known and is not reported as
    // a failure. An interrupted call is simply tried again on the next round.
    if (done < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: a file manager that stays in front; reap it when it ends.
  std::thread([pid] {
    int status = 0;
    // Blocks until the child ends, and starts again if a signal interrupts it. Without this wait
    // the ended child would remain a zombie for as long as the application runs.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<json> session_list_by_patient(Database& db, std::string_view patient_id) {
  // The scenario id is read through a subquery, so a session pointing to a scenario that does not
  // exist gives null and not a dangling id. COALESCE turns an unset favorite flag into 0, which
  // the integer read below relies on.
  OSTREL_TRY(auto stmt,
             db.prepare("SELECT s.id, s.patient_id, s.title, s.notes, s.captured_at, s.status, s.treatment_type, "
                        "s.treatment_phase, s.sync_status, "
                        "(SELECT COUNT(*) FROM photos p WHERE p.session_id = s.id AND p.deleted_at IS NULL), "
                        "s.specialty_id, COALESCE(s.is_favorite, 0), s.favorited_at, "
                        "(SELECT MAX(p.created_at) FROM photos p WHERE p.session_id = s.id AND p.deleted_at IS NULL), "
                        "(SELECT sc.id FROM shooting_scenarios sc WHERE sc.id = s.scenario_id), "
                        "s.class_ids "
                        "FROM sessions s WHERE s.deleted_at IS NULL AND s.patient_id = ?1 "
                        "ORDER BY s.captured_at DESC"));
  // Fetched once for the whole patient before the loop, which spares a query per session.
  OSTREL_TRY(auto entries, session_scenario_entries(db, patient_id));
  OSTREL_CHECK(stmt.bind_all(patient_id));
  json list = json::array();
  for (;;) {
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    auto r = stmt.row();
    OSTREL_TRY(auto id, r.get<std::string>(0));
    OSTREL_TRY(auto patient, r.get<std::string>(1));
    OSTREL_TRY(auto title, r.get<std::optional<std::string>>(2));
    OSTREL_TRY(auto notes, r.get<std::optional<std::string>>(3));
    OSTREL_TRY(auto captured, r.get<std::string>(4));
    OSTREL_TRY(auto status, r.get<std::string>(5));
    OSTREL_TRY(auto type, r.get<std::optional<std::string>>(6));
    OSTREL_TRY(auto phase, r.get<std::optional<std::string>>(7));
    OSTREL_TRY(auto sync, r.get<std::string>(8));
    OSTREL_TRY(auto photos, r.get<std::int64_t>(9));
    OSTREL_TRY(auto specialty, r.get<std::optional<std::string>>(10));
    OSTREL_TRY(auto favorite, r.get<std::int64_t>(11));
    OSTREL_TRY(auto favorited, r.get<std::optional<std::string>>(12));
    OSTREL_TRY(auto last_photo, r.get<std::optional<std::string>>(13));
    OSTREL_TRY(auto scenario, r.get<std::optional<std::string>>(14));
    OSTREL_TRY(auto classes, r.get<std::optional<std::string>>(15));
    json scenarios = json::array();
    // The lookup uses find because many sessions may have no entry, and they get an empty array.
    // Entries are moved out of the map, which is fine as each session comes up once in the rows.
    if (auto it = entries.find(id); it != entries.end()) {
      for (auto& e : it->second) scenarios.push_back(std::move(e));
    }
    // `scenarioId` is the scenario the session follows, while `scenarios` lists those whose steps
    // hold its photos. The two can differ, for example after the session's scenario was changed
    // with photos already placed.
    json record = {{"id", id},
                   {"patientId", patient},
                   {"title", text_or_null(title)},
                   {"notes", text_or_null(notes)},
                   {"capturedAt", captured},
                   {"status", status},
                   {"treatmentType", text_or_null(type)},
                   {"treatmentPhase", text_or_null(phase)},
                   {"syncStatus", sync},
                   {"photosCount", photos},
                   {"specialtyId", text_or_null(specialty)},
                   {"isFavorite", favorite != 0},
                   {"favoritedAt", text_or_null(favorited)},
                   {"lastPhotoAddedAt", text_or_null(last_photo)},
                   {"scenarioId", text_or_null(scenario)},
                   {"classIds", parse_class_ids(classes)},
                   {"kind", session_kind(title)}};
    record["scenarios"] = std::move(scenarios);
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace ostrel::catalog
