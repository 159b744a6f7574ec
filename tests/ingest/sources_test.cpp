// Collecting the sources of an import: extensions, folder walks and camera
// downloads against a real loopback HTTP server.
#include <gtest/gtest.h>

#include <algorithm>

#include "ingest/ingest.h"
#include "ingest/ingest_test_support.h"

namespace ostrel::ingest {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Paths are cut relative to base because the temporary folder differs from run to run, and sorted
// because a folder walk has no promised order. A check through this helper therefore says nothing
// about order.
std::vector<std::string> names_of(const std::vector<fs::path>& files, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(fs::relative(f, base).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only the text after the last dot decides, whatever its case. "._IMG_0001.JPG" therefore passes
// although it is a hidden file, while ".DS_Store" and "name." count as having no usable extension.
TEST(ImportExtensions, AcceptsTheTwentyOneKindsInAnyCase) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"photo.JPEG", true}, {"IMG.Cr2", true},   {"a.jpg", true},    {"scan.bmp", true},  {"x.HEIF", true},
      {"x.hif", true},      {"x.webp", true},    {"x.tif", true},    {"x.SRW", true},     {"notes.txt", false},
      {"README", false},    {"film.MOV", false}, {"x.crw", false},   {"x.nrw", false},    {"x.3fr", false},
      {"x.iiq", false},     {"x.x3f", false},    {".DS_Store", false}, {"._IMG_0001.JPG", true}, {"name.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_import_extension(c.name), c.accepted) << c.name;
}

TEST(CollectSources, FoldersFilesAndSkippedLabels) {
  TempDir dir;
  auto root = dir / "src";
  // Nothing here creates "src" or "sub", so the test relies on write_text making the parent
  // folders.
  for (const char* f : {"photo.JPEG", "IMG.Cr2", "notes.txt", "README", "film.MOV", ".DS_Store", "._IMG_0001.JPG",
                        "sub/deep.jpg", "sub/deeper/more.png", "sub/other.txt"})
    write_text(root / f, "x");
  write_text(dir / "alone.heic", "x");
  write_text(dir / "alone.txt", "x");

  // One log serves all three calls below, so the single emptiness check at the end covers them
  // all.
  EventLog events;
  // Not recursive: only the folder's own files.
  auto flat = collect_sources({root.string()}, false, dir / "work", quick_retries(), events.emitter());
  // A leading dot does not exclude a file, and the images under "sub" are absent because the walk
  // stops at the first level.
  EXPECT_EQ(names_of(flat.files, root), (std::vector<std::string>{"._IMG_0001.JPG", "IMG.Cr2", "photo.JPEG"}));
  std::vector<std::string> labels;
  // A label is either the extension in lower case with its dot, so "film.MOV" gives ".mov", or
  // "(sans extension)" when there is none.
  for (const auto& s : flat.skipped) labels.push_back(s.name + " " + s.label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{".DS_Store (sans extension)", "README (sans extension)",
                                              "film.MOV .mov", "notes.txt .txt"}));
  EXPECT_TRUE(flat.downloads.empty());

  // Recursive, plus a plain file, a skipped file, a missing path and a
  // capitalised scheme that is only a (missing) local path.
  auto deep = collect_sources({root.string(), (dir / "alone.heic").string(), (dir / "alone.txt").string(),
                               (dir / "missing.jpg").string(), "HTTP://127.0.0.1:1/x.jpg"},
                              true, dir / "work", quick_retries(), events.emitter());
  // The base is the outer folder this time, since alone.heic lies beside "src" and not in it.
  EXPECT_EQ(names_of(deep.files, dir.path()),
            (std::vector<std::string>{"alone.heic", "src/._IMG_0001.JPG", "src/IMG.Cr2", "src/photo.JPEG",
                                      "src/sub/deep.jpg", "src/sub/deeper/more.png"}));
  EXPECT_EQ(deep.skipped.size(), 6u);
  // Sources are handled in the order given, so the file named after the folder comes after
  // everything the walk skipped.
  EXPECT_EQ(deep.skipped.back().name, "alone.txt");
  // Files given one by one keep their order.
  auto ordered = collect_sources({(dir / "alone.heic").string(), (root / "photo.JPEG").string()}, false, dir / "work",
                                 quick_retries(), events.emitter());
  // ASSERT rather than EXPECT, because the next line indexes the vector.
  ASSERT_EQ(ordered.files.size(), 2u);
  EXPECT_EQ(ordered.files[0].filename(), "alone.heic");
  EXPECT_TRUE(events.all().empty());
}

TEST(Downloads, RetryRulesAgainstALoopbackCamera) {
  TempDir dir;
  write_text(dir / "IMG_0001.JPG", "jpeg bytes");
  write_text(dir / "clip.MOV", "movie");
  // The codes in "statuses" are used up one per request before the file is served, while "always"
  // repeats its code without end.
  nlohmann::json plan = {
      {"/DCIM/IMG_0001.JPG", {{"statuses", {404, 404, 404}}, {"file", (dir / "IMG_0001.JPG").string()}}},
      {"/busy.jpg", {{"always", 503}}},
      {"/gone.jpg", {{"always", 404}}},
      {"/broken.jpg", {{"always", 500}}},
      {"/mixed.jpg", {{"statuses", {503, 404, 503, 404}}, {"file", (dir / "IMG_0001.JPG").string()}}},
      {"/", {{"file", (dir / "IMG_0001.JPG").string()}}},
      {"/clip.MOV", {{"file", (dir / "clip.MOV").string()}}},
  };
  CameraServer camera(plan);
  auto work = dir / "work";
  fs::create_directories(work);

  // The request count includes the first attempt. An empty error means success is expected, and
  // text is then not looked at.
  struct Case {
    std::string path;
    int requests;
    std::optional<DownloadError::Kind> error;
    std::string text;
  };
  // With quick_retries a 404 is retried 3 times (4 requests) and a 503 10 times (11 requests),
  // while a 500 ends at once. The mixed row meets two of each and succeeds on request 5, so
  // neither limit is reached. For "/" the URL yields no file name: the server answers, but the
  // temporary file cannot be created, and that is reported as a Network error.
  const Case cases[] = {
      {"/DCIM/IMG_0001.JPG?size=full", 4, std::nullopt, ""},
      {"/busy.jpg", 11, DownloadError::Kind::Busy, "Appareil occupé, réessayez plus tard"},
      {"/gone.jpg", 4, DownloadError::Kind::NotFound,
       "Image absente du boîtier (effacée, ou pas encore écrite sur la carte)"},
      {"/broken.jpg", 1, DownloadError::Kind::HttpStatus, "HTTP 500: impossible de télécharger"},
      {"/mixed.jpg", 5, std::nullopt, ""},
      {"/", 1, DownloadError::Kind::Network, "Erreur réseau: Erreur création fichier temp: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = download_file_from_url_with_retry(camera.url(c.path), work, quick_retries());
    // Hits are looked up by path without the query, so "/DCIM/IMG_0001.JPG?size=full" is counted
    // under "/DCIM/IMG_0001.JPG". Without a "?", find gives npos and substr keeps the whole path.
    // Each path occurs in one row only, so the count belongs to that row.
    EXPECT_EQ(camera.hits(c.path.substr(0, c.path.find('?'))), c.requests);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->filename(), fs::path(c.path.substr(0, c.path.find('?'))).filename());
      EXPECT_EQ(sh("cat " + q(*got)), "jpeg bytes");
      // The file keeps the name from the URL and sits in a sub-folder of its own, with an
      // eight-character name, directly under work.
      EXPECT_EQ(got->parent_path().parent_path(), work);
      EXPECT_EQ(got->parent_path().filename().string().size(), 8u);
      // After a success the sub-folder stays until the caller removes it. Without this line the
      // check for an empty tree below would fail.
      fs::remove_all(got->parent_path());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.error);
      EXPECT_EQ(got.error().text(), c.text);
    }
    // Failed attempts leave no sub-folder behind.
    EXPECT_EQ(tree(work), std::vector<std::string>{});
  }

  // A camera that does not listen at all.
  auto refused = download_file_from_url("http://127.0.0.1:1/x.jpg", work);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DownloadError::Kind::Network);
  // Only the prefix is compared, as the rest describes the connection failure in words this test
  // does not fix.
  EXPECT_TRUE(refused.error().text().starts_with("Erreur réseau: ")) << refused.error().text();
  EXPECT_EQ(tree(work), std::vector<std::string>{});
}

