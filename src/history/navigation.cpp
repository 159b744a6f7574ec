// History navigation with the crop kept in step, the full clearing that
// restores a full-frame proxy, and the reset.
#include <algorithm>
#include <filesystem>

#include "catalog/transaction.h"
#include "core/json.h"
#include "core/log.h"
#include "history/crop.h"
#include "history/edit_journal.h"
#include "history/history.h"
#include "history/history_support.h"
#include "history/image_io.h"
#include "history/proxy_events.h"

namespace ostrel::history {

namespace fs = std::filesystem;
using catalog::Database;
using edit_journal::OptText;
using namespace detail;

// Moves a photo's history cursor, clears its history or appends a reset, and keeps the crop
// columns and the proxy in step with the result. Sequence numbers order the entries and
// current_sequence is the cursor, with -1 meaning that no entry is in force. Navigation only
// touches the catalog, while clearing and reset may render the proxy again through
// rewrite_proxy_from_original, which the migration uses too. Around that rendering the catalog is
// let go and opened again, so paths and settings are copied out beforehand. Events and thumbnails
// follow the committed rows.
Result<NavigationResult> photo_navigate_history_with_regeneration(CatalogState& state, const HistoryHost& host,
                                                                  std::string_view photo_id,
                                                                  std::string_view direction, std::int64_t count) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  // Only the two directions the editor sends; a misspelt one used to move
  // the cursor forward.
  if (direction != "undo" && direction != "redo")
    return fail(fmt::format("Direction de navigation invalide: {}", direction));
  Database& db = cat.db();
  // Both bounds are applied after saturating arithmetic, so a huge count cannot wrap around. With
  // the cursor at 3 and a last sequence of 4, a count of 5 undoes to -1 and redoes to 4.
  const std::int64_t cursor = read_cursor(db, photo_id);
  std::int64_t target;
  if (direction == "undo") {
    target = std::max<std::int64_t>(saturating_sub(cursor, count), -1);
  } else {
    target = std::min(saturating_add(cursor, count), read_last_sequence(db, photo_id));
  }
  if (auto moved = db.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", target, photo_id); !moved)
    return fail(fmt::format("Erreur navigation: {}", moved.error()));
  // A move that was clamped to nothing leaves no event in the journal.
  if (target != cursor) {
    // The journal gets the distance really covered, not the count asked for: an undo of 5 from
    // cursor 3 ends at -1 and is recorded as 4. The event's name also follows the real movement.
    const std::int64_t distance = target < cursor ? cursor - target : target - cursor;
    OSTREL_CHECK(edit_journal::record_event(db, photo_id, target < cursor ? "undo" : "redo", std::nullopt,
                                            std::nullopt, OptText(std::to_string(distance))));
  }
  log::info(kLog, "Navigation {} pour photo {}: {} → {}", direction, photo_id, cursor, target);

  // The cumulative crop columns hold pixels of the original: the entry in
  // force is converted from the frame it was drawn on.
  OSTREL_TRY(auto crop, cumulative_crop_at_sequence(db, photo_id, target));
  // Undoing past the first crop leaves none in force. The columns are then set to NULL rather than
  // 0, because other code here takes a non-NULL width as the sign of an active crop.
  if (crop) {
    if (auto w = db.execute("UPDATE photos SET cumulative_crop_x = ?, cumulative_crop_y = ?, cumulative_crop_width = ?, "
                            "cumulative_crop_height = ? WHERE id = ?",
                            crop->x, crop->y, crop->width, crop->height, photo_id);
        !w)
      return fail(fmt::format("Erreur mise à jour cumulative_crop: {}", w.error()));
  } else {
    if (auto w = db.execute("UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
                            "cumulative_crop_width = NULL, cumulative_crop_height = NULL WHERE id = ?",
                            photo_id);
        !w)
      return fail(fmt::format("Erreur reset cumulative_crop: {}", w.error()));
  }
  // The catalog is let go before the host is called. Despite the method's name no proxy is
  // rewritten on this path; only the thumbnail is asked for.
  cat.release();
  host.thumbnail(photo_id);
  return NavigationResult{target, false};
}

namespace {

// What clearing needs from the row, copied out so that the catalog need not stay open.
struct ClearRow {
  std::optional<std::string> raw_path;
  std::string proxy_path;
  std::int32_t orientation = 1;
  std::int64_t generation = 1;
  // Its presence alone chooses between clearing the history and rebuilding the proxy as well; the
  // value is not used.
  std::optional<double> crop_width;
};

// The indexes follow the SELECT list. A NULL generation is read as 1, so the first rebuild of such
// a photo stores 2.
Result<ClearRow> read_clear_row(Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT raw_path, proxy_path, orientation, COALESCE(proxy_generation, 1), "
                                   "cumulative_crop_width FROM photos WHERE id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  ClearRow r;
  OSTREL_TRY(r.raw_path, row.get<std::optional<std::string>>(0));
  OSTREL_TRY(r.proxy_path, row.get<std::string>(1));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(2));
  OSTREL_TRY(r.generation, row.get<std::int64_t>(3));
  OSTREL_TRY(r.crop_width, row.get<std::optional<double>>(4));
  return r;
}

// Deletes the whole history and journals the empty history, so that sync
// rebuilds the same state on other workstations.
Status delete_history(Database& db, std::string_view photo_id) {
  // The deletion comes first because the snapshot journals what the table holds at that moment.
  // Both callers run this inside a transaction, so a failed snapshot also gives up the deletion.
  if (auto deleted = db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?", photo_id); !deleted)
    return fail(fmt::format("Erreur effacement historique: {}", deleted.error()));
  return journal_snapshot(db, photo_id, "Erreur snapshot historique");
}

}  // namespace

// Rewrites a photo's proxy from its original on the blocking pool and
// answers the written proxy's size.
Result<image_io::Size> rewrite_proxy_from_original(const HistoryHost& host, const fs::path& original,
                                                   const fs::path& proxy, const settings::ProxyConfig& config,
                                                   std::int32_t orientation) {
  // Starts as a failure because the real outcome is assigned inside the task. The task captures
  // locals by reference and its result is read right after, so host.blocking has to return only
  // when the task has finished.
  Result<image_io::Size> written = fail("");
  OSTREL_CHECK(host.blocking([&] {
    written = image_io::write_proxy(original, proxy, config.proxy_max_size, config.proxy_quality, orientation);
  }));
  if (!written) return fail(fmt::format("Erreur régénération proxy: {}", written.error()));
  // The size is read back from the finished file, so what callers store in the catalog is what the
  // proxy's header says. A proxy that cannot be read back is an error even though writing it
  // succeeded.
  auto size = image_io::image_dimensions(proxy);
  if (!size) return fail(fmt::format("Erreur lecture proxy régénéré: {}", size.error()));
  return *size;
}

Status photo_clear_adjustments_history(CatalogState& state, const HistoryHost& host, std::string_view photo_id) {
  log::info(kLog, "[photo_clear_adjustments_history] Début reset pour photo: {}", photo_id);
  std::optional<fs::path> original;
  fs::path proxy;
  // Filled in the short block below and used long after the catalog is closed again.
  ClearRow row;
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    auto read = read_clear_row(cat.db(), photo_id);
    if (!read) return fail(fmt::format("Erreur récupération métadonnées: {}", read.error()));
    row = std::move(*read);
    // Left empty for a photo without an original. That is an error only if the proxy has to be
    // rebuilt.
    if (row.raw_path && !row.raw_path->empty()) original = cat->config().resolve(*row.raw_path);
    proxy = cat->config().resolve(row.proxy_path);
  }

