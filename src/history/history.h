#pragma once
// A photo's develop state is an ordered history of entries replayed up to a
// cursor (`current_sequence`); entries above the cursor form the redo tail.
// These are the operations of the history, its navigation and reset, the
// crop and straighten commands, quarter turns and the proxy maintenance
// jobs. Each takes the catalog state and locks it itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_state.h"
#include "core/json_fwd.h"
#include "core/result.h"
#include "settings/proxy_settings.h"

namespace ostrel::history {

// Log target of every history and geometry operation.
inline constexpr std::string_view kLog = "ostrel_lib::catalog::commands";

// What the operations need of the application around them. Every member
// may be empty (tests): nothing is queued, sent, and the work runs inline.
struct HistoryHost {
  // Queues a regeneration of the photo's edited thumbnail.
  std::function<void(std::string_view photo_id, bool forced)> enqueue_thumbnail;
  // Sends an event to the front end; failures are ignored.
  std::function<void(std::string_view event, const OrderedJson& payload)> emit;
  // The current proxy settings, or their error text.
  std::function<Result<settings::ProxyConfig>()> proxy_config;
  // Runs a job on the blocking pool and waits for it; an error describes
  // the failed background task.
  std::function<Status(std::function<void()>)> run_blocking;

  void thumbnail(std::string_view photo_id, bool forced = false) const;
  void send(std::string_view event, const OrderedJson& payload) const;
  Result<settings::ProxyConfig> proxy_settings() const;
  Status blocking(std::function<void()> job) const;
};

// The category of an edit type that the front end may append ("reset" is
// written only by the reset itself); none for any other text.
std::optional<std::string_view> edit_category_of(std::string_view edit_type);

// ---- The history and its cursor ----

// Appends one entry after the cursor (dropping the redo tail), journals it
// and moves the cursor onto it, all or nothing; answers the new sequence.
Result<std::int64_t> photo_add_edit(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                    std::string_view edit_type, const std::optional<std::string>& parameter_path,
                                    std::string_view parameter_value);

// Entry objects ({"editCategory", "editType", "id", "parameterPath",
// "parameterValue", "sequence", "timestamp"}); the older shape has no type
// and category and refuses a NULL path.
Result<std::vector<Json>> photo_get_edits(CatalogState& state, std::string_view photo_id);
Result<std::vector<Json>> photo_get_all_history(CatalogState& state, std::string_view photo_id);
Result<std::vector<Json>> photo_get_adjustments_history(CatalogState& state, std::string_view photo_id);

Result<std::int64_t> photo_undo_adjustments(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                            std::int64_t count);
Result<std::int64_t> photo_redo_adjustments(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                            std::int64_t count);
// Empties the history; the cursor stays where it was.
Status photo_clear_adjustments(CatalogState& state, const HistoryHost& host, std::string_view photo_id);
// Deletes the entries above `after_sequence`; the journal gets a snapshot
// of what is left.
Status photo_delete_edits_after(CatalogState& state, std::string_view photo_id, std::int64_t after_sequence);
// Appends after the highest sequence without moving the cursor.
Result<std::int64_t> photo_add_adjustment_to_history(CatalogState& state, std::string_view photo_id,
                                                     std::string_view parameter_path,
                                                     std::string_view parameter_value);

// ---- Navigation, clearing and reset ----

struct NavigationResult {
  std::int64_t new_sequence = -1;
  bool regenerated = false;
};
// `direction` is "undo" or "redo"; any other text is refused.
Result<NavigationResult> photo_navigate_history_with_regeneration(CatalogState& state, const HistoryHost& host,
                                                                  std::string_view photo_id,
                                                                  std::string_view direction, std::int64_t count);
// Deletes the whole history (cursor -1); a cropped photo first gets a
// full-frame proxy from its original.
Status photo_clear_adjustments_history(CatalogState& state, const HistoryHost& host, std::string_view photo_id);

struct ResetAdjustmentsResult {
  std::int64_t deleted_count = 0;
  std::int64_t new_sequence = 0;
};
Result<ResetAdjustmentsResult> photo_reset_adjustments(CatalogState& state, const HistoryHost& host,
                                                       std::string_view photo_id);

}  // namespace ostrel::history
