// Import of a case package between two real catalogs: rows, originals
// byte-equal, proxies and thumbnails, a second import, hostile packages
// refused with nothing written, and the import command.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/json.h"
#include "case_fixture.h"
#include "envoi/envoi.h"
#include "sync/sync.h"
#include "lib/app.h"
#include "lib/dispatch.h"

namespace ostrel::envoi {
namespace {
namespace fs = std::filesystem;
using catalog::testing::exec;
using catalog::testing::make_jpeg;
using catalog::testing::q;
using catalog::testing::query_int;
using catalog::testing::query_text;
using catalog::testing::read_bytes;
using catalog::testing::sh;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;

// Rewrites a package's rows: the Python expression `change` runs on each row
// `r` (a dict) of "lignes.jsonl"; the other entries are copied as they are.
void rewrite_rows(const fs::path& src, const fs::path& out, const std::string& change, const fs::path& work) {
  // The script is written again on each call because `change` is pasted into its text. The paste
  // is indented by four spaces, so a change of several lines must start each further line with
  // four spaces itself, or Python refuses it.
  fs::path script = work / "rewrite.py";
  write_bytes(script, "import json, sys, zipfile\n"
                      "src, out = sys.argv[1:3]\n"
                      "with zipfile.ZipFile(src) as z:\n"
                      "    items = [(i.filename, z.read(i.filename)) for i in z.infolist()]\n"
                      "def change(r):\n"
                      "    " + change + "\n"
                      "    return r\n"
                      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as z:\n"
                      "    for name, data in items:\n"
                      "        if name == 'lignes.jsonl':\n"
                      "            rows = [change(json.loads(l)) for l in data.decode().splitlines() if l.strip()]\n"
                      "            data = ''.join(json.dumps(r) + '\\n' for r in rows).encode()\n"
                      "        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)\n");
  sh("python3 " + q(script) + " " + q(src) + " " + q(out));
}

// Every file under a folder, relative, sorted.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that does not exist gives an empty list, so a removed folder and an empty one look
  // the same to the callers.
  if (!fs::exists(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no fixed order; without the sort two lists of the same files could
  // differ.
  std::sort(out.begin(), out.end());
  return out;
}

// Holds two catalogs: a_ is seeded with a case and writes it to package_, b_ starts empty and
// receives the imports. Tests alter copies of the package with rewrite_rows and compare what b_
// holds before and after.
class EnvoiImport : public ::testing::Test {
 protected:
  // The work is done here and not in a constructor so that an ASSERT can stop the test before it
  // uses a package that was not written.
  void SetUp() override {
    ASSERT_TRUE(catalog::testing::open_new_catalog(a_, dir_ / "A"));
    ASSERT_TRUE(catalog::testing::open_new_catalog(b_, dir_ / "B"));
    originals_ = testing::seed_case(a_, dir_ / "A", 400, 300);
    package_ = dir_ / "cas.ostrel";
    ANNULER.store(false);  // a cancel test run earlier in this process leaves it set
    // No photo list is given, so the whole case travels, under a title of its own. The last
    // argument keeps identity, which is why the tests can look for the name Dupont in B.
    auto demande = demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), true);
    ASSERT_TRUE(demande);
    auto written = ecrire_envoi(a_, *demande, package_, std::nullopt, "1.0.0", [](std::uint64_t, std::uint64_t) {});
    ASSERT_TRUE(written) << written.error();
    // The package carries ids of its own, derived from the case.
    for (const auto& l : rows_of(package_)) {
      if (l.table == "patients") pat_ = l.id;
      if (l.table == "sessions") ses_ = l.id;
      // Ids are taken in package order, so photos_[i] is the photo whose file is IMG_000i. The
      // round trip test relies on this.
      if (l.table == "photos") photos_.push_back(l.id);
    }
    ASSERT_EQ(photos_.size(), 3u);
  }

