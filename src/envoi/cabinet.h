#pragma once
// Sendings by code on the practitioner's own office server: reaching it
// (pairing, route, pinned client, messages), creating a sending and showing
// its code, listing and withdrawing sendings.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "receiver/https_client.h"
#include "receiver/route.h"
#include "receiver/store.h"
#include "receiver/wire.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::envoi::cabinet {

inline constexpr std::string_view kLogTarget = "ostrel_lib::envoi::code";

inline constexpr std::string_view kNonRelie = "Ce poste n'est relié à aucun serveur de cabinet.";
inline constexpr std::string_view kMiseAJour =
    "Le serveur du cabinet doit être mis à jour pour envoyer par code. Contactez-nous.";
inline constexpr std::string_view kRevoque = "Ce poste a été révoqué sur le serveur. Refaites l'appairage.";
inline constexpr std::string_view kPasConnu =
    "Le serveur du cabinet n'est pas encore connu du cloud Ostrel. Contactez-nous.";
inline constexpr std::string_view kCodeIncoherent = "Le serveur du cabinet a répondu un code incohérent. Réessayez.";
inline constexpr std::string_view kCodeIllisible = "Le serveur du cabinet a répondu un code illisible.";

// One office server of the practice as the central service knows it.
struct ServeurCabinet {
  std::string id;
  std::optional<std::string> envoi_alias;
};

// The body of POST /envois.
struct NouvelEnvoi {
  std::vector<std::string> photo_ids;
  std::string titre;
  bool garder_identite = false;
  std::uint32_t jours = 0;
  std::optional<std::string> emetteur;
  std::uint32_t catalogue = 0;
  std::string appli;
};

// The answer of POST /envois.
struct EnvoiCree {
  std::string id;
  std::string secret;
  std::string controle;
  std::string expire_le;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  Json avertissements;
};

// What envoi_creer_code answers.
struct CodeCree {
  std::string id;
  std::string code;
  std::string expire_le;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  OrderedJson avertissements;
};

enum class EtatEnvoi { Attente, Retire, Expire, Annule };

// One sending as GET /envois lists it.
struct EnvoiResume {
  std::string id;
  std::string titre;
  std::string cree_le;
  std::string expire_le;
  EtatEnvoi etat = EtatEnvoi::Attente;
  std::optional<std::string> retire_le;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  std::int64_t octets_servis = 0;
  bool identite_gardee = false;
};

// Where the commands find the pairing store and how they choose routes.
struct Acces {
  std::filesystem::path config_root;
  receiver::RouteEnv env;
};

// ---- reaching the office server ------------------------------------------------

Result<receiver::ReceiverPairing> appairage(const std::filesystem::path& config_root,
                                            std::string_view practitioner_id);

struct Joint {
  receiver::ReceiverPairing pairing;  // `address` is the address to use now
  receiver::Via via = receiver::Via::Lan;
  receiver::HttpsClient client;
};
Result<Joint> joindre(const receiver::RouteEnv& env, const receiver::ReceiverPairing& pairing,
                      const std::optional<receiver::RemoteParams>& remote);

// The message of a request that got no answer; forgets the cached route.
std::string injoignable(const receiver::ReceiverPairing& pairing, const receiver::TransportError& failure,
                        receiver::Via via);
// The message of an error answer.
std::string message_refus(const receiver::ReceiverError& error);
// Keeps "-" and hexadecimal digits only.
std::string urlencoding_simple(std::string_view text);

// ---- the commands ----------------------------------------------------------------

Result<std::string> alias_du_serveur(const receiver::ReceiverPairing& pairing,
                                     const std::vector<ServeurCabinet>& serveurs);

struct PhotosEtVersion {
  std::vector<std::string> photo_ids;
  std::uint32_t catalogue = 0;
};
Result<PhotosEtVersion> photos_et_version(CatalogState& state, const std::optional<std::string>& case_id,
                                          const std::optional<std::vector<std::string>>& photo_ids);

struct CreerCode {
  std::string practitioner_id;
  std::optional<receiver::RemoteParams> remote;
  std::vector<ServeurCabinet> serveurs;
  std::optional<std::string> case_id;
  std::optional<std::vector<std::string>> photo_ids;
  std::string titre;
  bool garder_identite = false;
  std::uint32_t jours = 0;
  std::optional<std::string> emetteur;
  std::string appli;
};
// envoi_creer_code. `photos_et_version` runs through `run_blocking`.
Result<CodeCree> creer_code(const Acces& acces, const CreerCode& demande,
                            const std::function<Result<PhotosEtVersion>()>& lire_photos);

// envoi_mes_envois
Result<std::vector<EnvoiResume>> mes_envois(const Acces& acces, std::string_view practitioner_id,
                                            const std::optional<receiver::RemoteParams>& remote);
// envoi_annuler_code
Status annuler_code(const Acces& acces, std::string_view practitioner_id,
                    const std::optional<receiver::RemoteParams>& remote, std::string_view id);

// JSON forms (records.h-style declarations live in cabinet.cpp).
OrderedJson to_json(const CodeCree& code);
OrderedJson to_json(const std::vector<EnvoiResume>& list);
std::string nouvel_envoi_text(const NouvelEnvoi& body);

}  // namespace ostrel::envoi::cabinet
