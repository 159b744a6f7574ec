// Pairing codes, inspection, pairing and the status against the
// office-server double.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "receiver/https_client.h"
#include "receiver/pairing_code.h"
#include "receiver/receiver.h"
#include "receiver/receiver_test_support.h"
#include "system_info/network.h"

namespace ostrel::receiver {
namespace {

namespace fs = std::filesystem;
using catalog::testing::LogCapture;
using catalog::testing::TempDir;
using testing::OfficeDouble;

// Sixty-four lower-case hex digits, the only length the fingerprint checks below accept. The bad
// variants are cut from it with substr(1), which leaves 63.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PairingCode, Normalisation) {
  EXPECT_EQ(normalize_pairing_code(" abcd-2345\u00a0efgh\u2003jk\tmn\n"), "ABCD2345EFGHJKMN");
  EXPECT_EQ(normalize_pairing_code("straße"), "STRASSE");  // full case mapping
  // One code point maps to its full capital form, not to the title-case letter that also exists
  // for it.
  EXPECT_EQ(normalize_pairing_code("ǆ"), "Ǆ");
  // Input made only of separators ends as an empty string, not as an error.
  EXPECT_EQ(normalize_pairing_code("--  --"), "");
}

TEST(PairingCode, CheckSymbols) {
  // Computed independently (Python hashlib) from the documented derivation.
  EXPECT_EQ(pairing_check("ABCD2345", kFp).value(), "7SRTBEXW");
  // Both inputs are cleaned before the derivation: the code loses its dash and lower case, the
  // fingerprint its surrounding blanks.
  EXPECT_EQ(pairing_check("zzzz-9999", " " + kFp + "\n").value(),
            "6TBLD668");
  // This is kFp in capitals and gives the same symbols as the first check, so letter case in the
  // fingerprint does not enter the result.
  EXPECT_EQ(pairing_check("ABCD2345", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF").value(),
            "7SRTBEXW");
  // In turn: 63 digits, 65 digits, then 64 characters whose last one is not a hex digit. No check
  // is derived from any of them.
  for (const std::string& bad_fp : {kFp.substr(1), kFp + "0", kFp.substr(1) + "g", kFp.substr(1) + ":"})
    EXPECT_FALSE(pairing_check("ABCD2345", bad_fp)) << bad_fp;
  // The random part must be exactly 8 symbols, so 7 and 9 fail. I, O, 0 and 1 are outside the
  // alphabet, and so is the accented letter.
  for (const char* bad_random : {"ABCD234", "ABCD23456", "ABCI2345", "ABCO2345", "ABC02345", "ABC12345", "ABCDé345"})
    EXPECT_FALSE(pairing_check(bad_random, kFp)) << bad_random;
}

// A remote code is 16 symbols: 8 random ones, then the 8 that pairing_check derives from them and
// the fingerprint. ABCD2345 with kFp gives 7SRTBEXW, hence the accepted code. The match needs no
// server.
TEST(PairingCode, RemoteCodeMatches) {
  EXPECT_TRUE(remote_code_matches("ABCD23457SRTBEXW", kFp));
  // Normalisation comes before the split into two halves, so the position of the dashes does not
  // matter.
  EXPECT_TRUE(remote_code_matches("  abcd-2345-7srt-bexw ", kFp));
  EXPECT_FALSE(remote_code_matches("ABCD23457SRTBEX", kFp));    // 15
  EXPECT_FALSE(remote_code_matches("ABCD23457SRTBEXWA", kFp));  // 17
  EXPECT_FALSE(remote_code_matches("ABCD23457SRTBEXA", kFp));   // wrong check
  // A letter outside the alphabet is not dropped the way a dash is: it stays in the code and makes
  // it fail.
  EXPECT_FALSE(remote_code_matches("ABCD2345é7SRTBEXW", kFp));
  // These are the digits of kFp in groups of four. Blanks are accepted around a fingerprint but
  // not inside it.
  EXPECT_FALSE(remote_code_matches("ABCD23457SRTBEXW", "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF "
                                                       "0123 4567 89AB CDEF"));
}

TEST(PairingCode, HostnameLabel) {
  auto name = network::get_hostname();
  // The expected value is worked out at run time, because a machine may have no readable host
  // name; the label then falls back to the fixed text.
  EXPECT_EQ(hostname_label(), name ? *name : std::string("Poste Ostrel"));
}

class LinkTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay declared after dir, whose path it uses. Members are destroyed in reverse order, so
  // the child process ends before dir goes.
  OfficeDouble office{dir / "office"};
  fs::path root() const { return dir / "config"; }
  fs::path store_file() const { return root() / "receiver_pairing.json"; }
  RouteEnv env;  // no relay, no discovery

  // Arguments that pair successfully over the LAN; the tests spoil one or more fields. The blanks
  // around the address and the lower-case, dashed code are deliberate input: they become the
  // trimmed address and ABCD2345, the code the double starts with.
  PairArgs lan_args() const {
    PairArgs a;
    a.address = " " + office.address() + " ";
    a.expected_fingerprint = office.fingerprint("valid");
    a.code = "abcd-2345";
    a.practitioner_id = "dr-a";
    return a;
  }
  // The last 8 symbols depend on the double's certificate, so the code is computed rather than
  // written out. The double accepts it only after it has been set through /state.
  std::string remote_code() const {
    return "WXYZ2345" + pairing_check("WXYZ2345", office.fingerprint("valid")).value();
  }
};

// ---- inspection ---------------------------------------------------------------

TEST_F(LinkTest, InspectReadsCertificateAndVersion) {
  auto id = inspect("  " + office.address() + "\t");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->address, office.address());
  EXPECT_EQ(id->cert_fingerprint, office.fingerprint("valid"));
  EXPECT_EQ(id->cert_fingerprint_human, human_fingerprint(office.fingerprint("valid")));
  EXPECT_EQ(id->receiver_version, "2.3.1");
  EXPECT_EQ(id->protocol_version, 1u);
}

