// Geometry migration: older proxies with baked geometry (or none at all)
// are rebuilt as full-frame parametric proxies, one heavy regeneration at a
// time in the whole process.
#include <cmath>
#include <filesystem>
#include <set>

#include "catalog/transaction.h"
#include "core/json.h"
#include "core/log.h"
#include "history/crop.h"
#include "history/geometry.h"
#include "history/history_support.h"
#include "history/image_io.h"
#include "history/photo_metadata.h"
#include "history/proxy_events.h"

namespace ostrel::history {

namespace fs = std::filesystem;
using catalog::Database;
using namespace detail;

// Decides whether a photo's stored proxy still fits the parametric model and, if not, rebuilds it
// from the original and converts its crop. photo_migrate_geometry admits one call per photo
// through a shared set of ids, waits for the process-wide gate, then runs migrate. That reads the
// row and settles the skips with the catalog open, lets it go while the proxy is rendered, and
// opens it again to store history, crop and size in one transaction. Crops pass through pixels of
// the original, the frame that the old and the new proxy share. Once the regenerating event is
// out, a failure is closed by an error event.
bool needs_geometry_migration(const GeometryRow& r, bool size_test, std::uint32_t size_limit) {
  if (r.geometry_model != "parametric") return true;
  if (r.has_raw_path && !r.has_proxy_path) return true;
  // An angle of up to 1e-6 counts as none, so rounding noise in the stored value does not cause a
  // rebuild.
  if (r.baked_fine_rotation && std::abs(*r.baked_fine_rotation) > 1e-6) return true;
  if (r.crop_width && r.crop_height && (*r.crop_width <= 0 || *r.crop_height <= 0)) return true;
  // The limit has 2 % of slack: with 2048 the bound is 2088.96, so a long edge of 2088 passes and
  // 2089 asks for a rebuild. A limit of 0 turns the test off. With the test on, an unknown width
  // ends the whole check without migration.
  if (size_test && size_limit != 0) {
    if (!r.width) return false;
    if (r.height && static_cast<double>(std::max(*r.width, *r.height)) > size_limit * 1.02) return true;
  }
  // The proxy must have the proportions of the original. The positive checks keep the divisions
  // valid, and an unknown size counts as no mismatch.
  if (r.width && r.height && r.original_width && r.original_height && *r.width > 0 && *r.height > 0 &&
      *r.original_width > 0 && *r.original_height > 0) {
    // Orientations 5 to 8 lie on their side, so the expected ratio is inverted. An original of
    // 6000x4000 with orientation 6 expects 4000/6000 = 0.667; a proxy of 1365x2048 gives 0.6665
    // and passes, one of 2048x1365 gives 1.5 and is rebuilt.
    const bool swapped = r.orientation >= 5 && r.orientation <= 8;
    const double expected = swapped ? static_cast<double>(*r.original_height) / *r.original_width
                                    : static_cast<double>(*r.original_width) / *r.original_height;
    if (std::abs(static_cast<double>(*r.width) / *r.height - expected) > 0.02) return true;
  }
  return false;
}

// The local static is built once, on the first call, and shared by every caller in the process;
// its single turn is what keeps heavy regenerations one at a time.
Turns& heavy_regen_gate() {
  static Turns gate(1);
  return gate;
}

namespace {

// The photos whose migration runs or waits for the gate.
std::mutex g_inflight_mutex;
// Read and changed only under g_inflight_mutex.
std::set<std::string, std::less<>> g_inflight;

// Takes an id out of g_inflight on every way out of the call. It does not insert the id itself:
// create it only after a successful insertion, or it would erase the entry of the call that is
// still running. Copying is deleted because a second destructor would do the same.
class InflightGuard {
 public:
  explicit InflightGuard(std::string id) : id_(std::move(id)) {}
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() {
    std::lock_guard lock(g_inflight_mutex);
    g_inflight.erase(id_);
  }

