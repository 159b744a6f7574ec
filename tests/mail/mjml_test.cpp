// The MJML document and the rendering request, against an HTTPS stand-in of
// the service on loopback (test CA, verification on).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "mail/commands.h"
#include "mail/mail_test_support.h"
#include "mail/mjml.h"
#include "render/render_test_support.h"

namespace ostrel::mail {
namespace {

namespace fs = std::filesystem;
using render::testing::TempDir;
using namespace mail::testing;

// Splits on '\n' alone and keeps every piece, so the result has one entry more than the text has
// newlines: "a\n" gives "a" and "", and an empty text gives one empty entry. A '\r' stays at the
// end of its piece. The line counts and indexes in Layout depend on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

TEST(MjmlTemplate, Layout) {
  const std::string doc = wrap_in_mjml_template("Bonjour\n\nMerci", std::nullopt, std::nullopt);
  auto l = lines(doc);
  // Sixteen lines are fixed and each line of the body text adds one. The three here (Bonjour, the
  // blank one, Merci) make 19 and stand at indexes 11 to 13.
  ASSERT_EQ(l.size(), 19u);
  EXPECT_EQ(l[0], "<mjml>");
  EXPECT_EQ(l[8], "    ");  // no logo block
  EXPECT_EQ(l[11], "        <mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\">Bonjour</mj-text>");
  EXPECT_EQ(l[12], "        <mj-text><p>&nbsp;</p></mj-text>");
  EXPECT_EQ(l[13], "        <mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\">Merci</mj-text>");
  EXPECT_EQ(l[16], "    ");  // no footer
  EXPECT_EQ(l[18], "</mjml>");

  // An empty text still takes up one body line: 16 + 1 = 17.
  EXPECT_EQ(lines(wrap_in_mjml_template("", std::nullopt, std::nullopt)).size(), 17u);
  // The outer spaces and the '\r' are kept, '<' and '&' are escaped, and quotes stay as they are
  // in element text. "\t " counts as blank, and the final newline opens a fourth, empty line.
  const std::string spaced = wrap_in_mjml_template(" A < B & C \"q\" \r\nx\n\t \n", std::nullopt, std::nullopt);
  EXPECT_NE(spaced.find("> A &lt; B &amp; C \"q\" \r</mj-text>"), std::string::npos) << spaced;
  EXPECT_EQ(lines(spaced).size(), 20u);  // four elements, the two last blank

  // Logo and footer; the address and alternative text escaped.
  const std::string branded =
      wrap_in_mjml_template("x", std::string("Cabinet A & B"), std::string("https://x/l.png?a=1&b=\"2\"><script>"));
  // Inside an attribute the quote is escaped as well; left bare, the one in the address would end
  // src and let the script tag become markup.
  EXPECT_NE(branded.find("<mj-image src=\"https://x/l.png?a=1&amp;b=&quot;2&quot;&gt;&lt;script&gt;\" "
                         "alt=\"Cabinet A &amp; B\" width=\"150px\" align=\"left\" />"),
            std::string::npos)
      << branded;
  EXPECT_NE(branded.find("\n            Cabinet A &amp; B\n"), std::string::npos);
  const std::string no_name = wrap_in_mjml_template("x", std::nullopt, std::string("https://x/l.png"));
  // Without a name the logo still gets an alternative text, "Logo". The colour searched for on the
  // next line appears only with the footer.
  EXPECT_NE(no_name.find("alt=\"Logo\""), std::string::npos);
  EXPECT_EQ(no_name.find("#f4f4f4"), std::string::npos);
  // An empty name differs from an absent one for the logo, whose alt stays empty, but not for the
  // footer, which is left out in both cases.
  const std::string empty_name = wrap_in_mjml_template("x", std::string(), std::string("https://x/l.png"));
  EXPECT_NE(empty_name.find("alt=\"\""), std::string::npos);
  EXPECT_EQ(empty_name.find("#f4f4f4"), std::string::npos);
  // An empty logo address counts as none, even when a name is given.
  EXPECT_EQ(wrap_in_mjml_template("x", std::string("C"), std::string()).find("mj-image"), std::string::npos);

  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

class MjmlService : public ::testing::Test {
 protected:
  const TestPki& pki = shared_pki();
  TempDir dir;
  // Members are destroyed in reverse order, so the stub goes before the folder that holds its
  // files.
  std::unique_ptr<ChildServer> stub;
  MjmlConfig config;

  void SetUp() override {
    // A good answer is in place before the stub starts. The configuration comes last because the
    // port is known only once the stub runs.
    answer({{"status", 200}, {"body", R"({"html":"<html>ok</html>","errors":[]})"}});
    stub = start_mjml_stub(pki, dir.path());
    config = {"https://127.0.0.1:" + std::to_string(stub->port()), "0f0e0d0c-aaaa-bbbb-cccc-000000000001",
              "secret-key", 30000};
  }
  // Rewriting the file changes the next reply without restarting the stub. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  void answer(const Json& a) { ASSERT_TRUE(write_file_atomic(dir / "answer.json", a.dump())); }
  // Valid only once a request has reached the stub; later requests replace the earlier record.
  Json request() { return Json::parse(*read_file(dir / "request.json")); }
};

TEST_F(MjmlService, RequestAndAnswers) {
  auto html = mjml_to_html("<mjml></mjml>", config);
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(*html, "<html>ok</html>");
  Json req = request();
  EXPECT_EQ(req["path"], "/v1/render");
  EXPECT_EQ(req["headers"]["Authorization"], "Basic " + base64_encode(config.app_id + ":" + config.secret_key));
  EXPECT_EQ(req["headers"]["Content-Type"], "application/json");
  // The recorded body is a string, so the JSON is compared as text: one key and no spaces.
  EXPECT_EQ(req["body"], R"({"mjml":"<mjml></mjml>"})");

  struct Case {
    Json answer;
    std::string expected;  // "=" prefix: exact success text
  };
  // Reported errors win over HTML that came with them. The line and the tag are named only when
  // given, and an error sent as an array is read by position, so [null,"y",null] gives just "y".
  // Empty HTML is a success, missing HTML is not. A repeated key or an error without a message
  // fails as a parsing error.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", "Unauthorized"}}, "Erreur MJML API (401 Unauthorized): Unauthorized"},
      {{{"status", 200}, {"body", R"({"html":"<p/>","errors":[{"message":"x"}]})"}}, "Erreurs MJML: x"},
      {{{"status", 200},
        {"body", R"({"errors":[{"line":3,"message":"Balise inconnue","tagName":"mj-txt"},[null,"y",null]]})"}},
       "Erreurs MJML: Ligne 3: Balise inconnue (tag: mj-txt), y"},
      {{{"status", 200}, {"body", R"({"errors":[]})"}}, "Pas de HTML dans la réponse"},
      {{{"status", 200}, {"body", R"({"html":""})"}}, "="},
      {{{"status", 200}, {"body", "not json"}}, "Erreur parsing réponse MJML: "},
      {{{"status", 200}, {"body", R"({"html":"a","html":"b"})"}}, "Erreur parsing réponse MJML: "},
      {{{"status", 200}, {"body", R"({"errors":[{"line":1}]})"}}, "Erreur parsing réponse MJML: "},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    auto r = mjml_to_html("<mjml/>", config);
    // A lone "=" therefore expects success with an empty text. Failures are compared by their
    // start, since parsing errors go on with details of their own.
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected.substr(1));
    } else {
      ASSERT_FALSE(r) << c.answer.dump();
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    }
  }
}

