// The export queue runner: one pass over the pending items.
#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/disk_full.h"
#include "core/log.h"
#include "core/text.h"
#include "export/text_util.h"
#include "export/job.h"
#include "export/naming.h"
#include "export/queue.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::export::queue";

// Sets the item's outcome under the lock; nothing when it is gone.
Status finish_item(ExportQueue& queue, std::string_view id, const Result<std::string>& outcome) {
  // The item is looked up again by id because the runner works on a copy, and the entry may have
  // moved or gone since the claim. An id that is not found still answers success.
  auto guard = queue.items.lock();
  if (!guard) return fail(guard.error());
  for (auto& item : **guard) {
    if (item.id != id) continue;
    // Set for both outcomes; a failed item keeps the progress it had reached.
    item.completed_at = now_utc();
    if (outcome) {
      item.status = QueueItemStatus::Completed;
      item.progress = 100;
      item.output_path = *outcome;
    } else {
      item.status = QueueItemStatus::Failed;
      item.error_message = outcome.error();
    }
    break;
  }
  return {};
}

struct Claimed {
  ExportQueueItem item;
};

// Claims a pending item: processing + startedAt under one hold of the lock.
Result<std::optional<ExportQueueItem>> claim(ExportQueue& queue, std::string_view id) {
  auto guard = queue.items.lock();
  if (!guard) return fail(guard.error());
  auto& items = **guard;
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
  // An item that has gone or is no longer pending gives an empty optional, not an error, so
  // process_queue skips it. Testing and marking without letting go of the lock keeps two runners
  // from taking one item.
  if (it == items.end() || it->status != QueueItemStatus::Pending) return std::optional<ExportQueueItem>{};
  it->status = QueueItemStatus::Processing;
  it->started_at = now_utc();
  return std::optional<ExportQueueItem>(*it);
}

// Keeps the case of the extension: "a/b.CR2" gives "CR2". No path, no extension and a name ending
// in a bare dot all give "jpg".
std::string extension_of(const std::optional<std::string>& raw) {
  if (!raw) return "jpg";
  std::string ext = utf8_lossy(fs::path(*raw).extension().string());
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext.empty() ? "jpg" : ext;
}

