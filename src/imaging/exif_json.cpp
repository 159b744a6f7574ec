// JSON form of the EXIF summary: written compact with all 25 keys in order,
// read strictly (orientation required, duplicates refused, unknown keys
// ignored, an array of 25 values accepted).
#include <cmath>

#include "core/json.h"
#include "core/record.h"
#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {

template <class T>
OrderedJson opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*v)) return nullptr;
  }
  return OrderedJson(*v);
}

// Date-time texts with any offset, read as UTC.
struct DateTimeText {
  std::optional<Instant> value;
  static Result<DateTimeText> read(const Json& v, const ReadContext&) {
    if (v.is_null()) return DateTimeText{};
    if (!v.is_string()) return fail(invalid_type(v, "a formatted date and time string"));
    auto parsed = parse_rfc3339(v.get<std::string>());
    if (!parsed) return fail(invalid_value(v, "an RFC 3339 date and time"));
    return DateTimeText{parsed};
  }
};

}  // namespace

std::string exif_to_json(const ExifData& e) {
  OrderedJson j = OrderedJson::object();
  j["orientation"] = e.orientation;
  j["dateTimeOriginal"] = e.date_time_original
                              ? OrderedJson(format_rfc3339(*e.date_time_original, SecondsFormat::Secs, true))
                              : OrderedJson(nullptr);
  j["make"] = opt(e.make);
  j["model"] = opt(e.model);
  j["focalLength"] = opt(e.focal_length);
  j["fNumber"] = opt(e.f_number);
  j["exposureTime"] = opt(e.exposure_time);
  j["iso"] = opt(e.iso);
  j["flash"] = opt(e.flash);
  j["imageWidth"] = opt(e.image_width);
  j["imageHeight"] = opt(e.image_height);
  j["software"] = opt(e.software);
  j["gpsLatitude"] = opt(e.gps_latitude);
  j["gpsLongitude"] = opt(e.gps_longitude);
  j["whiteBalance"] = opt(e.white_balance);
  j["exposureMode"] = opt(e.exposure_mode);
  j["meteringMode"] = opt(e.metering_mode);
  j["lensMake"] = opt(e.lens_make);
  j["lensModel"] = opt(e.lens_model);
  j["lensFocalMin"] = opt(e.lens_focal_min);
  j["lensFocalMax"] = opt(e.lens_focal_max);
  j["lensApertureMax"] = opt(e.lens_aperture_max);
  j["artist"] = opt(e.artist);
  j["description"] = opt(e.description);
  j["colorTemperatureKelvin"] = opt(e.color_temperature_kelvin);
  return to_json_text(j);
}

Result<ExifData> exif_from_json(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  if (parsed.value.is_array() && parsed.value.size() != kExifKeys.size())
    return fail(invalid_length(parsed.value.size(), "struct ExifData with 25 elements"));
  OSTREL_TRY(auto r, RecordReader::open(parsed.value, "ExifData",
                                        {kExifKeys[0], kExifKeys[1], kExifKeys[2], kExifKeys[3], kExifKeys[4],
                                         kExifKeys[5], kExifKeys[6], kExifKeys[7], kExifKeys[8], kExifKeys[9],
                                         kExifKeys[10], kExifKeys[11], kExifKeys[12], kExifKeys[13], kExifKeys[14],
                                         kExifKeys[15], kExifKeys[16], kExifKeys[17], kExifKeys[18], kExifKeys[19],
                                         kExifKeys[20], kExifKeys[21], kExifKeys[22], kExifKeys[23], kExifKeys[24]},
                                        context_of(parsed)));
  ExifData e;
  std::optional<DateTimeText> date;
  r.field("orientation", e.orientation);
  r.field("dateTimeOriginal", date);
  r.field("make", e.make);
  r.field("model", e.model);
  r.field("focalLength", e.focal_length);
  r.field("fNumber", e.f_number);
  r.field("exposureTime", e.exposure_time);
  r.field("iso", e.iso);
  r.field("flash", e.flash);
  r.field("imageWidth", e.image_width);
  r.field("imageHeight", e.image_height);
  r.field("software", e.software);
  r.field("gpsLatitude", e.gps_latitude);
  r.field("gpsLongitude", e.gps_longitude);
  r.field("whiteBalance", e.white_balance);
  r.field("exposureMode", e.exposure_mode);
  r.field("meteringMode", e.metering_mode);
  r.field("lensMake", e.lens_make);
  r.field("lensModel", e.lens_model);
  r.field("lensFocalMin", e.lens_focal_min);
  r.field("lensFocalMax", e.lens_focal_max);
  r.field("lensApertureMax", e.lens_aperture_max);
  r.field("artist", e.artist);
  r.field("description", e.description);
  r.field("colorTemperatureKelvin", e.color_temperature_kelvin);
  OSTREL_CHECK(r.finish());
  if (date) e.date_time_original = date->value;
  return e;
}

}  // namespace ostrel::imaging
