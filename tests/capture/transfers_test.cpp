// Transfer tracking and the storage back end without a network: pending
// counts on an injected clock, the upload events, what is queued at a store
// and at a rename, and the confinement of every operation to the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>

#include "capture/capture_test_support.h"
#include "capture/ftp_transfers.h"
#include "core/uuid.h"

namespace ostrel::capture::testing {
namespace {

namespace fs = std::filesystem;

TEST(FtpNames, DisplayAndTemporaryNames) {
  EXPECT_EQ(display_name("/up/IMG_0001.JPG"), "IMG_0001.JPG");
  EXPECT_EQ(display_name("/up/photo_\xE9.jpg"), "photo_\xEF\xBF\xBD.jpg");
  EXPECT_EQ(display_name(""), "");
  EXPECT_EQ(display_name("/"), "");
  EXPECT_EQ(display_name("/up/.."), "");
  struct Case {
    const char* path;
    bool temp;
  } cases[] = {{"a.tmp", true},      {"a.JPG.part", true}, {"a.Partial", true}, {"a.CRDOWNLOAD", true},
               {"IMG_0002.TMP", true}, {"a.tmp2", false},  {"a.jpg", false},    {"tmp", false},
               {"a.", false},        {"a.t\xE9mp", false}, {"/up/dir.tmp/a.jpg", false},
               // hidden names: a client's own while it writes (lftp's ".in.*.")
               {".tmp", true},       {".in.IMG_0001.JPG.", true}, {"/up/.IMG_0001.JPG", true},
               {"/up/.hidden/a.jpg", false}, {"/up/..", false}};
  for (const auto& c : cases) EXPECT_EQ(is_temp_name(c.path), c.temp) << c.path;
  EXPECT_EQ(quoted("/a \"b\"\\\n\xE9"), "\"/a \\\"b\\\"\\\\\\n\\xe9\"");
}

TEST(FtpTransfers, PendingCountsOnAnInjectedClock) {
  std::atomic<std::uint64_t> now{1'000'000};
  auto t = FtpTransfers::make([&] { return now.load(); });
  auto a = t->begin();
  now += 29'999;
  auto b = t->begin();
  EXPECT_NE(a.id(), b.id());
  auto p = t->pending();
  EXPECT_EQ(p.receiving, 2u);
  EXPECT_EQ(p.stalled, 0u);
  now += 1;  // a: silent for exactly 30,000 ms
  p = t->pending();
  EXPECT_EQ(p.receiving, 1u);
  EXPECT_EQ(p.stalled, 1u);
  a.last_activity().store(now);  // new bytes: receiving again
  EXPECT_EQ(t->pending().stalled, 0u);
  b.last_activity().store(now + 5000);  // a stamp later than now counts as 0 ms
  EXPECT_EQ(t->pending().receiving, 2u);
  t->add_ingesting();
  EXPECT_EQ(t->pending().ingesting, 1u);
  {
    auto moved = std::move(a);
  }
  EXPECT_EQ(t->pending().receiving, 1u);
  EXPECT_EQ(p.debug(), "FtpPendingTransfers { receiving: 1, stalled: 1, ingesting: 0 }");
  EXPECT_EQ(to_json(p).dump(), R"({"receiving":1,"stalled":1,"ingesting":0})");
}

class FtpTracked : public ::testing::Test {
 protected:
  FtpTracked() {
    root_ = dir_ / "upload";
    fs::create_directories(root_);
    transfers_ = FtpTransfers::make([this] { return now_.load(); });
    auto [tx, rx] = IngestChannel::make();
    rx_.emplace(std::move(rx));
    fs_.emplace(ConfinedFs(root_), root_, transfers_, tx, std::make_shared<RunTarget>("s1", "p1"),
                [this](std::string_view e, const OrderedJson& p) { events_.push_back({std::string(e), p}); });
  }
  // Everything queued so far (the tracked fs keeps the channel open).
  std::vector<IngestItem> queued() {
    std::vector<IngestItem> out;
    while (transfers_->pending().ingesting > out.size()) out.push_back(*rx_->recv());
    return out;
  }
  void store(const ftp::VirtualPath& p, std::string_view bytes, std::uint64_t offset = 0) {
    auto up = fs_->begin_store(p, offset);
    ASSERT_TRUE(up) << up.error().text;
    up->received(bytes.size());
    ASSERT_TRUE(up->write(bytes.data(), bytes.size()));
    up->finish();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }

