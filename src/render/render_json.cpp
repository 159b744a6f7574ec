/*
 * Turns render records into ordered JSON through tables of named fields. A to_json overload at the
 * end hands its record to write_json, which works from the RecordSpec of that type, and nested
 * records bring a table of their own. Healing spots, masks, levels and free-form settings have no
 * table here, so their fields carry a form that produces the JSON instead. The tables must come
 * before the to_json functions, because a specialisation has to be declared before the first use
 * that would instantiate it.
 */
#include "render/render_json.h"

#include "core/record_table.h"
#include "develop/adjustments_json.h"

namespace ostrel::render {
namespace {

// The render records are written, never read back: the codecs' readers refuse.
template <class V>
Result<V> not_read(const Json&) {
  // The input is ignored, so any value gives this error; V only shapes the result type, which lets
  // one function serve the forms below.
  return fail(std::string("enregistrement de rendu en écriture seule"));
}

// The develop area's own JSON form of a value (healing spots, masks, levels).
template <class V, class View = const V&>
struct DevelopForm {
  // Present because a form pairs a reader with its writer; it refuses whatever it is given.
  static Result<V> read(const Json& v, const ReadContext&) { return not_read<V>(v); }
  // View turns a vector into a span first, so the call reaches the span overload of
  // to_json_string; by default it is a plain reference. Parsing that text into OrderedJson keeps
  // the members in the order the develop area wrote them.
  static OrderedJson write(const V& value) { return OrderedJson::parse(to_json_string(View(value))); }
};
using HealingForm = DevelopForm<std::vector<HealSpot>, std::span<const HealSpot>>;
using MasksForm = DevelopForm<std::vector<LocalMask>, std::span<const LocalMask>>;

// Levels need their own form because the member is optional while DevelopForm writes a bare value.
// Presence decides the output: levels with every channel disabled still go out as an object, and
// an empty optional as null.
struct LevelsForm {
  static Result<std::optional<FrontendLevels>> read(const Json& v, const ReadContext&) {
    return not_read<std::optional<FrontendLevels>>(v);
  }
  static OrderedJson write(const std::optional<FrontendLevels>& levels) {
    return levels ? DevelopForm<FrontendLevels>::write(*levels) : OrderedJson(nullptr);
  }
};

// A free-form setting kept as the front end sent it; absent is null.
struct FreeForm {
  static Result<FreeJson> read(const Json& v, const ReadContext&) { return not_read<FreeJson>(v); }
  // The setting is held as Json, so it goes through text to become OrderedJson. A null pointer
  // from json_of means absent; a stored JSON null dumps as "null" and gives the same output.
  static OrderedJson write(const FreeJson& setting) {
    const Json* value = json_of(setting);
    return value ? OrderedJson::parse(value->dump()) : OrderedJson(nullptr);
  }
};

// Forwards to field without any conversion; the name marks float members in the tables. The double
// members, rotation and rotationAngle, call field directly.
template <class T, class M>
constexpr auto f32(std::string_view name, M T::*member) {
  return field(name, member);
}

}  // namespace
}  // namespace ostrel::render

