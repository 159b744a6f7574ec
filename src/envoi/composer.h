#pragma once
// What one sending of a clinical case holds: the composer turns a request
// into ordered rows, original files and warnings, reading rows through a
// Source. Pure: no database, file or network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel::envoi {

// One catalog row of a package ("lignes.jsonl").
struct LigneEnvoi {
  std::string table;
  std::string id;
  std::string updated_at;
  Json contenu = Json::object();
};

// One original file of a sending.
struct FichierEnvoi {
  std::string empreinte;
  std::optional<std::int64_t> taille;
};

struct Avertissement {
  enum class Type { PhotoAbsente, PhotoSansOriginal, GeometrieAncienne, RecadrageAncien } type;
  std::string photo_id;
  bool operator==(const Avertissement&) const = default;
};
std::string_view avertissement_tag(Avertissement::Type type);
OrderedJson avertissement_json(const Avertissement& a);
OrderedJson avertissements_json(const std::vector<Avertissement>& list);
Result<Avertissement> avertissement_de(const Json& value);

struct SelectionCas {};
struct SelectionPhotos {
  std::vector<std::string> photo_ids;
  std::string cree_le;  // "%Y-%m-%d %H:%M:%S", UTC
};
using Selection = std::variant<SelectionCas, SelectionPhotos>;

struct Demande {
  std::string cas_id;
  std::optional<std::string> titre;
  Selection selection;
  bool garder_identite = false;
};

struct Composition {
  std::string cas_id;
  std::string titre;
  std::vector<LigneEnvoi> lignes;
  std::vector<FichierEnvoi> fichiers;
  std::vector<Avertissement> avertissements;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  bool identite_gardee = false;
};

// Where the composer reads rows.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::optional<Json>> ligne(std::string_view table, std::string_view id) = 0;
  virtual Result<std::vector<Json>> journal(std::string_view photo_id) = 0;
};

inline constexpr std::string_view kDefaultTitle = "Envoi d'un confrère";

Result<Composition> composer(Source& source, const Demande& demande);

// A UUID-shaped id derived from the case id, a kind and a source id.
std::string identifiant_derive(std::string_view cas_id, std::string_view kind, std::string_view id);
inline constexpr std::string_view kDeriveTag = "ostrel-envoi-id1";

void pousser(std::vector<LigneEnvoi>& lignes, std::string_view table, Json row);

// ---- filters ---------------------------------------------------------------

Json filtrer(const Json& row, const std::vector<std::string_view>& toujours,
             const std::vector<std::string_view>& identite, bool garder_identite);
void filtrer_exif(Json& exif, bool garder_identite);
std::vector<std::string> lire_ids(const Json* value);
Json ecrire_ids(const std::vector<std::string>& ids);

}  // namespace ostrel::envoi
