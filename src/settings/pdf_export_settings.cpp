/*
 * Loads and saves the PDF branding record as one JSON file, and derives from it the practice name
 * for exports. Loading and saving report their errors to the caller, while the name lookup turns a
 * failure into an empty optional, so an export can go on without a name.
 */
#include "settings/pdf_export_settings.h"

#include <fmt/core.h>

#include "core/log.h"
#include "settings/config_dir.h"
#include "settings/json_forms.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrel_lib::settings::pdf_export_settings";
constexpr const char* kFileName = "pdf_export_settings.json";
}  // namespace

Result<PdfExportConfig> load_pdf_export_config(const fs::path& config_dir) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  fs::path path = dir / kFileName;
  if (!detail::file_exists(path)) return PdfExportConfig{};
  auto text = detail::read_text_file(path);
  if (!text) return fail(fmt::format("Erreur lecture config: {}", text.error()));
  auto parsed = forms::parse_record<PdfExportConfig>(*text);
  if (!parsed) return fail(fmt::format("Erreur parsing config: {}", parsed.error()));
  return *parsed;
}

Result<PdfExportConfig> update_pdf_export_config(const fs::path& config_dir, const PdfExportConfig& config) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  auto text = detail::to_pretty_text(forms::write_pdf_export_config(config));
  if (!text) return fail(fmt::format("Erreur sérialisation: {}", text.error()));
  if (auto w = detail::write_text_file(dir / kFileName, *text); !w)
    return fail(fmt::format("Erreur écriture config: {}", w.error()));
  log::info(kTarget, "[PdfExportSettings] Configuration sauvegardée");
  // Answers the record it was given; the file is not read back.
  return config;
}

std::optional<std::string> practice_name_for_export(const fs::path& config_dir) {
  auto config = load_pdf_export_config(config_dir);
  if (!config) return std::nullopt;
  const std::string& name = config->cabinet_name;
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = name.find_first_not_of(space);
  // Covers both an empty name and one made of white space, and keeps npos out of the arithmetic
  // below.
  if (first == std::string::npos) return std::nullopt;
  auto last = name.find_last_not_of(space);
  // For "  Cabinet \n" first is 2 and last is 8, so 7 characters are kept; spaces inside the name
  // stay.
  return name.substr(first, last - first + 1);
}

}  // namespace ostrel::settings
