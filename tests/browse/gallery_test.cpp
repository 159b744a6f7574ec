// The gallery search, its parameters and records, the filter statistics and
// the saved searches.
#include <array>
#include <fstream>
#include <functional>
#include <random>

#include "browse/filter_counts.h"
#include "browse/gallery.h"
#include "browse/hashtags.h"
#include "browse/labels.h"
#include "browse/photos.h"
#include "browse_fixture.h"
#include "patients/photo_moves.h"
#include "patients/trash.h"
#include "sessions/sessions.h"
#include "sync/sync.h"

namespace ostrel::browse::testing {
namespace {

using nlohmann::json;

// Runs the gallery's search, filter statistics and saved searches against a catalog filled through
// SQL, mostly as named commands and in places by direct calls that pass a reader or a slice count.
// A test first fills the catalog: seed() gives a handful of photos whose results can be worked out
// by hand, generate() gives thousands. Search tests compare ids in page order through ids().
// Statistics tests compare the answer with grouped(), which recounts by plain SQL on the same
// database, so the expected figures follow whatever a test has just written.
class Gallery : public BrowseFixture {
 protected:
  // Two patients (one a demo), a board session, a trashed patient, and
  // photos with distinct flags.
  void seed() {
    add_patient("dupont", "Dupont", "Jean");
    add_patient("martin", "Martin", "Zoé", true);
    add_patient("gone", "Gone", "Old");
    exec("UPDATE patients SET deleted_at = datetime('now') WHERE id = 'gone'");
    add_session("s1", "dupont", "Contrôle", "ortho", "[\"c1\",\"c2\"]");
    add_session("s2", "martin", std::nullopt, "paro", "[\"c1\"]");
    add_session("board", "dupont", "Planches patient");
    add_session("s3", "gone");
    struct P {
      std::string id, session, created, file;
      std::optional<std::string> exif;
      int rating;
      std::string pick, color;
    } photos[] = {
        {"a", "s1", "2024-03-01 08:00:00", "IMG_1.jpg", std::nullopt, 5, "pick", "red"},
        {"b", "s1", "2024-03-01 18:30:00", "IMG_2.jpg", "2024-02-28 12:00:00", 3, "pending", "none"},
        {"c", "s1", "2024-03-02 09:00:00", "face.jpg", std::nullopt, 0, "reject", "blue"},
        {"d", "s2", "2024-03-03 10:00:00", "zoe.jpg", std::nullopt, 4, "pick", "red"},
        {"e", "s2", "2024-03-04 10:00:00", "zoe2.jpg", std::nullopt, 0, "pending", "none"},
        {"x", "board", "2024-03-05 10:00:00", "board.jpg", std::nullopt, 5, "pick", "red"},
        {"y", "s3", "2024-03-05 10:00:00", "old.jpg", std::nullopt, 5, "pick", "red"},
    };
    // Photos x and y carry the same rating, pick and colour as a, so a filter that forgot to leave
    // out boards or trashed patients would return them beside a.
    for (const auto& p : photos) {
      auto r = db().execute(
          "INSERT INTO photos (id, session_id, created_at, original_filename, captured_at_exif, rating, pick_status, "
          "color_label) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          p.id, p.session, p.created, p.file, p.exif, p.rating, p.pick, p.color);
      // A failed ASSERT returns from seed() alone, not from the test that called it, so the test
      // goes on with a half-filled catalog and later failures may only be a consequence of this
      // one.
      ASSERT_TRUE(r) << r.error();
    }
    // The struct above holds plain int and std::string flags and cannot carry NULL, so e's flags
    // are cleared afterwards. Photo e then shows that NULL is read as rating 0, "pending" and
    // "none".
    exec("UPDATE photos SET rating = NULL, pick_status = NULL, color_label = NULL WHERE id = 'e'");
    // Photo a carries both hashtags while b and d carry one each. That difference tells a filter
    // asking for all the hashtags from one asking for any of them.
    exec("INSERT INTO hashtags (id, label) VALUES ('hA', 'a'), ('hB', 'b');"
         "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('a', 'hA'), ('a', 'hB'), ('b', 'hA'), ('d', 'hB')");
    exec("UPDATE photos SET label_id = 'lbl_portrait_face' WHERE id IN ('a', 'd')");
    // The tag row is copied from the catalog's own tags table. If no tag had the code arch.upper,
    // this would insert nothing and raise no error, and the tagCodes case would come back empty.
    exec("INSERT INTO photo_tags (id, photo_id, tag_id) SELECT 't1', 'c', id FROM tags WHERE code = 'arch.upper'");
  }
  // Keeps the order in which the search returned the photos, so comparing with a list of ids
  // checks the sort as well as the filter.
  std::vector<std::string> ids(const json& params) {
    auto result = ok("gallery_search", {{"params", params}});
    std::vector<std::string> out;
    for (const auto& p : result["photos"]) out.push_back(p["id"]);
    return out;
  }
  // A generated catalog with every filter dimension and its edge cases
  // (NULL flags, trashed rows, board sessions, demo patients, repeated,
  // non-text and malformed class lists, sessions without a specialty).
  void generate() {
    // A fixed seed lets a failure be repeated. Each pick() advances the generator, so adding or
    // removing one draw changes the rows made after it, and with them the photos behind ids such
    // as ph90 that later tests name.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    exec("INSERT INTO hashtags (id, label) VALUES ('h0', 'a'), ('h1', 'b'), ('h2', 'c'), ('h3', 'd');"
         "INSERT INTO custom_labels (id, label_text) VALUES ('lx', 'Étiquette x'), ('ly', 'Étiquette y')");
    // Patients 0, 7, 14, 21, 28 and 35 become demo ones. The statistics test relies on pat7 being
    // a demo patient, and on pat3, put in the trash just below, giving no photos.
    for (int i = 0; i < 40; ++i) add_patient("pat" + std::to_string(i), "Nom", "Prénom", i % 7 == 0);
    exec("UPDATE patients SET deleted_at = datetime('now') WHERE id IN ('pat3', 'pat11')");
    // The missing title stands twice in the list to be drawn more often. Both board titles are
    // there too, so that some sessions must be left out of the statistics.
    const std::array<std::optional<std::string>, 7> titles = {std::nullopt, "Contrôle", "", "Planches patient",
                                                              "Planches exportées", "Bilan", std::nullopt};
    const std::array<std::optional<std::string>, 4> specialties = {std::nullopt, "ortho", "paro", "endo"};
    // Each entry tries one reading of class_ids: a repeated class counts a photo once, the number
    // 3 is skipped, text that is not JSON counts as an empty list, and the object still yields c1,
    // because json_each walks an object's values as it does an array's.
    const std::array<std::optional<std::string>, 7> class_lists = {
        std::nullopt, "[\"c1\"]", "[\"c1\",\"c2\"]", "[\"c2\",\"c2\",3]", "pas du json", "[]", "{\"a\":\"c1\"}"};
    for (int i = 0; i < 300; ++i)
      add_session("ses" + std::to_string(i), "pat" + std::to_string(pick(40)), titles[pick(titles.size())],
                  specialties[pick(specialties.size())], class_lists[pick(class_lists.size())]);
    exec("UPDATE sessions SET deleted_at = datetime('now') WHERE rowid % 17 = 0");
    const std::array<const char*, 5> picks = {"pending", "pick", "reject", "pick", "pending"};
    const std::array<const char*, 5> colors = {"none", "red", "green", "blue", "purple"};
    {
      // One transaction around the 7000 inserts spares SQLite a commit for each row, which would
      // make the test far slower.
      db().execute_batch("BEGIN").value();
      auto stmt = db().prepare(
                        "INSERT INTO photos (id, session_id, created_at, rating, pick_status, color_label, label_id, "
                        "deleted_at) VALUES (?1, ?2, '2024-01-01 10:00:00', ?3, ?4, ?5, ?6, ?7)")
                      .value();
      for (int i = 0; i < 4000; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before bind_all. On the first turn it does nothing.
        stmt.reset();
        // pick(8) is 0 about once in eight draws and then the rating is NULL; otherwise it is 0 to
        // 5. NULL and 0 therefore both occur and have to end up in the same count.
        std::optional<int> rating = pick(8) ? std::optional(pick(6)) : std::nullopt;
        std::optional<std::string> pick_status = pick(6) ? std::optional(std::string(picks[pick(5)])) : std::nullopt;
        std::optional<std::string> color = pick(6) ? std::optional(std::string(colors[pick(5)])) : std::nullopt;
        std::optional<std::string> label;
        // Draws 3, 4 and 5 match no branch, so about half the photos have no label and must be
        // missing from byLabel.
        if (int l = pick(6); l == 0) label = "lx";
        else if (l == 1) label = "ly";
        else if (l == 2) label = "lbl_portrait_face";
        // Here the zero draw is the one that sets a value: about one photo in twenty goes to the
        // trash.
        std::optional<std::string> deleted = pick(20) ? std::nullopt : std::optional<std::string>("2024-02-01");
        ASSERT_TRUE(stmt.bind_all("ph" + std::to_string(i), "ses" + std::to_string(pick(300)), rating, pick_status,
                                  color, label, deleted));
        ASSERT_TRUE(stmt.execute());
      }
      // The same photo and hashtag can be drawn twice in 3000 turns. OR IGNORE drops the repeat,
      // where a plain INSERT would fail on the duplicate and stop the test.
      auto tag = db().prepare("INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) VALUES (?1, ?2)").value();
      for (int i = 0; i < 3000; ++i) {
        tag.reset();
        ASSERT_TRUE(tag.bind_all("ph" + std::to_string(pick(4000)), "h" + std::to_string(pick(4))));
        ASSERT_TRUE(tag.execute());
      }
      db().execute_batch("COMMIT").value();
    }
    // An id that is not text sorts apart (numbers before texts).
    exec("INSERT INTO photos (id, session_id, created_at, rating) VALUES (5, 'ses4', '2024-01-01', 3);"
         "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (5, 'h1')");
  }
  // The eight statements, as the statistics are defined.
  json grouped(const std::optional<std::string>& patient, bool exclude_demo) {
    // COALESCE on the title matters: in SQL, NULL NOT IN (...) is NULL and not true, so without it
    // the photos of untitled sessions would drop out of each count.
    std::string where =
        " WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND COALESCE(s.title, '') "
        "NOT IN ('Planches patient', 'Planches exportées')";
    // This is the one placeholder in the shared condition, so it is parameter 1 in each statement
    // below, wherever the condition is placed. An empty patient id is still a filter, and matches
    // nobody.
    if (patient) where += " AND s.patient_id = ?";
    if (exclude_demo) where += " AND COALESCE(pat.is_demo, 0) = 0";
    const std::string from =
        "FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON s.patient_id = pat.id";
    // Runs one grouped statement and turns its rows into an object of key to count. A statement
    // that finds no group gives an empty object, not null.
    auto rows = [&](const std::string& sql) {
      json out = json::object();
      auto stmt = db().prepare(sql).value();
      if (patient) {
        // EXPECT is used because the lambda returns a value; ASSERT expands to a bare return and
        // would not compile here.
        EXPECT_TRUE(stmt.bind(1, *patient));
      }
      while (stmt.step().value()) {
        const auto row = stmt.row();
        // JSON object keys are text, so an integer group such as rating 3 becomes the key "3". The
        // other groups are already text.
        std::string key = row.type(0) == catalog::ColumnType::Integer ? std::to_string(row.get<std::int64_t>(0).value())
                                                                      : row.get<std::string>(0).value();
        out[key] = row.get<std::int32_t>(1).value();
      }
      return out;
    };
    auto total = db().prepare("SELECT COUNT(*) " + from + where).value();
    if (patient) {
      EXPECT_TRUE(total.bind(1, *patient));
    }
    EXPECT_TRUE(total.step().value());
    json expected = json::object();
    expected["totalPhotos"] = total.row().get<std::int32_t>(0).value();
    expected["byPickStatus"] = rows("SELECT COALESCE(p.pick_status, 'pending'), COUNT(*) " + from + where +
                                    " GROUP BY COALESCE(p.pick_status, 'pending')");
    expected["byColorLabel"] = rows("SELECT COALESCE(p.color_label, 'none'), COUNT(*) " + from + where +
                                    " GROUP BY COALESCE(p.color_label, 'none')");
    expected["byRating"] =
        rows("SELECT COALESCE(p.rating, 0), COUNT(*) " + from + where + " GROUP BY COALESCE(p.rating, 0)");
    // Grouping is by the label's text and not its id, so two labels with the same text would share
    // one count, and renaming a label changes the key.
    expected["byLabel"] = rows("SELECT cl.label_text, COUNT(*) " + from +
                               " LEFT JOIN custom_labels cl ON p.label_id = cl.id" + where +
                               " AND p.label_id IS NOT NULL GROUP BY cl.label_text");
    // The join repeats a photo once for each of its hashtags. Grouped by hashtag, a photo with h0
    // and h1 adds one to both, so these counts can add up to more than totalPhotos.
    expected["byHashtag"] = rows("SELECT ph.hashtag_id, COUNT(DISTINCT p.id) " + from +
                                 " INNER JOIN photo_hashtags ph ON ph.photo_id = p.id" + where +
                                 " GROUP BY ph.hashtag_id");
    expected["bySpecialty"] = rows("SELECT s.specialty_id, COUNT(DISTINCT p.id) " + from + where +
                                   " AND s.specialty_id IS NOT NULL GROUP BY s.specialty_id");
    // json_each raises an error on malformed JSON, which would end the whole statement, so a list
    // that is not valid is replaced by an empty array first. DISTINCT is what keeps ["c2","c2",3]
    // from counting its photos twice under c2; the type test drops the 3.
    expected["byClass"] = rows("SELECT jc.value, COUNT(DISTINCT p.id) " + from +
                               " JOIN json_each((CASE WHEN json_valid(s.class_ids) THEN s.class_ids ELSE '[]' END)) jc" +
                               where + " AND s.class_ids IS NOT NULL AND jc.type = 'text' GROUP BY jc.value");
    return expected;
  }
  using Ids = std::vector<std::string>;
};

// Each case is one request and the exact page expected, order included. By default the newest come
// first, by capture date when there is one: b was added on the evening of 1 March but captured on
// 28 February, so it comes after a. Unknown sort words, "ASC" and "Patient" among them, fall back
// to that default instead of failing.
TEST_F(Gallery, FiltersCombine) {
  seed();
  // The date range and the capture day look at different dates. With dateTo at noon on 1 March, b
  // is left out because it was created at 18:30, though its capture date is earlier; capturedDay
  // finds it by that capture date. List filters differ as well: hashtagIds and classIds want all
  // their entries, tagCodes is content with one, and a blank class id is ignored.
  struct Case {
    json params;
    Ids expected;
  } cases[] = {
      {json::object(), {"e", "d", "c", "a", "b"}},
      {{{"sortOrder", "asc"}}, {"b", "a", "c", "d", "e"}},
      {{{"sortOrder", "ASC"}}, {"e", "d", "c", "a", "b"}},
      {{{"sortBy", "rating"}, {"sortOrder", "asc"}}, {"c", "e", "b", "d", "a"}},
      {{{"sortBy", "patient"}, {"sortOrder", "asc"}}, {"a", "b", "c", "d", "e"}},
      {{{"sortBy", "Patient"}}, {"e", "d", "c", "a", "b"}},
      {{{"searchText", "  dupont "}}, {"c", "a", "b"}},
      {{{"searchText", "   "}}, {"e", "d", "c", "a", "b"}},
      {{{"searchText", "Dupont Jean"}}, {}},
      {{{"searchText", "IMG_"}}, {"a", "b"}},
      {{{"patientIds", {"martin"}}}, {"e", "d"}},
      {{{"patientIds", json::array()}}, {"e", "d", "c", "a", "b"}},
      {{{"dateFrom", "2024-03-02"}}, {"e", "d", "c"}},
      {{{"dateTo", "2024-03-01"}}, {"a", "b"}},  // the whole day, evening included
      {{{"dateTo", "2024-03-01 12:00:00"}}, {"a"}},
      {{{"capturedDay", " 2024-02-28 "}}, {"b"}},
      {{{"pickStatus", {"pending"}}}, {"e", "b"}},
      {{{"ratings", {0}}}, {"e", "c"}},
      {{{"ratings", {5}}, {"minRating", 0}}, {"a"}},
      {{{"minRating", 3}, {"maxRating", 4}}, {"d", "b"}},
      {{{"colorLabels", {"none"}}}, {"e", "b"}},
      {{{"labelIds", {"lbl_portrait_face"}}}, {"d", "a"}},
      {{{"hashtagIds", {"hA", "hB"}}}, {"a"}},
      {{{"hashtagIds", {"hA", "hA"}}}, {}},
      {{{"hashtagIds", {"hB"}}}, {"d", "a"}},
      {{{"tagCodes", {"arch.upper", "arch.lower"}}}, {"c"}},
      {{{"specialtyIds", {"paro"}}}, {"e", "d"}},
      {{{"classIds", {"c1", " ", "c2"}}}, {"c", "a", "b"}},
      {{{"classIds", {"c1"}}}, {"e", "d", "c", "a", "b"}},
      {{{"photoIds", {"a", "x", "y"}}}, {"a"}},
      {{{"excludeDemo", true}}, {"c", "a", "b"}},
      {{{"excludeDemo", false}, {"ratings", {4, 5}}, {"colorLabels", {"red"}}}, {"d", "a"}},
  };
  // The parameters are printed with a failure because the cases share this one line, which alone
  // would not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(ids(c.params), c.expected) << c.params.dump();
}

// totalCount is the number of matches before paging, 5 here whatever the limit. hasMore compares
// offset plus returned photos with it: offset 4 with 1 photo reaches 5, so nothing is left, while
// limit 0 returns none and still says there is more.
TEST_F(Gallery, PagingAndCounts) {
  seed();
  // A negative LIMIT means no limit at all to SQLite, so -1 must not reach it unchanged; the
  // expected answer is the one for limit 0.
  struct Case {
    json params;
    std::size_t returned;
    int total;
    bool more;
  } cases[] = {
      {{{"limit", 2}}, 2, 5, true},
      {{{"limit", 2}, {"offset", 4}}, 1, 5, false},
      {{{"limit", 0}}, 0, 5, true},
      {{{"limit", -1}}, 0, 5, true},  // never every row
      {{{"limit", 800}}, 5, 5, false},
      {{{"offset", 10}}, 0, 5, false},
  };
  for (const auto& c : cases) {
    auto r = ok("gallery_search", {{"params", c.params}});
    EXPECT_EQ(r["photos"].size(), c.returned) << c.params.dump();
    EXPECT_EQ(r["totalCount"], c.total) << c.params.dump();
    EXPECT_EQ(r["hasMore"], c.more) << c.params.dump();
  }
}

// A narrowing filter counts and pages in one pass of its own; a filter
// that keeps every photo must give the pages of no filter at all, in every
// order, with ties on the sort key broken by id.
TEST_F(Gallery, NarrowedPagesFollowTheSameOrder) {
  // Two patients share a surname and have first names that differ by an accent, and a third starts
  // with an accented capital. Sorting by patient thus meets near-equal and non-ASCII names, where
  // two ways of building a page could disagree.
  add_patient("p1", "Dupont", "Élise");
  add_patient("p2", "Dupont", "Elise");
  add_patient("p3", "Ångström", "Zoé");
  add_session("s1", "p1");
  add_session("s2", "p2");
  add_session("s3", "p3");
  for (int i = 0; i < 40; ++i) {
    // As 7 and 40 have no common factor, i * 7 % 40 gives each number from 0 to 39 once, in the
    // order 0, 7, 14, 21, 28, 35, 2 and so on. Insertion order differs from id order, so ties left
    // in insertion order would show up as a wrong page.
    auto r = db().execute(
        "INSERT INTO photos (id, session_id, created_at, captured_at_exif, rating, original_filename) VALUES (?, ?, "
        "?, ?, ?, ?)",
        "ph" + std::to_string(i * 7 % 40), "s" + std::to_string(1 + i % 3),
        "2024-01-0" + std::to_string(1 + i % 4) + " 10:00:00",
        i % 5 == 0 ? std::optional<std::string>("2023-12-31 23:00:00") : std::nullopt, i % 6, "f.jpg");
    ASSERT_TRUE(r) << r.error();
  }
  // Two unrated photos check that the full list of ratings used below keeps them too, as NULL
  // counts as 0. If it did not, the narrowed total would fall to 38.
  exec("UPDATE photos SET rating = NULL WHERE id IN ('ph3', 'ph4')");
  auto page = [&](json params) {
    auto r = ok("gallery_search", {{"params", params}});
    std::vector<std::string> out;
    for (const auto& p : r["photos"]) out.push_back(p["id"]);
    // Page, total and hasMore are compared as one value, so a page with the right photos but a
    // wrong total still fails.
    return std::tuple{out, r["totalCount"].get<int>(), r["hasMore"].get<bool>()};
  };
  // The pages include a first one, one starting in the middle of ties, the whole list, an empty
  // one, a short last one (offset 37 leaves 3 of 40) and one past the end.
  for (const char* sort : {"date", "patient", "rating"})
    for (const char* order : {"asc", "desc"})
      for (auto [limit, offset] : {std::pair{7, 0}, {7, 5}, {100, 0}, {0, 0}, {5, 37}, {5, 100}}) {
        json plain = {{"sortBy", sort}, {"sortOrder", order}, {"limit", limit}, {"offset", offset}};
        json narrowed = plain;
        // Ratings 0 to 5 cover each photo made above, so this filter changes the way the page is
        // found and not what it contains.
        narrowed["ratings"] = {0, 1, 2, 3, 4, 5};
        auto expected = page(plain);
        EXPECT_EQ(std::get<1>(expected), 40);
        EXPECT_EQ(page(narrowed), expected) << narrowed.dump();
      }
}

TEST_F(Gallery, RecordsAndTheirKeys) {
  seed();
  // The raw text is kept because a plain json object sorts its keys by name when parsed. Only
  // ordered_json shows the order in which the command wrote them.
  auto text = call_text("gallery_search", {{"params", {{"photoIds", {"e", "a"}}}}});
  auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys_in_order(ordered.dump()), (std::vector<std::string>{"photos", "totalCount", "hasMore"}));
  auto keys = keys_in_order(ordered["photos"][0].dump());
  ASSERT_EQ(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[5], "thumbPath");
  EXPECT_EQ(keys[20], "isReference");
  EXPECT_EQ(keys[37], "scenarioStepName");
  EXPECT_EQ(keys[38], "patientNom");
  EXPECT_EQ(keys.back(), "patientPrenom");
  auto e = json::parse(text)["photos"][0];
  EXPECT_EQ(e["id"], "e");
  EXPECT_EQ(e["rating"], 0);
  EXPECT_EQ(e["pickStatus"], "pending");
  EXPECT_EQ(e["colorLabel"], "none");
  EXPECT_EQ(e["patientName"], "Martin Zoé");
  EXPECT_EQ(e["patientNom"], "Martin");
  EXPECT_EQ(e["patientPrenom"], "Zoé");
  EXPECT_EQ(e["patientType"], "internal");
  EXPECT_TRUE(e["labelText"].is_null());
  EXPECT_EQ(e["hasMetadata"], false);
  // Photo a is second because the page is in date order, 4 March before 1 March; the order of the
  // ids in the request plays no part.
  auto a = json::parse(text)["photos"][1];
  EXPECT_EQ(a["labelText"], "Portrait face");
  EXPECT_EQ(a["hasMetadata"], true);
  EXPECT_EQ(a["sessionTitle"], "Contrôle");

