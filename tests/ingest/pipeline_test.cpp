// The per-file pipeline on its own: formats, names, hashes, duplicates and
// what is left on disk after a failure.
#include <gtest/gtest.h>

#include "ingest/import_fixture.h"
#include "settings/proxy_settings.h"

namespace ostrel::ingest {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs the pipeline without an import around it: the test passes the session folder and the known
// hashes itself, and places or removes the resulting files as the import would.
class Pipeline : public ImportFixture {
 protected:
  IngestPipeline pipeline{IngestConfig{}, dir_ / "work"};
  fs::path session = dir_ / "session";

  // Lists what the pipeline left behind, without its four folders. Only those exact names are
  // dropped, so raw/x.jpg or .staging/x.jpg still shows up.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& e : tree(session))
      if (e != "raw" && e != "proxy" && e != "thumbs" && e != ".staging") out.push_back(e);
    return out;
  }
};

// Each accepted format goes through the whole sequence: process_file stages three files,
// place_result_files moves them into the session, remove_result_files deletes them. A refused file
// stops at the first step.
TEST_F(Pipeline, FormatsAndNames) {
  struct Case {
    std::string name;
    std::string mime;  // empty: refused
    std::string error;
  };
  const Case cases[] = {
      {"photo.JPG", "image/jpeg", ""},
      {"pic.jpeg", "image/jpeg", ""},
      {"pic.png", "image/png", ""},
      {"pic.tif", "image/tiff", ""},
      {"pic.webp", "image/webp", ""},
      {"pic.gif", "image/gif", ""},
      {"pic.HEIF", "image/heic", ""},
      {"scan.bmp", "image/bmp", ""},
      {"notes.txt", "", "Format invalide: Extension non supportée: txt"},
      {"noext", "", "Format invalide: Pas d'extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = c.name == "noext" || c.name == "notes.txt" ? (write_text(files_ / c.name, "x"), files_ / c.name)
               : c.name.ends_with(".JPG") || c.name.ends_with(".jpeg") ? jpeg(c.name)
                                                                    : image(c.name);
    auto r = pipeline.process_file(src, "s1", session, {});
    if (c.mime.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Staged until the row goes in: nothing in the session's own folders yet.
    EXPECT_EQ(r->staged.size(), 3u);
    EXPECT_TRUE(tree(session / "raw").empty());
    EXPECT_TRUE(tree(session / "proxy").empty());
    EXPECT_TRUE(tree(session / "thumbs").empty());
    for (const auto& [from, to] : r->staged) EXPECT_EQ(fs::path(from).parent_path(), session / ".staging");
    ASSERT_TRUE(place_result_files(*r));
    EXPECT_TRUE(r->staged.empty());
    EXPECT_TRUE(tree(session / ".staging").empty());
    EXPECT_EQ(r->mime_type, c.mime);
    EXPECT_EQ(r->original_filename, c.name);
    EXPECT_EQ(r->id.size(), 36u);
    // Only the original keeps the source's extension; proxy and thumbnail are .jpg even for a PNG
    // or a GIF.
    EXPECT_EQ(fs::path(r->raw_path).filename().string(), r->id + fs::path(c.name).extension().string());
    EXPECT_EQ(fs::path(r->proxy_path).filename().string(), r->id + ".jpg");
    EXPECT_EQ(fs::path(r->thumb_path).filename().string(), r->id + ".jpg");
    EXPECT_EQ(r->raw_content_hash, b3sum(r->raw_path));
    EXPECT_EQ(r->sha256_proxy, sha256sum(r->proxy_path));
    EXPECT_EQ(r->byte_size, fs::file_size(src));
    EXPECT_FALSE(r->is_duplicate);
    // Cleans up after each accepted case, so the final check on the session folder holds for the
    // whole list.
    remove_result_files(*r);
  }
  // Refused files wrote nothing.
  EXPECT_EQ(written(), std::vector<std::string>{});
}

// The byte 0xE9 followed by a dot is not valid UTF-8. The photo is still imported, under a
// placeholder name.
TEST_F(Pipeline, NameThatIsNotUtf8) {
  auto src = jpeg("tmp.jpg");
  auto odd = files_ / std::string("caf\xe9.jpg");
  // The picture is made under a plain name and renamed, so the tools that create it never handle
  // the odd one.
  fs::rename(src, odd);
  auto r = pipeline.process_file(odd, "s1", session, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->original_filename, "unknown");
}

TEST_F(Pipeline, DuplicateKeepsItsFilesForTheCaller) {
  auto src = jpeg("a.jpg");
  auto hash = b3sum(src);
  // The last argument lists the content hashes already known. A match is a normal result with a
  // flag, not an error, and its files stay until the caller removes them.
  auto r = pipeline.process_file(src, "s1", session, {"0000", hash});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->is_duplicate);
  EXPECT_EQ(r->duplicate_of, std::optional<std::string>(hash));
  EXPECT_EQ(written().size(), 3u);
  remove_result_files(*r);
  EXPECT_EQ(written(), std::vector<std::string>{});
}

// Blocks the copy of the original only, so the error is one of input and output, and no proxy or
// thumbnail may remain from the work done.
TEST_F(Pipeline, FailureAfterTheProxyLeavesNothing) {
  auto src = jpeg("a.jpg");
  // The copy cannot be written: "raw" is a file.
  fs::create_directories(session);
  write_text(session / "raw", "in the way");
  auto r = pipeline.process_file(src, "s1", session, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IngestError::Kind::Io);
  EXPECT_TRUE(tree(session / "proxy").empty());
  EXPECT_TRUE(tree(session / "thumbs").empty());
}

TEST_F(Pipeline, PlacementThatFailsLeavesNothing) {
  auto r = pipeline.process_file(jpeg("a.jpg"), "s1", session, {});
  ASSERT_TRUE(r) << r.error().text();
  // The thumbnail cannot move in: "thumbs" became a file. The proxy moved
  // first and goes again; the staged thumbnail and copy go too.
  fs::remove_all(session / "thumbs");
  write_text(session / "thumbs", "in the way");
  auto placed = place_result_files(*r);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().starts_with("Mise en place de ")) << placed.error();
  EXPECT_EQ(written(), std::vector<std::string>{});  // "thumbs", the file in the way, is all there is
  EXPECT_TRUE(fs::is_regular_file(session / "thumbs"));
  // The list is emptied on failure too, so no entry points to a file that has been removed.
  EXPECT_TRUE(r->staged.empty());
}

