// The export queue: commands, export_start, the runner's states, events,
// names and folders, on a real catalog with real files.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "catalog/database.h"
#include "core/json.h"
#include "export/naming.h"
#include "export/queue.h"
#include "export/records_json.h"
#include "export/start.h"
#include "render/render_test_support.h"

namespace ostrel::exporting {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;

// Turns the callbacks of the export into lines of text that tests can compare in order. The mutex
// guards the appends, whichever thread reports.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;  // "status id processing", "progress id 30"…

  // The callbacks hold a pointer to this Recorder, so it must outlive every copy of the sink
  // handed to a runner.
  EventSink sink() {
    EventSink s;
    s.progress = [this](std::string_view id, std::uint8_t p, const std::optional<std::string>&) {
      std::lock_guard l(mutex);
      lines.push_back(fmt::format("progress {} {}", id, p));
    };
    s.status = [this](std::string_view id, std::string_view status, const std::optional<std::string>& error,
                      const std::optional<std::string>& output) {
      std::lock_guard l(mutex);
      // A missing error or output is written as "-", so a success reads "status ID completed -
      // PATH" and a claim ends in "processing - -".
      lines.push_back(fmt::format("status {} {} {} {}", id, status, error.value_or("-"), output.value_or("-")));
    };
    s.error = [this](const std::string& m) {
      std::lock_guard l(mutex);
      lines.push_back("error " + m);
    };
    return s;
  }
  // Keeps the lines that start with the kind and the id; rfind with position 0 tests the prefix
  // alone. It takes no lock, so call it once the runner has returned.
  std::vector<std::string> of(const std::string& id, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(kind + " " + id, 0) == 0) out.push_back(l);
    return out;
  }
};

class Queue : public ::testing::Test {
 protected:
  // Declared first because out is built from it, and so destroyed last: the folder is still there
  // while the catalog state is torn down.
  TempDir dir;
  CatalogState state;
  std::shared_ptr<ExportQueue> queue = std::make_shared<ExportQueue>();
  Recorder events;
  fs::path out = dir / "exports";

  void SetUp() override {
    render::testing::open_into(state, dir / "catalog");
    auto cat = lock_open_catalog(state);
    ASSERT_TRUE(cat);
    for (int i = 1; i <= 3; ++i) {
      const std::string id = "ph" + std::to_string(i);
      render::testing::add_photo(cat->db(), id, 40, 30, "IMG_" + std::to_string(i) + ".JPG");
      const fs::path proxy = dir / "catalog" / (id + ".jpg");
      render::testing::write_jpeg(render::testing::pattern(40, 30), proxy);
      // The proxy path is stored relative to the catalog folder, where the picture was just
      // written.
      ASSERT_TRUE(cat->db().execute("UPDATE photos SET proxy_path = ?1 WHERE id = ?2", id + ".jpg", id));
    }
    // The pictures are 40 wide; r1 shrinks them to 20 and r2 leaves them alone, so the width of a
    // file tells which recipe wrote it.
    ASSERT_TRUE(cat->db().execute_batch(
        "INSERT INTO export_recipes (id, name, format, quality, scale_mode, scale_value) VALUES "
        "('r1', 'Web', 'jpeg', 80, 'fixed_width', 20), ('r2', 'Full', 'jpeg', 90, 'none', NULL);"));
  }

  // Builds fresh inputs around the shared queue and catalog, so several starts in one test see the
  // items and files of the earlier ones. Since spawn runs the job inline, items are already in
  // their final state when export_start returns.
  StartContext context() {
    StartContext c;
    c.catalog = &state;
    c.queue = queue;
    c.events = events.sink();
    // This outbox refuses to send to a device, which StartEdgeCases relies on for its error text.
    c.outbox = unsupported_outbox();
    c.config_dir = dir / "config";
    c.cache_dir = dir / "cache";
    c.spawn = [](std::function<void()> job) { job(); };  // the runner runs to its end here
    return c;
  }