  // Without a cumulative crop the proxy file stays as it is: size and generation are untouched and
  // no original is needed.
  if (!row.crop_width) {
    log::info(kLog, "[photo_clear_adjustments_history] Pas de crop détecté, effacement historique uniquement");
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    Database& db = cat.db();
    // History and cursor change together, so the cursor cannot point into a history that is gone.
    Status done = catalog::run_transaction(db, [&]() -> Status {
      OSTREL_CHECK(delete_history(db, photo_id));
      if (auto w = db.execute("UPDATE photos SET last_edited_at = NULL, current_sequence = -1, "
                              "baked_fine_rotation = 0.0 WHERE id = ?",
                              photo_id);
          !w)
        return fail(fmt::format("Erreur mise à jour photo: {}", w.error()));
      return {};
    });
    if (!done) return done;
    log::info(kLog, "[photo_clear_adjustments_history] Historique effacé (sans régénération)");
    cat.release();
    host.thumbnail(photo_id);
    return {};
  }

  // Checked before anything is deleted: a cropped photo without an original keeps its history and
  // its crop.
  if (!original) return fail("RAW path manquant pour cette photo");
  const std::int64_t generation = row.generation + 1;
  log::info(kLog, "[photo_clear_adjustments_history] Crop détecté, régénération proxy original depuis RAW: {}",
            original->string());
  auto config = host.proxy_settings();
  if (!config) return fail(fmt::format("Erreur chargement config proxy: {}", config.error()));
  log::info(kLog, "[photo_clear_adjustments_history] Config proxy: max_size={}, quality={}", config->proxy_max_size,
            config->proxy_quality);
  // Rendering comes before the deletion. If it fails, the method returns here and the catalog
  // still describes the edited photo.
  OSTREL_TRY(auto size, rewrite_proxy_from_original(host, *original, proxy, *config, row.orientation));
  log::info(kLog, "[photo_clear_adjustments_history] Proxy régénéré: {}x{} (gen={})", size.first, size.second,
            generation);
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    Database& db = cat.db();
    // The empty history, the cleared crop and the new size and generation are stored as one
    // change, so no reader finds the old crop beside the size of the new proxy.
    Status done = catalog::run_transaction(db, [&]() -> Status {
      OSTREL_CHECK(delete_history(db, photo_id));
      if (auto w = db.execute("UPDATE photos SET last_edited_at = NULL, current_sequence = -1, "
                              "cumulative_crop_x = NULL, cumulative_crop_y = NULL, cumulative_crop_width = NULL, "
                              "cumulative_crop_height = NULL, baked_fine_rotation = 0.0, baked_transforms = '{}', "
                              "proxy_generation = ?, width = ?, height = ? WHERE id = ?",
                              generation, size.first, size.second, photo_id);
          !w)
        return fail(fmt::format("Erreur mise à jour photo: {}", w.error()));
      return {};
    });
    if (!done) return done;
  }
  // The block above has closed the catalog and the row is committed, so a listener may read it at
  // once.
  send_proxy_regenerated(host, photo_id, generation, "history_cleared");
  host.thumbnail(photo_id);
  log::info(kLog, "[photo_clear_adjustments_history] Reset complet terminé pour photo: {}", photo_id);
  return {};
}

