/*
 * Turns a composite board into an export that runs in the background, and makes cached preview
 * JPEGs of single photos. Both paths read the photo rows and adjustments under the catalog lock,
 * pick a source file with choose_source, and let the lock go before the slow rendering starts. The
 * board export answers at once with a queue item id, and the spawned job later settles that item
 * through finish_item. A preview is waited for instead: its path comes back once the file exists,
 * and a lock per photo keeps concurrent writers of the same photo apart.
 */
#include "boards/board_export.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "boards/sources.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/disk_full.h"
#include "core/text.h"
#include "export/jpeg.h"
#include "export/job.h"
#include "step_placeholder/step_placeholder.h"

namespace ostrel::boards {
namespace fs = std::filesystem;

namespace {

// Marks the item finished and tells the front end.
void finish_item(const BoardExportContext& ctx, const std::string& item_id, const Result<std::string>& outcome) {
  // A queue lock that can't be had, or an item no longer in the list, skips the update but not the
  // event below, so the front end still learns how the export ended.
  if (auto items = ctx.queue->items.lock()) {
    for (auto& item : **items) {
      if (item.id != item_id) continue;
      item.completed_at = now_utc();
      if (outcome) {
        item.status = exporting::QueueItemStatus::Completed;
        item.progress = 100;
        item.output_path = *outcome;
      } else {
        item.status = exporting::QueueItemStatus::Failed;
        item.error_message = outcome.error();
      }
      break;
    }
  }
  // Called after the queue lock is released, so a listener that reads the queue doesn't wait on
  // this thread.
  if (!ctx.events.status) return;
  if (outcome) ctx.events.status(item_id, "completed", std::nullopt, *outcome);
  else ctx.events.status(item_id, "failed", outcome.error(), std::nullopt);
}

}  // namespace

Result<std::string> composite_board_export(const BoardExportContext& ctx, CompositeExportInput input) {
  // Checked before anything is locked or queued, so a refused board costs no catalog access and
  // leaves no trace in the queue.
  OSTREL_CHECK(check_board_limits(input.board));
  const bool allow_original = original_allowed(ctx.config_dir);

  BoardRenderInputs render;
  {
    // The lock covers this block only. What the render needs is copied into render, including the
    // database path, so that the background job doesn't hold the catalog.
    OSTREL_TRY(auto cat, lock_catalog(*ctx.catalog));
    catalog::Database& db = cat.db();
    const catalog::CatalogConfig config = cat->config();
    render.db_path = config.db_path;
    for (std::size_t position = 0; position < input.board.slots.size(); ++position) {
      const CompositeSlot& slot = input.board.slots[position];
      // The first slot that finds a source wins its index. With two slots of index 3, the second
      // is skipped if the first was filled, but is tried if the first one's photo had no row or no
      // source file.
      if (!slot.photo_id || slot.photo_id->empty() || render.sources.contains(slot.index)) continue;
      const std::string& id = *slot.photo_id;
      auto stmt = db.prepare("SELECT proxy_path, raw_path FROM photos WHERE id = ?1");
      if (!stmt) return fail(fmt::format("Requête photo échouée: {}", stmt.error()));
      if (auto st = stmt->bind_all(id); !st) return fail(fmt::format("Requête photo échouée: {}", st.error()));
      auto has = stmt->step();
      if (!has) return fail(fmt::format("Requête photo échouée: {}", has.error()));
      if (!*has) continue;  // the photo is gone: the cell stays empty
      auto proxy = stmt->row().get<std::optional<std::string>>(0);
      auto raw = stmt->row().get<std::optional<std::string>>(1);
      if (!proxy) return fail(fmt::format("Requête photo échouée: {}", proxy.error()));
      if (!raw) return fail(fmt::format("Requête photo échouée: {}", raw.error()));

      BoardSource source;
      // Without a loaded state the source keeps its default adjustments and transforms, and the
      // photo is still placed.
      if (auto state = render::load_photo_adjustments(db, id)) {
        source.adjustments = std::move(state->adjustments);
        source.transforms = std::move(state->transforms);
      }
      auto path = choose_source(db, id, resolve_stored(config, *proxy), resolve_stored(config, *raw),
                                source.transforms, allow_original);
      // A photo without a usable file leaves its cell empty, like one that is gone. A failed
      // query, by contrast, stops the whole export.
      if (!path) continue;
      source.path = std::move(*path);
      // The position in board.slots, which can differ from slot.index, the key of the map. It
      // stays valid because the board is later moved as a whole, with its slots in the same order.
      source.slot = position;
      render.sources[slot.index] = std::move(source);
    }
  }
  if (render.sources.empty()) return fail("Aucune photo assignée à la planche");

  auto item = exporting::ExportQueueItem::make("composite", "Planche", "", input.recipe_id, "Composition");
  item.status = exporting::QueueItemStatus::Processing;
  // Copied out now because the item is moved into the queue below, while the events and the job
  // still need its id.
  const std::string item_id = item.id;
  {
    // The item has to be in the queue before the job is spawned: finish_item looks it up by id,
    // and a fast render could otherwise end before there was anything to mark.
    auto items = ctx.queue->items.lock();
    if (!items) return fail(fmt::format("Lock error: {}", items.error()));
    (*items)->push_back(std::move(item));
  }
  // Sent before the spawn so that "processing" can't arrive after the job's own progress or final
  // status.
  if (ctx.events.status) ctx.events.status(item_id, "processing", std::nullopt, std::nullopt);

  render.board = std::move(input.board);
  render.recipe_id = std::move(input.recipe_id);
  render.quality = input.quality;
  render.output_folder = std::move(input.output_folder);
  render.filename = std::move(input.filename);
  render.watermark = std::move(input.watermark);
  // The context and id are captured by value because this function returns while the job may still
  // be running. The lambda is mutable so that render can be moved on into render_board.
  ctx.spawn([ctx, item_id, render = std::move(render)]() mutable {
    Result<std::string> outcome = fail(std::string("Tâche de rendu interrompue: tâche non terminée"));
    // Exceptions are turned into a failed outcome here, so that finish_item is reached and the
    // item doesn't stay in the processing state.
    try {
      outcome = render_board(std::move(render), [&](std::uint8_t percent, std::string_view stage) {
        if (ctx.events.progress) ctx.events.progress(item_id, percent, std::string(stage));
      });
    } catch (const std::exception& e) {
      outcome = fail(fmt::format("Tâche de rendu interrompue: {}", e.what()));
    } catch (...) {
      outcome = fail(std::string("Tâche de rendu interrompue: exception inconnue"));
    }
    finish_item(ctx, item_id, outcome);
  });
  return item_id;
}

// ---- composition preview ---------------------------------------------------------------

std::uint32_t preview_size(std::optional<std::uint32_t> max_size) {
  // For example, 100 gives 512, 3000 stays 3000 and 9000 gives 4096.
  return max_size ? std::clamp<std::uint32_t>(*max_size, 512, 4096) : 2048;
}

// The name is the cache key: a changed cursor, generation or size leads to another file, so an
// existing file can be answered without comparing its contents. The part up to "_cprev_" must
// match the prefix in remove_older_previews.
std::string preview_file_name(std::string_view photo_id, std::int64_t cursor, std::int64_t generation,
                              std::uint32_t size) {
  return fmt::format("{}_cprev_{}_{}_{}_v2.jpg", photo_id, cursor, generation, size);
}

namespace {

// Previews of one photo are written one at a time: writing a preview
// removes the photo's older ones, which must not take a file another call
// has just written and is about to answer.
std::shared_ptr<std::mutex> preview_lock(const std::string& photo_id) {
  // Protects the map, not the preview files. It is held just long enough to find or make the
  // photo's own mutex.
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lk(guard);
  // Entries whose mutex has no user left are dropped on each call, so the map doesn't grow with
  // the number of photos previewed.
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[photo_id];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    // The map keeps a weak reference, so the callers own the mutex: they must hold the returned
    // pointer for as long as they hold the lock.
    slot = lock;
  }
  return lock;
}

Result<std::string> placeholder_preview(const PreviewContext& ctx, const std::string& step_id) {
  std::string label = "Vue manquante";
  {
    auto cat = lock_open_catalog(*ctx.catalog);
    // A catalog that isn't open is no error here: the placeholder can be drawn with the default
    // label, which also serves when the step's name can't be read.
    if (!cat && cat.error() != kCatalogNotOpen) return fail(fmt::format("Lock error: {}", cat.error()));
    if (cat) {
      auto name = cat->db().query_value<std::string>("SELECT name FROM shooting_scenario_steps WHERE id = ?1", step_id);
      if (name) label = *name;
    }
  }
  OSTREL_TRY(auto path, step_placeholder::placeholder_file(ctx.cache_dir, step_id, label, 1600, 1067));
  return utf8_lossy(path.string());
}

// Matches on the photo's prefix alone, so previews of other sizes go too, as well as those of
// earlier cursors. Files that can't be removed are passed over.
void remove_older_previews(const fs::path& folder, const std::string& photo_id) {
  const std::string prefix = photo_id + "_cprev_";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

Result<std::string> composition_preview(const PreviewContext& ctx, const std::string& photo_id,
                                        std::optional<std::uint32_t> max_size) {
  const std::uint32_t size = preview_size(max_size);
  if (photo_id.rfind("missing:", 0) == 0) {
    // The search starts at 8, just past "missing:". For "missing:2:abc" it finds the colon at 9
    // and the step id is "abc". Without a second colon the text is looked up as an ordinary photo
    // id.
    const std::size_t colon = photo_id.find(':', 8);
    if (colon != std::string::npos) return placeholder_preview(ctx, photo_id.substr(colon + 1));
  }

  const bool allow_original = original_allowed(ctx.config_dir);
  std::string source;
  render::DevelopState state;
  std::int64_t cursor = -1, generation = 1;
  {
    OSTREL_TRY(auto cat, lock_catalog(*ctx.catalog));
    catalog::Database& db = cat.db();
    // Returns the two stored paths and, on the way, fills cursor and generation declared outside.
    // A null sequence is read as -1 and a null generation as 1.
    auto read = [&]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
      OSTREL_TRY(auto stmt, db.prepare("SELECT proxy_path, raw_path, COALESCE(current_sequence, -1), "
                                       "COALESCE(proxy_generation, 1)\nFROM photos WHERE id = ?1"));
      OSTREL_CHECK(stmt.bind_all(photo_id));
      OSTREL_TRY(bool has, stmt.step());
      if (!has) return fail(std::string(catalog::kNoRowsError));
      OSTREL_TRY(auto proxy, stmt.row().get<std::optional<std::string>>(0));
      OSTREL_TRY(auto raw, stmt.row().get<std::optional<std::string>>(1));
      OSTREL_TRY(cursor, stmt.row().get<std::int64_t>(2));
      OSTREL_TRY(generation, stmt.row().get<std::int64_t>(3));
      return std::pair{std::move(proxy), std::move(raw)};
    };
    auto paths = read();
    if (!paths) return fail(fmt::format("Photo introuvable: {}", paths.error()));
    if (auto loaded = render::load_photo_adjustments(db, photo_id)) state = std::move(*loaded);
    const auto& config = cat->config();
    auto chosen = choose_source(db, photo_id, resolve_stored(config, paths->first),
                                resolve_stored(config, paths->second), state.transforms, allow_original);
    if (!chosen) return fail("Aucun fichier source pour cette photo");
    source = std::move(*chosen);
  }

  const fs::path folder = ctx.cache_dir / "thumbnails";
  std::error_code ec;
  // Tested before the folder is created, since an empty cache path would make "thumbnails"
  // relative to the working directory.
  if (ctx.cache_dir.empty()) return fail("Erreur cache dir: Impossible d'obtenir le cache dir");
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Erreur cache dir: Impossible de créer le répertoire de cache: {}", ec.message()));
  const fs::path file = folder / preview_file_name(photo_id, cursor, generation, size);
  // The quick way out, taken without the photo's lock. The job tests again once it holds the lock.
  if (fs::exists(file, ec)) return utf8_lossy(file.string());

  Status outcome;
  // Captures locals by reference, which holds because run_blocking waits for the job to end.
  auto job = [&] {
    auto lock = preview_lock(photo_id);
    std::lock_guard held(*lock);
    std::error_code exists_ec;
    if (fs::exists(file, exists_ec)) return;  // written meanwhile by another call
    // Rendered straight at the preview's size (a bigger JPEG shrunk on load).
    render::RenderOutput output;
    // The longer side is brought to size and smaller images aren't enlarged. With size 2048,
    // 6000x4000 gives a factor of about 0.3413 and so 2048x1365. The floor of 1 keeps a very
    // narrow image from losing a side.
    output.size = [size](std::uint32_t width, std::uint32_t height) {
      const std::uint32_t longer = std::max(width, height);
      if (longer <= size) return std::pair{width, height};
      const float f = static_cast<float>(size) / static_cast<float>(longer);
      const auto w = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(float(width) * f)), 1);
      const auto h = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(float(height) * f)), 1);
      return std::pair{w, h};
    };
    auto image = render::render_photo_rgba(source, &state.adjustments, &state.transforms, nullptr, output);
    if (!image) {
      outcome = fail(fmt::format("Rendu preview échoué: {}", image.error()));
      return;
    }
    const auto rgb = rgba_to_rgb(image->pixels);
    // Done after the render has succeeded, so a failed render leaves the older previews in place,
    // and before the save, since the new file has the same prefix and would be removed too.
    remove_older_previews(folder, photo_id);
    if (auto st = exporting::save_jpeg(rgb, image->width, image->height, file, 92); !st)
      outcome = fail(write_failure_text(st.error(), folder, {}, fmt::format("Encodage preview: {}", st.error())));
  };
  // Two failures are told apart: the pool not running the job, then the job's own outcome.
  OSTREL_CHECK(ctx.run_blocking(job));
  OSTREL_CHECK(outcome);
  return utf8_lossy(file.string());
}

}  // namespace ostrel::boards
