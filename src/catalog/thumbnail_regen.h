#pragma once
// The one entry through which any area asks for a photo's edited thumbnail
// to be rendered again. The thumbnail queue registers its hook as managed
// state when it starts; until then a request is only logged.
#include <functional>
#include <string_view>

namespace ostrel {

class App;

struct ThumbnailRegenHook {
  // Queues the photo; `forced` bypasses the thumbnail cache.
  std::function<void(std::string_view photo_id, bool forced)> enqueue;
};

// Queues a regeneration of the photo's edited thumbnail (not forced).
void enqueue_thumbnail_regen(App& app, std::string_view photo_id);
// The same, bypassing the thumbnail cache.
void enqueue_thumbnail_regen_forced(App& app, std::string_view photo_id);

}  // namespace ostrel
