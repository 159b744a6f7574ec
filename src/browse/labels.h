#pragma once
// Custom labels (the twelve predefined views with their reference images,
// and the user's own labels) and the one label each photo may carry, with
// the labels' usage counts kept in step. The caller holds the catalog lock.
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

// {"custom": [...], "predefined": [...]} of the live labels.
Result<Json> custom_label_list(catalog::Database& db);
// {"id", "labelText", "usageCount": 0}; the text must be free (all rows).
Result<Json> custom_label_create(catalog::Database& db, const std::string& label_text);
Status custom_label_update(catalog::Database& db, std::string_view id, const std::string& label_text);
// Soft deletion: the row stays, its photos keep it.
Status custom_label_delete(catalog::Database& db, std::string_view id);
// {"isUsed", "photoCount"} over every photo, trash included.
Result<Json> custom_label_check_usage(catalog::Database& db, std::string_view id);
// Gives every predefined label its built-in text back, revives it, and
// seeds what is missing.
Status custom_labels_reset_predefined(catalog::Database& db);
// The live predefined labels with a reference image, by group then text.
Result<Json> get_reference_labels(catalog::Database& db);

// {"id", "labelText"} of the photo's label, or null (also on any failure).
Json photo_get_label(catalog::Database& db, std::string_view photo_id);
// Sets (or, with none, removes) the label of the listed photos. Usage counts
// move by the photos whose label really changed; all or nothing.
Status photo_batch_set_label(catalog::Database& db, const std::vector<std::string>& photo_ids,
                             const std::optional<std::string>& label_id);

}  // namespace ostrel::browse
