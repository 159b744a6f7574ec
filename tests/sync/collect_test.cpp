// Change collection and the per-server state on a real catalog.
#include <gtest/gtest.h>

#include "core/json.h"
#include "history/edit_journal.h"
#include "sync/sync_fixture.h"

namespace ostrel::sync::testing {
namespace {

// Every state call here is keyed by this fingerprint, so what one call commits, a later one reads
// back for the same server.
constexpr std::string_view kFp = "aa11bb22";

// Writes each row as "table:id" in collection order, so that one vector comparison checks the
// rows, their order and the absence of extras.
std::vector<std::string> ids(const Collected& c) {
  std::vector<std::string> out;
  for (const auto& r : c.rows) out.push_back(r.table_name + ":" + r.record_id);
  return out;
}

// A failed collection is recorded and answered with an empty Collected, so the test runs on. The
// default `from` names no position; {c.position} resumes after an earlier collection.
Collected collect_ok(Workstation& w, const CollectFrom& from = {}) {
  auto c = collect_changes(w.state(), from);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : Collected{};
}

// The rows changed after the server's push position, whatever their dates.
TEST(SyncCollect, PositionDigestsAndUndatedChanges) {
  Workstation w;
  w.add_patient("P1", "2020-01-01 10:00:00");
  auto first = collect_ok(w);
  ASSERT_EQ(ids(first), std::vector<std::string>{"patients:P1"});
  EXPECT_EQ(first.watermark, "2020-01-01 10:00:00");
  EXPECT_EQ(first.rows[0].row_updated_at, "2020-01-01 10:00:00");
  EXPECT_FALSE(first.rows[0].media_hash);
  auto payload = parse_json(first.rows[0].payload_json);
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->value.contains("open_count"));
  // The digest is computed again from the payload that travels: one taken over other columns, such
  // as open_count, would differ.
  EXPECT_EQ(first.digests.at(0),
            (DigestRecord{"patients", "P1", exchange_digest("patients", payload->value), "2020-01-01 10:00:00", ""}));
  ASSERT_TRUE(commit_push(w.state(), kFp, first));
  EXPECT_EQ(read_state(w.state(), kFp)->push_watermark, "2020-01-01 10:00:00");
  EXPECT_EQ(*read_push_position(w.state(), kFp), first.position);

  // Nothing changed: nothing to push, the position stays.
  auto again = collect_ok(w, {first.position});
  EXPECT_TRUE(again.rows.empty());
  EXPECT_EQ(again.position, first.position);

  // A row written later, dated before everything pushed, is pushed.
  w.add_patient("P2", "2019-01-01 10:00:00");
  // 2019 lies before the watermark of 2020, so a filter on dates would pass over P2. The position
  // finds it.
  auto older = collect_ok(w, {first.position});
  EXPECT_EQ(ids(older), std::vector<std::string>{"patients:P2"});
  EXPECT_GT(older.position, first.position);

  // A visit moves only local-only columns: not even looked at.
  const auto before_visit = older.position;
  exec(w.db(), "UPDATE patients SET open_count = open_count + 1 WHERE id = 'P1'");
  auto visit = collect_ok(w, {before_visit});
  EXPECT_TRUE(visit.rows.empty());
  // An unmoved position shows that the visit was not registered as a change at all, rather than
  // read and then dropped as identical.
  EXPECT_EQ(visit.position, before_visit);

