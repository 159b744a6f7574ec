#include "render/render_json.h"

#include "develop/adjustments_json.h"

namespace ostrel::render {
namespace {

OrderedJson hsl_value(const HslValue& v) {
  OrderedJson o = OrderedJson::object();
  o["hue"] = v.hue;
  o["saturation"] = v.saturation;
  o["luminance"] = v.luminance;
  return o;
}

OrderedJson points(const std::vector<CurvePoint>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& p : list) {
    OrderedJson o = OrderedJson::object();
    o["x"] = p.x;
    o["y"] = p.y;
    a.push_back(std::move(o));
  }
  return a;
}

// A value written by the develop record writers, as an ordered JSON value.
template <class T>
OrderedJson develop_json(const T& value) {
  return OrderedJson::parse(to_json_string(value));
}

OrderedJson free_setting(const FreeJson& setting) {
  const Json* value = json_of(setting);
  if (!value) return nullptr;
  return OrderedJson::parse(value->dump());
}

}  // namespace

OrderedJson to_json(const PhotoAdjustments& a) {
  OrderedJson o = OrderedJson::object();
  o["healing"] = develop_json(std::span<const HealSpot>(a.healing));
  o["wb"] = free_setting(a.wb);
  o["tone"] = free_setting(a.tone);
  o["toneCurves"] = free_setting(a.tone_curves);
  o["masks"] = develop_json(std::span<const LocalMask>(a.masks));
  o["levels"] = a.levels ? develop_json(*a.levels) : OrderedJson(nullptr);
  o["exposure"] = a.exposure;
  o["brightness"] = a.brightness;
  o["contrast"] = a.contrast;
  o["highlights"] = a.highlights;
  o["shadows"] = a.shadows;
  o["whitePoint"] = a.white_point;
  o["blackPoint"] = a.black_point;
  o["temperature"] = a.temperature;
  o["tint"] = a.tint;
  o["vibrance"] = a.vibrance;
  o["saturation"] = a.saturation;
  o["sharpness"] = a.sharpness;
  o["clarity"] = a.clarity;
  o["dehaze"] = a.dehaze;
  o["structure"] = a.structure;
  o["lumaNoiseReduction"] = a.luma_noise_reduction;
  o["colorNoiseReduction"] = a.color_noise_reduction;
  o["vignetteAmount"] = a.vignette_amount;
  o["vignetteSize"] = a.vignette_size;
  o["vignetteRoundness"] = a.vignette_roundness;
  o["vignetteFeather"] = a.vignette_feather;
  o["grainAmount"] = a.grain_amount;
  o["grainSize"] = a.grain_size;
  o["grainRoughness"] = a.grain_roughness;
  if (a.hsl) {
    OrderedJson h = OrderedJson::object();
    h["reds"] = hsl_value(a.hsl->reds);
    h["oranges"] = hsl_value(a.hsl->oranges);
    h["yellows"] = hsl_value(a.hsl->yellows);
    h["greens"] = hsl_value(a.hsl->greens);
    h["aquas"] = hsl_value(a.hsl->aquas);
    h["blues"] = hsl_value(a.hsl->blues);
    h["purples"] = hsl_value(a.hsl->purples);
    h["magentas"] = hsl_value(a.hsl->magentas);
    o["hsl"] = std::move(h);
  } else {
    o["hsl"] = nullptr;
  }
  if (a.curves) {
    OrderedJson c = OrderedJson::object();
    c["luma"] = points(a.curves->luma);
    c["red"] = points(a.curves->red);
    c["green"] = points(a.curves->green);
    c["blue"] = points(a.curves->blue);
    o["curves"] = std::move(c);
  } else {
    o["curves"] = nullptr;
  }
  if (a.color_grading) {
    OrderedJson g = OrderedJson::object();
    g["shadows"] = hsl_value(a.color_grading->shadows);
    g["midtones"] = hsl_value(a.color_grading->midtones);
    g["highlights"] = hsl_value(a.color_grading->highlights);
    g["blending"] = a.color_grading->blending;
    g["balance"] = a.color_grading->balance;
    o["colorGrading"] = std::move(g);
  } else {
    o["colorGrading"] = nullptr;
  }
  if (a.color_calibration) {
    const auto& c = *a.color_calibration;
    OrderedJson k = OrderedJson::object();
    k["shadowsTint"] = c.shadows_tint;
    k["redHue"] = c.red_hue;
    k["redSaturation"] = c.red_saturation;
    k["greenHue"] = c.green_hue;
    k["greenSaturation"] = c.green_saturation;
    k["blueHue"] = c.blue_hue;
    k["blueSaturation"] = c.blue_saturation;
    o["colorCalibration"] = std::move(k);
  } else {
    o["colorCalibration"] = nullptr;
  }
  return o;
}

OrderedJson to_json(const CropData& c) {
  OrderedJson o = OrderedJson::object();
  o["x"] = c.x;
  o["y"] = c.y;
  o["width"] = c.width;
  o["height"] = c.height;
  o["rotationAngle"] = c.rotation_angle;
  o["padOutside"] = c.pad_outside;
  return o;
}

OrderedJson to_json(const PhotoTransforms& t) {
  OrderedJson o = OrderedJson::object();
  o["rotation"] = t.rotation;
  o["flipH"] = t.flip_h;
  o["flipV"] = t.flip_v;
  o["crop"] = t.crop ? to_json(*t.crop) : OrderedJson(nullptr);
  o["orientationQuarterTurns"] = t.orientation_quarter_turns;
  o["sourceIsRaw"] = t.source_is_raw;
  o["exifOrientation"] = t.exif_orientation;
  o["colorSource"] = t.color_source ? OrderedJson(*t.color_source) : OrderedJson(nullptr);
  return o;
}

OrderedJson to_json(const NormRect& r) {
  OrderedJson o = OrderedJson::object();
  o["x"] = r.x;
  o["y"] = r.y;
  o["w"] = r.w;
  o["h"] = r.h;
  return o;
}

OrderedJson to_json(const AnonymizeReq& r) {
  OrderedJson o = OrderedJson::object();
  if (r.regions) {
    OrderedJson a = OrderedJson::array();
    for (const auto& x : *r.regions) a.push_back(to_json(x));
    o["regions"] = std::move(a);
  } else {
    o["regions"] = nullptr;
  }
  OrderedJson m = OrderedJson::array();
  for (const auto& x : r.manual_regions) m.push_back(to_json(x));
  o["manualRegions"] = std::move(m);
  o["strength"] = r.strength;
  return o;
}

}  // namespace ostrel::render
