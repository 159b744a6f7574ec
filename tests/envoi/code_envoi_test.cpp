// Sendings by code against the office-server double (HTTPS on loopback,
// openssl-made certificates) and pick-ups through the relay double (a real
// WebSocket relay bridging to the double's TLS port): creating, listing and
// withdrawing; picking up into a second catalog; refusals of the server, of
// the relay and of a certificate that does not fit the code; an interrupted
// download resumed with Range; a damaged download.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <boost/asio/thread_pool.hpp>

#include "catalog/app_test_support.h"
#include "catalog/catalog_test_support.h"
#include "core/base64.h"
#include "core/json.h"
#include "case_fixture.h"
#include "envoi/cabinet.h"
#include "envoi/envoi.h"
#include "envoi/retrait.h"
#include "receiver/peer_process.h"
#include "receiver/receiver_test_support.h"

namespace ostrel::envoi {
namespace {
namespace fs = std::filesystem;
using catalog::testing::exec;
using catalog::testing::make_jpeg;
using catalog::testing::q;
using catalog::testing::query_int;
using catalog::testing::read_bytes;
using catalog::testing::sh;
using catalog::testing::write_bytes;
using catalog::testing::TempDir;
using receiver::testing::OfficeDouble;
using receiver::testing::Peer;

// Follows a sending by code from one catalog to another: a case of catalog A is placed in an
// office-server double, cabinet::creer_code obtains a code for it, and retrait::retirer uses that
// code through a relay process to bring the case into catalog B. The fixture pairs the client with
// the double, and tests bend the double's answers through its control routes before they call the
// code under test. Contents have to be prepared before a code is created, since the double hands
// them to the sendings that follow. The tests at the end need no server and check how answers,
// addresses and sendings are read.
constexpr std::string_view kAlias = "CABN2";
constexpr std::string_view kPraticien = "prat-1";
constexpr std::string_view kToken = "tok-envoi-test";

// Runs the Python relay as a child process with the plan as its JSON argument. The process belongs
// to the object, so a relay that should be gone is one whose object has left its scope.
class Relay : public Peer {
 public:
  explicit Relay(const Json& plan)
      : Peer({receiver::testing::kPython, std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_relay/relay.py",
              plan.dump()}) {}
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }
  // The relay gives its log over plain HTTP on the same port that takes the WebSocket connections.
  Json sessions() const {
    return Json::parse(receiver::testing::sh("curl -s http://127.0.0.1:" + std::to_string(port()) + "/_log"));
  }
};

class EnvoiCode : public ::testing::Test {
 protected:
  void SetUp() override {
    office_ = std::make_unique<OfficeDouble>(dir_ / "office");
    // The token and the receiver id set in the double are the ones pair_with stores on the
    // client's side; they have to agree for requests to be accepted.
    office_->control("/state", {{"token", kToken}, {"receiver_id", "rcv-1"}});
    pair_with("valid");
    ASSERT_TRUE(catalog::testing::open_new_catalog(a_, dir_ / "A"));
    ASSERT_TRUE(catalog::testing::open_new_catalog(b_, dir_ / "B"));
    // The widths come out as 600, 601 and 602, so the three originals differ in more than colour.
    // The map returned is keyed by fingerprint.
    originals_ = testing::seed_case(a_, dir_ / "A", 600, 400);
    prepare_contents(Json::object());
  }
  // The pool is stopped and joined here because the event list, its mutex and the log capture are
  // declared after it and would be destroyed first, while a pool thread could still use them.
  ~EnvoiCode() override {
    pool_.stop();
    pool_.join();
  }

  // Stores the pairing under the test practitioner, replacing the one before. An empty address
  // means the double's own, and a null receiver id makes a pairing that does not say which listed
  // server it belongs to.
  void pair_with(std::string_view cert, std::optional<std::string> receiver_id = "rcv-1",
                 std::string address = "") {
    receiver::ReceiverPairing p;
    p.address = address.empty() ? office_->address() : address;
    p.cert_pem = office_->pem(cert);
    p.cert_fingerprint = office_->fingerprint(cert);
    p.token = std::string(kToken);
    p.practitioner_id = std::string(kPraticien);
    p.receiver_id = std::move(receiver_id);
    ASSERT_TRUE(receiver::save(config_, p));
  }