 private:
  std::string id_;
};

struct MigrationRow {
  std::optional<std::string> raw_path, proxy_path;
  std::int32_t orientation = 1;
  std::int32_t generation = 1;
  std::uint32_t width = 0, height = 0;
  std::optional<std::int32_t> original_width, original_height;
  std::string geometry_model;
  std::string patient_id, session_id;
  std::optional<double> crop_width, crop_height, baked_fine_rotation;
};

// Columns are fetched by position, so the SELECT list and the indexes below must change together.
// The inner join means that a photo without its session row is reported as not found.
Result<MigrationRow> read_migration_row(Database& db, std::string_view photo_id) {
  OSTREL_TRY(auto stmt,
             db.prepare("SELECT p.raw_path, p.proxy_path, p.orientation, COALESCE(p.proxy_generation, 1), p.width, "
                        "p.height, p.original_width, p.original_height, COALESCE(p.geometry_model, 'parametric'), "
                        "s.patient_id, p.session_id, p.cumulative_crop_width, p.cumulative_crop_height, "
                        "p.baked_fine_rotation FROM photos p JOIN sessions s ON s.id = p.session_id WHERE p.id = ?"));
  OSTREL_CHECK(stmt.bind_all(photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  auto row = stmt.row();
  MigrationRow r;
  OSTREL_TRY(r.raw_path, row.get<std::optional<std::string>>(0));
  OSTREL_TRY(r.proxy_path, row.get<std::optional<std::string>>(1));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(2));
  OSTREL_TRY(r.generation, row.get<std::int32_t>(3));
  OSTREL_TRY(r.width, row.get<std::uint32_t>(4));
  OSTREL_TRY(r.height, row.get<std::uint32_t>(5));
  OSTREL_TRY(r.original_width, row.get<std::optional<std::int32_t>>(6));
  OSTREL_TRY(r.original_height, row.get<std::optional<std::int32_t>>(7));
  OSTREL_TRY(r.geometry_model, row.get<std::string>(8));
  OSTREL_TRY(r.patient_id, row.get<std::string>(9));
  OSTREL_TRY(r.session_id, row.get<std::string>(10));
  OSTREL_TRY(r.crop_width, row.get<std::optional<double>>(11));
  OSTREL_TRY(r.crop_height, row.get<std::optional<double>>(12));
  OSTREL_TRY(r.baked_fine_rotation, row.get<std::optional<double>>(13));
  return r;
}

// The answer for a photo left as it is: generation, size and model come from the row, and no crop
// is reported as migrated.
MigrateGeometryResult stored_result(std::string status, const MigrationRow& r) {
  return {std::move(status), r.generation, static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height),
          r.geometry_model, false};
}

// A NULL path and an empty one both count as absent.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Everything after the in-flight check and the gate.
Result<MigrateGeometryResult> migrate(CatalogState& state, const HistoryHost& host, std::string_view photo_id,
                                      bool& regenerating) {
  // A failed read is tolerated here: the limit becomes 0, which only drops the size test, and a
  // photo that needs nothing can still be answered.
  auto limit_config = host.proxy_settings();
  const std::uint32_t limit = limit_config ? limit_config->proxy_max_size : 0;

  OSTREL_TRY(auto cat, lock_open_catalog(state));
  Database& db = cat.db();
  auto read = read_migration_row(db, photo_id);
  if (!read) return fail(fmt::format("Erreur lecture photo: {}", read.error()));
  const MigrationRow& row = *read;
  GeometryRow test{row.width,
                   row.height,
                   row.original_width,
                   row.original_height,
                   row.orientation,
                   row.geometry_model,
                   present(row.raw_path),
                   present(row.proxy_path),
                   row.crop_width,
                   row.crop_height,
                   row.baked_fine_rotation};
  // Without both original dimensions the proportions could not be compared, so the status says
  // that instead of claiming that nothing was to be done.
  if (!needs_geometry_migration(test, true, limit))
    return stored_result(!row.original_width || !row.original_height ? "skipped_no_dims" : "noop", row);
  if (!present(row.raw_path)) {
    log::warn(kLog, "[photo_migrate_geometry] {} : pas de raw_path → laissée telle quelle", photo_id);
    return stored_result("skipped_no_raw", row);
  }
  const fs::path source = cat->config().resolve(*row.raw_path);
  std::error_code ec;
  // The error code overload does not throw; a path that cannot be examined counts as a RAW that is
  // not there.
  if (!fs::exists(source, ec)) {
    log::warn(kLog, "[photo_migrate_geometry] {} : RAW introuvable ({}) → skip", photo_id, source.string());
    return stored_result("skipped_raw_missing", row);
  }
  // The stored dimensions win and the file is only asked when they are absent or not positive.
  // With neither, the photo is skipped before anything is written, as the crop could not be
  // scaled.
  std::uint32_t ow = 0, oh = 0;
  if (row.original_width && row.original_height && *row.original_width > 0 && *row.original_height > 0) {
    ow = static_cast<std::uint32_t>(*row.original_width);
    oh = static_cast<std::uint32_t>(*row.original_height);
  } else if (auto size = image_io::original_dimensions(source); size && size->first > 0 && size->second > 0) {
    std::tie(ow, oh) = *size;
  } else {
    log::warn(kLog, "[photo_migrate_geometry] {} : dims originales introuvables → skip (pas de crop nul)", photo_id);
    return stored_result("skipped_no_dims", row);
  }
  const auto [fw, fh] = oriented_size(ow, oh, row.orientation);

  // The crop to keep, in pixels of the oriented original. The stored cumulative crop is preferred;
  // otherwise the crop found at the last sequence is converted from the old proxy's frame. It
  // stays empty when neither exists or the conversion gives nothing.
  std::optional<CropData> carry;
  OSTREL_TRY(auto cumulative, get_current_cumulative_crop(db, photo_id));
  if (cumulative && cumulative->width > 0 && cumulative->height > 0) {
    carry = cumulative;
  } else {
    OSTREL_TRY(auto entry, get_crop_at_sequence(db, photo_id, read_last_sequence(db, photo_id)));
    if (entry) carry = calculate_cumulative_crop(*entry, row.width, row.height, fw, fh, std::nullopt, std::nullopt);
  }
  // Two layers: the outer one is a query failure, the inner one is empty when the photo has no
  // crop or straighten entry to rewrite.
  auto newest = db.query_optional<std::int64_t>(
      "SELECT sequence FROM photo_adjustments_history WHERE photo_id = ? AND edit_type IN ('crop', 'straighten') "
      "ORDER BY sequence DESC LIMIT 1",
      photo_id);
  if (!newest) return fail(fmt::format("Erreur lecture entrée crop: {}", newest.error()));

  // An existing proxy is replaced in place. A photo without one gets the RAW's stem in its session
  // folder, for example IMG_1.CR2 becomes IMG_1.jpg.
  fs::path destination;
  if (present(row.proxy_path)) {
    destination = cat->config().resolve(*row.proxy_path);
  } else {
    const fs::path folder = cat->config().proxy_path(row.patient_id, row.session_id);
    fs::create_directories(folder, ec);
    const std::string stem = source.stem().string();
    destination = folder / ((stem.empty() ? std::string("photo") : stem) + ".jpg");
  }
  // Rendering is slow, so the catalog is let go first. The row is a copy and stays valid.
  cat.release();

  // This time the settings are required, as size limit and quality go into the rendering.
  auto config = host.proxy_settings();
  if (!config) return fail(fmt::format("Erreur config proxy: {}", config.error()));
  const std::int32_t generation = row.generation + 1;
  send_proxy_regenerating(host, photo_id);
  // From here on the caller must close the announced regeneration if anything fails. Earlier
  // failures sent no event and need none.
  regenerating = true;
  OSTREL_TRY(auto written, rewrite_proxy_from_original(host, source, destination, *config, row.orientation));
  const auto [nw, nh] = written;

  bool migrated_crop = false;
  {
    OSTREL_TRY(auto again, lock_open_catalog(state));
    Database& wdb = again.db();
    Status done = catalog::run_transaction(wdb, [&]() -> Status {
      if (*newest) {
        std::string value;
        if (carry) {
          // Scales from the oriented original to the new proxy. With fw 6000 and nw 2048, s is
          // 0.3413: a crop width of 3000 becomes 1024 and an x of 600 becomes 204.8. One factor
          // serves both axes because the proxy keeps the proportions; the angle needs no scaling.
          const double s = static_cast<double>(nw) / (fw == 0 ? 1 : fw);
          value = to_json_text(Json{{"height", carry->height * s},
                                    {"rotationAngle", carry->rotation_angle},
                                    {"width", carry->width * s},
                                    {"x", carry->x * s},
                                    {"y", carry->y * s}});
        } else {
          // The entry is kept so that the sequence numbers have no gap, but it now covers the
          // whole new proxy at angle 0 and therefore cuts nothing.
          log::warn(kLog, "[photo_migrate_geometry] {} : crop non reconstructible → neutralisé (image correcte)",
                    photo_id);
          value = to_json_text(Json{{"height", static_cast<double>(nh)},
                                    {"rotationAngle", 0.0},
                                    {"width", static_cast<double>(nw)},
                                    {"x", 0.0},
                                    {"y", 0.0}});
        }
        auto w = wdb.execute(
            "UPDATE photo_adjustments_history SET parameter_value = ? WHERE photo_id = ? AND sequence = ?", value,
            photo_id, **newest);
        if (!w && carry) return fail(fmt::format("Erreur réécriture crop historique: {}", w.error()));
        if (!w) return fail(fmt::format("Erreur neutralisation crop: {}", w.error()));
        // Stays false when a cumulative crop was carried but the history had no entry to rewrite.
        migrated_crop = carry.has_value();
      }
      // The cumulative columns take the crop unscaled, in original pixels, unlike the history
      // entry above. Without a crop they are emptied together with the baked transforms, so no old
      // rectangle is applied to the new frame.
      if (carry) {
        OSTREL_CHECK(update_cumulative_crop(wdb, photo_id, *carry));
        if (auto w = wdb.execute("UPDATE photos SET proxy_generation = ?, width = ?, height = ?, "
                                 "geometry_model = 'parametric', baked_fine_rotation = 0.0 WHERE id = ?",
                                 generation, nw, nh, photo_id);
            !w)
          return fail(fmt::format("Erreur mise à jour dims: {}", w.error()));
      } else if (auto w = wdb.execute("UPDATE photos SET proxy_generation = ?, width = ?, height = ?, "
                                      "geometry_model = 'parametric', cumulative_crop_x = NULL, "
                                      "cumulative_crop_y = NULL, cumulative_crop_width = NULL, "
                                      "cumulative_crop_height = NULL, cumulative_crop_rotation = 0.0, "
                                      "baked_transforms = '{}', baked_fine_rotation = 0.0 WHERE id = ?",
                                      generation, nw, nh, photo_id);
                 !w) {
        return fail(fmt::format("Erreur mise à jour dims: {}", w.error()));
      }
      return {};
    });
    if (!done) return std::unexpected(std::move(done).error());
  }
  // Sent after the commit, so a listener that reads the row finds the new generation and size. No
  // step after this one returns an error, so an error event cannot follow it.
  send_proxy_regenerated(host, photo_id, generation, "migrate");
  {
    // Fills in the path only where the row had none, and the condition is tested again in the
    // statement. A failure here is ignored and the migration still counts as done.
    auto again = lock_open_catalog(state);
    if (again) {
      auto relative = again->operator->()->config().to_relative(destination);
      (void)again->db().execute(
          "UPDATE photos SET proxy_path = ?, updated_at = updated_at WHERE id = ? AND "
          "(proxy_path IS NULL OR proxy_path = '')",
          relative ? *relative : destination.string(), photo_id);
    }
  }
  complete_photo_metadata(state, photo_id, source, destination);
  host.thumbnail(photo_id, true);
  log::info(kLog, "[photo_migrate_geometry] {} migré: {}x{} (gen={}), crop préservé={}", photo_id, nw, nh, generation,
            migrated_crop);
  return MigrateGeometryResult{"migrated",   generation, static_cast<std::int32_t>(nw), static_cast<std::int32_t>(nh),
                               "parametric", migrated_crop};
}

}  // namespace

Result<MigrateGeometryResult> photo_migrate_geometry(CatalogState& state, const HistoryHost& host,
                                                     std::string_view photo_id) {
  {
    std::lock_guard lock(g_inflight_mutex);
    // Test and insertion are one step under the lock, so two calls for a photo cannot both pass.
    // The second returns at once with zeros, even while the first only waits for the gate.
    if (!g_inflight.emplace(photo_id).second) return MigrateGeometryResult{"already_running", 0, 0, 0, "", false};
  }
  InflightGuard guard{std::string(photo_id)};
  // Declared after the guard and so released before it: the turn is free again before the photo's
  // id leaves the set.
  auto permit = heavy_regen_gate().acquire();
  bool regenerating = false;
  auto result = migrate(state, host, photo_id, regenerating);
  if (!result && regenerating) {
    host.send("proxy-regenerated", OrderedJson(Json{{"photoId", photo_id},
                                                    {"status", "error"},
                                                    {"reason", "migrate"},
                                                    {"error", result.error()}}));
  }
  return result;
}

}  // namespace ostrel::history
