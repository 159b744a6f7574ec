// The program's writers on a disk with no room left: each says that the
// disk of its folder is full (with the photo's or the file's name where
// there is one) and leaves no piece of a file behind.
#include <gtest/gtest.h>

#include <memory>

#include "boards/board.h"
#include "capture/ftp_transfers.h"
#include "boards_test_support.h"
#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/small_disk.h"
#include "export/queue.h"
#include "mobile/upload.h"
#include "pdf/writer.h"
#include "render/render_test_support.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test_support::SmallDisk;
using test_support::TempDir;

// Runs the program's file writers against a small disk with no space left and compares what they
// report with disk_full_text for the target folder. The fixture makes that folder while there is
// room and then fills the disk, while sources and databases lie in a separate temporary directory,
// so that running out of space concerns the output. The listing made here leaves out the ballast
// that fills the disk, and several tests expect it to be empty, which shows that no partial or
// temporary file stayed. The last test frees the ballast and fills the disk again between a
// photo's bytes and its note.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().filename() != "ballast") names.push_back(e.path().filename().string());
  return names;
}

class FullDisk : public ::testing::TestWithParam<SmallDisk::Kind> {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(GetParam(), 8u << 20);
    folder_ = *disk_ / "out";
    // The folder has to be made before the disk is filled, because a new directory needs space
    // too.
    ASSERT_TRUE(create_folders(folder_));
    disk_->fill_leaving(0);
  }
  TempDir dir_;
  std::unique_ptr<SmallDisk> disk_;
  fs::path folder_;
};

TEST_P(FullDisk, FileWritesAndCopiesTellTheFolderAndLeaveNothing) {
  // One MiB is far more than the few blocks a full file system may still hand out, so the write
  // cannot fit by chance.
  const std::string bytes(1 << 20, 'x');
  const std::string full = disk_full_text(folder_);
  for (bool replace : {true, false}) {
    auto written = write_file_atomic(folder_ / "settings.json", bytes, 0644, Flush::ToDisk, replace);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), full);
  }
  const auto source = dir_.write("source.jpg", bytes);
  // The source lies outside the full disk: reading it works and the failure belongs to the
  // destination.
  auto copied = copy_file_whole(source, folder_ / "copy.jpg");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(is_disk_full(copied.error())) << copied.error().message();
  // The copy gives an error code, not a text. The last argument is the wording for other failures
  // and must not appear here.
  EXPECT_EQ(write_failure_text(copied.error(), folder_, "source.jpg", "autre"),
            disk_full_text(folder_, "source.jpg"));
  EXPECT_EQ(files_in(disk_->path()), std::vector<std::string>{});
}

TEST_P(FullDisk, AnExportSaysTheDiskOfItsFolderIsFullForThePhoto) {
  CatalogState state;
  render::testing::open_into(state, dir_ / "catalog");
  {
    // The block ends the use of the catalog handle before the queue runs, which is given the
    // database by its path.
    auto cat = lock_open_catalog(state);
    ASSERT_TRUE(cat);
    render::testing::add_photo(cat->db(), "ph1", 400, 300, "IMG_0012.JPG");
    render::testing::write_jpeg(render::testing::pattern(400, 300), dir_ / "catalog" / "ph1.jpg");
    ASSERT_TRUE(cat->db().execute_batch(
        "UPDATE photos SET proxy_path = 'ph1.jpg' WHERE id = 'ph1';"
        "INSERT INTO export_recipes (id, name, format, quality, scale_mode, scale_value) VALUES "
        "('r1', 'Full', 'jpeg', 95, 'none', NULL);"));
  }
  auto queue = std::make_shared<exporting::ExportQueue>();
  (**queue->items.lock())
      .push_back(exporting::ExportQueueItem::make("ph1", "IMG_0012.JPG", (dir_ / "catalog" / "ph1.jpg").string(),
                                                  "r1", "Full"));
  exporting::RunnerInputs runner;
  runner.queue = queue;
  runner.settings.db_path = dir_ / "catalog" / "catalog.db";
  runner.settings.output_folder = folder_.string();
  // The run as a whole succeeds although its one photo fails: the failure is recorded in the item.
  ASSERT_TRUE(exporting::process_queue(runner));
  // The item is copied while the list is locked; the lock is a temporary and ends with this
  // statement.
  const auto item = (**queue->items.lock())[0];
  EXPECT_EQ(item.status, exporting::QueueItemStatus::Failed);
  EXPECT_EQ(item.error_message.value_or(""), disk_full_text(folder_, "IMG_0012.JPG"));
  EXPECT_EQ(files_in(disk_->path()), std::vector<std::string>{});
}

