// SMTP accounts, their passwords in a real Secret Service (gnome-keyring in a
// private D-Bus session, see tests/settings/keyring_session.sh), and sending
// and testing against the loopback aiosmtpd server over STARTTLS and
// implicit TLS with a test CA.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <fstream>

#include "catalog/database.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "mail/commands.h"
#include "mail/mail_test_support.h"
#include "mail/vault.h"
#include "render/render_test_support.h"
#include "settings/secret_store.h"

namespace ostrel::mail {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;
using namespace mail::testing;

// Members initialise in declaration order: h needs the path of dir, and app points into h, so
// these three must keep their order. Each test has its own folder and catalog, but nothing here
// clears the Secret Service between tests, so the fixed ids that get stored there differ from test
// to test.
class Mail : public ::testing::Test {
 protected:
  const TestPki& pki = shared_pki();
  TempDir dir;
  CommandHarness h{dir.path()};
  App* app = &h.app();

  Json ok(std::string_view name, const Json& args = Json::object()) { return h.ok(name, args); }
  std::string err(std::string_view name, const Json& args = Json::object()) { return h.err(name, args); }
  catalog::Database& db() { return h.db(); }
  // Opens the vault anew on each call, so the value comes from the store and not from something
  // the app holds. A failed opening also returns nullopt but fails the test first, so a check for
  // a missing entry cannot pass by accident.
  std::optional<std::string> vault_entry(const std::string& id) {
    auto v = open_vault(app->folders().app_data);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? (*v)->lire(id) : std::nullopt;
  }
  std::string column(const std::string& id, const std::string& col) {
    // A column name cannot be a bound parameter, so it is joined into the text and only the id is
    // bound. The inner optional stands for an SQL NULL, which is returned as the text <null> to
    // tell it apart from an empty string.
    auto v = db().query_value<std::optional<std::string>>("SELECT " + col + " FROM smtp_configs WHERE id = ?1", id);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v && *v ? **v : "<null>";
  }
  // Creates the account through the command, so the password takes the normal way into the vault.
  // The default password is the one the test server accepts. Keys in extra are applied last and
  // replace the defaults.
  std::string account(int port, bool starttls, bool tls, const std::string& password = "s3cret",
                      Json extra = Json::object()) {
    Json input = {{"name", "Cabinet"},        {"host", "127.0.0.1"},     {"port", port},
                  {"username", "praticien"},  {"password", password},    {"useTls", tls},
                  {"useStarttls", starttls},  {"fromName", "Dr Émilie Béranger"},
                  {"fromEmail", "cabinet@dentiste.example"}};
    for (auto& [k, v] : extra.items()) input[k] = v;
    return ok("smtp_config_create", {{"input", input}})["id"];
  }
  Json parse_back(const fs::path& eml) {
    // A separate Python parser reads the message back, so the encoding is not checked by the code
    // that wrote it. With exceptions turned off, output that is not JSON gives a discarded value
    // instead of a throw from the parse.
    std::string out = run("/usr/bin/python3 " + quote(std::string(OSTREL_SOURCE_DIR) + "/tests/tools/mail/parse_eml.py") +
                          " " + quote(eml.string()));
    return Json::parse(out, nullptr, false);
  }
};

TEST_F(Mail, LegacyPasswordFileMovesIntoTheSecretServiceAndGoes) {
  const fs::path file = app->folders().app_data / kLegacyStoreFile;
  // Stored before the file is written, so that acct-kept exists on both sides when the vault opens
  // and the import has a conflict to settle.
  ASSERT_TRUE(settings::secrets::store_secret(kVaultService, "acct-kept", "local"));
  ASSERT_TRUE(write_file_atomic(file, R"({"acct-a":"from-file","acct-empty":"","acct-num":5,"acct-kept":"file"})"));
  // Opening the vault is what runs the import. Of the four entries, acct-a is moved, acct-kept
  // loses to the stored value and acct-empty makes no entry; the number in acct-num does not stop
  // the import or keep the file from being removed.
  auto vault = open_vault(app->folders().app_data);
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ((*vault)->lire("acct-a"), "from-file");
  EXPECT_EQ((*vault)->lire("acct-kept"), "local");  // an existing entry is not replaced
  EXPECT_EQ((*vault)->lire("acct-empty"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  // This is valid JSON but not an object of passwords, so the opening itself fails. Removing the
  // file here would lose whatever it held.
  ASSERT_TRUE(write_file_atomic(file, "[1, 2]"));
  auto bad = open_vault(app->folders().app_data);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Store error: ")) << bad.error();
  EXPECT_TRUE(fs::exists(file));  // left for a later opening
}

TEST_F(Mail, AccountsKeepTheirPasswordOnThisWorkstationOnly) {
  EXPECT_EQ(ok("smtp_config_list"), Json::array());
  Json created = ok("smtp_config_create", {{"input",
                                            {{"name", "Gmail cabinet"}, {"preset", "GMAIL"}, {"username", "u"},
                                             {"password", "pw-1"}, {"fromEmail", "a@b.fr"}, {"unknown", 1}}}});
  const std::string id = created["id"];
  // The preset name is matched without regard to case, and it supplies the host, port and TLS
  // flags that the input left out. The unknown key is ignored.
  EXPECT_EQ(created["preset"], "gmail");
  EXPECT_EQ(created["host"], "smtp.gmail.com");
  EXPECT_EQ(created["port"], 587);
  EXPECT_EQ(created["useTls"], false);
  EXPECT_EQ(created["useStarttls"], true);
  EXPECT_EQ(created["fromName"], "");
  EXPECT_TRUE(created["replyTo"].is_null());
  EXPECT_EQ(created["isVerified"], false);
  EXPECT_FALSE(created.contains("password"));
  EXPECT_TRUE(std::string(created["createdAt"]).ends_with("Z"));
  std::vector<std::string> keys;
  for (auto& [k, v] : created.items()) keys.push_back(k);
  // Fixes the number of keys in the answer, so a field added to it, such as one that exposes a
  // secret, fails here.
  EXPECT_EQ(keys.size(), 14u);

  // The replicated row carries no password; the vault has it.
  EXPECT_EQ(column(id, "password"), "<null>");
  EXPECT_TRUE(column(id, "created_at").ends_with("+00:00"));
  EXPECT_EQ(vault_entry(id), "pw-1");

  // A default account takes the mark from the others and is listed first.
  Json second = ok("smtp_config_create", {{"input",
                                           {{"name", "Autre"}, {"preset", " gmail"}, {"host", ""}, {"isDefault", true},
                                            {"username", "u"}, {"password", ""}, {"fromEmail", "c@d.fr"}}}});
  // The leading space is not trimmed, so the name matches no preset and the account becomes
  // custom, with its empty host kept as given.
  EXPECT_EQ(second["preset"], "custom");
  EXPECT_EQ(second["host"], "");
  Json list = ok("smtp_config_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second["id"]);
  EXPECT_EQ(list[0]["isDefault"], true);
  EXPECT_EQ(list[1]["isDefault"], false);
  // An empty password is no password.
  EXPECT_EQ(err("smtp_config_test", {{"id", second["id"]}}), std::string(kPasswordMissing));

  // A new password: vault only, verification to be done again.
  render::testing::exec(db(), "UPDATE smtp_configs SET is_verified = 1");
  // The flag was set by hand just before, as no server runs in this test. A new password must
  // clear it, because the earlier verification says nothing about the new login.
  EXPECT_EQ(ok("smtp_config_update_password", {{"id", id}, {"password", "pw-2"}}), true);
  EXPECT_EQ(vault_entry(id), "pw-2");
  EXPECT_EQ(column(id, "password"), "<null>");
  EXPECT_EQ(db().query_value<std::int64_t>("SELECT is_verified FROM smtp_configs WHERE id = ?1", id).value(), 0);
  EXPECT_EQ(err("smtp_config_update_password", {{"id", "nope"}, {"password", "x"}}), "Configuration SMTP non trouvée");
  // The unknown id must be refused before the vault is written, or a password would remain there
  // with no account to own it.
  EXPECT_EQ(vault_entry("nope"), std::nullopt);

  // Delete: the row and this workstation's entry go.
  EXPECT_EQ(ok("smtp_config_delete", {{"id", id}}), true);
  EXPECT_EQ(vault_entry(id), std::nullopt);
  // Deleting again is not an error: the answer is false because no row was left to remove.
  EXPECT_EQ(ok("smtp_config_delete", {{"id", id}}), false);
  EXPECT_EQ(ok("smtp_config_list").size(), 1u);

  // Argument errors come before any work.
  EXPECT_TRUE(err("smtp_config_create", {{"input", {{"name", "x"}, {"username", "u"}, {"fromEmail", "e"}}}})
                  .starts_with("invalid args `input` for command `smtp_config_create`"));
  // The port is 2 to the power of 32, which cut down to 32 bits would become 0, so it has to be
  // refused while the arguments are read.
  EXPECT_TRUE(err("smtp_config_create", {{"input", {{"name", "x"}, {"username", "u"}, {"password", "p"},
                                                    {"fromEmail", "e"}, {"port", 4294967296LL}}}})
                  .starts_with("invalid args `input`"));
  EXPECT_EQ(ok("smtp_config_list").size(), 1u);
}

TEST_F(Mail, PasswordsLeftInTheCatalogColumnMoveIntoTheVault) {
  // Rows as an older release replicated them: the password in clear.
  render::testing::exec(db(),
                        "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, use_starttls, "
                        "from_name, from_email, is_default, is_verified, created_at, password) VALUES "
                        "('legacy-new', 'A', 'custom', 'h', 587, 'u', 0, 1, '', 'a@b.fr', 0, 0, '2025-01-31 14:05:09', 'from-column'),"
                        "('legacy-clash', 'B', 'custom', 'h', 587, 'u', 0, 1, '', 'a@b.fr', 0, 0, '2025-01-31 14:05:09', 'intruder'),"
                        "('legacy-none', 'C', 'custom', 'h', 587, 'u', 0, 1, '', 'a@b.fr', 0, 0, '2025-01-31 14:05:09', NULL)");
  // Gives legacy-clash a local password before the reconciliation, so the value in its column
  // competes with one already in the vault.
  ASSERT_TRUE(settings::secrets::store_secret(kVaultService, "legacy-clash", "mine"));

  EXPECT_TRUE(reconcilier_mots_de_passe_du_poste(app->folders().app_data, app->state().get<CatalogState>()));
  EXPECT_EQ(vault_entry("legacy-new"), "from-column");
  EXPECT_EQ(vault_entry("legacy-clash"), "mine");  // never replaced by a replicated value
  // Both columns are emptied, whether the value was moved or dropped in favour of the local one,
  // so that no password stays in the replicated table.
  EXPECT_EQ(column("legacy-new", "password"), "<null>");
  EXPECT_EQ(column("legacy-clash", "password"), "<null>");
  EXPECT_EQ(vault_entry("legacy-none"), std::nullopt);

  // Neither the vault nor the column has a password for this row, so the lookup reports the
  // missing password and not a store failure.
  auto pw = get_password(app->folders().app_data, app->state().get<CatalogState>(), "legacy-none");
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error(), kPasswordMissing);

  // With no catalog open the reconciliation does nothing and succeeds.
  h.close_catalog();
  EXPECT_TRUE(reconcilier_mots_de_passe_du_poste(app->folders().app_data, app->state().get<CatalogState>()));
}

TEST_F(Mail, SendsOverStartTlsWithLoginHeadersAndAttachments) {
  SmtpServer server(pki, dir / "spool");
  const std::string id = account(server.port(), true, false, "s3cret",
                                 {{"replyTo", "Secrétariat <secretariat@dentiste.example>"}});
  render::testing::exec(db(), "SELECT 1");
  const fs::path photo = dir / "IMG_1.jpg";
  // The explicit length keeps the zero byte, at which construction from a plain C string would
  // stop. The 24 bytes written come back below as the size of the first attachment.
  ASSERT_TRUE(write_file_atomic(photo, std::string("\xff\xd8\xff\xe0 not really a jpeg \x00\x01", 24)));
  const fs::path scan = dir / "scan.pdf";
  ASSERT_TRUE(write_file_atomic(scan, "%PDF-1.4 tiny"));
  // The three attachments cover the naming rules. The first gives only a path, so its name comes
  // from the path and its type is application/octet-stream. The second sets both. The third has a
  // malformed type, which falls back to application/octet-stream.
  Json input = {{"configId", id},
                {"to", {"Laboratoire Dupré <labo@prothese.example>", "autre@labo.example"}},
                {"cc", {"\"Dr X, assistant\" <x@cabinet.example>"}},
                {"subject", "Prise de teintes - Hélène Çà & là"},
                {"bodyHtml", "<p>Bonjour,</p><p>Voici les photos ✓</p>"},
                {"bodyText", "ignored"},
                {"attachments",
                 {{{"filePath", photo.string()}},
                  {{"filePath", scan.string()}, {"filename", "Radio panoramique été.pdf"}, {"contentType", "application/pdf"}},
                  {{"filePath", photo.string()}, {"filename", "b.jpg"}, {"contentType", "image jpeg"}}}}};
  Json r = ok("smtp_send_email", {{"input", input}});
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["messageId"], "2.0.0 Ok: queued as OSTREL1");
  EXPECT_TRUE(r["error"].is_null());

  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  Json envelope = Json::parse(*read_file(dir / "spool" / "1.json"));
  EXPECT_EQ(envelope["mail_from"], "cabinet@dentiste.example");
  // The envelope holds bare addresses, To first and then Cc. The comma inside the quoted Cc name
  // must not split it into two recipients.
  EXPECT_EQ(envelope["rcpt_tos"], Json({"labo@prothese.example", "autre@labo.example", "x@cabinet.example"}));
  EXPECT_EQ(envelope["login"], "praticien");

  Json m = parse_back(messages[0]);
  EXPECT_EQ(m["defects"], Json::array());
  EXPECT_EQ(m["headers"]["From"], "Dr Émilie Béranger <cabinet@dentiste.example>");
  EXPECT_EQ(m["headers"]["To"], "Laboratoire Dupré <labo@prothese.example>, autre@labo.example");
  EXPECT_EQ(m["headers"]["Cc"], "\"Dr X, assistant\" <x@cabinet.example>");
  EXPECT_EQ(m["headers"]["Reply-To"], "Secrétariat <secretariat@dentiste.example>");
  EXPECT_EQ(m["headers"]["Subject"], "Prise de teintes - Hélène Çà & là");
  const std::string mid = m["headers"]["Message-ID"];
  EXPECT_TRUE(mid.ends_with("@dentiste.example>")) << mid;
  // The search starts after the opening angle bracket at index 0. A first non-hex character at 33
  // means that exactly 32 hex digits, at 1 to 32, stand before the @.
  EXPECT_EQ(mid.find_first_not_of("0123456789abcdef", 1), 33u) << mid;
  EXPECT_EQ(m["html"], "<p>Bonjour,</p><p>Voici les photos ✓</p>");
  ASSERT_EQ(m["attachments"].size(), 3u);
  EXPECT_EQ(m["attachments"][0]["filename"], "IMG_1.jpg");
  EXPECT_EQ(m["attachments"][0]["type"], "application/octet-stream");
  EXPECT_EQ(m["attachments"][0]["size"], 24);
  EXPECT_EQ(m["attachments"][1]["filename"], "Radio panoramique été.pdf");
  EXPECT_EQ(m["attachments"][1]["type"], "application/pdf");
  EXPECT_EQ(m["attachments"][2]["type"], "application/octet-stream");

  // No attachments (an empty list): one HTML part.
  input["attachments"] = Json::array();
  input.erase("cc");
  EXPECT_EQ(ok("smtp_send_email", {{"input", input}})["success"], true);
  ASSERT_EQ(server.messages().size(), 2u);
  Json single = parse_back(server.messages()[1]);
  // With no attachment the message is a single HTML part without a multipart wrapper, and the
  // bodyText given in the input plays no part.
  EXPECT_EQ(single["content_type"], "text/html");
  EXPECT_EQ(single["attachments"], Json::array());
}

TEST_F(Mail, SendingErrorsAndRefusals) {
  SmtpServer server(pki, dir / "spool", {.mode = "tls"});
  const std::string good = account(server.port(), false, true);
  Json base = {{"configId", good}, {"to", {"labo@prothese.example"}}, {"subject", "s"}, {"bodyHtml", "<p>x</p>"}};

  // Implicit TLS works.
  EXPECT_EQ(ok("smtp_send_email", {{"input", base}})["success"], true);

  // Each case replaces whole keys in a copy of the base input. An empty error_start means that the
  // send must succeed.
  struct Case {
    Json change;
    std::string error_start;
  };
  // The attachment error names only the file and leaves out its folder. The list with an empty To
  // shows that one recipient of either kind is enough, while none at all fails when the message is
  // built.
  const std::vector<Case> cases = {
      {{{"to", {"pas une adresse"}}}, "Invalid to address pas une adresse: "},
      {{{"to", Json::array()}, {"cc", {"x@y"}}}, ""},  // only a Cc: fine
      {{{"to", Json::array()}}, "Failed to build email: "},
      {{{"cc", {"a@b@"}}}, "Invalid cc address a@b@: "},
      {{{"attachments", {{{"filePath", (dir / "missing" / "IMG_1.jpg").string()}}}}},
       "Failed to read attachment IMG_1.jpg: "},
      {{{"configId", "nope"}}, "Config not found: Query returned no rows"},
  };
  for (const auto& c : cases) {
    Json in = base;
    for (auto& [k, v] : c.change.items()) in[k] = v;
    if (c.error_start.empty()) {
      EXPECT_EQ(ok("smtp_send_email", {{"input", in}})["success"], true) << c.change.dump();
    } else {
      EXPECT_TRUE(err("smtp_send_email", {{"input", in}}).starts_with(c.error_start)) << c.change.dump();
    }
  }
  // Taken after the table because some of its sends succeed. The comparison at the end then proves
  // that none of the later refusals delivered anything.
  const std::size_t delivered = server.messages().size();

  // An account with neither TLS mode: the message is built first.
  const std::string clear = account(server.port(), false, false);
  Json in = base;
  in["configId"] = clear;
  // With a good address the missing TLS mode is reported; with a bad one, the address error comes
  // first. The two checks together fix that order.
  EXPECT_EQ(err("smtp_send_email", {{"input", in}}), "TLS or STARTTLS required");
  in["to"] = {"bad"};
  EXPECT_TRUE(err("smtp_send_email", {{"input", in}}).starts_with("Invalid to address bad: "));
  EXPECT_EQ(err("smtp_config_test", {{"id", clear}}), "TLS or STARTTLS required");

  // An empty reply_to text cannot send.
  const std::string empty_reply = account(server.port(), false, true, "s3cret", {{"replyTo", ""}});
  in = base;
  in["configId"] = empty_reply;
  EXPECT_TRUE(err("smtp_send_email", {{"input", in}}).starts_with("Invalid reply-to address: "));

  // A refused login is an answer, not a command failure.
  const std::string wrong = account(server.port(), false, true, "wrong");
  in = base;
  in["configId"] = wrong;
  // The send command returns success false with the server's reason, while the connection test
  // below reports the same refused login as a command error.
  Json refused = ok("smtp_send_email", {{"input", in}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["messageId"].is_null());
  EXPECT_FALSE(std::string(refused["error"]).empty());
  EXPECT_TRUE(err("smtp_config_test", {{"id", wrong}}).starts_with("Connection test failed: "));
  EXPECT_EQ(server.messages().size(), delivered);
}

TEST_F(Mail, AnUntrustedCertificateIsRefused) {
  // Both modes are tried because the certificate is met at different moments: after a plain
  // greeting with STARTTLS, and before any SMTP text with implicit TLS. Each has its own spool
  // folder, so the message count starts at 0.
  for (std::string mode : {"starttls", "tls"}) {
    SmtpServer server(pki, dir / ("spool-" + mode), {.mode = mode, .rogue_certificate = true});
    const std::string id = account(server.port(), mode == "starttls", mode == "tls");
    Json r = ok("smtp_send_email", {{"input", {{"configId", id}, {"to", {"a@b.fr"}}, {"subject", "s"}, {"bodyHtml", "x"}}}});
    EXPECT_EQ(r["success"], false) << mode;
    // Looking for the word certificate makes sure that the send failed for this reason and not,
    // for instance, on the login.
    EXPECT_NE(std::string(r["error"]).find("certificate"), std::string::npos) << r.dump();
    EXPECT_TRUE(err("smtp_config_test", {{"id", id}}).starts_with("Connection test failed: ")) << mode;
    EXPECT_EQ(server.messages().size(), 0u);
  }
}

TEST_F(Mail, ConnectionTestMarksTheAccountVerified) {
  SmtpServer server(pki, dir / "spool", {.noop_error = true});
  // Both flags: STARTTLS wins, on the account's port.
  const std::string id = account(server.port(), true, true);
  EXPECT_EQ(ok("smtp_config_test", {{"id", id}}), true);  // NOOP refused: the test still passes
  EXPECT_EQ(ok("smtp_config_list")[0]["isVerified"], true);
  EXPECT_EQ(err("smtp_config_test", {{"id", "nope"}}), "Config not found: Query returned no rows");

  // A workstation without the password in its vault asks for it.
  ASSERT_TRUE(settings::secrets::remove_secret(kVaultService, id));
  EXPECT_EQ(err("smtp_config_test", {{"id", id}}), std::string(kPasswordMissing));
  EXPECT_EQ(err("smtp_send_email", {{"input", {{"configId", id}, {"to", {"a@b.fr"}}, {"subject", "s"}, {"bodyHtml", "x"}}}}),
            std::string(kPasswordMissing));
  EXPECT_EQ(ok("smtp_config_update_password", {{"id", id}, {"password", "s3cret"}}), true);
  // Setting the password again clears the verified mark even though the text is the same as
  // before, so the account has to be tested once more.
  EXPECT_EQ(ok("smtp_config_list")[0]["isVerified"], false);
  EXPECT_EQ(ok("smtp_config_test", {{"id", id}}), true);
}

}  // namespace
}  // namespace ostrel::mail

namespace ostrel::mail {
namespace {

TEST_F(Mail, NoMessageLeavesWithoutTheLoginItWasGiven) {
  // A server that offers no AUTH at all: libcurl would go on without one.
  SmtpServer server(pki, dir / "spool", {.auth = ""});
  const std::string id = account(server.port(), true, false);
  // The account has a password the server gives no way to use. The send must stop there, and the
  // empty spool checked at the end shows that no unauthenticated message got through.
  Json r = ok("smtp_send_email", {{"input", {{"configId", id}, {"to", {"a@b.fr"}}, {"subject", "s"}, {"bodyHtml", "x"}}}});
  EXPECT_EQ(r["success"], false);
  EXPECT_FALSE(std::string(r["error"]).empty()) << r.dump();
  EXPECT_TRUE(err("smtp_config_test", {{"id", id}}).starts_with("Connection test failed: "));
  EXPECT_EQ(server.messages().size(), 0u);
}

}  // namespace
}  // namespace ostrel::mail

namespace ostrel::mail {
namespace {

TEST_F(Mail, ConcurrentResolutionsAndReconciliations) {
  // Lock order is catalog then vault everywhere: many callers at once end.
  const std::string id = account(25, true, false, "pw-par");
  render::testing::exec(db(), "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, "
                              "use_starttls, from_name, from_email, is_default, is_verified, password) VALUES "
                              "('legacy', 'L', 'custom', 'h', 587, 'u', 0, 1, '', 'a@b.fr', 0, 0, 'pw-legacy')");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto& state = app->state().get<CatalogState>();
        // Thread 3 reconciles while 0 and 2 ask for the legacy password and 1 asks for the new
        // account's. A lookup may run before or after the move from column to vault and must find
        // the password either way.
        if (t == 3) {
          if (reconcilier_mots_de_passe_du_poste(app->folders().app_data, state)) ++good;
        } else {
          auto a = get_password(app->folders().app_data, state, t % 2 ? id : std::string("legacy"));
          if (a && (*a == "pw-par" || *a == "pw-legacy")) ++good;
        }
      }
    });
  // Two callers taking the locks in opposite order could block each other for good, which would
  // show as a join that never returns.
  for (auto& t : threads) t.join();
  // Four threads of five rounds make 20, so a single failed lookup or reconciliation shows up
  // here.
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(vault_entry("legacy"), "pw-legacy");
  EXPECT_EQ(column("legacy", "password"), "<null>");
}

