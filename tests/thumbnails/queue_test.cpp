// The regeneration queue and the progressive session command, with the
// queue started as the program starts it.
#include <fmt/core.h>

#include <thread>

#include "catalog/catalog_test_support.h"
#include "catalog/thumbnail_regen.h"
#include "core/atomic_file.h"
#include "gpu/gpu_state.h"
#include "lib/commands.h"
#include "thumbnails/queue.h"
#include "thumbnails/thumbs_fixture.h"

namespace ostrel::thumbnails::testing {
namespace {

namespace fs = std::filesystem;

class Queue : public ThumbsFixture {
 protected:
  Queue() : ThumbsFixture(true) {}
  // The pointer is not checked, so this relies on the fixture having registered a queue.
  ThumbnailQueue& queue() { return *app_.state().try_get<ThumbnailQueue>(); }
  // Names of the stored thumbnails of one photo. Keyed renders lie in the same folder but lack the
  // id prefix, so they are left out. The existence check comes first because iterating over a
  // missing folder throws.
  std::vector<std::string> stored(std::string_view id) {
    std::vector<std::string> names;
    if (!fs::exists(cache_dir())) return names;
    for (const auto& e : fs::directory_iterator(cache_dir())) {
      auto n = e.path().filename().string();
      if (n.starts_with(std::string(id) + "_cached") && n.ends_with(".jpg")) names.push_back(n);
    }
    return names;
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.first == name;
    return n;
  }
  // Queues a marker job and waits for its own event (not just any next one:
  // a job queued before it may still be finishing): every job queued before
  // it is done, and the worker is idle.
  void drain() {
    // Static, so that no two calls in one run share an id and an older event cannot be taken for
    // the new one.
    static int marker = 0;
    const std::string id = fmt::format("drain{}", ++marker);
    add_photo(id, 16, 16);
    enqueue_thumbnail_regen(app_, id);
    // A failed ASSERT leaves only this helper, not the calling test. The event comes only after a
    // finished render, so drain needs a GPU.
    ASSERT_TRUE(wait_photo_event("thumbnail-generated", id));
  }
};

TEST_F(Queue, SamePhotoThreeTimesRendersOnceAndStoresOneFile) {
  if (!have_gpu()) GTEST_SKIP() << "no GPU adapter on this machine";
  add_photo("p1", 320, 240);
  // One quarter turn is 90 degrees and the rotation entry takes off 5, which gives the rotation=85
  // expected in the log. The cursor at 2 takes in the last of the three entries.
  add_entry("p1", "orientation", std::nullopt, R"({"quarterTurns":1})", 0);
  add_entry("p1", "rotation", std::nullopt, "-5", 1);
  add_entry("p1", "adjustment", "exposure", "0.5", 2);
  set_cursor("p1", 2);
  catalog::testing::LogCapture log;
  // The worker must not pick up the first job before the third is queued. Once released, it drops
  // the two older requests at pickup and renders the last.
  queue().set_paused(true);
  for (int i = 0; i < 3; ++i) enqueue_thumbnail_regen(app_, "p1");
  queue().set_paused(false);
  ASSERT_TRUE(wait_events("thumbnail-generated", 1));
  drain();
  EXPECT_EQ(log.count("[GPU Thumbnail] Génération thumbnail GPU depuis proxy: " + (root_ / "media/pat1/ses1/proxy/p1.jpg").string()), 1u);
  EXPECT_EQ(log.count("[ThumbnailQueue] Job pour p1 annulé avant pickup"), 2u);
  EXPECT_EQ(log.count("[run_regen] photo=p1 transforms: rotation=85,"), 1u);

  // A copy is kept so that begin, end and the found position belong to the same vector. The search
  // takes the first event because drain has added one for its marker.
  auto e = events();
  auto first = std::find_if(e.begin(), e.end(), [](const auto& x) { return x.first == "thumbnail-generated"; });
  ASSERT_NE(first, e.end());
  EXPECT_EQ(first->second["photoId"], "p1");
  const fs::path file = first->second["cachedThumbnailPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(stored("p1"), std::vector<std::string>{file.filename().string()});
  EXPECT_EQ(text("SELECT cached_thumbnail_path FROM photos WHERE id = 'p1'"), file.filename().string());
  // Both sides grow by 1.25, so the 3:4 shape is kept, and the extra 5 degrees do not alter the
  // size.
  auto [w, h] = size_of_jpeg_bytes(read_file(file).value());
  EXPECT_EQ(w, 300u);  // turned a quarter: 240 x 320 becomes 300 x 400
  EXPECT_EQ(h, 400u);

  // Unforced again: the keyed render is reused, a new stored file replaces the old one.
  enqueue_thumbnail_regen(app_, "p1");
  drain();
  // A hit on the key saves the render, yet the job still stores a file and must remove the one
  // before it, hence the single name.
  EXPECT_EQ(log.count("[Thumbnail Cache] HIT - photo: p1"), 1u);
  auto now = stored("p1");
  ASSERT_EQ(now.size(), 1u);
  // Forced through the front-end command: rendered again.
  EXPECT_TRUE(ok("regenerate_photo_thumbnail", {{"photoId", "p1"}, {"force", true}}).is_null());
  drain();
  // With force the keyed file is not used, even though nothing about the photo has changed.
  EXPECT_EQ(log.count("[Thumbnail Cache] FORCE REGEN - photo: p1"), 1u);
  EXPECT_EQ(stored("p1").size(), 1u);
}

TEST_F(Queue, FailuresAndCancellingEmitNothing) {
  catalog::testing::LogCapture log;
  enqueue_thumbnail_regen(app_, "nobody");
  // Its failure comes before the cancelling below, which would otherwise drop it unseen.
  const std::string nobody = "[ThumbnailQueue] Échec régen nobody: Photo introuvable: Query returned no rows";
  // Waits up to 500 x 20 ms, or 10 seconds, and ends as soon as the line appears. Running out of
  // time is not an error here; the check on the log below reports it.
  for (int i = 0; i < 500 && !log.contains(nobody); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Cancelled while waiting: dropped at pickup.
  add_photo("p2", 32, 32);
  // Paused, so that p2 is surely still waiting when the cancel comes.
  queue().set_paused(true);
  EXPECT_TRUE(ok("regenerate_photo_thumbnail", {{"photoId", "p2"}}).is_null());
  EXPECT_TRUE(ok("cancel_thumbnail_generation").is_null());
  queue().set_paused(false);
  // Without a GPU the marker job would never send its event, so a fixed wait takes the place of
  // drain.
  if (have_gpu()) drain();
  else std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(log.contains(nobody));
  EXPECT_TRUE(log.contains("[ThumbnailQueue] Job pour p2 annulé avant pickup"));
  // Two jobs have been queued so far. The failed one may still be counted when the cancel comes,
  // so either number is right.
  EXPECT_TRUE(log.contains("[ThumbnailQueue] 2 régens annulées") || log.contains("[ThumbnailQueue] 1 régens annulées"));
  // Progress events may have no photoId; the default keeps the lookup from throwing on them.
  for (const auto& e : events()) EXPECT_NE(e.second.value("photoId", ""), "p2");
  EXPECT_TRUE(stored("p2").empty());

  // No catalog: the job fails, queueing still works.
  close_catalog();
  enqueue_thumbnail_regen(app_, "p2");
  for (int i = 0; i < 200 && !log.contains("[ThumbnailQueue] Échec régen p2: Catalogue non ouvert"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(log.contains("[ThumbnailQueue] Échec régen p2: Catalogue non ouvert"));
}

TEST_F(Queue, CancelledWhileRenderingFilesTheRenderButStoresNothing) {
  if (!have_gpu()) GTEST_SKIP() << "no GPU adapter on this machine";
  add_photo("p3", 64, 48);
  catalog::testing::LogCapture log;
  {
    // Holding the GPU state stops the render at its lookup of the processor.
    auto held = app_.state().get<GpuState>().processor.lock();
    ASSERT_TRUE(held);
    enqueue_thumbnail_regen(app_, "p3");
    // Once this line is logged the job is past pickup, so the cancel below meets a running render
    // and not a waiting job.
    for (int i = 0; i < 500 && !log.contains("[GPU Thumbnail] Génération thumbnail GPU depuis proxy"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(log.contains("[GPU Thumbnail] Génération thumbnail GPU depuis proxy"));
    EXPECT_TRUE(ok("cancel_thumbnail_generation").is_null());
  }
  drain();
  EXPECT_TRUE(log.contains("[ThumbnailQueue] Job p3 annulé en cours"));
  EXPECT_TRUE(stored("p3").empty());
  // The text helper shows SQL NULL as <null>: the cancelled job has not touched the photo's row.
  EXPECT_EQ(text("SELECT cached_thumbnail_path FROM photos WHERE id = 'p3'"), "<null>");
  for (const auto& e : events()) EXPECT_NE(e.second.value("photoId", ""), "p3");
  // The render was filed under its key: the next request is a hit.
  enqueue_thumbnail_regen(app_, "p3");
  drain();
  EXPECT_EQ(log.count("[Thumbnail Cache] HIT - photo: p3"), 1u);
  EXPECT_EQ(stored("p3").size(), 1u);
}

TEST_F(Queue, ProgressiveQueuesTheSessionNewestFirst) {
  // The photos are added in an order that is neither the expected one nor its reverse, so the
  // result must come from the dates.
  add_photo("a10", 16, 16, "2024-01-01 10:00:00");
  add_photo("c12", 16, 16, "2024-01-01 12:00:00");
  add_photo("b11", 16, 16, "2024-01-01 11:00:00");
  // A deleted photo is still queued and counted: b11 appears in the order and the total is 3.
  ASSERT_TRUE(db().execute("UPDATE photos SET deleted_at = '2024-02-01' WHERE id = 'b11'"));
  catalog::testing::LogCapture log;
  // While the worker is held no render can send an event, so the progress event is the only one to
  // be found.
  queue().set_paused(true);
  EXPECT_TRUE(ok("generate_session_thumbnails_progressive", {{"sessionId", "ses1"}}).is_null());
  auto lines = log.lines();
  std::vector<std::string> order;
  for (const auto& l : lines)
    for (const char* id : {"a10", "b11", "c12"})
      if (l.find(fmt::format("[ThumbnailQueue] Enqueue {} (force=false)", id)) != std::string::npos) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"c12", "b11", "a10"}));
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, "thumbnail-progress");
  EXPECT_EQ(e[0].second.dump(), R"({"completed":0,"sessionId":"ses1","total":3})");
  queue().set_paused(false);

  // An empty (or unknown) session: progress 0 then complete.
  EXPECT_TRUE(ok("generate_session_thumbnails_progressive", {{"sessionId", "none"}}).is_null());
  e = events();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[1].second.dump(), R"({"completed":0,"sessionId":"none","total":0})");
  EXPECT_EQ(e[2].first, "thumbnail-generation-complete");
  EXPECT_EQ(e[2].second.dump(), R"({"count":0,"sessionId":"none"})");

  close_catalog();
  const std::size_t before = events().size();
  EXPECT_EQ(err("generate_session_thumbnails_progressive", {{"sessionId", "ses1"}}), "Catalogue non ouvert");
  EXPECT_EQ(events().size(), before);
}

// Builds its own App without a queue. Each command must then succeed and leave a log line, so
// callers need not know whether a queue exists.
TEST(QueueWithoutRegistration, CommandsOnlyLog) {
  TempDir dir;
  App app(catalog::testing::app_folders_in(dir.path()));
  // Declared after app, so it is destroyed before the app it was built on.
  Dispatcher d(app);
  register_thumbnails_commands(d);
  catalog::testing::LogCapture log;
  EXPECT_TRUE(d.call_now("regenerate_photo_thumbnail", R"({"photoId":"x"})").ok);
  EXPECT_TRUE(d.call_now("cancel_thumbnail_generation", "{}").ok);
  enqueue_thumbnail_regen(app, "y");
  EXPECT_TRUE(log.contains("[regenerate_photo_thumbnail] ThumbnailQueue non enregistrée — régen ignorée pour x"));
  EXPECT_TRUE(log.contains("[enqueue_thumbnail_regen] ThumbnailQueue non enregistrée — régen ignorée pour y"));
  // The arguments are decoded before the queue is looked for, so a wrong type is still an error
  // here.
  auto bad = d.call_now("regenerate_photo_thumbnail", R"({"photoId":"x","force":"yes"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.body.starts_with("invalid args `force` for command `regenerate_photo_thumbnail`")) << bad.body;
  // No fixture ends this App, so the test shuts its runtime down itself.
  app.runtime().shutdown();
}

}  // namespace
}  // namespace ostrel::thumbnails::testing
