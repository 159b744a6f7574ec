// Proxy check and repair, size sync, colour migration and the oversize
// listing.
#include "history/proxy_maintenance.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/atomic_file.h"
#include "core/log.h"
#include "history/geometry.h"
#include "history/history_support.h"
#include "history/proxy_events.h"

namespace ostrel::history {

namespace fs = std::filesystem;
using catalog::Database;
using namespace detail;

namespace {

// Columns copied out of a photo row so that the catalog lock can be released before any file work.
// The paths are as stored and must go through the catalog config's resolve before use.
struct ProxyRow {
  std::string proxy_path;
  std::optional<std::string> raw_path, thumb_path;
  std::int32_t orientation = 1;
  std::int64_t generation = 1;
};

// proxy_path, raw_path, orientation, generation (and thumb_path when asked).
Result<ProxyRow> read_proxy_row(Database& db, std::string_view photo_id, bool with_thumb) {
  // thumb_path comes last so that columns 0 to 3 mean the same in both statements.
  OSTREL_TRY(auto stmt, db.prepare(with_thumb ? "SELECT proxy_path, raw_path, orientation, "
                                                "COALESCE(proxy_generation, 1), thumb_path FROM photos WHERE id = ?"
                                              : "SELECT proxy_path, raw_path, orientation, "
                                                "COALESCE(proxy_generation, 1) FROM photos WHERE id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  // Turns an unknown id into an error, so callers handle it together with a failed read.
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  ProxyRow r;
  OSTREL_TRY(r.proxy_path, row.get<std::string>(0));
  OSTREL_TRY(r.raw_path, row.get<std::optional<std::string>>(1));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(2));
  // A NULL generation is read as 1, so the first rewrite of such a photo stores 2.
  OSTREL_TRY(r.generation, row.get<std::int64_t>(3));
  if (with_thumb) {
    OSTREL_TRY(r.thumb_path, row.get<std::optional<std::string>>(4));
  }
  return r;
}

// Treats an empty stored path like NULL, leaving callers a single "no file" case to test.
std::optional<fs::path> resolved(const catalog::CatalogConfig& config, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  return config.resolve(*stored);
}

// The file-system metadata of the path can be read.
bool file_present(const fs::path& p) {
  std::error_code ec;
  // The order matters: ec is tested only after status has filled it, so a path whose status cannot
  // be read counts as absent. A directory counts as present, since the file type is not examined
  // further.
  return !p.empty() && fs::status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Decodes the proxy first and turns to the original only when that fails or the proxy is absent.
// Answers "ok", "damaged" (unreadable proxy, no original), "missing_both" or "repaired"; only the
// last carries a generation. The catalog lock is held for the row read and again for the final
// update, not during decoding or rendering.
Result<ProxyCheckResult> photo_check_and_repair_proxy(CatalogState& state, const HistoryHost& host,
                                                      std::string_view photo_id) {
  ProxyRow row;
  fs::path proxy;
  std::optional<fs::path> original;
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    auto read = read_proxy_row(cat.db(), photo_id, false);
    if (!read) return fail(fmt::format("Photo non trouvée: {}", read.error()));
    row = std::move(*read);
    proxy = cat->config().resolve(row.proxy_path);
    original = resolved(cat->config(), row.raw_path);
  }
  bool unreadable = false;
  if (file_present(proxy)) {
    Status decoded = fail("");
    // The task stores its result in a local by reference, so this relies on blocking returning
    // only once the task has ended. The outer check covers a task that could not run; the decode
    // result is judged separately.
    OSTREL_CHECK(host.blocking([&] { decoded = image_io::decode_proxy(proxy); }));
    if (decoded) return ProxyCheckResult{"ok", std::nullopt};
    log::warn(kLog, "[photo_check_and_repair_proxy] Proxy illisible pour photo {}: {}", photo_id, decoded.error());
    unreadable = true;
  }
  if (!original || !file_present(*original)) {
    if (unreadable) {
      log::warn(kLog, "[photo_check_and_repair_proxy] Proxy illisible et original absent pour photo {}", photo_id);
      return ProxyCheckResult{"damaged", std::nullopt};
    }
    log::warn(kLog, "[photo_check_and_repair_proxy] Proxy ET raw absents pour photo {}", photo_id);
    return ProxyCheckResult{"missing_both", std::nullopt};
  }
  log::info(kLog, "[photo_check_and_repair_proxy] Proxy {}, RAW trouvé — régénération pour photo {}",
            unreadable ? "illisible" : "absent", photo_id);
  auto config = host.proxy_settings();
  if (!config) return fail(fmt::format("Erreur config proxy: {}", config.error()));
  const std::int64_t generation = row.generation + 1;
  // The whole folder may be gone along with the proxy. An existing folder is not an error for
  // create_directories.
  if (proxy.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(proxy.parent_path(), ec);
    if (ec) return fail(fmt::format("Erreur création dossier proxy: {}", ec.message()));
  }
  Result<image_io::Size> written = fail("");
  OSTREL_CHECK(host.blocking([&] {
    written = image_io::write_proxy(*original, proxy, config->proxy_max_size, config->proxy_quality, row.orientation);
  }));
  // Returning before the update keeps the stored generation unchanged when no new proxy was
  // written.
  if (!written) return fail(fmt::format("Erreur régénération proxy: {}", written.error()));
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    if (auto w = cat.db().execute("UPDATE photos SET proxy_generation = ? WHERE id = ?", generation, photo_id); !w)
      return fail(fmt::format("Erreur mise à jour génération: {}", w.error()));
  }
  log::info(kLog, "[photo_check_and_repair_proxy] Proxy régénéré (gen={}) pour photo {}", generation, photo_id);
  // No event is sent here; the caller learns the new generation from the result.
  return ProxyCheckResult{"repaired", generation};
}

// Answers true only when the row was changed. A zero side, an unknown id, a failed read and an
// already matching size all give false, while a failed update is an error.
Result<bool> photo_sync_proxy_dims(CatalogState& state, std::string_view photo_id, std::uint32_t width,
                                   std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  std::optional<std::int32_t> stored_w, stored_h;
  // Tells a missing row from a row whose two columns are NULL; the latter must still be filled.
  bool found = false;
  auto read = db.query_each(
      "SELECT width, height FROM photos WHERE id = ?",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(stored_w, row.get<std::optional<std::int32_t>>(0));
        OSTREL_TRY(stored_h, row.get<std::optional<std::int32_t>>(1));
        found = true;
        return {};
      },
      photo_id);
  if (!read || !found) return false;
  // A NULL side counts as a difference and forces the write. Widening to 64 bits keeps a negative
  // stored value from matching: compared as 32-bit values, -1 would equal 4294967295.
  if (stored_w && stored_h && static_cast<std::int64_t>(*stored_w) == width &&
      static_cast<std::int64_t>(*stored_h) == height)
    return false;
  log::info(kLog, "[photo_sync_proxy_dims] {} : DB {}x{} → fichier proxy local {}x{}", photo_id,
            optional_text(stored_w), optional_text(stored_h), width, height);
  if (auto w = db.execute("UPDATE photos SET width = ?, height = ? WHERE id = ?", width, height, photo_id); !w)
    return fail(fmt::format("Erreur mise à jour dims proxy: {}", w.error()));
  return true;
}

namespace {

// Photos the colour listing found needing nothing (or not migratable),
// for the rest of the process.
std::mutex g_checked_mutex;
// Guarded by g_checked_mutex. Ids are only ever inserted, so a photo passed over because a file
// was missing stays out of later listings too.
std::set<std::string, std::less<>> g_checked;

struct ColourCandidate {
  std::string id;
  fs::path proxy;
  fs::path original;
};

}  // namespace

// Works in three steps: collect candidates under the catalog lock, inspect their files on the
// blocking pool with no lock held, then remember the ids that need nothing.
Result<std::vector<std::string>> catalog_list_color_unmanaged_proxies(CatalogState& state, const HistoryHost& host,
                                                                      const std::optional<std::string>& session_id,
                                                                      std::optional<std::uint32_t> limit) {
  std::vector<ColourCandidate> candidates;
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    const auto& config = cat->config();
    // ?1 appears twice but is bound once; without a session it is NULL and the whole catalog
    // matches.
    OSTREL_TRY(auto stmt, cat.db().prepare(
                              "SELECT id, proxy_path, raw_path FROM photos WHERE deleted_at IS NULL AND "
                              "(?1 IS NULL OR session_id = ?1) AND COALESCE(proxy_path, '') <> '' AND "
                              "COALESCE(raw_path, '') <> '' ORDER BY created_at DESC"));
    OSTREL_CHECK(stmt.bind_all(session_id));
    // Taken while the catalog lock is held. The later use of this mutex holds no catalog lock, so
    // the two are never taken in the opposite order here; keep it that way to avoid a deadlock.
    std::lock_guard checked(g_checked_mutex);
    for (;;) {
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) break;
      auto row = stmt.row();
      auto id = row.get<std::string>(0);
      auto proxy = row.get<std::string>(1);
      auto raw = row.get<std::string>(2);
      if (!id || !proxy || !raw || g_checked.contains(*id)) continue;
      candidates.push_back({*id, config.resolve(*proxy), config.resolve(*raw)});
    }
  }
  std::vector<std::string> found, handled;
  OSTREL_CHECK(host.blocking([&] {
    for (const auto& c : candidates) {
      // The limit counts photos found, not photos inspected. With a limit of 2 and ten candidates
      // of which the third and seventh need work, the loop stops before the eighth: five ids are
      // remembered as handled, and the last three stay unrecorded for a later call.
      if (limit && found.size() >= *limit) break;
      // Work is needed only when both files exist, the proxy has no ICC profile and the original
      // has a non-sRGB one. Ids that pass are not remembered, so they are listed again until one
      // of these conditions changes.
      if (!file_present(c.proxy) || !file_present(c.original) || image_io::jpeg_has_icc(c.proxy) ||
          !image_io::has_non_srgb_profile(c.original))
        handled.push_back(c.id);
      else
        found.push_back(c.id);
    }
  }));
  {
    std::lock_guard checked(g_checked_mutex);
    g_checked.insert(handled.begin(), handled.end());
  }
  if (session_id)
    log::info(kLog, "[Couleurs] session {} : {} proxy(s) à reconvertir", *session_id, found.size());
  else
    log::info(kLog, "[Couleurs] catalogue : {} proxy(s) à reconvertir", found.size());
  return found;
}