  // A stored 2 reads as false, so the flag is not simply "anything but zero".
  exec("UPDATE photos SET is_reference = 2 WHERE id = 'a'");
  EXPECT_EQ(ok("gallery_search", {{"params", {{"photoIds", {"a"}}}}})["photos"][0]["isReference"], false);
  // A row that cannot be read fails the whole page.
  exec("UPDATE photos SET width = 'wide' WHERE id = 'a'");
  auto failed = err("gallery_search", {{"params", json::object()}});
  // rfind with position 0 can match only at the start of the string, so this tests the prefix
  // without fixing the rest of the message.
  EXPECT_EQ(failed.rfind("Erreur collect: ", 0), 0u) << failed;
}

// Wrong types are refused and never converted: "10" is not taken as 10, nor 1 as true. A null
// stands for an absent parameter, but a null inside a list is an error. The patientId key above
// the cases is unknown to the search, which is why all five photos come back.
TEST_F(Gallery, ParametersAreReadStrictly) {
  seed();
  // Unknown keys are ignored; nulls read as absent.
  EXPECT_EQ(ids({{"patientId", "martin"}, {"ratings", nullptr}}).size(), 5u);
  struct Bad {
    json params;
    std::string reason;
  } bad[] = {
      {{{"limit", "10"}}, "invalid type: string \"10\", expected i32"},
      {{{"limit", 1.5}}, "invalid type: floating point `1.5`, expected i32"},
      {{{"excludeDemo", 1}}, "invalid type: integer `1`, expected a boolean"},
      {{{"ratings", {1, nullptr}}}, "invalid type: null, expected i32"},
      {json::array({nullptr, nullptr}), "invalid length 2, expected struct GallerySearchParams with 21 elements"},
      {json("text"), "invalid type: string \"text\", expected struct GallerySearchParams"},
  };
  for (const auto& b : bad) {
    auto e = err("gallery_search", {{"params", b.params}});
    // The prefix names the argument and the command, and the reason is looked for separately, so
    // text around the reason may change without breaking the cases.
    EXPECT_EQ(e.rfind("invalid args `params` for command `gallery_search`: ", 0), 0u) << e;
    EXPECT_NE(e.find(b.reason), std::string::npos) << e;
  }
  // One element more than the 21 fields. A list that is too long gives a different message from
  // one that is too short, such as the two-element case above.
  json longer = json::array();
  for (int i = 0; i < 22; ++i) longer.push_back(nullptr);
  EXPECT_NE(err("gallery_search", {{"params", longer}}).find("fewer elements in array"), std::string::npos);
  // The array form reads by position: the 2nd element is patientIds.
  json by_position = json::array();
  for (int i = 0; i < 21; ++i) by_position.push_back(nullptr);
  by_position[1] = {"martin"};
  EXPECT_EQ(ids(by_position), (Ids{"e", "d"}));
  // Sent as raw text because a json object cannot hold the same key twice; the repeated limit
  // would be lost before it reached the command.
  auto dup = dispatcher_.call_now("gallery_search", R"({"params": {"limit": 1, "limit": 2}})");
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.body.find("duplicate field `limit`"), std::string::npos) << dup.body;
}

