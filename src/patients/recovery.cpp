/*
 * Exports the original photo files of the catalog into a destination folder, laid out as patient,
 * session date, file name. The catalog is read under its lock into plain items, plan_copies turns
 * these into source and target pairs without touching the destination, and copy_planned does the
 * file work after the lock is released. Targets in the plan are relative and are joined to the
 * destination only at copy time. A repeated run skips files already present with the same content.
 */
#include "patients/recovery.h"

#include <map>
#include <set>
#include <system_error>

#include "catalog/name_folding.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecoverLog = "ostrel_lib::catalog::recover_photos";

std::string quoted(const fs::path& p) { return "\"" + path_text_lossy(p) + "\""; }

}  // namespace

nlohmann::ordered_json recover_report_json(const RecoverReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["total"] = r.total;
  j["copied"] = r.copied;
  j["skipped"] = r.skipped;
  j["missing"] = r.missing;
  j["failed"] = r.failed;
  j["dest"] = r.dest;
  return j;
}

// Turns free text into one folder or file name. Separators and reserved characters become "-",
// control characters become spaces, and trailing dots and spaces go, since Windows does not keep
// them. "a/b?.jpg" gives "a-b-.jpg"; a text with nothing left gives the fallback.
std::string safe_component(std::string_view text, std::string_view fallback) {
  std::string out;
  std::string valid = utf8_lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the character's length. This relies on utf8_lossy having made the text
    // valid; on broken input the view could run past the end.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string_view ch(valid.data() + i, len);
    if (len == 1 && std::string_view("\"*/:<>?\\|").find(ch[0]) != std::string_view::npos) out.push_back('-');
    else if (len == 1 && (c < 32 || c == 127)) out.push_back(' ');
    else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) out.push_back(' ');  // U+0080..U+009F
    else out.append(ch);
    i += len;
  }
  std::string t(trim_white_space(out));
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
  if (t.empty()) return std::string(fallback);
  return t;
}

// Turns the date around for the folder name: "2024-03-05 14:07:59" gives "05-03-2024". A missing
// or short text, or one whose first ten bytes do not split into three parts with a four-character
// first part, gives "sans-date".
std::string session_folder_date(const std::optional<std::string>& captured_at) {
  if (!captured_at || captured_at->size() < 10) return "sans-date";
  // The first ten bytes must end on a character boundary.
  if (captured_at->size() > 10 && (static_cast<unsigned char>((*captured_at)[10]) & 0xC0) == 0x80) return "sans-date";
  std::string_view head(captured_at->data(), 10);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dash = head.find('-', start);
    parts.push_back(head.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 3 && utf8_char_count(parts[0]) == 4)
    return std::string(parts[2]) + "-" + std::string(parts[1]) + "-" + std::string(parts[0]);
  return "sans-date";
}

// An empty name still counts as present: two empty names give a single space, which safe_component
// trims away, so plan_copies ends up with "Patient sans nom" rather than "inconnu".
std::string patient_export_folder_name(const std::optional<std::string>& prenom, const std::optional<std::string>& nom) {
  if (prenom && nom) return *prenom + " " + *nom;
  if (prenom) return *prenom;
  if (nom) return *nom;
  return "inconnu";
}

