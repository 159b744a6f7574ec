// The control-connection grammar: line splitting with its bound, verbs and
// arguments, REST offsets, path resolution that never climbs above the root.
#include <gtest/gtest.h>

#include "capture/ftp_command.h"

namespace ostrel::capture::ftp {
namespace {

// One buffer takes the chunks in turn and is drained after each, so an unfinished line has to
// survive inside it until a later chunk ends it.
std::vector<LineBuffer::Line> lines_of(std::initializer_list<std::string_view> chunks) {
  LineBuffer b;
  std::vector<LineBuffer::Line> out;
  for (auto c : chunks) {
    b.feed(c);
    while (auto l = b.next()) out.push_back(*l);
  }
  return out;
}

TEST(FtpLineBuffer, SplitsAcrossChunksAndBoundsLines) {
  // A bare "\n" ends a line just as "\r\n" does, and neither is part of the text.
  auto l = lines_of({"US", "ER a\r\nPASS b\nNO", "OP\r\n"});
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].text, "USER a");
  EXPECT_EQ(l[1].text, "PASS b");
  EXPECT_EQ(l[2].text, "NOOP");

  std::string longest(kMaxLineBytes, 'a');
  std::string too_long(kMaxLineBytes + 1, 'a');
  // The bound counts the text without its line end: kMaxLineBytes passes, one more is overlong.
  // The run of b has no line end, so it is dropped and reported once, with empty text, when the
  // "\r\n" after c ends it; the NOOP that follows is read normally.
  l = lines_of({longest + "\r\n", too_long + "\r\n", std::string(3 * kMaxLineBytes, 'b'), "c\r\nNOOP\r\n"});
  ASSERT_EQ(l.size(), 4u);
  EXPECT_FALSE(l[0].overlong);
  EXPECT_EQ(l[0].text.size(), kMaxLineBytes);
  EXPECT_TRUE(l[1].overlong);
  EXPECT_TRUE(l[2].overlong);
  EXPECT_TRUE(l[2].text.empty());
  EXPECT_EQ(l[3].text, "NOOP");

  LineBuffer b;  // what waits for its line end stays bounded
  for (int i = 0; i < 100; ++i) b.feed(std::string(1000, 'x'));
  EXPECT_LE(b.pending_bytes(), kMaxLineBytes + 1);
}

TEST(FtpParseCommand, VerbsAndArguments) {
  // The verb is upper-cased and the argument left as sent, non-UTF-8 bytes included. has_arg
  // separates "CWD ", whose argument is empty, from "PWD", which has none. A leading space, a
  // digit in the verb or a verb that is too long makes the line no command.
  struct Case {
    std::string line;
    bool ok;
    std::string verb, arg;
    bool has_arg;
  } cases[] = {
      {"stor IMG 0001.JPG", true, "STOR", "IMG 0001.JPG", true},
      {"PWD", true, "PWD", "", false},
      {"CWD ", true, "CWD", "", true},
      {"RETR \xE9t\xE9.jpg", true, "RETR", "\xE9t\xE9.jpg", true},
      {"\xFF\xF4\xFF\xF2" "ABOR", true, "ABOR", "", false},
      {"", false, "", "", false},
      {" NOOP", false, "", "", false},
      {"TOOLONGVERB x", false, "", "", false},
      {"ST0R x", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = parse_command(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->verb, c.verb);
    EXPECT_EQ(r->arg, c.arg);
    EXPECT_EQ(r->has_arg, c.has_arg);
  }
  EXPECT_EQ(parse_offset("1000000"), 1000000u);
  // The largest 64-bit value passes; one more, in the list below, is refused instead of wrapping
  // to 0.
  EXPECT_EQ(parse_offset("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "+5", "1e3", "18446744073709551616", " 5"}) EXPECT_FALSE(parse_offset(bad)) << bad;
}

TEST(FtpResolvePath, StaysInsideTheRoot) {
  // Two levels deep, so "../.." reaches the root and a third ".." gives nullopt. Absolute
  // arguments start at the virtual root, not at the host's.
  VirtualPath cwd{"DCIM", "100"};
  struct Case {
    std::string arg;
    std::optional<VirtualPath> expected;
  } cases[] = {
      {"a.jpg", VirtualPath{"DCIM", "100", "a.jpg"}},
      {"/a.jpg", VirtualPath{"a.jpg"}},
      {"//x//./y/", VirtualPath{"x", "y"}},
      {"..", VirtualPath{"DCIM"}},
      {"../../a", VirtualPath{"a"}},
      {"../../../a", std::nullopt},
      {"/..", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/tmp/elsewhere/x.jpg", VirtualPath{"tmp", "elsewhere", "x.jpg"}},
      {std::string("a\0b", 3), std::nullopt},
      {"", VirtualPath{"DCIM", "100"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(cwd, c.arg), c.expected) << c.arg;
  EXPECT_EQ(path_text({}), "/");
  EXPECT_EQ(quote_path({"a\"b", "c"}), "\"/a\"\"b/c\"");
}

TEST(FtpPassiveReply, AddressAndOptions) {
  // The port goes out as its high and low byte: 195 * 256 + 81 = 50001.
  EXPECT_EQ(pasv_address("127.0.0.1", 50001), "127,0,0,1,195,81");
  EXPECT_FALSE(pasv_address("::1", 50000));
  EXPECT_FALSE(pasv_address("1.2.3", 50000));
  EXPECT_FALSE(pasv_address("1.2.3.256", 50000));
  EXPECT_EQ(strip_list_options("-la DCIM"), "DCIM");
  EXPECT_EQ(strip_list_options("-a"), "");
  EXPECT_EQ(strip_list_options("DCIM"), "DCIM");
}

}  // namespace
}  // namespace ostrel::capture::ftp
