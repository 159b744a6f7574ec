// Home search.
//
// The match queries are written to be driven the cheap way round: sessions
// scanned once with their patient looked up by key, and only the photos
// that stand on a step, found through the steps' index.
//
// Each group's candidates (identifier, owner, folded searchable text and
// sort keys, in the group's order) are read once by a light match query and
// kept in memory. Typing in the search box therefore reads nothing but the
// page it shows. When the catalog changes, the candidates are brought up to
// date row by row rather than read again: triggers kept in the catalog file
// (created at every opening) note in `home_search_changes` which session,
// patient or case a write touched, whichever connection made it, and the
// next search reads the notes written since its last one and reads again
// only the candidates of those rows. The cache is read whole again when the
// notes cannot say what changed (another connection, a new schema, notes
// already pruned, very many changes).
#include "sessions/home_search.h"

#include <nlohmann/json.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/database.h"
#include "catalog/name_folding.h"
#include "catalog/opening_extras.h"
#include "sessions/clinical_cases.h"
#include "sessions/scenarios.h"
#include "sessions/specialties.h"

namespace ostrel::catalog {

using nlohmann::json;

namespace {

// Columns of every candidate query: 0 id, 1 owner (the session or case the
// candidate stands for), 2-4 the searchable texts, 5-7 the sort keys (all
// descending, NULL last), then the id ascending. ?1 is the specialty filter;
// ?2, in the refresh queries, the JSON array of owners to read again.
struct Group {
  std::string_view kind;
  std::string_view match_sql;
  std::string_view refresh_sql;
};

constexpr std::array<Group, 3> kGroups = {{
    {"sessions",
     "SELECT s.id, s.id, s.title, p.nom, p.prenom, s.created_at, s.captured_at, NULL "
     "FROM sessions s CROSS JOIN patients p ON p.id = s.patient_id "
     "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) "
     "ORDER BY s.created_at DESC, s.captured_at DESC, s.id",
     "SELECT s.id, s.id, s.title, p.nom, p.prenom, s.created_at, s.captured_at, NULL "
     "FROM sessions s CROSS JOIN patients p ON p.id = s.patient_id "
     "WHERE s.id IN (SELECT value FROM json_each(?2)) "
     "AND s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1)"},
    {"cases",
     "SELECT id, id, title, NULL, NULL, created_at, NULL, NULL FROM clinical_cases "
     "WHERE (?1 IS NULL OR specialty_id = ?1) ORDER BY created_at DESC, id",
     "SELECT id, id, title, NULL, NULL, created_at, NULL, NULL FROM clinical_cases "
     "WHERE id IN (SELECT value FROM json_each(?2)) AND (?1 IS NULL OR specialty_id = ?1)"},
    {"scenarios",
     "SELECT s.id || ':' || sc.id, s.id, COALESCE(s.title, '') || ' ' || sc.name, pa.nom, pa.prenom, "
     "s.created_at, s.captured_at, MAX(ph.created_at) "
     "FROM shooting_scenario_steps st "
     "CROSS JOIN photos ph ON ph.scenario_step_id = st.id "
     "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
     "JOIN sessions s ON s.id = ph.session_id "
     "JOIN patients pa ON pa.id = s.patient_id "
     "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) "
     "GROUP BY s.id, sc.id "
     "ORDER BY s.created_at DESC, s.captured_at DESC, MAX(ph.created_at) DESC, 1",
     "SELECT s.id || ':' || sc.id, s.id, COALESCE(s.title, '') || ' ' || sc.name, pa.nom, pa.prenom, "
     "s.created_at, s.captured_at, MAX(ph.created_at) "
     "FROM sessions s "
     "CROSS JOIN photos ph ON ph.session_id = s.id "
     "JOIN shooting_scenario_steps st ON st.id = ph.scenario_step_id "
     "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
     "JOIN patients pa ON pa.id = s.patient_id "
     "WHERE s.id IN (SELECT value FROM json_each(?2)) "
     "AND ph.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) "
     "GROUP BY s.id, sc.id"},
}};

// The notes the triggers leave: kind 's' a session (its own row or one of
// its photos on a step), 'p' a patient, 'c' a clinical case, 'x' the
// scenarios or their steps. Only the columns the search reads fire them.
// The oldest notes are pruned as new ones come (5,000 kept).
constexpr std::string_view kChangeLogTable = R"sql(
CREATE TABLE IF NOT EXISTS home_search_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    key TEXT
);
CREATE TRIGGER IF NOT EXISTS trg_home_search_changes_prune AFTER INSERT ON home_search_changes
WHEN NEW.seq % 1000 = 0
BEGIN
    DELETE FROM home_search_changes WHERE seq <= NEW.seq - 5000;
END;
)sql";