TEST_F(LinkTest, InspectFailures) {
  // A blank address is refused before any connection, which the empty request log confirms.
  EXPECT_EQ(inspect("  \t").error(), "Indiquez l'adresse du serveur cabinet.");
  EXPECT_EQ(office.requests().size(), 0u);

  std::string fp = office.fingerprint("valid");
  // The digits still match the certificate and only their case differs. The comparison is exact,
  // so this counts as a mismatch.
  for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  office.override_route("/cert", 200, nlohmann::json{{"pem", office.pem("valid")}, {"fingerprint", fp}}.dump());
  EXPECT_EQ(inspect(office.address()).error(), "Réponse incohérente du serveur (empreinte ≠ certificat). Appairage refusé.");

  // The fingerprint is wrong here as well, but the certificate is parsed first, so its error is
  // the one reported.
  office.override_route("/cert", 200, R"({"pem":"@@@","fingerprint":"x"})");
  EXPECT_TRUE(inspect(office.address()).error().starts_with("certificat illisible : "));

  // A server's own error text is shown with the HTTP status added in brackets.
  office.override_route("/cert", 500, R"({"error":"panne"})");
  EXPECT_EQ(inspect(office.address()).error(), "panne (HTTP 500)");

  // A null status removes the override set for that path.
  office.control("/override", {{"path", "/cert"}, {"status", nullptr}});
  office.stop();
  auto down = inspect(office.address());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Serveur injoignable à " + office.address() + " — vérifiez l'adresse. ("))
      << down.error();
}

TEST_F(LinkTest, InspectVersionIsBestEffort) {
  // The version is taken from the body even under a 503, so the status code does not decide here.
  // A body that is not JSON leaves the version empty, and the inspection still succeeds.
  office.override_route("/version", 503, R"({"version":"9.9"})");
  EXPECT_EQ(inspect(office.address())->receiver_version, "9.9");
  office.override_route("/version", 200, "<html>", "text/html");
  auto id = inspect(office.address());
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->receiver_version);
}

// ---- pairing --------------------------------------------------------------------

