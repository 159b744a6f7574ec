#pragma once
// The proxy events sent to the front end, and the shared proxy rewrite.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "history/history.h"
#include "history/image_io.h"

namespace ostrel::history {

// "proxy-regenerating" {"photoId"}: a long proxy rewrite begins.
void send_proxy_regenerating(const HistoryHost& host, std::string_view photo_id);
// "proxy-regenerated" {"generation", "photoId", "reason"}: the new
// generation is stored.
void send_proxy_regenerated(const HistoryHost& host, std::string_view photo_id, std::int64_t generation,
                            std::string_view reason);

// Rewrites a photo's proxy from its original (full frame, oriented, at the
// settings' long edge and quality) on the blocking pool; answers the new
// proxy's size. Errors: "Erreur régénération proxy: {}", "Erreur lecture
// proxy régénéré: {}", or the failed background task.
Result<image_io::Size> rewrite_proxy_from_original(const HistoryHost& host, const std::filesystem::path& original,
                                                   const std::filesystem::path& proxy,
                                                   const settings::ProxyConfig& config, std::int32_t orientation);

}  // namespace ostrel::history
