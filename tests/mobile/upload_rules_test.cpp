// The stored-name rule, the multipart reader and exclusive storage.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/hash.h"
#include "mobile/upload.h"
#include "mobile/upload_recovery.h"

namespace ostrel::mobile {
namespace {

namespace fs = std::filesystem;
using catalog::testing::read_bytes;
using catalog::testing::TempDir;

// Each row runs the whole rule: the part after the last slash or backslash is kept, characters
// outside the accepted ASCII set are dropped, leading dots go, and the extension and length are
// then checked. "a/b\c;d e.jpg" becomes "c;d e.jpg", then "cde.jpg". A name that fails a check is
// replaced whole, not repaired, so "photo.gif" gives "photo.jpg".
TEST(UploadName, SafeNameRule) {
  struct Case {
    std::string proposed;
    std::string safe;
  } cases[] = {
      {"IMG_1234.jpg", "IMG_1234.jpg"},
      {"IMG 1234.HEIC", "IMG1234.HEIC"},  // space dropped, extension case kept
      {"../../etc/passwd", "photo.jpg"},  // last component, no allowed extension
      {"..\\..\\x.png", "x.png"},
      {"..hidden.jpg", "hidden.jpg"},
      {".jpg", "photo.jpg"},              // "jpg": no dot left
      {"été.jpg", "t.jpg"},               // ASCII only
      {"a.b.DNG", "a.b.DNG"},
      {"photo.gif", "photo.jpg"},
      {"", "photo.jpg"},
      {"x.jpeg", "x.jpeg"},
      {"x.Heif", "x.Heif"},
      {std::string(60, 'a') + ".jpg", std::string(60, 'a') + ".jpg"},  // 64 bytes
      {std::string(61, 'a') + ".jpg", "photo.jpg"},                   // 65 bytes
      {"a/b\\c;d e.jpg", "cde.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_safe_name(c.proposed), c.safe) << c.proposed;
}

TEST(UploadName, TimeText) {
  using namespace std::chrono;
  // sys_days counts from midnight UTC, so the expected text holds UTC fields whatever the
  // machine's time zone. The 42 ms must come out padded to three digits, "042".
  sys_days day = year{2025} / 3 / 7;
  auto t = day + hours(14) + minutes(25) + seconds(1) + milliseconds(42);
  EXPECT_EQ(upload_time_text(time_point_cast<system_clock::duration>(t)), "20250307_142501_042");
}

TEST(Multipart, Cases) {
  // Builds a body with a preamble before the first delimiter and a second part after the wanted
  // one, so a reader that starts at byte 0 or takes the last part fails. The disposition may
  // contain its own line breaks to add header lines, as the "late.jpg" row does.
  auto part = [](std::string disposition, std::string content, std::string boundary = "XYZ") {
    return "preamble\r\n--" + boundary + "\r\n" + disposition + "\r\nContent-Type: image/jpeg\r\n\r\n" + content +
           "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"second.jpg\"\r\n\r\nzz\r\n--" +
           boundary + "--\r\n";
  };
  // Built ahead of the table because its row needs the same text twice, as the input and as the
  // expected data.
  std::string quoted_boundary = part("Content-Disposition: form-data; filename=\"b.jpg\"", "\x07");
  // The literals become std::string up to their first zero byte, so a row holding one would be cut
  // short without notice.
  struct Case {
    std::string body;
    std::string boundary;
    std::string name;
    std::string data;
  } cases[] = {
      {part("Content-Disposition: form-data; name=\"photo\"; filename=\"IMG 1234.HEIC\"", "\xff\xd8pix\xff\xd9"), "XYZ",
       "IMG 1234.HEIC", "\xff\xd8pix\xff\xd9"},
      {part("content-disposition: form-data; filename=plain.jpg; name=x", "\x01\x02"), "XYZ", "plain.jpg", "\x01\x02"},
      {part("Content-Disposition: form-data; filename=\"\"", "\x01"), "XYZ", "", "\x01"},
      // No filename on the first Content-Disposition line: a later line does not count.
      {part("Content-Disposition: form-data; name=\"photo\"\r\nContent-Disposition: x; filename=\"late.jpg\"", "\x05"),
       "XYZ", "photo.jpg", "\x05"},
      {part("Content-Disposition: form-data; filename=\"b.jpg\"", "QUJD"), "XYZ", "b.jpg", "ABC"},  // Base64
      {part("Content-Disposition: form-data; filename=\"b.jpg\"", "abc"), "XYZ", "b.jpg", "abc"},   // not canonical
      {part("Content-Disposition: form-data; filename=\"b.jpg\"", ""), "XYZ", "b.jpg", ""},
      // A quoted boundary keeps its quotes: no delimiter, the whole body.
      {quoted_boundary, "\"XYZ\"", "photo.jpg", quoted_boundary},
      {"--XYZ\r\nno end of headers", "XYZ", "photo.jpg", "--XYZ\r\nno end of headers"},
      {"--XYZ\r\n\r", "XYZ", "photo.jpg", "--XYZ\r\n\r"},      // fewer than 4 bytes after the delimiter
      {"--XYZ\r\n\r\n", "XYZ", "photo.jpg", ""},            // exactly 4: no headers, no data
      {"--XYZ\r\nA: b\r\n\r\n\x09\x08", "XYZ", "photo.jpg", "\x09\x08"},  // no closing delimiter
      {"--XYZ\r\nA: b\r\n\r\n\x09--XYZ--", "XYZ", "photo.jpg", "\x09"},   // k = 1
  };
  for (const auto& c : cases) {
    // "QUJD" is four Base64 characters and decodes to the three bytes "ABC", while "abc" cannot be
    // a full group and stays as sent. In the last row the delimiter comes one byte into the data,
    // with no line break before it to strip, and that byte must survive.
    auto f = parse_multipart_binary(c.body, c.boundary);
    EXPECT_EQ(f.name, c.name) << c.body;
    EXPECT_EQ(f.data, c.data) << c.body;
  }
}

TEST(StoreUpload, SameNameSameMillisecondKeepsBoth) {
  TempDir dir;
  // One instant serves all three calls; separate clock readings could differ by a millisecond and
  // never reach the "-2" and "-3" suffixes.
  auto now = std::chrono::system_clock::now();
  auto a = store_upload(dir.path(), "IMG_1.jpg", "first", now);
  auto b = store_upload(dir.path(), "IMG_1.jpg", "second", now);
  auto c = store_upload(dir.path(), "IMG_1.jpg", "third", now);
  ASSERT_TRUE(a && b && c);
  std::string base = upload_time_text(now) + "_IMG_1";
  EXPECT_EQ(a->name, base + ".jpg");
  EXPECT_EQ(b->name, base + "-2.jpg");
  EXPECT_EQ(c->name, base + "-3.jpg");
  // Read back only after all three calls, so a later store that wrote over an earlier file would
  // show here.
  EXPECT_EQ(read_bytes(a->path), "first");
  EXPECT_EQ(read_bytes(b->path), "second");
  EXPECT_EQ(read_bytes(c->path), "third");
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(StoreUpload, ConcurrentClashesNeverOverwrite) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  // Sized in full before the threads start: each one writes only its own element and nothing
  // reallocates, so no lock is needed. A slot left unwritten fails below with "not run".
  std::vector<Result<StoredUpload>> results(kThreads, fail("not run"));
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { results[i] = store_upload(dir.path(), "same.jpg", "content " + std::to_string(i), now); });
  // Every thread is joined before the first ASSERT, since returning from the test with a joinable
  // thread would terminate the program.
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    names.insert(results[i]->name);
    // Content is matched to the index that wrote it, which catches two threads sharing a file even
    // if both calls report success.
    EXPECT_EQ(read_bytes(results[i]->path), "content " + std::to_string(i));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
}

TEST(StoreUpload, MissingFolderFailsWithoutFile) {
  TempDir dir;
  // The "gone" subfolder is never created, so the call has to report the system's error, not make
  // the folder itself.
  auto r = store_upload(dir / "gone", "a.jpg", "x", std::chrono::system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(UploadRecovery, AStoredNameAloneIsNotThePhotoItNames) {
  // Two notes left by a stop: the catalog has a photo under each stored
  // name, once with that photo's content (filed before the stop: dropped),
  // once with another's (a clock set back, another workstation's upload
  // brought by sync): that photo is imported all the same.
  TempDir dir;
  CatalogState catalog;
  ASSERT_TRUE(catalog::testing::open_new_catalog(catalog, dir / "catalog"));
  catalog::testing::add_two_patients(catalog);
  const fs::path uploads = dir / "mobile_uploads";
  fs::create_directories(uploads);
  // The notes must carry the root of this very catalog, so it is read from the open configuration.
  // The block ends the lock before recovery is handed the same catalog.
  std::string root;
  {
    auto open = lock_open_catalog(catalog);
    ASSERT_TRUE(open);
    root = (*open)->config().root_path.string();
  }
  const std::string filed = "20261201_100000_000_IMG_0001.jpg", other = "20261201_100000_000_IMG_0001-2.jpg";
  // The space after \xD8 matters: a hex escape takes every hex digit that follows, and the "f" of
  // "filed" would join it.
  catalog::testing::write_bytes(uploads / filed, "\xFF\xD8 filed before the stop");
  catalog::testing::write_bytes(uploads / other, "\xFF\xD8 another photo");
  for (const auto& name : {filed, other}) {
    // Two checks in one: the call succeeded, and the claim itself was granted. The run named here
    // differs from the one given to recovery below, so the notes count as left over.
    auto claimed = claim_pending_note(uploads, PendingUpload{name, root, "p1", "s1", "an earlier run", "2026-12-01T10:00:00Z"});
    ASSERT_TRUE(claimed && *claimed);
  }
  {
    auto open = lock_open_catalog(catalog);
    ASSERT_TRUE(open);
    auto& db = open->db();
    // Photo "a" gets the real BLAKE3 hash of its file; "b" gets text no hash can equal. Only the
    // hash tells the two cases apart, as both rows have a matching original_filename.
    ASSERT_TRUE(db.execute("INSERT INTO photos (id, session_id, original_filename, raw_content_hash) VALUES "
                           "('a', 's1', ?1, ?2), ('b', 's2', ?3, 'not this content')",
                           filed, *blake3_file_hex(uploads / filed), other));
  }
  std::vector<std::string> imported;
  // The callback takes the place of the import: it records the file name and reports one photo,
  // without adding a row to the catalog.
  auto report = recover_pending_uploads(uploads, catalog, "this run",
                                        [&](const fs::path& file, const std::string&, const std::string&) {
                                          imported.push_back(file.filename().string());
                                          return Result<std::size_t>(1);
                                        });
  // The first file's hash is found, so it counts as already there and never reaches the callback;
  // the second's is not, so it is imported. Both notes must be gone afterwards, or the next
  // recovery would handle them again.
  EXPECT_EQ(imported, std::vector<std::string>{other});
  EXPECT_EQ(report.imported, 1u);
  EXPECT_EQ(report.already, 1u);
  EXPECT_FALSE(fs::exists(uploads / "pending" / (filed + ".json")));
  EXPECT_FALSE(fs::exists(uploads / "pending" / (other + ".json")));
}

}  // namespace
}  // namespace ostrel::mobile