TEST_F(LinkTest, LanPairingStoresThePairing) {
  LogCapture logs;
  auto a = lan_args();
  // The two blank labels end differently: the practitioner's is sent as null, while the
  // workstation's is replaced by hostname_label().
  a.practitioner_label = "  ";
  a.label = " \t";
  auto s = pair(root(), a);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->paired && s->online);
  EXPECT_EQ(s->address, office.address());
  EXPECT_EQ(s->label, hostname_label());
  EXPECT_EQ(s->via, Via::Lan);
  EXPECT_FALSE(s->remote_capable);
  auto stored = load_for(root(), "dr-a");
  EXPECT_EQ(stored.address, office.address());
  EXPECT_EQ(stored.cert_fingerprint, office.fingerprint("valid"));
  EXPECT_EQ(stored.cert_pem, office.pem("valid"));
  EXPECT_TRUE(stored.token.starts_with("tok-"));
  EXPECT_EQ(stored.poste_id, "poste-1");
  EXPECT_FALSE(stored.remote);
  EXPECT_TRUE(stored.paired_at.ends_with("+00:00")) << stored.paired_at;
  EXPECT_TRUE(logs.contains("[Receiver] poste appairé au serveur " + office.address() + " (au cabinet)"));

  auto log = office.requests();
  // Pairing costs two requests, the second being /pair. It carries no Authorization header because
  // the token only arrives in its answer.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/pair");
  EXPECT_FALSE(log[1]["headers"].contains("Authorization"));
  auto body = nlohmann::json::parse(log[1]["body"].get<std::string>());
  EXPECT_EQ(body["code"], "ABCD2345");
  EXPECT_EQ(body["device_id"], network::get_hardware_id().value());
  EXPECT_EQ(body["practitioner_id"], "dr-a");
  EXPECT_TRUE(body["practitioner_label"].is_null());
  EXPECT_EQ(body["client_type"], "desktop-cabinet");
  EXPECT_EQ(body["protocol_version"], 1);
  // Six fields are checked by name above. The count of seven also catches a field that is added or
  // dropped by accident.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 7u);
}

TEST_F(LinkTest, RemotePairingKeepsNoAddress) {
  // The double starts with another code, so it must learn this one before pair() is called.
  office.control("/state", {{"code", remote_code()}});
  LogCapture logs;
  auto a = lan_args();
  a.code = remote_code();
  for (char& c : a.code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The dash goes between the random half and the check half, giving wxyz2345-, then the check in
  // lower case.
  a.code.insert(8, "-");
  a.expected_fingerprint = " " + a.expected_fingerprint + " ";
  // The presence of these parameters makes the pairing a remote one. pair() still connects to
  // a.address, but the address is left out of the status and the store, and via becomes Relay.
  a.remote = RemotePairParams{"rcv-9"};
  a.label = "Cabinet Nord";
  auto s = pair(root(), a);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->address, "");
  EXPECT_EQ(s->via, Via::Relay);
  EXPECT_TRUE(s->remote && s->remote_capable);
  auto stored = load_for(root(), "dr-a");
  EXPECT_EQ(stored.address, "");
  EXPECT_EQ(stored.receiver_id, "rcv-9");
  EXPECT_EQ(stored.label, "Cabinet Nord");
  EXPECT_TRUE(logs.contains("[Receiver] poste appairé au serveur du cabinet (depuis l'extérieur)"));
}

TEST_F(LinkTest, ServerReceiverIdWins) {
  // lan_args() gives no receiver id, so the stored one can only come from the server's answer. It
  // is enough to make a LAN pairing remote_capable.
  office.control("/state", {{"receiver_id", "rcv-server"}});
  auto s = pair(root(), lan_args());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->remote_capable);
  EXPECT_EQ(load_for(root(), "dr-a").receiver_id, "rcv-server");
}

