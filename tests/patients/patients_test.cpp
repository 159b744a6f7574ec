// Catalog opening, creation, checks and ownership; patient records; name
// matching; the practice-software link; home-card signatures; statistics.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/catalog_config.h"
#include "patients/lifecycle.h"
#include "patients/patients.h"
#include "patients/patients_fixture.h"
#include "core/poison_mutex.h"
#include "lib/commands.h"
#include "perf_trace/perf_trace.h"

namespace ostrel::catalog::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using CatalogLifecycle = PatientsFixture;

// The owner decides which refusal is given, and an existing catalog is refused in each case. No
// practitioner, or one that differs by a trailing space, counts as somebody else: the id is
// compared as it stands here, whereas catalog_claim_owner trims it.
TEST_F(CatalogLifecycle, CreateRefusesExistingCatalogsByOwner) {
  std::string path = root().string();
  EXPECT_EQ(err("catalog_create", {{"params", {{"path", path}, {"practitioner_id", nullptr}}}}),
            "Ce dossier contient déjà le catalogue d'un autre praticien. Choisissez un autre emplacement — créer ici "
            "donnerait accès à ses patients.");
  EXPECT_EQ(err("catalog_create", {{"params", {{"path", path}, {"practitioner_id", "prat-1 "}}}}),
            "Ce dossier contient déjà le catalogue d'un autre praticien. Choisissez un autre emplacement — créer ici "
            "donnerait accès à ses patients.");
  // The parameters may also come as an array, read by position: path, then practitioner. With the
  // exact id the message changes to "this is your own catalog, open it".
  EXPECT_EQ(err("catalog_create", {{"params", json::array({path, "prat-1"})}}),
            "Ce dossier contient déjà VOTRE catalogue. Ouvrez-le au lieu d'en créer un nouveau.");
  // A catalog without a readable configuration record.
  fs::path other = dir_.path() / "Autre";
  {
    // A bare database file with no catalog tables has no owner to read, so the general refusal is
    // expected. The block closes the connection before the command looks at the file.
    fs::create_directories(other);
    auto conn = Database::open(other / "catalog.db");
    ASSERT_TRUE(conn);
  }
  EXPECT_EQ(err("catalog_create", {{"params", {{"path", other.string()}, {"practitioner_id", "prat-1"}}}}),
            "Ce dossier contient déjà un catalogue Ostrel. Choisissez un autre emplacement pour ne pas écraser des "
            "données existantes.");
  EXPECT_TRUE(err("catalog_create", {{"params", {{"practitioner_id", "x"}}}}).starts_with("invalid args `params`"));
}

// A failed open must leave the current catalog in place. The patient "Avant" is the marker: the
// fixture starts empty, so a list of one row shows that the same catalog answers, both after the
// failure and after the reopening.
TEST_F(CatalogLifecycle, OpenKeepsPreviousCatalogOnFailureAndReplacesOnSuccess) {
  ok("patient_create", {{"params", {{"nom", "Avant"}, {"prenom", "A"}}}});
  EXPECT_EQ(err("catalog_open", {{"path", (dir_.path() / "vide").string()}}),
            "Erreur ouverture catalogue: Query returned no rows");
  EXPECT_EQ(ok("patient_list").size(), 1u);  // the open catalog still answers
  EXPECT_EQ(ok("catalog_open", {{"path", root().string()}}), true);
  EXPECT_EQ(ok("catalog_is_open"), true);
  EXPECT_EQ(ok("patient_list").size(), 1u);
  // The in-memory owner of an opened catalog is absent; the stored one stays.
  EXPECT_FALSE(catalog().config().practitioner_id.has_value());
  EXPECT_EQ(catalog_owner_of(root()), "prat-1");
  // The patient counts although nothing was ever synchronized or photographed: the last sync is
  // null and the size 0.
  auto stats = ok("catalog_get_stats");
  EXPECT_EQ(stats["patientsCount"], 1);
  EXPECT_EQ(stats["lastSyncAt"], nullptr);
  EXPECT_EQ(stats["totalSizeBytes"], 0);
}

