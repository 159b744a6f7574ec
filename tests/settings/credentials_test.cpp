// Saved credentials against a real Secret Service (WithKeyring: run by
// keyring_session.sh inside a private D-Bus session with gnome-keyring), and
// with no session bus at all (WithoutSecretService).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "settings/credentials.h"
#include "settings/secret_store.h"
#include "settings/test_support.h"

namespace ostrel::settings {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The folder is only a path here and is not created, so a first save or listing starts from a
// missing folder.
struct Store : ::testing::Test {
  TempDir tmp;
  fs::path folder = tmp / "io.ostrel.desktop";
  fs::path file = folder / ".credentials.dat";
};

// Only inside keyring_session.sh: a run by hand must never write into the
// user's own keyring.
struct WithKeyring : Store {
  // Skipping in SetUp keeps the test body from running at all. Only the exact value "1" lets it
  // through; the null test comes first because a string_view must not be built from a null
  // pointer.
  void SetUp() override {
    const char* session = std::getenv("OSTREL_KEYRING_SESSION");
    if (!session || std::string_view(session) != "1")
      GTEST_SKIP() << "needs the private keyring session of keyring_session.sh (ctest -L settings)";
  }
};

// No session bus at all: the Secret Service cannot answer.
struct WithoutSecretService : Store {
  // Overwrites any address already set and does not put it back, so tests that run later in the
  // same process see this bus too.
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus", 1); }
};

TEST_F(WithKeyring, SaveKeepsThePasswordOutOfTheFile) {
  // With no file yet, the list is empty and not an error.
  EXPECT_TRUE(list_saved_domains(folder).value().empty());
  ASSERT_TRUE(save_credentials(folder, "save.example", "ana@example.com", "S3cret-mot-de-passe"));

  std::string text = read_file(file);
  EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
  // Not even the member name may appear, so an entry with a blanked password would fail too.
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  auto stored = parse_json_no_duplicates(text).value();
  EXPECT_EQ(stored, (Json{{"save.example", {{"email", "ana@example.com"}, {"domain", "save.example"}}}}));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits only: read and write for the owner, nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Asks the keyring directly, with the domain as its key, before reading through get_credentials.
  EXPECT_EQ(secrets::lookup_password("save.example").value(), "S3cret-mot-de-passe");
  auto got = get_credentials(folder, "save.example");
  ASSERT_TRUE(got) << got.error();
  // Two layers to open: the outer one tells an error from an answer, the inner one tells whether
  // an entry was found. Hence the double dereference below.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Credential{"ana@example.com", "S3cret-mot-de-passe", "save.example"}));
  EXPECT_EQ(list_saved_domains(folder).value(), std::vector<std::string>{"save.example"});
}

TEST_F(WithKeyring, SecondSaveReplacesTheFirst) {
  // The keyring is shared by the whole session while the folder belongs to one test, so these
  // tests use separate domain names.
  ASSERT_TRUE(save_credentials(folder, "twice.example", "first@example.com", "un"));
  ASSERT_TRUE(save_credentials(folder, "twice.example", "second@example.com", "deux"));
  ASSERT_TRUE(save_credentials(folder, "other.example", "o@example.com", "autre"));
  EXPECT_EQ(get_credentials(folder, "twice.example").value(),
            (Credential{"second@example.com", "deux", "twice.example"}));
  auto domains = list_saved_domains(folder).value();
  // Sorted first so that the test does not depend on the order of the listing.
  std::sort(domains.begin(), domains.end());
  EXPECT_EQ(domains, (std::vector<std::string>{"other.example", "twice.example"}));
}

TEST_F(WithKeyring, UnknownAndDamagedEntriesReadAsNothing) {
  EXPECT_EQ(get_credentials(folder, "unknown.example").value(), std::nullopt);
  // Three kinds of damage: no email, an entry that is no object, and a well-formed entry whose
  // password is neither in the file nor in the keyring. Each must read as an empty answer, not as
  // an error.
  write_file(file, R"({"noemail.example": {"domain": "noemail.example"},
                       "notobject.example": 3,
                       "nopassword.example": {"email": "x@example.com", "domain": "nopassword.example"}})");
  EXPECT_EQ(get_credentials(folder, "noemail.example").value(), std::nullopt);
  EXPECT_EQ(get_credentials(folder, "notobject.example").value(), std::nullopt);
  EXPECT_EQ(get_credentials(folder, "nopassword.example").value(), std::nullopt);
}