TEST(Downloads, CollectionReportsBusyAndFailedUrls) {
  TempDir dir;
  write_text(dir / "IMG_0002.JPG", "jpeg bytes");
  write_text(dir / "clip.MOV", "movie");
  CameraServer camera({
      {"/IMG_0002.JPG", {{"statuses", {503}}, {"file", (dir / "IMG_0002.JPG").string()}}},
      {"/busy.jpg", {{"always", 503}}},
      {"/broken.jpg", {{"always", 500}}},
      {"/clip.MOV", {{"file", (dir / "clip.MOV").string()}}},
  });
  auto work = dir / "work";
  EventLog events;
  // The failing URLs stand before good ones on purpose: a busy or broken address must not stop
  // those after it.
  auto c = collect_sources({camera.url("/busy.jpg"), camera.url("/IMG_0002.JPG"), camera.url("/broken.jpg"),
                            camera.url("/clip.MOV")},
                           false, work, quick_retries(), events.emitter());
  // IMG_0002.JPG meets one 503 and arrives on the retry, so it counts as a plain success and
  // raises no busy event.
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].filename(), "IMG_0002.JPG");
  // A downloaded image is listed both as a file to import and as a download. Failed URLs and
  // clip.MOV are in neither list.
  EXPECT_EQ(c.downloads, c.files);
  // Skipped is for unwanted extensions only; the two failed URLs are reported through events
  // instead.
  ASSERT_EQ(c.skipped.size(), 1u);
  EXPECT_EQ(c.skipped[0].name, "clip.MOV");
  EXPECT_EQ(c.skipped[0].label, ".mov");

  // One event per failed URL, in source order, however many attempts were made; the skipped movie
  // raises none.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"ingest:busy", "ingest:error"}));
  auto busy = events.named("ingest:busy").at(0);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(busy.dump(), nlohmann::ordered_json({{"message", "Appareil occupé, réessayez plus tard"},
                                                 {"url", camera.url("/busy.jpg")}})
                             .dump());
  auto error = events.named("ingest:error").at(0);
  EXPECT_EQ(error["filename"], camera.url("/broken.jpg"));
  EXPECT_EQ(error["error"], "HTTP 500: impossible de télécharger");
  EXPECT_EQ(error["taskId"].get<std::string>().size(), 36u);
  // The keys are gathered by walking the event, so their order is checked too. The lambda is
  // called on the spot to give EXPECT_EQ a single value.
  EXPECT_EQ(std::vector<std::string>({"taskId", "filename", "error"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, v] : error.items()) keys.push_back(k);
              return keys;
            }());
}

}  // namespace
}  // namespace ostrel::ingest

