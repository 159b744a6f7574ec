// System tags, hashtags and the photo metadata.
#include "browse/hashtags.h"
#include "browse_fixture.h"

namespace ostrel::browse::testing {
namespace {

using nlohmann::json;

class SystemTags : public BrowseFixture {
 protected:
  // Links are made by tag id, so the tests look the id up from the code instead of relying on a
  // fixed value.
  std::string tag_id(std::string_view code) {
    return text("SELECT id FROM tags WHERE code = '" + std::string(code) + "'");
  }
};

TEST_F(SystemTags, NewCatalogHoldsTheVocabulary) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE is_system = 1 AND sync_status = 'synced'"), 47);
  // Each child's code must start with its parent's code and a dot. For "intraoral" the length is
  // 9, so the first 10 characters of "intraoral.occlusal_upper" are compared with "intraoral.".
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags t JOIN tags g ON t.parent_id = g.id WHERE g.category = 'view_type' AND "
                  "substr(t.code, 1, length(g.code) + 1) = g.code || '.'"),
            13);
  // The same 13 without the conditions: no tag has a parent outside the view types or a code that
  // does not match it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE parent_id IS NOT NULL"), 13);

  auto views = ok("tag_list_by_category", {{"category", "view_type"}});
  ASSERT_EQ(views.size(), 15u);
  // Equal display orders are allowed; only a step backwards fails.
  for (std::size_t i = 1; i < views.size(); ++i)
    EXPECT_LE(views[i - 1]["display_order"].get<int>(), views[i]["display_order"].get<int>());
  auto treatments = ok("tag_list_by_category", {{"category", "treatment_type"}});
  ASSERT_EQ(treatments.size(), 8u);
  for (const auto& t : treatments) {
    EXPECT_EQ(t["is_ai_detectable"], false);
    EXPECT_EQ(t["is_system"], true);
    EXPECT_TRUE(t["color"].is_null() && t["icon"].is_null() && t["parent_id"].is_null());
  }
  // Parsed with ordered_json, as plain json would sort the keys and hide the order sent. The names
  // use underscores here, unlike the camel case of the gallery command.
  auto keys = keys_in_order(nlohmann::ordered_json::parse(call_text("tag_list_by_category", {{"category", "arch"}}))[0].dump());
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "code", "color", "display_order", "icon", "id",
                                            "is_ai_detectable", "is_system", "label_en", "label_fr", "parent_id"}));
  // The category must match exactly: a tag code or another case finds nothing, and that is an
  // empty list instead of an error.
  for (auto missing : {"nothing", "arch.upper", "ARCH"})
    EXPECT_EQ(ok("tag_list_by_category", {{"category", missing}}), json::array()) << missing;
}