// An incomplete database is not an error for catalog_open: the command succeeds with the value
// false, and the catalog becomes the open one all the same.
TEST_F(CatalogLifecycle, OpenOfDatabaseMissingCoreTablesIsInvalidButOpen) {
  fs::path bare = dir_.path() / "Bare";
  {
    // The comma makes the folder first and then yields the path, since SQLite creates a missing
    // file but not a missing folder.
    auto conn = open_catalog_connection((fs::create_directories(bare), bare / "catalog.db"));
    ASSERT_TRUE(conn);
  }
  auto mgr = CatalogManager::open(CatalogConfig::make(bare));
  ASSERT_TRUE(mgr);
  // DROP TABLE without IF EXISTS fails on a missing table, so this also shows that opening the new
  // file had created both.
  ASSERT_TRUE(mgr->db().execute_batch("DROP TABLE photo_tags; DROP TABLE tags;"));
  // Assigning a failure destroys the manager and closes its connection before the command opens
  // the same file.
  mgr = fail(std::string("closed"));
  EXPECT_EQ(ok("catalog_open", {{"path", bare.string()}}), false);
  EXPECT_EQ(ok("catalog_is_open"), true);
}

// Claiming is allowed on a catalog without an owner and may be repeated by the same owner. A blank
// id is refused, " prat-2 " is stored trimmed, and a different practitioner is told who holds the
// catalog.
TEST_F(CatalogLifecycle, ClaimOwnerAndCheck) {
  fs::path other = dir_.path() / "Libre";
  // Created without a practitioner, so there is no owner yet; the returned manager is a temporary
  // and is gone at the end of the line.
  ASSERT_TRUE(CatalogManager::create(CatalogConfig::make(other)));
  EXPECT_EQ(err("catalog_claim_owner", {{"path", other.string()}, {"practitionerId", "  "}}),
            "Aucun praticien connecté.");
  EXPECT_EQ(ok("catalog_claim_owner", {{"path", other.string()}, {"practitionerId", " prat-2 "}}), nullptr);
  EXPECT_EQ(catalog_owner_of(other), "prat-2");
  EXPECT_EQ(ok("catalog_claim_owner", {{"path", other.string()}, {"practitionerId", "prat-2"}}), nullptr);
  EXPECT_EQ(err("catalog_claim_owner", {{"path", other.string()}, {"practitionerId", "prat-3"}}),
            "catalogue déjà rattaché au praticien prat-2");
  // With no catalog at that path the claim fails as unreadable.
  EXPECT_EQ(err("catalog_claim_owner", {{"path", (dir_.path() / "rien").string()}, {"practitionerId", "p"}}),
            "catalogue illisible");

  // The check takes a path and needs no command; a folder that does not exist gives exists = false
  // rather than an error.
  auto check = catalog_check_at(root());
  EXPECT_TRUE(check.exists);
  EXPECT_TRUE(check.is_valid);
  EXPECT_EQ(check.path, root().string());
  EXPECT_FALSE(catalog_check_at(dir_.path() / "rien").exists);
  EXPECT_EQ(json(catalog_check_json(check)).size(), 3u);
}

// The plain folder is proposed while no catalog is in it, even when a name is given. Once it is
// taken the practitioner's name is added, and a number follows if that folder is taken as well.
TEST_F(CatalogLifecycle, DefaultPathCandidates) {
  fs::path base = dir_.path() / "Pictures" / "Ostrel";
  EXPECT_EQ(catalog_default_path_for(base, std::string("Dr Martin")), base.string());
  ASSERT_TRUE(CatalogManager::create(CatalogConfig::make(base)));
  fs::path parent = base.parent_path();
  // The colon, the question mark and the outer spaces are dropped, so "  Dr: Martin? " gives "Dr
  // Martin".
  EXPECT_EQ(catalog_default_path_for(base, std::string("  Dr: Martin? ")), (parent / "Ostrel - Dr Martin").string());
  // Nothing usable is left of this name once dots, slash and star are gone, so it is treated like
  // no name at all and gets the number.
  EXPECT_EQ(catalog_default_path_for(base, std::string(" .. / * ")), (parent / "Ostrel (2)").string());
  EXPECT_EQ(catalog_default_path_for(base, std::nullopt), (parent / "Ostrel (2)").string());
  ASSERT_TRUE(CatalogManager::create(CatalogConfig::make(parent / "Ostrel - Dr Martin")));
  EXPECT_EQ(catalog_default_path_for(base, std::string("Dr Martin")), (parent / "Ostrel - Dr Martin (2)").string());
}

