// The pairing store's file: what each content reads as, the exact layout
// written, damaged entries, and the changes save / clear_for make.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "receiver/store.h"

namespace ostrel::receiver {
namespace {

namespace fs = std::filesystem;
using catalog::testing::LogCapture;
using catalog::testing::TempDir;

// Writes the JSON by hand instead of calling store_text, so the reading tests do not depend on the
// writer. `practitioner` fills both practitionerId and the token: "dr-a" gives the token "t-dr-a".
// `extra` is spliced in just before the closing brace and so has to begin with a comma; passing a
// second "token" pair this way makes the duplicate-key entry. receiverId and remote are left out.
std::string entry_json(std::string_view practitioner, std::string_view extra = "") {
  return std::string(R"({"address":"192.168.1.20:8787","certPem":"PEM","certFingerprint":")") + std::string(64, 'a') +
         R"(","token":"t-)" + std::string(practitioner) + R"(","posteId":"p1","practitionerId":")" +
         std::string(practitioner) + R"(","label":"Poste","pairedAt":"2026-01-02T03:04:05+00:00")" + std::string(extra) +
         "}";
}

// Holds the same values as entry_json, so an entry read from text and one given to save can be
// told apart by practitioner alone.
ReceiverPairing sample(std::string practitioner) {
  ReceiverPairing p;
  p.address = "192.168.1.20:8787";
  p.cert_pem = "PEM";
  p.cert_fingerprint = std::string(64, 'a');
  // Has to stay above the std::move below: a moved-from string has no guaranteed content, and the
  // token would lose its id.
  p.token = "t-" + practitioner;
  p.poste_id = "p1";
  p.practitioner_id = std::move(practitioner);
  p.label = "Poste";
  p.paired_at = "2026-01-02T03:04:05+00:00";
  return p;
}

// `keys` is compared element by element with the map's keys, so ids are listed in the order in
// which iterating over the pairings yields them.
struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> keys;  // practitioner ids read
};

// Text that is not a store reads as an empty store, not as an error, while damage inside one entry
// drops that entry and keeps its neighbours. The former form is a root object that is itself an
// entry. Its practitionerId becomes the key as written, so " dr-old " keeps its spaces here,
// although save trims the key it stores under. A former entry with an empty address is dropped.
TEST(PairingStoreFile, ContentsReadAs) {
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"not json", "pas du JSON", {}},
      {"empty pairings", R"({"pairings":{}})", {}},
      {"no pairings key", R"({})", {}},
      {"two entries", R"({"pairings":{"dr-a":)" + entry_json("dr-a") + R"(,"dr-b":)" + entry_json("dr-b") + "}}",
       {"dr-a", "dr-b"}},
      {"former single form", entry_json(" dr-old "), {" dr-old "}},
      {"former form through the relay (empty address)",
       R"({"address":"","certPem":"PEM","certFingerprint":"f","token":"t","posteId":"p","practitionerId":"x","label":"l","pairedAt":"d"})",
       {}},
      // One damaged entry (no label) costs only itself.
      {"one damaged entry",
       R"({"pairings":{"dr-a":)" + entry_json("dr-a") +
           R"(,"dr-b":{"address":"x","certPem":"P","certFingerprint":"f","token":"t","posteId":"p","practitionerId":"dr-b","pairedAt":"d"}}})",
       {"dr-a"}},
      {"entry with a duplicate key", R"({"pairings":{"dr-a":)" + entry_json("dr-a", R"(,"token":"again")") + "}}", {}},
      {"entry with a wrong type", R"({"pairings":{"dr-a":)" + entry_json("dr-a", R"(,"remote":"yes")") + "}}", {}},
      {"unknown keys ignored", R"({"other":1,"pairings":{"dr-a":)" + entry_json("dr-a", R"(,"extra":[1])") + "}}",
       {"dr-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingStore store = parse_store_text(c.text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : store.pairings) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
  }
}