  TempDir dir_;
  fs::path root_;
  std::atomic<std::uint64_t> now_{5'000'000};
  std::shared_ptr<FtpTransfers> transfers_;
  std::optional<IngestChannel::Receiver> rx_;
  std::optional<TrackedFs> fs_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(FtpTracked, ProgressIsSpacedAndCountsFromTheOffset) {
  write_bytes(root_ / "big.bin", std::string(1'000'000, 'a'));
  auto up = fs_->begin_store({"big.bin"}, 1'000'000);
  ASSERT_TRUE(up);
  EXPECT_EQ(events_.back().second.dump(), R"({"filename":"big.bin","bytes":1000000})");
  EXPECT_EQ(transfers_->pending().receiving, 1u);
  std::vector<std::uint64_t> at = {100, 249, 250, 400, 499, 500, 760};
  std::uint64_t start = now_;
  for (auto t : at) {
    now_ = start + t;
    up->received(10);
  }
  std::vector<json> progress;
  for (const auto& e : events_)
    if (e.first == "ftp:upload-progress") progress.push_back(e.second);
  // At 250, 500 and 760 ms: never closer than 250 ms, the first not before 250 ms.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["bytes"], 1'000'030u);
  EXPECT_EQ(progress[1]["bytes"], 1'000'060u);
  EXPECT_EQ(progress[2]["bytes"], 1'000'070u);
  now_ = start + 100;  // a clock that went back counts as 0 ms
  up->received(1);
  EXPECT_EQ(transfers_->pending().receiving, 1u);
  up->finish();
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(fs::file_size(received_photo(root_, q[0].note)), 1'000'000u);
}

TEST_F(FtpTracked, WhatIsQueuedAtStoresAndRenames) {
  store({"IMG_0001.JPG.part"}, tiny_jpeg());
  store({"IMG_0002.TMP"}, tiny_jpeg());
  store({".in.IMG_0003.JPG."}, tiny_jpeg());
  EXPECT_EQ(transfers_->pending().ingesting, 0u);  // temporary names wait for their rename

  ASSERT_TRUE(fs_->rename({"IMG_0001.JPG.part"}, {"IMG_0001.JPG"}));
  ASSERT_TRUE(fs_->rename({".in.IMG_0003.JPG."}, {"IMG_0003.JPG"}));
  store({"A.JPG"}, tiny_jpeg());
  EXPECT_FALSE(fs_->rename({"A.JPG"}, {"B.JPG"}));         // received: its name stays with it
  store({"C.part"}, tiny_jpeg());
  ASSERT_TRUE(fs_->rename({"C.part"}, {"C.tmp"}));         // temporary to temporary: nothing
  ASSERT_TRUE(fs_->rename({"C.tmp"}, {".C"}));
  EXPECT_FALSE(fs_->rename({"missing.part"}, {"x.jpg"}));  // a failed rename queues nothing
  store({"D.JPG"}, "\xFF\xD8" "cut");                      // cut short: the client's, not queued
  ASSERT_TRUE(fs_->rename({"D.JPG"}, {"E.JPG"}));

  auto q = queued();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].note.path, root_ / "IMG_0001.JPG");
  EXPECT_EQ(q[1].note.path, root_ / "IMG_0003.JPG");
  EXPECT_EQ(q[2].note.path, root_ / "A.JPG");
  EXPECT_EQ(q[0].note.session_id, "s1");
  EXPECT_EQ(q[0].note.patient_id, "p1");
  // What the client sees: its temporaries, its unfinished transfer and the
  // photos it sent, waiting for their import.
  auto listing = fs_->inner().list({});
  ASSERT_TRUE(listing);
  std::set<std::string> left;
  for (const auto& e : *listing)
    if (e.name != kReceivedNotesFolder) left.insert(e.name);  // the server hides it from clients
  EXPECT_EQ(left, (std::set<std::string>{"IMG_0001.JPG", "IMG_0002.TMP", "IMG_0003.JPG", "A.JPG", ".C", "E.JPG"}));
  const auto said = names();
  EXPECT_EQ(std::count(said.begin(), said.end(), "ftp:incomplete"), 1);
}

TEST_F(FtpTracked, ANamesakeNeverReplacesAPhotoWaitingForItsImport) {
  // Each photo answered under A.JPG waits in a file of its own; the name
  // shows the last one sent (SIZE, LIST) and is never continued. Whatever
  // the camera sends under that name (again, renamed onto it, cut and
  // resumed, appended) leaves the waiting ones as they were.
  auto whole = [](std::string body) { return "\xFF\xD8" + body + "\xFF\xD9"; };
  store({"A.JPG"}, whole("one"));
  auto seen = fs_->inner().stat({"A.JPG"});  // SIZE: the photo received
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size, whole("one").size());
  for (bool append : {false, true}) {  // REST, APPE: refused
    auto resumed = fs_->begin_store({"A.JPG"}, append ? 0 : 3, append);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().text, kResumeOfAReceivedPhoto);
  }
  store({"A.JPG"}, whole("two"));
  EXPECT_EQ(read_bytes(root_ / "A.JPG"), whole("two"));
  store({"A.JPG.part"}, whole("three"));
  ASSERT_TRUE(fs_->rename({"A.JPG.part"}, {"A.JPG"}));
  EXPECT_EQ(read_bytes(root_ / "A.JPG"), whole("three"));
  store({"A.JPG"}, "\xFF\xD8" "four");  // cut short: stays the client's
  EXPECT_EQ(read_bytes(root_ / "A.JPG"), "\xFF\xD8" "four");
  store({"A.JPG"}, "+\xFF\xD9", 6);  // resumed where it stopped
  store({"A.JPG"}, "\xFF\xD8" "five");
  auto up = fs_->begin_store({"A.JPG"}, 0, true);  // APPE
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->write("!\xFF\xD9", 3));
  ASSERT_TRUE(up->finish());
  EXPECT_EQ(read_bytes(root_ / "A.JPG"), whole("five!"));

  // Two connections storing the name at once: each writes a file of its
  // own; the one whose name the other took is answered from its own bytes.
  auto first = fs_->begin_store({"B.JPG"}, 0);
  auto second = fs_->begin_store({"B.JPG"}, 0);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("\xFF\xD8" "first\xFF\xD9", 9));
  ASSERT_TRUE(second->write("\xFF\xD8second\xFF\xD9", 10));
  ASSERT_TRUE(second->finish());
  ASSERT_TRUE(first->finish());
  EXPECT_EQ(read_bytes(root_ / "B.JPG"), whole("second"));

  auto q = queued();
  ASSERT_EQ(q.size(), 7u);
  EXPECT_EQ(read_bytes(received_photo(root_, q[5].note)), whole("second"));
  EXPECT_EQ(read_bytes(received_photo(root_, q[6].note)), whole("first"));
  const IngestItem b_second = q[5], b_first = q[6];
  q.resize(5);
  std::vector<std::string> photos;
  std::set<fs::path> files;
  for (const auto& item : q) {
    EXPECT_EQ(item.note.path, root_ / "A.JPG");
    EXPECT_TRUE(is_uuid_text(item.note.id)) << item.note.id;
    const fs::path own = received_photo(root_, item.note);
    EXPECT_EQ(own.filename(), "A.JPG");  // imported under the camera's name
    files.insert(own);
    photos.push_back(read_bytes(own));
  }
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(photos, (std::vector<std::string>{whole("one"), whole("two"), whole("three"), whole("four+"),
                                              whole("five!")}));
  // The notes name each photo's own file, and a cleaning keeps them.
  auto notes = read_received_notes(root_);
  ASSERT_EQ(notes.size(), 7u);
  for (const auto& n : notes)
    EXPECT_TRUE(files.contains(received_photo(root_, n)) || n.path == root_ / "B.JPG") << n.path;
  tidy_received_notes(root_);
  EXPECT_EQ(read_received_notes(root_).size(), 7u);

  // Filed: its own file goes with its note.
  drop_received_note(root_, q[0].note);
  EXPECT_FALSE(fs::exists(received_photo(root_, q[0].note)));
  EXPECT_FALSE(fs::exists(received_photo(root_, q[0].note).parent_path()));
  // Not imported: handed to the user under its name in the folder kept
  // for them, beside a namesake under a free name; the client's name goes
  // only while it still is that photo.
  const fs::path kept = root_ / std::string(kKeptByFtp);
  auto two = keep_for_user(root_, q[1].note, q[1].client_file);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, kept / "A.JPG");
  EXPECT_EQ(read_bytes(kept / "A.JPG"), whole("two"));
  EXPECT_EQ(read_bytes(root_ / "A.JPG"), whole("five!"));
  auto five = keep_for_user(root_, q[4].note, q[4].client_file);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, kept / "A-2.JPG");
  EXPECT_EQ(read_bytes(kept / "A-2.JPG"), whole("five!"));
  EXPECT_FALSE(fs::exists(root_ / "A.JPG"));
  // Filed: the client's name goes only while it is that photo.
  remove_camera_file(root_, b_first.note, b_first.client_file);
  EXPECT_EQ(read_bytes(root_ / "B.JPG"), whole("second"));
  remove_camera_file(root_, b_second.note, b_second.client_file);
  EXPECT_FALSE(fs::exists(root_ / "B.JPG"));

  // What a stop leaves in the notes folder that no note names goes.
  const fs::path stray = root_ / std::string(kReceivedNotesFolder) / "0c4a3e3e-0000-4000-8000-000000000000";
  fs::create_directories(stray);
  write_bytes(stray / "A.JPG", "lost link");
  write_bytes(root_ / std::string(kReceivedNotesFolder) / ".x.json.abc.tmp", "{");
  tidy_received_notes(root_);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(root_ / std::string(kReceivedNotesFolder) / ".x.json.abc.tmp"));
  EXPECT_EQ(read_received_notes(root_).size(), 6u);
}

