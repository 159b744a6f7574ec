// Keyboard shortcuts: the list file and its four operations.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/time.h"
#include "core/uuid.h"
#include "settings/keyboard_shortcuts.h"
#include "settings/test_support.h"

namespace ostrel::settings {
namespace {

using testing::FileSizeLimit;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Ctrl is on by default, so combo("S") stands for Ctrl+S. The flags follow in the order ctrl,
// shift, alt, meta.
KeyCombination combo(std::string key, bool ctrl = true, bool shift = false, bool alt = false, bool meta = false) {
  return KeyCombination{ctrl, shift, alt, meta, std::move(key)};
}

// Tells whether a file was replaced by a new one, which equal contents would not reveal. If stat
// fails, the zeroed struct makes this 0.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Runs a block with the local time zone set to a POSIX rule (no zone files needed).
struct TimeZone {
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // survive the change. The zone applies to the whole process, so each use sits in its own block.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ was not set at all; the destructor then removes the variable, because a TZ set
  // to an empty string means something else.
  std::optional<std::string> saved;
};

struct Shortcuts : ::testing::Test {
  TempDir tmp;
  fs::path dir = tmp / "ostrel";
  fs::path file = dir / "keyboard_shortcuts.json";
};

TEST_F(Shortcuts, CreateThenDuplicateRefused) {
  // A missing file reads as an empty list, and reading does not create it.
  EXPECT_TRUE(load_shortcuts_from_file(dir).value().empty());
  EXPECT_FALSE(fs::exists(file));

  auto a = create_keyboard_shortcut(dir, "save", "Enregistrer", combo("S"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(is_uuid_text(a->id));
  // The hex digits of the id must be lower case.
  EXPECT_EQ(a->id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(a->created_at, a->updated_at);
  auto list = load_shortcuts_from_file(dir).value();
  ASSERT_EQ(list.size(), 1u);
  // Compares the entry read from disk with the one returned, so every member has to survive the
  // round trip.
  EXPECT_EQ(list[0], *a);

  auto dup = create_keyboard_shortcut(dir, "other", "Autre", combo("S"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Ce raccourci clavier existe déjà");
  EXPECT_EQ(load_shortcuts_from_file(dir).value().size(), 1u);

  EXPECT_TRUE(create_keyboard_shortcut(dir, "save-as", "", combo("S", true, true)));  // a flag differs
  EXPECT_TRUE(create_keyboard_shortcut(dir, "lower", "", combo("s")));               // key case differs
  EXPECT_TRUE(create_keyboard_shortcut(dir, "bare", "", combo("", false)));          // nothing validated
  list = load_shortcuts_from_file(dir).value();
  // One from the start plus the three accepted above; the refused duplicate left nothing. New
  // entries go to the end, so the list keeps the order of creation.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].action, "save");
  EXPECT_EQ(list[3].action, "bare");
}

TEST_F(Shortcuts, FileLayout) {
  // The quotes in the description check the escaping, and the flags differ from the helper's
  // defaults.
  auto a = create_keyboard_shortcut(dir, "zoom", "Zoom \"x\"", combo("+", false, false, true, true));
  ASSERT_TRUE(a);
  // Doubled braces are literal braces to fmt. The expected text fixes the member order, the
  // two-space indent and the missing final newline.
  EXPECT_EQ(read_file(file), fmt::format("[\n  {{\n    \"id\": \"{}\",\n    \"action\": \"zoom\",\n"
                                         "    \"description\": \"Zoom \\\"x\\\"\",\n    \"keys\": {{\n"
                                         "      \"ctrl\": false,\n      \"shift\": false,\n      \"alt\": true,\n"
                                         "      \"meta\": true,\n      \"key\": \"+\"\n    }},\n"
                                         "    \"createdAt\": \"{}\",\n    \"updatedAt\": \"{}\"\n  }}\n]",
                                         a->id, a->created_at, a->updated_at));
}

TEST_F(Shortcuts, TimestampsCarryTheLocalOffset) {
  // Allows no fraction or one of 3, 6 or 9 digits, and requires a numeric offset, so a trailing Z
  // does not match.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
  {
    // POSIX rules count the offset westward: CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday of March to the last Sunday of October, so either offset may be right on the
    // day of the run.
    TimeZone paris("CET-1CEST,M3.5.0,M10.5.0/3");
    auto a = create_keyboard_shortcut(dir, "a", "", combo("A"));
    ASSERT_TRUE(a);
    EXPECT_TRUE(std::regex_match(a->created_at, form)) << a->created_at;
    EXPECT_TRUE(a->created_at.ends_with("+01:00") || a->created_at.ends_with("+02:00")) << a->created_at;
    auto parsed = parse_rfc3339(a->created_at);
    ASSERT_TRUE(parsed);
    // Ties the offset to the clock time: local time written with the wrong offset would be off by
    // an hour, far beyond five minutes.
    EXPECT_LT(std::chrono::abs(now_utc() - *parsed), std::chrono::minutes(5));
  }
  {
    TimeZone utc("UTC0");
    auto b = create_keyboard_shortcut(dir, "b", "", combo("B"));
    ASSERT_TRUE(b);
    // UTC too is written as a numeric offset and not as Z.
    EXPECT_TRUE(b->created_at.ends_with("+00:00")) << b->created_at;
    EXPECT_EQ(b->created_at.find('Z'), std::string::npos);
  }
  {
    // Three and a half hours behind UTC, hence -03:30. A zone with minutes catches code that only
    // handles whole hours or loses the sign.
    TimeZone west("XYZ+3:30");
    auto c = create_keyboard_shortcut(dir, "c", "", combo("C"));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->created_at.ends_with("-03:30")) << c->created_at;
  }
}

TEST_F(Shortcuts, UpdateRules) {
  auto a = create_keyboard_shortcut(dir, "save", "Enregistrer", combo("S")).value();
  auto b = create_keyboard_shortcut(dir, "open", "Ouvrir", combo("O")).value();

  // Its own combination is no clash.
  auto same = update_keyboard_shortcut(dir, a.id, "save2", "Enregistrer tout", combo("S"));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->id, a.id);
  EXPECT_EQ(same->created_at, a.created_at);
  EXPECT_EQ(same->action, "save2");
  EXPECT_EQ(same->description, "Enregistrer tout");
  // Not strictly later, because both calls may fall on the same clock reading.
  EXPECT_GE(parse_rfc3339(same->updated_at).value(), parse_rfc3339(a.created_at).value());

  // Ctrl+O belongs to the second entry, so the first may not take it.
  EXPECT_EQ(update_keyboard_shortcut(dir, a.id, "x", "", combo("O")).error(), "Ce raccourci clavier existe déjà");
  // The clash test comes before the search for the id.
  EXPECT_EQ(update_keyboard_shortcut(dir, "no-such-id", "x", "", combo("O")).error(),
            "Ce raccourci clavier existe déjà");
  // Ctrl+Q is free, so the clash test passes and the search for the id is reached.
  EXPECT_EQ(update_keyboard_shortcut(dir, "no-such-id", "x", "", combo("Q")).error(), "Raccourci non trouvé");

  auto list = load_shortcuts_from_file(dir).value();
  ASSERT_EQ(list.size(), 2u);
  // The updated entry keeps its place in the list, and the refused updates changed neither entry.
  EXPECT_EQ(list[0], *same);
  EXPECT_EQ(list[1], b);
}

TEST_F(Shortcuts, DeleteRules) {
  auto a = create_keyboard_shortcut(dir, "save", "", combo("S")).value();
  auto b = create_keyboard_shortcut(dir, "open", "", combo("O")).value();

  // Taken before the failing delete: a rewrite that put a new file in place would change the
  // number even with the same text.
  ino_t before = inode_of(file);
  EXPECT_EQ(delete_keyboard_shortcut(dir, "no-such-id").error(), "Raccourci non trouvé");
  EXPECT_EQ(inode_of(file), before);  // not rewritten

  ASSERT_TRUE(delete_keyboard_shortcut(dir, a.id));
  auto list = load_shortcuts_from_file(dir).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], b);
  ASSERT_TRUE(delete_keyboard_shortcut(dir, b.id));
  // Deleting the last entry leaves a file with an empty list; the file itself is not removed.
  EXPECT_EQ(read_file(file), "[]");
  EXPECT_TRUE(load_shortcuts_from_file(dir).value().empty());
}

TEST_F(Shortcuts, HandEditedFiles) {
  // Two entries with the same id, an extra member, and a combination written
  // as an array of five values.
  write_file(file, R"([
    {"id": "x", "action": "a1", "description": "", "keys": [true, false, false, false, "A"],
     "createdAt": "2024-01-01T10:00:00+01:00", "updatedAt": "2024-01-01T10:00:00+01:00", "color": "red"},
    {"id": "x", "action": "a2", "description": "", "keys": {"ctrl": true, "shift": true, "alt": false, "meta": false, "key": "A"},
     "createdAt": "2024-01-01T10:00:00+01:00", "updatedAt": "2024-01-01T10:00:00+01:00"}
  ])");
  auto list = load_shortcuts_from_file(dir);
  ASSERT_TRUE(list) << list.error();
  // The array form gives the same combination as the object form would: the first value, true, is
  // ctrl.
  EXPECT_EQ((*list)[0].keys, combo("A"));

  // With two entries sharing the id, only the first is changed; the second keeps its action a2.
  auto changed = update_keyboard_shortcut(dir, "x", "first", "", combo("Z"));
  ASSERT_TRUE(changed) << changed.error();
  auto after = load_shortcuts_from_file(dir).value();
  EXPECT_EQ(after[0].action, "first");
  EXPECT_EQ(after[1].action, "a2");
  EXPECT_EQ(read_file(file).find("color"), std::string::npos);  // dropped at the write

  // Unlike the update, the delete removes every entry with the id, so one call empties the list.
  ASSERT_TRUE(delete_keyboard_shortcut(dir, "x"));
  EXPECT_EQ(read_file(file), "[]");
}

TEST_F(Shortcuts, BrokenFilesFailEveryCommand) {
  // holds is a fragment that the message must contain after the common prefix, so the rest of the
  // wording stays free.
  struct Case {
    const char* name;
    std::string text;
    const char* holds;
  };
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"white space", " \n\t ", "EOF"},
      {"object", R"({"id": "x"})", "invalid type: map"},
      {"no updatedAt",
       R"([{"id": "x", "action": "", "description": "", "keys": [false, false, false, false, "A"], "createdAt": ""}])",
       "missing field `updatedAt`"},
      {"member twice",
       R"([{"id": "x", "id": "y", "action": "", "description": "", "keys": [false, false, false, false, "A"], "createdAt": "", "updatedAt": ""}])",
       "duplicate field `id`"},
      {"four-value combination",
       R"([{"id": "x", "action": "", "description": "", "keys": [false, false, false, false], "createdAt": "", "updatedAt": ""}])",
       "invalid length 4"},
      {"flag not a boolean",
       R"([{"id": "x", "action": "", "description": "", "keys": {"ctrl": 1, "shift": false, "alt": false, "meta": false, "key": "A"}, "createdAt": "", "updatedAt": ""}])",
       "integer `1`"},
      {"trailing text", "[] []", "line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.text);
    // All four operations read the list first and must fail there. The combination Ctrl+Q occurs
    // in none of the texts, so a clash cannot be the cause.
    std::vector<std::string> errors{
        load_shortcuts_from_file(dir).error(),
        create_keyboard_shortcut(dir, "a", "", combo("Q")).error(),
        update_keyboard_shortcut(dir, "x", "a", "", combo("Q")).error(),
        delete_keyboard_shortcut(dir, "x").error(),
    };
    for (const auto& e : errors) {
      EXPECT_TRUE(e.starts_with("Erreur parsing raccourcis: ")) << e;
      EXPECT_NE(e.find(c.holds), std::string::npos) << e;
    }
    EXPECT_EQ(read_file(file), c.text);  // never rewritten
  }