  // What the office server will hold for the next sendings: case1 of
  // catalog A as the composer makes it, `change` applied to the answer.
  void prepare_contents(const Json& change) {
    // The same title is used in the contents, in the request for a code and in the tombstone case
    // further down, where the composition is made once more.
    auto demande = demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), false);
    ASSERT_TRUE(demande);
    auto ici = composer_ici(a_, *demande);
    ASSERT_TRUE(ici) << ici.error();
    Json lignes = Json::array();
    for (const auto& l : ici->composition.lignes) lignes.push_back(Json::parse(ligne_text(l)));
    Json originaux = Json::object();
    // The originals travel inside a JSON body, hence the base64; their keys stay the fingerprints
    // the rows refer to.
    for (const auto& [e, p] : ici->originaux) originaux[e] = base64_encode(read_bytes(p));
    Json contenu = {{"casId", ici->composition.cas_id}, {"titre", "Pour avis"},
                    {"catalogue", ici->catalogue},     {"identiteGardee", false},
                    {"emetteur", "Dr Martin"},          {"lignes", lignes},
                    {"originaux", originaux}};
    // The update works on top-level keys: a change to "originaux" replaces the whole map, while a
    // key such as "format" is simply added.
    contenu.update(change);
    switches({{"contenu", contenu}});
  }

  // Talks to the double's control route, not to one the program uses. The client skips certificate
  // checks, so it works whichever certificate the double is showing. A failed request gives a null
  // value besides the test failure.
  Json switches(const Json& body, std::string method = "POST") {
    auto client = receiver::unverified();
    EXPECT_TRUE(client);
    receiver::Request r;
    r.method = method;
    r.url = "https://" + office_->address() + "/_double/envois";
    if (method == "POST") {
      r.body = body.dump();
      r.headers.push_back({"Content-Type", "application/json"});
    }
    auto answer = client->send(r);
    EXPECT_TRUE(answer);
    return answer ? Json::parse(answer->body) : Json();
  }

  cabinet::Acces acces() { return cabinet::Acces{config_, receiver::RouteEnv{&pool_, {}}}; }

  // A request that succeeds as it stands. Tests change one part of it at a time, so that a refusal
  // can be put down to that part.
  cabinet::CreerCode creation() {
    cabinet::CreerCode c;
    c.practitioner_id = std::string(kPraticien);
    c.serveurs = {{"rcv-1", std::string(kAlias)}};
    c.case_id = "case1";
    c.titre = "Pour avis";
    c.jours = 7;
    c.emetteur = "Dr Martin";
    c.appli = "1.4.2";
    return c;
  }
  Result<cabinet::CodeCree> creer(const cabinet::CreerCode& c) {
    // The photos and the catalog version are asked for through a callback, which reads catalog A
    // with the request's own case and photo list.
    return cabinet::creer_code(acces(), c, [&] { return cabinet::photos_et_version(a_, c.case_id, c.photo_ids); });
  }

  retrait::RetraitEnv env_retrait() {
    retrait::RetraitEnv env;
    env.catalog = &b_;
    env.cache_root = dir_ / "cache";
    env.tunnel_pool = &pool_;
    // Progress is appended under a mutex because it may be reported from a thread other than the
    // test's.
    env.emettre = [this](const retrait::Progression& p) {
      std::lock_guard lk(events_mutex_);
      events_.push_back(p);
    };
    // The received file goes into catalog B; the sending catalog A is never given to the pick-up.
    env.importer = [this](const std::string& chemin) { return importer(b_, fs::path(chemin), 800, 80); };
    return env;
  }
  Result<OrderedJson> retirer(std::string_view code, const Relay& relay) {
    return retrait::retirer(env_retrait(), code, relay.url());
  }
  // The relay knows this one alias and bridges it to the double's address, so another alias is
  // refused by the relay before any server is reached.
  Json relay_plan() const { return {{"mode", "bridge"}, {"aliases", {{std::string(kAlias), office_->address()}}}}; }
  // Holds one folder for each code being picked up. Tests look here for what a failed or finished
  // pick-up leaves.
  fs::path en_cours() const { return dir_ / "cache" / "envois-en-cours"; }
  std::size_t photos_b() {
    auto open = lock_open_catalog(b_);
    return static_cast<std::size_t>(query_int(open->db(), "SELECT COUNT(*) FROM photos"));
  }

  TempDir dir_;
  fs::path config_ = dir_ / "config";
  std::unique_ptr<OfficeDouble> office_;
  CatalogState a_, b_;
  boost::asio::thread_pool pool_{4};
  std::map<std::string, std::string> originals_;
  std::mutex events_mutex_;
  std::vector<retrait::Progression> events_;
  catalog::testing::LogCapture logs_;
};

