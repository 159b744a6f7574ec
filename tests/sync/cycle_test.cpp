// Whole synchronisation runs against the office-server double: two catalogs
// with two machine identifiers take turns (rows, edits, originals with
// their derivatives made on the receiving side, a purge, an erasure, a cut
// transfer resumed), the push batches and refusals, the paged pull, a
// server refusing writes, and the loops that would never end.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "catalog/app_test_support.h"
#include "core/base64.h"
#include "core/hash.h"
#include "history/edit_journal.h"
#include "receiver/https_client.h"
#include "receiver/receiver_test_support.h"
#include "receiver/route.h"
#include "sync/cycle.h"
#include "sync/cycle_fixture.h"
#include "sync/transfer.h"

namespace ostrel::sync::testing {
namespace {

// One story in four acts, each needing the one before: A sends, B receives, B runs again with
// nothing to say, then A's deletion reaches B.
TEST_F(SyncCycle, TwoWorkstationsTakeTurns) {
  const auto hashes = shoot(2);
  {
    // An edit made in A, journaled as the edit commands do.
    auto& db = a_->ws.db();
    ASSERT_TRUE(edit_journal::record_event(db, "PH0", "edit", std::string("adjustment"), std::string("exposure"),
                                           std::string("0.5")));
  }
  auto ra = a_->sync_ok();
  // A lower bound, so rows that a catalog may send besides these five do not break the test.
  EXPECT_GE(ra.pushed, 5u);  // patient, session, two photos, one edit event
  EXPECT_EQ(ra.media_uploaded, 2u);
  EXPECT_EQ(ra.via, "lan");
  EXPECT_FALSE(ra.error) << *ra.error;

  auto rb = b_->sync_ok();
  EXPECT_GE(rb.pulled, 5u);
  EXPECT_EQ(rb.media_downloaded, 2u);
  EXPECT_EQ(rb.media_pending, 0u);
  EXPECT_EQ(b_->text("SELECT nom FROM patients WHERE id = 'PAT1'"), "Durand");
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM sessions WHERE id = 'SES1'"), 1);
  // For i = 1 the original IMG_0001.JPG is 641 pixels wide; its derivatives are IMG_0001.jpg, with
  // a lower-case extension, in the sibling folders proxy and thumbs.
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::string id = fmt::format("PH{}", i);
    const std::string raw = b_->text(fmt::format("SELECT raw_path FROM photos WHERE id = '{}'", id));
    EXPECT_EQ(raw, fmt::format("media/patients/PAT1/sessions/SES1/raw/IMG_{:04}.JPG", i));
    // Identical original; proxy and thumbnail made by B, named after the file.
    EXPECT_EQ(b3(b_->ws.root() / raw), hashes[i]);
    const std::string proxy = b_->text(fmt::format("SELECT proxy_path FROM photos WHERE id = '{}'", id));
    const std::string thumb = b_->text(fmt::format("SELECT thumb_path FROM photos WHERE id = '{}'", id));
    EXPECT_EQ(proxy, fmt::format("media/patients/PAT1/sessions/SES1/proxy/IMG_{:04}.jpg", i));
    EXPECT_EQ(thumb, fmt::format("media/patients/PAT1/sessions/SES1/thumbs/IMG_{:04}.jpg", i));
    EXPECT_TRUE(fs::is_regular_file(b_->ws.root() / proxy));
    EXPECT_EQ(sh("identify -format '%w' " + q(b_->ws.root() / thumb)), "320");
    // The width recorded is that of the proxy, equal to the original's here because 640 and 641
    // are under the 800 limit.
    EXPECT_EQ(b_->count(fmt::format("SELECT width FROM photos WHERE id = '{}'", id)), 640 + static_cast<int>(i));
  }
  // The edit made in A is B's history too.
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM photo_edit_events WHERE photo_id = 'PH0'"), 1);
  EXPECT_EQ(b_->text("SELECT parameter_path FROM photo_adjustments_history WHERE photo_id = 'PH0'"), "exposure");
  // Nothing B made travels back as a change: its second run pushes nothing.
  auto again = b_->sync_ok();
  // B has just written paths and sizes into its photo rows. Were these taken for changes, two
  // workstations would send them back and forth. On failure the message shows the last row the
  // server received.
  EXPECT_EQ(again.pushed, 0u) << server_rows()["rows"].back().dump();
  EXPECT_EQ(again.media_uploaded, 0u);

