// The back-off of failing media transfers on a clock the test moves, and the
// "sync:progress" events as the page receives them.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <fmt/ranges.h>
#include <mutex>

#include "core/json.h"
#include "lib/app.h"
#include "sync/sync_fixture.h"
#include "sync/transfer.h"

namespace ostrel::sync::testing {
namespace {

using namespace std::chrono_literals;
using catalog::testing::LogCapture;

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  TransferBackoff::Clock fn() {
    return [this] { return t; };
  }
};

// Seconds to wait from now until the pair is due, by stepping 1 s at a time.
long long seconds_until_due(TransferBackoff& b, FakeClock& c, Direction d) {
  long long waited = 0;
  while (!b.due(d, kHash)) {
    c.t += 1s;
    ++waited;
    if (waited > 4000) break;
  }
  return waited;
}

TEST(TransferBackoff, UploadDelaysDoubleUpToHalfAnHour) {
  LogCapture logs;
  FakeClock clock;
  TransferBackoff b(clock.fn());
  EXPECT_TRUE(b.due(Direction::Upload, kHash));
  b.note_failure(Direction::Upload, kHash, "HTTP 500 Internal Server Error", "");
  const long long expected[] = {30, 60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (long long e : expected) {
    EXPECT_FALSE(b.due(Direction::Upload, kHash));
    EXPECT_EQ(seconds_until_due(b, clock, Direction::Upload), e);
    b.note_failure(Direction::Upload, kHash, "HTTP 500 Internal Server Error", "");
  }
  // The other direction of the same hash is a pair of its own.
  EXPECT_TRUE(b.due(Direction::Download, kHash));
  // One warning at once, then at most one reminder an hour.
  EXPECT_EQ(logs.count("[Media] envoi 0123456789ab : HTTP 500 Internal Server Error"), 1u);
  const auto reminders = logs.count("[Media] envoi 0123456789ab : toujours en échec depuis ");
  // Failures at 0, 30, 90, 210, 450, 930, 1890, 3690, 5490 and 7290 s:
  // reminders at the 8th (61 min) and the 10th (121 min).
  EXPECT_EQ(reminders, 2u) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  EXPECT_TRUE(logs.contains("toujours en échec depuis 61 min (8 essais) : HTTP 500 Internal Server Error"));
  EXPECT_TRUE(logs.contains("toujours en échec depuis 121 min (10 essais) : HTTP 500 Internal Server Error"));
}

TEST(TransferBackoff, DownloadNotYetOnTheServerIsTriedEveryCycleAndLoggedRarely) {
  LogCapture logs;
  FakeClock clock;
  TransferBackoff b(clock.fn());
  const std::string detail = "photo P1, séance S1, fichier IMG_1.CR3";
  // A cycle every 5 s for 3 hours.
  for (int i = 0; i < 3 * 720; ++i) {
    ASSERT_TRUE(b.due(Direction::Download, kHash));
    b.note_failure(Direction::Download, kHash, "HTTP 404 Not Found", detail);
    if (i == 119) {  // 595 s: still only the first line
      EXPECT_EQ(logs.lines().size(), 1u);
    }
    clock.t += 5s;
  }
  EXPECT_EQ(logs.count("[Media] réception 0123456789ab : HTTP 404 Not Found — pas encore envoyé par le poste de "
                       "capture (photo P1, séance S1, fichier IMG_1.CR3)"),
            1u);
  EXPECT_EQ(logs.count("[Media] réception 0123456789ab : toujours HTTP 404 Not Found après 10 min (121 essais) — le "
                       "fichier n'est jamais arrivé sur le serveur (photo P1, séance S1, fichier IMG_1.CR3)"),
            1u);
  // Then one reminder an hour: at 70 and 130 minutes.
  EXPECT_EQ(logs.count("toujours en échec depuis 70 min"), 1u);
  EXPECT_EQ(logs.count("toujours en échec depuis 130 min"), 1u);
  EXPECT_EQ(logs.lines().size(), 4u);
}

TEST(TransferBackoff, SuccessCountsTheFailuresAndStartsAfresh) {
  LogCapture logs;
  FakeClock clock;
  TransferBackoff b(clock.fn());
  b.note_success(Direction::Upload, kHash);
  EXPECT_TRUE(logs.lines().empty());
  for (int i = 0; i < 5; ++i) {
    b.note_failure(Direction::Upload, kHash, "délai dépassé", "");
    clock.t += 2000s;
  }
  b.note_success(Direction::Upload, kHash);
  EXPECT_EQ(logs.count("[Media] envoi 0123456789ab : réussi après 5 échec(s) en 10000 s"), 1u);
  EXPECT_TRUE(b.due(Direction::Upload, kHash));
  b.note_failure(Direction::Upload, kHash, "délai dépassé", "");
  EXPECT_EQ(logs.count("[Media] envoi 0123456789ab : délai dépassé"), 2u);
  EXPECT_FALSE(b.due(Direction::Upload, kHash));
}

TEST(TransferBackoff, ShortHash) {
  EXPECT_EQ(short_hash(kHash), "0123456789ab");
  EXPECT_EQ(short_hash("abc"), "abc");
  EXPECT_EQ(direction_word(Direction::Upload), "envoi");
  EXPECT_EQ(direction_word(Direction::Download), "réception");
}

TEST(SyncProgress, EventsCarryTheFourKeysInOrder) {
  catalog::testing::TempDir dir;
  App app(catalog::testing::app_folders_in(dir.path()));
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> got;
  app.set_event_sink([&](std::string_view event, const std::string& payload) {
    std::lock_guard lk(m);
    got.emplace_back(std::string(event), payload);
  });
  emit_progress(app, "push", 500, 1200);
  emit_progress(app, "pull", 42, 97);
  emit_media_progress(app, "media-push", 3, 10, 12582912);
  emit_media_progress(app, "media-pull", 0, 0, 0);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& [event, _] : got) EXPECT_EQ(event, "sync:progress");
  EXPECT_EQ(got[0].second, R"({"stage":"push","done":500,"total":1200,"bytes":0})");
  EXPECT_EQ(got[1].second, R"({"stage":"pull","done":42,"total":97,"bytes":0})");
  EXPECT_EQ(got[2].second, R"({"stage":"media-push","done":3,"total":10,"bytes":12582912})");
  EXPECT_EQ(got[3].second, R"({"stage":"media-pull","done":0,"total":0,"bytes":0})");
  // A sink that fails does not stop the phase.
  app.set_event_sink([](std::string_view, const std::string&) { throw std::runtime_error("page partie"); });
  emit_progress(app, "push", 1, 2);
}

}  // namespace
}  // namespace ostrel::sync::testing
