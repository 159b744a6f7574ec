/*
 * Stores export recipes, the export history and the shared export settings in the catalog
 * database. Each command locks the open catalog for its own database work, and errors come back as
 * text for the user. Recipe inputs are filled with defaults before they are written, then read
 * back through recipe_get, so callers receive what the table holds. The watermark image is kept
 * inside a setting as base64 with its SHA-256, and a file in the watermarks folder is rebuilt from
 * it when needed.
 */
#include "export/recipe_store.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "catalog/opening_extras.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

// A catalog that is not open keeps its own error text, so callers can still compare it with
// kCatalogNotOpen; any other failure gets the "Lock error" prefix.
Result<OpenCatalog> lock_catalog(CatalogState& state) {
  auto cat = lock_open_catalog(state);
  if (!cat && cat.error() != kCatalogNotOpen) return fail(fmt::format("Lock error: {}", cat.error()));
  return cat;
}

// The values stored for a recipe input, in insert order (after the id).
struct StoredRecipe {
  std::string name;
  std::optional<std::string> description;
  std::string format, scale_mode, watermark_type, watermark_position, naming_template;
  // Flags are held as 0 or 1 in 64-bit integers, the form in which they are bound to the
  // statements.
  std::int64_t quality, sharpen, font_size, opacity, scale, include_metadata, strip_gps, enabled, sort_order;
  std::optional<std::int64_t> scale_value;
  std::optional<std::string> watermark_text, watermark_image_path;
};

// Missing options take the same defaults as a new ExportRecipe, such as quality 85, font size 24
// and opacity 50. Values that are given pass through unchecked; unknown enumeration text is stored
// as it is and only falls back when recipe_from_row parses it.
StoredRecipe stored(const ExportRecipeInput& in, const catalog::CatalogConfig& config) {
  StoredRecipe s;
  s.name = in.name;
  s.description = in.description;
  s.format = in.format.value_or("jpeg");
  s.quality = in.quality.value_or(85);
  s.scale_mode = in.scale_mode.value_or("none");
  if (in.scale_value) s.scale_value = *in.scale_value;
  s.sharpen = in.sharpen_amount.value_or(0);
  s.watermark_type = in.watermark_type.value_or("none");
  s.watermark_text = in.watermark_text;
  s.font_size = in.watermark_font_size.value_or(24);
  s.watermark_position = in.watermark_position.value_or("bottom_right");
  s.opacity = in.watermark_opacity.value_or(50);
  // Stored by way of the catalog's configuration so that the path can be relative;
  // load_recipe_from_db joins such a path to the database's folder again.
  if (in.watermark_image_path) s.watermark_image_path = config.to_relative_str(*in.watermark_image_path);
  s.scale = in.watermark_scale.value_or(100);
  s.include_metadata = in.include_metadata.value_or(true) ? 1 : 0;
  s.strip_gps = in.strip_gps.value_or(false) ? 1 : 0;
  s.naming_template = in.naming_template.value_or("{{original_name}}");
  s.enabled = in.is_enabled.value_or(true) ? 1 : 0;
  s.sort_order = in.sort_order.value_or(0);
  return s;
}

// The stored built-in flag; a NULL flag counts as not built in (0), as the
// list shows it, so such a recipe can be changed and deleted.
Result<std::int64_t> builtin_flag(catalog::Database& db, const std::string& id) {
  auto v = db.query_value<std::optional<std::int64_t>>("SELECT is_builtin FROM export_recipes WHERE id = ?1", id);
  // A missing row and a failed query give the same message.
  if (!v) return fail("Recipe non trouvée");
  return v->value_or(0);
}

}  // namespace

