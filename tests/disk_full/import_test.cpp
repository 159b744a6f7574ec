// An import into a catalog whose disk fills up on the way: every photo that
// gets a row has its whole original, the others leave nothing behind and say
// that the disk is full, and the same import once room is made again brings
// in the rest, each photo once.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <memory>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/small_disk.h"
#include "ingest/import_fixture.h"

namespace ostrel::ingest {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test_support::SmallDisk;

constexpr int kPhotos = 12;

class FullDiskImport : public ImportFixture, public ::testing::WithParamInterface<SmallDisk::Kind> {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(GetParam(), 72u << 20);
    close_catalog();
    ASSERT_TRUE(catalog::testing::open_new_catalog(*state_, *disk_ / "catalog"));
    add_patient("p1");
    // Photos of about 2.4 MB (noise does not compress) that differ by a
    // comment, each one's proxy near half that.
    const auto noise = files_ / "noise.jpg";
    sh("convert -size 1200x1000 xc: +noise Random -quality 95 jpg:" + q(noise));
    auto bytes = read_file(noise).value();
    for (int i = 1; i <= kPhotos; ++i) {
      const std::string comment = "photo " + std::to_string(i);
      std::string variant = bytes.substr(0, 2);
      variant += "\xFF\xFE";
      variant += static_cast<char>(0);
      variant += static_cast<char>(comment.size() + 2);
      variant += comment + bytes.substr(2);
      auto p = files_ / fmt::format("IMG_{:04}.JPG", i);
      ASSERT_TRUE(write_file_atomic(p, variant));
      sources_.push_back(p.string());
    }
  }

  // Every row of the session names whole files: its original is its
  // source byte for byte, its proxy and thumbnail decode. Answers the
  // names of the photos with a row.
  std::vector<std::string> check_rows() {
    std::vector<std::string> names;
    auto stmt = db().prepare(
        "SELECT original_filename, raw_path, proxy_path, thumb_path, byte_size, raw_content_hash FROM photos "
        "WHERE session_id = 's1' ORDER BY original_filename");
    EXPECT_TRUE(stmt);
    if (!stmt) return names;
    while (stmt->step().value_or(false)) {
      auto row = stmt->row();
      const auto name = row.get<std::string>(0).value();
      SCOPED_TRACE(name);
      const auto config = catalog().config();
      const auto raw = config.resolve(row.get<std::string>(1).value());
      const auto source = files_ / name;
      EXPECT_EQ(fs::file_size(raw), fs::file_size(source));
      EXPECT_EQ(row.get<std::int64_t>(4).value(), static_cast<std::int64_t>(fs::file_size(source)));
      EXPECT_EQ(row.get<std::string>(5).value(), b3sum(source));
      EXPECT_EQ(b3sum(raw), b3sum(source));
      EXPECT_EQ(size_of(config.resolve(row.get<std::string>(2).value())), std::make_pair(1200, 1000));
      EXPECT_EQ(size_of(config.resolve(row.get<std::string>(3).value())).first, 512);
      names.push_back(name);
    }
    return names;
  }

  std::unique_ptr<SmallDisk> disk_;
  std::vector<std::string> sources_;
};

TEST_P(FullDiskImport, OnlyWholePhotosAreRecordedAndTheRestComesInOnceThereIsRoom) {
  disk_->fill_leaving(14u << 20);
  auto first = run(sources_);
  ASSERT_TRUE(first) << first.error();
  const auto recorded = check_rows();
  ASSERT_GE(recorded.size(), 1u);
  ASSERT_LT(recorded.size(), static_cast<std::size_t>(kPhotos));
  EXPECT_EQ(first->size(), recorded.size());
  // The photos that found no room say so, with their names.
  const auto catalog_folder = *disk_ / "catalog";
  const auto errors = events_.named("ingest:error");
  EXPECT_EQ(errors.size() + recorded.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& e : errors) {
    const auto name = e["filename"].get<std::string>();
    EXPECT_EQ(e["error"], disk_full_text(catalog_folder, name)) << e.dump();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), name), 0) << name;
  }
  // Nothing of them is left: the session's files are the rows' files.
  EXPECT_EQ(media_files().size(), 3 * recorded.size());

  disk_->free_ballast();
  events_.clear();
  auto second = run(sources_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->size(), kPhotos - recorded.size());
  EXPECT_EQ(events_.named("ingest:duplicate").size(), recorded.size());
  EXPECT_TRUE(events_.named("ingest:error").empty());
  EXPECT_EQ(check_rows().size(), static_cast<std::size_t>(kPhotos));
  EXPECT_EQ(media_files().size(), 3u * kPhotos);
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskImport, ::testing::Values(SmallDisk::Kind::Ext4, SmallDisk::Kind::Tmpfs),
                         [](const ::testing::TestParamInfo<SmallDisk::Kind>& p) { return SmallDisk::name(p.param); });

}  // namespace
}  // namespace ostrel::ingest