  // A purges a photo and erases the patient's other original on the server.
  exec(a_->ws.db(), "DELETE FROM photos WHERE id = 'PH1'");
  // The erasure is queued by hand here; it empties the server's copy, while the deletion travels
  // separately as a row.
  exec(a_->ws.db(), fmt::format("INSERT INTO pending_media_erasures (hash) VALUES ('{}')", hashes[1]));
  a_->sync_ok();
  // An empty queue means the server's answer settled the request; one that failed would still be
  // listed.
  EXPECT_EQ(a_->count("SELECT COUNT(*) FROM pending_media_erasures"), 0);
  auto held = client_->get(fmt::format("https://{}/media/{}/state", office_.address(), hashes[1]),
                           receiver::office_headers(a_->token));
  EXPECT_EQ(nlohmann::json::parse(held->body)["partialBytes"], 0);
  const fs::path b_original = b_->ws.root() / "media/patients/PAT1/sessions/SES1/raw/IMG_0001.JPG";
  // Asserted before B's run, otherwise the final check would also pass for a file that was never
  // there.
  ASSERT_TRUE(fs::exists(b_original));
  b_->sync_ok();
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM photos WHERE id = 'PH1'"), 0);
  // The deletion of PH1 must leave its neighbour from the same session in place.
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM photos WHERE id = 'PH0'"), 1);
  EXPECT_FALSE(fs::exists(b_original));
}

TEST_F(SyncCycle, CutTransferResumesAtItsOffset) {
  // One original of 10 MiB of noise, sent in three PUTs.
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  exec(a_->ws.db(), "INSERT INTO sessions (id, patient_id, captured_at) VALUES ('SES1', 'PAT1', '2026-12-01 09:00:00')");
  const fs::path raw = a_->ws.media() / "patients/PAT1/sessions/SES1/raw";
  fs::create_directories(raw);
  // 10485760 bytes are 10 times 1048576. The content is not an image, which the end of the test
  // relies on.
  sh("head -c 10485760 /dev/urandom > " + q(raw / "scan.bin"));
  const std::string h = b3(raw / "scan.bin");
  exec(a_->ws.db(), fmt::format("INSERT INTO photos (id, session_id, original_filename, raw_content_hash, raw_path) "
                                "VALUES ('PH0', 'SES1', 'scan.bin', '{}', 'media/patients/PAT1/sessions/SES1/raw/scan.bin')",
                                h));
  // Clearing the log first leaves only this run's requests to be read back.
  office_.control("/log/clear");
  EXPECT_EQ(a_->sync_ok().media_uploaded, 1u);
  std::vector<std::string> puts;
  for (const auto& r : office_.requests())
    if (r["method"] == "PUT") puts.push_back(r["path"].get<std::string>());
  // Each PUT carries up to 4194304 bytes and says where it starts: 0, 4194304, then 8388608, which
  // leaves 2097152 bytes for the last one.
  EXPECT_EQ(puts, (std::vector<std::string>{fmt::format("/media/{}?offset=0&total=10485760", h),
                                            fmt::format("/media/{}?offset=4194304&total=10485760", h),
                                            fmt::format("/media/{}?offset=8388608&total=10485760", h)}));

  // B's reception is cut after 3 MB: the staging file keeps them.
  media_switches({{"cut_after", 3000000}});
  // A cut transfer does not fail the run: the photo is counted as pending and its row stays for a
  // later attempt.
  auto cut = b_->sync_ok();
  EXPECT_EQ(cut.media_downloaded, 0u);
  EXPECT_EQ(cut.media_pending, 1u);
  // The staging file is named after the content hash, so the next run can find it again from the
  // row alone.
  const fs::path staged = b_->env.staging / (h + ".download");
  ASSERT_TRUE(fs::exists(staged));
  EXPECT_EQ(fs::file_size(staged), 3000000u);
  // The back-off's wait has passed.
  media_backoff().note_success(Direction::Download, h);
  office_.control("/log/clear");
  auto resumed = b_->sync_ok();
  EXPECT_EQ(resumed.media_downloaded, 1u);
  std::vector<std::string> ranges;
  // A request without a Range header is noted as an empty string, so a restart from zero would
  // show up in the comparison.
  for (const auto& r : office_.requests())
    if (r["method"] == "GET" && r["path"] == "/media/" + h)
      ranges.push_back(r["headers"].contains("Range") ? r["headers"]["Range"].get<std::string>() : "");
  // Offsets count from 0: with 3000000 bytes held, the next one wanted is number 3000000. A single
  // entry also shows that one request finished the job.
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=3000000-"});
  // Hashing the whole file proves that the kept part and the resumed part join without a gap or an
  // overlap.
  EXPECT_EQ(b3(b_->ws.root() / "media/patients/PAT1/sessions/SES1/raw/scan.bin"), h);
  EXPECT_FALSE(fs::exists(staged));
  // Not an image: no proxy, the original is recorded all the same.
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM photos WHERE proxy_path IS NULL AND raw_path IS NOT NULL"), 1);
}

TEST_F(SyncCycle, BatchesOfFiveHundredAndPagedPull) {
  {
    auto& db = a_->ws.db();
    // One transaction for all the inserts spares a commit per row.
    exec(db, "BEGIN");
    for (int i = 0; i < 1234; ++i)
      exec(db, fmt::format("INSERT INTO patients (id, nom, prenom) VALUES ('P{:04}', 'Nom{}', 'Prénom')", i, i));
    exec(db, "COMMIT");
  }
  auto ra = a_->sync_ok();
  EXPECT_EQ(ra.pushed, 1234u);
  // The double lists the size of each push it received: 1234 rows make two full batches of 500 and
  // one of 234.
  EXPECT_EQ(server_rows()["pushes"], nlohmann::json::array({500, 500, 234}));
  sync_switches({{"page_size", 100}});
  office_.control("/log/clear");
  auto rb = b_->sync_ok();
  EXPECT_EQ(rb.pulled, 1234u);
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM patients"), 1234);
  // Pages of 100 make twelve full ones and a last of 34, so 13 requests: the short page ends the
  // pull without an extra empty one.
  EXPECT_EQ(pulls(), 13u);
  // The cursor is the server's sequence number and not a count of rows: it ends at 42 + 1234 =
  // 1276.
  EXPECT_EQ(b_->count("SELECT pull_cursor FROM receiver_sync_state"), 42 + 1234);
}

TEST_F(SyncCycle, RowsFromAnotherWorkstationAndProbableDuplicates) {
  // The injected patient differs from this one by case, accents and a trailing space, but has the
  // same birth date: enough to be counted as a probable duplicate.
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('PA', 'Lefèvre', 'Zoé', '2001-02-03')");
  // The row comes from POSTE-C, neither A nor B, so it cannot pass for a change that A sent
  // itself.
  sync_switches({{"inject", {{{"table_name", "patients"},
                              {"record_id", "PX"},
                              {"row_updated_at", "2026-01-01 10:00:00"},
                              {"payload_json", R"({"id":"PX","nom":"LEFEVRE","prenom":"zoe ","date_naissance":"2001-02-03","updated_at":"2026-01-01 10:00:00"})"},
                              {"origin_device_id", "POSTE-C"}}}}});
  auto r = a_->sync_ok();
  EXPECT_GE(r.pulled, 1u);
  EXPECT_EQ(r.duplicates, 1u);
  // A probable duplicate is reported, not blocked: the row is applied under its own id.
  EXPECT_EQ(a_->text("SELECT nom FROM patients WHERE id = 'PX'"), "LEFEVRE");
}

TEST_F(SyncCycle, RefusedTableIsSetAsideAndCollectedAgain) {
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  exec(a_->ws.db(), "INSERT INTO clinical_cases (id, title) VALUES ('C1', 'Bilan')");
  // The double refuses any push holding this table, and gives a version number that the message
  // quotes.
  sync_switches({{"refuse_table", "clinical_cases"}, {"receiver_version", "0.6.1"}});
  auto r = a_->sync_ok();
  // The refused table is taken out and the patient is sent without it. The run succeeds, and the
  // refusal is told through the report's error.
  EXPECT_EQ(r.pushed, 1u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error,
            "Le serveur du cabinet (version 0.6.1) ne connaît pas encore : clinical_cases. Mettez-le à jour (version "
            "0.6.5 minimum) ; le reste se synchronise normalement.");
  // Moving the watermark on would step past the case that was held back, so it stays empty.
  EXPECT_EQ(a_->text("SELECT push_watermark FROM receiver_sync_state"), "");
  // The server is updated: the case leaves with the next run, alone.
  sync_switches({{"refuse_table", nullptr}});
  auto next = a_->sync_ok();
  // One row and not two: the patient was accepted last time and is not sent again, although the
  // watermark did not move.
  EXPECT_EQ(next.pushed, 1u);
  EXPECT_FALSE(next.error);
}

TEST_F(SyncCycle, ServerRefusingWritesIsStillPulledFrom) {
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  // The refusal covers writes only, so the injected row can still be pulled in the same run.
  sync_switches({{"refuse_writes", true},
                 {"inject", {{{"table_name", "patients"},
                              {"record_id", "PX"},
                              {"row_updated_at", "2026-01-01 10:00:00"},
                              {"payload_json", R"({"id":"PX","nom":"Roy","prenom":"Ana","updated_at":"2026-01-01 10:00:00"})"},
                              {"origin_device_id", "POSTE-C"}}}}});
  office_.control("/log/clear");
  auto r = a_->sync_ok();
  EXPECT_TRUE(r.disk_low);
  EXPECT_EQ(r.pushed, 0u);
  EXPECT_EQ(r.pulled, 1u);
  EXPECT_EQ(a_->text("SELECT nom FROM patients WHERE id = 'PX'"), "Roy");
  // No push is even attempted: the run learns of the refusal before sending rows, and A's patient
  // waits in its catalog.
  EXPECT_EQ(office_.count("POST", "/sync/push"), 0u);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error,
            "Le serveur du cabinet n'a plus assez d'espace disque. Vos données restent sur ce poste et repartiront une "
            "fois la place libérée.");
}

