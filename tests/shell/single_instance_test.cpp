// The single-instance guard with real sockets, and restart_app's mend: a
// failed start takes the guard back.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/uuid.h"
#include "platform/single_instance.h"
#include "shell/services.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using platform::SingleInstance;

// Collects forwarded launches. The callback may run on another thread, so the mutex guards both
// lists, and equal indexes belong to the same launch.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;
  std::vector<std::string> cwds;

  SingleInstance::Callback callback() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lk(m);
      launches.push_back(std::move(args));
      cwds.push_back(std::move(cwd));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m);
    // The condition looks at the count, so a launch that arrived before the wait is not missed.
    // After ten seconds without enough launches the result is false.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return launches.size() >= n; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // A folder of its own keeps the guard apart from other runs, which would otherwise decide who is
  // primary.
  fs::path dir = fs::temp_directory_path() / ("ostrel-si-" + uuid_v4());
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SingleInstanceTest, SecondLaunchForwardsItsArguments) {
  Received received;
  std::unique_ptr<SingleInstance> first;
  // The guard comes back through the "first" parameter and is held as long as that object keeps
  // it.
  auto r = SingleInstance::acquire(dir, "app", {"ostrel"}, "/", first, received.callback());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, SingleInstance::Outcome::Primary);
  EXPECT_TRUE(first->held());

  // A later launch from another process (the lock is per open file, so a
  // second acquisition in a child process is a true second instance).
  pid_t child = fork();
  // The child reports through its exit status, since its own test expectations would not reach the
  // parent. _exit skips the cleanup of the copied process, so the parent's guard is not destroyed
  // there.
  if (child == 0) {
    std::unique_ptr<SingleInstance> second;
    auto rr = SingleInstance::acquire(dir, "app", {"ostrel", "ostrel://a?id=1", "/tmp/c.ostrel"}, "/home/x", second,
                                      {});
    _exit(rr && *rr == SingleInstance::Outcome::Forwarded && !second ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's end does not prove that the callback has run, so the lists are read after this
  // wait.
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0], (std::vector<std::string>{"ostrel", "ostrel://a?id=1", "/tmp/c.ostrel"}));
  EXPECT_EQ(received.cwds[0], "/home/x");
}

TEST_F(SingleInstanceTest, ReleaseLetsAnotherTakeTheGuardAndReacquireRestoresIt) {
  Received received;
  std::unique_ptr<SingleInstance> first;
  ASSERT_TRUE(SingleInstance::acquire(dir, "app", {}, "", first, received.callback()));
  // Release gives up the lock and removes the socket file while the object stays alive, so the
  // same object can take the guard again.
  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(fs::exists(first->socket_path()));
  ASSERT_TRUE(first->reacquire());
  EXPECT_TRUE(first->held());
  pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<SingleInstance> second;
    auto rr = SingleInstance::acquire(dir, "app", {"again"}, "", second, {});
    // Forwarded, not Primary, proves that the reacquired guard really holds the lock; the launch
    // received below proves that it listens again.
    _exit(rr && *rr == SingleInstance::Outcome::Forwarded ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches[0], std::vector<std::string>{"again"});
}

TEST_F(SingleInstanceTest, FailedRestartTakesTheGuardBack) {
  Received received;
  std::unique_ptr<SingleInstance> guard;
  ASSERT_TRUE(SingleInstance::acquire(dir, "app", {}, "", guard, received.callback()));
  int released = 0;
  // Counts how often the restart asks others to let go of what they hold: once, even when the
  // start fails.
  shell::add_restart_release([&released] { ++released; });
  shell::ShellServices services;
  // A plain pointer: the test keeps ownership of the guard.
  services.single_instance = guard.get();
  // Takes the place of the real process start and fails. The check inside runs in the middle of
  // the restart, when a new process would need the guard to be free.
  services.start_new_process = [&guard]() -> Status {
    EXPECT_FALSE(guard->held());  // the guard is free while the new process starts
    return fail("No such file or directory");
  };
  auto r = shell::restart_program(services);
  ASSERT_FALSE(r);
  // The cause of the failed start reaches the caller unchanged.
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(guard->held());
  // Still the primary instance: a later launch is handed over to it.
  pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<SingleInstance> second;
    auto rr = SingleInstance::acquire(dir, "app", {"after"}, "", second, {});
    // Holding the lock again is not enough; a later launch must also be handed over.
    _exit(rr && *rr == SingleInstance::Outcome::Forwarded ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(received.wait_for(1));
}

TEST(LaunchMessage, RoundTripAndRefusals) {
  // An argument with a space must come back as one argument.
  auto text = platform::encode_launch_message({"a", "b c"}, "/w");
  auto back = platform::decode_launch_message(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(back->second, "/w");
  // Well-formed JSON, but the argument is a number and not a string, so the message is refused as
  // a whole.
  EXPECT_FALSE(platform::decode_launch_message("{\"args\": [1]}"));
  EXPECT_FALSE(platform::decode_launch_message("garbage"));
}

}  // namespace
}  // namespace ostrel
