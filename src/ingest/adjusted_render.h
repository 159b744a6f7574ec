#pragma once
// The adjusted render behind edited copies: one decode, a small fixed set of
// adjustments developed on the GPU (or on the CPU when there is none), then
// a proxy-sized JPEG and a thumbnail.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"
#include "develop/params.h"
#include "imaging/imaging.h"

namespace ostrel::ingest {

// The 16 point slots and the count of one curve in the parameter block: an
// empty list is the identity (0,0)-(255,255); longer lists keep 16 points.
struct GpuCurve {
  std::array<Point, kCurvePointSlots> points{};
  std::uint32_t count = 0;
};
GpuCurve convert_curves_to_gpu_points(std::span<const imaging::CurvePoint> points);

// Whether any setting that changes the image is set (the GPU is tried then).
bool needs_adjusting(const imaging::ImageAdjustments& a);

// The parameter block of the GPU path. Gamma is not part of it: it is
// applied to the pixels before the render, as the CPU path applies it first.
AllAdjustments gpu_block(const imaging::ImageAdjustments& a);

// The gamma step alone of the CPU tone table, in place (8-bit RGB).
void apply_gamma(std::span<std::uint8_t> pixels, float gamma);

// How the render went (for the trace line and the tests).
struct AdjustedRenderInfo {
  bool gpu_used = false;
  std::uint32_t proxy_width = 0, proxy_height = 0;
  std::uint32_t thumb_width = 0, thumb_height = 0;
};

// Decodes `source`, turns it upright by `orientation` (RAW files too),
// applies the adjustments and writes both JPEGs whole. The thumbnail is made
// from the reduced proxy pixels at min(quality, 85).
Result<AdjustedRenderInfo> apply_adjustments_and_generate(const std::filesystem::path& source,
                                                          const std::filesystem::path& proxy_out,
                                                          const std::filesystem::path& thumb_out,
                                                          const imaging::ImageAdjustments& adjustments,
                                                          std::int32_t orientation, std::uint32_t proxy_limit,
                                                          std::uint32_t thumb_limit, std::uint8_t quality,
                                                          bool allow_gpu = true);

}  // namespace ostrel::ingest