// One item after its claim. Answers the error of a broken lock.
Status run_item(const RunnerInputs& in, const ExportQueueItem& item, std::size_t position, std::size_t width,
                std::map<std::string, std::uint32_t>& folder_counts, const std::optional<std::string>& practice) {
  ExportRecipe recipe;
  // First match wins: the item's own recipe, then the stored one, then a default bearing the
  // recipe's name. A recipe that cannot be loaded therefore does not fail the item.
  if (item.ad_hoc_recipe) {
    recipe = *item.ad_hoc_recipe;
  } else if (auto loaded = load_recipe_from_db(in.settings.db_path, item.recipe_id)) {
    recipe = std::move(*loaded);
  } else {
    console_line(fmt::format("[ExportQueue] Erreur chargement recipe {}: {}, utilisation défaut", item.recipe_id,
                    loaded.error()));
    recipe = ExportRecipe::make(item.recipe_name);
  }
  if (in.settings.watermark) apply_watermark_override(recipe, *in.settings.watermark);

  // Answers success once the failure is recorded, so process_queue goes on with the next item; a
  // broken lock comes back as an error and ends the pass. The queue is updated before the event is
  // sent, so a listener that looks there finds the new status.
  auto report_failure = [&](const std::string& message, bool job) -> Status {
    OSTREL_CHECK(finish_item(*in.queue, item.id, Result<std::string>(fail(message))));
    if (in.events.status) in.events.status(item.id, "failed", message, std::nullopt);
    if (job) log::error(kTarget, "[ExportQueue] Export échoué: {} — {}", item.photo_name, message);
    return {};
  };

  const std::string folder = resolve_subfolder_variables(in.settings.output_folder, recipe.name, item.photo_id, in.settings.db_path);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      const std::string message = write_failure_text(
          ec, folder, item.photo_name, fmt::format("Impossible de créer le dossier '{}': {}", folder, ec.message()));
      console_line(fmt::format("[ExportQueue] {}", message));
      return report_failure(message, false);
    }
  }

  std::string templ = in.settings.naming_template ? *in.settings.naming_template : recipe.naming_template;
  if (templ.find("{{patient_name}}") != std::string::npos)
    replace_all(templ, "{{patient_name}}", resolve_patient_name_for_file(item.photo_id, in.settings.db_path));
  // A label of blanks counts as none: the tag is then built from the photo name without its
  // extension, "IMG_12" for "IMG_12.jpg".
  if (templ.find("{{tag}}") != std::string::npos) {
    std::string label = item.photo_label ? std::string(trim_space(*item.photo_label)) : std::string();
    std::string tag;
    if (!label.empty()) {
      tag = sanitize_filename_component(label);
    } else {
      std::string stem = utf8_lossy(fs::path(item.photo_name).stem().string());
      tag = sanitize_filename_component(stem.empty() ? item.photo_name : stem);
    }
    replace_all(templ, "{{tag}}", tag);
  }
  // Counted per resolved folder from 1, and before the checks below, so a skipped or failed item
  // uses up its number.
  const std::uint32_t count = ++folder_counts[folder];
  std::string base = generate_output_filename(item.photo_name, templ, recipe.name, count);
  // position runs over the whole pass, unlike count: item 5 of 12 gets "05 - " in front, item 5 of
  // 150 gets "005 - ".
  if (in.settings.numbering) base = fmt::format("{:0{}} - {}", position, width, base);
  const std::string ext = recipe.format == ExportFormat::Jpeg ? "jpg" : extension_of(item.raw_path);
  fs::path output = fs::path(folder) / file_name_safe(fmt::format("{}.{}", base, ext));

  WriteMode mode = WriteMode::Replace;
  if (in.settings.existing_files == "skip") {
    // symlink_status does not follow links, so a dangling link also counts as existing. The
    // skipped item ends as completed with the existing path, which wait_batch_outputs then returns
    // like a fresh export.
    if (fs::exists(fs::symlink_status(output, ec))) {
      const std::string existing = utf8_lossy(output.string());
      OSTREL_CHECK(finish_item(*in.queue, item.id, Result<std::string>(existing)));
      if (in.events.status) in.events.status(item.id, "completed", std::nullopt, existing);
      console_line(fmt::format("[ExportQueue] Ignoré (fichier existant): {}", existing));
      return {};
    }
  } else if (in.settings.existing_files == "add_suffix") {
    output = unique_output_path(output);
    mode = WriteMode::NewFile;
  }

  console_line(fmt::format("[ExportQueue] Traitement: {} → {}", item.photo_name, utf8_lossy(output.string())));
  ExportImageMetadata metadata;
  if (recipe.include_metadata) {
    metadata.exif = load_photo_exif(item.photo_id, in.settings.db_path);
    metadata.copyright = practice;
    metadata.original_path = item.raw_path;
  }
  Result<ExportedFile> done = fail(std::string());
  if (recipe.format == ExportFormat::Original) {
    // The copy is given no adjustments, transforms, texts or drawings; of the anonymization it
    // learns only whether the item has one.
    done = copy_original(item.raw_path, output, item.anonymize.has_value(),
                         CopyOptions{recipe.include_metadata, recipe.strip_gps, mode});
  } else {
    ExportJob job;
    job.source = item.photo_path;
    job.output = output;
    job.write_mode = mode;
    job.recipe = recipe;
    // The job borrows pointers into item and the local metadata, so it must not outlive this call.
    // Null means the item has none.
    job.adjustments = item.adjustments ? &*item.adjustments : nullptr;
    job.transforms = item.transforms ? &*item.transforms : nullptr;
    job.anonymize = item.anonymize ? &*item.anonymize : nullptr;
    if (in.events.progress) {
      auto progress = in.events.progress;
      std::string id = item.id;
      job.progress = [progress, id](std::uint8_t p, std::optional<std::string> stage) { progress(id, p, stage); };
    }
    job.metadata = recipe.include_metadata ? &metadata : nullptr;
    job.texts = item.image_texts ? &*item.image_texts : nullptr;
    if (item.drawings) job.drawings = *item.drawings;
    done = process_photo_with_texts(job);
  }
  // A full disk is told for the export folder and the photo.
  if (!done) return report_failure(disk_full_for(done.error(), folder, item.photo_name), true);
  OSTREL_CHECK(finish_item(*in.queue, item.id, Result<std::string>(done->path)));
  if (in.events.status) in.events.status(item.id, "completed", std::nullopt, done->path);
  console_line(fmt::format("[ExportQueue] Export réussi: {}", item.photo_name));
  return {};
}

}  // namespace