  ExportStartInput input(std::vector<std::string> photos, std::vector<std::string> recipes) {
    ExportStartInput in;
    in.photo_ids = std::move(photos);
    in.recipe_ids = std::move(recipes);
    in.output_folder = out.string();
    return in;
  }

  // Returns a snapshot: call it again after a command, since a list taken earlier does not follow
  // the queue. It dereferences the result unchecked, so it is not for a poisoned queue.
  std::vector<ExportQueueItem> items() { return *queue_list(*queue); }
};

TEST_F(Queue, ThreePhotosTwoRecipesGoThroughEveryState) {
  // The repeated ph2 and the unknown "nope" are dropped without an error: five ids leave three
  // photos, and with two recipes that makes six items.
  auto ids = export_start(context(), input({"ph1", "ph2", "ph3", "ph2", "nope"}, {"r1", "r2"}));
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 6u);
  auto list = items();
  ASSERT_EQ(list.size(), 6u);
  // The photo is the outer loop and the recipe the inner one, and the returned ids follow the same
  // order as the queue.
  const std::vector<std::pair<std::string, std::string>> order = {{"ph1", "r1"}, {"ph1", "r2"}, {"ph2", "r1"},
                                                                  {"ph2", "r2"}, {"ph3", "r1"}, {"ph3", "r2"}};
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& item = list[i];
    EXPECT_EQ(item.id, (*ids)[i]);
    distinct.insert(item.id);
    EXPECT_EQ(std::make_pair(item.photo_id, item.recipe_id), order[i]);
    EXPECT_EQ(item.status, QueueItemStatus::Completed);
    EXPECT_EQ(item.progress, 100);
    ASSERT_TRUE(item.output_path);
    EXPECT_TRUE(fs::exists(*item.output_path));
    EXPECT_TRUE(item.started_at && item.completed_at);
    // processing, then ten progress reports, then completed.
    auto statuses = events.of(item.id, "status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_NE(statuses[0].find(" processing - -"), std::string::npos);
    EXPECT_NE(statuses[1].find(" completed - " + *item.output_path), std::string::npos);
    EXPECT_EQ(events.of(item.id, "progress").size(), 10u);
    // Every item lists with all eighteen keys.
    const auto json = to_json(item);
    EXPECT_EQ(json.size(), 18u);
  }
  EXPECT_EQ(distinct.size(), 6u);
  // Same folder: counters 1..6 are per folder, names from the template.
  EXPECT_TRUE(fs::exists(out / "IMG_1.JPG.jpg"));
  EXPECT_TRUE(fs::exists(out / "IMG_3.JPG.jpg"));
  EXPECT_EQ(render::testing::run("identify -format '%w' " + render::testing::shell_quote((out / "IMG_3.JPG.jpg").string())),
            "40");  // the second recipe (no resize) overwrote the first
  auto stats = queue_stats(*queue);
  EXPECT_EQ(stats->completed, 6u);
  EXPECT_EQ(stats->total, 6u);
  // Clearing returns how many items it removed.
  EXPECT_EQ(*queue_clear(*queue), 6u);
  EXPECT_TRUE(items().empty());
}

