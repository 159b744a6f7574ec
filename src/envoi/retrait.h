#pragma once
// Picking up a colleague's sending by its case code: through a relay tunnel
// in envoi mode, HTTPS end to end with a client whose certificate check
// follows the code; originals fetched with resumption into a working folder
// kept between attempts, written into a package and imported.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "envoi/composer.h"
#include "envoi/paquet.h"
#include "receiver/https_client.h"

namespace boost::asio {
class thread_pool;
}

namespace ostrel {
struct CatalogState;
}

namespace ostrel::receiver::tunnel {
class LocalTunnel;
struct TunnelStatus;
}  // namespace ostrel::receiver::tunnel

namespace ostrel::envoi {
struct Rapport;
}

namespace ostrel::envoi::retrait {

inline constexpr std::string_view kLogTarget = "ostrel_lib::envoi::retrait";

inline constexpr std::string_view kIllisible = "Réponse illisible du cabinet de votre confrère.";
inline constexpr std::string_view kRelaisInvalide = "Adresse du relais invalide.";
inline constexpr std::string_view kAnnulee = "Réception annulée.";
inline constexpr std::string_view kArriveAbime = "Un fichier est arrivé abîmé. Réessayez la réception.";
inline constexpr std::string_view kServeurNeCorrespondPas =
    "Le serveur joint ne correspond pas à ce code. Vérifiez le code reçu.";
inline constexpr std::string_view kRelaisInjoignable =
    "Le service de réception Ostrel est injoignable. Vérifiez votre connexion à Internet.";
inline constexpr std::string_view kInterrompue =
    "La connexion avec le cabinet de votre confrère a été interrompue. Réessayez : la réception reprendra où elle "
    "s'est arrêtée.";

// Set by envoi_retrait_annuler, cleared when a pick-up starts (not the flag
// of package writing).
extern std::atomic<bool> ANNULER;

// The answer of GET /envoi.
struct RetraitEnvoi {
  Manifeste manifeste;  // format, catalogue, appli, creeLe, casId, titre, photos, poids, identiteGardee, emetteur
  std::vector<LigneEnvoi> lignes;
  std::vector<FichierEnvoi> fichiers;
};
// The whole body as one RetraitEnvoi; the error text says why (the caller
// shows kIllisible).
Result<RetraitEnvoi> lire_retrait(std::string_view body);

// The refusal of a pick-up request ({"refus": "..."}), one of the six codes;
// none when the body is not such an object.
std::optional<std::string_view> refus_code(std::string_view body);
// The user message of a refused request (body none: it could not be read).
std::string refus_de(std::uint16_t status, const std::optional<std::string_view>& body);
// The user message of a relay refusal code.
std::string message_relais(std::string_view code);
// The user message of a request that failed below HTTP (or whose body broke
// off), from the tunnel's last verdict and the client's error.
std::string message_echec(const receiver::tunnel::LocalTunnel& tunnel, const receiver::TransportError& error);

// The event payload of envoi:retrait.
struct Progression {
  std::string etape;  // "connexion", "photos", "ouverture"
  std::uint64_t fait = 0;
  std::uint64_t total = 0;
  OrderedJson to_json() const;
};

// The code's working folder: "<cache>/envois-en-cours/<16 hex of the secret's digest>".
Result<std::filesystem::path> dossier_de_travail(const std::filesystem::path& cache_root, std::string_view secret);

// What a pick-up needs of the program.
struct RetraitEnv {
  CatalogState* catalog = nullptr;
  std::filesystem::path cache_root;
  boost::asio::thread_pool* tunnel_pool = nullptr;
  std::function<void(const Progression&)> emettre;
  // The import of the written package (thumbnails queued).
  std::function<Result<Rapport>(const std::string& chemin)> importer;
  // Runs blocking catalog and file work (the runtime's blocking pool).
  std::function<Status(std::function<void()>)> bloquant;
};

// envoi_retirer: the import report followed by the sender's name.
Result<OrderedJson> retirer(const RetraitEnv& env, std::string_view code, std::string_view relay_url);

// The relay address trimmed, trailing "/" removed, ws:// or wss://; none otherwise.
std::optional<std::string> adresse_relais(std::string_view url);

}  // namespace ostrel::envoi::retrait
