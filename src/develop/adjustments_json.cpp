/*
 * Reads and writes the develop settings as JSON, driven by a RecordSpec table for each record that
 * ties JSON keys to members. A read enters at JsonReader<T>::read and goes through read_record
 * with that table; a write enters at write_json or write_frontend_adjustments and appends to a
 * string. Between table and member sit small form types such as F32, StoredF32 and FreeForm, which
 * decide how one value is read and how it is written, as a tree or directly as text. Those two
 * outputs have to agree. Free-form settings have no table and keep their JSON tree as given.
 */
#include "develop/adjustments_json.h"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/number_text.h"
#include "core/record_table.h"

namespace ostrel {

// --- free-form settings --------------------------------------------------------

struct FreeJsonAccess {
  // Takes the Json by value and moves it into a shared const holder, so the tree cannot be changed
  // through the setting afterwards. Its callers here copy their argument once, on the way into
  // this parameter.
  static FreeJson make(Json value) {
    return FreeJson(std::make_shared<const FreeJsonValue>(FreeJsonValue{std::move(value)}));
  }
};

// JSON null and a missing setting become the same empty FreeJson. The null test comes before make,
// so a setting built here holds no top-level null; a null nested inside an array or object stays
// in the tree.
FreeJson free_json(const Json& value) {
  if (value.is_null()) return FreeJson{};
  return FreeJsonAccess::make(value);
}

// For callers that hold a pointer to a value that may be missing: a null pointer and a pointer to
// JSON null both give the empty setting.
FreeJson free_json(const Json* value) { return value ? free_json(*value) : FreeJson{}; }

// The pointer leads into the setting's own value, so it must not be used after that value is gone.
// A null result means the setting is empty.
const Json* json_of(const FreeJson& setting) { return setting.get() ? &setting.get()->value : nullptr; }

// Compares contents, not pointers: two settings read separately from the same JSON are equal.
bool FreeJson::operator==(const FreeJson& other) const {
  // Settles the cases where a side is empty before either pointer is followed: empty with empty is
  // equal, empty with filled is not.
  if (!value_ || !other.value_) return !value_ && !other.value_;
  return value_->value == other.value_->value;
}

// Takes any JSON value without checking its shape, so a string where an array is expected still
// reads here. Whoever uses the setting has to check it.
Result<FreeJson> JsonReader<FreeJson>::read(const Json& value, const ReadContext&) { return free_json(value); }

// --- value forms -------------------------------------------------------------------
//
// The develop records are written with our own f32 text (number_text.h): the
// shortest decimal, whole values with ".0", exponent form beyond 1e13 and
// below 1e-5, the same bytes on every machine.

namespace {

// A setting of the editor; a value that is not finite is written null.
struct F32 {
  // Reading is the plain float reader; only the written form differs from the default.
  static Result<float> read(const Json& v, const ReadContext& ctx) { return JsonReader<float>::read(v, ctx); }
  // The tree form goes through f32_json_double, not a plain cast: 0.1f widened to double would
  // print as 0.10000000149011612.
  static OrderedJson write(float v) { return OrderedJson(f32_json_double(v)); }
  // The direct text form, which builds no tree. A change to how numbers look has to be made here
  // and in write, or the two outputs drift apart.
  static void append_text(std::string& out, float v) { append_f32_json(out, v); }
};

// Masks and heal spots are stored with a photo's settings: a number that is
// not finite is written as the nearest finite f32 (NaN as 0), so that the
// stored text always reads back.
float storable(float v) {
  // NaN fails every ordered comparison and is not infinite, so without this line it would fall
  // through to the last return unchanged.
  if (std::isnan(v)) return 0.0f;
  // The negative side needs lowest(), about -3.4e38; min() is the smallest positive normal float
  // and would turn minus infinity into almost zero.
  if (std::isinf(v)) return v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  return v;
}

// The counterpart of F32 for masks and heal spots. Values are made finite on the way out only;
// what is read goes through the same float reader as F32.
struct StoredF32 {
  static Result<float> read(const Json& v, const ReadContext& ctx) { return JsonReader<float>::read(v, ctx); }
  // Both this and append_text pass through storable, so infinity becomes the same largest float in
  // the tree and in the text.
  static OrderedJson write(float v) { return OrderedJson(f32_json_double(storable(v))); }
  static void append_text(std::string& out, float v) { append_f32_json(out, storable(v)); }
};

// Carries the finite-number rule into a list of floats, which stored() cannot do because it takes
// single float members. Each element is converted alone, so the list keeps its length and every
// number its position.
struct StoredF32List {
  using V = std::vector<float>;
  static Result<V> read(const Json& v, const ReadContext& ctx) { return JsonReader<V>::read(v, ctx); }
  // Starts from an explicit array, so an empty list is written as [] and not as null.
  static OrderedJson write(const V& list) {
    OrderedJson a = OrderedJson::array();
    for (float v : list) a.push_back(StoredF32::write(v));
    return a;
  }
  static void append_text(std::string& out, const V& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The comma goes before each element but the first, so no trailing comma can appear. An
      // empty list gives [] and the list 0.5, NaN gives [0.5,0.0].
      if (i) out += ',';
      StoredF32::append_text(out, list[i]);
    }
    out += ']';
  }
};

// A free-form setting kept as the front end sent it; absent is null.
struct FreeForm {
  // Ends in the same free_json as the general reader, so null in the text becomes an empty
  // setting.
  static Result<FreeJson> read(const Json& v, const ReadContext&) { return free_json(v); }
  static OrderedJson write(const FreeJson& setting) {
    const Json* v = json_of(setting);
    // An empty setting is written as null, which read turns back into an empty one, so the round
    // trip holds. Both branches build an OrderedJson because the conditional needs one common
    // type.
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  }
  static void append_text(std::string& out, const FreeJson& setting) {
    // Here the stored tree supplies the text, so numbers inside a free-form setting do not pass
    // through the F32 or StoredF32 forms.
    if (const Json* v = json_of(setting)) out += to_json_text(*v);
    else out += "null";
  }
};

// "brush" or "color"; also read as {"brush": null} or {"color": null}.
struct MaskKindForm {
  using K = local_masks::MaskKind;
  // Accepts both spellings through the hand-written MaskKind reader further down; writing produces
  // just the plain string.
  static Result<K> read(const Json& value, const ReadContext& ctx) { return JsonReader<K>::read(value, ctx); }
  // Every kind other than Brush is written as "color". A third kind would need its own name here
  // and an entry in the reader's kNames. The view refers to a string literal, so it stays valid
  // after the call.
  static std::string_view name(K kind) { return kind == K::Brush ? "brush" : "color"; }
  static OrderedJson write(K kind) { return OrderedJson(std::string(name(kind))); }
  static void append_text(std::string& out, K kind) { append_json_string(out, name(kind)); }
};

// Shorthand for a field whose float uses the F32 form. The word template is required because the
// type of field(name, member) depends on T; without it the compiler would read the < as a
// comparison.
template <class T>
constexpr auto f32(std::string_view name, float T::*member) {
  return field(name, member).template with<F32>();
}
// The same shorthand with StoredF32. Which of the two a table uses decides what happens to a
// number that is not finite: f32 writes null, stored writes a finite value.
template <class T>
constexpr auto stored(std::string_view name, float T::*member) {
  return field(name, member).template with<StoredF32>();
}

// A key given twice in the JSON text is no error for these records: the
// parsed object keeps its last value.
constexpr RecordOptions kDevelopRecord{.keep_last_duplicate = true};

}  // namespace

