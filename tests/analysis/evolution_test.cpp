// evolution_get_patient_data on a real catalog.
#include <gtest/gtest.h>

#include "analysis_support.h"

namespace ostrel::analysis {
namespace {

using namespace testing;
using nlohmann::json;

// Runs the command against the fixture's catalog. The answer is kept in two forms because a parsed
// json object sorts its keys: values are compared on the parsed form, while key order can only be
// checked on the raw text in body_.
class Evolution : public CatalogFixture {
 protected:
  // A failed command is recorded without ending the test, and each call overwrites body_, so read
  // it before asking for another patient.
  json ok(const std::string& patient) {
    auto a = call("evolution_get_patient_data", json{{"patientId", patient}});
    EXPECT_TRUE(a.ok) << a.error;
    body_ = a.body;
    return a.value;
  }
  std::string body_;
};

TEST_F(Evolution, UnknownPatientGivesThreeEmptyLists) {
  auto v = ok("personne");
  // An id with no patient row is a normal answer, not an error: the three keys are present with
  // empty arrays, never null or left out.
  EXPECT_EQ(v, (json{{"labelGroups", json::array()}, {"photos", json::array()}, {"sessions", json::array()}}));
  EXPECT_EQ(keys_in_order(body_), (std::vector<std::string>{"labelGroups", "photos", "sessions"}));
}

TEST_F(Evolution, SessionsPhotosAndLabelsWithoutTheTrash) {
  const std::string root_text = root().string();
  // Foreign keys are off during the inserts because photo c names the label 'missing', which has
  // no row. Session s2 goes in before s1, so insertion order cannot pass for date order. Session
  // sx belongs to another patient and sdel has a deletion date; neither may leave a trace in the
  // answer.
  exec(R"(
    PRAGMA foreign_keys = OFF;
    INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'Durand', 'Léa'), ('autre', 'Martin', 'Paul');
    INSERT INTO sessions (id, patient_id, title, notes, captured_at, status, treatment_type, treatment_phase)
      VALUES ('s2', 'pat', 'Contrôle', NULL, '2024-03-01 09:00:00', 'completed', 'ortho', 'final'),
             ('s1', 'pat', 'Bilan', 'début', '2024-01-01 09:00:00', 'draft', NULL, NULL),
             ('sx', 'autre', 'Autre', NULL, '2024-02-01 09:00:00', 'draft', NULL, NULL);
    INSERT INTO sessions (id, patient_id, title, captured_at, deleted_at)
      VALUES ('sdel', 'pat', 'Supprimée', '2024-02-01 09:00:00', '2024-04-01 10:00:00');
    INSERT INTO custom_labels (id, label_text) VALUES ('l1', 'Sourire'), ('l2', 'Profil');
    INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, original_filename, width, height,
                        captured_at_exif, rating, color_label, label_id)
      VALUES ('a', 's1', 'pat/s1/raw/a.nef', NULL, '', 'a.nef', 6000, 4000, '2024-01-01 09:05:00', 3, 'red', 'l1'),
             ('b', 's1', NULL, NULL, NULL, 'b.jpg', NULL, NULL, NULL, 0, NULL, 'l1'),
             ('c', 's2', '/abs/c.jpg', 'C:\proxy\c.jpg', '\\srv\c.jpg', 'c.jpg', 10, 20, '2024-03-02 10:00:00', 5, NULL, 'missing'),
             ('d', 's2', NULL, NULL, 'pat/s2/thumbs/d.jpg', 'd.jpg', NULL, NULL, '2024-03-03 10:00:00', 1, NULL, 'l2'),
             ('x', 'sdel', 'pat/sdel/x.jpg', NULL, NULL, 'x.jpg', NULL, NULL, '2024-02-01 09:10:00', 0, NULL, 'l2'),
             ('y', 'sdel', 'pat/sdel/y.jpg', NULL, NULL, 'y.jpg', NULL, NULL, '2024-02-01 09:11:00', 0, NULL, 'l2'),
             ('z', 'sx', 'z.jpg', NULL, NULL, 'z.jpg', NULL, NULL, NULL, 0, NULL, 'l1');
    PRAGMA foreign_keys = ON;
  )");
  auto v = ok("pat");
  ASSERT_EQ(v["sessions"].size(), 2u);
  // Comparing the whole object also catches an extra or absent key: NULL columns must come back as
  // null, not disappear.
  EXPECT_EQ(v["sessions"][0], (json{{"id", "s1"},
                                    {"patientId", "pat"},
                                    {"title", "Bilan"},
                                    {"notes", "début"},
                                    {"capturedAt", "2024-01-01 09:00:00"},
                                    {"status", "draft"},
                                    {"treatmentType", nullptr},
                                    {"treatmentPhase", nullptr}}));
  EXPECT_EQ(v["sessions"][1]["id"], "s2");

