// Clinical cases with their photo lists.
#include "sessions/clinical_cases.h"
#include "sessions/sessions_fixture.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

// Runs the clinical case commands on photos p1 to p3 and compares their answers with the raw
// photo_ids column read by stored. The two can differ: the column may hold ids that match no
// photo, which the commands leave out of their answers. Tests follow such lists through creation,
// updates, trashing, erasure and damaged contents, using SQL to set up states the commands do not
// produce.
class ClinicalCases : public SessionsFixture {
 protected:
  void SetUp() override {
    add_patient("p1");
    add_session("s1", "p1");
    for (const char* p : {"p1", "p2", "p3"}) add_photo(p, "s1");
  }
  std::string create(const json& params) { return ok("clinical_case_create", {{"params", params}}).get<std::string>(); }
  // Returns the column's JSON text untouched, so comparisons also cover the order of the ids and
  // those the commands hide.
  std::string stored(const std::string& id) {
    return query_text(db(), "SELECT photo_ids FROM clinical_cases WHERE id = '" + id + "'");
  }
  json update(const json& params) { return ok("clinical_case_update", {{"params", params}}); }
};

TEST_F(ClinicalCases, CreateNormalisesAndValidates) {
  // Five entries shrink to two: " p1 " is trimmed, the empty and blank ones go, and the second p1
  // is a duplicate. First occurrences keep their order.
  auto id = create({{"title", "  Cas 1 "}, {"specialtyId", " ortho "}, {"photoIds", {" p1 ", "p2", "", "p1", "  "}}});
  EXPECT_TRUE(id.starts_with("case_"));
  // 5 characters for "case_" and 32 after it.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(stored(id), R"(["p1","p2"])");
  auto rec = ok("clinical_case_get", {{"caseId", id}});
  EXPECT_EQ(rec["title"], "Cas 1");
  EXPECT_EQ(rec["specialtyId"], "ortho");
  EXPECT_EQ(rec["photoIds"], json({"p1", "p2"}));

  struct Case {
    json params;
    std::string error;
  };
  // Inputs with two mistakes pin down the order of the checks: a blank title is reported before an
  // empty photo list, and an empty photo list before a blank specialty. A null specialty fails
  // earlier, while the arguments are decoded.
  for (const auto& c : std::vector<Case>{
           {{{"title", " "}, {"specialtyId", "o"}, {"photoIds", json::array()}},
            "Le titre du cas clinique ne peut pas être vide"},
           {{{"title", "t"}, {"specialtyId", "o"}, {"photoIds", {" ", ""}}},
            "Un cas clinique doit contenir au moins une photo"},
           {{{"title", "t"}, {"specialtyId", ""}, {"photoIds", json::array()}},
            "Un cas clinique doit contenir au moins une photo"},
           {{{"title", "t"}, {"specialtyId", " "}, {"photoIds", {"p1"}}}, "Une spécialité est requise"},
           {{{"title", "t"}, {"specialtyId", nullptr}, {"photoIds", {"p1"}}},
            "invalid args `params` for command `clinical_case_create`: invalid type: null, expected a string"},
       })
    EXPECT_EQ(err("clinical_case_create", {{"params", c.params}}), c.error) << c.params.dump();
  // Just the first case exists; none of the rejected calls left a row.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM clinical_cases"), 1);
  // The array form.
  create(json::array({"T", "ortho", {"p3"}}));
}

TEST_F(ClinicalCases, UnseenIdsAreKeptTombstonedOnesDropped) {
  auto id = create({{"title", "C"}, {"specialtyId", "ortho"}, {"photoIds", {"p1", "x", "p2"}}});
  // x names no photo: stored but neither shown nor counted.
  EXPECT_EQ(ok("clinical_case_get", {{"caseId", id}})["photoIds"], json({"p1", "p2"}));
  EXPECT_EQ(ok("clinical_case_list")[0]["photosCount"], 2);

  // The given ids come first in their new order, then the stored id that names no photo: p1, x, p2
  // becomes p2, p1, x. The caller never saw x in an answer, so leaving it out cannot mean removing
  // it.
  auto rec = update({{"caseId", id}, {"photoIds", {"p2", "p1"}}});
  EXPECT_EQ(stored(id), R"(["p2","p1","x"])");
  EXPECT_EQ(rec["photoIds"], json({"p2", "p1"}));

  // Leaving out a present photo removes it; x stays.
  update({{"caseId", id}, {"photoIds", {"p2"}}});
  EXPECT_EQ(stored(id), R"(["p2","x"])");

  // Once x is tombstoned, the next update that leaves it out drops it.
  exec(db(), "INSERT INTO sync_tombstones (table_name, record_id) VALUES ('photos', 'x')");
  update({{"caseId", id}, {"photoIds", {"p2"}}});
  EXPECT_EQ(stored(id), R"(["p2"])");
}

TEST_F(ClinicalCases, TrashedAndErasedPhotos) {
  auto id = create({{"title", "C"}, {"specialtyId", "ortho"}, {"photoIds", {"p1", "p2"}}});
  // The trash only sets deleted_at; the row remains and the case still shows p1.
  exec(db(), "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'p1'");
  EXPECT_EQ(ok("clinical_case_get", {{"caseId", id}})["photoIds"], json({"p1", "p2"}));
  exec(db(), "DELETE FROM photos WHERE id = 'p1'");  // the trigger writes the tombstone
  EXPECT_EQ(ok("clinical_case_get", {{"caseId", id}})["photoIds"], json({"p2"}));
  EXPECT_EQ(ok("clinical_case_list")[0]["photosCount"], 1);
  // p1 has no row now, just like an unseen id, but its tombstone marks it as erased, so this
  // update drops it instead of carrying it over.
  update({{"caseId", id}, {"photoIds", {"p2", "p3"}}});
  EXPECT_EQ(stored(id), R"(["p2","p3"])");
}

