// Custom labels, reference labels, photo labels and orthodontic classes.
#include "browse/classes.h"
#include "browse_fixture.h"
#include "catalog/tags.h"

namespace ostrel::browse::testing {
namespace {

using nlohmann::json;

// Reads the label table and the photos directly, next to the commands under test, so a test can
// compare what a command answers with what is stored.
class Labels : public BrowseFixture {
 protected:
  // Returns the stored counter column. custom_label_check_usage does not report this number, so
  // the two can differ when a test edits the column by hand.
  std::int64_t usage(std::string_view id) {
    return count("SELECT usage_count FROM custom_labels WHERE id = '" + std::string(id) + "'");
  }
  // A photo without a label gives the text "<null>", which the tests below compare against.
  std::string label_of(std::string_view photo) {
    return text("SELECT label_id FROM photos WHERE id = '" + std::string(photo) + "'");
  }
};

TEST_F(Labels, PredefinedLabelsAreSeededOnce) {
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND usage_count = 0"), 12);
  EXPECT_EQ(text("SELECT reference_image_path FROM custom_labels WHERE id = 'lbl_portrait_face'"),
            "reference_images/proxy/portrait_face_sourire.jpg");
  // The row is changed as if edited: a wrong group, a user's own text, and 'x' in updated_at as a
  // marker that shows later whether the row was written again.
  exec("UPDATE custom_labels SET label_group = 'autre', label_text = 'Mon portrait', updated_at = 'x' WHERE id = "
       "'lbl_portrait_face'");
  catalog::testing::LogCapture log;
  // Seeding twice must be harmless. The second run adds no row, puts the group back to 'portrait'
  // and keeps the user's text 'Mon portrait'.
  ASSERT_TRUE(catalog::seed_custom_labels(db()));
  EXPECT_TRUE(log.contains("0 libellé(s) livré(s) ajouté(s), 12 au total dans la liste"));
  EXPECT_EQ(text("SELECT label_group || '/' || label_text FROM custom_labels WHERE id = 'lbl_portrait_face'"),
            "portrait/Mon portrait");
  // The marker is gone, so the repair of the group also renewed updated_at.
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_labels WHERE updated_at = 'x'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_labels"), 12);
}

TEST_F(Labels, CreateRenameDeleteAndReset) {
  // The text belongs to a predefined label. The comparison is exact, so the same words with a
  // lower-case first letter pass on the next line.
  EXPECT_EQ(err("custom_label_create", {{"labelText", "Sourire forcé"}}), "Un libellé avec ce texte existe déjà");
  auto mine = ok("custom_label_create", {{"labelText", "sourire forcé"}});
  EXPECT_EQ(mine["usageCount"], 0);
  std::string id = mine["id"];
  // A label does not clash with itself: saving its present text again is accepted.
  EXPECT_TRUE(ok("custom_label_update", {{"id", id}, {"labelText", "sourire forcé"}}).is_null());
  EXPECT_EQ(err("custom_label_update", {{"id", id}, {"labelText", "Portrait face"}}),
            "Un libellé avec ce texte existe déjà");
  // Renaming an unknown id is no error, unlike class_rename, which answers "Classe introuvable".
  EXPECT_TRUE(ok("custom_label_update", {{"id", "none"}, {"labelText", "libre"}}).is_null());
  EXPECT_TRUE(ok("custom_label_delete", {{"id", id}}).is_null());
  // The deleted label still holds its text, so the same text cannot be created again.
  EXPECT_EQ(err("custom_label_create", {{"labelText", "sourire forcé"}}), "Un libellé avec ce texte existe déjà");

  ok("custom_label_create", {{"labelText", "B"}});
  ok("custom_label_create", {{"labelText", "a"}});
  exec("UPDATE custom_labels SET usage_count = 4 WHERE label_text = 'a'");
  // A predefined label is renamed, then deleted, so that the reset further down has both changes
  // to undo.
  ok("custom_label_update", {{"id", "lbl_sourire_force"}, {"labelText", "Sourire"}});
  ok("custom_label_delete", {{"id", "lbl_sourire_force"}});
  // A count of 7 that no photo backs. It tells apart what the reset restores from what it leaves
  // alone, and what the usage check really counts.
  exec("UPDATE custom_labels SET usage_count = 7 WHERE id = 'lbl_sourire_force'");
  auto list = ok("custom_label_list");
  // Only 'a' and 'B' remain: the deleted 'sourire forcé' is left out, as is the deleted predefined
  // label, which leaves 11 of 12 in the other list.
  ASSERT_EQ(list["custom"].size(), 2u);
  EXPECT_EQ(list["custom"][0]["labelText"], "a");  // most used first
  EXPECT_EQ(list["custom"][0]["isPredefined"], false);
  EXPECT_EQ(list["predefined"].size(), 11u);

  // The reset brings the deleted label back under its first text but keeps its counter, hence
  // "Sourire forcé/7" below.
  EXPECT_TRUE(ok("custom_labels_reset_predefined").is_null());
  list = ok("custom_label_list");
  EXPECT_EQ(list["predefined"].size(), 12u);
  EXPECT_EQ(text("SELECT label_text || '/' || usage_count FROM custom_labels WHERE id = 'lbl_sourire_force'"),
            "Sourire forcé/7");
  // The answer comes from the photos that carry the label, so it is 0 although the stored counter
  // says 7.
  EXPECT_EQ(ok("custom_label_check_usage", {{"id", "lbl_sourire_force"}}),
            (json{{"isUsed", false}, {"photoCount", 0}}));
}

TEST_F(Labels, ReferenceLabelsByGroup) {
  // Deleting one of the twelve predefined labels takes it out of the reference list too, which
  // leaves 11.
  ok("custom_label_delete", {{"id", "lbl_portrait_face"}});
  auto refs = ok("get_reference_labels");
  ASSERT_EQ(refs.size(), 11u);
  EXPECT_EQ(refs[0]["labelGroup"], "contrasteur");
  // Both paths are relative and share one file name; only the folder, proxy or thumbnails,
  // differs.
  EXPECT_EQ(refs[0]["proxyPath"], "reference_images/proxy/maxillaire_contrasteur_large.jpg");
  EXPECT_EQ(refs[0]["thumbnailPath"], "reference_images/thumbnails/maxillaire_contrasteur_large.jpg");
  for (const auto& r : refs) EXPECT_NE(r["id"], "lbl_portrait_face");
}

TEST_F(Labels, PhotoLabelCountsFollowRealChanges) {
  seed_simple(3);
  std::string a = "lbl_portrait_face", b = "lbl_sourire_force";
  // Five ids, three real changes: p1, p2 and p3 go from no label to this one.
  ok("photo_batch_set_label", {{"photoIds", {"p1", "p2", "ghost", "p1", "p3"}}, {"labelId", a}});
  EXPECT_EQ(usage(a), 3);  // the unknown id and the repeat count for nothing
  EXPECT_EQ(ok("photo_get_label", {{"photoId", "p1"}}), (json{{"id", a}, {"labelText", "Portrait face"}}));

  // Moving p1 to another label changes two counters together: the old one goes from 3 to 2, the
  // new one from 0 to 1.
  ok("photo_set_label", {{"photoId", "p1"}, {"labelId", b}});
  EXPECT_EQ(usage(a), 2);
  EXPECT_EQ(usage(b), 1);
  // Setting the label a photo already has must not count again.
  ok("photo_set_label", {{"photoId", "p1"}, {"labelId", b}});
  EXPECT_EQ(usage(b), 1);
  // Leaving labelId out clears the label, just as an explicit null does below.
  ok("photo_set_label", {{"photoId", "p2"}});
  EXPECT_EQ(usage(a), 1);
  EXPECT_EQ(label_of("p2"), "<null>");
  // p2 has no label any more, so clearing it again must not lower the counter a second time.
  ok("photo_set_label", {{"photoId", "p2"}, {"labelId", nullptr}});
  EXPECT_EQ(usage(a), 1);

  // An unknown label fails the whole batch: no photo and no count change.
  EXPECT_EQ(err("photo_batch_set_label", {{"photoIds", {"p2", "p3"}}, {"labelId", "lbl_none"}}),
            "Erreur application libellé: FOREIGN KEY constraint failed");
  // p3 keeps its earlier label, and that photo alone accounts for the count of 1.
  EXPECT_EQ(label_of("p3"), a);
  EXPECT_EQ(usage(a), 1);
  // The failed batch must also close its transaction, or the connection would stay inside it for
  // the commands that follow.
  EXPECT_FALSE(db().in_transaction());

  // A deleted label can still be attached and read back.
  ok("custom_label_delete", {{"id", b}});
  // The foreign key still holds because deleting a label leaves its row in the table.
  ok("photo_set_label", {{"photoId", "p2"}, {"labelId", b}});
  EXPECT_EQ(ok("photo_get_label", {{"photoId", "p2"}})["labelText"], "Sourire forcé");
  // An unknown photo reads as null, the same as no label, and an empty batch succeeds without
  // doing anything.
  EXPECT_TRUE(ok("photo_get_label", {{"photoId", "ghost"}}).is_null());
  EXPECT_TRUE(ok("photo_batch_set_label", {{"photoIds", json::array()}, {"labelId", a}}).is_null());
  // By now p1 and p2 carry the other label, so only p3 is counted.
  EXPECT_EQ(ok("custom_label_check_usage", {{"id", a}}), (json{{"isUsed", true}, {"photoCount", 1}}));
  close_catalog();
  for (auto cmd : {"custom_label_list", "get_reference_labels", "custom_labels_reset_predefined"})
    EXPECT_EQ(err(cmd), "Catalogue non ouvert");
}

class Classes : public BrowseFixture {
 protected:
  json find(const json& list, std::string_view id) {
    for (const auto& c : list)
      if (c["id"] == id) return c;
    return nullptr;
  }
};

TEST(ClassLabel, Cleaning) {
  // Outer blanks go and each inner run of spaces and tabs becomes one space.
  EXPECT_EQ(*clean_class_label("  Classe \t  II  "), "Classe II");
  // A no-break space counts as blank too, so this input is empty once cleaned.
  EXPECT_EQ(clean_class_label(" \u00a0\n").error(), "Le nom de la classe ne peut pas être vide");
  std::string eighty;
  // Each "é" takes two bytes in UTF-8, so the string has 80 characters but 160 bytes. Its
  // acceptance shows that the limit counts characters.
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_EQ(*clean_class_label(eighty), eighty);
  EXPECT_EQ(clean_class_label(eighty + "e").error(), "Nom de classe trop long (80 caractères au plus)");
  // The argument is the table alias. A column that is NULL or not valid JSON falls into the ELSE
  // branch and reads as an empty list, which keeps the JSON functions from failing on it.
  EXPECT_EQ(class_ids_sql("s"), "(CASE WHEN json_valid(s.class_ids) THEN s.class_ids ELSE '[]' END)");
}

TEST_F(Classes, CreateReviveRenameDelete) {
  // An empty table makes the sort orders predictable: the first class gets 0.
  exec("DELETE FROM classes");
  auto first = ok("class_create", {{"label", " Classe   II "}});
  EXPECT_EQ(first["label"], "Classe II");
  EXPECT_EQ(first["sortOrder"], 0);
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  std::string id = first["id"];
  // Names are compared without case, accents or the difference between hyphen and space, which is
  // much looser than the exact match used for labels.
  for (auto same : {"classe ii", "Clässe II", "Classe-II"})
    EXPECT_EQ(err("class_create", {{"label", same}}), "Une classe avec ce nom existe déjà") << same;

  add_patient("pat1");
  // Three live sessions hold the class; s4 holds it as well but goes to the trash, so it must not
  // be counted.
  for (auto s : {"s1", "s2", "s3"}) add_session(s, "pat1", std::nullopt, std::nullopt, "[\"" + id + "\"]");
  add_session("s4", "pat1", std::nullopt, std::nullopt, "[\"" + id + "\"]");
  exec("UPDATE sessions SET deleted_at = datetime('now') WHERE id = 's4'");
  ok("class_create", {{"label", "Autre"}});
  // A class in use by live sessions is archived instead of removed, so their stored ids keep
  // pointing to a row.
  EXPECT_EQ(ok("class_delete", {{"id", id}}), (json{{"archived", true}, {"sessionsAffected", 3}}));
  // Creating a name that matches an archived class revives that row: same id, so its three
  // sessions count again, but with the newly typed label and sort order 2 instead of its former 0.
  auto revived = ok("class_create", {{"label", "classe ii"}});
  EXPECT_EQ(revived, (json{{"id", id}, {"isArchived", false}, {"label", "classe ii"}, {"sessionCount", 3},
                           {"sortOrder", 2}}));

  // Changing only the case of a class's own name is no clash.
  EXPECT_TRUE(ok("class_rename", {{"id", id}, {"label", "CLASSE II"}}).is_null());
  EXPECT_EQ(err("class_rename", {{"id", id}, {"label", "autre"}}), "Une classe avec ce nom existe déjà");
  EXPECT_EQ(err("class_rename", {{"id", "cls_none"}, {"label", "Libre"}}), "Classe introuvable");
  // The name is checked before the id: with a taken name an unknown id reports the clash, with a
  // free name it reports the missing class.
  EXPECT_EQ(err("class_rename", {{"id", "cls_none"}, {"label", "Autre"}}), "Une classe avec ce nom existe déjà");

  // Only trashed sessions hold it: the row goes.
  exec("UPDATE sessions SET class_ids = NULL WHERE id IN ('s1', 's2', 's3')");
  EXPECT_EQ(ok("class_delete", {{"id", id}}), (json{{"archived", false}, {"sessionsAffected", 0}}));
  // A real removal leaves a tombstone for the class.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'classes' AND record_id = '" + id + "'"), 1);
  // Deleting an unknown id answers exactly like a removal that touched no session.
  EXPECT_EQ(ok("class_delete", {{"id", "cls_none"}}), (json{{"archived", false}, {"sessionsAffected", 0}}));
  close_catalog();
  // The label is checked before the catalog is needed, so a blank name gets its own error even
  // when the catalog is closed.
  EXPECT_EQ(err("class_create", {{"label", "  "}}), "Le nom de la classe ne peut pas être vide");
}

TEST_F(Classes, ListingSurvivesOddClassLists) {
  exec("DELETE FROM classes");
  // Mind the names: variable a holds the class labelled "b", and variable b the one labelled "A".
  std::string a = ok("class_create", {{"label", "b"}})["id"];
  std::string b = ok("class_create", {{"label", "A"}})["id"];
  exec("UPDATE classes SET sort_order = 0");
  ok("class_delete", {{"id", a}});  // no session: removed
  std::string c = ok("class_create", {{"label", "c"}})["id"];
  add_patient("pat1");
  // Three kinds of stored list: one with entries that are not strings, one that is not JSON, and
  // one well formed.
  add_session("s1", "pat1", std::nullopt, std::nullopt, "[\"" + c + "\", 5, null]");
  add_session("s2", "pat1", std::nullopt, std::nullopt, "not json");
  add_session("s3", "pat1", std::nullopt, std::nullopt, "[\"" + c + "\"]");
  ok("class_delete", {{"id", c}});  // archived
  // Archived classes stay in the listing, marked as such. The count of 2 comes from s1 and s3; the
  // unreadable list of s2 adds nothing and does not make the query fail.
  auto list = ok("class_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[1]["id"], c);
  EXPECT_EQ(list[1]["isArchived"], true);
  EXPECT_EQ(list[1]["sessionCount"], 2);
  // The number and the null are dropped from the answer; a broken list or an unknown session reads
  // as empty.
  EXPECT_EQ(ok("session_get_classes", {{"sessionId", "s1"}}), (json{c}));
  EXPECT_EQ(ok("session_get_classes", {{"sessionId", "s2"}}), json::array());
  EXPECT_EQ(ok("session_get_classes", {{"sessionId", "nope"}}), json::array());
}

TEST_F(Classes, SessionListsAndTheSwitch) {
  add_patient("pat1");
  add_session("s1", "pat1");
  exec("UPDATE sessions SET updated_at = 'old'");
  // Ids are trimmed, then blanks and repeats are dropped, so three entries are stored as one.
  ok("session_set_classes", {{"sessionId", "s1"}, {"classIds", {" a ", "a", ""}}});
  EXPECT_EQ(text("SELECT class_ids FROM sessions"), "[\"a\"]");
  // 'old' marks the row again: saving an unchanged list must write nothing, so the marker has to
  // survive.
  exec("UPDATE sessions SET updated_at = 'old'");
  ok("session_set_classes", {{"sessionId", "s1"}, {"classIds", {"a"}}});
  EXPECT_EQ(text("SELECT updated_at FROM sessions"), "old");
  // An empty list is stored as NULL, not as "[]".
  ok("session_set_classes", {{"sessionId", "s1"}, {"classIds", json::array()}});
  EXPECT_EQ(text("SELECT class_ids FROM sessions"), "<null>");
  // Broken text already reads as an empty list, so setting an empty list is no change and leaves
  // both the text and the marker.
  exec("UPDATE sessions SET class_ids = 'broken', updated_at = 'old'");
  ok("session_set_classes", {{"sessionId", "s1"}, {"classIds", json::array()}});
  EXPECT_EQ(text("SELECT class_ids || updated_at FROM sessions"), "brokenold");
  EXPECT_EQ(err("session_set_classes", {{"sessionId", "nope"}, {"classIds", {"a"}}}), "Séance introuvable");

  EXPECT_EQ(ok("classes_get_enabled"), false);
  // The answer says whether the switch changed, not its state: the first call gives true, the
  // repeat gives false.
  EXPECT_EQ(ok("classes_set_enabled", {{"enabled", true}}), true);
  // Marking the row as synced shows that the repeated call does not write, since the status is
  // still 'synced' afterwards.
  exec("UPDATE cabinet_settings SET sync_status = 'synced' WHERE id = 'classes_enabled'");
  EXPECT_EQ(ok("classes_set_enabled", {{"enabled", true}}), false);
  EXPECT_EQ(text("SELECT sync_status FROM cabinet_settings WHERE id = 'classes_enabled'"), "synced");
  EXPECT_EQ(ok("classes_get_enabled"), true);
  // The stored value is now the JSON string "true", not the boolean, and only the boolean turns
  // the switch on.
  exec("UPDATE cabinet_settings SET value = '\"true\"' WHERE id = 'classes_enabled'");
  EXPECT_EQ(ok("classes_get_enabled"), false);
}

}  // namespace
}  // namespace ostrel::browse::testing
