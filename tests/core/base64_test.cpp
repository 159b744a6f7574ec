// Base64 (core/base64.h): standard with padding and URL-safe without.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The size is passed explicitly, so zero bytes inside the data do not cut the text short.
std::string text_of(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  };
  // Lengths 0 to 6 meet each remainder of a division by three. One byte left over gives two
  // symbols and "==", two give three symbols and "="; the URL form is the same text without the
  // padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::base64_encode(std::string_view(c.plain)), c.standard);
    EXPECT_EQ(ostrel::base64url_encode(std::string_view(c.plain)), c.url);
    auto d = ostrel::base64_decode(c.standard);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(d) << c.standard << ": " << d.error();
    EXPECT_EQ(text_of(*d), c.plain);
    auto u = ostrel::base64url_decode(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(text_of(*u), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // Chosen so that the 6-bit groups are only 62 and 63: fb ff bf splits into 62 63 62 63, and fb
  // ef be into 62 four times.
  const std::string data = "\xfb\xff\xbf\xfb\xef\xbe";
  EXPECT_EQ(ostrel::base64_encode(data), "+/+/++++");
  EXPECT_EQ(ostrel::base64url_encode(data), "-_-_----");
  EXPECT_EQ(text_of(*ostrel::base64url_decode("-_-_----")), data);
  // Neither decoder accepts the other's two symbols.
  EXPECT_FALSE(ostrel::base64_decode("-_-_----"));
  EXPECT_FALSE(ostrel::base64url_decode("+/+/++++"));
}

TEST(Base64, RoundTripOfEveryLengthAndByte) {
  // The fixed seed makes a failing length fail again on the next run.
  std::mt19937 gen(7);
  std::vector<std::byte> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::byte>(i);
  // 256 is 3 × 85 + 1, so this text also ends in padding.
  EXPECT_EQ(*ostrel::base64_decode(ostrel::base64_encode(all)), all);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::byte> data(n);
    for (auto& b : data) b = static_cast<std::byte>(gen() & 0xFF);
    auto s = ostrel::base64_decode(ostrel::base64_encode(data));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, data) << n;
    auto u = ostrel::base64url_decode(ostrel::base64url_encode(data));
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(*u, data) << n;
  }
}

TEST(Base64, BadInputIsRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Length is checked before characters: "Zm9v\n" has five and is refused for that, while "Zm9\n"
  // has four and gets as far as the newline. Positions count bytes from 0. In "Zh==" the h is 33,
  // binary 100001, and its low four bits belong to no byte, so they must be zero; "Zm9=" has the
  // same trouble with its last two bits.
  const Case standard[] = {
      {"Zg=", "Base64 invalide : longueur incorrecte"},
      {"Zm9vY", "Base64 invalide : longueur incorrecte"},
      {"Zg", "Base64 invalide : longueur incorrecte"},  // padding is required here
      {"Zm9v\n", "Base64 invalide : longueur incorrecte"},
      {"Zm 9", "Base64 invalide : caractère inattendu à la position 2"},
      {"Zm9\n", "Base64 invalide : caractère inattendu à la position 3"},
      {"Zm9*", "Base64 invalide : caractère inattendu à la position 3"},
      {"Zm-v", "Base64 invalide : caractère inattendu à la position 2"},
      {"Zm\xc3\xa9", "Base64 invalide : caractère inattendu à la position 2"},
      {"Z=9v", "Base64 invalide : caractère inattendu à la position 1"},
      {"====", "Base64 invalide : caractère inattendu à la position 0"},
      {"Zg==Zg==", "Base64 invalide : caractère inattendu à la position 2"},
      {"Z===", "Base64 invalide : remplissage incorrect"},
      {"Zh==", "Base64 invalide : remplissage incorrect"},  // unused bits set
      {"Zm9=", "Base64 invalide : remplissage incorrect"},
  };
  for (const auto& c : standard) {
    auto r = ostrel::base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Without padding, "=" is just an unexpected character, and a length that leaves one symbol
  // over, such as 1 or 5, cannot hold a whole byte.
  const Case url[] = {
      {"Zg==", "Base64 invalide : caractère inattendu à la position 2"},
      {"Z", "Base64 invalide : longueur incorrecte"},
      {"Zm9vY", "Base64 invalide : longueur incorrecte"},
      {"Zm+v", "Base64 invalide : caractère inattendu à la position 2"},
      {"Zh", "Base64 invalide : remplissage incorrect"},
  };
  for (const auto& c : url) {
    auto r = ostrel::base64url_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}
