// The outbox store and delivery without network: batch folders and their
// "batch.json", the reload at start-up (a batch still pending after a
// restart), expiry, file descriptions, announcements, and the delivery
// logic (prepare, enqueue, acknowledgements, cancel, picked files).
#include <gtest/gtest.h>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/json.h"
#include "lib/app.h"
#include "mobile/mobile_test_support.h"
#include "export/queue.h"
#include "mobile/outbox_delivery.h"
#include "mobile/outbox_store.h"
#include "mobile/remote_registry.h"

namespace ostrel::remote_viewer {
namespace {

namespace fs = std::filesystem;
using catalog::testing::read_bytes;
using catalog::testing::TempDir;
using catalog::testing::write_bytes;

// Two ids in the one form prepare_dir accepts, 36 characters with hyphens. They differ in the last
// digit only, so a test can hold two batches side by side.
constexpr const char* kB1 = "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0001";
constexpr const char* kB2 = "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0002";

// The size of 1 and the digest of 64 "a" match no real file. Tests can still save and load such a
// batch, because Outbox::load keeps it without comparing these values with the bytes on disk. The
// reason stays unset unless a test fills it in.
OutboxFile file(std::string id, std::string name, FileState state) {
  OutboxFile f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.size = 1;
  f.sha256 = std::string(64, 'a');
  f.mime = "image/jpeg";
  f.state = state;
  return f;
}

TEST(OutboxStore, PrepareAndRemove) {
  TempDir dir;
  Outbox box(dir / "remote-outbox");
  // Each id breaks another rule: the right length but not hexadecimal, 32 digits without hyphens,
  // braces around a valid id, and a path that would leave the outbox folder. Checking the length
  // alone would let the first one through.
  for (const char* bad : {"not-a-uuid-but-exactly-36-characters", "0b7b6c0e5a7f4e0c9d555f3c2a1e0001",
                          "{0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0001}", "../escape"}) {
    auto r = box.prepare_dir(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Identifiant de lot invalide");
  }
  // The id is checked before anything is created, so refused ids leave not even the root folder
  // behind.
  EXPECT_FALSE(fs::exists(dir / "remote-outbox"));
  auto first = box.prepare_dir("0B7B6C0E-5A7F-4E0C-9D55-5F3C2A1E0001");  // either case
  ASSERT_TRUE(first) << first.error();
  write_bytes(*first / "a.jpg", "x");
  // Preparing the same id twice must not hand out or empty the existing folder, since it may
  // already hold the files of a batch. The byte written in between has to survive.
  auto again = box.prepare_dir("0B7B6C0E-5A7F-4E0C-9D55-5F3C2A1E0001");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Lot déjà existant");
  EXPECT_EQ(read_bytes(*first / "a.jpg"), "x");

  // A valid id not in the map still loses its folder; an invalid one touches nothing.
  EXPECT_FALSE(box.remove("0B7B6C0E-5A7F-4E0C-9D55-5F3C2A1E0001"));
  EXPECT_FALSE(fs::exists(*first));
  fs::create_directories(dir / "remote-outbox" / "keep");
  box.remove("keep");
  EXPECT_TRUE(fs::exists(dir / "remote-outbox" / "keep"));
}

TEST(OutboxStore, BatchJsonFormatAndStrictReading) {
  OutboxBatch b{kB1, "dev", "2026-01-01T00:00:00.000000Z", {file("1", "a.jpg", FileState::Failed)}};
  b.files[0].reason = "plein";
  const std::string text = batch_to_json(b);
  // The whole text is compared, so the key order, the two-space indent and the absence of a final
  // newline are all part of the format.
  EXPECT_EQ(text,
            "{\n  \"batchId\": \"" + std::string(kB1) +
                "\",\n  \"deviceId\": \"dev\",\n  \"createdAt\": \"2026-01-01T00:00:00.000000Z\",\n  \"files\": [\n"
                "    {\n      \"id\": \"1\",\n      \"name\": \"a.jpg\",\n      \"size\": 1,\n      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n      \"mime\": \"image/jpeg\",\n      \"state\": \"failed\",\n      \"reason\": \"plein\"\n    }\n  ]\n}");
  // Reading gives back an equal batch, including the failed state and its reason, so nothing is
  // lost between a save and a reload.
  EXPECT_EQ(*batch_from_json(text), b);
  EXPECT_EQ(batch_to_json(OutboxBatch{kB1, "d", "t", {}}).find("\"files\": []") != std::string::npos, true);

  // Missing state and reason read as pending and null.
  auto lax = batch_from_json(R"({"batchId":"b","deviceId":"d","createdAt":"c","other":1,
      "files":[{"id":"1","name":"n","size":3,"sha256":"s","mime":"image/png"}]})");
  ASSERT_TRUE(lax) << lax.error();
  EXPECT_EQ(lax->files[0].state, FileState::Pending);
  EXPECT_FALSE(lax->files[0].reason);
  // In order: an unknown state, a negative size, a repeated key, no "files" list, and text after
  // the closing brace. Each makes the whole batch unreadable instead of being repaired, while an
  // unknown key such as "other" above is simply passed over.
  for (const char* bad : {
           R"({"batchId":"b","deviceId":"d","createdAt":"c","files":[{"id":"1","name":"n","size":3,"sha256":"s","mime":"m","state":"lost"}]})",
           R"({"batchId":"b","deviceId":"d","createdAt":"c","files":[{"id":"1","name":"n","size":-3,"sha256":"s","mime":"m"}]})",
           R"({"batchId":"b","batchId":"b","deviceId":"d","createdAt":"c","files":[]})",
           R"({"batchId":"b","deviceId":"d","createdAt":"c"})",
           R"({"batchId":"b","deviceId":"d","createdAt":"c","files":[]} x)"}) {
    EXPECT_FALSE(batch_from_json(bad)) << bad;
  }
}

TEST(OutboxStore, LoadKeepsPendingBatchesAndDropsTheRest) {
  TempDir dir;
  const fs::path root = dir / "remote-outbox";
  // The current time is handed to load, which keeps the ages fixed: kB1, created at 10:00 the same
  // day, is 2 hours old at noon, and kB2, created at 11:00 the day before, is past the one-day
  // limit.
  auto now = *parse_rfc3339("2026-03-02T12:00:00Z");
  {
    // This outbox ends with the block, so the load further down can know the batches only from
    // their folders.
    Outbox box(root);
    ASSERT_TRUE(box.prepare_dir(kB1));
    write_bytes(root / kB1 / "a.jpg", "photo");
    box.save(OutboxBatch{kB1, "dev", "2026-03-02T10:00:00.000000Z", {file("1", "a.jpg", FileState::Pending)}});
    // 25 hours old.
    ASSERT_TRUE(box.prepare_dir(kB2));
    box.save(OutboxBatch{kB2, "dev", "2026-03-01T11:00:00.000000Z", {file("1", "a.jpg", FileState::Pending)}});
  }
  // A folder whose name differs from its batch id, one without "batch.json",
  // one with an unknown state, and a plain file.
  fs::create_directories(root / "renamed");
  // The description inside carries kB1, the id of the batch that must be kept. Accepting it would
  // let two folders claim the same entry.
  write_bytes(root / "renamed" / "batch.json", batch_to_json(OutboxBatch{kB1, "dev", "2026-03-02T10:00:00Z", {}}));
  fs::create_directories(root / "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0003");
  fs::create_directories(root / "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0004");
  write_bytes(root / "0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0004" / "batch.json",
              R"({"batchId":"0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0004","deviceId":"d","createdAt":"2026-03-02T10:00:00Z",)"
              R"("files":[{"id":"1","name":"n","size":3,"sha256":"s","mime":"m","state":"lost"}]})");
  write_bytes(root / "notes.txt", "laissé");

  // The capture has to exist before load runs, because the count of batches read again is logged
  // during that call.
  catalog::testing::LogCapture logs;
  Outbox box = Outbox::load(root, now);
  ASSERT_EQ(box.batches().size(), 1u);
  EXPECT_TRUE(box.batches().contains(kB1));
  EXPECT_EQ(read_bytes(root / kB1 / "a.jpg"), "photo");
  EXPECT_TRUE(logs.contains("[Outbox] 1 lot(s) en attente de livraison relus"));
  std::set<std::string> left;
  // What remains on disk matters as much as the map: load deletes every folder here that it does
  // not keep, but leaves a plain file alone.
  for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{kB1, "notes.txt"}));
}