TEST_P(FullDisk, APdfAndABoardNameTheFileThatFoundNoRoom) {
  // A document with a photo's worth of bytes (a full disk may keep a few
  // blocks for itself).
  pdf::Document doc("Rapport");
  doc.add_page(pdf::kA4WidthMm, pdf::kA4HeightMm, "Page");
  // The filler is no real JPEG, just 524,288 bytes of weight for the file to carry.
  doc.add_image(pdf::EncodedImage{512, 512, pdf::EncodedImage::Filter::Dct, std::string(512 * 1024, 'j')});
  auto saved = pdf::save_pdf(doc, folder_ / "rapport.pdf");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), disk_full_text(folder_, "rapport.pdf"));

  boards::BoardRenderInputs in;
  in.board.output_width = 1200;
  in.board.output_height = 800;
  in.board.rows = 1;
  in.board.cols = 1;
  in.board.background = "#000000";
  // This test creates no such database; the picture's path is given directly in the sources.
  in.db_path = dir_ / "none.db";
  in.output_folder = folder_.string();
  in.quality = 100;
  render::testing::write_png(render::testing::pattern(400, 300), dir_ / "p.png");
  in.sources[0] = boards::BoardSource{(dir_ / "p.png").string(), {}, {}, std::nullopt};
  in.board.slots.push_back(boards::testing::slot(0, "p"));
  auto board = boards::render_board(in, nullptr);
  ASSERT_FALSE(board);
  // No file name is set in the inputs, so planche.jpg is the name render_board itself gives.
  EXPECT_EQ(board.error(), disk_full_text(folder_, "planche.jpg"));
  EXPECT_EQ(files_in(disk_->path()), std::vector<std::string>{});
}

TEST_P(FullDisk, CameraAndPhoneUploadsTellTheUploadFolderAndThePhoto) {
  const std::string bytes(1 << 20, 'x');
  // A camera's store over FTP: the reply's text and the log say it.
  auto [tx, rx] = capture::IngestChannel::make();
  capture::TrackedFs tracked(capture::ConfinedFs(folder_), folder_, capture::FtpTransfers::make(), tx,
                             std::make_shared<capture::RunTarget>("s1", "p1"),
                             [](std::string_view, const OrderedJson&) {});
  std::string said;
  // The lack of room may show when the store begins, while it writes or when it ends, depending on
  // the file system. The first failure is kept; if no step fails, the text stays empty and the
  // comparison below fails.
  if (auto up = tracked.begin_store({"IMG_0012.JPG"}, 0); !up) {
    said = up.error().text;
  } else if (auto w = up->write(bytes.data(), bytes.size()); !w) {
    said = w.error().text;
  } else if (auto done = up->finish(); !done) {
    said = done.error();
  }
  EXPECT_EQ(said, disk_full_text(folder_, "IMG_0012.JPG"));
  // A phone's upload.
  auto stored = mobile::store_upload(folder_, "IMG_0013.JPG", bytes, std::chrono::system_clock::now());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), disk_full_text(folder_, "IMG_0013.JPG"));
}

TEST_P(FullDisk, AStoreWhoseNoteFindsNoRoomIsNotReceived) {
  // The photo's bytes fit; the disk fills before its note is written. The
  // camera is told the disk is full, and nothing is noted or queued.
  ASSERT_TRUE(fs::remove(*disk_ / "ballast"));
  // The two marks and the filler add up to 2 + 1,048,572 + 2 = 1,048,576 bytes.
  const std::string bytes = "\xFF\xD8" + std::string((1 << 20) - 4, 'x') + "\xFF\xD9";  // a whole JPEG
  auto transfers = capture::FtpTransfers::make();
  auto [tx, rx] = capture::IngestChannel::make();
  std::string said;
  {
    // The sender is moved in here so that it goes away with this block; the receiver below then
    // finds a closed channel instead of waiting.
    capture::TrackedFs tracked(capture::ConfinedFs(folder_), folder_, transfers, std::move(tx),
                               std::make_shared<capture::RunTarget>("s1", "p1"),
                               [](std::string_view, const OrderedJson&) {});
    auto up = tracked.begin_store({"IMG_0014.JPG"}, 0);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->write(bytes.data(), bytes.size()));
    // The disk is filled after the photo's bytes were accepted, which leaves finish() as the step
    // that meets the lack of room.
    disk_->fill_leaving(0);
    // ext4 refuses the ballast's growth a few blocks before its last: small
    // files take those, so that the note's block is not there either.
    for (int i = 0; i < 64 && write_file_atomic(*disk_ / ("lest" + std::to_string(i)), std::string(512, 'l'), 0644,
                                                 Flush::ToSystem); ++i) {
    }
    auto done = up->finish();
    ASSERT_FALSE(done);
    said = done.error();
  }
  EXPECT_EQ(said, disk_full_text(folder_, "IMG_0014.JPG"));
  EXPECT_FALSE(capture::has_received_note(folder_, folder_ / "IMG_0014.JPG"));
  EXPECT_TRUE(capture::read_received_notes(folder_).empty());
  EXPECT_FALSE(rx.recv());  // closed with nothing in it
  const auto pending = transfers->pending();
  // A refused store must not stay counted in any of the three states, or it would look like work
  // still to come.
  EXPECT_EQ(pending.receiving + pending.stalled + pending.ingesting, 0u);
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk, ::testing::Values(SmallDisk::Kind::Ext4, SmallDisk::Kind::Tmpfs),
                         [](const ::testing::TestParamInfo<SmallDisk::Kind>& p) { return SmallDisk::name(p.param); });

}  // namespace
}  // namespace ostrel