TEST_F(FtpTracked, AFailedStoreKeepsItsBytesAndIsNoLongerCounted) {
  auto up = fs_->begin_store({"cut.jpg"}, 0);
  ASSERT_TRUE(up);
  up->received(5);
  ASSERT_TRUE(up->write("\xFF\xD8xyz", 5));
  EXPECT_EQ(transfers_->pending().receiving, 1u);
  up->fail("Connection reset by peer");
  auto p = transfers_->pending();
  EXPECT_EQ(p.receiving + p.stalled + p.ingesting, 0u);
  EXPECT_EQ(events_.back().first, "ftp:upload-failed");
  EXPECT_EQ(events_.back().second.dump(), R"({"filename":"cut.jpg","bytes":0})");
  EXPECT_EQ(read_bytes(root_ / "cut.jpg"), "\xFF\xD8xyz");

  // A store that cannot open its file fails at once.
  fs::create_directories(root_ / "adir");
  EXPECT_FALSE(fs_->begin_store({"adir"}, 0));
  EXPECT_EQ(names().back(), "ftp:upload-failed");
  EXPECT_EQ(transfers_->pending().receiving, 0u);
  // An abandoned store says nothing and leaves the count.
  auto gone = fs_->begin_store({"gone.jpg"}, 0);
  auto before = events_.size();
  { auto drop = std::move(*gone); }
  EXPECT_EQ(events_.size(), before);
  EXPECT_EQ(transfers_->pending().receiving, 0u);
}

