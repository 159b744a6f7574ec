// Specialties of sessions and the listing of sessions by specialty.
#include "sessions/specialties.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/database.h"
#include "catalog/name_folding.h"
#include "core/json.h"
#include "core/record_table.h"
#include "sessions/sessions_text.h"
#include "core/text.h"

namespace ostrel {

// Manages the specialties of a SQLite catalog and builds the listing of live sessions by
// specialty. Labels clash on their folded form, so creation first looks for an archived twin to
// revive and inserts a row only when there is none. The listing has two paths that yield the same
// entries: a short list of ids goes through one correlated statement, while the whole listing
// reads the tables separately, joins them in memory, sorts, then adds the counts. Both fill
// SpecialtySession records, whose JSON keys are declared below in byte order. Nothing here takes a
// lock; the connection passed in is the shared state.
template <>
struct RecordSpec<catalog::SpecialtySession> {
  using T = catalog::SpecialtySession;
  static constexpr std::string_view name = "SpecialtySession";
  static constexpr auto fields = std::make_tuple(
      field("capturedAt", &T::captured_at), field("createdAt", &T::created_at), field("id", &T::id),
      field("lastPhotoAt", &T::last_photo_at), field("patientDateNaissance", &T::patient_date_naissance),
      field("patientId", &T::patient_id), field("patientNom", &T::patient_nom),
      field("patientPrenom", &T::patient_prenom), field("photosCount", &T::photos_count),
      field("scenarioId", &T::scenario_id), field("sessionsCount", &T::sessions_count),
      field("specialtyId", &T::specialty_id), field("title", &T::title));
};

}  // namespace ostrel

namespace ostrel::catalog {

using nlohmann::json;

namespace {

// An archived specialty matched by folded label. Its stored spelling may differ from the one
// requested, which is why the row is found by id from here on.
struct Twin {
  std::string id;
  std::string label;
};

// The first archived specialty whose label folds like `folded`.
std::optional<Twin> archived_twin(Database& db, const std::string& folded) {
  // Folding is done in C++, so the statement cannot filter on the label and every archived row may
  // have to be folded and compared. Without an ORDER BY, the match is whichever row SQLite returns
  // first.
  auto stmt = db.prepare("SELECT id, label FROM specialities WHERE deleted_at IS NULL AND is_archived <> 0");
  if (!stmt) return std::nullopt;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) return std::nullopt;
    auto id = stmt->row().get<std::string>(0);
    auto label = stmt->row().get<std::string>(1);
    if (!id || !label) continue;
    if (fold_name(*label) == folded) return Twin{std::move(*id), std::move(*label)};
  }
}

// Reads the row again instead of echoing the request, because the insert writes only id, label,
// color and sort_order: the archived flag and both dates come from the table.
Result<json> read_back(Database& db, std::string_view id, bool revived) {
  auto fail_read = [](const std::string& e) { return fail("Spécialité créée mais lecture échouée: " + e); };
  auto stmt = db.prepare(
      "SELECT id, label, color, sort_order, is_archived, created_at, updated_at FROM specialities WHERE id = ?1");
  if (!stmt) return fail_read(stmt.error());
  if (auto b = stmt->bind_all(id); !b) return fail_read(b.error());
  auto has_row = stmt->step();
  if (!has_row) return fail_read(has_row.error());
  if (!*has_row) return fail_read(std::string(kNoRowsError));
  auto r = stmt->row();
  auto rid = r.get<std::string>(0);
  auto label = r.get<std::string>(1);
  auto color = r.get<std::string>(2);
  auto sort_order = r.get<std::int32_t>(3);
  auto archived = r.get<std::int64_t>(4);
  auto created = r.get<std::string>(5);
  auto updated = r.get<std::string>(6);
  // Picks the first unreadable column in select order. The pointers refer to the results held just
  // above, and this check has to stay ahead of the dereferences that build the record.
  for (const std::string* e : {rid ? nullptr : &rid.error(), label ? nullptr : &label.error(),
                               color ? nullptr : &color.error(), sort_order ? nullptr : &sort_order.error(),
                               archived ? nullptr : &archived.error(), created ? nullptr : &created.error(),
                               updated ? nullptr : &updated.error()})
    if (e) return fail_read(*e);
  return json{{"id", *rid},         {"label", *label},     {"color", *color},     {"sortOrder", *sort_order},
              {"isArchived", *archived != 0}, {"createdAt", *created}, {"updatedAt", *updated},
              {"patientCount", 0},  {"sessionCount", 0},   {"favoriteCount", 0},  {"revived", revived}};
}

}  // namespace

