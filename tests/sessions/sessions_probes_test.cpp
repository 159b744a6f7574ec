// The timing probes of the most-called listing commands.
#include <nlohmann/json.hpp>

#include "sessions/sessions_fixture.h"
#include "perf_trace/perf_trace.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

class Probes : public SessionsFixture {};

TEST_F(Probes, ListingCommandsCountEveryCallFailuresIncluded) {
  // The first take drops what was counted before, so that the snapshot below holds this test's
  // calls alone.
  perf::perf_take();
  const std::vector<std::pair<const char*, json>> calls = {
      {"scenario_list", json::object()},
      {"list_scenario_sessions", json::object()},
      {"specialty_list", json::object()},
      {"clinical_case_list", json::object()},
      {"session_list_by_patient", {{"patientId", "p"}}},
      {"list_sessions_by_specialty", json::object()},
      {"home_search", {{"query", "x"}}},
  };
  for (const auto& [name, args] : calls) ok(name, args);
  // The same commands run again without a catalog, so each has one success and one failure, and 1
  // + 1 gives the 2 expected below.
  close_catalog();
  for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "Catalogue non ouvert") << name;
  // Commands without a probe leave nothing.
  err("scenario_get", {{"id", "x"}});
  auto snapshot = perf::perf_take();
  // An equal size also shows that scenario_get, which is not in the list, added no entry.
  ASSERT_EQ(snapshot.size(), calls.size()) << snapshot.dump();
  for (const auto& [name, args] : calls) EXPECT_EQ(snapshot[name]["appels"], 2) << name;
}

}  // namespace
}  // namespace ostrel::catalog::testing