  // The file has to go first, since a folder cannot be created under a plain file. A folder of
  // that name then makes the read fail, which has its own prefix, distinct from the parsing one.
  fs::remove(file);
  fs::create_directories(file / "inner");
  EXPECT_EQ(load_shortcuts_from_file(dir).error(), "Erreur lecture raccourcis: Is a directory");
}

TEST_F(Shortcuts, WriteAndFolderFailures) {
  // A plain file stands where the config folder should be, so creating the folder fails whatever
  // the user's permissions.
  write_file(tmp / "blocked/ostrel", "x");
  auto r = create_keyboard_shortcut(tmp / "blocked/ostrel", "a", "", combo("A"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Erreur création dossier config: ")) << r.error();

  // A write that the system refuses midway (file size limit): the list on
  // disk stays as it was.
  ASSERT_TRUE(create_keyboard_shortcut(dir, "a", "", combo("A")));
  std::string before = read_file(file);
  std::string error;
  {
    // 16 bytes are fewer than even one entry needs. The limit is confined to this block, so the
    // error text is copied out and checked after it ends.
    FileSizeLimit limit(16);
    auto w = create_keyboard_shortcut(dir, "b", "", combo("B"));
    ASSERT_FALSE(w);
    error = w.error();
  }
  EXPECT_EQ(error, "Erreur écriture raccourcis: File too large");
  // The first shortcut must survive the failed write, so a truncated or half-written list would
  // fail here.
  EXPECT_EQ(read_file(file), before);
}

}  // namespace
}  // namespace ostrel::settings
