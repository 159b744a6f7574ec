// Sendings by code on the practitioner's own office server.
#include "envoi/cabinet.h"

#include <fmt/core.h>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "envoi/code.h"
#include "envoi/composer.h"
#include "envoi/source.h"
#include "receiver/read_json.h"
#include "envoi/envoi.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "receiver/receiver.h"
#include "receiver/records.h"

using ostrel::envoi::cabinet::CodeCree;
using ostrel::envoi::cabinet::EnvoiCree;
using ostrel::envoi::cabinet::EnvoiResume;
using ostrel::envoi::cabinet::EtatEnvoi;
using ostrel::envoi::cabinet::NouvelEnvoi;
using ostrel::envoi::cabinet::ServeurCabinet;

// An absent `envoiAlias` is read as an empty optional instead of refusing the whole list;
// alias_du_serveur then answers kMiseAJour, and only if that server is the paired one.
template <>
struct ostrel::RecordSpec<ServeurCabinet> {
  using T = ServeurCabinet;
  static constexpr std::string_view name = "ServeurCabinet";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("id", &T::id), ostrel::field("envoiAlias", &T::envoi_alias).or_default());
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// Field names are those of the POST /envois body. The struct is filled by position in creer_code,
// so a member added to or moved in NouvelEnvoi must be changed there as well as here.
template <>
struct ostrel::RecordSpec<NouvelEnvoi> {
  using T = NouvelEnvoi;
  static constexpr std::string_view name = "NouvelEnvoi";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("photoIds", &T::photo_ids), ostrel::field("titre", &T::titre),
      ostrel::field("garderIdentite", &T::garder_identite), ostrel::field("jours", &T::jours),
      ostrel::field("emetteur", &T::emetteur), ostrel::field("catalogue", &T::catalogue),
      ostrel::field("appli", &T::appli));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// `avertissements` stays raw JSON at this stage: its shape is checked entry by entry in
// creer_code, which can then give a precise message.
template <>
struct ostrel::RecordSpec<EnvoiCree> {
  using T = EnvoiCree;
  static constexpr std::string_view name = "EnvoiCree";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("id", &T::id), ostrel::field("secret", &T::secret), ostrel::field("controle", &T::controle),
      ostrel::field("expireLe", &T::expire_le), ostrel::field("photos", &T::photos), ostrel::field("poids", &T::poids),
      ostrel::field("avertissements", &T::avertissements));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// `secret` and `controle` have no field of their own here: they reach the caller inside `code`.
template <>
struct ostrel::RecordSpec<CodeCree> {
  using T = CodeCree;
  static constexpr std::string_view name = "CodeCree";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("id", &T::id), ostrel::field("code", &T::code), ostrel::field("expireLe", &T::expire_le),
      ostrel::field("photos", &T::photos), ostrel::field("poids", &T::poids),
      ostrel::field("avertissements", &T::avertissements));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// The names follow the order of the EtatEnvoi enumerators, from "attente" for Attente (0) to
// "annule" for Annule (3). A new state needs its name at the same position.
template <>
struct ostrel::EnumSpec<EtatEnvoi> {
  static constexpr std::array<std::string_view, 4> names{"attente", "retire", "expire", "annule"};
};

// `retireLe` is the one field that may be absent, as for a sending nobody has collected yet.
template <>
struct ostrel::RecordSpec<EnvoiResume> {
  using T = EnvoiResume;
  static constexpr std::string_view name = "EnvoiResume";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("id", &T::id), ostrel::field("titre", &T::titre), ostrel::field("creeLe", &T::cree_le),
      ostrel::field("expireLe", &T::expire_le), ostrel::field("etat", &T::etat),
      ostrel::field("retireLe", &T::retire_le).or_default(), ostrel::field("photos", &T::photos),
      ostrel::field("poids", &T::poids), ostrel::field("octetsServis", &T::octets_servis),
      ostrel::field("identiteGardee", &T::identite_gardee));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