namespace ostrel {

// Sits in namespace ostrel because RecordSpec belongs there and a specialisation must be declared
// in a namespace enclosing its template. Both HslAdjustments and ColorGradingAdjustments nest this
// record.
template <>
struct RecordSpec<render::HslValue> {
  static constexpr std::string_view name = "HslValue";
  static constexpr auto fields = std::make_tuple(render::f32("hue", &render::HslValue::hue),
                                                 render::f32("saturation", &render::HslValue::saturation),
                                                 render::f32("luminance", &render::HslValue::luminance));
};

template <>
struct RecordSpec<render::CurvePoint> {
  using P = render::CurvePoint;
  static constexpr std::string_view name = "CurvePoint";
  static constexpr auto fields = std::make_tuple(render::f32("x", &P::x), render::f32("y", &P::y));
};

template <>
struct RecordSpec<render::HslAdjustments> {
  using H = render::HslAdjustments;
  static constexpr std::string_view name = "HslAdjustments";
  static constexpr auto fields =
      std::make_tuple(field("reds", &H::reds), field("oranges", &H::oranges), field("yellows", &H::yellows),
                      field("greens", &H::greens), field("aquas", &H::aquas), field("blues", &H::blues),
                      field("purples", &H::purples), field("magentas", &H::magentas));
};

template <>
struct RecordSpec<render::CurvesAdjustments> {
  using C = render::CurvesAdjustments;
  static constexpr std::string_view name = "CurvesAdjustments";
  static constexpr auto fields = std::make_tuple(field("luma", &C::luma), field("red", &C::red),
                                                 field("green", &C::green), field("blue", &C::blue));
};

// Shadows, midtones and highlights are HslValue records, so each is written as a nested object,
// while blending and balance are plain numbers beside them.
template <>
struct RecordSpec<render::ColorGradingAdjustments> {
  using G = render::ColorGradingAdjustments;
  static constexpr std::string_view name = "ColorGradingAdjustments";
  static constexpr auto fields =
      std::make_tuple(field("shadows", &G::shadows), field("midtones", &G::midtones),
                      field("highlights", &G::highlights), render::f32("blending", &G::blending),
                      render::f32("balance", &G::balance));
};

template <>
struct RecordSpec<render::ColorCalibrationAdjustments> {
  using K = render::ColorCalibrationAdjustments;
  static constexpr std::string_view name = "ColorCalibrationAdjustments";
  static constexpr auto fields = std::make_tuple(
      render::f32("shadowsTint", &K::shadows_tint), render::f32("redHue", &K::red_hue),
      render::f32("redSaturation", &K::red_saturation), render::f32("greenHue", &K::green_hue),
      render::f32("greenSaturation", &K::green_saturation), render::f32("blueHue", &K::blue_hue),
      render::f32("blueSaturation", &K::blue_saturation));
};

// The keys are not the history paths: white_point is written as "whitePoint" but replayed from
// "whites", and vignette_size as "vignetteSize" but replayed from "vignetteMidpoint". Renaming a
// key here leaves the history replay untouched, and the reverse holds too.
template <>
struct RecordSpec<render::PhotoAdjustments> {
  using A = render::PhotoAdjustments;
  static constexpr std::string_view name = "PhotoAdjustments";
  // The tuple order is the key order of the output, so a new member belongs where its key should
  // appear. Members with a form name it through with; the optional groups at the end become null
  // when absent.
  static constexpr auto fields = std::make_tuple(
      field("healing", &A::healing).with<render::HealingForm>(), field("wb", &A::wb).with<render::FreeForm>(),
      field("tone", &A::tone).with<render::FreeForm>(),
      field("toneCurves", &A::tone_curves).with<render::FreeForm>(),
      field("masks", &A::masks).with<render::MasksForm>(), field("levels", &A::levels).with<render::LevelsForm>(),
      render::f32("exposure", &A::exposure), render::f32("brightness", &A::brightness),
      render::f32("contrast", &A::contrast), render::f32("highlights", &A::highlights),
      render::f32("shadows", &A::shadows), render::f32("whitePoint", &A::white_point),
      render::f32("blackPoint", &A::black_point), render::f32("temperature", &A::temperature),
      render::f32("tint", &A::tint), render::f32("vibrance", &A::vibrance),
      render::f32("saturation", &A::saturation), render::f32("sharpness", &A::sharpness),
      render::f32("clarity", &A::clarity), render::f32("dehaze", &A::dehaze),
      render::f32("structure", &A::structure), render::f32("lumaNoiseReduction", &A::luma_noise_reduction),
      render::f32("colorNoiseReduction", &A::color_noise_reduction),
      render::f32("vignetteAmount", &A::vignette_amount), render::f32("vignetteSize", &A::vignette_size),
      render::f32("vignetteRoundness", &A::vignette_roundness),
      render::f32("vignetteFeather", &A::vignette_feather), render::f32("grainAmount", &A::grain_amount),
      render::f32("grainSize", &A::grain_size), render::f32("grainRoughness", &A::grain_roughness),
      field("hsl", &A::hsl), field("curves", &A::curves), field("colorGrading", &A::color_grading),
      field("colorCalibration", &A::color_calibration));
};

template <>
struct RecordSpec<render::CropData> {
  using C = render::CropData;
  static constexpr std::string_view name = "CropData";
  static constexpr auto fields =
      std::make_tuple(render::f32("x", &C::x), render::f32("y", &C::y), render::f32("width", &C::width),
                      render::f32("height", &C::height), field("rotationAngle", &C::rotation_angle),
                      field("padOutside", &C::pad_outside));
};

// Holds the source choice as well as the geometry, so the output depends on whether
// resolve_export_source has already run: it sets colorSource, and for a rendered original also
// sourceIsRaw, exifOrientation and a rewritten crop.
template <>
struct RecordSpec<render::PhotoTransforms> {
  using T = render::PhotoTransforms;
  static constexpr std::string_view name = "PhotoTransforms";
  static constexpr auto fields = std::make_tuple(
      field("rotation", &T::rotation), field("flipH", &T::flip_h), field("flipV", &T::flip_v),
      field("crop", &T::crop), field("orientationQuarterTurns", &T::orientation_quarter_turns),
      field("sourceIsRaw", &T::source_is_raw), field("exifOrientation", &T::exif_orientation),
      field("colorSource", &T::color_source));
};

// Null and an empty list differ for regions: null asks for the face detector, while [] means the
// detector is not consulted and no bands were given there. manualRegions is not optional, so it
// has no null form.
template <>
struct RecordSpec<render::AnonymizeReq> {
  using R = render::AnonymizeReq;
  static constexpr std::string_view name = "AnonymizeReq";
  static constexpr auto fields = std::make_tuple(field("regions", &R::regions),
                                                 field("manualRegions", &R::manual_regions),
                                                 render::f32("strength", &R::strength));
};

}  // namespace ostrel

namespace ostrel::render {

OrderedJson to_json(const PhotoAdjustments& adjustments) { return write_json(adjustments); }
OrderedJson to_json(const PhotoTransforms& transforms) { return write_json(transforms); }
OrderedJson to_json(const CropData& crop) { return write_json(crop); }
// Its table stands in the header, where other users can see it; a second specialisation here would
// be a redefinition.
OrderedJson to_json(const NormRect& rect) { return write_json(rect); }
OrderedJson to_json(const AnonymizeReq& request) { return write_json(request); }

}  // namespace ostrel::render