// After a task failed while holding the lock, catalog_is_open still answers, with false, while the
// other commands report the poisoned lock. Do not call catalog() or db() from here on, as both
// need that lock.
TEST_F(CatalogLifecycle, PoisonedLock) {
  state_->catalog.poison();
  EXPECT_EQ(ok("catalog_is_open"), false);
  EXPECT_EQ(err("patient_list"), "poisoned lock: another task failed inside");
  EXPECT_EQ(err("catalog_open", {{"path", root().string()}}), "poisoned lock: another task failed inside");
}

// Does without the fixture, whose constructor always creates and opens a catalog. State and
// commands are set up by hand in the same order, and the runtime is shut down by hand at the end.
TEST(CatalogClosed, CommandsAnswerNotOpen) {
  TempDir dir;
  platform::AppFolders f;
  f.cache = dir.path() / "cache";
  App app(f);
  app.state().manage_new<CatalogState>();
  Dispatcher d(app);
  register_patient_commands(d);
  for (const char* name : {"patient_list", "trash_list", "catalog_get_stats", "patient_home_signatures",
                           "trash_empty", "backfill_raw_hashes"}) {
    auto a = d.call_now(name, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "Catalogue non ouvert") << name;
  }
  EXPECT_EQ(d.call_now("catalog_is_open", "{}").body, "false");
  // The blank destination is reported even though no catalog is open, so the argument is checked
  // before the catalog is asked for.
  EXPECT_EQ(d.call_now("catalog_recover_originals", R"({"destDir":"  "})").body, "Dossier de destination manquant");
  app.runtime().shutdown();
}

// ---- patient records ----------------------------------------------------------------

using PatientRecords = PatientsFixture;