TEST_F(FtpTracked, AStoreAfterTheQueueEndedLeavesTheCountAlone) {
  rx_.reset();  // the run's queue is gone
  store({"late.jpg"}, tiny_jpeg());
  EXPECT_EQ(transfers_->pending().ingesting, 0u);
  // Noted: the next opening or start takes it in.
  auto notes = read_received_notes(root_);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(read_bytes(received_photo(root_, notes[0])), tiny_jpeg());
  EXPECT_EQ(notes[0].path, root_ / "late.jpg");
  EXPECT_EQ(notes[0].session_id, "s1");
}

TEST_F(FtpTracked, APhotoThatCannotBeNotedIsNotAnsweredAsReceived) {
  write_bytes(root_ / std::string(kReceivedNotesFolder), "in the way");
  auto up = fs_->begin_store({"IMG_9.JPG"}, 0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->write("xyz", 3));
  auto finished = up->finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().starts_with("photo non enregistrée : ")) << finished.error();
  EXPECT_EQ(names().back(), "ftp:upload-failed");
  auto p = transfers_->pending();
  EXPECT_EQ(p.receiving + p.ingesting, 0u);
}

TEST_F(FtpTracked, TheFoldersNamingAPhotoAreFlushedUpToTheUploadFolder) {
  // A camera's subfolders, and the upload folder named with a final slash:
  // each folder from the photo's up to the upload folder, never above it.
  const fs::path deep = root_ / "DCIM" / "100CANON" / "IMG_0001.JPG";
  fs::create_directories(deep.parent_path());
  write_bytes(deep, "photo");
  EXPECT_TRUE(flush_folders(root_, deep));
  EXPECT_TRUE(flush_folders(root_ / "", deep));
  EXPECT_TRUE(flush_folders(root_, root_ / "IMG_0002.JPG"));
  const ReceivedNote note{deep, "p1", "s1", "2026-12-01T10:00:00.000Z"};
  ASSERT_TRUE(write_received_note(root_, note));
  EXPECT_TRUE(flush_received_note(root_, note));
  // A folder gone in between is an error, not a photo answered as received.
  auto gone = flush_folders(root_, root_ / "parti" / "IMG_0003.JPG");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("Écriture impossible de ")) << gone.error();
}