namespace ostrel::envoi::cabinet {

using receiver::HttpResponse;
using receiver::ReceiverError;
using receiver::ReceiverPairing;
using receiver::RemoteParams;
using receiver::TransportError;
using receiver::Via;

// ---- reaching the office server ------------------------------------------------

Result<ReceiverPairing> appairage(const std::filesystem::path& config_root, std::string_view practitioner_id) {
  // load_for reports no error of its own here, so a workstation without a pairing is recognised by
  // its empty fields.
  ReceiverPairing p = receiver::load_for(config_root, practitioner_id);
  // Token and certificate are both required, but the address may be empty when a receiver id is
  // stored: token + certificate + id passes, token + certificate alone gives kNonRelie.
  bool usable = !p.token.empty() && !p.cert_pem.empty() && (!p.address.empty() || p.receiver_id.has_value());
  if (!usable) return fail(std::string(kNonRelie));
  return p;
}

// Turns a stored pairing into something a request can be sent with. The pairing in the result is
// the resolved one, whose address may differ from the stored one; callers keep both, because
// failures are reported against the stored pairing.
Result<Joint> joindre(const receiver::RouteEnv& env, const ReceiverPairing& pairing,
                      const std::optional<RemoteParams>& remote) {
  // The client first: a malformed stored fingerprint is told as such, not as
  // a server that cannot be reached (the route probe pins it too).
  OSTREL_TRY(auto client, receiver::build_pinned(pairing.cert_fingerprint));
  OSTREL_TRY(auto resolved, receiver::resolve(env, pairing, remote));
  return Joint{std::move(resolved.pairing), resolved.via, std::move(client)};
}

// Has a side effect besides the text: the cached route of this certificate is dropped first, so
// the next command looks for a route again instead of repeating the one that just failed. A
// message specific to remote access, when there is one, wins over the general one.
std::string injoignable(const ReceiverPairing& pairing, const TransportError& failure, Via via) {
  receiver::invalidate(pairing.cert_fingerprint);
  if (auto m = receiver::remote_failure_message(pairing, via == Via::Relay)) return *m;
  return fmt::format("Serveur du cabinet injoignable : {}", receiver::describe(failure));
}

// The status decides before the server's own text does. 404 and 405 are taken as a server that
// does not have the /envois routes, 401 as a token it no longer accepts; with other statuses the
// message passes through unchanged.
std::string message_refus(const ReceiverError& error) {
  if (error.status == 404 || error.status == 405) return std::string(kMiseAJour);
  if (error.status == 401) return std::string(kRevoque);
  return error.message;
}

// Filters rather than encodes: nothing is percent-escaped, other characters just disappear.
// "12ab/../x" becomes "12ab", so an id can add neither a path segment nor a query to the DELETE
// address.
std::string urlencoding_simple(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out.push_back(c);
  return out;
}

namespace {

// One request of the recipe: the answer, or the message of a request that got
// no answer.
Result<HttpResponse> envoyer(const Joint& joint, const ReceiverPairing& stored, std::string method,
                             std::string_view path, std::optional<std::string> body) {
  // Two pairings are in play: `joint.pairing` gives the address and token for this request,
  // `stored` serves the failure message and the route to forget.
  receiver::Request r;
  r.method = std::move(method);
  r.url = receiver::office_url(joint.pairing.address, path);
  r.headers = receiver::office_headers(joint.pairing.token);
  // GET and DELETE pass no body and therefore send no Content-Type.
  if (body) {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(body);
  }
  auto answer = joint.client.send(r);
  // Only a request without an answer fails here. An answer with an error status is returned as a
  // success, so each caller has to judge the status itself.
  if (!answer) return fail(injoignable(stored, answer.error(), joint.via));
  return std::move(*answer);
}

}  // namespace

// ---- creating a sending ----------------------------------------------------------

Result<std::string> alias_du_serveur(const ReceiverPairing& pairing, const std::vector<ServeurCabinet>& serveurs) {
  // Points into `serveurs`, and the alias is copied on return, so nothing outlives the caller's
  // list.
  const ServeurCabinet* found = nullptr;
  // A stored receiver id must match exactly; there is no falling back to a lone server with
  // another id. Without a stored id, the choice is accepted only when the list has one entry: with
  // two, nothing tells which is paired, and the answer is kPasConnu.
  if (pairing.receiver_id) {
    for (const auto& s : serveurs)
      if (s.id == *pairing.receiver_id) {
        found = &s;
        break;
      }
  } else if (serveurs.size() == 1) {
    found = &serveurs.front();
  }
  // Two different situations: the server is not in the list at all, or it is there but has no
  // alias of five valid symbols. The second is told as a server to update.
  if (!found) return fail(std::string(kPasConnu));
  if (!found->envoi_alias || !alias_valide(*found->envoi_alias)) return fail(std::string(kMiseAJour));
  return *found->envoi_alias;
}

// Reads both values under one opening of the catalogue, so the photo list and the schema version
// belong together. `open` has to live until the end, since `db` and `source` refer to it.
Result<PhotosEtVersion> photos_et_version(CatalogState& state, const std::optional<std::string>& case_id,
                                          const std::optional<std::vector<std::string>>& photo_ids) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  PhotosEtVersion out;
  // MAX over an empty table is NULL; COALESCE turns it into version 0.
  OSTREL_TRY(auto version, db.query_optional<std::uint32_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  out.catalogue = version.value_or(0);
  // An explicit list wins over the case when both are given, and its ids are not looked up here.
  if (photo_ids) {
    out.photo_ids = *photo_ids;
  } else if (!case_id) {
    return fail("Rien à envoyer.");
  } else {
    SourceCatalogue source(db);
    OSTREL_TRY(auto row, source.ligne("clinical_cases", *case_id));
    if (!row) return fail("Ce cas clinique n'existe plus.");
    // A row without a `photo_ids` column is handed over as a null pointer rather than
    // dereferencing end().
    auto it = row->find("photo_ids");
    out.photo_ids = lire_ids(it == row->end() ? nullptr : &*it);
  }
  // Applies to both sources, so an explicit but empty list is refused just like a case without
  // photos.
  if (out.photo_ids.empty()) return fail("Aucune photo à envoyer.");
  return out;
}

std::string nouvel_envoi_text(const NouvelEnvoi& body) { return to_json_text(write_json(body)); }

// Runs the cheap checks first: pairing and alias need no network, and the photos are read before a
// route is sought. The answer is then verified before a code is composed from it. Each step
// returns its own message, and the caller gets either a complete code or a failure.
Result<CodeCree> creer_code(const Acces& acces, const CreerCode& d,
                            const std::function<Result<PhotosEtVersion>()>& lire_photos) {
  OSTREL_TRY(auto pairing, appairage(acces.config_root, d.practitioner_id));
  OSTREL_TRY(auto alias, alias_du_serveur(pairing, d.serveurs));
  // A callback lets the caller decide on which thread the catalogue is read. It has returned
  // before the request starts, so the catalogue is not kept open while waiting for the server.
  OSTREL_TRY(auto photos, lire_photos());
  // Initialised by position, in the member order of NouvelEnvoi. Moving `photo_ids` out leaves
  // `photos.catalogue` intact.
  NouvelEnvoi body{std::move(photos.photo_ids), d.titre, d.garder_identite, d.jours, d.emetteur, photos.catalogue,
                   d.appli};
  OSTREL_TRY(auto joint, joindre(acces.env, pairing, d.remote));
  OSTREL_TRY(auto answer, envoyer(joint, pairing, "POST", "/envois", nouvel_envoi_text(body)));
  auto cree = receiver::read_json<EnvoiCree>(answer);
  if (!cree) return fail(message_refus(cree.error()));
  // The control symbols are computed again from the returned secret and the fingerprint this
  // workstation pins. A different value would give a code that certificat_conforme rejects for
  // this certificate. `attendu` is empty when the secret or the fingerprint is malformed, which is
  // refused the same way.
  auto attendu = controle(cree->secret, joint.pairing.cert_fingerprint);
  if (!attendu || *attendu != cree->controle) return fail(std::string(kCodeIncoherent));
  // The alias was checked in alias_du_serveur, and the comparison above vouches for the secret and
  // control symbols; nouveau repeats the checks because it is the only way to build a code from
  // parts.
  auto code = CodeEnvoi::nouveau(alias, cree->secret, cree->controle);
  if (!code) return fail(std::string(kCodeIllisible));
  // Each warning is parsed and written out again, so the caller receives forms this program knows.
  // One unreadable entry refuses the whole answer; an empty list is fine, a value that is not a
  // list is not.
  OrderedJson avertissements = OrderedJson::array();
  if (cree->avertissements.is_array()) {
    for (const auto& a : cree->avertissements) {
      auto read = avertissement_de(a);
      if (!read) return fail(message_refus(ReceiverError{
                         fmt::format("réponse inattendue du serveur : {}", read.error()), answer.status}));
      avertissements.push_back(avertissement_json(*read));
    }
  } else {
    return fail(message_refus(
        ReceiverError{"réponse inattendue du serveur : `avertissements` doit être une liste", answer.status}));
  }
  // The code contains the secret, so the log gets the photo count and the route but not the code.
  log::info(kLogTarget, "[Envoi] code créé ({} photo(s), via {})", cree->photos, receiver::debug_text(joint.via));
  return CodeCree{std::move(cree->id), code->affiche(), std::move(cree->expire_le), cree->photos, cree->poids,
                  std::move(avertissements)};
}

// ---- listing and withdrawing ----------------------------------------------------

Result<std::vector<EnvoiResume>> mes_envois(const Acces& acces, std::string_view practitioner_id,
                                            const std::optional<RemoteParams>& remote) {
  // Same sequence as creer_code: stored pairing, then route and client, then the request. The
  // stored pairing is passed on to envoyer so that a failure forgets the right route.
  OSTREL_TRY(auto pairing, appairage(acces.config_root, practitioner_id));
  OSTREL_TRY(auto joint, joindre(acces.env, pairing, remote));
  OSTREL_TRY(auto answer, envoyer(joint, pairing, "GET", "/envois", std::nullopt));
  // Covers error statuses as well as a body that does not decode. An empty list is a normal
  // answer.
  auto list = receiver::read_json<std::vector<EnvoiResume>>(answer);
  if (!list) return fail(message_refus(list.error()));
  return std::move(*list);
}

Status annuler_code(const Acces& acces, std::string_view practitioner_id, const std::optional<RemoteParams>& remote,
                    std::string_view id) {
  OSTREL_TRY(auto pairing, appairage(acces.config_root, practitioner_id));
  OSTREL_TRY(auto joint, joindre(acces.env, pairing, remote));
  std::string path = fmt::format("/envois/{}", urlencoding_simple(id));
  OSTREL_TRY(auto answer, envoyer(joint, pairing, "DELETE", path, std::nullopt));
  // Any 2xx counts as withdrawn, and the body is not read.
  if (answer.status >= 200 && answer.status <= 299) {
    log::info(kLogTarget, "[Envoi] code annulé");
    return {};
  }
  // The answer text is paired with its status so that message_refus can still recognise 401, 404
  // and 405; for other statuses the server's text is shown. If the body cannot be read, that error
  // takes its place.
  auto body = receiver::answer_body(answer);
  return fail(message_refus(body ? ReceiverError{std::string(*body), answer.status} : body.error()));
}

OrderedJson to_json(const CodeCree& code) { return write_json(code); }

OrderedJson to_json(const std::vector<EnvoiResume>& list) { return write_json(list); }

}  // namespace ostrel::envoi::cabinet

