/*
 * Lists the photos lacking a hash under the catalog lock, then handles them one at a time: resolve
 * the path under the lock, hash through run_blocking without it, and lock again to store the
 * result. A missing or unreadable file is logged and skipped; its hash stays NULL, so a later run
 * picks it up again. A lock or database error ends the run, but hashes already stored remain.
 */
#include "patients/hash_backfill.h"

#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

Result<std::uint64_t> run_raw_hash_backfill(CatalogState& state, const EmitFn& emit, const RunBlocking& run_blocking) {
  std::vector<std::pair<std::string, std::string>> work;
  {
    OSTREL_TRY(auto catalog, lock_open_catalog(state));
    OSTREL_CHECK(catalog.db().query_each(
        "SELECT id, raw_path FROM photos WHERE raw_content_hash IS NULL AND raw_path IS NOT NULL AND raw_path != ''",
        [&](const Row& row) -> Status {
          OSTREL_TRY(auto id, row.get<std::string>(0));
          OSTREL_TRY(auto path, row.get<std::string>(1));
          work.emplace_back(std::move(id), std::move(path));
          return {};
        }));
  }
  if (work.empty()) return 0;
  const std::uint64_t total = work.size();
  log::info(kPatientsLog, "[backfill_raw_hashes] {} RAW à hasher", total);
  std::uint64_t done = 0, missing = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto& [id, stored] = work[i];
    fs::path path;
    {
      // Resolved per photo, against the catalog open at that moment, so the lock is free between
      // photos.
      OSTREL_TRY(auto catalog, lock_open_catalog(state));
      path = catalog->config().resolve(stored);
    }
    if (!path_exists(path)) {
      log::warn(kPatientsLog, "[backfill_raw_hashes] RAW introuvable pour {} (\"{}\") — ignoré", id,
                path_text_lossy(path));
      ++missing;
      continue;
    }
    // A failure placeholder until the task overwrites it.
    Result<std::string> hash = fail(std::string("non calculé"));
    auto task = run_blocking([&] { hash = blake3_file_hex(path); });
    if (!task) {
      log::warn(kPatientsLog, "[backfill_raw_hashes] spawn échoué {}: {}", id, task.error());
      continue;
    }
    if (!hash) {
      log::warn(kPatientsLog, "[backfill_raw_hashes] hash échoué {}: {}", id, hash.error());
      continue;
    }
    {
      OSTREL_TRY(auto catalog, lock_open_catalog(state));
      OSTREL_CHECK(catalog.db().execute("UPDATE photos SET raw_content_hash = ?1 WHERE id = ?2", *hash, id));
    }
    ++done;
    // Progress goes out at every 25th hash and on the last item: 60 photos, all hashed, report at
    // 25, 50 and 60.
    if (done % 25 == 0 || i + 1 == work.size()) {
      Json payload = {{"done", done}, {"missing", missing}, {"total", total}};
      if (emit) emit(payload);
    }
  }
  log::info(kPatientsLog, "[backfill_raw_hashes] Terminé: {} hashés, {} RAW manquants", done, missing);
  return done;
}

}  // namespace ostrel::catalog
