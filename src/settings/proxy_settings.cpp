/*
 * Picks a size and quality for display proxies from the screen and keeps the choice in a JSON
 * file. The screen's longer side selects one of three sizes, which is wrapped in a full record and
 * saved. get_proxy_config detects the screen only when the file is absent, whereas
 * startup_align_proxy detects it on each call and rewrites the file. Failed detection gives a
 * warning and a fallback size, so the errors callers see come from the folder or the file.
 */
#include "settings/proxy_settings.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/log.h"
#include "settings/config_dir.h"
#include "settings/json_forms.h"
#include "settings/screen.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::settings::proxy_settings";
constexpr const char* kFileName = "proxy_settings.json";

struct Screen {
  std::uint32_t width;
  std::uint32_t height;
};

// The primary monitor, or 1920 x 1080 after `warn` has reported why.
template <class Warn>
Screen screen_or_fallback(Warn&& warn) {
  // The warning is left to the caller because the two callers log different texts.
  auto size = detect_screen_resolution();
  if (!size) {
    warn(size.error());
    return {1920, 1080};
  }
  return {static_cast<std::uint32_t>(size->width), static_cast<std::uint32_t>(size->height)};
}

}  // namespace

std::string_view proxy_preset_text(ProxyPreset p) {
  switch (p) {
    case ProxyPreset::Performance: return "performance";
    case ProxyPreset::Balanced: return "balanced";
    case ProxyPreset::Quality: return "quality";
    case ProxyPreset::Custom: return "custom";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new preset lacks a case.
  return "performance";
}

std::string_view proxy_preset_display_name(ProxyPreset p) {
  switch (p) {
    case ProxyPreset::Performance: return "Performance";
    case ProxyPreset::Balanced: return "Balanced";
    case ProxyPreset::Quality: return "Quality";
    case ProxyPreset::Custom: return "Custom";
  }
  return "Performance";
}

std::string_view export_source_text(ExportSourceMode m) { return m == ExportSourceMode::Proxy ? "proxy" : "auto"; }

// Comes from the member initialisers: Performance, 1920, quality 75. This differs from the
// recommendation even on a 1920 x 1080 screen, which gets Balanced and 85.
ProxyConfig fixed_proxy_defaults() { return ProxyConfig{}; }

std::uint32_t recommended_proxy_long_edge(std::uint32_t width, std::uint32_t height) {
  // Using the longer side makes rotation irrelevant: 1440 x 2560 and 2560 x 1440 both give 2560. A
  // side of 2561 already gives 3840, which is also the ceiling for larger screens.
  std::uint32_t m = std::max(width, height);
  if (m <= 1920) return 1920;
  if (m <= 2560) return 2560;
  return 3840;
}

ProxyConfig recommended_proxy_config(std::uint32_t width, std::uint32_t height) {
  ProxyConfig c;
  // Balanced, this edge and quality 85 are what startup_align_proxy tests for and restores with
  // its own literals; change them together, or a fresh record would count as out of line at the
  // next start.
  c.preset = ProxyPreset::Balanced;
  c.proxy_max_size = recommended_proxy_long_edge(width, height);
  c.proxy_quality = 85;
  c.auto_detect = true;
  c.detected_screen_resolution = {width, height};
  c.export_source = ExportSourceMode::Auto;
  return c;
}

Result<ProxyConfig> load_proxy_config(const fs::path& config_dir) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  fs::path path = dir / kFileName;
  if (!detail::file_exists(path)) return fixed_proxy_defaults();
  auto text = detail::read_text_file(path);
  if (!text) return fail(fmt::format("Erreur lecture config: {}", text.error()));
  auto parsed = forms::parse_record<ProxyConfig>(*text);
  if (!parsed) return fail(fmt::format("Erreur parsing config: {}", parsed.error()));
  return *parsed;
}

Status save_proxy_config(const fs::path& config_dir, const ProxyConfig& config) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  auto text = detail::to_pretty_text(forms::write_proxy_config(config));
  if (!text) return fail(fmt::format("Erreur sérialisation: {}", text.error()));
  if (auto w = detail::write_text_file(dir / kFileName, *text); !w)
    return fail(fmt::format("Erreur écriture config: {}", w.error()));
  return {};
}

Result<ProxyConfig> get_proxy_config(const fs::path& config_dir) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  // Only absence starts detection. A file that exists but does not parse goes to load_proxy_config
  // and comes back as an error, without being overwritten.
  if (!detail::file_exists(dir / kFileName)) {
    log::info(kTarget, "[ProxySettings] Première initialisation - détection automatique");
    return detect_and_recommend_proxy_settings(config_dir);
  }
  return load_proxy_config(config_dir);
}

Result<ProxyConfig> detect_and_recommend_proxy_settings(const fs::path& config_dir) {
  Screen s = screen_or_fallback(
      [](const std::string& why) { log::warn(kTarget, "Détection écran échouée: {}, fallback 1920x1080", why); });
  // Builds a whole new record, so a stored custom preset or export source is replaced, unlike in
  // startup_align_proxy.
  ProxyConfig c = recommended_proxy_config(s.width, s.height);
  log::info(kTarget, "Détection écran: {}x{}, proxy recommandé: {}px", s.width, s.height, c.proxy_max_size);
  OSTREL_CHECK(save_proxy_config(config_dir, c));
  return c;
}

Result<ProxyConfig> startup_align_proxy(const fs::path& config_dir) {
  Screen s = screen_or_fallback([](const std::string& why) {
    log::warn(kTarget, "[ProxySettings] Détection écran échouée: {}, fallback 1920x1080", why);
  });
  const std::uint32_t edge = recommended_proxy_long_edge(s.width, s.height);
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));

  if (!detail::file_exists(dir / kFileName)) {
    ProxyConfig c = recommended_proxy_config(s.width, s.height);
    OSTREL_CHECK(save_proxy_config(config_dir, c));
    log::info(kTarget, "[ProxySettings] Premier lancement → proxy auto {}px (écran {}x{})", edge, s.width, s.height);
    return c;
  }

  // A load error returns before the save below, which leaves an unreadable file as it is.
  OSTREL_TRY(ProxyConfig c, load_proxy_config(config_dir));
  // Done for a custom preset too, whose size and quality stay as stored.
  c.detected_screen_resolution = {s.width, s.height};
  // Performance with 1920 and 75 on a 2560 x 1440 screen is not aligned and becomes Balanced with
  // 2560 and 85. A stored Quality preset is likewise turned into Balanced, while auto_detect and
  // export_source keep their values.
  bool aligned = c.proxy_max_size == edge && c.preset == ProxyPreset::Balanced && c.proxy_quality == 85;
  if (c.preset != ProxyPreset::Custom && !aligned) {
    // Logged before the assignments because it reports the old size and quality beside the new
    // ones.
    log::info(kTarget, "[ProxySettings] Aperçus alignés sur l'écran {}x{} : {}px Q{} → {}px Q85", s.width, s.height,
              c.proxy_max_size, static_cast<unsigned>(c.proxy_quality), edge);
    c.proxy_max_size = edge;
    c.proxy_quality = 85;
    c.preset = ProxyPreset::Balanced;
  }
  // Runs even when nothing was realigned, since the detected size may have changed.
  OSTREL_CHECK(save_proxy_config(config_dir, c));
  return c;
}

}  // namespace ostrel::settings
