#include "develop/adjustments_json.h"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/number_text.h"

namespace ostrel {

// --- free-form settings --------------------------------------------------------

struct FreeJsonAccess {
  static FreeJson make(Json value) {
    return FreeJson(std::make_shared<const FreeJsonValue>(FreeJsonValue{std::move(value)}));
  }
};

FreeJson free_json(const Json& value) {
  if (value.is_null()) return FreeJson{};
  return FreeJsonAccess::make(value);
}

FreeJson free_json(const Json* value) { return value ? free_json(*value) : FreeJson{}; }

const Json* json_of(const FreeJson& setting) { return setting.get() ? &setting.get()->value : nullptr; }

bool FreeJson::operator==(const FreeJson& other) const {
  if (!value_ || !other.value_) return !value_ && !other.value_;
  return value_->value == other.value_->value;
}

Result<FreeJson> JsonReader<FreeJson>::read(const Json& value, const ReadContext&) { return free_json(value); }

// --- readers -------------------------------------------------------------------
//
// A key given twice in the JSON text is no error for these records: the parsed
// object keeps its last value. The record reader therefore gets a context
// without the document's duplicate list.

namespace {

ReadContext plain_context() { return ReadContext{}; }

template <class T>
struct FloatField {
  std::string_view key;
  float T::*member;
};

template <class T, std::size_t N>
void read_floats(RecordReader& r, T& out, const FloatField<T> (&fields)[N]) {
  for (const auto& f : fields) r.field_or(f.key, out.*(f.member), 0.0f);
}

constexpr FloatField<FrontendHsl> kHslFields[] = {
    {"redHue", &FrontendHsl::red_hue},
    {"redSaturation", &FrontendHsl::red_saturation},
    {"redLuminance", &FrontendHsl::red_luminance},
    {"orangeHue", &FrontendHsl::orange_hue},
    {"orangeSaturation", &FrontendHsl::orange_saturation},
    {"orangeLuminance", &FrontendHsl::orange_luminance},
    {"yellowHue", &FrontendHsl::yellow_hue},
    {"yellowSaturation", &FrontendHsl::yellow_saturation},
    {"yellowLuminance", &FrontendHsl::yellow_luminance},
    {"greenHue", &FrontendHsl::green_hue},
    {"greenSaturation", &FrontendHsl::green_saturation},
    {"greenLuminance", &FrontendHsl::green_luminance},
    {"cyanHue", &FrontendHsl::cyan_hue},
    {"cyanSaturation", &FrontendHsl::cyan_saturation},
    {"cyanLuminance", &FrontendHsl::cyan_luminance},
    {"blueHue", &FrontendHsl::blue_hue},
    {"blueSaturation", &FrontendHsl::blue_saturation},
    {"blueLuminance", &FrontendHsl::blue_luminance},
    {"purpleHue", &FrontendHsl::purple_hue},
    {"purpleSaturation", &FrontendHsl::purple_saturation},
    {"purpleLuminance", &FrontendHsl::purple_luminance},
    {"magentaHue", &FrontendHsl::magenta_hue},
    {"magentaSaturation", &FrontendHsl::magenta_saturation},
    {"magentaLuminance", &FrontendHsl::magenta_luminance},
};

constexpr FloatField<FrontendColorGrading> kGradingFields[] = {
    {"shadowsHue", &FrontendColorGrading::shadows_hue},
    {"shadowsSaturation", &FrontendColorGrading::shadows_saturation},
    {"shadowsLuminance", &FrontendColorGrading::shadows_luminance},
    {"midtonesHue", &FrontendColorGrading::midtones_hue},
    {"midtonesSaturation", &FrontendColorGrading::midtones_saturation},
    {"midtonesLuminance", &FrontendColorGrading::midtones_luminance},
    {"highlightsHue", &FrontendColorGrading::highlights_hue},
    {"highlightsSaturation", &FrontendColorGrading::highlights_saturation},
    {"highlightsLuminance", &FrontendColorGrading::highlights_luminance},
    {"balance", &FrontendColorGrading::balance},
    {"blending", &FrontendColorGrading::blending},
};

// The 27 sliders of FrontendAdjustments, in declaration order (positions 5..31).
constexpr FloatField<FrontendAdjustments> kSliderFields[] = {
    {"brightness", &FrontendAdjustments::brightness},
    {"contrast", &FrontendAdjustments::contrast},
    {"exposure", &FrontendAdjustments::exposure},
    {"saturation", &FrontendAdjustments::saturation},
    {"vibrance", &FrontendAdjustments::vibrance},
    {"temperature", &FrontendAdjustments::temperature},
    {"tint", &FrontendAdjustments::tint},
    {"highlights", &FrontendAdjustments::highlights},
    {"shadows", &FrontendAdjustments::shadows},
    {"whites", &FrontendAdjustments::whites},
    {"blacks", &FrontendAdjustments::blacks},
    {"sharpness", &FrontendAdjustments::sharpness},
    {"clarity", &FrontendAdjustments::clarity},
    {"dehaze", &FrontendAdjustments::dehaze},
    {"structure", &FrontendAdjustments::structure},
    {"denoise", &FrontendAdjustments::denoise},
    {"lumaNoiseReduction", &FrontendAdjustments::luma_noise_reduction},
    {"colorNoiseReduction", &FrontendAdjustments::color_noise_reduction},
    {"chromaticAberrationRedCyan", &FrontendAdjustments::chromatic_aberration_red_cyan},
    {"chromaticAberrationBlueYellow", &FrontendAdjustments::chromatic_aberration_blue_yellow},
    {"vignetteIntensity", &FrontendAdjustments::vignette_intensity},
    {"vignetteMidpoint", &FrontendAdjustments::vignette_midpoint},
    {"vignetteFeather", &FrontendAdjustments::vignette_feather},
    {"vignetteRoundness", &FrontendAdjustments::vignette_roundness},
    {"grainAmount", &FrontendAdjustments::grain_amount},
    {"grainSize", &FrontendAdjustments::grain_size},
    {"grainRoughness", &FrontendAdjustments::grain_roughness},
};

// LegacyPreviewParams numbers at positions 6..32.
constexpr FloatField<LegacyPreviewParams> kLegacyNumberFields[] = {
    {"brightness", &LegacyPreviewParams::brightness},
    {"contrast", &LegacyPreviewParams::contrast},
    {"highlights", &LegacyPreviewParams::highlights},
    {"saturation", &LegacyPreviewParams::saturation},
    {"shadows", &LegacyPreviewParams::shadows},
    {"gamma", &LegacyPreviewParams::gamma},
    {"temperature", &LegacyPreviewParams::temperature},
    {"tint", &LegacyPreviewParams::tint},
    {"vibrance", &LegacyPreviewParams::vibrance},
    {"exposure", &LegacyPreviewParams::exposure},
    {"whitePoint", &LegacyPreviewParams::white_point},
    {"blackPoint", &LegacyPreviewParams::black_point},
    {"vignetteAmount", &LegacyPreviewParams::vignette_amount},
    {"vignetteSize", &LegacyPreviewParams::vignette_size},
    {"vignetteRoundness", &LegacyPreviewParams::vignette_roundness},
    {"vignetteFeather", &LegacyPreviewParams::vignette_feather},
    {"grainAmount", &LegacyPreviewParams::grain_amount},
    {"grainSize", &LegacyPreviewParams::grain_size},
    {"grainRoughness", &LegacyPreviewParams::grain_roughness},
    {"sharpness", &LegacyPreviewParams::sharpness},
    {"clarity", &LegacyPreviewParams::clarity},
    {"dehaze", &LegacyPreviewParams::dehaze},
    {"centre", &LegacyPreviewParams::centre},
    {"structure", &LegacyPreviewParams::structure},
    {"texture", &LegacyPreviewParams::texture},
    {"lumaNoiseReduction", &LegacyPreviewParams::luma_noise_reduction},
    {"colorNoiseReduction", &LegacyPreviewParams::color_noise_reduction},
};

constexpr FloatField<LegacyColorCalibration> kCalibrationFields[] = {
    {"shadowsTint", &LegacyColorCalibration::shadows_tint},
    {"redHue", &LegacyColorCalibration::red_hue},
    {"redSaturation", &LegacyColorCalibration::red_saturation},
    {"greenHue", &LegacyColorCalibration::green_hue},
    {"greenSaturation", &LegacyColorCalibration::green_saturation},
    {"blueHue", &LegacyColorCalibration::blue_hue},
    {"blueSaturation", &LegacyColorCalibration::blue_saturation},
};

constexpr FloatField<local_masks::LocalAdjustments> kLocalSettingFields[] = {
    {"exposure", &local_masks::LocalAdjustments::exposure},
    {"brightness", &local_masks::LocalAdjustments::brightness},
    {"contrast", &local_masks::LocalAdjustments::contrast},
    {"highlights", &local_masks::LocalAdjustments::highlights},
    {"shadows", &local_masks::LocalAdjustments::shadows},
    {"blacks", &local_masks::LocalAdjustments::blacks},
    {"saturation", &local_masks::LocalAdjustments::saturation},
    {"temperature", &local_masks::LocalAdjustments::temperature},
    {"tint", &local_masks::LocalAdjustments::tint},
    {"sharpness", &local_masks::LocalAdjustments::sharpness},
    {"clarity", &local_masks::LocalAdjustments::clarity},
    {"dehaze", &local_masks::LocalAdjustments::dehaze},
    {"structure", &local_masks::LocalAdjustments::structure},
    {"lumaNoiseReduction", &local_masks::LocalAdjustments::luma_noise_reduction},
    {"colorNoiseReduction", &local_masks::LocalAdjustments::color_noise_reduction},
};

constexpr FloatField<local_masks::ColorPick> kColorPickFields[] = {
    {"x", &local_masks::ColorPick::x},          {"y", &local_masks::ColorPick::y},
    {"l", &local_masks::ColorPick::l},          {"a", &local_masks::ColorPick::a},
    {"b", &local_masks::ColorPick::b},          {"tolerance", &local_masks::ColorPick::tolerance},
    {"feather", &local_masks::ColorPick::feather},
};

}  // namespace

Result<FrontendHsl> JsonReader<FrontendHsl>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "FrontendHsl",
                                        {"redHue", "redSaturation", "redLuminance", "orangeHue", "orangeSaturation",
                                         "orangeLuminance", "yellowHue", "yellowSaturation", "yellowLuminance",
                                         "greenHue", "greenSaturation", "greenLuminance", "cyanHue", "cyanSaturation",
                                         "cyanLuminance", "blueHue", "blueSaturation", "blueLuminance", "purpleHue",
                                         "purpleSaturation", "purpleLuminance", "magentaHue", "magentaSaturation",
                                         "magentaLuminance"},
                                        plain_context()));
  FrontendHsl out;
  read_floats(r, out, kHslFields);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<CurvePoint> JsonReader<CurvePoint>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "CurvePoint", {"x", "y"}, plain_context()));
  CurvePoint out;
  r.field("x", out.x);
  r.field("y", out.y);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<FrontendCurves> JsonReader<FrontendCurves>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r,
             RecordReader::open(value, "FrontendCurves", {"rgb", "luma", "red", "green", "blue"}, plain_context()));
  FrontendCurves out;
  r.field_or("rgb", out.rgb, std::vector<CurvePoint>{});
  r.field_or("luma", out.luma, std::vector<CurvePoint>{});
  r.field_or("red", out.red, std::vector<CurvePoint>{});
  r.field_or("green", out.green, std::vector<CurvePoint>{});
  r.field_or("blue", out.blue, std::vector<CurvePoint>{});
  OSTREL_CHECK(r.finish());
  return out;
}

