// Mailboxes, MIME types, header encoding and the message builder; the
// password resolution against a real catalog with an in-memory vault.
#include <gtest/gtest.h>

#include <map>

#include "catalog/database.h"
#include "mail/mime.h"
#include "mail/vault.h"
#include "render/render_test_support.h"

namespace ostrel::mail {
namespace {

// Runs one table of accepted and refused texts, comparing the parsed name and address separately.
// The name is optional, so an address in bare angle brackets must give no name at all, not an
// empty one.
TEST(Mime, Mailboxes) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string address;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"a@b.fr", std::nullopt, "a@b.fr"},
      {"  Labo Dupré <labo@prothese.example> ", "Labo Dupré", "labo@prothese.example"},
      {"\"Dr X, \\\"Y\\\"\" <x@y.z>", "Dr X, \"Y\"", "x@y.z"},
      {"<only@addr.fr>", std::nullopt, "only@addr.fr"},
      {"first.last+tag@sub.domain-x.fr", std::nullopt, "first.last+tag@sub.domain-x.fr"},
      {"pas une adresse", std::nullopt, ""},
      {"a@", std::nullopt, ""},
      {"@b.fr", std::nullopt, ""},
      {"a..b@c.fr", std::nullopt, ""},
      {"a@-b.fr", std::nullopt, ""},
      {"Name <a@b.fr", std::nullopt, ""},
      {"a@b.fr\r\nBcc: x@y.z", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto box = parse_mailbox(c.text);
    if (c.address.empty()) {
      EXPECT_FALSE(box) << c.text;
      // A refused text has no mailbox, so the comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(box) << c.text << ": " << box.error();
    EXPECT_EQ(box->name, c.name) << c.text;
    EXPECT_EQ(box->address, c.address) << c.text;
  }
  EXPECT_EQ(parse_mailbox("nope").error(), "Missing separator character '@'.");
}

TEST(Mime, TypesAndHeaders) {
  EXPECT_EQ(parse_mime_type("image/jpeg"), "image/jpeg");
  // Parameters are kept and the accepted text comes back as it was given; a refused one gives no
  // value.
  EXPECT_EQ(parse_mime_type("application/pdf; name=x"), "application/pdf; name=x");
  EXPECT_EQ(parse_mime_type("image jpeg"), std::nullopt);
  EXPECT_EQ(parse_mime_type("image/"), std::nullopt);
  EXPECT_EQ(parse_mime_type("text/html\r\nX: y"), std::nullopt);

  EXPECT_EQ(encode_header_text("Plain subject"), "Plain subject");
  const std::string encoded = encode_header_text("Hélène\r\nBcc: x@y.z");
  // A line break is allowed only as folding, which means CRLF followed by a space.
  EXPECT_EQ(encoded.find('\n') == std::string::npos || encoded.find("\r\n ") != std::string::npos, true);
  EXPECT_TRUE(encoded.starts_with("=?UTF-8?B?")) << encoded;
  // The whole text is encoded, ASCII letters included, so the injected name cannot be read in the
  // result.
  EXPECT_EQ(encoded.find("Bcc"), std::string::npos);  // the line break cannot start a header
  // Long non-ASCII text: several words, none cut inside a character.
  std::string long_text;
  // Each é takes two bytes in UTF-8, so the 80 bytes need 108 Base64 characters. An encoded word
  // may have at most 75 characters, which forces a split.
  for (int i = 0; i < 40; ++i) long_text += "é";
  const std::string words = encode_header_text(long_text);
  EXPECT_NE(words.find("?=\r\n =?UTF-8?B?"), std::string::npos);

  EXPECT_EQ(format_mailbox({"Dr Dupont", "a@b.fr"}), "Dr Dupont <a@b.fr>");
  // A comma separates addresses in a header, so a name containing one has to be quoted.
  EXPECT_EQ(format_mailbox({"Dupont, Jean", "a@b.fr"}), "\"Dupont, Jean\" <a@b.fr>");
  EXPECT_EQ(format_mailbox({std::nullopt, "a@b.fr"}), "<a@b.fr>");

  const std::string id = make_message_id("cabinet@dentiste.example", 1700000000);
  EXPECT_TRUE(id.ends_with(".1700000000@dentiste.example>")) << id;
  // Index 0 is the opening angle bracket, so 32 hexadecimal digits fill 1 to 32 and the dot stands
  // at 33.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), 33u);
  // Same address and same time, yet a different identifier: the digits cannot come from the
  // arguments alone.
  EXPECT_NE(id, make_message_id("cabinet@dentiste.example", 1700000000));
  EXPECT_TRUE(make_message_id("no-at-sign", 1).ends_with("@localhost>"));
  // With two at signs, the domain is the part between the first and the second.
  EXPECT_TRUE(make_message_id("a@b@c", 1).ends_with("@b>"));

  MimeMessage m;
  m.from = {"X", "x@y.fr"};
  // The recipient list is still empty here, and that must be an error and not a message without a
  // To line.
  EXPECT_EQ(build_message(m, 0).error(), "missing destination address");
  m.to.push_back({std::nullopt, "a@b.fr"});
  m.subject = "s";
  m.body_html = "<p>é</p>";
  auto text = build_message(m, 0);
  ASSERT_TRUE(text);
  // The second argument is in Unix seconds, so 0 gives the epoch, written in UTC.
  EXPECT_NE(text->find("Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(text->find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
}

// The vault in memory: what the resolution does with each place.
class MemoryVault : public CoffreSmtp {
 public:
  std::map<std::string, std::string> entries;
  bool fail_writes = false;
  int writes = 0;
  std::optional<std::string> lire(const std::string& key) override {
    auto it = entries.find(key);
    // An entry holding an empty text counts as absent, so callers see one kind of missing
    // password.
    if (it == entries.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  Status ecrire(const std::string& key, const std::string& value) override {
    // Counted before the refusal, so failed attempts are included.
    ++writes;
    // The entry is left untouched on failure, as with a store that could not be saved.
    if (fail_writes) return fail("Failed to save store: refused");
    entries[key] = value;
    return {};
  }
  Status supprimer(const std::string& key) override {
    entries.erase(key);
    return {};
  }
};

// Covers each combination of column and vault, one row per identifier. The rule under test is that
// the vault wins and a password found in the column is moved into it. The steps share one catalog
// and one vault, so later checks depend on what earlier ones left behind.
TEST(Vault, ResolutionNeverLetsTheCatalogCarryOrReplaceAPassword) {
  render::testing::TempDir dir;
  auto m = render::testing::make_catalog(dir / "catalog");
  auto& db = m.db();
  // The time is set to the marker 'old' so that a later rewrite of the row can be noticed. A
  // failed ASSERT leaves only this lambda, not the test.
  auto add = [&db](const std::string& id, std::optional<std::string> password) {
    auto st = db.execute(
        "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, use_starttls, from_name, "
        "from_email, is_default, is_verified, password, updated_at) VALUES (?1, 'n', 'custom', 'h', 587, 'u', 0, 1, '', "
        "'a@b.fr', 0, 0, ?2, 'old')",
        id, password);
    ASSERT_TRUE(st) << st.error();
  };
  // NULL comes back as no value, which keeps it distinct from an empty text.
  auto column = [&db](const std::string& id) {
    return db.query_value<std::optional<std::string>>("SELECT password FROM smtp_configs WHERE id = ?1", id).value();
  };
  MemoryVault vault;
  add("from-column", "pw-col");
  add("clash", "intruder");
  add("local-only", std::nullopt);
  add("empty-column", "");
  add("nowhere", std::nullopt);
  // "no-row" has an entry here but no row in the table, and "from-column" and "nowhere" have a row
  // but no entry.
  vault.entries = {{"clash", "mine"}, {"local-only", "pw-local"}, {"empty-column", ""}, {"no-row", "pw-norow"}};

  // Resolving has two side effects, checked next: the password is written to the vault and the
  // column is set to NULL.
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "from-column").value(), "pw-col");
  EXPECT_EQ(vault.entries["from-column"], "pw-col");
  EXPECT_EQ(column("from-column"), std::nullopt);

  // Both places hold a password. The column's "intruder" is neither returned nor copied, and it is
  // erased.
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "clash").value(), "mine");
  EXPECT_EQ(vault.entries["clash"], "mine");
  EXPECT_EQ(column("clash"), std::nullopt);

  // The vault's password is never copied into the replicated column.
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "local-only").value(), "pw-local");
  EXPECT_EQ(column("local-only"), std::nullopt);
  // The marker is unchanged, so resolving from the vault did not update the row's time.
  EXPECT_EQ(db.query_value<std::string>("SELECT updated_at FROM smtp_configs WHERE id = 'local-only'").value(), "old");

  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "no-row").value(), "pw-norow");
  // Empty texts on both sides, nothing on both sides and an unknown identifier all give the same
  // error.
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "empty-column").error(), kPasswordMissing);
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "nowhere").error(), kPasswordMissing);
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "missing").error(), kPasswordMissing);

  // A vault that cannot be written: the column's password is used and kept
  // where it is, not lost.
  add("unwritable", "pw-keep");
  vault.fail_writes = true;
  EXPECT_EQ(resoudre_mot_de_passe(db, vault, "unwritable").value(), "pw-keep");
  // The column may be cleared only after the vault has accepted the password. Clearing it first
  // would destroy the only copy when the write fails.
  EXPECT_EQ(column("unwritable"), "pw-keep");

  vault.fail_writes = false;
  add("bulk", "pw-bulk");
  // Handles all rows in one call, including "unwritable", whose password had stayed in its column
  // while the vault refused writes.
  EXPECT_TRUE(reconcilier_mots_de_passe(db, vault));
  EXPECT_EQ(vault.entries["bulk"], "pw-bulk");
  EXPECT_EQ(vault.entries["unwritable"], "pw-keep");
  // In SQL a comparison with NULL is not true, so this counts only rows that still hold a
  // non-empty password.
  EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM smtp_configs WHERE password != ''").value(), 0);

  // Writing an empty text stores NULL, so "no password" has one form in the column.
  EXPECT_TRUE(ecrire_mot_de_passe_en_base(db, "bulk", std::string()));
  EXPECT_EQ(column("bulk"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::mail