TEST_F(Pipeline, CorruptImageFailsWithTheImageText) {
  // The length is given because the text contains zero bytes, which would otherwise end it early.
  // It passes as a PNG and then fails in decoding, hence an Image error and not a format one.
  write_text(files_ / "broken.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10", 24) + "garbage");
  auto r = pipeline.process_file(files_ / "broken.png", "s1", session, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IngestError::Kind::Image);
  EXPECT_TRUE(r.error().text().starts_with("Erreur image: "));
  EXPECT_EQ(written(), std::vector<std::string>{});
}

// The separate check and the pipeline are given the same files and must agree, down to the error
// text. The extension says what the content should be, and the message says what was found
// instead.
TEST_F(Pipeline, WhatIsNotAnImportablePhotoIsRefusedBeforeDecoding) {
  jpeg("real.jpg");
  image("real.png");
  // A perfectly good PNG under a .jpg name is refused, although it could be decoded.
  fs::copy_file(files_ / "real.png", files_ / "png-named.jpg");
  write_text(files_ / "page.jpg", "<html>upload</html>");
  write_text(files_ / "empty.png", "");
  // The header of a 30000 x 30000 PNG (a decompression bomb's), nothing after.
  write_text(files_ / "bomb.png",
             std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x75\x30\x08\x02\0\0\0", 29));
  dng("raw.dng");
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"real.jpg", ""},
      {"real.png", ""},
      {"raw.dng", ""},  // RAW files are the RAW decoder's to judge
      {"png-named.jpg", "Format invalide: « png-named.jpg » n'est pas une image JPEG (son contenu est du PNG)"},
      {"page.jpg", "Format invalide: « page.jpg » n'est pas une image JPEG (son contenu n'est pas une image)"},
      {"empty.png", "Format invalide: « empty.png » est vide"},
      {"bomb.png", "Erreur image: Image trop grande : 30000 × 30000 pixels (900 mégapixels) ; la limite est de 200 "
                   "mégapixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_importable_file(files_ / c.name);
    auto r = pipeline.process_file(files_ / c.name, "s1", session, {});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      ASSERT_TRUE(r) << r.error().text();
      remove_result_files(*r);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(written(), std::vector<std::string>{});
}

TEST_F(Pipeline, AJpegCutShortIsRefusedWithItsName) {
  auto src = jpeg("whole.jpg", 900, 600);
  // Keeps the first half of the bytes, so the file still begins as a proper JPEG and is caught
  // only where its data stops.
  sh("head -c " + std::to_string(fs::file_size(src) / 2) + " " + q(src) + " > " + q(files_ / "IMG_0042.JPG"));
  auto r = pipeline.process_file(files_ / "IMG_0042.JPG", "s1", session, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Erreur image: JPEG incomplet : les données de « IMG_0042.JPG » s'arrêtent avant la fin "
                              "de l'image (fichier tronqué)");
  EXPECT_EQ(written(), std::vector<std::string>{});
}

TEST_F(Pipeline, ProxyAndThumbnailSizes) {
  // The first two numbers are the longest sides, 300 for the proxy and 100 for the thumbnail.
  IngestPipeline small(IngestConfig{300, 100, 85, 75}, dir_ / "work");
  auto src = jpeg("big.jpg", 900, 600);
  auto r = small.process_file(src, "s1", session, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(place_result_files(*r));
  // 900 × 600 is scaled by a third to 300 × 200. The thumbnail is scaled by a ninth: 600 / 9 is
  // 66.7, rounded to 67.
  EXPECT_EQ(size_of(r->proxy_path), std::make_pair(300, 200));
  EXPECT_EQ(size_of(r->thumb_path), std::make_pair(100, 67));
  // The result reports the size of the proxy, not the 900 × 600 of the source.
  EXPECT_EQ(r->width, 300u);
  EXPECT_EQ(r->height, 200u);
  // A small source is not enlarged.
  auto tiny = small.process_file(jpeg("tiny.jpg", 120, 80), "s1", session, {});
  ASSERT_TRUE(tiny);
  ASSERT_TRUE(place_result_files(*tiny));
  EXPECT_EQ(size_of(tiny->proxy_path), std::make_pair(120, 80));
}

// A missing file and an unreadable one give different values: 1920 and 75 for the first, 2560 and
// 70 for the second. Changing one set of defaults does not change the other.
TEST(IngestConfigFromSettings, LoadedOrFallback) {
  TempDir dir;
  // No file: the settings' own defaults.
  auto absent = config_from_settings(dir / "none");
  EXPECT_EQ(absent.proxy_max_size, 1920u);
  EXPECT_EQ(absent.thumbnail_quality, 75);
  // Only the proxy's size and quality are set, so the thumbnail quality read back is still the
  // default 75.
  settings::ProxyConfig proxy;
  proxy.proxy_max_size = 3840;
  proxy.proxy_quality = 85;
  ASSERT_TRUE(settings::save_proxy_config(dir / "cfg", proxy));
  auto loaded = config_from_settings(dir / "cfg");
  EXPECT_EQ(loaded.proxy_max_size, 3840u);
  EXPECT_EQ(loaded.proxy_quality, 85);
  EXPECT_EQ(loaded.thumbnail_quality, 75);
  // An unreadable file: the import's fallback.
  write_text(dir / "bad" / "proxy_settings.json", "{ not json");
  auto fallback = config_from_settings(dir / "bad");
  EXPECT_EQ(fallback.proxy_max_size, 2560u);
  EXPECT_EQ(fallback.proxy_quality, 80);
  EXPECT_EQ(fallback.thumbnail_size, 512u);
  EXPECT_EQ(fallback.thumbnail_quality, 70);
}

}  // namespace
}  // namespace ostrel::ingest
