#pragma once
// The schema history of the catalog database: `run_migrations` brings a
// database of any age to the current version, one step after the other.
//
// Each step runs inside its own transaction together with the row that
// records its version, so a step that fails or is interrupted leaves
// nothing behind and the next opening runs it again from the start. The two
// steps that rebuild a parent table (5 and 49) run with foreign keys
// switched off around their transaction.
#include <cstdint>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

inline constexpr std::uint32_t kSchemaVersion = 58;

// Brings the database to kSchemaVersion. A database at that version or
// above runs no step, with one exception: a catalog that an earlier build
// of this release took to 59 (the sessions-by-specialty listing's change
// notes, now made at every opening) is brought back to 58, so that what it
// writes (case packages) says 58 as every other catalog of this release.
Status run_migrations(Database& db);

// Runs the missing steps up to `target` only (for tools and tests that
// build catalogs of an older version).
Status run_migrations_up_to(Database& db, std::uint32_t target);

// The version recorded in schema_version (0 for an empty database).
Result<std::uint32_t> schema_version(Database& db);

}  // namespace ostrel::catalog