// Answers "skipped_no_raw", "skipped_no_proxy", "noop", "skipped_dims" or "converted". Only
// "converted" raises the generation, sends the event and asks the host for a thumbnail.
Result<std::string> photo_color_migrate(CatalogState& state, const HistoryHost& host, std::string_view photo_id) {
  ProxyRow row;
  fs::path proxy;
  std::optional<fs::path> original, thumb;
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    auto read = read_proxy_row(cat.db(), photo_id, true);
    if (!read) return fail(fmt::format("Photo non trouvée: {}", read.error()));
    row = std::move(*read);
    proxy = cat->config().resolve(row.proxy_path);
    original = resolved(cat->config(), row.raw_path);
    thumb = resolved(cat->config(), row.thumb_path);
  }
  if (!original || !file_present(*original)) return std::string("skipped_no_raw");
  if (!file_present(proxy)) return std::string("skipped_no_proxy");
  auto config = host.proxy_settings();
  // Unreadable settings do not stop the migration, unlike the repair above; only the quality is
  // taken from them.
  const std::uint8_t quality = config ? config->proxy_quality : 92;

  // Acquired after the cheap skips, so those never wait for it, and held until the function
  // returns. The clock starts afterwards, so the logged time leaves out the wait.
  auto permit = heavy_regen_gate().acquire();
  const auto started = std::chrono::steady_clock::now();
  auto rerender = [&]() -> Result<std::string> {
      // Tested again because the files may have changed since the listing or while waiting for the
      // permit. A second call on a converted photo can thus end without a rewrite.
      if (image_io::jpeg_has_icc(proxy) || !image_io::has_non_srgb_profile(*original)) return std::string("noop");
      OSTREL_TRY(auto present, image_io::image_dimensions(proxy));
      // The long edge comes from the present proxy, not the settings, to aim for the same size: a
      // 2048x1365 proxy is rendered with an edge of 2048.
      OSTREL_TRY(auto jpeg, image_io::render_proxy(*original, std::max(present.first, present.second), quality,
                                                   row.orientation));
      // This function does not update the row's width and height, so a proxy of another size would
      // no longer match them. A 2048x1366 render against a 2048x1365 proxy is dropped.
      if (jpeg.width != present.first || jpeg.height != present.second) {
        log::warn(kLog, "[Couleurs] {} : taille régénérée {}x{} ≠ proxy {}x{} → proxy laissé tel quel",
                  proxy.filename().string(), jpeg.width, jpeg.height, present.first, present.second);
        return std::string("skipped_dims");
      }
      // A whole new file, renamed over the old one: a crash never leaves
      // a truncated proxy.
      OSTREL_CHECK(write_file_atomic(proxy, jpeg.bytes));
      // Must follow the proxy write, since the thumbnail is made from the new proxy. It keeps its
      // previous long edge, or 512 when that cannot be read, and a failure is only logged because
      // the proxy itself is already converted.
      if (thumb && file_present(*thumb)) {
        auto size = image_io::image_dimensions(*thumb);
        const std::uint32_t edge = size ? std::max(size->first, size->second) : 512;
        if (auto t = image_io::write_thumbnail(proxy, *thumb, edge, 70); !t)
          log::warn(kLog, "[Couleurs] vignette non régénérée : {}", t.error());
      }
      return std::string("converted");
  };
  Result<std::string> outcome = fail("");
  OSTREL_CHECK(host.blocking([&] { outcome = rerender(); }));
  if (!outcome) return outcome;
  if (*outcome == "converted") {
    const std::int64_t generation = row.generation + 1;
    {
      // The inner scope releases the catalog lock before the host is called, and the event goes
      // out only once the new generation is stored.
      OSTREL_TRY(auto cat, lock_open_catalog(state));
      if (auto w = cat.db().execute("UPDATE photos SET proxy_generation = ? WHERE id = ?", generation, photo_id); !w)
        return fail(fmt::format("Erreur mise à jour génération: {}", w.error()));
    }
    send_proxy_regenerated(host, photo_id, generation, "color");
    host.thumbnail(photo_id, true);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    log::info(kLog, "[Couleurs] proxy de {} reconverti en sRGB en {:.1f}ms", photo_id, elapsed.count());
  }
  return outcome;
}

