// The develop shader's parameter block of a render.
#include "render/gpu_block.h"

#include <algorithm>

#include "develop/tone.h"
#include "develop/tone_curves.h"
#include "develop/white_balance.h"

namespace ostrel::render {
namespace {

// Translates a photo's develop settings into the block of floats the shader reads.
// build_render_block starts from an all-zero block, scales the sliders, fills optional groups
// where they are present and writes explicit defaults where zero would be wrong. Curves are always
// written, as an absent one still needs two identity points. Tone and tone curves come last
// because they work on a block that is already filled and may override it.
void set_hsl(HslColor& out, const HslValue& v) {
  // A hue of 50 becomes 15, whereas a saturation or luminance of 50 becomes 0.5.
  out.hue = v.hue * 0.3f;
  out.saturation = v.saturation / 100.0f;
  out.luminance = v.luminance / 100.0f;
}

// Hue passes through unscaled here, unlike in set_hsl, and the other two are divided by 500: a
// saturation of 50 becomes 0.1.
void set_grade(ColorGradeSettings& out, const HslValue& v) {
  out.hue = v.hue;
  out.saturation = v.saturation / 500.0f;
  out.luminance = v.luminance / 500.0f;
}

void set_levels(LevelsChannel& out, const FrontendLevelsChannel& in) {
  out.in_black = in.in_black;
  out.in_gamma = in.in_gamma;
  out.in_white = in.in_white;
  out.out_black = in.out_black;
  out.out_white = in.out_white;
  out.enabled = in.enabled ? 1.0f : 0.0f;
}

}  // namespace

void convert_curve_points(const std::vector<CurvePoint>* points, Point (&slots)[kCurvePointSlots],
                          std::uint32_t& count) {
  // Clearing the slots first keeps old points out of those beyond count when the block is reused.
  for (auto& p : slots) p = Point{};
  if (!points || points->empty()) {
    slots[0] = Point{0, 0, 0, 0};
    slots[1] = Point{255, 255, 0, 0};
    count = 2;
    return;
  }
  const std::size_t n = std::min<std::size_t>(points->size(), kCurvePointSlots);
  for (std::size_t i = 0; i < n; ++i) slots[i] = Point{(*points)[i].x, (*points)[i].y, 0, 0};
  count = static_cast<std::uint32_t>(n);
}

std::unique_ptr<AllAdjustments> build_render_block(const PhotoAdjustments& a) {
  auto block = std::make_unique<AllAdjustments>();  // value-initialised: all zero
  GlobalAdjustments& g = block->global;
  g.exposure = a.exposure / 0.8f;
  g.brightness = a.brightness / 0.8f;
  g.contrast = a.contrast / 100.0f;
  g.highlights = a.highlights / 150.0f;
  g.shadows = a.shadows / 100.0f;
  g.whites = a.white_point / 30.0f;
  g.blacks = a.black_point / 60.0f;
  g.saturation = a.saturation / 100.0f;
  g.temperature = a.temperature / 25.0f;
  g.tint = a.tint / 100.0f;
  g.vibrance = a.vibrance / 100.0f;
  g.sharpness = a.sharpness / 80.0f;
  g.luma_noise_reduction = a.luma_noise_reduction / 100.0f;
  g.color_noise_reduction = a.color_noise_reduction / 100.0f;
  g.clarity = a.clarity / 200.0f;
  g.dehaze = a.dehaze / 100.0f;
  g.structure = a.structure / 200.0f;
  g.centre = 0;
  g.vignette_amount = a.vignette_amount / 100.0f;
  g.vignette_roundness = a.vignette_roundness / 100.0f;
  // Zero counts as not set for this and the feather, roughness and grain size members. A stored 0
  // thus renders like 50 here, while 1 gives 0.01.
  g.vignette_midpoint = a.vignette_size == 0 ? 0.5f : a.vignette_size / 100.0f;
  g.vignette_feather = a.vignette_feather == 0 ? 0.5f : a.vignette_feather / 100.0f;
  g.grain_amount = a.grain_amount / 200.0f;
  g.grain_size = a.grain_size == 0 ? 1.0f : a.grain_size / 50.0f;
  g.grain_roughness = a.grain_roughness == 0 ? 0.5f : a.grain_roughness / 100.0f;
  g.negative_red_balance = 1.0f;
  g.negative_green_balance = 1.0f;
  g.negative_blue_balance = 1.0f;
  g.agx_pipe_to_rendering_matrix = Mat3x3::identity();
  g.agx_rendering_to_pipe_matrix = Mat3x3::identity();
  g.wb_matrix = Mat3x3::identity();
  if (auto wb = white_balance::setting_parts(a.wb)) {
    // Set before the matrix is known: if wb_matrix yields nothing, white balance stays enabled
    // with the identity matrix.
    g.wb_enabled = 1.0f;
    if (auto m = white_balance::wb_matrix(wb->kelvin, wb->tint, wb->shot_kelvin)) {
      Mat3x3 mat;
      // Transposes on the way: m is indexed row first, while Mat3x3 stores columns.
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) mat.cols[col][row] = (*m)[row][col];
      g.wb_matrix = mat;
    }
  }
  if (a.color_grading) {
    set_grade(g.color_grading_shadows, a.color_grading->shadows);
    set_grade(g.color_grading_midtones, a.color_grading->midtones);
    set_grade(g.color_grading_highlights, a.color_grading->highlights);
    g.color_grading_blending = a.color_grading->blending / 100.0f;
    g.color_grading_balance = a.color_grading->balance / 200.0f;
  } else {
    // Blending is 1 without a grading group, so the zeroed block alone would not do. Absent
    // calibration, levels and HSL groups do stay all zero.
    g.color_grading_blending = 1.0f;
    g.color_grading_balance = 0;
  }
  if (a.color_calibration) {
    const auto& c = *a.color_calibration;
    g.color_calibration.shadows_tint = c.shadows_tint / 400.0f;
    g.color_calibration.red_hue = c.red_hue / 400.0f;
    g.color_calibration.red_saturation = c.red_saturation / 120.0f;
    g.color_calibration.green_hue = c.green_hue / 400.0f;
    g.color_calibration.green_saturation = c.green_saturation / 120.0f;
    g.color_calibration.blue_hue = c.blue_hue / 400.0f;
    g.color_calibration.blue_saturation = c.blue_saturation / 120.0f;
  }
  if (a.levels) {
    set_levels(g.levels.rgb, a.levels->rgb);
    set_levels(g.levels.red, a.levels->red);
    set_levels(g.levels.green, a.levels->green);
    set_levels(g.levels.blue, a.levels->blue);
  }
  if (a.hsl) {
    const HslValue* bands[8] = {&a.hsl->reds,  &a.hsl->oranges, &a.hsl->yellows, &a.hsl->greens,
                                &a.hsl->aquas, &a.hsl->blues,   &a.hsl->purples, &a.hsl->magentas};
    for (int i = 0; i < 8; ++i) set_hsl(g.hsl[i], *bands[i]);
  }
  const CurvesAdjustments* c = a.curves ? &*a.curves : nullptr;
  convert_curve_points(c ? &c->luma : nullptr, g.luma_curve, g.luma_curve_count);
  convert_curve_points(c ? &c->red : nullptr, g.red_curve, g.red_curve_count);
  convert_curve_points(c ? &c->green : nullptr, g.green_curve, g.green_curve_count);
  convert_curve_points(c ? &c->blue : nullptr, g.blue_curve, g.blue_curve_count);
  g.curves_mode = 0;

  block->mask_count = 0;
  block->tile_offset_x = 0;
  block->tile_offset_y = 0;
  block->mask_atlas_cols = 1;

  block->tone = tone::resolve(a.tone);
  // An active tone mode takes these four sliders out of the render. This has to follow the slider
  // scaling above, which would otherwise write them back.
  if (block->tone.mode > 0.5f) {
    g.exposure = 0;
    g.brightness = 0;
    g.contrast = 0;
    g.saturation = 0;
  }
  // Receives the whole block, with the plain curves and the tone already in place.
  tone_curves::apply_to(*block, a.tone_curves);
  return block;
}

}  // namespace ostrel::render
