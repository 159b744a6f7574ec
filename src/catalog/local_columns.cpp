#include "catalog/local_columns.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "catalog/database.h"

namespace ostrel::catalog {
namespace {

constexpr std::array<std::string_view, 9> kPhotosLocal = {
    "sync_status", "current_sequence",      "last_edited_at", "raw_path",        "proxy_path",
    "thumb_path",  "cached_thumbnail_path", "sha256_proxy",   "proxy_generation"};
constexpr std::array<std::string_view, 6> kPatientsLocal = {"sync_status",       "open_count", "last_opened_at",
                                                            "last_specialty_id", "is_demo",    "profil_picture"};
constexpr std::array<std::string_view, 2> kLabelsLocal = {"sync_status", "usage_count"};
constexpr std::array<std::string_view, 1> kSyncStatusOnly = {"sync_status"};
constexpr std::array<std::string_view, 1> kSmtpLocal = {"is_verified"};
constexpr std::array<std::string_view, 1> kRecipesLocal = {"watermark_image_path"};

// What the workstation reads from the photo's own proxy and original. A
// colleague reads the first five again from its own copy of the files; the
// original's size and content hash it can only receive (it fetches the
// original by that hash).
constexpr std::array<std::string_view, 7> kPhotosFromFiles = {
    "width", "height", "original_width", "original_height", "exif_json", "byte_size", "raw_content_hash"};
constexpr std::span<const std::string_view> kPhotosDerivable = std::span(kPhotosFromFiles).first(5);

// The replicated tables (parents first) and their own columns, which their
// stamp trigger leaves out. Each stamp trigger is conditional: an update that sets
// updated_at itself keeps it (a row applied from elsewhere keeps the date it
// came with), and one that changes no column it counts dates nothing.
struct Stamped {
  std::string_view table;
  std::span<const std::string_view> local = {};
  std::span<const std::string_view> from_files = {};
  std::span<const std::string_view> derivable = {};
  // The journal's events keep the date they were made at: no stamp.
  bool stamp = true;
};
constexpr Stamped kStamped[] = {
    {"specialities"},
    {"classes"},
    {"custom_labels", kLabelsLocal},
    {"shooting_scenarios"},
    {"shooting_scenario_steps"},
    {"export_templates"},
    {"lab_contacts"},
    {"export_recipes", kRecipesLocal},
    {"smtp_configs", kSmtpLocal},
    {"export_settings", kSyncStatusOnly},
    {"cabinet_settings", kSyncStatusOnly},
    {"patients", kPatientsLocal},
    {"sessions", kSyncStatusOnly},
    {"photos", kPhotosLocal, kPhotosFromFiles, kPhotosDerivable},
    {"clinical_cases"},
    {"photo_edit_events", {}, {}, {}, false},
};
// Their names, in that order.
constexpr auto kReplicated = [] {
  std::array<std::string_view, std::size(kStamped)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kStamped[i].table;
  return names;
}();

const Stamped* stamped(std::string_view table) {
  for (const auto& s : kStamped)
    if (s.table == table) return &s;
  return nullptr;
}

bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// "NEW.a IS NOT OLD.a OR …" over the table's columns that `counts` names;
// empty when it names none (or the table does not exist).
template <typename Counts>
Result<std::string> any_changed(Database& db, std::string_view table, const Counts& counts) {
  std::string any;
  OSTREL_CHECK(db.query_each(fmt::format("PRAGMA table_info({})", table), [&](const Row& r) -> Status {
    OSTREL_TRY(auto name, r.get<std::string>(1));
    if (!counts(name)) return {};
    if (!any.empty()) any += " OR ";
    any += fmt::format("NEW.{0} IS NOT OLD.{0}", sql_name(name));
    return {};
  }));
  return any;
}

// The stamp trigger's text, as sqlite_master keeps it; empty when the table
// has no column whose change dates it (or does not exist).
Result<std::string> stamp_trigger_sql(Database& db, const Stamped& s) {
  OSTREL_TRY(std::string any, any_changed(db, s.table, [&](const std::string& name) {
    return name != "updated_at" && !listed(s.local, name) && !listed(s.from_files, name);
  }));
  if (any.empty()) return std::string();
  return fmt::format(
      "CREATE TRIGGER trg_{0}_updated AFTER UPDATE ON {0}\n"
      "WHEN {1}\n"
      "BEGIN\n"
      "    UPDATE {0} SET updated_at = datetime('now') WHERE id = NEW.id;\n"
      "END",
      s.table, fmt::format("NEW.updated_at IS OLD.updated_at AND ({})", any));
}

// The statements that note (table, key) in the log of changed rows, after
// every entry so far: the old entry goes and a new one is numbered (the
// delete first, so that no outer conflict clause can keep the old number).
std::string log_statements(std::string_view table, std::string_view key) {
  return fmt::format(
      "    DELETE FROM {0} WHERE table_name = '{1}' AND record_id = {2};\n"
      "    INSERT INTO {0} (table_name, record_id) VALUES ('{1}', {2});\n",
      kChangedRowsTable, table, key);
}

// The log triggers of a table: every insert, and every update of a column
// that travels and that a colleague does not read again from its own files.
Result<std::pair<std::string, std::string>> log_triggers_sql(Database& db, const Stamped& s) {
  OSTREL_TRY(std::string any, any_changed(db, s.table, [&](const std::string& name) {
    return name != "updated_at" && !listed(s.local, name) && !listed(s.derivable, name);
  }));
  if (any.empty()) return std::pair<std::string, std::string>();
  return std::pair{fmt::format("CREATE TRIGGER trg_{0}_changed_new AFTER INSERT ON {0}\n"
                               "BEGIN\n"
                               "{1}"
                               "END",
                               s.table, log_statements(s.table, "NEW.id")),
                   fmt::format("CREATE TRIGGER trg_{0}_changed AFTER UPDATE ON {0}\n"
                               "WHEN {1}\n"
                               "BEGIN\n"
                               "{2}"
                               "END",
                               s.table, any, log_statements(s.table, "NEW.id"))};
}

// Writes `wanted` under `name` unless the catalog holds that very text;
// answers true when it wrote it.
Result<bool> write_trigger(Database& db, const std::string& name, const std::string& wanted) {
  if (wanted.empty()) return false;
  OSTREL_TRY(auto stored, db.query_optional<std::optional<std::string>>(
                              "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", name));
  if (stored && *stored && **stored == wanted) return false;
  // One step: the old trigger stays when the new one cannot be made.
  OSTREL_CHECK(db.execute_batch("SAVEPOINT stamp_trigger"));
  auto written = db.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {};\n{};", name, wanted));
  if (!written) {
    (void)db.execute_batch("ROLLBACK TO stamp_trigger; RELEASE stamp_trigger");
    return fail(written.error());
  }
  OSTREL_CHECK(db.execute_batch("RELEASE stamp_trigger"));
  return true;
}

constexpr std::string_view kCreateLog =
    "CREATE TABLE IF NOT EXISTS sync_row_changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "table_name TEXT NOT NULL, record_id TEXT NOT NULL, UNIQUE (table_name, record_id))";

}  // namespace