TEST_F(EnvoiCode, CreateListAndWithdraw) {
  auto cree = creer(creation());
  ASSERT_TRUE(cree) << cree.error();
  // The code has 25 characters in five groups of five, plus four dashes: 25 + 4 = 29. The
  // characters are the alias (5), the secret (12) and the control (8).
  ASSERT_EQ(cree->code.size(), 29u);
  for (std::size_t i : {5u, 11u, 17u, 23u}) EXPECT_EQ(cree->code[i], '-');
  auto code = CodeEnvoi::lire(cree->code);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->alias(), kAlias);
  EXPECT_TRUE(code->certificat_conforme(office_->fingerprint("valid")));
  // The control in the code is tied to one certificate's fingerprint, which is how the receiver
  // can tell an impostor from the right server without having met either.
  EXPECT_FALSE(code->certificat_conforme(office_->fingerprint("impostor")));
  EXPECT_EQ(cree->photos, 3u);
  EXPECT_TRUE(logs_.contains("[Envoi] code créé (3 photo(s), via Lan)"));
  auto answer = cabinet::to_json(*cree);
  EXPECT_EQ(to_json_text(answer).substr(0, 7), "{\"id\":\"");
  std::vector<std::string> keys;
  for (auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "code", "expireLe", "photos", "poids", "avertissements"}));

  // The request: bearer token, client type, the body's keys in order.
  Json post;
  // The loop keeps the last match; at this point a single sending has been created, so it is that
  // one.
  for (const auto& r : office_->requests())
    if (r["method"] == "POST" && r["path"] == "/envois") post = r;
  EXPECT_EQ(post["headers"]["Authorization"], fmt::format("Bearer {}", kToken));
  EXPECT_EQ(post["headers"]["X-Client-Type"], "desktop-cabinet");
  // The body is compared as text, so the order of the keys counts as well as their values. The
  // catalog version is read from the database, to keep pace with the schema.
  EXPECT_EQ(post["body"].get<std::string>(),
            R"({"photoIds":["ph0","ph1","ph2"],"titre":"Pour avis","garderIdentite":false,"jours":7,)"
            R"("emetteur":"Dr Martin","catalogue":)" +
                std::to_string(query_int(lock_open_catalog(a_)->db(), "SELECT MAX(version) FROM schema_version")) +
                R"(,"appli":"1.4.2"})");

  // Explicit photos win over a case that no longer exists; jours unchanged.
  auto c = creation();
  c.case_id = "gone";
  c.photo_ids = std::vector<std::string>{"ph1"};
  // The number is above what a signed 32-bit integer holds (2,147,483,647) but fits an unsigned
  // one (up to 4,294,967,295).
  c.jours = 4000000000u;
  ASSERT_TRUE(creer(c));

  // The spaces around the practitioner's id must not keep its pairing from being found.
  auto list = cabinet::mes_envois(acces(), "  prat-1 ", std::nullopt);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The first sending stands at index 0; the checks after the withdrawal rely on this order to
  // tell the two apart.
  EXPECT_EQ((*list)[0].id, cree->id);
  EXPECT_EQ((*list)[0].etat, cabinet::EtatEnvoi::Attente);
  auto listed = cabinet::to_json(*list);
  // A sending not yet picked up shows the date as null; the key itself is still there.
  EXPECT_TRUE(listed[0]["retireLe"].is_null());
  EXPECT_EQ(listed[0]["etat"], "attente");

  // Characters other than hexadecimal digits and dashes are dropped from the id. Of "/../zz"
  // nothing is left, so the request goes to the plain id's path and cannot climb out of it.
  ASSERT_TRUE(cabinet::annuler_code(acces(), kPraticien, std::nullopt, cree->id + "/../zz"));
  EXPECT_EQ(office_->count("DELETE", "/envois/" + cree->id), 1u);
  EXPECT_TRUE(logs_.contains("[Envoi] code annulé"));
  list = cabinet::mes_envois(acces(), kPraticien, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].etat, cabinet::EtatEnvoi::Annule);
  // The second sending must still be waiting: a withdrawal touches the one id it names.
  EXPECT_EQ((*list)[1].etat, cabinet::EtatEnvoi::Attente);

  // An id of foreign characters only: DELETE on "/envois/", answered 404.
  auto gone = cabinet::annuler_code(acces(), kPraticien, std::nullopt, "zz/..");
  ASSERT_FALSE(gone);
  // The 404 is told as a server in need of an update, the same text a missing route gives when a
  // code is created.
  EXPECT_EQ(gone.error(), cabinet::kMiseAJour);
  EXPECT_EQ(office_->count("DELETE", "/envois/"), 1u);
}

