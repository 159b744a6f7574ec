// The thumbnail cache folder: the content key against b3sum, keyed files,
// resolution of recorded names, clearing, counting and stored thumbnails.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <cstdio>
#include <fstream>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "thumbnails/thumbnail_cache.h"
#include "thumbnails/thumbs_fixture.h"

namespace ostrel::thumbnails::testing {
namespace {

namespace fs = std::filesystem;

// Gives the bare hex digest printed by the b3sum program, so the expected key does not come from
// the code under test. Without that program on the machine the result is empty and the comparisons
// fail; they are not skipped.
std::string b3sum_of(const fs::path& file) {
  std::string out;
  if (FILE* p = popen(fmt::format("b3sum --no-names '{}'", file.string()).c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Appends the low byte first whatever the byte order of the machine. The caller names T because
// its size sets how many bytes are written: 1234 (0x4d2) as a 64-bit value gives d2 04 and then
// six zero bytes.
template <class T>
void put_le(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(ThumbnailCacheKey, MatchesB3sumOverTheByteLayout) {
  TempDir dir;
  const fs::path proxy = dir / "proxy.jpg";
  ASSERT_TRUE(write_file_atomic(proxy, std::string(1234, 'x')));
  // A modification time with a sub-second part.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  // This has to follow the write, which would set the time anew. Of the two entries the first is
  // the access time and the second the modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, proxy.c_str(), times, 0), 0);

  const std::string adjustments = R"({"exposure":1.0})";
  const std::string extra = "rotation:0,flip_h:false,flip_v:false,crop:none";
  // The hashed bytes in order: id, whole seconds in 8 bytes, nanoseconds in 4, file size in 8,
  // adjustments, extra. Nothing separates the parts. Changing a width or the order changes every
  // key, so files already in the cache would no longer be found.
  std::string layout = "photo-1";
  put_le<std::uint64_t>(layout, 1700000000);
  put_le<std::uint32_t>(layout, 123456789);
  put_le<std::uint64_t>(layout, 1234);
  layout += adjustments + extra;
  ASSERT_TRUE(write_file_atomic(dir / "layout.bin", layout));

  const std::string key = get_thumbnail_cache_key("photo-1", proxy, adjustments, extra);
  EXPECT_EQ(key, b3sum_of(dir / "layout.bin") + ".jpg");
  // A BLAKE3 digest is 32 bytes, hence 64 hex digits, plus the 4 characters of ".jpg".
  EXPECT_EQ(key.size(), 68u);
  EXPECT_EQ(key, get_thumbnail_cache_key("photo-1", proxy, adjustments, extra));

  // Without a source (or with one that does not exist) only the other inputs count.
  ASSERT_TRUE(write_file_atomic(dir / "plain.bin", "photo-1" + adjustments));
  // A source that is absent adds no bytes at all, not even zeros for its time and size, and an
  // absent extra adds none either. A missing file is therefore no error and gives the same key as
  // no file.
  EXPECT_EQ(get_thumbnail_cache_key("photo-1", std::nullopt, adjustments, std::nullopt),
            b3sum_of(dir / "plain.bin") + ".jpg");
  EXPECT_EQ(get_thumbnail_cache_key("photo-1", dir / "missing.jpg", adjustments, std::nullopt),
            b3sum_of(dir / "plain.bin") + ".jpg");
}

// Whole seconds alone would give two quick renders the same key, and the older picture would be
// served for the newer proxy.
TEST(ThumbnailCacheKey, AProxyRewrittenWithinTheSameSecondGivesANewKey) {
  TempDir dir;
  const fs::path proxy = dir / "proxy.jpg";
  ASSERT_TRUE(write_file_atomic(proxy, "first"));
  struct timespec first[2] = {{1700000000, 100000000}, {1700000000, 100000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, proxy.c_str(), first, 0), 0);
  const std::string a = get_thumbnail_cache_key("p", proxy, "{}", "g");
  // Same second, another sub-second time: a second quick rotation.
  struct timespec second[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, proxy.c_str(), second, 0), 0);
  const std::string b = get_thumbnail_cache_key("p", proxy, "{}", "g");
  EXPECT_NE(a, b);
  // Same time to the nanosecond, another size.
  ASSERT_TRUE(write_file_atomic(proxy, "second, longer"));
  // The rewrite changed the time, so it is put back; only the size then differs, 5 bytes against
  // 14.
  ASSERT_EQ(utimensat(AT_FDCWD, proxy.c_str(), second, 0), 0);
  EXPECT_NE(b, get_thumbnail_cache_key("p", proxy, "{}", "g"));
  // Every other input counts too.
  EXPECT_NE(a, get_thumbnail_cache_key("q", proxy, "{}", "g"));
  EXPECT_NE(get_thumbnail_cache_key("p", proxy, "{}", "g"), get_thumbnail_cache_key("p", proxy, "{}", "h"));
  // The adjustments count as raw text: the same JSON with one more space is another key.
  EXPECT_NE(get_thumbnail_cache_key("p", proxy, "{}", "g"), get_thumbnail_cache_key("p", proxy, "{ }", "g"));
}

TEST(ThumbnailCacheFiles, KeyedFilesAreReadAndWrittenWhole) {
  TempDir dir;
  // The thumbnails folder is created along with its parent, which does not exist yet.
  auto cache = get_thumbnail_cache_dir(dir / "cache");
  ASSERT_TRUE(cache) << cache.error().full();
  EXPECT_EQ(*cache, dir / "cache" / "thumbnails");
  EXPECT_TRUE(fs::is_directory(*cache));
  EXPECT_FALSE(get_cached_thumbnail(*cache, "absent.jpg"));
  // The explicit length makes this a test of raw bytes: 2 for the escapes and 4 for the letters,
  // with no reliance on a terminator.
  ASSERT_TRUE(save_thumbnail_to_cache(*cache, "k.jpg", std::string("\xff\xd8jpeg", 6)));
  EXPECT_EQ(get_cached_thumbnail(*cache, "k.jpg"), std::string("\xff\xd8jpeg", 6));
  fs::create_directories(*cache / "folder.jpg");
  EXPECT_FALSE(get_cached_thumbnail(*cache, "folder.jpg"));  // a folder reads as a miss (with a warning)

  auto no_cache = get_thumbnail_cache_dir({});
  ASSERT_FALSE(no_cache);
  EXPECT_EQ(no_cache.error().message, "Impossible d'obtenir le cache dir");
  ASSERT_TRUE(write_file_atomic(dir / "file", "x"));
  // The given base is a plain file, so no folder can be made beneath it. This has its own message,
  // distinct from that for an empty base.
  auto blocked = get_thumbnail_cache_dir(dir / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Impossible de créer le répertoire de cache");
  auto unwritable = save_thumbnail_to_cache(dir / "file", "k.jpg", "x");  // under a plain file
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message,
            fmt::format("Impossible d'écrire le cache: \"{}\"", (dir / "file" / "k.jpg").string()));
}

TEST(ThumbnailCacheFiles, RecordedNamesResolve) {
  // This folder need not exist: resolving works on the text of the name alone.
  const fs::path app_cache = "/home/u/.cache/io.ostrel.desktop";
  struct Case {
    std::string recorded;
    fs::path expected;
  } cases[] = {
      {"", fs::path()},
      {"/Users/x/a.jpg", "/Users/x/a.jpg"},
      {"\\share\\a.jpg", "\\share\\a.jpg"},
      {"C:\\a.jpg", "C:\\a.jpg"},
      {"a.jpg", app_cache / "thumbnails" / "a.jpg"},
      {"b", app_cache / "thumbnails" / "b"},
  };
  // A leading slash, a leading backslash or a drive letter marks a full path, which comes back
  // unchanged even where it belongs to another system. A bare name is placed under thumbnails, and
  // an empty record gives an empty path, not the folder itself.
  for (const auto& c : cases) {
    auto r = resolve_cached_thumb(app_cache, c.recorded);
    ASSERT_TRUE(r) << c.recorded;
    EXPECT_EQ(*r, c.expected) << c.recorded;
  }
  auto r = resolve_cached_thumb({}, "a.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Impossible d'obtenir le cache dir");
}

// Adds nothing to ThumbsFixture; it gives the tests of the cache commands a suite name of their
// own.
class CacheCommands : public ThumbsFixture {};

TEST_F(CacheCommands, ClearAndStats) {
  // No folder: clearing succeeds and creates nothing; counting creates it.
  EXPECT_TRUE(ok("thumbnail_cache_clear").is_null());
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_EQ(ok("thumbnail_cache_stats").dump(), R"({"totalFiles":0,"totalSizeBytes":0,"totalSizeMb":0.0})");
  EXPECT_TRUE(fs::is_directory(cache_dir()));

  ASSERT_TRUE(write_file_atomic(cache_dir() / "a.jpg", std::string(1048576, 'a')));
  ASSERT_TRUE(write_file_atomic(cache_dir() / "b.jpg", std::string(524288, 'b')));
  fs::create_directories(cache_dir() / "sub");
  ASSERT_TRUE(write_file_atomic(cache_dir() / "sub" / "c.jpg", "c"));
  // Followed, this link would count a.jpg twice. The totals take in plain files directly in the
  // folder, so neither the link nor sub/c.jpg is counted: 1048576 + 524288 = 1572864 bytes, and
  // divided by 1048576 that is 1.5.
  fs::create_symlink(cache_dir() / "a.jpg", cache_dir() / "link.jpg");
  EXPECT_EQ(ok("thumbnail_cache_stats").dump(), R"({"totalFiles":2,"totalSizeBytes":1572864,"totalSizeMb":1.5})");

  EXPECT_TRUE(ok("thumbnail_cache_clear").is_null());
  // Clearing removes more than the statistics count, the subfolder and the link included, but
  // keeps the folder itself.
  EXPECT_TRUE(fs::is_directory(cache_dir()));
  EXPECT_TRUE(fs::is_empty(cache_dir()));
}

TEST_F(CacheCommands, SaveEditedThumbnailKeepsOnlyTheNewFile) {
  add_photo("p1", 64, 48);
  fs::create_directories(cache_dir());
  // Two of these five must go: the names that begin with p1_cached and end in .jpg. Another
  // photo's file, a keyed render and a .png stay.
  for (const char* name : {"p1_cached.jpg", "p1_cached_1700000000000.jpg", "p2_cached_1700000000000.jpg",
                           "0123456789abcdef.jpg", "p1_cached_1.png"})
    ASSERT_TRUE(write_file_atomic(cache_dir() / name, "old"));

  auto path = ok("save_edited_thumbnail", {{"photoId", "p1"}, {"thumbnailBytes", {255, 216, 255, 217}}});
  ASSERT_TRUE(path.is_string());
  const fs::path file = path.get<std::string>();
  EXPECT_EQ(file.parent_path(), cache_dir());
  EXPECT_TRUE(file.filename().string().starts_with("p1_cached_"));
  EXPECT_EQ(read_file(file).value(), std::string("\xff\xd8\xff\xd9", 4));
  // The table holds the bare file name although the command answers with the full path, so the
  // record stays valid if the cache folder moves; resolve_cached_thumb joins the two again.
  EXPECT_EQ(text("SELECT cached_thumbnail_path FROM photos WHERE id = 'p1'"), file.filename().string());
  std::vector<std::string> left;
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  for (const auto& e : fs::directory_iterator(cache_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{"0123456789abcdef.jpg", file.filename().string(), "p1_cached_1.png",
                                    "p2_cached_1700000000000.jpg"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // An id that names no photo still writes; empty bytes are written as they are.
  auto other = ok("save_edited_thumbnail", {{"photoId", "ghost"}, {"thumbnailBytes", nlohmann::json::array()}});
  EXPECT_EQ(fs::file_size(other.get<std::string>()), 0u);

  // Bytes outside 0..255 are refused by the argument decoding.
  EXPECT_TRUE(err("save_edited_thumbnail", {{"photoId", "p1"}, {"thumbnailBytes", {256}}})
                  .starts_with("invalid args `thumbnailBytes` for command `save_edited_thumbnail`"));
}

TEST_F(CacheCommands, SaveEditedThumbnailRefusesIdsThatAreNotOneFileNameComponent) {
  fs::create_directories(cache_dir());
  for (const char* id : {"../evil", "a/b", "..", ".", "", "a\\b"}) {
    // The message shows the id in quoted form, which doubles a backslash; of these ids only a\b
    // looks different there.
    EXPECT_EQ(err("save_edited_thumbnail", {{"photoId", id}, {"thumbnailBytes", {1, 2}}}),
              fmt::format("Identifiant de photo invalide: \"{}\"", id == std::string("a\\b") ? "a\\\\b" : id))
        << id;
  }
  // The id is checked ahead of the write, so a refusal leaves no file behind.
  EXPECT_TRUE(fs::is_empty(cache_dir()));
  EXPECT_FALSE(fs::exists(cache_dir().parent_path() / "evil_cached.jpg"));
}

// The file is written before the catalog is looked up, so the command can fail and still leave its
// file in the cache.
TEST_F(CacheCommands, SaveEditedThumbnailWithoutCatalogWritesThenFails) {
  close_catalog();
  EXPECT_EQ(err("save_edited_thumbnail", {{"photoId", "p1"}, {"thumbnailBytes", {1}}}), "Catalogue non ouvert");
  std::size_t n = 0;
  // The comparison yields true or false, which adds 1 or 0.
  for (const auto& e : fs::directory_iterator(cache_dir())) n += e.path().filename().string().starts_with("p1_cached_");
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace ostrel::thumbnails::testing
