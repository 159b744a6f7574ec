// The package file: written by our writer, read by unzip, zipinfo, Python's
// zipfile and b3sum; read back by our reader; hostile files refused.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/json.h"
#include "envoi/envoi.h"

namespace ostrel::envoi {
namespace {
namespace fs = std::filesystem;
using catalog::testing::make_jpeg;
using catalog::testing::q;
using catalog::testing::read_bytes;
using catalog::testing::run_shell;
using catalog::testing::sh;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;

// Script that takes a kind, a good package and a target path, and writes the altered package that
// a test then tries to open.
const std::string kHostile = std::string(OSTREL_SOURCE_DIR) + "/tests/envoi/hostile.py";

// Fingerprint as the external b3sum tool sees it, so the expected value doesn't come from the code
// under test. The cut at 64 keeps the hex digits of the 256-bit digest and drops the newline.
std::string b3sum(const fs::path& p) { return sh("b3sum --no-names " + q(p)).substr(0, 64); }

// A small case ready to be packed: originals on disk, the composition that lists them, and the
// manifest drawn from it. Tests alter the fields before calling the writer, so the composition,
// by_hash and the files on disk can be made to disagree on purpose.
struct Fixture {
  TempDir dir;
  std::vector<fs::path> files;
  Composition composition;
  Manifeste manifeste;
  std::map<std::string, fs::path> by_hash;

