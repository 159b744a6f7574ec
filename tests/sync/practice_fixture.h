#pragma once
// Two or three workstations of one practice, as this build creates them
// (seeded rows and all), and the office-server double they sync with: the
// rows each pushed, the rows the double holds, the case packages they open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/app_test_support.h"
#include "core/time.h"
#include "envoi/case_fixture.h"
#include "envoi/envoi.h"
#include "sync/cycle_fixture.h"

namespace ostrel::sync::testing {

// The date rows made elsewhere carry in these tests: well before the edits.
inline constexpr std::string_view kEarlier = "2025-06-02 08:00:00";

// Waits into the next second: a write dated "now" after this is not in the
// same second as what came before.
inline void next_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// The clock of the catalog, in whole seconds.
inline std::string catalog_now() { return format_catalog_datetime(ostrel::now_utc()); }

// A case package of the case "case1" (a patient, a session, three photos)
// written by another practice's catalog under `folder`; its rows dated
// `dated` (an SQLite date expression: "'2025-…'" or "datetime('now', '+10 minutes')").
inline std::filesystem::path write_case_package(const std::filesystem::path& folder, std::string_view dated) {
  CatalogState sender;
  EXPECT_TRUE(catalog::testing::open_new_catalog(sender, folder / "S"));
  (void)envoi::testing::seed_case(sender, folder / "S", 320, 240);
  {
    auto open = lock_open_catalog(sender);
    for (auto table : {"patients", "sessions", "photos", "clinical_cases"})
      exec(open->db(), fmt::format("UPDATE {} SET updated_at = {}", table, dated));
  }
  const std::filesystem::path path = folder / "cas.ostrel";
  auto demande = envoi::demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), true);
  EXPECT_TRUE(demande);
  EXPECT_TRUE(envoi::ecrire_envoi(sender, *demande, path, std::nullopt, "1.0.0", [](auto, auto) {}));
  return path;
}

class PracticeEdits : public SyncCycle {
 public:
  PracticeEdits() {
    a_ = std::make_unique<Poste>(dir_ / "A2", "tok-poste-a", edit_journal::device_id(), office_, Seeds::Kept);
    b_ = std::make_unique<Poste>(dir_ / "B2", "tok-poste-b", "POSTE-B-0000", office_, Seeds::Kept);
  }

  // A third workstation that joins the practice now.
  Poste& join_c(Seeds seeds = Seeds::Kept) {
    c_ = std::make_unique<Poste>(dir_ / "C", "tok-poste-c", "POSTE-C-0000", office_, seeds);
    office_.control("/state", {{"token", c_->token}});
    sync_switches({{"devices", {{a_->token, a_->device}, {b_->token, b_->device}, {c_->token, c_->device}}}});
    return *c_;
  }

  // The rows `p` pushed from request `from` of the double's log on.
  std::vector<std::pair<std::string, std::string>> pushed_by(const Poste& p, std::size_t from = 0) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto log = office_.requests();
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& r = log[i];
      if (r["method"] != "POST" || r["path"] != "/sync/push") continue;
      if (r["headers"].value("Authorization", "") != "Bearer " + p.token) continue;
      const auto body = nlohmann::json::parse(r["body"].get<std::string>());
      for (const auto& row : body["rows"]) out.emplace_back(row["table_name"], row["record_id"]);
    }
    return out;
  }

  // The row the server holds for (table, id), null when none.
  nlohmann::json held_row(std::string_view table, std::string_view id) {
    const auto rows = server_rows();
    for (const auto& r : rows["rows"])
      if (r["table_name"].get<std::string>() == table && r["record_id"].get<std::string>() == id) return r;
    return nullptr;
  }
  nlohmann::json held(std::string_view table, std::string_view id) {
    auto r = held_row(table, id);
    return r.is_null() ? r : nlohmann::json::parse(r["payload_json"].get<std::string>());
  }

  std::vector<Poste*> all() {
    std::vector<Poste*> out{a_.get(), b_.get()};
    if (c_) out.push_back(c_.get());
    return out;
  }

  // `p` syncs while the double holds its push: `meanwhile` runs once the
  // push waits there, then the push goes on. Answers the run's result.
  Result<SyncReport> sync_while_push_held(Poste& p, const std::function<void()>& meanwhile) {
    sync_switches({{"hold_pushes", 1}});
    Result<SyncReport> report = fail("pas lancée");
    std::thread run([&] { report = p.sync(); });
    const bool waiting = catalog::testing::wait_until([&] { return server_rows()["held"].get<int>() == 1; },
                                                      std::chrono::seconds(30));
    EXPECT_TRUE(waiting) << "l'envoi n'est jamais arrivé au serveur";
    if (waiting) meanwhile();
    sync_switches({{"release_pushes", true}});
    run.join();
    return report;
  }

  std::unique_ptr<Poste> c_;
};

}  // namespace ostrel::sync::testing