// Recipes with equal sort_order come by name. One unreadable row fails the whole list instead of
// being skipped.
Result<std::vector<ExportRecipe>> recipe_list(CatalogState& state) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  auto stmt = cat.db().prepare(fmt::format("SELECT {} FROM export_recipes ORDER BY sort_order ASC, name ASC", kRecipeColumns));
  if (!stmt) return fail(fmt::format("SQL prepare error: {}", stmt.error()));
  std::vector<ExportRecipe> out;
  for (;;) {
    auto has = stmt->step();
    if (!has) return fail(fmt::format("SQL query error: {}", has.error()));
    if (!*has) break;
    // No folder is passed, here or in recipe_get, so a relative watermark path is returned as
    // stored.
    auto r = recipe_from_row(stmt->row(), std::nullopt);
    if (!r) return fail(fmt::format("Row parse error: {}", r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<ExportRecipe> recipe_get(CatalogState& state, const std::string& id) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  // Errors from preparing, binding, stepping and mapping, and the case of no row, all leave
  // through this lambda and share one prefix.
  auto read = [&]() -> Result<ExportRecipe> {
    OSTREL_TRY(auto stmt, cat.db().prepare(fmt::format("SELECT {} FROM export_recipes WHERE id = ?1", kRecipeColumns)));
    OSTREL_CHECK(stmt.bind_all(id));
    OSTREL_TRY(bool has, stmt.step());
    if (!has) return fail(std::string(catalog::kNoRowsError));
    return recipe_from_row(stmt.row(), std::nullopt);
  };
  auto r = read();
  if (!r) return fail(fmt::format("Recipe non trouvée: {}", r.error()));
  return r;
}

Result<ExportRecipe> recipe_create(CatalogState& state, const ExportRecipeInput& input) {
  const std::string id = uuid_v4();
  const std::string now = format_catalog_datetime(now_utc());
  {
    OSTREL_TRY(auto cat, lock_catalog(state));
    const StoredRecipe s = stored(input, cat->config());
    // The built-in flag is a literal 0, so a recipe made here can later be changed and deleted.
    // ?21 is used twice, which gives both dates the same value. The arguments must stay in the
    // order of the numbered parameters, with the id first.
    auto done = cat.db().execute(
        "INSERT INTO export_recipes (id, name, description, format, quality, scale_mode, scale_value, sharpen_amount, "
        "watermark_type, watermark_text, watermark_font_size, watermark_position, watermark_opacity, "
        "watermark_image_path, watermark_scale, include_metadata, strip_gps, naming_template, is_enabled, sort_order, "
        "is_builtin, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
        "?16, ?17, ?18, ?19, ?20, 0, ?21, ?21)",
        id, s.name, s.description, s.format, s.quality, s.scale_mode, s.scale_value, s.sharpen, s.watermark_type,
        s.watermark_text, s.font_size, s.watermark_position, s.opacity, s.watermark_image_path, s.scale,
        s.include_metadata, s.strip_gps, s.naming_template, s.enabled, s.sort_order, now);
    if (!done) return fail(fmt::format("Erreur création recipe: {}", done.error()));
  }
  return recipe_get(state, id);
}

// Replaces the whole record and does not merge: an option left out of the input is written as its
// default or NULL, so a caller must send back the values it wants to keep.
Result<ExportRecipe> recipe_update(CatalogState& state, const std::string& id, const ExportRecipeInput& input) {
  {
    OSTREL_TRY(auto cat, lock_catalog(state));
    // Also catches an unknown id, which the UPDATE alone would pass over as zero changed rows. The
    // check and the write happen under one lock.
    OSTREL_TRY(auto builtin, builtin_flag(cat.db(), id));
    if (builtin == 1) return fail("Impossible de modifier une recipe intégrée");
    const std::string now = format_catalog_datetime(now_utc());
    const StoredRecipe s = stored(input, cat->config());
    // Here the id is bound last, as ?21, unlike in the INSERT. is_builtin and created_at are not
    // touched.
    auto done = cat.db().execute(
        "UPDATE export_recipes SET name = ?1, description = ?2, format = ?3, quality = ?4, scale_mode = ?5, "
        "scale_value = ?6, sharpen_amount = ?7, watermark_type = ?8, watermark_text = ?9, watermark_font_size = ?10, "
        "watermark_position = ?11, watermark_opacity = ?12, watermark_image_path = ?13, watermark_scale = ?14, "
        "include_metadata = ?15, strip_gps = ?16, naming_template = ?17, is_enabled = ?18, sort_order = ?19, "
        "updated_at = ?20 WHERE id = ?21",
        s.name, s.description, s.format, s.quality, s.scale_mode, s.scale_value, s.sharpen, s.watermark_type,
        s.watermark_text, s.font_size, s.watermark_position, s.opacity, s.watermark_image_path, s.scale,
        s.include_metadata, s.strip_gps, s.naming_template, s.enabled, s.sort_order, now, id);
    if (!done) return fail(fmt::format("Erreur mise à jour recipe: {}", done.error()));
  }
  return recipe_get(state, id);
}

Result<bool> recipe_delete(CatalogState& state, const std::string& id) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  OSTREL_TRY(auto builtin, builtin_flag(cat.db(), id));
  if (builtin == 1) return fail("Impossible de supprimer une recipe intégrée");
  // The condition repeats the built-in test in SQL, with NULL read as 0. A flag other than 0 or 1
  // passes the check above but matches nothing here, so the result is false.
  auto n = cat.db().execute("DELETE FROM export_recipes WHERE id = ?1 AND COALESCE(is_builtin, 0) = 0", id);
  if (!n) return fail(fmt::format("Erreur suppression: {}", n.error()));
  return *n > 0;
}

// Has no built-in check, so built-in recipes can be switched on and off too. The result is false
// when no row has the id; updated_at stays as it was.
Result<bool> recipe_toggle(CatalogState& state, const std::string& id, bool enabled) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  auto n = cat.db().execute("UPDATE export_recipes SET is_enabled = ?1 WHERE id = ?2",
                            static_cast<std::int64_t>(enabled ? 1 : 0), id);
  if (!n) return fail(fmt::format("Erreur toggle: {}", n.error()));
  return *n > 0;
}

