// Quarter turns of a photo's proxy and removal of the newest geometry entry.
#include <cmath>
#include <filesystem>

#include "catalog/transaction.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "history/crop.h"
#include "history/geometry.h"
#include "history/history_support.h"
#include "history/image_io.h"
#include "settings/capture_settings.h"

namespace ostrel::history {

namespace fs = std::filesystem;
using catalog::Database;
using namespace detail;

// Turns a photo's proxy by quarter or half turns and removes the newest geometry entry from its
// history. A rotation works in one transaction: the active crop is taken out of the history, the
// JPEG is turned and replaced, the row gets its new orientation and size, and the crop is put back
// converted to the turned frame. The turn itself is added as an edit only after that commit,
// through photo_add_edit. Both public methods renumber entries in place, so they journal a
// snapshot of the resulting history instead of single events. In both, the cursor has to follow
// the renumbering.
std::int32_t compute_rotated_orientation(std::int32_t code, std::string_view direction) {
  const int degrees = direction == "180" ? 180 : direction == "right" ? 90 : 270;
  const std::uint32_t current = code >= 1 && code <= 8 ? static_cast<std::uint32_t>(code) : 1;
  return static_cast<std::int32_t>(settings::turn_exif_orientation(current, degrees));
}

namespace {

// The proxy's state before the turn. The crop conversion and the comparison with the original's
// size both need these old values after the row has been updated.
struct RotateRow {
  std::int32_t orientation = 1;
  std::string proxy_path;
  std::int32_t width = 0, height = 0;
};

Result<RotateRow> read_rotate_row(Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT orientation, proxy_path, width, height FROM photos WHERE id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  RotateRow r;
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(0));
  OSTREL_TRY(r.proxy_path, row.get<std::string>(1));
  OSTREL_TRY(r.width, row.get<std::int32_t>(2));
  OSTREL_TRY(r.height, row.get<std::int32_t>(3));
  return r;
}

// A crop entry carried into the turned frame.
struct CarriedCrop {
  // Either 'crop' or 'straighten', kept so that the entry goes back under its own type.
  std::string edit_type;
  double x = 0, y = 0, width = 0, height = 0, angle = 0;
  bool pad_outside = false;
};

// Gives nothing for text that is not a usable rectangle; the crop is then removed by the rotation
// and not put back.
std::optional<CarriedCrop> parse_carried(const std::string& type, const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  Json value = std::move(parsed->value);
  // The value may be JSON text stored inside a JSON string. One such layer is unwrapped.
  if (value.is_string()) {
    auto inner = parse_json(value.get<std::string>());
    if (!inner) return std::nullopt;
    value = std::move(inner->value);
  }
  if (!value.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto x = number("x"), y = number("y"), w = number("width"), h = number("height");
  // Written as a negated comparison so that NaN is refused as well as zero and negative sizes.
  if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  // An entry without an angle is a plain crop and gets 0.
  CarriedCrop c{type, *x, *y, *w, *h, number("rotationAngle").value_or(0.0), false};
  if (auto it = value.find("padOutside"); it != value.end() && it->is_boolean()) c.pad_outside = it->get<bool>();
  return c;
}

// The rectangle in the frame turned by `direction`; (W, H) is the frame
// before the turn, straightened by the entry's angle.
CarriedCrop turn_crop(const CarriedCrop& c, double frame_w, double frame_h, std::string_view direction) {
  // The angle is stored in degrees, while the sine and cosine take radians.
  const double t = c.angle * 0.017453292519943295;
  const double s = std::abs(std::sin(t)), co = std::abs(std::cos(t));
  // The box that encloses the frame once it is straightened by the angle; crop coordinates count
  // from its corner. At angle 0 it is the frame itself. The absolute values make it the same for
  // tilts to either side.
  const double bw = frame_w * co + frame_h * s, bh = frame_w * s + frame_h * co;
  CarriedCrop out = c;
  // Take a frame of 2048x1365 at angle 0 and a crop at 100,200 of 800x600. Turned right it lies at
  // 1365-200-600 = 565,100 and measures 600x800.
  if (direction == "right") {
    out.x = bh - c.y - c.height;
    out.y = c.x;
    out.width = c.height;
    out.height = c.width;
  } else if (direction == "left") {
    // The same crop turned left lies at 200,1148, from 2048-100-800, and also measures 600x800.
    out.x = c.y;
    out.y = bw - c.x - c.width;
    out.width = c.height;
    out.height = c.width;
  } else {  // "180"
    // A half turn measures from the opposite corner and keeps the size: the same crop moves to
    // 1148,565.
    out.x = bw - c.x - c.width;
    out.y = bh - c.y - c.height;
  }
  // Straightened boxes have fractional edges, so the rectangle is brought back to whole pixels.
  out.x = std::round(out.x);
  out.y = std::round(out.y);
  out.width = std::round(out.width);
  out.height = std::round(out.height);
  return out;
}

// The width and height are those of the frame after the turn. They are stored as the source size
// so that the entry can later be converted from the frame it refers to. The padding flag is
// written only when set.
std::string carried_value(const CarriedCrop& c, std::int32_t width, std::int32_t height) {
  Json v = Json::object();
  v["x"] = c.x;
  v["y"] = c.y;
  v["width"] = c.width;
  v["height"] = c.height;
  v["rotationAngle"] = c.angle;
  v["sourceWidth"] = width;
  v["sourceHeight"] = height;
  if (c.pad_outside) v["padOutside"] = true;
  return to_json_text(v);
}

// Removes every crop entry and the cumulative crop, renumbers what is left
// and puts the cursor on its last entry; answers the crop entry in force
// before, when it can be carried.
Result<std::optional<CarriedCrop>> take_crop_out(Database& db, std::string_view photo_id) {
  log::info(kLog, "[photo_rotate_orientation] Crop actif détecté, suppression avant rotation...");
  // Read before the cursor is overwritten below; it selects the crop in force, not one that was
  // undone.
  const std::int64_t cursor = read_cursor(db, photo_id);
  std::optional<CarriedCrop> carried;
  (void)db.query_each(
      "SELECT parameter_value, edit_type FROM photo_adjustments_history WHERE photo_id = ? AND sequence <= ? AND "
      "edit_type IN ('crop', 'straighten') ORDER BY sequence DESC LIMIT 1",
      [&](const catalog::Row& row) -> Status {
        auto value = row.get<std::string>(0);
        auto type = row.get<std::string>(1);
        // An entry that cannot be read leaves nothing to carry, and so does a failed query. The
        // removal goes on in both cases.
        if (value && type) carried = parse_carried(*type, *value);
        return {};
      },
      photo_id, cursor);
  // Entries beyond the cursor go too: they refer to the frame before the turn.
  auto deleted = db.execute(
      "DELETE FROM photo_adjustments_history WHERE photo_id = ? AND edit_type IN ('crop', 'straighten')", photo_id);
  if (!deleted) return fail(fmt::format("Erreur suppression crop/straighten edits: {}", deleted.error()));
  log::info(kLog, "[photo_rotate_orientation] {} edit(s) crop/straighten supprimé(s)", *deleted);
  if (auto w = db.execute("UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
                          "cumulative_crop_width = NULL, cumulative_crop_height = NULL, "
                          "cumulative_crop_rotation = NULL, baked_transforms = '{}' WHERE id = ?",
                          photo_id);
      !w)
    return fail(fmt::format("Erreur clear crop DB: {}", w.error()));
  OSTREL_TRY(auto kept, renumber_history(db, photo_id));
  // Numbering starts at 0, so three kept entries put the cursor on 2 and an empty history puts it
  // on -1.
  if (auto w = db.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", kept - 1, photo_id); !w)
    return fail(fmt::format("Erreur update current_sequence: {}", w.error()));
  log::info(kLog, "[photo_rotate_orientation] Crop supprimé, {} edits restants, current_sequence={}", kept, kept - 1);
  return carried;
}

// A new edit ends the possibility of redo. With the cursor at 2 and a last sequence of 5, entries
// 3 to 5 are deleted, so the turn added later follows directly on what is in force.
Status drop_redo_tail(Database& db, std::string_view photo_id) {
  const std::int64_t cursor = read_cursor(db, photo_id);
  if (cursor >= read_last_sequence(db, photo_id)) return {};
  if (auto w = db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence > ?", photo_id,
                          cursor);
      !w)
    return fail(fmt::format("Erreur suppression edits futurs: {}", w.error()));
  log::info(kLog, "[photo_rotate_orientation] Edits futurs supprimés (seq > {})", cursor);
  return {};
}

// Reads, turns and rewrites the proxy JPEG (orientation 1 in its EXIF);
// answers the turned size.
Result<std::pair<std::uint32_t, std::uint32_t>> turn_proxy(const fs::path& proxy, std::string_view direction) {
  auto bytes = read_file(proxy);
  if (!bytes) return fail(fmt::format("Impossible de lire le proxy: {}", bytes.error()));
  auto decoded = image_io::decode_jpeg_file_rgb(proxy);
  if (!decoded) return fail(fmt::format("Erreur décodage proxy JPEG: {}", decoded.error()));
  // An empty picture is refused here, before the turn and the encoder see it.
  if (decoded->width == 0 || decoded->height == 0) return fail("Impossible de lire les dimensions du proxy");
  const int degrees = direction == "180" ? 180 : direction == "right" ? 90 : 270;
  image_io::RgbImage turned = image_io::rotate(*decoded, degrees);
  // The product is formed in size_t, as three bytes per pixel of a large picture can exceed 32
  // bits. A buffer that is too short must not reach the encoder, which takes width and height from
  // the same struct.
  if (turned.pixels.size() < static_cast<std::size_t>(turned.width) * turned.height * 3)
    return fail("Impossible de créer l'image buffer après rotation");
  auto jpeg = image_io::encode_jpeg_rgb(turned, 90);
  if (!jpeg) return fail(fmt::format("Erreur encodage JPEG: {}", jpeg.error()));
  // The turned proxy keeps the colour state of the old one: a proxy that
  // carried no profile stays recognisable for the colour migration.
  if (!image_io::jpeg_has_icc(proxy)) {
    auto plain = image_io::drop_icc_profile(*jpeg);
    if (!plain) return fail(fmt::format("Erreur encodage JPEG: {}", plain.error()));
    jpeg = std::move(plain);
  }
  // The pixels themselves are turned now. Any other orientation in the EXIF would make viewers
  // turn the picture a second time.
  auto tagged = image_io::inject_exif_orientation(*jpeg, 1);
  if (!tagged) return fail(fmt::format("Erreur injection EXIF: {}", tagged.error()));
  // The last step, so a failure in decoding, turning or encoding leaves the old proxy in place.
  // The profile check above also depends on this order, as it reads the old file.
  if (auto w = write_file_atomic(proxy, *tagged); !w) return fail(fmt::format("Erreur écriture proxy: {}", w.error()));
  log::info(kLog, "[photo_rotate_orientation] Proxy tourné: {}x{} → {}x{}", decoded->width, decoded->height,
            turned.width, turned.height);
  return std::pair{turned.width, turned.height};
}

}  // namespace

Result<RotateOrientationResult> photo_rotate_orientation(CatalogState& state, const HistoryHost& host,
                                                         std::string_view photo_id, std::string_view direction,
                                                         bool skip_history) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  // Only the three turns the editor offers; a misspelt direction used to
  // turn the picture left while its crop stayed where it was.
  if (direction != "left" && direction != "right" && direction != "180")
    return fail(fmt::format("Direction de rotation invalide: {}", direction));
  Database& db = cat.db();
  auto row = read_rotate_row(db, photo_id);
  if (!row) return fail(fmt::format("Photo non trouvée: {}", row.error()));
  const fs::path proxy = cat->config().resolve(row->proxy_path);
  RotateOrientationResult result;
  result.new_orientation = compute_rotated_orientation(row->orientation, direction);
  // Quarter turns swap the sides: a proxy of 2048x1365 becomes 1365x2048, while a half turn keeps
  // them.
  const bool quarter = direction != "180";
  result.width = quarter ? row->height : row->width;
  result.height = quarter ? row->width : row->height;