  fs::path media_b() const { return dir_ / "B" / "media"; }
  fs::path upload_b() const { return dir_ / "B" / "upload"; }
  // The lock lasts only for the dump. It must be released before import_b, which works on the same
  // catalog.
  std::string dump_b() {
    auto open = lock_open_catalog(b_);
    return catalog::testing::content_dump(open->db());
  }
  Result<Rapport> import_b(const fs::path& p) { return importer(b_, p, 800, 80); }
  std::vector<LigneEnvoi> rows_of(const fs::path& p) {
    auto paquet = PaquetLu::ouvrir(p);
    EXPECT_TRUE(paquet);
    auto rows = paquet->lignes();
    EXPECT_TRUE(rows);
    return *rows;
  }

  // Declared first and so destroyed last: the folder goes only after both catalogs in it have been
  // destroyed.
  TempDir dir_;
  CatalogState a_, b_;
  fs::path package_;
  std::map<std::string, std::string> originals_;  // fingerprint -> bytes
  std::string pat_, ses_;
  std::vector<std::string> photos_;
};

TEST_F(EnvoiImport, RoundTripThenReimport) {
  auto r = import_b(package_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cas_id, "case1");
  EXPECT_EQ(r->titre, "Pour avis");
  EXPECT_EQ(r->photos, 3u);
  EXPECT_FALSE(r->deja_present);
  EXPECT_EQ(r->fichiers_non_ranges, 0u);
  // Compared with the order of the package, not as a set.
  EXPECT_EQ(r->photos_touchees, photos_);
  // Compared as text, so the key order is fixed too. No lignesGardees or avis key appears here;
  // they show up when local rows were kept. Doubled braces are fmt's escape for a single one.
  EXPECT_EQ(r->to_json().dump(),
            fmt::format(R"({{"casId":"case1","titre":"Pour avis","photos":3,"dejaPresent":false,)"
                        R"("fichiersNonRanges":0,"photosTouchees":["{}","{}","{}"]}})",
                        photos_[0], photos_[1], photos_[2]));

  std::vector<std::string> after_first;
  {
    auto open = lock_open_catalog(b_);
    auto& db = open->db();
    const auto& config = (*open)->config();
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM clinical_cases WHERE id = 'case1'"), 1);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM photos"), 3);
    EXPECT_EQ(query_text(db, "SELECT nom FROM patients WHERE id = '" + pat_ + "'"), "Dupont");
    for (int i = 0; i < 3; ++i) {
      const std::string& id = photos_[static_cast<std::size_t>(i)];
      std::string hash = query_text(db, "SELECT raw_content_hash FROM photos WHERE id = '" + id + "'");
      fs::path raw = config.resolve(query_text(db, "SELECT raw_path FROM photos WHERE id = '" + id + "'"));
      // The originals are 400 to 402 pixels wide, below the 800 asked for, and the proxy keeps
      // that width instead of being enlarged.
      fs::path proxy = config.resolve(query_text(db, "SELECT proxy_path FROM photos WHERE id = '" + id + "'"));
      fs::path thumb = config.resolve(query_text(db, "SELECT thumb_path FROM photos WHERE id = '" + id + "'"));
      // The folder is built from the patient and session ids of the package, and the file keeps
      // its original name.
      EXPECT_EQ(raw, config.raw_path(pat_, ses_) / fmt::format("IMG_{:04}.JPG", i));
      EXPECT_EQ(read_bytes(raw), originals_.at(hash));
      // The hash is computed again by an outside tool, so the check does not depend on the
      // import's own idea of the fingerprint.
      EXPECT_EQ(sh("b3sum --no-names " + q(raw)).substr(0, 64), hash);
      // Real JPEG images, the proxy within the long edge asked for.
      EXPECT_EQ(sh("identify -format '%m %w' " + q(proxy)), fmt::format("JPEG {}", 400 + i));
      EXPECT_EQ(sh("identify -format '%m' " + q(thumb)), "JPEG");
      EXPECT_EQ(proxy.parent_path(), config.proxy_path(pat_, ses_));
      EXPECT_EQ(thumb.parent_path(), config.thumbs_path(pat_, ses_));
    }
    after_first = files_under(media_b());
  }
  // The working folder is gone.
  EXPECT_TRUE(files_under(upload_b()).empty());

  // Again: nothing doubled, no new file.
  auto again = import_b(package_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->deja_present);
  EXPECT_EQ(again->fichiers_non_ranges, 0u);
  // Comparing names and not just a count also catches a second copy stored under another name.
  EXPECT_EQ(files_under(media_b()), after_first);
  {
    auto open = lock_open_catalog(b_);
    EXPECT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM photos"), 3);
    EXPECT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM clinical_cases"), 1);
  }

  // A later version of the same case may update what its import created.
  fs::path newer = dir_ / "newer.ostrel";
  // The date of 2999 makes the package's session newer than the one in B. The new title is taken
  // because that row came from the first import; a row B made itself would be kept.
  rewrite_rows(package_, newer,
               "if r['table'] == 'sessions': r['updated_at'] = '2999-01-01 00:00:00'; r['contenu']['title'] = 'Revu'",
               dir_.path());
  auto third = import_b(newer);
  ASSERT_TRUE(third) << third.error();
  auto open = lock_open_catalog(b_);
  EXPECT_EQ(query_text(open->db(), "SELECT title FROM sessions WHERE id = '" + ses_ + "'"), "Revu");
}

