// Pick status, rating, colour, notes and the reference mark; reference photos.
#include "browse_fixture.h"

namespace ostrel::browse::testing {
namespace {

using nlohmann::json;

class Flags : public BrowseFixture {};

// The cases share one photo and run in order, so whether a value counts as changed depends on the
// case before it. Rating -3 is clamped to 0, which the row already holds, so its date stays; 9 is
// clamped to 5; then 0 and 5 are both real changes. Reordering the table means working out the
// last column again. Notes are trimmed, including the no-break space, and a text left empty is
// stored as NULL.
TEST_F(Flags, EachFlagIsStoredAndMarksTheRowPending) {
  seed_simple(1);
  exec("UPDATE photos SET sync_status = 'synced', updated_at = '2000-01-01 00:00:00'");
  struct Case {
    std::string command;
    json args;
    std::string column;
    std::string stored;
    bool changed;  // the value was another one: the row is dated
  } cases[] = {
      {"photo_set_pick_status", {{"status", "pick"}}, "pick_status", "pick", true},
      {"photo_set_pick_status", {{"status", "reject"}}, "pick_status", "reject", true},
      {"photo_set_rating", {{"rating", -3}}, "rating", "0", false},
      {"photo_set_rating", {{"rating", 9}}, "rating", "5", true},
      {"photo_set_rating", {{"rating", 0}}, "rating", "0", true},
      {"photo_set_rating", {{"rating", 5}}, "rating", "5", true},
      {"photo_set_color_label", {{"colorLabel", "none"}}, "color_label", "none", false},
      {"photo_set_color_label", {{"colorLabel", "purple"}}, "color_label", "purple", true},
      {"photo_set_notes", {{"notes", "  molaire \n"}}, "notes", "molaire", true},
      {"photo_set_notes", {{"notes", " \n\t\u00a0"}}, "notes", "<null>", true},
      {"photo_set_is_reference", {{"isReference", true}}, "is_reference", "1", true},
      {"photo_set_is_reference", {{"isReference", false}}, "is_reference", "0", true},
  };
  for (auto& c : cases) {
    // Puts the row back to synced with an old date before each case, so that a new date or a
    // pending status can only come from the command under test. The flag columns are left as the
    // previous case set them.
    exec("UPDATE photos SET sync_status = 'synced', updated_at = '2000-01-01 00:00:00'");
    c.args["photoId"] = "p1";
    EXPECT_TRUE(ok(c.command, c.args).is_null());
    EXPECT_EQ(text("SELECT " + c.column + " FROM photos WHERE id = 'p1'"), c.stored) << c.command << c.args.dump();
    // Expected for unchanged values too: setting a rating of 0 over 0 still marks the row pending,
    // though its date is kept.
    EXPECT_EQ(text("SELECT sync_status FROM photos"), "pending");
    // A value set again is no change: the row keeps its date, and never
    // wins over a colleague's change by it.
    EXPECT_EQ(text("SELECT updated_at FROM photos") != "2000-01-01 00:00:00", c.changed) << c.command << c.args.dump();
  }
  // An id that names no photo is a success that changes nothing.
  EXPECT_TRUE(ok("photo_set_rating", {{"photoId", "nope"}, {"rating", 3}}).is_null());
}

// Colours must match exactly, with no case folding or trimming, and the message repeats the input
// as received, trailing space included.
TEST_F(Flags, RefusalsChangeNothing) {
  seed_simple(1);
  const std::string colours = "Couleurs valides: [\"none\", \"red\", \"orange\", \"yellow\", \"green\", \"blue\", \"purple\"]";
  EXPECT_EQ(err("photo_set_color_label", {{"photoId", "p1"}, {"colorLabel", "Red"}}),
            "Couleur invalide: Red. " + colours);
  EXPECT_EQ(err("photo_set_color_label", {{"photoId", "p1"}, {"colorLabel", "red "}}),
            "Couleur invalide: red . " + colours);
  // Unlike a colour, a bad pick status is turned down by the table's own CHECK constraint, so the
  // test fixes the prefix and looks for SQLite's wording somewhere after it.
  auto picked = err("photo_set_pick_status", {{"photoId", "p1"}, {"status", "picked"}});
  EXPECT_EQ(picked.rfind("Erreur mise à jour: ", 0), 0u) << picked;
  EXPECT_NE(picked.find("CHECK constraint failed"), std::string::npos) << picked;
  // Both columns joined still give the starting values, "pending" and "none".
  EXPECT_EQ(text("SELECT pick_status || color_label FROM photos"), "pendingnone");
  // A fractional rating fails while the arguments are read, whereas an out-of-range whole number
  // such as 9 is clamped and accepted.
  EXPECT_NE(err("photo_set_rating", {{"photoId", "p1"}, {"rating", 2.5}}).find("invalid args `rating`"),
            std::string::npos);

  // Comes last among the steps that read the table, since text() needs the open catalog.
  close_catalog();
  // The colour is checked before the catalog is looked at.
  EXPECT_EQ(err("photo_set_color_label", {{"photoId", "p1"}, {"colorLabel", "Red"}}),
            "Couleur invalide: Red. " + colours);
  EXPECT_EQ(err("photo_set_rating", {{"photoId", "p1"}, {"rating", 1}}), "Catalogue non ouvert");
  // Even an empty list is refused, so the open check does not depend on there being a photo to
  // update.
  EXPECT_EQ(err("photos_batch_set_is_reference", {{"photoIds", json::array()}, {"isReference", true}}),
            "Catalogue non ouvert");
}

TEST_F(Flags, BatchReferenceStopsAtTheFirstFailure) {
  seed_simple(4);
  // Must exist before the calls whose log lines are checked.
  catalog::testing::LogCapture log;
  EXPECT_TRUE(ok("photos_batch_set_is_reference", {{"photoIds", json::array()}, {"isReference", true}}).is_null());
  EXPECT_TRUE(log.contains("0 photos marquées comme référence: true"));
  // Makes the third update of four fail, with photos before and after it to show where the batch
  // stops.
  exec("CREATE TRIGGER refuse_p3 BEFORE UPDATE OF is_reference ON photos WHEN NEW.id = 'p3' "
       "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
  EXPECT_EQ(err("photos_batch_set_is_reference", {{"photoIds", {"p1", "p2", "p3", "p4"}}, {"isReference", true}}),
            "Erreur mise à jour is_reference pour p3: refusé");
  // p1 and p2 keep their mark: the failure does not roll back the updates made before it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE is_reference = 1"), 2);
  EXPECT_EQ(text("SELECT is_reference FROM photos WHERE id = 'p4'"), "0");
}

class References : public BrowseFixture {
 protected:
  // Every reference gets the same creation time, so capture time is what tells them apart. The
  // thumbnail path is derived from the id: "z1" gets "t/z1".
  void reference_photo(std::string_view id, std::string_view session, std::optional<std::string> captured) {
    add_photo(id, session, "2024-01-01 10:00:00", captured);
    ASSERT_TRUE(db().execute("UPDATE photos SET is_reference = 1, thumb_path = 't/' || id WHERE id = ?", id));
  }
  std::vector<std::string> names(const json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g["patientName"]);
    return out;
  }
  // Without a search the key is left out altogether, which is a different request from sending an
  // empty string.
  json refs(std::optional<std::string> search) {
    json args = json::object();
    if (search) args["searchPatient"] = *search;
    return ok("get_user_references", args);
  }
};

// The order follows the displayed name, first name first: by surname, Martin would come last.
// Bytes decide, so "é" sorts after "z". Lower-casing covers accented letters too: "élise" precedes
// "émile" because l comes before m, while an untouched "É" would have put Émile first.
TEST_F(References, GroupedPerPatientInLowerCasedByteOrder) {
  catalog::testing::LogCapture log;
  EXPECT_EQ(refs(std::nullopt), json::array());
  EXPECT_TRUE(log.contains("get_user_references: 0 groupes, 0 photos total"));
  add_patient("emile", "Durand", "Émile");
  add_patient("zoe", "Martin", "Zoé");
  add_patient("elise", "Durand", "élise");
  add_patient("jean", "Dupont", "Jean");
  for (auto p : {"emile", "zoe", "elise", "jean"}) add_session(std::string("s_") + p, p);
  reference_photo("e1", "s_emile", "2024-01-01");
  reference_photo("z1", "s_zoe", "2023-01-01");
  reference_photo("z2", "s_zoe", "2024-05-01");
  reference_photo("z3", "s_zoe", std::nullopt);
  reference_photo("l1", "s_elise", "2024-01-01");
  reference_photo("j1", "s_jean", "2024-01-01");
  add_photo("plain", "s_jean");  // not a reference
  reference_photo("trashed", "s_jean", "2025-01-01");
  // Leaves Jean with j1 alone, since "plain" is not marked and "trashed" is deleted. The total is
  // then 6: one each for Émile, Élise and Jean, and three for Zoé.
  exec("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'trashed'");

  auto all = refs(std::nullopt);
  EXPECT_EQ(names(all), (std::vector<std::string>{"Jean Dupont", "Zoé Martin", "élise Durand", "Émile Durand"}));
  // Index 1 is Zoé only because of the order checked just above.
  auto zoe = all[1]["photos"];
  ASSERT_EQ(zoe.size(), 3u);
  EXPECT_EQ(zoe[0]["id"], "z2");  // newest capture first, no capture time last
  EXPECT_EQ(zoe[2]["id"], "z3");
  EXPECT_TRUE(zoe[2]["capturedAt"].is_null());
  EXPECT_EQ(all[0]["photos"].size(), 1u);
  EXPECT_TRUE(log.contains("get_user_references: 4 groupes, 6 photos total"));

  // Search ignores case and accepts surname first, but keeps accents: "Emile" does not find
  // "Émile". An empty search returns all the groups, and so does "_", which SQL LIKE reads as any
  // one character.
  struct Case {
    std::string search;
    std::vector<std::string> found;
  } cases[] = {
      {"dup", {"Jean Dupont"}}, {"dupont jean", {"Jean Dupont"}}, {"DUPONT", {"Jean Dupont"}},
      {"Emile", {}},           {"", {"Jean Dupont", "Zoé Martin", "élise Durand", "Émile Durand"}},
      {"_", {"Jean Dupont", "Zoé Martin", "élise Durand", "Émile Durand"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(refs(c.search)), c.found) << c.search;
}

TEST_F(References, PathsAndMissingValues) {
  add_patient("pat1", "Dupont", "Jean");
  add_session("s1", "pat1");
  reference_photo("r1", "s1", std::nullopt);
  reference_photo("r2", "s1", std::nullopt);
  // Empty paths are told apart by column: an empty proxy path comes back as null, an empty
  // thumbnail path as "".
  exec("UPDATE photos SET proxy_path = '', thumb_path = '' WHERE id = 'r1'");
  // Rows replicated without a file name are listed, not fatal.
  exec("UPDATE photos SET original_filename = NULL, thumb_path = NULL, proxy_path = 'p/r2.jpg' WHERE id = 'r2'");
  auto photos = refs(std::nullopt)[0]["photos"];
  ASSERT_EQ(photos.size(), 2u);
  std::string root = catalog().config().root_path.string();
  // Neither photo has a capture time to order them by, so they are matched by id instead of
  // position.
  for (const auto& p : photos) {
    if (p["id"] == "r1") {
      EXPECT_TRUE(p["proxyPath"].is_null());
      EXPECT_EQ(p["thumbPath"], "");
      EXPECT_EQ(p["originalFilename"], "r1.jpg");
    } else {
      // The stored proxy path is relative and comes back joined to the catalog root.
      EXPECT_EQ(p["proxyPath"], root + "/p/r2.jpg");
      EXPECT_TRUE(p["originalFilename"].is_null());
      // A NULL thumbnail path reads as "", the same as an empty one.
      EXPECT_EQ(p["thumbPath"], "");
    }
  }
  // Works from the raw text, because the json value returned by ok() has already lost the written
  // key order; ordered_json keeps it through the inner dump.
  auto keys = keys_in_order(nlohmann::ordered_json::parse(call_text("get_user_references"))[0]["photos"][0].dump());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "thumbPath", "cachedThumbnailPath", "proxyPath", "originalFilename",
                                            "sessionId", "capturedAt"}));
}

}  // namespace
}  // namespace ostrel::browse::testing