// Runs each refusal on the same config folder and checks that no store file appears. The error
// text tells which check fired, and so fixes the order of the checks.
TEST_F(LinkTest, RefusalsStoreNothing) {
  const std::string mismatch =
      "Ce code ne correspond pas au serveur joint. Vérifiez le code (16 caractères, généré au cabinet avec « Pour un "
      "poste hors du cabinet »). S'il est correct, n'appairez pas : le serveur joint n'est pas celui de votre cabinet.";
  struct Case {
    const char* name;
    std::function<void(PairArgs&)> change;
    std::function<void()> server;
    std::string expected;
    // Set where the message ends in transport details that can vary; only its beginning is then
    // compared.
    bool prefix = false;
  };
  std::string upper = office.fingerprint("valid");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Remote cases fail in the local code check: one code has 15 symbols, one has 16 but contains I.
  // With both a wrong code and a blank practitioner, the code error is reported.
  const std::vector<Case> cases = {
      {"remote code of 15", [&](PairArgs& a) { a.code = remote_code().substr(1); a.remote = RemotePairParams{"r"}; }, {},
       mismatch},
      {"remote code with I", [&](PairArgs& a) { a.code = "WXYI2345AAAAAAAA"; a.remote = RemotePairParams{"r"}; }, {},
       mismatch},
      {"remote, human fingerprint",
       [&](PairArgs& a) {
         // The code is right for this server. Only the grouped form of the fingerprint makes the
         // match fail.
         a.code = remote_code();
         a.expected_fingerprint = human_fingerprint(a.expected_fingerprint);
         a.remote = RemotePairParams{"r"};
       },
       {}, mismatch},
      {"wrong code wins over blank practitioner",
       [&](PairArgs& a) { a.code = "AAAAAAAAAAAAAAAA"; a.practitioner_id = " "; a.remote = RemotePairParams{"r"}; }, {},
       mismatch},
      {"blank practitioner", [](PairArgs& a) { a.practitioner_id = " \u00a0"; }, {},
       "Aucun praticien associé à ce compte. Reconnectez-vous avant d'appairer ce poste."},
      {"fingerprint changed", [&](PairArgs& a) { a.expected_fingerprint = office.fingerprint("impostor"); }, {},
       "L'empreinte du serveur a changé depuis la vérification. Appairage annulé — un autre appareil se fait peut-être "
       "passer pour le serveur du cabinet."},
      {"lan, human fingerprint", [&](PairArgs& a) { a.expected_fingerprint = human_fingerprint(a.expected_fingerprint); },
       {},
       "L'empreinte du serveur a changé depuis la vérification. Appairage annulé — un autre appareil se fait peut-être "
       "passer pour le serveur du cabinet."},
      {"upper-case served fingerprint", {},
       [&] {
         // The certificate is the real one and the digits agree; the capitals alone make pair()
         // refuse the answer.
         office.override_route("/cert", 200,
                               nlohmann::json{{"pem", office.pem("valid")}, {"fingerprint", upper}}.dump());
       },
       "Réponse incohérente du serveur. Appairage refusé."},
      {"wrong code (server decides)", [](PairArgs& a) { a.code = "ZZZZ9999"; }, {}, "code d'appairage invalide (HTTP 403)"},
      {"pair answer without token", {},
       [&] { office.override_route("/pair", 200, R"({"poste_id":"p","receiver_version":"1","protocol_version":1})"); },
       "réponse inattendue du serveur : missing field `token` (HTTP 200)"},
      {"certificate swapped between /cert and /pair", {},
       [&] {
         // The override keeps /cert answering with the valid certificate while TLS presents
         // another. The checks on the /cert answer therefore pass, and the refusal comes from the
         // pinned connection made for /pair.
         office.override_route("/cert", 200, nlohmann::json{{"pem", office.pem("valid")},
                                                            {"fingerprint", office.fingerprint("valid")}}.dump());
         office.use_cert("impostor");
       },
       "Appairage impossible : ", true},
      {"server stopped", {}, [&] { office.stop(); }, "Serveur injoignable : ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case may have left: overrides, another certificate, a stopped
    // server. The log is cleared last, so the request count below belongs to this case alone.
    office.control("/override", {{"path", "/cert"}, {"status", nullptr}});
    office.control("/override", {{"path", "/pair"}, {"status", nullptr}});
    office.use_cert("valid");
    office.start();
    office.control("/log/clear");
    if (c.server) c.server();
    // Built after the server change without being affected by it: fingerprint("valid") reads the
    // record taken when the double started, not the certificate now served.
    PairArgs a = lan_args();
    if (c.change) c.change(a);
    auto r = pair(root(), a);
    ASSERT_FALSE(r);
    if (c.prefix)
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    else
      EXPECT_EQ(r.error(), c.expected);
    // A code that fails its own check must be refused before the server is contacted, so that the
    // code is never sent to it.
    if (c.expected == mismatch) {
      EXPECT_EQ(office.requests().size(), 0u);
    }
    EXPECT_FALSE(fs::exists(store_file()));
  }
}

// ---- status ---------------------------------------------------------------------

TEST_F(LinkTest, StatusWithoutPairing) {
  // With nothing stored, status() answers locally. The practitioner id asked for is not echoed
  // back.
  auto s = status(root(), env, "dr-a", std::nullopt);
  EXPECT_FALSE(s.paired);
  EXPECT_EQ(s.practitioner_id, "");
  EXPECT_FALSE(s.via);
  EXPECT_EQ(office.requests().size(), 0u);

  ReceiverPairing p;
  p.token = "t";
  p.address = office.address();
  p.practitioner_id = "dr-a";
  ASSERT_TRUE(save(root(), p));  // no certificate: not paired
  EXPECT_FALSE(status(root(), env, "dr-a", std::nullopt).paired);
}

TEST_F(LinkTest, StatusOnlineLearnsTheReceiverIdOnce) {
  ASSERT_TRUE(pair(root(), lan_args()));
  // Set after pairing, so the store has no receiver id yet and status() has to learn it from the
  // server.
  office.control("/state", {{"receiver_id", "rcv-7"}});
  auto s = status(root(), env, " dr-a ", std::nullopt);
  EXPECT_TRUE(s.paired);
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.via, Via::Lan);
  EXPECT_EQ(s.receiver_version, "2.3.1");
  EXPECT_EQ(s.server_seq, 42);
  EXPECT_EQ(s.cursor, 7);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(s.remote_capable);
  EXPECT_EQ(load_for(root(), "dr-a").receiver_id, "rcv-7");
  // The second call gets the same receiver id and must leave the file alone; an unchanged
  // modification time shows that nothing was rewritten.
  auto mtime = fs::last_write_time(store_file());
  auto again = status(root(), env, "dr-a", std::nullopt);
  EXPECT_TRUE(again.online);
  EXPECT_EQ(fs::last_write_time(store_file()), mtime);
  auto log = office.requests();
  EXPECT_EQ(log.back()["headers"]["X-Client-Type"], "desktop-cabinet");
  EXPECT_TRUE(log.back()["headers"]["Authorization"].get<std::string>().starts_with("Bearer tok-"));
  // The route cache is not part of the fixture and would outlive this test, so its entry is
  // dropped here.
  invalidate(office.fingerprint("valid"));
}

