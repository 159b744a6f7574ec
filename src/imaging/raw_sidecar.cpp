// Client of the `ostrel-raw-decoder` program: finds it beside the running
// executable, runs it at lowered priority with a time limit while draining
// its pipes on two threads, and reads its JSON answers or its pixel blob.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/json.h"
#include "core/record_table.h"
#include "core/text.h"
#include "imaging/imaging.h"

extern char** environ;

namespace ostrel::imaging::raw_sidecar {
// The four white-balance coefficients: exactly four numbers or nulls.
struct WbCoeffsCodec {
  using Value = std::array<std::optional<float>, 4>;
  static Result<Value> read(const Json& v, const ReadContext& ctx) {
    OSTREL_TRY(auto list, read_json<std::vector<std::optional<float>>>(v, ctx));
    if (list.size() != 4) return fail(invalid_length(list.size(), "an array of length 4"));
    return Value{list[0], list[1], list[2], list[3]};
  }
  static OrderedJson write(const Value& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& c : v) out.push_back(c ? OrderedJson(*c) : OrderedJson(nullptr));
    return out;
  }
};
}  // namespace ostrel::imaging::raw_sidecar

template <>
struct ostrel::RecordSpec<ostrel::imaging::raw_sidecar::SidecarDimensions> {
  using D = ostrel::imaging::raw_sidecar::SidecarDimensions;
  static constexpr std::string_view name = "SidecarDimensions";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("width", &D::width), ostrel::field("height", &D::height));
  static constexpr ostrel::RecordOptions options{};
};

template <>
struct ostrel::RecordSpec<ostrel::imaging::raw_sidecar::SidecarExif> {
  using E = ostrel::imaging::raw_sidecar::SidecarExif;
  static constexpr std::string_view name = "SidecarExif";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("width", &E::width), ostrel::field("height", &E::height), ostrel::field("make", &E::make),
      ostrel::field("model", &E::model), ostrel::field("orientation", &E::orientation),
      ostrel::field("wb_coeffs", &E::wb_coeffs).with<ostrel::imaging::raw_sidecar::WbCoeffsCodec>(),
      ostrel::field("iso", &E::iso), ostrel::field("exposure_time", &E::exposure_time),
      ostrel::field("f_number", &E::f_number), ostrel::field("focal_length", &E::focal_length),
      ostrel::field("date_time_original", &E::date_time_original));
  static constexpr ostrel::RecordOptions options{};
};

namespace ostrel::imaging::raw_sidecar {

namespace fs = std::filesystem;

namespace {

std::unexpected<SidecarError> err(std::string text) { return std::unexpected(SidecarError{std::move(text)}); }

std::string os_error(int code) { return std::system_category().message(code) + fmt::format(" (os error {})", code); }

constexpr const char* kDecoderName = "ostrel-raw-decoder";

// Exit status in the usual wording.
std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    std::string out = name ? fmt::format("signal: {} (SIG{})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unknown wait status: {}", status);
}

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads a pipe to its end on its own thread; bytes read before an error are kept.
class PipeReader {
 public:
  explicit PipeReader(int fd) : thread_([this, fd] {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          bytes_.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      ::close(fd);
    }) {}
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return std::move(bytes_);
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

// Removes the file when the call ends, whatever the outcome.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

template <class T>
SidecarResult<T> parse_answer(const Location& location, const fs::path& raw_file, const char* command,
                              Result<T> (*parse)(std::string_view), const char* prefix) {
  auto run = run_sidecar_at(location, {command, "--input", raw_file.string()}, 30);
  if (!run) return std::unexpected(run.error());
  auto parsed = parse(run->stdout_bytes);
  if (!parsed) {
    const Json raw_text = utf8_lossy(run->stdout_bytes);
    return err(std::string(prefix) + parsed.error() + " (raw: " + to_json_text(raw_text) + ")");
  }
  return std::move(*parsed);
}

}  // namespace

std::string SidecarError::display() const { return "raw-decoder sidecar: " + message; }

Location locate_from_executable(const Result<fs::path>& executable) {
  if (!executable) return std::unexpected("current_exe: " + executable.error());
  const fs::path dir = executable->parent_path();
  if (dir.empty()) return std::unexpected(std::string("current_exe has no parent dir"));
  std::error_code ec;
  const fs::path first = dir / kDecoderName;
  if (fs::is_regular_file(first, ec)) return first;
  const fs::path second = dir / "../Resources" / kDecoderName;
  if (fs::is_regular_file(second, ec)) return second;
  return std::unexpected("sidecar binary not found near main executable. Looked at " + first.string() +
                         ". Make sure `ostrel-raw-decoder` is built and present alongside the main app.");
}

const Location& sidecar_path() {
  static const Location location = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return locate_from_executable(fail(os_error(ec.value())));
    return locate_from_executable(exe);
  }();
  return location;
}

