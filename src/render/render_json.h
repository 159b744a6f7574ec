#pragma once
// JSON forms of the render records (written, never read back): every key in
// field order, absent optional members as null.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include "core/json.h"
#include "core/record_table.h"
#include "render/render.h"

namespace ostrel::render {

OrderedJson to_json(const PhotoAdjustments& adjustments);
OrderedJson to_json(const PhotoTransforms& transforms);
OrderedJson to_json(const CropData& crop);
OrderedJson to_json(const NormRect& rect);
OrderedJson to_json(const AnonymizeReq& request);

}  // namespace ostrel::render

// A rectangle in fractions of the image: written in the render records, read
// from the export's arguments.
template <>
struct ostrel::RecordSpec<ostrel::render::NormRect> {
  using R = ostrel::render::NormRect;
  static constexpr std::string_view name = "NormRect";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("x", &R::x), ostrel::field("y", &R::y), ostrel::field("w", &R::w),
                      ostrel::field("h", &R::h));
};