// ---- commands ----------------------------------------------------------------------

namespace ostrel::envoi {

void register_code_commands(Dispatcher& d) {
  using namespace cabinet;
  // Called once per command, so the configuration folder and route environment are those of the
  // moment, not of registration.
  auto acces = [](App& app) { return Acces{app.folders().config, receiver::route_env(app)}; };

  d.bind("envoi_creer_code", [acces](CommandContext& c) -> Result<OrderedJson> {
    CreerCode a;
    OSTREL_TRY(a.practitioner_id, c.arg<std::string>("practitionerId"));
    OSTREL_TRY(a.remote, c.arg<std::optional<receiver::RemoteParams>>("remote"));
    OSTREL_TRY(a.serveurs, c.arg<std::vector<ServeurCabinet>>("serveurs"));
    OSTREL_TRY(a.case_id, c.arg<std::optional<std::string>>("caseId"));
    OSTREL_TRY(a.photo_ids, c.arg<std::optional<std::vector<std::string>>>("photoIds"));
    OSTREL_TRY(a.titre, c.arg<std::string>("titre"));
    OSTREL_TRY(a.garder_identite, c.arg<bool>("garderIdentite"));
    OSTREL_TRY(a.jours, c.arg<std::uint32_t>("jours"));
    OSTREL_TRY(a.emetteur, c.arg<std::optional<std::string>>("emetteur"));
    // Not an argument: the version comes from the program itself.
    a.appli = app_version();
    App& app = c.app();
    auto lire_photos = [&]() -> Result<PhotosEtVersion> {
      // Starts as a failure, so the caller has an error to return should the job not assign a
      // result. The lambdas capture `a` and `app` by reference, which relies on run_blocking
      // returning after the job has ended.
      Result<PhotosEtVersion> out = fail("Tâche de fond interrompue");
      OSTREL_CHECK(app.runtime().run_blocking(
          [&] { out = photos_et_version(app.state().get<CatalogState>(), a.case_id, a.photo_ids); }));
      return out;
    };
    OSTREL_TRY(auto cree, creer_code(acces(app), a, lire_photos));
    return cabinet::to_json(cree);
  });

  d.bind("envoi_mes_envois", [acces](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto practitioner, c.arg<std::string>("practitionerId"));
    OSTREL_TRY(auto remote, c.arg<std::optional<receiver::RemoteParams>>("remote"));
    OSTREL_TRY(auto list, mes_envois(acces(c.app()), practitioner, remote));
    return cabinet::to_json(list);
  });

  // A successful withdrawal has nothing to report, hence the JSON null.
  d.bind("envoi_annuler_code", [acces](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto practitioner, c.arg<std::string>("practitionerId"));
    OSTREL_TRY(auto remote, c.arg<std::optional<receiver::RemoteParams>>("remote"));
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_CHECK(annuler_code(acces(c.app()), practitioner, remote, id));
    return OrderedJson(nullptr);
  });
}

}  // namespace ostrel::envoi