// --- the current record and its parts ----------------------------------------------

template <>
struct RecordSpec<FrontendHsl> {
  using H = FrontendHsl;
  static constexpr std::string_view name = "FrontendHsl";
  // The panel is flat, three keys per colour, and each may be missing, so a record that sets only
  // redHue can still be read. The older preview record and the local masks nest one object per
  // colour instead.
  static constexpr auto fields = std::make_tuple(
      f32("redHue", &H::red_hue).or_default(), f32("redSaturation", &H::red_saturation).or_default(),
      f32("redLuminance", &H::red_luminance).or_default(), f32("orangeHue", &H::orange_hue).or_default(),
      f32("orangeSaturation", &H::orange_saturation).or_default(),
      f32("orangeLuminance", &H::orange_luminance).or_default(), f32("yellowHue", &H::yellow_hue).or_default(),
      f32("yellowSaturation", &H::yellow_saturation).or_default(),
      f32("yellowLuminance", &H::yellow_luminance).or_default(), f32("greenHue", &H::green_hue).or_default(),
      f32("greenSaturation", &H::green_saturation).or_default(),
      f32("greenLuminance", &H::green_luminance).or_default(), f32("cyanHue", &H::cyan_hue).or_default(),
      f32("cyanSaturation", &H::cyan_saturation).or_default(), f32("cyanLuminance", &H::cyan_luminance).or_default(),
      f32("blueHue", &H::blue_hue).or_default(), f32("blueSaturation", &H::blue_saturation).or_default(),
      f32("blueLuminance", &H::blue_luminance).or_default(), f32("purpleHue", &H::purple_hue).or_default(),
      f32("purpleSaturation", &H::purple_saturation).or_default(),
      f32("purpleLuminance", &H::purple_luminance).or_default(), f32("magentaHue", &H::magenta_hue).or_default(),
      f32("magentaSaturation", &H::magenta_saturation).or_default(),
      f32("magentaLuminance", &H::magenta_luminance).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<CurvePoint> {
  static constexpr std::string_view name = "CurvePoint";
  // Neither coordinate has or_default, so both must be present: {"x": 10} is refused, and with it
  // the record that contains the point.
  static constexpr auto fields = std::make_tuple(f32("x", &CurvePoint::x), f32("y", &CurvePoint::y));
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<FrontendCurves> {
  using C = FrontendCurves;
  static constexpr std::string_view name = "FrontendCurves";
  // These use field and not f32 because the members are lists of CurvePoint records, whose own
  // table handles the numbers. A whole channel may be missing, but each point that is given must
  // be complete.
  static constexpr auto fields =
      std::make_tuple(field("rgb", &C::rgb).or_default(), field("luma", &C::luma).or_default(),
                      field("red", &C::red).or_default(), field("green", &C::green).or_default(),
                      field("blue", &C::blue).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<FrontendLevelsChannel> {
  using L = FrontendLevelsChannel;
  static constexpr std::string_view name = "FrontendLevelsChannel";
  // Not all of the struct's own starting values are zero: inGamma, inWhite and outWhite start at
  // 1, the other numbers at 0 and enabled at false.
  static constexpr auto fields =
      std::make_tuple(field("enabled", &L::enabled).or_default(), f32("inBlack", &L::in_black).or_default(),
                      f32("inGamma", &L::in_gamma).or_default(), f32("inWhite", &L::in_white).or_default(),
                      f32("outBlack", &L::out_black).or_default(), f32("outWhite", &L::out_white).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<FrontendLevels> {
  using L = FrontendLevels;
  static constexpr std::string_view name = "FrontendLevels";
  // Each channel is a nested object read by the FrontendLevelsChannel table, so a channel may be
  // missing entirely or hold just some of its keys.
  static constexpr auto fields =
      std::make_tuple(field("rgb", &L::rgb).or_default(), field("red", &L::red).or_default(),
                      field("green", &L::green).or_default(), field("blue", &L::blue).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<FrontendColorGrading> {
  using G = FrontendColorGrading;
  static constexpr std::string_view name = "FrontendColorGrading";
  // Flat keys such as shadowsHue, where LegacyColorGrading nests them as shadows and then hue. The
  // two shapes cannot be read through each other's table.
  static constexpr auto fields = std::make_tuple(
      f32("shadowsHue", &G::shadows_hue).or_default(), f32("shadowsSaturation", &G::shadows_saturation).or_default(),
      f32("shadowsLuminance", &G::shadows_luminance).or_default(), f32("midtonesHue", &G::midtones_hue).or_default(),
      f32("midtonesSaturation", &G::midtones_saturation).or_default(),
      f32("midtonesLuminance", &G::midtones_luminance).or_default(),
      f32("highlightsHue", &G::highlights_hue).or_default(),
      f32("highlightsSaturation", &G::highlights_saturation).or_default(),
      f32("highlightsLuminance", &G::highlights_luminance).or_default(), f32("balance", &G::balance).or_default(),
      f32("blending", &G::blending).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<CropData> {
  static constexpr std::string_view name = "CropData";
  // The rectangle is required, while rotation and padding may be left out:
  // {"x":0.1,"y":0.2,"width":0.5,"height":0.5} reads as a complete crop, but dropping height makes
  // it fail.
  static constexpr auto fields =
      std::make_tuple(f32("x", &CropData::x), f32("y", &CropData::y), f32("width", &CropData::width),
                      f32("height", &CropData::height), f32("rotationAngle", &CropData::rotation_angle).or_default(),
                      field("padOutside", &CropData::pad_outside).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

// --- heal spots and masks ------------------------------------------------------------

template <>
struct RecordSpec<HealSpot> {
  static constexpr std::string_view name = "HealSpot";
  // All five numbers are required, unlike those of the mask records below, so a heal spot that
  // lacks one is refused.
  static constexpr auto fields = std::make_tuple(stored("x", &HealSpot::x), stored("y", &HealSpot::y),
                                                 stored("r", &HealSpot::r), stored("sx", &HealSpot::sx),
                                                 stored("sy", &HealSpot::sy));
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::BrushStroke> {
  using S = local_masks::BrushStroke;
  static constexpr std::string_view name = "BrushStroke";
  // pts names its list form explicitly. With the default form its floats would miss the StoredF32
  // conversion that the stroke's other numbers get through stored().
  static constexpr auto fields = std::make_tuple(
      field("erase", &S::erase).or_default(), stored("r", &S::r).or_default(),
      stored("hardness", &S::hardness).or_default(), field("pts", &S::pts).with<StoredF32List>().or_default(),
      stored("tolerance", &S::tolerance).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::ColorPick> {
  using P = local_masks::ColorPick;
  static constexpr std::string_view name = "ColorPick";
  // Every key may be missing here, so even {} reads as a pick.
  static constexpr auto fields =
      std::make_tuple(stored("x", &P::x).or_default(), stored("y", &P::y).or_default(),
                      stored("l", &P::l).or_default(), stored("a", &P::a).or_default(),
                      stored("b", &P::b).or_default(), stored("tolerance", &P::tolerance).or_default(),
                      stored("feather", &P::feather).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::CurvePoint> {
  using P = local_masks::CurvePoint;
  // Shares its record name with the point of the global curves, but it is a separate C++ type with
  // its own rules.
  static constexpr std::string_view name = "CurvePoint";
  // Either coordinate may be missing and both use the stored form, whereas the global CurvePoint
  // requires both and writes a number that is not finite as null.
  static constexpr auto fields = std::make_tuple(stored("x", &P::x).or_default(), stored("y", &P::y).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::LocalCurves> {
  using C = local_masks::LocalCurves;
  static constexpr std::string_view name = "LocalCurves";
  // Has no rgb list, unlike the global curves.
  static constexpr auto fields =
      std::make_tuple(field("luma", &C::luma).or_default(), field("red", &C::red).or_default(),
                      field("green", &C::green).or_default(), field("blue", &C::blue).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::HslValue> {
  using V = local_masks::HslValue;
  static constexpr std::string_view name = "HslValue";
  static constexpr auto fields =
      std::make_tuple(stored("hue", &V::hue).or_default(), stored("saturation", &V::saturation).or_default(),
                      stored("luminance", &V::luminance).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::LocalHsl> {
  using H = local_masks::LocalHsl;
  static constexpr std::string_view name = "LocalHsl";
  // Nested objects with plural keys, the shape LegacyHsl also uses. The global panel says cyan
  // where this one says aquas, so code that copies between them must map the names.
  static constexpr auto fields = std::make_tuple(
      field("reds", &H::reds).or_default(), field("oranges", &H::oranges).or_default(),
      field("yellows", &H::yellows).or_default(), field("greens", &H::greens).or_default(),
      field("aquas", &H::aquas).or_default(), field("blues", &H::blues).or_default(),
      field("purples", &H::purples).or_default(), field("magentas", &H::magentas).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::LocalAdjustments> {
  using A = local_masks::LocalAdjustments;
  static constexpr std::string_view name = "LocalAdjustments";
  // A smaller set than the global adjustments: there is no whites, vibrance, vignette or grain
  // key. The numbers use the stored form because masks are kept with the photo. curves and hsl are
  // nested records and carry no or_default.
  static constexpr auto fields = std::make_tuple(
      stored("exposure", &A::exposure).or_default(), stored("brightness", &A::brightness).or_default(),
      stored("contrast", &A::contrast).or_default(), stored("highlights", &A::highlights).or_default(),
      stored("shadows", &A::shadows).or_default(), stored("blacks", &A::blacks).or_default(),
      stored("saturation", &A::saturation).or_default(), stored("temperature", &A::temperature).or_default(),
      stored("tint", &A::tint).or_default(), stored("sharpness", &A::sharpness).or_default(),
      stored("clarity", &A::clarity).or_default(), stored("dehaze", &A::dehaze).or_default(),
      stored("structure", &A::structure).or_default(),
      stored("lumaNoiseReduction", &A::luma_noise_reduction).or_default(),
      stored("colorNoiseReduction", &A::color_noise_reduction).or_default(), field("curves", &A::curves),
      field("hsl", &A::hsl));
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<local_masks::LocalMask> {
  using M = local_masks::LocalMask;
  static constexpr std::string_view name = "LocalMask";
  // kind names MaskKindForm because the enum is written as a word and not through a record table.
  // strokes and adjustments are nested records, so their numbers follow the stored rule through
  // their own tables.
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id).or_default(), field("name", &M::name).or_default(),
      field("kind", &M::kind).with<MaskKindForm>().or_default(), field("visible", &M::visible).or_default(),
      field("invert", &M::invert).or_default(), field("strokes", &M::strokes).or_default(),
      field("color", &M::color), field("adjustments", &M::adjustments).or_default(),
      stored("opacity", &M::opacity).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<FrontendAdjustments> {
  using A = FrontendAdjustments;
  static constexpr std::string_view name = "FrontendAdjustments";
  // A member added to the struct also needs an entry here: the defaulted comparison picks it up by
  // itself, but the JSON reader and writer work from this table. The sliders use f32, while the
  // masks and heal spots inside the same record keep the stored form, because the form belongs to
  // each record's own table. The last four carry no or_default since std::optional already
  // expresses absence.
  static constexpr auto fields = std::make_tuple(
      field("healing", &A::healing).or_default(), field("wb", &A::wb).with<FreeForm>().or_default(),
      field("tone", &A::tone).with<FreeForm>().or_default(),
      field("toneCurves", &A::tone_curves).with<FreeForm>().or_default(), field("masks", &A::masks).or_default(),
      f32("brightness", &A::brightness).or_default(), f32("contrast", &A::contrast).or_default(),
      f32("exposure", &A::exposure).or_default(), f32("saturation", &A::saturation).or_default(),
      f32("vibrance", &A::vibrance).or_default(), f32("temperature", &A::temperature).or_default(),
      f32("tint", &A::tint).or_default(), f32("highlights", &A::highlights).or_default(),
      f32("shadows", &A::shadows).or_default(), f32("whites", &A::whites).or_default(),
      f32("blacks", &A::blacks).or_default(), f32("sharpness", &A::sharpness).or_default(),
      f32("clarity", &A::clarity).or_default(), f32("dehaze", &A::dehaze).or_default(),
      f32("structure", &A::structure).or_default(), f32("denoise", &A::denoise).or_default(),
      f32("lumaNoiseReduction", &A::luma_noise_reduction).or_default(),
      f32("colorNoiseReduction", &A::color_noise_reduction).or_default(),
      f32("chromaticAberrationRedCyan", &A::chromatic_aberration_red_cyan).or_default(),
      f32("chromaticAberrationBlueYellow", &A::chromatic_aberration_blue_yellow).or_default(),
      f32("vignetteIntensity", &A::vignette_intensity).or_default(),
      f32("vignetteMidpoint", &A::vignette_midpoint).or_default(),
      f32("vignetteFeather", &A::vignette_feather).or_default(),
      f32("vignetteRoundness", &A::vignette_roundness).or_default(),
      f32("grainAmount", &A::grain_amount).or_default(), f32("grainSize", &A::grain_size).or_default(),
      f32("grainRoughness", &A::grain_roughness).or_default(), field("hsl", &A::hsl), field("curves", &A::curves),
      field("levels", &A::levels), field("colorGrading", &A::color_grading));
  static constexpr RecordOptions options = kDevelopRecord;
};

// --- the older preview record ----------------------------------------------------------

template <>
struct RecordSpec<LegacyCurvePoint> {
  static constexpr std::string_view name = "LegacyCurvePoint";
  // Both coordinates are required, as for the current CurvePoint.
  static constexpr auto fields = std::make_tuple(f32("x", &LegacyCurvePoint::x), f32("y", &LegacyCurvePoint::y));
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<LegacyCurves> {
  using C = LegacyCurves;
  static constexpr std::string_view name = "LegacyCurves";
  // The same five keys as FrontendCurves, but the points are a distinct C++ type, so one record
  // cannot be assigned to the other without converting each point.
  static constexpr auto fields =
      std::make_tuple(field("rgb", &C::rgb).or_default(), field("luma", &C::luma).or_default(),
                      field("red", &C::red).or_default(), field("green", &C::green).or_default(),
                      field("blue", &C::blue).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<LegacyHslValue> {
  using V = LegacyHslValue;
  static constexpr std::string_view name = "LegacyHslValue";
  // Used for both the colours of LegacyHsl and the tonal ranges of LegacyColorGrading, so a change
  // here reaches both panels.
  static constexpr auto fields =
      std::make_tuple(f32("hue", &V::hue).or_default(), f32("saturation", &V::saturation).or_default(),
                      f32("luminance", &V::luminance).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<LegacyHsl> {
  using H = LegacyHsl;
  static constexpr std::string_view name = "LegacyHsl";
  // One nested object per colour; a colour that is missing is accepted, as is one that gives just
  // its hue.
  static constexpr auto fields = std::make_tuple(
      field("reds", &H::reds).or_default(), field("oranges", &H::oranges).or_default(),
      field("yellows", &H::yellows).or_default(), field("greens", &H::greens).or_default(),
      field("aquas", &H::aquas).or_default(), field("blues", &H::blues).or_default(),
      field("purples", &H::purples).or_default(), field("magentas", &H::magentas).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<LegacyColorGrading> {
  using G = LegacyColorGrading;
  static constexpr std::string_view name = "LegacyColorGrading";
  // Three nested ranges beside two plain numbers, for example {"shadows":{"hue":210},"balance":5}.
  static constexpr auto fields =
      std::make_tuple(field("shadows", &G::shadows).or_default(), field("midtones", &G::midtones).or_default(),
                      field("highlights", &G::highlights).or_default(), f32("blending", &G::blending).or_default(),
                      f32("balance", &G::balance).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<LegacyColorCalibration> {
  using K = LegacyColorCalibration;
  static constexpr std::string_view name = "LegacyColorCalibration";
  // This panel has no counterpart among the fields of FrontendAdjustments; only the older record
  // carries it.
  static constexpr auto fields = std::make_tuple(
      f32("shadowsTint", &K::shadows_tint).or_default(), f32("redHue", &K::red_hue).or_default(),
      f32("redSaturation", &K::red_saturation).or_default(), f32("greenHue", &K::green_hue).or_default(),
      f32("greenSaturation", &K::green_saturation).or_default(), f32("blueHue", &K::blue_hue).or_default(),
      f32("blueSaturation", &K::blue_saturation).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

template <>
struct RecordSpec<LegacyPreviewParams> {
  using P = LegacyPreviewParams;
  static constexpr std::string_view name = "LegacyPreviewParams";
  // Several keys differ from the current record for the same setting: whitePoint for whites,
  // blackPoint for blacks, vignetteSize for the vignette midpoint. levels reuses the
  // FrontendLevels table, so both records share that shape. The display sizes are optional
  // integers and therefore use neither f32 nor stored.
  static constexpr auto fields = std::make_tuple(
      field("healing", &P::healing).or_default(), field("wb", &P::wb).with<FreeForm>().or_default(),
      field("tone", &P::tone).with<FreeForm>().or_default(),
      field("toneCurves", &P::tone_curves).with<FreeForm>().or_default(), field("masks", &P::masks).or_default(),
      field("imagePath", &P::image_path).or_default(), f32("brightness", &P::brightness).or_default(),
      f32("contrast", &P::contrast).or_default(), f32("highlights", &P::highlights).or_default(),
      f32("saturation", &P::saturation).or_default(), f32("shadows", &P::shadows).or_default(),
      f32("gamma", &P::gamma).or_default(), f32("temperature", &P::temperature).or_default(),
      f32("tint", &P::tint).or_default(), f32("vibrance", &P::vibrance).or_default(),
      f32("exposure", &P::exposure).or_default(), f32("whitePoint", &P::white_point).or_default(),
      f32("blackPoint", &P::black_point).or_default(), f32("vignetteAmount", &P::vignette_amount).or_default(),
      f32("vignetteSize", &P::vignette_size).or_default(),
      f32("vignetteRoundness", &P::vignette_roundness).or_default(),
      f32("vignetteFeather", &P::vignette_feather).or_default(), f32("grainAmount", &P::grain_amount).or_default(),
      f32("grainSize", &P::grain_size).or_default(), f32("grainRoughness", &P::grain_roughness).or_default(),
      f32("sharpness", &P::sharpness).or_default(), f32("clarity", &P::clarity).or_default(),
      f32("dehaze", &P::dehaze).or_default(), f32("centre", &P::centre).or_default(),
      f32("structure", &P::structure).or_default(), f32("texture", &P::texture).or_default(),
      f32("lumaNoiseReduction", &P::luma_noise_reduction).or_default(),
      f32("colorNoiseReduction", &P::color_noise_reduction).or_default(), field("curves", &P::curves),
      field("levels", &P::levels), field("colorGrading", &P::color_grading), field("hsl", &P::hsl),
      field("colorCalibration", &P::color_calibration), field("displayWidth", &P::display_width),
      field("displayHeight", &P::display_height), field("computeHistogram", &P::compute_histogram).or_default());
  static constexpr RecordOptions options = kDevelopRecord;
};

// --- readers -------------------------------------------------------------------------

#define OSTREL_DEVELOP_RECORD_READER(T) \
  Result<T> JsonReader<T>::read(const Json& value, const ReadContext& ctx) { return read_record<T>(value, ctx); }

// Each line defines the reader of one record. They come after all the tables because a template
// specialization must be declared before the first use that would instantiate it. A new record
// type needs both a RecordSpec above and a line here.
OSTREL_DEVELOP_RECORD_READER(FrontendAdjustments)
OSTREL_DEVELOP_RECORD_READER(FrontendHsl)
OSTREL_DEVELOP_RECORD_READER(CurvePoint)
OSTREL_DEVELOP_RECORD_READER(FrontendCurves)
OSTREL_DEVELOP_RECORD_READER(FrontendLevelsChannel)
OSTREL_DEVELOP_RECORD_READER(FrontendLevels)
OSTREL_DEVELOP_RECORD_READER(FrontendColorGrading)
OSTREL_DEVELOP_RECORD_READER(CropData)
OSTREL_DEVELOP_RECORD_READER(LegacyPreviewParams)
OSTREL_DEVELOP_RECORD_READER(LegacyCurvePoint)
OSTREL_DEVELOP_RECORD_READER(LegacyCurves)
OSTREL_DEVELOP_RECORD_READER(LegacyHslValue)
OSTREL_DEVELOP_RECORD_READER(LegacyHsl)
OSTREL_DEVELOP_RECORD_READER(LegacyColorGrading)
OSTREL_DEVELOP_RECORD_READER(LegacyColorCalibration)
OSTREL_DEVELOP_RECORD_READER(HealSpot)
OSTREL_DEVELOP_RECORD_READER(local_masks::LocalMask)
OSTREL_DEVELOP_RECORD_READER(local_masks::BrushStroke)
OSTREL_DEVELOP_RECORD_READER(local_masks::ColorPick)
OSTREL_DEVELOP_RECORD_READER(local_masks::LocalAdjustments)
OSTREL_DEVELOP_RECORD_READER(local_masks::LocalCurves)
OSTREL_DEVELOP_RECORD_READER(local_masks::CurvePoint)
OSTREL_DEVELOP_RECORD_READER(local_masks::LocalHsl)
OSTREL_DEVELOP_RECORD_READER(local_masks::HslValue)

#undef OSTREL_DEVELOP_RECORD_READER

Result<local_masks::MaskKind> JsonReader<local_masks::MaskKind>::read(const Json& value, const ReadContext&) {
  // The order matters: the position found in this list is turned into the enum below, with 0 for
  // Brush.
  static constexpr std::string_view kNames[] = {"brush", "color"};
  // Shared by the two accepted spellings, so a plain string and an object key are matched against
  // the same names.
  auto by_name = [](const Json& name) -> Result<local_masks::MaskKind> {
    OSTREL_TRY(std::size_t index, read_variant_name(name, kNames));
    // Index 1 gives Color, and so would any further name added to kNames, so this choice has to
    // grow together with the list.
    return index == 0 ? local_masks::MaskKind::Brush : local_masks::MaskKind::Color;
  };
  if (value.is_string()) return by_name(value);
  // Numbers, arrays, booleans and null end here, so the code below can rely on having an object.
  if (!value.is_object()) return fail(invalid_type(value, "string or map"));
  // {"brush": null} or {"color": null}
  if (value.size() != 1) return fail(invalid_value(value, "map with a single key"));
  auto it = value.begin();
  // The key is wrapped in a Json so that by_name can take it. The name is checked before its
  // value, so {"other": 5} is reported for the name and not for the 5.
  OSTREL_TRY(auto kind, by_name(Json(it.key())));
  // The object form carries no data, so {"brush": null} passes while {"brush": {}} and {"brush":
  // true} are refused.
  if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
  return kind;
}

std::string CropData::debug_text() const {
  // Doubled braces are how fmt prints a literal brace. The numbers use f32_plain_text, not the
  // JSON form, so a zero angle shows as 0 and not 0.0.
  return fmt::format("CropData {{ x: {}, y: {}, width: {}, height: {}, rotationAngle: {}, padOutside: {} }}",
                     f32_plain_text(x), f32_plain_text(y), f32_plain_text(width), f32_plain_text(height),
                     f32_plain_text(rotation_angle), pad_outside ? "true" : "false");
}

// --- writers ---------------------------------------------------------------------------

void write_json(std::string& out, const FreeJson& setting) { FreeForm::append_text(out, setting); }
// Like the other write_json overloads, this appends to out and does not clear it, so a caller can
// build a larger text around it.
void write_json(std::string& out, const FrontendAdjustments& a) { JsonTextWriter<FrontendAdjustments>::append(out, a); }
void write_json(std::string& out, const FrontendHsl& hsl) { JsonTextWriter<FrontendHsl>::append(out, hsl); }
void write_json(std::string& out, const FrontendCurves& curves) { JsonTextWriter<FrontendCurves>::append(out, curves); }
// Lets a single channel's curve be written without the FrontendCurves object around it.
void write_json(std::string& out, const std::vector<CurvePoint>& curve) {
  JsonTextWriter<std::vector<CurvePoint>>::append(out, curve);
}
void write_json(std::string& out, const FrontendLevelsChannel& channel) {
  JsonTextWriter<FrontendLevelsChannel>::append(out, channel);
}
void write_json(std::string& out, const FrontendLevels& levels) { JsonTextWriter<FrontendLevels>::append(out, levels); }
void write_json(std::string& out, const FrontendColorGrading& grading) {
  JsonTextWriter<FrontendColorGrading>::append(out, grading);
}
void write_json(std::string& out, const HealSpot& spot) { JsonTextWriter<HealSpot>::append(out, spot); }
void write_json(std::string& out, const LocalMask& mask) { JsonTextWriter<LocalMask>::append(out, mask); }
void write_json(std::string& out, const local_masks::LocalAdjustments& adjustments) {
  JsonTextWriter<local_masks::LocalAdjustments>::append(out, adjustments);
}

// Writes the elements back to back straight into out, with no tree and no temporary copy of the
// list. Each one uses its record's own table, so an element looks the same here as when it is
// written alone.
template <class T>
static void append_list(std::string& out, std::span<const T> items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator precedes every element after the first; an empty span leaves just [].
    if (i) out += ',';
    JsonTextWriter<T>::append(out, items[i]);
  }
  out += ']';
}

// The parameter is already a span, which lets append_list deduce its element type. A vector passed
// to append_list directly would not deduce, since template deduction ignores conversions.
void write_json(std::string& out, std::span<const HealSpot> spots) { append_list(out, spots); }
void write_json(std::string& out, std::span<const LocalMask> masks) { append_list(out, masks); }

// Put together by hand so that the keys come out as kelvin, tint, shotKelvin whatever order Json
// keeps its keys in. The numbers are dumped by Json and do not use the f32 text of the develop
// records.
std::string wb_readout_text(const white_balance::WbReadout& readout) {
  return "{\"kelvin\":" + Json(readout.kelvin).dump() + ",\"tint\":" + Json(readout.tint).dump() +
         ",\"shotKelvin\":" + Json(readout.shot_kelvin).dump() + "}";
}

// The same three keys as a tree, for callers that embed the readout in a larger value. A key
// renamed here must also be renamed in wb_readout_text.
Json wb_readout_json(const white_balance::WbReadout& readout) {
  // A brace list made up entirely of pairs that start with a string becomes an object, not an
  // array of arrays.
  return Json{{"kelvin", readout.kelvin}, {"tint", readout.tint}, {"shotKelvin", readout.shot_kelvin}};
}

std::string write_frontend_adjustments(const FrontendAdjustments& record) {
  std::string out;
  // Just a starting capacity to save early reallocations; a record with many masks or strokes
  // simply grows the string further.
  out.reserve(1024);
  write_json(out, record);
  return out;
}

}  // namespace ostrel
