/*
 * Runs work in a forked child and turns a crash there into an ordinary error result. The child's
 * standard error goes through a pipe, which the parent drains to its end before it collects the
 * exit status. Meanwhile a signal handler passes stop signals on to the child and leaves their
 * number in a global, which is later compared with the signal that ended the child.
 */
#include "raw-decoder/isolation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "raw-decoder/failure.h"

namespace raw_decoder {
namespace {

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_forwarded = 0;

// Runs as a signal handler, so it only stores a number and calls kill, which is permitted there.
// The test for a positive pid matters: kill with 0 would signal the whole process group.
void forward_signal(int sig) {
  g_forwarded = sig;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

int run_isolated(const std::function<int()>& work, int report_fd) {
  // Output still buffered at the fork would exist in both processes and be printed twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return work();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return work();
  }
  if (pid == 0) {
    // The child: dies with its parent (a time-out kills the parent).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    const int code = work();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
  }

  g_child = pid;
  g_forwarded = 0;
  struct sigaction forward {}, previous[3];
  forward.sa_handler = &forward_signal;
  sigemptyset(&forward.sa_mask);
  const int forwarded_signals[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(forwarded_signals[i], &forward, &previous[i]);

  ::close(err_pipe[1]);
  std::string err;
  char buf[4096];
  // A child that fills the pipe blocks until someone reads, so waiting for its exit first could
  // hang. End of file needs the parent's own write end closed as well.
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      break;
    }
  }
  for (int i = 0; i < 3; ++i) ::sigaction(forwarded_signals[i], &previous[i], nullptr);
  g_child = 0;

  if (WIFEXITED(status)) {
    write_all(report_fd, err);
    return WEXITSTATUS(status);
  }
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // When SIGTERM was passed on, a child ended by SIGTERM comes here; one ended by SIGSEGV gets the
  // report below.
  if (sig != 0 && sig == g_forwarded) {
    // Stopped from outside: end the way the child did.
    write_all(report_fd, err);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  const char* name = ::strsignal(sig);
  const std::string cause = trimmed(err);
  Failure failure{"the decoding process ended on signal " + std::to_string(sig) + " (" +
                      (name != nullptr ? name : "unknown") + ")",
                  cause.empty() ? std::nullopt : std::optional<std::string>(cause)};
  write_all(report_fd, error_report(failure));
  return 1;
}

}  // namespace raw_decoder