namespace {

// Spells out the neutral state: sixteen adjustments at 0, no crop, no flip and no rotation. Naming
// each key makes the entry complete in itself, without reference to earlier ones. A new adjustment
// has to be added to this list to be covered by a reset.
std::string reset_value() {
  Json adjustments = Json::object();
  for (const char* key : {"blacks", "brightness", "clarity", "contrast", "exposure", "grain", "highlights",
                          "noiseReduction", "saturation", "shadows", "sharpness", "temperature", "tint", "vibrance",
                          "vignette", "whites"})
    adjustments[key] = 0;
  Json transforms{{"crop", nullptr}, {"flipH", false}, {"flipV", false}, {"rotation", 0}};
  return to_json_text(Json{{"adjustments", adjustments}, {"transforms", transforms}});
}

// The size and the geometry model decide whether the proxy can stay; the paths, orientation and
// generation are needed when it cannot.
struct ResetRow {
  std::optional<std::string> raw_path;
  std::string proxy_path;
  std::int32_t orientation = 1;
  std::int32_t generation = 1;
  std::uint32_t width = 0, height = 0;
  std::string geometry_model;
};

// A NULL geometry model is read as parametric, so such a photo is judged by its size alone.
Result<ResetRow> read_reset_row(Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT raw_path, proxy_path, orientation, COALESCE(proxy_generation, 1), width, "
                                   "height, COALESCE(geometry_model, 'parametric') FROM photos WHERE id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  ResetRow r;
  OSTREL_TRY(r.raw_path, row.get<std::optional<std::string>>(0));
  OSTREL_TRY(r.proxy_path, row.get<std::string>(1));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(2));
  OSTREL_TRY(r.generation, row.get<std::int32_t>(3));
  OSTREL_TRY(r.width, row.get<std::uint32_t>(4));
  OSTREL_TRY(r.height, row.get<std::uint32_t>(5));
  OSTREL_TRY(r.geometry_model, row.get<std::string>(6));
  return r;
}

}  // namespace

