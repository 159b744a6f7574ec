/*
 * Stores the bridge's settings as one JSON file and names the send moments for the file and for
 * the log. Loading goes from folder to text to record and gives the defaults when a step fails.
 * Updating runs the other way, stops at the first error and logs only what was written.
 */
#include "settings/vdds_settings.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "core/log.h"
#include "settings/config_dir.h"
#include "settings/json_forms.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::settings::vdds_settings";
constexpr const char* kFileName = "vdds_settings.json";

// False for absent, empty and all-blank text: "  " gives false, " a" gives true. The unsigned char
// parameter matters because isspace is undefined for negative values, which bytes of accented
// letters can be.
bool has_visible_text(const std::optional<std::string>& s) {
  return s && std::any_of(s->begin(), s->end(), [](unsigned char c) { return !std::isspace(c); });
}

}  // namespace

std::string_view send_moment_text(SendMoment m) {
  switch (m) {
    case SendMoment::EachPhoto: return "eachPhoto";
    case SendMoment::CaptureEnd: return "captureEnd";
    case SendMoment::SessionExit: return "sessionExit";
  }
  // Reached only by a value outside the enumerators, which gets the text of the default moment.
  return "eachPhoto";
}

std::string_view send_moment_display_name(SendMoment m) {
  switch (m) {
    case SendMoment::EachPhoto: return "EachPhoto";
    case SendMoment::CaptureEnd: return "CaptureEnd";
    case SendMoment::SessionExit: return "SessionExit";
  }
  return "EachPhoto";
}

VddsSettings load_vdds_settings(const fs::path& config_dir) {
  auto dir = get_ostrel_config_dir(config_dir);
  if (!dir) return {};
  fs::path path = *dir / kFileName;
  auto text = detail::read_text_file(path);
  // Silent, as a file that was not yet written ends up here too.
  if (!text) return {};
  auto parsed = forms::parse_record<VddsSettings>(*text);
  if (!parsed) {
    log::warn(kTarget, "[VddsSettings] {} illisible ({}), défauts", path.string(), parsed.error());
    return {};
  }
  return *parsed;
}

Result<VddsSettings> update_vdds_settings(const fs::path& config_dir, const VddsSettings& settings) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  fs::path path = dir / kFileName;
  auto text = detail::to_pretty_text(forms::write_vdds_settings(settings));
  if (!text) return fail(fmt::format("Erreur sérialisation vdds_settings: {}", text.error()));
  if (auto w = detail::write_text_file(path, *text); !w)
    return fail(fmt::format("Erreur écriture {}: {}", path.string(), w.error()));
  // The exclusions are logged as a count, not by name, and a blank mirror folder reads as "aucun
  // dossier".
  log::info(kTarget,
            "[VddsSettings] envoi auto = {} ({}), renvoi des retouches = {}, bouton = {}, exclus = {}, "
            "miroir du scénario = {} ({})",
            settings.auto_send, send_moment_display_name(settings.auto_send_moment), settings.resend_edited,
            settings.show_send_button, settings.send_excluded.size(),
            settings.scenario_mirror_enabled ? "activé" : "désactivé",
            has_visible_text(settings.scenario_mirror_dir) ? *settings.scenario_mirror_dir : "aucun dossier");
  return settings;
}

}  // namespace ostrel::settings