TEST_F(Queue, CommandsOnEveryState) {
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(*queue_clear(*queue), 0u);
  {
    // Items are placed straight into the list to get each state without a runner. The inner block
    // releases the lock before items() needs it.
    auto guard = queue->items.lock();
    for (auto s : {QueueItemStatus::Pending, QueueItemStatus::Processing, QueueItemStatus::Completed,
                   QueueItemStatus::Failed}) {
      auto item = ExportQueueItem::make("p", "n", "path", "r", "R");
      item.status = s;
      item.error_message = s == QueueItemStatus::Failed ? std::optional<std::string>("boom") : std::nullopt;
      // Every item gets an output path, even the failed one, so that the test can see what a retry
      // does with it.
      item.output_path = "/old/out.jpg";
      item.started_at = now_utc();
      (**guard).push_back(item);
    }
  }
  auto list = items();
  // An item being processed cannot be cancelled, and an unknown id gives false rather than an
  // error. Retrying is likewise refused for the pending and the completed item; the failed one is
  // accepted.
  EXPECT_FALSE(*queue_cancel(*queue, list[1].id));
  EXPECT_FALSE(*queue_cancel(*queue, "absent"));
  EXPECT_FALSE(*queue_retry(*queue, list[0].id));
  EXPECT_FALSE(*queue_retry(*queue, list[2].id));
  EXPECT_TRUE(*queue_retry(*queue, list[3].id));
  auto retried = items()[3];
  EXPECT_EQ(retried.status, QueueItemStatus::Pending);
  EXPECT_FALSE(retried.error_message || retried.started_at || retried.completed_at);
  // A retry clears the error and the times but leaves the old output path, so a pending item may
  // still name a file from an earlier run.
  EXPECT_EQ(retried.output_path, "/old/out.jpg");
  // Cancelling removes the pending item, leaving three: processing, completed, and the retried
  // one, now pending. Clearing then takes the completed one, so two remain with the processing
  // item first.
  EXPECT_TRUE(*queue_cancel(*queue, list[0].id));
  EXPECT_EQ(*queue_clear(*queue), 1u);  // the completed one
  list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].status, QueueItemStatus::Processing);
  // After poisoning, the lock can no longer be taken normally; the command must return this as a
  // "Lock error: " result instead of throwing.
  queue->items.poison();
  auto broken = queue_stats(*queue);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Lock error: ", 0), 0u);
}

TEST_F(Queue, NamesWithSlashesAndDotsStayInTheFolder) {
  {
    auto cat = lock_open_catalog(state);
    ASSERT_TRUE(cat->db().execute_batch(
        "UPDATE photos SET original_filename = '../../evil/../x.jpg' WHERE id = 'ph1';"
        "UPDATE sessions SET title = '../..' WHERE id = 's1';"
        "UPDATE export_recipes SET name = '..', naming_template = '{{recipe}}/{{original_name}}/..' WHERE id = 'r1';"));
  }
  auto in = input({"ph1"}, {"r1"});
  // The folder is itself a template, so the recipe name and the session title also end up in the
  // path, not just the file name.
  in.output_folder = (out / "{{recipe}}" / "{{session}}").string();
  auto ids = export_start(context(), in);
  ASSERT_TRUE(ids);
  auto item = items()[0];
  ASSERT_EQ(item.status, QueueItemStatus::Completed) << item.error_message.value_or("");
  // Resolves any ".." and links first, so the comparison is made on where the file really is and
  // not on how its path is spelled.
  const fs::path written = fs::weakly_canonical(*item.output_path);
  const fs::path root = fs::weakly_canonical(out);
  // The slash after the root matters: without it a sibling folder such as "exports2" would pass as
  // being inside.
  EXPECT_EQ(written.string().rfind(root.string() + "/", 0), 0u) << written;
  // A recipe named ".." becomes "_", and the title "../.." becomes the single component ".._..".
  // The slashes in the naming template add no folder either, as the parent is exactly these two
  // levels.
  EXPECT_EQ(written.parent_path(), root / "_" / ".._..");
}

