// Pairing, client identity, trusted reconnection at the stored address,
// status and disconnection, through the nikon_* commands against the
// camera simulator.
#include <gtest/gtest.h>

#include "nikon/nikon_test_support.h"
#include "nikon/profiles.h"

namespace ostrel::nikon {
namespace {

namespace fs = std::filesystem;
using testing::CameraSim;
using testing::json;
using testing::LogCapture;
using testing::NikonFixture;

// Runs the pairing, status, disconnect and reconnect commands end to end against simulated
// cameras, checking both the command's answer and the requests the simulator logged. A start
// leaves one pairing waiting; a confirm turns it into a stored profile and a connection with a
// running event loop, while an abort, a refusal or a reconnection drops it. Station state and
// files carry over from one command to the next within a test, so the order of calls matters. The
// reconnection tests pair first, then edit the stored profile on disk or change the simulator's
// behaviour to reach each refusal.
class Pairing : public NikonFixture {
 protected:
  // Goes through ok, so it suits only starts that must succeed; tests of a refused start call err
  // with the full arguments.
  json start(CameraSim& cam, json extra = json::object()) {
    json args{{"addr", cam.addr_text()}, {"sessionId", "s1"}, {"patientId", "p1"}};
    // A key in extra replaces the default of the same name, and a new key such as bonjourFullname
    // is added.
    args.update(extra);
    return ok("nikon_start_pairing", args);
  }
  // Returns the transaction ids of one operation in logged order. Comparing with a whole vector
  // therefore checks the count as well as the ids: {1} means sent once, with id 1.
  std::vector<int> txns(CameraSim& cam, std::uint16_t op) {
    std::vector<int> out;
    for (auto& r : cam.requests(op)) out.push_back(r["txn"]);
    return out;
  }
};

TEST_F(Pairing, PinConfirmAndProfile) {
  // The PIN travels as one digit value per byte, and the leading zero has to survive: 0, 4, 2, 7,
  // 1, 9 becomes the text "042719".
  CameraSim cam(json{{"pin", {0, 4, 2, 7, 1, 9}}});
  ASSERT_TRUE(cam.ok());
  auto started = start(cam, {{"bonjourFullname", nullptr}});
  EXPECT_EQ(started, (json{{"pin", "042719"}, {"cameraName", "Z 6_2001234"}}));
  // A waiting pairing is not a connection: the status gives no camera name yet, although the start
  // has already returned it.
  EXPECT_EQ(ok("nikon_status"), (json{{"pending", true}, {"connected", false}, {"eventLoopRunning", false}, {"cameraName", nullptr}}));
  EXPECT_EQ(ok("nikon_confirm_pairing"), nullptr);
  // GetDeviceInfo 1, OpenSession 2, PIN 3, ConfirmPairing 4, DeviceReady 5;
  // the loop numbers its own operations from 1000.
  EXPECT_EQ(txns(cam, 0x1001), std::vector<int>{1});
  EXPECT_EQ(txns(cam, 0x1002), std::vector<int>{2});
  EXPECT_EQ(txns(cam, 0x952B), std::vector<int>{3});
  EXPECT_EQ(txns(cam, 0x935A), std::vector<int>{4});
  EXPECT_EQ(txns(cam, 0x90C8), std::vector<int>{5});
  // The confirmation carries 0x2001. An abort uses the same operation 0x935A with 0x2002, so only
  // this value tells the two apart in the log.
  EXPECT_EQ(cam.log()["decisions"], json::array({0x2001}));
  // The loop runs beside the commands, so its first request may reach the simulator after the
  // confirm has returned; reading the log at once would be a race.
  ASSERT_TRUE(testing::wait_until([&] { return !cam.requests(0x1007).empty(); }));
  EXPECT_EQ(txns(cam, 0x1007), std::vector<int>{1000});
  EXPECT_EQ(ok("nikon_status"),
            (json{{"pending", false}, {"connected", true}, {"eventLoopRunning", true}, {"cameraName", "Z 6_2001234"}}));
  auto profiles = ok("nikon_list_profiles");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0]["cameraName"], "Z 6_2001234");
  EXPECT_EQ(profiles[0]["cameraGuidHex"], "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(profiles[0]["lastAddr"], cam.addr_text());
  // The start was given a null bonjourFullname; the profile stores it as an empty string.
  EXPECT_EQ(profiles[0]["bonjourFullname"], "");
  // The station presented the identity the identity command shows.
  auto id = ok("nikon_get_client_identity");
  // The pairing above already needed the identity and so created its file; asked for first, this
  // command would report freshlyGenerated.
  EXPECT_EQ(id["origin"], "existingLocal");
  EXPECT_EQ(id["platform"], "linux");
  std::string hex = id["guidHex"];
  // The command prints the GUID with dashes and the simulator logs bare hex digits, so the dashes
  // go before the comparison.
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  EXPECT_EQ(cam.log()["inits"][0]["guid"], hex);
  EXPECT_EQ(cam.log()["inits"][0]["name"], id["hostname"]);
  // A confirm uses up the waiting pairing, so a second one finds nothing.
  EXPECT_EQ(err("nikon_confirm_pairing"), "no pending pairing");
}

TEST_F(Pairing, RetriedDeviceInfoShiftsTheIds) {
  // Two failed GetDeviceInfo calls use ids 1 and 2 and the successful one takes 3, so OpenSession
  // moves from 2 to 4, the PIN to 5 and the decision to 6.
  CameraSim cam(json{{"devinfo_failures", 2}, {"pin", {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}}});
  // The camera sends twelve digits and only the first ten are shown.
  EXPECT_EQ(start(cam)["pin"], "1234567890");
  ok("nikon_abort_pairing");
  EXPECT_EQ(txns(cam, 0x1002), std::vector<int>{4});
  EXPECT_EQ(txns(cam, 0x952B), std::vector<int>{5});
  EXPECT_EQ(txns(cam, 0x935A), std::vector<int>{6});
  EXPECT_EQ(cam.log()["decisions"], json::array({0x2002}));
}

TEST_F(Pairing, StartFailuresLeaveNothingPending) {
  struct Case {
    const char* what;
    json config;
    std::string text;
  };
  // The PIN error reports only the payload's length, even when the cause is a value: 1, 2, 10, 4
  // is refused for the 10 but reads "had 4 bytes". The two init failures show that the advice to
  // the user depends on the reason code.
  std::vector<Case> cases{
      {"session already open", {{"open_session_rc", 0x201E}}, "pairing rejected at OpenSession: ptp rc 0x201E"},
      {"PIN refused", {{"pin_rc", 0x2019}}, "pairing rejected at GetPin: ptp rc 0x2019"},
      {"digit above 9", {{"pin", {1, 2, 10, 4}}}, "pairing PIN payload had 4 bytes"},
      {"17-byte PIN", {{"pin", json(std::vector<int>(17, 1))}}, "pairing PIN payload had 17 bytes"},
      {"REJECTED",
       {{"init_command", {{"fail", 1}}}},
       "Le boîtier a refusé l'appairage (REJECTED, code 0x00000001).\nSur la caméra : Menu réseau → \"Connexion à un "
       "ordinateur\" → \"Paramètres réseau\" → créer un profil et lancer l'assistant de configuration, puis relancer le "
       "scan pendant la fenêtre d'attente."},
      {"UNSPECIFIED",
       {{"init_command", {{"fail", 3}}}},
       "Le boîtier a refusé l'appairage (UNSPECIFIED, code 0x00000003).\nVérifie que le mode WiFi est bien \"Connexion à "
       "un ordinateur\" (et pas FTP / SnapBridge) puis relance le scan."},
  };
  for (auto& c : cases) {
    // Each case gets a new simulator but keeps the same station, so a pairing left behind by one
    // failure would show in the pending check.
    CameraSim cam(c.config);
    ASSERT_TRUE(cam.ok()) << c.what;
    EXPECT_EQ(err("nikon_start_pairing", {{"addr", cam.addr_text()}, {"sessionId", "s1"}, {"patientId", "p1"}}), c.text)
        << c.what;
    EXPECT_EQ(ok("nikon_status")["pending"], false) << c.what;
  }
  // The address must include a port: a bare IP address is refused just like an empty string.
  for (std::string bad : {"192.168.1.20", ""})
    EXPECT_EQ(err("nikon_start_pairing", {{"addr", bad}, {"sessionId", "s1"}, {"patientId", "p1"}}),
              "invalid addr: invalid socket address syntax");
  EXPECT_TRUE(err("nikon_start_pairing", {{"sessionId", "s1"}, {"patientId", "p1"}}).find("missing required key addr") !=
              std::string::npos);
  EXPECT_EQ(err("nikon_confirm_pairing"), "no pending pairing");
}

TEST_F(Pairing, AbortAndRefusedConfirm) {
  EXPECT_EQ(ok("nikon_abort_pairing"), nullptr);  // nothing pending, nothing sent
  {
    // The camera answers the abort itself with 0x2002. The command still succeeds and the pairing
    // is dropped, so a camera that objects cannot keep the station in the pending state.
    CameraSim cam(json{{"abort_rc", 0x2002}});
    start(cam);
    EXPECT_EQ(ok("nikon_abort_pairing"), nullptr);
    EXPECT_EQ(cam.log()["decisions"], json::array({0x2002}));
    EXPECT_EQ(err("nikon_confirm_pairing"), "no pending pairing");
  }
  {
    CameraSim cam(json{{"confirm_rc", 0x2002}});
    start(cam);
    // A refused confirm also ends the pairing. It stops before anything is stored and before
    // DeviceReady (0x90C8) is sent.
    EXPECT_EQ(err("nikon_confirm_pairing"), "pairing rejected at Confirm: ptp rc 0x2002");
    EXPECT_EQ(ok("nikon_status"), (json{{"pending", false}, {"connected", false}, {"eventLoopRunning", false}, {"cameraName", nullptr}}));
    EXPECT_EQ(ok("nikon_list_profiles"), json::array());
    EXPECT_TRUE(cam.requests(0x90C8).empty());
  }
}

TEST_F(Pairing, ConfirmWithoutCatalogKeepsTheProfile) {
  CameraSim cam;
  start(cam);
  {
    // The braces release the catalog lock before the confirm, which has to look at the same
    // catalog.
    auto guard = catalog_->catalog.lock();
    (*guard)->reset();
  }
  EXPECT_EQ(err("nikon_confirm_pairing"), "Aucun catalogue ouvert — ouvre une session avant de connecter la caméra.");
  // The camera has accepted the pairing by the time the missing catalog is noticed. Keeping the
  // profile lets the user open a session and reconnect without pairing again.
  EXPECT_EQ(ok("nikon_list_profiles").size(), 1u);
  EXPECT_EQ(ok("nikon_status")["connected"], false);
  // The loop never started, so it must not announce an end.
  EXPECT_EQ(events_.count("nikon-event-loop-ended"), 0u);
  EXPECT_EQ(err("nikon_buffer_list"), "Aucun catalogue ouvert.");
}

TEST_F(Pairing, ClientIdentityFile) {
  auto first = ok("nikon_get_client_identity");
  EXPECT_EQ(first["origin"], "freshlyGenerated");
  auto second = ok("nikon_get_client_identity");
  EXPECT_EQ(second["origin"], "existingLocal");
  EXPECT_EQ(second["guidHex"], first["guidHex"]);
  EXPECT_EQ(second["hostname"], first["hostname"]);
  testing::write_bytes(client_id_file(), std::string(10, 'x'));
  EXPECT_EQ(err("nikon_get_client_identity"), "client identity file is shorter than the 16-byte GUID");
  // The address is well formed, so the identity error, here with its "client id: " prefix, has to
  // come before any attempt to reach the camera.
  EXPECT_EQ(err("nikon_start_pairing", {{"addr", "127.0.0.1:1"}, {"sessionId", "s1"}, {"patientId", "p1"}}),
            "client id: client identity file is shorter than the 16-byte GUID");
}

TEST_F(Pairing, StartStopsARunningLoop) {
  CameraSim a;
  pair_with(a);
  ASSERT_TRUE(ok("nikon_status")["eventLoopRunning"]);
  CameraSim b(json{{"name", "D7500_1234567"}});
  EXPECT_EQ(start(b)["cameraName"], "D7500_1234567");
  EXPECT_EQ(ok("nikon_status"), (json{{"pending", true}, {"connected", false}, {"eventLoopRunning", false}, {"cameraName", nullptr}}));
  // The event and the close request are read without waiting, so the start may return only once
  // the old loop has ended and closed its session.
  EXPECT_EQ(events_.count("nikon-event-loop-ended"), 1u);
  auto close = a.requests(0x1003);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0]["params"], json::array({1}));
}

