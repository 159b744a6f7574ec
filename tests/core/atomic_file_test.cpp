/*
 * Checks that whole-file writes and copies either arrive complete or leave the destination as it
 * was, that a lock whose holder failed refuses later holders, and that generated identifiers have
 * the version 4 UUID form. The file tests each work in a randomly named folder of their own and
 * remove it as their last step, so a failed ASSERT leaves it on disk. The interrupted write needs
 * a real process death, which is played out in a forked child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/atomic_file.h"
#include "core/poison_mutex.h"
#include "core/uuid.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  fs::path d = fs::temp_directory_path() / ("ostrel-core-" + uuid_v4());
  fs::create_directories(d);
  return d;
}

TEST(AtomicFile, WritesCreatesFoldersAndKeepsMode) {
  auto dir = temp_dir();
  auto file = dir / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"v\":1}"));
  EXPECT_EQ(read_file(file).value(), "{\"v\":1}");
  ::chmod(file.c_str(), 0600);
  // Replacing a file by rename puts a new file in its place, so the 0600 set just above survives
  // only if the writer carries it over.
  ASSERT_TRUE(write_file_atomic(file, "{\"v\":2}"));
  EXPECT_EQ(read_file(file).value(), "{\"v\":2}");
  struct stat st{};
  ::stat(file.c_str(), &st);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(AtomicFile, ErrorsNameThePath) {
  auto r = read_file("/nonexistent/ostrel/x.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Lecture impossible de /nonexistent/ostrel/x.json: No such file or directory");
  auto dir = temp_dir();
  fs::create_directories(dir / "target.json");  // a folder where the file should go
  auto w = write_file_atomic(dir / "target.json", "x");
  ASSERT_FALSE(w);
  // Only the start is compared, because what follows the colon is the system's own reason.
  EXPECT_TRUE(w.error().starts_with("Écriture impossible de " + (dir / "target.json").string() + ": "));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  fs::remove_all(dir);
}

TEST(AtomicFile, InterruptedBeforeRenameLeavesOldFileWhole) {
  auto dir = temp_dir();
  auto file = dir / "capture_settings.json";
  std::string old_content(100000, 'o');
  ASSERT_TRUE(write_file_atomic(file, old_content));
  // The hook is set in the child alone, so the parent's later writes are not affected.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The process dies at the worst moment: new bytes written, not yet renamed.
    testing_hooks::before_atomic_rename = [](const fs::path&) { _exit(42); };
    (void)write_file_atomic(file, std::string(200000, 'n'));
    // Reached only if the hook never ran; status 0 then fails the check for 42 below. _exit also
    // keeps the child from running the remaining tests.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_file(file).value(), old_content);
  fs::remove_all(dir);
}

TEST(AtomicFile, CopiesWholeOrLeavesNoCopy) {
  auto dir = temp_dir();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks identical. The
  // added block number shifts each one (byte 0 is 0, byte 4096 is 1), so a swapped or repeated
  // block shows.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // The big content comes last because the checks after the loop expect to find it in "to".
  for (const std::string& bytes : {std::string(), std::string("abc"), big}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(write_file_atomic(dir / "from", bytes));
    auto copied = copy_file_whole(dir / "from", dir / "to");
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, bytes.size());
    EXPECT_EQ(read_file(dir / "to").value(), bytes);
  }
  // A file that is there already is kept when it may not be replaced.
  auto kept = copy_file_whole(dir / "from", dir / "to", Flush::ToSystem, false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "to").value(), big);
  // A source that cannot be read, or is no file, leaves nothing.
  auto missing = copy_file_whole(dir / "none", dir / "to2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  fs::create_directories(dir / "folder");
  auto folder = copy_file_whole(dir / "folder", dir / "to2");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::invalid_argument);
  // Covers both failed copies above, which aimed at the same name.
  EXPECT_FALSE(fs::exists(dir / "to2"));
  fs::remove_all(dir);
}

TEST(PoisonMutex, HolderFailingPoisonsTheValue) {
  PoisonMutex<int> m(1);
  {
    // A guard released normally does not poison: the second lock below still has to succeed.
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  try {
    auto g = m.lock();
    **g = 3;
    // Unwinding destroys the guard while the exception is in flight, and that marks the value as
    // poisoned.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(Uuid, VersionFourText) {
  auto a = uuid_v4();
  auto b = uuid_v4();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid_text(a));
  EXPECT_EQ(a[14], '4');
  // Position 19 holds the variant, whose top two bits are 10, hence 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_FALSE(is_uuid_text("not-a-uuid"));
  EXPECT_FALSE(is_uuid_text("../../../../../../../../../../etc/pass"));
}

}  // namespace
}  // namespace ostrel