// A search fills in the original size of photos that lack one and stores it in the row. The
// function is called directly to hand it a reader of the test's own. Dupont's three photos come
// back as c, a, b and show the three outcomes: no size to be had, size filled in, size already
// known.
TEST_F(Gallery, BackFillsOriginalSizesFromHeaders) {
  seed();
  exec("UPDATE photos SET raw_path = 'media/' || original_filename");
  exec("UPDATE photos SET raw_path = 'media/raw.nef' WHERE id = 'c'");
  exec("UPDATE photos SET original_width = 1 WHERE id = 'b'");
  OriginalReader reader;
  // The stub answers from the extension alone and opens no file, so the paths set above need not
  // exist on disk.
  reader.header_dimensions = [](const std::filesystem::path& p) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (p.extension() == ".nef") return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{640, 480};
  };
  MediaContext media{catalog().config(), {}, 0};
  GallerySearchParams params;
  params.patient_ids = std::vector<std::string>{"dupont"};
  auto r = gallery_search(db(), media, reader, params);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->photos.size(), 3u);
  EXPECT_FALSE(r->photos[0].original_width);  // c: a RAW file is not read
  EXPECT_EQ(r->photos[1].original_width, 640);
  // The stub would have said 640, so a 1 here shows that a stored size is not replaced.
  EXPECT_EQ(r->photos[2].original_width, 1);  // b already had one
  // Read back from the table, since the returned record alone would not show that the size was
  // saved.
  EXPECT_EQ(text("SELECT original_width || 'x' || original_height FROM photos WHERE id = 'a'"), "640x480");
  EXPECT_EQ(text("SELECT original_width FROM photos WHERE id = 'c'"), "<null>");
}

