#pragma once
// The home screen's search over specialty sessions, clinical cases and
// scenario sessions: every typed word must occur in the folded title or
// patient name. Matching runs in memory on folded text; only the requested
// page is read in full through the list queries.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

struct HomeSearchRequest {
  std::string query;
  std::optional<std::string> specialty_id;
  std::optional<std::string> kind;  // "sessions", "cases", "scenarios"; none: all three
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;  // default 20; 0 counts as 1
};

// {"<kind>": {"items": [...], "total": n}, ...}. The caller holds the lock.
Result<nlohmann::json> home_search(Database& db, const HomeSearchRequest& request);

// The table and triggers through which the search follows changes to the
// catalog (made with IF NOT EXISTS), and their step at every opening.
Status ensure_home_search_log(Database& db);
void install_home_search_log();

// Drops the kept candidates: the next search reads them whole.
void home_search_forget_cache();

}  // namespace ostrel::catalog
