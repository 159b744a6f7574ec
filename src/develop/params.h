/*
 * Defines the memory that the develop shader reads and checks its layout at compile time.
 * AllAdjustments holds the global settings, the mask slots, the tone samples, the curve tables and
 * the haze parameters one after another, while FrameParams and HazePlane are buffers of their own.
 * block_bytes views any of them as raw bytes, so there is no serialising step: member order, types
 * and padding are the data format. Inserting or resizing a member moves what follows it, and the
 * assertions at the end stop the build when a checked size or offset changes.
 */
#pragma once
// The develop parameter block: the bytes the image-processing shader reads.
//
//   AllAdjustments  storage buffer, binding 2   22,512 bytes
//   FrameParams     uniform buffer, binding 19      32 bytes
//   HazePlane       storage buffer, binding 21  16,384 bytes
//
// Every structure here is a plain, trivially copyable struct whose memory is
// exactly the WGSL host-shareable layout (little-endian f32 / u32, mat3x3 as
// three padded columns). Upload them byte for byte:
//   queue.write_buffer(buffer, 0, &block, sizeof block);
// Members named _pad*, _tp*, _hz*, _fp* are reserved and always 0.
//
// This header has no dependency beyond the standard library so that the GPU
// code can include it freely.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace ostrel {

// On a big-endian host each number would reach the GPU with its bytes reversed, so such a build is
// refused.
static_assert(std::endian::native == std::endian::little, "the parameter block is written in host order");

// Fixes the size of the slot array, 11 x 1344 = 14,784 bytes. Another count moves everything
// behind the slots and has to be matched in the shader.
inline constexpr std::size_t kMaxMaskSlots = 11;
// One curve takes 16 x 16 = 256 bytes, which is the step between the curve offsets checked below.
inline constexpr std::size_t kCurvePointSlots = 16;
inline constexpr std::size_t kToneSamples = 64;       // per tone curve
inline constexpr std::size_t kCurveTableSize = 256;   // per tone-curve table
// Enough for the largest grid that haze::grid_size returns.
inline constexpr std::size_t kHazePlaneCells = 4096;  // 64 x 64

// mat3x3<f32>: three columns of three f32, each followed by one unused f32.
struct alignas(16) Mat3x3 {
  // Indexed column first, so at(1, 2) reads cols[2][1]. The fourth float of each column is the
  // unused one.
  float cols[3][4] = {};

  // A default Mat3x3 is all zeros; use this one for a matrix that changes nothing.
  static constexpr Mat3x3 identity() {
    Mat3x3 m;
    m.cols[0][0] = 1.0f;
    m.cols[1][1] = 1.0f;
    m.cols[2][2] = 1.0f;
    return m;
  }
  // Element of row r, column c.
  constexpr float at(int r, int c) const { return cols[c][r]; }
  // Compares the unused floats too, so they must stay 0 for equal matrices to compare equal.
  constexpr bool operator==(const Mat3x3&) const = default;
};

// Padded to 16 bytes, so each point fills one vec4.
struct Point {
  float x = 0, y = 0, _pad1 = 0, _pad2 = 0;
};

// Padded to 16 bytes, so eight bands take 128 bytes: 576 to 704 in the global block, 160 to 288 in
// a mask slot.
struct HslColor {
  float hue = 0, saturation = 0, luminance = 0, _pad = 0;
};

// Three of these take 48 bytes, 352 to 400 in the global block and 96 to 144 in a mask slot.
struct ColorGradeSettings {
  float hue = 0, saturation = 0, luminance = 0, _pad = 0;
};

// Seven values and one reserved word make 32 bytes, which puts the levels at 448.
struct ColorCalibrationSettings {
  float shadows_tint = 0, red_hue = 0, red_saturation = 0, green_hue = 0, green_saturation = 0, blue_hue = 0,
        blue_saturation = 0, _pad1 = 0;
};

// A default channel is off but not an identity: gamma and both white points are 0, where the
// identity has 1. Fill the five values before setting enabled.
struct LevelsChannel {
  float in_black = 0, in_gamma = 0, in_white = 0, out_black = 0, out_white = 0;
  float enabled = 0;  // >= 0.5 is on
  float _pad0 = 0, _pad1 = 0;
};

struct Levels {
  LevelsChannel rgb, red, green, blue;
};