Status process_queue(const RunnerInputs& in) {
  // The ids are copied and the lock let go before any export, because claim() and finish_item()
  // take that lock themselves. Items added later wait for another pass.
  std::vector<std::string> ids;
  {
    auto guard = in.queue->items.lock();
    if (!guard) return fail(guard.error());
    for (const auto& item : **guard)
      if (item.status == QueueItemStatus::Pending) ids.push_back(item.id);
  }
  console_line(fmt::format("[ExportQueue] Démarrage du traitement de {} items", ids.size()));
  const std::size_t width = std::max<std::size_t>(2, std::to_string(ids.size()).size());
  std::optional<std::string> practice;
  if (in.practice_name) practice = in.practice_name();
  std::map<std::string, std::uint32_t> folder_counts;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    OSTREL_TRY(auto claimed, claim(*in.queue, ids[n]));
    // n still advances past a skipped item, so the numbers of later files leave a gap.
    if (!claimed) continue;
    Status st;
    // Turns exceptions from run_item or an event callback into a Status, so the block below
    // settles the item in either case.
    try {
      if (in.events.status) in.events.status(claimed->id, "processing", std::nullopt, std::nullopt);
      st = run_item(in, *claimed, n + 1, width, folder_counts, practice);
    } catch (const std::exception& e) {
      st = fail(e.what());
    }
    if (!st) {
      // The item this runner claimed must not stay "processing" for ever.
      const std::string message = fmt::format("Export interrompu : {}", st.error());
      if (finish_item(*in.queue, claimed->id, Result<std::string>(fail(message))) && in.events.status)
        in.events.status(claimed->id, "failed", message, std::nullopt);
      // Ends the pass; ids not yet reached are left unclaimed.
      return st;
    }
  }
  console_line(fmt::format("[ExportQueue] Traitement terminé ({} items)", ids.size()));
  return {};
}

// Polls until each listed item is completed, failed or gone, and answers the paths of the
// completed ones in the order of ids. At the deadline the answer is whatever has completed by
// then; a broken lock gives an empty list.
std::vector<std::string> wait_batch_outputs(ExportQueue& queue, const std::vector<std::string>& ids,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<std::string> out;
    bool finished = true;
    {
      auto guard = queue.items.lock();
      if (!guard) return {};
      for (const auto& id : ids) {
        auto& items = **guard;
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
        if (it == items.end()) continue;
        if (it->status == QueueItemStatus::Completed) {
          if (it->output_path) out.push_back(*it->output_path);
        } else if (it->status != QueueItemStatus::Failed) {
          finished = false;
        }
      }
    }
    // Tested after the look, so a zero timeout still checks once. The sleep below runs with the
    // lock released, which lets a runner finish items meanwhile.
    if (finished || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

void start_runner(RunnerInputs inputs, const std::function<void(std::function<void()>)>& spawn) {
  // The closure owns the inputs, since spawn may run it after start_runner has returned.
  spawn([in = std::move(inputs)] {
    Status outcome;
    // Covers what process_queue leaves outside its own try, such as the call to practice_name.
    try {
      outcome = process_queue(in);
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    }
    if (!outcome) {
      const std::string message = fmt::format("ERREUR FATALE process_queue: {}", outcome.error());
      console_line(fmt::format("[ExportQueue] {}", message), stderr);
      if (in.events.error) in.events.error(message);
      return;
    }
    if (in.device && in.outbox) {
      // Some device items may be in another runner's hands, so the end of this pass does not mean
      // they are done. The list is enqueued even when it is empty or cut short by the timeout.
      auto files = wait_batch_outputs(*in.queue, in.device_item_ids);
      in.outbox->enqueue(in.device->device_id, in.device->batch_id, files);
    }
  });
}

}  // namespace ostrel::exporting
