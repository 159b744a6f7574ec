#pragma once
// The single render path of a photo: its develop state rebuilt from the edit
// history, the choice of the file to render (original or proxy) and the
// renderer that turns that file plus the develop state into RGBA8 pixels.
// Every output (exports, boards, clipboard, e-mail, look matching, remote
// viewer, practice-software bridge) goes through render_photo_rgba.
//
//   auto state = render::load_photo_adjustments(db, photo_id);        // catalog lock held
//   bool raw = render::resolve_export_source(db, photo_id, original, state->transforms, allow_original);
//   auto image = render::render_photo_rgba(raw ? *original : proxy, &state->adjustments,
//                                          &state->transforms, nullptr);  // lock released
//
// JSON forms of the records: render/render_json.h. The history replay
// operations one path at a time: render/history.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "develop/adjustments.h"
#include "develop/free_json.h"
#include "develop/masks.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::render {

// ---- develop state ------------------------------------------------------------

struct HslValue {
  float hue = 0, saturation = 0, luminance = 0;
  bool operator==(const HslValue&) const = default;
};

struct HslAdjustments {
  HslValue reds, oranges, yellows, greens, aquas, blues, purples, magentas;
  bool operator==(const HslAdjustments&) const = default;
};

struct CurvePoint {
  float x = 0, y = 0;
  bool operator==(const CurvePoint&) const = default;
};

// An empty list is an untouched channel; points keep their given order.
struct CurvesAdjustments {
  std::vector<CurvePoint> luma, red, green, blue;
  bool operator==(const CurvesAdjustments&) const = default;
};

struct ColorGradingAdjustments {
  HslValue shadows, midtones, highlights;
  float blending = 0, balance = 0;
  bool operator==(const ColorGradingAdjustments&) const = default;
};

struct ColorCalibrationAdjustments {
  float shadows_tint = 0, red_hue = 0, red_saturation = 0, green_hue = 0, green_saturation = 0, blue_hue = 0,
        blue_saturation = 0;
  bool operator==(const ColorCalibrationAdjustments&) const = default;
};

// The develop settings of a photo, exactly as the history produced them.
// Default construction is the neutral state.
struct PhotoAdjustments {
  std::vector<HealSpot> healing;
  FreeJson wb;
  FreeJson tone;
  FreeJson tone_curves;  // "toneCurves"
  std::vector<LocalMask> masks;
  std::optional<FrontendLevels> levels;
  float exposure = 0, brightness = 0, contrast = 0, highlights = 0, shadows = 0;
  float white_point = 0, black_point = 0;  // history paths "whites", "blacks"
  float temperature = 0, tint = 0, vibrance = 0, saturation = 0, sharpness = 0, clarity = 0, dehaze = 0,
        structure = 0;
  float luma_noise_reduction = 0, color_noise_reduction = 0;
  float vignette_amount = 0;
  float vignette_size = 0;  // history path "vignetteMidpoint"; 0 = the renderer's default
  float vignette_roundness = 0, vignette_feather = 0;
  float grain_amount = 0, grain_size = 0, grain_roughness = 0;
  std::optional<HslAdjustments> hsl;
  std::optional<CurvesAdjustments> curves;
  std::optional<ColorGradingAdjustments> color_grading;
  std::optional<ColorCalibrationAdjustments> color_calibration;
  bool operator==(const PhotoAdjustments&) const = default;
};

// A crop rectangle in pixels of the image it applies to, straightened by
// rotation_angle (degrees) first.
struct CropData {
  float x = 0, y = 0, width = 0, height = 0;
  double rotation_angle = 0;
  bool pad_outside = false;  // the rectangle may leave the image (filled, not clamped)
  bool operator==(const CropData&) const = default;
};

// Geometry of a render plus the choice of source (set by resolve_export_source).
struct PhotoTransforms {
  double rotation = 0;  // degrees, coarse rotation snapped to quarter turns
  bool flip_h = false;
  bool flip_v = false;
  std::optional<CropData> crop;
  std::int32_t orientation_quarter_turns = 0;
  bool source_is_raw = false;                // the original file is rendered, not the proxy
  std::int32_t exif_orientation = 0;         // of the original, when source_is_raw
  std::optional<std::string> color_source;   // the original: colour profile when the rendered file has none
  bool operator==(const PhotoTransforms&) const = default;
};

struct DevelopState {
  PhotoAdjustments adjustments;
  PhotoTransforms transforms;
};

// Replays the photo's history up to its cursor (current_sequence) from the
// neutral state. The caller holds the catalog lock. Unreadable rows, values,
// edit types and paths are skipped; only a failed history query is an error
// ("Erreur préparation requête: {}", "Query error: {}").
Result<DevelopState> load_photo_adjustments(catalog::Database& db, std::string_view photo_id);