// One watched table: its triggers note `kind` with the row's `key` column
// (none: no key), on insert when `on_insert`, on update of `columns`, on
// delete; `only_with`, when given, limits them to rows where that column is
// set (before or after the change).
struct Watched {
  std::string_view name;
  std::string_view table;
  char kind;
  std::optional<std::string_view> key;
  bool on_insert;
  std::string_view columns;
  std::optional<std::string_view> only_with;
};

constexpr std::array<Watched, 6> kWatched = {{
    {"session", "sessions", 's', "id", true, "id, patient_id, title, specialty_id, deleted_at, created_at, captured_at",
     std::nullopt},
    {"patient", "patients", 'p', "id", false, "id, nom, prenom, deleted_at", std::nullopt},
    {"photo", "photos", 's', "session_id", true, "session_id, scenario_step_id, deleted_at, created_at",
     "scenario_step_id"},
    {"case", "clinical_cases", 'c', "id", true, "id, title, specialty_id, created_at", std::nullopt},
    {"scenario", "shooting_scenarios", 'x', std::nullopt, false, "id, name", std::nullopt},
    {"step", "shooting_scenario_steps", 'x', std::nullopt, false, "id, scenario_id", std::nullopt},
}};

std::string change_log_schema() {
  std::string sql(kChangeLogTable);
  auto note = [](const Watched& w, std::string_view row) {
    return fmt::format("    INSERT INTO home_search_changes (kind, key) VALUES ('{}', {});\n", w.kind,
                       w.key ? fmt::format("{}.{}", row, *w.key) : std::string("NULL"));
  };
  auto when = [](const Watched& w, std::string_view rows) {
    if (!w.only_with) return std::string();
    std::string out = "WHEN ";
    for (std::size_t i = 0; i < rows.size(); ++i)
      out += fmt::format("{}{}.{} IS NOT NULL", i ? " OR " : "", rows[i] == 'O' ? "OLD" : "NEW", *w.only_with);
    return out + "\n";
  };
  for (const auto& w : kWatched) {
    if (w.on_insert)
      sql += fmt::format("CREATE TRIGGER IF NOT EXISTS trg_home_search_{}_insert AFTER INSERT ON {}\n{}BEGIN\n{}END;\n",
                         w.name, w.table, when(w, "N"), note(w, "NEW"));
    std::string update = note(w, "OLD");
    if (w.key)  // a row moved to another key: both are noted
      update += fmt::format("    INSERT INTO home_search_changes (kind, key) SELECT '{}', NEW.{} WHERE NEW.{} IS NOT OLD.{};\n",
                            w.kind, *w.key, *w.key, *w.key);
    sql += fmt::format("CREATE TRIGGER IF NOT EXISTS trg_home_search_{}_update AFTER UPDATE OF {} ON {}\n{}BEGIN\n{}END;\n",
                       w.name, w.columns, w.table, when(w, "ON"), update);
    sql += fmt::format("CREATE TRIGGER IF NOT EXISTS trg_home_search_{}_delete AFTER DELETE ON {}\n{}BEGIN\n{}END;\n",
                       w.name, w.table, when(w, "O"), note(w, "OLD"));
  }
  return sql;
}

// More notes than this since the last search: reading the candidates again
// is cheaper than following them.
constexpr std::size_t kMaxFollowedChanges = 2000;

struct Candidate {
  std::string id;
  std::string owner;
  std::string folded;  // the present texts joined by one space, folded
  std::array<std::optional<std::string>, 3> keys;
};
using Candidates = std::vector<Candidate>;

// The group's order: every key descending (NULL last, as SQLite sorts it),
// then the id ascending.
bool comes_before(const Candidate& a, const Candidate& b) {
  for (std::size_t i = 0; i < a.keys.size(); ++i)
    if (a.keys[i] != b.keys[i]) return a.keys[i] > b.keys[i];
  return a.id < b.id;
}

using Version = CatalogVersion;

// Folded forms by raw text: folding is the costly part of reading the
// candidates, and most texts are the same from one read to the next.
class FoldCache {
 public:
  const std::string& fold(const std::string& raw) {
    auto it = map_.find(raw);
    if (it != map_.end()) return it->second;
    if (map_.size() >= kMaxEntries) map_.clear();
    return map_.emplace(raw, fold_name(raw)).first->second;
  }

 private:
  static constexpr std::size_t kMaxEntries = 400000;
  std::unordered_map<std::string, std::string> map_;
};

