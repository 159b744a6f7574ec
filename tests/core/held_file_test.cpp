#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.h"
#include "core/held_file.h"
#include "core/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string bytes_of(const fs::path& p) { return read_file(p).value_or("<none>"); }

TEST(HeldFile, OwnNamesAreFoldersOfTheirOwnUnderTheHiddenFolder) {
  TempDir dir;
  auto a = make_own_name(dir.path(), kHeldByHotFolder, "IMG_0001.JPG");
  auto b = make_own_name(dir.path(), kHeldByHotFolder, "IMG_0001.JPG");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename(), "IMG_0001.JPG");
  EXPECT_EQ(a->parent_path().parent_path(), dir / std::string(kHeldByHotFolder));
  EXPECT_NE(*a, *b);  // two photos of one name never share a file
  EXPECT_TRUE(fs::is_directory(a->parent_path()));
  ASSERT_TRUE(write_file_atomic(*a, "a"));
  ASSERT_TRUE(write_file_atomic(*b, "b"));
  // The hidden folder stays while another photo is held in it.
  ASSERT_TRUE(drop_own_name(*a));
  EXPECT_FALSE(fs::exists(a->parent_path()));
  EXPECT_EQ(bytes_of(*b), "b");
  ASSERT_TRUE(drop_own_name(*b));
  EXPECT_FALSE(fs::exists(dir / std::string(kHeldByHotFolder)));
  // Made again once its hidden folder went.
  EXPECT_TRUE(make_own_name(dir.path(), kHeldByHotFolder, "x.jpg"));
}

// Each case: what the folder holds under the wanted name and its "-N"
// names, how the file is kept, and where the photo must end up.
TEST(HeldFile, KeepUnderNameNeverReplacesAFile) {
  struct Case {
    const char* label;
    bool wanted_is_own;  // the name still holds the photo
    int taken;           // names already taken by other files (wanted, -2, -3 …)
    KeepBy by;
    const char* kept_as;  // empty: refused
  };
  const Case cases[] = {
      {"free name, linked", false, 0, KeepBy::Link, "IMG.JPG"},
      {"free name, moved", false, 0, KeepBy::Move, "IMG.JPG"},
      {"still its name", true, 0, KeepBy::Link, "IMG.JPG"},
      {"still its name, moved", true, 0, KeepBy::Move, "IMG.JPG"},
      {"namesake there", false, 1, KeepBy::Link, "IMG-2.JPG"},
      {"namesakes there, moved", false, 3, KeepBy::Move, "IMG-4.JPG"},
      {"every name taken", false, 999, KeepBy::Link, ""},
      {"every name taken, moved", false, 999, KeepBy::Move, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto own = make_own_name(dir.path(), kHeldByFtp, "IMG.JPG");
    ASSERT_TRUE(own);
    ASSERT_TRUE(write_file_atomic(*own, "photo"));
    const fs::path wanted = dir / "IMG.JPG";
    if (c.wanted_is_own) {
      ASSERT_EQ(::link(own->c_str(), wanted.c_str()), 0);
    }
    for (int n = 1; n <= c.taken; ++n) {
      ASSERT_TRUE(write_file_atomic(n == 1 ? wanted : dir / ("IMG-" + std::to_string(n) + ".JPG"), "other"));
    }
    auto kept = keep_under_name(*own, wanted, c.by);
    if (!*c.kept_as) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), "File exists");
      EXPECT_EQ(bytes_of(*own), "photo");  // its last name stays
      continue;
    }
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(*kept);
    EXPECT_EQ(**kept, dir / c.kept_as);
    EXPECT_EQ(bytes_of(**kept), "photo");
    EXPECT_EQ(fs::exists(*own), c.by == KeepBy::Link);
    if (c.by == KeepBy::Link) {
      EXPECT_TRUE(is_same_file(*own, **kept));
    }
    for (int n = 1; n <= c.taken; ++n) {
      EXPECT_EQ(bytes_of(n == 1 ? wanted : dir / ("IMG-" + std::to_string(n) + ".JPG")), "other");
    }
  }
}

TEST(HeldFile, KeepUnderNameLeavesThePhotoWhereItFails) {
  TempDir dir;
  // Gone already: nothing to keep.
  EXPECT_EQ(keep_under_name(dir / "gone" / "a.jpg", dir / "a.jpg").value(), std::nullopt);
  // A name that cannot be made (its folder is gone): the photo keeps its own.
  auto own = make_own_name(dir.path(), kHeldByTetheredCamera, "DSC_0001.NEF");
  ASSERT_TRUE(own);
  ASSERT_TRUE(write_file_atomic(*own, "raw"));
  for (KeepBy by : {KeepBy::Link, KeepBy::Move}) {
    auto kept = keep_under_name(*own, dir / "gone" / "DSC_0001.NEF", by);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "No such file or directory");
    EXPECT_EQ(bytes_of(*own), "raw");
  }
}

TEST(HeldFile, SameFileIsTheSameInode) {
  TempDir dir;
  auto a = dir.write("a.jpg", "x");
  auto b = dir.write("b.jpg", "x");
  ASSERT_EQ(::link(a.c_str(), (dir / "c.jpg").c_str()), 0);
  EXPECT_TRUE(is_same_file(a, dir / "c.jpg"));
  EXPECT_FALSE(is_same_file(a, b));  // the same bytes are not the same file
  EXPECT_FALSE(is_same_file(a, dir / "missing.jpg"));
}

}  // namespace
}  // namespace ostrel
