#pragma once
// Completion of a photo row after its proxy was rewritten.
#include <filesystem>
#include <string_view>

#include "catalog/catalog_state.h"

namespace ostrel::history {

// Writes the proxy's pixel size into `width` and `height`, and fills the
// original's size and EXIF summary where they are missing, keeping
// `updated_at`. Files are read outside the catalog lock; failures are
// ignored.
void complete_photo_metadata(CatalogState& state, std::string_view photo_id, const std::filesystem::path& source,
                             const std::filesystem::path& proxy);

}  // namespace ostrel::history