namespace ostrel::ingest {
namespace {

TEST(WorkingFolder, PrivateToTheUserAndNeverALink) {
  testing::TempDir dir;
  auto wanted = dir / "ostrel_import";
  auto got = prepare_working_folder(wanted);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, wanted);
  // Exactly owner_all: any right left to group or others fails the comparison.
  EXPECT_EQ(std::filesystem::status(wanted).permissions(), std::filesystem::perms::owner_all);
  // Made earlier with wide permissions: narrowed.
  std::filesystem::permissions(wanted, std::filesystem::perms::all);
  ASSERT_TRUE(prepare_working_folder(wanted));
  EXPECT_EQ(std::filesystem::status(wanted).permissions(), std::filesystem::perms::owner_all);

  // A link planted in its place is not followed.
  auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  auto planted = dir / "planted";
  std::filesystem::create_directory_symlink(elsewhere, planted);
  // A link at the wanted path is no error. The call succeeds with another folder, so callers must
  // use the returned path and not the one they asked for.
  auto other = prepare_working_folder(planted);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*other, planted);
  EXPECT_TRUE(other->filename().string().starts_with("planted-"));
  // is_symlink examines the path itself without following it, unlike the status call used above.
  EXPECT_FALSE(std::filesystem::is_symlink(*other));
}

}  // namespace
}  // namespace ostrel::ingest
