// Home search.
//
// The match queries are written to be driven the cheap way round: sessions
// scanned once with their patient looked up by key, and only the photos
// that stand on a step, found through the steps' index.
//
// Each group's candidates (identifier and folded searchable text, in the
// group's order) are read by a light match query and kept in memory for the
// next searches, as long as the catalog has not changed: the key is the
// connection, its count of changed rows, SQLite's data version (changes by
// other connections) and the database and journal files' sizes and times.
// Typing in the search box therefore reads nothing but the page it shows.
#include "sessions/home_search.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/clinical_cases.h"
#include "catalog/database.h"
#include "catalog/name_folding.h"
#include "sessions/scenarios.h"
#include "sessions/specialties.h"

namespace ostrel::catalog {

using nlohmann::json;

namespace {

struct Group {
  std::string_view kind;
  std::string_view match_sql;
};

constexpr std::array<Group, 3> kGroups = {{
    {"sessions",
     "SELECT s.id, s.title, p.nom, p.prenom FROM sessions s CROSS JOIN patients p ON p.id = s.patient_id "
     "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) "
     "ORDER BY s.created_at DESC, s.captured_at DESC"},
    {"cases",
     "SELECT id, title, NULL, NULL FROM clinical_cases WHERE (?1 IS NULL OR specialty_id = ?1) "
     "ORDER BY created_at DESC"},
    {"scenarios",
     "SELECT s.id || ':' || sc.id, COALESCE(s.title, '') || ' ' || sc.name, pa.nom, pa.prenom "
     "FROM shooting_scenario_steps st "
     "CROSS JOIN photos ph ON ph.scenario_step_id = st.id "
     "JOIN shooting_scenarios sc ON sc.id = st.scenario_id "
     "JOIN sessions s ON s.id = ph.session_id "
     "JOIN patients pa ON pa.id = s.patient_id "
     "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
     "AND (?1 IS NULL OR s.specialty_id = ?1) "
     "GROUP BY s.id, sc.id "
     "ORDER BY s.created_at DESC, s.captured_at DESC, MAX(ph.created_at) DESC"},
}};

struct Candidate {
  std::string id;
  std::string folded;  // the present texts joined by one space, folded
};
using Candidates = std::vector<Candidate>;

struct FileMark {
  long long size = -1;
  long long mtime_ns = -1;
  long long inode = -1;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_ino)};
}

// What the cached candidates were read from.
struct Version {
  const void* connection = nullptr;
  std::int64_t total_changes = -1;
  std::int64_t data_version = -1;
  FileMark database;
  FileMark journal;
  bool operator==(const Version&) const = default;
};

Result<Version> version_of(Database& db) {
  Version v;
  v.connection = db.handle();
  v.total_changes = sqlite3_total_changes64(db.handle());
  OSTREL_TRY(v.data_version, db.query_value<std::int64_t>("PRAGMA data_version"));
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (file && *file) {
    std::string path(file);
    v.database = mark_of(path);
    v.journal = mark_of(path + "-wal");
  }
  return v;
}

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

// The candidates of each (group, specialty filter) read at one version.
class CandidateCache {
 public:
  Result<const Candidates*> get(Database& db, const Version& version, const Group& group,
                                const std::optional<std::string>& specialty) {
    if (!(version == version_)) {
      lists_.clear();
      version_ = version;
    }
    auto key = std::make_pair(std::string(group.kind), specialty);
    if (auto it = lists_.find(key); it != lists_.end()) return &it->second;
    OSTREL_TRY(auto list, read(db, group, specialty));
    if (lists_.size() >= kMaxLists) lists_.clear();
    return &lists_.emplace(std::move(key), std::move(list)).first->second;
  }

  void forget() {
    lists_.clear();
    version_ = {};
  }

 private:
  static constexpr std::size_t kMaxLists = 32;

  Result<Candidates> read(Database& db, const Group& group, const std::optional<std::string>& specialty) {
    Candidates list;
    OSTREL_TRY(auto stmt, db.prepare(group.match_sql));
    OSTREL_CHECK(stmt.bind_all(specialty));
    std::string joined;
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      auto row = stmt.row();
      Candidate c;
      OSTREL_TRY(c.id, row.get<std::string>(0));
      joined.clear();
      bool first = true;
      for (int col = 1; col <= 3; ++col) {
        OSTREL_TRY(auto part, row.get<std::optional<std::string>>(col));
        if (!part) continue;
        if (!first) joined += ' ';
        joined += *part;
        first = false;
      }
      c.folded = folds_.fold(joined);
      list.push_back(std::move(c));
    }
    return list;
  }

  Version version_;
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
      OSTREL_TRY(auto version, version_of(db));
      auto candidates = g_cache.get(db, version, group, request.specialty_id);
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