TEST_F(Pairing, DisconnectClearsAndEndsOnce) {
  // Disconnecting while idle succeeds and emits no event.
  EXPECT_EQ(ok("nikon_disconnect"), nullptr);
  EXPECT_TRUE(events_.all().empty());
  CameraSim cam;
  pair_with(cam);
  EXPECT_EQ(ok("nikon_disconnect"), nullptr);
  EXPECT_EQ(events_.count("nikon-event-loop-ended"), 1u);
  // A requested stop counts as a normal end: one ended event and no error event.
  EXPECT_EQ(events_.count("nikon-event-loop-error"), 0u);
  EXPECT_EQ(ok("nikon_status"), (json{{"pending", false}, {"connected", false}, {"eventLoopRunning", false}, {"cameraName", nullptr}}));
  EXPECT_EQ(cam.requests(0x1003).size(), 1u);
  // The fields are read directly here, so the test takes the mutex that guards them, and does so
  // last, with no command left to run.
  std::lock_guard lk(state().mutex);
  EXPECT_FALSE(state().fields.session_id);
  EXPECT_FALSE(state().fields.patient_id);
}

// ---- reconnection at the stored address ---------------------------------------------

class Reconnection : public Pairing {
 protected:
  // Leaves one stored profile, no connection and an empty event list, then returns the profile's
  // id. It reads entry 0, so it expects no profile from before.
  std::string paired_profile(CameraSim& cam) {
    pair_with(cam);
    ok("nikon_disconnect");
    events_.clear();
    auto list = ok("nikon_list_profiles");
    return list.at(0)["id"];
  }
  // Edits the first profile in the file itself. The next reconnect sees the change because it
  // reads the profile from disk; a cached copy would defeat these tests.
  void set_profile_field(const std::string& key, const std::string& value) {
    auto doc = json::parse(testing::read_bytes(profiles_file()));
    doc["profiles"][0][key] = value;
    testing::write_bytes(profiles_file(), doc.dump(2));
  }
};