TEST_F(EnvoiCode, CreationRefusals) {
  // A case bends the request, the server or both, then expects one text. The server change is a
  // function so that it takes effect just before its own case runs.
  struct Case {
    std::string name;
    std::function<void(cabinet::CreerCode&)> change;
    std::function<void()> server;
    std::string expected;  // whole text, or a prefix ending with "…"
  };
  auto none = [] {};
  // The first eight cases fail on the client's side, before any request; the other eight get their
  // bad answer from the double. In the long HTML case the 1000 characters of the body are cut to
  // 200 for the message.
  std::vector<Case> cases = {
      {"no server listed", [](auto& c) { c.serveurs.clear(); }, none, std::string(cabinet::kPasConnu)},
      {"another server", [](auto& c) { c.serveurs = {{"rcv-2", std::string(kAlias)}}; }, none,
       std::string(cabinet::kPasConnu)},
      {"alias null", [](auto& c) { c.serveurs[0].envoi_alias.reset(); }, none, std::string(cabinet::kMiseAJour)},
      {"alias lower case", [](auto& c) { c.serveurs[0].envoi_alias = "cabn2"; }, none,
       std::string(cabinet::kMiseAJour)},
      {"alias of 6", [](auto& c) { c.serveurs[0].envoi_alias = "CABN22"; }, none, std::string(cabinet::kMiseAJour)},
      {"nothing to send", [](auto& c) { c.case_id.reset(); }, none, "Rien à envoyer."},
      {"empty photo list", [](auto& c) { c.photo_ids = std::vector<std::string>{}; }, none,
       "Aucune photo à envoyer."},
      {"case gone", [](auto& c) { c.case_id = "gone"; }, none, "Ce cas clinique n'existe plus."},
      {"405", [](auto&) {}, [&] { office_->override_route("/envois", 405, ""); }, std::string(cabinet::kMiseAJour)},
      {"404", [](auto&) {}, [&] { office_->override_route("/envois", 404, "<html/>", "text/html"); },
       std::string(cabinet::kMiseAJour)},
      {"401", [](auto&) {}, [&] { office_->override_route("/envois", 401, "{not json"); },
       std::string(cabinet::kRevoque)},
      {"500 with error", [](auto&) {}, [&] { office_->override_route("/envois", 500, R"({"error":"disque plein"})"); },
       "disque plein"},
      {"500 long html", [](auto&) {},
       [&] { office_->override_route("/envois", 500, std::string(1000, 'x'), "text/html"); }, std::string(200, 'x')},
      {"200 without poids", [](auto&) {},
       [&] {
         // The answer is valid JSON with status 200 but lacks one expected key, which is enough to
         // refuse it.
         office_->override_route("/envois", 200,
                                 R"({"id":"x","secret":"ABCDEFGHJKLM","controle":"ABCDEFGH","expireLe":"t",)"
                                 R"("photos":1,"avertissements":[]})");
       },
       "réponse inattendue du serveur : …"},
      {"control for another certificate", [](auto&) {}, [&] { switches({{"controle_cert", "impostor"}}); },
       std::string(cabinet::kCodeIncoherent)},
      {"secret of 11", [](auto&) {}, [&] { switches({{"secret", "ABCDEFGHJKL"}}); },
       std::string(cabinet::kCodeIncoherent)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = creation();
    k.change(c);
    k.server();
    auto r = creer(c);
    ASSERT_FALSE(r);
    if (k.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8; removing them leaves the fixed start of the
      // message, whose end depends on the JSON reader.
      EXPECT_TRUE(r.error().starts_with(k.expected.substr(0, k.expected.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), k.expected);
    }
    // A null status takes the override away again, so that the next case meets the normal route.
    office_->control("/override", {{"path", "/envois"}, {"status", nullptr}});
    switches({{"controle_cert", nullptr}});
  }
  // The alias comes first: nothing reached the server for the first eight.
  EXPECT_EQ(office_->count("POST", "/envois"), 8u);

  // Without a receiver id, the one listed server is used whatever its id;
  // two servers are one too many.
  pair_with("valid", std::nullopt);
  auto c = creation();
  c.serveurs = {{"autre", std::string(kAlias)}};
  EXPECT_TRUE(creer(c));
  // With two servers listed and no receiver id to choose by, there is no telling which alias
  // belongs in the code, so creation is refused.
  c.serveurs.push_back({"encore", std::string(kAlias)});
  EXPECT_EQ(creer(c).error(), cabinet::kPasConnu);

  // A pairing that cannot be used, a fingerprint of 63 digits.
  EXPECT_EQ(cabinet::appairage(config_, "personne").error(), cabinet::kNonRelie);
  // With neither an address nor a receiver id the pairing leads nowhere and counts as not linked.
  // The receiver id alone, set again below, is enough for it to count.
  receiver::ReceiverPairing relay_only = receiver::load_for(config_, kPraticien);
  relay_only.address.clear();
  relay_only.receiver_id.reset();
  ASSERT_TRUE(receiver::save(config_, relay_only));
  EXPECT_EQ(creer(creation()).error(), cabinet::kNonRelie);
  relay_only.receiver_id = "rcv-1";
  ASSERT_TRUE(receiver::save(config_, relay_only));
  EXPECT_TRUE(cabinet::appairage(config_, kPraticien));
  auto p = receiver::load_for(config_, kPraticien);
  p.address = office_->address();
  // Dropping the first digit leaves 63 of 64. The pairing still loads, and the fingerprint is
  // refused when it is to be used.
  p.cert_fingerprint = p.cert_fingerprint.substr(1);
  ASSERT_TRUE(receiver::save(config_, p));
  EXPECT_EQ(cabinet::mes_envois(acces(), kPraticien, std::nullopt).error(),
            "Empreinte du serveur invalide — appairage à refaire.");

  // The office server off, no relay: the route's own text, no request sent.
  pair_with("valid");
  receiver::invalidate(office_->fingerprint("valid"));
  office_->stop();
  auto off = cabinet::mes_envois(acces(), kPraticien, std::nullopt);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(),
            "Serveur du cabinet injoignable. Vos données restent sur ce poste et repartiront au retour du serveur.");
  office_->start();
}

TEST_F(EnvoiCode, ListingAnswers) {
  auto list = [&] { return cabinet::mes_envois(acces(), kPraticien, std::nullopt); };
  office_->override_route("/envois", 200, "[]");
  ASSERT_TRUE(list());
  EXPECT_EQ(to_json_text(cabinet::to_json(*list())), "[]");
  // The item has a key the client does not know and lacks "retireLe". The expected text below
  // leaves out the first, gives null for the second and puts the keys in a fixed order.
  Json item = {{"id", "e1"},        {"titre", "T"}, {"creeLe", "c"}, {"expireLe", "x"},   {"etat", "retire"},
               {"photos", 2},       {"poids", 10},  {"octetsServis", 4}, {"identiteGardee", true}, {"extra", 1}};
  office_->override_route("/envois", 200, Json::array({item}).dump());
  auto one = list();
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(to_json_text(cabinet::to_json(*one)),
            R"([{"id":"e1","titre":"T","creeLe":"c","expireLe":"x","etat":"retire","retireLe":null,"photos":2,)"
            R"("poids":10,"octetsServis":4,"identiteGardee":true}])");
  // A state in capitals, a negative count and a fractional weight: a single bad field refuses the
  // whole list instead of skipping the item.
  for (auto bad : {Json{{"etat", "RETIRE"}}, Json{{"photos", -1}}, Json{{"poids", 1.5}}}) {
    Json i = item;
    // Each round starts from the good item, so just one field is wrong at a time.
    i.update(bad);
    office_->override_route("/envois", 200, Json::array({i}).dump());
    auto r = list();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("réponse inattendue du serveur : ")) << r.error();
  }
  office_->override_route("/envois", 403, R"({"error":"interdit ici"})");
  // A refusal that carries its own error text is passed on word for word.
  EXPECT_EQ(list().error(), "interdit ici");
  // A withdrawal answered 204 without a body.
  office_->override_route("/envois/abc", 204, "");
  EXPECT_TRUE(cabinet::annuler_code(acces(), kPraticien, std::nullopt, "abc"));
}