std::string json_array_of(const std::unordered_set<std::string>& keys) {
  json array = json::array();
  for (const auto& k : keys) array.push_back(k);
  return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What the notes since the last search touched.
struct Touched {
  std::unordered_set<std::string> sessions;
  std::unordered_set<std::string> patients;
  std::unordered_set<std::string> cases;
  bool scenarios = false;  // a scenario or step: the scenario candidates are read again
};

// The candidates of each (group, specialty filter), kept up to date.
class CandidateCache {
 public:
  Result<const Candidates*> get(Database& db, const Group& group, const std::optional<std::string>& specialty) {
    auto key = std::make_pair(std::string(group.kind), specialty);
    if (auto it = lists_.find(key); it != lists_.end()) return &it->second;
    Candidates list;
    OSTREL_CHECK(read(db, group.match_sql, specialty, std::nullopt, list));
    if (lists_.size() >= kMaxLists) lists_.clear();
    return &lists_.emplace(std::move(key), std::move(list)).first->second;
  }

  // Brings the cache to the catalog's present state (call before get()).
  Status sync(Database& db) {
    OSTREL_TRY(auto version, catalog_version(db));
    if (version == version_) return {};
    // Inside an open transaction the notes may still be rolled back: the
    // candidates are read for this search alone (see home_search).
    const bool same_store = version.connection == version_.connection &&
                            version.schema_version == version_.schema_version && has_log_;
    version_ = version;
    if (same_store && follow_notes(db)) return {};
    lists_.clear();
    auto last = db.query_value<std::optional<std::int64_t>>("SELECT MAX(seq) FROM home_search_changes");
    has_log_ = last.has_value();
    last_seq_ = has_log_ ? last->value_or(0) : 0;
    return {};
  }

  void forget() {
    lists_.clear();
    version_ = {};
    has_log_ = false;
    last_seq_ = 0;
  }

 private:
  static constexpr std::size_t kMaxLists = 32;

  Status read(Database& db, std::string_view sql, const std::optional<std::string>& specialty,
              const std::optional<std::string>& owners, Candidates& out) {
    OSTREL_TRY(auto stmt, db.prepare(sql));
    if (owners) OSTREL_CHECK(stmt.bind_all(specialty, *owners));
    else OSTREL_CHECK(stmt.bind_all(specialty));
    std::string joined;
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      auto row = stmt.row();
      Candidate c;
      OSTREL_TRY(c.id, row.get<std::string>(0));
      OSTREL_TRY(c.owner, row.get<std::string>(1));
      joined.clear();
      bool first = true;
      for (int col = 2; col <= 4; ++col) {
        OSTREL_TRY(auto part, row.get<std::optional<std::string>>(col));
        if (!part) continue;
        if (!first) joined += ' ';
        joined += *part;
        first = false;
      }
      c.folded = folds_.fold(joined);
      for (int k = 0; k < 3; ++k) {
        OSTREL_TRY(c.keys[static_cast<std::size_t>(k)], row.get<std::optional<std::string>>(5 + k));
      }
      out.push_back(std::move(c));
    }
    return {};
  }

  // Follows the notes written since the last search; false when they cannot
  // tell (pruned, too many, unreadable): the caller reads everything again.
  bool follow_notes(Database& db) {
    Touched touched;
    std::int64_t expected = last_seq_ + 1;
    std::size_t count = 0;
    auto listed = db.query_each(
        "SELECT seq, kind, key FROM home_search_changes WHERE seq > ?1 ORDER BY seq",
        [&](const Row& row) -> Status {
          OSTREL_TRY(auto seq, row.get<std::int64_t>(0));
          OSTREL_TRY(auto kind, row.get<std::string>(1));
          OSTREL_TRY(auto key, row.get<std::optional<std::string>>(2));
          if (seq != expected || ++count > kMaxFollowedChanges) return fail("notes incomplete");
          expected = seq + 1;
          if (kind == "x") touched.scenarios = true;
          else if (!key) return {};
          else if (kind == "s") touched.sessions.insert(*key);
          else if (kind == "p") touched.patients.insert(*key);
          else if (kind == "c") touched.cases.insert(*key);
          return {};
        },
        last_seq_);
    if (!listed) return false;
    if (count == 0) return true;
    if (!touched.patients.empty()) {
      auto sessions = db.query_each(
          "SELECT id FROM sessions WHERE patient_id IN (SELECT value FROM json_each(?1))",
          [&](const Row& row) -> Status {
            OSTREL_TRY(auto id, row.get<std::string>(0));
            touched.sessions.insert(std::move(id));
            return {};
          },
          json_array_of(touched.patients));
      if (!sessions) return false;
    }
    for (auto it = lists_.begin(); it != lists_.end();) {
      const auto& [kind, specialty] = it->first;
      const Group& group = *std::find_if(kGroups.begin(), kGroups.end(), [&](const Group& g) { return g.kind == kind; });
      if (kind == "scenarios" && touched.scenarios) {
        it = lists_.erase(it);  // read again whole at its next use
        continue;
      }
      const auto& owners = kind == "cases" ? touched.cases : touched.sessions;
      if (!owners.empty() && !refresh(db, group, specialty, owners, it->second)) return false;
      ++it;
    }
    last_seq_ = expected - 1;
    return true;
  }

  // Drops the candidates of `owners` and reads theirs again in place.
  bool refresh(Database& db, const Group& group, const std::optional<std::string>& specialty,
               const std::unordered_set<std::string>& owners, Candidates& list) {
    if (owners.size() <= 8) {  // the usual case: compared directly, no hashing of every owner
      const std::vector<std::string_view> few(owners.begin(), owners.end());
      std::erase_if(list, [&](const Candidate& c) { return std::find(few.begin(), few.end(), c.owner) != few.end(); });
    } else {
      std::erase_if(list, [&](const Candidate& c) { return owners.contains(c.owner); });
    }
    Candidates fresh;
    if (!read(db, group.refresh_sql, specialty, json_array_of(owners), fresh)) return false;
    if (fresh.size() > 64) {
      std::move(fresh.begin(), fresh.end(), std::back_inserter(list));
      std::sort(list.begin(), list.end(), comes_before);
      return true;
    }
    for (auto& c : fresh) list.insert(std::lower_bound(list.begin(), list.end(), c, comes_before), std::move(c));
    return true;
  }

  Version version_;
  bool has_log_ = false;
  std::int64_t last_seq_ = 0;
  std::map<std::pair<std::string, std::optional<std::string>>, Candidates> lists_;
  FoldCache folds_;
};

