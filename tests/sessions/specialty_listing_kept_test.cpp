// The sessions-by-specialty listing kept between changes: after each kind of
// change (commands, plain SQL, another connection, office-server sync) the
// kept answer equals a whole read of the catalog made at that moment, and
// only the noted sessions were read again; when the notes cannot say what
// changed (pruned, numbering gone back, a transaction still open) the whole
// listing is read; changes made while listings run leave it exact.
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/core.h>

#include "sessions/sessions_fixture.h"
#include "sessions/specialties.h"
#include "sessions/specialty_listing_cache.h"
#include "sync/sync.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

// Compares two routes to the same listing: the command `list_sessions_by_specialty`, which answers
// from a listing held in memory, and `query_sessions_by_specialty`, which goes straight to the
// tables. The fixture fills a catalog and asks once, so a listing is already held when a test body
// starts. A test then changes the catalog, calls `expect_same`, and looks at how far
// `specialty_listing_counters` has moved. The changes reach the listing through rows in
// `specialty_listing_notes`, which some tests delete or renumber to force a whole read. Counters
// are compared as differences from a snapshot, since the fixture's own first call already moves
// them.
constexpr const char* kSpecs[] = {"ortho", "implanto", "endo", "paro"};

// The rows made in SetUp follow from the session number by remainders, so a test can pick an id
// and know its state: s9 has no specialty (9 % 10 = 9), s4 is in the trash (4 % 13 = 4), s1 is on
// a real scenario (1 % 7 = 1). Changing a remainder changes what the ids named in the tests stand
// for.
class KeptListing : public SessionsFixture {
 public:
  // The table of changes below calls these.
  using SessionsFixture::add_photo;
  using SessionsFixture::add_session;
  using SessionsFixture::db;
  using SessionsFixture::ok;

  // 40 patients, 400 sessions (every 10th without specialty, every 13th in
  // the trash, some on the first built-in scenario, some on a scenario
  // "gone" that does not exist), up to three photos each.
  void SetUp() override {
    exec(db(), "BEGIN");
    for (int p = 0; p < 40; ++p) add_patient("p" + std::to_string(p), "Nom" + std::to_string(p % 7), "Prénom");
    // ORDER BY makes the pick repeatable. `value()` throws when there is no scenario, so the
    // fixture needs at least one to exist before this runs.
    scenario_ = db().query_value<std::string>("SELECT id FROM shooting_scenarios ORDER BY id LIMIT 1").value();
    for (int s = 0; s < 400; ++s) {
      const std::string id = "s" + std::to_string(s);
      std::optional<std::string> spec;
      // s9, s19 and so on keep an empty optional, stored as no specialty. The others cycle through
      // the four: s1 is implanto, s4 is ortho again.
      if (s % 10 != 9) spec = kSpecs[s % 4];
      // 7 and 40 share no factor, so the sessions spread evenly, ten to a patient: s0 goes to p0,
      // s1 to p7, s7 to p9 (49 % 40). The dates repeat after 336 sessions, so s336 has the same
      // creation time as s0 and the order between equal times is compared too.
      add_session(id, "p" + std::to_string((s * 7) % 40), "Séance " + std::to_string(s), spec,
                  fmt::format("2024-{:02d}-{:02d} 10:00:00", 1 + s % 12, 1 + (s / 12) % 28));
      if (s % 13 == 4) exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = '" + id + "'");
      if (s % 7 == 1) exec(db(), "UPDATE sessions SET scenario_id = '" + scenario_ + "' WHERE id = '" + id + "'");
      // 57 sessions (s2, s9, s16 and so on) name a scenario with no row. Creating "gone" later
      // must therefore change the entries of sessions that were not themselves written.
      if (s % 7 == 2) exec(db(), "UPDATE sessions SET scenario_id = 'gone' WHERE id = '" + id + "'");
      // The photo count is s % 4: s16 has none, s17 has only s17-0, s18 has s18-0 and s18-1. Photo
      // 1 has no EXIF date, so its creation date is all there is to go by.
      for (int f = 0; f < s % 4; ++f)
        add_photo(id + "-" + std::to_string(f), id, fmt::format("2024-05-{:02d} 10:00:00", 1 + (s + f) % 28),
                  f == 1 ? std::nullopt : std::optional<std::string>("2024:06:0" + std::to_string(1 + f) + " 09:00:00"));
    }
    exec(db(), "COMMIT");
    // Must come after COMMIT: a listing read inside an open transaction serves that call alone,
    // and the tests would then start with nothing kept.
    expect_same("first call");
  }

