// Crop and straighten: the crop maths, the cumulative crop and the two crop
// commands.
#include "history/crop.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "catalog/transaction.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "history/edit_journal.h"
#include "history/history_support.h"
#include "history/image_io.h"

// Entries of older releases name the angle "rotation_angle".
template <>
struct ostrel::RecordSpec<ostrel::history::CropData> {
  using C = ostrel::history::CropData;
  static constexpr std::string_view name = "CropData";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("x", &C::x), ostrel::field("y", &C::y), ostrel::field("width", &C::width),
      ostrel::field("height", &C::height),
      ostrel::field("rotationAngle", &C::rotation_angle).or_default().alias("rotation_angle"));
};

namespace ostrel::history {

namespace fs = std::filesystem;
using catalog::Database;
using namespace detail;

// The key names come from the field table above, and crop_entry_value writes the same ones.
// Renaming a key on one side alone would leave stored history entries that no longer read back.
Result<CropData> read_crop_data(const Json& value) { return read_json<CropData>(value); }

// Size of the upright box that encloses a width x height picture turned by angle degrees. Each
// side adds the projections of both edges and is rounded up, so no partial pixel is lost. For
// 400x300 at 30 degrees: 346.41 + 150 gives 497 wide, and 200 + 259.81 gives 460 high.
std::pair<std::uint32_t, std::uint32_t> rot_bbox(std::uint32_t width, std::uint32_t height, double angle) {
  // Degrees to radians; the factor is pi / 180.
  const double t = angle * 0.017453292519943295;
  // Absolute values make the sign and the quadrant of the angle irrelevant: the box is the same
  // for 30 and -30 degrees.
  const double c = std::abs(std::cos(t));
  const double s = std::abs(std::sin(t));
  auto clamp_u32 = [](double v) {
    v = std::ceil(v);
    // Written as a negation so that NaN lands here too, together with zero and negative values.
    // Casting NaN to an integer would be undefined.
    if (!(v > 0)) return std::uint32_t{0};
    // Saturates before the cast, since converting a double beyond the 32-bit range is undefined as
    // well.
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
  };
  return {clamp_u32(width * c + height * s), clamp_u32(width * s + height * c)};
}

namespace {

// Shared first step of both frame checks. The limit is one pixel, not zero, so a 0.5 pixel wide
// rectangle counts as empty.
Status check_not_empty(const CropData& r) {
  if (r.width < 1 || r.height < 1) return fail(fmt::format("CROP_OUT_OF_FRAME: rect vide ({}x{})", r.width, r.height));
  return {};
}

}  // namespace

// Strict check, used when the crop may not reach outside the picture. Each edge has one pixel of
// slack for rounding: on a frame 100 wide, x = -1 with width 102 ends at 101 and passes, while
// width 103 ends at 102 and is refused.
Status check_crop_in_frame(const CropData& r, std::uint32_t frame_width, std::uint32_t frame_height) {
  OSTREL_CHECK(check_not_empty(r));
  const double w = frame_width, h = frame_height;
  if (r.x < -1 || r.y < -1 || r.x + r.width > w + 1 || r.y + r.height > h + 1)
    return fail(fmt::format("CROP_OUT_OF_FRAME: rect ({}, {}, {}x{}) hors du cadre {}x{}", r.x, r.y, r.width,
                            r.height, frame_width, frame_height));
  return {};
}

// Looser check for crops that may be padded outside the picture. The rectangle may stick out on
// any side as long as it shares at least one pixel per axis with the frame and is not too large.
Status check_crop_overlaps_frame(const CropData& r, std::uint32_t frame_width, std::uint32_t frame_height) {
  OSTREL_CHECK(check_not_empty(r));
  const double w = frame_width, h = frame_height;
  // Right edge of the intersection minus its left edge. With a frame 100 wide, x = -50 and width
  // 100 give 50 - 0 = 50. A rectangle entirely beside the frame gives a negative number, which the
  // test below also refuses.
  const double overlap_w = std::min(r.x + r.width, w) - std::max(r.x, 0.0);
  const double overlap_h = std::min(r.y + r.height, h) - std::max(r.y, 0.0);
  if (overlap_w < 1 || overlap_h < 1)
    return fail(fmt::format("CROP_OUT_OF_FRAME: rect ({}, {}, {}x{}) sans zone commune avec le cadre {}x{}", r.x,
                            r.y, r.width, r.height, frame_width, frame_height));
  // Bounds the size of a padded picture, each axis on its own: on a frame 100 wide, 300 passes and
  // 301 does not. The 3 appears again as an argument of the message, so change both together.
  if (r.width > 3 * w || r.height > 3 * h)
    return fail(fmt::format("CROP_PAD_TOO_LARGE: rect {}x{} plus de {} fois le cadre {}x{}", r.width, r.height, 3,
                            frame_width, frame_height));
  return {};
}

// Turns a rectangle drawn on the proxy into one in pixels of the oriented original. Without an
// existing crop it scales from the whole frame; with one, the proxy is taken to show that crop, so
// the rectangle is scaled and then shifted into it. The frame sizes are divisors and must not be
// zero: photo_apply_crop refuses a zero source and cumulative_crop_at_sequence clamps to at least
// 1.
CropData calculate_cumulative_crop(const CropData& r, std::uint32_t frame_width, std::uint32_t frame_height,
                                   std::uint32_t original_width, std::uint32_t original_height,
                                   const std::optional<CropData>& existing,
                                   const std::optional<std::pair<std::uint32_t, std::uint32_t>>& unrotated_source) {
  log::info(kLog,
            "[calculate_cumulative_crop] INPUT: crop_in_proxy=({}, {}, {}x{}, rot={}°), current_proxy_dims={}x{}, "
            "original_dims={}x{}, has_existing={}, unrotated_source={}",
            r.x, r.y, r.width, r.height, r.rotation_angle, frame_width, frame_height, original_width,
            original_height, existing.has_value(),
            unrotated_source ? fmt::format("{}x{}", unrotated_source->first, unrotated_source->second)
                             : std::string("null"));
  CropData out;
  if (existing) {
    const CropData& e = *existing;
    double sx, sy;
    if (unrotated_source) {
      // One scale for both axes, the mean of the two ratios, so that small rounding differences
      // between the sides do not distort the rectangle. An existing 3000x2000 seen at 1500x1010
      // has ratios 2 and 1.980, giving about 1.990. The crop's sides are doubles, so these are not
      // integer divisions.
      sx = sy = (e.width / unrotated_source->first + e.height / unrotated_source->second) * 0.5;
    } else {
      // Without the unrotated size each axis keeps its own ratio to the frame.
      sx = e.width / frame_width;
      sy = e.height / frame_height;
    }
    log::info(kLog, "[calculate_cumulative_crop] COMPOSE MODE: existing=({}, {}, {}x{}, rot={}°)", e.x, e.y, e.width,
              e.height, e.rotation_angle);
    log::info(kLog, "[calculate_cumulative_crop] COMPOSE MODE: uniform_scale={:.4f} (scale_x={:.4f}, scale_y={:.4f})",
              sx, sx, sy);
    log::info(kLog, "[calculate_cumulative_crop] COMPOSE MODE: crop_in_existing_space = ({:.1f}, {:.1f}, {:.1f}x{:.1f})",
              r.x * sx, r.y * sy, r.width * sx, r.height * sy);
    // The existing origin is already in original pixels, so only the new rectangle is scaled
    // before the two are added. With existing at (600, 400) and scale 2, a rectangle (100, 50,
    // 500x400) becomes (800, 500, 1000x800).
    out = {e.x + r.x * sx, e.y + r.y * sy, r.width * sx, r.height * sy, r.rotation_angle};
  } else {
    // The cast avoids integer division: 6000 / 1600 must give 3.75, not 3. The ratio of the widths
    // serves both axes, which relies on the proxy having the proportions of the oriented original;
    // original_height only appears in the log.
    const double s = static_cast<double>(original_width) / frame_width;
    log::info(kLog,
              "[calculate_cumulative_crop] FIRST CROP MODE: scale = original/proxy = ({}/{}, {}/{}) = ({:.4f}, {:.4f})",
              original_width, frame_width, original_height, frame_height, s, s);
    out = {r.x * s, r.y * s, r.width * s, r.height * s, r.rotation_angle};
  }
  log::info(kLog, "[calculate_cumulative_crop] OUTPUT: cumulative=({:.1f}, {:.1f}, {:.1f}x{:.1f}, rot={}°)", out.x,
            out.y, out.width, out.height, out.rotation_angle);
  return out;
}

// Reads the crop stored on the photo's row. An unknown photo is an error, whereas a photo without
// a crop is a success holding an empty optional.
Result<std::optional<CropData>> get_current_cumulative_crop(Database& db, std::string_view photo_id) {
  // The reading sits in a lambda so that every early return from the macros passes through one
  // place, where the message prefix is added.
  auto read = [&]() -> Result<std::optional<CropData>> {
    OSTREL_TRY(auto stmt, db.prepare("SELECT cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
                                     "cumulative_crop_height, COALESCE(cumulative_crop_rotation, 0) "
                                     "FROM photos WHERE id = ?"));
    OSTREL_CHECK(stmt.bind_all(photo_id));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return fail(std::string(catalog::kNoRowsError));
    auto row = stmt.row();
    OSTREL_TRY(auto x, row.get<std::optional<double>>(0));
    OSTREL_TRY(auto y, row.get<std::optional<double>>(1));
    OSTREL_TRY(auto w, row.get<std::optional<double>>(2));
    OSTREL_TRY(auto h, row.get<std::optional<double>>(3));
    OSTREL_TRY(auto rotation, row.get<std::optional<double>>(4));
    // The four values count only as a set: if one is NULL there is no crop. photo_clear_crop
    // relies on this when it sets the columns to NULL.
    if (!x || !y || !w || !h) return std::optional<CropData>{};
    return std::optional<CropData>(CropData{*x, *y, *w, *h, rotation.value_or(0.0)});
  };
  auto crop = read();
  if (!crop) return fail(fmt::format("Erreur récupération crop cumulatif: {}", crop.error()));
  return crop;
}

// Replaces the stored crop and raises proxy_generation in the same UPDATE, so the rectangle and
// the counter cannot get out of step. Each call raises the counter, even when the rectangle is
// unchanged.
Status update_cumulative_crop(Database& db, std::string_view photo_id, const CropData& c) {
  // The inner json('true') makes SQLite store a JSON boolean, {"crop":true}; a plain 'true' would
  // be stored as a string.
  auto updated = db.execute(
      "UPDATE photos SET cumulative_crop_x = ?, cumulative_crop_y = ?, cumulative_crop_width = ?, "
      "cumulative_crop_height = ?, cumulative_crop_rotation = ?, proxy_generation = proxy_generation + 1, "
      "baked_transforms = json_object('crop', json('true')) WHERE id = ?",
      c.x, c.y, c.width, c.height, c.rotation_angle, photo_id);
  if (!updated) return fail(fmt::format("Erreur mise à jour crop cumulatif: {}", updated.error()));
  return {};
}

namespace {

// The crop entry in force at a sequence, with the frame it was drawn on
// when the entry names it.
struct CropEntry {
  CropData rect;
  // Empty when the entry has no usable size; cumulative_crop_at_sequence then falls back to the
  // size in the photo's row.
  std::optional<std::pair<double, double>> frame;
};

// Looks for the frame under two pairs of keys, refWidth/refHeight first. A pair is taken whole or
// not at all, so a width from one is never mixed with a height from the other.
std::optional<std::pair<double, double>> entry_frame(const Json& value) {
  for (auto [w, h] : {std::pair{"refWidth", "refHeight"}, std::pair{"sourceWidth", "sourceHeight"}}) {
    auto iw = value.find(w), ih = value.find(h);
    if (iw != value.end() && ih != value.end() && iw->is_number() && ih->is_number()) {
      double fw = iw->get<double>(), fh = ih->get<double>();
      // Zero means unknown here: crop_entry_value writes 0 for a size it was not given, and
      // dividing by it later would be meaningless.
      if (fw > 0 && fh > 0) return std::pair{fw, fh};
    }
  }
  return std::nullopt;
}

// Crop and straighten entries compete on equal terms and the latest one at or before the sequence
// wins. With a crop at 2 and a straighten at 5, asking for 4 gives the crop and asking for 5 gives
// the straighten.
Result<std::optional<CropEntry>> crop_entry_at_sequence(Database& db, std::string_view photo_id,
                                                        std::int64_t sequence) {
  auto text = db.query_optional<std::string>(
      "SELECT parameter_value FROM photo_adjustments_history WHERE photo_id = ? AND sequence <= ? AND "
      "edit_type IN ('crop', 'straighten') ORDER BY sequence DESC LIMIT 1",
      photo_id, sequence);
  if (!text) return fail(fmt::format("Erreur récupération crop: {}", text.error()));
  // No matching entry is a normal result, kept apart from a failed query or unreadable JSON, which
  // are errors.
  if (!*text) return std::optional<CropEntry>{};
  auto parsed = parse_json(**text);
  if (!parsed) return fail(fmt::format("Erreur parsing crop JSON: {}", parsed.error()));
  auto rect = read_crop_data(parsed->value);
  if (!rect) return fail(fmt::format("Erreur parsing crop JSON: {}", rect.error()));
  CropEntry entry{*rect, parsed->value.is_object() ? entry_frame(parsed->value) : std::nullopt};
  return std::optional<CropEntry>(std::move(entry));
}

}  // namespace

// Returns the rectangle as it was drawn, in the pixels of its own frame. For original pixels use
// cumulative_crop_at_sequence.
Result<std::optional<CropData>> get_crop_at_sequence(Database& db, std::string_view photo_id, std::int64_t sequence) {
  OSTREL_TRY(auto entry, crop_entry_at_sequence(db, photo_id, sequence));
  if (!entry) return std::optional<CropData>{};
  return std::optional<CropData>(entry->rect);
}

// EXIF orientations 5 to 8 include a quarter turn, so width and height trade places: 6000x4000
// with orientation 6 becomes 4000x6000. Any other value, including one outside the EXIF range,
// leaves the size alone.
std::pair<std::uint32_t, std::uint32_t> oriented_size(std::uint32_t width, std::uint32_t height,
                                                      std::int32_t orientation) {
  if (orientation >= 5 && orientation <= 8) return {height, width};
  return {width, height};
}

// Recomputes the cumulative crop from the history entry instead of reading the columns on the
// photo, which hold just the latest one. It passes no existing crop, so the entry is scaled as a
// crop of the whole frame: drawn on 1500x1000 with a 6000x4000 original, it is multiplied by 4.
Result<std::optional<CropData>> cumulative_crop_at_sequence(Database& db, std::string_view photo_id,
                                                            std::int64_t sequence) {
  OSTREL_TRY(auto entry, crop_entry_at_sequence(db, photo_id, sequence));
  if (!entry) return std::optional<CropData>{};
  // The photo's sizes; unreadable values fall back to the entry's frame
  // (scale 1), so that the rectangle is at least stored as drawn.
  std::optional<std::int64_t> width, height, original_width, original_height;
  std::int32_t orientation = 1;
  (void)db.query_each(
      "SELECT width, height, original_width, original_height, COALESCE(orientation, 1) FROM photos WHERE id = ?",
      [&](const catalog::Row& row) -> Status {
        // A column that cannot be read is treated like a NULL one.
        width = row.get<std::optional<std::int64_t>>(0).value_or(std::nullopt);
        height = row.get<std::optional<std::int64_t>>(1).value_or(std::nullopt);
        original_width = row.get<std::optional<std::int64_t>>(2).value_or(std::nullopt);
        original_height = row.get<std::optional<std::int64_t>>(3).value_or(std::nullopt);
        orientation = row.get<std::int32_t>(4).value_or(1);
        return {};
      },
      photo_id);
  double fw = 0, fh = 0;
  if (entry->frame) {
    // The frame named by the entry goes first, because the photo's width and height may have been
    // changed since the crop was drawn.
    std::tie(fw, fh) = *entry->frame;
  } else if (width && height && *width > 0 && *height > 0) {
    fw = static_cast<double>(*width);
    fh = static_cast<double>(*height);
  } else {
    return std::optional<CropData>(entry->rect);
  }
  // The lower bound of 1 keeps the later division valid: a frame of 0.4 rounds to 0 and is raised
  // to 1.
  auto to_u32 = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::llround(v), 1LL, 4294967295LL)); };
  std::uint32_t frame_w = to_u32(fw), frame_h = to_u32(fh);
  // Starting from the frame itself gives scale 1 when the original size is unknown.
  std::uint32_t ow = frame_w, oh = frame_h;
  if (original_width && original_height && *original_width > 0 && *original_height > 0) {
    // The original size is stored before orientation while the frame is the oriented picture, so
    // the swap must come before the scale is taken.
    std::tie(ow, oh) = oriented_size(static_cast<std::uint32_t>(*original_width),
                                     static_cast<std::uint32_t>(*original_height), orientation);
  }
  return std::optional<CropData>(
      calculate_cumulative_crop(entry->rect, frame_w, frame_h, ow, oh, std::nullopt, std::nullopt));
}