// Answers that would make a run loop for ever stop it with an error.
TEST_F(SyncCycle, EndlessLoopsStopTheRun) {
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  // refuse_always makes the double name clinical_cases even when the push holds only a patient.
  // Setting that table aside then changes nothing, and trying again would bring the same answer
  // each time.
  sync_switches({{"refuse_table", "clinical_cases"}, {"refuse_always", true}});
  auto refused = a_->sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Le serveur du cabinet refuse la table « clinical_cases », absente de l'envoi : table non réplicable : "
            "clinical_cases (HTTP 422)");
  // COALESCE covers a server state row that does not exist yet as well as one with an empty
  // watermark.
  EXPECT_EQ(a_->text("SELECT COALESCE((SELECT push_watermark FROM receiver_sync_state), '')"), "");

  sync_switches({{"refuse_table", nullptr},
                 {"refuse_always", false},
                 {"stuck_pull", true},
                 {"inject", {{{"table_name", "patients"},
                              {"record_id", "PX"},
                              {"row_updated_at", "2026-01-01 10:00:00"},
                              {"payload_json", R"({"id":"PX","nom":"Roy","prenom":"Ana","updated_at":"2026-01-01 10:00:00"})"},
                              {"origin_device_id", "POSTE-C"}}}}});
  // B has made no changes of its own, so its run gets to the page that leaves the cursor at 0.
  auto stuck = b_->sync();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("Le serveur du cabinet renvoie une page qui n'avance pas (curseur 0"))
      << stuck.error();
  // The page that did not advance is refused before its patient is written.
  EXPECT_EQ(b_->count("SELECT COUNT(*) FROM patients"), 0);
}