Result<FrontendLevelsChannel> JsonReader<FrontendLevelsChannel>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "FrontendLevelsChannel",
                                        {"enabled", "inBlack", "inGamma", "inWhite", "outBlack", "outWhite"},
                                        plain_context()));
  FrontendLevelsChannel out;
  r.field_or("enabled", out.enabled, false);
  r.field_or("inBlack", out.in_black, 0.0f);
  r.field_or("inGamma", out.in_gamma, 1.0f);
  r.field_or("inWhite", out.in_white, 1.0f);
  r.field_or("outBlack", out.out_black, 0.0f);
  r.field_or("outWhite", out.out_white, 1.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<FrontendLevels> JsonReader<FrontendLevels>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "FrontendLevels", {"rgb", "red", "green", "blue"}, plain_context()));
  FrontendLevels out;
  r.field_or("rgb", out.rgb, FrontendLevelsChannel{});
  r.field_or("red", out.red, FrontendLevelsChannel{});
  r.field_or("green", out.green, FrontendLevelsChannel{});
  r.field_or("blue", out.blue, FrontendLevelsChannel{});
  OSTREL_CHECK(r.finish());
  return out;
}

Result<FrontendColorGrading> JsonReader<FrontendColorGrading>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "FrontendColorGrading",
                                        {"shadowsHue", "shadowsSaturation", "shadowsLuminance", "midtonesHue",
                                         "midtonesSaturation", "midtonesLuminance", "highlightsHue",
                                         "highlightsSaturation", "highlightsLuminance", "balance", "blending"},
                                        plain_context()));
  FrontendColorGrading out;
  read_floats(r, out, kGradingFields);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<CropData> JsonReader<CropData>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "CropData",
                                        {"x", "y", "width", "height", "rotationAngle", "padOutside"}, plain_context()));
  CropData out;
  r.field("x", out.x);
  r.field("y", out.y);
  r.field("width", out.width);
  r.field("height", out.height);
  r.field_or("rotationAngle", out.rotation_angle, 0.0f);
  r.field_or("padOutside", out.pad_outside, false);
  OSTREL_CHECK(r.finish());
  return out;
}