TEST_F(Gallery, FilterStatistics) {
  seed();
  // This session has no specialty, and its list names c1 twice with a number between. Its photo f
  // therefore adds nothing to bySpecialty and one to c1.
  exec("INSERT INTO sessions (id, patient_id, class_ids) VALUES ('s4', 'dupont', '[\"c1\", 7, \"c1\"]')");
  exec("INSERT INTO photos (id, session_id, created_at) VALUES ('f', 's4', '2024-03-09 10:00:00')");
  auto all = ok("gallery_get_filter_stats");
  EXPECT_EQ(all["totalPhotos"], 6);
  EXPECT_EQ(all["byPickStatus"], (json{{"pending", 3}, {"pick", 2}, {"reject", 1}}));
  EXPECT_EQ(all["byColorLabel"], (json{{"none", 3}, {"red", 2}, {"blue", 1}}));
  // Rating 0 counts c, which has a real 0, together with e and f, which have no rating given.
  EXPECT_EQ(all["byRating"], (json{{"0", 3}, {"3", 1}, {"4", 1}, {"5", 1}}));
  EXPECT_EQ(all["byLabel"], (json{{"Portrait face", 2}}));
  EXPECT_EQ(all["byHashtag"], (json{{"hA", 2}, {"hB", 2}}));
  EXPECT_EQ(all["bySpecialty"], (json{{"ortho", 3}, {"paro", 2}}));
  // c1 counts a, b and c from s1, d and e from s2, and f once: 6. c2 is found on s1 alone, which
  // gives 3.
  EXPECT_EQ(all["byClass"], (json{{"c1", 6}, {"c2", 3}}));  // the number in s4's list is skipped

  auto martin = ok("gallery_get_filter_stats", {{"patientId", "martin"}});
  EXPECT_EQ(martin["totalPhotos"], 2);
  EXPECT_EQ(martin["byClass"], (json{{"c1", 2}}));
  auto real = ok("gallery_get_filter_stats", {{"excludeDemo", true}});
  EXPECT_EQ(real["totalPhotos"], 4);
  // An empty patient id is not the same as none: it selects a patient that does not exist and
  // gives zero, where leaving the argument out counts the whole catalog.
  auto nobody = ok("gallery_get_filter_stats", {{"patientId", ""}});
  EXPECT_EQ(nobody["totalPhotos"], 0);
  EXPECT_EQ(nobody["byRating"], json::object());
  auto keys = keys_in_order(call_text("gallery_get_filter_stats"));
  EXPECT_EQ(keys, (std::vector<std::string>{"totalPhotos", "byPickStatus", "byColorLabel", "byRating", "byLabel",
                                            "byHashtag", "bySpecialty", "byClass"}));
  // Closing comes last because the commands after it can only report that no catalog is open.
  close_catalog();
  EXPECT_EQ(err("gallery_get_filter_stats"), "Catalogue non ouvert");
  EXPECT_EQ(err("gallery_search", {{"params", json::object()}}), "Catalogue non ouvert");
}