TEST_F(EnvoiCode, PickUpThroughTheRelay) {
  auto cree = creer(creation());
  ASSERT_TRUE(cree) << cree.error();
  Relay relay(relay_plan());
  // Typed in lower case with spaces.
  std::string typed = cree->code;
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto recu = retirer(" " + typed + " ", relay);
  ASSERT_TRUE(recu) << recu.error();
  EXPECT_EQ((*recu)["photos"], 3);
  EXPECT_EQ((*recu)["emetteur"], "Dr Martin");
  std::vector<std::string> keys;
  for (auto& [k, v] : recu->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"casId", "titre", "photos", "dejaPresent", "fichiersNonRanges",
                                            "photosTouchees", "emetteur"}));
  EXPECT_EQ(photos_b(), 3u);
  // The originals arrived byte for byte.
  for (const auto& [h, bytes] : originals_) {
    // Two checks in one: the outer value says that the lookup worked, the inner one that a file
    // was found.
    auto local = fichier_local(b_, h);
    ASSERT_TRUE(local && *local);
    EXPECT_EQ(read_bytes(**local), bytes);
  }
  // Events: connexion, photos with growing counts, ouverture with the total.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().etape, "connexion");
  EXPECT_EQ(events_.back().etape, "ouverture");
  std::uint64_t total = 0;
  for (const auto& [h, b] : originals_) total += b.size();
  // The last event must stand at the sum of the three originals' sizes, both as done and as total.
  EXPECT_EQ(events_.back().fait, total);
  EXPECT_EQ(events_.back().total, total);
  // The loop covers the events between the first and the last. Counts may repeat but must never go
  // back.
  for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i].etape, "photos");
    EXPECT_GE(events_[i].fait, events_[i - 1].fait);
  }
  // The relay saw the alias; the server saw the secret, then the end.
  auto sessions = relay.sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0]["path"], "/envoi");
  // The relay is told the alias, which it needs to find the office; the secret goes to the server
  // beyond it.
  EXPECT_EQ(sessions[0]["headers"]["X-Ostrel-Envoi"], kAlias);
  // The end is reported once, after which the server treats the code as used.
  EXPECT_EQ(office_->count("POST", "/envoi/termine"), 1u);
  EXPECT_TRUE(logs_.contains("[Envoi] envoi reçu par code : 3 photo(s)"));
  // The working folder is gone; the code served once.
  EXPECT_TRUE(fs::is_empty(en_cours()));
  // The same code is refused by the server although catalog B still holds everything it brought.
  auto again = retirer(cree->code, relay);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Cet envoi a déjà été reçu : un code ne sert qu'une fois. Demandez un nouveau code à votre confrère.");

  // A second sending of the same photos: everything is already here, no file
  // is asked for.
  auto second = creer(creation());
  ASSERT_TRUE(second);
  events_.clear();
  // Counted before the second pick-up, because the first has already asked for this file.
  auto files_before = office_->count("GET", "/envoi/fichier/" + originals_.begin()->first);
  auto recu2 = retirer(second->code, relay);
  ASSERT_TRUE(recu2) << recu2.error();
  EXPECT_EQ((*recu2)["dejaPresent"], true);
  EXPECT_EQ(office_->count("GET", "/envoi/fichier/" + originals_.begin()->first), files_before);
  // With nothing to download there is no "photos" event: "connexion" is followed directly by
  // "ouverture", with a total of 0.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].etape, "ouverture");
  EXPECT_EQ(events_[1].total, 0u);
}

