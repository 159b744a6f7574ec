#pragma once
// JSON forms of the render records (written, never read back): every key in
// field order, absent optional members as null.
//
// Include from .cpp files only (pulls in nlohmann/json).
#include "core/json.h"
#include "render/render.h"

namespace ostrel::render {

OrderedJson to_json(const PhotoAdjustments& adjustments);
OrderedJson to_json(const PhotoTransforms& transforms);
OrderedJson to_json(const CropData& crop);
OrderedJson to_json(const NormRect& rect);
OrderedJson to_json(const AnonymizeReq& request);

}  // namespace ostrel::render