TEST_F(FtpTracked, NotesNameTheirPhotoByteForByte) {
  const fs::path odd = root_ / "DCIM" / std::string("caf\xe9.jpg");
  ASSERT_TRUE(write_received_note(root_, ReceivedNote{odd, "p1", "s1", "2026-12-01T10:00:02.000Z"}));
  ASSERT_TRUE(write_received_note(root_, ReceivedNote{root_ / "a.jpg", "p2", "s2", "2026-12-01T10:00:01.000Z"}));
  write_bytes(root_ / std::string(kReceivedNotesFolder) / "junk.json", "{not json");
  auto notes = read_received_notes(root_);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].path, root_ / "a.jpg");  // oldest first
  EXPECT_EQ(notes[1].path, odd);
  EXPECT_TRUE(has_received_note(root_, odd));
  drop_received_note(root_, notes[1]);
  EXPECT_FALSE(has_received_note(root_, odd));
  EXPECT_EQ(read_received_notes(root_).size(), 1u);
}

TEST_F(FtpTracked, TheRunTargetIsReadAtEachEnqueue) {
  auto target = std::make_shared<RunTarget>("s1", "p1");
  auto [tx, rx] = IngestChannel::make();
  TrackedFs fs(ConfinedFs(root_), root_, transfers_, tx, target, {});
  write_bytes(root_ / "one.jpg", tiny_jpeg());
  write_bytes(root_ / "two.jpg", tiny_jpeg());
  ASSERT_TRUE(fs.enqueue(root_ / "one.jpg"));
  target->set({"s2", "p2"});
  ASSERT_TRUE(fs.enqueue(root_ / "two.jpg"));
  EXPECT_EQ(rx.recv()->note.session_id, "s1");
  auto second = rx.recv();
  EXPECT_EQ(second->note.session_id, "s2");
  EXPECT_EQ(second->note.patient_id, "p2");
}

