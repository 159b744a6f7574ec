/*
 * Filters log records by level and by the library they come from, appends the rest to a
 * size-limited "app.log" and passes the same line to an optional listener. A record goes through
 * write(), which copies the shared sink pointer under g_sink_mutex and logs with that mutex
 * released; the sink's own mutex then orders the file write and the listener call. Where both
 * mutexes are held, g_sink_mutex is taken first. Beside this path are the pruning of old archives,
 * the masking of deep link parameters and a terminate handler that logs before aborting.
 */
#include "core/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace ostrel::log {

namespace {

namespace fs = std::filesystem;

// The cap itself still passes: under a Warn cap, Warn is written and Info is dropped.
struct NoiseEntry {
  std::string_view prefix;
  Level cap;
};

// The library sources whose debug output is capped. Each prefix is the root
// of the target that our wrapper of that library logs under.
constexpr NoiseEntry kNoise[] = {
    {"nghttp2", Level::Info},          // HTTP/2 protocol
    {"beast", Level::Info},            // HTTP
    {"beast_util", Level::Info},       // HTTP utilities
    {"openssl", Level::Info},          // TLS
    {"curl", Level::Info},             // HTTP client
    {"websocket", Level::Info},        // WebSocket
    {"websocket_async", Level::Info},  // asynchronous WebSocket wrapper
    {"updater", Level::Info},          // updater
    {"wgpu_core", Level::Info},        // GPU core
    {"tint", Level::Warn},             // shader translator
    {"dawn_native", Level::Warn},      // GPU back end
};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Critical folds into Error and values without a counterpart fall to Trace, so the mapping is
// total.
Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

// Error is 1 here and 5 there, Trace 5 here and 1 there; Info is 3 in both.
int webview_level(Level l) {
  // The web view numbers levels the other way round.
  return 6 - static_cast<int>(l);
}

// Zero-padded UTC fields from year down to second make text order equal to time order.
// prune_log_archives relies on that and on the fixed length of 27 characters, so change them
// together.
std::string archive_name(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "app_%Y-%m-%d_%H-%M-%S.log", &tm);
  return buf;
}

// The file output: "app.log", rotated into dated archives at the size limit.
class AppFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppFileSink(fs::path folder, std::uint64_t max_bytes) : folder_(std::move(folder)), max_bytes_(max_bytes) {}
  ~AppFileSink() override {
    if (file_) std::fclose(file_);
  }

  Status open() {
    std::lock_guard lk(mutex_);
    return open_locked();
  }

  // Under the sink's own lock, held while a line is written and heard: once
  // this returns, the previous listener is neither running nor called again
  // (what it reaches may be destroyed next).
  void set_listener(LineListener l) {
    std::lock_guard lk(mutex_);
    listener_ = std::move(l);
  }

 protected:
  // base_sink calls this with mutex_ held. A listener must therefore not log or replace itself, as
  // both would lock mutex_ again on the same thread.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = from_spdlog(msg.level);
    auto secs = std::chrono::system_clock::to_time_t(msg.time);
    std::string line = format_line(secs, level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    line += '\n';
    write_line(line);
    // The newline belongs to the file only; the listener gets the bare line.
    line.pop_back();
    if (listener_) listener_(line, webview_level(level));
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  // Expects mutex_ to be held: open() takes it, and write_line() and rotate() already run under
  // it.
  Status open_locked() {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return fail(fmt::format("Dossier de logs inaccessible: {}", ec.message()));
    file_ = std::fopen((folder_ / "app.log").c_str(), "ab");
    if (!file_) return fail(fmt::format("Ouverture de app.log impossible: {}", std::system_category().message(errno)));
    // The position right after opening in append mode need not be the end, so seek before
    // measuring. size_ then includes what earlier runs left in the file.
    std::fseek(file_, 0, SEEK_END);
    long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
    return {};
  }

  void write_line(const std::string& line) {
    // A failed open is tried again at the next line; until one succeeds, lines skip the file but
    // still reach the listener.
    if (!file_ && !open_locked()) return;
    // With a limit of 100 and 90 bytes present, a 10-byte line still fits and an 11-byte one
    // rotates first. An empty file is not rotated, so a line longer than the whole limit is still
    // written.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (!file_) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
  }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    fs::path current = folder_ / "app.log";
    std::time_t t = std::time(nullptr);
    // Two rotations within one second must not overwrite an archive: take
    // the next free second, which keeps the names in chronological order.
    for (int i = 0; i < 3600; ++i) {
      fs::path target = folder_ / archive_name(t + i);
      std::error_code ec;
      if (fs::exists(target, ec)) continue;
      fs::rename(current, target, ec);
      break;
    }
    (void)open_locked();
    size_ = 0;
    // If the rename failed, this is still the old file. Measuring it keeps the count right and
    // makes the next line try the rotation again.
    if (file_) {
      std::fseek(file_, 0, SEEK_END);
      long pos = std::ftell(file_);
      size_ = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
    }
  }

  fs::path folder_;
  std::uint64_t max_bytes_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  LineListener listener_;
};

// Guards the g_sink pointer, not the sink's contents: writers and set_line_listener share it,
// while installing and removing take it exclusively.
std::shared_mutex g_sink_mutex;
std::shared_ptr<AppFileSink> g_sink;
std::atomic<bool> g_sink_installed{false};

