// E-mail templates and lab contacts on a real catalog, through the
// dispatcher as the front end calls them.
#include <gtest/gtest.h>

#include "catalog/database.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "mail/commands.h"
#include "mail/mail_test_support.h"
#include "render/render_test_support.h"

namespace ostrel::mail {
namespace {

using render::testing::TempDir;

// Sends commands through a dispatcher to a catalog in a temporary folder and checks the JSON or
// the error text that comes back. The tests use the database directly to plant rows the commands
// would not write, or to see what was really stored. Closing the catalog leaves the dispatcher
// usable, so a test can then check which commands still answer. That step comes last, as nothing
// here opens the catalog again.
class Records : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so it must be declared after it; d in turn points into h and must follow both.
  mail::testing::CommandHarness h{dir.path()};
  Dispatcher* d = &h.dispatcher();

  Json ok(std::string_view name, const Json& args = Json::object()) { return h.ok(name, args); }
  std::string err(std::string_view name, const Json& args = Json::object()) { return h.err(name, args); }
  catalog::Database& db() { return h.db(); }
  void close_catalog() { h.close_catalog(); }
  // Keeps the order of the answer, so comparing the result checks the sorting too.
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"]);
    return out;
  }
};

TEST_F(Records, BuiltinTemplatesComeFromTheProgram) {
  // The schema seeds four rows; without any row the program's five are answered.
  render::testing::exec(db(), "DELETE FROM export_templates");
  Json list = ok("template_list");
  ASSERT_EQ(list.size(), 5u);
  // Sizes in bytes, not characters: an accented letter counts as two in UTF-8. A change to a
  // built-in text must be matched here.
  const std::vector<std::size_t> lengths = {333, 316, 305, 296, 313};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i]["isBuiltin"], true);
    EXPECT_EQ(list[i]["category"], "lab");
    EXPECT_EQ(std::string(list[i]["bodyTemplate"]).size(), lengths[i]) << list[i]["id"];
    EXPECT_EQ(list[i]["createdAt"], list[i]["updatedAt"]);
  }
  EXPECT_EQ(list[0]["id"], "builtin-shade");
  // The category does not filter the program's own templates: all five are "lab", yet asking for
  // "share" returns them all.
  EXPECT_EQ(ok("template_list", {{"category", "share"}}).size(), 5u);
  std::vector<std::string> keys;
  // Read from the raw answer into ordered JSON, because the order of the keys is checked along
  // with their names.
  auto ordered = OrderedJson::parse(d->call_now("template_list", "{}").body);
  for (auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "subcategory", "subjectTemplate", "bodyTemplate",
                                            "variablesSchema", "isBuiltin", "createdAt", "updatedAt"}));

  // Built-in ids need no catalog.
  close_catalog();
  EXPECT_EQ(ok("template_get", {{"id", "builtin-general"}})["name"], "Message général");
  // The prefix alone decides: an id that starts with "builtin-" is looked up in the program, so an
  // unknown one gets this error and not the one for a closed catalog.
  EXPECT_EQ(err("template_get", {{"id", "builtin-"}}), "Template builtin non trouvé");
  EXPECT_EQ(err("template_get", {{"id", "builtin-xyz"}}), "Template builtin non trouvé");
  EXPECT_EQ(err("template_delete", {{"id", "builtin-shade"}}), "Impossible de supprimer un template prédéfini");
  // The source is in the program, but the copy has to be written to the catalog, so this one needs
  // it open.
  EXPECT_EQ(err("template_duplicate", {{"id", "builtin-shade"}, {"newName", "x"}}), "Catalogue non ouvert");
  EXPECT_EQ(err("template_list"), "Catalogue non ouvert");
  // The list of variables comes from the program too and is answered with the catalog closed.
  Json vars = ok("template_get_variables");
  ASSERT_EQ(vars.size(), 6u);
  EXPECT_EQ(vars[3]["name"], "cabinet_address");
  EXPECT_EQ(vars[4]["label"], "Téléphone du cabinet");
  EXPECT_TRUE(vars[0]["defaultValue"].is_null());
}