// The photo's global settings (offset 0 of AllAdjustments).
struct alignas(16) GlobalAdjustments {
  // The first seventeen fields, exposure to structure, have the same order and offsets as in
  // MaskAdjustments. The two blocks part at byte 68, where this one has centre and a mask slot has
  // uv_sx.
  float exposure = 0;
  float brightness = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float saturation = 0;
  float temperature = 0;
  float tint = 0;
  float vibrance = 0;
  float sharpness = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float centre = 0;
  float vignette_amount = 0;
  float vignette_midpoint = 0;
  float vignette_roundness = 0;
  float vignette_feather = 0;
  float grain_amount = 0;
  float grain_size = 0;
  float grain_roughness = 0;
  float chromatic_aberration_red_cyan = 0;
  float chromatic_aberration_blue_yellow = 0;
  // Flags are 32-bit integers because WGSL does not allow bool in host-shareable memory.
  std::uint32_t show_clipping = 0;
  std::uint32_t is_raw_image = 0;
  std::uint32_t enable_negative_conversion = 0;
  // Three separate floats may start at byte 120; a WGSL vec3 would need a multiple of 16.
  float film_base_r = 0;
  float film_base_g = 0;
  float film_base_b = 0;
  float negative_red_balance = 0;
  float negative_green_balance = 0;
  float negative_blue_balance = 0;
  float _pad_neg1 = 0;
  float _pad_neg2 = 0;
  std::uint32_t has_lut = 0;
  float lut_intensity = 0;
  std::uint32_t tonemapper_mode = 0;
  float _pad_lut2 = 0;
  float _pad_lut3 = 0;
  float _pad_lut4 = 0;
  float _pad_lut5 = 0;
  // The one live value among reserved words: bytes 164 to 179 before it and 184 to 191 after it
  // are padding.
  float wb_enabled = 0;
  float _pad_agx2 = 0;
  float _pad_agx3 = 0;
  // Starts as all zeros, like the two matrices after it, and a zero matrix turns any colour black.
  // It therefore has to be filled before a stage multiplies by it.
  Mat3x3 agx_pipe_to_rendering_matrix;
  Mat3x3 agx_rendering_to_pipe_matrix;
  Mat3x3 wb_matrix;
  // Byte 336 is already a multiple of 16, so these four words only hold their place; without them
  // color_grading_shadows would move from 352 to 336.
  float _pad_cg1 = 0;
  float _pad_cg2 = 0;
  float _pad_cg3 = 0;
  float _pad_cg4 = 0;
  ColorGradeSettings color_grading_shadows;
  ColorGradeSettings color_grading_midtones;
  ColorGradeSettings color_grading_highlights;
  float color_grading_blending = 0;
  float color_grading_balance = 0;
  // Completes the 16 bytes begun by blending and balance, so that color_calibration starts at 416.
  float _pad2 = 0;
  float _pad3 = 0;
  ColorCalibrationSettings color_calibration;
  Levels levels;
  HslColor hsl[8];  // red, orange, yellow, green, aqua, blue, purple, magenta
  // Unused slots hold (0, 0), which is also a valid point, so the end of a curve can be told only
  // from its count below.
  Point luma_curve[kCurvePointSlots];
  Point red_curve[kCurvePointSlots];
  Point green_curve[kCurvePointSlots];
  Point blue_curve[kCurvePointSlots];
  std::uint32_t luma_curve_count = 0;
  std::uint32_t red_curve_count = 0;
  std::uint32_t green_curve_count = 0;
  std::uint32_t blue_curve_count = 0;
  float curves_mode = 0;  // 0 point curves, 1 CurveLuts tables, 2 no curve
  // Together with curves_mode these fill the last 16 bytes, which brings the block to 1760 = 110 x
  // 16.
  float _pad_end2 = 0;
  float _pad_end3 = 0;
  float _pad_end4 = 0;
};