std::string CropData::debug_text() const {
  return fmt::format("CropData {{ x: {}, y: {}, width: {}, height: {}, rotationAngle: {}, padOutside: {} }}",
                     f32_plain_text(x), f32_plain_text(y), f32_plain_text(width), f32_plain_text(height),
                     f32_plain_text(rotation_angle), pad_outside ? "true" : "false");
}

Result<FrontendAdjustments> JsonReader<FrontendAdjustments>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "FrontendAdjustments",
                                        {"healing",
                                         "wb",
                                         "tone",
                                         "toneCurves",
                                         "masks",
                                         "brightness",
                                         "contrast",
                                         "exposure",
                                         "saturation",
                                         "vibrance",
                                         "temperature",
                                         "tint",
                                         "highlights",
                                         "shadows",
                                         "whites",
                                         "blacks",
                                         "sharpness",
                                         "clarity",
                                         "dehaze",
                                         "structure",
                                         "denoise",
                                         "lumaNoiseReduction",
                                         "colorNoiseReduction",
                                         "chromaticAberrationRedCyan",
                                         "chromaticAberrationBlueYellow",
                                         "vignetteIntensity",
                                         "vignetteMidpoint",
                                         "vignetteFeather",
                                         "vignetteRoundness",
                                         "grainAmount",
                                         "grainSize",
                                         "grainRoughness",
                                         "hsl",
                                         "curves",
                                         "levels",
                                         "colorGrading"},
                                        plain_context()));
  FrontendAdjustments out;
  r.field_or("healing", out.healing, std::vector<HealSpot>{});
  r.field_or("wb", out.wb, FreeJson{});
  r.field_or("tone", out.tone, FreeJson{});
  r.field_or("toneCurves", out.tone_curves, FreeJson{});
  r.field_or("masks", out.masks, std::vector<LocalMask>{});
  read_floats(r, out, kSliderFields);
  r.field("hsl", out.hsl);
  r.field("curves", out.curves);
  r.field("levels", out.levels);
  r.field("colorGrading", out.color_grading);
  OSTREL_CHECK(r.finish());
  return out;
}

