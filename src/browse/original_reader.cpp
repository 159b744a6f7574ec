// The file readers of the repair pass and the gallery's size back-fill.
#include "browse/photos.h"
#include "imaging/imaging.h"

namespace ostrel::browse {

namespace {

using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// RAW files are refused before any header is read, and a failed read gives an empty result with
// its error dropped.
Size header_size(const std::filesystem::path& path) {
  if (imaging::is_raw_file(path)) return std::nullopt;
  auto size = imaging::get_image_dimensions(path);
  if (!size) return std::nullopt;
  return *size;
}

}  // namespace

OriginalReader default_original_reader() {
  OriginalReader reader;
  reader.dimensions = [](const std::filesystem::path& path) -> Size {
    // Ordinary images take the same route as header_dimensions; only RAW files go to raw_sidecar.
    if (!imaging::is_raw_file(path)) return header_size(path);
    auto measured = imaging::raw_sidecar::dimensions(path);
    if (!measured) return std::nullopt;
    return std::pair{measured->width, measured->height};
  };
  reader.header_dimensions = &header_size;
  reader.exif_json = [](const std::filesystem::path& path) -> std::optional<std::string> {
    auto exif = imaging::extract_exif_data(path);
    if (!exif) return std::nullopt;
    std::string text = imaging::exif_to_json(*exif);
    // Empty text counts as a failed read, so repair_record keeps the record's old summary instead
    // of storing a blank one.
    if (text.empty()) return std::nullopt;
    return text;
  };
  return reader;
}

}  // namespace ostrel::browse