TEST_F(SyncCycle, ErrorAnswersAndPairing) {
  // `expected` is only the start of the error, since some messages go on with details.
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A body that is not JSON is quoted up to 200 characters: here the 6 of "<html>" and 194 times
  // x, then the status.
  const std::string html = "<html>" + std::string(5000, 'x') + "</html>";
  const Case cases[] = {
      {500, R"({"error":"base verrouillée"})", "base verrouillée (HTTP 500)"},
      {502, html, html.substr(0, 200) + " (HTTP 502)"},
      {200, R"({"accepted":-1,"ignored":0,"server_seq":1})", "réponse inattendue du serveur : "},
  };
  // There must be a row to push for the overridden route to be called. It is refused in each case,
  // so it is still waiting for the next one.
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  for (const auto& c : cases) {
    office_.override_route("/sync/push", c.status, c.body);
    auto r = a_->sync();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
  }
  // A null status lifts the override.
  office_.control("/override", {{"path", "/sync/push"}, {"status", nullptr}});

  // An id made only of blanks counts as no practitioner, and is turned down before any pairing is
  // looked up.
  auto blank = sync_once(a_->env, receiver::RouteEnv{}, a_->ws.state(), "  ", std::nullopt);
  EXPECT_EQ(blank.error(), "Aucun praticien connecté.");
  // The pairing saved for this workstation belongs to prat-1, so it does not serve prat-2.
  auto other = sync_once(a_->env, receiver::RouteEnv{}, a_->ws.state(), "prat-2", std::nullopt);
  EXPECT_EQ(other.error(), "Ce poste n'est pas appairé au serveur du cabinet.");
}

