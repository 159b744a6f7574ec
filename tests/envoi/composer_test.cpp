// The composer over a source of rows held in memory: which rows travel, in
// which order, with which ids and columns, and which warnings are raised.
#include <gtest/gtest.h>

#include <map>

#include "core/json.h"
#include "envoi/envoi.h"

namespace ostrel::envoi {
namespace {

// Stand for fingerprints of three different originals. Two photos given the same constant share
// one original, which is how the tests check that a file is listed once.
const std::string kH1(64, 'a'), kH2(64, 'b'), kH3(64, 'c');

// Rows by table and id, plus journals; counts the reads.
class MemorySource : public Source {
 public:
  std::map<std::pair<std::string, std::string>, Json> rows;
  std::map<std::string, std::vector<Json>> journals;
  // One "table:id" or "journal:photo" entry per call, in call order, so a test can check both how
  // many reads were made and of what.
  std::vector<std::string> reads;
  // Name of the table whose reads fail; the other tables keep answering.
  std::optional<std::string> error_on;

  // The id is copied out before the row is moved into the map. Putting the same table and id again
  // replaces the earlier row.
  void put(const std::string& table, Json row) {
    std::string id = row["id"].get<std::string>();
    rows[{table, id}] = std::move(row);
  }

  // The read is recorded before the error is raised, so failed reads count too. A row that does
  // not exist is a success holding an empty optional, which the composer must tell apart from a
  // failure.
  Result<std::optional<Json>> ligne(std::string_view table, std::string_view id) override {
    reads.push_back(std::string(table) + ":" + std::string(id));
    if (error_on && *error_on == table) return fail("disque illisible");
    auto it = rows.find({std::string(table), std::string(id)});
    if (it == rows.end()) return std::optional<Json>{};
    return std::optional<Json>(it->second);
  }
  Result<std::vector<Json>> journal(std::string_view photo_id) override {
    reads.push_back("journal:" + std::string(photo_id));
    // A photo without events gets an empty list, since operator[] creates one for a new key.
    return journals[std::string(photo_id)];
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    // rfind with position 0 matches only at the start, and the comparison adds 0 or 1. With
    // "sessions:" the entry "sessions:ses1" counts and "journal:ses1" does not.
    for (const auto& r : reads) n += r.rfind(prefix, 0) == 0;
    return n;
  }
};

// Mixes identifying columns (birth date, email, telephone, notes) with neutral dates, so a test
// can see which ones are left when identity is withheld.
Json patient(const std::string& id) {
  return Json{{"id", id},           {"nom", "Dupont"},   {"prenom", "Marie"},  {"date_naissance", "1980-02-03"},
              {"email", "m@x.fr"},  {"telephone", "06"}, {"notes", "allergie"}, {"created_at", "2024-01-01 10:00:00"},
              {"updated_at", "2024-01-02 10:00:00"}};
}
// class_ids is JSON text, as in the catalog, and updated_at is blank on purpose: the composed line
// has to fall back on created_at.
Json session(const std::string& id, const std::string& patient_id, Json spec = nullptr, Json classes = "[]") {
  return Json{{"id", id},
              {"patient_id", patient_id},
              {"title", "Bilan"},
              {"notes", "n"},
              {"status", "done"},
              {"specialty_id", spec},
              {"class_ids", classes},
              {"created_at", "2024-01-01 10:00:00"},
              {"updated_at", ""}};
}
// size is a Json so that a test can pass null for an unknown size. is_duplicate starts at 1 so
// that its reset to 0 in the package can be seen.
Json photo(const std::string& id, const std::string& session_id, const std::string& hash, Json size = 100) {
  return Json{{"id", id},
              {"session_id", session_id},
              {"original_filename", "IMG_0001.JPG"},
              {"mime_type", "image/jpeg"},
              {"byte_size", size},
              {"raw_content_hash", hash},
              {"notes", "secret"},
              {"label_id", nullptr},
              {"is_duplicate", 1},
              {"duplicate_of", nullptr},
              {"parent_id", nullptr},
              {"exif_json", R"({"Make":"Canon","GPSLatitude":1.5,"Artist":"Dr X","Exif":{"GPSInfo":1}})"},
              {"created_at", "2024-01-01 10:00:00"},
              {"updated_at", "2024-01-03 10:00:00"}};
}
Json cas(const std::string& id, const std::vector<std::string>& photos, const std::string& title = "Bilan") {
  return Json{{"id", id},
              {"title", title},
              {"specialty_id", nullptr},
              {"photo_ids", ecrire_ids(photos)},
              {"created_at", "2024-01-01"},
              {"updated_at", "2024-01-05"}};
}

// With no title in the request, the package takes the title of the case.
Demande demande_cas(const std::string& id, bool keep = false, std::optional<std::string> titre = {}) {
  return Demande{id, std::move(titre), SelectionCas{}, keep};
}

std::vector<std::string> tables_of(const Composition& c) {
  std::vector<std::string> out;
  for (const auto& l : c.lignes) out.push_back(l.table);
  return out;
}

// A case with three photos of one session, one deleted photo, one without
// original, one unknown, a repeated entry.
MemorySource standard_source() {
  MemorySource s;
  s.put("patients", patient("pat1"));
  s.put("sessions", session("ses1", "pat1", "spec1", R"(["cl1","cl2"])"));
  s.put("specialities", Json{{"id", "spec1"}, {"name", "Ortho"}});
  // The session names cl1 and cl2 but only cl1 has a row. The missing class is expected to give no
  // line and no warning.
  s.put("classes", Json{{"id", "cl1"}, {"name", "Classe I"}});
  s.put("custom_labels", Json{{"id", "lab1"}, {"name", "Face"}, {"reference_image_path", "/x.png"}});
  auto p1 = photo("ph1", "ses1", kH1);
  p1["label_id"] = "lab1";
  s.put("photos", p1);
  // ph2 gathers the odd cases: an unknown size, a parent that travels with it, a duplicate_of
  // whose target does not exist, and the old geometry model that raises a warning.
  auto p2 = photo("ph2", "ses1", kH2, nullptr);
  p2["parent_id"] = "ph1";
  p2["duplicate_of"] = "gone";
  p2["geometry_model"] = "legacy_baked";
  s.put("photos", p2);
  auto p3 = photo("ph3", "ses1", kH1);  // same original as ph1
  // The blanks around the value must not matter: ph3 gets no geometry warning.
  p3["geometry_model"] = " parametric ";
  s.put("photos", p3);
  auto del = photo("del", "ses1", kH3);
  del["deleted_at"] = "2024-02-01";
  s.put("photos", del);
  // A fingerprint made of blanks counts as no original, so this photo is left out with a warning.
  s.put("photos", photo("noraw", "ses1", "  "));
  // Seven entries give three photos: the second ph1 is skipped silently, del, noraw and ghost each
  // give a warning, and ph1, ph2, ph3 keep this order.
  s.put("clinical_cases", cas("case1", {"ph1", "ph2", "ph1", "del", "noraw", "ghost", "ph3"}));
  // The two events cover a null and an empty device_id, an edit type padded with blanks, and a
  // target event that is itself in the package.
  s.journals["ph1"] = {Json{{"id", "e1"},
                            {"photo_id", "ph1"},
                            {"edit_type", " crop "},
                            {"parameter_value", R"({"x":1})"},
                            {"device_id", nullptr},
                            {"target_event_id", nullptr},
                            {"created_at", "2024-01-01"}},
                       Json{{"id", "e2"},
                            {"photo_id", "ph1"},
                            {"edit_type", "straighten"},
                            {"parameter_value", R"({"a":1})"},
                            {"device_id", ""},
                            {"target_event_id", "e1"},
                            {"created_at", "2024-01-02"}}};
  return s;
}

TEST(Composer, CaseRowsOrderIdsAndWarnings) {
  MemorySource s = standard_source();
  auto c = composer(s, demande_cas("case1"));
  ASSERT_TRUE(c) << c.error();
  // Referenced rows come before the rows that point to them, and the case comes last. A reader
  // that takes the lines in order therefore finds each target already there.
  EXPECT_EQ(tables_of(*c), (std::vector<std::string>{"specialities", "classes", "custom_labels", "patients", "sessions",
                                                     "photos", "photos", "photos", "photo_edit_events",
                                                     "photo_edit_events", "clinical_cases"}));
  using T = Avertissement::Type;
  // ph1 is first in the case, yet its warning is last: warnings drawn from the edit journals
  // follow those drawn from the photo list. Its two events give a single warning.
  EXPECT_EQ(c->avertissements, (std::vector<Avertissement>{{T::GeometrieAncienne, "ph2"},
                                                           {T::PhotoAbsente, "del"},
                                                           {T::PhotoSansOriginal, "noraw"},
                                                           {T::PhotoAbsente, "ghost"},
                                                           {T::RecadrageAncien, "ph1"}}));
  EXPECT_EQ(c->photos, 3u);
  // Three photos but two files, since ph1 and ph3 share kH1. The weight is 100: the shared
  // original counts once, and ph2, whose size is unknown, adds nothing.
  ASSERT_EQ(c->fichiers.size(), 2u);
  EXPECT_EQ(c->fichiers[0].empreinte, kH1);
  EXPECT_EQ(c->fichiers[0].taille, 100);
  EXPECT_FALSE(c->fichiers[1].taille);
  EXPECT_EQ(c->poids, 100);
  EXPECT_EQ(c->titre, "Bilan");
  // One read per session, patient and referenced row; one journal per photo kept.
  EXPECT_EQ(s.count("sessions:"), 1u);
  EXPECT_EQ(s.count("patients:"), 1u);
  EXPECT_EQ(s.count("journal:"), 3u);

  // The fixed indexes from here on rely on the table order checked above: 3 is the patient, 4 the
  // session, 5 to 7 the photos, 8 and 9 the events, 10 the case.
  const auto& pat = c->lignes[3].contenu;
  // Comparing the whole object shows that the email, telephone, birth date and notes columns are
  // absent, not merely blank, and that the name is replaced by fixed words.
  EXPECT_EQ(pat, (Json{{"id", identifiant_derive("case1", "patient", "pat1")},
                       {"nom", "anonyme"},
                       {"prenom", "Patient"},
                       {"created_at", "2024-01-01 10:00:00"},
                       {"updated_at", "2024-01-02 10:00:00"}}));
  const auto& ses = c->lignes[4];
  EXPECT_FALSE(ses.contenu.contains("title"));
  EXPECT_EQ(ses.updated_at, "2024-01-01 10:00:00");  // blank updated_at: created_at
  EXPECT_EQ(ses.contenu["patient_id"], identifiant_derive("case1", "patient", "pat1"));
  const auto& p1 = c->lignes[5].contenu;
  EXPECT_EQ(p1["original_filename"], "photo-01.jpg");
  EXPECT_FALSE(p1.contains("notes"));
  EXPECT_EQ(p1["exif_json"], R"({"Exif":{"GPSInfo":1},"Make":"Canon"})");
  EXPECT_EQ(p1["is_duplicate"], 0);
  const auto& p2 = c->lignes[6].contenu;
  // A reference is rewritten with the same derivation as the id of the row it points to, so the
  // link still holds inside the package. duplicate_of points to a photo that does not travel and
  // becomes null.
  EXPECT_EQ(p2["parent_id"], identifiant_derive("case1", "photo", "ph1"));
  EXPECT_TRUE(p2["duplicate_of"].is_null());
  // Neutral names are numbered by the place among the photos kept: ph3 is seventh in the case but
  // third in the package.
  EXPECT_EQ(c->lignes[7].contenu["original_filename"], "photo-03.jpg");
  EXPECT_FALSE(c->lignes[2].contenu.contains("reference_image_path"));
  const auto& e1 = c->lignes[8].contenu;
  const auto& e2 = c->lignes[9].contenu;
  // A null device and an empty one derive the same id, both from the empty string.
  EXPECT_EQ(e1["device_id"], identifiant_derive("case1", "device", ""));
  EXPECT_EQ(e2["device_id"], e1["device_id"]);
  EXPECT_TRUE(e1["target_event_id"].is_null());
  EXPECT_EQ(e2["target_event_id"], identifiant_derive("case1", "event", "e1"));
  EXPECT_EQ(e1["photo_id"], identifiant_derive("case1", "photo", "ph1"));
  const auto& k = c->lignes[10].contenu;
  // The case is the one row that keeps its own id; the ids of its patient, photos, events and
  // devices are derived from it.
  EXPECT_EQ(k["id"], "case1");
  EXPECT_EQ(lire_ids(&k["photo_ids"]),
            (std::vector<std::string>{identifiant_derive("case1", "photo", "ph1"),
                                      identifiant_derive("case1", "photo", "ph2"),
                                      identifiant_derive("case1", "photo", "ph3")}));
  // The same case composed again gives the same bytes.
  MemorySource again = standard_source();
  auto c2 = composer(again, demande_cas("case1"));
  ASSERT_TRUE(c2);
  // Compared as text, so key order and spacing count as well as values. This holds only while no
  // clock or random value enters the lines.
  for (std::size_t i = 0; i < c->lignes.size(); ++i) EXPECT_EQ(ligne_text(c->lignes[i]), ligne_text(c2->lignes[i]));
}

TEST(Composer, IdentityKept) {
  MemorySource s = standard_source();
  auto c = composer(s, demande_cas("case1", true, std::string("  ")));
  ASSERT_TRUE(c);
  const auto& pat = c->lignes[3].contenu;
  EXPECT_EQ(pat["nom"], "Dupont");
  EXPECT_EQ(pat["email"], "m@x.fr");
  EXPECT_EQ(c->lignes[4].contenu["title"], "Bilan");
  EXPECT_EQ(c->lignes[5].contenu["original_filename"], "IMG_0001.JPG");
  EXPECT_EQ(c->lignes[5].contenu["notes"], "secret");
  // Keeping identity keeps Artist, but the top-level GPSLatitude is still removed.
  EXPECT_EQ(c->lignes[5].contenu["exif_json"], R"({"Artist":"Dr X","Exif":{"GPSInfo":1},"Make":"Canon"})");
  EXPECT_EQ(c->titre, "Bilan");  // blank request title
}

TEST(Composer, Failures) {
  // reads_max bounds the reads made before the refusal. 0 demands that the request is refused
  // without touching the source; 99 is far above what these cases need and sets no real limit.
  struct Case {
    std::string name;
    std::function<void(MemorySource&)> prepare;
    Demande demande;
    std::string error;
    std::size_t reads_max;
  };
  const std::vector<Case> cases = {
      {"case gone", [](MemorySource&) {}, demande_cas("nope"), "Ce cas clinique n'existe plus.", 99},
      {"empty free selection", [](MemorySource&) {}, Demande{"x", {}, SelectionPhotos{{}, "2024-01-01 00:00:00"}, false},
       "Aucune photo à envoyer : glissez des photos dans la composition.", 0},
      {"nothing can leave",
       [](MemorySource& s) {
         s.put("clinical_cases", cas("c2", {"del", "noraw"}));
       },
       demande_cas("c2"), "Aucune photo de ce cas ne peut partir : elles sont supprimées ou sans fichier d'origine.", 99},
      {"empty case",
       [](MemorySource& s) {
         auto k = cas("c3", {});
         // A photo_ids text that is not JSON is read as an empty list, so the case is refused for
         // having nothing to send and not with a parse error.
         k["photo_ids"] = "not json";
         s.put("clinical_cases", k);
       },
       demande_cas("c3"), "Aucune photo de ce cas ne peut partir : elles sont supprimées ou sans fichier d'origine.", 99},
      {"source error", [](MemorySource& s) { s.error_on = "sessions"; }, demande_cas("case1"), "disque illisible", 99},
  };
  for (const auto& c : cases) {
    // Each case starts from its own source, because prepare changes it and reads accumulates.
    MemorySource s = standard_source();
    c.prepare(s);
    auto r = composer(s, c.demande);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_LE(s.reads.size(), c.reads_max) << c.name;
  }
}

TEST(Composer, FreeSelectionFindsItsSpeciality) {
  struct Case {
    std::vector<std::pair<std::string, Json>> sessions;  // id, specialty
    Json expected;
  };
  // A free selection takes a speciality only when all its sessions agree on one, compared without
  // surrounding blanks. "A" with " A " gives "A"; "A" with "B", or with a session that has none,
  // gives null.
  const std::vector<Case> cases = {
      {{{"s1", "A"}, {"s2", " A "}}, "A"},
      {{{"s1", "A"}, {"s2", "B"}}, nullptr},
      {{{"s1", "A"}, {"s2", nullptr}}, nullptr},
      {{{"s1", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    MemorySource s;
    s.put("patients", patient("p"));
    std::vector<std::string> ids;
    for (const auto& [sid, spec] : c.sessions) {
      s.put("sessions", session(sid, "p", spec));
      // The last character of the session id fills the fingerprint: s1 gives 64 times '1' and s2
      // 64 times '2', so the photos have different originals.
      s.put("photos", photo("ph-" + sid, sid, std::string(64, sid.back())));
      ids.push_back("ph-" + sid);
    }
    // The new case's id and date are passed in with the request, so the composer invents neither.
    // The date is expected back in created_at.
    auto r = composer(s, Demande{"fresh", {}, SelectionPhotos{ids, "2026-03-05 14:07:09"}, false});
    ASSERT_TRUE(r) << r.error();
    const auto& k = r->lignes.back();
    EXPECT_EQ(k.table, "clinical_cases");
    EXPECT_EQ(k.contenu["specialty_id"], c.expected) << k.contenu.dump();
    EXPECT_EQ(k.contenu["title"], "Envoi d'un confrère");
    EXPECT_EQ(k.contenu["created_at"], "2026-03-05 14:07:09");
    EXPECT_EQ(k.id, "fresh");
  }
}

TEST(Composer, NeutralFileNames) {
  struct Case {
    Json name;
    Json mime;
    std::string expected;
  };
  // The extension comes from the file name in lower case, then from the mime type, then falls back
  // on "bin". "fin." has nothing after its point, so image/png decides; "a.TIFF" keeps "tiff",
  // while image/tiff alone gives "tif".
  const std::vector<Case> cases = {
      {"IMG_0001.JPG", "image/jpeg", "jpg"}, {"sans point", "image/heif", "heic"}, {"fin.", "image/png", "png"},
      {nullptr, nullptr, "bin"},             {"a.TIFF", nullptr, "tiff"},          {"", "image/tiff", "tif"},
  };
  MemorySource s;
  s.put("patients", patient("p"));
  s.put("sessions", session("s", "p"));
  std::vector<std::string> ids;
  // One hundred photos take the counter across both changes of width: photo-09 to photo-10, and
  // photo-99 to photo-100. The six naming cases repeat in turn.
  for (std::size_t i = 0; i < 100; ++i) {
    auto p = photo(("id" + std::to_string(i)), "s", std::string(64, 'a'));
    const auto& c = cases[i % cases.size()];
    p["original_filename"] = c.name;
    p["mime_type"] = c.mime;
    s.put("photos", p);
    ids.push_back(("id" + std::to_string(i)));
  }
  s.put("clinical_cases", cas("k", ids));
  auto r = composer(s, demande_cas("k"));
  ASSERT_TRUE(r);
  std::size_t n = 0;
  for (const auto& l : r->lignes) {
    if (l.table != "photos") continue;
    // Numbers are padded to two digits, so only those below 10 get a leading zero.
    std::string want = (n + 1 < 100 ? (n + 1 < 10 ? "photo-0" : "photo-") : "photo-") + std::to_string(n + 1) + "." +
                       cases[n % cases.size()].expected;
    EXPECT_EQ(l.contenu["original_filename"], want);
    ++n;
  }
  // Without this count the loop would also succeed if no photo line were composed at all.
  EXPECT_EQ(n, 100u);
}

TEST(Filters, ExifAndIdLists) {
  Json exif{{"GPSLatitude", 1}, {"gpsInfo", 2}, {"Gps", 3}, {"Make", "C"}, {"Artist", "A"}, {"Software", "S"},
            {"ImageDescription", "d"}, {"Description", "x"}};
  // filtrer_exif edits its argument in place, so the first call works on a copy and the second on
  // the untouched original.
  Json kept = exif;
  filtrer_exif(kept, true);
  EXPECT_EQ(kept, (Json{{"Artist", "A"}, {"Software", "S"}, {"Make", "C"}, {"ImageDescription", "d"},
                        {"Description", "x"}}));
  // Keys starting with "gps" in any case go in both modes. Without identity Artist, Software and
  // Description go too, while Make and ImageDescription stay.
  filtrer_exif(exif, false);
  EXPECT_EQ(exif, (Json{{"Make", "C"}, {"ImageDescription", "d"}}));

  // A list may come as JSON text or as an array, and entries that are not strings are dropped:
  // ["a",3,"b"] gives a and b.
  Json text = R"(["a",3,"b"])";
  EXPECT_EQ(lire_ids(&text), (std::vector<std::string>{"a", "b"}));
  Json arr = Json::array({"a"});
  EXPECT_EQ(lire_ids(&arr), (std::vector<std::string>{"a"}));
  // Valid JSON that is not a list gives an empty result rather than an error, as do a number and a
  // null pointer.
  Json bare = R"("a")";
  EXPECT_TRUE(lire_ids(&bare).empty());
  Json num = 3;
  EXPECT_TRUE(lire_ids(&num).empty());
  EXPECT_TRUE(lire_ids(nullptr).empty());
  EXPECT_EQ(ecrire_ids({"a", "b"}), Json(R"(["a","b"])"));
  EXPECT_EQ(ecrire_ids({}), Json("[]"));
}

TEST(Composer, DerivedIdsLookLikeUuids) {
  std::string id = identifiant_derive("case", "photo", "x");
  ASSERT_EQ(id.size(), 36u);
  // In the UUID layout, with hyphens at 8, 13, 18 and 23, position 14 holds the version digit and
  // position 19 the variant, which is one of 8, 9, a or b.
  EXPECT_EQ(id[14], '8');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, identifiant_derive("case", "photo", "x"));
  // The case is part of the derivation, so the same photo sent in two cases gets two different
  // ids.
  EXPECT_NE(id, identifiant_derive("case2", "photo", "x"));
}

TEST(Avertissements, JsonForm) {
  Avertissement a{Avertissement::Type::RecadrageAncien, "p"};
  // Compared as text because the key order is part of the form: type comes before photo_id.
  EXPECT_EQ(to_json_text(avertissement_json(a)), R"({"type":"recadrage_ancien","photo_id":"p"})");
  // Reading is more lenient than writing: the keys may come in any order and the unknown key "x"
  // is ignored.
  auto back = avertissement_de(Json::parse(R"({"photo_id":"p","type":"recadrage_ancien","x":1})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  auto bad = avertissement_de(Json::parse(R"({"type":"autre","photo_id":"p"})"));
  ASSERT_FALSE(bad);
  // The refusal of an unknown type lists accepted ones, photo_absente among them.
  EXPECT_NE(bad.error().find("photo_absente"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::envoi