TEST(OutboxStore, SaveWritesThroughATemporaryFile) {
  TempDir dir;
  Outbox box(dir / "remote-outbox");
  ASSERT_TRUE(box.prepare_dir(kB1));
  OutboxBatch b{kB1, "dev", "2026-03-02T10:00:00.000000Z", {file("1", "a.jpg", FileState::Pending)}};
  box.save(b);
  const std::string before = read_bytes(dir / "remote-outbox" / kB1 / "batch.json");
  // The hook throws just before the temporary file would take the place of "batch.json", which
  // stands in for a crash at the last moment of a save.
  testing_hooks::before_atomic_rename = [](const fs::path&) { throw std::runtime_error("coupure"); };
  b.files[0].state = FileState::Saved;
  EXPECT_THROW(box.save(b), std::runtime_error);
  // The hook is global. Left in place, it would also make later atomic writes throw, in this test
  // and in those after it.
  testing_hooks::before_atomic_rename = nullptr;
  // A crash in the middle of a save leaves the previous, readable description.
  EXPECT_EQ(read_bytes(dir / "remote-outbox" / kB1 / "batch.json"), before);
  EXPECT_EQ(Outbox::load(dir / "remote-outbox", *parse_rfc3339("2026-03-02T11:00:00Z")).batches().size(), 1u);
  // A folder that is gone is not made again by a save.
  box.remove(kB1);
  box.save(b);
  EXPECT_FALSE(fs::exists(dir / "remote-outbox" / kB1));
}