TEST_F(EnvoiCode, PickUpRefusals) {
  auto cree = creer(creation());
  ASSERT_TRUE(cree) << cree.error();
  auto code = *CodeEnvoi::lire(cree->code);
  Relay relay(relay_plan());
  // A code of the right server with a secret it never issued.
  std::string secret = "ZZZZZZZZZZZZ";
  // The control is computed for this secret and the right certificate, so the code passes the
  // certificate check and the refusal comes from the server.
  auto unknown = CodeEnvoi::nouveau(kAlias, secret, *controle(secret, office_->fingerprint("valid")));
  EXPECT_EQ(retirer(unknown->affiche(), relay).error(),
            "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.");
  // An alias the relay does not know.
  auto other = CodeEnvoi::nouveau("ZZZZZ", code.secret(), code.controle());
  // The relay's refusal of an alias reads the same as the server's refusal of a secret: the user
  // has one thing to do in both cases.
  EXPECT_EQ(retirer(other->affiche(), relay).error(),
            "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.");
  // Refusals of the relay itself.
  for (auto [status, error, message] :
       std::vector<std::tuple<int, std::string, std::string>>{
           {503, "receiver_offline",
            "Le serveur du cabinet de votre confrère est éteint ou hors ligne. Réessayez plus tard ou prévenez-le."},
           {429, "too_many_attempts", "Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure."},
           {403, "CODE_INVALIDE", "Le service de réception Ostrel est momentanément indisponible. Réessayez plus tard."}}) {
    // Each round has a relay of its own that refuses at once with this status and error name. The
    // third name has no text of its own in the client and gets the general one.
    Relay refusing({{"mode", "refuse"}, {"status", status}, {"body", Json{{"error", error}}.dump()}});
    EXPECT_EQ(retirer(cree->code, refusing).error(), message) << error;
  }
  // No relay at all.
  {
    std::uint16_t port;
    {
      Relay gone(relay_plan());
      // The port number outlives the relay; once the block ends, nothing of this test listens
      // there any more.
      port = gone.port();
    }
    auto r = retrait::retirer(env_retrait(), cree->code, fmt::format("ws://127.0.0.1:{}", port));
    EXPECT_EQ(r.error(), retrait::kRelaisInjoignable);
  }
  // A server whose certificate does not fit the code.
  office_->use_cert("impostor");
  // The server is reached and answers, but its certificate does not match the control in the code.
  EXPECT_EQ(retirer(cree->code, relay).error(), retrait::kServeurNeCorrespondPas);
  // The right certificate is put back, since the cases below have to get past this check.
  office_->use_cert("valid");
  // Code and relay address read first; no event for a bad code.
  events_.clear();
  // A zero is not in the alphabet of the codes, so reading fails before any connection and the
  // event list stays empty.
  EXPECT_EQ(retirer("CABN2-0000", relay).error(),
            "Le caractère « 0 » ne fait pas partie des codes Ostrel. Vérifiez le code reçu.");
  EXPECT_TRUE(events_.empty());
  // A wrong scheme, no address, and slashes alone, which leave nothing once they are trimmed.
  for (std::string url : {"https://relais", "", "///"})
    EXPECT_EQ(retrait::retirer(env_retrait(), cree->code, url).error(), retrait::kRelaisInvalide) << url;
  // Newer format or catalog, a fingerprint in capitals: nothing downloaded,
  // no working folder.
  auto sending_with = [&](const Json& change) {
    prepare_contents(change);
    auto c = creer(creation());
    EXPECT_TRUE(c) << c.error();
    // The lambda returns a value, so it cannot use ASSERT; after a failed creation it gives an
    // empty code, which the caller's comparison then refuses too.
    return c ? c->code : std::string();
  };
  EXPECT_EQ(retirer(sending_with({{"format", 2}}), relay).error(), kVersionPlusRecente);
  EXPECT_EQ(retirer(sending_with({{"catalogue", 100000}}), relay).error(), kVersionPlusRecente);
  {
    // The bytes are right and only the case of the fingerprint's letters differs. The sending is
    // refused as unreadable, not brought into the usual form.
    auto upper = originals_.begin()->first;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Json originaux = {{upper, base64_encode(originals_.begin()->second)}};
    EXPECT_EQ(retirer(sending_with({{"originaux", originaux}}), relay).error(), retrait::kIllisible);
  }
  if (fs::exists(en_cours())) {
    // Folders may remain, but a file of any kind would mean that a download had begun.
    for (auto& e : fs::recursive_directory_iterator(en_cours())) EXPECT_TRUE(e.is_directory()) << e.path();
  }
  // Expired and withdrawn sendings.
  prepare_contents(Json::object());
  for (std::string etat : {"expire", "annule"}) {
    auto c = creer(creation());
    ASSERT_TRUE(c);
    // The state is set for this one sending by its id, after its code was given out.
    switches({{"etat", {{c->id, etat}}}});
    auto r = retirer(c->code, relay);
    EXPECT_EQ(r.error(), etat == "expire" ? "Ce code a expiré. Demandez un nouveau code à votre confrère."
                                          : "Votre confrère a annulé cet envoi.");
  }
  // A case deleted in this catalog is not opened again.
  {
    auto c = creer(creation());
    ASSERT_TRUE(c);
    auto open = lock_open_catalog(b_);
    auto demande = demande_de(std::string("case1"), std::nullopt, std::string("Pour avis"), false);
    // The case's id in the sending is the one the composition gives, so the tombstone is made with
    // that id and not with a fixed one.
    auto ici = composer_ici(a_, *demande);
    exec(open->db(), fmt::format("INSERT INTO sync_tombstones (table_name, record_id) VALUES ('clinical_cases', '{}')",
                                 ici->composition.cas_id));
    // The catalog is given back before the pick-up, which works on the same one.
    open->release();
    EXPECT_EQ(retirer(c->code, relay).error(), "Ce cas a été supprimé de votre catalogue : il ne peut pas être rouvert.");
  }
  // None of the refusals above has brought a photo into catalog B.
  EXPECT_EQ(photos_b(), 0u);
}

