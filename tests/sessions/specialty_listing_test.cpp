// The sessions-by-specialty listing over a catalog of a few thousand
// sessions made here: the whole listing (each table read once) gives the
// same entries as the per-session lookups of the home search's pages, the
// kept answer follows every change, and each statement walks an index (the
// sessions of every specialty: one walk of the table, sorted by the program).
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include <fmt/core.h>

#include "sessions/home_search.h"
#include "sessions/sessions_fixture.h"
#include "sessions/specialties.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

constexpr const char* kSpecs[] = {"ortho", "implanto", "endo", "paro"};

class SpecialtyListing : public SessionsFixture {
 protected:
  // `patients` patients (every 17th in the trash), `sessions` sessions
  // (every 10th without specialty, every 13th in the trash, some on a
  // scenario that exists and some on one that does not), and photos (some
  // in the trash, some without an EXIF date).
  void make(int patients, int sessions) {
    std::mt19937 rng(11);
    exec(db(), "BEGIN");
    for (int p = 0; p < patients; ++p) {
      add_patient("p" + std::to_string(p), "Nom" + std::to_string(p % 50), "Prénom");
      if (p % 17 == 5) exec(db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = 'p" + std::to_string(p) + "'");
    }
    auto scenario = db().query_value<std::string>("SELECT id FROM shooting_scenarios LIMIT 1");
    ASSERT_TRUE(scenario.has_value());
    for (int s = 0; s < sessions; ++s) {
      const std::string id = "s" + std::to_string(s);
      std::optional<std::string> spec;
      if (s % 10 != 9) spec = kSpecs[rng() % 4];
      // Several sessions share a creation time, so that the tie-breaks count.
      add_session(id, "p" + std::to_string(rng() % patients), "Séance " + std::to_string(s), spec,
                  fmt::format("2024-{:02d}-{:02d} 10:00:00", 1 + s % 12, 1 + (s / 12) % 28));
      if (s % 13 == 4) exec(db(), "UPDATE sessions SET deleted_at = datetime('now') WHERE id = '" + id + "'");
      if (s % 7 == 1) exec(db(), "UPDATE sessions SET scenario_id = '" + *scenario + "' WHERE id = '" + id + "'");
      if (s % 7 == 2) exec(db(), "UPDATE sessions SET scenario_id = 'gone' WHERE id = '" + id + "'");
      if (s % 5 == 0) exec(db(), "UPDATE sessions SET captured_at = '2023-0" + std::to_string(1 + s % 9) + "-01' WHERE id = '" + id + "'");
      for (int f = 0; f < static_cast<int>(rng() % 4); ++f) {
        const std::string photo = id + "-" + std::to_string(f);
        std::optional<std::string> exif;
        if (f != 1) exif = fmt::format("2024:0{}:1{} 09:00:00", 1 + f, s % 10);
        add_photo(photo, id, fmt::format("2024-05-{:02d} 10:00:00", 1 + (s + f) % 28), exif);
        if ((s + f) % 11 == 3) exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = '" + photo + "'");
      }
    }
    exec(db(), "COMMIT");
  }

  // Every session id, as the JSON array text the home search passes.
  std::string all_ids() {
    json ids = json::array();
    (void)db().query_each("SELECT id FROM sessions", [&](const Row& r) -> Status {
      ids.push_back(r.get<std::string>(0).value());
      return {};
    });
    return ids.dump();
  }

  json listed(const std::optional<std::string>& spec, const std::optional<std::string>& ids) {
    auto r = query_sessions_by_specialty(db(), spec, ids);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
};

TEST_F(SpecialtyListing, TheWholeListingMatchesTheLookupsSessionBySession) {
  // 3,000 sessions: the photos are counted in one grouped walk; one
  // specialty alone (about 700) is counted session by session.
  make(400, 3000);
  const std::string ids = all_ids();
  std::vector<std::optional<std::string>> specs = {std::nullopt, "ortho", "endo", "", "radios"};
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.value_or("<all>"));
    json whole = listed(spec, std::nullopt);
    json looked_up = listed(spec, ids);
    EXPECT_EQ(whole, looked_up);
    // The command answers the same text, written after the lock is released.
    json args = spec ? json{{"specialtyId", *spec}} : json::object();
    EXPECT_EQ(ok("list_sessions_by_specialty", args), whole);
  }
  json all = listed(std::nullopt, std::nullopt);
  ASSERT_GT(all.size(), 2000u);
  // No trashed session, no session of a trashed patient, none without specialty.
  for (const auto& e : all) {
    const int s = std::stoi(e["id"].get<std::string>().substr(1));
    EXPECT_NE(s % 10, 9);
    EXPECT_NE(s % 13, 4);
    EXPECT_NE(std::stoi(e["patientId"].get<std::string>().substr(1)) % 17, 5);
    if (s % 7 == 2) {
      EXPECT_TRUE(e["scenarioId"].is_null());
    }
    if (s % 7 == 1) {
      EXPECT_FALSE(e["scenarioId"].is_null());
    }
  }
}

