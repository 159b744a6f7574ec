/*
 * Turns a develop record's sliders into the scaled numbers of the shader's parameter block. Both
 * record kinds are gathered into one set of common sliders and scaled by one function; each
 * converter then adds the parts its own record carries, such as white balance, colour grading,
 * levels, HSL and curves. build_all_adjustments joins that result with tone, tone curves and mask
 * slots, in an order that matters because the tone step clears some of the converted fields. The
 * mask mapping is filled separately, once mask_count is set. No state is kept between calls.
 */
#include "develop/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "core/number_text.h"
#include "develop/tone.h"
#include "develop/tone_curves.h"
#include "develop/white_balance.h"

namespace ostrel {

namespace {

constexpr std::string_view kLogTarget = "ostrel_lib::gpu::commands";

// v limited to -1..1; 0 when v is not finite.
float clamp1(float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; }
// v limited to -100..100; 0 when v is not finite.
float clampT(float v) { return std::isfinite(v) ? std::clamp(v, -100.0f, 100.0f) : 0.0f; }

// One body serves both point types, which only need x and y. Points past the 16th are dropped
// without an error, so a list of 20 gives count 16, while a single point is passed on with count
// 1.
template <class P>
PointSlots point_slots(std::span<const P> points) {
  PointSlots out;
  // An empty list must still describe a curve: the two end points form the straight line that maps
  // each value to itself.
  if (points.empty()) {
    out.points[0] = Point{0.0f, 0.0f, 0.0f, 0.0f};
    out.points[1] = Point{255.0f, 255.0f, 0.0f, 0.0f};
    out.count = 2;
    return out;
  }
  const std::size_t n = std::min(points.size(), kCurvePointSlots);
  for (std::size_t i = 0; i < n; ++i) out.points[i] = Point{points[i].x, points[i].y, 0.0f, 0.0f};
  out.count = static_cast<std::uint32_t>(n);
  return out;
}

// Copies the whole slot array, not just the first count entries, so no point of an earlier curve
// remains in dst.
void put_curve(const PointSlots& slots, Point (&dst)[kCurvePointSlots], std::uint32_t& count) {
  std::copy(std::begin(slots.points), std::end(slots.points), dst);
  count = slots.count;
}

// Needed when a record has no curves part: the four counts would otherwise stay 0 from the zeroed
// block.
void put_identity_curves(GlobalAdjustments& g) {
  const PointSlots identity = point_slots(std::span<const CurvePoint>{});
  put_curve(identity, g.luma_curve, g.luma_curve_count);
  put_curve(identity, g.red_curve, g.red_curve_count);
  put_curve(identity, g.green_curve, g.green_curve_count);
  put_curve(identity, g.blue_curve, g.blue_curve_count);
}

// The numbers pass through without scaling or limiting; the flag becomes 1 or 0 because the block
// stores it as a float.
LevelsChannel to_channel(const FrontendLevelsChannel& c) {
  LevelsChannel out;
  out.in_black = c.in_black;
  out.in_gamma = c.in_gamma;
  out.in_white = c.in_white;
  out.out_black = c.out_black;
  out.out_white = c.out_white;
  out.enabled = c.enabled ? 1.0f : 0.0f;
  return out;
}

void put_levels(GlobalAdjustments& g, const std::optional<FrontendLevels>& levels) {
  if (!levels) return;  // four zero channels: disabled
  g.levels.rgb = to_channel(levels->rgb);
  g.levels.red = to_channel(levels->red);
  g.levels.green = to_channel(levels->green);
  g.levels.blue = to_channel(levels->blue);
}

// Hue 100 becomes 30, saturation 50 becomes 0.5 and luminance -20 becomes -0.2. Nothing is limited
// here.
HslColor hsl_slot(float hue, float saturation, float luminance) {
  return HslColor{hue * 0.3f, saturation / 100.0f, luminance / 100.0f, 0.0f};
}

// Unlike in hsl_slot, hue is passed on unscaled, and the other two are divided by 500: saturation
// 100 becomes 0.2.
ColorGradeSettings grade(float hue, float saturation, float luminance) {
  return ColorGradeSettings{hue, saturation / 500.0f, luminance / 500.0f, 0.0f};
}

// Leaves one of three states. Without a setting, wb_enabled is untouched (0 from common_block) and
// the matrix is the identity. With a setting that yields no matrix, wb_enabled is 1 and the
// identity stays. Otherwise wb_enabled is 1 with the computed matrix, turned from rows into
// columns.
void put_white_balance(GlobalAdjustments& g, const FreeJson& wb) {
  g.wb_matrix = Mat3x3::identity();
  auto setting = white_balance::setting_parts(wb);
  if (!setting) return;
  g.wb_enabled = 1.0f;
  auto m = white_balance::wb_matrix(setting->kelvin, setting->tint, setting->shot_kelvin);
  if (!m) return;
  // Column c holds m[0][c], m[1][c], m[2][c].
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) g.wb_matrix.cols[c][r] = (*m)[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
}

// The fields both records fill the same way.
struct CommonSliders {
  // All are floats filled by position, so two swapped entries in a converter's initialiser still
  // compile. When a field is added or moved, change both initialisers with it.
  float exposure, brightness, contrast, highlights, shadows, whites, blacks, saturation, temperature, tint, vibrance,
      sharpness, luma_nr, color_nr, clarity, dehaze, structure, vignette_amount, vignette_midpoint, vignette_roundness,
      vignette_feather, grain_amount, grain_size, grain_roughness;
};

// Scales each slider by its own divisor. clamp1 runs after the division, so the divisor is also
// the slider's useful limit: whites 15 gives 0.5, while whites 45 gives 1.5 and is cut to 1.
// Fields without a clamp, such as exposure, noise reduction and grain, pass large or non-finite
// values through.
GlobalAdjustments common_block(const CommonSliders& s, float grain_size_default) {
  GlobalAdjustments g{};
  g.exposure = s.exposure / 0.8f;
  g.brightness = s.brightness / 0.8f;
  g.contrast = clamp1(s.contrast / 100.0f);
  g.highlights = clamp1(s.highlights / 150.0f);
  g.shadows = clamp1(s.shadows / 100.0f);
  g.whites = clamp1(s.whites / 30.0f);
  g.blacks = clamp1(s.blacks / 60.0f);
  g.saturation = clamp1(s.saturation / 100.0f);
  // Limited before the division, so the result lies in -4..4: temperature 50 gives 2, and 250 is
  // cut to 100 and gives 4.
  g.temperature = clampT(s.temperature) / 25.0f;
  g.tint = clampT(s.tint) / 100.0f;
  g.vibrance = clamp1(s.vibrance / 100.0f);
  g.sharpness = clamp1(s.sharpness / 80.0f);
  g.luma_noise_reduction = s.luma_nr / 100.0f;
  g.color_noise_reduction = s.color_nr / 100.0f;
  g.clarity = clamp1(s.clarity / 200.0f);
  g.dehaze = clamp1(s.dehaze / 100.0f);
  g.structure = clamp1(s.structure / 200.0f);
  g.centre = 0.0f;
  g.vignette_amount = s.vignette_amount / 100.0f;
  // Exactly 0 stands for the default, so 0 gives 0.5 while 1 gives 0.01. Feather, grain size and
  // grain roughness follow the same rule, with the grain size default supplied by the converter.
  g.vignette_midpoint = s.vignette_midpoint == 0.0f ? 0.5f : s.vignette_midpoint / 100.0f;
  g.vignette_roundness = s.vignette_roundness / 100.0f;
  g.vignette_feather = s.vignette_feather == 0.0f ? 0.5f : s.vignette_feather / 100.0f;
  g.grain_amount = s.grain_amount / 200.0f;
  g.grain_size = s.grain_size == 0.0f ? grain_size_default : s.grain_size / 50.0f;
  g.grain_roughness = s.grain_roughness == 0.0f ? 0.5f : s.grain_roughness / 100.0f;
  // No slider feeds the three balances or the two agx matrices, so they get ones and identities in
  // place of the zeros left by g{}.
  g.negative_red_balance = 1.0f;
  g.negative_green_balance = 1.0f;
  g.negative_blue_balance = 1.0f;
  g.agx_pipe_to_rendering_matrix = Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = Mat3x3::identity();
  g.wb_matrix = Mat3x3::identity();
  g.curves_mode = 0.0f;
  return g;
}

// Works for either record type because both have tone, tone_curves and masks members. The
// converted globals must go in first: copied later, they would bring back the fields that the tone
// step clears and undo what apply_to sets in them.
template <class Record>
AllAdjustments assemble(const Record& record, const GlobalAdjustments& global) {
  AllAdjustments block{};
  block.global = global;
  block.tone = tone::resolve(record.tone);
  // mode is a float used as a flag, hence the comparison with 0.5. When it is set, an exposure
  // slider of 1, converted to 1.25, ends up as 0 here.
  if (block.tone.mode > 0.5f) {
    block.global.exposure = 0.0f;
    block.global.brightness = 0.0f;
    block.global.contrast = 0.0f;
    block.global.saturation = 0.0f;
  }
  tone_curves::apply_to(block, record.tone_curves);
  auto active = local_masks::active_masks(record.masks);
  // The index is not checked here; it relies on active_masks returning at most 11 entries. Slots
  // follow the active masks, not the record's list: if the first of three masks is inactive, the
  // second one fills slot 0.
  for (std::size_t i = 0; i < active.size(); ++i) block.mask_adjustments[i] = active[i]->to_gpu();
  block.mask_count = 0;
  block.tile_offset_x = 0;
  block.tile_offset_y = 0;
  block.mask_atlas_cols = 1;
  return block;
}

// The line is passed as an argument and not as the format, so braces or percent signs in a label
// are printed as they are.
void emit_debug(const std::string& line) {
  log::info(kLogTarget, "{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string t(float v) { return f32_plain_text(v); }

}  // namespace

PointSlots convert_curves_points(std::span<const CurvePoint> points) { return point_slots(points); }

PointSlots convert_legacy_curve_points(std::span<const LegacyCurvePoint> points) { return point_slots(points); }

// Absent colour grading or HSL leaves the zeros from common_block, whereas absent curves need the
// identity written out. This record's vignette_intensity fills vignette_amount, and grain size 0
// gives 0.5.
GlobalAdjustments convert_to_global_adjustments(const FrontendAdjustments& a) {
  GlobalAdjustments g = common_block(
      CommonSliders{a.exposure,          a.brightness,         a.contrast,       a.highlights,
                    a.shadows,           a.whites,             a.blacks,         a.saturation,
                    a.temperature,       a.tint,               a.vibrance,       a.sharpness,
                    a.luma_noise_reduction, a.color_noise_reduction, a.clarity,  a.dehaze,
                    a.structure,         a.vignette_intensity, a.vignette_midpoint, a.vignette_roundness,
                    a.vignette_feather,  a.grain_amount,       a.grain_size,     a.grain_roughness},
      0.5f);
  // Only this converter fills the two chromatic aberration fields: a slider of 50 becomes 0.005.
  g.chromatic_aberration_red_cyan = a.chromatic_aberration_red_cyan / 10000.0f;
  g.chromatic_aberration_blue_yellow = a.chromatic_aberration_blue_yellow / 10000.0f;
  put_white_balance(g, a.wb);
  if (a.color_grading) {
    const FrontendColorGrading& c = *a.color_grading;
    g.color_grading_shadows = grade(c.shadows_hue, c.shadows_saturation, c.shadows_luminance);
    g.color_grading_midtones = grade(c.midtones_hue, c.midtones_saturation, c.midtones_luminance);
    g.color_grading_highlights = grade(c.highlights_hue, c.highlights_saturation, c.highlights_luminance);
    g.color_grading_blending = c.blending / 100.0f;
    g.color_grading_balance = c.balance / 200.0f;
  }
  put_levels(g, a.levels);
  if (a.hsl) {
    const FrontendHsl& h = *a.hsl;
    // The array index decides the colour band, from red at 0 to magenta at 7. The legacy converter
    // must list its bands in the same order; its aquas share slot 4 with cyan.
    g.hsl[0] = hsl_slot(h.red_hue, h.red_saturation, h.red_luminance);
    g.hsl[1] = hsl_slot(h.orange_hue, h.orange_saturation, h.orange_luminance);
    g.hsl[2] = hsl_slot(h.yellow_hue, h.yellow_saturation, h.yellow_luminance);
    g.hsl[3] = hsl_slot(h.green_hue, h.green_saturation, h.green_luminance);
    g.hsl[4] = hsl_slot(h.cyan_hue, h.cyan_saturation, h.cyan_luminance);
    g.hsl[5] = hsl_slot(h.blue_hue, h.blue_saturation, h.blue_luminance);
    g.hsl[6] = hsl_slot(h.purple_hue, h.purple_saturation, h.purple_luminance);
    g.hsl[7] = hsl_slot(h.magenta_hue, h.magenta_saturation, h.magenta_luminance);
  }
  // Single lists may be empty: point_slots turns such a list into the identity, and the other
  // curves keep their points.
  if (a.curves) {
    put_curve(point_slots(std::span<const CurvePoint>(a.curves->luma)), g.luma_curve, g.luma_curve_count);
    put_curve(point_slots(std::span<const CurvePoint>(a.curves->red)), g.red_curve, g.red_curve_count);
    put_curve(point_slots(std::span<const CurvePoint>(a.curves->green)), g.green_curve, g.green_curve_count);
    put_curve(point_slots(std::span<const CurvePoint>(a.curves->blue)), g.blue_curve, g.blue_curve_count);
  } else {
    put_identity_curves(g);
  }
  return g;
}

// Maps this record's names onto the common sliders: white_point fills whites, black_point fills
// blacks and vignette_size fills the midpoint. Grain size 0 gives 1 here, not 0.5, and chromatic
// aberration stays 0.
GlobalAdjustments convert_legacy_to_global_adjustments(const LegacyPreviewParams& a) {
  GlobalAdjustments g = common_block(
      CommonSliders{a.exposure,        a.brightness,   a.contrast,         a.highlights,
                    a.shadows,         a.white_point,  a.black_point,      a.saturation,
                    a.temperature,     a.tint,         a.vibrance,         a.sharpness,
                    a.luma_noise_reduction, a.color_noise_reduction, a.clarity, a.dehaze,
                    a.structure,       a.vignette_amount, a.vignette_size, a.vignette_roundness,
                    a.vignette_feather, a.grain_amount, a.grain_size,      a.grain_roughness},
      1.0f);
  put_white_balance(g, a.wb);
  if (a.color_grading) {
    const LegacyColorGrading& c = *a.color_grading;
    g.color_grading_shadows = grade(c.shadows.hue, c.shadows.saturation, c.shadows.luminance);
    g.color_grading_midtones = grade(c.midtones.hue, c.midtones.saturation, c.midtones.luminance);
    g.color_grading_highlights = grade(c.highlights.hue, c.highlights.saturation, c.highlights.luminance);
    g.color_grading_blending = c.blending / 100.0f;
    g.color_grading_balance = c.balance / 200.0f;
  }
  // Hues and the shadows tint are divided by 400, saturations by 120: red_hue 100 gives 0.25 and
  // red_saturation 60 gives 0.5.
  if (a.color_calibration) {
    const LegacyColorCalibration& c = *a.color_calibration;
    g.color_calibration.shadows_tint = c.shadows_tint / 400.0f;
    g.color_calibration.red_hue = c.red_hue / 400.0f;
    g.color_calibration.red_saturation = c.red_saturation / 120.0f;
    g.color_calibration.green_hue = c.green_hue / 400.0f;
    g.color_calibration.green_saturation = c.green_saturation / 120.0f;
    g.color_calibration.blue_hue = c.blue_hue / 400.0f;
    g.color_calibration.blue_saturation = c.blue_saturation / 120.0f;
  }
  put_levels(g, a.levels);
  if (a.hsl) {
    const LegacyHslValue* bands[] = {&a.hsl->reds,  &a.hsl->oranges, &a.hsl->yellows, &a.hsl->greens,
                                     &a.hsl->aquas, &a.hsl->blues,   &a.hsl->purples, &a.hsl->magentas};
    for (std::size_t i = 0; i < 8; ++i) g.hsl[i] = hsl_slot(bands[i]->hue, bands[i]->saturation, bands[i]->luminance);
  }
  if (a.curves) {
    using P = std::span<const LegacyCurvePoint>;
    put_curve(point_slots(P(a.curves->luma)), g.luma_curve, g.luma_curve_count);
    put_curve(point_slots(P(a.curves->red)), g.red_curve, g.red_curve_count);
    put_curve(point_slots(P(a.curves->green)), g.green_curve, g.green_curve_count);
    put_curve(point_slots(P(a.curves->blue)), g.blue_curve, g.blue_curve_count);
  } else {
    put_identity_curves(g);
  }
  return g;
}

AllAdjustments build_all_adjustments(const FrontendAdjustments& record) {
  return assemble(record, convert_to_global_adjustments(record));
}

AllAdjustments build_all_adjustments(const LegacyPreviewParams& record) {
  return assemble(record, convert_legacy_to_global_adjustments(record));
}

// Runs the same selection as assemble, so the number matches the slots filled from the same list.
std::uint32_t active_mask_count(std::span<const LocalMask> masks) {
  return static_cast<std::uint32_t>(local_masks::active_masks(masks).size());
}

// The size goes in unchanged, so a 0 stays 0 here, unlike in set_full_image_mask_mapping.
FrameParams full_image_frame_params(std::uint32_t width, std::uint32_t height) {
  FrameParams f{};
  f.virtual_w = static_cast<float>(width);
  f.virtual_h = static_cast<float>(height);
  return f;
}

// Call this after setting mask_count: build_all_adjustments leaves it at 0, and the loop would
// then change nothing. Scaling pixel x and adding the offset gives (x + 0.5) / width, the pixel's
// centre; at width 4000, pixel 0 maps to 0.000125.
void set_full_image_mask_mapping(AllAdjustments& block, std::uint32_t width, std::uint32_t height) {
  const float w = static_cast<float>(width ? width : 1);
  const float h = static_cast<float>(height ? height : 1);
  // Keeps the loop inside the slot array even when mask_count is larger.
  const std::uint32_t used = std::min<std::uint32_t>(block.mask_count, kMaxMaskSlots);
  for (std::uint32_t i = 0; i < used; ++i) {
    MaskAdjustments& m = block.mask_adjustments[i];
    m.uv_sx = 1.0f / w;
    m.uv_sy = 1.0f / h;
    m.uv_ox = 0.5f / w;
    m.uv_oy = 0.5f / h;
  }
}

// Prints the sliders before scaling, for comparison with log_global_adjustments: exp 0.8 here
// appears there as 1 after conversion.
void log_frontend_adjustments(std::string_view label, const FrontendAdjustments& a) {
  emit_debug(fmt::format("[GPU Debug] {} | UI basic: exp={} bright={} contrast={} sat={} vib={} temp={} tint={}", label,
                         t(a.exposure), t(a.brightness), t(a.contrast), t(a.saturation), t(a.vibrance),
                         t(a.temperature), t(a.tint)));
  emit_debug(fmt::format("[GPU Debug] {} | UI tonal: highlights={} shadows={} whites={} blacks={}", label,
                         t(a.highlights), t(a.shadows), t(a.whites), t(a.blacks)));
  emit_debug(fmt::format("[GPU Debug] {} | UI detail: sharpness={} clarity={} structure={} denoise={} lumaNR={} colorNR={}",
                         label, t(a.sharpness), t(a.clarity), t(a.structure), t(a.denoise),
                         t(a.luma_noise_reduction), t(a.color_noise_reduction)));
}

// Prints the scaled values. For a block built with a tone setting, exp, bright, contrast and sat
// read 0 even if those sliders were moved.
void log_global_adjustments(std::string_view label, const GlobalAdjustments& g) {
  emit_debug(fmt::format("[GPU Debug] {} | GPU basic: exp={} bright={} contrast={} sat={} vib={} temp={} tint={}",
                         label, t(g.exposure), t(g.brightness), t(g.contrast), t(g.saturation), t(g.vibrance),
                         t(g.temperature), t(g.tint)));
  emit_debug(fmt::format("[GPU Debug] {} | GPU tonal: highlights={} shadows={} whites={} blacks={}", label,
                         t(g.highlights), t(g.shadows), t(g.whites), t(g.blacks)));
  emit_debug(fmt::format(
      "[GPU Debug] {} | GPU detail: sharpness={} clarity={} structure={} dehaze={} lumaNR={} colorNR={} centre={}",
      label, t(g.sharpness), t(g.clarity), t(g.structure), t(g.dehaze), t(g.luma_noise_reduction),
      t(g.color_noise_reduction), t(g.centre)));
}

}  // namespace ostrel