TEST(OutboxStore, LookupsOrderAndExpiry) {
  TempDir dir;
  Outbox box(dir / "remote-outbox");
  // The map is filled directly and no folder is made, so the lookups below work from memory:
  // file_path answers where a file belongs without needing it to exist. The later batch goes in
  // first, yet for_device has to answer the oldest first.
  box.batches()[kB2] = OutboxBatch{kB2, "dev", "2026-03-02T00:00:00.000000Z",
                                   {file("1", "a.jpg", FileState::Saved), file("2", "b.jpg", FileState::Failed)}};
  box.batches()[kB1] = OutboxBatch{kB1, "dev", "2026-03-01T00:00:00.000000Z", {file("1", "c.jpg", FileState::Pending)}};
  auto mine = box.for_device("dev");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].batch_id, kB1);
  EXPECT_TRUE(box.for_device("other").empty());
  EXPECT_FALSE(box.file_path("other", kB2, "2"));
  EXPECT_FALSE(box.file_path("dev", kB2, "1"));  // saved
  auto failed = box.file_path("dev", kB2, "2");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->first, dir / "remote-outbox" / kB2 / "b.jpg");
  // The last argument is a file id, not a name. A path given there matches no file of the batch,
  // so it never becomes part of an answer.
  EXPECT_FALSE(box.file_path("dev", kB2, "../b.jpg"));

  // The announcement lists only what is not saved.
  EXPECT_EQ(to_json_text(box.batches()[kB2].announcement("poste")),
            std::string(R"({"payload":{"batchId":")") + kB2 +
                R"(","createdAt":"2026-03-02T00:00:00.000000Z","files":[{"id":"2","mime":"image/jpeg","name":"b.jpg","sha256":")" +
                std::string(64, 'a') + R"(","size":1}],"from":"poste"},"type":"outbox"})");

  // 86,400.5 s stays, 86,401 s goes, an unreadable time goes at once.
  auto now = *parse_rfc3339("2026-03-02T00:00:00.5Z");
  box.batches()[kB1].created_at = "2026-03-01T00:00:00Z";
  EXPECT_TRUE(box.purge_expired(now).empty());
  // Half a second more takes kB1 from 86,400.5 s to 86,401 s. The part of a second is not enough
  // to expire a batch; the next whole second is. kB2, created at midnight, is then 1 second old
  // and stays.
  now += std::chrono::milliseconds(500);
  auto gone = box.purge_expired(now);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].batch_id, kB1);
  box.batches()[kB2].created_at = "hier";
  EXPECT_EQ(box.purge_expired(now).size(), 1u);
  EXPECT_TRUE(box.batches().empty());
}

