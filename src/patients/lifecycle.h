#pragma once
// The catalog's lifecycle: opening, creating, checking and claiming a
// catalog folder, the default folder and its free siblings, the catalog's
// statistics and the clean-up of empty media folders.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "core/result.h"

namespace ostrel {
struct ReadContext;
}

namespace ostrel::catalog {

struct CreateCatalogParams {
  std::string path;
  std::optional<std::string> practitioner_id;
  static Result<CreateCatalogParams> read(const nlohmann::json& value, const ReadContext& ctx);
};

// Opens the catalog at `path` without the lock, then installs it in the
// state (the previous one is closed). Answers its validity. Starts nothing.
Result<bool> catalog_open(CatalogState& state, const std::filesystem::path& path);

// Refuses a folder that already holds a catalog (three texts, by owner),
// else creates the catalog and installs it. Answers the database path.
Result<std::string> catalog_create(CatalogState& state, const CreateCatalogParams& params);

struct CatalogCheckResult {
  bool exists = false;
  std::string path;
  bool is_valid = false;
};
nlohmann::ordered_json catalog_check_json(const CatalogCheckResult& result);
CatalogCheckResult catalog_check_at(const std::filesystem::path& folder);

// The default folder when it holds no catalog, else the first free sibling
// named after the label ("Ostrel - label", "Ostrel - label (n)", or
// "Ostrel (n)" without a label), else the default folder itself.
std::string catalog_default_path_for(const std::filesystem::path& default_folder,
                                     const std::optional<std::string>& label);

// Trims the id; "Aucun praticien connecté." when blank; else binds the owner.
Status catalog_claim_owner(const std::filesystem::path& path, std::string_view practitioner_id);

// ---- statistics and clean-up ------------------------------------------------

CatalogStats catalog_get_stats(CatalogManager& catalog);
Result<std::int32_t> catalog_photos_count_last_days(CatalogManager& catalog, std::int32_t days);

// Removes a folder when empty, then its parent the same way, without limit
// upwards; a missing folder is success.
Status remove_empty_dir_recursive(const std::filesystem::path& folder);

// Walks media/patients/<patient>/sessions/<session>/{raw,proxy,thumbs} (and
// the patient's "profil" folder) for every patient of the catalog and
// removes the folders that are empty, with their emptied parents up to
// media/patients. Answers how many folders were really removed.
Result<std::int64_t> catalog_cleanup_empty_folders(CatalogManager& catalog);

}  // namespace ostrel::catalog
