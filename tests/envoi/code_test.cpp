// The case code: reading typed codes, the display form, control symbols and
// the secret's digest.
#include <gtest/gtest.h>

#include "core/hash.h"
#include "envoi/envoi.h"

namespace ostrel::envoi {
namespace {

const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

CodeEnvoi sample() {
  auto c = controle("SECRET234567", kFp);
  EXPECT_TRUE(c);
  auto code = CodeEnvoi::nouveau("ABCDE", "SECRET234567", *c);
  EXPECT_TRUE(code);
  return *code;
}

TEST(CodeEnvoi, ReadsTypedFormsAsTheDisplayForm) {
  CodeEnvoi code = sample();
  std::string shown = code.affiche();
  ASSERT_EQ(shown.size(), 29u);
  for (std::size_t i : {5u, 11u, 17u, 23u}) EXPECT_EQ(shown[i], '-') << i;
  std::string plain;
  for (char c : shown)
    if (c != '-') plain.push_back(c);
  std::string lower;
  for (char c : plain) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::vector<std::string> typed = {
      shown, plain, lower, " " + plain.substr(0, 3) + "\t" + plain.substr(3) + "\n",
      plain.substr(0, 10) + "\xC2\xA0" + plain.substr(10) + "\xE2\x80\xAF",
      "--" + plain.substr(0, 1) + "-" + plain.substr(1)};
  for (const auto& t : typed) {
    auto r = CodeEnvoi::lire(t);
    ASSERT_TRUE(r) << t << " : " << r.error().message();
    EXPECT_EQ(r->alias(), code.alias());
    EXPECT_EQ(r->secret(), code.secret());
    EXPECT_EQ(r->controle(), code.controle());
    EXPECT_EQ(r->affiche(), shown);
  }
}

TEST(CodeEnvoi, RefusesForeignCharactersAndWrongLengths) {
  const std::string ok = sample().affiche();
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"o" + ok.substr(1), "Le caractère « O » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {"I" + ok.substr(1), "Le caractère « I » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {"0" + ok.substr(1), "Le caractère « 0 » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {"1" + ok.substr(1), "Le caractère « 1 » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {ok.substr(0, 5) + "\xE2\x80\x93" + ok.substr(6),
       "Le caractère « \xE2\x80\x93 » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {ok.substr(0, 5) + "/" + ok.substr(6), "Le caractère « / » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {ok.substr(0, 5) + "." + ok.substr(6), "Le caractère « . » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      // A foreign character wins over a wrong length.
      {"AB.", "Le caractère « . » ne fait pas partie des codes Ostrel. Vérifiez le code reçu."},
      {ok.substr(0, 28), "Le code doit compter 25 caractères, celui-ci en compte 24. Vérifiez qu'il est complet."},
      {ok + "A", "Le code doit compter 25 caractères, celui-ci en compte 26. Vérifiez qu'il est complet."},
      {"", "Le code doit compter 25 caractères, celui-ci en compte 0. Vérifiez qu'il est complet."},
      {" - \t-\n", "Le code doit compter 25 caractères, celui-ci en compte 0. Vérifiez qu'il est complet."},
      // The sharp s becomes two capital S.
      {"\xC3\x9F", "Le code doit compter 25 caractères, celui-ci en compte 2. Vérifiez qu'il est complet."},
  };
  for (const auto& c : cases) {
    auto r = CodeEnvoi::lire(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  auto sharp = CodeEnvoi::lire("ABCDE\xC3\x9F" "SSSSSSSSSS" "ABCDEFGH");
  ASSERT_TRUE(sharp);
  EXPECT_EQ(sharp->secret(), "SSSSSSSSSSSS");
}

TEST(CodeEnvoi, ControlSymbolsFollowTheFingerprint) {
  const std::string secret = "SECRET234567";
  auto base = controle(secret, kFp);
  ASSERT_TRUE(base);
  ASSERT_EQ(base->size(), 8u);
  // Recomputed by hand: SHA-256(tag, 0, secret, 0, fp), first 40 bits in
  // eight groups of five.
  std::string data = std::string(kControlTag) + '\0' + secret + '\0' + kFp;
  auto d = sha256(data);
  std::uint64_t v = 0;
  for (int i = 0; i < 5; ++i) v = (v << 8) | static_cast<std::uint8_t>(d[static_cast<std::size_t>(i)]);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected.push_back(kAlphabet[(v >> (35 - 5 * i)) & 31]);
  EXPECT_EQ(*base, expected);
  EXPECT_EQ(kControlTag.size(), 24u);
  EXPECT_EQ(kSecretTag.size(), 23u);

  std::string upper;
  for (char c : kFp) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (const auto& fp : {upper, " " + kFp + "\n", "\t" + upper + "\r\n"}) EXPECT_EQ(controle(secret, fp), base) << fp;
  std::string colons;
  for (std::size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + kFp.substr(i, 2);
  for (const auto& fp : {kFp.substr(1), kFp + "a", colons, kFp.substr(1) + "g"}) {
    EXPECT_FALSE(controle(secret, fp)) << fp;
    EXPECT_FALSE(sample().certificat_conforme(fp));
  }
  for (const auto& s : {std::string("SECRET23456"), std::string("SECRET2345678"), std::string("secret234567")})
    EXPECT_FALSE(controle(s, kFp)) << s;
  EXPECT_TRUE(sample().certificat_conforme(kFp));
  EXPECT_TRUE(sample().certificat_conforme(upper));
  EXPECT_FALSE(sample().certificat_conforme(std::string(64, 'e')));
}

TEST(CodeEnvoi, BuildingFromPartsIsStrict) {
  EXPECT_TRUE(CodeEnvoi::nouveau("ABCDE", "SECRET234567", "ABCDEFGH"));
  EXPECT_FALSE(CodeEnvoi::nouveau("abcde", "SECRET234567", "ABCDEFGH"));
  EXPECT_FALSE(CodeEnvoi::nouveau("ABCD", "SECRET234567", "ABCDEFGH"));
  EXPECT_FALSE(CodeEnvoi::nouveau("ABCDEF", "SECRET234567", "ABCDEFGH"));
  EXPECT_FALSE(CodeEnvoi::nouveau("ABCDE", "SECRET234567", "ABCDEFG"));
  EXPECT_FALSE(CodeEnvoi::nouveau("ABCDE", "SECRET234567", "ABCDEFGHJ"));
  EXPECT_FALSE(CodeEnvoi::nouveau("ABCDE", "SECRET23456O", "ABCDEFGH"));
  EXPECT_TRUE(alias_valide("Z2345"));
  EXPECT_FALSE(alias_valide("Z234I"));
}

TEST(CodeEnvoi, SecretDigest) {
  EXPECT_EQ(empreinte_secret("SECRET234567"), sha256_hex(std::string(kSecretTag) + "SECRET234567"));
  EXPECT_EQ(empreinte_secret("SECRET234567"), empreinte_secret("SECRET234567"));
  EXPECT_EQ(empreinte_secret("").size(), 64u);
  EXPECT_NE(empreinte_secret(""), empreinte_secret(" "));
}

}  // namespace
}  // namespace ostrel::envoi
