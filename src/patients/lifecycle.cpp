/*
 * Opens, creates and inspects catalogs, suggests a free folder for a new one, and gives counts and
 * empty-folder cleanup for an open one. catalog_open and catalog_create build the new manager
 * first and take the state lock just to swap it in, so a failed open or creation leaves the active
 * catalog in place. The statistics and cleanup functions take a CatalogManager directly and don't
 * lock, which leaves the locking to their caller.
 */
#include "patients/lifecycle.h"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

#include "core/text.h"
#include "patients/patients_support.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"

namespace ostrel {

template <>
struct RecordSpec<catalog::CreateCatalogParams> {
  using T = catalog::CreateCatalogParams;
  static constexpr std::string_view name = "CreateCatalogParams";
  // Ties the JSON keys to the members for read_record; renaming a key here changes the input the
  // command accepts.
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("practitioner_id", &T::practitioner_id));
};

}  // namespace ostrel

namespace ostrel::catalog {

namespace fs = std::filesystem;

Result<CreateCatalogParams> CreateCatalogParams::read(const Json& value, const ReadContext& ctx) {
  return read_record<CreateCatalogParams>(value, ctx);
}

Result<bool> catalog_open(CatalogState& state, const fs::path& path) {
  auto manager = CatalogManager::open(CatalogConfig::make(path));
  if (!manager) return fail("Erreur ouverture catalogue: " + manager.error());
  // Read now, because the next line moves the manager away.
  bool valid = manager->is_valid();
  // Wrapped in an optional so that it has the same type as the slot in the state and can be
  // swapped with it.
  std::optional<CatalogManager> fresh(std::move(*manager));
  auto guard = state.catalog.lock();
  if (!guard) return fail(guard.error());  // `fresh` closes its connection on the way out
  std::swap(**guard, fresh);                // the previous catalog is closed below, under the lock
  fresh.reset();
  return valid;
}

// An existing catalog is refused before anything is written. The message depends on its owner:
// none known, someone else (or no practitioner given), or the caller, who is told to open it
// instead.
Result<std::string> catalog_create(CatalogState& state, const CreateCatalogParams& params) {
  fs::path root(params.path);
  if (catalog_exists_at(root)) {
    auto owner = catalog_owner_of(root);
    if (!owner)
      return fail(
          "Ce dossier contient déjà un catalogue Ostrel. Choisissez un autre emplacement pour ne pas écraser des "
          "données existantes.");
    if (!params.practitioner_id || *params.practitioner_id != *owner)
      return fail(
          "Ce dossier contient déjà le catalogue d'un autre praticien. Choisissez un autre emplacement — créer ici "
          "donnerait accès à ses patients.");
    return fail("Ce dossier contient déjà VOTRE catalogue. Ouvrez-le au lieu d'en créer un nouveau.");
  }
  CatalogConfig config = CatalogConfig::make(root);
  config.practitioner_id = params.practitioner_id;
  auto manager = CatalogManager::create(std::move(config));
  if (!manager) return fail("Erreur création catalogue: " + manager.error());
  // Taken before the manager is moved into `fresh`, as the text is the function's answer.
  std::string db_path = path_text_lossy(manager->config().db_path);
  std::optional<CatalogManager> fresh(std::move(*manager));
  auto guard = state.catalog.lock();
  if (!guard) return fail(guard.error());
  std::swap(**guard, fresh);
  fresh.reset();
  return db_path;
}

nlohmann::ordered_json catalog_check_json(const CatalogCheckResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["exists"] = r.exists;
  j["path"] = r.path;
  j["isValid"] = r.is_valid;
  return j;
}

CatalogCheckResult catalog_check_at(const fs::path& folder) {
  CatalogCheckResult r;
  r.exists = catalog_exists_at(folder);
  // The configuration is loaded just when a catalog exists, so `is_valid` is never true with
  // `exists` false.
  r.is_valid = r.exists && load_catalog_config(folder).has_value();
  r.path = path_text_lossy(folder);
  return r;
}

namespace {

// Turns a free label into part of a folder name: the characters Windows refuses in names go first,
// then outer white space, then outer dots. " A/B: Nord. " becomes "AB Nord".
std::string clean_label(std::string_view label) {
  std::string kept;
  for (char ch : label) {
    // The listed characters are ASCII, so the bytes of accented UTF-8 letters pass through whole.
    if (std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos) continue;
    kept.push_back(ch);
  }
  std::string_view t = trim_white_space(kept);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  // `t` is a view into the local `kept`, so the result must be a copy.
  return std::string(t);
}

}  // namespace

// Suggests a path and creates nothing. If "Ostrel" is taken and the label is "Nord", it tries
// "Ostrel - Nord", then "Ostrel - Nord (2)" up to "(99)"; without a usable label it goes straight
// to "Ostrel (2)".
std::string catalog_default_path_for(const fs::path& default_folder, const std::optional<std::string>& label) {
  if (!catalog_exists_at(default_folder)) return path_text_lossy(default_folder);
  fs::path parent = default_folder.parent_path();
  std::string base = default_folder.filename().empty() ? "Ostrel" : path_text_lossy(default_folder.filename());
  std::optional<std::string> cleaned;
  if (label) {
    std::string c = clean_label(*label);
    if (!c.empty()) cleaned = std::move(c);
  }
  if (cleaned) {
    fs::path candidate = parent / fmt::format("{} - {}", base, *cleaned);
    if (!catalog_exists_at(candidate)) return path_text_lossy(candidate);
  }
  for (int n = 2; n <= 99; ++n) {
    fs::path candidate = parent / (cleaned ? fmt::format("{} - {} ({})", base, *cleaned, n)
                                           : fmt::format("{} ({})", base, n));
    if (!catalog_exists_at(candidate)) return path_text_lossy(candidate);
  }
  // With every candidate taken, the default comes back although it holds a catalog; catalog_create
  // refuses such a folder.
  return path_text_lossy(default_folder);
}

Status catalog_claim_owner(const fs::path& path, std::string_view practitioner_id) {
  // The trimmed id is what gets stored, so stray spaces can't make one practitioner look like two.
  std::string_view id = trim_white_space(practitioner_id);
  if (id.empty()) return fail("Aucun praticien connecté.");
  return set_catalog_owner(path, id);
}

// ---- statistics ----------------------------------------------------------------

CatalogStats catalog_get_stats(CatalogManager& catalog) {
  // A failed query counts as 0, so the statistics are returned even when a table can't be read.
  auto count = [&](std::string_view sql) {
    auto r = catalog.db().query_value<std::int32_t>(sql);
    return r ? *r : 0;
  };
  CatalogStats s;
  s.patients_count = count("SELECT COUNT(*) FROM patients");
  s.sessions_count = count("SELECT COUNT(*) FROM sessions");
  s.photos_count = count("SELECT COUNT(*) FROM photos");
  // Entries that have used up their attempts are left out of the pending count.
  s.pending_sync_count = count("SELECT COUNT(*) FROM sync_queue WHERE attempts < max_attempts");
  s.total_size_bytes = 0;
  s.last_sync_at = catalog.config().last_sync_at;
  std::fputs(fmt::format("[CatalogStats] Catalogue: \"{}\"\n", path_text_lossy(catalog.config().db_path)).c_str(),
             stdout);
  std::fputs(fmt::format("[CatalogStats] Patients: {}, Sessions: {}, Photos: {}\n", s.patients_count,
                         s.sessions_count, s.photos_count)
                 .c_str(),
             stdout);
  return s;
}

Result<std::int32_t> catalog_photos_count_last_days(CatalogManager& catalog, std::int32_t days) {
  // `days` is an integer, so it adds nothing but a number to the SQL. For 7 the modifier is '-7
  // days', counted back from the current UTC time and not from midnight.
  OSTREL_TRY(auto n, catalog.db().query_value<std::int32_t>(
                         fmt::format("SELECT COUNT(*) FROM photos WHERE created_at >= datetime('now', '-{} days')", days)));
  std::fputs(fmt::format("[CatalogStats] Photos derniers {} jours: {}\n", days, n).c_str(), stdout);
  return n;
}

// ---- empty folders -----------------------------------------------------------

Status remove_empty_dir_recursive(const fs::path& folder) {
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  // symlink_status looks at the entry itself without following a link. A folder that is already
  // gone counts as success.
  if (ec || !fs::exists(fs::symlink_status(folder, ec))) return {};
  // fs::remove refuses a folder that still has entries, and that refusal is what ends the climb
  // below.
  if (!fs::remove(folder, ec) || ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(ec ? ec.message() : std::string("dossier non supprimé"));
  }
  // Climbs to the parent once this folder is gone. The parent's result is dropped, since a parent
  // with other contents is the normal end; the inequality test stops at a filesystem root, which
  // is its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) (void)remove_empty_dir_recursive(folder.parent_path());
  return {};
}

Result<std::int64_t> catalog_cleanup_empty_folders(CatalogManager& catalog) {
  const fs::path patients_root = catalog.config().media_path / "patients";
  // Ids are collected before any folder is touched, so the session queries start after this one
  // has finished. Folders whose patient has no row in the database are not visited.
  std::vector<std::string> patient_ids;
  OSTREL_CHECK(catalog.db().query_each("SELECT id FROM patients", [&](const Row& row) -> Status {
    OSTREL_TRY(auto id, row.get<std::string>(0));
    patient_ids.push_back(std::move(id));
    return {};
  }));
  std::int64_t removed = 0;
  for (const auto& pid : patient_ids) {
    // The id becomes a folder name, so one that is_safe_component rejects is passed over before it
    // can be joined to the path.
    if (!is_safe_component(pid)) continue;
    const fs::path patient_dir = patients_root / pid;
    if (!path_exists(patient_dir)) continue;
    std::vector<std::string> session_ids;
    OSTREL_CHECK(catalog.db().query_each(
        "SELECT id FROM sessions WHERE patient_id = ?",
        [&](const Row& row) -> Status {
          OSTREL_TRY(auto id, row.get<std::string>(0));
          session_ids.push_back(std::move(id));
          return {};
        },
        pid));
    for (const auto& sid : session_ids) {
      if (!is_safe_component(sid)) continue;
      const fs::path session_dir = patient_dir / "sessions" / sid;
      if (!path_exists(session_dir)) continue;
      // Innermost folders go first, then the session, "sessions" and the patient, because a parent
      // can be empty only once its children are gone. `patients_root` is passed as the upper
      // bound.
      for (const char* sub : {"raw", "proxy", "thumbs"}) removed += remove_empty_dirs_up_to(session_dir / sub, patients_root);
      removed += remove_empty_dirs_up_to(session_dir, patients_root);
    }
    removed += remove_empty_dirs_up_to(patient_dir / "profil", patients_root);
    removed += remove_empty_dirs_up_to(patient_dir / "sessions", patients_root);
    removed += remove_empty_dirs_up_to(patient_dir, patients_root);
  }
  return removed;
}

}  // namespace ostrel::catalog
