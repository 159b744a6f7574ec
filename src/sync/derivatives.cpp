// The proxy, thumbnail and metadata of an original placed by synchronisation.
#include <fmt/core.h>

#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "history/photo_metadata.h"
#include "imaging/imaging.h"
#include "sync/cycle.h"

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "ostrel_lib::receiver::media_sync";

// The error_code overload answers false for a path that is missing or cannot be examined, where
// the other would throw.
bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string debug_form(std::string_view message) { return fmt::format("ImageProcessingError(\"{}\")", message); }

}  // namespace

Status fabriquer_derives_et_enregistrer(CatalogState& state, const DerivesRequest& r) {
  // Paths, sizes and EXIF are this workstation's own: the stamp trigger
  // leaves the photo's date as it is, so they never travel as a change.
  std::string stem = r.original.stem().string();
  // utf8_lossy alters only invalid bytes, so a difference means the stem is not valid UTF-8 and
  // the fallback name is used. Proxy and thumbnail share the stem: IMG_1.png gives IMG_1.jpg in
  // both folders.
  if (stem.empty() || utf8_lossy(stem) != stem) stem = r.fallback_name;
  const fs::path proxy = r.proxy_dir / (stem + ".jpg");
  const fs::path thumb = r.thumbs_dir / (stem + ".jpg");
  if (auto made = imaging::generate_proxy(r.original, proxy, r.proxy_long_edge, r.proxy_quality, r.orientation, nullptr);
      !made)
    log::warn(kTarget, "[Media] proxy non généré pour {} : {}", r.photo_id, debug_form(made.error()));
  // Tests the file rather than the result above, so a proxy already on disk still yields a
  // thumbnail and metadata when generation failed.
  if (exists_file(proxy)) {
    if (auto t = imaging::generate_thumbnail(proxy, thumb, kSyncThumbnailEdge, kSyncThumbnailQuality); !t)
      log::warn(kTarget, "[Media] vignette non générée pour {} : {}", r.photo_id, debug_form(t.error()));
    history::complete_photo_metadata(state, r.photo_id, r.original, proxy);
  }
  // Taken only after the slow image work, which thus runs without this function holding the
  // catalog.
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  const auto& config = open->config();
  const std::string rel_original = config.to_relative_str(r.original.string());
  const std::string rel_proxy = exists_file(proxy) ? config.to_relative_str(proxy.string()) : std::string();
  const std::string rel_thumb = exists_file(thumb) ? config.to_relative_str(thumb.string()) : std::string();
  // raw_path is always replaced. A derivative with no file arrives empty, NULLIF makes it NULL and
  // COALESCE then keeps the path already recorded.
  OSTREL_CHECK(db.execute(
      "UPDATE photos SET raw_path = ?1, proxy_path = COALESCE(NULLIF(?2, ''), proxy_path), "
      "thumb_path = COALESCE(NULLIF(?3, ''), thumb_path) WHERE id = ?4",
      rel_original, rel_proxy, rel_thumb, r.photo_id));
  return {};
}

}  // namespace ostrel::sync