// --- the older preview record --------------------------------------------------

Result<LegacyCurvePoint> JsonReader<LegacyCurvePoint>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "LegacyCurvePoint", {"x", "y"}, plain_context()));
  LegacyCurvePoint out;
  r.field("x", out.x);
  r.field("y", out.y);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<LegacyCurves> JsonReader<LegacyCurves>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r,
             RecordReader::open(value, "LegacyCurves", {"rgb", "luma", "red", "green", "blue"}, plain_context()));
  LegacyCurves out;
  r.field_or("rgb", out.rgb, std::vector<LegacyCurvePoint>{});
  r.field_or("luma", out.luma, std::vector<LegacyCurvePoint>{});
  r.field_or("red", out.red, std::vector<LegacyCurvePoint>{});
  r.field_or("green", out.green, std::vector<LegacyCurvePoint>{});
  r.field_or("blue", out.blue, std::vector<LegacyCurvePoint>{});
  OSTREL_CHECK(r.finish());
  return out;
}

Result<LegacyHslValue> JsonReader<LegacyHslValue>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r,
             RecordReader::open(value, "LegacyHslValue", {"hue", "saturation", "luminance"}, plain_context()));
  LegacyHslValue out;
  r.field_or("hue", out.hue, 0.0f);
  r.field_or("saturation", out.saturation, 0.0f);
  r.field_or("luminance", out.luminance, 0.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<LegacyHsl> JsonReader<LegacyHsl>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(
                         value, "LegacyHsl",
                         {"reds", "oranges", "yellows", "greens", "aquas", "blues", "purples", "magentas"},
                         plain_context()));
  LegacyHsl out;
  r.field_or("reds", out.reds, LegacyHslValue{});
  r.field_or("oranges", out.oranges, LegacyHslValue{});
  r.field_or("yellows", out.yellows, LegacyHslValue{});
  r.field_or("greens", out.greens, LegacyHslValue{});
  r.field_or("aquas", out.aquas, LegacyHslValue{});
  r.field_or("blues", out.blues, LegacyHslValue{});
  r.field_or("purples", out.purples, LegacyHslValue{});
  r.field_or("magentas", out.magentas, LegacyHslValue{});
  OSTREL_CHECK(r.finish());
  return out;
}