TEST_F(SystemTags, LinkingAndReading) {
  seed_simple(2);
  std::string occlusal = tag_id("intraoral.occlusal_upper"), mirror = tag_id("equipment.mirror");
  auto first = ok("photo_add_tag", {{"photoId", "p1"}, {"tagId", occlusal}});
  // The same link again answers the link already there.
  EXPECT_EQ(ok("photo_add_tag", {{"photoId", "p1"}, {"tagId", occlusal}, {"source", "ai"}}), first);
  // The repeated call with source "ai" changed nothing in the row. COALESCE is needed because
  // joining a NULL confidence would make the whole text NULL.
  EXPECT_EQ(text("SELECT source || '/' || COALESCE(confidence, 'null') || '/' || created_by FROM photo_tags"),
            "manual/null/user");
  ok("photo_add_tag", {{"photoId", "p1"}, {"tagId", mirror}, {"source", "ai"}, {"confidence", 80}});

  // Bad sources and confidences are refused and write nothing.
  struct Bad {
    json args;
    std::string error;
  } bad[] = {
      {{{"source", "robot"}}, "Erreur ajout tag: source invalide: robot (manual, ai ou import)"},
      {{{"confidence", 101}}, "Erreur ajout tag: confiance hors de 0 à 100: 101"},
      {{{"confidence", -1}}, "Erreur ajout tag: confiance hors de 0 à 100: -1"},
  };
  // Taken by reference so the ids can be added to each case. p2 has no tags yet, which lets the
  // count below prove that nothing was written.
  for (auto& b : bad) {
    b.args["photoId"] = "p2";
    b.args["tagId"] = mirror;
    EXPECT_EQ(err("photo_add_tag", b.args), b.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_tags WHERE photo_id = 'p2'"), 0);
  // The missing photo is caught by the foreign key, whose message is passed on behind the
  // command's own prefix.
  EXPECT_EQ(err("photo_add_tag", {{"photoId", "ghost"}, {"tagId", mirror}}),
            "Erreur ajout tag: FOREIGN KEY constraint failed");

  auto tags = ok("photo_get_tags", {{"photoId", "p1"}});
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0]["code"], "equipment.mirror");  // by category first
  EXPECT_EQ(tags[0]["confidence"], 80);
  EXPECT_EQ(tags[0]["id"], mirror);
  EXPECT_TRUE(tags[1]["confidence"].is_null());
  auto gallery_text = call_text("gallery_photo_get_tags", {{"photoId", "p1"}});
  auto gallery = json::parse(gallery_text);
  // The same two links come in the opposite order here: the category plays no part in this
  // command.
  EXPECT_EQ(gallery[0]["code"], "intraoral.occlusal_upper");  // display order alone
  EXPECT_EQ(keys_in_order(nlohmann::ordered_json::parse(gallery_text)[0].dump()),
            (std::vector<std::string>{"code", "labelFr", "category", "source"}));

  EXPECT_TRUE(ok("photo_remove_tag", {{"photoId", "p1"}, {"tagId", mirror}}).is_null());
  // Removing a link that is already gone succeeds as well.
  EXPECT_TRUE(ok("photo_remove_tag", {{"photoId", "p1"}, {"tagId", mirror}}).is_null());
  EXPECT_EQ(ok("photo_get_tags", {{"photoId", "p2"}}), json::array());
  EXPECT_EQ(ok("gallery_photo_get_tags", {{"photoId", "p2"}}), json::array());
}

