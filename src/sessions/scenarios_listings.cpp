// Sessions listed by the shooting scenarios whose steps hold their photos.
#include <nlohmann/json.hpp>

#include "catalog/database.h"
#include "sessions/scenarios.h"

namespace ostrel::catalog {

using nlohmann::json;

namespace {

// Keeps the key in the record with a null value, so every record has the same set of keys.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Must build the same text as `s.id || ':' || sc.id` in the query below: the front end receives
// this key in a row and sends it back in `keys` to find that row again.
std::string entry_key(std::string_view session_id, std::string_view scenario_id) {
  std::string key(session_id);
  key += ':';
  key += scenario_id;
  return key;
}

}  // namespace

namespace {

// The session ids a list of entry keys can name: every prefix of a key that
// ends before one of its ":" (ids may hold ":" themselves). None when the
// text is not a JSON array of texts; the query then reports the JSON error.
std::optional<std::string> key_sessions(const std::string& keys) {
  // The last argument turns exceptions off, so malformed text gives a discarded value to test
  // instead of a throw.
  json parsed = json::parse(keys, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  // Stays an empty array when no key names a session. The result is then "[]" and not none, and
  // the query matches no session instead of reading them all.
  json sessions = json::array();
  for (const auto& key : parsed) {
    if (!key.is_string()) continue;
    const auto& text = key.get_ref<const std::string&>();
    // Every ":" is tried because the text does not tell which one separates the two ids: "a:b:c"
    // gives both "a" and "a:b". Too many ids do no harm, since the query still compares the full
    // key, and repeated ids change nothing inside an IN list. A key without ":" gives nothing.
    for (std::size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1))
      sessions.push_back(text.substr(0, colon));
  }
  // With the replace handler, dump writes a substitute for invalid UTF-8 instead of throwing.
  return sessions.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Each filter left out is bound as NULL and switches its own condition off, so all combinations
// share one statement text apart from the join order and the ?4 condition.
Result<json> query_scenario_sessions(Database& db, const std::optional<std::string>& patient_id,
                                     const std::optional<std::string>& specialty_id,
                                     const std::optional<std::string>& keys) {
  // With keys, the photos are looked up by the sessions the keys can name
  // instead of reading every photo that stands on a step.
  const std::optional<std::string> sessions = keys ? key_sessions(*keys) : std::nullopt;
  // Two photo counts with different scope: the subquery on p2 counts all live photos of the
  // session, while COUNT(p.id) counts those of the group, the ones on this scenario's steps. A
  // session of 12 photos with 5 on the steps gives 12 and 5.
  std::string sql =
      "SELECT s.id, s.title, s.captured_at, s.created_at, s.specialty_id, pa.id, pa.nom, pa.prenom, "
      "pa.date_naissance, "
      "(SELECT COUNT(*) FROM photos p2 WHERE p2.session_id = s.id AND p2.deleted_at IS NULL), "
      "(SELECT MAX(COALESCE(p2.captured_at_exif, p2.created_at)) FROM photos p2 "
      " WHERE p2.session_id = s.id AND p2.deleted_at IS NULL), "
      "sc.id, sc.name, "
      "(SELECT COUNT(*) FROM shooting_scenario_steps st2 WHERE st2.scenario_id = sc.id), "
      "COUNT(p.id) "
      "FROM ";
  // Without keys, only the photos on steps are read, through the steps.
  sql += sessions ? "photos p JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id "
                  : "shooting_scenario_steps st CROSS JOIN photos p ON p.scenario_step_id = st.id ";
  // These are inner joins, so a photo whose step, scenario, session or patient row is absent gives
  // no entry. The ?3 condition stays necessary next to ?4: the session list only narrows the
  // reading, and the full key decides which scenario of a session is wanted.
  sql +=
      "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
      "JOIN sessions s ON s.id = p.session_id "
      "JOIN patients pa ON pa.id = s.patient_id "
      "WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
      "AND (?1 IS NULL OR s.patient_id = ?1) "
      "AND (?2 IS NULL OR s.specialty_id = ?2) "
      "AND (?3 IS NULL OR (s.id || ':' || sc.id) IN (SELECT value FROM json_each(?3))) "
      "AND ";
  // The second form still mentions ?4 so that the statement has four parameters either way and the
  // call below can bind the same four values. It is true whenever it is used, as `sessions` is
  // then none.
  sql += sessions ? "p.session_id IN (SELECT value FROM json_each(?4)) " : "?4 IS NULL ";
  // A session with photos on steps of two scenarios comes out as two rows. The entry key closes
  // the sort so that rows equal on all the dates keep a stable order.
  sql += "GROUP BY s.id, sc.id ORDER BY s.created_at DESC, s.captured_at DESC, MAX(p.created_at) DESC, s.id || ':' || sc.id";
  json rows = json::array();
  // Columns are read by index, so a change to the SELECT list must be carried over here. A column
  // that fails to read ends the whole listing with its error; no partial list is answered.
  OSTREL_CHECK(db.query_each(
      sql,
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::string>(0));
        OSTREL_TRY(auto title, r.get<std::optional<std::string>>(1));
        OSTREL_TRY(auto captured, r.get<std::string>(2));
        OSTREL_TRY(auto created, r.get<std::string>(3));
        OSTREL_TRY(auto specialty, r.get<std::optional<std::string>>(4));
        OSTREL_TRY(auto patient, r.get<std::string>(5));
        OSTREL_TRY(auto nom, r.get<std::string>(6));
        OSTREL_TRY(auto prenom, r.get<std::string>(7));
        OSTREL_TRY(auto naissance, r.get<std::optional<std::string>>(8));
        OSTREL_TRY(auto photos, r.get<std::int64_t>(9));
        OSTREL_TRY(auto last_photo, r.get<std::optional<std::string>>(10));
        OSTREL_TRY(auto scenario, r.get<std::string>(11));
        OSTREL_TRY(auto scenario_name, r.get<std::string>(12));
        OSTREL_TRY(auto step_count, r.get<std::int64_t>(13));
        OSTREL_TRY(auto on_steps, r.get<std::int64_t>(14));
        // `id` is the session's and repeats when the session has several scenarios; `entryId` is
        // the one that tells rows apart.
        rows.push_back(json{{"id", id},
                            {"entryId", entry_key(id, scenario)},
                            {"title", text_or_null(title)},
                            {"capturedAt", captured},
                            {"createdAt", created},
                            {"specialtyId", text_or_null(specialty)},
                            {"patientId", patient},
                            {"patientNom", nom},
                            {"patientPrenom", prenom},
                            {"patientDateNaissance", text_or_null(naissance)},
                            {"photosCount", photos},
                            {"lastPhotoAt", text_or_null(last_photo)},
                            {"scenarioId", scenario},
                            {"scenarioName", scenario_name},
                            {"scenarioStepCount", step_count},
                            {"scenarioPhotoCount", on_steps},
                            {"kind", "scenario"}});
        return {};
      },
      patient_id, specialty_id, keys, sessions));
  return rows;
}

// Reads the entries of all the patient's sessions with one query, for session_list_by_patient to
// hand out session by session. A session without a live photo on a step has no key in the map.
Result<ScenarioEntries> session_scenario_entries(Database& db, std::string_view patient_id) {
  ScenarioEntries entries;
  OSTREL_CHECK(db.query_each(
      "SELECT s.id, sc.id, sc.name, "
      "(SELECT COUNT(*) FROM shooting_scenario_steps st2 WHERE st2.scenario_id = sc.id), COUNT(p.id) "
      "FROM photos p "
      "JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id "
      "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
      "JOIN sessions s ON s.id = p.session_id "
      "WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND s.patient_id = ?1 "
      "GROUP BY s.id, sc.id ORDER BY MAX(p.created_at) DESC",
      [&](const Row& r) -> Status {
        OSTREL_TRY(auto session, r.get<std::string>(0));
        OSTREL_TRY(auto scenario, r.get<std::string>(1));
        OSTREL_TRY(auto name, r.get<std::string>(2));
        OSTREL_TRY(auto step_count, r.get<std::int64_t>(3));
        OSTREL_TRY(auto on_steps, r.get<std::int64_t>(4));
        // The first row of a session creates its list and later rows append to it, so the query's
        // newest-first order holds within each list even though the map itself has no order.
        entries[session].push_back(json{{"entryId", entry_key(session, scenario)},
                                        {"scenarioId", scenario},
                                        {"scenarioName", name},
                                        {"scenarioStepCount", step_count},
                                        {"scenarioPhotoCount", on_steps}});
        return {};
      },
      patient_id));
  return entries;
}

}  // namespace ostrel::catalog
