// Copy of a whole catalog: events, owner carried over, backup and switch
// modes, refusals, and a copy killed in the middle (in a child process)
// that leaves the source intact and the destination whole or absent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "patients/catalog_copy.h"
#include "patients/patients_fixture.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies a small catalog through the command and checks the files, the stored configuration and
// which catalog stays open. A last test leaves the command layer: a child process runs the copy
// directly and is killed midway, then the parent inspects both folders and copies again. The rule
// throughout is that the source stays usable and that the destination holds a catalog only when
// the copy is complete.
class CatalogCopy : public PatientsFixture {
 protected:
  void SetUp() override {
    add_patient("P");
    add_session("S", "P");
    // Each photo brings three media files, so five make fifteen; with the upload below that is
    // sixteen files, a number the progress count depends on.
    for (int i = 0; i < 5; ++i) add_photo("F" + std::to_string(i), "P", "S");
    write_bytes(root() / "upload/a.jpg", "upload");
  }
};

TEST_F(CatalogCopy, BackupCarriesOwnerAndReportsEveryFile) {
  fs::path dest = dir_.path() / "Copie";
  EXPECT_EQ(ok("catalog_copy_to", {{"destPath", dest.string()}, {"switchToDestination", false}}), nullptr);
  EXPECT_EQ(catalog().config().root_path, root());  // backup: still the source
  auto ev = events();
  std::vector<json> progress;
  for (auto& [name, payload] : ev)
    if (name == "catalog_copy_progress") progress.push_back(payload);
  ASSERT_EQ(progress.size(), 17u);  // 15 media files, 1 upload, then the final event
  EXPECT_EQ(progress.back(), (json{{"copiedBytes", 0}, {"totalBytes", 0}, {"currentFile", ""}, {"percentage", 100}}));
  EXPECT_LT(progress[15]["percentage"].get<int>(), 100);  // the database counts in the total only
  EXPECT_EQ(read_bytes(dest / raw_rel("P", "S", "F3")), "RAW F3");
  // The staging entry exists only during a copy and must not remain in a finished one.
  EXPECT_FALSE(fs::exists(dest / std::string(kCopyStagingName)));
  auto stored = load_catalog_config(dest);
  ASSERT_TRUE(stored);
  // The configuration is not copied unchanged: its root has to point at the new folder, or opening
  // the copy would lead back to the source.
  EXPECT_EQ(stored->root_path, dest);
  EXPECT_EQ(stored->practitioner_id, "prat-1");  // the copy stays its owner's
  auto copy = CatalogManager::open(CatalogConfig::make(dest));
  ASSERT_TRUE(copy);
  EXPECT_EQ(query_int(copy->db(), "SELECT COUNT(*) FROM photos"), 5);
}

TEST_F(CatalogCopy, SwitchAndRefusals) {
  // Paths are compared after normalising, so a trailing slash or a "/." does not pass the source
  // off as another folder.
  EXPECT_EQ(err("catalog_copy_to", {{"destPath", root().string() + "/"}}), "Le dossier de destination est identique à la source.");
  EXPECT_EQ(err("catalog_copy_to", {{"destPath", (root() / ".").string()}}), "Le dossier de destination est identique à la source.");
  fs::path occupied = dir_.path() / "Occupé";
  // VACUUM INTO refuses a target file that already has content, which protects whatever the folder
  // held before.
  write_bytes(occupied / "catalog.db", "not empty");
  EXPECT_TRUE(err("catalog_copy_to", {{"destPath", occupied.string()}}).starts_with("Erreur VACUUM INTO catalog.db: "));
  EXPECT_EQ(read_bytes(occupied / "catalog.db"), "not empty");

  fs::path dest = dir_.path() / "Nouveau";
  // Without switchToDestination the command switches, so the patient list below is answered from
  // the copy.
  ok("catalog_copy_to", {{"destPath", dest.string()}});
  EXPECT_EQ(catalog().config().root_path, dest);
  EXPECT_EQ(ok("patient_list").size(), 1u);
  EXPECT_TRUE(fs::exists(root() / "catalog.db"));  // the source is never removed
}

