// The placeholder image of a missing view, read back with ImageMagick.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "step_placeholder/step_placeholder.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using step_placeholder::placeholder_file;

// Runs a command and answers its standard output.
std::string run(const std::string& command) {
  // If the command cannot be started the result is empty. The exit status is not passed on, so
  // callers judge by the text alone.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Error output is joined to the result, so a file that cannot be read shows its reason in the
// failed comparison.
std::string identify(const fs::path& file, const char* format) {
  return run(std::string("/usr/bin/identify -format '") + format + "' '" + file.string() + "' 2>&1");
}

TEST(StepPlaceholder, DrawsAJpegOfTheRequestedSizeIntoAPrivateFolder) {
  TempDir dir;
  auto path = placeholder_file(dir / "cache", "scn_ortho_abo_03", "Visage de face, sourire", 1600, 1067);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), dir / "cache" / "scenario-placeholders");
  // The file name is built from the step id, a part that depends on the view's name, and the size.
  EXPECT_TRUE(path->filename().string().starts_with("scn_ortho_abo_03_"));
  EXPECT_TRUE(path->filename().string().ends_with("_1600x1067.jpg"));
  EXPECT_EQ(identify(*path, "%m %w %h"), "JPEG 1600 1067");
  // The corner is the dark grey background; the text is light grey.
  auto corner = run("/usr/bin/convert '" + path->string() + "' -crop 1x1+2+2 -depth 8 txt:- | tail -1");
  // At a depth of 8 bits each channel is two hex digits, so the grey reads as #262626.
  EXPECT_NE(corner.find("#262626"), std::string::npos) << corner;
  auto brightest = run("/usr/bin/convert '" + path->string() + "' -colorspace Gray -format '%[fx:maxima]' info:");
  // The background is 38 of 255, about 0.15 on this scale of 0 to 1. A maximum above 0.7 therefore
  // proves that text was drawn.
  EXPECT_GT(std::stod(brightest), 0.7) << brightest;

  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StepPlaceholder, TheStepNameDecidesTheFileAndItsContent) {
  TempDir dir;
  auto a = placeholder_file(dir.path(), "step/1", "Face", 800, 600);
  auto b = placeholder_file(dir.path(), "step/1", "Profil", 800, 600);
  ASSERT_TRUE(a && b);
  // Id and size are equal, so only the view's name can separate the files. Otherwise a renamed
  // step would keep its old picture.
  EXPECT_NE(*a, *b);
  // The slash in the id becomes an underscore; left in, it would name a subfolder.
  EXPECT_TRUE(a->filename().string().starts_with("step_1_"));
  auto bytes_a = read_file(*a);
  auto bytes_b = read_file(*b);
  ASSERT_TRUE(bytes_a && bytes_b);
  EXPECT_NE(*bytes_a, *bytes_b);
  // The same name reuses the file as it is.
  auto again = placeholder_file(dir.path(), "step/1", "Face", 800, 600);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(*read_file(*again), *bytes_a);
  // Names with markup and long names are drawn as text.
  auto odd = placeholder_file(dir.path(), "x", "<b>gras</b> & " + std::string(400, 'w'), 320, 200);
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(identify(*odd, "%w %h"), "320 200");
}

TEST(StepPlaceholder, RefusesAFolderThatIsNotAPrivateFolder) {
  TempDir dir;
  fs::create_directories(dir / "cache");
  // A regular file takes the folder's name, so the folder cannot be created.
  std::ofstream(dir / "cache" / "scenario-placeholders") << "not a folder";
  auto r = placeholder_file(dir / "cache", "s", "n", 100, 100);
  ASSERT_FALSE(r);
  // Just the start of the message is compared; the reason after the colon is left open.
  EXPECT_TRUE(r.error().starts_with("dossier " + (dir / "cache" / "scenario-placeholders").string() + " : "))
      << r.error();
  // A folder left open to others is made private again.
  TempDir other;
  fs::create_directories(other / "scenario-placeholders");
  fs::permissions(other / "scenario-placeholders", fs::perms::all);
  // The folder starts at 0777, and this call has to tighten it.
  ASSERT_TRUE(placeholder_file(other.path(), "s", "n", 100, 100));
  struct stat st {};
  ASSERT_EQ(::stat((other / "scenario-placeholders").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same folder has just been accepted, so the refusal comes from the width of 0.
  EXPECT_FALSE(placeholder_file(other.path(), "s", "n", 0, 100));
}

}  // namespace
}  // namespace ostrel::catalog::testing