// Covers the defaults of a new record and what null, empty, duplicate and wrongly typed fields do.
TEST_F(PatientRecords, CreateGetUpdate) {
  auto id = ok("patient_create", {{"params", {{"nom", "Dupont"}, {"prenom", "Jean"}, {"isDemo", nullptr}}}});
  ASSERT_TRUE(id.is_string());
  // 36 characters is the length of a UUID written with hyphens, the form given when the caller
  // sends no id.
  EXPECT_EQ(id.get<std::string>().size(), 36u);
  auto row = ok("patient_get", {{"id", id}});
  EXPECT_EQ(row["externalSystem"], "manual");
  EXPECT_EQ(row["syncStatus"], "pending");
  EXPECT_EQ(row["openCount"], 0);
  EXPECT_EQ(row["profilPicture"], nullptr);
  EXPECT_EQ(row["profilPicturePath"], nullptr);
  EXPECT_EQ(row["profilVersion"], nullptr);
  // The list's 16 keys plus notes and lastOpenedAt, which the list leaves out.
  EXPECT_EQ(row.size(), 18u);
  // A null isDemo is accepted and stored as 0. The query needs no WHERE because this is the only
  // patient so far.
  EXPECT_EQ(column("SELECT CAST(is_demo AS TEXT) FROM patients"), "0");

  EXPECT_EQ(ok("patient_create", {{"params", {{"id", "p-fixe"}, {"nom", "A"}, {"prenom", "B"}}}}), "p-fixe");
  // A chosen id that exists already is refused by the primary key, and the first record keeps its
  // name.
  EXPECT_TRUE(err("patient_create", {{"params", {{"id", "p-fixe"}, {"nom", "C"}, {"prenom", "D"}}}})
                  .starts_with("Erreur création patient: UNIQUE constraint failed"));
  EXPECT_EQ(ok("patient_get", {{"id", "p-fixe"}})["nom"], "A");
  EXPECT_TRUE(err("patient_create", {{"params", {{"nom", "A"}, {"prenom", "B"}, {"telephone", 612}}}})
                  .starts_with("invalid args `params`"));

  ok("patient_update", {{"params", {{"id", "p-fixe"}, {"email", "a@b.fr"}}}});
  // In an update null means "leave as it is", so the address survives, while an empty string is a
  // real value and is stored. An address can therefore not be cleared by sending null.
  ok("patient_update", {{"params", {{"id", "p-fixe"}, {"email", nullptr}, {"notes", ""}}}});
  row = ok("patient_get", {{"id", "p-fixe"}});
  EXPECT_EQ(row["email"], "a@b.fr");
  EXPECT_EQ(row["notes"], "");
  // Updating an unknown id succeeds and answers null; only patient_get reports that the patient is
  // missing.
  EXPECT_EQ(ok("patient_update", {{"params", {{"id", "absent"}, {"nom", "X"}}}}), nullptr);
  EXPECT_EQ(err("patient_get", {{"id", "absent"}}), "Patient non trouvé: Query returned no rows");

  // The row reader requires a text in external_system. With NULL there, patient_get answers with
  // its not-found message followed by the cause, and the whole list fails because of this one row.
  ASSERT_TRUE(db().execute("UPDATE patients SET external_system = NULL WHERE id = 'p-fixe'"));
  EXPECT_TRUE(err("patient_get", {{"id", "p-fixe"}}).starts_with("Patient non trouvé: "));
  EXPECT_FALSE(call("patient_list").ok);
}

// patient_ensure_exists inserts a missing patient and otherwise touches only the demo flag, which
// can rise but not fall.
TEST_F(PatientRecords, EnsureExistsAndDemoFlag) {
  EXPECT_EQ(ok("patient_ensure_exists", {{"params", {{"id", "ext-1"}, {"nom", "N"}, {"prenom", "P"}}}}), "ext-1");
  EXPECT_EQ(column("SELECT external_system FROM patients WHERE id = 'ext-1'"), "external");
  ok("patient_delete", {{"patientId", "ext-1"}});
  ok("patient_ensure_exists", {{"params", {{"id", "ext-1"}, {"nom", "Autre"}, {"prenom", "P"}, {"isDemo", true}}}});
  // "N11" reads as the first name given kept (N, not Autre), the demo flag raised to 1, and the
  // patient still in the trash (1).
  EXPECT_EQ(column("SELECT nom || is_demo || (deleted_at IS NOT NULL) FROM patients WHERE id = 'ext-1'"), "N11");
  // The same parameters by position; the last one, false, does not take the flag back.
  ok("patient_ensure_exists", {{"params", json::array({"ext-1", "N", "P", nullptr, nullptr, nullptr, false})}});
  EXPECT_EQ(column("SELECT CAST(is_demo AS TEXT) FROM patients WHERE id = 'ext-1'"), "1");
}

