/*
 * Runs photo thumbnail renders on one background thread. A request puts a job in the channel and
 * its cancel flag in the pending map; the worker pops jobs in order, renders through the thumbnail
 * cache, stores the file and its name, then emits the result. Each photo's map entry holds the
 * newest flag, which is how a later request overtakes an earlier one. The channel and the map have
 * separate mutexes that are not held together, and the catalog lock is released while rendering.
 * start_queue must register the queue before its hook can deliver requests, and stop_queue ends
 * the thread.
 */
#include "thumbnails/queue.h"

#include <vector>

#include <fmt/format.h>

#include "catalog/catalog_state.h"
#include "catalog/thumbnail_regen.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "gpu/gpu_state.h"
#include "lib/app.h"
#include "thumbnails/cached.h"
#include "thumbnails/replay.h"
#include "thumbnails/thumbnail_cache.h"

namespace ostrel::thumbnails {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::catalog::progressive_thumbnails";
constexpr std::string_view kCancelled = "cancelled";

}  // namespace

ThumbnailQueue::ThumbnailQueue(App& app) : app_(app) {
  // The thread starts in the body, after every member is built, because run_worker uses the
  // mutexes and the channel at once.
  worker_ = std::thread([this] { run_worker(); });
}

ThumbnailQueue::~ThumbnailQueue() { stop(); }

void ThumbnailQueue::stop() {
  {
    // closed_ changes under the mutex the worker waits with, so the worker cannot test the old
    // value and then sleep through the notification.
    std::lock_guard lk(channel_mutex_);
    closed_ = true;
    channel_.clear();
  }
  // The running job has already left the channel, so clearing that does not reach it; this flag
  // does, through cancelled().
  stopping_ = true;
  channel_cv_.notify_all();
  // A thread cannot join itself, hence the id test. After a first join the thread is no longer
  // joinable, so a second call, such as the destructor's, passes straight through.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ThumbnailQueue::set_paused(bool paused) {
  {
    std::lock_guard lk(channel_mutex_);
    paused_ = paused;
  }
  channel_cv_.notify_all();
}

void ThumbnailQueue::enqueue_with_options(std::string_view photo_id, bool force) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(pending_mutex_);
    auto [it, inserted] = pending_.try_emplace(std::string(photo_id), flag);
    if (!inserted) {
      // The older job keeps its own pointer to the old flag. Setting it cancels that job wherever
      // it is, and the map then takes the new flag. With requests A then B for one photo, A is
      // flagged and B's flag is the one registered.
      it->second->store(true);
      it->second = flag;
      log::debug(kLog, "[ThumbnailQueue] Annulation régen précédente pour {}", photo_id);
    }
  }
  {
    std::lock_guard lk(channel_mutex_);
    if (!closed_) channel_.push_back(Job{std::string(photo_id), flag, force});
  }
  channel_cv_.notify_all();
  log::debug(kLog, "[ThumbnailQueue] Enqueue {} (force={})", photo_id, force);
}

std::size_t ThumbnailQueue::cancel_all() {
  std::lock_guard lk(pending_mutex_);
  // Only flags are set. Waiting jobs stay in the channel until the worker pops and drops them.
  for (auto& [id, flag] : pending_) flag->store(true);
  log::info(kLog, "[ThumbnailQueue] {} régens annulées", pending_.size());
  return pending_.size();
}

bool ThumbnailQueue::cancelled(const Job& job) const { return job.cancel->load() || stopping_.load(); }