TEST(OutboxStore, DescribeFiles) {
  TempDir dir;
  write_bytes(dir / "A.PNG", "png");
  write_bytes(dir / "b.HEIF", "heif");
  write_bytes(dir / "c.jpeg", "jpeg");
  write_bytes(dir / "d.tif", "tif");
  write_bytes(dir / "noext", "");
  fs::create_directories(dir / "folder.jpg");
  // Seven paths go in and five descriptions come out: the missing file and the folder named like a
  // photo are skipped without an error. Ids are numbered after skipping, so "b.HEIF", fourth in
  // the list, gets id 2.
  std::vector<fs::path> paths{dir / "A.PNG", dir / "missing.jpg", dir / "folder.jpg", dir / "b.HEIF",
                              dir / "c.jpeg", dir / "d.tif", dir / "noext"};
  auto files = describe_files(paths);
  ASSERT_EQ(files.size(), 5u);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.id + ":" + f.name + ":" + f.mime);
  // The type comes from the extension in either case, and an unknown or absent one falls back to
  // image/jpeg. Describing does not filter: "d.tif" is kept here, and it is remote_send_files that
  // leaves such files out.
  EXPECT_EQ(got, (std::vector<std::string>{"1:A.PNG:image/png", "2:b.HEIF:image/heic", "3:c.jpeg:image/jpeg",
                                           "4:d.tif:image/jpeg", "5:noext:image/jpeg"}));
  EXPECT_EQ(files[0].size, 3u);
  EXPECT_EQ(files[0].sha256, sha256_hex(std::string_view("png")));
  EXPECT_EQ(files[4].size, 0u);
  EXPECT_EQ(files[4].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mime_for_name("x.webp"), "image/webp");
}

// ---- delivery ------------------------------------------------------------------------------

class Delivery : public testing::ViewerFixture {
 protected:
  // Two devices are registered: "dev" can receive photos through its "inbox" feature, while "old"
  // lacks it and serves for refusals and as a wrong sender. push_back copies the entry, so
  // changing d afterwards leaves the first one as it was.
  Delivery() {
    inner_ = make();
    RemoteDevice d = testing::device("dev", "tok", "active", "2026-01-01T00:00:00Z");
    d.device_name = "iPad";
    d.features = {"inbox"};
    inner_->devices.push_back(d);
    d.id = "old";
    d.token = "tok-old";
    d.features = {};
    inner_->devices.push_back(d);
  }
  // rel may contain folders, which lets a test make two files of the same name.
  fs::path src(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir_ / "src" / rel).parent_path());
    write_bytes(dir_ / "src" / rel, bytes);
    return dir_ / "src" / rel;
  }
  // Answers the latest event, or a null value when there is none. Events pile up until
  // events_.clear(), so clear them first when the event of one particular step is wanted.
  nlohmann::ordered_json last_outbox() {
    auto all = events_.named("remote:outbox");
    return all.empty() ? nlohmann::ordered_json() : all.back();
  }
  void ack(const std::string& type, const std::string& batch, const std::string& file,
           std::optional<std::string> reason = std::nullopt, const std::string& token = "tok") {
    Json m{{"type", type}, {"payload", Json{{"batchId", batch}, {"fileId", file}}}};
    if (reason) m["payload"]["reason"] = *reason;
    // outbox_ack is called with the state's lock already held, whereas outbox_prepare,
    // remote_send_files and remote_outbox_cancel are called without it.
    std::unique_lock lk(inner_->lock);
    inner_->outbox_ack(token, m);
  }
  std::shared_ptr<RemoteInner> inner_;
};

TEST_F(Delivery, PrepareRefusals) {
  EXPECT_EQ(outbox_prepare(*inner_, "nobody", kB1).error(), "Appareil inconnu : associez-le à nouveau");
  EXPECT_EQ(outbox_prepare(*inner_, "old", kB1).error(),
            "L'appli Ostrel de cet appareil doit être mise à jour pour recevoir des photos");
  EXPECT_EQ(outbox_prepare(*inner_, "dev", "abc").error(), "Identifiant de lot invalide");
  // The two refusals above were for this same id, so a refused device must not leave a folder
  // behind: it would make this call fail as already existing.
  ASSERT_TRUE(outbox_prepare(*inner_, "dev", kB1));
  EXPECT_EQ(outbox_prepare(*inner_, "dev", kB1).error(), "Lot déjà existant");
}