std::string_view default_crop_edit_type() { return "crop"; }

// Builds the JSON kept in the history. The source frame is stored as refWidth and refHeight next
// to the rectangle, so that entry_frame can find it and the crop can be rescaled later without the
// proxy it was drawn on.
std::string crop_entry_value(const CropParams& p) {
  Json value = Json::object();
  value["height"] = p.height;
  // Written only when set, so a missing key means no padding.
  if (p.pad_outside) value["padOutside"] = true;
  value["refHeight"] = p.source_height.value_or(0);
  value["refWidth"] = p.source_width.value_or(0);
  value["rotationAngle"] = p.rotation_angle;
  value["width"] = p.width;
  value["x"] = p.x;
  value["y"] = p.y;
  return to_json_text(value);
}

namespace {

struct CropPhotoRow {
  // Both may be NULL until establish_original_size fills them in.
  std::optional<std::uint32_t> original_width, original_height;
  std::uint32_t width = 0, height = 0;
  std::int32_t orientation = 1;
  std::optional<std::string> raw_path, proxy_path;
  // Decides what photo_apply_crop does with a frame that differs from the proxy: "parametric"
  // refuses it, any other model composes with the existing crop. A NULL column reads as
  // "parametric".
  std::string geometry_model;
};

Result<CropPhotoRow> read_crop_photo_row(Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT original_width, original_height, width, height, orientation, raw_path, "
                                   "proxy_path, COALESCE(geometry_model, 'parametric') FROM photos WHERE id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  CropPhotoRow r;
  OSTREL_TRY(r.original_width, row.get<std::optional<std::uint32_t>>(0));
  OSTREL_TRY(r.original_height, row.get<std::optional<std::uint32_t>>(1));
  OSTREL_TRY(r.width, row.get<std::uint32_t>(2));
  OSTREL_TRY(r.height, row.get<std::uint32_t>(3));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(4));
  OSTREL_TRY(r.raw_path, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(r.proxy_path, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(r.geometry_model, row.get<std::string>(7));
  return r;
}

// A missing path and an empty one give the same result, so callers have one case to test.
std::optional<fs::path> resolved(const catalog::CatalogConfig& config, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  return config.resolve(*stored);
}

// The original's size before orientation, repairing the stored one where
// the file says otherwise.
Result<std::pair<std::uint32_t, std::uint32_t>> establish_original_size(Database& db, std::string_view photo_id,
                                                                        const CropPhotoRow& row,
                                                                        const std::optional<fs::path>& original) {
  constexpr std::string_view kWrite = "UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?";
  // Call this only when original is set, since it dereferences it. A file that cannot be read is
  // logged and yields nothing, which lets the crop go on with the sizes in the database.
  auto read_file_size = [&]() -> std::optional<image_io::Size> {
    auto size = image_io::image_dimensions(*original);
    if (!size) {
      log::warn(kLog, "[CROP] Impossible de lire dimensions du fichier {}: {}", original->string(), size.error());
      return std::nullopt;
    }
    return *size;
  };
  if (row.original_width && row.original_height) {
    const std::pair stored{*row.original_width, *row.original_height};
    // A stored size that differs from the proxy's is taken as it is, without opening the file. An
    // equal one may just be the proxy size written by the fallback at the end of this function, so
    // the file is asked.
    if (stored != std::pair{row.width, row.height}) {
      log::info(kLog, "[CROP] original_dims_raw existantes: {}x{}", stored.first, stored.second);
      return stored;
    }
    log::info(kLog, "[CROP] Dimensions originales DB ({}, {}) = proxy, probablement incorrectes", stored.first,
              stored.second);
    if (!original) {
      log::warn(kLog, "[CROP] Pas de raw_path, utilisation des dimensions DB");
      return stored;
    }
    auto file = read_file_size();
    if (!file) return stored;
    log::info(kLog, "[CROP] Dimensions REELLES lues du fichier: {}x{}", file->first, file->second);
    // The original can really be as small as its proxy; then there is nothing to write.
    if (*file == stored) {
      log::info(kLog, "[CROP] Dimensions fichier = dimensions DB, OK");
      return stored;
    }
    if (auto w = db.execute(kWrite, file->first, file->second, photo_id); !w)
      return fail(fmt::format("Erreur mise à jour dimensions originales: {}", w.error()));
    log::info(kLog, "[CROP] DB mise à jour avec vraies dimensions: {}x{}", file->first, file->second);
    return *file;
  }
  if (original) {
    if (auto file = read_file_size()) {
      log::info(kLog, "[CROP] Dimensions REELLES lues du fichier (premier crop): {}x{}", file->first, file->second);
      if (auto w = db.execute(kWrite, file->first, file->second, photo_id); !w)
        return fail(fmt::format("Erreur initialisation dimensions originales: {}", w.error()));
      return *file;
    }
  }
  // Last resort: the proxy size stands in for the original. Because the stored size then equals
  // the proxy's, the next crop goes through the comparison above and tries the file again.
  if (auto w = db.execute(kWrite, row.width, row.height, photo_id); !w)
    return fail(fmt::format("Erreur initialisation dimensions originales: {}", w.error()));
  if (original)
    log::info(kLog, "[CROP] Fallback: dimensions initialisées depuis proxy: {}x{}", row.width, row.height);
  else
    log::info(kLog, "[CROP] Pas de raw_path, dimensions initialisées depuis proxy: {}x{}", row.width, row.height);
  return std::pair{row.width, row.height};
}

}  // namespace

// Applies a crop in a fixed order: settle the original size, identify the frame the user drew on,
// check the rectangle, store the cumulative crop, then add the history entry. Returns the sequence
// of that entry.
Result<std::int64_t> photo_apply_crop(CatalogState& state, const HistoryHost& host, const CropParams& p) {
  // Anything other than "straighten" is recorded as "crop", which keeps the entry within the two
  // types that the history queries select.
  const std::string type = p.edit_type == "straighten" ? "straighten" : "crop";
  log::info(kLog, "[CROP] photo={} rect=({}, {}, {}x{}) rot={}° source={}x{} type={}", p.photo_id, p.x, p.y, p.width,
            p.height, p.rotation_angle, optional_text(p.source_width), optional_text(p.source_height), type);
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  auto row = read_crop_photo_row(db, p.photo_id);
  if (!row) return fail(fmt::format("Erreur récupération dimensions photo: {}", row.error()));
  const auto original = resolved(cat->config(), row->raw_path);
  const auto proxy = resolved(cat->config(), row->proxy_path);
  log::info(kLog, "[CROP] fiche: original={}x{} (pré-orientation) proxy={}x{} orientation={} modèle={}",
            optional_text(row->original_width), optional_text(row->original_height), row->width, row->height,
            row->orientation, row->geometry_model);

  OSTREL_TRY(auto raw_size, establish_original_size(db, p.photo_id, *row, original));
  auto [ow, oh] = oriented_size(raw_size.first, raw_size.second, row->orientation);
  if (row->orientation >= 5 && row->orientation <= 8)
    log::info(kLog, "[CROP] Orientation {} nécessite swap des dimensions: {}x{} -> {}x{}", row->orientation,
              raw_size.first, raw_size.second, ow, oh);
  else
    log::info(kLog, "[CROP] Orientation {} - pas de swap: {}x{}", row->orientation, ow, oh);
  log::info(kLog, "[CROP] original_dims orientées (pour calcul crop): {}x{}", ow, oh);

  // The size measured in the proxy file takes precedence; the row's size is used when there is no
  // proxy or it cannot be read.
  image_io::Size proxy_size{row->width, row->height};
  if (proxy) {
    if (auto measured = image_io::image_dimensions(*proxy)) proxy_size = *measured;
  }

  // Must precede the dereferences below, and it also keeps zero out of the divisions in
  // calculate_cumulative_crop.
  if (!p.source_width || !p.source_height || *p.source_width == 0 || *p.source_height == 0)
    return fail("CROP_SOURCE_REQUIRED: dimensions du cadre source manquantes");
  const image_io::Size source{*p.source_width, *p.source_height};
  const image_io::Size stored{row->width, row->height};
  bool legacy = false;
  if (source == proxy_size) {
    // The caller's frame matches the proxy file, so it is the row that is out of date and gets
    // corrected.
    if (stored != source) {
      log::warn(kLog, "[CROP] fiche photo périmée ({}x{}) ≠ fichier proxy ({}x{}) → réparée", stored.first,
                stored.second, source.first, source.second);
      if (auto w = db.execute("UPDATE photos SET width = ?1, height = ?2 WHERE id = ?3", source.first, source.second,
                              p.photo_id);
          !w)
        return fail(fmt::format("Erreur réparation dimensions proxy: {}", w.error()));
    }
  } else if (row->geometry_model == "parametric") {
    return fail(fmt::format("CROP_FRAME_MISMATCH: cadre reçu {}x{} ≠ proxy local {}x{} (fiche {}x{})", source.first,
                            source.second, proxy_size.first, proxy_size.second, stored.first, stored.second));
  } else {
    // Under the other geometry models a different frame is accepted and read as a view of the
    // picture already cropped.
    legacy = true;
  }

  image_io::Size frame = source;
  // A turned picture occupies a larger box, and the rectangle is checked against that box:
  // 1500x1000 at 10 degrees gives 1651x1246. Angles up to 0.1 degree count as no rotation.
  if (std::abs(p.rotation_angle) > 0.1) frame = rot_bbox(source.first, source.second, p.rotation_angle);
  const CropData rect{static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.width),
                      static_cast<double>(p.height), p.rotation_angle};
  OSTREL_CHECK(p.pad_outside ? check_crop_overlaps_frame(rect, frame.first, frame.second)
                             : check_crop_in_frame(rect, frame.first, frame.second));
  OSTREL_TRY(auto existing, get_current_cumulative_crop(db, p.photo_id));
  log::info(kLog, "[CROP] cadre={}x{} ({}) bbox={}x{} original orienté={}x{} cumulative existant={}", source.first,
            source.second, legacy ? "legacy → composition" : "proxy complet → premier crop", frame.first, frame.second,
            ow, oh, existing.has_value());

