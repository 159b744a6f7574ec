// Clipboard copies with a recording clipboard: job preparation, the capped
// image data (PNG and TIFF decoded back), the files written for developed
// photos and their names, skipped photos, and copies run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "boards/clipboard.h"
#include "boards_test_support.h"
#include "catalog/database.h"
#include "core/atomic_file.h"

namespace ostrel::boards {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// What the recording writer was given. Copies may run on several threads, so both writer callbacks
// hold m while they touch the fields; the tests read them without it once the copies have
// returned.
struct Board {
  std::mutex m;
  std::vector<std::string> calls;  // "image:<file>" or "files:<a>|<b>"
  std::string png, tiff;
  // Results are and-ed in, so a single missing file keeps this false for the rest of the test.
  bool files_existed = true;
};

class Clipboard : public ::testing::Test {
 protected:
  TempDir dir;
  CatalogState state;
  std::shared_ptr<Board> board = std::make_shared<Board>();

  void SetUp() override { render::testing::open_into(state, dir / "catalog"); }
  catalog::Database& db() { return (*lock_open_catalog(state))->db(); }

  // Each call builds a fresh context, but all of them share the catalog, the two folders and the
  // board, which is what lets copies on several threads meet in the same cache folder.
  CopyContext context() {
    CopyContext ctx;
    ctx.catalog = &state;
    ctx.config_dir = dir / "config";
    ctx.cache_dir = dir / "cache";
    // The callbacks capture this shared_ptr by value, so the board lives as long as any copy of
    // them.
    auto b = board;
    ctx.writer.set_image = [b](std::string png, std::string tiff, fs::path file) -> Status {
      std::lock_guard lk(b->m);
      // Existence is checked at the moment of the hand-over, because a later processed copy clears
      // older files from the folder.
      b->files_existed = b->files_existed && fs::exists(file);
      b->calls.push_back("image:" + file.filename().string());
      b->png = std::move(png);
      b->tiff = std::move(tiff);
      return {};
    };
    ctx.writer.set_files = [b](std::vector<fs::path> files) -> Status {
      std::lock_guard lk(b->m);
      std::string call = "files:";
      for (const auto& f : files) {
        b->files_existed = b->files_existed && fs::exists(f);
        // Each name is followed by a bar, the last one included: two files give
        // "files:a.jpg|b.jpg|".
        call += f.filename().string() + "|";
      }
      b->calls.push_back(call);
      return {};
    };
    // The job runs on a thread of its own, but join() holds the caller until it ends, so none of
    // it is still running when a test looks at the board.
    ctx.run_blocking = [](std::function<void()> job) -> Status {
      std::thread t(std::move(job));
      t.join();
      return {};
    };
    return ctx;
  }
  // Decodes bytes with ImageMagick: "w h r,g,b" of the centre pixel.
  std::string decoded(const std::string& bytes, const std::string& ext) {
    const fs::path f = dir / ("decoded." + ext);
    EXPECT_TRUE(write_file_atomic(f, bytes));
    // Both commands print on one line, and fx channels run from 0 to 1, hence the factor 255. A
    // green 60x40 PNG reads "PNG 60 40 30,200,60".
    return render::testing::run("identify -format '%m %w %h ' " + render::testing::shell_quote(f.string()) +
                                " && convert " + render::testing::shell_quote(f.string()) +
                                " -gravity center -crop 1x1+0+0 -format '%[fx:round(255*r)],%[fx:round(255*g)],%[fx:round(255*b)]' info:");
  }
};

TEST_F(Clipboard, ModesAndPreparation) {
  // Mode names are case-sensitive: "original" is accepted further down.
  EXPECT_EQ(parse_copy_mode("Original").error(), "Mode de copie inconnu : Original");
  // The catalog does not hold "a" yet, so getting the mode message shows that the mode is checked
  // before the photo is looked up.
  EXPECT_EQ(photo_copy_to_clipboard(context(), "a", "copie").error(), "Mode de copie inconnu : copie");
  EXPECT_EQ(photo_copy_to_clipboard(context(), "nope", "original").error(), "Photo introuvable dans le catalogue");
  EXPECT_EQ(photo_copy_to_clipboard(context(), "nope", "processed").error(), "Photo introuvable dans le catalogue");

  add_solid_photo(state, dir / "catalog", "a", 30, 20, kRed, "IMG_7.CR3");
  // A NULL orientation has to come out as 1 in the prepared job below.
  render::testing::exec(db(), "UPDATE photos SET orientation = NULL WHERE id = 'a'");
  EXPECT_EQ(photo_copy_to_clipboard(context(), "a", "original").error(),
            "IMG_7.CR3 : original introuvable dans le dossier de la séance");
  // A stored path that leads to no file gives the same message as above.
  render::testing::exec(db(), "UPDATE photos SET raw_path = 'raw/gone.jpg' WHERE id = 'a'");
  EXPECT_EQ(photo_copy_to_clipboard(context(), "a", "original").error(),
            "IMG_7.CR3 : original introuvable dans le dossier de la séance");

  // A relative stored path is under the catalog root, an absolute one is used as is.
  render::testing::write_png(solid(8, 4, kBlue), dir / "elsewhere.png");
  render::testing::exec(db(), "UPDATE photos SET raw_path = '" + (dir / "elsewhere.png").string() + "'");
  {
    // cat goes away at the end of this block, before db() and the next copy ask for the catalog
    // again.
    auto cat = lock_open_catalog(state);
    auto job = prepare_job(**cat, "a", CopyMode::Original, false);
    ASSERT_TRUE(job) << job.error();
    // std::get throws when the job holds the other kind of work, so this line also checks which
    // kind was prepared.
    const auto& original = std::get<OriginalJob>(job->work);
    EXPECT_EQ(original.path, dir / "elsewhere.png");
    EXPECT_EQ(original.orientation, 1);
    EXPECT_EQ(job->label, "IMG_7.CR3");
    // With the proxy preferred, a processed copy renders the proxy.
    auto processed = prepare_job(**cat, "a", CopyMode::Processed, false);
    ASSERT_TRUE(processed) << processed.error();
    EXPECT_EQ(std::get<ProcessedJob>(processed->work).source, (dir / "catalog" / "proxy_a.png").string());
  }
  // With raw_path NULL, an empty proxy_path counts as no source either, and the refusal comes
  // before any rendering.
  render::testing::exec(db(), "UPDATE photos SET raw_path = NULL, proxy_path = '' WHERE id = 'a'");
  EXPECT_EQ(photo_copy_to_clipboard(context(), "a", "processed").error(), "IMG_7.CR3 : aucun fichier source");
  // None of the refused copies reached the writer.
  EXPECT_TRUE(board->calls.empty());
}

TEST_F(Clipboard, OneOriginalAndOneProcessedCopy) {
  add_solid_photo(state, dir / "catalog", "a", 60, 40, kBlue, "IMG_0001.CR3");
  // The proxy is blue and the original green, so the colour that comes back tells which of the two
  // files was read.
  render::testing::write_png(solid(60, 40, kGreen), dir / "catalog" / "a.png");
  render::testing::exec(db(), "UPDATE photos SET raw_path = 'a.png' WHERE id = 'a'");

  auto original = photo_copy_to_clipboard(context(), "a", "original");
  ASSERT_TRUE(original) << original.error();
  // An original is offered under its name on disk, not under the catalog's IMG_0001.CR3.
  EXPECT_EQ(original->file_name, "a.png");
  EXPECT_EQ(original->width, 60u);
  EXPECT_EQ(board->calls.back(), "image:a.png");
  EXPECT_EQ(decoded(board->png, "png"), "PNG 60 40 30,200,60");
  EXPECT_EQ(decoded(board->tiff, "tif"), "TIFF 60 40 30,200,60");
  EXPECT_FALSE(fs::exists(dir / "cache" / "clipboard"));  // nothing written for an original

  // A sub-folder and a leftover file are put in place first: the processed copy must remove the
  // file and leave the folder.
  fs::create_directories(dir / "cache" / "clipboard" / "keep");
  ASSERT_TRUE(write_file_atomic(dir / "cache" / "clipboard" / "old.jpg", "x"));
  auto processed = photo_copy_to_clipboard(context(), "a", "processed");
  ASSERT_TRUE(processed) << processed.error();
  // The name is the stem of the catalog's original file name plus "_traitee.jpg".
  EXPECT_EQ(processed->file_name, "IMG_0001_traitee.jpg");
  EXPECT_EQ(board->calls.back(), "image:IMG_0001_traitee.jpg");
  EXPECT_FALSE(fs::exists(dir / "cache" / "clipboard" / "old.jpg"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "clipboard" / "keep"));
  auto jpeg = render::testing::read_rgba(dir / "cache" / "clipboard" / "IMG_0001_traitee.jpg");
  EXPECT_EQ(jpeg.width, 60u);
  // No proxy settings yet: the recommended ones let the original (green) be rendered.
  EXPECT_TRUE(near(pixel(jpeg, 30, 20), kGreen));
  EXPECT_TRUE(board->files_existed);
}

TEST_F(Clipboard, SeveralPhotosNamesAndSkipped) {
  // IMG_1.CR2 and img_1.jpg have stems that differ only in case. They still count as the same
  // name, so the second file becomes img_1_traitee_2.jpg.
  add_solid_photo(state, dir / "catalog", "a", 20, 10, kRed, "IMG_1.CR2");
  add_solid_photo(state, dir / "catalog", "b", 20, 10, kBlue, "img_1.jpg");
  add_solid_photo(state, dir / "catalog", "c", 20, 10, kBlue, "broken.jpg");
  // The row of "c" stays while its file is missing, so it fails at rendering, whereas "nope"
  // already fails at the lookup.
  render::testing::exec(db(), "UPDATE photos SET proxy_path = 'missing.png' WHERE id = 'c'");
  EXPECT_EQ(photos_copy_to_clipboard(context(), {}, "processed").error(), "Aucune photo à copier");

  // Good and bad ids are mixed: a failure in the middle must not stop "b", and the skipped
  // messages keep the order of the request.
  auto r = photos_copy_to_clipboard(context(), {"a", "nope", "b", "c"}, "processed");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->copied, 2u);
  // No single name can stand for two files, so file_name stays empty.
  EXPECT_FALSE(r->file_name);
  ASSERT_EQ(r->skipped.size(), 2u);
  EXPECT_EQ(r->skipped[0], "Photo introuvable dans le catalogue");
  // Only the beginning is compared, since the rest is the renderer's own message. The unknown id
  // above has no label to put in front.
  EXPECT_EQ(r->skipped[1].rfind("broken.jpg : rendu impossible : ", 0), 0u) << r->skipped[1];
  EXPECT_EQ(board->calls.back(), "files:IMG_1_traitee.jpg|img_1_traitee_2.jpg|");
  EXPECT_TRUE(board->files_existed);