// Leaving both keys out must give the defaults, not a damaged entry. An entry without its label,
// by contrast, is refused in the table above.
TEST(PairingStoreFile, OptionalKeysReadAsNullAndFalse) {
  auto store = parse_store_text(R"({"pairings":{"dr-a":)" + entry_json("dr-a") + "}}");
  // The size is asserted first because operator[] below inserts a default pairing for a missing
  // key, and its empty receiver_id would look like a correct read.
  ASSERT_EQ(store.pairings.size(), 1u);
  EXPECT_FALSE(store.pairings["dr-a"].receiver_id.has_value());
  EXPECT_FALSE(store.pairings["dr-a"].remote);
}

// Compares the text byte for byte, which fixes the key order, the two-space indent and the absence
// of a final newline. dr-a sets both optional fields and dr-b sets neither, so the test also shows
// that unset values are written out as null and false, not omitted.
TEST(PairingStoreFile, ExactLayout) {
  PairingStore store;
  auto a = sample("dr-a");
  a.receiver_id = "rcv-1";
  a.remote = true;
  store.pairings["dr-a"] = a;
  store.pairings["dr-b"] = sample("dr-b");
  const std::string fp(64, 'a');
  const std::string expected = "{\n  \"pairings\": {\n    \"dr-a\": {\n      \"address\": \"192.168.1.20:8787\",\n"
                               "      \"certPem\": \"PEM\",\n      \"certFingerprint\": \"" + fp + "\",\n"
                               "      \"token\": \"t-dr-a\",\n      \"posteId\": \"p1\",\n      \"practitionerId\": \"dr-a\",\n"
                               "      \"label\": \"Poste\",\n      \"pairedAt\": \"2026-01-02T03:04:05+00:00\",\n"
                               "      \"receiverId\": \"rcv-1\",\n      \"remote\": true\n    },\n"
                               "    \"dr-b\": {\n      \"address\": \"192.168.1.20:8787\",\n"
                               "      \"certPem\": \"PEM\",\n      \"certFingerprint\": \"" + fp + "\",\n"
                               "      \"token\": \"t-dr-b\",\n      \"posteId\": \"p1\",\n      \"practitionerId\": \"dr-b\",\n"
                               "      \"label\": \"Poste\",\n      \"pairedAt\": \"2026-01-02T03:04:05+00:00\",\n"
                               "      \"receiverId\": null,\n      \"remote\": false\n    }\n  }\n}";
  EXPECT_EQ(store_text(store), expected);
  // An empty store keeps its "pairings" key, with the braces on one line.
  EXPECT_EQ(store_text(PairingStore{}), "{\n  \"pairings\": {}\n}");
}

// The fixture does not create the config directory; write() does so when called. Tests that begin
// with save() therefore also check that saving creates the directory it needs.
class PairingStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root() const { return dir / "config"; }
  fs::path file() const { return root() / "receiver_pairing.json"; }
  void write(const std::string& text) const {
    fs::create_directories(root());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the code under test opens it. Binary mode keeps the bytes as given.
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A missing file reads as a visible marker, so comparing the text before and after an operation
  // also notices a file that has disappeared.
  std::string read() const { return read_file(file()).value_or("<absent>"); }
};

// Neither call reports an error: an unknown practitioner gives a default-constructed pairing.
TEST_F(PairingStoreTest, MissingFileIsEmpty) {
  EXPECT_TRUE(load_store(root()).pairings.empty());
  EXPECT_EQ(load_for(root(), "dr-a"), ReceiverPairing{});
}

TEST_F(PairingStoreTest, DamagedEntryIsLoggedAndTheOthersSurviveTheNextSave) {
  write(R"({"pairings":{"dr-a":)" + entry_json("dr-a") +
        R"(,"dr-b":{"address":"x","certPem":"P","certFingerprint":"f","token":"t","posteId":"p","practitionerId":"dr-b","pairedAt":"d"}}})");
  // Capturing starts after the file is written and before save, so the message has to come from
  // save reading the existing entries before it adds its own. The file starts with dr-a and the
  // damaged dr-b; after dr-c is added, two pairings read back, dr-a and dr-c.
  LogCapture logs;
  ASSERT_TRUE(save(root(), sample("dr-c")));
  EXPECT_TRUE(logs.contains("[Receiver] appairage illisible ignoré pour « dr-b »"));
  auto store = load_store(root());
  EXPECT_EQ(store.pairings.size(), 2u);
  EXPECT_EQ(store.pairings.count("dr-a"), 1u);
  EXPECT_EQ(store.pairings.count("dr-c"), 1u);
}