TEST_F(Reconnection, AtTheStoredAddress) {
  CameraSim cam(json{{"mode", "trusted"}});
  // The station is trusted once paired: the simulator learns it at the confirmation.
  cam.call({{"op", "set"}, {"mode", "open"}});
  std::string id = paired_profile(cam);
  cam.call({{"op", "set"}, {"mode", "trusted"}});
  auto before = ok("nikon_list_profiles")[0];
  auto status = ok("nikon_reconnect", {{"profileId", id}, {"sessionId", "s2"}, {"patientId", "p2"}});
  EXPECT_EQ(status, (json{{"pending", false}, {"connected", true}, {"eventLoopRunning", true}, {"cameraName", "Z 6_2001234"}}));
  auto after = ok("nikon_list_profiles")[0];
  EXPECT_EQ(after["lastAddr"], before["lastAddr"]);
  // A reconnection refreshes the last use only; the creation time belongs to the pairing.
  EXPECT_EQ(after["createdAt"], before["createdAt"]);
  EXPECT_NE(after["lastUsedAt"], before["lastUsedAt"]);
  // Each loop asks for 0x1007 once as it starts, so the first comes from the pairing and the
  // second proves that the new loop is running.
  ASSERT_TRUE(testing::wait_until([&] { return cam.requests(0x1007).size() == 2; }));
  std::lock_guard lk(state().mutex);
  // The session given at the reconnection replaces the "s1" type of value used while pairing.
  EXPECT_EQ(state().fields.session_id, "s2");
}