TEST_F(WithKeyring, LegacyPasswordMovesIntoTheKeyringOnFirstRead) {
  write_file(file, R"({"legacy.example": {"email": "leo@example.com", "password": "ancien-secret", "domain": "legacy.example"},
                       "kept.example": {"email": "k@example.com", "domain": "kept.example"}})");
  // This read does the move: it returns the password found in the file, stores it in the keyring
  // and rewrites the file without it.
  auto first = get_credentials(folder, "legacy.example");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Credential{"leo@example.com", "ancien-secret", "legacy.example"}));

  std::string text = read_file(file);
  EXPECT_EQ(text.find("ancien-secret"), std::string::npos) << text;
  auto stored = parse_json_no_duplicates(text).value();
  EXPECT_EQ(stored["legacy.example"], (Json{{"email", "leo@example.com"}, {"domain", "legacy.example"}}));
  // Rewriting one entry must carry its neighbours over unchanged.
  EXPECT_EQ(stored["kept.example"], (Json{{"email", "k@example.com"}, {"domain", "kept.example"}}));
  EXPECT_EQ(secrets::lookup_password("legacy.example").value(), "ancien-secret");

  // The file no longer holds the password, so this second answer has to come from the keyring.
  EXPECT_EQ(get_credentials(folder, "legacy.example").value(), first.value());
}

TEST_F(WithKeyring, AStaleCopyInTheFileGoesWhenTheKeyringHoldsThePassword) {
  ASSERT_TRUE(secrets::store_password("stale.example", "courant"));
  write_file(file, R"({"stale.example": {"email": "s@example.com", "password": "perime", "domain": "stale.example"}})");
  // With a copy in each place, the keyring's "courant" wins over the file's "perime", and the same
  // read removes the file's copy.
  EXPECT_EQ(get_credentials(folder, "stale.example").value(), (Credential{"s@example.com", "courant", "stale.example"}));
  EXPECT_EQ(read_file(file).find("perime"), std::string::npos);
}

TEST_F(WithKeyring, DamagedStoreFileIsAnError) {
  write_file(file, "{\"a\": ");
  // Saving fails too, since it must read the existing entries before adding one; otherwise it
  // would overwrite a file it could not understand.
  for (const auto& e : {save_credentials(folder, "a", "b", "c").error(), get_credentials(folder, "a").error(),
                        list_saved_domains(folder).error()})
    EXPECT_TRUE(e.starts_with("Fichier .credentials.dat illisible: ")) << e;
  EXPECT_EQ(read_file(file), "{\"a\": ");
  // This also fixes the order inside a save: the file is parsed before the keyring is touched.
  EXPECT_EQ(secrets::lookup_password("a").value(), std::nullopt);  // nothing stored either
}

TEST_F(WithoutSecretService, SavingFailsAndWritesNothing) {
  auto r = save_credentials(folder, "nobus.example", "n@example.com", "jamais-en-clair");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Trousseau de secrets indisponible, mot de passe non enregistré: ")) << r.error();
  // The message may reach a log or the screen, so it must not repeat the password.
  EXPECT_EQ(r.error().find("jamais-en-clair"), std::string::npos);
  // The keyring has to accept the password before the file is written, or an entry without a
  // password would remain.
  EXPECT_FALSE(fs::exists(file));

  // The same failure again with a file already present, which must keep its exact text.
  write_file(file, R"({"kept.example": {"email": "k@example.com", "domain": "kept.example"}})");
  std::string before = read_file(file);
  EXPECT_FALSE(save_credentials(folder, "nobus.example", "n@example.com", "jamais-en-clair"));
  EXPECT_EQ(read_file(file), before);
}

TEST_F(WithoutSecretService, LegacyPasswordStaysUntilItCanBeMoved) {
  const std::string legacy =
      R"({"legacy.example": {"email": "leo@example.com", "password": "ancien-secret", "domain": "legacy.example"}})";
  write_file(file, legacy);
  // If the move fails, the password in the file is still returned, so the user keeps access.
  EXPECT_EQ(get_credentials(folder, "legacy.example").value(),
            (Credential{"leo@example.com", "ancien-secret", "legacy.example"}));
  EXPECT_EQ(read_file(file), legacy);  // not lost

  write_file(file, R"({"modern.example": {"email": "m@example.com", "domain": "modern.example"}})");
  // Without a copy in the file, an unreachable keyring is an error. It must not look like an
  // unknown domain, which gives an empty answer.
  auto r = get_credentials(folder, "modern.example");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Trousseau de secrets indisponible: ")) << r.error();
  // Listing needs only the file and therefore works without the service.
  EXPECT_EQ(list_saved_domains(folder).value(), std::vector<std::string>{"modern.example"});
}

}  // namespace
}  // namespace ostrel::settings
