/*
 * Maps the argument and answer types of the PDF functions to JSON through template
 * specialisations, so nothing here runs by itself. A RecordSpec gives a struct its record name and
 * a tuple that pairs a JSON key with a member pointer; an EnumSpec gives an enum its texts. The
 * specs build on each other: the presentation input nests the photo and config records, and the
 * template record uses the enum's texts.
 */
#pragma once
// JSON forms of the PDF area's argument records and answers: objects by key
// (other keys ignored, a key given twice refused) or arrays by position.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include "core/record_table.h"
#include "pdf/presentation.h"
#include "pdf/reports.h"

namespace ostrel {

template <>
struct EnumSpec<pdf::PresentationType> {
  // The position stands for the enumerator's value: Grid2x2 is 2 and names[2] is "grid2x2". A new
  // layout needs its text at the matching place and the array size raised.
  static constexpr std::array<std::string_view, 6> names{"before_after", "before_after_multi", "grid2x2",
                                                         "grid3x3",      "timeline",           "report"};
};

template <>
struct RecordSpec<pdf::PresentationTemplate> {
  using T = pdf::PresentationTemplate;
  static constexpr std::string_view name = "PresentationTemplate";
  // The tuple's order is part of the format, since a record may also come as an array: a field put
  // in the middle would shift the ones after it.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("description", &T::description),
      field("presentationType", &T::presentation_type), field("minPhotos", &T::min_photos),
      field("maxPhotos", &T::max_photos), field("previewUrl", &T::preview_url));
};

template <>
struct RecordSpec<pdf::PresentationPhoto> {
  using T = pdf::PresentationPhoto;
  static constexpr std::string_view name = "PresentationPhoto";
  // As an array, the second value is the label here but the date in GridPhoto, whose tuple runs
  // path, date, label.
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("label", &T::label),
                                                 field("date", &T::date), field("position", &T::position));
};

template <>
struct RecordSpec<pdf::PresentationConfig> {
  using T = pdf::PresentationConfig;
  static constexpr std::string_view name = "PresentationConfig";
  static constexpr auto fields = std::make_tuple(
      field("title", &T::title), field("patientName", &T::patient_name),
      field("practitionerName", &T::practitioner_name), field("cabinetName", &T::cabinet_name),
      field("cabinetLogoPath", &T::cabinet_logo_path), field("description", &T::description),
      field("notes", &T::notes), field("showDates", &T::show_dates), field("showWatermark", &T::show_watermark),
      field("anonymize", &T::anonymize));
};

template <>
struct RecordSpec<pdf::GeneratePresentationInput> {
  using T = pdf::GeneratePresentationInput;
  static constexpr std::string_view name = "GeneratePresentationInput";
  // presentation_type is a plain string in this struct, so EnumSpec is not applied and an unknown
  // id is not refused by this table.
  static constexpr auto fields =
      std::make_tuple(field("presentationType", &T::presentation_type), field("photos", &T::photos),
                      field("config", &T::config), field("outputPath", &T::output_path));
};

template <>
struct RecordSpec<pdf::PresentationResult> {
  using T = pdf::PresentationResult;
  static constexpr std::string_view name = "PresentationResult";
  static constexpr auto fields =
      std::make_tuple(field("outputPath", &T::output_path), field("pageCount", &T::page_count),
                      field("success", &T::success), field("omittedPhotos", &T::omitted_photos).skip_if_empty());
};

template <>
struct RecordSpec<pdf::PdfExportConfig> {
  using T = pdf::PdfExportConfig;
  // The record name is a string of its own and differs from the struct's name, as it does for the
  // two records below.
  static constexpr std::string_view name = "PdfExportParams";
  static constexpr auto fields = std::make_tuple(
      field("title", &T::title), field("patientName", &T::patient_name), field("date", &T::date),
      field("practitionerName", &T::practitioner_name), field("outputPath", &T::output_path));
};

template <>
struct RecordSpec<pdf::GridPhoto> {
  using T = pdf::GridPhoto;
  static constexpr std::string_view name = "PdfGridPhoto";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("date", &T::date), field("label", &T::label));
};

template <>
struct RecordSpec<pdf::SessionSummary> {
  using T = pdf::SessionSummary;
  static constexpr std::string_view name = "PdfSessionSummary";
  static constexpr auto fields = std::make_tuple(field("date", &T::date), field("notes", &T::notes),
                                                 field("photoCount", &T::photo_count));
};

}  // namespace ostrel