  // One id: the same as the single-photo command.
  auto one = photos_copy_to_clipboard(context(), {"b"}, "processed");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->copied, 1u);
  // Copied alone, "b" clashes with nothing and gets no number.
  EXPECT_EQ(one->file_name, "img_1_traitee.jpg");
  EXPECT_TRUE(one->skipped.empty());
  EXPECT_EQ(board->calls.back(), "image:img_1_traitee.jpg");
  EXPECT_EQ(photos_copy_to_clipboard(context(), {"nope"}, "processed").error(), "Photo introuvable dans le catalogue");

  // Every photo failing: the first message.
  EXPECT_EQ(photos_copy_to_clipboard(context(), {"nope", "c"}, "original").error(), "Photo introuvable dans le catalogue");
  // Originals of several photos are the files themselves.
  render::testing::exec(db(), "UPDATE photos SET raw_path = proxy_path");
  auto originals = photos_copy_to_clipboard(context(), {"a", "c"}, "original");
  ASSERT_TRUE(originals) << originals.error();
  EXPECT_EQ(originals->copied, 1u);
  // file_name depends on the files copied, not on the ids asked for: "c" is skipped, one file of
  // two remains, and the name is set.
  EXPECT_EQ(originals->file_name, "proxy_a.png");
  EXPECT_EQ(originals->skipped, (std::vector<std::string>{"broken.jpg : original introuvable dans le dossier de la séance"}));
}