TEST_F(EnvoiCode, InterruptedDownloadResumesWithRange) {
  auto cree = creer(creation());
  ASSERT_TRUE(cree) << cree.error();
  Relay relay(relay_plan());
  // The double breaks off a file after 1000 bytes, in the middle of an original.
  switches({{"cut_after", 1000}});
  auto first = retirer(cree->code, relay);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), retrait::kInterrompue);
  // One partial file of 1000 bytes waits in the code's working folder.
  fs::path dossier = en_cours() / empreinte_secret(CodeEnvoi::lire(cree->code)->secret()).substr(0, 16);
  std::vector<fs::path> partiels;
  for (auto& e : fs::directory_iterator(dossier))
    if (e.path().extension() == ".partiel") partiels.push_back(e.path());
  // One partial file, not three: the pick-up stops at the first broken download.
  ASSERT_EQ(partiels.size(), 1u);
  EXPECT_EQ(fs::file_size(partiels[0]), 1000u);
  // The file is named after its original's fingerprint, which is also the last part of the path it
  // is fetched from.
  std::string empreinte = partiels[0].stem().string();

  events_.clear();
  auto second = retirer(cree->code, relay);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(photos_b(), 3u);
  bool ranged = false;
  // Bytes 0 to 999 are held, so the request has to continue at offset 1000.
  for (const auto& r : office_->requests())
    if (r["path"] == "/envoi/fichier/" + empreinte && r["headers"].value("Range", "") == "bytes=1000-") ranged = true;
  EXPECT_TRUE(ranged);
  // The first piece of the resumed file counts the 1000 bytes already held.
  ASSERT_GE(events_.size(), 2u);
  // The event after "connexion" already includes the bytes on disk; a count starting again from 0
  // would make the progress jump back.
  EXPECT_GE(events_[1].fait, 1000u);
  EXPECT_TRUE(fs::is_empty(en_cours()));
}

// Partial files left by an earlier attempt: one holding the start of its
// original, one holding all of it. With `ignore_range` the server answers
// every file whole (200) and what the partial files held is dropped;
// otherwise the first is continued (206) and the second completed by 416.
class EnvoiCodeResume : public EnvoiCode, public ::testing::WithParamInterface<bool> {};

TEST_P(EnvoiCodeResume, PartialFilesLeftByAnEarlierAttempt) {
  const bool ignore_range = GetParam();
  auto cree = creer(creation());
  ASSERT_TRUE(cree) << cree.error();
  Relay relay(relay_plan());
  auto code = *CodeEnvoi::lire(cree->code);
  // The folder is made by the same function and from the same secret as the pick-up uses, so that
  // it finds the files put here.
  auto dossier = retrait::dossier_de_travail(dir_ / "cache", code.secret());
  ASSERT_TRUE(dossier);
  // The map is ordered by fingerprint. After two steps the iterator stands on the third original,
  // which has no partial file.
  auto it = originals_.begin();
  const auto& [h1, b1] = *it++;
  const auto& [h2, b2] = *it++;
  // When the server ignores ranges, the partial file holds bytes that belong to no original:
  // keeping them in front of the full answer would spoil the fingerprint. Otherwise it holds the
  // true first 512 bytes.
  write_bytes(*dossier / (h1 + ".partiel"), ignore_range ? std::string(512, 'z') : b1.substr(0, 512));
  // A complete original under its partial name, as if the earlier attempt had stopped just before
  // putting it in place.
  write_bytes(*dossier / (h2 + ".partiel"), b2);
  switches({{"ignore_range", ignore_range}});
  auto r = retirer(cree->code, relay);
  ASSERT_TRUE(r) << r.error();
  for (const auto& [h, bytes] : originals_) {
    auto local = fichier_local(b_, h);
    ASSERT_TRUE(local && *local);
    EXPECT_EQ(read_bytes(**local), bytes);
  }
  std::map<std::string, std::string> ranges;
  // The path's fixed part is 15 characters long; what follows is the fingerprint. A later request
  // for the same file would replace the earlier entry.
  for (const auto& q : office_->requests())
    if (q["path"].get<std::string>().starts_with("/envoi/fichier/"))
      ranges[q["path"].get<std::string>().substr(15)] = q["headers"].value("Range", "");
  EXPECT_EQ(ranges[h1], "bytes=512-");
  // The range starts right after the last byte, so a server that honours ranges has nothing to
  // send.
  EXPECT_EQ(ranges[h2], fmt::format("bytes={}-", b2.size()));
  // Without a partial file the request carries no Range header at all.
  EXPECT_EQ(ranges[it->first], "");
}

INSTANTIATE_TEST_SUITE_P(Range, EnvoiCodeResume, ::testing::Values(false, true));

TEST_F(EnvoiCode, DamagedDownloadIsFetchedAgain) {
  auto cree = creer(creation());
  ASSERT_TRUE(cree) << cree.error();
  Relay relay(relay_plan());
  const auto& [h, bytes] = *originals_.begin();
  std::string damaged = bytes;
  // One byte in the middle changes and the length stays, so the damage shows in the fingerprint
  // and not in the size.
  damaged[damaged.size() / 2] ^= 0x55;
  switches({{"put", {{h, base64_encode(damaged)}}}});
  auto r = retirer(cree->code, relay);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), retrait::kArriveAbime);
  // The damaged file is thrown away. Had it stayed as a partial file, the next attempt would
  // continue from bad bytes.
  EXPECT_TRUE(fs::is_empty(en_cours()));
  EXPECT_EQ(photos_b(), 0u);
  switches({{"put", {{h, base64_encode(bytes)}}}});
  // A failed pick-up does not use up the code: the same one works once the server has the right
  // bytes again.
  auto again = retirer(cree->code, relay);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(photos_b(), 3u);
}

