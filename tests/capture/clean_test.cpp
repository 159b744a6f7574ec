// Cleaning of the upload folder, the guard that keeps it from emptying the
// FTP server's folder while photos are on their way, and the camera-upload
// credentials.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/capture_test_support.h"
#include "capture/ftp_credentials.h"
#include "capture/ftp_state.h"
#include "core/log.h"

namespace ostrel::capture::testing {
namespace {

namespace fs = std::filesystem;

TEST(FtpCleanUploadFolder, CreatesOrEmptiesTheTopLevelOnly) {
  TempDir dir;
  fs::path missing = dir / "a" / "b" / "upload";
  ASSERT_TRUE(clean_upload_folder(missing));
  EXPECT_TRUE(fs::is_directory(missing));

  fs::path up = dir / "upload";
  write_bytes(up / "one.jpg", "1");
  write_bytes(up / "two.part", "2");
  write_bytes(up / ".hidden", "3");
  write_bytes(up / "DCIM" / "kept.jpg", "4");
  write_bytes(dir / "outside.jpg", "5");
  // Cleaning goes by what an entry resolves to: link.jpg leads to a regular file and is unlinked,
  // while linkdir leads to a directory and dangling to nothing, so both stay.
  fs::create_symlink(dir / "outside.jpg", up / "link.jpg");
  fs::create_directory_symlink(dir / "a", up / "linkdir");
  fs::create_symlink(dir / "nowhere", up / "dangling");
  ASSERT_TRUE(clean_upload_folder(up));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(up)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"DCIM", "dangling", "linkdir"}));
  EXPECT_TRUE(fs::exists(up / "DCIM" / "kept.jpg"));
  EXPECT_EQ(read_bytes(dir / "outside.jpg"), "5");  // the link went, not its target

  ASSERT_TRUE(clean_upload_folder(up));  // nothing left to delete
  write_bytes(dir / "plain", "x");
  // A path that is not a directory is an error, unlike a missing one, which is created together
  // with its parents.
  auto r = clean_upload_folder(dir / "plain");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Impossible de lire le dossier upload: ")) << r.error();
}

TEST(FtpCleanUploadDirectory, LeavesTheFolderWhileTheServerHasWorkThere) {
  TempDir dir;
  App app(catalog::testing::app_folders_in(dir.path()));
  // The state has to be registered with the app: clean_upload_directory is given just the app and
  // the folder, and learns of the server's work through the app.
  auto state = std::make_shared<FtpServerState>(app, dir / "upload");
  app.state().manage<FtpServerState>(state);
  write_bytes(dir / "upload" / "photo.jpg", "x");

  state->transfers->add_ingesting();  // a photo waiting for its import
  ASSERT_TRUE(clean_upload_directory(app, dir / "upload"));
  EXPECT_TRUE(fs::exists(dir / "upload" / "photo.jpg"));
  state->transfers->sub_ingesting();
  {
    // is_running is changed under the state's lock, and the block ends before the cleaning call so
    // that the lock is not held across it.
    std::unique_lock lk(state->lock);
    state->is_running = true;
  }
  ASSERT_TRUE(clean_upload_directory(app, dir / "upload"));
  EXPECT_TRUE(fs::exists(dir / "upload" / "photo.jpg"));
  {
    std::unique_lock lk(state->lock);
    state->is_running = false;
  }
  // Both reasons to hold back are gone, so the photo goes. The two skipped calls also answered
  // success: leaving the folder alone is not an error.
  ASSERT_TRUE(clean_upload_directory(app, dir / "upload"));
  EXPECT_FALSE(fs::exists(dir / "upload" / "photo.jpg"));
}

TEST(FtpCredentials, DrawnOncePerInstallKeptPrivateAndNeverLogged) {
  TempDir one, two;
  // The sink is installed before the first credentials are drawn, so that the creation message
  // lands in the log files searched below.
  ASSERT_TRUE(log::install_sink({one / "logs", log::kMaxFileBytes, {}}));
  auto a = load_or_create_ftp_credentials(one / "config");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->username, "ostrel");
  EXPECT_GE(a->password.size(), 12u);
  fs::path file = one / "config" / "ftp_credentials.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = load_or_create_ftp_credentials(one / "config");
  EXPECT_EQ(again->password, a->password);  // kept across restarts
  auto other = load_or_create_ftp_credentials(two / "config");
  EXPECT_NE(other->password, a->password);  // no two installs share one
  log::uninstall_sink();
  std::string logged;
  for (const auto& e : fs::directory_iterator(one / "logs")) logged += read_bytes(e.path());
  // Proves that the log was captured at all; on an empty log the absence of the password would
  // mean nothing.
  EXPECT_NE(logged.find("identifiants de dépôt créés"), std::string::npos);
  EXPECT_EQ(logged.find(a->password), std::string::npos);

  // The mode is loosened as well, so the last mode check shows that the replacement is private
  // again and did not keep 0644.
  write_bytes(file, "{not json");  // an unusable file gets new credentials
  ::chmod(file.c_str(), 0644);
  auto fresh = load_or_create_ftp_credentials(one / "config");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->password, a->password);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Collects the characters of fifty passwords, since a single one could lack a look-alike by mere
  // chance.
  std::set<char> seen;
  for (int i = 0; i < 50; ++i)
    for (char c : generate_ftp_password()) seen.insert(c);
  for (char c : std::string("0O1lI")) EXPECT_FALSE(seen.count(c)) << c;
}

}  // namespace
}  // namespace ostrel::capture::testing
