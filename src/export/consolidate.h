#pragma once
// Bringing a patient's export folders together after the patient's name
// changed: the old folder is moved to the new name, or merged into it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::exporting {

struct ConsolidateExportParams {
  std::string patient_id;
  std::optional<std::string> old_prenom;
  std::optional<std::string> old_nom;
  std::string export_root;
  bool dry_run = false;
};

struct ConsolidateExportResult {
  std::string status;
  std::optional<std::string> old_dir;
  std::optional<std::string> new_dir;
  std::uint64_t moved_files = 0;

  static ConsolidateExportResult status_only(std::string status);
};

// Equal after full Unicode lower-casing.
bool fs_name_eq(std::string_view a, std::string_view b);
// False for "", ".", "..", "inconnu" and names holding / \ or :.
bool is_safe_folder_name(std::string_view name);
// Moves the whole content of `source` into `target` (clashing names get
// "name (n).ext"); answers the number of files moved.
Result<std::uint64_t> merge_dir_into(const std::filesystem::path& source, const std::filesystem::path& target);

Result<ConsolidateExportResult> patient_consolidate_export_dir(CatalogState& state,
                                                               const ConsolidateExportParams& params);

}  // namespace ostrel::exporting
