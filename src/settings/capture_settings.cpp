#include "settings/capture_settings.h"

#include <cstdio>

#include <fmt/core.h>

#include "settings/config_dir.h"
#include "settings/json_forms.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "capture_settings.json";

struct AngleMirror {
  int angle;
  bool mirrored;
};

AngleMirror to_angle(std::uint32_t o) {
  switch (o) {
    case 2: return {0, true};
    case 3: return {180, false};
    case 4: return {180, true};
    case 5: return {90, true};
    case 6: return {90, false};
    case 7: return {270, true};
    case 8: return {270, false};
    default: return {0, false};  // 1, and anything outside 1..8
  }
}

std::uint32_t from_angle(int angle, bool mirrored) {
  switch (angle) {
    case 90: return mirrored ? 5 : 6;
    case 180: return mirrored ? 4 : 3;
    case 270: return mirrored ? 7 : 8;
    default: return mirrored ? 2 : 1;
  }
}

void print_line(const std::string& line) {
  const std::string whole = line + '\n';  // one write: never split by another thread's line
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::uint32_t turn_exif_orientation(std::uint32_t orientation, int degrees) {
  int turn;
  if (degrees == 90) turn = 90;
  else if (degrees == 180) turn = 180;
  else if (degrees == 270 || degrees == -90) turn = 270;
  else return orientation;
  AngleMirror a = to_angle(orientation);
  return from_angle((a.angle + turn) % 360, a.mirrored);
}

bool orientation_override_applies_to(std::string_view method) {
  return method == "ftp" || method == "ccapi" || method == "nikon" || method == "mobile";
}

std::uint32_t apply_orientation_override(std::uint32_t orientation, const CaptureSettings& settings,
                                         std::string_view method, std::optional<std::uint32_t> width,
                                         std::optional<std::uint32_t> height) {
  bool gated_in = (method == "ftp" && settings.apply_to_ftp) || (method == "ccapi" && settings.apply_to_ccapi) ||
                  method == "nikon" || method == "mobile";
  if (!gated_in) return orientation;

  const OrientationOverride& rule = settings.orientation_override;
  switch (rule.mode) {
    case OrientationOverride::Mode::Auto: return orientation;
    case OrientationOverride::Mode::RotateFromExif: return turn_exif_orientation(orientation, rule.value);
    case OrientationOverride::Mode::Force: break;
  }

  const auto v = static_cast<std::uint32_t>(rule.value);
  if (!width || !height) return v;
  const bool swapped = v >= 5 && v <= 8;
  const std::uint32_t x = swapped ? *height : *width;
  const std::uint32_t y = swapped ? *width : *height;
  if (v >= 1 && v <= 4) {
    if (x >= y) return v;
    print_line(fmt::format("[OrientationOverride] Force({}) donnerait portrait ({}x{}), rotation +90°", rule.value, x, y));
    return turn_exif_orientation(v, 90);
  }
  if (x < y) return v;
  print_line(fmt::format("[OrientationOverride] Force({}) donnerait paysage ({}x{}), rotation +90°", rule.value, x, y));
  return turn_exif_orientation(v, 90);
}

Result<CaptureSettings> load_capture_settings(const fs::path& config_dir) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  fs::path path = dir / kFileName;
  if (!detail::file_exists(path)) return CaptureSettings{};
  auto text = detail::read_text_file(path);
  if (!text) return fail(fmt::format("Erreur lecture capture_settings: {}", text.error()));
  auto parsed = forms::parse_record<CaptureSettings>(*text);
  if (!parsed) return fail(fmt::format("Erreur parse capture_settings: {}", parsed.error()));
  return *parsed;
}

Status save_capture_settings(const fs::path& config_dir, const CaptureSettings& settings) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  auto text = detail::to_pretty_text(forms::write_capture_settings(settings));
  if (!text) return fail(fmt::format("Erreur sérialisation: {}", text.error()));
  if (auto w = detail::write_text_file(dir / kFileName, *text); !w)
    return fail(fmt::format("Erreur écriture capture_settings: {}", w.error()));
  return {};
}

Result<CaptureSettings> update_capture_settings(const fs::path& config_dir, const CaptureSettings& settings) {
  OSTREL_CHECK(save_capture_settings(config_dir, settings));
  return settings;
}

}  // namespace ostrel::settings