TEST_F(Clipboard, CopiesAtTheSameTimeNeverOfferRemovedFiles) {
  for (int i = 0; i < 4; ++i)
    add_solid_photo(state, dir / "catalog", "p" + std::to_string(i), 300, 200, kRed, "P" + std::to_string(i) + ".jpg");
  std::vector<std::thread> copies;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    copies.emplace_back([&, i] {
      // Neighbouring copies share a photo, and copies 0 and 4 both ask for p0 and p1, so the same
      // output names are wanted by several threads at once.
      auto r = photos_copy_to_clipboard(context(), {"p" + std::to_string(i % 4), "p" + std::to_string((i + 1) % 4)},
                                        "processed");
      if (!r || r->copied != 2) ++failures;
    });
  for (auto& t : copies) t.join();
  EXPECT_EQ(failures, 0);
  // One writer call per copy; the threads are joined by now, so the board can be read without its
  // mutex.
  EXPECT_EQ(board->calls.size(), 6u);
  // This turns false if one copy cleared away another's files before they were handed over.
  EXPECT_TRUE(board->files_existed);
}

TEST(ClipboardPixels, CappedSizes) {
  // The longer side is capped at 4096 and the other is rounded to nearest: 6000x4000 gives 4000 *
  // 4096 / 6000 = 2730.67, so 2731. A side never drops to zero: 100000x1 would give 0.04 and stays
  // at 1.
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {{4096, 3000, 4096, 3000}, {4097, 10, 4096, 10}, {6000, 4000, 4096, 2731},
               {8000, 6000, 4096, 3072}, {3024, 8064, 1536, 4096}, {100000, 1, 4096, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(capped_size(c.w, c.h), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  // 40 * 4096 / 6000 = 27.3, hence 27 rows. A flat input must stay flat through the reduction,
  // whatever the filter mixes.
  std::vector<std::uint8_t> rgba(std::size_t(6000) * 40 * 4, 200);
  auto r = to_capped_rgb(rgba, 6000, 40);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, 4096u);
  EXPECT_EQ(r->height, 27u);
  EXPECT_EQ(r->pixels.size(), std::size_t(4096) * 27 * 3);
  EXPECT_EQ(r->pixels[4000], 200);
  // The alpha values 0, 9, 255 and 1 are dropped, not blended: the fully transparent first pixel
  // keeps its 1, 2, 3.
  const std::vector<std::uint8_t> tiny{1, 2, 3, 0, 4, 5, 6, 9, 7, 8, 9, 255, 10, 11, 12, 1};
  EXPECT_EQ(to_capped_rgb(tiny, 4, 1)->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Every pixel of the image data comes back from either encoding, decoded by
// ImageMagick: noise and flat runs, an odd width (rows not a multiple of 4).
TEST(ClipboardPixels, EncodersKeepEveryPixel) {
  TempDir dir;
  // A row takes 257 * 3 = 771 bytes, which leaves 3 over a multiple of 4, so row padding added by
  // mistake would shift the pixels.
  RgbPixels image{{}, 257, 131};
  image.pixels.resize(std::size_t(257) * 131 * 3);
  // A fixed seed gives the same noise in every run. The top byte is used because the low bits of
  // such a generator repeat quickly.
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Every 3000 bytes, 1500 of noise are followed by 1500 of one value. There are 101001 bytes,
    // so i / 3000 ends at 33 and fits in a byte.
    image.pixels[i] = i % 3000 < 1500 ? static_cast<std::uint8_t>(seed >> 24) : static_cast<std::uint8_t>(i / 3000);
  }
  for (auto [format, ext] : {std::pair{ImageFormat::Png, "png"}, std::pair{ImageFormat::Tiff, "tif"}}) {
    auto bytes = encode(image, format);
    ASSERT_TRUE(bytes) << bytes.error();
    // The .rgb file has no header, just interleaved channels, so it can be compared byte for byte
    // with image.pixels.
    const fs::path file = dir / (std::string("image.") + ext), raw = dir / (std::string(ext) + ".rgb");
    ASSERT_TRUE(write_file_atomic(file, *bytes));
    render::testing::run("convert " + render::testing::shell_quote(file.string()) + " -depth 8 rgb:" +
                         render::testing::shell_quote(raw.string()));
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> back{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(back == image.pixels) << ext << ": " << back.size() << " bytes back";
  }
  // A 4x4 image needs 48 bytes; 10 are refused with an error instead of being read past their end.
  EXPECT_EQ(encode(RgbPixels{std::vector<std::uint8_t>(10), 4, 4}, ImageFormat::Png).error(),
            "Encodage Png impossible : tampon trop court");
}

// Outer spaces go before trailing dots, and the trim is not repeated: "name ." keeps the space
// that its dot was hiding. A name with nothing left, such as " .. ", becomes "photo".
TEST(ClipboardNames, SanitizeAndFileNames) {
  // The two bytes C2 85 are one control character and give one underscore. That literal is split
  // because "b" would otherwise be read as another hex digit of the escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a:b?c", "a_b_c"},         {"x|y", "x_y"},         {"name.", "name"},     {" .. ", "photo"},
      {"name .", "name "},        {"a\tb", "a_b"},        {"", "photo"},         {"  été  ", "été"},
      {"a\xC2\x85" "b", "a_b"},   {"q\"<>*\\/", "q______"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
  EXPECT_EQ(file_name_of("/a/b/c.jpg"), "c.jpg");
  EXPECT_EQ(file_name_of("/"), "");
  // The answer is empty here, where std::filesystem::path::filename would give "..".
  EXPECT_EQ(file_name_of("/a/.."), "");
}

}  // namespace
}  // namespace ostrel::boards
