#pragma once
// JSON reading and writing of the develop records (adjustments.h, masks.h),
// each declared once in adjustments_json.cpp (core/record_table.h).
//
// Reading: read_json<T>(value) for every record below (and lists of them).
// A JSON object is read by key (exact match, unknown keys ignored, a key
// repeated in the text keeps its last value), a JSON array by position in
// declaration order; anything else fails with
// "invalid type: ..., expected struct <Name>". The texts are the record
// reader's (core/record.h). Command handlers read them with
// c.arg<FrontendAdjustments>("adjustments") and the like.
//
// Writing: compact JSON, every key in declaration order, fixed number
// formatting (number_text.h), so that writing one record always gives the
// same text.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include <span>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "develop/adjustments.h"
#include "develop/masks.h"
#include "develop/white_balance.h"

namespace ostrel {

struct FreeJsonValue {
  Json value;
};

// A free-form setting from a JSON value: null (or no value) is absent.
FreeJson free_json(const Json& value);
FreeJson free_json(const Json* value);
// The value of a free-form setting, or nullptr when absent.
const Json* json_of(const FreeJson& setting);

#define OSTREL_DEVELOP_READER(T)                                    \
  template <>                                                       \
  struct JsonReader<T> {                                            \
    static Result<T> read(const Json& value, const ReadContext& ctx); \
  }

OSTREL_DEVELOP_READER(FreeJson);
OSTREL_DEVELOP_READER(FrontendAdjustments);
OSTREL_DEVELOP_READER(FrontendHsl);
OSTREL_DEVELOP_READER(CurvePoint);
OSTREL_DEVELOP_READER(FrontendCurves);
OSTREL_DEVELOP_READER(FrontendLevelsChannel);
OSTREL_DEVELOP_READER(FrontendLevels);
OSTREL_DEVELOP_READER(FrontendColorGrading);
OSTREL_DEVELOP_READER(CropData);
OSTREL_DEVELOP_READER(LegacyPreviewParams);
OSTREL_DEVELOP_READER(LegacyCurvePoint);
OSTREL_DEVELOP_READER(LegacyCurves);
OSTREL_DEVELOP_READER(LegacyHslValue);
OSTREL_DEVELOP_READER(LegacyHsl);
OSTREL_DEVELOP_READER(LegacyColorGrading);
OSTREL_DEVELOP_READER(LegacyColorCalibration);
OSTREL_DEVELOP_READER(HealSpot);
OSTREL_DEVELOP_READER(local_masks::LocalMask);
OSTREL_DEVELOP_READER(local_masks::MaskKind);
OSTREL_DEVELOP_READER(local_masks::BrushStroke);
OSTREL_DEVELOP_READER(local_masks::ColorPick);
OSTREL_DEVELOP_READER(local_masks::LocalAdjustments);
OSTREL_DEVELOP_READER(local_masks::LocalCurves);
OSTREL_DEVELOP_READER(local_masks::CurvePoint);
OSTREL_DEVELOP_READER(local_masks::LocalHsl);
OSTREL_DEVELOP_READER(local_masks::HslValue);

#undef OSTREL_DEVELOP_READER

// --- writers -----------------------------------------------------------------

// The compact text of the record (an input of the thumbnail cache key).
// Absent free-form settings and parts are null; a slider or part number that
// is not finite is null (heal spots and masks: see below).
std::string write_frontend_adjustments(const FrontendAdjustments& record);

// The part writers, each appending one compact JSON value to `out`.
void write_json(std::string& out, const FrontendAdjustments& record);
void write_json(std::string& out, const FrontendHsl& hsl);
void write_json(std::string& out, const FrontendCurves& curves);
void write_json(std::string& out, const std::vector<CurvePoint>& curve);
void write_json(std::string& out, const FrontendLevelsChannel& channel);
void write_json(std::string& out, const FrontendLevels& levels);
void write_json(std::string& out, const FrontendColorGrading& grading);
void write_json(std::string& out, const FreeJson& setting);

// Heal spots {"x","y","r","sx","sy"} and masks with all their keys. These
// lists are stored with a photo's settings, so a number that is not finite,
// which no JSON number can carry, is written as the nearest finite f32 (NaN
// as 0): null would make the stored settings unreadable.
void write_json(std::string& out, const HealSpot& spot);
void write_json(std::string& out, std::span<const HealSpot> spots);
void write_json(std::string& out, const LocalMask& mask);
void write_json(std::string& out, std::span<const LocalMask> masks);
void write_json(std::string& out, const local_masks::LocalAdjustments& adjustments);

// The answer of wb_pick_neutral and wb_from_legacy. The text keeps the
// record's key order {"kelvin","tint","shotKelvin"}; the Json value (an
// ordinary object) has its keys sorted.
std::string wb_readout_text(const white_balance::WbReadout& readout);
Json wb_readout_json(const white_balance::WbReadout& readout);

template <class T>
std::string to_json_string(const T& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace ostrel