  // With 0 originals the two rows and the manifest are still filled in; just the files and their
  // fingerprints are absent.
  explicit Fixture(int originals = 2) {
    for (int i = 0; i < originals; ++i) {
      fs::path p = dir / ("photo" + std::to_string(i) + ".jpg");
      // Colour and width differ (blue 320, red 321), so the two files get different fingerprints.
      // Equal ones would collapse into one by_hash entry and give the archive two entries of the
      // same name, which the writer refuses.
      make_jpeg(p, i ? "red" : "blue", 320 + i, 200);
      files.push_back(p);
      std::string h = b3sum(p);
      by_hash[h] = p;
      composition.fichiers.push_back({h, static_cast<std::int64_t>(fs::file_size(p))});
    }
    composition.cas_id = "cas-1";
    composition.titre = "Bilan « été »";
    // The keys are out of alphabetical order, and the text holds a newline, a tab, quotes and an
    // accent, next to a null. This shows that the written row sorts its keys and stays on one
    // physical line.
    LigneEnvoi l{"photos", "p1", "2024-01-01 10:00:00",
                 Json{{"id", "p1"}, {"b", "ligne\nsuivante\t\"guillemets\" é"}, {"a", 1}, {"c", nullptr}}};
    composition.lignes.push_back(l);
    composition.lignes.push_back({"clinical_cases", "cas-1", "2024-01-02", Json{{"id", "cas-1"}}});
    composition.photos = 1;
    composition.poids = 42;
    // The manifest repeats the title, case id and counts of the composition, so those must be set
    // before this call. The padded sender name is expected back trimmed, as "Dr Martin".
    manifeste = Manifeste::depuis(composition, 58, std::string("  Dr Martin  "));
    manifeste.cree_le = "2026-03-05T14:07:09+00:00";  // fixed, for byte comparisons
  }
  // Gives the writer its way from a fingerprint to a path; an unknown fingerprint yields nullopt.
  // The lambda captures this, so it must not outlive the fixture.
  OriginalDe lookup() const {
    return [this](const std::string& e) -> std::optional<fs::path> {
      auto it = by_hash.find(e);
      if (it == by_hash.end()) return std::nullopt;
      return it->second;
    };
  }
  // Plain write with a progress callback that never cancels; on success the result holds the size
  // of the package.
  Result<std::uint64_t> write(const fs::path& target) {
    return ecrire(target, manifeste, composition, lookup(), [](std::uint64_t, std::uint64_t) { return true; });
  }
};

TEST(Paquet, StandardToolsReadWhatWeWrite) {
  Fixture f;
  fs::path pkg = f.dir / "Cas.ostrel";
  // Progress calls in the order received, as (bytes done, bytes to do).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto size = ecrire(pkg, f.manifeste, f.composition, f.lookup(), [&](std::uint64_t a, std::uint64_t b) {
    calls.emplace_back(a, b);
    return true;
  });
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, fs::file_size(pkg));
  // The package is built under a .partiel name beside the target; after a success that name must
  // be gone.
  EXPECT_FALSE(fs::exists(f.dir / "Cas.ostrel.partiel"));
  ASSERT_FALSE(calls.empty());
  std::uint64_t total = fs::file_size(f.files[0]) + fs::file_size(f.files[1]);
  // The total counts the bytes of the originals alone, not the manifest, the rows or the zip
  // headers. The first call comes before any byte is counted, and the last one reports completion.
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));

  std::string out;
  ASSERT_EQ(run_shell("unzip -t " + q(pkg), &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  std::string info = sh("zipinfo -l " + q(pkg));
  EXPECT_NE(info.find("-rw-r--r--  2.0 unx"), std::string::npos) << info;
  // The entries carry 1 January 1980, the earliest date a zip can hold, instead of the current
  // time. A real clock here would break the byte-for-byte repeat checked further down.
  EXPECT_NE(info.find("80-Jan-01 00:00"), std::string::npos) << info;
  // zipinfo prints defN for an entry packed with normal deflate; none may appear.
  EXPECT_EQ(info.find("defN"), std::string::npos) << info;

  // Python lists the entries in order and extracts the originals byte-equal.
  fs::path x = f.dir / "x";
  std::string names = sh("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                         "print(\" \".join(i.filename for i in z.infolist())); z.extractall(sys.argv[2])' " +
                         q(pkg) + " " + q(x));
  std::string h0 = f.composition.fichiers[0].empreinte, h1 = f.composition.fichiers[1].empreinte;
  // The order is part of the format checked here: manifest, rows, then the originals in the order
  // of composition.fichiers. The final newline comes from Python's print.
  EXPECT_EQ(names, "envoi.json lignes.jsonl originaux/" + h0 + " originaux/" + h1 + "\n");
  EXPECT_EQ(b3sum(x / "originaux" / h0), h0);
  EXPECT_EQ(read_bytes(x / "originaux" / h1), read_bytes(f.files[1]));
  // The exact bytes pin the key order, the two-space indent, the unescaped accents and the lack of
  // a final newline. A change to any of these in the writer shows up here.
  EXPECT_EQ(read_bytes(x / "envoi.json"),
            "{\n  \"format\": 1,\n  \"catalogue\": 58,\n  \"appli\": \"0.1.0\",\n  \"creeLe\": "
            "\"2026-03-05T14:07:09+00:00\",\n  \"casId\": \"cas-1\",\n  \"titre\": \"Bilan « été »\",\n  "
            "\"photos\": 1,\n  \"poids\": 42,\n  \"identiteGardee\": false,\n  \"emetteur\": \"Dr Martin\"\n}");
  // One compact object per line, each ended by a newline. The keys inside contenu come out as a,
  // b, c, id although the fixture gave id, b, a, c, and the newline in the text is written as an
  // escape.
  EXPECT_EQ(read_bytes(x / "lignes.jsonl"),
            "{\"table\":\"photos\",\"id\":\"p1\",\"updated_at\":\"2024-01-01 10:00:00\",\"contenu\":{\"a\":1,\"b\":"
            "\"ligne\\nsuivante\\t\\\"guillemets\\\" é\",\"c\":null,\"id\":\"p1\"}}\n"
            "{\"table\":\"clinical_cases\",\"id\":\"cas-1\",\"updated_at\":\"2024-01-02\",\"contenu\":{\"id\":\"cas-1\"}}\n");

  // Writing again gives the same bytes.
  fs::path again = f.dir / "Encore.ostrel";
  ASSERT_TRUE(f.write(again));
  // The target's name differs and the bytes do not, so neither the file name nor the time of
  // writing gets into the package.
  EXPECT_EQ(read_bytes(again), read_bytes(pkg));

  // Our reader.
  auto p = PaquetLu::ouvrir(pkg);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(to_json_text(p->manifeste.to_json()), to_json_text(f.manifeste.to_json()));
  auto rows = p->lignes();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(ligne_text((*rows)[0]), ligne_text(f.composition.lignes[0]));
  EXPECT_TRUE(p->contient_original(h0));
  // The same digits in capitals must count as a different, unknown name: fingerprints are matched
  // in lower case.
  std::string upper = h0;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(p->contient_original(upper));
  fs::path out_dir = f.dir / "out";
  fs::create_directories(out_dir);
  auto got = p->extraire_original(h1, out_dir);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_bytes(*got), read_bytes(f.files[1]));
  // A malformed fingerprint is answered with kPasUnEnvoi, not with the kOriginalManque given for a
  // well-formed one that the package lacks.
  auto refused = p->extraire_original(upper, out_dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPasUnEnvoi);
}

TEST(Paquet, EmptyCompositionAndEmptyOriginal) {
  Fixture f(0);
  f.composition.lignes.clear();
  // An empty original: its fingerprint is BLAKE3 of nothing.
  fs::path empty = f.dir / "vide.bin";
  write_bytes(empty, "");
  std::string h = b3sum(empty);
  f.by_hash[h] = empty;
  // Replaces the whole list with one file of zero bytes, so the sum of the originals is 0 while
  // the archive still has an entry for it.
  f.composition.fichiers = {{h, 0}};
  int calls = 0;
  fs::path pkg = f.dir / "vide.ostrel";
  ASSERT_TRUE(ecrire(pkg, f.manifeste, f.composition, f.lookup(), [&](std::uint64_t a, std::uint64_t b) {
    ++calls;
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    return true;
  }));
  // With nothing to copy, the start and the end fall together: exactly one call, (0, 0). A
  // callback that computes a percentage has to expect a total of zero.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run_shell("unzip -tq " + q(pkg)), 0);
  std::string sizes = sh("python3 -c 'import sys,zipfile; print([i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()])' " + q(pkg));
  // Python prints something like [300, 0, 0]. From the first comma on, that is ", 0, 0]", where
  // "0," sits at index 2. A size of 10 would give ", 10, 0]" and index 3, so index 2 proves that
  // the second entry is exactly 0.
  EXPECT_EQ(sizes.substr(sizes.find(','), std::string::npos).find("0,"), 2u) << sizes;  // lignes.jsonl is empty
  auto p = PaquetLu::ouvrir(pkg);
  ASSERT_TRUE(p);
  auto rows = p->lignes();
  ASSERT_TRUE(rows);
  // No rows is a valid result, not an error.
  EXPECT_TRUE(rows->empty());
}

TEST(Paquet, WriterRefusals) {
  // One way to spoil a good fixture. The change runs after the fingerprints were taken, and error
  // is the start of the expected message, since some messages go on with a detail such as the
  // entry's name.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case fingerprint",
       [](Fixture& f) {
         for (auto& c : f.composition.fichiers[0].empreinte) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "Empreinte de fichier invalide : "},
      {"original gone", [](Fixture& f) { fs::remove(f.files[1]); }, std::string(kOriginalIntrouvable)},
      {"original is a folder",
       [](Fixture& f) {
         // The path still exists but is no longer a file, so a mere existence test would not catch
         // this case.
         fs::remove(f.files[1]);
         fs::create_directory(f.files[1]);
       },
       std::string(kOriginalIntrouvable)},
      {"original changed on disk",
       [](Fixture& f) {
         // Appends one byte while the composition keeps the old size and fingerprint, as if the
         // file had been edited after import.
         std::ofstream(f.files[1], std::ios::app) << "x";
       },
       "Un fichier d'origine du cas a été modifié sur le disque depuis son import : il ne correspond plus à son "
       "empreinte."},
      {"same fingerprint twice",
       [](Fixture& f) { f.composition.fichiers.push_back(f.composition.fichiers[0]); },
       "Entrée en double dans l'archive : originaux/"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because the changes damage files and lists that the next case
    // needs whole.
    Fixture f;
    fs::path pkg = f.dir / "Cas.ostrel";
    // An older package already stands at the target. A refused write must leave its bytes as they
    // were, which the checks below confirm.
    write_bytes(pkg, "ancien paquet");
    c.change(f);
    auto r = f.write(pkg);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can match at the start alone, so this reads as "starts with".
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(read_bytes(pkg), "ancien paquet") << c.name;
    EXPECT_FALSE(fs::exists(f.dir / "Cas.ostrel.partiel")) << c.name;
  }
}

TEST(Paquet, CancelLeavesNoFileAndKeepsTheOldOne) {
  Fixture f;
  fs::path pkg = f.dir / "Cas.zip";
  write_bytes(pkg, "ancien");
  for (int stop_at : {1, 2}) {
    int n = 0;
    // The callback cancels by returning false. With stop_at 1 the first call gives 1 < 1, so it
    // stops at once; with 2 the first call passes (1 < 2) and the second stops (2 < 2). Both must
    // end in kEnvoiAnnule with the old file intact.
    auto r = ecrire(pkg, f.manifeste, f.composition, f.lookup(), [&](std::uint64_t, std::uint64_t) { return ++n < stop_at; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kEnvoiAnnule);
    EXPECT_EQ(read_bytes(pkg), "ancien");
    EXPECT_FALSE(fs::exists(f.dir / "Cas.ostrel.partiel"));
  }
  // A folder at the target is not removed; the complete file stays beside it.
  fs::path folder = f.dir / "Dossier.ostrel";
  fs::create_directory(folder);
  // The archive itself is written in full; what fails is the last step, putting it in place of a
  // folder. The error names the target and is followed by a reason.
  auto r = f.write(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Impossible de remplacer " + folder.string() + " : ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(folder));
  // The file left behind must be a whole, readable archive, so the work is not lost when the
  // replacement fails.
  EXPECT_EQ(run_shell("unzip -tq " + q(f.dir / "Dossier.ostrel.partiel")), 0);
  // A missing extension is added and another one is replaced, so both targets share the same
  // .partiel name.
  EXPECT_EQ(chemin_partiel("/a/Cas"), fs::path("/a/Cas.ostrel.partiel"));
  EXPECT_EQ(chemin_partiel("/a/Cas.zip"), fs::path("/a/Cas.ostrel.partiel"));
}

TEST(Paquet, ManifestReadingRules) {
  // The smallest full manifest: emetteur is left out because it is optional, and poids is negative
  // to show that its sign is not checked.
  const std::string good = R"({"format":1,"catalogue":58,"appli":"1.2.3","creeLe":"x","casId":"c","titre":"t","photos":2,"poids":-5,"identiteGardee":true})";
  struct Case {
    std::string text;
    bool ok;
  };
  // Cuts the closing brace, adds the text and closes again: with(",\"emetteur\":3") gives the good
  // manifest with one more key at its end.
  auto with = [&](std::string_view extra) { return good.substr(0, good.size() - 1) + std::string(extra) + "}"; };
  // Unknown keys and trailing white space pass. A repeated key, a missing one, a wrong type or any
  // other trailing text is refused. catalogue must fit 32 unsigned bits, so 4294967296 (2^32) and
  // -1 fail, and photos must be written as an integer, so 2.0 fails.
  const std::vector<Case> cases = {
      {good, true},
      {with(R"(,"emetteur":null)"), true},
      {with(R"(,"emetteur":"Dr")"), true},
      {with(R"(,"inconnu":{"a":[1,{"b":2}]})"), true},
      {good + " \n\t\r", true},
      {good + "x", false},
      {with(R"(,"format":1)"), false},
      {with(R"(,"emetteur":3)"), false},
      {R"({"format":"1","catalogue":58,"appli":"1","creeLe":"x","casId":"c","titre":"t","photos":2,"poids":1,"identiteGardee":true})", false},
      {R"({"format":1,"catalogue":4294967296,"appli":"1","creeLe":"x","casId":"c","titre":"t","photos":2,"poids":1,"identiteGardee":true})", false},
      {R"({"format":1,"catalogue":-1,"appli":"1","creeLe":"x","casId":"c","titre":"t","photos":2,"poids":1,"identiteGardee":true})", false},
      {R"({"format":1,"catalogue":1,"appli":"1","creeLe":"x","casId":"c","titre":"t","photos":2,"identiteGardee":true})", false},
      {R"({"format":1,"catalogue":1,"appli":"1","creeLe":"x","casId":"c","titre":"t","photos":2.0,"poids":1,"identiteGardee":true})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = lire_manifeste_text(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
  }
}

TEST(Paquet, RowReadingRules) {
  // Builds a row whose contenu holds the given number of nested arrays. The arrays go in first,
  // then {"x": is inserted 9 characters after the start of contenu": and two braces close the row.
  // nested(2) ends in "contenu":{"x":[[]]}}.
  auto nested = [](int levels) {
    std::string s = R"({"table":"t","id":"i","updated_at":"u","contenu":)";
    for (int i = 0; i < levels; ++i) s += "[";
    for (int i = 0; i < levels; ++i) s += "]";
    return s.replace(s.find("contenu\":") + 9, 0, R"({"x":)") + "}}";
  };
  struct Case {
    std::string line;
    int result;  // 1 row, 0 skipped, -1 refused
  };
  // Blank lines are skipped, a lone no-break space (C2 A0) included. Extra keys are ignored, but a
  // key repeated at the top or inside contenu is refused, as are a second object on the line and
  // the byte FF, which is not valid UTF-8. Nesting may reach 127 levels.
  const std::vector<Case> cases = {
      {R"({"table":"t","id":"i","updated_at":"u","contenu":{}})", 1},
      {" \t" R"({"table":"t","id":"i","updated_at":"u","contenu":{},"extra":[1]})" "\r", 1},
      {"", 0},
      {"   \t", 0},
      {"\xC2\xA0", 0},
      {R"({"table":"t","id":"i","updated_at":"u"})", -1},
      {R"({"table":"t","id":"i","updated_at":"u","contenu":[]})", -1},
      {R"({"table":"t","id":"i","updated_at":"u","contenu":{}}{"table":"t"})", -1},
      {R"({"table":"t","table":"t","id":"i","updated_at":"u","contenu":{}})", -1},
      {R"({"table":"t","id":"i","updated_at":"u","contenu":{"a":1,"a":2}})", -1},
      {R"({"table":1,"id":"i","updated_at":"u","contenu":{}})", -1},
      {"\xFF", -1},
      {nested(125), 1},  // row 1, contenu 2, "x" array levels 3..127
      {nested(126), -1},  // level 128
  };
  for (const auto& c : cases) {
    auto r = lire_ligne(c.line);
    // The result has two layers: an error means refused, an empty optional means skipped, and a
    // filled one is a row.
    int got = !r ? -1 : (*r ? 1 : 0);
    EXPECT_EQ(got, c.result) << c.line.substr(0, 80);
  }
}

TEST(Paquet, HostilePackagesAreRefused) {
  Fixture f;
  fs::path pkg = f.dir / "Cas.ostrel";
  ASSERT_TRUE(f.write(pkg));
  std::string h0 = f.composition.fichiers[0].empreinte;
  // The stage at which each altered package must fail. Opening, reading the rows and extracting
  // are judged separately, since a package may pass one and fail the next.
  struct Case {
    std::string kind;
    std::string open_error;     // empty: opens
    std::string rows_error;     // empty: rows read
    std::string extract_error;  // empty: original extracted
  };
  // Damage to the manifest or to the archive's structure stops the opening, whereas a damaged
  // original shows up at extraction. The traversal package is read normally; what matters there is
  // that nothing lands outside the work folder. The bomb's rows are refused with a stated size of
  // 1 << 30 bytes, 1 GiB.
  const std::vector<Case> cases = {
      {"traversal", "", "", ""},
      {"twice", std::string(kPasUnEnvoi), "", ""},
      {"bad-crc", "", "", "somme de contrôle CRC-32 invalide"},
      {"bad-crc-manifest", std::string(kPasUnEnvoi), "", ""},
      {"size-past-end", std::string(kPasUnEnvoi), "", ""},
      {"bomb", "", trop_grand("l'ensemble des lignes", 1ull << 30, kLignesMax), std::string(kOriginalManque)},
      {"altered-original", "", "", std::string(kOriginalAbime)},
      {"missing-original", "", "", std::string(kOriginalManque)},
      {"encrypted", std::string(kPasUnEnvoi), "", ""},
  };
  for (const auto& c : cases) {
    fs::path bad = f.dir / (c.kind + ".ostrel");
    std::string out;
    // 2>&1 puts Python's own errors into out, so a script that fails is reported as such and not
    // mistaken for a refusal by the reader.
    ASSERT_EQ(run_shell("python3 " + q(kHostile) + " " + c.kind + " " + q(pkg) + " " + q(bad) + " 2>&1", &out), 0)
        << out;
    fs::path work = f.dir / ("work-" + c.kind);
    fs::create_directories(work);
    auto p = PaquetLu::ouvrir(bad);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(p) << c.kind;
      EXPECT_EQ(p.error(), c.open_error) << c.kind;
      continue;
    }
    ASSERT_TRUE(p) << c.kind << ": " << p.error();
    auto rows = p->lignes();
    if (!c.rows_error.empty()) {
      ASSERT_FALSE(rows) << c.kind;
      EXPECT_EQ(rows.error(), c.rows_error);
    } else {
      EXPECT_TRUE(rows) << c.kind;
    }
    // Tried even when the rows were refused: extraction does not depend on a successful lignes()
    // call.
    auto x = p->extraire_original(h0, work);
    if (!c.extract_error.empty()) {
      ASSERT_FALSE(x) << c.kind;
      EXPECT_EQ(x.error(), c.extract_error) << c.kind;
      EXPECT_FALSE(fs::exists(work / h0)) << c.kind;
    } else {
      ASSERT_TRUE(x) << c.kind << ": " << x.error();
    }
    // Nothing but the extracted original anywhere.
    std::size_t n = 0;
    // Adds 1 per regular file, at any depth. One file is expected after a success and none after a
    // failure, so a half-written original left under another name is caught too.
    for (auto& e : fs::recursive_directory_iterator(work)) n += e.is_regular_file();
    EXPECT_EQ(n, c.extract_error.empty() ? 1u : 0u) << c.kind;
  }
  // Places that an escaping entry name could reach: above the temporary folder and at an absolute
  // path. A file left there by something else would also fail the test.
  EXPECT_FALSE(fs::exists(f.dir.path().parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists("/tmp/evil-abs.txt"));
}

// Texts and rows past what the catalog's fields take: refused with their
// own text before more than the bound is read, nothing extracted.
TEST(Paquet, PackagesPastWhatTheCatalogTakesAreRefused) {
  Fixture f;
  fs::path pkg = f.dir / "Cas.ostrel";
  ASSERT_TRUE(f.write(pkg));
  std::size_t photo_line = 0;  // the first photo row's line (from 1)
  while (f.composition.lignes[photo_line].table != "photos") ++photo_line;
  ++photo_line;
  struct Case {
    std::string kind;
    std::string open_error;  // empty: opens
    std::string rows_error;
  };
  const std::string photo = fmt::format("de la ligne {} (table photos)", photo_line);
  // The expected texts come from the same trop_grand and limits as the reader's, so moving a limit
  // does not mean editing messages here. The row texts name the line, the field and the table; 9u
  // << 20 is 9 MiB, the length reported for the notes.
  const std::vector<Case> cases = {
      {"big-manifest", trop_grand("le manifeste", 0, kManifesteMax), ""},
      {"long-title", trop_grand("le titre de l'envoi", 5000, kTexteCourtMax), ""},
      {"long-line", "", trop_grand(fmt::format("la ligne {}", photo_line), 0, kLigneMax)},
      {"long-notes", "", trop_grand("le texte « notes » " + photo, 9u << 20, kTexteMax)},
      {"long-id", "", trop_grand("le texte « session_id » " + photo, 5000, kTexteCourtMax)},
      {"many-rows", "",
       fmt::format("Envoi refusé : il compte plus de {} lignes de catalogue, ce que le catalogue ne peut pas "
                   "recevoir. Rien n'a été importé.",
                   kLignesNombreMax)},
  };
  for (const auto& c : cases) {
    fs::path bad = f.dir / (c.kind + ".ostrel");
    std::string out;
    ASSERT_EQ(run_shell("python3 " + q(kHostile) + " " + c.kind + " " + q(pkg) + " " + q(bad) + " 2>&1", &out), 0)
        << out;
    auto p = PaquetLu::ouvrir(bad);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(p) << c.kind;
      // The manifest's size comes from the directory: the text names it.
      if (c.kind == "big-manifest") EXPECT_TRUE(p.error().starts_with("Envoi refusé : le manifeste dépasse")) << p.error();
      else EXPECT_EQ(p.error(), c.open_error) << c.kind;
      continue;
    }
    ASSERT_TRUE(p) << c.kind << ": " << p.error();
    auto rows = p->lignes();
    ASSERT_FALSE(rows) << c.kind;
    EXPECT_EQ(rows.error(), c.rows_error) << c.kind;
    fs::remove(bad);
  }
}

// Names, titles, labels and the other short texts of a row are held to what
// a name takes; only the free texts (notes, EXIF, develop values, lists of
// ids) may be longer. At the bound a text reads, one byte past it is refused.
TEST(Paquet, EachColumnIsHeldToWhatItHolds) {
  struct Case {
    std::string table, column;
    std::size_t bound;
  };
  const std::vector<Case> cases = {
      {"photos", "original_filename", kTexteCourtMax},  {"photos", "mime_type", kTexteCourtMax},
      {"photos", "captured_at_exif", kTexteCourtMax},   {"photos", "color_label", kTexteCourtMax},
      {"photos", "duplicate_of", kTexteCourtMax},       {"photos", "session_id", kTexteCourtMax},
      {"patients", "nom", kTexteCourtMax},              {"patients", "prenom", kTexteCourtMax},
      {"patients", "email", kTexteCourtMax},            {"patients", "telephone", kTexteCourtMax},
      {"patients", "date_naissance", kTexteCourtMax},   {"sessions", "title", kTexteCourtMax},
      {"sessions", "treatment_type", kTexteCourtMax},   {"clinical_cases", "title", kTexteCourtMax},
      {"specialities", "label", kTexteCourtMax},        {"classes", "label", kTexteCourtMax},
      {"custom_labels", "label_text", kTexteCourtMax},  {"custom_labels", "label_group", kTexteCourtMax},
      {"photo_edit_events", "parameter_path", kTexteCourtMax},
      {"photos", "notes", kTexteMax},                   {"photos", "exif_json", kTexteMax},
      {"photos", "baked_transforms", kTexteMax},        {"patients", "notes", kTexteMax},
      {"sessions", "notes", kTexteMax},                 {"sessions", "class_ids", kTexteMax},
      {"clinical_cases", "photo_ids", kTexteMax},       {"photo_edit_events", "parameter_value", kTexteMax},
  };
  // Builds a row with one column of the given length. The filler is plain ASCII, so characters and
  // bytes are the same count and the limit can be hit exactly.
  auto line = [](const Case& c, std::size_t size) {
    Json contenu{{"id", "x"}, {c.column, std::string(size, 'a')}};
    return to_json_text(Json{{"table", c.table}, {"id", "x"}, {"updated_at", "u"}, {"contenu", contenu}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    EXPECT_EQ(texte_max(c.table, c.column), c.bound);
    // The 7 is the line number handed to the reader, which it repeats in its error text below.
    auto at = lire_ligne(line(c, c.bound), 7);
    ASSERT_TRUE(at) << at.error();
    ASSERT_TRUE(*at);
    EXPECT_EQ((*at)->contenu[c.column].get<std::string>().size(), c.bound);
    // One byte more must fail, and the message must give the real length, bound + 1, beside the
    // bound.
    auto past = lire_ligne(line(c, c.bound + 1), 7);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), trop_grand(fmt::format("le texte « {} » de la ligne 7 (table {})", c.column, c.table),
                                       c.bound + 1, c.bound));
  }
  // A free text of one table is a name in another.
  EXPECT_EQ(texte_max("classes", "notes"), kTexteCourtMax);
}

TEST(Paquet, OpeningRefusals) {
  TempDir dir;
  auto missing = PaquetLu::ouvrir(dir / "absent.ostrel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Impossible d'ouvrir le fichier : No such file or directory");
  write_bytes(dir / "vide.ostrel", "");
  write_bytes(dir / "texte.ostrel", "bonjour, je ne suis pas une archive\n");
  // An empty file and a plain text file can be opened but are not archives, so both get the
  // general refusal instead of the system error given for a missing file.
  for (const char* name : {"vide.ostrel", "texte.ostrel"}) {
    auto r = PaquetLu::ouvrir(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPasUnEnvoi);
  }
  // A newer format is refused with its own message; format 0 opens.
  for (auto [format, ok] : {std::pair{2, false}, std::pair{0, true}}) {
    fs::path p = dir / ("f" + std::to_string(format) + ".ostrel");
    // Python builds an archive with envoi.json as its sole entry. The JSON sits in a Python string
    // inside shell quotes inside a C++ literal, hence the triple backslashes: Python receives \"
    // and writes a plain quote.
    sh("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\"); z.writestr(\"envoi.json\", "
       "\"{\\\"format\\\":" + std::to_string(format) +
       ",\\\"catalogue\\\":1,\\\"appli\\\":\\\"9\\\",\\\"creeLe\\\":\\\"x\\\",\\\"casId\\\":\\\"c\\\",\\\"titre\\\":\\\"t\\\","
       "\\\"photos\\\":0,\\\"poids\\\":0,\\\"identiteGardee\\\":false}\"); z.close()' " + q(p));
    auto r = PaquetLu::ouvrir(p);
    EXPECT_EQ(static_cast<bool>(r), ok);
    if (!ok) {
      EXPECT_EQ(r.error(), kVersionPlusRecente);
    }
    if (ok) {
      // Opening needs just the manifest; the absent rows entry is noticed when the rows are asked
      // for, and is then an error, unlike an empty lignes.jsonl.
      auto rows = r->lignes();  // no "lignes.jsonl"
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), kPasUnEnvoi);
    }
  }
}

}  // namespace
}  // namespace ostrel::envoi
