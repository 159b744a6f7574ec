/*
 * Checks logging from its pure helpers (noise filter, deep-link redaction, line format) up to the
 * sink that writes app.log and feeds a listener. The sink is shared by the whole process:
 * installing, writing and uninstalling are free functions acting on the same state. The sink tests
 * therefore run on a fixture that gives each a new folder and takes the sink down afterwards,
 * while each test installs its own, with the size limit and listener it needs. Files are read back
 * while the sink is still installed, so a line must have reached the file when the write call
 * returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::log {
namespace {

namespace fs = std::filesystem;

// The uuid keeps test runs going on at the same time out of each other's folders. The caller
// removes the folder.
fs::path temp_dir() {
  fs::path d = fs::temp_directory_path() / ("ostrel-log-" + uuid_v4());
  fs::create_directories(d);
  return d;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A source matches by its whole name or by its name followed by "::": openssl::handshake is
// capped, openssl_extra is not. The threshold depends on the source: openssl passes at Info, while
// tint is still noisy there and passes at Warn.
TEST(NoiseFilter, CapsLibrarySourcesOnly) {
  struct Case {
    const char* target;
    Level level;
    bool noisy;
  } cases[] = {
      {"openssl", Level::Debug, true},          {"openssl", Level::Info, false},
      {"openssl::handshake", Level::Debug, true}, {"openssl_extra", Level::Debug, false},
      {"beast_util", Level::Debug, true},       {"beast_utility", Level::Debug, false},
      {"tint", Level::Info, true},              {"tint", Level::Warn, false},
      {"dawn_native::gl", Level::Info, true},   {"ostrel_lib", Level::Debug, false},
      {"ostrel_lib::catalog", Level::Debug, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_noisy_debug(c.target, c.level), c.noisy) << c.target;
}

// Other parameters are dropped and only counted: of id, nom and prenom the first stays and the
// text says 2. Keys are case-sensitive (ID is hidden), empty pieces between "&" do not count, a
// value may itself hold "=", and a link of another scheme comes back unchanged.
TEST(Redaction, KeepsOnlyKnownKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ostrel://patient?id=12&nom=A&prenom=B", "ostrel://patient?id=12 (2 paramètre(s) masqué(s))"},
      {"ostrel://open?x=1", "ostrel://open (1 paramètre(s) masqué(s))"},
      {"ostrel://open?id=3", "ostrel://open?id=3"},
      {"ostrel://x?&&id=1&", "ostrel://x?id=1"},
      {"ostrel://x?", "ostrel://x"},
      {"ostrel://x?ID=1", "ostrel://x (1 paramètre(s) masqué(s))"},
      {"ostrel://", "ostrel://"},
      {"https://x?nom=A", "https://x?nom=A"},
      {"", ""},
      {"ostrel://p?system=vdds&info=a=b&prxnr=7&naissance=1970", "ostrel://p?system=vdds&info=a=b&prxnr=7 (1 paramètre(s) masqué(s))"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_deeplink(c.in), c.out) << c.in;
  EXPECT_EQ(redact_args({"a", "ostrel://p?nom=X"}), (std::vector<std::string>{"a", "ostrel://p (1 paramètre(s) masqué(s))"}));
}

// Times are seconds since 1970 shown in UTC: 0 must print midnight whatever the machine's time
// zone.
TEST(LogLine, Format) {
  EXPECT_EQ(format_line(1741943107, Level::Info, "ostrel_lib", "bonjour"),
            "[2025-03-14][09:05:07][INFO][ostrel_lib] bonjour");
  EXPECT_EQ(format_line(0, Level::Warn, "x", "m"), "[1970-01-01][00:00:00][WARN][x] m");
}

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_dir(); }
  void TearDown() override {
    // The sink goes first, so that nothing writes to app.log while its folder is being removed.
    uninstall_sink();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(SinkTest, WritesFileAndListenerAndFiltersLevels) {
  std::mutex m;
  std::vector<std::pair<std::string, int>> seen;
  ASSERT_TRUE(install_sink({dir_, kMaxFileBytes, [&](const std::string& line, int level) {
                              std::lock_guard lk(m);
                              seen.emplace_back(line, level);
                            }}));
  debug("ostrel_lib::x", "kept {}", 1);
  write(Level::Trace, "ostrel_lib", "dropped trace");
  debug("openssl", "dropped noise");
  error("ostrel_lib", "problème {}", "é");
  auto content = read_file(dir_ / "app.log").value();
  EXPECT_NE(content.find("[DEBUG][ostrel_lib::x] kept 1\n"), std::string::npos);
  EXPECT_NE(content.find("[ERROR][ostrel_lib] problème é\n"), std::string::npos);
  // Both refused lines contain "dropped", so one search covers the Trace level and the openssl
  // noise.
  EXPECT_EQ(content.find("dropped"), std::string::npos);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, 2);  // DEBUG for the web view
  EXPECT_EQ(seen[1].second, 5);  // ERROR
  // The listener's line ends at the message, whereas the file's line has a newline after it.
  EXPECT_TRUE(seen[1].first.ends_with("[ERROR][ostrel_lib] problème é"));
}

// Whoever owns a listener may go once it has disconnected it, while other
// threads are still writing: neither removing the sink nor replacing the
// listener returns while a line is inside the old listener.
TEST_F(SinkTest, DisconnectingWaitsForALineInsideTheListener) {
  // The second way leaves the sink in place and only swaps the listener for an empty one.
  const std::pair<const char*, void (*)()> ways[] = {
      {"uninstall_sink", [] { uninstall_sink(); }},
      {"set_line_listener", [] { set_line_listener({}); }},
  };
  for (const auto& [name, disconnect] : ways) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inside{false};
    ASSERT_TRUE(install_sink({dir_, kMaxFileBytes, [&](const std::string& line, int) {
                                // Other lines leave at once: a second set_value() on the promise
                                // would throw.
                                if (line.find("retenue") == std::string::npos) return;
                                inside = true;
                                entered.set_value();
                                released.wait();
                                inside = false;
                              }}));
    std::thread writer([] { info("ostrel_lib", "ligne retenue"); });
    // Without this wait the disconnection could win the race against the writer, and nothing would
    // be held inside the listener.
    entered.get_future().wait();
    std::atomic<bool> inside_when_returned{false};
    std::thread disconnecting([&] {
      disconnect();
      // Read as soon as the disconnection returns: true means that it came back while the listener
      // was still waiting.
      inside_when_returned = inside.load();
    });
    // Room for a disconnection that does not wait to return while the line is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Must come before the joins: the disconnection waits for the listener and the listener for
    // this release, so joining first would hang.
    release.set_value();
    disconnecting.join();
    writer.join();
    EXPECT_FALSE(inside_when_returned) << name << " returned while the listener was running";
  }
}

TEST_F(SinkTest, RotatesBeforeALineWouldPassTheLimit) {
  ASSERT_TRUE(install_sink({dir_, 200, {}}));
  // The prefix takes 41 characters, so a line is 41 + 80 + 1 = 122 bytes: one fits in 200, two
  // (244) do not. Five lines thus leave four archives and app.log.
  std::string msg(80, 'x');
  for (int i = 0; i < 5; ++i) info("ostrel_lib", "{}", msg);
  auto names = names_in(dir_);
  ASSERT_TRUE(names.count("app.log"));
  std::size_t archives = 0;
  for (const auto& n : names) {
    if (n == "app.log") continue;
    // 27 is the length of app_2025-03-14_09-05-07.log. The lines may all fall within one second,
    // yet the archives still need distinct names of this form.
    EXPECT_EQ(n.size(), 27u) << n;
    EXPECT_TRUE(n.starts_with("app_")) << n;
    ++archives;
    EXPECT_LE(fs::file_size(dir_ / n), 200u);
  }
  // Each line is ~125 bytes: one line per file, nothing lost.
  EXPECT_EQ(archives, 4u);
  // A single line longer than the limit is still written whole.
  info("ostrel_lib", "{}", std::string(500, 'y'));
  // Looks through every file, so the test does not depend on which one received the long line.
  bool found = false;
  for (const auto& n : names_in(dir_))
    if (read_file(dir_ / n).value().find(std::string(500, 'y')) != std::string::npos) found = true;
  EXPECT_TRUE(found);
}

TEST_F(SinkTest, PruneKeepsTheNewestTenArchives) {
  ASSERT_TRUE(install_sink({dir_, kMaxFileBytes, {}}));
  std::vector<std::string> archives;
  // Days 01 to 12, oldest first: keeping ten must remove exactly archives[0] and archives[1].
  for (int i = 0; i < 12; ++i) archives.push_back(fmt::format("app_2025-03-{:02}_09-05-07.log", i + 1));
  for (const auto& a : archives) std::ofstream(dir_ / a) << "x";
  // Near misses of the archive name: they must neither be deleted nor take one of the ten places.
  for (const char* other : {"app_old.log", "app_2025-03-14.log", "notes.txt"}) std::ofstream(dir_ / other) << "x";
  prune_log_archives(dir_, 10);
  auto names = names_in(dir_);
  EXPECT_FALSE(names.count(archives[0]));
  EXPECT_FALSE(names.count(archives[1]));
  for (std::size_t i = 2; i < archives.size(); ++i) EXPECT_TRUE(names.count(archives[i])) << archives[i];
  for (const char* other : {"app_old.log", "app_2025-03-14.log", "notes.txt", "app.log"}) EXPECT_TRUE(names.count(other));
  // Each removal is itself logged, which is why the sink is installed before pruning.
  auto content = read_file(dir_ / "app.log").value();
  EXPECT_NE(content.find("[Log] archive purgée: " + archives[0]), std::string::npos);
  EXPECT_NE(content.find("[Log] archive purgée: " + archives[1]), std::string::npos);
  prune_log_archives(dir_ / "missing", 10);  // silently nothing
}

}  // namespace
}  // namespace ostrel::log
