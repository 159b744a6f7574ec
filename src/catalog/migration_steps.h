#pragma once
// Internal to the migration runner: the steps and the helpers they share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/database.h"
#include "core/result.h"

namespace ostrel::catalog::migration {

inline constexpr std::string_view kTarget = "ostrel_lib::catalog::migrations";

// The column names of a table, in order ("PRAGMA table_info"); a missing
// table gives an empty list.
Result<std::vector<std::string>> column_list(Database& db, std::string_view table);
bool has_column(const std::vector<std::string>& columns, std::string_view name);

// "SELECT COUNT(*) FROM pragma_table_info('t') WHERE name = 'c'".
Result<std::int64_t> column_count(Database& db, std::string_view table, std::string_view column);

// True when sqlite_master has a table of that name; a failed look-up reads
// as absent.
bool table_exists(Database& db, std::string_view table);

// "INSERT INTO schema_version (version) VALUES (n)".
Status version_row(Database& db, std::uint32_t version);
// "INSERT OR IGNORE INTO schema_version (version) VALUES (n)".
Status version_row_or_ignore(Database& db, std::uint32_t version);

// For an error a step tolerates and goes on after: success while the
// step's transaction is still open. An error that made SQLite roll the
// whole transaction back cannot be tolerated and is handed back.
Status tolerate(Database& db, const Status& result);

// The conditional stamp trigger and the tombstone trigger of a table.
std::string stamp_trigger_sql(std::string_view table, bool conditional, bool if_not_exists);
std::string tombstone_trigger_sql(std::string_view table, bool if_not_exists, std::string_view when = {});

// The edit types admitted by the history after each of its rebuilds.
inline constexpr std::string_view kEditTypesV19 = "'adjustment','rotation','flip','zoom','pan','crop','preset'";
inline constexpr std::string_view kEditTypesV23 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset'";
inline constexpr std::string_view kEditTypesV27 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset','orientation90'";
inline constexpr std::string_view kEditTypesV28 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset','orientation90','straighten'";
inline constexpr std::string_view kEditTypesV37 =
    "'adjustment','rotation','flip','zoom','pan','crop','preset','reset','orientation90','straighten','orientation'";

// Rebuilds photo_adjustments_history with a new list of edit types: rename
// to `old_name`, create, copy the eight columns of every row (ids kept),
// drop the old table, create the three indexes.
Status rebuild_history(Database& db, std::string_view old_name, std::string_view edit_types);

using StepFn = Status (*)(Database&);

Status migrate_v1(Database& db);
Status migrate_v2(Database& db);
Status migrate_v3(Database& db);
Status migrate_v4(Database& db);
Status migrate_v5(Database& db);
Status migrate_v6(Database& db);
Status migrate_v7(Database& db);
Status migrate_v8(Database& db);
Status migrate_v9(Database& db);
Status migrate_v10(Database& db);
Status migrate_v11(Database& db);
Status migrate_v12(Database& db);
Status migrate_v13(Database& db);
Status migrate_v14(Database& db);
Status migrate_v15(Database& db);
Status migrate_v16(Database& db);
Status migrate_v17(Database& db);
Status migrate_v18(Database& db);
Status migrate_v19(Database& db);
Status migrate_v20(Database& db);
Status migrate_v21(Database& db);
Status migrate_v22(Database& db);
Status migrate_v23(Database& db);
Status migrate_v24(Database& db);
Status migrate_v25(Database& db);
Status migrate_v26(Database& db);
Status migrate_v27(Database& db);
Status migrate_v28(Database& db);
Status migrate_v29(Database& db);
Status migrate_v30(Database& db);
Status migrate_v31(Database& db);
Status migrate_v32(Database& db);
Status migrate_v33(Database& db);
Status migrate_v34(Database& db);
Status migrate_v35(Database& db);
Status migrate_v36(Database& db);
Status migrate_v37(Database& db);
Status migrate_v38(Database& db);
Status migrate_v39(Database& db);
Status migrate_v40(Database& db);
Status migrate_v41(Database& db);
Status migrate_v42(Database& db);
Status migrate_v43(Database& db);
Status migrate_v44(Database& db);
Status migrate_v45(Database& db);
Status migrate_v46(Database& db);
Status migrate_v47(Database& db);
Status migrate_v48(Database& db);
Status migrate_v49(Database& db);
Status migrate_v50(Database& db);
Status migrate_v51(Database& db);
Status migrate_v52(Database& db);
Status migrate_v53(Database& db);
Status migrate_v54(Database& db);
Status migrate_v55(Database& db);
Status migrate_v56(Database& db);
Status migrate_v57(Database& db);
Status migrate_v58(Database& db);

// The path arithmetic of step 31: `path` relative to `root`, both with "/"
// separators; none when the path is not strictly inside the root.
std::optional<std::string> strip_root_prefix(std::string_view path, std::string_view root);

}  // namespace ostrel::catalog::migration

namespace ostrel::catalog {

// The id of the X-ray session type: among the live rows whose id is
// "radios" or whose label, trimmed and lower-cased, is "radio", "radios",
// "radiographie", "radiographies" or "radiologie", the first by archive
// state (live first), then the "radios" row, then sort order. None when no
// row qualifies or the query fails. Step 55 seeds the "radios" row only when
// this finds none.
std::optional<std::string> radio_speciality(Database& db);

}  // namespace ostrel::catalog