TEST(HashtagLabel, Normalisation) {
  // Blanks are trimmed, the leading "#" run is cut and the rest is trimmed again; a "#" further in
  // stays. The check for emptiness comes before the one for inner blanks, so " ### \t" is reported
  // as empty. Tabs and no-break spaces count as blanks too.
  struct Case {
    std::string typed;
    std::string result;  // or the error
    bool ok;
  } cases[] = {
      {"#molaire", "molaire", true},
      {" ## \t molaire ", "molaire", true},
      {" ## \t#molaire ", "#molaire", true},  // one pass of "#" removal
      {"a#b#", "a#b#", true},
      {"Éclat", "Éclat", true},
      {"", "Le hashtag ne peut pas être vide", false},
      {" ### \t", "Le hashtag ne peut pas être vide", false},
      {"deux mots", "Un hashtag ne peut pas contenir d'espace", false},
      {"deux\tmots", "Un hashtag ne peut pas contenir d'espace", false},
      {"deux\u00a0mots", "Un hashtag ne peut pas contenir d'espace", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_hashtag(c.typed);
    // Must stop the test on a mismatch, because the next line reads either the value or the error
    // according to what was expected.
    ASSERT_EQ(r.has_value(), c.ok) << c.typed;
    EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.typed;
  }
}

class Hashtags : public BrowseFixture {
 protected:
  std::string create(std::string_view label) { return ok("hashtag_create", {{"label", label}})["id"]; }
};

TEST_F(Hashtags, UniqueWithoutAsciiCase) {
  auto created = ok("hashtag_create", {{"label", "#Avant"}});
  EXPECT_EQ(created["label"], "Avant");
  EXPECT_EQ(created["usageCount"], 0);
  EXPECT_EQ(created["id"].get<std::string>().size(), 35u);
  // The leading "#" was removed before storing, and the comparison ignores ASCII case, so "avant"
  // meets "Avant".
  EXPECT_EQ(err("hashtag_create", {{"label", "avant"}}), "Un hashtag avec ce nom existe déjà");
  create("été");
  create("Été");  // accented case differs: another hashtag
  std::string id = create("apres");
  // A hashtag may take its own label in another case; the answer gives the cleaned label.
  EXPECT_EQ(ok("hashtag_rename", {{"hashtagId", id}, {"label", "#APRES"}}), (json{{"id", id}, {"label", "APRES"}}));
  EXPECT_EQ(err("hashtag_rename", {{"hashtagId", id}, {"label", "AVANT"}}), "Un hashtag avec ce nom existe déjà");
  EXPECT_EQ(err("hashtag_rename", {{"hashtagId", "ht_none"}, {"label", "libre"}}), "Hashtag introuvable");
  EXPECT_EQ(err("hashtag_delete", {{"hashtagId", "ht_none"}}), "Hashtag introuvable");

  std::vector<std::string> labels;
  for (const auto& h : ok("hashtag_list")) labels.push_back(h["label"]);
  // All counters are 0, so the label decides, without ASCII case. The accented ones follow because
  // their first byte is above ASCII, and "É" sorts before "é" by its bytes.
  EXPECT_EQ(labels, (std::vector<std::string>{"APRES", "Avant", "Été", "été"}));

  close_catalog();
  // The label is checked first, so an empty one is reported even with the catalog closed; a good
  // one then meets the closed catalog.
  EXPECT_EQ(err("hashtag_create", {{"label", "##"}}), "Le hashtag ne peut pas être vide");
  EXPECT_EQ(err("hashtag_create", {{"label", "ok"}}), "Catalogue non ouvert");
}

TEST_F(Hashtags, AttachDetachDeleteAndMetadata) {
  seed_simple(3);
  std::string a = create("a"), b = create("B");
  auto usage = [&](const std::string& id) { return count("SELECT usage_count FROM hashtags WHERE id = '" + id + "'"); };
  // p1 comes twice, but a link that exists already is not counted again.
  for (auto p : {"p1", "p2", "p3", "p1"}) ok("hashtag_attach", {{"photoId", p}, {"hashtagId", a}});
  EXPECT_EQ(usage(a), 3);
  EXPECT_EQ(err("hashtag_attach", {{"photoId", "ghost"}, {"hashtagId", a}}),
            "Erreur attachement hashtag: FOREIGN KEY constraint failed");
  EXPECT_EQ(usage(a), 3);
  // A hashtag in use cannot be deleted; the links have to be removed first.
  EXPECT_EQ(err("hashtag_delete", {{"hashtagId", a}}),
            "Ce hashtag est utilisé par 3 photo(s) et ne peut pas être supprimé");

  ok("hashtag_attach", {{"photoId", "p1"}, {"hashtagId", b}});
  exec("UPDATE photos SET notes = 'note' WHERE id = 'p1'");
  auto meta = ok("photo_get_metadata", {{"photoId", "p1"}});
  EXPECT_EQ(meta["notes"], "note");
  ASSERT_EQ(meta["hashtags"].size(), 2u);
  EXPECT_EQ(meta["hashtags"][0]["id"], a);  // most used first
  // A photo without notes gives an empty text, while an unknown photo is an error.
  EXPECT_EQ(ok("photo_get_metadata", {{"photoId", "p2"}})["notes"], "");
  EXPECT_EQ(err("photo_get_metadata", {{"photoId", "ghost"}}), "Photo non trouvée: Query returned no rows");

  // The second detach of p3 finds no link and must not take the counter from 0 to -1. At 0 the
  // deletion is allowed.
  for (auto p : {"p1", "p2", "p3", "p3"}) ok("hashtag_detach", {{"photoId", p}, {"hashtagId", a}});
  EXPECT_EQ(usage(a), 0);
  EXPECT_TRUE(ok("hashtag_delete", {{"hashtagId", a}}).is_null());

  // A counter update that fails takes the link change back with it.
  exec("CREATE TRIGGER no_count BEFORE UPDATE OF usage_count ON hashtags BEGIN SELECT RAISE(ABORT, 'compteur'); END");
  // RAISE(ABORT) undoes only the failing update and leaves the transaction open, so the command
  // has to roll back itself. Otherwise the new link would stay without being counted.
  EXPECT_EQ(err("hashtag_attach", {{"photoId", "p2"}, {"hashtagId", b}}), "Erreur incrément usage_count: compteur");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_hashtags WHERE photo_id = 'p2'"), 0);
  EXPECT_EQ(err("hashtag_detach", {{"photoId", "p1"}, {"hashtagId", b}}), "Erreur décrément usage_count: compteur");
  // The same the other way round: the link of p1 is back after the failed detach.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_hashtags WHERE photo_id = 'p1'"), 1);
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace ostrel::browse::testing
