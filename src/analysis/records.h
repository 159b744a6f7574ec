/*
 * Four RecordSpec specializations describe analysis and eye mask records, so that generic code can
 * walk their members by name. Each one pairs a record name with a constexpr tuple of key and
 * member pointer, which keeps the camelCase JSON keys apart from the snake_case C++ members. The
 * header holds data only.
 */
#pragma once
// JSON forms of the analysis records. Include from .cpp files only (pulls in
// nlohmann/json through core/record_table.h).
#include "analysis/anonymize.h"
#include "analysis/comparison.h"
#include "core/record_table.h"

template <>
struct ostrel::RecordSpec<ostrel::render::EyeMaskRegion> {
  using T = ostrel::render::EyeMaskRegion;
  // Static constexpr members are implicitly inline, so several .cpp files can include these
  // specializations without duplicate definitions.
  static constexpr std::string_view name = "EyeMaskRegion";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("x", &T::x), ostrel::field("y", &T::y), ostrel::field("w", &T::w),
                      ostrel::field("h", &T::h), ostrel::field("confidence", &T::confidence),
                      ostrel::field("source", &T::source));
};

template <>
struct ostrel::RecordSpec<ostrel::analysis::AnonymizeDetectResult> {
  using T = ostrel::analysis::AnonymizeDetectResult;
  static constexpr std::string_view name = "AnonymizeDetectResult";
  // The keys are plain strings: renaming a C++ member leaves the JSON as it is, while editing a
  // key changes the form itself.
  static constexpr auto fields = std::make_tuple(
      ostrel::field("aiAvailable", &T::ai_available), ostrel::field("regions", &T::regions),
      ostrel::field("imageWidth", &T::image_width), ostrel::field("imageHeight", &T::image_height));
};

template <>
struct ostrel::RecordSpec<ostrel::analysis::LandmarkPoint> {
  using T = ostrel::analysis::LandmarkPoint;
  static constexpr std::string_view name = "LandmarkPoint";
  static constexpr auto fields = std::make_tuple(ostrel::field("x", &T::x), ostrel::field("y", &T::y));
};

template <>
struct ostrel::RecordSpec<ostrel::analysis::LandmarkSet> {
  using T = ostrel::analysis::LandmarkSet;
  static constexpr std::string_view name = "LandmarkSet";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("incisorLeft", &T::incisor_left), ostrel::field("incisorRight", &T::incisor_right),
      ostrel::field("canineLeft", &T::canine_left), ostrel::field("canineRight", &T::canine_right));
};