  // A real change is pushed again.
  exec(w.db(), "UPDATE patients SET nom = 'Martin', updated_at = '2020-01-01 10:00:08' WHERE id = 'P1'");
  EXPECT_EQ(ids(collect_ok(w, {before_visit})), (std::vector<std::string>{"patients:P1"}));
}

// The expected order is not the order of insertion: specialities and recipes come out before the
// patient though written last, then the patient, its session and the session's photos.
TEST(SyncCollect, TablesInOrderBuiltinsHashesAndSkippedRows) {
  Workstation w;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  // Each update sets a new clock: one that leaves it unchanged is stamped now.
  w.add_photo("F1", "S1");
  w.add_photo("F2", "S1");
  exec(w.db(), "UPDATE photos SET raw_content_hash = 'abc123', raw_path = '/x/raw.cr2', updated_at = '2020-01-01 10:00:01' WHERE id = 'F1'");
  exec(w.db(), "UPDATE photos SET raw_content_hash = '', updated_at = '2020-01-01 10:00:02' WHERE id = 'F2'");
  // Only is_builtin = 1 keeps a recipe back: the NULL of R2 counts as not built in, like the 0 of
  // R3.
  exec(w.db(), "INSERT INTO export_recipes (id, name, is_builtin, updated_at) VALUES ('R1', 'builtin', 1, '2020-01-01 10:00:00'),"
               "('R2', 'mine', NULL, '2020-01-01 10:00:00'), ('R3', 'mine too', 0, '2020-01-01 10:00:00')");
  // SP2 has an empty date and the class below an empty id; neither row is collected.
  exec(w.db(), "INSERT INTO specialities (id, label, color, updated_at) VALUES ('SP1', 'Ortho', '#fff', '2020-01-01 09:00:00'),"
               "('SP2', 'Paro', '#000', '')");
  exec(w.db(), "INSERT INTO classes (id, label, updated_at) VALUES ('', 'sans id', '2020-01-01 09:00:00')");
  auto c = collect_ok(w);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"specialities:SP1", "export_recipes:R2", "export_recipes:R3", "patients:P1",
                                              "sessions:S1", "photos:F1", "photos:F2"}));
  // Rows 5 and 6 are F1 and F2 in the order checked above. The empty raw_content_hash of F2 gives
  // no media_hash rather than an empty one.
  EXPECT_EQ(c.rows[5].media_hash, "abc123");
  EXPECT_FALSE(c.rows[6].media_hash);
  EXPECT_EQ(c.rows[5].payload_json.find("raw_path"), std::string::npos);
  // The watermark is the latest date among the rows, here the one set on F2.
  EXPECT_EQ(c.watermark, "2020-01-01 10:00:02");
  EXPECT_EQ(c.digests.size(), c.rows.size());
}

TEST(SyncCollect, DeletionsTravelAsTombstones) {
  Workstation w;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1");
  auto c = collect_ok(w);
  // Committing before the deletion leaves the tombstone as the only change after c.position.
  ASSERT_TRUE(commit_push(w.state(), kFp, c));
  exec(w.db(), "DELETE FROM photos WHERE id = 'F1'");
  // The DELETE has put a row in sync_tombstones by itself; a fixed date lets the payload and the
  // watermark be compared exactly.
  exec(w.db(), "UPDATE sync_tombstones SET deleted_at = '2020-02-02 02:02:02'");
  auto d = collect_ok(w, {c.position});
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0].table_name, "tombstones");
  // The deleted row's table and id are joined by a slash, since one pseudo-table carries the
  // deletions of different tables.
  EXPECT_EQ(d.rows[0].record_id, "photos/F1");
  EXPECT_EQ(d.rows[0].row_updated_at, "2020-02-02 02:02:02");
  EXPECT_EQ(d.rows[0].payload_json, R"({"deleted_at":"2020-02-02 02:02:02","record_id":"F1","table_name":"photos"})");
  EXPECT_FALSE(d.rows[0].media_hash);
  EXPECT_EQ(d.watermark, "2020-02-02 02:02:02");
  // Once pushed, a tombstone is not sent again, even when read again.
  ASSERT_TRUE(commit_push(w.state(), kFp, d));
  EXPECT_TRUE(collect_ok(w, {d.position}).rows.empty());
  // Without a position the patient and the session are read again too; what the two commits
  // recorded holds them back.
  EXPECT_TRUE(collect_ok(w).rows.empty());
}

TEST(SyncCollect, FutureStampsAreCappedAndJournalIsBackfilled) {
  Workstation w;
  catalog::testing::LogCapture logs;
  // Left as it is, this date would put the watermark ahead of any row written today.
  w.add_patient("P1", "2999-01-01 00:00:00");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1");
  // The history row is written directly, with no journal event beside it, so the collection has to
  // create the event that it then returns.
  exec(w.db(), "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, parameter_value, sequence, edit_type) "
               "VALUES ('F1', '2020-01-01 10:00:00', 'exposure', '0.5', 0, 'adjustment')");
  auto c = collect_ok(w);
  // Dates are compared as text, which works because their fields have fixed widths and run from
  // year to second. 19 is the length of "2020-01-01 10:00:00".
  EXPECT_LT(c.watermark, "2999");
  EXPECT_EQ(c.watermark.size(), 19u);
  EXPECT_TRUE(logs.contains("[Sync] repère plafonné à l'heure courante"));
  EXPECT_TRUE(logs.contains("[Sync] journal d'editions : 1 photo(s) reprises"));
  bool has_event = false;
  for (const auto& r : c.rows) has_event = has_event || r.table_name == "photo_edit_events";
  EXPECT_TRUE(has_event);
}