std::mutex g_cache_mutex;
CandidateCache g_cache;

std::vector<std::string> tokens_of(std::string_view query) {
  std::vector<std::string> tokens;
  const std::string folded = fold_name(query);  // separators already made single spaces
  std::size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && folded[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < folded.size() && folded[i] != ' ') ++i;
    if (i > start) tokens.emplace_back(folded.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

Status ensure_home_search_log(Database& db) { return db.execute_batch(change_log_schema()); }

void install_home_search_log() { add_opening_extra("journal de la recherche d'accueil", &ensure_home_search_log); }

void home_search_forget_cache() {
  std::lock_guard lk(g_cache_mutex);
  g_cache.forget();
}

Result<json> home_search(Database& db, const HomeSearchRequest& request) {
  const std::uint64_t page_size = request.limit ? std::max<std::uint64_t>(*request.limit, 1) : 20;
  const std::uint64_t offset = request.offset.value_or(0);
  const auto tokens = tokens_of(request.query);

  json result = json::object();
  for (const auto& group : kGroups) {
    if (request.kind && *request.kind != group.kind) continue;
    json member = json::object();
    if (!request.specialty_id && tokens.empty()) {
      member["items"] = json::array();
      member["total"] = 0;
      result[std::string(group.kind)] = std::move(member);
      continue;
    }

    std::uint64_t total = 0;
    json page = json::array();
    {
      std::lock_guard lk(g_cache_mutex);
      // Inside an open transaction (its notes may yet be rolled back) the
      // candidates are read for this search only.
      CandidateCache local;
      CandidateCache& cache = db.in_transaction() ? local : g_cache;
      auto candidates = [&]() -> Result<const Candidates*> {
        OSTREL_CHECK(cache.sync(db));
        return cache.get(db, group, request.specialty_id);
      }();
      if (!candidates) {
        g_cache.forget();
        return fail(std::move(candidates).error());
      }
      for (const auto& c : **candidates) {
        bool matches = true;
        for (const auto& t : tokens) {
          if (c.folded.find(t) == std::string::npos) {
            matches = false;
            break;
          }
        }
        if (!matches) continue;
        if (total >= offset && page.size() < page_size) page.push_back(c.id);
        ++total;
      }
    }

    json items = json::array();
    if (!page.empty()) {
      const std::string ids = page.dump(-1, ' ', false, json::error_handler_t::replace);
      if (group.kind == "sessions") {
        OSTREL_TRY(items, query_sessions_by_specialty(db, request.specialty_id, ids));
      } else if (group.kind == "cases") {
        OSTREL_TRY(items, query_clinical_cases(db, request.specialty_id, ids));
      } else {
        OSTREL_TRY(items, query_scenario_sessions(db, std::nullopt, request.specialty_id, ids));
      }
    }
    member["items"] = std::move(items);
    member["total"] = total;
    result[std::string(group.kind)] = std::move(member);
  }
  if (result.empty()) return fail("Type de recherche inconnu : " + request.kind.value_or(std::string()));
  return result;
}

}  // namespace ostrel::catalog
