// Where photos acknowledged before a stop are filed when they are taken in
// again (FTP uploads, hot-folder drops, phone uploads).
#include "catalog/database.h"
#include "core/uuid.h"
#include "ingest/ingest.h"

namespace ostrel::ingest {

// Each outcome picks where the photos go: a live session of this patient is used as is, and an id
// with neither row nor tombstone is handed back without inserting anything. An id that is deleted,
// erased or held by another patient gives way to a new draft. An unknown patient yields an empty
// optional; a failed query comes back as an error.
Result<std::optional<RecoveryTarget>> recovery_target(catalog::Database& db, const std::string& patient_id,
                                                      const std::string& session_id,
                                                      std::string_view recovered_title) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT patient_id, deleted_at IS NOT NULL FROM sessions WHERE id = ?1"));
  OSTREL_CHECK(stmt.bind_all(session_id));
  OSTREL_TRY(bool found, stmt.step());
  if (found) {
    OSTREL_TRY(auto owner, stmt.row().get<std::string>(0));
    OSTREL_TRY(auto deleted, stmt.row().get<bool>(1));
    // An id that exists under another patient falls through, so the photos do not land in that
    // patient's session.
    if (owner == patient_id && !deleted) return std::optional<RecoveryTarget>(RecoveryTarget{patient_id, session_id});
  }
  // Tested before both remaining outcomes, so neither hands out a session for a patient without a
  // row.
  OSTREL_TRY(auto patient, db.query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = ?1", patient_id));
  if (!patient) return std::optional<RecoveryTarget>();
  if (!found) {
    // A session that was erased is not made again.
    OSTREL_TRY(auto erased, db.query_optional<std::int64_t>(
                                "SELECT 1 FROM sync_tombstones WHERE table_name = 'sessions' AND record_id = ?1",
                                session_id));
    if (!erased) return std::optional<RecoveryTarget>(RecoveryTarget{patient_id, session_id});
  }
  RecoveryTarget made{patient_id, uuid_v4(), true};
  OSTREL_CHECK(db.execute(
      "INSERT INTO sessions (id, patient_id, title, status, sync_status, captured_at, created_at) "
      "VALUES (?1, ?2, ?3, 'draft', 'pending', datetime('now'), datetime('now'))",
      made.session_id, made.patient_id, std::string(recovered_title)));
  return std::optional<RecoveryTarget>(made);
}

Result<bool> patient_holds_content(catalog::Database& db, const std::string& patient_id,
                                   const std::string& raw_content_hash) {
  // Photos carry no patient of their own here, so the join goes through their session. deleted_at
  // is not tested: a photo in a deleted session still counts as held.
  OSTREL_TRY(auto found, db.query_optional<std::int64_t>(
                             "SELECT 1 FROM photos p JOIN sessions s ON s.id = p.session_id "
                             "WHERE s.patient_id = ?1 AND p.raw_content_hash = ?2 LIMIT 1",
                             patient_id, raw_content_hash));
  return found.has_value();
}

}  // namespace ostrel::ingest
