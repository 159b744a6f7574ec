#pragma once
// From a develop record to the parameter block the shader reads.
//
// A renderer builds its block with build_all_adjustments (global settings,
// tone, tone curves and the slots of the active masks), then sets what only
// it knows: mask_count (at most the masks it binds textures for), the
// mapping of each mask slot, the tile offsets, haze, FrameParams and
// HazePlane. For a full-image render, full_image_* below give those values.
#include <cstdint>
#include <span>
#include <string_view>

#include "develop/adjustments.h"
#include "develop/params.h"

namespace ostrel {

// GlobalAdjustments of a record (curves_mode 0; tone_curves::apply_to sets it).
GlobalAdjustments convert_to_global_adjustments(const FrontendAdjustments& record);
GlobalAdjustments convert_legacy_to_global_adjustments(const LegacyPreviewParams& record);

// The 16 point slots of a point curve (at most its first 16 points; the
// identity (0, 0)-(255, 255) for an empty list). The count is
// min(list size, 16), or 2 for an empty list.
struct PointSlots {
  Point points[kCurvePointSlots];
  std::uint32_t count = 0;
};
PointSlots convert_curves_points(std::span<const CurvePoint> points);
PointSlots convert_legacy_curve_points(std::span<const LegacyCurvePoint> points);

// The renderer's block, in the order every renderer follows:
//  1. zeros, then the converted GlobalAdjustments;
//  2. ToneParams from "tone"; with a tone setting the older exposure,
//     brightness, contrast and saturation fields are set to 0;
//  3. CurveLuts and curves_mode from "toneCurves";
//  4. the slots of the first 11 active masks (LocalMask::to_gpu), uv fields 0;
//     mask_count stays 0: the renderer sets it to the number of mask
//     textures it binds (at most active_mask_count()); mask_atlas_cols 1.
// Haze, tile offsets and the mask mapping are left to the renderer.
AllAdjustments build_all_adjustments(const FrontendAdjustments& record);
AllAdjustments build_all_adjustments(const LegacyPreviewParams& record);

// Number of slots filled by build_all_adjustments (active masks, at most 11).
std::uint32_t active_mask_count(std::span<const LocalMask> masks);

// Full-image render of width x height (0 taken as 1 for the mapping):
//   FrameParams {W, H, 0...}; each used mask slot and the haze mapping get
//   uv = (1/W, 1/H, 0.5/W, 0.5/H).
FrameParams full_image_frame_params(std::uint32_t width, std::uint32_t height);
void set_full_image_mask_mapping(AllAdjustments& block, std::uint32_t width, std::uint32_t height);

// Debug traces of the thumbnail path (three "[GPU Debug]" lines each, to the
// log at Info and to standard error).
void log_frontend_adjustments(std::string_view label, const FrontendAdjustments& record);
void log_global_adjustments(std::string_view label, const GlobalAdjustments& block);

}  // namespace ostrel