  // Stays empty unless the frame is a legacy one. A crop drawn on the full proxy therefore
  // replaces the previous one instead of being nested inside it.
  std::optional<CropData> compose_with;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> unrotated;
  if (legacy) {
    log::warn(kLog, "[CROP] modèle {} : composition legacy avec le cumulative (cadre {}x{} ≠ fiche {}x{})",
              row->geometry_model, source.first, source.second, stored.first, stored.second);
    compose_with = existing;
    unrotated = source;
  }
  // Takes the source size, not the rotated box, because turning the picture does not change its
  // pixel scale. With a 1500 wide source and a 6000 wide original, x = 150 and width 900 become
  // 600 and 3600.
  const CropData cumulative =
      calculate_cumulative_crop(rect, source.first, source.second, ow, oh, compose_with, unrotated);
  std::string line;
  // The character takes several bytes in UTF-8, so the line is built by appending strings rather
  // than with a repeated char.
  for (int i = 0; i < 74; ++i) line += "═";
  log::info(kLog, "╔{}╗", line);
  log::info(kLog, "║ RESULTAT CROP CUMULATIF:");
  log::info(kLog, "║   INPUT:  proxy_space  = ({}, {}, {}x{})", p.x, p.y, p.width, p.height);
  log::info(kLog, "║   OUTPUT: cumulative   = ({}, {}, {}x{})", cumulative.x, cumulative.y, cumulative.width,
            cumulative.height);
  log::info(kLog, "║   Ces coordonnées seront utilisées pour extraire du RAW original");
  log::info(kLog, "╚{}╝", line);