// One local-mask slot (offset 1760 + 1344 x slot of AllAdjustments).
struct MaskAdjustments {
  // No member here needs more than 4-byte alignment. The size, 1344 = 84 x 16, is what keeps each
  // slot on a 16-byte boundary, given that the first one starts at 1760.
  float exposure = 0;
  float brightness = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float saturation = 0;
  float temperature = 0;
  float tint = 0;
  float vibrance = 0;
  float sharpness = 0;
  float luma_noise_reduction = 0;
  float color_noise_reduction = 0;
  float clarity = 0;
  float dehaze = 0;
  float structure = 0;
  float uv_sx = 0;
  float uv_sy = 0;
  float uv_ox = 0;
  float uv_oy = 0;
  // A fraction here, while LocalMask::opacity runs to 100: a setting of 50 arrives as 0.5. The
  // default of 0 differs from the default of LocalMask, which is 100.
  float opacity = 0;
  float _pad_cg2 = 0;
  float _pad_cg3 = 0;
  // LocalMask::to_gpu leaves the three grades and the balance at 0 and sets only
  // color_grading_blending, to 1.
  ColorGradeSettings color_grading_shadows;
  ColorGradeSettings color_grading_midtones;
  ColorGradeSettings color_grading_highlights;
  float color_grading_blending = 0;
  float color_grading_balance = 0;
  float _pad5 = 0;
  float _pad6 = 0;
  // Filled by LocalMask::to_gpu with hue in -30..30 and the other two in -1..1.
  HslColor hsl[8];
  Point luma_curve[kCurvePointSlots];
  Point red_curve[kCurvePointSlots];
  Point green_curve[kCurvePointSlots];
  Point blue_curve[kCurvePointSlots];
  // to_gpu writes at least 2 here, even for a mask without curves, so a zero count belongs to a
  // slot that was not filled.
  std::uint32_t luma_curve_count = 0;
  std::uint32_t red_curve_count = 0;
  std::uint32_t green_curve_count = 0;
  std::uint32_t blue_curve_count = 0;
  float _pad_end4 = 0;
  float _pad_end5 = 0;
  float _pad_end6 = 0;
  float _pad_end7 = 0;
};

// Tone setting of the shader's tone stage (offset 16560 of AllAdjustments).
struct alignas(16) ToneParams {
  // 3 curves x 64 samples (exposure, contrast, brightness); sample i of a
  // curve is its output for the input i / 63. 48 vec4 on the GPU side.
  float luts[3 * kToneSamples] = {};
  // Starts at 3 x 64 x 4 = 768. The eight words from here bring the size to 800, a multiple of 16,
  // so CurveLuts follows without a gap.
  float mode = 0;
  float exposure_on = 0;
  float contrast_on = 0;
  float brightness_on = 0;
  float saturation = 0;
  float _tp0 = 0;
  float _tp1 = 0;
  float _tp2 = 0;
};

// Five 256-entry tone-curve tables: 0 RGB, 1 Luma, 2 Red, 3 Green, 4 Blue
// (offset 17360 of AllAdjustments). 320 vec4 on the GPU side.
struct alignas(16) CurveLuts {
  // Entry v of table t is at t x 256 + v, so entry 10 of the green table is values[778].
  float values[5 * kCurveTableSize] = {};
};

// Dehaze parameters (offset 22480 of AllAdjustments).
struct HazeParams {
  // The default of 0 stands for a block not yet filled: a Plane starts with air 1, and an
  // estimated one has at least 0.05.
  float air = 0;
  // Cell counts held as floats, which is exact for numbers this small.
  float plane_w = 0;
  float plane_h = 0;
  // Keeps the four uv values together in the second 16 bytes.
  float _hz0 = 0;
  float uv_sx = 0;
  float uv_sy = 0;
  float uv_ox = 0;
  float uv_oy = 0;
};

// The whole storage buffer of the develop pass (binding 2).
struct alignas(16) AllAdjustments {
  GlobalAdjustments global;
  MaskAdjustments mask_adjustments[kMaxMaskSlots];
  // This and the next three words fill 16544 to 16560, which gives ToneParams the 16-byte
  // alignment it asks for. Without one of them the compiler would insert hidden padding instead.
  std::uint32_t mask_count = 0;
  std::uint32_t tile_offset_x = 0;
  std::uint32_t tile_offset_y = 0;
  std::uint32_t mask_atlas_cols = 0;
  ToneParams tone;
  CurveLuts curves;
  // Ends at 22480 + 32 = 22512 = 1407 x 16, so the struct has no hidden padding at its tail.
  HazeParams haze;
};

// Uniform buffer of the develop pass (binding 19).
struct FrameParams {
  float virtual_w = 0;
  float virtual_h = 0;
  float origin_x = 0;
  float origin_y = 0;
  // Integers, unlike the four floats before them. The bytes are not converted on upload, so a
  // float 1.0 stored here would be read as 1065353216.
  std::uint32_t apron_x = 0;
  std::uint32_t apron_y = 0;
  std::uint32_t _fp0 = 0;
  std::uint32_t _fp1 = 0;
};

