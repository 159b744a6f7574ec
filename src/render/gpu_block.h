#pragma once
// The develop shader's parameter block filled from a photo's develop
// settings: sliders scaled into shader units, shader defaults for the
// members without a slider, curve points, tone and tone-curve tables. Mask
// slots and the haze mapping are the renderer's.
#include <memory>
#include <vector>

#include "develop/params.h"
#include "render/render.h"

namespace ostrel::render {

std::unique_ptr<AllAdjustments> build_render_block(const PhotoAdjustments& adjustments);

// The first 16 points of a curve (count = their number), or the identity
// (0,0)-(255,255) for an absent or empty list.
void convert_curve_points(const std::vector<CurvePoint>* points, Point (&slots)[kCurvePointSlots],
                          std::uint32_t& count);

}  // namespace ostrel::render