// Six names chosen so that order and search show their byte-wise nature, followed by the picture's
// path and version and the effect of the trash.
TEST_F(PatientRecords, ListSearchOrderPagingAndPicture) {
  for (auto [nom, prenom] : std::vector<std::pair<std::string, std::string>>{
           {"Dupont", "Marie"}, {"Martin", "Dupuis"}, {"Zorro", "Z"}, {"abel", "a"}, {"\u00c9mile", "e"}, {"O'Neil", "x"}})
    ok("patient_create", {{"params", {{"nom", nom}, {"prenom", prenom}}}});
  auto names = [&](const json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["nom"]);
    return out;
  };
  // Order is by bytes: capitals first, then lower case, then "É", whose first UTF-8 byte is above
  // both.
  EXPECT_EQ(names(ok("patient_list")),
            (std::vector<std::string>{"Dupont", "Martin", "O'Neil", "Zorro", "abel", "\u00c9mile"}));
  // "dup" finds Dupont by family name and Martin by the first name Dupuis, whatever the case.
  EXPECT_EQ(names(ok("patient_list", {{"search", "dup"}})), (std::vector<std::string>{"Dupont", "Martin"}));
  EXPECT_EQ(names(ok("patient_list", {{"search", "O'N"}})), (std::vector<std::string>{"O'Neil"}));
  // Case is folded for ASCII letters only, so a small "é" does not find "Émile".
  EXPECT_EQ(names(ok("patient_list", {{"search", "\u00e9"}})).size(), 0u);
  // First name followed by family name, typed as one text, finds nobody.
  EXPECT_EQ(names(ok("patient_list", {{"search", "marie dupont"}})).size(), 0u);
  EXPECT_EQ(ok("patient_list", {{"limit", 2}, {"offset", 1}}).size(), 2u);
  // SQLite takes a negative LIMIT as no limit and a negative OFFSET as zero, so all six rows come
  // back.
  EXPECT_EQ(ok("patient_list", {{"limit", -1}, {"offset", -5}}).size(), 6u);
  auto first = ok("patient_list", {{"limit", 1}})[0];
  EXPECT_EQ(first.size(), 16u);
  EXPECT_FALSE(first.contains("notes"));
  EXPECT_FALSE(first.contains("lastOpenedAt"));

  // A picture whose file is gone: a path, no version.
  std::string id = first["id"];
  ASSERT_TRUE(db().execute("UPDATE patients SET profil_picture = 'profile.jpg' WHERE id = ?1", id));
  auto row = ok("patient_get", {{"id", id}});
  EXPECT_EQ(row["profilPicturePath"], (media() / "patients" / id / "profil" / "profile.jpg").string());
  EXPECT_EQ(row["profilVersion"], nullptr);
  write_bytes(media() / "patients" / id / "profil" / "profile.jpg", "x");
  EXPECT_TRUE(ok("patient_get", {{"id", id}})["profilVersion"].is_number_unsigned());

  ok("patient_delete", {{"patientId", id}});
  EXPECT_EQ(ok("patient_list").size(), 5u);
  EXPECT_EQ(ok("patient_get", {{"id", id}})["id"], id);  // the trash does not hide it here
  // The patient in the trash is still waiting to be synchronized, so the count stays at 6 while
  // the list shows 5.
  EXPECT_EQ(ok("patient_count_pending"), 6);
}

// The result of the first perf_take is thrown away so that the counts read below start with this
// test's own calls.
TEST_F(PatientRecords, IncrementOpenAndProbes) {
  (void)perf::perf_take();
  ok("patient_create", {{"params", {{"id", "p"}, {"nom", "N"}, {"prenom", "P"}}}});
  EXPECT_EQ(ok("patient_increment_open", {{"patientId", "p"}}), 1);
  EXPECT_EQ(ok("patient_increment_open", {{"patientId", "p"}}), 2);
  // An unknown patient answers 0 rather than an error, and the call is still counted, which makes
  // three.
  EXPECT_EQ(ok("patient_increment_open", {{"patientId", "nobody"}}), 0);
  ok("patient_get", {{"id", "p"}});
  ok("patient_list");
  ok("patient_home_signatures");
  auto taken = perf::perf_take();
  EXPECT_EQ(taken["patient_increment_open"]["appels"], 3);
  EXPECT_EQ(taken["patient_get"]["appels"], 1);
  EXPECT_EQ(taken["patient_list"]["appels"], 1);
  EXPECT_EQ(taken["patient_home_signatures"]["appels"], 1);
}

// ---- name matching ----------------------------------------------------------------

using NameMatching = PatientsFixture;