TEST_F(SpecialtyListing, TheKeptAnswerFollowsEveryChange) {
  make(60, 300);
  auto count = [&] { return ok("list_sessions_by_specialty").size(); };
  const auto before = count();
  EXPECT_EQ(count(), before);  // kept: the same answer

  // A session to the trash through the command.
  auto first = ok("list_sessions_by_specialty")[0];
  ok("session_delete", {{"sessionId", first["id"]}});
  EXPECT_EQ(count(), before - 1);

  // A photo added by another connection to the same file.
  auto second = ok("list_sessions_by_specialty")[0];
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(catalog().config().db_path.c_str(), &other), SQLITE_OK);
  const std::string sql = "INSERT INTO photos (id, session_id, created_at) VALUES ('late', '" +
                          second["id"].get<std::string>() + "', '2030-01-01 00:00:00')";
  ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto again = ok("list_sessions_by_specialty")[0];
  EXPECT_EQ(again["id"], second["id"]);
  EXPECT_EQ(again["photosCount"], second["photosCount"].get<int>() + 1);
  EXPECT_EQ(again["lastPhotoAt"], "2030-01-01 00:00:00");

  // A patient to the trash: its sessions leave the listing.
  exec(db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = '" +
                 again["patientId"].get<std::string>() + "'");
  for (const auto& e : ok("list_sessions_by_specialty")) EXPECT_NE(e["patientId"], again["patientId"]);
}

// Each statement of the listing reads through an index.
TEST_F(SpecialtyListing, EveryListingStatementUsesAnIndex) {
  make(30, 100);
  auto plan_of = [&](const std::string& sql) {
    std::string plan;
    auto stmt = db().prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return plan;
    while (stmt->step().value_or(false)) plan += stmt->row().get<std::string>(3).value_or("") + "\n";
    return plan;
  };
  auto statements = specialty_listing_statements();
  ASSERT_EQ(statements.size(), 5u);
  statements.pop_back();  // the scenarios: a handful of rows read whole
  // The sessions of every specialty: one walk of the table itself (nine
  // sessions in ten are read), no sort by SQLite.
  const std::string every_session = plan_of(std::string(statements[1]));
  EXPECT_EQ(every_session.find("TEMP B-TREE"), std::string::npos) << every_session;
  statements.erase(statements.begin() + 1);
  for (const auto& sql : statements) {
    const std::string plan = plan_of(std::string(sql));
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find("INDEX"), std::string::npos) << sql;
    // Every scan or search of a table goes through one of its indexes.
    std::size_t at = 0;
    while ((at = plan.find("SCAN ", at)) != std::string::npos) {
      const auto end = plan.find('\n', at);
      EXPECT_NE(plan.substr(at, end - at).find("USING"), std::string::npos) << plan.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(plan.find("TEMP B-TREE FOR GROUP BY"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::catalog::testing
