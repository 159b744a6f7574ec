#pragma once
// Hashtags: free words shared by the catalog, unique without regard to
// ASCII case, each with a counter of its attachments; and a photo's
// metadata (its notes and hashtags). The caller holds the catalog lock,
// except for the label check, which needs no catalog.
#include "core/json_fwd.h"

#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::browse {

// Trims white space, leading "#" signs, then white space again. Errors:
// "Le hashtag ne peut pas être vide", "Un hashtag ne peut pas contenir d'espace".
Result<std::string> normalize_hashtag(std::string_view label);

// {"hashtags": [...], "notes": "..."}; "Photo non trouvée: ..." when the photo is unknown.
Result<Json> photo_get_metadata(catalog::Database& db, std::string_view photo_id);
Result<Json> hashtag_list(catalog::Database& db);
// `label` is already normalised.
Result<Json> hashtag_create(catalog::Database& db, const std::string& label);
// The link and its counter change together or not at all.
Status hashtag_attach(catalog::Database& db, std::string_view photo_id, std::string_view hashtag_id);
Status hashtag_detach(catalog::Database& db, std::string_view photo_id, std::string_view hashtag_id);
Status hashtag_delete(catalog::Database& db, std::string_view hashtag_id);
// `label` is already normalised; answers {"id", "label"}.
Result<Json> hashtag_rename(catalog::Database& db, std::string_view hashtag_id, const std::string& label);

}  // namespace ostrel::browse
