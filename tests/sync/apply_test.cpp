// Merging pulled rows into a real catalog: order, keep-local rule, unknown
// tables and columns, parking and retries, deletions and their files, and a
// round trip between two workstations.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "history/edit_journal.h"
#include "sync/sync_fixture.h"

namespace ostrel::sync::testing {
namespace {

namespace fs = std::filesystem;

const ApplyOptions kB{"MACHINE-B"};

ApplyReport apply_ok(Workstation& w, const std::vector<PulledRow>& rows, std::uint32_t edge = 0) {
  auto r = apply_rows(w.state(), rows, edge, kB);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : ApplyReport{};
}

std::string patient(std::string_view id, std::string_view updated_at, std::string_view nom = "Durand") {
  return fmt::format(R"({{"id":"{}","nom":"{}","prenom":"Léa","updated_at":"{}"}})", id, nom, updated_at);
}
std::string session(std::string_view id, std::string_view patient_id, std::string_view updated_at) {
  return fmt::format(R"({{"id":"{}","patient_id":"{}","updated_at":"{}"}})", id, patient_id, updated_at);
}
std::string photo(std::string_view id, std::string_view session_id, std::string_view updated_at, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","session_id":"{}","updated_at":"{}"{}}})", id, session_id, updated_at, extra);
}

std::vector<std::string> ids(const Collected& c) {
  std::vector<std::string> out;
  for (const auto& r : c.rows) out.push_back(r.table_name + ":" + r.record_id);
  return out;
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SyncApply, Ranks) {
  EXPECT_EQ(apply_rank("tombstones"), 0);
  EXPECT_EQ(apply_rank("classes"), 1);
  EXPECT_EQ(apply_rank("cabinet_settings"), 8);
  EXPECT_EQ(apply_rank("sessions"), 10);
  EXPECT_EQ(apply_rank("photos"), 11);
  EXPECT_EQ(apply_rank("photo_edit_events"), 12);
  EXPECT_EQ(apply_rank("Photos"), 13);
  for (auto t : replicated_tables()) {
    EXPECT_GE(apply_rank(t), 1);
    EXPECT_LE(apply_rank(t), 12);
  }
}

TEST(SyncApply, ParentsFirstThenParkingAndRetry) {
  Workstation w;
  catalog::testing::LogCapture logs;
  // Server order puts the photo first; ranks put the patient and session first.
  auto r = apply_ok(w, {pulled("photos", "F1", "2020-01-01 10:00:00", photo("F1", "S1", "2020-01-01 10:00:00"), 1),
                        pulled("sessions", "S1", "2020-01-01 10:00:00", session("S1", "P1", "2020-01-01 10:00:00"), 2),
                        pulled("patients", "P1", "2020-01-01 10:00:00", patient("P1", "2020-01-01 10:00:00"), 3)});
  EXPECT_EQ(r.applied, 3u);
  EXPECT_EQ(r.pending, 0u);
  // The pulled clock is kept by the upsert.
  EXPECT_EQ(query_text(w.db(), "SELECT updated_at FROM photos WHERE id = 'F1'"), "2020-01-01 10:00:00");

  // A photo whose session comes later is parked, twice (the older copy does
  // not replace the newer), and applied by the retry of a later call.
  r = apply_ok(w, {pulled("photos", "F2", "2020-01-01 11:00:00", photo("F2", "S2", "2020-01-01 11:00:00"), 4)});
  EXPECT_EQ(r.pending, 1u);
  EXPECT_TRUE(logs.contains("[Sync] ligne photos/F2 en attente (refusée : FOREIGN KEY constraint failed)"));
  EXPECT_TRUE(logs.contains("[Sync] 1 ligne(s) en attente"));
  auto lines = describe_pending(w.db());
  ASSERT_EQ(lines.size(), 1u);
  // Parked, then retried once by the same call.
  EXPECT_TRUE(lines[0].starts_with("photos/F2 : parent sessions/S2 absent ; 2 essai(s) depuis ")) << lines[0];
  r = apply_ok(w, {pulled("photos", "F2", "2020-01-01 09:00:00", photo("F2", "S2", "2020-01-01 09:00:00"), 5)});
  EXPECT_EQ(query_int(w.db(), "SELECT attempts FROM sync_pending_rows"), 4);  // refused twice, retried twice
  EXPECT_EQ(query_text(w.db(), "SELECT row_updated_at FROM sync_pending_rows"), "2020-01-01 11:00:00");
  EXPECT_EQ(query_int(w.db(), "SELECT server_seq FROM sync_pending_rows"), 4);

  r = apply_ok(w, {pulled("sessions", "S2", "2020-01-01 10:00:00", session("S2", "P1", "2020-01-01 10:00:00"), 6)});
  EXPECT_EQ(r.applied, 2u);  // the session, and the parked photo
  EXPECT_EQ(r.pending, 0u);
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM sync_pending_rows"), 0);
  EXPECT_EQ(query_text(w.db(), "SELECT updated_at FROM photos WHERE id = 'F2'"), "2020-01-01 11:00:00");
  EXPECT_TRUE(logs.contains("[Sync] ligne photos/F2 rattrapée"));
  EXPECT_TRUE(logs.contains("[Sync] plus aucune ligne en attente"));
}

TEST(SyncApply, KeepLocalUnknownTablesAndColumns) {
  Workstation w;
  catalog::testing::LogCapture logs;
  w.add_patient("P1", "2020-01-01 10:00:00");
  struct Case {
    PulledRow row;
    bool applied;
  };
  const Case cases[] = {
      {pulled("patients", "P1", "2020-01-01 10:00:00", patient("P1", "2020-01-01 10:00:00", "Egal")), false},
      {pulled("patients", "P1", "2020-01-01 09:59:59", patient("P1", "2020-01-01 09:59:59", "Ancien")), false},
      {pulled("patients", "P1", "2020-01-01 10:00:00.5", patient("P1", "2020-01-01 10:00:00.5", "Nouveau")), true},
      {pulled("unknown_table", "X", "2030", "{}"), false},
      {pulled("Patients", "P1", "2030", patient("P1", "2030", "Casse")), false},
      {pulled("patients", "P3", "2020",
              R"({"id":"P3","nom":"N","prenom":"P","updated_at":"2020","futur":1,"open_count":99,"profil_picture":"/etc/passwd"})"),
       true},
      {pulled("patients", "P4", "2020", R"({"id":"P4","nom":"N","prenom":"P","updated_at":"2020","futur":2})"), true},
      {pulled("export_recipes", "R1", "2020", R"({"id":"R1","name":"b","is_builtin":1,"updated_at":"2020"})"), false},
      {pulled("export_recipes", "R2", "2020", R"({"id":"R2","name":"b","is_builtin":0,"updated_at":"2020"})"), true},
      {pulled("export_templates", "T1", "2020", R"({"id":"T1","name":"t","category":"c","is_builtin":true,"updated_at":"2020"})"), true},
  };
  for (const auto& c : cases) {
    auto r = apply_ok(w, {c.row});
    EXPECT_EQ(r.applied, c.applied ? 1u : 0u) << c.row.table_name << "/" << c.row.record_id << " " << c.row.payload_json;
    EXPECT_EQ(r.kept_local, c.applied ? 0u : 1u) << c.row.payload_json;
    EXPECT_EQ(r.pending, 0u);
  }
  EXPECT_EQ(query_text(w.db(), "SELECT nom FROM patients WHERE id = 'P1'"), "Nouveau");
  // Unknown columns are dropped and reported once per call; local-only ones never come in.
  EXPECT_EQ(logs.count("[Sync] patients.futur : colonne inconnue de ce poste"), 2u);
  EXPECT_EQ(query_int(w.db(), "SELECT open_count FROM patients WHERE id = 'P3'"), 0);
  EXPECT_EQ(query_text_or_null(w.db(), "SELECT profil_picture FROM patients WHERE id = 'P3'"), "<null>");
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM export_recipes WHERE id = 'R1'"), 0);
}

TEST(SyncApply, RefusedPayloadsAreParked) {
  Workstation w;
  const PulledRow rows[] = {
      pulled("classes", "C1", "2020", "not json", 1),
      pulled("classes", "C2", "2020", "[1]", 2),
      pulled("classes", "C3", "2020", R"({"label":"sans id","updated_at":"2020"})", 3),
      pulled("photo_edit_events", "E1", "2020",
             R"({"photo_id":"F","created_at":"2020","device_id":"D","kind":"bogus","updated_at":"2020"})", 4),
  };
  auto r = apply_ok(w, std::vector<PulledRow>(std::begin(rows), std::end(rows)));
  EXPECT_EQ(r.pending, 4u);
  EXPECT_TRUE(query_text(w.db(), "SELECT last_error FROM sync_pending_rows WHERE record_id = 'C1'")
                  .starts_with("charge utile illisible : "));
  EXPECT_EQ(query_text(w.db(), "SELECT last_error FROM sync_pending_rows WHERE record_id = 'C3'"), "ligne sans identifiant");
  EXPECT_EQ(describe_pending(w.db()).size(), 4u);
  // A tombstone of a parked row ends its parking.
  r = apply_ok(w, {pulled("tombstones", "classes/C1", "2021", "{}")});
  EXPECT_EQ(r.pending, 3u);
}

TEST(SyncApply, JournalEvents) {
  Workstation w;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1");
  auto event = [](std::string_view id, std::string_view created, std::string_view kind, std::string_view origin,
                  std::string_view extra = "") {
    return pulled("photo_edit_events", id, created,
                  fmt::format(R"({{"id":"{}","photo_id":"F1","created_at":"{}","device_id":"{}","kind":"{}"{}}})", id,
                              created, origin, kind, extra),
                  1, origin);
  };
  auto r = apply_ok(w, {event("E1", "2020-01-01 10:00:00.000", "edit", "MACHINE-A",
                              R"(,"edit_type":"adjustment","parameter_path":"exposure","parameter_value":"0.5")"),
                        event("E2", "2020-01-01 10:00:01.000", "edit", "MACHINE-B"),
                        pulled("photo_edit_events", "E3", "2020", R"({"photo_id":"F1","device_id":"A","created_at":"x"})")});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(r.kept_local, 2u);  // this workstation's own event; an event without kind
  EXPECT_EQ(r.edited_photo_ids, std::vector<std::string>{"F1"});
  EXPECT_EQ(query_text(w.db(), "SELECT parameter_value FROM photo_adjustments_history WHERE photo_id = 'F1'"), "0.5");
  EXPECT_EQ(query_int(w.db(), "SELECT current_sequence FROM photos WHERE id = 'F1'"), 0);
  // Already there: not applied, nothing re-materialised.
  r = apply_ok(w, {event("E1", "2020-01-01 10:00:00.000", "edit", "MACHINE-A")});
  EXPECT_EQ(r.kept_local, 1u);
  EXPECT_TRUE(r.edited_photo_ids.empty());
}

TEST(SyncApply, DeletionsRemoveOnlyTheirOwnFiles) {
  Workstation w;
  catalog::testing::LogCapture logs;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1");
  w.add_photo("F2", "S1");
  w.add_photo("F3", "S1");
  const fs::path s1 = w.media() / "patients/P1/sessions/S1";
  for (auto f : {"raw/a.cr2", "proxy/a.jpg", "thumbs/a.jpg", "raw/b.cr2", "proxy/b.jpg"}) touch(s1 / f);
  exec(w.db(), "UPDATE photos SET raw_path = 'media/patients/P1/sessions/S1/raw/a.cr2', "
               "proxy_path = 'media/patients/P1/sessions/S1/proxy/a.jpg', thumb_path = 'media/patients/P1/sessions/S1/thumbs/a.jpg' "
               "WHERE id IN ('F1', 'F2')");
  const fs::path outside = w.root().parent_path() / "outside.jpg";
  touch(outside);
  const fs::path ghost = w.media() / "patients/GHOST";
  touch(ghost / "keep.txt");
  const fs::path victim = w.root().parent_path() / "victim";
  touch(victim / "keep.txt");
  exec(w.db(), fmt::format("UPDATE photos SET raw_path = '{}', proxy_path = '../outside.jpg' WHERE id = 'F3'",
                           (victim / "keep.txt").string()));

  auto r = apply_ok(w, {pulled("tombstones", "photos/F1", "2021-01-01 00:00:00", "{}", 1),
                        pulled("tombstones", "photos/F3", "2021-01-01 00:00:00", "{}", 2),
                        pulled("tombstones", "patients/../../victim", "2021-01-01 00:00:00", "{}", 3),
                        pulled("tombstones", "patients/GHOST", "2021-01-01 00:00:00", "{}", 4),
                        pulled("tombstones", "nowhere/X", "2021-01-01 00:00:00", "{}", 5),
                        pulled("tombstones", "no-slash", "2021-01-01 00:00:00", "{}", 6)});
  EXPECT_EQ(r.applied, 2u);
  EXPECT_EQ(r.kept_local, 4u);
  // F1's original is shared with F2: it stays; its proxy and thumbnail go.
  EXPECT_TRUE(fs::exists(s1 / "raw/a.cr2"));
  EXPECT_FALSE(fs::exists(s1 / "proxy/a.jpg"));
  EXPECT_FALSE(fs::exists(s1 / "thumbs/a.jpg"));
  EXPECT_TRUE(logs.contains("[Sync] RAW conservé (partagé par 1 autre(s) photo(s)) : media/patients/P1/sessions/S1/raw/a.cr2"));
  // Nothing outside the catalog, nothing of a patient this catalog does not hold.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_TRUE(fs::exists(ghost / "keep.txt"));
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'patients' AND record_id = 'GHOST'"), 1);
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM sync_tombstones WHERE record_id LIKE '%victim%'"), 0);
  EXPECT_EQ(query_text(w.db(), "SELECT deleted_at FROM sync_tombstones WHERE record_id = 'F1'"), "2021-01-01 00:00:00");
  // A later copy of a deleted row is not taken.
  r = apply_ok(w, {pulled("photos", "F1", "2030", photo("F1", "S1", "2030"))});
  EXPECT_EQ(r.kept_local, 1u);

  // Deleting the patient removes its folder, after the commit.
  r = apply_ok(w, {pulled("tombstones", "patients/P1", "2021-01-01 00:00:01", "{}")});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_FALSE(fs::exists(w.media() / "patients/P1"));
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM photos"), 0);
}

TEST(SyncApply, IncomingPathsAndSentMarks) {
  Workstation w;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1", "2020-01-01 10:00:00");
  exec(w.db(), "UPDATE photos SET proxy_path = 'p.jpg', width = 100, height = 50, raw_path = 'r.cr2', "
               "pvs_sent = '{\"dx\":{\"section\":\"dx\",\"patid\":\"1\",\"at\":\"2020\",\"mode\":\"push\",\"stamp\":\"s\"}}', "
               "updated_at = '2020-01-01 10:00:01' WHERE id = 'F1'");
  // Newer row: columns replaced except the local dimensions and paths.
  auto r = apply_ok(w, {pulled("photos", "F1", "2020-01-02", photo("F1", "S1", "2020-01-02",
                                                                      R"(,"width":9,"height":9,"rating":4,"raw_path":"/etc/shadow","proxy_path":"/x")"))});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(query_int(w.db(), "SELECT width FROM photos WHERE id = 'F1'"), 100);
  EXPECT_EQ(query_int(w.db(), "SELECT rating FROM photos WHERE id = 'F1'"), 4);
  EXPECT_EQ(query_text(w.db(), "SELECT raw_path FROM photos WHERE id = 'F1'"), "r.cr2");
  EXPECT_EQ(query_text(w.db(), "SELECT proxy_path FROM photos WHERE id = 'F1'"), "p.jpg");
  // Older row: kept local, but its sent marks are merged in.
  r = apply_ok(w, {pulled("photos", "F1", "2020-01-01",
                          photo("F1", "S1", "2020-01-01",
                                R"(,"pvs_sent":"{\"vx\":{\"section\":\"vx\",\"patid\":\"2\",\"at\":\"2021\",\"mode\":\"push\",\"stamp\":\"t\"}}")"))});
  EXPECT_EQ(r.kept_local, 1u);
  auto marks = query_text(w.db(), "SELECT pvs_sent FROM photos WHERE id = 'F1'");
  EXPECT_NE(marks.find("\"dx\""), std::string::npos);
  EXPECT_NE(marks.find("\"vx\""), std::string::npos);
}

TEST(SyncApply, DuplicateLabelsAndSpecialitiesAreFolded) {
  Workstation w;
  catalog::testing::LogCapture logs;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1");
  exec(w.db(), "INSERT INTO custom_labels (id, label_text) VALUES ('L2', 'Face'), ('L1', 'Face'), ('L3', 'face'), ('L4', 'Profil')");
  exec(w.db(), "INSERT INTO custom_labels (id, label_text, deleted_at) VALUES ('L0', 'Profil', '2020')");
  exec(w.db(), "UPDATE photos SET label_id = 'L2' WHERE id = 'F1'");
  exec(w.db(), "INSERT INTO specialities (id, label, color, is_archived) VALUES ('SB', 'Orthodontie', '#1', 1), "
               "('SA', 'orthodontie ', '#2', 1), ('SC', 'Orthodontíe', '#3', 0), ('SD', 'Paro', '#4', 1)");
  exec(w.db(), "UPDATE sessions SET specialty_id = 'SC' WHERE id = 'S1'");
  auto r = apply_ok(w, {});
  EXPECT_EQ(r.applied, 0u);
  EXPECT_EQ(query_text(w.db(), "SELECT label_id FROM photos WHERE id = 'F1'"), "L1");
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM custom_labels WHERE deleted_at IS NULL"), 3);
  EXPECT_TRUE(logs.contains("[Sync] 1 libellé(s) en double rattaché(s) au libellé conservé"));
  EXPECT_EQ(query_text(w.db(), "SELECT specialty_id FROM sessions WHERE id = 'S1'"), "SA");
  EXPECT_EQ(query_int(w.db(), "SELECT is_archived FROM specialities WHERE id = 'SA'"), 0);
  EXPECT_EQ(query_int(w.db(), "SELECT COUNT(*) FROM specialities WHERE deleted_at IS NULL"), 2);
  EXPECT_TRUE(logs.contains("[Sync] 2 spécialité(s) en double rattachée(s) à la spécialité conservée"));
}

// A row in step with the office server (pulled and applied, or pushed and
// answered) is no newer than that exchange while what it holds is the same,
// and is not pushed back; a real change, an older version, or a row of a
// case package is arbitrated and collected as before.
TEST(SyncApply, RowsInStepWithTheServer) {
  constexpr std::string_view kT0 = "2020-01-01 10:00:00", kT1 = "2020-01-01 10:05:00", kT2 = "2020-01-01 10:10:00";
  struct Case {
    std::string name;
    std::string origin;                // of the first version pulled
    std::string local;                 // what B does before the next version comes
    std::string next_at;               // the next version's date
    std::string nom_after;             // the patient's name in the end
    std::vector<std::string> pushed;   // what B collects in the end
  };
  const Case cases[] = {
      {"un passage daté à la main", "POSTE-A",
       "UPDATE patients SET open_count = 3, updated_at = datetime('now') WHERE id = 'P1'", std::string(kT1), "Martin",
       {}},
      {"une colonne locale, sans date", "POSTE-A", "UPDATE patients SET profil_picture = 'a.jpg' WHERE id = 'P1'",
       std::string(kT1), "Martin", {}},
      {"une vraie modification ensuite", "POSTE-A",
       "UPDATE patients SET prenom = 'Zoé', updated_at = '2020-01-01 10:07:00' WHERE id = 'P1'", std::string(kT1),
       "Durand", {"patients:P1"}},
      {"une version plus ancienne", "POSTE-A", "UPDATE patients SET open_count = 3 WHERE id = 'P1'",
       "2019-12-31 23:00:00", "Durand", {}},
      // The version a package brought, which no one here changed, gives way
      // to the server's whatever its date.
      {"un envoi reçu", std::string(kPackageOrigin) + "cas1",
       "UPDATE patients SET open_count = 3, updated_at = datetime('now') WHERE id = 'P1'", std::string(kT1), "Martin",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workstation w;
    apply_ok(w, {pulled("patients", "P1", kT0, patient("P1", kT0), 1, c.origin)});
    exec(w.db(), c.local);
    auto r = apply_ok(w, {pulled("patients", "P1", c.next_at, patient("P1", c.next_at, "Martin"), 2)});
    EXPECT_EQ(r.applied + r.kept_local, 1u);
    EXPECT_EQ(query_text(w.db(), "SELECT nom FROM patients WHERE id = 'P1'"), c.nom_after);
    auto collected = collect_changes(w.state());
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(ids(*collected), c.pushed);
  }

  // A row pushed and answered is in step as pushed: a later version from
  // elsewhere wins over a date moved here since, as over the pushed one.
  Workstation w;
  w.add_patient("P2", kT0);
  auto pushed = collect_changes(w.state());
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(commit_push(w.state(), "fp", *pushed));
  EXPECT_EQ(query_text(w.db(), "SELECT updated_at FROM sync_row_exchanged WHERE record_id = 'P2'"), kT0);
  exec(w.db(), "UPDATE patients SET last_opened_at = datetime('now'), updated_at = datetime('now') WHERE id = 'P2'");
  apply_ok(w, {pulled("patients", "P2", kT2, patient("P2", kT2, "Martin"), 3)});
  EXPECT_EQ(query_text(w.db(), "SELECT nom FROM patients WHERE id = 'P2'"), "Martin");
  EXPECT_TRUE(collect_changes(w.state())->rows.empty());

  // An older version still parked is retried after the newer one came: it
  // finds the row in step with a later exchange and leaves it as it is.
  Workstation v;
  auto parked = apply_ok(v, {pulled("sessions", "S1", kT1, session("S1", "P9", kT1), 1)});
  EXPECT_EQ(parked.pending, 1u);
  apply_ok(v, {pulled("patients", "P9", kT0, patient("P9", kT0), 2),
               pulled("sessions", "S1", kT2, R"({"id":"S1","patient_id":"P9","title":"Suivi","updated_at":")" +
                                                 std::string(kT2) + "\"}",
                      3)});
  EXPECT_EQ(query_text(v.db(), "SELECT title || ' ' || updated_at FROM sessions WHERE id = 'S1'"),
            "Suivi " + std::string(kT2));
}

// The version a colleague pushed in the very second of this workstation's
// push wins at the server (it came first); pulled here, it replaces the
// pushed one and keeps that date: the stamp trigger, which saw the date
// left as it was, must not date it now, or it would travel back as a newer
// change and beat the colleague's next edit.
TEST(SyncApply, ARowPulledWithTheLocalDateKeepsIt) {
  constexpr std::string_view kT = "2020-01-01 10:00:00";
  Workstation w;
  w.add_patient("P1", kT);
  auto pushed = collect_changes(w.state());
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(commit_push(w.state(), "fp", *pushed));
  auto r = apply_ok(w, {pulled("patients", "P1", kT, patient("P1", kT, "Martin"), 2)});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(query_text(w.db(), "SELECT nom || ' ' || updated_at FROM patients WHERE id = 'P1'"),
            "Martin " + std::string(kT));
  auto again = collect_changes(w.state(), CollectFrom{pushed->position});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->rows.empty());

  // An edit made here in that same second, not pushed yet: the server would
  // take no push at the date of its version, so the edit stays and goes
  // dated one second after it.
  w.add_patient("P2", kT);
  apply_ok(w, {pulled("patients", "P2", kT, patient("P2", kT, "Martin"), 3)});
  EXPECT_EQ(query_text(w.db(), "SELECT nom FROM patients WHERE id = 'P2'"), "Durand");
  auto redated = collect_changes(w.state(), CollectFrom{again->position});
  ASSERT_TRUE(redated);
  ASSERT_EQ(ids(*redated), std::vector<std::string>{"patients:P2"});
  EXPECT_EQ(redated->rows[0].row_updated_at, "2020-01-01 10:00:01");
}

// A colleague's later version of a photo that comes without the content
// hash known here, and changes nothing else: the hash stays, and goes to
// the server with the photo's next push.
TEST(SyncApply, AHashKnownHereGoesBackWithAVersionThatCameWithoutIt) {
  Workstation w;
  w.add_patient("P1");
  w.add_session("S1", "P1");
  w.add_photo("F1", "S1", "2020-01-01 10:00:00");
  exec(w.db(), "UPDATE photos SET raw_content_hash = 'feed' WHERE id = 'F1'");
  auto pushed = collect_changes(w.state());
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(commit_push(w.state(), "fp", *pushed));
  auto r = apply_ok(w, {pulled("photos", "F1", "2020-01-01 10:05:00", photo("F1", "S1", "2020-01-01 10:05:00", R"(,"raw_content_hash":null)"), 4)});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(query_text(w.db(), "SELECT raw_content_hash || ' ' || updated_at FROM photos WHERE id = 'F1'"),
            "feed 2020-01-01 10:05:00");
  auto again = collect_changes(w.state(), CollectFrom{pushed->position});
  ASSERT_TRUE(again);
  ASSERT_EQ(ids(*again), std::vector<std::string>{"photos:F1"});
  EXPECT_EQ(again->rows[0].media_hash, "feed");
  EXPECT_EQ(again->rows[0].row_updated_at, "2020-01-01 10:05:01");
}

// What workstation A pushes, workstation B merges; a deletion follows.
TEST(SyncRoundTrip, TwoWorkstations) {
  Workstation a, b;
  a.add_patient("P1", "2020-01-01 10:00:00");
  a.add_session("S1", "P1", "2020-01-01 10:00:00");
  a.add_photo("F1", "S1", "2020-01-01 10:00:00");
  exec(a.db(), "UPDATE photos SET raw_content_hash = 'feed', raw_path = 'media/x.cr2', original_width = 4000, "
               "original_height = 3000, updated_at = '2020-01-01 10:00:01' WHERE id = 'F1'");
  ASSERT_TRUE(edit_journal::record_event_at(a.db(), "F1", "2020-01-01 10:00:00.001", "edit", std::string("adjustment"),
                                            std::string("exposure"), std::string("0.5")));
  ASSERT_TRUE(edit_journal::record_event_at(a.db(), "F1", "2020-01-01 10:00:00.002", "edit", std::string("adjustment"),
                                            std::string("exposure"), std::string("0.7")));
  ASSERT_TRUE(edit_journal::record_event_at(a.db(), "F1", "2020-01-01 10:00:00.003", "undo", std::nullopt, std::nullopt,
                                            std::string("1")));

  auto pushed = collect_changes(a.state());
  ASSERT_TRUE(pushed) << pushed.error();
  // The server hands the rows on in its own order: newest first.
  auto page = as_pulled(pushed->rows, "MACHINE-A");
  std::reverse(page.begin(), page.end());
  auto r = apply_ok(b, page, 2000);
  EXPECT_EQ(r.pending, 0u);
  EXPECT_EQ(r.applied, pushed->rows.size());
  EXPECT_EQ(r.edited_photo_ids, std::vector<std::string>{"F1"});
  EXPECT_EQ(query_text(b.db(), "SELECT raw_content_hash FROM photos WHERE id = 'F1'"), "feed");
  EXPECT_EQ(query_text_or_null(b.db(), "SELECT raw_path FROM photos WHERE id = 'F1'"), "<null>");
  EXPECT_EQ(query_int(b.db(), "SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = 'F1'"), 2);
  EXPECT_EQ(query_int(b.db(), "SELECT current_sequence FROM photos WHERE id = 'F1'"), 0);
  // The merged rows carry A's content, and B holds them as exchanged with
  // the server: their versions are A's, and none of them goes back.
  for (const auto& d : pushed->digests)
    EXPECT_EQ(query_text(b.db(), fmt::format("SELECT digest || ' ' || updated_at FROM sync_row_exchanged WHERE "
                                             "table_name = '{}' AND record_id = '{}'",
                                             d.table_name, d.record_id)),
              d.digest + " " + d.updated_at)
        << d.table_name;
  auto back = collect_changes(b.state());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->rows.empty()) << back->rows.front().table_name;

  // A deletes the patient; B follows.
  exec(a.db(), "DELETE FROM patients WHERE id = 'P1'");
  auto deletions = collect_changes(a.state(), CollectFrom{pushed->position});
  ASSERT_TRUE(deletions);
  std::vector<PulledRow> tombs;
  for (const auto& row : as_pulled(deletions->rows, "MACHINE-A", 100))
    if (row.table_name == "tombstones") tombs.push_back(row);
  ASSERT_FALSE(tombs.empty());
  fs::create_directories(b.media() / "patients/P1/sessions/S1/raw");
  r = apply_ok(b, tombs);
  EXPECT_EQ(query_int(b.db(), "SELECT COUNT(*) FROM patients"), 0);
  EXPECT_EQ(query_int(b.db(), "SELECT COUNT(*) FROM photos"), 0);
  EXPECT_FALSE(fs::exists(b.media() / "patients/P1"));
}

}  // namespace
}  // namespace ostrel::sync::testing
