#pragma once
// The content-hash backfill: BLAKE3 of every original whose
// raw_content_hash is still NULL, computed without holding the catalog lock
// and written back photo by photo, with progress events
// ("raw-hash-backfill-progress": done, missing, total).
#include <cstdint>

#include "catalog/catalog_state.h"
#include "patients/patients_support.h"
#include "core/result.h"

namespace ostrel::catalog {

inline constexpr std::string_view kBackfillEvent = "raw-hash-backfill-progress";

// Answers the number of photos hashed.
Result<std::uint64_t> run_raw_hash_backfill(CatalogState& state, const EmitFn& emit, const RunBlocking& run_blocking);

}  // namespace ostrel::catalog