TEST_F(Reconnection, RefusalsAndBadProfiles) {
  CameraSim cam;
  std::string id = paired_profile(cam);
  json args{{"profileId", id}, {"sessionId", "s1"}, {"patientId", "p1"}};
  EXPECT_EQ(err("nikon_reconnect", {{"profileId", "nope"}, {"sessionId", "s1"}, {"patientId", "p1"}}),
            "unknown profile id: nope");
  // Another body answering at the stored address is refused there too.
  set_profile_field("cameraGuidHex", "ffeeddcc-bbaa-9988-7766-554433221100");
  // The name still matches, so only the GUID comparison can catch the other body.
  EXPECT_EQ(err("nikon_reconnect", args),
            "Un autre boîtier répond sous le nom 'Z 6_2001234'. Supprime le profil et refais l'appairage.");
  EXPECT_EQ(ok("nikon_status")["connected"], false);
  // The same GUID in upper case is the same body.
  set_profile_field("cameraGuidHex", "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(ok("nikon_reconnect", args)["connected"], true);
  ok("nikon_disconnect");
  set_profile_field("lastAddr", "127.0.0.1");
  EXPECT_EQ(err("nikon_reconnect", args), "invalid stored addr '127.0.0.1': invalid socket address syntax");
  // The valid address has to be back first, or the address error would hide the OpenSession
  // refusal tested next.
  set_profile_field("lastAddr", cam.addr_text());
  cam.call({{"op", "set"}, {"open_session_rc", 0x2019}});
  EXPECT_EQ(err("nikon_reconnect", args), "Le boîtier a refusé OpenSession (rc 0x2019). Refais un appairage.");
  cam.call({{"op", "set"}, {"mode", "trusted"}});
  cam.call({{"op", "set"}, {"trusted", json::array()}});
  // This simulator has never confirmed the station, so it refuses with code 1. During pairing the
  // same code advises starting the camera's assistant; here it advises deleting the profile.
  CameraSim stranger(json{{"mode", "trusted"}});
  set_profile_field("lastAddr", stranger.addr_text());
  EXPECT_EQ(err("nikon_reconnect", args),
            "Le boîtier ne reconnaît plus cette station (code 0x00000001). Supprime le profil dans Ostrel et refais un "
            "appairage depuis la caméra (menu Réseau → Créer un profil).");
}

TEST_F(Reconnection, DropsAWaitingPairing) {
  CameraSim cam;
  std::string id = paired_profile(cam);
  CameraSim other(json{{"name", "Z 9_1"}});
  // Leaves a pairing waiting on another camera. The reconnection must discard it, or a late
  // confirm would act on a camera the user has left.
  start(other);
  ok("nikon_reconnect", {{"profileId", id}, {"sessionId", "s1"}, {"patientId", "p1"}});
  EXPECT_EQ(err("nikon_confirm_pairing"), "no pending pairing");
}

TEST_F(Reconnection, ProfileCommands) {
  EXPECT_EQ(ok("nikon_list_profiles"), json::array());
  // Deleting an unknown id answers false rather than failing, and does not create the file.
  EXPECT_EQ(ok("nikon_delete_profile", {{"profileId", "x"}}), false);
  EXPECT_FALSE(fs::exists(profiles_file()));
  CameraSim cam;
  std::string id = paired_profile(cam);
  EXPECT_EQ(ok("nikon_delete_profile", {{"profileId", id}}), true);
  EXPECT_EQ(testing::read_bytes(profiles_file()), "{\n  \"profiles\": []\n}");
  testing::write_bytes(profiles_file(), "{\"profiles\": 3}");
  // Only the prefix is fixed, since the rest of the message describes what was wrong with the
  // JSON.
  EXPECT_TRUE(err("nikon_list_profiles").starts_with("nikon profiles.json: "));
}

}  // namespace
}  // namespace ostrel::nikon
