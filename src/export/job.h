#pragma once
// One export job: render, size, drawings, sharpening, watermark, image
// texts, JPEG with profile and EXIF. Blocking; runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "export/drawings.h"
#include "export/image_texts.h"
#include "export/jpeg.h"
#include "export/recipe.h"
#include "render/render.h"

namespace ostrel::exporting {

using ProgressFn = std::function<void(std::uint8_t percent, std::optional<std::string> stage)>;

// Band factors (2.2 x font size) of the texts of one photo.
struct BandFactors {
  float patient = 0;
  float caption = 0;
};
BandFactors band_factors(const ImageTexts* texts);

// The size an image of width x height is brought to (steps of the size rules,
// bands reserved); equal to the input when nothing is resized.
std::pair<std::uint32_t, std::uint32_t> resize_target(std::uint32_t width, std::uint32_t height,
                                                      const ExportRecipe& recipe, BandFactors bands);


// 3x3 sharpening of RGB8 in place (amount 0 or less: nothing).
void sharpen_rgb(std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height, std::int32_t amount);

struct ExportJob {
  std::string source;
  std::filesystem::path output;
  WriteMode write_mode = WriteMode::Replace;
  ExportRecipe recipe;
  const render::PhotoAdjustments* adjustments = nullptr;
  const render::PhotoTransforms* transforms = nullptr;
  const render::AnonymizeReq* anonymize = nullptr;
  ProgressFn progress;
  const ExportImageMetadata* metadata = nullptr;
  const ImageTexts* texts = nullptr;
  std::span<const DrawShape> drawings;
  // A JPEG source bigger than the output is decoded at 1/2, 1/4 or 1/8.
  bool shrink_on_load = true;
};

Result<ExportedFile> process_photo_with_texts(const ExportJob& job);

}  // namespace ostrel::exporting