// Seven patients each differ from "Dupont, Jean, 1980-05-12" in one respect: a time after the
// date, no date, another first name, another date, the demo flag, swapped names, or an accent with
// the trash.
TEST_F(NameMatching, StrictAndCandidateSearch) {
  auto add = [&](const char* id, const char* nom, const char* prenom, std::optional<std::string> date, int demo = 0) {
    ASSERT_TRUE(db().execute("INSERT INTO patients (id, nom, prenom, date_naissance, is_demo) VALUES (?1,?2,?3,?4,?5)",
                             id, nom, prenom, date, demo));
  };
  add("a", "Dupont", "Jean", "1980-05-12T08:30:00");
  add("b", "DUPONT", "jean", std::nullopt);
  add("c", "Dupont", "Paul", "1980-05-12");
  add("d", "Dupont", "Jean", "1975-01-01");
  add("e", "Dupont", "Jean", "1980-05-12", 1);
  add("f", "Jean", "Dupont", "1980-05-12");
  add("s", "dupônt", "JEAN", "1980-05-12");
  ok("patient_delete", {{"patientId", "s"}});
  add_session("s1", "a");
  add_photo("ph1", "a", "s1");
  add_photo("ph2", "a", "s1");
  ok("photo_delete", {{"photoId", "ph2"}});

  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
  };
  // Names are compared without case or outer spaces, and a stored time is ignored, so a and e
  // match; b has no date and d another one, so a given date excludes both.
  auto strict = ok("patient_search_by_name", {{"nom", "dupont"}, {"prenom", " Jean"}, {"dateNaissance", " 1980-05-12"}});
  EXPECT_EQ(ids(strict), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(strict[0]["dateRelation"], "same");
  EXPECT_EQ(strict[0]["sessionCount"], 1);
  // Two photos were added and one deleted, and photos in the trash are not counted.
  EXPECT_EQ(strict[0]["photoCount"], 1);
  EXPECT_EQ(strict[0].size(), 15u);

  // The candidate search is wider and also leaves the demo patient e out. It keeps b without a
  // date, d with another date, and c, which shares family name and date but not the first name,
  // hence sameNames false.
  auto cand = ok("patient_search_by_name",
                 {{"nom", "Dupont"}, {"prenom", "Jean"}, {"dateNaissance", "1980-05-12"}, {"candidates", true}});
  EXPECT_EQ(ids(cand), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(cand[1]["dateRelation"], "missing");
  EXPECT_EQ(cand[2]["sameNames"], false);
  EXPECT_EQ(cand[3]["dateRelation"], "different");

  // A blank date is the same as none: the names alone decide, so b and d join a and e.
  auto no_date = ok("patient_search_by_name", {{"nom", "Dupont"}, {"prenom", "Jean"}, {"dateNaissance", "  "}});
  EXPECT_EQ(ids(no_date), (std::vector<std::string>{"a", "b", "d", "e"}));
  // A date in another format gives no match at all; it is not dropped in favour of the names
  // alone.
  EXPECT_EQ(ok("patient_search_by_name", {{"nom", "Dupont"}, {"prenom", "Jean"}, {"dateNaissance", "12/05/1980"}}).size(),
            0u);
  // Names without a letter or digit match nobody, in either mode.
  EXPECT_EQ(ok("patient_search_by_name", {{"nom", " "}, {"prenom", "-"}}).size(), 0u);
  EXPECT_EQ(ok("patient_search_by_name", {{"nom", " "}, {"prenom", "-"}, {"candidates", true}}).size(), 0u);
}

// ---- practice-software link -----------------------------------------------------

using ExternalLink = PatientsFixture;

// A link is a pair of software and file number that one patient outside the trash may hold. The
// number is trimmed and keeps its case; the software is trimmed and lowered.
TEST_F(ExternalLink, SetFindRemove) {
  add_patient("p1");
  add_patient("p2");
  EXPECT_EQ(ok("patient_set_external_link", {{"patientId", "p1"}, {"externalId", " AB12 "}, {"externalSystem", " DentiSoft "}}),
            nullptr);
  EXPECT_EQ(column("SELECT external_system || '/' || external_id || '/' || sync_status FROM patients WHERE id='p1'"),
            "dentisoft/AB12/pending");
  // The software is found in any case, but "ab12" on the next line does not find "AB12".
  EXPECT_EQ(ok("patient_find_by_external", {{"externalId", "AB12"}, {"externalSystem", "DENTISOFT"}})["id"], "p1");
  EXPECT_EQ(ok("patient_find_by_external", {{"externalId", "ab12"}, {"externalSystem", "dentisoft"}}), nullptr);
  EXPECT_EQ(ok("patient_find_by_external", {{"externalId", " "}, {"externalSystem", "dentisoft"}}), nullptr);
  EXPECT_EQ(err("patient_set_external_link", {{"patientId", "p2"}, {"externalId", "AB12"}, {"externalSystem", "dentisoft"}}),
            "Le dossier AB12 est déjà relié à une autre fiche Ostrel");
  // Setting the same pair again on its own patient is no conflict.
  EXPECT_EQ(ok("patient_set_external_link", {{"patientId", "p1"}, {"externalId", "AB12"}, {"externalSystem", "dentisoft"}}),
            nullptr);
  // Fifty times "é" is 100 bytes in UTF-8, so its acceptance shows that the limit counts
  // characters; one more letter makes 51 and is refused.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\u00e9";
  EXPECT_EQ(ok("patient_set_external_link", {{"patientId", "p2"}, {"externalId", fifty}, {"externalSystem", "x"}}), nullptr);
  EXPECT_EQ(err("patient_set_external_link", {{"patientId", "p2"}, {"externalId", fifty + "a"}, {"externalSystem", "x"}}),
            "Numéro de dossier trop long (50 caractères au plus)");
  EXPECT_EQ(err("patient_set_external_link", {{"patientId", "nobody"}, {"externalId", "1"}, {"externalSystem", "x"}}),
            "Patient introuvable");
  EXPECT_EQ(err("patient_set_external_link", {{"patientId", "nobody"}}), "Patient introuvable");
  // A blank software removes the link instead of refusing.
  EXPECT_EQ(ok("patient_set_external_link", {{"patientId", "p1"}, {"externalId", "12345"}, {"externalSystem", " "}}),
            nullptr);
  // Removing a link clears the number and sets the software back to "manual", the value of a
  // patient made by hand, and not to NULL.
  EXPECT_EQ(column("SELECT COALESCE(external_id, '<none>') || '/' || external_system FROM patients WHERE id='p1'"),
            "<none>/manual");
  // A pair held only in the trash blocks nobody and is not found.
  ok("patient_set_external_link", {{"patientId", "p2"}, {"externalId", "Z9"}, {"externalSystem", "x"}});
  ok("patient_delete", {{"patientId", "p2"}});
  EXPECT_EQ(ok("patient_find_by_external", {{"externalId", "Z9"}, {"externalSystem", "x"}}), nullptr);
  EXPECT_EQ(ok("patient_set_external_link", {{"patientId", "p1"}, {"externalId", "Z9"}, {"externalSystem", "x"}}), nullptr);
}

// ---- signatures and statistics ------------------------------------------------------

using Signatures = PatientsFixture;

// A signature is one text per patient that changes when what the home card shows changes; patients
// in the trash have none.
TEST_F(Signatures, FieldsAndChanges) {
  EXPECT_EQ(ok("patient_home_signatures"), json::object());
  add_patient("p1");
  // A fixed time lets the whole text be compared.
  ASSERT_TRUE(db().execute("UPDATE patients SET updated_at = '2024-01-01 00:00:00' WHERE id = 'p1'"));
  // Eleven fields between ten bars, empty where there is no value: the first is updated_at, the
  // third the open count and the seventh the number of sessions.
  EXPECT_EQ(ok("patient_home_signatures")["p1"], "2024-01-01 00:00:00||0||||0||0||");
  add_session("s1", "p1");
  add_photo("f1", "p1", "s1");
  auto sig = ok("patient_home_signatures")["p1"].get<std::string>();
  // A session and a photo fill fields but must not add any, so the bars stay at ten.
  EXPECT_EQ(std::count(sig.begin(), sig.end(), '|'), 10);
  EXPECT_NE(sig.find("|1|"), std::string::npos);
  ok("patient_delete", {{"patientId", "p1"}});
  EXPECT_EQ(ok("patient_home_signatures"), json::object());
}

// The answer is the map written as a JSON object, the same bytes as the
// generic writer gives; it is read again as soon as the catalog changes,
// through this connection or another one, and given back as it was while
// nothing changed.
TEST_F(Signatures, AnswerTextFollowsEveryChange) {
  add_patient("p1");
  // An id with a quote, a backslash, an accent and a control character, because ids become keys of
  // the answer and need escaping there too.
  add_patient("quote\"slash\\é\x01", "Nom", "Prénom");
  auto text = [&] {
    auto a = dispatcher_.call_now("patient_home_signatures", "{}");
    EXPECT_TRUE(a.ok) << a.body;
    return a.body;
  };
  auto map = patient_home_signatures_in(db());
  ASSERT_TRUE(map);
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& [id, sig] : *map) expected[id] = sig;
  const std::string first = text();
  // Compact, with accents left as UTF-8, and with invalid UTF-8 replaced instead of throwing.
  EXPECT_EQ(first, expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  EXPECT_EQ(text(), first);  // nothing changed: the same answer

  ASSERT_TRUE(db().execute("UPDATE patients SET open_count = 7 WHERE id = 'p1'"));
  const std::string after_own = text();
  EXPECT_NE(after_own, first);
  EXPECT_NE(after_own.find("|7|"), std::string::npos);

  {
    // A second connection to the same file, as another process would have; its write must show in
    // the next answer although the catalog's own connection changed nothing.
    auto other = Database::open(root() / "catalog.db");
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->execute("UPDATE patients SET open_count = 9 WHERE id = 'p1'"));
  }
  const std::string after_other = text();
  EXPECT_NE(after_other.find("|9|"), std::string::npos) << after_other;

  add_session("s1", "p1");
  // Open count 9 in the third field, three empty fields, then one session in the seventh.
  EXPECT_NE(ok("patient_home_signatures")["p1"].get<std::string>().find("|9||||1|"), std::string::npos);
}

