/*
 * Elects one primary process with flock on a lock file and passes later launches to it over a Unix
 * stream socket. acquire either takes the lock and starts a listener thread, or sends its
 * arguments as JSON and waits for a one-byte acknowledgement. The listener polls the socket
 * together with a wake pipe, and hands each decoded message to the callback. stop ends that thread
 * through the pipe, then removes the socket before dropping the lock. The mutex in Impl serialises
 * release, reacquire and held; the listener does not take it.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "core/json.h"

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

// Compared after each chunk is appended, so exactly 1,048,576 bytes still pass and one more
// rejects the message.
constexpr std::size_t kMaxMessage = 1 << 20;

std::string errno_text(int e) { return std::system_category().message(e); }

// Sole owner of a file descriptor, closed on destruction. -1 means none, while 0 is a valid
// descriptor; moving leaves the source at -1 so that nothing is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 bytes is the longest
  // path accepted.
  if (p.size() >= sizeof(addr.sun_path)) return fail(fmt::format("chemin de socket trop long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends the launch message to the listening instance and waits for its
// acknowledgement. A primary instance that is still starting may not listen
// yet, so connecting is retried for a few seconds.
Status forward(const fs::path& socket, const std::string& message) {
  OSTREL_TRY(auto addr, socket_address(socket));
  std::string last_error = "aucune tentative";
  // When connecting fails at once, the 99 pauses of 50 ms give the primary about 5 seconds to
  // start listening. Each attempt needs a fresh socket, and a missing acknowledgement also leads
  // to another attempt.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(fmt::format("socket: {}", errno_text(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      last_error = errno_text(errno);
      continue;
    }
    if (!write_all(fd.get(), message)) {
      last_error = errno_text(errno);
      continue;
    }
    ::shutdown(fd.get(), SHUT_WR);
    // The write side has just been shut down, which is how serve recognises the end of the
    // message; the read side stays open for the acknowledgement.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      char ack = 0;
      if (::recv(fd.get(), &ack, 1, 0) == 1 && ack == '1') return {};
    }
    last_error = "pas d'accusé de réception";
  }
  return fail(fmt::format("Instance principale injoignable ({}): {}", socket.string(), last_error));
}

}  // namespace

fs::path runtime_folder() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v && fs::path(v).is_absolute()) return v;
  // For user 1000 this is "ostrel-1000" in the temporary folder. Creation errors are not reported
  // here.
  fs::path p = fs::temp_directory_path() / fmt::format("ostrel-{}", ::getuid());
  std::error_code ec;
  fs::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
  return p;
}

std::string encode_launch_message(const std::vector<std::string>& args, const std::string& cwd) {
  return to_json_text(Json{{"args", args}, {"cwd", cwd}});
}

Result<std::pair<std::vector<std::string>, std::string>> decode_launch_message(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  const Json& v = parsed.value;
  // A missing or malformed "args" rejects the message, and so does a single non-string element; a
  // missing or non-string "cwd" merely becomes empty.
  if (!v.is_object() || !v.contains("args") || !v["args"].is_array()) return fail("message de lancement illisible");
  std::vector<std::string> args;
  for (const auto& a : v["args"]) {
    if (!a.is_string()) return fail("message de lancement illisible");
    args.push_back(a.get<std::string>());
  }
  std::string cwd = v.contains("cwd") && v["cwd"].is_string() ? v["cwd"].get<std::string>() : std::string();
  return std::make_pair(std::move(args), std::move(cwd));
}

struct SingleInstance::Impl {
  fs::path lock_path;
  fs::path sock_path;
  Callback callback;
  mutable std::mutex mutex;
  Fd lock_fd;
  Fd listen_fd;
  Fd wake_read, wake_write;
  std::thread listener;
  bool held = false;

  // Takes the lock; false when another process holds it.
  Result<bool> lock() {
    // The lock belongs to this open file, so lock_fd must stay open for as long as the process is
    // primary. When the lock is refused, the local Fd closes the file on return.
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(fmt::format("Verrou d'instance {}: {}", lock_path.string(), errno_text(errno)));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Only this error means that the lock is held elsewhere; any other is a real failure and
      // must not lead to forwarding.
      if (errno == EWOULDBLOCK) return false;
      return fail(fmt::format("Verrou d'instance {}: {}", lock_path.string(), errno_text(errno)));
    }
    lock_fd = std::move(fd);
    return true;
  }

  // Call only with the lock held: it unlinks whatever socket is at the path, which would otherwise
  // cut off a live primary.
  Status listen() {
    OSTREL_TRY(auto addr, socket_address(sock_path));
    ::unlink(sock_path.c_str());  // left behind by a process that ended without cleaning up
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(fmt::format("socket: {}", errno_text(errno)));
    // bind creates the socket file with the umask applied, so the mask is tightened for that call
    // to leave no access to group or others, then restored.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0) return fail(fmt::format("bind {}: {}", sock_path.string(), errno_text(errno)));
    if (::listen(fd.get(), 16) != 0) return fail(fmt::format("listen: {}", errno_text(errno)));
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", errno_text(errno)));
    wake_read = Fd(pipefd[0]);
    wake_write = Fd(pipefd[1]);
    listen_fd = std::move(fd);
    // Started last, once the descriptors are stored. The thread gets plain numbers, so stop must
    // join it before closing them.
    listener = std::thread([this, lfd = listen_fd.get(), wfd = wake_read.get()] { serve(lfd, wfd); });
    return {};
  }

  void serve(int lfd, int wfd) {
    for (;;) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {wfd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Anything on the wake pipe ends the thread, checked first so that a pending client cannot
      // delay stopping.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd client(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // Only processes of the same user may hand us their arguments.
      ucred cred{};
      socklen_t len = sizeof cred;
      // Each continue from here on closes the client without an acknowledgement, which the sender
      // treats as a failed attempt.
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      std::string message;
      char buf[4096];
      bool ok = true;
      for (;;) {
        pollfd cp{client.get(), POLLIN, 0};
        // The 5 seconds apply to each wait for data, not to the whole message. Clients are served
        // one at a time, so a silent one holds up the others for that long.
        if (::poll(&cp, 1, 5000) != 1) {
          ok = false;
          break;
        }
        ssize_t r = ::recv(client.get(), buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          // Zero bytes means that the sender finished writing, and only then is the message
          // complete.
          ok = r == 0;
          break;
        }
        message.append(buf, static_cast<std::size_t>(r));
        if (message.size() > kMaxMessage) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      auto decoded = decode_launch_message(message);
      if (!decoded) continue;
      // Acknowledged before the callback runs, so the later launch can end without waiting for the
      // work it triggers.
      write_all(client.get(), "1");
      client.reset();
      // Runs on the listener thread, so the callback must not call release: stop would then try to
      // join the very thread it is running on.
      if (callback) callback(std::move(decoded->first), std::move(decoded->second));
    }
  }

  void stop() {
    // Also cleans up after a failed listen, when no thread was started. Every step tests what it
    // owns, so a second call does nothing.
    if (listener.joinable()) {
      char c = 'x';
      [[maybe_unused]] auto w = ::write(wake_write.get(), &c, 1);
      listener.join();
    }
    wake_read.reset();
    wake_write.reset();
    // The socket is removed while the lock is still held; after unlocking, the path could already
    // belong to a new primary. The lock file itself stays on disk.
    if (listen_fd) {
      listen_fd.reset();
      ::unlink(sock_path.c_str());
    }
    if (lock_fd) {
      ::flock(lock_fd.get(), LOCK_UN);
      lock_fd.reset();
    }
    held = false;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() { release(); }

Result<SingleInstance::Outcome> SingleInstance::acquire(const fs::path& folder, const std::string& name,
                                                        const std::vector<std::string>& args, const std::string& cwd,
                                                        std::unique_ptr<SingleInstance>& out, Callback callback) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto impl = std::make_unique<Impl>();
  impl->lock_path = folder / (name + ".lock");
  impl->sock_path = folder / (name + ".sock");
  impl->callback = std::move(callback);
  OSTREL_TRY(bool locked, impl->lock());
  if (!locked) {
    // `out` is left untouched on this path; only a primary gets an object.
    OSTREL_CHECK(forward(impl->sock_path, encode_launch_message(args, cwd)));
    return Outcome::Forwarded;
  }
  if (auto r = impl->listen(); !r) {
    // Drops the lock just taken, so that a process unable to listen does not block another from
    // becoming primary.
    impl->stop();
    return fail(r.error());
  }
  impl->held = true;
  out.reset(new SingleInstance(std::move(impl)));
  return Outcome::Primary;
}

void SingleInstance::release() {
  if (!impl_) return;
  std::lock_guard lk(impl_->mutex);
  impl_->stop();
}

Status SingleInstance::reacquire() {
  std::lock_guard lk(impl_->mutex);
  // Needed because flock conflicts even within one process: opening the lock file again would look
  // like another instance holding it.
  if (impl_->held) return {};
  OSTREL_TRY(bool locked, impl_->lock());
  if (!locked) return fail("Une autre instance a pris le verrou");
  if (auto r = impl_->listen(); !r) {
    // impl_ outlives this failure, so the lock must be given back explicitly; a later reacquire
    // can then try again.
    impl_->stop();
    return r;
  }
  impl_->held = true;
  return {};
}

bool SingleInstance::held() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->held;
}

fs::path SingleInstance::socket_path() const { return impl_->sock_path; }

}  // namespace ostrel::platform
