// File-system scopes of the page: glob rules and the capability's folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/uuid.h"
#include "shell/app_config.h"
#include "shell/paths.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(Glob, WildcardsComponentsAndHiddenFiles) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"**/**/*", "/etc/passwd", true},
      {"**/**/*", "/home/u/.ssh/id", false},
      {"**/**/*", "/home/u/a/.git", false},
      {"/**", "/a/b/c", true},
      {"/**", "/a/.b/c", false},
      {"/a/*", "/a/b", true},
      {"/a/*", "/a/b/c", false},
      {"/a/*.log", "/a/app.log", true},
      {"/a/*.log", "/a/app.txt", false},
      {"/a/?.log", "/a/x.log", true},
      {"/a/.*", "/a/.hidden", true},
      {"/a/**", "/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

TEST(Scope, CapabilityFolders) {
  // None of these folders is created, so the scopes must judge paths that do not exist.
  fs::path home = fs::temp_directory_path() / ("ostrel-scope-" + uuid_v4());
  platform::AppFolders f;
  f.app_config = home / ".config" / "app";
  f.app_data = home / ".local" / "share" / "app";
  f.local_data = f.app_data;
  f.cache = home / ".cache" / "app";
  f.log = f.app_data / "logs";
  // The names that scope patterns may start with, mapped to this test's folders.
  std::map<std::string, fs::path, std::less<>> vars = {{"$APPCONFIG", f.app_config}, {"$APPDATA", f.app_data},
                                                        {"$APPLOCALDATA", f.local_data}, {"$APPCACHE", f.cache},
                                                        {"$APPLOG", f.log}, {"$HOME", home}};
  auto caps = default_capabilities();
  PathScope global(caps.fs_scope, vars);
  // A wider scope for reading whole files: it accepts /etc/passwd, which the general one refuses,
  // yet still refuses hidden files.
  PathScope read_file(caps.fs_read_file_scope, vars);
  EXPECT_TRUE(global.allows(f.log / "app.log"));          // hidden parents named literally
  EXPECT_TRUE(global.allows(f.app_data / "x" / "y.json"));
  EXPECT_TRUE(global.allows(home / "Documents" / "a.pdf"));
  EXPECT_TRUE(global.allows(home));
  EXPECT_FALSE(global.allows(home / ".ssh" / "id_rsa"));
  EXPECT_FALSE(global.allows("/etc/passwd"));
  // As text this begins with the home folder, but the two steps up lead to "etc" beside it, so a
  // plain prefix match would wrongly accept it.
  EXPECT_FALSE(global.allows(home / "Documents" / ".." / ".." / "etc"));
  EXPECT_TRUE(read_file.allows("/etc/passwd"));
  // The page shows cached thumbnails from the application's own hidden folders,
  // and nothing else that is hidden.
  PathScope assets(default_app_config().asset_scope, vars);
  EXPECT_TRUE(assets.allows(f.cache / "thumbnails" / "p_cached_1.jpg"));
  EXPECT_TRUE(assets.allows(f.app_data / "reference" / "a.png"));
  EXPECT_TRUE(assets.allows(home / "Catalogue" / "media" / "a.jpg"));
  EXPECT_FALSE(assets.allows(home / ".ssh" / "id_rsa"));
  // The allowed cache folder is the application's own; a neighbour under the same hidden parent
  // stays out.
  EXPECT_FALSE(assets.allows(home / ".cache" / "other" / "x.jpg"));
  EXPECT_FALSE(read_file.allows("/root/.bashrc"));
  // Rights are given per command: listing a folder is granted, writing and removing are not.
  EXPECT_TRUE(caps.grants("fs", "read_dir"));
  EXPECT_FALSE(caps.grants("fs", "write_file"));
  EXPECT_FALSE(caps.grants("fs", "remove"));
  EXPECT_TRUE(caps.window_listed("splashscreen"));
  EXPECT_FALSE(caps.window_listed("other"));
}

TEST(Semver, CompareAndValidate) {
  EXPECT_TRUE(is_semver("0.15.1"));
  EXPECT_TRUE(is_semver("1.0.0-beta.2+build.5"));
  EXPECT_FALSE(is_semver("1.0"));
  // A number may not have a leading zero.
  EXPECT_FALSE(is_semver("01.0.0"));
  // The sign carries the order; its size means nothing.
  EXPECT_GT(compare_semver("0.16.0", "0.15.1"), 0);
  // A pre-release comes before its release.
  EXPECT_LT(compare_semver("0.15.1-rc.1", "0.15.1"), 0);
  // Numeric parts compare as numbers, 2 before 10; as text "10" would come first.
  EXPECT_LT(compare_semver("1.0.0-alpha.2", "1.0.0-alpha.10"), 0);
  // Build metadata does not take part in the order.
  EXPECT_EQ(compare_semver("0.15.1", "0.15.1+meta"), 0);
}

}  // namespace
}  // namespace ostrel::shell
