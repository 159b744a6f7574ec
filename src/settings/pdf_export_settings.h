#pragma once
// "pdf_export_settings.json": the practice branding of PDF documents and what
// the PDF editor used last.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::settings {

struct PdfExportConfig {
  std::string cabinet_name;                       // "cabinetName"
  std::string practitioner_name;                  // "practitionerName"
  std::string last_patient_name;                  // "lastPatientName"
  std::optional<std::string> logo_path;           // "logoPath"
  std::optional<std::string> logo_base64;         // "logoBase64"
  std::optional<std::string> logo_cover_base64;   // "logoCoverBase64"
  std::vector<std::string> color_palette;         // "colorPalette"
  std::string title_template = "Compte-rendu de traitement";  // "titleTemplate"

  bool operator==(const PdfExportConfig&) const = default;
};

// Reads the file; an absent file gives the defaults and creates nothing.
// Errors: the folder's texts, "Erreur lecture config: {}", "Erreur parsing config: {}".
Result<PdfExportConfig> load_pdf_export_config(const std::filesystem::path& config_dir);

// Writes the file whole, logs "[PdfExportSettings] Configuration sauvegardée"
// and answers the record. Errors: the folder's texts, "Erreur sérialisation: {}",
// "Erreur écriture config: {}".
Result<PdfExportConfig> update_pdf_export_config(const std::filesystem::path& config_dir,
                                                 const PdfExportConfig& config);

// The practice name the export renderer shows: `cabinetName` trimmed, or
// nothing when it is empty or the record cannot be loaded.
std::optional<std::string> practice_name_for_export(const std::filesystem::path& config_dir);

}  // namespace ostrel::settings
