// patient_list over a catalog of 6,000 patients made here: pages of 5,000
// hold the same rows and values as sqlite3 -json reading the same columns
// from the same file, pictures get their path and version, and the
// statement walks the name index; the answer's text, byte for byte, on a
// small catalog.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "patients/patients.h"
#include "patients/patients_fixture.h"

namespace ostrel::catalog::testing {
namespace {

using nlohmann::json;

class PatientList : public PatientsFixture {
 protected:
  // Inserts count patients in one transaction, so thousands of rows do not each cost a commit, and
  // the COMMIT lets another process read them. Row 0 is "Émile-0" with quotes in its first name,
  // an address, an open count of 3 and a deletion date; row 7 is plain "Nom7", "Zoé". The number
  // ends each family name, so no two are equal and ORDER BY nom, prenom leaves no ties that two
  // readers could settle differently.
  void make(int count) {
    exec(db(), "BEGIN");
    for (int i = 0; i < count; ++i) {
      const std::string id = "p" + std::to_string(i);
      add_patient(id, (i % 3 ? "Nom" : "Émile-") + std::to_string(i), i % 2 ? "Zoé" : "Jean \"JJ\"");
      // Pasted into the SQL as text, which holds only while the ids made here contain no quote;
      // names go through add_patient, which binds them.
      if (i % 9 == 0) exec(db(), "UPDATE patients SET email = 'x" + std::to_string(i) + "@cabinet.fr', open_count = 3 WHERE id = '" + id + "'");
      if (i % 31 == 0) exec(db(), "UPDATE patients SET deleted_at = datetime('now') WHERE id = '" + id + "'");
    }
    exec(db(), "COMMIT");
  }

