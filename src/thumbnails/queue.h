#pragma once
// The thumbnail regeneration queue: any area queues a photo by id (through
// catalog/thumbnail_regen.h); one worker renders the photo's edited
// thumbnail from its proxy and history, stores it in the thumbnail cache,
// records it in the photo row and sends "thumbnail-generated". A newer
// request for a photo cancels the older one still waiting or running.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"

namespace ostrel {

class App;
struct CatalogState;

namespace thumbnails {

inline constexpr std::uint32_t kQueueThumbSize = 400;

class ThumbnailQueue {
 public:
  // Starts the worker. The queue must be stopped before `app` goes away.
  explicit ThumbnailQueue(App& app);
  ~ThumbnailQueue();
  ThumbnailQueue(const ThumbnailQueue&) = delete;
  ThumbnailQueue& operator=(const ThumbnailQueue&) = delete;

  // Queues the photo (cancelling its older request). Never fails.
  void enqueue_with_options(std::string_view photo_id, bool force);
  // Flags every pending request as cancelled; answers how many there were.
  std::size_t cancel_all();
  // Ends the worker: waiting jobs are dropped, a running one stops at its
  // next cancel test. Idempotent.
  void stop();

  // Holds the worker before it takes its next job (tests queue several
  // requests and then let it go).
  void set_paused(bool paused);

 private:
  struct Job {
    std::string photo_id;
    std::shared_ptr<std::atomic<bool>> cancel;
    bool force = false;
  };
  void run_worker();
  Result<std::string> run_job(const Job& job);
  bool cancelled(const Job& job) const;

  App& app_;
  std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> pending_;
  std::mutex channel_mutex_;
  std::condition_variable channel_cv_;
  std::deque<Job> channel_;
  bool closed_ = false;
  bool paused_ = false;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// Registers the queue and its hook as managed state (start-up).
void start_queue(App& app);
// Stops the registered queue's worker (before the application ends).
void stop_queue(App& app);

// generate_session_thumbnails_progressive: queues every photo of the
// session, newest first, and sends "thumbnail-progress" (and
// "thumbnail-generation-complete" when there is none).
Status generate_session_thumbnails_progressive(App& app, CatalogState& catalog, std::string_view session_id);

}  // namespace thumbnails
}  // namespace ostrel