TEST_F(Queue, SkipAddSuffixNumberingAndTags) {
  {
    auto cat = lock_open_catalog(state);
    ASSERT_TRUE(cat->db().execute_batch(
        "INSERT INTO custom_labels (id, label_text) VALUES ('l1', '  Vue de face ');"
        "UPDATE photos SET label_id = 'l1' WHERE id = 'ph1';"
        "UPDATE export_recipes SET naming_template = '{{tag}}' WHERE id = 'r2';"));
  }
  auto in = input({"ph1", "ph2", "ph3"}, {"r2"});
  // Numbers follow the position of the photo in the request and are padded to two digits. The tag
  // is the label, trimmed and with underscores for spaces; a photo without a label falls back to
  // its file name without the extension.
  in.numbering = true;
  ASSERT_TRUE(export_start(context(), in));
  EXPECT_TRUE(fs::exists(out / "01 - Vue_de_face.jpg"));
  EXPECT_TRUE(fs::exists(out / "02 - IMG_2.jpg"));
  EXPECT_TRUE(fs::exists(out / "03 - IMG_3.jpg"));

  // The same request again finds its three names taken, so the new files get a number before the
  // extension and the first ones stay.
  in.existing_files = "add_suffix";
  ASSERT_TRUE(export_start(context(), in));
  EXPECT_TRUE(fs::exists(out / "01 - Vue_de_face (1).jpg"));

  in.existing_files = "skip";
  auto skipped = export_start(context(), in);
  ASSERT_TRUE(skipped);
  // A skipped item still goes through processing and completed but reports no progress. Its output
  // is the file already there, under the plain name and not the "(1)" copy.
  const auto& id = (*skipped)[0];
  EXPECT_TRUE(events.of(id, "progress").empty());
  auto st = events.of(id, "status");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_NE(st[1].find("completed - " + (out / "01 - Vue_de_face.jpg").string()), std::string::npos);
}