TEST_F(EnvoiImport, HostilePackagesChangeNothing) {
  struct Case {
    const char* name;
    std::string change;      // on each row `r`
    std::string local_rows;  // SQL run in B first
  };
  // The first two cases change an id in the line, in its content and in the rows that refer to it.
  // The rows stay consistent, so the only thing left to refuse is the shape of the id, which
  // serves as a folder name.
  const std::vector<Case> cases = {
      {"patient id climbing out",
       fmt::format("if r['id'] == '{0}': r['id'] = '../../evil'; r['contenu']['id'] = '../../evil'\n"
                   "    if r['table'] == 'sessions': r['contenu']['patient_id'] = '../../evil'",
                   pat_),
       ""},
      {"session id climbing out",
       fmt::format("if r['id'] == '{0}': r['id'] = '../x'; r['contenu']['id'] = '../x'\n"
                   "    if r['table'] == 'photos': r['contenu']['session_id'] = '../x'",
                   ses_),
       ""},
      {"session naming a patient folder that climbs out",
       "if r['table'] == 'sessions': r['contenu']['patient_id'] = '..'", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path hostile = dir_ / fmt::format("hostile{}.ostrel", n++);
    rewrite_rows(package_, hostile, c.change, dir_.path());
    if (!c.local_rows.empty()) {
      auto open = lock_open_catalog(b_);
      exec(open->db(), "DELETE FROM photos; DELETE FROM sessions; DELETE FROM patients; DELETE FROM clinical_cases; DELETE FROM sync_tombstones");
      catalog::testing::exec(open->db(), c.local_rows);
    }
    // Rows and files are both recorded before the import, since a refusal has to leave the two
    // unchanged, working files included.
    std::string before = dump_b();
    auto files_before = files_under(dir_ / "B");
    auto r = import_b(hostile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPasUnEnvoi);
    EXPECT_EQ(dump_b(), before);
    EXPECT_EQ(files_under(dir_ / "B"), files_before);
    // Seen from B/media, "../../evil" is this path. It lies outside B, so the file list above
    // would not show it.
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
  }
}

// A photo's file name or a patient's name longer than a name takes: the
// package is refused with the text that names it, and nothing is imported.
TEST_F(EnvoiImport, NamesPastWhatTheCatalogTakesChangeNothing) {
  const auto rows = rows_of(package_);
  // Gives the 1-based line number used in the refusal text. 0 means the table was not found, which
  // the two ASSERT_GT below rule out.
  auto line_of = [&](std::string_view table) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].table == table) return i + 1;
    return std::size_t{0};
  };
  const std::size_t photo = line_of("photos"), patient = line_of("patients");
  ASSERT_GT(photo, 0u);
  ASSERT_GT(patient, 0u);
  // Builds the expected text with the same helper and limit as the import, so only the column,
  // line, table and size are at stake here.
  auto refused = [](std::string_view column, std::size_t line, std::string_view table, std::size_t size) {
    return trop_grand(fmt::format("le texte « {} » de la ligne {} (table {})", column, line, table), size,
                      kTexteCourtMax);
  };
  // 4990 letters and the four characters of ".JPG" make 4994 bytes, above the limit of 4096. The
  // change touches all three photos, and the error names the first.
  const std::string file_name = "if r['table'] == 'photos': r['contenu']['original_filename'] = 'I' * 4990 + '.JPG'";
  const std::string name = "if r['table'] == 'patients': r['contenu']['nom'] = 'D' * 5000";
  struct Case {
    const char* name;
    std::string change;
    std::string error;
  };
  // When both names are too long, the error is about whichever line comes first in the package, so
  // the expected text is chosen from the row numbers found above.
  const std::vector<Case> cases = {
      {"file name", file_name, refused("original_filename", photo, "photos", 4994)},
      {"patient's name", name, refused("nom", patient, "patients", 5000)},
      {"both", file_name + "\n    " + name,
       photo < patient ? refused("original_filename", photo, "photos", 4994) : refused("nom", patient, "patients", 5000)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path hostile = dir_ / fmt::format("long{}.ostrel", n++);
    rewrite_rows(package_, hostile, c.change, dir_.path());
    std::string before = dump_b();
    auto files_before = files_under(dir_ / "B");
    auto r = import_b(hostile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(dump_b(), before);
    EXPECT_EQ(files_under(dir_ / "B"), files_before);
  }
  // The same package with names of 4,096 bytes opens.
  fs::path at_bound = dir_ / "at-bound.ostrel";
  // 4092 letters and ".JPG" make exactly 4096: the limit itself is allowed, and only what exceeds
  // it is refused.
  rewrite_rows(package_, at_bound,
               "if r['table'] == 'photos': r['contenu']['original_filename'] = 'I' * 4092 + '.JPG'\n"
               "    if r['table'] == 'patients': r['contenu']['nom'] = 'D' * 4096",
               dir_.path());
  auto r = import_b(at_bound);
  ASSERT_TRUE(r) << r.error();
  auto open = lock_open_catalog(b_);
  // SQLite's LENGTH counts characters in a text, which equals bytes here because the names are
  // plain ASCII.
  EXPECT_EQ(query_int(open->db(), "SELECT LENGTH(nom) FROM patients WHERE id = '" + pat_ + "'"), 4096);
  EXPECT_EQ(query_int(open->db(), "SELECT MAX(LENGTH(original_filename)) FROM photos"), 4096);
}

// A package whose rows this catalog already holds as its own: the guard
// keeps them as they are, the rest opens, and the report says how many.
TEST_F(EnvoiImport, LocalRowsAreKeptAsTheyAre) {
  struct Case {
    const char* name;
    std::string change;      // on each row `r`
    std::string local_rows;  // SQL run in B first
    std::string kept_sql;    // a value of the local row that must not change
    std::string kept_value;
  };
  // Each change dates one package row 2999 against a local row of 2001, so a rule based on dates
  // alone would overwrite the local row. It has to survive because no import created it.
  const std::vector<Case> cases = {
      {"later patient over a local one", "if r['table'] == 'patients': r['updated_at'] = '2999-01-01 00:00:00'",
       fmt::format("INSERT INTO patients (id, nom, prenom, updated_at) VALUES ('{}', 'Local', 'Paul', "
                   "'2001-01-01 00:00:00')",
                   pat_),
       fmt::format("SELECT nom || ' ' || prenom || ' ' || updated_at FROM patients WHERE id = '{}'", pat_),
       "Local Paul 2001-01-01 00:00:00"},
      {"later case over a local one", "if r['table'] == 'clinical_cases': r['updated_at'] = '2999-01-01 00:00:00'",
       "INSERT INTO clinical_cases (id, title, photo_ids, updated_at) VALUES ('case1', 'Le mien', '[]', "
       "'2001-01-01 00:00:00')",
       "SELECT title || ' ' || photo_ids FROM clinical_cases WHERE id = 'case1'", "Le mien []"},
      {"later photo over a local one",
       fmt::format("if r['id'] == '{}': r['updated_at'] = '2999-01-01 00:00:00'", photos_[1]),
       fmt::format("INSERT INTO patients (id, nom, prenom) VALUES ('p9', 'Local', 'Paul');"
                   "INSERT INTO sessions (id, patient_id, title) VALUES ('s9', 'p9', 'Mienne');"
                   "INSERT INTO photos (id, session_id, original_filename, raw_content_hash, updated_at) VALUES "
                   "('{}', 's9', 'mine.jpg', 'abc', '2001-01-01 00:00:00')",
                   photos_[1]),
       fmt::format("SELECT session_id || ' ' || original_filename || ' ' || COALESCE(raw_path, '-') FROM photos "
                   "WHERE id = '{}'",
                   photos_[1]),
       "s9 mine.jpg -"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path changed = dir_ / fmt::format("kept{}.ostrel", n++);
    rewrite_rows(package_, changed, c.change, dir_.path());
    {
      auto open = lock_open_catalog(b_);
      // B is emptied before each case, along with its tombstones and the envoi_import_rows table,
      // so nothing left by the previous import bears on the next. Photos go before sessions and
      // sessions before patients, from child to parent.
      exec(open->db(), "DELETE FROM photos; DELETE FROM sessions; DELETE FROM patients; DELETE FROM clinical_cases; "
                       "DELETE FROM sync_tombstones; DROP TABLE IF EXISTS envoi_import_rows");
      exec(open->db(), c.local_rows);
    }
    auto r = import_b(changed);
    ASSERT_TRUE(r) << r.error();
    // Exactly one: the other rows of the package have no counterpart in B and must not be reported
    // as kept.
    EXPECT_EQ(r->lignes_gardees, 1u);
    ASSERT_TRUE(r->avis);
    EXPECT_EQ(*r->avis, avis_gardees(1));
    EXPECT_EQ(r->to_json()["avis"], *r->avis);
    EXPECT_EQ(r->to_json()["lignesGardees"], 1);
    auto open = lock_open_catalog(b_);
    // The local photo has fingerprint 'abc', unlike the package's, so it receives no original and
    // its raw_path stays null, shown as "-". The count below then finds two photos with files
    // instead of three, since a null fails the comparison.
    EXPECT_EQ(query_text(open->db(), c.kept_sql), c.kept_value);
    // The rest of the case is there, with its files.
    EXPECT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM photos WHERE raw_path <> '' AND proxy_path <> ''"),
              c.name == std::string("later photo over a local one") ? 2 : 3);
  }
}

// The case came first through the office server (a colleague of the same
// practice received it and it was synchronised here): its rows are this
// catalog's, with no file yet. Opening the package is no error: the rows stay
// as the office server gave them, their missing originals are given to them,
// and the report says how many rows were kept.
TEST_F(EnvoiImport, CaseThatCameFirstThroughTheOfficeServer) {
  CatalogState colleague;
  ASSERT_TRUE(catalog::testing::open_new_catalog(colleague, dir_ / "C"));
  // The colleague opens the same package, so that catalog holds the same derived ids B would get
  // from it. This is what makes the synced rows and the package rows meet.
  auto first = importer(colleague, package_, 800, 80);
  ASSERT_TRUE(first) << first.error();
  // What the colleague's catalog pushes, as B pulls it from the office server.
  auto pushed = sync::collect_changes(colleague);
  ASSERT_TRUE(pushed) << pushed.error();
  std::vector<sync::PulledRow> pulled;
  for (const auto& row : pushed->rows) {
    // Each pushed row is turned by hand into a pulled one, in place of a server. The sequence
    // numbers start at 1 and follow the order of the push.
    sync::PulledRow p;
    p.server_seq = static_cast<std::int64_t>(pulled.size()) + 1;
    p.table_name = row.table_name;
    p.record_id = row.record_id;
    p.row_updated_at = row.row_updated_at;
    p.payload_json = row.payload_json;
    p.origin_device_id = "poste-du-collegue";
    pulled.push_back(std::move(p));
  }
  // Only rows go through this step, no image files, so B knows the photos without having their
  // originals.
  ASSERT_TRUE(sync::apply_rows(b_, pulled, 800));
  std::string synced_patient, synced_photos;
  {
    auto open = lock_open_catalog(b_);
    ASSERT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM photos"), 3);
    ASSERT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM clinical_cases WHERE id = 'case1'"), 1);
    // Name and date are joined into one text, so a change to either shows in the later comparison.
    synced_patient = query_text(open->db(), "SELECT nom || updated_at FROM patients WHERE id = '" + pat_ + "'");
    // group_concat promises no order of its own; the sorted subquery is there so that both
    // readings list the photos alike.
    synced_photos = query_text(open->db(), "SELECT group_concat(id || updated_at) FROM (SELECT * FROM photos ORDER BY id)");
  }

  auto r = import_b(package_);
  ASSERT_TRUE(r) << r.error();
  // B has never opened this package, yet the case counts as already present because its row came
  // through the sync.
  EXPECT_TRUE(r->deja_present);
  EXPECT_EQ(r->fichiers_non_ranges, 0u);
  // patient, session, three photos and the case
  EXPECT_GE(r->lignes_gardees, 6u);
  ASSERT_TRUE(r->avis);
  EXPECT_NE(r->avis->find("gardés tels quels"), std::string::npos);
  auto open = lock_open_catalog(b_);
  auto& db = open->db();
  const auto& config = (*open)->config();
  EXPECT_EQ(query_text(db, "SELECT nom || updated_at FROM patients WHERE id = '" + pat_ + "'"), synced_patient);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM photos"), 3);
  // The files given to the kept photos are this catalog's own: the rows
  // keep their dates and stay in step with the office server.
  EXPECT_EQ(query_text(db, "SELECT group_concat(id || updated_at) FROM (SELECT * FROM photos ORDER BY id)"),
            synced_photos);
  auto again = sync::collect_changes(db);
  ASSERT_TRUE(again) << again.error();
  // Only photos are ruled out; rows of other tables may still be waiting to be pushed.
  for (const auto& row : again->rows) EXPECT_NE(row.table_name, "photos") << row.record_id;
  for (const auto& id : photos_) {
    fs::path raw = config.resolve(query_text(db, "SELECT raw_path FROM photos WHERE id = '" + id + "'"));
    std::string hash = query_text(db, "SELECT raw_content_hash FROM photos WHERE id = '" + id + "'");
    // The original is found through the row's own fingerprint, so a file given to the wrong photo
    // would fail here.
    EXPECT_EQ(read_bytes(raw), originals_.at(hash));
  }
}

TEST_F(EnvoiImport, LocalOnlyColumnsAreIgnored) {
  // A photo row claiming an absolute raw path to an existing file, and
  // proxy and thumbnail paths of its own.
  fs::path elsewhere = dir_ / "elsewhere.jpg";
  // The file really exists, so a raw path taken from the package would resolve and the test could
  // not succeed by accident.
  make_jpeg(elsewhere, "red", 10, 10);
  fs::path crafted = dir_ / "paths.ostrel";
  rewrite_rows(package_, crafted,
               fmt::format("if r['table'] == 'photos': r['contenu'].update(raw_path='{}', proxy_path='/etc/passwd', "
                           "thumb_path='/etc/passwd', sync_status='x')",
                           elsewhere.string()),
               dir_.path());
  auto r = import_b(crafted);
  ASSERT_TRUE(r) << r.error();
  // The claimed paths are dropped without losing anything: all originals still come out of the
  // package.
  EXPECT_EQ(r->fichiers_non_ranges, 0u);
  auto open = lock_open_catalog(b_);
  auto& db = open->db();
  const auto& config = (*open)->config();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM photos WHERE raw_path LIKE '%elsewhere%' OR proxy_path = '/etc/passwd' "
                          "OR thumb_path = '/etc/passwd'"),
            0);
  for (int i = 0; i < 3; ++i) {
    fs::path raw = config.resolve(
        query_text(db, fmt::format("SELECT raw_path FROM photos WHERE id = '{}'", photos_[static_cast<std::size_t>(i)])));
    // The folder follows from the ids and this catalog's configuration, whatever the row said.
    EXPECT_EQ(raw.parent_path(), config.raw_path(pat_, ses_));
    EXPECT_TRUE(fs::is_regular_file(raw));
  }
}