TEST_F(LinkTest, StatusErrors) {
  ASSERT_TRUE(pair(root(), lan_args()));
  std::string before = read_file(store_file()).value();

  // A 401 gets a fixed message in place of the server's text. The pairing stays stored byte for
  // byte, since a refused token does not erase it.
  office.override_route("/sync/meta", 401, R"({"error":"jeton révoqué"})");
  auto revoked = status(root(), env, "dr-a", std::nullopt);
  EXPECT_FALSE(revoked.online);
  EXPECT_EQ(revoked.error, "Ce poste a été révoqué sur le serveur. Refaites l'appairage.");
  EXPECT_EQ(read_file(store_file()).value(), before);

  office.override_route("/sync/meta", 503, R"({"error":"maintenance"})");
  EXPECT_EQ(status(root(), env, "dr-a", std::nullopt).error, "maintenance (HTTP 503)");

  // The route was cached by the calls above; a transport failure forgets it.
  EXPECT_TRUE(testing_hooks::has_fresh_route(office.fingerprint("valid")));
  office.use_cert("impostor");
  // The cached LAN route is used without a new choice, so via is still set although the pinned
  // handshake fails. That failure then drops the route.
  auto pinned = status(root(), env, "dr-a", std::nullopt);
  EXPECT_EQ(pinned.via, Via::Lan);
  ASSERT_TRUE(pinned.error);
  EXPECT_TRUE(pinned.error->starts_with("Serveur injoignable : ")) << *pinned.error;
  EXPECT_NE(pinned.error->find("l'empreinte du serveur ne correspond pas à celle vérifiée à l'appairage"),
            std::string::npos);
  EXPECT_FALSE(testing_hooks::has_fresh_route(office.fingerprint("valid")));

  // Route choice itself fails: the stored address is silent.
  office.stop();
  // No route is cached, the stored address is silent, and env offers neither discovery nor relay.
  // No route is chosen, hence the empty via and a different message from the one above.
  auto offline = status(root(), env, "dr-a", std::nullopt);
  EXPECT_FALSE(offline.via);
  EXPECT_EQ(offline.error,
            "Serveur du cabinet injoignable. Vos données restent sur ce poste et repartiront au retour du serveur.");
  office.use_cert("valid");
  office.start();
  // The 503 override survives stop and start, so it has to be removed before status() can be
  // online again.
  office.control("/override", {{"path", "/sync/meta"}, {"status", nullptr}});
  EXPECT_TRUE(status(root(), env, "dr-a", std::nullopt).online);
  invalidate(office.fingerprint("valid"));
}

}  // namespace
}  // namespace ostrel::receiver