// Haze plane storage buffer (binding 21): 4096 cells, row-major, four to a vec4.
struct alignas(16) HazePlane {
  // Filled by haze::to_buffer with rows packed at the plane's own width. A grid narrower than 64
  // cells therefore leaves its zeros at the end of the buffer, not at the end of each row.
  float values[kHazePlaneCells] = {};
};

// The bytes to upload.
template <class T>
  requires std::is_trivially_copyable_v<T>
std::span<const std::byte, sizeof(T)> block_bytes(const T& block) {
  // A view, not a copy: the block has to outlive the span, so do not keep the result of a call on
  // a temporary. Reserved words are part of the bytes. The constraint to trivially copyable types
  // keeps out anything holding a pointer to owned memory, such as a vector.
  return std::span<const std::byte, sizeof(T)>(reinterpret_cast<const std::byte*>(&block), sizeof(T));
}

// --- layout checks -----------------------------------------------------------

#define OSTREL_BLOCK_AT(T, member, offset) static_assert(offsetof(T, member) == (offset), #T "::" #member)

static_assert(sizeof(Mat3x3) == 48 && alignof(Mat3x3) == 16);
static_assert(sizeof(Point) == 16 && sizeof(HslColor) == 16 && sizeof(ColorGradeSettings) == 16);
static_assert(sizeof(ColorCalibrationSettings) == 32 && sizeof(LevelsChannel) == 32 && sizeof(Levels) == 128);