// The statistics are counted in one walk over the photos, or from counts
// kept between calls; they must equal the eight grouped statements that
// define them.
TEST_F(Gallery, FilterStatisticsEqualTheGroupedStatements) {
  generate();
  // pat7 is a demo patient, so leaving demo patients out gives nothing for it, while the next case
  // counts its photos. pat3 is in the trash and gives nothing either way.
  struct Case {
    std::optional<std::string> patient;
    bool exclude_demo;
  } cases[] = {{std::nullopt, false}, {std::nullopt, true}, {"pat5", false}, {"pat7", true},
               {"pat7", false},       {"pat3", false},      {"", false}};
  for (const auto& c : cases) {
    json args = {{"excludeDemo", c.exclude_demo}};
    if (c.patient) args["patientId"] = *c.patient;
    const json got = ok("gallery_get_filter_stats", args);
    const json expected = grouped(c.patient, c.exclude_demo);
    EXPECT_EQ(got, expected) << args.dump();
  }
  // Walked in slices side by side (as a large catalog is), the counts are the same.
  for (bool exclude_demo : {false, true}) {
    // A single slice is the reference. The comparison with 2, 3 and 4 slices shows that no photo
    // is missed or counted twice where slices meet.
    const auto one = browse::gallery_get_filter_stats(db(), std::nullopt, exclude_demo, 1);
    ASSERT_TRUE(one) << one.error();
    for (std::size_t slices : {2u, 3u, 4u}) {
      const auto sliced = browse::gallery_get_filter_stats(db(), std::nullopt, exclude_demo, slices);
      ASSERT_TRUE(sliced) << sliced.error();
      EXPECT_EQ(sliced->total_photos, one->total_photos) << slices;
      EXPECT_EQ(sliced->by_pick_status, one->by_pick_status) << slices;
      EXPECT_EQ(sliced->by_color_label, one->by_color_label) << slices;
      EXPECT_EQ(sliced->by_rating, one->by_rating) << slices;
      EXPECT_EQ(sliced->by_label, one->by_label) << slices;
      EXPECT_EQ(sliced->by_hashtag, one->by_hashtag) << slices;
      EXPECT_EQ(sliced->by_specialty, one->by_specialty) << slices;
      EXPECT_EQ(sliced->by_class, one->by_class) << slices;
    }
  }
  // The generated catalog does reach every dimension.
  const json all = ok("gallery_get_filter_stats");
  // Two empty results would be equal as well, so this makes sure the comparisons above had at
  // least two groups to compare in each dimension.
  for (const char* key : {"byPickStatus", "byColorLabel", "byRating", "byLabel", "byHashtag", "bySpecialty", "byClass"})
    EXPECT_GE(all[key].size(), 2u) << key;
}