// The command: proxy settings read first (unreadable: their error, nothing
// imported), then the import; no thumbnail queue only warns.
TEST_F(EnvoiImport, CommandReadsProxySettingsFirst) {
  App app(catalog::testing::app_folders_in(dir_ / "app"));
  auto& state = app.state().manage_new<CatalogState>();
  ASSERT_TRUE(catalog::testing::open_new_catalog(state, dir_ / "C"));
  Dispatcher d(app);
  // An empty start-up callback is enough here, since this test does not ask for the start-up
  // package.
  register_envoi_commands(d, {});
  // The settings file has to be in place before the first command, so the test makes the config
  // folder itself.
  fs::create_directories(app.folders().config);
  write_bytes(app.folders().config / "proxy_settings.json", "{pas du json");
  auto bad = d.call_now("envoi_importer", Json{{"chemin", package_.string()}}.dump());
  ASSERT_FALSE(bad.ok);
  // Only the start of the text is compared, because the rest depends on the JSON parser.
  EXPECT_EQ(bad.body.rfind("Erreur parsing config", 0), 0u) << bad.body;
  {
    auto open = lock_open_catalog(state);
    // No photo row means that the settings were read before the import began, not after part of
    // it.
    EXPECT_EQ(query_int(open->db(), "SELECT COUNT(*) FROM photos"), 0);
  }
  // A missing settings file is not an error, unlike a malformed one: the same import now goes
  // through.
  fs::remove(app.folders().config / "proxy_settings.json");
  auto good = d.call_now("envoi_importer", Json{{"chemin", package_.string()}}.dump());
  ASSERT_TRUE(good.ok) << good.body;
  auto report = Json::parse(good.body);
  EXPECT_EQ(report["photos"], 3);
  EXPECT_EQ(report["fichiersNonRanges"], 0);
  // Stops the runtime while the dispatcher and the catalog state still exist; both go away at the
  // end of the test.
  app.runtime().shutdown();
}

