/*
 * Passes thumbnail requests to the hook held in the application's managed state. The hook is
 * looked up on each call, so requests start to flow as soon as it is registered.
 */
#include "catalog/thumbnail_regen.h"

#include "core/log.h"
#include "lib/app.h"

namespace ostrel {

namespace {

constexpr std::string_view kLog = "ostrel_lib::catalog::progressive_thumbnails";

void enqueue(App& app, std::string_view photo_id, bool forced) {
  auto hook = app.state().try_get<ThumbnailRegenHook>();
  // An empty std::function would throw when called, so it is treated like a missing hook. The
  // request is dropped with a warning, not kept for later.
  if (!hook || !hook->enqueue) {
    if (forced)
      log::warn(kLog, "[enqueue_thumbnail_regen_forced] ThumbnailQueue non enregistrée — régen ignorée pour {}",
                photo_id);
    else
      log::warn(kLog, "[enqueue_thumbnail_regen] ThumbnailQueue non enregistrée — régen ignorée pour {}", photo_id);
    return;
  }
  hook->enqueue(photo_id, forced);
}

}  // namespace

void enqueue_thumbnail_regen(App& app, std::string_view photo_id) { enqueue(app, photo_id, false); }
void enqueue_thumbnail_regen_forced(App& app, std::string_view photo_id) { enqueue(app, photo_id, true); }

}  // namespace ostrel