static_assert(sizeof(GlobalAdjustments) == 1760);
// Standard layout is what makes offsetof well defined for the checks below, and being trivially
// copyable is what permits the upload as raw bytes.
static_assert(std::is_standard_layout_v<GlobalAdjustments> && std::is_trivially_copyable_v<GlobalAdjustments>);
OSTREL_BLOCK_AT(GlobalAdjustments, exposure, 0);
OSTREL_BLOCK_AT(GlobalAdjustments, brightness, 4);
OSTREL_BLOCK_AT(GlobalAdjustments, contrast, 8);
OSTREL_BLOCK_AT(GlobalAdjustments, highlights, 12);
OSTREL_BLOCK_AT(GlobalAdjustments, shadows, 16);
OSTREL_BLOCK_AT(GlobalAdjustments, whites, 20);
OSTREL_BLOCK_AT(GlobalAdjustments, blacks, 24);
OSTREL_BLOCK_AT(GlobalAdjustments, saturation, 28);
OSTREL_BLOCK_AT(GlobalAdjustments, temperature, 32);
OSTREL_BLOCK_AT(GlobalAdjustments, tint, 36);
OSTREL_BLOCK_AT(GlobalAdjustments, vibrance, 40);
OSTREL_BLOCK_AT(GlobalAdjustments, sharpness, 44);
OSTREL_BLOCK_AT(GlobalAdjustments, luma_noise_reduction, 48);
OSTREL_BLOCK_AT(GlobalAdjustments, color_noise_reduction, 52);
OSTREL_BLOCK_AT(GlobalAdjustments, clarity, 56);
OSTREL_BLOCK_AT(GlobalAdjustments, dehaze, 60);
OSTREL_BLOCK_AT(GlobalAdjustments, structure, 64);
OSTREL_BLOCK_AT(GlobalAdjustments, centre, 68);
OSTREL_BLOCK_AT(GlobalAdjustments, vignette_amount, 72);
OSTREL_BLOCK_AT(GlobalAdjustments, vignette_midpoint, 76);
OSTREL_BLOCK_AT(GlobalAdjustments, vignette_roundness, 80);
OSTREL_BLOCK_AT(GlobalAdjustments, vignette_feather, 84);
OSTREL_BLOCK_AT(GlobalAdjustments, grain_amount, 88);
OSTREL_BLOCK_AT(GlobalAdjustments, grain_size, 92);
OSTREL_BLOCK_AT(GlobalAdjustments, grain_roughness, 96);
OSTREL_BLOCK_AT(GlobalAdjustments, chromatic_aberration_red_cyan, 100);
OSTREL_BLOCK_AT(GlobalAdjustments, chromatic_aberration_blue_yellow, 104);
OSTREL_BLOCK_AT(GlobalAdjustments, show_clipping, 108);
OSTREL_BLOCK_AT(GlobalAdjustments, is_raw_image, 112);
OSTREL_BLOCK_AT(GlobalAdjustments, enable_negative_conversion, 116);
OSTREL_BLOCK_AT(GlobalAdjustments, film_base_r, 120);
OSTREL_BLOCK_AT(GlobalAdjustments, film_base_g, 124);
OSTREL_BLOCK_AT(GlobalAdjustments, film_base_b, 128);
OSTREL_BLOCK_AT(GlobalAdjustments, negative_red_balance, 132);
OSTREL_BLOCK_AT(GlobalAdjustments, negative_green_balance, 136);
OSTREL_BLOCK_AT(GlobalAdjustments, negative_blue_balance, 140);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_neg1, 144);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_neg2, 148);
OSTREL_BLOCK_AT(GlobalAdjustments, has_lut, 152);
OSTREL_BLOCK_AT(GlobalAdjustments, lut_intensity, 156);
OSTREL_BLOCK_AT(GlobalAdjustments, tonemapper_mode, 160);
// The two reserved words between this one and _pad_lut5 have no check of their own; 164 and 176
// leave room for exactly those two.
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_lut2, 164);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_lut5, 176);
OSTREL_BLOCK_AT(GlobalAdjustments, wb_enabled, 180);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_agx2, 184);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_agx3, 188);
OSTREL_BLOCK_AT(GlobalAdjustments, agx_pipe_to_rendering_matrix, 192);
OSTREL_BLOCK_AT(GlobalAdjustments, agx_rendering_to_pipe_matrix, 240);
OSTREL_BLOCK_AT(GlobalAdjustments, wb_matrix, 288);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_cg1, 336);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_cg4, 348);
OSTREL_BLOCK_AT(GlobalAdjustments, color_grading_shadows, 352);
OSTREL_BLOCK_AT(GlobalAdjustments, color_grading_midtones, 368);
OSTREL_BLOCK_AT(GlobalAdjustments, color_grading_highlights, 384);
OSTREL_BLOCK_AT(GlobalAdjustments, color_grading_blending, 400);
OSTREL_BLOCK_AT(GlobalAdjustments, color_grading_balance, 404);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad2, 408);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad3, 412);
OSTREL_BLOCK_AT(GlobalAdjustments, color_calibration, 416);
OSTREL_BLOCK_AT(GlobalAdjustments, levels, 448);
OSTREL_BLOCK_AT(GlobalAdjustments, hsl, 576);
OSTREL_BLOCK_AT(GlobalAdjustments, luma_curve, 704);
OSTREL_BLOCK_AT(GlobalAdjustments, red_curve, 960);
OSTREL_BLOCK_AT(GlobalAdjustments, green_curve, 1216);
OSTREL_BLOCK_AT(GlobalAdjustments, blue_curve, 1472);
OSTREL_BLOCK_AT(GlobalAdjustments, luma_curve_count, 1728);
OSTREL_BLOCK_AT(GlobalAdjustments, red_curve_count, 1732);
OSTREL_BLOCK_AT(GlobalAdjustments, green_curve_count, 1736);
OSTREL_BLOCK_AT(GlobalAdjustments, blue_curve_count, 1740);
OSTREL_BLOCK_AT(GlobalAdjustments, curves_mode, 1744);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_end2, 1748);
OSTREL_BLOCK_AT(GlobalAdjustments, _pad_end4, 1756);