TEST_F(Records, TemplatesCreateUpdateDuplicateDelete) {
  // The unknown field "other" is ignored, and the category left out becomes "lab".
  Json t = ok("template_create", {{"input", {{"name", "Teinte"}, {"subjectTemplate", "S {{patient_name}}"},
                                             {"bodyTemplate", "<p>B</p>"}, {"other", true}}}});
  EXPECT_EQ(t["category"], "lab");
  EXPECT_TRUE(t["subcategory"].is_null());
  EXPECT_TRUE(t["variablesSchema"].is_null());
  EXPECT_EQ(t["isBuiltin"], false);
  EXPECT_EQ(t["createdAt"], t["updatedAt"]);
  EXPECT_TRUE(std::string(t["createdAt"]).ends_with("Z"));
  const std::string id = t["id"];
  // The length of a UUID in text form: 32 digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  // A category outside the three is stored as sent and read as lab.
  Json share = ok("template_create", {{"input", Json::array({"Partage", "Share", "sub", "s", "b", "{}"})}});
  EXPECT_EQ(share["category"], "lab");
  // Read from the table, since the command's answer hides the stored value.
  EXPECT_EQ(db().query_value<std::string>("SELECT category FROM export_templates WHERE id = ?1",
                                          std::string(share["id"])).value(), "Share");

  Json updated = ok("template_update", {{"id", id}, {"input", {{"name", "Teinte 2"}, {"category", "share"},
                                                               {"subjectTemplate", "s2"}, {"bodyTemplate", "b2"}}}});
  EXPECT_EQ(updated["name"], "Teinte 2");
  EXPECT_EQ(updated["category"], "share");
  EXPECT_EQ(updated["createdAt"], t["createdAt"]);
  // This row exists, seeded by the schema as a built-in one. It gets the same error as the unknown
  // id below, so the caller cannot tell the two apart.
  EXPECT_EQ(err("template_update", {{"id", "tpl_lab_shade"}, {"input", {{"name", "x"}, {"subjectTemplate", "s"},
                                                                         {"bodyTemplate", "b"}}}}),
            "Template non trouvé ou non modifiable");
  EXPECT_EQ(err("template_update", {{"id", "missing"}, {"input", {{"name", "x"}, {"subjectTemplate", "s"},
                                                                   {"bodyTemplate", "b"}}}}),
            "Template non trouvé ou non modifiable");
  EXPECT_EQ(err("template_get", {{"id", "missing"}}), "Template non trouvé: Query returned no rows");
  EXPECT_TRUE(err("template_create", {{"input", {{"name", 3}, {"subjectTemplate", "s"}, {"bodyTemplate", "b"}}}})
                  .starts_with("invalid args `input` for command `template_create`"));
  EXPECT_TRUE(err("template_create", {{"input", {{"name", "x"}, {"subjectTemplate", "s"}}}}).starts_with("invalid args"));

  // The source is found in the program, not the table. The copy takes its texts and subcategory
  // but is an ordinary row with an id of its own.
  Json copy = ok("template_duplicate", {{"id", "builtin-shade"}, {"newName", "Teinte cabinet"}});
  EXPECT_EQ(copy["subcategory"], "shade");
  EXPECT_EQ(copy["isBuiltin"], false);
  EXPECT_EQ(copy["subjectTemplate"], "Prise de teintes - {{patient_name}}");
  EXPECT_NE(copy["id"], "builtin-shade");

  // Lab: built-in rows first, then by name (byte order).
  Json lab = ok("template_list", {{"category", "lab"}});
  EXPECT_EQ(lab[0]["isBuiltin"], true);
  // The template updated above has moved to "share", and "Partage" sorts before "Teinte cabinet",
  // so the copy comes last.
  EXPECT_EQ(lab.back()["name"], "Teinte cabinet");

  EXPECT_EQ(ok("template_delete", {{"id", id}}), true);
  // Deleting tells whether a row went; a second call answers false rather than failing.
  EXPECT_EQ(ok("template_delete", {{"id", id}}), false);
  EXPECT_EQ(ok("template_delete", {{"id", "tpl_lab_shade"}}), false);  // a seeded built-in row stays

  EXPECT_EQ(ok("template_init_builtins"), 5);
  // The answer is 5 on each call, but the rows are not doubled, as the count below shows.
  EXPECT_EQ(ok("template_init_builtins"), 5);
  // The table has rows now, so they are listed instead of the program's templates.
  Json all = ok("template_list");
  std::size_t builtin_rows = 0;
  for (const auto& row : all)
    if (row["isBuiltin"] == true) ++builtin_rows;
  EXPECT_EQ(builtin_rows, 9u);  // the five and the four the schema seeds
}