void ThumbnailQueue::run_worker() {
  log::info(kLog, "[ThumbnailQueue] Worker démarré");
  for (;;) {
    Job job;
    {
      std::unique_lock lk(channel_mutex_);
      // closed_ is tested first so that stop() also wakes a paused worker or one with an empty
      // channel.
      channel_cv_.wait(lk, [this] { return closed_ || (!paused_ && !channel_.empty()); });
      if (closed_) break;
      job = std::move(channel_.front());
      channel_.pop_front();
    }
    if (job.cancel->load()) {
      log::debug(kLog, "[ThumbnailQueue] Job pour {} annulé avant pickup", job.photo_id);
      continue;
    }
    // Result has to hold something before the try block; both paths below overwrite it.
    Result<std::string> outcome = fail("");
    try {
      outcome = run_job(job);
    } catch (const std::exception& e) {
      outcome = fail(fmt::format("exception: {}", e.what()));
    }
    {
      std::lock_guard lk(pending_mutex_);
      auto it = pending_.find(job.photo_id);
      // Compares flag pointers, not just ids: if a newer request replaced the entry while this job
      // ran, the entry belongs to that request and must stay.
      if (it != pending_.end() && it->second == job.cancel) pending_.erase(it);
    }
    if (outcome) {
      Json payload{{"photoId", job.photo_id}, {"cachedThumbnailPath", *outcome}};
      app_.emit("thumbnail-generated", OrderedJson(payload));
    } else if (outcome.error() == kCancelled) {
      log::debug(kLog, "[ThumbnailQueue] Job {} annulé en cours", job.photo_id);
    } else {
      log::warn(kLog, "[ThumbnailQueue] Échec régen {}: {}", job.photo_id, outcome.error());
    }
  }
  log::info(kLog, "[ThumbnailQueue] Worker terminé (channel fermé)");
}

Result<std::string> ThumbnailQueue::run_job(const Job& job) {
  const std::string& id = job.photo_id;
  if (cancelled(job)) return fail(std::string(kCancelled));
  auto catalog = app_.state().try_get<CatalogState>();
  auto gpu = app_.state().try_get<GpuState>();
  if (!catalog || !gpu) return fail(std::string(kCatalogNotOpen));

  // Read the photo and replay its history under the catalog lock.
  CachedRequest request;
  std::uint32_t width = 0, height = 0;
  ThumbnailTransforms transforms;
  {
    // The lock lasts for this block only; everything the render needs is copied out, so the slow
    // GPU work does not hold up other catalog users.
    OSTREL_TRY(auto open, lock_open_catalog(*catalog));
    auto stmt = open.db().prepare("SELECT proxy_path, COALESCE(width, 0), COALESCE(height, 0) FROM photos WHERE id = ?");
    if (!stmt) return fail(fmt::format("Photo introuvable: {}", stmt.error()));
    if (auto b = stmt->bind_all(id); !b) return fail(fmt::format("Photo introuvable: {}", b.error()));
    auto more = stmt->step();
    if (!more) return fail(fmt::format("Photo introuvable: {}", more.error()));
    if (!*more) return fail(fmt::format("Photo introuvable: {}", catalog::kNoRowsError));
    auto row = stmt->row();
    auto proxy = row.get<std::string>(0);
    auto w = row.get<std::uint32_t>(1);
    auto h = row.get<std::uint32_t>(2);
    if (!proxy) return fail(fmt::format("Photo introuvable: {}", proxy.error()));
    if (!w) return fail(fmt::format("Photo introuvable: {}", w.error()));
    if (!h) return fail(fmt::format("Photo introuvable: {}", h.error()));
    width = *w;
    height = *h;
    request.proxy_path = proxy->empty() ? std::string() : open->config().resolve(*proxy).string();
    request.adjustments = edits_to_adjustments(open.db(), id);
    transforms = load_transforms(open.db(), id);
  }
  if (cancelled(job)) return fail(std::string(kCancelled));

  transforms = scale_crop_to_file_space(std::move(transforms), request.proxy_path, width, height);
  double rotation = transforms.rotation;
  // Quarter turns are added to the free angle: rotation 2.5 with one quarter turn gives 92.5.
  if (transforms.orientation_quarter_turns != 0) rotation += 90.0 * transforms.orientation_quarter_turns;
  log::info(kLog, "[run_regen] photo={} transforms: rotation={}, flip_h={}, flip_v={}, crop={}", id, plain_f64(rotation),
            transforms.flip_h, transforms.flip_v,
            transforms.crop ? fmt::format("Some({})", transforms.crop->debug_text()) : std::string("None"));
  if (cancelled(job)) return fail(std::string(kCancelled));

  request.photo_id = id;
  request.rotation = rotation;
  request.flip_h = transforms.flip_h;
  request.flip_v = transforms.flip_v;
  request.crop = transforms.crop;
  request.thumb_size = kQueueThumbSize;
  request.force = job.force;
  OSTREL_TRY(auto bytes, generate_thumbnail_cached(app_.folders().cache, request, *gpu));
  if (bytes.empty()) return fail("Thumbnail vide généré");
  // Last cancel test. From here on the thumbnail is stored even if a newer request arrives.
  if (cancelled(job)) return fail(std::string(kCancelled));

  auto dir = get_thumbnail_cache_dir(app_.folders().cache);
  if (!dir) return fail(fmt::format("Erreur cache dir: {}", dir.error().full()));
  // The id becomes part of a file name, so it is checked before the name is built.
  if (!is_safe_photo_id(id)) return fail(unsafe_photo_id_error(id));
  const std::string name = stored_thumbnail_name(id, unix_ms_now());
  const fs::path file = *dir / name;
  // The order matters: file first, then the row, then removal of older files. If the write or the
  // update fails, the row still names the previous file, which has not been removed.
  if (auto w = write_file_atomic(file, bytes); !w) return fail(fmt::format("Erreur écriture thumbnail: {}", w.error()));
  const std::string full = file.string();
  {
    OSTREL_TRY(auto open, lock_open_catalog(*catalog));
    // The row gets the bare file name, while the caller and the event get the full path.
    auto updated = open.db().execute("UPDATE photos SET cached_thumbnail_path = ? WHERE id = ?", name, id);
    if (!updated) return fail(fmt::format("Erreur UPDATE DB: {}", updated.error()));
  }
  remove_older_stored_thumbnails(*dir, id, name);
  log::info(kLog, "[run_regen] OK photo={} basename={}", id, name);
  return full;
}