bool key_kept(std::string_view key) { return key == "id" || key == "info" || key == "prxnr" || key == "system"; }

}  // namespace

bool is_noisy_debug(std::string_view target, Level level) {
  for (const auto& e : kNoise) {
    // The "::" must follow the prefix directly: "curl::easy" falls under "curl", "curly" does not.
    // This is why "beast_util" needs its own entry beside "beast".
    bool matches = target == e.prefix ||
                   (target.size() > e.prefix.size() + 1 && target.starts_with(e.prefix) &&
                    target.substr(e.prefix.size(), 2) == "::");
    if (matches && static_cast<int>(level) > static_cast<int>(e.cap)) return true;
  }
  return false;
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Trace) return false;  // the overall level is DEBUG
  // A hint that saves formatting a message nobody would receive, so a relaxed load is enough;
  // write() checks the pointer itself under the lock.
  if (!g_sink_installed.load(std::memory_order_relaxed)) return false;
  return !is_noisy_debug(target, level);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Filtered again here because write() can be called without enabled(), as report_fatal does.
  if (level == Level::Trace || is_noisy_debug(target, level)) return;
  // The copy keeps the sink alive if it is replaced or removed during this write, and file work
  // does not hold g_sink_mutex.
  std::shared_ptr<AppFileSink> sink;
  {
    std::shared_lock lk(g_sink_mutex);
    sink = g_sink;
  }
  if (!sink) return;
  try {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    sink->log(msg);
  } catch (...) {
    // Logging never fails the caller.
  }
}

Status install_sink(SinkOptions options) {
  auto sink = std::make_shared<AppFileSink>(options.folder, options.max_bytes);
  // Opened before the swap, so a failure leaves the previously installed sink in place.
  OSTREL_CHECK(sink->open());
  sink->set_listener(std::move(options.listener));
  std::unique_lock lk(g_sink_mutex);
  g_sink = std::move(sink);
  g_sink_installed = true;
  return {};
}

// A shared lock is enough, since the pointer does not change and the sink's own mutex protects the
// listener. With no sink installed the listener is dropped, not kept for a later install_sink.
void set_line_listener(LineListener listener) {
  std::shared_lock lk(g_sink_mutex);
  if (g_sink) g_sink->set_listener(std::move(listener));
}

void uninstall_sink() {
  std::unique_lock lk(g_sink_mutex);
  g_sink.reset();
  g_sink_installed = false;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), target, message);
}

void prune_log_archives(const fs::path& folder, std::size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // "app.log" itself fails the "app_" test, so the live file is not a candidate.
    if (name.size() == 27 && name.starts_with("app_") && name.ends_with(".log")) candidates.push_back(name);
  }
  // This return also keeps the unsigned subtraction below from wrapping. With 8 archives and a
  // keep of 5, the first 3 in sorted order are deleted.
  if (candidates.size() <= keep) return;
  std::sort(candidates.begin(), candidates.end());
  std::size_t excess = candidates.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rm;
    // remove() answers false without an error when the file is already gone, hence the separate
    // message. A failure does not stop the loop.
    if (fs::remove(folder / candidates[i], rm) && !rm) {
      info(kAppTarget, "[Log] archive purgée: {}", candidates[i]);
    } else {
      warn(kAppTarget, "[Log] purge impossible {}: {}", candidates[i],
           rm ? rm.message() : std::string("fichier introuvable"));
    }
  }
}

std::string redact_deeplink(std::string_view text) {
  constexpr std::string_view scheme = "ostrel://";
  if (text.empty() || text.size() <= 8 || !text.starts_with(scheme)) return std::string(text);
  auto q = text.find('?');
  if (q == std::string_view::npos) return std::string(text);
  std::string kept;
  std::size_t removed = 0;
  std::string_view rest = text.substr(q + 1);
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // Without "=" the whole pair is the key. Empty pairs, as in "id=5&&x=1", are neither kept
      // nor counted.
      std::string_view key = pair.substr(0, pair.find('='));
      if (key_kept(key)) {
        if (!kept.empty()) kept += '&';
        kept += pair;
      } else {
        ++removed;
      }
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  std::string out(text.substr(0, q));
  if (!kept.empty()) out += "?" + kept;
  if (removed > 0) out += fmt::format(" ({} paramètre(s) masqué(s))", removed);
  return out;
}

std::vector<std::string> redact_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(redact_deeplink(a));
  return out;
}

void report_fatal(std::string_view location, std::string_view description) {
  write(Level::Error, kAppTarget, fmt::format("PANIC à {} : {}", location, description));
}

void install_fatal_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate([] {
      std::string description = "terminate called without an active exception";
      if (auto ex = std::current_exception()) {
        // Rethrowing is how the handler learns the type of the pending exception; with none
        // pending, the default description stays.
        try {
          std::rethrow_exception(ex);
        } catch (const std::exception& e) {
          description = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
          description = "uncaught exception of unknown type";
        }
      }
      report_fatal("<inconnu>:0", description);
      // A terminate handler must not return.
      std::abort();
    });
  });
}

}  // namespace ostrel::log
