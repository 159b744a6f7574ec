#pragma once
// "capture_settings.json": the orientation override applied to photos that
// arrive through live capture paths, the last capture method and the last
// hot folder. Light header: the capture paths include it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::settings {

// How the EXIF orientation of a captured photo is adjusted.
struct OrientationOverride {
  enum class Mode { Auto, Force, RotateFromExif };
  Mode mode = Mode::Auto;
  // Force: the EXIF orientation to store (1..8 when read from JSON).
  // RotateFromExif: the angle in degrees (90, 180, 270 or -90; others leave
  // the orientation unchanged). Unused for Auto.
  std::int32_t value = 0;

  static OrientationOverride automatic() { return {}; }
  static OrientationOverride force(std::int32_t orientation) { return {Mode::Force, orientation}; }
  static OrientationOverride rotate_from_exif(std::int32_t degrees) { return {Mode::RotateFromExif, degrees}; }

  bool operator==(const OrientationOverride&) const = default;
};

struct CaptureSettings {
  OrientationOverride orientation_override;           // "orientationOverride"
  bool apply_to_ftp = true;                           // "applyToFtp"
  bool apply_to_ccapi = true;                         // "applyToCcapi"
  std::optional<std::string> last_acquisition_method;  // "lastAcquisitionMethod"
  std::optional<std::string> hotfolder_watch_path;     // "hotfolderWatchPath"

  bool operator==(const CaptureSettings&) const = default;
};

// Reads "capture_settings.json". An absent file gives the defaults (Auto,
// true, true, none, none) and creates nothing.
// Errors: the folder's texts, "Erreur lecture capture_settings: {}",
// "Erreur parse capture_settings: {}".
Result<CaptureSettings> load_capture_settings(const std::filesystem::path& config_dir);

// Writes the record whole. Errors: the folder's texts,
// "Erreur sérialisation: {}", "Erreur écriture capture_settings: {}".
Status save_capture_settings(const std::filesystem::path& config_dir, const CaptureSettings& settings);

// Saves and answers the record unchanged.
Result<CaptureSettings> update_capture_settings(const std::filesystem::path& config_dir,
                                                const CaptureSettings& settings);

// True exactly for the capture methods "ftp", "ccapi", "nikon" and "mobile"
// (case-sensitive); the settings are not looked at.
bool orientation_override_applies_to(std::string_view method);

// The EXIF orientation to store for a photo that arrived through `method`
// with EXIF orientation `orientation` (1 when unknown) and, when known, its
// pixel width and height. Touches no file; a forced orientation that would
// show the photo the wrong way round prints one line on standard output.
std::uint32_t apply_orientation_override(std::uint32_t orientation, const CaptureSettings& settings,
                                         std::string_view method, std::optional<std::uint32_t> width,
                                         std::optional<std::uint32_t> height);

// Turns an EXIF orientation by +90 (clockwise), 180 or -90/270 degrees,
// keeping its mirror flag; values outside 1..8 count as 1. Other angles
// answer the orientation unchanged.
std::uint32_t turn_exif_orientation(std::uint32_t orientation, int degrees);

}  // namespace ostrel::settings