Result<LegacyColorGrading> JsonReader<LegacyColorGrading>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "LegacyColorGrading",
                                        {"shadows", "midtones", "highlights", "blending", "balance"}, plain_context()));
  LegacyColorGrading out;
  r.field_or("shadows", out.shadows, LegacyHslValue{});
  r.field_or("midtones", out.midtones, LegacyHslValue{});
  r.field_or("highlights", out.highlights, LegacyHslValue{});
  r.field_or("blending", out.blending, 0.0f);
  r.field_or("balance", out.balance, 0.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<LegacyColorCalibration> JsonReader<LegacyColorCalibration>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "LegacyColorCalibration",
                                        {"shadowsTint", "redHue", "redSaturation", "greenHue", "greenSaturation",
                                         "blueHue", "blueSaturation"},
                                        plain_context()));
  LegacyColorCalibration out;
  read_floats(r, out, kCalibrationFields);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<LegacyPreviewParams> JsonReader<LegacyPreviewParams>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "LegacyPreviewParams",
                                        {"healing",
                                         "wb",
                                         "tone",
                                         "toneCurves",
                                         "masks",
                                         "imagePath",
                                         "brightness",
                                         "contrast",
                                         "highlights",
                                         "saturation",
                                         "shadows",
                                         "gamma",
                                         "temperature",
                                         "tint",
                                         "vibrance",
                                         "exposure",
                                         "whitePoint",
                                         "blackPoint",
                                         "vignetteAmount",
                                         "vignetteSize",
                                         "vignetteRoundness",
                                         "vignetteFeather",
                                         "grainAmount",
                                         "grainSize",
                                         "grainRoughness",
                                         "sharpness",
                                         "clarity",
                                         "dehaze",
                                         "centre",
                                         "structure",
                                         "texture",
                                         "lumaNoiseReduction",
                                         "colorNoiseReduction",
                                         "curves",
                                         "levels",
                                         "colorGrading",
                                         "hsl",
                                         "colorCalibration",
                                         "displayWidth",
                                         "displayHeight",
                                         "computeHistogram"},
                                        plain_context()));
  LegacyPreviewParams out;
  r.field_or("healing", out.healing, std::vector<HealSpot>{});
  r.field_or("wb", out.wb, FreeJson{});
  r.field_or("tone", out.tone, FreeJson{});
  r.field_or("toneCurves", out.tone_curves, FreeJson{});
  r.field_or("masks", out.masks, std::vector<LocalMask>{});
  r.field_or("imagePath", out.image_path, std::string{});
  read_floats(r, out, kLegacyNumberFields);
  r.field("curves", out.curves);
  r.field("levels", out.levels);
  r.field("colorGrading", out.color_grading);
  r.field("hsl", out.hsl);
  r.field("colorCalibration", out.color_calibration);
  r.field("displayWidth", out.display_width);
  r.field("displayHeight", out.display_height);
  r.field_or("computeHistogram", out.compute_histogram, false);
  OSTREL_CHECK(r.finish());
  return out;
}

// --- heal spots and masks --------------------------------------------------------

Result<HealSpot> JsonReader<HealSpot>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "HealSpot", {"x", "y", "r", "sx", "sy"}, plain_context()));
  HealSpot out;
  r.field("x", out.x);
  r.field("y", out.y);
  r.field("r", out.r);
  r.field("sx", out.sx);
  r.field("sy", out.sy);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::MaskKind> JsonReader<local_masks::MaskKind>::read(const Json& value, const ReadContext&) {
  static constexpr std::string_view kNames[] = {"brush", "color"};
  auto by_name = [](const Json& name) -> Result<local_masks::MaskKind> {
    OSTREL_TRY(std::size_t index, read_variant_name(name, kNames));
    return index == 0 ? local_masks::MaskKind::Brush : local_masks::MaskKind::Color;
  };
  if (value.is_string()) return by_name(value);
  if (!value.is_object()) return fail(invalid_type(value, "string or map"));
  // {"brush": null} or {"color": null}
  if (value.size() != 1) return fail(invalid_value(value, "map with a single key"));
  auto it = value.begin();
  OSTREL_TRY(auto kind, by_name(Json(it.key())));
  if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
  return kind;
}