// Statistics count what the catalog holds, so the deleted patient and the photo still count as 1
// each.
TEST_F(Signatures, StatisticsCountTrashAndPendingQueue) {
  add_patient("p1");
  add_session("s1", "p1");
  add_photo("f1", "p1", "s1");
  ok("patient_delete", {{"patientId", "p1"}});
  // The queue is emptied first so that only these two entries count. q1 has used 5 of 5 attempts
  // and is no longer pending; q2, with 4 of 5, still is.
  auto queued = db().execute_batch(
      "DELETE FROM sync_queue; INSERT INTO sync_queue (id, table_name, record_id, action, attempts, max_attempts) "
      "VALUES ('q1','t','r1','insert',5,5), ('q2','t','r2','insert',4,5)");
  ASSERT_TRUE(queued) << queued.error();
  auto stats = ok("catalog_get_stats");
  EXPECT_EQ(stats["patientsCount"], 1);
  EXPECT_EQ(stats["photosCount"], 1);
  EXPECT_EQ(stats["pendingSyncCount"], 1);
  EXPECT_EQ(ok("catalog_get_photos_count_last_days", {{"days", 1}}), 1);
  // Without the queue table the pending count falls back to 0 and the other statistics still
  // answer.
  ASSERT_TRUE(db().execute_batch("DROP TABLE sync_queue"));
  EXPECT_EQ(ok("catalog_get_stats")["pendingSyncCount"], 0);
}

}  // namespace
}  // namespace ostrel::catalog::testing