// Trims before testing for blank, so a label made of spaces is refused and "  Ortho " is kept as
// "Ortho". The other functions expect a label that has been through here.
Result<std::string> specialty_label(std::string_view raw) {
  std::string label(trim_white_space(raw));
  if (label.empty()) return fail(std::string(kSpecialtyBlankLabel));
  return label;
}

Status check_specialty_color(std::string_view color) {
  // Sizes are in bytes: "#12AB9F" has 7 and passes, "#FFF" has 4 and is refused. The size test
  // comes first so that color[0] is never read from an empty view.
  if (color.size() != 7 || color[0] != '#') return fail(std::string(kSpecialtyBadColor));
  return {};
}

// Compares folded labels one row at a time. Archived rows count as taken, rows with a deletion
// date do not. A rename passes its own id as `excluded_id`, so a specialty can change to a
// spelling that folds like its present one.
bool specialty_label_taken(Database& db, std::string_view label, std::optional<std::string_view> excluded_id) {
  const std::string folded = fold_name(label);
  auto stmt = db.prepare("SELECT id, label FROM specialities WHERE deleted_at IS NULL");
  if (!stmt) return false;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) return false;
    auto id = stmt->row().get<std::string>(0);
    auto other = stmt->row().get<std::string>(1);
    if (!id || !other) continue;
    if (excluded_id && *id == *excluded_id) continue;
    if (fold_name(*other) == folded) return true;
  }
}

Result<json> specialty_list(Database& db) {
  // The patient count is distinct: three sessions of one patient give patientCount 1 and
  // sessionCount 3. Specialties with the same sort_order fall back to their label, so the order
  // does not depend on how the rows are stored.
  auto stmt = db.prepare(
      "SELECT sp.id, sp.label, sp.color, sp.sort_order, sp.is_archived, sp.created_at, sp.updated_at, "
      "(SELECT COUNT(DISTINCT s.patient_id) FROM sessions s WHERE s.specialty_id = sp.id), "
      "(SELECT COUNT(*) FROM sessions s WHERE s.specialty_id = sp.id), "
      "(SELECT COUNT(*) FROM sessions s WHERE s.specialty_id = sp.id AND s.is_favorite = 1) "
      "FROM specialities sp WHERE sp.is_archived = 0 AND sp.deleted_at IS NULL "
      "ORDER BY sp.sort_order ASC, sp.label ASC");
  if (!stmt) return fail("Erreur préparation specialty_list: " + stmt.error());
  json list = json::array();
  for (;;) {
    // A failed step or an unreadable column fails the whole command; a shortened list is never
    // returned as if it were complete.
    OSTREL_TRY(bool has_row, stmt->step());
    if (!has_row) break;
    auto r = stmt->row();
    OSTREL_TRY(auto id, r.get<std::string>(0));
    OSTREL_TRY(auto label, r.get<std::string>(1));
    OSTREL_TRY(auto color, r.get<std::string>(2));
    OSTREL_TRY(auto sort_order, r.get<std::int32_t>(3));
    OSTREL_TRY(auto archived, r.get<std::int64_t>(4));
    OSTREL_TRY(auto created, r.get<std::string>(5));
    OSTREL_TRY(auto updated, r.get<std::string>(6));
    OSTREL_TRY(auto patients, r.get<std::int64_t>(7));
    OSTREL_TRY(auto sessions, r.get<std::int64_t>(8));
    OSTREL_TRY(auto favorites, r.get<std::int64_t>(9));
    list.push_back(json{{"id", id},
                        {"label", label},
                        {"color", color},
                        {"sortOrder", sort_order},
                        {"isArchived", archived != 0},
                        {"createdAt", created},
                        {"updatedAt", updated},
                        {"patientCount", patients},
                        {"sessionCount", sessions},
                        {"favoriteCount", favorites}});
  }
  return list;
}