// The whole catalog's statistics come from counts kept between calls (made
// in slices here) and brought up to date as photos change: after every kind
// of write (through the program's own functions, the sync's merge, another
// connection, a rolled-back transaction) they still equal the grouped
// statements.
TEST_F(Gallery, FilterStatisticsFollowEveryWrite) {
  generate();
  // Every count of the whole catalog made in slices side by side (as over a
  // large catalog), their counts added in.
  filter_walk::force_count_slices(3);
  // The destructor sets the forced number back to 0 however the test ends, including an ASSERT
  // that returns early, so that tests run later are not affected.
  struct Unforce {
    ~Unforce() { filter_walk::force_count_slices(0); }
  } unforce;
  // A picture on disk for the photos that go to the trash and come back.
  const auto picture = dir_ / "vignette.jpg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // anything looks for it.
  std::ofstream(picture) << "x";
  auto with_picture = [&](const std::string& where) {
    exec("UPDATE photos SET thumb_path = '" + picture.string() + "' WHERE " + where);
  };
  // Both sides are read from the database as it stands at the call. Asking with and without demo
  // patients also catches a change that reaches one set of counts and not the other.
  auto check = [&](const std::string& what) {
    for (bool exclude_demo : {false, true})
      EXPECT_EQ(ok("gallery_get_filter_stats", {{"excludeDemo", exclude_demo}}), grouped(std::nullopt, exclude_demo))
          << what << (exclude_demo ? ", demo patients left out" : "");
  };
  // ASSERT leaves only this lambda. After a failed write the case goes on to its check, so the
  // first failure reported is the one to read.
  auto must = [](const Status& done) { ASSERT_TRUE(done) << done.error(); };
  // The first photo (in id order, or the last) that the statistics count and
  // that `where` also holds.
  auto counted_photo = [&](const std::string& where, bool last = false) {
    // The condition is pasted in as SQL and may use the aliases p, s and pat; "1" accepts any
    // counted photo. Choosing a photo that counts matters, because a change to one in the trash or
    // on a board would leave the figures as they were and prove nothing.
    return text(
        "SELECT p.id FROM photos p JOIN sessions s ON s.id = p.session_id JOIN patients pat ON pat.id = s.patient_id "
        "WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND COALESCE(s.title, '') "
        "NOT IN ('Planches patient', 'Planches exportées') AND " +
        where + " ORDER BY p.id" + (last ? " DESC" : "") + " LIMIT 1");
  };
  // The rows name MACHINE-A as their origin while the merge below runs as MACHINE-B, so they come
  // from another machine.
  auto remote = [](std::string_view table, std::string_view id, std::string_view payload, std::int64_t seq) {
    return sync::PulledRow{seq, std::string(table), std::string(id), "2031-01-01 00:00:00", std::string(payload),
                           "MACHINE-A"};
  };
  // Has the counts made before the first write. Without it, the first case would be counted afresh
  // and would not test bringing them up to date.
  check("counted first");

  // The cases run in order on the same catalog and their effects add up: the label renamed in one
  // stays renamed, and the photo restored in one was put in the trash by the case before. Moving
  // or removing a case can change what later ones do.
  struct Case {
    const char* what;
    std::function<void()> write;
  } cases[] = {
      {"photos imported into a session",
       [&] {
         exec("INSERT INTO photos (id, session_id, created_at, original_filename, rating, pick_status, color_label) "
              "VALUES ('new1', 'ses20', '2024-05-01', 'a.jpg', 4, 'pick', 'red'), "
              "('new2', 'ses20', '2024-05-01', 'b.jpg', NULL, NULL, NULL);"
              "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('new1', 'h0'), ('new2', 'h0')");
       }},
      {"thousands of photos imported into one session",
       [&] {
         // The recursion stops at 2500, giving bulk1 to bulk2500. The pattern bulk1% then tags 1 +
         // 10 + 100 + 1000 = 1111 of them, so one write changes many photos and another many
         // links.
         exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
              "INSERT INTO photos (id, session_id, created_at, rating, pick_status) "
              "SELECT 'bulk' || i, 'ses21', '2024-05-02', i % 6, 'pick' FROM n;"
              "INSERT INTO photo_hashtags (photo_id, hashtag_id) SELECT id, 'h1' FROM photos WHERE id LIKE 'bulk1%'");
       }},
      {"rating, pick status and colour set",
       [&] {
         must(photo_set_rating(db(), "ph80", 5));
         must(photo_set_pick_status(db(), "ph81", "reject"));
         must(photo_set_color_label(db(), "ph82", "red"));
       }},
      {"labels set and removed",
       [&] {
         // ph62 gets the label and loses it again before the check, so it must end up uncounted
         // while ph60 and ph61 keep theirs.
         must(photo_batch_set_label(db(), {"ph60", "ph61", "ph62"}, std::string("ly")));
         must(photo_batch_set_label(db(), {"ph62"}, std::nullopt));
       }},
      {"a custom label renamed, another deleted (its photos lose it)",
       [&] {
         must(custom_label_update(db(), "ly", "Étiquette renommée"));
         exec("DELETE FROM custom_labels WHERE id = 'lx'");
       }},
      {"hashtags attached and detached",
       [&] {
         must(hashtag_attach(db(), "ph70", "h2"));
         must(hashtag_attach(db(), "ph71", "h2"));
         must(hashtag_detach(db(), "ph71", "h2"));
       }},
      {"a hashtag deleted with its photo links", [&] { exec("DELETE FROM hashtags WHERE id = 'h3'"); }},
      {"a photo to the trash", [&] { must(catalog::photo_delete(catalog(), "ph90")); }},
      {"the photo restored",
       [&] {
         // The picture has to be set before the restore, which comes next.
         with_picture("id = 'ph90'");
         must(catalog::trash_restore(catalog(), "ph90"));
       }},
      {"a photo deleted for good", [&] { exec("DELETE FROM photos WHERE id = 'ph91'"); }},
      {"photos moved to another patient's new session",
       [&] {
         catalog::MovePhotosRequest move;
         move.photo_ids = {"ph100", "ph101"};
         move.target_patient_id = "pat9";
         move.new_session_title = "Déplacées";
         auto moved = catalog::photo_move_to_patient(catalog(), move);
         ASSERT_TRUE(moved) << moved.error();
       }},
      {"a photo moved to another session", [&] { exec("UPDATE photos SET session_id = 'ses30' WHERE id = 'ph102'"); }},
      {"a session to the trash", [&] { must(catalog::session_delete(db(), "ses5")); }},
      {"a patient to the trash and back",
       [&] {
         with_picture("session_id IN (SELECT id FROM sessions WHERE patient_id = 'pat6')");
         must(catalog::patient_delete(catalog(), "pat6"));
         // Checked in the middle as well: without this, the patient would leave and return between
         // two checks, and counts that had missed both changes would still look right.
         check("patient in the trash");
         must(catalog::trash_restore(catalog(), "pat6"));
       }},
      {"a patient made a demo one", [&] { exec("UPDATE patients SET is_demo = 1 WHERE id = 'pat8'"); }},
      {"a session made a board", [&] { exec("UPDATE sessions SET title = 'Planches patient' WHERE id = 'ses40'"); }},
      {"a session's specialty and classes changed",
       [&] { exec("UPDATE sessions SET specialty_id = 'endo', class_ids = '[\"c2\"]' WHERE id = 'ses42'"); }},
      {"a new patient with a session of photos",
       [&] {
         // Generated ids end at pat39 and ses299, so both rows are new and the photo belongs to a
         // session the counts have not met before.
         add_patient("pat40", "Nouveau", "Patient");
         add_session("ses300", "pat40", "Bilan", "ortho", "[\"c1\"]");
         exec("INSERT INTO photos (id, session_id, created_at, rating) VALUES ('new3', 'ses300', '2024-06-01', 2)");
       }},
      {"a photo replaced by an insert into another session",
       [&] {
         // ph110 already exists, so REPLACE removes the old row and adds a new one. SQLite does
         // not report such a removal to its update hook, and runs delete triggers for it only when
         // recursive triggers are on, yet the old row must still leave the counts.
         exec("INSERT OR REPLACE INTO photos (id, session_id, created_at, rating) "
              "VALUES ('ph110', 'ses41', '2024-01-01', 1)");
       }},
      {"a photo's id changed to another photo's, which the change replaces",
       [&] {
         // Both photos are chosen without hashtags so that no link rows are involved in the change
         // of id.
         const std::string untagged = "NOT EXISTS (SELECT 1 FROM photo_hashtags ph WHERE ph.photo_id = p.id)";
         const std::string taker = counted_photo(untagged);
         // The second photo is looked for from the other end of the list and in a different
         // session, so one session loses the replaced photo while another keeps the same number of
         // photos under a new id.
         const std::string taken = counted_photo(
             untagged + " AND p.session_id <> (SELECT session_id FROM photos WHERE id = '" + taker + "')", true);
         exec("UPDATE OR REPLACE photos SET id = '" + taken + "' WHERE id = '" + taker + "'");
         EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE id = '" + taker + "'"), 0);
       }},
      {"every photo's rating changed", [&] { exec("UPDATE photos SET rating = (rowid * 7) % 6"); }},
      {"remote rows merged by the sync",
       [&] {
         // Three kinds of change in one merge: an existing photo altered, a photo unknown here
         // added, and a tombstone, whose id joins table and row, for ph121.
         const std::vector<sync::PulledRow> rows = {
             remote("photos", "ph120",
                    R"({"id":"ph120","session_id":"ses50","rating":2,"pick_status":"pick","updated_at":"2031-01-01 00:00:00"})",
                    1),
             remote("photos", "remote1",
                    R"({"id":"remote1","session_id":"ses51","rating":3,"color_label":"blue","updated_at":"2031-01-01 00:00:00"})",
                    2),
             remote("tombstones", "photos/ph121", "{}", 3),
         };
         auto merged = sync::apply_rows(*state_, rows, 0, sync::ApplyOptions{"MACHINE-B"});
         ASSERT_TRUE(merged) << merged.error();
         // Had the merge skipped a row, the statistics would still agree with the grouped
         // statements, so the number applied is checked on its own.
         EXPECT_EQ(merged->applied, 3u);
       }},
      {"a write through another connection",
       [&] {
         // The write goes through a separate connection to the same file, so nothing attached to
         // the first connection sees it being made. The timeout lets it wait for a lock instead of
         // failing at once.
         auto other = catalog::Database::open(db().filename()).value();
         ASSERT_TRUE(other.set_busy_timeout(5000));
         ASSERT_TRUE(other.execute("UPDATE photos SET color_label = 'green' WHERE session_id = 'ses60'"));
       }},
      {"writes rolled back, counted inside their transaction",
       [&] {
         exec("BEGIN; UPDATE photos SET rating = 5, label_id = 'ly' WHERE session_id = 'ses70'; "
              "DELETE FROM photo_hashtags WHERE photo_id IN (SELECT id FROM photos WHERE session_id = 'ses71')");
         // Asking here brings the uncommitted values into the counts. The check after the rollback
         // then shows that they were taken out again, in the photos and in their hashtag links.
         check("inside the transaction");
         exec("ROLLBACK");
       }},
  };
  for (const auto& c : cases) {
    c.write();
    check(c.what);
  }

  // A flag of a type the statistics refuse: the same error as the walk's,
  // then the counts again once it is mended.
  const std::string counted = counted_photo("1");
  // Check constraints are switched off just long enough to store a blob as the pick status, then
  // on again so that later writes are held to them.
  exec("PRAGMA ignore_check_constraints = ON; UPDATE photos SET pick_status = x'07' WHERE id = '" + counted +
       "'; PRAGMA ignore_check_constraints = OFF");
  // The one-slice walk gives the reference error. It must have failed before error() is read,
  // hence the ASSERT, and the command has to report the same text.
  const auto walked = gallery_get_filter_stats(db(), std::nullopt, false, 1);
  ASSERT_FALSE(walked);
  EXPECT_EQ(err("gallery_get_filter_stats"), walked.error());
  exec("UPDATE photos SET pick_status = 'pick' WHERE id = '" + counted + "'");
  // Shows that the failed call left nothing behind: with the value mended, the counts are right
  // again.
  check("flag mended");
}

