#pragma once
// The JSON declaration of ExifData, for areas that nest the summary in their
// own records (include from .cpp files only: it pulls in nlohmann/json).
// Written: all 25 keys in order, absent values and non-finite floats as null,
// the date as "YYYY-MM-DDTHH:MM:SSZ". Read: `orientation` required, every
// other key optional or null, unknown keys ignored, RFC 3339 dates with any
// offset, or an array of the 25 values.
#include "core/record_table.h"
#include "core/time.h"
#include "imaging/imaging.h"

namespace ostrel::imaging {

struct ExifDateCodec {
  static Result<std::optional<Instant>> read(const Json& v, const ReadContext&) {
    if (v.is_null()) return std::optional<Instant>{};
    if (!v.is_string()) return fail(invalid_type(v, "a formatted date and time string"));
    auto parsed = parse_rfc3339(v.get<std::string>());
    if (!parsed) return fail(invalid_value(v, "an RFC 3339 date and time"));
    return std::optional<Instant>(*parsed);
  }
  static OrderedJson write(const std::optional<Instant>& v) {
    if (!v) return nullptr;
    return format_rfc3339(*v, SecondsFormat::Secs, true);
  }
};

}  // namespace ostrel::imaging

template <>
struct ostrel::RecordSpec<ostrel::imaging::ExifData> {
  using E = ostrel::imaging::ExifData;
  static constexpr std::string_view name = "ExifData";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("orientation", &E::orientation),
      ostrel::field("dateTimeOriginal", &E::date_time_original).with<ostrel::imaging::ExifDateCodec>(),
      ostrel::field("make", &E::make), ostrel::field("model", &E::model),
      ostrel::field("focalLength", &E::focal_length), ostrel::field("fNumber", &E::f_number),
      ostrel::field("exposureTime", &E::exposure_time), ostrel::field("iso", &E::iso),
      ostrel::field("flash", &E::flash), ostrel::field("imageWidth", &E::image_width),
      ostrel::field("imageHeight", &E::image_height), ostrel::field("software", &E::software),
      ostrel::field("gpsLatitude", &E::gps_latitude), ostrel::field("gpsLongitude", &E::gps_longitude),
      ostrel::field("whiteBalance", &E::white_balance), ostrel::field("exposureMode", &E::exposure_mode),
      ostrel::field("meteringMode", &E::metering_mode), ostrel::field("lensMake", &E::lens_make),
      ostrel::field("lensModel", &E::lens_model), ostrel::field("lensFocalMin", &E::lens_focal_min),
      ostrel::field("lensFocalMax", &E::lens_focal_max), ostrel::field("lensApertureMax", &E::lens_aperture_max),
      ostrel::field("artist", &E::artist), ostrel::field("description", &E::description),
      ostrel::field("colorTemperatureKelvin", &E::color_temperature_kelvin));
  static constexpr ostrel::RecordOptions options{.deny_unknown_fields = false, .array_form = true};
};