// Two courses: with no archived twin a new row is inserted; with one, that row is brought back
// under its own id, label, colour and position, and the requested colour and position are not
// written.
Result<json> specialty_create(Database& db, const NewSpecialty& s) {
  const std::string folded = fold_name(s.label);
  std::optional<std::string> choice;
  // Any word other than these two counts as no choice, so the caller gets the question again
  // instead of an unintended restore.
  if (s.on_archived && (*s.on_archived == "restore" || *s.on_archived == "empty")) choice = s.on_archived;

  // The twin is looked for before the taken check, because specialty_label_taken also counts
  // archived rows and would refuse a label that can be revived.
  auto twin = archived_twin(db, folded);
  if (!twin) {
    if (specialty_label_taken(db, s.label, std::nullopt)) return fail(std::string(kSpecialtyTaken));
    std::int32_t position = 0;
    if (s.sort_order) {
      // A requested position wins. Otherwise the new row goes after the highest one, archived rows
      // included: a highest position of 4 gives 5, and an empty table gives -1 + 1 = 0. If the
      // query fails, the position stays 0.
      position = *s.sort_order;
    } else if (auto next = db.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM specialities");
               next) {
      position = static_cast<std::int32_t>(*next);
    }
    std::string id = "spec_" + session_text::uuid_simple();
    auto inserted = db.execute("INSERT INTO specialities (id, label, color, sort_order) VALUES (?1, ?2, ?3, ?4)", id,
                               s.label, s.color, position);
    if (!inserted) {
      // A uniqueness constraint hit by the insert is reported with the same text as the check
      // above, so the caller has one message to handle for a duplicate.
      if (inserted.error().find("UNIQUE") != std::string::npos) return fail(std::string(kSpecialtyTaken));
      return fail("Erreur création spécialité: " + inserted.error());
    }
    return read_back(db, id, false);
  }

  auto count = db.query_value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE specialty_id = ?1", twin->id);
  const std::int64_t carried = count ? *count : 0;
  // Nothing has been written at this point, so the question can be answered by calling again with
  // on_archived set. A twin carried by 3 sessions and no choice returns sessionCount 3; a twin
  // carried by none is restored without asking.
  if (carried > 0 && !choice) {
    auto label = db.query_value<std::string>("SELECT label FROM specialities WHERE id = ?1", twin->id);
    return json{{"needsChoice", true}, {"label", label ? *label : s.label}, {"sessionCount", carried}};
  }
  // Sessions are detached before the twin is made visible: if this update fails, the command ends
  // with the specialty still archived. With "restore" the step is skipped and the sessions keep
  // their specialty.
  if (choice && *choice == "empty") {
    auto detached = db.execute(
        "UPDATE sessions SET specialty_id = NULL WHERE specialty_id = ?1", twin->id);
    if (!detached) return fail("Erreur détachement des séances: " + detached.error());
  }
  auto restored = db.execute("UPDATE specialities SET is_archived = 0 WHERE id = ?1", twin->id);
  if (!restored) return fail("Erreur restauration spécialité: " + restored.error());
  return read_back(db, twin->id, true);
}

// The label must already be trimmed. The folded check comes first and leaves out the row itself; a
// uniqueness failure of the update then maps to the same message.
Status specialty_rename(Database& db, std::string_view id, std::string_view trimmed_label) {
  if (specialty_label_taken(db, trimmed_label, id)) return fail(std::string(kSpecialtyTaken));
  auto r = db.execute("UPDATE specialities SET label = ?1 WHERE id = ?2", trimmed_label, id);
  if (!r) {
    if (r.error().find("UNIQUE") != std::string::npos) return fail(std::string(kSpecialtyTaken));
    return fail("Erreur renommage spécialité: " + r.error());
  }
  return {};
}

Result<json> specialty_delete(Database& db, std::string_view id) {
  // The row is deleted only when no session is known to carry it; an
  // unreadable count fails the command and changes nothing.
  OSTREL_TRY(auto count, db.query_value<std::int32_t>("SELECT COUNT(*) FROM sessions WHERE specialty_id = ?1", id));
  // With 3 sessions the row is only flagged as archived and the answer is archived true,
  // sessionsAffected 3. The sessions keep their specialty_id, which is what lets specialty_create
  // offer to restore the row with them later.
  if (count > 0) {
    auto r = db.execute("UPDATE specialities SET is_archived = 1 WHERE id = ?1", id);
    if (!r) return fail("Erreur archivage spécialité: " + r.error());
    return json{{"archived", true}, {"sessionsAffected", count}};
  }
  auto r = db.execute("DELETE FROM specialities WHERE id = ?1", id);
  if (!r) return fail("Erreur suppression spécialité: " + r.error());
  return json{{"archived", false}, {"sessionsAffected", 0}};
}