Result<local_masks::BrushStroke> JsonReader<local_masks::BrushStroke>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "BrushStroke", {"erase", "r", "hardness", "pts", "tolerance"},
                                        plain_context()));
  local_masks::BrushStroke out;
  r.field_or("erase", out.erase, false);
  r.field_or("r", out.r, 0.0f);
  r.field_or("hardness", out.hardness, 0.0f);
  r.field_or("pts", out.pts, std::vector<float>{});
  r.field_or("tolerance", out.tolerance, 0.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::ColorPick> JsonReader<local_masks::ColorPick>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "ColorPick", {"x", "y", "l", "a", "b", "tolerance", "feather"},
                                        plain_context()));
  local_masks::ColorPick out;
  read_floats(r, out, kColorPickFields);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::CurvePoint> JsonReader<local_masks::CurvePoint>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "CurvePoint", {"x", "y"}, plain_context()));
  local_masks::CurvePoint out;
  r.field_or("x", out.x, 0.0f);
  r.field_or("y", out.y, 0.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::LocalCurves> JsonReader<local_masks::LocalCurves>::read(const Json& value, const ReadContext&) {
  using Points = std::vector<local_masks::CurvePoint>;
  OSTREL_TRY(auto r, RecordReader::open(value, "LocalCurves", {"luma", "red", "green", "blue"}, plain_context()));
  local_masks::LocalCurves out;
  r.field_or("luma", out.luma, Points{});
  r.field_or("red", out.red, Points{});
  r.field_or("green", out.green, Points{});
  r.field_or("blue", out.blue, Points{});
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::HslValue> JsonReader<local_masks::HslValue>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "HslValue", {"hue", "saturation", "luminance"}, plain_context()));
  local_masks::HslValue out;
  r.field_or("hue", out.hue, 0.0f);
  r.field_or("saturation", out.saturation, 0.0f);
  r.field_or("luminance", out.luminance, 0.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::LocalHsl> JsonReader<local_masks::LocalHsl>::read(const Json& value, const ReadContext&) {
  using V = local_masks::HslValue;
  OSTREL_TRY(auto r, RecordReader::open(
                         value, "LocalHsl",
                         {"reds", "oranges", "yellows", "greens", "aquas", "blues", "purples", "magentas"},
                         plain_context()));
  local_masks::LocalHsl out;
  r.field_or("reds", out.reds, V{});
  r.field_or("oranges", out.oranges, V{});
  r.field_or("yellows", out.yellows, V{});
  r.field_or("greens", out.greens, V{});
  r.field_or("aquas", out.aquas, V{});
  r.field_or("blues", out.blues, V{});
  r.field_or("purples", out.purples, V{});
  r.field_or("magentas", out.magentas, V{});
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::LocalAdjustments> JsonReader<local_masks::LocalAdjustments>::read(const Json& value,
                                                                                      const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "LocalAdjustments",
                                        {"exposure", "brightness", "contrast", "highlights", "shadows", "blacks",
                                         "saturation", "temperature", "tint", "sharpness", "clarity", "dehaze",
                                         "structure", "lumaNoiseReduction", "colorNoiseReduction", "curves", "hsl"},
                                        plain_context()));
  local_masks::LocalAdjustments out;
  read_floats(r, out, kLocalSettingFields);
  r.field("curves", out.curves);
  r.field("hsl", out.hsl);
  OSTREL_CHECK(r.finish());
  return out;
}

Result<local_masks::LocalMask> JsonReader<local_masks::LocalMask>::read(const Json& value, const ReadContext&) {
  OSTREL_TRY(auto r, RecordReader::open(value, "LocalMask",
                                        {"id", "name", "kind", "visible", "invert", "strokes", "color", "adjustments",
                                         "opacity"},
                                        plain_context()));
  local_masks::LocalMask out;
  r.field_or("id", out.id, std::string{});
  r.field_or("name", out.name, std::string{});
  r.field_or("kind", out.kind, local_masks::MaskKind::Brush);
  r.field_or("visible", out.visible, true);
  r.field_or("invert", out.invert, false);
  r.field_or("strokes", out.strokes, std::vector<local_masks::BrushStroke>{});
  r.field("color", out.color);
  r.field_or("adjustments", out.adjustments, local_masks::LocalAdjustments{});
  r.field_or("opacity", out.opacity, 100.0f);
  OSTREL_CHECK(r.finish());
  return out;
}

// --- writers ---------------------------------------------------------------------

