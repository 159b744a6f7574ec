// Spacing out media transfers that keep failing, with few log lines.
#include <algorithm>

#include "core/log.h"
#include "sync/transfer.h"

namespace ostrel::sync {
namespace {

constexpr std::string_view kTarget = "ostrel_lib::receiver::media_sync";
constexpr auto kFirstDelay = std::chrono::seconds(30);
constexpr auto kLongestDelay = std::chrono::seconds(1800);
constexpr auto kReminderEvery = std::chrono::seconds(3600);
constexpr auto kNeverArrivedAfter = std::chrono::seconds(600);

// Rounded down: 119 s gives 1.
long long whole_minutes(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

std::string_view direction_word(Direction direction) {
  return direction == Direction::Upload ? "envoi" : "réception";
}

// The result is a view into the caller's string and must not outlive it. A hash under 12
// characters comes back whole.
std::string_view short_hash(std::string_view hash) { return hash.substr(0, std::min<std::size_t>(hash.size(), 12)); }

TransferBackoff::TransferBackoff(Clock clock) : clock_(std::move(clock)) {}

// Without a clock given to the constructor, the steady clock is used, which changes to the system
// time do not move.
TransferBackoff::TimePoint TransferBackoff::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Each direction and hash pair has its own entry, so an upload and a download of the same file are
// spaced apart independently. A call writes at most one log line, and many repeated failures write
// none.
void TransferBackoff::note_failure(Direction direction, std::string_view hash, std::string_view reason,
                                   std::string_view detail) {
  std::lock_guard lock(mutex_);
  const TimePoint t = now();
  // An existing entry is kept as it is, so first_failure stays at the start of the streak until
  // note_success erases it.
  auto [it, created] = failures_.try_emplace({direction, std::string(hash)});
  Failure& f = it->second;
  if (created) {
    f.first_failure = t;
    f.last_reminder = t;
  }
  ++f.attempts;
  const std::string suffix = detail.empty() ? std::string() : fmt::format(" ({})", detail);
  const std::string_view word = direction_word(direction);
  const std::string_view shorter = short_hash(hash);

  // The case is recognized by the text of the reason, so callers must keep the status code in it.
  // A 404 on an upload is an ordinary failure.
  const bool not_there_yet = direction == Direction::Download && reason.find("404") != std::string_view::npos;
  if (not_there_yet) {
    // Without a date due() answers true, so the file is asked for at each pass. This also drops a
    // delay left by an earlier failure of another kind.
    f.next_attempt.reset();
    if (f.attempts == 1) {
      log::info(kTarget, "[Media] réception {} : {} — pas encore envoyé par le poste de capture{}", shorter, reason,
                suffix);
      return;
    }
  } else {
    // 30 s doubled at each failure, at most 1800 s.
    const unsigned shift = std::min<std::uint32_t>(f.attempts - 1, 6);
    f.next_attempt = t + std::min<std::chrono::steady_clock::duration>(kFirstDelay * (1u << shift), kLongestDelay);
    if (f.attempts == 1) {
      log::warn(kTarget, "[Media] {} {} : {}{}", word, shorter, reason, suffix);
      f.warned = true;
      return;
    }
  }

  const auto elapsed = t - f.first_failure;
  // Only a download whose first failure was a 404 gets here unwarned. It stays silent until 600 s,
  // then gets the warning below once, and after that a reminder at most every 3600 s.
  if (elapsed < kNeverArrivedAfter || f.warned) {
    if (t - f.last_reminder >= kReminderEvery) {
      log::warn(kTarget, "[Media] {} {} : toujours en échec depuis {} min ({} essais) : {}{}", word, shorter,
                whole_minutes(elapsed), f.attempts, reason, suffix);
      f.last_reminder = t;
    }
  } else {
    log::warn(kTarget,
              "[Media] réception {} : toujours {} après {} min ({} essais) — le fichier n'est jamais arrivé sur le "
              "serveur{}",
              shorter, reason, whole_minutes(elapsed), f.attempts, suffix);
    f.warned = true;
    f.last_reminder = t;
  }
}

// Silent when nothing had failed. Erasing the entry makes a later failure start again at 30 s.
void TransferBackoff::note_success(Direction direction, std::string_view hash) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(std::pair{direction, std::string(hash)});
  if (it == failures_.end()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.first_failure).count();
  log::info(kTarget, "[Media] {} {} : réussi après {} échec(s) en {} s", direction_word(direction), short_hash(hash),
            it->second.attempts, seconds);
  failures_.erase(it);
}

// True for a transfer with no failure on record, and for one whose failure set no date.
bool TransferBackoff::due(Direction direction, std::string_view hash) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(std::pair{direction, std::string(hash)});
  if (it == failures_.end() || !it->second.next_attempt) return true;
  return now() >= *it->second.next_attempt;
}

// One instance for the whole process, built at the first call. Its delays are held in memory and
// do not survive a restart.
TransferBackoff& media_backoff() {
  static TransferBackoff instance;
  return instance;
}

}  // namespace ostrel::sync