TEST(EnvoiNomSur, Table) {
  // When nothing usable is left of a name, its first 16 characters followed by ".bin" become the
  // file name.
  const std::string e = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The part after the last slash is kept, then a backslash, colon, question mark, star or control
  // character becomes "_", so "a/b:c.jpg" gives "b_c.jpg". Blanks and dots at the ends go, Unicode
  // spaces included, and "../.." leaves nothing, hence the fallback. Long names are cut to 120.
  // Some literals are split so that a hex escape does not swallow the next letter.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a/b:c.jpg", "b_c.jpg"},
      {"x\\y.jpg", "x_y.jpg"},
      {" ..hidden.. ", "hidden"},
      {"...", "0123456789abcdef.bin"},
      {std::nullopt, "0123456789abcdef.bin"},
      {"  ", "0123456789abcdef.bin"},
      {"../..", "0123456789abcdef.bin"},
      {"/", "0123456789abcdef.bin"},
      {"a\x01?*.jpg", "a___.jpg"},
      {std::string(300, 'a'), std::string(120, 'a')},
      {"\xc2\xa0" "éé.jpg\xe2\x80\x83", "éé.jpg"},
      // Bytes that are not UTF-8 each become U+FFFD: the name stays UTF-8.
      {"a\xc3" "b.jpg", "a\xef\xbf\xbd" "b.jpg"},
      {"\xf7\xbf\xbf\xbf.jpg", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.jpg"},
      {"\xc0\xaf.jpg", "\xef\xbf\xbd\xef\xbf\xbd.jpg"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(nom_sur(in, e), want) << (in ? *in : "(none)");
}

}  // namespace
}  // namespace ostrel::envoi