// The list puts the most used searches first: b with 5 uses, c with 2, a with none. Names need not
// be unique, as a and c are both "A" with different ids.
TEST_F(Gallery, SavedSearches) {
  EXPECT_EQ(ok("gallery_preset_list"), json::array());
  std::string a = ok("gallery_preset_save", {{"name", "A"}, {"params", json::object()}});
  std::string b = ok("gallery_preset_save", {{"name", "B"}, {"description", ""}, {"params", {{"patientIds", {"p"}}}}});
  std::string c = ok("gallery_preset_save", {{"name", "A"}, {"description", nullptr}, {"params", json::object()}});
  EXPECT_NE(a, c);
  for (int i = 0; i < 5; ++i) ok("gallery_preset_use", {{"presetId", b}});
  for (int i = 0; i < 2; ++i) ok("gallery_preset_use", {{"presetId", c}});
  // Using or deleting an id that does not exist succeeds and returns null, so a caller cannot tell
  // from the answer whether anything was changed.
  EXPECT_TRUE(ok("gallery_preset_use", {{"presetId", "nope"}}).is_null());
  EXPECT_TRUE(ok("gallery_preset_delete", {{"presetId", "nope"}}).is_null());

  auto text = call_text("gallery_preset_list");
  auto list = json::parse(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], b);
  // An empty description stays an empty string, while one left out, as for the first search, is
  // null.
  EXPECT_EQ(list[0]["description"], "");
  EXPECT_EQ(list[1]["id"], c);
  EXPECT_EQ(list[2]["usageCount"], 0);
  EXPECT_EQ(list[2]["isPinned"], false);
  EXPECT_TRUE(list[2]["description"].is_null());
  EXPECT_EQ(keys_in_order(nlohmann::ordered_json::parse(text)[0].dump()),
            (std::vector<std::string>{"id", "name", "description", "paramsJson", "usageCount", "isPinned",
                                      "createdAt"}));
  // The stored parameters: all 21 keys in order, absent ones null.
  auto stored = nlohmann::ordered_json::parse(list[2]["paramsJson"].get<std::string>());
  auto stored_keys = keys_in_order(stored.dump());
  ASSERT_EQ(stored_keys.size(), 21u);
  EXPECT_EQ(stored_keys.front(), "searchText");
  EXPECT_EQ(stored_keys.back(), "excludeDemo");
  for (const auto& [k, v] : stored.items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(json::parse(list[0]["paramsJson"].get<std::string>())["patientIds"], (json{"p"}));
  // With all the values null, a space could come only from formatting, so this checks that the
  // parameters are stored in compact form.
  EXPECT_EQ(list[2]["paramsJson"].get<std::string>().find(' '), std::string::npos);

  ok("gallery_preset_use", {{"presetId", c}});
  ok("gallery_preset_use", {{"presetId", c}});
  ok("gallery_preset_delete", {{"presetId", b}});
  list = ok("gallery_preset_list");
  ASSERT_EQ(list.size(), 2u);
  // c had 2 uses and got 2 more, which makes 4; with b deleted it moves to the top.
  EXPECT_EQ(list[0]["usageCount"], 4);
  close_catalog();
  EXPECT_EQ(err("gallery_preset_save", {{"name", "A"}, {"params", json::object()}}), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::browse::testing