TEST_F(Records, LabContacts) {
  EXPECT_EQ(ok("lab_contact_list"), Json::array());
  Json c = ok("lab_contact_create", {{"input", {{"name", "LABO NORD"}, {"email", "nord@labo.fr"}}}});
  EXPECT_EQ(c["specialty"], "general");
  EXPECT_EQ(c["isFavorite"], false);
  EXPECT_TRUE(c["labName"].is_null());
  EXPECT_EQ(c["createdAt"], c["updatedAt"]);
  const std::string id = c["id"];

  Json p = ok("lab_contact_create", {{"input", {{"name", "alpha"}, {"email", "a@x.fr"}, {"specialty", "Prosthetic"},
                                                {"defaultTemplateId", "tpl"}, {"labName", "Labo Sud"}}}});
  // An unknown specialty is read as "other", while one left out at creation becomes "general" as
  // above. "Prosthetic" is unknown because of its capital.
  EXPECT_EQ(p["specialty"], "other");
  // By position again: the specialty is the sixth value, the notes the eighth and the favourite
  // mark the last.
  ok("lab_contact_create", {{"input", Json::array({"Zeta", "z@x.fr", nullptr, nullptr, nullptr, "implantology",
                                                   nullptr, "notes", true})}});
  ok("lab_contact_create", {{"input", {{"name", "Éclat"}, {"email", "e@x.fr"}}}});
  // The favourite comes first, then the names in byte order: 'L' is 0x4C, 'a' is 0x61 and 'É'
  // starts with 0xC3.
  EXPECT_EQ(names(ok("lab_contact_list")), (std::vector<std::string>{"Zeta", "LABO NORD", "alpha", "Éclat"}));

  // Update replaces every column; an absent template id clears it.
  Json u = ok("lab_contact_update", {{"id", std::string(p["id"])}, {"input", {{"name", "alpha"}, {"email", "a@x.fr"}}}});
  EXPECT_TRUE(u["defaultTemplateId"].is_null());
  EXPECT_TRUE(u["labName"].is_null());
  // The specialty left out goes back to the default instead of staying "other".
  EXPECT_EQ(u["specialty"], "general");
  EXPECT_EQ(err("lab_contact_update", {{"id", "missing"}, {"input", {{"name", "a"}, {"email", "b"}}}}),
            "Contact non trouvé");
  EXPECT_EQ(err("lab_contact_get", {{"id", "missing"}}), "Contact non trouvé: Query returned no rows");
  EXPECT_TRUE(err("lab_contact_create", {{"input", {{"name", "a"}}}}).starts_with("invalid args `input`"));
  EXPECT_TRUE(err("lab_contact_create", {{"input", {{"name", "a"}, {"email", "b"}, {"isFavorite", "yes"}}}})
                  .starts_with("invalid args `input`"));

  // Despite its name the command sets the value it is given: sent twice, true stays true. The
  // answer tells whether the contact exists, not whether anything changed.
  EXPECT_EQ(ok("lab_contact_toggle_favorite", {{"id", id}, {"isFavorite", true}}), true);
  EXPECT_EQ(ok("lab_contact_toggle_favorite", {{"id", id}, {"isFavorite", true}}), true);
  EXPECT_EQ(ok("lab_contact_get", {{"id", id}})["isFavorite"], true);
  EXPECT_EQ(ok("lab_contact_toggle_favorite", {{"id", "missing"}, {"isFavorite", true}}), false);

  // Search: LIKE over name, e-mail and lab name; ASCII case folding only.
  EXPECT_EQ(names(ok("lab_contact_search", {{"query", "labo"}})), (std::vector<std::string>{"LABO NORD"}));
  // "Éclat" is missed: 'é' and 'É' are not ASCII and so count as different letters.
  EXPECT_EQ(ok("lab_contact_search", {{"query", "é"}}).size(), 0u);
  EXPECT_EQ(ok("lab_contact_search", {{"query", ""}}).size(), 4u);
  // The percent sign works as a wildcard and matches all four contacts, like the empty query.
  EXPECT_EQ(ok("lab_contact_search", {{"query", "%"}}).size(), 4u);
  for (int i = 0; i < 25; ++i)
    ok("lab_contact_create", {{"input", {{"name", "Labo " + std::to_string(i)}, {"email", "l@x.fr"}}}});
  // A search stops at 20 contacts; the full list has no such limit and gives all 29, the four and
  // these 25.
  EXPECT_EQ(ok("lab_contact_search", {{"query", ""}}).size(), 20u);
  EXPECT_EQ(ok("lab_contact_list").size(), 29u);

  // Stored values outside the rules.
  render::testing::exec(db(),
                        "INSERT INTO lab_contacts (id, name, email, specialty, is_favorite, created_at, updated_at) "
                        "VALUES ('odd', 'Odd', 'o@x.fr', NULL, 2, '2025-01-31T15:05:09+01:00', 'pas une date')");
  Json odd = ok("lab_contact_get", {{"id", "odd"}});
  // A NULL specialty is read as "other", not as the "general" given at creation.
  EXPECT_EQ(odd["specialty"], "other");
  // The stored 2 is not taken as true.
  EXPECT_EQ(odd["isFavorite"], false);
  // Times are answered in UTC: 15:05:09 at +01:00 is 14:05:09Z.
  EXPECT_EQ(odd["createdAt"], "2025-01-31T14:05:09Z");
  // A date that cannot be read does not fail the contact; another value is answered in its place.
  EXPECT_NE(odd["updatedAt"], "pas une date");

  EXPECT_EQ(ok("lab_contact_delete", {{"id", id}}), true);
  EXPECT_EQ(ok("lab_contact_delete", {{"id", id}}), false);
  close_catalog();
  EXPECT_EQ(err("lab_contact_list"), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::mail

namespace ostrel::mail {
namespace {

// Plants four accounts: two with odd but readable values and two that cannot be read. The listing
// has to survive both kinds.
TEST_F(Records, AccountRowsAsStored) {
  // Listing needs no vault: rows as another workstation or release left them.
  render::testing::exec(db(),
                        "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, use_starttls, "
                        "from_name, from_email, reply_to, is_default, is_verified, created_at) VALUES "
                        "('a', 'b-name', 'GMAIL', 'h', 587, 'u', 0, 1, 'F', 'a@b.fr', NULL, 0, 1, '2025-01-31 14:05:09'),"
                        "('b', 'a-name', 'weird', 'h', 465, 'u', 1, 0, 'F', 'a@b.fr', 'r@b.fr', 0, 0, "
                        "'2025-01-31T15:05:09.5+01:00'),"
                        "('c', 'no from name', 'custom', 'h', 587, 'u', 0, 1, NULL, 'a@b.fr', NULL, 1, 0, "
                        "'2025-01-31T14:05:09Z'),"
                        "('d', 'text port', 'custom', 'h', 'x', 'u', 0, 1, '', 'a@b.fr', NULL, 0, 0, "
                        "'2025-01-31T14:05:09Z')");
  // Row c drops out for its NULL sender name and row d for its port, which SQLite keeps as the
  // text 'x'. Neither makes the whole listing fail.
  Json list = ok("smtp_config_list");
  ASSERT_EQ(list.size(), 2u);  // unreadable rows are left out
  EXPECT_EQ(list[0]["id"], "b");  // by name
  // An unknown preset is read as "custom", while "GMAIL" below is recognised whatever its case,
  // unlike the categories and specialties above.
  EXPECT_EQ(list[0]["preset"], "custom");
  EXPECT_EQ(list[0]["replyTo"], "r@b.fr");
  // The offset is converted and the half second kept, written with three digits.
  EXPECT_EQ(list[0]["createdAt"], "2025-01-31T14:05:09.500Z");
  EXPECT_EQ(list[1]["preset"], "gmail");
  EXPECT_TRUE(list[1]["replyTo"].is_null());
  EXPECT_NE(list[1]["createdAt"], "2025-01-31T14:05:09Z");  // no offset: read as the time of the call
  EXPECT_EQ(list[1]["isVerified"], true);
  close_catalog();
  EXPECT_EQ(err("smtp_config_list"), "Catalogue non ouvert");
}

}  // namespace
}  // namespace ostrel::mail