TEST_F(Queue, StartEdgeCases) {
  auto none = export_start(context(), input({}, {"r1"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(export_start(context(), input({"ph1"}, {}))->empty());

  auto in = input({"ph1"}, {"r1", "r2"});
  // Settings given with the request replace the recipes: two recipe ids still make one item,
  // listed under the id "settings" with the trimmed name.
  in.settings = ExportFileSettings{};
  in.settings->name = "  Mail ";
  auto ad_hoc = export_start(context(), in);
  ASSERT_TRUE(ad_hoc);
  ASSERT_EQ(ad_hoc->size(), 1u);
  EXPECT_EQ(items().back().recipe_id, "settings");
  EXPECT_EQ(items().back().recipe_name, "Mail");

  in = input({"ph1"}, {"r1"});
  in.anonymize = std::vector<PhotoAnonymizeInput>{{"ph1", true, std::vector<render::NormRect>{{0, 0, 1, 1}},
                                                   {{0.1f, 0.1f, 0.2f, 0.2f}}}};
  // A strength above the range is brought down to 1.0 when the item is built, so the item already
  // holds the usable value.
  in.anonymize_strength = 1.7f;
  in.existing_files = "skip";  // the file is there: the item is not rendered again
  ASSERT_TRUE(export_start(context(), in));
  auto item = items().back();
  ASSERT_TRUE(item.anonymize);
  EXPECT_FLOAT_EQ(item.anonymize->strength, 1.0f);
  ASSERT_TRUE(item.anonymize->regions);
  // The list of regions is present but empty: the {0, 0, 1, 1} rectangle does not reach the item,
  // while the manual one is kept. An empty list is not the same as an absent one here.
  EXPECT_TRUE(item.anonymize->regions->empty());
  EXPECT_EQ(item.anonymize->manual_regions.size(), 1u);

  in = input({"missing:x:step-absent", "missing:nocolon"}, {"r2"});
  // An id of the form "missing:x:step-absent" stands for a slot without a photo and still gives an
  // item, named with a default label as the step is unknown. "missing:nocolon" lacks the second
  // part and is dropped, hence one id for two inputs.
  auto slots = export_start(context(), in);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 1u);
  item = items().back();
  EXPECT_EQ(item.photo_name, "Vue manquante - Vue manquante.jpg");
  EXPECT_EQ(item.photo_label, "Vue manquante");
  EXPECT_EQ(item.status, QueueItemStatus::Completed) << item.error_message.value_or("");

  in = input({"ph1"}, {"r1"});
  in.send_to_device = SendToDevice{"dev", "batch"};
  auto device = export_start(context(), in);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "non prise en charge");
  // in still asks for the device, and now also for the original file. This combination gets its
  // own message rather than the outbox's, so it is caught before the outbox is asked.
  in.settings = ExportFileSettings{};
  in.settings->format = "original";
  EXPECT_EQ(export_start(context(), in).error(), "« Fichier d'origine » ne s'envoie pas au téléphone : choisissez JPEG");

  // A state in which no catalog was opened makes the start fail with a message, before any photo
  // is looked up.
  CatalogState closed;
  auto ctx = context();
  ctx.catalog = &closed;
  EXPECT_EQ(export_start(ctx, input({"ph1"}, {"r1"})).error(), "Catalogue non ouvert");
}

TEST_F(Queue, FailuresAreReportedAndRetriedItemsAreExportedAgain) {
  {
    auto cat = lock_open_catalog(state);
    // No file has this name yet, so the item fails while it is exported and not when it is queued:
    // export_start itself still succeeds.
    ASSERT_TRUE(cat->db().execute_batch("UPDATE photos SET proxy_path = 'gone.jpg' WHERE id = 'ph1';"));
  }
  auto ids = export_start(context(), input({"ph1"}, {"r1"}));
  ASSERT_TRUE(ids);
  auto item = items()[0];
  ASSERT_EQ(item.status, QueueItemStatus::Failed);
  ASSERT_TRUE(item.error_message);
  auto st = events.of(item.id, "status");
  ASSERT_EQ(st.size(), 2u);
  EXPECT_NE(st[1].find(" failed "), std::string::npos);

  // Put the file back and retry: a runner with the export's own settings takes it.
  fs::copy_file(dir / "catalog" / "ph2.jpg", dir / "catalog" / "gone.jpg");
  // Retrying just puts the item back to pending; nothing works on it until process_queue is called
  // below.
  ASSERT_TRUE(*queue_retry(*queue, item.id));
  RunnerInputs runner;
  runner.queue = queue;
  runner.events = events.sink();
  // The item carries the folder and database of the export that queued it, so a later runner can
  // be set up without the original request.
  runner.output_folder = item.run_settings->output_folder;
  runner.db_path = item.run_settings->db_path;
  ASSERT_TRUE(process_queue(runner));
  EXPECT_EQ(items()[0].status, QueueItemStatus::Completed);
}

TEST_F(Queue, ARunnerThatFailsMarksItsClaimedItemFailed) {
  // Queued by hand, without export_start, so the test can call the runner directly and look at its
  // result.
  auto item = ExportQueueItem::make("ph1", "IMG_1.JPG", (dir / "catalog" / "ph1.jpg").string(), "r1", "Web");
  (**queue->items.lock()).push_back(item);
  RunnerInputs runner;
  runner.queue = queue;
  runner.db_path = dir / "catalog" / "catalog.db";
  runner.output_folder = out.string();
  runner.events = events.sink();
  // The status event of the claim breaks the runner.
  runner.events.status = [](std::string_view, std::string_view status, const auto&, const auto&) {
    // Throws once the item has been claimed. The runner has to turn this into an error result and
    // mark the item failed with the same text; left as processing, it could not be cancelled.
    if (status == "processing") throw std::runtime_error("événement perdu");
  };
  auto st = process_queue(runner);
  ASSERT_FALSE(st);
  auto after = items()[0];
  EXPECT_EQ(after.status, QueueItemStatus::Failed);
  EXPECT_NE(after.error_message->find("événement perdu"), std::string::npos);
}

TEST(WaitBatch, ReturnsCompletedOutputs) {
  ExportQueue queue;
  auto a = ExportQueueItem::make("p", "n", "", "r", "R");
  a.status = QueueItemStatus::Completed;
  a.output_path = "/x/a.jpg";
  auto b = ExportQueueItem::make("p", "n", "", "r", "R");
  b.status = QueueItemStatus::Failed;
  auto c = ExportQueueItem::make("p", "n", "", "r", "R");
  c.status = QueueItemStatus::Processing;
  (**queue.items.lock()) = {a, b, c};
  // The failed item and the unknown id count as finished and add no path, so the call returns
  // without a timeout being given. The path comes back as stored; no such file exists.
  EXPECT_EQ(wait_batch_outputs(queue, {a.id, b.id, "gone"}), std::vector<std::string>{"/x/a.jpg"});
  // c stays in processing for good, so it is the 10 ms limit that ends the wait, and the outputs
  // completed by then are still returned.
  EXPECT_EQ(wait_batch_outputs(queue, {a.id, c.id}, std::chrono::milliseconds(10)),
            std::vector<std::string>{"/x/a.jpg"});
}

TEST(Naming, ComponentsFoldersAndFreeNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces, the slash and the question mark turn into underscores, runs of them collapse into one
  // and those at the ends go: "  A / B__C?  " gives "A_B_C". If nothing is left, the name is
  // "inconnu". Accents, dashes and dots stay.
  for (auto c : {Case{"  A / B__C?  ", "A_B_C"}, Case{"___", "inconnu"}, Case{"Vue de face", "Vue_de_face"},
                 Case{"Élodie-1.2", "Élodie-1.2"}, Case{"", "inconnu"}}) {
    EXPECT_EQ(sanitize_filename_component(c.in), c.out) << c.in;
  }
  EXPECT_EQ(patient_export_folder_name(std::nullopt, "Dupont"), "Dupont");
  EXPECT_EQ(patient_export_folder_name(std::nullopt, std::nullopt), "inconnu");
  // An empty first part is not treated like an absent one: it is still joined with a space, which
  // leaves the leading blank.
  EXPECT_EQ(patient_export_folder_name("", "Dupont"), " Dupont");

  TempDir dir;
  std::ofstream(dir / "photo.jpg") << "x";
  std::ofstream(dir / "photo (1).jpg") << "x";
  std::ofstream(dir / "notes") << "x";
  // Tries the plain name, then (1), (2) and so on until one is free. The number goes before the
  // extension, or at the end of a name without one, and a free name comes back unchanged.
  EXPECT_EQ(unique_output_path(dir / "photo.jpg").filename(), "photo (2).jpg");
  EXPECT_EQ(unique_output_path(dir / "notes").filename(), "notes (1)");
  EXPECT_EQ(unique_output_path(dir / "free.jpg").filename(), "free.jpg");

  auto cat = render::testing::make_catalog(dir / "cat");
  render::testing::add_photo(cat.db(), "ph");
  render::testing::add_photo(cat.db(), "orphan");
  render::testing::exec(cat.db(), "UPDATE sessions SET title = 'a/b' WHERE id = 's1';");
  const fs::path db = dir / "cat" / "catalog.db";
  // Single braces are not variables and pass through untouched.
  EXPECT_EQ(resolve_subfolder_variables("Ex{ports}/x", "r", "ph", db), "Ex{ports}/x");
  // Values are sanitised as they are put in, while slashes written in the template keep making
  // folders: the title "a/b" becomes "a_b" and the recipe ".." becomes "_", yet the three levels
  // remain.
  EXPECT_EQ(resolve_subfolder_variables("E/{{patient_name}} - {{session}}/{{recipe}}", "..", "ph", db),
            "E/Jean Dupont - a_b/_");
  // An unknown photo is no error: each variable has its own fallback word, so the folder can still
  // be built.
  EXPECT_EQ(resolve_subfolder_variables("{{patient_name}}/{{session}}", "r", "nope", db), "inconnu/session");
  const std::string date = resolve_subfolder_variables("{{date}}|{{year}}|{{month}}", "r", "ph", db);
  // The date depends on the day, so just the length is checked: 10 + 1 + 4 + 1 + 2 = 18
  // characters.
  EXPECT_EQ(date.size(), 10u + 1 + 4 + 1 + 2);
  // For file names the last name comes first and is joined with an underscore, unlike the "Jean
  // Dupont" used for folders above.
  EXPECT_EQ(resolve_patient_name_for_file("ph", db), "Dupont_Jean");
  EXPECT_EQ(resolve_patient_name_for_file("nope", db), "inconnu");
}

}  // namespace
}  // namespace ostrel::exporting