// Returns the newest 100 entries at most; older ones stay in the table.
Result<std::vector<ExportHistoryEntry>> history_list(CatalogState& state) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  std::vector<ExportHistoryEntry> out;
  auto stmt = cat.db().prepare(
      "SELECT id, recipe_name, destination_type, destination_detail, photos_count, total_size_bytes, status, "
      "error_message, duration_ms, created_at FROM export_history ORDER BY created_at DESC LIMIT 100");
  if (!stmt) return fail(fmt::format("SQL prepare error: {}", stmt.error()));
  for (;;) {
    auto has = stmt->step();
    if (!has) return fail(fmt::format("SQL query error: {}", has.error()));
    if (!*has) break;
    auto row = stmt->row();
    // Only the id must be present. NULL counts and durations become 0, a NULL status becomes
    // "unknown" and a NULL date becomes the current time.
    auto read = [&]() -> Result<ExportHistoryEntry> {
      ExportHistoryEntry e;
      OSTREL_TRY(e.id, row.get<std::string>(0));
      OSTREL_TRY(e.recipe_name, row.get<std::optional<std::string>>(1));
      OSTREL_TRY(e.destination_type, row.get<std::optional<std::string>>(2));
      OSTREL_TRY(e.destination_detail, row.get<std::optional<std::string>>(3));
      OSTREL_TRY(auto count, row.get<std::optional<std::int32_t>>(4));
      e.photos_count = count.value_or(0);
      OSTREL_TRY(auto size, row.get<std::optional<std::int64_t>>(5));
      e.total_size_bytes = size.value_or(0);
      OSTREL_TRY(auto status, row.get<std::optional<std::string>>(6));
      e.status = status.value_or("unknown");
      OSTREL_TRY(e.error_message, row.get<std::optional<std::string>>(7));
      OSTREL_TRY(auto duration, row.get<std::optional<std::int64_t>>(8));
      e.duration_ms = duration.value_or(0);
      OSTREL_TRY(auto created, row.get<std::optional<std::string>>(9));
      e.created_at = parse_datetime_or_now(created ? std::optional<std::string_view>(*created) : std::nullopt);
      return e;
    };
    auto e = read();
    if (!e) return fail(fmt::format("Row parse error: {}", e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::string> history_add(CatalogState& state, const HistoryInput& in) {
  const std::string id = uuid_v4();
  OSTREL_TRY(auto cat, lock_catalog(state));
  // created_at is not among the columns, so its value is left to the table's definition.
  auto done = cat.db().execute(
      "INSERT INTO export_history (id, recipe_name, destination_type, destination_detail, photos_count, "
      "total_size_bytes, status, error_message, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      id, in.recipe_name, in.destination_type, in.destination_detail, static_cast<std::int64_t>(in.photos_count),
      in.total_size_bytes, in.status, in.error_message, in.duration_ms);
  if (!done) return fail(fmt::format("Erreur ajout historique: {}", done.error()));
  return id;
}

Result<bool> history_delete(CatalogState& state, const std::string& id) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  auto n = cat.db().execute("DELETE FROM export_history WHERE id = ?1", id);
  if (!n) return fail(fmt::format("Erreur suppression: {}", n.error()));
  return *n > 0;
}

// Returns how many entries were removed, 0 for an empty history.
Result<std::uint64_t> history_clear(CatalogState& state) {
  OSTREL_TRY(auto cat, lock_catalog(state));
  auto n = cat.db().execute("DELETE FROM export_history");
  if (!n) return fail(fmt::format("Erreur vidage historique: {}", n.error()));
  std::printf("[ExportHistory] %lld entrées supprimées de l'historique\n", static_cast<long long>(*n));
  std::fflush(stdout);
  return static_cast<std::uint64_t>(*n);
}

// ---- shared export settings ------------------------------------------------------------

namespace {

// The row under this key holds an object with data, ext, name and sha256, and has its own setter
// and getter.
constexpr std::string_view kWatermarkKey = "watermark_image";

// Every settings command starts here, so the table is in place before its first query. Unlike
// lock_catalog, it passes lock errors on without a prefix.
Result<OpenCatalog> settings_start(CatalogState& state) {
  OSTREL_TRY(auto cat, lock_open_catalog(state));
  OSTREL_CHECK(catalog::ensure_export_settings_schema(cat.db()));
  return cat;
}

// Returns true only when the stored text changed. Equal text leaves updated_at and sync_status
// alone, so saving the same value again does not mark the row as pending. Because members are
// sorted, {"b":1,"a":2} and {"a":2,"b":1} produce the same text and count as equal.
Result<bool> write_setting(catalog::Database& db, const std::string& key, const Json& value) {
  const std::string text = value.dump();  // Json keeps object members sorted
  auto current = db.query_optional<std::string>("SELECT value FROM export_settings WHERE id = ?1", key);
  if (!current) return fail(current.error());
  if (*current && **current == text) return false;
  OSTREL_CHECK(db.execute(
      "INSERT INTO export_settings (id, value, updated_at, sync_status) VALUES (?1, ?2, datetime('now'), 'pending') "
      "ON CONFLICT(id) DO UPDATE SET value = excluded.value, updated_at = datetime('now'), sync_status = 'pending'",
      key, text));
  return true;
}

Result<fs::path> watermark_dir(const fs::path& app_data) {
  const fs::path dir = app_data / "watermarks";
  std::error_code ec;
  // A folder that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

// Keeps only hexadecimal digits, so separators and dots in a stored digest cannot reach the file
// name: "../ab" gives "ab". The letter case is kept, which is why materialize lowers the stem
// before comparing.
std::string digest_stem(std::string_view sha) {
  std::string stem;
  for (char c : sha)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) stem.push_back(c);
  return stem;
}

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The image file of a stored watermark value, written when missing. A file
// is named by the SHA-256 of its bytes: data whose digest differs from the
// stated one is refused, so a name never stands for other bytes.
Result<std::optional<fs::path>> materialize(const fs::path& folder, const Json& value) {
  // A value of the wrong shape gives an empty result, not an error; errors are kept for data that
  // cannot be decoded, does not match its digest or cannot be written.
  if (!value.is_object()) return std::optional<fs::path>{};
  auto sha = value.find("sha256");
  auto data = value.find("data");
  if (sha == value.end() || data == value.end() || !sha->is_string() || !data->is_string())
    return std::optional<fs::path>{};
  const std::string stem = digest_stem(sha->get<std::string>());
  if (stem.empty()) return std::optional<fs::path>{};
  auto ext_it = value.find("ext");
  const std::string ext = safe_ext(ext_it != value.end() && ext_it->is_string() ? ext_it->get<std::string>() : "png");
  const fs::path path = folder / fmt::format("{}.{}", stem, ext);
  std::error_code ec;
  // An existing file is hashed again before it is reused. If its bytes no longer match, the code
  // goes on and replaces it from the stored data.
  if (fs::is_regular_file(path, ec)) {
    auto existing = sha256_file_hex(path);
    if (existing && *existing == lower_ascii(stem)) return std::optional<fs::path>(path);
  }
  auto bytes = base64_decode(data->get<std::string>());
  if (!bytes) return fail(fmt::format("Image du filigrane illisible : {}", bytes.error()));
  if (sha256_hex(std::span<const std::byte>(*bytes)) != lower_ascii(stem))
    return fail("Image du filigrane illisible : empreinte SHA-256 incorrecte");
  // The write is atomic and comes after the digest check, so the name never shows a half-written
  // image.
  OSTREL_CHECK(write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  return std::optional<fs::path>(path);
}

}  // namespace

// Keeps up to five ASCII letters and digits in lower case and drops the rest, including the
// leading dot: ".JPEG" gives "jpeg" and "tar.gz" gives "targz". With nothing left it gives "png".
std::string safe_ext(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 5) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out.empty() ? "png" : out;
}

Result<Json> export_settings_get(CatalogState& state) {
  OSTREL_TRY(auto cat, settings_start(state));
  Json out = Json::object();
  auto stmt = cat.db().prepare("SELECT id, value FROM export_settings");
  if (!stmt) return fail(stmt.error());
  for (;;) {
    OSTREL_TRY(bool has, stmt->step());
    if (!has) break;
    OSTREL_TRY(auto id, stmt->row().get<std::string>(0));
    OSTREL_TRY(auto text, stmt->row().get<std::string>(1));
    // Parsing without exceptions lets one broken row be skipped while the other settings are still
    // returned.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) continue;
    // The base64 image can run to megabytes, so only its name, extension and digest are returned.
    if (id == kWatermarkKey && value.is_object()) value.erase("data");
    out[id] = std::move(value);
  }
  return out;
}

Result<bool> export_settings_set(CatalogState& state, const std::string& key, const Json& value) {
  // A plain write would get round the size limit and the digest made by the watermark setter.
  if (key == kWatermarkKey) return fail("L'image du filigrane passe par export_settings_set_watermark_image");
  OSTREL_TRY(auto cat, settings_start(state));
  return write_setting(cat.db(), key, value);
}

// Reads the image, builds the setting, writes the file and only then stores the row. If the
// database step fails, the file stays in the folder but the setting is unchanged.
Result<std::string> export_settings_set_watermark_image(CatalogState& state, const fs::path& app_data,
                                                        const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(fmt::format("Image du filigrane illisible : {}", bytes.error()));
  // The limit is 4 × 1024 × 1024 bytes and applies to the raw file; exactly 4194304 bytes still
  // pass. Base64 makes the stored text about a third longer.
  if (bytes->size() > 4194304) return fail("Image du filigrane trop lourde pour être partagée (4 Mo au plus)");
  const fs::path p(path);
  std::string ext = p.extension().string();
  Json value = Json::object();
  value["data"] = base64_encode(*bytes);
  value["ext"] = safe_ext(ext);
  value["name"] = p.has_filename() ? utf8_lossy(p.filename().string()) : std::string();
  value["sha256"] = sha256_hex(*bytes);
  OSTREL_TRY(auto folder, watermark_dir(app_data));
  // Uses the same path as a later read, so the file name and the digest check agree with
  // export_settings_watermark_image_path.
  OSTREL_TRY(auto written, materialize(folder, value));
  if (!written) return fail("Image du filigrane illisible");
  OSTREL_TRY(auto cat, settings_start(state));
  OSTREL_CHECK(write_setting(cat.db(), std::string(kWatermarkKey), value));
  return utf8_lossy(written->string());
}

// An empty result means that no usable watermark is stored; a failed query, folder or image write
// is an error.
Result<std::optional<std::string>> export_settings_watermark_image_path(CatalogState& state, const fs::path& app_data) {
  Json value;
  {
    OSTREL_TRY(auto cat, settings_start(state));
    auto text = cat.db().query_optional<std::string>("SELECT value FROM export_settings WHERE id = ?1",
                                                     std::string(kWatermarkKey));
    if (!text) return fail(text.error());
    if (!*text) return std::optional<std::string>{};
    value = Json::parse(**text, nullptr, false);
    if (value.is_discarded()) return std::optional<std::string>{};
  }
  // Tested before watermark_dir, so that no folder is created when there is no digest to name a
  // file by.
  if (!value.is_object() || !value.contains("sha256") || digest_stem(value.value("sha256", std::string())).empty())
    return std::optional<std::string>{};
  OSTREL_TRY(auto folder, watermark_dir(app_data));
  OSTREL_TRY(auto path, materialize(folder, value));
  if (!path) return std::optional<std::string>{};
  return std::optional<std::string>(utf8_lossy(path->string()));
}

}  // namespace ostrel::exporting
