#pragma once
// The network side of synchronisation that stands on its own: the back-off
// of failing media transfers and the "sync:progress" events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {
class App;
}

namespace ostrel::sync {

// ---- media transfer back-off -----------------------------------------------

enum class Direction { Upload, Download };
// "envoi" or "réception".
std::string_view direction_word(Direction direction);
// The first 12 characters of a content hash (the whole hash when shorter).
std::string_view short_hash(std::string_view hash);

// One record per failing (direction, content hash) pair, for the life of the
// process: when the next attempt may run, and few, escalating log lines. A
// download the server does not have yet (404) is retried at every cycle.
class TransferBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Without a clock, the monotonic clock.
  explicit TransferBackoff(Clock clock = {});

  void note_failure(Direction direction, std::string_view hash, std::string_view reason, std::string_view detail);
  void note_success(Direction direction, std::string_view hash);
  // True when a transfer of the pair may be tried now.
  bool due(Direction direction, std::string_view hash);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Failure {
    TimePoint first_failure;
    TimePoint last_reminder;
    std::optional<TimePoint> next_attempt;
    std::uint32_t attempts = 0;
    bool warned = false;
  };
  TimePoint now() const;

  Clock clock_;
  std::mutex mutex_;
  std::map<std::pair<Direction, std::string>, Failure, std::less<>> failures_;
};

// The process-wide back-off of the media phase.
TransferBackoff& media_backoff();

// ---- progress events ---------------------------------------------------------

inline constexpr std::string_view kProgressEvent = "sync:progress";

// The row phases ("push", "pull"): `bytes` is 0.
void emit_progress(App& app, std::string_view stage, std::uint64_t done, std::uint64_t total);
// The media phases ("media-push", "media-pull").
void emit_media_progress(App& app, std::string_view stage, std::uint64_t done, std::uint64_t total,
                         std::uint64_t bytes);

}  // namespace ostrel::sync