TEST_F(Delivery, PickedFilesOfOneNameAreBothDelivered) {
  auto a = src("jour1/photo.jpg", "first");
  auto b = src("jour2/photo.jpg", "second");
  auto c = src("c.PNG", "png");
  auto skip = src("d.heic", "heic");
  // Of five paths, three are delivered: the HEIC file and the folder are left out, and the call
  // still succeeds.
  ASSERT_TRUE(remote_send_files(*inner_, "dev", kB1, {a.string(), b.string(), c.string(), skip.string(),
                                                       (dir_ / "src" / "jour1").string()}));
  const auto& batch = inner_->outbox.batches().at(kB1);
  ASSERT_EQ(batch.files.size(), 3u);
  EXPECT_EQ(batch.files[0].name, "photo.jpg");
  // The name is also the file's path inside the batch folder, so names must be unique within a
  // batch. The second "photo.jpg" gets a number before its extension instead of overwriting the
  // first.
  EXPECT_EQ(batch.files[1].name, "photo (1).jpg");
  EXPECT_EQ(batch.files[2].mime, "image/png");
  EXPECT_EQ(read_bytes(inner_->outbox.root() / kB1 / "photo.jpg"), "first");
  EXPECT_EQ(read_bytes(inner_->outbox.root() / kB1 / "photo (1).jpg"), "second");
  EXPECT_EQ(batch.files[1].sha256, sha256_hex(std::string_view("second")));
  auto e = last_outbox();
  EXPECT_EQ(e["state"], "waiting");  // no inbox connection
  EXPECT_EQ(e["deviceName"], "iPad");
  EXPECT_EQ(e["total"], 3);
  // The stored batch survives a restart.
  auto again = new_state(&app_, app_.folders().app_data, app_.folders().cache);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->outbox.batches().at(kB1), batch);
}

TEST_F(Delivery, NothingToSendFailsTheBatch) {
  catalog::testing::LogCapture logs;
  // The call itself succeeds even though no file qualifies. The failure is told only by the event,
  // and the batch folder is removed again.
  ASSERT_TRUE(remote_send_files(*inner_, "dev", kB1, {src("a.heic", "x").string(), src("b.tif", "y").string()}));
  EXPECT_EQ(logs.count("ignoré : pas une image"), 2u);
  auto e = last_outbox();
  EXPECT_EQ(e["state"], "failed");
  EXPECT_EQ(e["reason"], "Aucune image n'a pu être rendue");
  EXPECT_EQ(e["saved"], 0);
  EXPECT_EQ(e["total"], 0);
  EXPECT_FALSE(fs::exists(inner_->outbox.root() / kB1));
  EXPECT_TRUE(inner_->outbox.batches().empty());
}

TEST_F(Delivery, AcknowledgementTable) {
  ASSERT_TRUE(remote_send_files(*inner_, "dev", kB1,
                                {src("1.jpg", "one").string(), src("2.jpg", "two").string(), src("3.jpg", "three").string()}));
  const fs::path folder = inner_->outbox.root() / kB1;
  struct Step {
    std::string type, file;
    std::optional<std::string> reason;
    std::string state;
    int saved, failed;
  };
  // With three files, the batch stays "sending" while answers are missing: 1 + 0, then 1 + 1. The
  // third answer makes 2 + 1 = 3, and as one of them is a failure the batch ends as "partial".
  const std::vector<Step> steps{{"outbox:saved", "1", std::nullopt, "sending", 1, 0},
                                {"outbox:failed", "2", "plein", "sending", 1, 1},
                                {"outbox:saved", "3", std::nullopt, "partial", 2, 1}};
  for (const auto& s : steps) {
    events_.clear();
    ack(s.type, kB1, s.file, s.reason);
    auto e = last_outbox();
    EXPECT_EQ(e["state"], s.state) << s.file;
    EXPECT_EQ(e["saved"], s.saved);
    EXPECT_EQ(e["failed"], s.failed);
    EXPECT_EQ(e["total"], 3);
    // The event's reason stays null even for the step that fails with "plein". That text is kept
    // with the file and written to "batch.json", as checked below.
    EXPECT_TRUE(e["reason"].is_null());
  }
  // A saved file's copy is deleted at once, while the failed one keeps its copy so that it can be
  // offered again.
  EXPECT_FALSE(fs::exists(folder / "1.jpg"));
  EXPECT_TRUE(fs::exists(folder / "2.jpg"));
  EXPECT_FALSE(fs::exists(folder / "3.jpg"));
  auto stored = batch_from_json(read_bytes(folder / "batch.json"));
  EXPECT_EQ(stored->files[1].state, FileState::Failed);
  EXPECT_EQ(stored->files[1].reason, "plein");
  // The next announcement lists file 2 only.
  auto ann = inner_->outbox.batches().at(kB1).announcement("");
  ASSERT_EQ(ann["payload"]["files"].size(), 1u);
  EXPECT_EQ(ann["payload"]["files"][0]["id"], "2");

  // Ignored: another device's token, unknown batch, unknown file, no fileId.
  events_.clear();
  ack("outbox:saved", kB1, "2", std::nullopt, "tok-old");
  ack("outbox:saved", kB2, "2");
  ack("outbox:saved", kB1, "9");
  {
    std::unique_lock lk(inner_->lock);
    inner_->outbox_ack("tok", Json{{"type", "outbox:saved"}, {"payload", Json{{"batchId", kB1}}}});
    // File ids are strings: the number 2 is not taken for "2".
    inner_->outbox_ack("tok", Json{{"type", "outbox:saved"}, {"payload", Json{{"batchId", kB1}, {"fileId", 2}}}});
  }
  EXPECT_EQ(events_.count("remote:outbox"), 0u);

  // A failure on a saved file leaves it saved; the event comes again.
  ack("outbox:failed", kB1, "1", "tard");
  EXPECT_EQ(last_outbox()["saved"], 2);
  EXPECT_EQ(last_outbox()["state"], "partial");
  EXPECT_EQ(last_outbox()["reason"], "tard");
  // The last save finishes the batch and removes its folder.
  ack("outbox:saved", kB1, "2");
  // A failed file can still become saved, which brings the count to 3 of 3. The reverse does not
  // happen, as the step before shows.
  EXPECT_EQ(last_outbox()["state"], "done");
  EXPECT_EQ(last_outbox()["saved"], 3);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(inner_->outbox.batches().empty());
}