  OSTREL_CHECK(update_cumulative_crop(db, p.photo_id, cumulative));
  log::info(kLog, "[CROP] Crop cumulatif sauvegardé en DB");
  const std::string value = crop_entry_value(p);
  // Gives up the catalog before photo_add_edit, which works from state and not from this handle.
  // Do not use db below this point.
  cat.release();

  OSTREL_TRY(auto sequence, photo_add_edit(state, host, p.photo_id, type, type, value));
  log::info(kLog, "[CROP] photo_apply_crop terminé, sequence={}", sequence);
  return sequence;
}

namespace detail {

// Renumbers a photo's entries from 0 without gaps, keeping their order, and returns how many there
// are: sequences 0, 3, 7 become 0, 1, 2 and the result is 3.
Result<std::int64_t> renumber_history(Database& db, std::string_view photo_id) {
  auto stmt = db.prepare("SELECT id FROM photo_adjustments_history WHERE photo_id = ? ORDER BY sequence ASC");
  if (!stmt) return fail(fmt::format("Erreur prepare reindex: {}", stmt.error()));
  if (auto bound = stmt->bind_all(photo_id); !bound) return fail(fmt::format("Erreur query reindex: {}", bound.error()));
  // The ids are collected before any update, so the query does not walk over rows whose sort key
  // is being changed.
  std::vector<std::int64_t> ids;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return fail(fmt::format("Erreur query reindex: {}", has_row.error()));
    if (!*has_row) break;
    if (auto id = stmt->row().get<std::int64_t>(0)) ids.push_back(*id);
  }
  // Ascending order matters: with distinct, non-negative sequences a row moves only down or stays
  // put, into a number already vacated, so no two rows share one midway.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (auto w = db.execute("UPDATE photo_adjustments_history SET sequence = ? WHERE id = ?",
                            static_cast<std::int64_t>(i), ids[i]);
        !w)
      return fail(fmt::format("Erreur reindex edit: {}", w.error()));
  }
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace detail