TEST_F(ClinicalCases, UpdateKeepsWhatIsNotGivenAndWritesOnlyChanges) {
  auto id = create({{"title", "C"}, {"specialtyId", "ortho"}, {"photoIds", {"p1", "x"}}});
  // An old fixed time reveals whether a later call writes the row, with no need to wait for the
  // clock to move.
  exec(db(), "UPDATE clinical_cases SET updated_at = '2000-01-01 00:00:00'");
  // " C " trims to the stored title and a null specialty means "not given", so nothing changes and
  // updated_at must stay.
  auto same = update({{"caseId", id}, {"title", " C "}, {"specialtyId", nullptr}});
  EXPECT_EQ(same["updatedAt"], "2000-01-01 00:00:00");
  update({{"caseId", id}, {"title", "D"}});
  EXPECT_EQ(stored(id), R"(["p1","x"])");
  EXPECT_NE(query_text(db(), "SELECT updated_at FROM clinical_cases"), "2000-01-01 00:00:00");

  // Blank is an error where null is not: null keeps the stored specialty, blank would erase it.
  EXPECT_EQ(err("clinical_case_update", {{"params", {{"caseId", id}, {"specialtyId", " "}}}}),
            "Une spécialité est requise");
  EXPECT_EQ(err("clinical_case_update", {{"params", {{"caseId", id}, {"title", ""}}}}),
            "Le titre du cas clinique ne peut pas être vide");
  // The specialty error wins over the empty photo list here, the reverse of creation.
  EXPECT_EQ(err("clinical_case_update", {{"params", {{"caseId", id}, {"photoIds", json::array()}, {"specialtyId", ""}}}}),
            "Une spécialité est requise");
  EXPECT_EQ(err("clinical_case_update", {{"params", {{"caseId", "nobody"}}}}), "Ce cas clinique n'existe plus");
  EXPECT_EQ(err("clinical_case_get", {{"caseId", "nobody"}}), "Cas clinique non trouvé: Query returned no rows");
  // Deleting an unknown case succeeds quietly, while getting or updating one is an error.
  EXPECT_TRUE(ok("clinical_case_delete", {{"caseId", "nobody"}}).is_null());

  // A stored NULL specialty stays when none is given.
  exec(db(), "UPDATE clinical_cases SET specialty_id = NULL");
  EXPECT_EQ(update({{"caseId", id}, {"title", "E"}})["specialtyId"], nullptr);
}

TEST_F(ClinicalCases, UnreadableStoredListsReadAsEmpty) {
  auto id = create({{"title", "C"}, {"specialtyId", "ortho"}, {"photoIds", {"p1"}}});
  // Broken text and an object in place of an array read as no photos; the array keeps its text
  // elements, so [1, "p1", null] reads as p1. The array must stay last, because the update after
  // the loop works on the value it leaves behind.
  for (const char* bad : {"not json", R"({"a":"p1"})", R"([1, "p1", null])"}) {
    exec(db(), std::string("UPDATE clinical_cases SET photo_ids = '") + bad + "'");
    auto rec = ok("clinical_case_get", {{"caseId", id}});
    if (std::string_view(bad).starts_with("[")) {
      EXPECT_EQ(rec["photoIds"], json({"p1"}));
    } else {
      EXPECT_EQ(rec["photoIds"], json::array()) << bad;
      EXPECT_EQ(ok("clinical_case_list")[0]["photosCount"], 0) << bad;
    }
  }
  // A write that takes the stored list over drops the elements that are not text.
  update({{"caseId", id}, {"title", "New"}});
  // A title change alone rewrites the list in its cleaned form.
  EXPECT_EQ(stored(id), R"(["p1"])");
}

TEST_F(ClinicalCases, ListFiltersAndDelete) {
  auto a = create({{"title", "A"}, {"specialtyId", "ortho"}, {"photoIds", {"p1"}}});
  auto b = create({{"title", "B"}, {"specialtyId", "endo"}, {"photoIds", {"p1"}}});
  // Back-dating A fixes the order: the list runs from newest to oldest, so B comes first even if
  // both were created at the same moment.
  exec(db(), "UPDATE clinical_cases SET created_at = '2024-01-01 00:00:00' WHERE id = '" + a + "'");
  auto all = ok("clinical_case_list", {{"specialtyId", nullptr}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], b);
  std::vector<std::string> keys;
  for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
  // List entries carry a photo count in place of the ids themselves.
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "id", "photosCount", "specialtyId", "title", "updatedAt"}));
  EXPECT_EQ(ok("clinical_case_list", {{"specialtyId", "ortho"}}).size(), 1u);
  // The last argument is a JSON array of case ids. An empty array selects nothing, unlike nullopt
  // in the specialty argument, which applies no filter.
  EXPECT_EQ(query_clinical_cases(db(), std::nullopt, std::string("[]"))->size(), 0u);
  EXPECT_EQ(query_clinical_cases(db(), std::nullopt, json({a}).dump())->size(), 1u);
  // Deleting a case leaves a tombstone for it and does not touch its photos.
  ok("clinical_case_delete", {{"caseId", a}});
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'clinical_cases'"), 1);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM photos"), 3);
}

TEST_F(ClinicalCases, Normalisation) {
  EXPECT_EQ(clinical_cases::normalize_photo_ids({" p1 ", "p2", "", "p1", "  "}),
            (std::vector<std::string>{"p1", "p2"}));
  // Compact output without spaces, the same form the tests expect when comparing the stored column
  // as text.
  EXPECT_EQ(clinical_cases::to_json({"a", "b"}), R"(["a","b"])");
}

}  // namespace
}  // namespace ostrel::catalog::testing
