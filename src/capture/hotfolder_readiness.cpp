// When a dropped file may be imported: the stability wait (two profiles by
// extension), the writer test through lsof, the quick JPEG and NEF tests,
// the file snapshot and the modification-time rule.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "capture/ftp_transfers.h"
#include "capture/hotfolder.h"
#include "core/log.h"
#include "core/text.h"
#include "core/turns.h"

// POSIX leaves the declaration of this variable to the program. run_lsof passes it on, so that
// lsof starts with the same environment as this process.
extern char** environ;

namespace ostrel::capture::hotfolder {

using namespace std::chrono_literals;

// ---- waiting ---------------------------------------------------------------------

void StopSignal::raise() {
  {
    // The flag changes under the mutex that sleep_for holds while it tests it. Set without the
    // lock, it could change between a sleeper's test and its wait, and that sleeper would miss the
    // notification and sleep out its whole time.
    std::lock_guard lk(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lk(mutex_);
  return raised_;
}

bool StopSignal::sleep_for(milliseconds d) {
  std::unique_lock lk(mutex_);
  // wait_for returns the value of the predicate, so the result is true after a full sleep and
  // false once the signal is raised. If it was raised before the call, this returns false at once,
  // without sleeping.
  return !cv_.wait_for(lk, d, [&] { return raised_; });
}

// ---- profiles and snapshots ---------------------------------------------------------

StabilityProfile StabilityProfile::for_path(const fs::path& path) {
  static constexpr std::array<std::string_view, 13> raw{"tif", "tiff", "cr2", "cr3", "nef", "arw", "raf",
                                                        "dng", "orf",  "rw2", "pef", "srw", "hif"};
  auto ext = lower_extension(path);
  // The comparison is with the lower-case extension, so "DSC_1.NEF" gets this slower profile. A
  // name without an extension, or with one not in the list, gets the other.
  if (ext && std::find(raw.begin(), raw.end(), *ext) != raw.end()) return {8000ms, 6000ms, 2, 250};
  return {3000ms, 4000ms, 2, 60};
}

namespace {

std::uint64_t ms_since_epoch(const struct timespec& t) {
  // The result is unsigned: a time before 1970 becomes 0 instead of wrapping to a huge number.
  // Otherwise 12 s and 345,678,901 ns give 12345, the rest of the nanoseconds being cut off.
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

}  // namespace

// Two snapshots are equal when size and modification time, in whole milliseconds, are the same.
// Nothing is returned when stat fails, which callers must tell apart from an empty file (size 0).
std::optional<FileSnapshot> read_file_snapshot(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSnapshot{static_cast<std::uint64_t>(st.st_size), ms_since_epoch(st.st_mtim)};
}

// The test works on full nanoseconds, finer than the snapshot's milliseconds, and a time equal to
// the limit counts as after it. A file that cannot be read gives false.
bool is_file_modified_after_or_equal(const fs::path& path, WallTime time) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto since = time.time_since_epoch();
  // floor rounds down for times before 1970 too, so the rest is between 0 and 999,999,999 ns like
  // tv_nsec: -0.5 s becomes -1 s and 500,000,000 ns. A plain cast would give 0 s and a negative
  // rest.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  if (st.st_mtim.tv_sec != secs.count()) return st.st_mtim.tv_sec > secs.count();
  return st.st_mtim.tv_nsec >= nanos;
}

// ---- writers -------------------------------------------------------------------------

namespace {

// As many lsof at a time as imports (fewer on a machine of under six
// processors: one per two, at least two), taken in the order asked. A card
// of hundreds of photos dropped at once would otherwise start hundreds of
// them, each reading every process's open files and memory map, and they
// would take from the imports the processors the first photos need; more
// side by side only slow each other and the imports (each lsof walks this
// program's memory map under the lock its threads need to map memory),
// while one takes a fraction of an import's time, so as many as imports
// keep the tests ahead of them.
Turns& lsof_turns() {
  // The limit is worked out at the first call and shared from then on. hardware_concurrency may
  // return 0 when the number is unknown; the clamp then gives 2.
  static Turns turns(std::clamp(std::thread::hardware_concurrency() / 2, 2u, static_cast<unsigned>(kMaxConcurrent)));
  return turns;
}

// Runs lsof and collects its standard output; an error text when it cannot
// be run or does not end within 20 s (it is then killed).
Result<std::string> run_lsof(const fs::path& path) {
  // The turn is held until the function returns, so it covers the wait for the process to end as
  // well as the reading.
  auto turn = lsof_turns().acquire();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, but the copy made as descriptor 1 is not. The child thus
  // keeps its standard output and no other end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string p = path.native();
  std::array<char*, 5> argv{const_cast<char*>("lsof"), const_cast<char*>("-F"), const_cast<char*>("a"), p.data(),
                            nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below. `p`
  // and `argv` must live until this call, as argv holds pointers into them.
  int rc = ::posix_spawnp(&pid, "lsof", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return fail(std::strerror(rc));
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    // The time left is worked out again each round, so the 20 s bound the whole run and not each
    // read. Less than one millisecond counts as none.
    auto left = whole_ms(deadline - std::chrono::steady_clock::now());
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 bytes means that every write end is closed. This is why the parent closes its
    // own out[1] right after the spawn: with it open, the end would not come and each call would
    // last until the deadline.
    if (r <= 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  ::close(out[0]);
  // The kill must come before waitpid, which would otherwise block for as long as lsof hangs. The
  // wait is needed in both cases, or the ended child would stay as a zombie.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (timed_out) return fail("lsof n'a pas répondu en 20 s");
  // The exit status is left out of the result because lsof also ends with 1 when no process has
  // the file open. The text alone decides in is_file_ready.
  return text;
}

}  // namespace

bool is_file_ready(const fs::path& path) {
  auto out = run_lsof(path);
  if (!out) {
    log::warn(kLog, "Hot Folder: lsof échoué pour {}: {}", quoted(path), out.error());
    // Without an answer from lsof this test holds nothing back, and the callers go by their other
    // tests (snapshot, age, content).
    return true;
  }
  std::string text = utf8_lossy(*out);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only lines that begin with 'a' are looked at, and the search starts after that letter: "aw"
    // or "au" means an open for writing, "ar" does not. Empty output gives one empty line and so a
    // ready file.
    if (!line.empty() && line[0] == 'a' && line.find_first_of("wu", 1) != std::string_view::npos) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// ---- quick completeness tests ------------------------------------------------------------

namespace {

// Closes the descriptor on each way out of the tests below. Keep it as a local and do not copy it:
// both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_at(int fd, off_t offset, unsigned char* out, std::size_t n) {
  // A short read counts as a failure, so callers may use the whole buffer after true. pread leaves
  // the file position alone, and the order of reads does not matter.
  return ::pread(fd, out, n, offset) == static_cast<ssize_t>(n);
}

bool is_jpeg_complete(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  // Four bytes are the least that can hold the start marker and the end marker without overlap;
  // this also keeps the offset st_size - 2 from going negative.
  if (::fstat(f.fd, &st) != 0 || st.st_size < 4) return false;
  unsigned char head[2], tail[2];
  if (!read_at(f.fd, 0, head, 2) || head[0] != 0xFF || head[1] != 0xD8) return false;
  // The end marker must be the very last two bytes. A JPEG with anything after it reads as
  // incomplete here, and wait_for_file_fast then lets it through once it has settled.
  return read_at(f.fd, st.st_size - 2, tail, 2) && tail[0] == 0xFF && tail[1] == 0xD9;
}

}  // namespace

bool is_nef_complete(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || st.st_size < 8) return false;
  auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char h[8];
  if (!read_at(f.fd, 0, h, 8)) return false;
  if (h[0] != 0x49 || h[1] != 0x49 || h[2] != 0x2A || h[3] != 0x00) return false;
  // The offset is stored low byte first. h[7] is widened before the shift, since 0x80 or more
  // shifted by 24 as an int would touch the sign bit and give a wrong 64-bit offset.
  std::uint64_t offset = h[4] | (h[5] << 8) | (h[6] << 16) | (std::uint64_t(h[7]) << 24);
  // The two bytes of the entry count must be inside the file before they are read. The sum is in
  // 64 bits, so the largest offset, 0xFFFFFFFF, does not wrap.
  if (size < offset + 2) return false;
  unsigned char c[2];
  if (!read_at(f.fd, static_cast<off_t>(offset), c, 2)) return false;
  std::uint64_t n = c[0] | (c[1] << 8);
  // A TIFF directory is 2 bytes of count, 12 per entry and 4 for the next offset. With the
  // directory at 8 and 3 entries, the file needs 8 + 36 + 6 = 50 bytes.
  return size >= offset + 12 * n + 6;
}

// Three answers: true or false from a quick test, or nothing when the extension has none.
// wait_for_file_fast takes nothing as the sign to use the stability wait.
std::optional<bool> is_file_content_complete(const fs::path& path) {
  auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "jpg" || *ext == "jpeg") return is_jpeg_complete(path);
  if (*ext == "nef") return is_nef_complete(path);
  return std::nullopt;
}

Probe real_probe(std::shared_ptr<StopSignal> stop) {
  Probe p;
  p.monotonic = [] { return std::chrono::steady_clock::now(); };
  p.wall = [] { return std::chrono::system_clock::now(); };
  // The result follows StopSignal::sleep_for, false meaning "give up". Without a signal it sleeps
  // normally and gives true. The lambda holds the shared pointer, so the signal lives as long as
  // the probe.
  p.sleep = [stop](milliseconds d) { return stop ? stop->sleep_for(d) : (std::this_thread::sleep_for(d), true); };
  p.exists = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  p.snapshot = read_file_snapshot;
  p.ready = is_file_ready;
  p.complete = is_file_content_complete;
  return p;
}

// ---- the waits --------------------------------------------------------------------------

bool wait_for_file_stable_and_ready(const fs::path& path, const Probe& probe) {
  const auto profile = StabilityProfile::for_path(path);
  const auto qp = quoted(path);
  if (!probe.exists(path)) {
    log::warn(kLog, "Hot Folder: fichier absent avant checks de stabilité: {}", qp);
    return false;
  }
  auto previous = probe.snapshot(path);
  if (!previous) {
    log::warn(kLog, "Hot Folder: impossible de lire les métadonnées initiales: {}", qp);
    return false;
  }
  std::uint16_t matches = 0;
  bool stable = false;
  Monotonic stable_since{};
  std::uint16_t attempts = 0;
  const auto max = profile.max_checks;
  log::info(kLog,
            "Hot Folder: début checks stabilité pour {} (size={} modifiedMs={} profile={} window={}ms "
            "minMtimeAge={}ms maxChecks={})",
            qp, previous->size, previous->modified_ms, quoted(fs::path(std::string(profile.label()))),
            profile.window.count(), profile.min_mtime_age.count(), max);
  for (;;) {
    if (attempts >= max) {
      log::warn(kLog, "Hot Folder: timeout checks stabilité après {} tentatives: {}", max, qp);
      return false;
    }
    const unsigned n = attempts + 1u;
    ++attempts;
    // The first rounds wait longer. Sixty rounds sleep 2 + 1.5 + 58 = 61.5 s in all, not counting
    // lsof and the final checks.
    if (!probe.sleep(n == 1 ? 2000ms : n == 2 ? 1500ms : 1000ms)) return false;
    if (!probe.exists(path)) {
      log::warn(kLog, "Hot Folder: fichier disparu pendant check stabilité (tentative {}/{}): {}", n, max, qp);
      return false;
    }
    if (!probe.ready(path)) {
      log::info(kLog, "Hot Folder: process encore en écriture (tentative {}/{}): {}", n, max, qp);
      // A writer cancels the matches gathered so far, but `previous` stays: the next round without
      // a writer compares with the snapshot from before and sees what was written meanwhile.
      matches = 0;
      stable = false;
      continue;
    }
    auto current = probe.snapshot(path);
    if (!current) {
      log::warn(kLog, "Hot Folder: métadonnées indisponibles (tentative {}/{}): {}", n, max, qp);
      continue;
    }
    if (*current != *previous) {
      log::info(kLog,
                "Hot Folder: fichier encore en écriture (tentative {}/{}): {} | old(size={}, mtime={}) -> "
                "new(size={}, mtime={})",
                n, max, qp, previous->size, previous->modified_ms, current->size, current->modified_ms);
      matches = 0;
      stable = false;
      previous = current;
      continue;
    }
    // Stops at the largest 16-bit value, because wrapping to 0 would look like a reset.
    if (matches < 65535) ++matches;
    auto now = probe.monotonic();
    // The window starts at the first match, not at the first look. With a window of 3000 ms,
    // matches at 2, 3.5, 4.5 and 5.5 s give 0, 1500, 2500 and 3500 ms, so the fourth one passes.
    if (!stable) {
      stable = true;
      stable_since = now;
    }
    auto stable_elapsed = whole_ms(now - stable_since);
    std::int64_t age = 0;
    bool old_enough = true;
    auto wall = probe.wall().time_since_epoch();
    if (wall.count() >= 0) {
      auto wall_ms = static_cast<std::uint64_t>(whole_ms(wall));
      // A modification time in the future gives age 0; the unsigned subtraction would wrap to a
      // huge age. If the clock itself is before 1970 the age test is skipped and old_enough stays
      // true.
      age = wall_ms > current->modified_ms ? static_cast<std::int64_t>(wall_ms - current->modified_ms) : 0;
      old_enough = age >= profile.min_mtime_age.count();
    }
    log::info(kLog,
              "Hot Folder: snapshot stable {}/{} (tentative {}/{}): {} size={} modifiedMs={} stableElapsed={}ms "
              "mtimeAge={}ms",
              matches, profile.required_matches, n, max, qp, current->size, current->modified_ms, stable_elapsed,
              age);
    if (matches >= profile.required_matches && old_enough && stable_elapsed >= profile.window.count()) {
      // One more pause, snapshot and writer test catch a copy that resumes just after the
      // conditions were met. A change or a writer starts the count again, within the same limit of
      // rounds.
      if (!probe.sleep(500ms)) return false;
      auto again = probe.snapshot(path);
      if (again && *again != *current) {
        log::info(kLog,
                  "Hot Folder: snapshot changé lors de la vérification finale (size {} -> {}, mtime {} -> {}), "
                  "reset: {}",
                  current->size, again->size, current->modified_ms, again->modified_ms, qp);
        matches = 0;
        stable = false;
        previous = again;
        continue;
      }
      if (probe.ready(path)) {
        log::info(kLog, "Hot Folder: fichier stable confirmé (matches={}, stableElapsed={}ms, mtimeAge={}ms): {}",
                  matches, stable_elapsed, age, qp);
        return true;
      }
      log::info(kLog, "Hot Folder: process en écriture détecté lors de la vérification finale, reset: {}", qp);
      matches = 0;
      stable = false;
      continue;
    }
    log::info(kLog,
              "Hot Folder: stabilité partielle (matches={}/{}, stableElapsed={}ms/{}ms, mtimeAge={}ms/{}ms): {}",
              matches, profile.required_matches, stable_elapsed, profile.window.count(), age,
              profile.min_mtime_age.count(), qp);
    previous = current;
  }
}

// True means "hand it to the import": the content is complete, or it is incomplete but settled.
// The 120 rounds sleep 500 ms each, so the wait gives up after at least 60 s.
bool wait_for_file_fast(const fs::path& path, const Probe& probe) {
  const auto qp = quoted(path);
  log::info(kLog, "Hot Folder: [fast] début validation rapide pour {}", qp);
  const auto start = probe.monotonic();
  constexpr unsigned kAttempts = 120;
  // A file that stays incomplete while nothing writes it any more (same
  // size and time for the profile's window, old enough) is settled: it is
  // damaged, not on its way, and goes to the import, which refuses it once
  // with its reason, instead of being retried for minutes.
  const auto profile = StabilityProfile::for_path(path);
  std::optional<FileSnapshot> last;
  bool unchanged = false;  // since `unchanged_since`
  Monotonic unchanged_since{};
  for (unsigned i = 0; i < kAttempts; ++i) {
    if (!probe.exists(path)) {
      log::warn(kLog, "Hot Folder: [fast] fichier disparu: {}", qp);
      return false;
    }
    if (!probe.ready(path)) {
      if (i % 10 == 0) log::info(kLog, "Hot Folder: [fast] fichier locké (tentative {}/{}): {}", i + 1, kAttempts, qp);
      unchanged = false;
      if (!probe.sleep(500ms)) return false;
      continue;
    }
    auto complete = probe.complete(path);
    if (!complete) {
      log::warn(kLog, "Hot Folder: [fast] extension non supportée, fallback stabilité: {}", qp);
      return wait_for_file_stable_and_ready(path, probe);
    }
    if (*complete) {
      log::info(kLog, "Hot Folder: [fast] fichier complet en {}ms (tentative {}): {}",
                whole_ms(probe.monotonic() - start), i + 1, qp);
      return true;
    }
    const auto now = probe.monotonic();
    const auto snapshot = probe.snapshot(path);
    // A failed snapshot, a changed one or a writer seen since restarts the period. The branch
    // below is therefore reached only with a snapshot, which may be dereferenced there.
    if (!snapshot || snapshot != last || !unchanged) {
      last = snapshot;
      unchanged = true;
      unchanged_since = now;
    } else if (now - unchanged_since >= profile.window) {
      const auto wall = probe.wall().time_since_epoch();
      const auto wall_ms = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(whole_ms(wall));
      // The age is added to the file's time instead of subtracting the two, so a file dated in the
      // future stays too young and nothing wraps below zero.
      if (wall_ms < snapshot->modified_ms + static_cast<std::uint64_t>(profile.min_mtime_age.count())) {
        // Not old enough yet.
      } else {
        log::warn(kLog,
                  "Hot Folder: [fast] contenu incomplet mais fichier stable depuis {}ms (taille {}), remis à l'import: {}",
                  whole_ms(now - unchanged_since), snapshot->size, qp);
        return true;
      }
    }
    if (i % 10 == 0) log::info(kLog, "Hot Folder: [fast] contenu incomplet (tentative {}/{}): {}", i + 1, kAttempts, qp);
    if (!probe.sleep(500ms)) return false;
  }
  log::warn(kLog, "Hot Folder: [fast] timeout après {}ms ({} tentatives): {}", whole_ms(probe.monotonic() - start),
            kAttempts, qp);
  return false;
}

}  // namespace ostrel::capture::hotfolder