Result<ResetAdjustmentsResult> photo_reset_adjustments(CatalogState& state, const HistoryHost& host,
                                                       std::string_view photo_id) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  // The reset is appended after the last entry, not after the cursor. With the cursor at 3 and a
  // last sequence of 7 it becomes 8 and the cursor jumps there; nothing is deleted, so the reset
  // can itself be undone.
  const std::int64_t sequence = saturating_add(read_last_sequence(db, photo_id), 1);
  const std::string value = reset_value();
  Status done = catalog::run_transaction(db, [&]() -> Status {
    // Journaled first because the history row below stores the event's id. Both hold the same
    // value text.
    OSTREL_TRY(auto event_id, edit_journal::record_event(db, photo_id, "edit", OptText("reset"), OptText("reset_all"),
                                                         OptText(value)));
    if (auto w = db.execute("INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
                            "parameter_value, sequence, edit_type, edit_category, event_id) "
                            "VALUES (?, datetime('now'), 'reset_all', ?, ?, 'reset', 'destructive', ?)",
                            photo_id, value, sequence, event_id);
        !w)
      return fail(fmt::format("Erreur insertion reset_all: {}", w.error()));
    if (auto w = db.execute("UPDATE photos SET current_sequence = ?, last_edited_at = datetime('now') WHERE id = ?",
                            sequence, photo_id);
        !w)
      return fail(fmt::format("Erreur mise à jour current_sequence: {}", w.error()));
    // The reset state has no crop, so the columns that summarise the geometry are emptied in the
    // same transaction as the new entry.
    if (auto w = db.execute("UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
                            "cumulative_crop_width = NULL, cumulative_crop_height = NULL, "
                            "cumulative_crop_rotation = 0.0, baked_fine_rotation = 0.0, baked_transforms = '{}' "
                            "WHERE id = ?",
                            photo_id);
        !w)
      return fail(fmt::format("Erreur purge transforms (reset): {}", w.error()));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  log::info(kLog, "[photo_reset_adjustments] Ajouté entrée reset_all pour photo {}: new_sequence={}", photo_id,
            sequence);

  // The reset is already committed. If this read fails, the proxy is left alone and the method
  // still goes on to report success.
  auto row = read_reset_row(db, photo_id);
  std::optional<fs::path> original;
  fs::path proxy;
  if (row) {
    if (!row->raw_path || row->raw_path->empty()) {
      log::warn(kLog, "[photo_reset_adjustments] Pas de raw_path — proxy non régénéré pour {}", photo_id);
    } else {
      original = cat->config().resolve(*row->raw_path);
      proxy = cat->config().resolve(row->proxy_path);
    }
  }
  cat.release();

  // Set only when the row was read and names an original, which is what makes the uses of row
  // below valid.
  if (original) {
    auto config = host.proxy_settings();
    if (!config) return fail(fmt::format("Erreur chargement config proxy: {}", config.error()));
    const bool baked = row->geometry_model != "parametric";
    // A parametric proxy has no edits in its pixels, so it is rebuilt only when larger than the
    // configured limit. With a limit of 2048, a proxy of 2048x1365 stays and one of 4096x2731 is
    // reduced. Any other model is rebuilt whatever its size.
    if (!baked && std::max(row->width, row->height) <= config->proxy_max_size) {
      log::info(kLog, "[photo_reset_adjustments] Proxy {}x{} <= cible {}px → reset paramétrique sans régén (instantané)",
                row->width, row->height, config->proxy_max_size);
    } else {
      // Widened before the addition, so the largest 32-bit generation does not overflow.
      const std::int64_t generation = static_cast<std::int64_t>(row->generation) + 1;
      log::info(kLog, "[photo_reset_adjustments] Régén proxy au reset (baké={}, {}x{}, cible {}px)", baked, row->width,
                row->height, config->proxy_max_size);
      send_proxy_regenerating(host, photo_id);
      OSTREL_TRY(auto size, rewrite_proxy_from_original(host, *original, proxy, *config, row->orientation));
      {
        OSTREL_TRY(auto again, lock_open_catalog(state));
        // The rebuilt proxy is a full frame again, so the model is set to parametric along with
        // the size. Without that, the next reset would render it once more.
        if (auto w = again.db().execute("UPDATE photos SET proxy_generation = ?, width = ?, height = ?, "
                                        "geometry_model = 'parametric' WHERE id = ?",
                                        generation, size.first, size.second, photo_id);
            !w)
          return fail(fmt::format("Erreur mise à jour photo: {}", w.error()));
      }
      send_proxy_regenerated(host, photo_id, generation, "reset");
      log::info(kLog, "[photo_reset_adjustments] Proxy régénéré (downsize): {}x{} (gen={})", size.first, size.second,
                generation);
    }
  }
  // Sent whether or not the proxy was rebuilt, and after any rebuild, so listeners that reload on
  // it get the final file.
  host.send("photo-history-changed",
            OrderedJson(Json{{"photoId", photo_id}, {"action", "reset_all"}, {"newSequence", sequence}}));
  host.thumbnail(photo_id, true);
  return ResetAdjustmentsResult{0, sequence};
}

}  // namespace ostrel::history
