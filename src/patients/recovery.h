#pragma once
// Recovery of originals: a copy of every live photo's original file into a
// folder outside the catalog, one folder per patient and per session date,
// under the name the file had when it was imported, with progress events
// ("recover-photos-progress": done, total).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_config.h"
#include "catalog/catalog_state.h"
#include "patients/patients_support.h"
#include "core/result.h"

namespace ostrel::catalog {

inline constexpr std::string_view kRecoverEvent = "recover-photos-progress";

struct RecoverItem {
  std::optional<std::string> prenom;
  std::optional<std::string> nom;
  std::optional<std::string> captured_at;
  std::string raw_path;
  std::optional<std::string> original_filename;
};

struct PlannedCopy {
  std::filesystem::path source;
  std::filesystem::path target;  // relative to the destination folder
};

struct RecoverReport {
  std::uint64_t total = 0;
  std::uint64_t copied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t missing = 0;
  std::uint64_t failed = 0;
  std::string dest;
};
nlohmann::ordered_json recover_report_json(const RecoverReport& report);

// The text made safe as one file or folder name, or `fallback` when nothing is left.
std::string safe_component(std::string_view text, std::string_view fallback);
// "DD-MM-YYYY" from a capture time, else "sans-date".
std::string session_folder_date(const std::optional<std::string>& captured_at);
// "prenom nom", or the one present, or "inconnu".
std::string patient_export_folder_name(const std::optional<std::string>& prenom, const std::optional<std::string>& nom);

Result<std::vector<RecoverItem>> list_items(Database& db);
std::vector<PlannedCopy> plan_copies(const std::vector<RecoverItem>& items, const CatalogConfig& config);

// Copies the planned files into `dest`. A target already present counts as
// skipped only when its content hash equals the source's.
RecoverReport copy_planned(const std::vector<PlannedCopy>& plan, const std::string& dest, const EmitFn& emit);

Result<RecoverReport> catalog_recover_originals(CatalogState& state, const std::string& dest_dir, const EmitFn& emit,
                                                const RunBlocking& run_blocking);

}  // namespace ostrel::catalog
