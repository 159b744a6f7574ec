#pragma once
// Case sending: the case code, the ".ostrel" package (compose, write, read,
// import) and the envoi_* commands.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "envoi/code.h"
#include "envoi/composer.h"
#include "envoi/paquet.h"

namespace ostrel {
class App;
class Dispatcher;
struct CatalogState;

// Takes the package path the program was started with out of its managed
// state (none once taken).
using TakeStartupPackage = std::function<std::optional<std::string>(App&)>;

// The envoi_* commands of package files.
void register_envoi_commands(Dispatcher& dispatcher, TakeStartupPackage take_startup_package);
}  // namespace ostrel

namespace ostrel::envoi {

// The application's version, as packages and sendings carry it.
const std::string& app_version();

// The commands of sendings by code (cabinet.cpp) and of the pick-up
// (retrait.cpp).
void register_code_commands(Dispatcher& dispatcher);
void register_retrait_commands(Dispatcher& dispatcher);

// Set by envoi_annuler, cleared when a write starts.
extern std::atomic<bool> ANNULER;

Result<Demande> demande_de(const std::optional<std::string>& case_id,
                           const std::optional<std::vector<std::string>>& photo_ids,
                           const std::optional<std::string>& titre, bool garder_identite);

struct CompositionIci {
  Composition composition;
  std::uint32_t catalogue = 0;
  std::map<std::string, std::filesystem::path> originaux;  // empreinte -> local file
};
Result<CompositionIci> composer_ici(CatalogState& state, const Demande& demande);

// The path with the package extension ("ostrel", any letter case) added
// when it does not already end with it.
std::filesystem::path avec_extension(const std::filesystem::path& chemin);

struct EnvoiEcrit {
  std::filesystem::path chemin;
  std::uint64_t poids = 0;
  std::uint64_t photos = 0;
  std::vector<Avertissement> avertissements;
  OrderedJson to_json() const;
};

// Composes and writes a package; `emit_progress` receives (fait, total) at
// most once per whole percentage.
Result<EnvoiEcrit> ecrire_envoi(CatalogState& state, const Demande& demande, const std::filesystem::path& chemin,
                                const std::optional<std::string>& emetteur, const std::string& appli,
                                const std::function<void(std::uint64_t, std::uint64_t)>& emit_progress);

OrderedJson apercu_json(const CompositionIci& ici);

// ---- import ---------------------------------------------------------------

// What an import did.
struct Rapport {
  std::string cas_id;
  std::string titre;
  std::uint64_t photos = 0;
  bool deja_present = false;
  std::uint64_t fichiers_non_ranges = 0;
  std::vector<std::string> photos_touchees;
  // Rows the catalog already held as its own (not created by an earlier
  // import of this case), left as they were, and the text that says so.
  std::uint64_t lignes_gardees = 0;
  std::optional<std::string> avis;
  OrderedJson to_json() const;
};
// "N éléments de l'envoi existaient déjà dans ce catalogue … gardés tels quels …".
std::string avis_gardees(std::uint64_t n);

std::string_view pas_un_envoi();
// A file name safe to create in a "raw" folder.
std::string nom_sur(const std::optional<std::string>& nom, std::string_view empreinte);
// An existing file of the catalog holding the original with this fingerprint.
Result<std::optional<std::filesystem::path>> fichier_local(CatalogState& state, std::string_view empreinte);
// Checks a package, merges its rows, places its originals with their
// proxies and thumbnails. Blocking; takes the catalog lock for short steps.
Result<Rapport> importer(CatalogState& state, const std::filesystem::path& chemin, std::uint32_t proxy_max,
                         std::uint8_t quality);
// The import on the blocking pool with the proxy settings, then the
// thumbnails of the package's photos queued.
Result<Rapport> importer_avec_vignettes(App& app, const std::string& chemin);

}  // namespace ostrel::envoi