namespace {

// The correlated form, for a short list of ids (the home search's page):
// each listed session is looked up by key and its counts by index.
constexpr std::string_view kListedSql =
    "SELECT s.id, s.title, s.captured_at, s.created_at, s.specialty_id, p.id, p.nom, p.prenom, p.date_naissance, "
    "(SELECT COUNT(*) FROM photos ph WHERE ph.session_id = s.id AND ph.deleted_at IS NULL), "
    "(SELECT COUNT(*) FROM sessions s2 WHERE s2.patient_id = s.patient_id AND s2.specialty_id = s.specialty_id "
    " AND s2.deleted_at IS NULL), "
    "(SELECT MAX(COALESCE(ph.captured_at_exif, ph.created_at)) FROM photos ph WHERE ph.session_id = s.id "
    " AND ph.deleted_at IS NULL), "
    "(SELECT sc.id FROM shooting_scenarios sc WHERE sc.id = s.scenario_id) "
    "FROM sessions s JOIN patients p ON p.id = s.patient_id "
    "WHERE s.id IN (SELECT value FROM json_each(?2)) "
    "AND s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
    "AND (?1 IS NULL OR s.specialty_id = ?1) "
    "ORDER BY s.created_at DESC, s.captured_at DESC, s.id";

// The whole listing reads each table once: the live patients, the live
// sessions with a specialty in the listing's order, and the live photos
// grouped by session (one walk of a covering index). A per-session
// sub-query would cost a few index searches for each of tens of thousands
// of sessions.
constexpr std::string_view kPatientsSql =
    "SELECT id, nom, prenom, date_naissance FROM patients WHERE deleted_at IS NULL";
// The sessions come in the table's order and are put in the listing's
// order here: SQLite's sort of 45,000 rows through a temporary B-tree cost
// more than the scan itself, and walking an index in that order costs one
// table look-up per row.
constexpr std::string_view kSessionsSql =
    "SELECT s.id, s.title, s.captured_at, s.created_at, s.specialty_id, s.patient_id, s.scenario_id "
    "FROM sessions s WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL "
    "AND (?1 IS NULL OR s.specialty_id = ?1)";
// The COALESCE expression and the deleted_at condition repeat those of
// idx_photos_live_session_last. SQLite uses an expression index or a partial index only when the
// query matches its terms, so change the two together.
constexpr std::string_view kPhotosSql =
    "SELECT session_id, COUNT(*), MAX(COALESCE(captured_at_exif, created_at)) FROM photos "
    "WHERE deleted_at IS NULL GROUP BY session_id";
// An aggregate without GROUP BY yields one row even when nothing matches: a session without live
// photos reads as count 0 and a null date.
constexpr std::string_view kSessionPhotosSql =
    "SELECT COUNT(*), MAX(COALESCE(captured_at_exif, created_at)) FROM photos "
    "WHERE session_id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kScenariosSql = "SELECT id FROM shooting_scenarios";

// Under this many sessions the photos are counted session by session.
constexpr std::size_t kGroupedPhotosFrom = 2000;

// The patient columns copied into each of the patient's entries, held by patient id while the
// sessions are walked.
struct PatientIdentity {
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
};

// The session's own columns, the first five of both listings' statements.
Status read_session_columns(const Row& r, SpecialtySession& e) {
  OSTREL_TRY(e.id, r.get<std::string>(0));
  OSTREL_TRY(e.title, r.get<std::optional<std::string>>(1));
  OSTREL_TRY(e.captured_at, r.get<std::string>(2));
  OSTREL_TRY(e.created_at, r.get<std::string>(3));
  OSTREL_TRY(e.specialty_id, r.get<std::optional<std::string>>(4));
  return {};
}

// Here SQLite does the joining, ordering and counting. `session_ids` must be the text of a JSON
// array, since json_each raises an error on malformed text. Ids that match no live session are
// left out, a repeated id gives one entry, and "[]" gives none. A null specialty turns its filter
// off through "?1 IS NULL".
Result<std::vector<SpecialtySession>> read_listed(Database& db, const std::optional<std::string>& specialty_id,
                                                  const std::string& session_ids) {
  auto stmt = db.prepare(kListedSql);
  if (!stmt) return fail("Erreur préparation list_sessions_by_specialty: " + stmt.error());
  OSTREL_CHECK(stmt->bind_all(specialty_id, session_ids));
  std::vector<SpecialtySession> rows;
  for (;;) {
    OSTREL_TRY(bool has_row, stmt->step());
    if (!has_row) break;
    auto r = stmt->row();
    SpecialtySession e;
    OSTREL_CHECK(read_session_columns(r, e));
    OSTREL_TRY(e.patient_id, r.get<std::string>(5));
    OSTREL_TRY(e.patient_nom, r.get<std::string>(6));
    OSTREL_TRY(e.patient_prenom, r.get<std::string>(7));
    OSTREL_TRY(e.patient_date_naissance, r.get<std::optional<std::string>>(8));
    OSTREL_TRY(e.photos_count, r.get<std::int32_t>(9));
    // This counts every live session of the patient in that specialty, not just the ones asked
    // for, so the number agrees with the whole listing even when a single id is passed.
    OSTREL_TRY(e.sessions_count, r.get<std::int32_t>(10));
    OSTREL_TRY(e.last_photo_at, r.get<std::optional<std::string>>(11));
    OSTREL_TRY(e.scenario_id, r.get<std::optional<std::string>>(12));
    rows.push_back(std::move(e));
  }
  return rows;
}

// Newest creation first, then newest capture, then the id ascending: the
// order of "ORDER BY created_at DESC, captured_at DESC, id" over text
// (compared byte by byte, as SQLite's BINARY collation does).
void put_in_listing_order(std::vector<SpecialtySession>& rows) {
  // The first sixteen bytes of each date ("2024-05-01 10:30"), read as two
  // big-endian numbers, decide most comparisons without leaving the key array.
  using Prefix = std::pair<std::uint64_t, std::uint64_t>;
  auto prefix = [](const std::string& text) {
    std::uint64_t v[2] = {0, 0};
    // Bytes 0 to 7 fill the first number and 8 to 15 the second, so "2024-05-01 10:30:45" becomes
    // "2024-05-" and "01 10:30". Shorter text is padded with zero bytes, which sort lowest, as a
    // shorter string does. The unsigned cast keeps bytes above 127 in the order that std::string
    // comparison gives them.
    for (std::size_t i = 0; i < 16; ++i)
      v[i / 8] = (v[i / 8] << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return Prefix{v[0], v[1]};
  };
  // The sort moves these small keys and not the records. `row` is the record's index before
  // sorting, which stays valid because `rows` is untouched until the sort is over.
  struct Key {
    Prefix created;
    Prefix captured;
    std::uint32_t row;
  };
  std::vector<Key> keys(rows.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i)
    keys[i] = {prefix(rows[i].created_at), prefix(rows[i].captured_at), i};
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.created != b.created) return a.created > b.created;
    const auto& x = rows[a.row];
    const auto& y = rows[b.row];
    // Equal prefixes do not mean equal dates: "10:30:05" and "10:30:45" differ only after the
    // sixteenth byte. The full creation text has to be settled before the capture date is looked
    // at, or such rows would be ordered by capture instead.
    if (int c = x.created_at.compare(y.created_at); c != 0) return c > 0;
    if (a.captured != b.captured) return a.captured > b.captured;
    if (int c = x.captured_at.compare(y.captured_at); c != 0) return c > 0;
    return x.id < y.id;
  });
  // Entries moved into place cycle by cycle: a second vector of tens of
  // megabytes would be faulted in page by page.
  std::vector<bool> placed(rows.size());
  // keys[i].row tells which old row belongs at position i. For sources 2, 0, 1: row 0 is held, old
  // row 2 moves to 0, old row 1 moves to 2, and the held row goes to 1, where the cycle closes.
  // `placed` stops a later start from running a finished cycle again, which would undo the order.
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (placed[start] || keys[start].row == start) continue;
    SpecialtySession held = std::move(rows[start]);
    std::size_t at = start;
    while (keys[at].row != start) {
      rows[at] = std::move(rows[keys[at].row]);
      placed[at] = true;
      at = keys[at].row;
    }
    rows[at] = std::move(held);
    placed[at] = true;
  }
}