Result<std::vector<RecoverItem>> list_items(Database& db) {
  std::vector<RecoverItem> items;
  // Deleted photos, sessions and patients, demo patients and photos without an original path are
  // left out. The sort order matters later, because plan_copies numbers clashing names in the
  // order the items arrive.
  OSTREL_CHECK(db.query_each(
      "SELECT pa.prenom, pa.nom, s.captured_at, p.raw_path, p.original_filename FROM photos p "
      "JOIN sessions s ON s.id = p.session_id JOIN patients pa ON pa.id = s.patient_id "
      "WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
      "AND COALESCE(pa.is_demo, 0) = 0 AND p.raw_path IS NOT NULL AND p.raw_path != '' "
      "ORDER BY pa.nom, pa.prenom, s.captured_at, p.created_at",
      [&](const Row& row) -> Status {
        RecoverItem it;
        OSTREL_TRY(it.prenom, row.get<std::optional<std::string>>(0));
        OSTREL_TRY(it.nom, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(it.captured_at, row.get<std::optional<std::string>>(2));
        OSTREL_TRY(it.raw_path, row.get<std::string>(3));
        OSTREL_TRY(it.original_filename, row.get<std::optional<std::string>>(4));
        items.push_back(std::move(it));
        return {};
      }));
  return items;
}

std::vector<PlannedCopy> plan_copies(const std::vector<RecoverItem>& items, const CatalogConfig& config) {
  std::vector<PlannedCopy> plan;
  std::set<std::string> seen_sources;
  std::map<std::string, int> occurrences;
  for (const auto& item : items) {
    // Several photo rows may share one original, as duplicates do; only the first row naming a
    // path is exported.
    if (!seen_sources.insert(item.raw_path).second) continue;
    fs::path source = config.resolve(item.raw_path);
    std::string patient = safe_component(patient_export_folder_name(item.prenom, item.nom), "Patient sans nom");
    std::string session = session_folder_date(item.captured_at);
    std::string source_name = source.has_filename() ? utf8_lossy(source.filename().native()) : "photo";
    // A missing or blank original name falls back to the name of the stored file.
    std::string file = safe_component(item.original_filename ? *item.original_filename : source_name, source_name);
    fs::path target = fs::path(patient) / session / file;
    // Counts by the unnumbered target, so three photos called "a.jpg" in the same folder become
    // "a.jpg", "a (2).jpg" and "a (3).jpg".
    int n = ++occurrences[target.native()];
    if (n > 1) {
      fs::path f(file);
      std::string stem = utf8_lossy(f.stem().native());
      std::string ext = f.extension().string();
      target = fs::path(patient) / session / fmt::format("{} ({}){}", stem, n, ext);
    }
    plan.push_back(PlannedCopy{std::move(source), std::move(target)});
  }
  return plan;
}

// Works through the plan one file at a time. A missing source or failed copy is logged and
// counted, and the loop goes on, so copied, skipped, missing and failed add up to total.
RecoverReport copy_planned(const std::vector<PlannedCopy>& plan, const std::string& dest, const EmitFn& emit) {
  RecoverReport report;
  report.total = plan.size();
  report.dest = dest;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& p = plan[i];
    const fs::path target = fs::path(dest) / p.target;
    std::error_code ec;
    auto source_size = fs::file_size(p.source, ec);
    if (ec) {
      log::warn(kRecoverLog, "[recover_photos] original introuvable : {}", quoted(p.source));
      ++report.missing;
    } else {
      std::error_code te;
      auto target_size = fs::file_size(target, te);
      bool same = false;
      // Sizes are compared first because hashing reads both files in full. A target that does not
      // exist sets te and goes straight to the copy.
      if (!te && target_size == source_size) {
        // Equal sizes are not enough: the file already there must hold the
        // same bytes, else it is replaced.
        auto a = blake3_file_hex(p.source);
        auto b = blake3_file_hex(target);
        // If either file cannot be hashed they count as different, and the copy is attempted.
        same = a && b && *a == *b;
      }
      if (same) {
        ++report.skipped;
      } else {
        std::error_code ce;
        fs::create_directories(target.parent_path(), ce);
        if (!ce) {
          if (auto copied = copy_file_whole(p.source, target); !copied) ce = copied.error();
        }
        if (ce) {
          log::warn(kRecoverLog, "[recover_photos] copie échouée {} -> {} : {}", quoted(p.source), quoted(target),
                    ce.message());
          ++report.failed;
        } else {
          ++report.copied;
        }
      }
    }
    std::size_t done = i + 1;
    // Reports after the first file, then every tenth one after it, and at the end: with 25 files,
    // done is 1, 11, 21 and 25. An empty emit is allowed.
    if ((i % 10 == 0 || done == plan.size()) && emit) emit(Json{{"done", done}, {"total", plan.size()}});
  }
  return report;
}

// A blank destination is refused before the catalog is locked. Files that fail to copy do not make
// the call fail; they show up only in the report's counts.
Result<RecoverReport> catalog_recover_originals(CatalogState& state, const std::string& dest_dir, const EmitFn& emit,
                                                const RunBlocking& run_blocking) {
  if (trim_white_space(dest_dir).empty()) return fail("Dossier de destination manquant");
  std::vector<RecoverItem> items;
  std::optional<CatalogConfig> config;
  {
    OSTREL_TRY(auto catalog, lock_open_catalog(state));
    OSTREL_TRY(items, list_items(catalog.db()));
    // The configuration is copied out because the lock ends with this block, while path resolution
    // and the long copy run after it.
    config = catalog->config();
  }
  auto plan = plan_copies(items, *config);
  log::info(kRecoverLog, "[recover_photos] {} original(aux) à copier vers \"{}\"", plan.size(), dest_dir);
  RecoverReport report;
  // The task captures locals by reference and report is read right afterwards, so run_blocking
  // must not return before the task has finished.
  auto task = run_blocking([&] { report = copy_planned(plan, dest_dir, emit); });
  if (!task) return fail("Erreur spawn_blocking: " + task.error());
  log::info(kRecoverLog, "[recover_photos] terminé : {} copiée(s), {} déjà présente(s), {} introuvable(s), {} en échec",
            report.copied, report.skipped, report.missing, report.failed);
  return report;
}

}  // namespace ostrel::catalog
