#pragma once
// The case package: a stored-only ZIP archive ("envoi.json", "lignes.jsonl",
// "originaux/<empreinte>"), its writer and its reader.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "core/result.h"
#include "envoi/composer.h"

namespace ostrel::envoi {

inline constexpr std::string_view kPasUnEnvoi = "Ce fichier n'est pas un envoi Ostrel, ou il est abîmé.";
inline constexpr std::string_view kVersionPlusRecente =
    "Cet envoi a été préparé avec une version plus récente de Ostrel. Mettez Ostrel à jour pour l'ouvrir.";
inline constexpr std::string_view kOriginalManque = "Envoi incomplet : un fichier d'origine manque.";
inline constexpr std::string_view kOriginalAbime =
    "Un fichier de l'envoi est abîmé : son contenu ne correspond pas à son empreinte.";
inline constexpr std::string_view kEnvoiAnnule = "Envoi annulé.";
inline constexpr std::string_view kOriginalIntrouvable = "Un fichier d'origine du cas est introuvable sur ce poste.";
inline constexpr std::uint64_t kZip64Threshold = 0xFFFF0000ull;

// What a package may hold: what the catalog's fields can take, with room to
// spare. A package past any of them is refused before more than that is
// read (the rows are held in memory for the import: these bounds keep it to
// a few times one photo, whatever the package's size).
inline constexpr std::uint64_t kManifesteMax = 64u << 10;    // "envoi.json"
inline constexpr std::uint64_t kLignesMax = 64ull << 20;     // "lignes.jsonl", whole
inline constexpr std::size_t kLigneMax = 16u << 20;          // one row's line
inline constexpr std::size_t kLignesNombreMax = 200'000;     // rows
// Identifiers, dates, names and titles: the manifest's texts, a row's
// table, id and date, the names of its columns, and every column of a row
// but its free texts (ids, dates, file names, patients' names and first
// names, titles, labels, kinds).
inline constexpr std::size_t kTexteCourtMax = 4096;
// The free texts of a row: notes, EXIF, develop values and baked
// geometry, lists of ids (`texte_max`).
inline constexpr std::size_t kTexteMax = 8u << 20;

// What a text of column `colonne` of a row of `table` may hold: kTexteMax
// for the free texts, kTexteCourtMax for any other column.
std::size_t texte_max(std::string_view table, std::string_view colonne);

struct Manifeste {
  std::uint32_t format = 1;
  std::uint32_t catalogue = 0;
  std::string appli = "0.1.0";
  std::string cree_le;
  std::string cas_id;
  std::string titre;
  std::uint64_t photos = 0;
  std::int64_t poids = 0;
  bool identite_gardee = false;
  std::optional<std::string> emetteur;

  static Manifeste depuis(const Composition& composition, std::uint32_t catalogue,
                          const std::optional<std::string>& emetteur);
  OrderedJson to_json() const;
  std::string to_pretty_text() const;  // the "envoi.json" bytes
};

// One "lignes.jsonl" line, without its line feed.
std::string ligne_text(const LigneEnvoi& ligne);
bool empreinte_valide(std::string_view empreinte);

// avancement(fait, total) answers false to cancel.
using Avancement = std::function<bool(std::uint64_t fait, std::uint64_t total)>;
using OriginalDe = std::function<std::optional<std::filesystem::path>(const std::string& empreinte)>;

// Writes the package at `chemin` through "<chemin sans extension>.ostrel.partiel"
// and answers its size.
Result<std::uint64_t> ecrire(const std::filesystem::path& chemin, const Manifeste& manifeste,
                             const Composition& composition, const OriginalDe& original_de,
                             const Avancement& avancement);
std::filesystem::path chemin_partiel(const std::filesystem::path& chemin);

// BLAKE3 over every byte read through it.
class LecteurEmpreinte {
 public:
  using Inner = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
  explicit LecteurEmpreinte(Inner inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(char* buffer, std::size_t size);
  std::string empreinte() { return hasher_.finish_hex(); }

 private:
  Inner inner_;
  Blake3Hasher hasher_;
};

// The ZIP directory entry of one name.
struct ZipEntry {
  std::uint64_t local_offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

class ZipFile;
class EntryReader;

class PaquetLu {
 public:
  static Result<PaquetLu> ouvrir(const std::filesystem::path& chemin);
  PaquetLu(PaquetLu&&) noexcept;
  PaquetLu& operator=(PaquetLu&&) noexcept;
  ~PaquetLu();

  Result<std::vector<LigneEnvoi>> lignes();
  bool contient_original(std::string_view empreinte) const;
  Result<std::filesystem::path> extraire_original(std::string_view empreinte, const std::filesystem::path& dossier);

  Manifeste manifeste;

 private:
  PaquetLu();
  std::unique_ptr<ZipFile> zip_;
};

// Reads one package line (exposed for the fuzz target); "" for a blank line.
// `numero` (from 1) names the line in the refusal of a text too long.
Result<std::optional<LigneEnvoi>> lire_ligne(std::string_view line, std::size_t numero = 1);
// The refusal of a package past one of the bounds above: what, its size, the bound.
std::string trop_grand(std::string_view quoi, std::uint64_t taille, std::uint64_t max);
Result<Manifeste> lire_manifeste_text(std::string_view text);

}  // namespace ostrel::envoi
