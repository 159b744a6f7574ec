// The hot folder's readiness rules: the stability wait and the quick check
// driven by a scripted file and a fake clock, the quick JPEG and NEF tests,
// lsof against a real writer, the path rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "capture/capture_test_support.h"
#include "capture/hotfolder.h"
#include "catalog/catalog_test_support.h"

namespace ostrel::capture::hotfolder {
namespace {

using namespace std::chrono_literals;
using catalog::testing::LogCapture;
using testing::q;
using testing::TempDir;
using testing::write_bytes;

constexpr std::uint64_t kWall0 = 1'700'000'000'000;  // ms since 1970 at fake time 0

// A file described as a function of the fake time (ms since the wait began).
struct Script {
  // The defaults describe a good file: present, 1000 bytes, last written a minute before the wait,
  // held by no writer, content complete. A test replaces just the parts it is about.
  std::function<bool(std::int64_t)> exists = [](std::int64_t) { return true; };
  std::function<FileSnapshot(std::int64_t)> snapshot = [](std::int64_t) {
    return FileSnapshot{1000, kWall0 - 60'000};
  };
  std::function<bool(std::int64_t)> ready = [](std::int64_t) { return true; };
  std::function<std::optional<bool>(std::int64_t)> complete = [](std::int64_t) { return std::optional<bool>(true); };
};

// A Probe whose clocks read now and whose sleep merely advances it, so minutes of waiting take no
// real time and elapsed times come out exact. The lambdas hold this, so a FakeRun must stay where
// it was built: a copy's probe would go on using the original's now.
struct FakeRun {
  std::int64_t now = 0;
  Probe probe;
  explicit FakeRun(Script s) {
    probe.monotonic = [this] { return Monotonic(milliseconds(now)); };
    probe.wall = [this] { return WallTime(milliseconds(kWall0 + now)); };
    probe.sleep = [this](milliseconds d) {
      now += d.count();
      return true;
    };
    probe.exists = [this, s](const fs::path&) { return s.exists(now); };
    probe.snapshot = [this, s](const fs::path&) -> std::optional<FileSnapshot> {
      if (!s.exists(now)) return std::nullopt;
      return s.snapshot(now);
    };
    probe.ready = [this, s](const fs::path&) { return s.ready(now); };
    probe.complete = [this, s](const fs::path&) { return s.complete(now); };
  }
};

// elapsed_ms is the fake time at which the wait returns, and log_count is the exact number of log
// lines containing log_text.
struct StabilityCase {
  const char* name;
  const char* file;
  Script script;
  bool ready;
  std::int64_t elapsed_ms;
  const char* log_text;  // a line that must appear
  std::size_t log_count;
};

TEST(HotfolderReadiness, StabilityWaitFollowsTheProfiles) {
  Script at_rest;
  Script growing;
  growing.snapshot = [](std::int64_t t) { return FileSnapshot{static_cast<std::uint64_t>(t), kWall0 + t}; };
  Script held;
  held.ready = [](std::int64_t) { return false; };
  Script future;
  // Two minutes ahead of the clock, longer than the whole wait of 61.5 s. The age is taken as 0
  // rather than negative and never reaches the 4 s needed.
  future.snapshot = [](std::int64_t) { return FileSnapshot{10, kWall0 + 120'000}; };
  Script fresh;  // written at fake time 0: needs 4 s of age
  fresh.snapshot = [](std::int64_t) { return FileSnapshot{10, kWall0}; };
  Script vanishing;
  vanishing.exists = [](std::int64_t t) { return t < 4000; };
  Script touched_at_final;  // changes between the last check (5.5 s) and the final one (6 s)
  touched_at_final.snapshot = [](std::int64_t t) { return FileSnapshot{t < 5700 ? 10u : 20u, kWall0 - 60'000}; };
  Script writer_at_final;
  // False at that one instant, the moment of the final check, so the regular checks before and
  // after it find no writer.
  writer_at_final.ready = [](std::int64_t t) { return t != 6000; };

  // Checks are one second apart, the first at 2500 ms: check n falls at 1500 + 1000 * n, so the
  // 3rd is at 4500, the 60th at 61500 and the 250th at 251500. A file at rest has filled the fast
  // window of 3000 ms at check 4 (5500), and the final look 500 ms later gives 6000. Raw needs
  // 8000 ms: 10500 + 500 = 11000. A change seen at 6000 starts the window again at 7000, giving
  // 10000 + 500 = 10500.
  const StabilityCase cases[] = {
      {"at rest, fast", "a.png", at_rest, true, 6000, "Hot Folder: fichier stable confirmé (matches=4", 1},
      {"at rest, raw", "a.CR3", at_rest, true, 11000, "profile=\"raw\" window=8000ms minMtimeAge=6000ms maxChecks=250", 1},
      {"heic is fast", "a.heic", at_rest, true, 6000, "profile=\"fast\"", 1},
      {"grows at every check", "a.png", growing, false, 61500, "Hot Folder: fichier encore en écriture (tentative ", 60},
      {"held open, fast", "a.png", held, false, 61500, "Hot Folder: process encore en écriture (tentative ", 60},
      {"held open, raw", "a.nef", held, false, 251500, "Hot Folder: timeout checks stabilité après 250 tentatives", 1},
      {"modified in the future", "a.png", future, false, 61500, "mtimeAge=0ms/4000ms", 60},
      {"freshly modified", "a.png", fresh, true, 6000, "mtimeAge=5500ms", 2},
      {"removed meanwhile", "a.png", vanishing, false, 4500,
       "Hot Folder: fichier disparu pendant check stabilité (tentative 3/60)", 1},
      {"changed at the final check", "a.png", touched_at_final, true, 10500,
       "Hot Folder: snapshot changé lors de la vérification finale (size 10 -> 20", 1},
      {"writer at the final check", "a.png", writer_at_final, true, 10500,
       "Hot Folder: process en écriture détecté lors de la vérification finale, reset", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeRun run(c.script);
    EXPECT_EQ(wait_for_file_stable_and_ready(c.file, run.probe), c.ready);
    EXPECT_EQ(run.now, c.elapsed_ms);
    EXPECT_EQ(logs.count(c.log_text), c.log_count);
  }
}

TEST(HotfolderReadiness, StabilityWaitGivesUpOnAMissingFile) {
  LogCapture logs;
  Script gone;
  gone.exists = [](std::int64_t) { return false; };
  FakeRun run(gone);
  EXPECT_FALSE(wait_for_file_stable_and_ready("a.png", run.probe));
  // Fake time has not moved: a missing file is reported before the first sleep.
  EXPECT_EQ(run.now, 0);
  EXPECT_TRUE(logs.contains("Hot Folder: fichier absent avant checks de stabilité: \"a.png\""));
}

TEST(HotfolderReadiness, FastCheckWaitsForTheWriterAndTheEndMarker) {
  struct Case {
    const char* name;
    Script script;
    bool ready;
    std::int64_t elapsed_ms;
    const char* log_text;
    std::size_t log_count;
  };
  Script locked;
  // Attempts are 500 ms apart (60000 ms for 120 of them), so the writer is gone at the fourth one.
  locked.ready = [](std::int64_t t) { return t >= 1500; };
  Script incomplete;  // written slowly: growing until its end marker comes
  // Whole from 12500 ms on, which is the 26th attempt. The 25 before it leave just three log
  // lines, so the message is thinned out.
  incomplete.complete = [](std::int64_t t) { return std::optional<bool>(t >= 12'500); };
  incomplete.snapshot = [](std::int64_t t) { return FileSnapshot{static_cast<std::uint64_t>(t), kWall0 + t}; };
  Script never;  // growing for ever, never whole
  never.complete = [](std::int64_t) { return std::optional<bool>(false); };
  // Because it keeps changing it never counts as settled, so the wait ends at its time limit with
  // false, unlike the damaged files below, which are passed on.
  never.snapshot = incomplete.snapshot;
  Script damaged;  // at rest for a minute, its end marker missing
  damaged.complete = [](std::int64_t) { return std::optional<bool>(false); };
  Script damaged_fresh;  // the same, written just before the wait began
  damaged_fresh.complete = damaged.complete;
  // Unchanged for 3000 ms is not enough here: the modification must also be 4000 ms old, so this
  // file takes one second longer than the one above.
  damaged_fresh.snapshot = [](std::int64_t) { return FileSnapshot{1000, kWall0}; };
  Script no_quick_test;
  no_quick_test.complete = [](std::int64_t) { return std::optional<bool>(); };
  Script vanished;
  vanished.exists = [](std::int64_t t) { return t < 1000; };
  vanished.complete = [](std::int64_t) { return std::optional<bool>(false); };
  const Case cases[] = {
      {"written in one go", Script{}, true, 0, "Hot Folder: [fast] fichier complet en 0ms (tentative 1)", 1},
      {"held by its writer", locked, true, 1500, "Hot Folder: [fast] fichier locké (tentative 1/120)", 1},
      {"end marker comes later", incomplete, true, 12'500, "Hot Folder: [fast] contenu incomplet (tentative ", 3},
      {"never complete", never, false, 60'000, "Hot Folder: [fast] timeout après 60000ms (120 tentatives)", 1},
      // Settled and still incomplete: handed to the import (which refuses
      // it) within the fast profile's window, not retried for minutes.
      {"damaged", damaged, true, 3000, "Hot Folder: [fast] contenu incomplet mais fichier stable depuis 3000ms", 1},
      {"damaged, young", damaged_fresh, true, 4000, "Hot Folder: [fast] contenu incomplet mais fichier stable depuis 4000ms", 1},
      {"no quick test", no_quick_test, true, 6000, "Hot Folder: [fast] extension non supportée, fallback stabilité", 1},
      {"removed", vanished, false, 1000, "Hot Folder: [fast] fichier disparu", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeRun run(c.script);
    EXPECT_EQ(wait_for_file_fast("a.jpg", run.probe), c.ready);
    EXPECT_EQ(run.now, c.elapsed_ms);
    EXPECT_EQ(logs.count(c.log_text), c.log_count);
  }
}

TEST(HotfolderReadiness, QuickContentTests) {
  TempDir dir;
  const std::string jpeg = testing::tiny_jpeg(20);
  // Builds the string byte by byte in the order given, since a plain literal turned into
  // std::string would stop at its first zero byte. It also serves for the big-endian header below.
  auto le = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
  };
  // II*\0, directory at 8, 1 entry: complete at 8 + 2 + 12 + 4 = 26 bytes.
  const std::string nef_head = le({0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0, 1, 0});
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<bool> complete;
  };
  // A JPEG must open with its start marker and have its end marker as the very last bytes, so
  // three trailing zeros make it incomplete. A NEF is measured by its directory: 10 + 16 bytes
  // reach the 26 needed, 10 + 15 do not, and an offset of 255 points past the end. The big-endian
  // header gives false even at 26 bytes. Names without a quick test give nullopt; extensions match
  // in either case.
  const Case cases[] = {
      {"a.jpg", jpeg, true},
      {"b.JPEG", jpeg, true},
      {"trailing.jpg", jpeg + std::string(3, '\0'), false},
      {"cut.jpg", jpeg.substr(0, jpeg.size() - 1), false},
      {"short.jpg", "\xFF\xD8\xD9", false},
      {"not.jpg", "\x89PNG\r\n\x1A\n\xFF\xD9", false},
      {"a.nef", nef_head + std::string(16, 'x'), true},
      {"cut.NEF", nef_head + std::string(15, 'x'), false},
      {"tiny.nef", "II*\0", false},
      {"big.nef", le({0x4D, 0x4D, 0x00, 0x2A, 0, 0, 0, 8, 0, 1}) + std::string(16, 'x'), false},
      {"far.nef", le({0x49, 0x49, 0x2A, 0x00, 0xFF, 0, 0, 0}), false},
      {"a.png", "whatever", std::nullopt},
      {"noext", jpeg, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(is_file_content_complete(dir / c.name), c.complete);
  }
  // value() throws on an empty optional, so this also shows that a missing JPEG counts as
  // incomplete and not as a type without a test.
  EXPECT_FALSE(is_file_content_complete(dir / "missing.jpg").value());
}

TEST(HotfolderReadiness, ModificationTimeAgainstTheSessionTime) {
  TempDir dir;
  auto file = dir / "a.jpg";
  write_bytes(file, "x");
  // Access time, then modification time, both 500 ns past a whole second: a comparison coarser
  // than nanoseconds would fail the 1 ns checks below.
  struct timespec times[2] = {{1'700'000'000, 500}, {1'700'000'000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const WallTime mtime{std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(500)};
  EXPECT_TRUE(is_file_modified_after_or_equal(file, mtime));
  EXPECT_TRUE(is_file_modified_after_or_equal(file, mtime - 1ns));
  EXPECT_FALSE(is_file_modified_after_or_equal(file, mtime + 1ns));
  EXPECT_FALSE(is_file_modified_after_or_equal(dir / "missing.jpg", WallTime{}));
  auto snap = read_file_snapshot(file);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size, 1u);
  EXPECT_EQ(snap->modified_ms, 1'700'000'000'000u);
}

TEST(HotfolderReadiness, LsofTellsAWriterFromAReader) {
  TempDir dir;
  auto file = dir / "a.jpg";
  write_bytes(file, testing::tiny_jpeg());
  EXPECT_TRUE(is_file_ready(file));  // nobody has it open
  struct Case {
    const char* mode;
    bool ready;
  };
  // Opening for append or read-write counts as writing, although nothing is written while the
  // check runs; a reader does not hold the file back.
  for (auto c : {Case{"rb", true}, Case{"ab", false}, Case{"r+b", false}}) {
    SCOPED_TRACE(c.mode);
    auto flag = dir / (std::string("open-") + (c.mode[1] == '+' ? "rw" : c.mode));
    // Opens the file in the given mode, creates the flag file to say so, then holds the file open
    // until a ".go" file appears.
    std::string script = "import os,sys,time\nf=open(sys.argv[1],sys.argv[2])\nopen(sys.argv[3],'w').close()\n"
                         "while not os.path.exists(sys.argv[3]+'.go'): time.sleep(0.02)\n";
    std::thread holder([&] { testing::sh("python3 -c " + q(script) + " " + q(file) + " " + c.mode + " " + q(flag)); });
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(flag); }));
    EXPECT_EQ(is_file_ready(file), c.ready);
    // Must come before join(), which would otherwise wait for a script that never ends.
    write_bytes(fs::path(flag.native() + ".go"), "");
    holder.join();
  }
}

TEST(HotfolderReadiness, MissingLsofNeverHoldsAFileBack) {
  TempDir dir;
  auto file = dir / "a.jpg";
  write_bytes(file, "x");
  // Copied into a string, as the pointer from getenv may not survive the setenv that follows.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  LogCapture logs;
  // The result is kept so that PATH is restored before the expectations run.
  bool ready = is_file_ready(file);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(logs.contains("Hot Folder: lsof échoué pour \"" + file.native() + "\""));
}

TEST(HotfolderPaths, SupportedImagesAndKeys) {
  struct Case {
    const char* path;
    bool supported;
  };
  // The last extension decides, whatever its letter case: a.jpg.tmp is refused, .hidden.nef is
  // accepted, and a trailing dot leaves no extension at all.
  for (auto c : {Case{"a.jpg", true}, Case{"A.JPG", true}, Case{"b.Cr3", true}, Case{"c.hif", true},
                 Case{".hidden.nef", true}, Case{"noext", false}, Case{"a.txt", false}, Case{"a.jpg.tmp", false},
                 Case{"dir/a.webp", true}, Case{"a.", false}}) {
    EXPECT_EQ(is_supported_image(c.path), c.supported) << c.path;
  }
  EXPECT_EQ(StabilityProfile::for_path("x.NEF").label(), "raw");
  EXPECT_EQ(StabilityProfile::for_path("x.tif").label(), "raw");
  EXPECT_EQ(StabilityProfile::for_path("x.png").label(), "fast");
  EXPECT_EQ(StabilityProfile::for_path("x").label(), "fast");
  EXPECT_EQ(filename_key("/a/B/IMG_0001.JPG"), "img_0001.jpg");
  EXPECT_EQ(filename_key("/"), std::nullopt);
  TempDir dir;
  write_bytes(dir / "sub" / "a.jpg", "x");
  EXPECT_EQ(normalize_path_key(dir / "sub" / ".." / "sub" / "a.jpg"), fs::canonical(dir / "sub" / "a.jpg"));
  // A missing file cannot be made canonical, so its path comes back unchanged.
  EXPECT_EQ(normalize_path_key(dir / "gone.jpg"), dir / "gone.jpg");
}

}  // namespace
}  // namespace ostrel::capture::hotfolder