void start_queue(App& app) {
  auto queue = std::make_shared<ThumbnailQueue>(app);
  app.state().manage<ThumbnailQueue>(queue);
  auto& hook = app.state().manage_new<ThumbnailRegenHook>();
  // The hook holds a weak pointer so that it does not keep the queue alive; once the queue is
  // gone, requests through it do nothing.
  std::weak_ptr<ThumbnailQueue> weak = queue;
  hook.enqueue = [weak](std::string_view photo_id, bool forced) {
    if (auto q = weak.lock()) q->enqueue_with_options(photo_id, forced);
  };
}

void stop_queue(App& app) {
  if (auto queue = app.state().try_get<ThumbnailQueue>()) queue->stop();
}

Status generate_session_thumbnails_progressive(App& app, CatalogState& catalog, std::string_view session_id) {
  log::info(kLog, "[Progressive Thumbnails] Démarrage génération pour session: {}", session_id);
  std::vector<std::string> ids;
  {
    // Ids are collected first and the lock is released before the first one is queued.
    OSTREL_TRY(auto open, lock_open_catalog(catalog));
    OSTREL_CHECK(open.db().query_each(
        "SELECT id FROM photos WHERE session_id = ? ORDER BY created_at DESC",
        [&ids](const catalog::Row& row) -> Status {
          OSTREL_TRY(auto id, row.get<std::string>(0));
          ids.push_back(std::move(id));
          return {};
        },
        session_id));
  }
  log::info(kLog, "[Progressive Thumbnails] {} photos à enqueuer", ids.size());
  app.emit("thumbnail-progress",
           OrderedJson(Json{{"sessionId", session_id}, {"completed", 0}, {"total", ids.size()}}));
  if (ids.empty()) {
    app.emit("thumbnail-generation-complete", OrderedJson(Json{{"sessionId", session_id}, {"count", 0}}));
    return {};
  }
  for (const auto& id : ids) enqueue_thumbnail_regen(app, id);
  return {};
}

}  // namespace ostrel::thumbnails
