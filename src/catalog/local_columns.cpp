#include "catalog/local_columns.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "catalog/database.h"

namespace ostrel::catalog {
namespace {

// Moves every office server's push watermark back to a date when it is later.
std::string examine_again_sql(std::string_view date) {
  return fmt::format("UPDATE receiver_sync_state SET push_watermark = {0} WHERE push_watermark > {0}", date);
}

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

// The tables with such columns, which their stamp trigger leaves out. Each
// trigger is conditional: an update that sets updated_at itself keeps it (a
// row applied from elsewhere keeps the date it came with).
struct Stamped {
  std::string_view table;
  std::span<const std::string_view> local;
  std::span<const std::string_view> from_files = {};
  std::span<const std::string_view> derivable = {};
};
constexpr Stamped kStamped[] = {
    {"custom_labels", kLabelsLocal},
    {"smtp_configs", kSmtpLocal},
    {"export_recipes", kRecipesLocal},
    {"export_settings", kSyncStatusOnly},
    {"cabinet_settings", kSyncStatusOnly},
    {"patients", kPatientsLocal},
    {"sessions", kSyncStatusOnly},
    {"photos", kPhotosLocal, kPhotosFromFiles, kPhotosDerivable},
};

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

// The trigger's text, as sqlite_master keeps it; empty when the table has
// no column whose change dates it (or does not exist).
Result<std::string> trigger_sql(Database& db, const Stamped& s) {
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

// The trigger that makes the next collections look again at a row whose
// original's size or content hash changed without a date of its own (a
// hash filled in later): they travel, and the row may lie below the push
// watermark. Empty when the table has no such column.
Result<std::string> undated_trigger_sql(Database& db, const Stamped& s) {
  OSTREL_TRY(std::string any, any_changed(db, s.table, [&](const std::string& name) {
    return listed(s.from_files, name) && !listed(s.derivable, name);
  }));
  if (any.empty()) return std::string();
  return fmt::format(
      "CREATE TRIGGER trg_{0}_undated AFTER UPDATE ON {0}\n"
      "WHEN NEW.updated_at IS OLD.updated_at AND ({1})\n"
      "BEGIN\n"
      "    {2};\n"
      "END",
      s.table, any, examine_again_sql("NEW.updated_at"));
}

Status write_trigger(Database& db, const std::string& name, const std::string& wanted) {
  if (wanted.empty()) return {};
  OSTREL_TRY(auto stored, db.query_optional<std::optional<std::string>>(
                              "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", name));
  if (stored && *stored && **stored == wanted) return {};
  // One step: the old trigger stays when the new one cannot be made.
  OSTREL_CHECK(db.execute_batch("SAVEPOINT stamp_trigger"));
  auto written = db.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {};\n{};", name, wanted));
  if (!written) {
    (void)db.execute_batch("ROLLBACK TO stamp_trigger; RELEASE stamp_trigger");
    return written;
  }
  return db.execute_batch("RELEASE stamp_trigger");
}

Status write_triggers(Database& db, const Stamped& s) {
  OSTREL_TRY(std::string stamp, trigger_sql(db, s));
  OSTREL_CHECK(write_trigger(db, fmt::format("trg_{}_updated", s.table), stamp));
  OSTREL_TRY(std::string undated, undated_trigger_sql(db, s));
  return write_trigger(db, fmt::format("trg_{}_undated", s.table), undated);
}

}  // namespace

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

Status examine_again_from(Database& db, std::string_view date) {
  OSTREL_CHECK(db.execute(examine_again_sql("?1"), date));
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

Status ensure_stamp_triggers(Database& db) {
  for (const auto& s : kStamped) OSTREL_CHECK(write_triggers(db, s));
  return {};
}

}  // namespace ostrel::catalog