  // The same rows through the sqlite3 program, keys named as the list's.
  json sqlite3_rows(int limit, int offset) {
    const auto out = root() / "rows.json";
    const std::string sql =
        "SELECT created_at AS createdAt, date_naissance AS dateNaissance, email, external_id AS externalId, "
        "external_system AS externalSystem, id, last_specialty_id AS lastSpecialtyId, nom, "
        "COALESCE(open_count, 0) AS openCount, prenom, profil_picture AS profilPicture, sync_status AS syncStatus, "
        "telephone, updated_at AS updatedAt FROM patients WHERE deleted_at IS NULL ORDER BY nom, prenom "
        "LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
    // The shell sees the SQL between double quotes and the paths between single quotes, so the SQL
    // must hold no double quote, dollar sign or backquote, and the paths no single quote. The
    // sqlite3 program has to be on the PATH.
    const std::string cmd = "sqlite3 -json '" + catalog().config().db_path.string() + "' \"" + sql + "\" > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // sqlite3 -json prints nothing at all for zero rows, and parsing an empty text would throw.
    return text.empty() ? json::array() : json::parse(text);
  }
};

TEST_F(PatientList, PagesOfFiveThousandHoldWhatSqliteReads) {
  make(6000);
  const std::string picture_id = "p7";
  exec(db(), "UPDATE patients SET profil_picture = 'face.jpg' WHERE id = '" + picture_id + "'");
  // The file must exist for the version to be a number; p7 is not a multiple of 31, so its row
  // stays in the list.
  const auto picture = catalog().config().profil_path(picture_id) / "face.jpg";
  std::filesystem::create_directories(picture.parent_path());
  std::ofstream(picture) << "jpg";

  std::size_t total = 0;
  // 5,806 rows are visible, so the first page is full with 5,000 and the second holds the
  // remaining 806.
  for (int offset : {0, 5000}) {
    SCOPED_TRACE(offset);
    json ours = ok("patient_list", {{"limit", 5000}, {"offset", offset}});
    json theirs = sqlite3_rows(5000, offset);
    ASSERT_EQ(ours.size(), theirs.size());
    total += ours.size();
    for (std::size_t i = 0; i < ours.size(); ++i) {
      json row = ours[i];
      // The 14 columns that sqlite3_rows selects plus profilPicturePath and profilVersion.
      ASSERT_EQ(row.size(), 16u);
      if (row["id"] == picture_id) {
        EXPECT_EQ(row["profilPicturePath"], picture.string());
        EXPECT_TRUE(row["profilVersion"].is_number_unsigned());
      } else {
        EXPECT_TRUE(row["profilPicturePath"].is_null());
        EXPECT_TRUE(row["profilVersion"].is_null());
      }
      // These two keys are worked out from the media folder and are not columns, so they must go
      // before the row can equal the one sqlite3 read.
      row.erase("profilPicturePath");
      row.erase("profilVersion");
      // ASSERT rather than EXPECT: one shifted row would make each later one differ too, and the
      // first index is the one that tells.
      ASSERT_EQ(row, theirs[i]) << i;
    }
  }
  // Multiples of 31 below 6,000 run from 0 to 5,983, which is 31 times 193, hence 194 with zero
  // counted.
  EXPECT_EQ(total, 6000u - 194u);  // every 31st is in the trash
}

// The answer's text itself, as the page receives it: rows in name order
// (the trash left out), keys in byte order, nulls written, texts escaped as
// the JSON library writes them, the picture's path and its file's time.
TEST_F(PatientList, TheAnswerIsExactlyThisText) {
  // Each row carries its own cases: p-a a quote, a backslash and a tab; p-b a picture name with no
  // file behind it; p-c control characters 1 and 31, a slash and no picture; p-d, once deleted,
  // would come first by name if the trash were listed.
  exec(db(), R"sql(INSERT INTO patients (id, nom, prenom, date_naissance, email, telephone, external_id,
      external_system, sync_status, created_at, updated_at, profil_picture, open_count, last_specialty_id) VALUES
    ('p-a', 'Dupont', 'Jean "JJ" \ x' || char(9) || 'y', '1980-01-02', 'jj@cabinet.fr', '01 02 03 04 05', 'E-7',
     'logos', 'synced', '2024-01-02 03:04:05', '2024-02-03 04:05:06', 'face.jpg', 2, 'ortho'),
    ('p-b', 'Martin', 'Zoé', NULL, NULL, NULL, NULL, 'manual', 'pending', '2024-01-01 00:00:00',
     '2024-01-01 00:00:00', 'gone.jpg', 0, NULL),
    ('p-c', 'Émile-Beauséjour-de-la-Fontaine', 'a' || char(1) || 'b' || char(31) || 'c/d', NULL, NULL, NULL, NULL,
     'manual', 'conflict', '2024-01-01 00:00:00', '2024-01-01 00:00:00', NULL, 7, NULL),
    ('p-d', 'Aaron', 'Trash', NULL, NULL, NULL, NULL, 'manual', 'pending', '2024-01-01 00:00:00',
     '2024-01-01 00:00:00', NULL, 0, NULL))sql");
  exec(db(), "UPDATE patients SET deleted_at = '2024-03-01 00:00:00' WHERE id = 'p-d'");
  const auto face = catalog().config().profil_path("p-a") / "face.jpg";
  write_bytes(face, "jpg");
  // Sets the file's time to a known second, since profilVersion is expected to be that time in
  // seconds since 1970.
  std::filesystem::last_write_time(face, std::filesystem::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  const std::string gone = (catalog().config().profil_path("p-b") / "gone.jpg").string();

  // The two picture paths are spliced in unescaped, so this text is right only while the temporary
  // folder's path needs no JSON escaping. "Émile" comes after "Martin" because its first UTF-8
  // byte is above the ASCII letters.
  const std::string expected =
      R"([{"createdAt":"2024-01-02 03:04:05","dateNaissance":"1980-01-02","email":"jj@cabinet.fr","externalId":"E-7",)"
      R"("externalSystem":"logos","id":"p-a","lastSpecialtyId":"ortho","nom":"Dupont","openCount":2,)"
      R"("prenom":"Jean \"JJ\" \\ x\ty","profilPicture":"face.jpg","profilPicturePath":")" + face.string() +
      R"(","profilVersion":1700000000,"syncStatus":"synced","telephone":"01 02 03 04 05",)"
      R"("updatedAt":"2024-02-03 04:05:06"},)"
      R"({"createdAt":"2024-01-01 00:00:00","dateNaissance":null,"email":null,"externalId":null,)"
      R"("externalSystem":"manual","id":"p-b","lastSpecialtyId":null,"nom":"Martin","openCount":0,"prenom":"Zoé",)"
      R"("profilPicture":"gone.jpg","profilPicturePath":")" + gone +
      R"(","profilVersion":null,"syncStatus":"pending","telephone":null,"updatedAt":"2024-01-01 00:00:00"},)"
      R"({"createdAt":"2024-01-01 00:00:00","dateNaissance":null,"email":null,"externalId":null,)"
      R"("externalSystem":"manual","id":"p-c","lastSpecialtyId":null,"nom":"Émile-Beauséjour-de-la-Fontaine",)"
      R"("openCount":7,"prenom":"a\u0001b\u001fc/d","profilPicture":null,"profilPicturePath":null,)"
      R"("profilVersion":null,"syncStatus":"conflict","telephone":null,"updatedAt":"2024-01-01 00:00:00"}])";
  auto answer = dispatcher_.call_now("patient_list", R"({"limit":5000,"offset":0})");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, expected);
  // The same text as the JSON library writes from the rows it reads back.
  EXPECT_EQ(json::parse(answer.body).dump(), answer.body);
  // Offset 2 skips p-a and p-b, so the single row is p-c, the element at index 2 of the full
  // answer.
  answer = dispatcher_.call_now("patient_list", R"({"limit":1,"offset":2})");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(json::parse(answer.body), json::array({json::parse(expected).at(2)}));
}

TEST_F(PatientList, TheStatementWalksTheNameIndex) {
  make(50);
  // The statement differs with and without a search, and both forms must keep the index.
  for (bool search : {false, true}) {
    // EXPLAIN QUERY PLAN only describes the plan and does not run the query, so the statement's
    // parameters can stay unbound.
    auto stmt = db().prepare("EXPLAIN QUERY PLAN " + patient_list_statement(search));
    ASSERT_TRUE(stmt.has_value());
    // Column 3 of each plan row is its readable detail. A failing step ends the loop like the last
    // row does; an empty plan then fails the index check below.
    std::string plan;
    while (stmt->step().value_or(false)) plan += stmt->row().get<std::string>(3).value_or("") + "\n";
    EXPECT_NE(plan.find("USING INDEX idx_patients_nom"), std::string::npos) << plan;
    // SQLite names a temporary B-tree when it has to sort; its absence shows that the index
    // already yields the rows in the order asked.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace ostrel::catalog::testing