// Removes every crop and straighten entry of the photo, not just the latest, and returns the new
// current sequence.
Result<std::int64_t> photo_clear_crop(CatalogState& state, const HistoryHost& host, std::string_view photo_id) {
  log::info(kLog, "[CLEAR_CROP] Suppression du crop pour photo={}", photo_id);
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  // Declared outside the transaction because the log line and the return value need it afterwards.
  std::int64_t kept = 0;
  Status done = catalog::run_transaction(db, [&]() -> Status {
    auto deleted = db.execute(
        "DELETE FROM photo_adjustments_history WHERE photo_id = ? AND edit_type IN ('crop', 'straighten')", photo_id);
    if (!deleted) return fail(fmt::format("Erreur suppression crop/straighten edits: {}", deleted.error()));
    log::info(kLog, "[CLEAR_CROP] {} edit(s) crop/straighten supprimé(s)", *deleted);
    // Clearing the columns makes get_current_cumulative_crop report no crop, in line with the
    // history just emptied of crops.
    if (auto cleared = db.execute("UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
                                  "cumulative_crop_width = NULL, cumulative_crop_height = NULL, "
                                  "cumulative_crop_rotation = NULL, baked_transforms = '{}' WHERE id = ?",
                                  photo_id);
        !cleared)
      return fail(fmt::format("Erreur clear crop DB: {}", cleared.error()));
    // The deletion leaves gaps. With entries 0, 1 and 2 where 1 is the crop, the rest become 0 and
    // 1, kept is 2 and current_sequence becomes 1. With no entry left it becomes -1.
    OSTREL_TRY(kept, renumber_history(db, photo_id));
    if (auto moved = db.execute("UPDATE photos SET current_sequence = ? WHERE id = ?", kept - 1, photo_id); !moved)
      return fail(fmt::format("Erreur update current_sequence: {}", moved.error()));
    // Part of the transaction, so a failed snapshot makes the whole operation report failure.
    return journal_snapshot(db, photo_id, "Erreur snapshot clear_crop");
  });
  if (!done) return std::unexpected(std::move(done).error());
  log::info(kLog, "[CLEAR_CROP] Terminé, {} edits restants, current_sequence={}", kept, kept - 1);
  // The catalog is released before calling out to the host, so the thumbnail work does not run
  // while this function holds it. A failed transaction has already returned and requests no
  // thumbnail.
  cat.release();
  host.thumbnail(photo_id);
  return kept - 1;
}

}  // namespace ostrel::history
