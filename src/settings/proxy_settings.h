#pragma once
// "proxy_settings.json": the size and quality of the display proxies made at
// import, the last screen size seen and the source of exports.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace ostrel::settings {

enum class ProxyPreset { Performance, Balanced, Quality, Custom };
enum class ExportSourceMode { Proxy, Auto };

// "performance", "balanced", "quality", "custom" / "proxy", "auto".
std::string_view proxy_preset_text(ProxyPreset p);
std::string_view export_source_text(ExportSourceMode m);
// "Performance", "Balanced", "Quality", "Custom" (log lines).
std::string_view proxy_preset_display_name(ProxyPreset p);

struct ProxyConfig {
  ProxyPreset preset = ProxyPreset::Performance;                     // "preset"
  std::uint32_t proxy_max_size = 1920;                               // "proxyMaxSize": long edge in pixels
  std::uint8_t proxy_quality = 75;                                   // "proxyQuality": JPEG quality
  bool auto_detect = false;                                          // "autoDetect"
  std::array<std::uint32_t, 2> detected_screen_resolution{1920, 1080};  // "detectedScreenResolution"
  ExportSourceMode export_source = ExportSourceMode::Auto;           // "exportSource"

  bool operator==(const ProxyConfig&) const = default;
};

// The record used when the file does not exist (never written by itself).
ProxyConfig fixed_proxy_defaults();
// The long edge for a screen: the larger side up to 1920 gives 1920, up to
// 2560 gives 2560, above gives 3840.
std::uint32_t recommended_proxy_long_edge(std::uint32_t width, std::uint32_t height);
// "balanced", the long edge above, quality 85, autoDetect true, [W, H], "auto".
ProxyConfig recommended_proxy_config(std::uint32_t width, std::uint32_t height);

// Reads the file; an absent file gives the fixed defaults and writes nothing.
// Errors: the folder's texts, "Erreur lecture config: {}", "Erreur parsing config: {}".
Result<ProxyConfig> load_proxy_config(const std::filesystem::path& config_dir);

// Writes the file whole; logs nothing. Errors: the folder's texts,
// "Erreur sérialisation: {}", "Erreur écriture config: {}".
Status save_proxy_config(const std::filesystem::path& config_dir, const ProxyConfig& config);

// Like load_proxy_config, but an absent file is replaced by the screen's
// recommendation, which is saved.
Result<ProxyConfig> get_proxy_config(const std::filesystem::path& config_dir);

// Detects the primary monitor (1920 x 1080 when that fails), builds the
// recommended record, saves it and answers it.
Result<ProxyConfig> detect_and_recommend_proxy_settings(const std::filesystem::path& config_dir);

// Start-up alignment: brings the stored record in line with the screen
// unless its preset is "custom", refreshes the detected size and saves.
Result<ProxyConfig> startup_align_proxy(const std::filesystem::path& config_dir);

}  // namespace ostrel::settings