TEST_F(SyncCycle, ErasureAnswers) {
  // 204 and 404 count, 409 is dropped uncounted, 500 stays queued.
  const std::string h204(64, 'a'), h404(64, 'b'), h409(64, 'c'), h500(64, 'd');
  // Only the first hash is placed on the server; the second gets its 404 from the double without
  // an override.
  media_switches({{"put", {{h204, base64_encode("x")}}}});
  office_.override_route("/media/" + h409, 409, R"({"error":"référencé"})");
  office_.override_route("/media/" + h500, 500, R"({"error":"panne"})");
  exec(a_->ws.db(), fmt::format("INSERT INTO pending_media_erasures (hash) VALUES ('{}'), ('{}'), ('{}'), ('{}')", h204,
                                h404, h409, h500));
  MediaPeer peer{*client_, "https://" + office_.address(), a_->token};
  auto n = erase_pending(a_->ws.state(), peer);
  ASSERT_TRUE(n) << n.error();
  // Two counted: the file erased, and the one already absent, for which the wanted state is
  // reached too.
  EXPECT_EQ(*n, 2u);
  // group_concat joins whatever is left, so equality with h500 shows that the three others have
  // gone, the 409 included.
  EXPECT_EQ(a_->text("SELECT group_concat(hash) FROM pending_media_erasures"), h500);
}