TEST_F(CatalogCopy, DestinationInsideTheSourceIsNotCopiedIntoItself) {
  // The destination lies inside the tree being walked. Unless the walk skips it, the copy would
  // pick up its own output and nest it again.
  fs::path dest = root() / "sauvegardes" / "copie";
  ok("catalog_copy_to", {{"destPath", dest.string()}, {"switchToDestination", false}});
  EXPECT_TRUE(fs::exists(dest / raw_rel("P", "S", "F0")));
  EXPECT_FALSE(fs::exists(dest / "sauvegardes" / "copie"));
}

// A copy killed part-way through its file walk.
TEST(CatalogCopyKilled, SourceIntactAndCopyWholeOrAbsent) {
  TempDir dir;
  const fs::path source = dir / "Source";
  const fs::path dest = dir / "Copie";
  std::vector<std::pair<fs::path, std::string>> files;
  {
    // The block closes this catalog before the fork; an open SQLite connection must not be carried
    // into a child process.
    CatalogConfig config = CatalogConfig::make(source);
    config.practitioner_id = "prat-9";
    auto mgr = CatalogManager::create(std::move(config));
    ASSERT_TRUE(mgr);
    ASSERT_TRUE(mgr->db().execute("INSERT INTO patients (id, nom, prenom) VALUES ('P', 'N', 'P')"));
    for (int i = 0; i < 40; ++i) {
      fs::path f = source / "media/patients/P/sessions/S/raw" / ("f" + std::to_string(i) + ".CR2");
      // Length and letter vary with the index so that mixed-up or cut files show: file 27 is 4123
      // bytes of 'b'.
      std::string bytes(4096 + i, static_cast<char>('a' + i % 26));
      write_bytes(f, bytes);
      files.emplace_back(f, bytes);
    }
  }
  // The pipe counts progress: the child writes one byte per event, and the parent kills it after
  // ten.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    CatalogState state;
    auto mgr = CatalogManager::open(CatalogConfig::make(source));
    // _exit skips destructors and exit handlers, so the child cannot delete the temporary folder
    // that the parent still needs.
    if (!mgr) ::_exit(3);
    {
      auto guard = state.catalog.lock();
      **guard = std::move(*mgr);
    }
    // The 20 ms pause keeps the copy slow enough to be caught: forty files take at least 0.8 s,
    // while ten events arrive after about 0.2 s.
    EmitFn emit = [&](const nlohmann::json&) {
      char b = 'x';
      (void)!::write(pipe_fds[1], &b, 1);
      ::usleep(20000);
    };
    auto r = catalog_copy_to(state, dest, false, emit, run_inline);
    ::_exit(r ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  char b;
  // Each read blocks until an event arrives. It returns 0 if the child ends early, because the
  // parent has closed its own writing end, so the loop cannot hang.
  for (int seen = 0; seen < 10 && ::read(pipe_fds[0], &b, 1) == 1; ++seen) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  // Proves the child died from the signal. Had the copy finished or failed first, it would have
  // exited by itself and the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The source is untouched and sound.
  {
    auto mgr = CatalogManager::open(CatalogConfig::make(source));
    ASSERT_TRUE(mgr);
    EXPECT_EQ(query_text(mgr->db(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(mgr->db(), "SELECT COUNT(*) FROM patients"), 1);
  }
  for (const auto& [f, bytes] : files) EXPECT_EQ(read_bytes(f), bytes);
  // No catalog in the destination: the copy is absent, not half there.
  EXPECT_FALSE(fs::exists(dest / "catalog.db"));
  // The kill comes during the file walk, so the database may not appear under its final name until
  // the walk is over.
  EXPECT_FALSE(catalog_exists_at(dest));

  // A new copy into the same folder ends whole.
  CatalogState state;
  {
    auto mgr = CatalogManager::open(CatalogConfig::make(source));
    ASSERT_TRUE(mgr);
    auto guard = state.catalog.lock();
    **guard = std::move(*mgr);
  }
  // Remains of the killed copy must not block a new one. The empty emit function shows that
  // progress reporting is optional.
  ASSERT_TRUE(catalog_copy_to(state, dest, false, {}, run_inline));
  for (const auto& [f, bytes] : files) EXPECT_EQ(read_bytes(dest / f.lexically_relative(source)), bytes);
  EXPECT_EQ(catalog_owner_of(dest), "prat-9");
  EXPECT_FALSE(fs::exists(dest / std::string(kCopyStagingName)));
}

}  // namespace
}  // namespace ostrel::catalog::testing
