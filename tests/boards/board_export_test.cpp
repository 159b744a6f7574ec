// composite_board_export and composition_preview on a real catalog: the
// queue item and its events, slots left out, refusals that add nothing,
// the preview cache file reused and replaced.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "boards/board_export.h"
#include "boards_test_support.h"
#include "catalog/database.h"

namespace ostrel::boards {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// What the export's callbacks report, written on a worker thread and read by the test. The mutex
// guards the lists, and the condition variable is signalled on status events only. Each status
// event replaces error and output, so they hold the values of the latest one.
struct Recorded {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  std::vector<int> progress;
  std::optional<std::string> output, error;
};

// Runs board exports on real threads against a catalog in a temporary folder. A test builds an
// input, starts the export with context(), then calls wait_for_end() before it looks at the
// results.
class BoardExport : public ::testing::Test {
 protected:
  // Declared before state, hence destroyed after it: the catalog inside this folder is released
  // first.
  TempDir dir;
  CatalogState state;
  std::shared_ptr<exporting::ExportQueue> queue = std::make_shared<exporting::ExportQueue>();
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::vector<std::thread> workers;

  void SetUp() override { render::testing::open_into(state, dir / "catalog"); }
  // Destroying a joinable std::thread ends the process, and the jobs use the fixture's members, so
  // every worker is joined here, even when an assertion has cut the test short.
  void TearDown() override {
    for (auto& t : workers) t.join();
  }
  catalog::Database& db() { return (*lock_open_catalog(state))->db(); }