// A profile picture made in A reaches B; a replaced one follows; one
// removed in A is let go in B.
TEST_F(SyncCycle, ProfilePicturesFollowTheirHash) {
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom, profil_picture) VALUES ('PAT1', 'Durand', 'Léa', 'moi.jpg')");
  // An id that is also a relative path, next to an ordinary one. The media counts below stay at 1,
  // which is PAT1's picture.
  exec(a_->ws.db(), "INSERT INTO patients (id, nom, prenom, profil_picture) VALUES ('../x', 'Roy', 'Ana', 'moi.jpg')");
  const fs::path pic = a_->ws.media() / "patients/PAT1/profil/moi.jpg";
  fs::create_directories(pic.parent_path());
  make_jpeg(pic, "orange", 96, 96);
  auto ra = a_->sync_ok();
  const std::string h = b3(pic);
  // The row was inserted without a hash: A's run reads the file, fills the column and only then
  // has something for B to compare.
  EXPECT_EQ(a_->text("SELECT profil_picture_hash FROM patients WHERE id = 'PAT1'"), h);
  EXPECT_EQ(a_->text("SELECT file_hash FROM avatar_local_state WHERE patient_id = 'PAT1'"), h);
  EXPECT_EQ(ra.media_uploaded, 1u);

  auto rb = b_->sync_ok();
  EXPECT_EQ(rb.media_avatars, 1u);
  // B stores the picture under a fixed name, whatever it is called in A, and records that name in
  // its own row.
  const fs::path got = b_->ws.media() / "patients/PAT1/profil/profile.jpg";
  EXPECT_EQ(b3(got), h);
  EXPECT_EQ(b_->text("SELECT profil_picture FROM patients WHERE id = 'PAT1'"), "profile.jpg");
  EXPECT_FALSE(fs::exists(b_->ws.root() / "media/patients/x"));
  // The name written by B is local and must not go back to A as a change to the patient.
  EXPECT_EQ(b_->sync_ok().pushed, 0u);

  // Rows are dated to the second and the server keeps only a newer one:
  // each change below waits for the clock to pass the row's date.
  auto next_second = [&] {
    // Both dates have one-second steps, so <= also waits out the second they share. The loop ends
    // once the clock is strictly later.
    while (a_->count("SELECT datetime('now') <= (SELECT updated_at FROM patients WHERE id = 'PAT1')") == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  // Replaced in A: a new hash, and B fetches the new picture.
  next_second();
  // The path and the file name stay the same; only the content changes, so the new hash alone can
  // reveal it.
  make_jpeg(pic, "purple", 96, 96);
  a_->sync_ok();
  EXPECT_EQ(b_->sync_ok().media_avatars, 1u);
  EXPECT_EQ(b3(got), b3(pic));

  // Removed in A (empty hash): B lets its picture go, the file stays.
  next_second();
  exec(a_->ws.db(), "UPDATE patients SET profil_picture = NULL, profil_picture_hash = '' WHERE id = 'PAT1'");
  a_->sync_ok();
  // Letting a picture go counts as one avatar handled, just like fetching one.
  EXPECT_EQ(b_->sync_ok().media_avatars, 1u);
  EXPECT_EQ(b_->count("SELECT profil_picture IS NULL FROM patients WHERE id = 'PAT1'"), 1);
  EXPECT_TRUE(fs::exists(got));
}

// ---- the media phase on its own ---------------------------------------------------

TEST_F(SyncCycle, DownloadListNewestFirstAndDiskRule) {
  auto& db = b_->ws.db();
  exec(db, "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  exec(db, "INSERT INTO sessions (id, patient_id, captured_at) VALUES ('OLD', 'PAT1', '2020-01-01 09:00:00'), "
           "('NEW', 'PAT1', '2026-01-01 09:00:00')");
  // The three photos share one hash and are still listed separately, since each row needs its own
  // original.
  const std::string h(64, 'e');
  exec(db, fmt::format("INSERT INTO photos (id, session_id, raw_content_hash, byte_size, orientation) VALUES "
                       "('B', 'OLD', '{0}', 600000000, NULL), ('A', 'OLD', '{0}', 1, 3), ('C', 'NEW', '{0}', 1, 1)",
                       h));
  auto list = list_downloads(b_->ws.state());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> order;
  for (const auto& d : *list) order.push_back(d.photo_id);
  // C belongs to the newer session and comes first. In the older one A precedes B although B was
  // inserted first.
  EXPECT_EQ(order, (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ((*list)[2].orientation, 1);  // NULL read as 1

  // 1.5 GiB free: the 600 MB original does not fit with its 1 GiB margin.
  MediaEnv env;
  env.staging = b_->env.staging;
  std::vector<std::vector<fs::path>> asked;
  // Stands in for the real disk: it notes which paths are asked about and answers 1610612736
  // bytes, which is 1.5 times 1073741824.
  env.free_space = [&](const std::vector<fs::path>& paths) -> std::optional<std::uint64_t> {
    asked.push_back(paths);
    return 1610612736;
  };
  // Leaves only the 600 MB photo; the others, 1 byte each, would have passed the disk rule.
  exec(db, "DELETE FROM photos WHERE id <> 'B'");
  MediaPeer peer{*client_, "https://" + office_.address(), b_->token};
  auto report = sync_media(b_->ws.state(), peer, env);
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(report->disk_full);
  // 600000000 plus 1073741824 gives 1673741824, which is 63129088 more than what is free. Without
  // the margin the file would fit.
  EXPECT_EQ(*report->disk_full, (DiskFull{1610612736, 600000000 + kDiskMargin}));
  // A full disk stops the downloads without counting the photo as a failure.
  EXPECT_EQ(report->failed, 0u);
  ASSERT_EQ(asked.size(), 1u);
  // Both places are checked in one call, since the file is received in staging and then placed
  // under the catalog root.
  EXPECT_EQ(asked[0], (std::vector<fs::path>{env.staging, b_->ws.root()}));
  SyncReport shown;
  shown.local_disk_full = report->disk_full;
  // The text is compared whole, so key names, their order and the explicit nulls of absent values
  // are all fixed here.
  EXPECT_EQ(write_sync_report(shown).dump(),
            R"({"pushed":0,"pulled":0,"keptLocal":0,"rowsPending":0,"duplicates":0,"diskLow":false,)"
            R"("mediaPending":0,"mediaUploaded":0,"mediaDownloaded":0,"mediaAvatars":0,)"
            R"("localDiskFull":{"free":1610612736,"needed":1673741824},"editedPhotoIds":[],"error":null,"via":null})");
}

// Only files inside the catalog root leave it, whatever a row says.
TEST_F(SyncCycle, UploadsOnlyInsideTheCatalogRoot) {
  auto& db = a_->ws.db();
  exec(db, "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  exec(db, "INSERT INTO sessions (id, patient_id) VALUES ('SES1', 'PAT1')");
  // Three rows lead to this file by different ways: its absolute path, a path climbing with "..",
  // and a symbolic link.
  const fs::path outside = dir_ / "secret.txt";
  write_bytes(outside, "hors du catalogue");
  const fs::path inside = a_->ws.media() / "inside.bin";
  fs::create_directories(inside.parent_path());
  write_bytes(inside, "dans le catalogue");
  // The link's own path lies inside the catalog, so only resolving it shows that its target does
  // not.
  fs::create_symlink(outside, a_->ws.media() / "link.bin");
  // P3 alone carries the real hash of a file under the root, and its entry is the only one
  // expected.
  exec(db, fmt::format("INSERT INTO photos (id, session_id, raw_content_hash, raw_path) VALUES "
                       "('P1', 'SES1', '{}', '{}'), ('P2', 'SES1', '{}', 'media/../../secret.txt'), "
                       "('P3', 'SES1', '{}', 'media/inside.bin'), ('P4', 'SES1', '{}', 'media/link.bin')",
                       std::string(64, '1'), outside.string(), std::string(64, '2'), b3(inside), std::string(64, '4')));
  auto list = list_uploads(a_->ws.state());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].hash, b3(inside));
}

// ---- derivatives -----------------------------------------------------------------------

TEST_F(SyncCycle, DerivativesOfAPlacedOriginal) {
  auto& db = b_->ws.db();
  exec(db, "INSERT INTO patients (id, nom, prenom) VALUES ('PAT1', 'Durand', 'Léa')");
  exec(db, "INSERT INTO sessions (id, patient_id) VALUES ('SES1', 'PAT1')");
  // The old fixed date serves to show that recording derivatives leaves updated_at alone; a fresh
  // date would make B's local work look newer than the shared row. P2 starts with paths that must
  // survive a failed image.
  exec(db, "INSERT INTO photos (id, session_id, proxy_path, thumb_path, updated_at) VALUES "
           "('P1', 'SES1', NULL, NULL, '2024-05-05 10:00:00'), ('P2', 'SES1', 'old/proxy.jpg', 'old/thumb.jpg', "
           "'2024-05-05 10:00:00')");
  const fs::path session = b_->ws.media() / "patients/PAT1/sessions/SES1";
  for (auto d : {"raw", "proxy", "thumbs"}) fs::create_directories(session / d);
  // 3000 by 2000 brought down to a long edge of 1000 gives 666.67 for the height, rounded to 667.
  make_jpeg(session / "raw/IMG_0042.JPG", "blue", 3000, 2000);
  write_bytes(session / "raw/broken.JPG", "pas une image");
  struct Case {
    std::string id;
    fs::path original;
    std::string raw, proxy, thumb;
  };
  const Case cases[] = {
      {"P1", session / "raw/IMG_0042.JPG", "media/patients/PAT1/sessions/SES1/raw/IMG_0042.JPG",
       "media/patients/PAT1/sessions/SES1/proxy/IMG_0042.jpg", "media/patients/PAT1/sessions/SES1/thumbs/IMG_0042.jpg"},
      // An image that cannot be made: the original is recorded, the rest stays.
      {"P2", session / "raw/broken.JPG", "media/patients/PAT1/sessions/SES1/raw/broken.JPG", "old/proxy.jpg",
       "old/thumb.jpg"},
  };
  for (const auto& c : cases) {
    // 1000 is the long edge of the proxy. The name "fallback" must not appear in the paths
    // expected above, which follow the original's file name.
    DerivesRequest r{c.id, c.original, session / "proxy", session / "thumbs", "fallback", 1, 1000, 85};
    // Succeeds for the broken image too: failing here would leave an original that is already in
    // place unrecorded.
    ASSERT_TRUE(fabriquer_derives_et_enregistrer(b_->ws.state(), r));
    EXPECT_EQ(b_->text(fmt::format("SELECT raw_path FROM photos WHERE id = '{}'", c.id)), c.raw);
    EXPECT_EQ(b_->text(fmt::format("SELECT proxy_path FROM photos WHERE id = '{}'", c.id)), c.proxy);
    EXPECT_EQ(b_->text(fmt::format("SELECT thumb_path FROM photos WHERE id = '{}'", c.id)), c.thumb);
    EXPECT_EQ(b_->text(fmt::format("SELECT updated_at FROM photos WHERE id = '{}'", c.id)), "2024-05-05 10:00:00");
  }
  EXPECT_EQ(sh("identify -format '%w %h' " + q(session / "proxy/IMG_0042.jpg")), "1000 667");
  EXPECT_EQ(sh("identify -format '%w' " + q(session / "thumbs/IMG_0042.jpg")), "320");
  // The two widths are kept apart: original_width describes the source file and width the reduced
  // proxy.
  EXPECT_EQ(b_->count("SELECT original_width FROM photos WHERE id = 'P1'"), 3000);
  EXPECT_EQ(b_->count("SELECT width FROM photos WHERE id = 'P1'"), 1000);
  // An original outside the root is stored whole.
  const fs::path elsewhere = dir_ / "IMG_9.JPG";
  make_jpeg(elsewhere, "red", 200, 100);
  // P1 is used again, so its relative path from the first pass must be replaced by the absolute
  // one.
  DerivesRequest r{"P1", elsewhere, session / "proxy", session / "thumbs", "fallback", 1, 1000, 85};
  ASSERT_TRUE(fabriquer_derives_et_enregistrer(b_->ws.state(), r));
  EXPECT_EQ(b_->text("SELECT raw_path FROM photos WHERE id = 'P1'"), elsewhere.string());
}

}  // namespace
}  // namespace ostrel::sync::testing