TEST(FtpIngestChannelTest, ClosesOnceEverySenderIsGoneAndDeliversWhatItHolds) {
  auto [tx, rx] = IngestChannel::make();
  {
    auto copy = tx;
    for (const char* n : {"a", "b", "c"}) EXPECT_TRUE(copy.send({ReceivedNote{n, "p", "s", {}}, {}, false}));
    auto gone = std::move(tx);
  }
  std::vector<std::string> got;
  while (auto item = rx.recv()) got.push_back(item->note.path.string());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// ---- confinement ---------------------------------------------------------------

class FtpConfined : public ::testing::Test {
 protected:
  FtpConfined() : root_(dir_ / "upload"), outside_(dir_ / "outside"), fs_(root_) {
    fs::create_directories(root_ / "DCIM");
    fs::create_directories(outside_);
    write_bytes(outside_ / "secret.jpg", "SECRET");
    write_bytes(root_ / "DCIM" / "in.jpg", "IN");
    fs::create_directory_symlink(outside_, root_ / "linkdir");
    fs::create_symlink(outside_ / "secret.jpg", root_ / "link.jpg");
  }
  TempDir dir_;
  fs::path root_, outside_;
  ConfinedFs fs_;
};

TEST_F(FtpConfined, NoOperationReachesOutsideThroughALink) {
  // Through the folder link: nothing is read, written, listed or removed.
  EXPECT_FALSE(fs_.check_dir({"linkdir"}));
  EXPECT_FALSE(fs_.open_write({"linkdir", "new.jpg"}, 0, false));
  EXPECT_FALSE(fs_.open_read({"linkdir", "secret.jpg"}, 0));
  EXPECT_FALSE(fs_.list({"linkdir", "secret.jpg"}));
  EXPECT_FALSE(fs_.remove_file({"linkdir", "secret.jpg"}));
  EXPECT_FALSE(fs_.make_dir({"linkdir", "d"}));
  EXPECT_FALSE(fs_.rename({"DCIM", "in.jpg"}, {"linkdir", "moved.jpg"}));
  auto listing = fs_.list({"linkdir"});  // the link itself, not its target's content
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_TRUE((*listing)[0].is_link);
  // Through the file link: a store never writes through it, a read never follows it.
  for (std::uint64_t offset : {0u, 2u}) EXPECT_FALSE(fs_.open_write({"link.jpg"}, offset, false));
  EXPECT_FALSE(fs_.open_write({"link.jpg"}, 0, true));
  EXPECT_FALSE(fs_.open_read({"link.jpg"}, 0));
  EXPECT_FALSE(fs_.rename({"link.jpg"}, {"renamed.jpg"}));
  // Deleting the link removes the link only.
  EXPECT_TRUE(fs_.remove_file({"link.jpg"}));
  EXPECT_FALSE(fs::is_symlink(root_ / "link.jpg"));
  EXPECT_EQ(read_bytes(outside_ / "secret.jpg"), "SECRET");
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret.jpg");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
}

TEST_F(FtpConfined, StoresReadsAndResumes) {
  {
    auto f = fs_.open_write({"DCIM", "a.jpg"}, 0, false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("0123456789", 10));
  }
  {
    auto f = fs_.open_write({"DCIM", "a.jpg"}, 4, false);  // what lies past the offset is cut
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("AB", 2));
  }
  EXPECT_EQ(read_bytes(root_ / "DCIM" / "a.jpg"), "0123AB");
  EXPECT_FALSE(fs_.open_write({"DCIM", "a.jpg"}, 100, false));  // beyond the end
  EXPECT_FALSE(fs_.open_write({"DCIM", "none.jpg"}, 3, false));
  auto r = fs_.open_read({"DCIM", "a.jpg"}, 2);
  ASSERT_TRUE(r);
  char buf[16];
  EXPECT_EQ(*r->read_some(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "23AB");
  EXPECT_TRUE(fs_.make_dir({"new"}));
  EXPECT_TRUE(fs_.check_dir({"new"}));
  EXPECT_TRUE(fs_.remove_dir({"new"}));
  EXPECT_FALSE(fs_.remove_file({"DCIM"}));
  ::mkfifo((root_ / "fifo.jpg").c_str(), 0644);  // a special file is never opened
  EXPECT_FALSE(fs_.open_write({"fifo.jpg"}, 0, false));
  EXPECT_FALSE(fs_.open_read({"fifo.jpg"}, 0));
}

}  // namespace
}  // namespace ostrel::capture::testing
