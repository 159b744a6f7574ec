#pragma once
// The links between photos and the system tags of the catalog: listing the
// tags of a category, linking, unlinking and reading a photo's tags.
// The caller holds the catalog lock.
#include "core/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::browse {

// The tags of one category, by display order (snake_case keys).
Result<Json> tag_list_by_category(catalog::Database& db, std::string_view category);

// Links a tag to a photo and answers the link's id: a new random id, or the
// id of the link already there. A source other than "manual", "ai" or
// "import", or a confidence outside 0-100, is refused and writes nothing.
Result<std::string> photo_add_tag(catalog::Database& db, std::string_view photo_id, std::string_view tag_id,
                                  const std::optional<std::string>& source, std::optional<std::int32_t> confidence);
Status photo_remove_tag(catalog::Database& db, std::string_view photo_id, std::string_view tag_id);
// The photo's tags by category, then display order.
Result<Json> photo_get_tags(catalog::Database& db, std::string_view photo_id);

struct GalleryPhotoTag {
  std::string code;
  std::string label_fr;
  std::string category;
  std::string source;
};
// The photo's tags by display order alone.
Result<std::vector<GalleryPhotoTag>> gallery_photo_get_tags(catalog::Database& db, std::string_view photo_id);

}  // namespace ostrel::browse