std::chrono::milliseconds effective_timeout(std::uint64_t timeout_secs) {
  const std::uint64_t full = timeout_secs * 1000;
  std::uint64_t delay = 0;
  if (const char* env = std::getenv("OSTREL_SIDECAR_DELAY_MS")) {
    std::string_view text(env);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) delay = value;
  }
  return std::chrono::milliseconds(delay >= full ? 0 : full - delay);
}

std::string format_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

SidecarResult<RunOutput> run_sidecar(const std::vector<std::string>& args, std::uint64_t timeout_secs) {
  return run_sidecar_at(sidecar_path(), args, timeout_secs);
}

SidecarResult<RunOutput> run_sidecar_at(const Location& location, const std::vector<std::string>& args,
                                        std::uint64_t timeout_secs) {
  if (!location) return err(location.error());

  std::vector<std::string> argv_text{"nice", "-n", "10", location->string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto timeout = effective_timeout(timeout_secs);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err("spawn failed: " + os_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return err("spawn failed: " + os_error(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The decoder gets a process group of its own, so that a time-out stops
  // whatever it started too (nothing keeps the pipes open afterwards).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "nice", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return err("spawn failed: " + os_error(spawned));
  }

  PipeReader out_reader(out_pipe[0]);
  PipeReader err_reader(err_pipe[0]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // The child is not left behind: stop it and reap it before answering.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      out_reader.join();
      err_reader.join();
      return err("wait failed: " + os_error(e));
    }
    if (done == pid) {
      RunOutput output;
      output.stdout_bytes = out_reader.join();
      output.stderr_bytes = err_reader.join();
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        return err("sidecar exited with " + status_text(status) + ": " + trim(utf8_lossy(output.stderr_bytes)));
      }
      output.exit_code = 0;
      return output;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      out_reader.join();
      err_reader.join();
      return err("sidecar timeout after " + format_timeout(timeout) + " (processus tué)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<SidecarDimensions> parse_dimensions(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  return read_json<SidecarDimensions>(parsed.value, context_of(parsed));
}

Result<SidecarExif> parse_exif(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  return read_json<SidecarExif>(parsed.value, context_of(parsed));
}

SidecarResult<SidecarDimensions> dimensions_at(const Location& location, const fs::path& raw_file) {
  return parse_answer<SidecarDimensions>(location, raw_file, "dimensions", &parse_dimensions,
                                         "parse dimensions JSON: ");
}

SidecarResult<SidecarExif> exif_at(const Location& location, const fs::path& raw_file) {
  return parse_answer<SidecarExif>(location, raw_file, "exif", &parse_exif, "parse exif JSON: ");
}

SidecarResult<SidecarDimensions> dimensions(const fs::path& raw_file) { return dimensions_at(sidecar_path(), raw_file); }
SidecarResult<SidecarExif> exif(const fs::path& raw_file) { return exif_at(sidecar_path(), raw_file); }
SidecarResult<Image> decode(const fs::path& raw_file) { return decode_at(sidecar_path(), raw_file); }

SidecarResult<Image> read_blob(const fs::path& blob) {
  const int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("open sidecar output: " + os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err("stat sidecar output: " + os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 16) return err(fmt::format("sidecar blob too small ({} bytes)", size));

  auto read_exact = [fd](std::uint8_t* into, std::size_t n) -> int {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, into + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (r == 0) return -1;  // unexpected end of file
      got += static_cast<std::size_t>(r);
    }
    return 0;
  };
  auto read_error = [](int code) {
    return code < 0 ? std::string("failed to fill whole buffer") : os_error(code);
  };

  std::uint8_t header[16];
  if (int e = read_exact(header, 16)) return err("read sidecar header: " + read_error(e));
  if (std::memcmp(header, "ORWB", 4) != 0) return err("sidecar blob has wrong magic bytes");
  if (header[4] != 1) return err(fmt::format("sidecar blob format version {} unsupported (expected 1)", header[4]));
  if (header[5] != 3) return err(fmt::format("sidecar blob channels {} unsupported (expected 3)", header[5]));
  auto u32 = [&](int at) {
    return std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 | std::uint32_t(header[at + 2]) << 16 |
           std::uint32_t(header[at + 3]) << 24;
  };
  Image image;
  image.width = u32(8);
  image.height = u32(12);
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 3;
  if (size != expected + 16)
    return err(fmt::format("sidecar blob pixel size mismatch (got {}, expected {})", size - 16, expected));
  image.pixels.resize(expected);
  if (int e = read_exact(image.pixels.data(), expected)) return err("read sidecar pixels: " + read_error(e));
  return image;
}

SidecarResult<Image> decode_at(const Location& location, const fs::path& raw_file) {
  std::string name = (fs::temp_directory_path() / "ostrel-raw-XXXXXX.bin").string();
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return err("create tempfile: " + os_error(errno));
  ::close(fd);
  RemoveOnExit cleanup{name};
  auto run = run_sidecar_at(location, {"decode", "--input", raw_file.string(), "--output", name}, 120);
  if (!run) return std::unexpected(run.error());
  return read_blob(name);
}

}  // namespace ostrel::imaging::raw_sidecar