std::span<const std::string_view> replicated_tables() { return kReplicated; }

std::span<const std::string_view> local_only_columns(std::string_view table) {
  const Stamped* s = stamped(table);
  return s ? s->local : std::span<const std::string_view>();
}

std::span<const std::string_view> file_derived_columns(std::string_view table) {
  const Stamped* s = stamped(table);
  return s ? s->from_files : std::span<const std::string_view>();
}

std::span<const std::string_view> derivable_columns(std::string_view table) {
  const Stamped* s = stamped(table);
  return s ? s->derivable : std::span<const std::string_view>();
}

Status note_changed(Database& db, std::string_view table, std::string_view id) {
  OSTREL_CHECK(db.execute("DELETE FROM sync_row_changes WHERE table_name = ?1 AND record_id = ?2", table, id));
  OSTREL_CHECK(db.execute("INSERT INTO sync_row_changes (table_name, record_id) VALUES (?1, ?2)", table, id));
  return {};
}

Status date_seed_rows(Database& db) {
  for (std::string_view table :
       {"specialities", "classes", "custom_labels", "shooting_scenarios", "shooting_scenario_steps"})
    OSTREL_CHECK(db.execute(
        fmt::format("UPDATE {} SET created_at = ?1, updated_at = ?1 WHERE updated_at IS NOT ?1 OR created_at IS NOT ?1",
                    table),
        kSeedDate));
  return {};
}

Result<bool> ensure_stamp_triggers(Database& db) {
  OSTREL_TRY(auto has_log, db.query_optional<std::int64_t>(
                               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sync_row_changes'"));
  if (!has_log) OSTREL_CHECK(db.execute_batch(kCreateLog));
  // The earlier form of the log: a trigger that moved the push watermarks
  // back when a photo's content hash was filled in.
  OSTREL_TRY(auto undated, db.query_optional<std::int64_t>(
                               "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_photos_undated'"));
  if (undated) OSTREL_CHECK(db.execute_batch("DROP TRIGGER trg_photos_undated"));
  bool log_rewritten = false;
  for (const auto& s : kStamped) {
    if (s.stamp) {
      OSTREL_TRY(std::string stamp, stamp_trigger_sql(db, s));
      OSTREL_CHECK(write_trigger(db, fmt::format("trg_{}_updated", s.table), stamp));
    }
    OSTREL_TRY(auto logged, log_triggers_sql(db, s));
    OSTREL_TRY(bool inserted, write_trigger(db, fmt::format("trg_{}_changed_new", s.table), logged.first));
    OSTREL_TRY(bool updated, write_trigger(db, fmt::format("trg_{}_changed", s.table), logged.second));
    log_rewritten = log_rewritten || inserted || updated;
  }
  OSTREL_TRY(bool tombstones,
             write_trigger(db, "trg_sync_tombstones_changed",
                           fmt::format("CREATE TRIGGER trg_sync_tombstones_changed AFTER INSERT ON sync_tombstones\n"
                                       "BEGIN\n"
                                       "{}"
                                       "END",
                                       log_statements(kTombstoneEntries, "NEW.table_name || '/' || NEW.record_id"))));
  log_rewritten = log_rewritten || tombstones;
  if (log_rewritten) OSTREL_CHECK(note_changed(db, kLogRestart, ""));
  return log_rewritten;
}

}  // namespace ostrel::catalog