TEST_F(PairingStoreTest, FormerFormIsRewrittenByTheFirstSave) {
  write(entry_json("dr-old"));
  LogCapture logs;
  EXPECT_EQ(load_for(root(), "dr-old").token, "t-dr-old");
  EXPECT_TRUE(logs.contains("[Receiver] appairage repris depuis l'ancien format de fichier"));
  EXPECT_EQ(read(), entry_json("dr-old"));  // reading never rewrites
  ASSERT_TRUE(save(root(), sample("dr-new")));
  auto store = load_store(root());
  EXPECT_EQ(store.pairings.size(), 2u);
  // The former text had no receiverId key, so finding it set to null shows that dr-old and dr-new
  // were written in the current layout.
  EXPECT_NE(read().find("\"receiverId\": null"), std::string::npos);
}

// The id is trimmed to "dr-a" for the map key, no-break space U+00A0 included, while the
// practitioner_id field keeps its original text. load_for trims its argument too, so "\tdr-a "
// finds the entry. The token keeps the spaces because sample builds it from the untrimmed id.
TEST_F(PairingStoreTest, PractitionerIdsAreTrimmedForTheKeyOnly) {
  ASSERT_TRUE(save(root(), sample("  dr-a\u00a0")));
  auto store = load_store(root());
  ASSERT_EQ(store.pairings.count("dr-a"), 1u);
  EXPECT_EQ(store.pairings["dr-a"].practitioner_id, "  dr-a\u00a0");
  EXPECT_EQ(load_for(root(), "\tdr-a ").token, "t-  dr-a\u00a0");
}

// " \t " trims to an empty key, which save refuses with an error. The first save puts real content
// in the file so that the comparison at the end means something.
TEST_F(PairingStoreTest, BlankPractitionerIsRefusedAndChangesNothing) {
  ASSERT_TRUE(save(root(), sample("dr-a")));
  std::string before = read();
  auto r = save(root(), sample(" \t "));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "appairage sans praticien : enregistrement refusé");
  EXPECT_EQ(read(), before);
}

TEST_F(PairingStoreTest, ClearFor) {
  ASSERT_TRUE(save(root(), sample("dr-a")));
  ASSERT_TRUE(save(root(), sample("dr-b")));
  // The time is compared as well as the text, because rewriting the same content would leave the
  // text equal.
  auto mtime = fs::last_write_time(file());
  std::string before = read();
  ASSERT_TRUE(clear_for(root(), "nobody"));  // nothing stored: file untouched
  EXPECT_EQ(read(), before);
  EXPECT_EQ(fs::last_write_time(file()), mtime);
  // The id is trimmed here as it is in save and load_for, so the padded form removes dr-a and
  // leaves dr-b alone.
  ASSERT_TRUE(clear_for(root(), " dr-a "));
  EXPECT_EQ(load_store(root()).pairings.size(), 1u);
  EXPECT_EQ(load_for(root(), "dr-b").token, "t-dr-b");
  ASSERT_TRUE(clear_for(root(), "dr-b"));  // the last one: the file goes
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(clear_for(root(), "dr-b"));
}

TEST_F(PairingStoreTest, WriteIsAtomicAndPrivate) {
  ASSERT_TRUE(save(root(), sample("dr-a")));
  std::string before = read();
  // A write stopped before its rename leaves the former file whole.
  static bool stop = false;
  // The lambda captures nothing and can still read `stop` because that variable is static.
  // Throwing here interrupts save after its content is prepared but before the rename puts it in
  // place.
  ostrel::testing_hooks::before_atomic_rename = [](const fs::path&) {
    if (stop) throw std::runtime_error("arrêt");
  };
  stop = true;
  EXPECT_THROW((void)save(root(), sample("dr-b")), std::runtime_error);
  stop = false;
  // The hook is global, so leaving it set would carry it over into later tests of the same
  // process.
  ostrel::testing_hooks::before_atomic_rename = nullptr;
  EXPECT_EQ(read(), before);
  // Masking with perms::all keeps the nine read, write and execute bits, which must be exactly
  // 0600: no access for group or others.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace ostrel::receiver
