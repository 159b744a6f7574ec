/*
 * Sets up two workstations, A and B, in one temporary folder and lets them exchange rows and media
 * through a single office double. Building a Poste creates its staging folder, fills its CycleEnv
 * and saves a pairing, which sync() later relies on to reach the server. SyncCycle then registers
 * both tokens and devices with the double, and its helpers change the double's behaviour or read
 * its state over HTTPS with A's token. Tests usually fill a catalog with SQL or shoot(), run
 * sync_ok() on each side in turn and compare catalogs, files and the request log.
 */
#pragma once
// Two workstations of one practice and the office-server double they sync
// with: each a catalog of its own, its folders, its token and its machine
// identifier; the double's switches, its rows and its request log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "catalog/app_test_support.h"
#include "history/edit_journal.h"
#include "receiver/https_client.h"
#include "receiver/receiver_test_support.h"
#include "receiver/route.h"
#include "receiver/store.h"
#include "sync/cycle.h"
#include "sync/sync_fixture.h"

namespace ostrel::sync::testing {

namespace fs = std::filesystem;
using catalog::testing::make_jpeg;
using catalog::testing::q;
using catalog::testing::read_bytes;
using catalog::testing::sh;
using catalog::testing::write_bytes;
using receiver::testing::OfficeDouble;

// The pairing is saved under this id and sync() passes the same one; a run for another
// practitioner finds no pairing.
constexpr std::string_view kPractitioner = "prat-1";

// One workstation of the practice: its catalog, its folders, its token and
// its machine identifier.
struct Poste {
  Poste(const fs::path& home, std::string token, std::string device, const OfficeDouble& office,
        Seeds seeds = Seeds::Removed)
      : ws(seeds), token(std::move(token)), device(std::move(device)) {
    // Everything hangs under `home`, so two workstations never share a configuration or a staging
    // folder.
    env.config = home / "config";
    env.staging = home / "cache" / "receiver-staging";
    env.app_data = home / "data";
    // The shoot() images are 640 pixels wide and slightly more, below this limit, so their proxies
    // keep their width.
    env.proxy_long_edge = 800;
    env.proxy_quality = 80;
    // this-> is needed here and for the token: the parameters of the same names have already been
    // moved from.
    env.apply.hardware_id = this->device;
    fs::create_directories(env.staging);
    receiver::ReceiverPairing p;
    p.address = office.address();
    p.cert_pem = office.pem("valid");
    p.cert_fingerprint = office.fingerprint("valid");
    p.token = this->token;
    p.practitioner_id = std::string(kPractitioner);
    EXPECT_TRUE(receiver::save(env.config, p));
  }
  // Returns the bare result, for tests that expect a run to fail; sync_ok() is for runs that must
  // succeed, though their report may still carry an error.
  Result<SyncReport> sync() { return sync_once(env, receiver::RouteEnv{}, ws.state(), kPractitioner, std::nullopt); }
  SyncReport sync_ok() {
    auto r = sync();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : SyncReport{};
  }
  std::string text(const std::string& sql) { return query_text(ws.db(), sql); }
  std::int64_t count(const std::string& sql) { return query_int(ws.db(), sql); }

  virtual ~Poste() = default;

  Workstation ws;
  std::string token;
  std::string device;
  CycleEnv env;
};

// Hashes with the b3sum command, independently of the code under test, and keeps the 64
// hexadecimal digits.
inline std::string b3(const fs::path& p) { return sh("b3sum --no-names " + q(p)).substr(0, 64); }

class SyncCycle : public ::testing::Test {
 public:
  SyncCycle()
      : office_(dir_ / "office"),
        client_(std::make_unique<receiver::HttpsClient>(*receiver::build_pinned(office_.fingerprint("valid")))) {
    // A takes the identifier the edit journal gives for this machine and B a fixed one, so the
    // double can tell whose rows it holds.
    a_ = std::make_unique<Poste>(dir_ / "A", "tok-poste-a", edit_journal::device_id(), office_);
    b_ = std::make_unique<Poste>(dir_ / "B", "tok-poste-b", "POSTE-B-0000", office_);
    // The tokens go first because sync_switches() already posts with A's token.
    for (auto* p : {a_.get(), b_.get()}) office_.control("/state", {{"token", p->token}});
    sync_switches({{"devices", {{a_->token, a_->device}, {b_->token, b_->device}}}});
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  nlohmann::json post(std::string_view path, const nlohmann::json& body) {
    auto r = client_->post_json(fmt::format("https://{}{}", office_.address(), path), body.dump(),
                                receiver::office_headers(a_->token));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body);
  }
  // Counts the pages asked for since the log was last cleared, by both workstations together.
  std::size_t pulls() {
    std::size_t n = 0;
    for (const auto& r : office_.requests())
      if (r["method"] == "GET" && r["path"].get<std::string>().starts_with("/sync/pull?")) ++n;
    return n;
  }
  void sync_switches(const nlohmann::json& body) { post("/_double/sync", body); }
  void media_switches(const nlohmann::json& body) { post("/_double/media", body); }
  nlohmann::json server_rows() {
    auto r = client_->get(fmt::format("https://{}/_double/sync", office_.address()), receiver::office_headers(a_->token));
    return nlohmann::json::parse(r->body);
  }
  // A patient, a session and `n` photos in A, with their originals in the
  // session's raw folder.
  std::vector<std::string> shoot(std::size_t n, int width = 640) {
    auto& w = a_->ws;
    exec(w.db(), "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('PAT1', 'Durand', 'Léa', '1990-04-02')");
    exec(w.db(), "INSERT INTO sessions (id, patient_id, captured_at) VALUES ('SES1', 'PAT1', '2026-12-01 09:00:00')");
    const fs::path raw = w.media() / "patients" / "PAT1" / "sessions" / "SES1" / "raw";
    fs::create_directories(raw);
    std::vector<std::string> hashes;
    const char* colours[] = {"blue", "green", "red", "orange"};
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = fmt::format("IMG_{:04}.JPG", i);
      // The width grows with i, so files differ even when a colour comes round again: photo 4 is
      // blue like photo 0, but 644 wide.
      make_jpeg(raw / name, colours[i % 4], width + static_cast<int>(i), 480);
      const std::string h = b3(raw / name);
      hashes.push_back(h);
      // raw_path is relative to the catalog root, hence the leading media/, and the hash and size
      // are those of the file just written.
      exec(w.db(), fmt::format("INSERT INTO photos (id, session_id, original_filename, raw_content_hash, raw_path, "
                               "byte_size, orientation) VALUES ('PH{}', 'SES1', '{}', '{}', "
                               "'media/patients/PAT1/sessions/SES1/raw/{}', {}, 1)",
                               i, name, h, name, fs::file_size(raw / name)));
    }
    return hashes;
  }

  // Members are built in this order and destroyed in reverse: the workstations go first, and the
  // folder outlives all that was opened in it.
  catalog::testing::TempDir dir_;
  OfficeDouble office_;
  std::unique_ptr<receiver::HttpsClient> client_;
  std::unique_ptr<Poste> a_, b_;
};

}  // namespace ostrel::sync::testing