TEST(SyncCollect, FailedCommitChangesNothing) {
  Workstation w;
  w.add_patient("P1");
  auto c = collect_ok(w);
  // The trigger is set after the collection, so only the commit meets it. It stops the write to
  // receiver_sync_state, and the digests and the position must then be absent too: the three are
  // kept together or not at all.
  exec(w.db(), "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.receiver_sync_state BEGIN SELECT RAISE(ABORT, 'refus'); END");
  auto committed = commit_push(w.state(), kFp, c);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "refus");
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM sync_row_exchanged"), 0);
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM sync_push_position"), 0);
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(w.db().in_transaction());
}

TEST(SyncState, VersionsCursorAndWatermark) {
  Workstation w;
  catalog::testing::LogCapture logs;
  auto fresh = read_state(w.state(), kFp);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->push_watermark, "");
  EXPECT_EQ(fresh->pull_cursor, 0);
  // With nothing recorded yet, the cursor 77 and the date "2020" passed in are answered with 0 and
  // "", and no full re-pull is logged. The call also records the current table set, read just
  // below.
  EXPECT_EQ(*check_table_set(w.state(), kFp, 77), 0);
  EXPECT_EQ(*check_digest_version(w.state(), kFp, "2020"), "");
  EXPECT_FALSE(logs.contains("re-pull complet"));
  EXPECT_EQ(query_text(w.db(), "SELECT known_tables FROM receiver_sync_state"), table_set_tag());
  EXPECT_TRUE(table_set_tag().ends_with("clinical_cases,photo_edit_events|pull-v2"));
  // The push commit that follows writes to the same server's state and must leave the cursor 55
  // alone.
  ASSERT_TRUE(write_cursor(w.state(), kFp, 55));
  Collected none;
  none.watermark = "2021-01-01 00:00:00";
  none.position = 9;
  ASSERT_TRUE(commit_push(w.state(), kFp, none));
  EXPECT_EQ(read_state(w.state(), kFp)->pull_cursor, 55);
  // The table set and digest version now match what was recorded, so both values come back
  // unchanged.
  EXPECT_EQ(*check_table_set(w.state(), kFp, 55), 55);
  EXPECT_EQ(*check_digest_version(w.state(), kFp, "2021-01-01 00:00:00"), "2021-01-01 00:00:00");

  // Both tags are made stale at once. Each check resets only its own direction: the table set
  // sends the pull cursor back to 0, the digest version empties the push date.
  exec(w.db(), "UPDATE receiver_sync_state SET known_tables = 'patients|pull-v1', digest_version = 'digest-v6'");
  EXPECT_EQ(*check_table_set(w.state(), kFp, 55), 0);
  EXPECT_TRUE(logs.contains("[Sync] tables répliquées étendues (patients|pull-v1 -> specialities,"));
  EXPECT_EQ(*check_digest_version(w.state(), kFp, "2021-01-01 00:00:00"), "");
  EXPECT_TRUE(logs.contains("[Sync] version d'empreinte changée (digest-v6 -> digest-v7) : re-balayage complet d'envoi"));
  // The position 9 committed above is gone as well; keeping it would limit the full push scan to
  // later changes.
  EXPECT_FALSE(*read_push_position(w.state(), kFp));

  CatalogState closed;
  EXPECT_EQ(read_state(closed, kFp).error(), "Aucun catalogue ouvert.");
  EXPECT_EQ(collect_changes(closed).error(), "Aucun catalogue ouvert.");
  EXPECT_EQ(apply_rows(closed, {}, 0).error(), "Aucun catalogue ouvert.");
}

}  // namespace
}  // namespace ostrel::sync::testing