namespace {

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_string(std::string& out, const std::string& text) { out += Json(text).dump(-1, ' ', false); }

void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Masks are stored: a number that is not finite is saturated so that the
// text always reads back.
void put_stored_f32(std::string& out, float v) {
  if (std::isnan(v)) v = 0.0f;
  else if (std::isinf(v)) v = v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  append_f32_json(out, v);
}

template <class T, std::size_t N>
void put_floats(std::string& out, const T& record, const FloatField<T> (&fields)[N], bool first_in_object) {
  for (const auto& f : fields) {
    put_key(out, f.key, first_in_object);
    first_in_object = false;
    append_f32_json(out, record.*(f.member));
  }
}

void put_channel(std::string& out, const FrontendLevelsChannel& c) {
  out += "{\"enabled\":";
  put_bool(out, c.enabled);
  put_key(out, "inBlack");
  append_f32_json(out, c.in_black);
  put_key(out, "inGamma");
  append_f32_json(out, c.in_gamma);
  put_key(out, "inWhite");
  append_f32_json(out, c.in_white);
  put_key(out, "outBlack");
  append_f32_json(out, c.out_black);
  put_key(out, "outWhite");
  append_f32_json(out, c.out_white);
  out += '}';
}

template <class T>
void put_optional(std::string& out, const std::optional<T>& v) {
  if (v) write_json(out, *v);
  else out += "null";
}

void put_local_points(std::string& out, const std::vector<local_masks::CurvePoint>& points) {
  out += '[';
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    out += "{\"x\":";
    put_stored_f32(out, points[i].x);
    out += ",\"y\":";
    put_stored_f32(out, points[i].y);
    out += '}';
  }
  out += ']';
}

void put_hsl_value(std::string& out, const local_masks::HslValue& v) {
  out += "{\"hue\":";
  put_stored_f32(out, v.hue);
  out += ",\"saturation\":";
  put_stored_f32(out, v.saturation);
  out += ",\"luminance\":";
  put_stored_f32(out, v.luminance);
  out += '}';
}

}  // namespace

void write_json(std::string& out, const FreeJson& setting) {
  if (const Json* v = json_of(setting)) out += to_json_text(*v);
  else out += "null";
}

void write_json(std::string& out, const FrontendHsl& hsl) {
  out += '{';
  put_floats(out, hsl, kHslFields, true);
  out += '}';
}

void write_json(std::string& out, const std::vector<CurvePoint>& curve) {
  out += '[';
  for (std::size_t i = 0; i < curve.size(); ++i) {
    if (i) out += ',';
    out += "{\"x\":";
    append_f32_json(out, curve[i].x);
    out += ",\"y\":";
    append_f32_json(out, curve[i].y);
    out += '}';
  }
  out += ']';
}

void write_json(std::string& out, const FrontendCurves& curves) {
  out += "{\"rgb\":";
  write_json(out, curves.rgb);
  put_key(out, "luma");
  write_json(out, curves.luma);
  put_key(out, "red");
  write_json(out, curves.red);
  put_key(out, "green");
  write_json(out, curves.green);
  put_key(out, "blue");
  write_json(out, curves.blue);
  out += '}';
}

void write_json(std::string& out, const FrontendLevelsChannel& channel) { put_channel(out, channel); }

void write_json(std::string& out, const FrontendLevels& levels) {
  out += "{\"rgb\":";
  put_channel(out, levels.rgb);
  put_key(out, "red");
  put_channel(out, levels.red);
  put_key(out, "green");
  put_channel(out, levels.green);
  put_key(out, "blue");
  put_channel(out, levels.blue);
  out += '}';
}

void write_json(std::string& out, const FrontendColorGrading& grading) {
  out += '{';
  put_floats(out, grading, kGradingFields, true);
  out += '}';
}

void write_json(std::string& out, const HealSpot& spot) {
  out += "{\"x\":";
  put_stored_f32(out, spot.x);
  out += ",\"y\":";
  put_stored_f32(out, spot.y);
  out += ",\"r\":";
  put_stored_f32(out, spot.r);
  out += ",\"sx\":";
  put_stored_f32(out, spot.sx);
  out += ",\"sy\":";
  put_stored_f32(out, spot.sy);
  out += '}';
}

void write_json(std::string& out, std::span<const HealSpot> spots) {
  out += '[';
  for (std::size_t i = 0; i < spots.size(); ++i) {
    if (i) out += ',';
    write_json(out, spots[i]);
  }
  out += ']';
}