TEST(EnvoiCodeWire, RefusalsAndRelayCodes) {
  // A missing body and an empty one are kept apart, since the function takes an optional.
  struct Case {
    int status;
    std::optional<std::string> body;
    std::string expected;
  };
  // A known word in "refus" decides the text whatever the status, even with a 500. A body that is
  // not JSON, an unknown word, another key or a key given twice falls back to the text with the
  // status number.
  std::vector<Case> cases = {
      {410, R"({"refus":"expire"})", "Ce code a expiré. Demandez un nouveau code à votre confrère."},
      {403, R"({"refus":"bloque","detail":"x"})",
       "Trop de codes erronés ont été essayés. Réessayez dans un quart d'heure."},
      {500, R"({"refus":"inconnu"})", "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère."},
      {410, R"({"refus":"vide"})", "Les photos de cet envoi n'existent plus chez votre confrère."},
      {404, "<html>non</html>", "Le cabinet de votre confrère a refusé la réception (HTTP 404)."},
      {404, "", "Le cabinet de votre confrère a refusé la réception (HTTP 404)."},
      {404, R"({"refus":"autre"})", "Le cabinet de votre confrère a refusé la réception (HTTP 404)."},
      {404, R"({"erreur":"inconnu"})", "Le cabinet de votre confrère a refusé la réception (HTTP 404)."},
      {404, R"({"refus":"inconnu","refus":"expire"})", "Le cabinet de votre confrère a refusé la réception (HTTP 404)."},
      {502, std::nullopt, "Le cabinet de votre confrère a refusé la réception (HTTP 502)."},
  };
  for (const auto& c : cases) {
    auto body = c.body ? std::optional<std::string_view>(*c.body) : std::nullopt;
    EXPECT_EQ(retrait::refus_de(static_cast<std::uint16_t>(c.status), body), c.expected) << c.body.value_or("-");
  }
  // Two error names of the relay share one text.
  EXPECT_EQ(retrait::message_relais("too_many_sessions"), retrait::message_relais("too_many_attempts"));
  EXPECT_EQ(retrait::message_relais("Code_invalide"),
            "Le service de réception Ostrel est momentanément indisponible. Réessayez plus tard.");
  // The slash, the dots and the "g" are dropped, while digits, dashes and the letters A to F in
  // either case stay.
  EXPECT_EQ(cabinet::urlencoding_simple("0b1c2d3e-aaaa-4bbb-8ccc-0123456789AB/..g"),
            "0b1c2d3e-aaaa-4bbb-8ccc-0123456789AB");
  EXPECT_EQ(cabinet::urlencoding_simple("éàü"), "");
  // Spaces around the address and slashes at its end are removed.
  EXPECT_EQ(retrait::adresse_relais("  wss://relais.example//  ").value_or("-"), "wss://relais.example");
  EXPECT_EQ(retrait::adresse_relais("ws://").value_or("-"), "ws:");
}

TEST(EnvoiCodeWire, ReadingTheSending) {
  std::string h(64, 'a');
  // The smallest sending that is accepted, with no sender's name. The variants below each change
  // one thing in it.
  Json base = {{"format", 1},      {"catalogue", 3}, {"appli", "1.0.0"},          {"creeLe", "c"},
               {"casId", "cas"},   {"titre", "T"},   {"photos", 1},               {"poids", 10},
               {"identiteGardee", false},            {"lignes", Json::array()},
               {"fichiers", Json::array({{{"empreinte", h}, {"taille", 10}}})}};
  auto read = [](const Json& j) { return retrait::lire_retrait(j.dump()); };
  ASSERT_TRUE(read(base));
  EXPECT_FALSE(read(base)->manifeste.emetteur);
  Json with_null = base;
  // A null sender is accepted just as a missing one is.
  with_null["emetteur"] = nullptr;
  EXPECT_TRUE(read(with_null));
  Json extra = base;
  // Unknown keys are let through, so a sender that adds one can still be read.
  extra["nouveau"] = {{"a", 1}};
  EXPECT_TRUE(read(extra));
  Json no_files = base;
  no_files.erase("fichiers");
  EXPECT_FALSE(read(no_files));
  Json photos_text = base;
  // The number written as text is refused, not converted.
  photos_text["photos"] = "1";
  EXPECT_FALSE(read(photos_text));
  // A second value after the sending is refused, while white space at the end, tested next, is
  // not.
  EXPECT_FALSE(retrait::lire_retrait(base.dump() + " {}"));
  EXPECT_TRUE(retrait::lire_retrait(base.dump() + " \n"));
  std::string twice = base.dump();
  // Position 1 is just after the opening brace, so the text now has two "titre" keys. It is
  // refused instead of letting one of them win.
  twice.insert(1, R"("titre":"A",)");
  EXPECT_FALSE(retrait::lire_retrait(twice));
  // Deep nesting inside a row is refused, not followed.
  Json deep = base;
  std::string nested = std::string(5000, '[') + std::string(5000, ']');
  std::string text = deep.dump();
  // The searched text is 10 characters long, so the row lands directly inside the array's opening
  // bracket. It is built as text to give the reader 5000 levels to refuse.
  text.insert(text.find("\"lignes\":[") + 10,
              R"({"table":"photos","id":"p","updated_at":"u","contenu":{"x":)" + nested + "}}");
  EXPECT_FALSE(retrait::lire_retrait(text));
}

}  // namespace
}  // namespace ostrel::envoi
