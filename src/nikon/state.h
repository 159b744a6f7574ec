#pragma once
// NikonState: the one shared state of the Nikon link, reached by every
// Nikon command, the event loop and the drain. Its lock is held only for
// short field updates, never across a camera operation, a download, an
// import, an mDNS search, a file operation or a wait for a task.
#include "core/json_fwd.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nikon/pairing.h"
#include "nikon/transport.h"

namespace ostrel::nikon {

struct BufferProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  std::string current_filename;
  std::uint8_t current_pct = 0;
  OrderedJson to_json() const;  // {received, expected, currentFilename, currentPct}
};

struct PendingMeta {
  std::string addr;
  std::string bonjour_fullname;
};

// The thread of one event loop. Finished once its body returned; aborted
// when teardown gave up waiting (the task then emits and clears nothing).
class LoopTask {
 public:
  LoopTask() : abort(std::make_shared<AbortToken>()) {}
  std::shared_ptr<AbortToken> abort;
  std::thread thread;

  void mark_finished();
  bool finished() const;
  // True when finished within `d`.
  bool wait_finished(std::chrono::milliseconds d);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
};

// The handle of a running loop. Releasing it signals the loop to stop
// (a released sender counts as the shutdown signal); it never aborts it.
class EventLoop {
 public:
  EventLoop(std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<LoopTask> task,
            std::shared_ptr<StopSignal> shutdown);
  EventLoop(EventLoop&&) noexcept = default;
  EventLoop& operator=(EventLoop&& other) noexcept;
  ~EventLoop();

  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<LoopTask> task;
  std::shared_ptr<StopSignal> shutdown;
};

struct NikonFields {
  std::optional<std::uint64_t> buffer_expected;
  std::optional<PendingPair> pending;
  std::optional<PtpipTransport> transport;
  std::optional<BufferProgress> buffer_progress;
  std::optional<PendingMeta> pending_meta;
  std::optional<std::string> camera_name;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  std::optional<EventLoop> event_loop;
};

struct NikonState {
  std::mutex mutex;
  NikonFields fields;  // under `mutex`

  // Every loop thread started, joined at the end of the program.
  void remember(std::shared_ptr<LoopTask> task);
  void join_finished();
  void join_all();

 private:
  std::mutex tasks_mutex_;
  std::vector<std::shared_ptr<LoopTask>> tasks_;
};

}  // namespace ostrel::nikon