TEST_F(MjmlService, TimeOutAndConfiguration) {
  answer({{"hang", true}});
  // Replaces the fixture's 30 seconds, so the unanswered request ends soon.
  config.timeout_ms = 1500;
  auto r = mjml_to_html("<mjml/>", config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Erreur requête MJML API: ")) << r.error();

  // Nothing built in: without the three settings the call fails.
  unsetenv("OSTREL_MJML_ORIGIN");
  unsetenv("OSTREL_MJML_APP_ID");
  unsetenv("OSTREL_MJML_SECRET_KEY");
  // Without a configuration argument the settings are read from the environment, which belongs to
  // the whole process; hence they are cleared first and set again below.
  auto none = mjml_to_html("<mjml/>");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Erreur requête MJML API: ")) << none.error();
  MjmlConfig clear = config;
  clear.origin = "http://127.0.0.1:1";
  EXPECT_TRUE(mjml_to_html("<mjml/>", clear).error().starts_with("Erreur requête MJML API: "));

  // From the environment, through the command as the front end calls it.
  answer({{"status", 200}, {"body", R"({"html":"<html>env</html>"})"}});
  setenv("OSTREL_MJML_ORIGIN", config.origin.c_str(), 1);
  setenv("OSTREL_MJML_APP_ID", "env-id", 1);
  setenv("OSTREL_MJML_SECRET_KEY", "env-key", 1);
  CommandHarness h(dir.path(), false);
  auto a = h.dispatcher().call_now("email_to_html", R"({"bodyText":"Bonjour","cabinetName":"Cabinet"})");
  EXPECT_TRUE(a.ok) << a.body;
  // The command answers in JSON, so the HTML comes back as a quoted string.
  EXPECT_EQ(a.body, "\"<html>env</html>\"");
  // These credentials differ from the fixture's, which shows that the environment was used.
  EXPECT_EQ(request()["headers"]["Authorization"], "Basic " + base64_encode(std::string("env-id:env-key")));
  // Parsed a second time because the body is itself JSON held in a string. The closing tag shows
  // that the plain text went through the template.
  EXPECT_NE(std::string(Json::parse(std::string(request()["body"]))["mjml"]).find("Bonjour</mj-text>"),
            std::string::npos);
  EXPECT_TRUE(h.err("mjml_convert").starts_with("invalid args `mjml` for command `mjml_convert`"));
}

}  // namespace
}  // namespace ostrel::mail