void write_json(std::string& out, const local_masks::LocalAdjustments& a) {
  out += '{';
  bool first = true;
  for (const auto& f : kLocalSettingFields) {
    put_key(out, f.key, first);
    first = false;
    put_stored_f32(out, a.*(f.member));
  }
  put_key(out, "curves");
  if (a.curves) {
    out += "{\"luma\":";
    put_local_points(out, a.curves->luma);
    put_key(out, "red");
    put_local_points(out, a.curves->red);
    put_key(out, "green");
    put_local_points(out, a.curves->green);
    put_key(out, "blue");
    put_local_points(out, a.curves->blue);
    out += '}';
  } else {
    out += "null";
  }
  put_key(out, "hsl");
  if (a.hsl) {
    const local_masks::LocalHsl& h = *a.hsl;
    const std::pair<std::string_view, const local_masks::HslValue*> bands[] = {
        {"reds", &h.reds},   {"oranges", &h.oranges}, {"yellows", &h.yellows}, {"greens", &h.greens},
        {"aquas", &h.aquas}, {"blues", &h.blues},     {"purples", &h.purples}, {"magentas", &h.magentas}};
    out += '{';
    for (std::size_t i = 0; i < 8; ++i) {
      put_key(out, bands[i].first, i == 0);
      put_hsl_value(out, *bands[i].second);
    }
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
}

void write_json(std::string& out, const LocalMask& mask) {
  out += "{\"id\":";
  put_string(out, mask.id);
  put_key(out, "name");
  put_string(out, mask.name);
  put_key(out, "kind");
  out += mask.kind == local_masks::MaskKind::Brush ? "\"brush\"" : "\"color\"";
  put_key(out, "visible");
  put_bool(out, mask.visible);
  put_key(out, "invert");
  put_bool(out, mask.invert);
  put_key(out, "strokes");
  out += '[';
  for (std::size_t i = 0; i < mask.strokes.size(); ++i) {
    const auto& s = mask.strokes[i];
    if (i) out += ',';
    out += "{\"erase\":";
    put_bool(out, s.erase);
    out += ",\"r\":";
    put_stored_f32(out, s.r);
    out += ",\"hardness\":";
    put_stored_f32(out, s.hardness);
    out += ",\"pts\":[";
    for (std::size_t j = 0; j < s.pts.size(); ++j) {
      if (j) out += ',';
      put_stored_f32(out, s.pts[j]);
    }
    out += "],\"tolerance\":";
    put_stored_f32(out, s.tolerance);
    out += '}';
  }
  out += ']';
  put_key(out, "color");
  if (mask.color) {
    out += '{';
    bool first = true;
    for (const auto& f : kColorPickFields) {
      put_key(out, f.key, first);
      first = false;
      put_stored_f32(out, (*mask.color).*(f.member));
    }
    out += '}';
  } else {
    out += "null";
  }
  put_key(out, "adjustments");
  write_json(out, mask.adjustments);
  put_key(out, "opacity");
  put_stored_f32(out, mask.opacity);
  out += '}';
}

void write_json(std::string& out, std::span<const LocalMask> masks) {
  out += '[';
  for (std::size_t i = 0; i < masks.size(); ++i) {
    if (i) out += ',';
    write_json(out, masks[i]);
  }
  out += ']';
}

void write_json(std::string& out, const FrontendAdjustments& a) {
  out += "{\"healing\":";
  write_json(out, std::span<const HealSpot>(a.healing));
  put_key(out, "wb");
  write_json(out, a.wb);
  put_key(out, "tone");
  write_json(out, a.tone);
  put_key(out, "toneCurves");
  write_json(out, a.tone_curves);
  put_key(out, "masks");
  write_json(out, std::span<const LocalMask>(a.masks));
  put_floats(out, a, kSliderFields, false);
  put_key(out, "hsl");
  put_optional(out, a.hsl);
  put_key(out, "curves");
  put_optional(out, a.curves);
  put_key(out, "levels");
  put_optional(out, a.levels);
  put_key(out, "colorGrading");
  put_optional(out, a.color_grading);
  out += '}';
}

std::string wb_readout_text(const white_balance::WbReadout& readout) {
  return "{\"kelvin\":" + Json(readout.kelvin).dump() + ",\"tint\":" + Json(readout.tint).dump() +
         ",\"shotKelvin\":" + Json(readout.shot_kelvin).dump() + "}";
}

Json wb_readout_json(const white_balance::WbReadout& readout) {
  return Json{{"kelvin", readout.kelvin}, {"tint", readout.tint}, {"shotKelvin", readout.shot_kelvin}};
}

std::string write_frontend_adjustments(const FrontendAdjustments& record) {
  std::string out;
  out.reserve(1024);
  write_json(out, record);
  return out;
}

}  // namespace ostrel