static_assert(sizeof(MaskAdjustments) == 1344);
static_assert(std::is_standard_layout_v<MaskAdjustments> && std::is_trivially_copyable_v<MaskAdjustments>);
// Offset 60 = 15 x 4 fixes the number of words before dehaze, but not their order, which rests on
// the declaration alone.
OSTREL_BLOCK_AT(MaskAdjustments, dehaze, 60);
OSTREL_BLOCK_AT(MaskAdjustments, structure, 64);
OSTREL_BLOCK_AT(MaskAdjustments, uv_sx, 68);
OSTREL_BLOCK_AT(MaskAdjustments, uv_sy, 72);
OSTREL_BLOCK_AT(MaskAdjustments, uv_ox, 76);
OSTREL_BLOCK_AT(MaskAdjustments, uv_oy, 80);
OSTREL_BLOCK_AT(MaskAdjustments, opacity, 84);
OSTREL_BLOCK_AT(MaskAdjustments, _pad_cg2, 88);
OSTREL_BLOCK_AT(MaskAdjustments, color_grading_shadows, 96);
OSTREL_BLOCK_AT(MaskAdjustments, color_grading_midtones, 112);
OSTREL_BLOCK_AT(MaskAdjustments, color_grading_highlights, 128);
OSTREL_BLOCK_AT(MaskAdjustments, color_grading_blending, 144);
OSTREL_BLOCK_AT(MaskAdjustments, color_grading_balance, 148);
OSTREL_BLOCK_AT(MaskAdjustments, _pad5, 152);
OSTREL_BLOCK_AT(MaskAdjustments, hsl, 160);
OSTREL_BLOCK_AT(MaskAdjustments, luma_curve, 288);
OSTREL_BLOCK_AT(MaskAdjustments, red_curve, 544);
OSTREL_BLOCK_AT(MaskAdjustments, green_curve, 800);
OSTREL_BLOCK_AT(MaskAdjustments, blue_curve, 1056);
OSTREL_BLOCK_AT(MaskAdjustments, luma_curve_count, 1312);
OSTREL_BLOCK_AT(MaskAdjustments, blue_curve_count, 1324);
OSTREL_BLOCK_AT(MaskAdjustments, _pad_end4, 1328);
OSTREL_BLOCK_AT(MaskAdjustments, _pad_end7, 1340);

static_assert(sizeof(ToneParams) == 800);
OSTREL_BLOCK_AT(ToneParams, mode, 768);
OSTREL_BLOCK_AT(ToneParams, exposure_on, 772);
OSTREL_BLOCK_AT(ToneParams, contrast_on, 776);
OSTREL_BLOCK_AT(ToneParams, brightness_on, 780);
OSTREL_BLOCK_AT(ToneParams, saturation, 784);
OSTREL_BLOCK_AT(ToneParams, _tp2, 796);

static_assert(sizeof(CurveLuts) == 5120);

static_assert(sizeof(HazeParams) == 32);
OSTREL_BLOCK_AT(HazeParams, air, 0);
OSTREL_BLOCK_AT(HazeParams, plane_w, 4);
OSTREL_BLOCK_AT(HazeParams, plane_h, 8);
OSTREL_BLOCK_AT(HazeParams, uv_sx, 16);
OSTREL_BLOCK_AT(HazeParams, uv_sy, 20);
OSTREL_BLOCK_AT(HazeParams, uv_ox, 24);
OSTREL_BLOCK_AT(HazeParams, uv_oy, 28);

static_assert(sizeof(AllAdjustments) == 22512);
static_assert(std::is_standard_layout_v<AllAdjustments> && std::is_trivially_copyable_v<AllAdjustments>);
OSTREL_BLOCK_AT(AllAdjustments, global, 0);
OSTREL_BLOCK_AT(AllAdjustments, mask_adjustments, 1760);
// 1760 + 11 x 1344 = 16544, so this check also ties kMaxMaskSlots to the layout.
OSTREL_BLOCK_AT(AllAdjustments, mask_count, 16544);
OSTREL_BLOCK_AT(AllAdjustments, tile_offset_x, 16548);
OSTREL_BLOCK_AT(AllAdjustments, tile_offset_y, 16552);
OSTREL_BLOCK_AT(AllAdjustments, mask_atlas_cols, 16556);
OSTREL_BLOCK_AT(AllAdjustments, tone, 16560);
OSTREL_BLOCK_AT(AllAdjustments, curves, 17360);
OSTREL_BLOCK_AT(AllAdjustments, haze, 22480);

static_assert(sizeof(FrameParams) == 32);
OSTREL_BLOCK_AT(FrameParams, virtual_w, 0);
OSTREL_BLOCK_AT(FrameParams, virtual_h, 4);
OSTREL_BLOCK_AT(FrameParams, origin_x, 8);
OSTREL_BLOCK_AT(FrameParams, origin_y, 12);
OSTREL_BLOCK_AT(FrameParams, apron_x, 16);
OSTREL_BLOCK_AT(FrameParams, apron_y, 20);
OSTREL_BLOCK_AT(FrameParams, _fp0, 24);
OSTREL_BLOCK_AT(FrameParams, _fp1, 28);

// 4096 x 4 bytes and nothing else: the buffer does not carry its grid size, which travels in
// HazeParams as plane_w and plane_h.
static_assert(sizeof(HazePlane) == 16384);

#undef OSTREL_BLOCK_AT

}  // namespace ostrel