// Chooses the render source. Sets color_source to the original (whatever the
// outcome); answers true, with source_is_raw, exif_orientation and the crop
// rewritten for the original, when the original may be rendered and its
// crop agrees with the displayed one. Every other case answers false and
// the proxy is rendered (a warning names the reason).
bool resolve_export_source(catalog::Database& db, std::string_view photo_id,
                           const std::optional<std::string>& original_path, PhotoTransforms& transforms,
                           bool allow_original);

// ---- eye masking ----------------------------------------------------------------

// A rectangle in fractions 0..1 of the image (x, w of its width; y, h of its height).
struct NormRect {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const NormRect&) const = default;
};

// Eye masking of one render: `regions` absent means the face detector looks
// for the eyes; present (even empty) means these bands are used as they are.
struct AnonymizeReq {
  std::optional<std::vector<NormRect>> regions;
  std::vector<NormRect> manual_regions;
  float strength = 0;  // 0..1; 1 gives the coarsest blocks
  bool operator==(const AnonymizeReq&) const = default;
};

// An eye band in pixels; source "ai" (detector), "mediapipe" or "manual".
struct EyeMaskRegion {
  float x = 0, y = 0, w = 0, h = 0;
  float confidence = 0;
  std::string source;
};

// ---- images ---------------------------------------------------------------------

// RGBA8 (or RGB8 where a function says so), sRGB, rows tightly packed, top row first.
struct Image {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// ---- the renderer -----------------------------------------------------------------

// Decodes `path`, brings it to sRGB, heals, rasterises masks, applies the
// geometry, runs the GPU develop pass when a setting changes the image and
// masks the eyes. Any argument may be absent. Errors are French texts
// ("Impossible d'initialiser le GPU", "Erreur traitement GPU: {}", …).
Result<Image> render_photo_rgba(const std::string& path, const PhotoAdjustments* adjustments,
                                const PhotoTransforms* transforms, const AnonymizeReq* anonymize);

// The size a caller wants from a render whose full-size result would be
// width x height (answering that size itself means no resize).
using OutputSize = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t width, std::uint32_t height)>;

struct RenderOutput {
  OutputSize size;
  // A JPEG source is decoded at the largest of 1/2, 1/4 and 1/8 of its size
  // whose render still covers the wanted size, with the geometry scaled to
  // it; off, it is decoded whole (tests compare both).
  bool shrink_on_load = true;
};

// render_photo_rgba brought to the wanted size by the one resampler
// (Lanczos-3, render/resample.h). Without `size`, the full-size render.
Result<Image> render_photo_rgba(const std::string& path, const PhotoAdjustments* adjustments,
                                const PhotoTransforms* transforms, const AnonymizeReq* anonymize,
                                const RenderOutput& output);

// True when the develop settings need the GPU pass (any slider beyond 0.001,
// a white-balance, tone or tone-curve change, a present HSL, curves, colour
// grading or calibration, an enabled levels channel, an active mask).
bool needs_gpu_pass(const PhotoAdjustments& adjustments);

// ---- geometry -----------------------------------------------------------------------

// Straightening and crop, mirrors, quarter turns. Fails only with "Failed to
// create image buffer for transforms" when the buffer is shorter than
// width x height x 4.
Result<Image> apply_transforms(Image image, const PhotoTransforms& transforms);

// The size apply_transforms gives an image of width x height.
std::pair<std::uint32_t, std::uint32_t> transformed_size(std::uint32_t width, std::uint32_t height,
                                                         const PhotoTransforms& transforms);

// The transforms of the same photo decoded at sx x sy of its size (the crop
// is in pixels; angles, mirrors and turns stay).
PhotoTransforms scale_transforms(const PhotoTransforms& transforms, double sx, double sy);

// A width x height image filled with `fill` (RGBA, red in the low byte),
// holding the source wherever the rectangle at (left, top) overlaps it.
Image crop_padded(const Image& source, std::int64_t left, std::int64_t top, std::uint32_t width,
                  std::uint32_t height, std::uint32_t fill);

// Bicubic rotation (Keys, a = -0.5) by `degrees`, clockwise on screen, onto
// the smallest canvas that holds the turned picture; outside is transparent.
Image rotate_bicubic(const Image& source, float degrees);

// Pixelates eye regions of an RGBA8 image in place with soft edges.
void mask_eyes(Image& image, const AnonymizeReq& request);

// ---- services of neighbouring areas ----------------------------------------------
// The face detector reaches the renderer through this hook; the image
// analysis area installs it at start-up. Without it, eye masking uses only
// the regions the front end sends.
struct RenderServices {
  // Eye bands of an RGBA8 image found by the face detector.
  std::function<std::vector<EyeMaskRegion>(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height)>
      detect_eye_regions;
};
void install_render_services(RenderServices services);

}  // namespace ostrel::render