// Patients and scenarios are loaded into hash tables first, so each session is joined by look-ups
// in memory. Sorting, counting per patient and adding photos follow in that order, since the later
// steps hold references into the sorted rows.
Result<std::vector<SpecialtySession>> read_all(Database& db, const std::optional<std::string>& specialty_id) {
  auto sessions = db.prepare(kSessionsSql);
  if (!sessions) return fail("Erreur préparation list_sessions_by_specialty: " + sessions.error());

  std::unordered_map<std::string, PatientIdentity> patients;
  OSTREL_CHECK(db.query_each(kPatientsSql, [&](const Row& r) -> Status {
    OSTREL_TRY(auto id, r.get<std::string>(0));
    PatientIdentity p;
    OSTREL_TRY(p.nom, r.get<std::string>(1));
    OSTREL_TRY(p.prenom, r.get<std::string>(2));
    OSTREL_TRY(p.date_naissance, r.get<std::optional<std::string>>(3));
    patients.emplace(std::move(id), std::move(p));
    return {};
  }));
  std::unordered_set<std::string> scenarios;
  OSTREL_CHECK(db.query_each(kScenariosSql, [&](const Row& r) -> Status {
    OSTREL_TRY(auto id, r.get<std::string>(0));
    scenarios.insert(std::move(id));
    return {};
  }));

  OSTREL_CHECK(sessions->bind_all(specialty_id));
  std::vector<SpecialtySession> rows;
  for (;;) {
    OSTREL_TRY(bool has_row, sessions->step());
    if (!has_row) break;
    auto r = sessions->row();
    // The patient is looked up before the other columns are read, so a session that will be
    // dropped costs no further copies.
    OSTREL_TRY(auto patient_id, r.get<std::string>(5));
    auto patient = patients.find(patient_id);
    if (patient == patients.end()) continue;  // patient in the trash, or missing
    SpecialtySession e;
    OSTREL_CHECK(read_session_columns(r, e));
    OSTREL_TRY(auto scenario, r.get<std::optional<std::string>>(6));
    // A scenario id whose row no longer exists is left unset, as the sub-select of kListedSql
    // does, so both paths answer alike.
    if (scenario && scenarios.contains(*scenario)) e.scenario_id = std::move(scenario);
    e.patient_id = std::move(patient_id);
    e.patient_nom = patient->second.nom;
    e.patient_prenom = patient->second.prenom;
    e.patient_date_naissance = patient->second.date_naissance;
    rows.push_back(std::move(e));
  }
  // This must come before the maps below: their keys are views of strings inside `rows`, and by_id
  // points at its elements. Moving the entries afterwards would leave both referring to the wrong
  // data. For the same reason nothing may be added to `rows` from here on.
  put_in_listing_order(rows);

  // Every live session of a listed patient with the listed specialty is
  // itself listed: the patient's count is the count of its entries.
  struct PairHash {
    // The first hash is mixed into the second with shifts, and not simply XORed with it, so that a
    // pair of equal texts does not cancel out to zero.
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
      const std::size_t a = std::hash<std::string_view>{}(k.first);
      return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
  };
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::int32_t, PairHash> per_patient;
  per_patient.reserve(rows.size());
  // specialty_id is set on every entry because kSessionsSql excludes nulls. A patient with three
  // sessions in one specialty and one in another gets 3 on each of the first three entries and 1
  // on the last.
  for (const auto& e : rows) ++per_patient[{e.patient_id, *e.specialty_id}];
  for (auto& e : rows) e.sessions_count = per_patient.find({e.patient_id, *e.specialty_id})->second;

  // From 2,000 entries on, a single grouped statement covers all live photos; at 1,999 each
  // session is queried by itself. The grouped form reads the photos of unlisted sessions too, so
  // it pays only when much of the catalog is listed.
  if (rows.size() >= kGroupedPhotosFrom) {
    std::unordered_map<std::string_view, SpecialtySession*> by_id;
    by_id.reserve(rows.size());
    for (auto& e : rows) by_id.emplace(e.id, &e);
    OSTREL_CHECK(db.query_each(kPhotosSql, [&](const Row& r) -> Status {
      OSTREL_TRY(auto id, r.get<std::string>(0));
      auto it = by_id.find(id);
      // Groups of sessions outside the listing are passed over. The reverse case needs no code: a
      // session without live photos has no group and keeps its initial count of 0 and no date.
      if (it == by_id.end()) return {};
      OSTREL_TRY(it->second->photos_count, r.get<std::int32_t>(1));
      OSTREL_TRY(it->second->last_photo_at, r.get<std::optional<std::string>>(2));
      return {};
    }));
  } else if (!rows.empty()) {
    OSTREL_TRY(auto photos, db.prepare(kSessionPhotosSql));
    for (auto& e : rows) {
      // The one prepared statement serves every session. SQLite refuses new bindings on a
      // statement that has been stepped and not reset, so the reset comes before the bind.
      photos.reset();
      OSTREL_CHECK(photos.bind_all(e.id));
      OSTREL_TRY(bool has_row, photos.step());
      if (!has_row) continue;
      OSTREL_TRY(e.photos_count, photos.row().get<std::int32_t>(0));
      OSTREL_TRY(e.last_photo_at, photos.row().get<std::optional<std::string>>(1));
    }
  }
  return rows;
}

}  // namespace