  // Photos in capture order; the deleted session's photos are left out.
  std::vector<std::string> ids;
  for (const auto& p : v["photos"]) ids.push_back(p["id"]);
  // Photo b has no EXIF date and takes its session's 09:00:00, which puts it before a at 09:05:00;
  // c and d follow on 2 and 3 March. Photos x and y, dated February, would land between a and c if
  // the deleted session leaked through.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
  const auto& b = v["photos"][0];
  EXPECT_EQ(b["capturedAt"], "2024-01-01 09:00:00");  // the session's
  EXPECT_EQ(b["capturedAtExif"], nullptr);
  // Pending means that none of the three paths is usable. Photo a has only a raw file and d only a
  // thumbnail, and each is enough to clear the flag.
  EXPECT_EQ(b["mediaPending"], true);
  EXPECT_EQ(b["labelText"], "Sourire");
  const auto& a = v["photos"][1];
  // A relative stored path is joined to the catalog root.
  EXPECT_EQ(a["rawPath"], root_text + "/pat/s1/raw/a.nef");
  EXPECT_EQ(a["thumbPath"], nullptr);  // empty stored path
  EXPECT_EQ(a["mediaPending"], false);
  EXPECT_EQ(a["width"], 6000);
  EXPECT_EQ(a["colorLabel"], "red");
  const auto& c = v["photos"][2];
  EXPECT_EQ(c["rawPath"], "/abs/c.jpg");
  // Absolute paths pass through untouched in all three forms: leading slash, drive letter and
  // double backslash. The SQL sits in a raw string, so its backslashes are single there and
  // doubled only here.
  EXPECT_EQ(c["proxyPath"], "C:\\proxy\\c.jpg");
  EXPECT_EQ(c["thumbPath"], "\\\\srv\\c.jpg");
  // A dangling label keeps its id on the photo but has no text, and it forms no group below.
  EXPECT_EQ(c["labelId"], "missing");
  EXPECT_EQ(c["labelText"], nullptr);
  EXPECT_EQ(v["photos"][3]["mediaPending"], false);  // only a thumbnail
  EXPECT_EQ(keys_in_order(nlohmann::ordered_json::parse(body_)["photos"][0].dump()).front(), "capturedAt");

  // Labels: Sourire twice (a, b); Profil once (d): the two photos of the deleted session do not count.
  ASSERT_EQ(v["labelGroups"].size(), 2u);
  // The dates span the effective capture times: the first is b's session date, the last is a's
  // EXIF date. Photo z also carries l1 but belongs to the other patient, and would make the count
  // 3.
  EXPECT_EQ(v["labelGroups"][0], (json{{"id", "l1"},
                                       {"text", "Sourire"},
                                       {"count", 2},
                                       {"firstDate", "2024-01-01 09:00:00"},
                                       {"lastDate", "2024-01-01 09:05:00"}}));
  EXPECT_EQ(v["labelGroups"][1]["count"], 1);
}

// One photo row with a NULL rating makes the whole call fail; the row is neither skipped nor given
// a default.
TEST_F(Evolution, RequiredNullFailsTheWholeCommand) {
  exec("INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'Durand', 'Léa');"
       "INSERT INTO sessions (id, patient_id, captured_at) VALUES ('s1', 'pat', '2024-01-01 09:00:00');"
       "INSERT INTO photos (id, session_id, rating) VALUES ('p', 's1', NULL);");
  auto a = call("evolution_get_patient_data", json{{"patientId", "pat"}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error.empty());
  { (*state_->catalog.lock())->reset(); }
  EXPECT_EQ(call("evolution_get_patient_data", json{{"patientId", "pat"}}).error, "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::analysis