  // Every change lands together once the proxy is written: a failure
  // leaves the history, the crop and the row as they were.
  Status done = catalog::run_transaction(db, [&]() -> Status {
    std::optional<CarriedCrop> carried;
    // With skip_history neither the history nor the crop columns are touched; only the proxy and
    // its row change.
    if (!skip_history) {
      // The cumulative width is the sign of an active crop. A query that fails counts as no crop.
      auto active = db.query_value<bool>("SELECT cumulative_crop_width IS NOT NULL FROM photos WHERE id = ?", photo_id);
      if (active && *active) {
        OSTREL_TRY(carried, take_crop_out(db, photo_id));
        result.crop_cleared = true;
      }
      OSTREL_CHECK(drop_redo_tail(db, photo_id));
    }
    log::info(kLog, "[photo_rotate_orientation] photo={}, direction={}, orientation: {} → {}", photo_id, direction,
              row->orientation, result.new_orientation);
    OSTREL_CHECK(turn_proxy(proxy, direction));

    // The original's sides are replaced only where they equal the proxy's old ones. With 3000x2000
    // for both, the original becomes 2000x3000; an original of 6000x4000 with a proxy of 2048x1365
    // stays, and its new orientation code describes the turn. The comparisons see the values from
    // before the update.
    if (auto w = db.execute("UPDATE photos SET orientation = ?, width = ?, height = ?, "
                            "original_width = CASE WHEN original_width = ? THEN ? ELSE original_width END, "
                            "original_height = CASE WHEN original_height = ? THEN ? ELSE original_height END "
                            "WHERE id = ?",
                            result.new_orientation, result.width, result.height, row->width, result.width,
                            row->height, result.height, photo_id);
        !w)
      return fail(fmt::format("Erreur mise à jour DB: {}", w.error()));
    // Marks the rewritten file as a new generation; a NULL counts as 0 and becomes 1.
    if (auto w = db.execute("UPDATE photos SET proxy_generation = COALESCE(proxy_generation, 0) + 1 WHERE id = ?",
                            photo_id);
        !w)
      return fail(fmt::format("Erreur incrémentation proxy_generation: {}", w.error()));
    log::info(kLog, "[photo_rotate_orientation] DB mise à jour: orientation={}, dimensions={}x{}, proxy_generation++",
              result.new_orientation, result.width, result.height);

    if (carried) {
      // Takes the frame from before the turn, not the size just stored.
      const CarriedCrop turned = turn_crop(*carried, row->width, row->height, direction);
      // Read after the removal and renumbering, so the entry lands directly behind those that were
      // kept.
      const std::int64_t sequence = read_next_sequence(db, photo_id);
      // No event is recorded for this row, hence the fixed event id; the snapshot further down
      // journals it.
      if (auto w = db.execute("INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
                              "parameter_value, sequence, edit_type, edit_category, event_id) "
                              "VALUES (?, datetime('now'), NULL, ?, ?, ?, 'destructive', 'local-repair')",
                              photo_id, carried_value(turned, result.width, result.height), sequence,
                              turned.edit_type);
          !w)
        return fail(fmt::format("Erreur ré-insertion crop/straighten: {}", w.error()));
      // The cumulative crop holds pixels of the original, as the crop
      // command stores it: the turned rectangle is scaled from its frame.
      OSTREL_TRY(auto cumulative, cumulative_crop_at_sequence(db, photo_id, sequence));
      // If the conversion gives nothing, the turned rectangle is stored as it is. The angle comes
      // from the entry in both cases, because a quarter turn does not change it.
      const CropData c = cumulative.value_or(CropData{turned.x, turned.y, turned.width, turned.height, turned.angle});
      if (auto w = db.execute("UPDATE photos SET cumulative_crop_x = ?, cumulative_crop_y = ?, "
                              "cumulative_crop_width = ?, cumulative_crop_height = ?, cumulative_crop_rotation = ?, "
                              "current_sequence = ? WHERE id = ?",
                              c.x, c.y, c.width, c.height, turned.angle, sequence, photo_id);
          !w)
        return fail(fmt::format("Erreur update cumulative_crop après straighten: {}", w.error()));
      log::info(kLog, "[photo_rotate_orientation] {} θ={:.2f}° ré-inséré (seq={}, crop={}x{}+{},{})",
                turned.edit_type, turned.angle, sequence, turned.width, turned.height, turned.x, turned.y);
    }
    // The crop removal rewrote the history in place: journal what stands.
    if (result.crop_cleared) OSTREL_CHECK(journal_snapshot(db, photo_id, "Erreur snapshot historique"));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  // photo_add_edit takes the state and not this open catalog, so the catalog is let go before the
  // call.
  cat.release();

  if (!skip_history) {
    // Added after the commit, so the turn stands behind the crop that was put back. Without
    // history there is no edit, and the thumbnail is asked for directly.
    OSTREL_CHECK(photo_add_edit(state, host, photo_id, "orientation90", std::nullopt,
                                to_json_text(Json{{"direction", direction}})));
    log::info(kLog, "[photo_rotate_orientation] Edit orientation90 ajouté à l'historique (direction={})", direction);
  } else {
    host.thumbnail(photo_id);
  }
  return result;
}

Result<RemoveTransformResult> photo_remove_last_transform(CatalogState& state, const HistoryHost& host,
                                                          std::string_view photo_id) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  const std::int64_t cursor = read_cursor(db, photo_id);
  // Filled with copies, since the row is only at hand inside the callback. It stays empty when
  // there is no geometry entry up to the cursor, and also when the query fails.
  std::optional<std::pair<std::int64_t, std::string>> found;
  (void)db.query_each(
      "SELECT sequence, edit_type FROM photo_adjustments_history WHERE photo_id = ? AND sequence <= ? AND edit_type "
      "IN ('crop', 'straighten', 'rotation', 'flip', 'orientation', 'orientation90') ORDER BY sequence DESC LIMIT 1",
      [&](const catalog::Row& row) -> Status {
        auto sequence = row.get<std::int64_t>(0);
        auto type = row.get<std::string>(1);
        if (sequence && type) found.emplace(*sequence, *type);
        return {};
      },
      photo_id, cursor);
  // The cursor is returned unchanged and nothing is written.
  if (!found) {
    log::warn(kLog, "Aucune transformation trouvée à undoer pour photo {}", photo_id);
    return RemoveTransformResult{std::nullopt, cursor, false};
  }
  const auto& [removed, type] = *found;
  log::info(kLog, "[photo_remove_last_transform] Suppression {} à seq={}", type, removed);
  // The removed entry lies at or before the cursor, so the cursor moves down with the entries
  // behind it and keeps pointing at the same edit. With the cursor at 4 and entry 2 removed, old 3
  // and 4 become 2 and 3, and the cursor becomes 3. If the entry was the cursor's own, the one
  // before it takes over.
  const std::int64_t target = cursor - 1;
  std::int64_t remaining = 0;
  Status done = catalog::run_transaction(db, [&]() -> Status {
    if (auto w = db.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ? AND sequence = ?", photo_id,
                            removed);
        !w)
      return fail(fmt::format("Erreur suppression transformation: {}", w.error()));
    // Runs after the deletion, which has freed the number that the next entry takes. Entries
    // beyond the cursor move too, so redo still finds them without a gap.
    if (auto w = db.execute(
            "UPDATE photo_adjustments_history SET sequence = sequence - 1 WHERE photo_id = ? AND sequence > ?",
            photo_id, removed);
        !w)
      return fail(fmt::format("Erreur reindexing: {}", w.error()));
    if (auto w = db.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", target, photo_id); !w)
      return fail(fmt::format("Erreur mise à jour current_sequence: {}", w.error()));
    // The entry left the middle of the history: journal what stands.
    return journal_snapshot(db, photo_id, "Erreur snapshot historique");
  });
  if (!done) return std::unexpected(std::move(done).error());
  // Counts only crops still in force after the removal, not undone ones. It merely informs the
  // caller, so a failed count is taken as 0.
  remaining = db.query_value<std::int64_t>(
                    "SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = ? AND sequence <= ? AND "
                    "edit_type IN ('crop', 'straighten')",
                    photo_id, target)
                  .value_or(0);
  log::info(kLog,
            "Suppression transform {} (seq={}) pour photo {} + ré-indexing. current_seq: {} → {}, remaining_crops: {}",
            type, removed, photo_id, cursor, target, remaining);
  cat.release();
  host.thumbnail(photo_id);
  return RemoveTransformResult{type, target, remaining > 0};
}

}  // namespace ostrel::history