// An absent `session_ids` and an empty array are different requests: the first reads the whole
// listing, the second returns no entries.
Result<std::vector<SpecialtySession>> read_sessions_by_specialty(Database& db,
                                                                 const std::optional<std::string>& specialty_id,
                                                                 const std::optional<std::string>& session_ids) {
  if (session_ids) return read_listed(db, specialty_id, *session_ids);
  return read_all(db, specialty_id);
}

std::vector<std::string_view> specialty_listing_statements() {
  return {kPatientsSql, kSessionsSql, kPhotosSql, kSessionPhotosSql, kScenariosSql};
}

// Must give the same order as put_in_listing_order. The listing cache merges freshly read entries
// into rows sorted there, using this comparison, and std::inplace_merge requires both ranges to be
// sorted by the comparison it is given.
bool listing_order_before(const SpecialtySession& a, const SpecialtySession& b) {
  if (int c = a.created_at.compare(b.created_at); c != 0) return c > 0;
  if (int c = a.captured_at.compare(b.captured_at); c != 0) return c > 0;
  return a.id < b.id;
}

std::string specialty_sessions_text(const std::vector<SpecialtySession>& rows, const std::optional<std::string>& only) {
  auto listed = [&](const SpecialtySession& e) { return !only || e.specialty_id == only; };
  // Room for the whole text at once (keys and punctuation take about 260
  // bytes an entry): no copy of a text of megabytes as it grows.
  std::size_t size = 2;
  // An absent value counts for four bytes, the length of JSON's null.
  auto length = [](const std::optional<std::string>& v) { return v ? v->size() : 4; };
  for (const auto& e : rows)
    if (listed(e))
      size += 260 + e.id.size() + length(e.title) + e.captured_at.size() + e.created_at.size() +
              length(e.specialty_id) + e.patient_id.size() + e.patient_nom.size() + e.patient_prenom.size() +
              length(e.patient_date_naissance) + length(e.last_photo_at) + length(e.scenario_id);
  std::string out;
  // The size is an estimate, not a limit: escaped characters can make the text longer, in which
  // case the string simply grows.
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const auto& e : rows) {
    if (!listed(e)) continue;
    // The comma goes before each listed entry except the first, so entries skipped by the filter
    // leave no stray separator and an empty selection gives "[]".
    if (!first) out += ',';
    first = false;
    JsonTextWriter<SpecialtySession>::append(out, e);
  }
  out += ']';
  return out;
}

// Builds a JSON tree for callers that go on working with the values; entries keep the order of the
// listing. Any read error is returned before the array is started.
Result<json> query_sessions_by_specialty(Database& db, const std::optional<std::string>& specialty_id,
                                         const std::optional<std::string>& session_ids) {
  OSTREL_TRY(auto rows, read_sessions_by_specialty(db, specialty_id, session_ids));
  json out = json::array();
  for (const auto& e : rows) out.push_back(json(write_json(e)));
  return out;
}

// Can be run again at no harm, as each statement says IF NOT EXISTS. The indexes change only the
// cost of the listing, not its result.
Status ensure_specialty_listing_indexes(Database& db) { return db.execute_batch(kSpecialtyListingIndexes); }

}  // namespace ostrel::catalog