  BoardExportContext context() {
    BoardExportContext ctx;
    ctx.catalog = &state;
    ctx.queue = queue;
    ctx.config_dir = dir / "config";
    // The callbacks hold their own reference to the recorder and do not depend on the fixture's
    // pointer.
    auto r = rec;
    // No notification here: the wait below looks only at the number of statuses.
    ctx.events.progress = [r](std::string_view, std::uint8_t p, const std::optional<std::string>&) {
      std::lock_guard lk(r->m);
      r->progress.push_back(p);
    };
    ctx.events.status = [r](std::string_view, std::string_view status, const std::optional<std::string>& error,
                            const std::optional<std::string>& output) {
      std::lock_guard lk(r->m);
      r->statuses.emplace_back(status);
      r->error = error;
      r->output = output;
      r->cv.notify_all();
    };
    // The job starts on its own thread, so composite_board_export can return the item's id while
    // the rendering is still going on.
    ctx.spawn = [this](std::function<void()> job) { workers.emplace_back(std::move(job)); };
    return ctx;
  }
  void wait_for_end() {
    std::unique_lock lk(rec->m);
    // An export reports two statuses, "processing" and then its outcome, so the second one marks
    // the end whether it succeeded or failed. The predicate also covers events that came before
    // the wait began. On a timeout the assertion leaves only this helper, and the calling test
    // continues.
    ASSERT_TRUE(rec->cv.wait_for(lk, std::chrono::seconds(60), [&] { return rec->statuses.size() >= 2; }));
  }
  // Builds a 400 x 200 board of one row with a column per id, slot i going to cell i. Tests that
  // need another layout change the result afterwards.
  CompositeExportInput input(std::vector<std::string> photo_ids) {
    CompositeExportInput in;
    in.board.output_width = 400;
    in.board.output_height = 200;
    in.board.rows = 1;
    in.board.cols = photo_ids.size();
    for (std::size_t i = 0; i < photo_ids.size(); ++i) in.board.slots.push_back(slot(i, photo_ids[i]));
    in.output_folder = (dir / "boards").string();
    in.filename = "avant-après";
    return in;
  }
};

TEST_F(BoardExport, QueueItemEventsAndFile) {
  add_solid_photo(state, dir / "catalog", "a", 100, 100, kRed);
  add_solid_photo(state, dir / "catalog", "b", 100, 100, kBlue);
  // "gone" has no photo row; one unusable slot among usable ones does not stop the export.
  auto id = composite_board_export(context(), input({"a", "gone", "b"}));
  ASSERT_TRUE(id) << id.error();
  {
    // The block gives the queue's lock back before the wait; held any longer, it would keep the
    // worker from updating the item.
    auto items = queue->items.lock();
    ASSERT_EQ((*items)->size(), 1u);
    const auto& item = (*items)->front();
    EXPECT_EQ(item.id, *id);
    EXPECT_EQ(item.photo_id, "composite");
    EXPECT_EQ(item.photo_name, "Planche");
    EXPECT_EQ(item.recipe_name, "Composition");
  }
  wait_for_end();
  EXPECT_EQ(rec->statuses, (std::vector<std::string>{"processing", "completed"}));
  const std::string path = (dir / "boards" / "avant-après.jpg").string();
  ASSERT_EQ(rec->output, path);
  // Only the two ends of the progress are fixed; the steps between them are free to change.
  EXPECT_EQ(rec->progress.front(), 5);
  EXPECT_EQ(rec->progress.back(), 100);
  auto items = queue->items.lock();
  const auto& item = (*items)->front();
  EXPECT_EQ(item.status, exporting::QueueItemStatus::Completed);
  EXPECT_EQ(item.progress, 100);
  EXPECT_EQ(item.output_path, path);
  EXPECT_TRUE(item.completed_at);
  EXPECT_FALSE(item.started_at);
  // Three columns; the missing photo's cell stays white.
  auto img = render::testing::read_rgba(path);
  // Cells are about 133 pixels wide, so x = 66, 200 and 333 fall in the middle of the first,
  // second and third. The comparison is approximate because JPEG shifts colours slightly.
  EXPECT_TRUE(near(pixel(img, 66, 100), kRed));
  EXPECT_TRUE(near(pixel(img, 200, 100), kWhite));
  EXPECT_TRUE(near(pixel(img, 333, 100), kBlue));
}

TEST_F(BoardExport, FirstUsableSlotOfAnIndexFillsTheCell) {
  add_solid_photo(state, dir / "catalog", "a", 100, 50, kRed);
  add_solid_photo(state, dir / "catalog", "b", 100, 50, kBlue);
  auto in = input({"gone", "a"});
  // input() made two columns for its two ids; one column gives a single 200 x 200 cell, to which
  // all three slots then point.
  in.board.cols = 1;
  in.board.output_width = 200;
  in.board.output_height = 200;
  for (auto& s : in.board.slots) s.index = 0;
  in.board.slots[1].fit = "cover";
  // Order in the list decides: "gone" is passed over, a is taken, and b is ignored although it is
  // usable too.
  in.board.slots.push_back(slot(0, "b"));
  ASSERT_TRUE(composite_board_export(context(), in));
  wait_for_end();
  ASSERT_TRUE(rec->output) << rec->error.value_or("");
  // Photo a, covering the cell as its own slot asks.
  auto img = render::testing::read_rgba(*rec->output);
  EXPECT_TRUE(near(pixel(img, 100, 100), kRed));
  // This pixel tells the two fits apart. Contained, the 100 x 50 photo would be 200 x 100 and fill
  // only rows 50 to 149, leaving row 10 white; covering, it grows to 400 x 200 and reaches the top
  // edge.
  EXPECT_TRUE(near(pixel(img, 100, 10), kRed));
}

TEST_F(BoardExport, RenderFailureFailsTheItem) {
  add_solid_photo(state, dir / "catalog", "a", 100, 100, kRed);
  // The row still names a file, so the export is accepted and queued; the missing file only shows
  // when the worker renders it.
  render::testing::exec(db(), "UPDATE photos SET proxy_path = 'missing.png' WHERE id = 'a'");
  auto id = composite_board_export(context(), input({"a"}));
  ASSERT_TRUE(id) << id.error();
  wait_for_end();
  EXPECT_EQ(rec->statuses.back(), "failed");
  ASSERT_TRUE(rec->error);
  // rfind with position 0 tests for a prefix; the detail after the parenthesis is left open.
  EXPECT_EQ(rec->error->rfind("Rendu vignette échoué (", 0), 0u);
  {
    auto items = queue->items.lock();
    EXPECT_EQ((*items)->front().status, exporting::QueueItemStatus::Failed);
    EXPECT_EQ((*items)->front().error_message, rec->error);
  }
  // No runner exports a board: retrying it is refused and it stays failed.
  EXPECT_EQ(exporting::queue_retry(*queue, *id), false);
  EXPECT_EQ((*queue->items.lock())->front().status, exporting::QueueItemStatus::Failed);
}

TEST_F(BoardExport, RefusalsAddNoItem) {
  add_solid_photo(state, dir / "catalog", "a", 10, 10, kRed);
  render::testing::exec(db(), "UPDATE photos SET proxy_path = NULL, raw_path = '' WHERE id = 'a'");
  // Three ways for a slot to be unusable: an empty id, an id without a row, and a row without any
  // file path. With no usable slot left, the export is refused.
  EXPECT_EQ(composite_board_export(context(), input({"", "gone", "a"})).error(),
            "Aucune photo assignée à la planche");
  auto big = input({"a"});
  big.board.output_width = 100000;
  // Photo a is still unusable here, yet the size is what gets reported: the limits are checked
  // before the photos. 100000 x 200 is only 20 megapixels, so the side length is what breaks them.
  EXPECT_NE(composite_board_export(context(), big).error().find("Planche trop grande"), std::string::npos);
  (*state.catalog.lock())->reset();
  EXPECT_EQ(composite_board_export(context(), input({"a"})).error(), "Catalogue non ouvert");
  // Poisoning comes last because the reset above still has to take this lock.
  state.catalog.poison();
  EXPECT_EQ(composite_board_export(context(), input({"a"})).error(),
            "Lock error: poisoned lock: another task failed inside");
  EXPECT_TRUE((*queue->items.lock())->empty());
  EXPECT_TRUE(rec->statuses.empty());
}

// Adds previews to the export fixture. The render job runs at once on the calling thread, so no
// wait is needed and the counter shows whether a call rendered or was served from the cache.
class Preview : public BoardExport {
 protected:
  int renders = 0;
  PreviewContext preview_context() {
    PreviewContext ctx;
    ctx.catalog = &state;
    ctx.config_dir = dir / "config";
    ctx.cache_dir = dir / "cache";
    ctx.run_blocking = [this](std::function<void()> job) -> Status {
      ++renders;
      job();
      return {};
    };
    return ctx;
  }
};

TEST_F(Preview, CachedUnderTheHistoryCursorAndSize) {
  // No size means 2048; a given size is held between 512 and 4096.
  EXPECT_EQ(preview_size(std::nullopt), 2048u);
  EXPECT_EQ(preview_size(100), 512u);
  EXPECT_EQ(preview_size(10000), 4096u);
  EXPECT_EQ(preview_file_name("p1", 4, 2, 2048), "p1_cprev_4_2_2048_v2.jpg");

  add_solid_photo(state, dir / "catalog", "a", 1200, 600, kGreen);
  const fs::path cache = dir / "cache" / "thumbnails";
  auto first = composition_preview(preview_context(), "a", 600);
  ASSERT_TRUE(first) << first.error();
  // The cursor is -1 while the photo has no history; the first entry below moves it to 0 and so
  // changes the name.
  EXPECT_EQ(*first, (cache / "a_cprev_-1_1_600_v2.jpg").string());
  auto img = render::testing::read_rgba(*first);
  EXPECT_EQ(img.width, 600u);
  EXPECT_EQ(img.height, 300u);
  EXPECT_TRUE(near(pixel(img, 300, 150), kGreen));
  EXPECT_EQ(renders, 1);

  // Asked again: the same file, no render.
  EXPECT_EQ(composition_preview(preview_context(), "a", 600), first);
  EXPECT_EQ(renders, 1);

  // Smaller than the size: kept at its own size. A new size replaces the older file.
  auto big = composition_preview(preview_context(), "a", std::nullopt);
  ASSERT_TRUE(big) << big.error();
  // The 1200 pixel source is not enlarged to 2048, but the file name still carries the requested
  // size, so the next request for that size finds it.
  EXPECT_EQ(render::testing::read_rgba(*big).width, 1200u);
  EXPECT_FALSE(fs::exists(*first));

  // An edit moves the cursor: a new name, the old one removed.
  render::testing::add_history(db(), "a", "exposure", "0");
  auto edited = composition_preview(preview_context(), "a", std::nullopt);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(fs::path(*edited).filename(), "a_cprev_0_1_2048_v2.jpg");
  EXPECT_FALSE(fs::exists(*big));
}

TEST_F(Preview, PlaceholdersAndErrors) {
  render::testing::exec(db(), "INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Ortho');"
                              "INSERT INTO shooting_scenario_steps (id, scenario_id, name, position) "
                              "VALUES ('st1', 'sc', 'Face', 1)");
  // An id of the form missing:session:step needs no photo row; the step's row supplies the label.
  auto named = composition_preview(preview_context(), "missing:s1:st1", std::nullopt);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(render::testing::run("identify -format '%w %h' " + render::testing::shell_quote(*named)), "1600 1067");
  auto unnamed = composition_preview(preview_context(), "missing:s1:nope", std::nullopt);
  ASSERT_TRUE(unnamed) << unnamed.error();
  // An unknown step still gets a placeholder, with a different result because its label differs.
  EXPECT_NE(*named, *unnamed);
  // Placeholders leave the preview cache folder uncreated. This must be checked before any real
  // preview is made.
  EXPECT_FALSE(fs::exists(dir / "cache" / "thumbnails"));

  // With only two parts the id is not a placeholder, so it is looked up as a photo and not found.
  EXPECT_EQ(composition_preview(preview_context(), "missing:x", std::nullopt).error(),
            "Photo introuvable: Query returned no rows");
  add_solid_photo(state, dir / "catalog", "a", 10, 10, kRed);
  render::testing::exec(db(), "UPDATE photos SET proxy_path = NULL WHERE id = 'a'");
  EXPECT_EQ(composition_preview(preview_context(), "a", std::nullopt).error(), "Aucun fichier source pour cette photo");

  (*state.catalog.lock())->reset();
  EXPECT_EQ(composition_preview(preview_context(), "a", std::nullopt).error(), "Catalogue non ouvert");
  // Without a catalog a placeholder still has its label.
  EXPECT_TRUE(composition_preview(preview_context(), "missing:s1:st1", std::nullopt));
}

}  // namespace
}  // namespace ostrel::boards
