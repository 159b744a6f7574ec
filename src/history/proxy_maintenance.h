#pragma once
// Proxy maintenance: check and repair, size sync, colour migration, the
// oversize listing, and derived edited photos.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_state.h"
#include "core/result.h"
#include "history/history.h"
#include "history/image_io.h"

namespace ostrel::history {

struct ProxyCheckResult {
  std::string status;  // "ok", "repaired", "damaged", "missing_both"
  std::optional<std::int64_t> proxy_generation;
};
Result<ProxyCheckResult> photo_check_and_repair_proxy(CatalogState& state, const HistoryHost& host,
                                                      std::string_view photo_id);
// True when the stored size differed from the given one and was replaced.
Result<bool> photo_sync_proxy_dims(CatalogState& state, std::string_view photo_id, std::uint32_t width,
                                   std::uint32_t height);

// Photos whose proxy carries no ICC profile while their original has a
// non-sRGB one, newest first, at most `limit`.
Result<std::vector<std::string>> catalog_list_color_unmanaged_proxies(CatalogState& state, const HistoryHost& host,
                                                                      const std::optional<std::string>& session_id,
                                                                      std::optional<std::uint32_t> limit);
// "converted", "noop", "skipped_dims", "skipped_no_raw" or "skipped_no_proxy".
Result<std::string> photo_color_migrate(CatalogState& state, const HistoryHost& host, std::string_view photo_id);
// Parametric photos whose stored long edge exceeds the proxy setting by
// more than 2 %, the given session first.
Result<std::vector<std::string>> catalog_list_oversize_proxies(CatalogState& state, const HistoryHost& host,
                                                               const std::optional<std::string>& session_id,
                                                               std::optional<std::uint32_t> limit);

// The argument of photo_apply_adjustments.
struct AdjustmentsParams {
  std::string photo_id;
  image_io::DerivedSettings settings;
};
struct DerivedPhoto {
  std::string id;
  std::string parent_id;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string proxy_path;  // absolute
  std::string thumb_path;  // absolute
  std::string original_filename;
  std::string session_id;
};
Result<DerivedPhoto> photo_apply_adjustments(CatalogState& state, const AdjustmentsParams& params);

}  // namespace ostrel::history
