// Links of practice-management software: every refusal and the cleaning.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/text.h"
#include "shell/external_patients.h"

namespace ostrel::shell {
namespace {

struct LinkCase {
  const char* name;
  std::string url;
  std::string expected;  // the error text, or the JSON text of the request
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExternalPatientLinks, TableOfLinks) {
  const std::string base = "&nom=Martin&prenom=Paul";
  const std::vector<LinkCase> cases = {
      {"no query", "ostrel://patient", "ID patient manquant"},
      {"not a URL", "pas une url", "URL invalide"},
      {"empty text", "", "URL invalide"},
      {"space in the host", "ostrel://pat ient?id=1" + base, "URL invalide"},
      {"bad port", "ostrel://patient:99999?id=1" + base, "URL invalide"},
      {"other scheme, valid query", "https://patient?id=1&system=logos" + base, "Protocole non autorisé"},
      {"scheme in capitals is the same scheme", "OSTREL://patient?id=1" + base,
       R"({"external_id":"1","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"any host and path", "ostrel://a/b/c?id=1&system=matisse" + base,
       R"({"external_id":"1","external_system":"matisse","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"id missing", "ostrel://p?system=logos" + base, "ID patient manquant"},
      {"id empty", "ostrel://p?id=" + base, "ID patient invalide"},
      {"id of spaces", "ostrel://p?id=+++" + base, "ID patient invalide"},
      {"id of 50 ASCII characters", "ostrel://p?id=" + std::string(50, 'a') + base,
       R"({"external_id":")" + std::string(50, 'a') +
           R"(","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"id of 51 characters", "ostrel://p?id=" + std::string(51, 'a') + base, "ID patient invalide"},
      {"id of 26 two-byte letters", "ostrel://p?id=" + repeat("%C3%A9", 26) + base, "ID patient invalide"},
      {"id of 25 two-byte letters", "ostrel://p?id=" + repeat("%C3%A9", 25) + base,
       R"({"external_id":")" + repeat("é", 25) +
           R"(","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"id with a space", "ostrel://p?id=a+b" + base, "ID patient contient des caractères interdits"},
      {"id with a dot", "ostrel://p?id=a.b" + base, "ID patient contient des caractères interdits"},
      {"id with a slash", "ostrel://p?id=a%2Fb" + base, "ID patient contient des caractères interdits"},
      {"id trimmed", "ostrel://p?id=%20%09ab-1_C%20" + base,
       R"({"external_id":"ab-1_C","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"system in capitals", "ostrel://p?id=1&system=Matisse" + base, "Système externe non autorisé"},
      {"system unknown name", "ostrel://p?id=1&system=autre" + base, "Système externe non autorisé"},
      {"system trimmed", "ostrel://p?id=1&system=+julie+" + base,
       R"({"external_id":"1","external_system":"julie","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"nom missing", "ostrel://p?id=1&prenom=Paul", "Nom manquant"},
      {"nom of spaces", "ostrel://p?id=1&nom=+++&prenom=Paul", "Nom invalide"},
      {"nom of 101 letters", "ostrel://p?id=1&nom=" + std::string(101, 'a') + "&prenom=Paul", "Nom invalide"},
      {"nom with a digit", "ostrel://p?id=1&nom=Martin2&prenom=Paul", "Nom contient des caractères interdits"},
      {"nom with a dot", "ostrel://p?id=1&nom=St.Martin&prenom=Paul", "Nom contient des caractères interdits"},
      {"prenom missing", "ostrel://p?id=1&nom=Martin", "Prénom manquant"},
      {"prenom empty", "ostrel://p?id=1&nom=Martin&prenom=", "Prénom invalide"},
      {"prenom with a digit", "ostrel://p?id=1&nom=Martin&prenom=Paul3", "Prénom contient des caractères interdits"},
      {"apostrophe, hyphen, accents, two words", "ostrel://p?id=1&nom=O%27Connor-L%C3%A9vy&prenom=Jean+%C3%89mile",
       R"({"external_id":"1","external_system":"unknown","nom":"O'Connor-Lévy","prenom":"Jean Émile","date_naissance":null})"},
      {"valid birth date", "ostrel://p?id=1" + base + "&naissance=2000-02-29",
       R"({"external_id":"1","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":"2000-02-29"})"},
      {"31st of February", "ostrel://p?id=1" + base + "&naissance=2001-02-31",
       R"({"external_id":"1","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"day first", "ostrel://p?id=1" + base + "&naissance=29-02-2000",
       R"({"external_id":"1","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"later key wins", "ostrel://p?id=1&id=2" + base,
       R"({"external_id":"2","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
      {"unknown keys ignored, fragment cut", "ostrel://p?id=1&prxnr=77&info=x" + base + "#frag",
       R"({"external_id":"1","external_system":"unknown","nom":"Martin","prenom":"Paul","date_naissance":null})"},
  };
  for (const auto& c : cases) {
    auto r = handle_external_patient_launch(c.url);
    std::string got = r ? *r : r.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ExternalPatientLinks, ValidatorsInTheirOrder) {
  // The first failing key decides, in the order id, system, nom, prenom.
  auto r = parse_external_patient_link("ostrel://p?system=bad&nom=1&prenom=2");
  EXPECT_EQ(r.error(), "ID patient manquant");
  r = parse_external_patient_link("ostrel://p?id=1&system=bad&nom=1&prenom=2");
  EXPECT_EQ(r.error(), "Système externe non autorisé");
  r = parse_external_patient_link("ostrel://p?id=1&nom=1&prenom=2");
  EXPECT_EQ(r.error(), "Nom contient des caractères interdits");
  EXPECT_EQ(validate_system(std::nullopt).value(), "unknown");
  EXPECT_FALSE(validate_date_naissance(std::nullopt).has_value());
  EXPECT_EQ(trim_white_space("\u00a0\u3000abc\u2003 "), "abc");
  // The multiplication sign lies in the accepted range of the name pattern.
  EXPECT_EQ(validate_nom(std::string("A×B")).value(), "A×B");
}

}  // namespace
}  // namespace ostrel::shell