TEST_F(Delivery, CancelAndExpiry) {
  ASSERT_TRUE(remote_send_files(*inner_, "dev", kB1, {src("1.jpg", "one").string()}));
  events_.clear();
  remote_outbox_cancel(*inner_, kB2);  // unknown: nothing
  EXPECT_EQ(events_.count("remote:outbox"), 0u);
  remote_outbox_cancel(*inner_, kB1);
  EXPECT_EQ(last_outbox()["state"], "cancelled");
  // The folder must be gone for the same id to be sent again just below, since preparing an
  // existing folder is refused.
  EXPECT_FALSE(fs::exists(inner_->outbox.root() / kB1));

  // A batch 86,401 s old is dropped at the next prepare ("expired").
  ASSERT_TRUE(remote_send_files(*inner_, "dev", kB1, {src("1.jpg", "one").string()}));
  {
    std::unique_lock lk(inner_->lock);
    // Only the creation time in memory is moved back, under the lock, to one second past the limit
    // of 86,400 s.
    inner_->outbox.batches().at(kB1).created_at = outbox_time_text(now_utc() - std::chrono::seconds(86'401));
  }
  events_.clear();
  // Preparing kB2 is what triggers the clean-up, and the event that follows is about the old
  // batch, not the one being prepared.
  ASSERT_TRUE(outbox_prepare(*inner_, "dev", kB2));
  EXPECT_EQ(last_outbox()["state"], "expired");
  EXPECT_EQ(last_outbox()["batchId"], kB1);
  EXPECT_FALSE(fs::exists(inner_->outbox.root() / kB1));
}

TEST_F(Delivery, TheExportQueueDeliversThroughTheOutbox) {
  // Until the viewer installs its outbox, the export queue answers that
  // delivery is not supported; then its batches go to the device.
  exporting::install_device_outbox(nullptr);
  EXPECT_EQ(exporting::device_outbox()->prepare("dev", kB1).error(), exporting::kDeliveryUnsupported);
  install_export_outbox(inner_);
  auto outbox = exporting::device_outbox();
  EXPECT_EQ(outbox->prepare("old", kB1).error(),
            "L'appli Ostrel de cet appareil doit être mise à jour pour recevoir des photos");
  auto folder = outbox->prepare("dev", kB1);
  ASSERT_TRUE(folder) << folder.error();
  write_bytes(*folder / "export_1.jpg", "rendu");
  // The path handed over already lies in the folder that prepare answered, where the export wrote
  // its result.
  outbox->enqueue("dev", kB1, {(*folder / "export_1.jpg").string()});
  EXPECT_EQ(inner_->outbox.batches().at(kB1).files.at(0).sha256, sha256_hex(std::string_view("rendu")));
  EXPECT_EQ(last_outbox()["state"], "waiting");
  // No job completed: the batch fails and its folder goes.
  ASSERT_TRUE(outbox->prepare("dev", kB2));
  outbox->enqueue("dev", kB2, {});
  EXPECT_EQ(last_outbox()["state"], "failed");
  EXPECT_FALSE(fs::exists(inner_->outbox.root() / kB2));
  // The installed outbox is shared by the whole process, so it is taken out again before this
  // fixture's state goes away.
  exporting::install_device_outbox(nullptr);
}

}  // namespace
}  // namespace ostrel::remote_viewer