Result<std::vector<std::string>> catalog_list_oversize_proxies(CatalogState& state, const HistoryHost& host,
                                                               const std::optional<std::string>& session_id,
                                                               std::optional<std::uint32_t> limit) {
  auto config = host.proxy_settings();
  // Unreadable settings or a zero maximum mean there is no limit to compare with, so the list is
  // empty rather than an error.
  if (!config || config->proxy_max_size == 0) return std::vector<std::string>{};
  // Leaves a 2% margin so that proxies barely over the limit are not listed. For a maximum of
  // 2048, 2088.96 is floored to 2088: a long edge of 2088 is left alone and 2089 is listed.
  const auto threshold = static_cast<std::int64_t>(std::floor(config->proxy_max_size * 1.02));
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  std::vector<std::string> ids;
  // The session only affects the order here: its photos come first, and the others still follow. A
  // NULL width or height makes MAX yield NULL, so photos of unknown size are left out, while a
  // NULL geometry_model counts as parametric.
  OSTREL_TRY(auto stmt, cat.db().prepare(
                            "SELECT id FROM photos WHERE deleted_at IS NULL AND COALESCE(proxy_path, '') <> '' AND "
                            "COALESCE(raw_path, '') <> '' AND COALESCE(geometry_model, 'parametric') = 'parametric' "
                            "AND MAX(width, height) > ?1 "
                            "ORDER BY (session_id = ?2) DESC, updated_at DESC LIMIT ?3"));
  // At most 500 ids are returned when the caller gives no limit; an explicit 0 returns none.
  OSTREL_CHECK(stmt.bind_all(threshold, session_id.value_or(std::string()), limit.value_or(500)));
  for (;;) {
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    if (auto id = stmt.row().get<std::string>(0)) ids.push_back(*id);
  }
  log::info(kLog, "[Pipeline] kind=optimize-scan cible={} candidats={}", config->proxy_max_size, ids.size());
  return ids;
}

}  // namespace ostrel::history