// The same program with no session bus at all (a second CTest entry).
TEST(WithoutSecretService, AccountsAnswerTheStoreError) {
  TempDir dir;
  testing::CommandHarness h(dir.path());
  // The vault failure has to stop the creation before the row is inserted, or the list would show
  // an account whose password was never kept.
  const std::string e = h.err("smtp_config_create", {{"input", {{"name", "n"}, {"username", "u"}, {"password", "p"},
                                                                {"fromEmail", "a@b.fr"}}}});
  EXPECT_TRUE(e.starts_with("Store error: ")) << e;
  EXPECT_EQ(h.ok("smtp_config_list"), Json::array());  // nothing written to the catalog
  // The row is inserted directly because the create command cannot succeed without the store. Its
  // password sits in the column, yet the connection test still answers with the store error.
  render::testing::exec(h.db(), "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, "
                                "use_starttls, from_name, from_email, is_default, is_verified, password) VALUES "
                                "('x', 'L', 'custom', '127.0.0.1', 587, 'u', 0, 1, '', 'a@b.fr', 0, 0, 'pw')");
  EXPECT_TRUE(h.err("smtp_config_test", {{"id", "x"}}).starts_with("Store error: "));
  EXPECT_TRUE(h.err("smtp_config_update_password", {{"id", "x"}, {"password", "p"}}).starts_with("Store error: "));
  EXPECT_EQ(h.ok("smtp_config_delete", {{"id", "x"}}), true);  // the vault's failure is ignored there
}

}  // namespace
}  // namespace ostrel::mail
