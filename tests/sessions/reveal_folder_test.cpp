// Opening a session's folder: an opener that fails (no file manager for
// folders, as xdg-open does then) fails the command with a text naming the
// folder; one that succeeds, or is still running after two seconds (a file
// manager in front), succeeds; one that cannot start gives the start error.
#include <sys/stat.h>

#include <fstream>

#include "sessions/sessions.h"
#include "sessions/sessions_fixture.h"

namespace ostrel::catalog::testing {
namespace {

class FolderOpener : public SessionsFixture {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
};

TEST_F(FolderOpener, TheOpenersOutcomeDecides) {
  add_patient("p1");
  ok("session_create", {{"params", {{"patientId", "p1"}, {"title", "Bilan"}}}});
  const std::string id = ok("session_list_by_patient", {{"patientId", "p1"}})[0]["id"];
  auto folder = session_folder(catalog(), id);
  ASSERT_TRUE(folder.has_value()) << folder.error();

  // xdg-open's status when no application opens folders.
  auto none = reveal_folder(*folder, script("no-manager", "echo 'xdg-open: no method available' >&2; exit 3"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().rfind("Aucun gestionnaire de fichiers n'a pu ouvrir le dossier ", 0), 0u) << none.error();
  EXPECT_NE(none.error().find(folder->string()), std::string::npos) << none.error();

  // The folder the opener was given is the session's.
  const auto seen = dir_.path() / "seen.txt";
  EXPECT_TRUE(reveal_folder(*folder, script("opens", "echo \"$1\" > '" + seen.string() + "'")).has_value());
  std::ifstream in(seen);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, folder->string());

  // A file manager that stays in front is left running.
  EXPECT_TRUE(reveal_folder(*folder, script("stays", "sleep 4")).has_value());

  auto missing = reveal_folder(*folder, (dir_.path() / "absent-opener").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("Erreur ouverture Finder: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace ostrel::catalog::testing