  // Goes through the command, so it uses and refreshes the kept listing. With no specialty the
  // argument is left out rather than sent as null.
  json kept(const std::optional<std::string>& spec) {
    return ok("list_sessions_by_specialty", spec ? json{{"specialtyId", *spec}} : json::object());
  }
  // The reference answer. It bypasses the kept listing and must not move the counters, or the
  // tests that expect `whole_reads` to stay still would fail on their own comparison.
  json whole(const std::optional<std::string>& spec) {
    auto r = query_sessions_by_specialty(db(), spec, std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
  // The kept answers of every specialty and of each one equal a whole read.
  void expect_same(const std::string& what) {
    SCOPED_TRACE(what);
    // No session made here has "radios", so that pass compares two empty answers.
    std::vector<std::optional<std::string>> specs = {std::nullopt, "ortho", "implanto", "endo", "paro", "radios"};
    for (const auto& spec : specs) {
      // The two reads are separate, so nothing may write to the catalog between them; the threaded
      // test joins its writers before coming here.
      json k = kept(spec);
      json w = whole(spec);
      EXPECT_EQ(k.size(), w.size()) << spec.value_or("<all>");
      // Compared as a boolean because EXPECT_EQ would print both arrays in full on a failure. The
      // message is built only when the check fails.
      EXPECT_TRUE(k == w) << spec.value_or("<all>") << ": first difference at "
                          << [&] {
                               // Stops at the shorter length to stay within both arrays. "the end"
                               // means that one answer is the beginning of the other, and the size
                               // check above then gives the lengths.
                               for (std::size_t i = 0; i < std::min(k.size(), w.size()); ++i)
                                 if (k[i] != w[i]) return fmt::format("{}: {} / {}", i, k[i].dump(), w[i].dump());
                               return std::string("the end");
                             }();
    }
  }

  // Applies rows as if pulled from the server. The device name differs from the origin set in
  // `pulled`, so the rows count as another machine's. ASSERT leaves only this helper, not the test
  // that called it.
  void sync_rows(const std::vector<sync::PulledRow>& rows) {
    auto r = sync::apply_rows(*state_, rows, 0, sync::ApplyOptions{"THIS-MACHINE"});
    ASSERT_TRUE(r) << r.error();
    // A row left pending would not have reached the tables, and the comparison afterwards would
    // pass without testing anything.
    EXPECT_EQ(r->pending, 0u);
  }
  static sync::PulledRow pulled(std::string table, std::string id, std::string payload) {
    // Static, so numbers keep rising across calls and across tests in the same process. Rows built
    // in one braced list are numbered left to right: the patient row comes before the session row
    // after it.
    static std::int64_t seq = 0;
    sync::PulledRow row;
    row.server_seq = ++seq;
    row.table_name = std::move(table);
    row.record_id = std::move(id);
    // Later than the other dates used in these tests, so the pulled row is the newer one beside
    // the local row.
    row.row_updated_at = "2099-01-01 00:00:00";
    row.payload_json = std::move(payload);
    row.origin_device_id = "OTHER-MACHINE";
    return row;
  }

  // Runs SQL on a connection of its own to the same file.
  void other_connection(const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(catalog().config().db_path.c_str(), &other), SQLITE_OK);
    // Waits up to five seconds for a lock held by the catalog's connection instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(other, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // `sqlite3_exec` allocates the message on failure and the caller must free it; freeing null
    // does nothing.
    sqlite3_free(message);
    sqlite3_close(other);
  }

  std::string scenario_;
};

// One entry of the table of changes. The name is also compared as text in the loop, so renaming
// the rollback entry means changing it there too.
struct Change {
  std::string name;
  std::function<void(KeptListing&)> run;
};

// The entries run in order on one catalog and build on each other: p8 goes to the trash and then
// comes back, and s20 is put on "gone" only after that scenario has been created. Moving or
// removing an entry can alter what later ones test.
TEST_F(KeptListing, EachChangeReadsOnlyItsSessionsAndEqualsAWholeRead) {
  const std::vector<Change> changes = {
      {"title by the command", [](KeptListing& t) { t.ok("session_update_title", {{"sessionId", "s0"}, {"title", "Bilan"}}); }},
      {"moved to another specialty by the command",
       [](KeptListing& t) { t.ok("session_set_specialty", {{"params", {{"sessionId", "s1"}, {"specialtyId", "paro"}}}}); }},
      {"specialty taken away", [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET specialty_id = NULL WHERE id = 's2'"); }},
      {"specialty given", [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET specialty_id = 'endo' WHERE id = 's9'"); }},
      {"session to the trash by the command", [](KeptListing& t) { t.ok("session_delete", {{"sessionId", "s3"}}); }},
      {"session back from the trash", [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET deleted_at = NULL WHERE id = 's4'"); }},
      {"session deleted for good (its photos with it)", [](KeptListing& t) { exec(t.db(), "DELETE FROM sessions WHERE id = 's7'"); }},
      {"new session", [](KeptListing& t) { t.add_session("new1", "p3", "Nouvelle", "ortho", "2024-03-05 10:00:00"); }},
      {"creation date changed (moves in the order)",
       [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET created_at = '2030-01-01 00:00:00' WHERE id = 's10'"); }},
      {"capture date changed", [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET captured_at = '2001-01-01' WHERE id = 's11'"); }},
      {"session given to another patient",
       [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET patient_id = 'p0' WHERE id = 's12'"); }},
      {"patient renamed", [](KeptListing& t) { exec(t.db(), "UPDATE patients SET nom = 'Renommé', prenom = 'Zoé' WHERE id = 'p5'"); }},
      {"patient birth date", [](KeptListing& t) { exec(t.db(), "UPDATE patients SET date_naissance = '1980-02-03' WHERE id = 'p6'"); }},
      {"patient to the trash", [](KeptListing& t) { exec(t.db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p8'"); }},
      {"patient back from the trash", [](KeptListing& t) { exec(t.db(), "UPDATE patients SET deleted_at = NULL WHERE id = 'p8'"); }},
      {"patient deleted for good", [](KeptListing& t) { exec(t.db(), "DELETE FROM patients WHERE id = 'p9'"); }},
      {"photo added", [](KeptListing& t) { t.add_photo("late", "s13", "2031-01-01 00:00:00"); }},
      {"photo to the trash", [](KeptListing& t) { exec(t.db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 's14-0'"); }},
      {"photo date changed", [](KeptListing& t) { exec(t.db(), "UPDATE photos SET captured_at_exif = '2032:01:01 00:00:00' WHERE id = 's15-0'"); }},
      {"photo moved to another session", [](KeptListing& t) { exec(t.db(), "UPDATE photos SET session_id = 's16' WHERE id = 's17-0'"); }},
      {"photo deleted for good", [](KeptListing& t) { exec(t.db(), "DELETE FROM photos WHERE id = 's18-1'"); }},
      {"scenario of sessions deleted",
       [](KeptListing& t) { exec(t.db(), "DELETE FROM shooting_scenarios WHERE id = '" + t.scenario_ + "'"); }},
      {"scenario named by sessions created",
       [](KeptListing& t) { exec(t.db(), "INSERT INTO shooting_scenarios (id, name) VALUES ('gone', 'Revenu')"); }},
      {"session put on a scenario", [](KeptListing& t) { exec(t.db(), "UPDATE sessions SET scenario_id = 'gone' WHERE id = 's20'"); }},
      {"several changes in one transaction",
       [](KeptListing& t) {
         // Touches three sessions, a patient with ten sessions and the photo of s25, yet should
         // cost a single partial read.
         exec(t.db(), "BEGIN");
         exec(t.db(), "UPDATE sessions SET specialty_id = 'implanto' WHERE id IN ('s21', 's22', 's23')");
         exec(t.db(), "UPDATE patients SET prenom = 'Bis' WHERE id = 'p11'");
         exec(t.db(), "DELETE FROM photos WHERE session_id = 's25'");
         exec(t.db(), "COMMIT");
       }},
      {"a transaction rolled back",
       [](KeptListing& t) {
         exec(t.db(), "BEGIN");
         // ROLLBACK undoes whatever the triggers wrote along with the update, so there may be
         // nothing to read again. That is why the loop does not require a partial read for this
         // entry.
         exec(t.db(), "UPDATE sessions SET specialty_id = 'paro' WHERE id = 's26'");
         exec(t.db(), "ROLLBACK");
       }},
      {"changes by another connection",
       [](KeptListing& t) {
         // Without BEGIN each of the three statements commits on its own; the next listing must
         // still gather them in one partial read.
         t.other_connection(
             "UPDATE sessions SET specialty_id = 'ortho' WHERE id = 's27';"
             "INSERT INTO photos (id, session_id, created_at, original_filename) VALUES ('x1', 's28', '2033-01-01', 'x1.jpg');"
             "UPDATE patients SET nom = 'Ailleurs' WHERE id = 'p12';");
       }},
      {"a new session from sync",
       [](KeptListing& t) {
         t.sync_rows({pulled("sessions", "sync1",
                             R"({"id":"sync1","patient_id":"p14","title":"Reçue","specialty_id":"endo",)"
                             R"("created_at":"2024-08-08 08:00:00","captured_at":"2024-08-08 08:00:00","updated_at":"2099-01-01 00:00:00"})")});
       }},
      {"a session moved and renamed by sync",
       [](KeptListing& t) {
         // The payload leaves out `created_at`. s29 started with no specialty (29 % 10 = 9) and
         // patient p3, so it enters the listing under paro with p15.
         t.sync_rows({pulled("sessions", "s29",
                             R"({"id":"s29","patient_id":"p15","title":"Déplacée","specialty_id":"paro",)"
                             R"("updated_at":"2099-01-01 00:00:00"})")});
       }},
      {"a patient renamed and a session trashed by sync",
       [](KeptListing& t) {
         t.sync_rows({pulled("patients", "p16", R"({"id":"p16","nom":"Synchro","prenom":"Léa","updated_at":"2099-01-01 00:00:00"})"),
                      pulled("sessions", "s30",
                             R"({"id":"s30","patient_id":"p10","deleted_at":"2024-09-09 09:00:00","updated_at":"2099-01-01 00:00:00"})")});
       }},
      {"a session deleted by a sync tombstone",
       [](KeptListing& t) { t.sync_rows({pulled("tombstones", "sessions/s31", "{}")}); }},
      {"a photo from sync", [](KeptListing& t) {
         t.sync_rows({pulled("photos", "syncphoto",
                             R"({"id":"syncphoto","session_id":"s32","created_at":"2034-01-01 00:00:00",)"
                             R"("original_filename":"a.jpg","updated_at":"2099-01-01 00:00:00"})")});
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const auto before = specialty_listing_counters();
    change.run(*this);
    expect_same(change.name);
    const auto after = specialty_listing_counters();
    EXPECT_EQ(after.whole_reads, before.whole_reads) << change.name << ": read whole";
    if (change.name != "a transaction rolled back") {
      // Exactly one, although `expect_same` asks six times: the first call brings the listing up
      // to date and the other five, for other specialties, are answered from it.
      EXPECT_EQ(after.partial_reads, before.partial_reads + 1) << change.name;
    }
    // Asked again with nothing changed: the same answer, nothing read.
    EXPECT_EQ(kept(std::nullopt), whole(std::nullopt));
    EXPECT_EQ(specialty_listing_counters().partial_reads, after.partial_reads);
  }
}

TEST_F(KeptListing, NotesThatCannotSayWhatChangedGiveAWholeRead) {
  auto whole_reads = [] { return specialty_listing_counters().whole_reads; };
  // Notes pruned away after a change.
  auto before = whole_reads();
  exec(db(), "UPDATE sessions SET specialty_id = 'paro' WHERE id = 's40'");
  // DELETE empties the table but leaves its AUTOINCREMENT counter in `sqlite_sequence`, so later
  // notes go on from the old number.
  exec(db(), "DELETE FROM specialty_listing_notes");
  expect_same("notes pruned");
  EXPECT_EQ(whole_reads(), before + 1);

  // The numbering gone back (the table emptied and its counter reset):
  // the notes after it are below the last one read.
  before = whole_reads();
  exec(db(), "DELETE FROM specialty_listing_notes");
  // With the counter at 0 and the table empty, the next note is numbered 1 again. A listing that
  // looked only for numbers above its last one would miss the change to p17.
  exec(db(), "UPDATE sqlite_sequence SET seq = 0 WHERE name = 'specialty_listing_notes'");
  exec(db(), "UPDATE patients SET nom = 'Après' WHERE id = 'p17'");
  expect_same("numbering gone back");
  EXPECT_EQ(whole_reads(), before + 1);

  // A missing note in the middle.
  before = whole_reads();
  exec(db(), "UPDATE sessions SET title = 'a' WHERE id = 's41'");
  exec(db(), "UPDATE sessions SET title = 'b' WHERE id = 's42'");
  exec(db(), "UPDATE sessions SET title = 'c' WHERE id = 's43'");
  // Leaves a gap between the notes of s41 and s43. Reading only the two that remain would leave
  // the change to s42 out of the kept answer.
  exec(db(), "DELETE FROM specialty_listing_notes WHERE key = 's42'");
  expect_same("a note missing in the middle");
  EXPECT_EQ(whole_reads(), before + 1);

  // More notes than the table keeps (its trigger prunes the oldest).
  before = whole_reads();
  exec(db(), "BEGIN");
  // The table holds at most 6,000 notes, so with one per photo at least 500 are pruned before a
  // listing is asked for, and the kept one can no longer be caught up from what is left.
  for (int i = 0; i < 6500; ++i) add_photo(fmt::format("bulk{}", i), "s44", "2035-01-01 00:00:00");
  exec(db(), "COMMIT");
  EXPECT_LE(query_int(db(), "SELECT COUNT(*) FROM specialty_listing_notes"), 6000);
  expect_same("notes pruned by their trigger");
  EXPECT_EQ(whole_reads(), before + 1);

  // Inside an open transaction the listing reads for that call alone: the
  // change it sees is gone again after the rollback.
  exec(db(), "BEGIN");
  // s48 starts as ortho (48 % 4 = 0). Were the answer given inside the transaction kept, s48 would
  // stay under implanto after the rollback, with no note left to correct it.
  exec(db(), "UPDATE sessions SET specialty_id = 'implanto' WHERE id = 's48'");
  bool seen = false;
  for (const auto& e : kept("implanto")) seen = seen || e["id"] == "s48";
  EXPECT_TRUE(seen);
  exec(db(), "ROLLBACK");
  expect_same("after a rolled back transaction");
  for (const auto& e : kept("implanto")) EXPECT_NE(e["id"], "s48");
}

TEST_F(KeptListing, TheCatalogOpenedAgainIsReadWhole) {
  const auto before = specialty_listing_counters();
  // Copied while the catalog is open, as it is needed to open the same file again after the close.
  auto config = catalog().config();
  close_catalog();
  EXPECT_EQ(err("list_sessions_by_specialty"), "Catalogue non ouvert");
  auto opened = CatalogManager::open(config);
  ASSERT_TRUE(opened) << opened.error();
  **state_->catalog.lock() = std::move(*opened);
  exec(db(), "UPDATE sessions SET title = 'rouvert' WHERE id = 's46'");
  // The title was changed before the first call on the new connection, so the one whole read
  // already includes it.
  expect_same("opened again");
  // A new connection: read whole once, then followed again.
  EXPECT_EQ(specialty_listing_counters().whole_reads, before.whole_reads + 1);
  exec(db(), "UPDATE sessions SET title = 'suivi' WHERE id = 's46'");
  expect_same("followed again");
  EXPECT_EQ(specialty_listing_counters().whole_reads, before.whole_reads + 1);
}

// A catalog of many sessions has its listing read right after it opens,
// once the catalog state holds it: the first call reads nothing whole.
TEST_F(KeptListing, AManySessionsCatalogIsReadRightAfterItOpens) {
  exec(db(), "BEGIN");
  // Brings the catalog to 5,400 sessions. The 400 of the fixture alone do not trigger the read at
  // opening, as the test before this one shows by its whole read on the first call.
  for (int s = 0; s < 5000; ++s)
    add_session("many" + std::to_string(s), "p" + std::to_string(s % 40), std::nullopt, kSpecs[s % 4],
                fmt::format("2023-{:02d}-{:02d} 08:00:00", 1 + s % 12, 1 + s % 28));
  exec(db(), "COMMIT");
  auto config = catalog().config();
  close_catalog();
  // Taken before the open, because the read at opening may start as soon as the catalog is in
  // place.
  const auto before = specialty_listing_counters();
  auto opened = CatalogManager::open(config);
  ASSERT_TRUE(opened) << opened.error();
  **state_->catalog.lock() = std::move(*opened);
  // A change made while the listing is read (on a connection of its own):
  // before or after its moment, the listing that is kept follows it.
  exec(db(), "UPDATE sessions SET specialty_id = 'endo', title = 'pendant la lecture' WHERE id = 'many7'");
  specialty_listing_wait_idle();  // the connection is the test's again
  const auto after = specialty_listing_counters();
  // The read at opening has a counter of its own, which lets the last check show that no call
  // needed a whole read afterwards.
  EXPECT_EQ(after.opening_reads, before.opening_reads + 1);
  expect_same("opened with many sessions");
  EXPECT_EQ(specialty_listing_counters().whole_reads, before.whole_reads);
}

// Writes by another connection and by commands on other threads while the
// listing is asked again and again: every answer is a whole array and the
// last one equals a whole read.
TEST_F(KeptListing, ChangesDuringListingsLeaveItExact) {
  // From the start of the first thread to the last join, use EXPECT and not ASSERT in this
  // function: returning early would destroy a joinable std::thread, which ends the program.
  std::atomic<bool> done{false};
  const std::string path = catalog().config().db_path.string();
  std::thread writer([&] {
    sqlite3* other = nullptr;
    if (sqlite3_open(path.c_str(), &other) != SQLITE_OK) return;
    sqlite3_busy_timeout(other, 10000);
    for (int i = 0; i < 150; ++i) {
      const std::string sql = fmt::format(
          "UPDATE sessions SET specialty_id = '{}' WHERE id = 's{}';"
          "INSERT INTO photos (id, session_id, created_at, original_filename) VALUES ('w{}', 's{}', '2036-01-01', 'w.jpg');"
          "UPDATE patients SET prenom = 'W{}' WHERE id = 'p{}';",
          kSpecs[i % 4], (i * 11) % 400, i, (i * 5) % 400, i, i % 40);
      // The result is ignored, as a statement may lose its wait for the lock; the test judges the
      // listing, not how many writes got through.
      sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(other);
  });
  std::thread commands([&] {
    // Moves sessions among specialties while the other thread does the same, and trashes ten of
    // them, s100 to s190 in steps of ten. Outcomes are dropped because a command may meet a
    // session already trashed.
    for (int i = 0; i < 100; ++i) {
      (void)call("session_set_specialty",
                 {{"params", {{"sessionId", "s" + std::to_string((i * 3) % 400)}, {"specialtyId", kSpecs[(i + 1) % 4]}}}});
      if (i % 10 == 0) (void)call("session_delete", {{"sessionId", "s" + std::to_string(100 + i)}});
    }
  });
  std::thread reader([&] {
    while (!done) {
      auto a = call("list_sessions_by_specialty", json{{"specialtyId", kSpecs[1]}});
      EXPECT_TRUE(a.ok && a.value.is_array()) << a.error;
    }
  });
  for (int i = 0; i < 60; ++i) {
    auto a = call("list_sessions_by_specialty");
    EXPECT_TRUE(a.ok && a.value.is_array()) << a.error;
  }
  writer.join();
  commands.join();
  // Set after both writers are joined, so the reader keeps asking for as long as anything is being
  // written.
  done = true;
  reader.join();
  // Runs with the other threads finished, so the kept answer and the whole read see the same
  // catalog. A change missed during the overlap would still show here.
  expect_same("after the concurrent changes");
}

}  // namespace
}  // namespace ostrel::catalog::testing
