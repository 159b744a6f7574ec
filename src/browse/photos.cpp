#include "browse/photos.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "catalog/database.h"
#include "catalog/name_folding.h"
#include "patients/trash.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel::browse {

namespace {

using catalog::Database;
using catalog::Row;

constexpr std::string_view kTarget = "ostrel_lib::catalog::commands";

// Columns 0-31, shared by the listing and the query by ids.
constexpr std::string_view kPhotoColumns =
    "p.id, p.session_id, p.raw_path, p.proxy_path, p.thumb_path, p.original_filename, p.mime_type, p.byte_size, "
    "p.width, p.height, p.orientation, p.captured_at_exif, p.pick_status, p.rating, p.color_label, p.is_duplicate, "
    "p.sync_status, p.created_at, p.parent_id, cl.label_text, p.last_edited_at, p.original_width, "
    "p.original_height, p.cumulative_crop_x, p.cumulative_crop_y, p.cumulative_crop_width, "
    "p.cumulative_crop_height, p.proxy_generation, p.baked_transforms, p.cached_thumbnail_path, p.exif_json, "
    "p.is_reference";

constexpr std::string_view kOrder =
    " ORDER BY COALESCE(p.captured_at_exif, p.created_at) ASC, p.created_at ASC, p.original_filename ASC, p.id ASC";

template <class T>
OrderedJson opt_json(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// A flag read as a 32-bit integer; NULL or anything unreadable is false.
bool lenient_flag(const Row& row, int index) {
  auto v = row.get<std::optional<std::int32_t>>(index);
  return v && *v && **v != 0;
}

// A real column; a value that is not finite gives none.
Result<std::optional<double>> finite_real(const Row& row, int index) {
  OSTREL_TRY(auto v, row.get<std::optional<double>>(index));
  if (v && !std::isfinite(*v)) return std::optional<double>{};
  return v;
}

// One record being built: its members, written in byte order of their keys
// when the record is finished.
struct Record {
  std::vector<std::pair<std::string_view, OrderedJson>> members;

  void set(std::string_view key, OrderedJson value) { members.emplace_back(key, std::move(value)); }
  OrderedJson* find(std::string_view key) {
    for (auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  OrderedJson finish() && {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    OrderedJson out = OrderedJson::object();
    auto& object = out.get_ref<OrderedJson::object_t&>();
    object.reserve(members.size());
    for (auto& [k, v] : members) object.emplace_back(std::string(k), std::move(v));
    return out;
  }
};

// The raw values the derived keys and the repair pass need.
struct RowFacts {
  std::string id;
  std::optional<std::string> raw_path;  // resolved
  bool has_proxy = false;
  std::optional<std::int32_t> width, height, original_width, original_height;
  std::int32_t orientation = 1;
  std::optional<double> crop_width, crop_height;
  std::optional<std::string> exif_json;
};

// Columns 0-31 into the record.
Result<RowFacts> read_common(const Row& row, const MediaContext& media, Record& r) {
  RowFacts f;
  OSTREL_TRY(f.id, row.get<std::string>(0));
  OSTREL_TRY(auto session_id, row.get<std::string>(1));
  OSTREL_TRY(auto raw, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(auto proxy, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(auto thumb, row.get<std::optional<std::string>>(4));
  OSTREL_TRY(auto filename, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto mime, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(auto byte_size, row.get<std::optional<std::int64_t>>(7));
  OSTREL_TRY(f.width, row.get<std::optional<std::int32_t>>(8));
  OSTREL_TRY(f.height, row.get<std::optional<std::int32_t>>(9));
  OSTREL_TRY(f.orientation, row.get<std::int32_t>(10));
  OSTREL_TRY(auto captured, row.get<std::optional<std::string>>(11));
  OSTREL_TRY(auto pick, row.get<std::string>(12));
  OSTREL_TRY(auto rating, row.get<std::int32_t>(13));
  OSTREL_TRY(auto color, row.get<std::optional<std::string>>(14));
  // A NULL duplicate mark (rows written by older releases or replicated
  // without the column) counts as "not a duplicate".
  OSTREL_TRY(auto duplicate, row.get<std::optional<std::int32_t>>(15));
  OSTREL_TRY(auto sync, row.get<std::string>(16));
  OSTREL_TRY(auto created, row.get<std::string>(17));
  OSTREL_TRY(auto parent, row.get<std::optional<std::string>>(18));
  OSTREL_TRY(auto label, row.get<std::optional<std::string>>(19));
  OSTREL_TRY(auto edited, row.get<std::optional<std::string>>(20));
  OSTREL_TRY(f.original_width, row.get<std::optional<std::int32_t>>(21));
  OSTREL_TRY(f.original_height, row.get<std::optional<std::int32_t>>(22));
  OSTREL_TRY(auto crop_x, finite_real(row, 23));
  OSTREL_TRY(auto crop_y, finite_real(row, 24));
  OSTREL_TRY(f.crop_width, finite_real(row, 25));
  OSTREL_TRY(f.crop_height, finite_real(row, 26));
  OSTREL_TRY(auto generation, row.get<std::optional<std::int32_t>>(27));
  OSTREL_TRY(auto baked, row.get<std::optional<std::string>>(28));
  OSTREL_TRY(auto cached, row.get<std::optional<std::string>>(29));
  OSTREL_TRY(f.exif_json, row.get<std::optional<std::string>>(30));

  f.raw_path = catalog::resolve_path_opt(media.config, raw);
  auto proxy_path = catalog::resolve_path_opt(media.config, proxy);
  auto thumb_path = catalog::resolve_path_opt(media.config, thumb);
  f.has_proxy = proxy_path.has_value();
  r.members.reserve(44);
  r.set("id", f.id);
  r.set("sessionId", std::move(session_id));
  r.set("mediaPending", !f.raw_path && !proxy_path && !thumb_path);
  r.set("rawPath", opt_json(f.raw_path));
  r.set("proxyPath", opt_json(proxy_path));
  r.set("thumbPath", opt_json(thumb_path));
  r.set("filename", opt_json(filename));
  r.set("originalFilename", opt_json(filename));
  r.set("mimeType", opt_json(mime));
  r.set("byteSize", opt_json(byte_size));
  r.set("width", opt_json(f.width));
  r.set("height", opt_json(f.height));
  r.set("orientation", f.orientation);
  r.set("capturedAtExif", opt_json(captured));
  r.set("pickStatus", std::move(pick));
  r.set("rating", rating);
  r.set("colorLabel", color.value_or("none"));
  r.set("isDuplicate", duplicate.value_or(0) != 0);
  r.set("syncStatus", std::move(sync));
  r.set("createdAt", std::move(created));
  r.set("parentId", opt_json(parent));
  r.set("labelText", opt_json(label));
  r.set("lastEditedAt", opt_json(edited));
  r.set("originalWidth", opt_json(f.original_width));
  r.set("originalHeight", opt_json(f.original_height));
  r.set("cumulativeCropX", opt_json(crop_x));
  r.set("cumulativeCropY", opt_json(crop_y));
  r.set("cumulativeCropWidth", opt_json(f.crop_width));
  r.set("cumulativeCropHeight", opt_json(f.crop_height));
  r.set("proxyGeneration", opt_json(generation));
  r.set("bakedTransforms", opt_json(baked));
  r.set("cachedThumbnailPath", opt_json(catalog::resolve_cached_thumb_opt(media.thumbnail_cache, cached)));
  r.set("exifJson", opt_json(f.exif_json));
  r.set("isReference", lenient_flag(row, 31));
  return f;
}

// proxyOversized and needsGeometryMigration from the stored values.
void derive_flags(Record& r, const RowFacts& f, const MediaContext& media, const std::string& model,
                  std::optional<double> fine_rotation) {
  const double edge = media.proxy_long_edge;
  const double longest = std::max(f.width.value_or(0), f.height.value_or(0));
  r.set("proxyOversized", media.proxy_long_edge != 0 && longest > edge * 1.02);
  GeometryFacts g;
  g.width = f.width;
  g.height = f.height;
  g.original_width = f.original_width;
  g.original_height = f.original_height;
  g.orientation = f.orientation;
  g.geometry_model = model;
  g.proxy_long_edge = media.proxy_long_edge;
  g.has_original = f.raw_path.has_value();
  g.has_proxy = f.has_proxy;
  g.crop_width = f.crop_width;
  g.crop_height = f.crop_height;
  g.check_proxy_size = false;
  g.fine_rotation = fine_rotation;
  r.set("needsGeometryMigration", needs_geometry_migration(g));
}

Status read_listing_row(const Row& row, const MediaContext& media, Record& r, RowFacts& facts) {
  OSTREL_TRY(facts, read_common(row, media, r));
  r.set("hasMetadata", lenient_flag(row, 32));
  OSTREL_TRY(auto model, row.get<std::string>(33));
  OSTREL_TRY(auto fine, row.get<std::optional<double>>(34));
  OSTREL_TRY(auto step_id, row.get<std::optional<std::string>>(35));
  OSTREL_TRY(auto step_name, row.get<std::optional<std::string>>(36));
  OSTREL_TRY(auto step_position, row.get<std::optional<std::int64_t>>(37));
  r.set("scenarioStepId", opt_json(step_id));
  r.set("scenarioStepName", opt_json(step_name));
  r.set("scenarioStepPosition", opt_json(step_position));
  derive_flags(r, facts, media, model, fine);
  return {};
}

Result<OrderedJson> read_by_id_row(const Row& row, const MediaContext& media) {
  Record r;
  OSTREL_TRY(auto facts, read_common(row, media, r));
  OSTREL_TRY(auto model, row.get<std::string>(32));
  OSTREL_TRY(auto fine, row.get<std::optional<double>>(33));
  OSTREL_TRY(auto step_id, row.get<std::optional<std::string>>(34));
  OSTREL_TRY(auto step_name, row.get<std::optional<std::string>>(35));
  OSTREL_TRY(auto patient_id, row.get<std::optional<std::string>>(36));
  OSTREL_TRY(auto patient_name, row.get<std::optional<std::string>>(37));
  OSTREL_TRY(auto patient_type, row.get<std::string>(38));
  OSTREL_TRY(auto title, row.get<std::optional<std::string>>(39));
  OSTREL_TRY(auto date, row.get<std::optional<std::string>>(40));
  OSTREL_TRY(auto specialty, row.get<std::optional<std::string>>(41));
  r.set("scenarioStepId", opt_json(step_id));
  r.set("scenarioStepName", opt_json(step_name));
  r.set("patientId", opt_json(patient_id));
  r.set("patientName", opt_json(patient_name));
  r.set("patientType", std::move(patient_type));
  r.set("sessionTitle", opt_json(title));
  r.set("sessionDate", opt_json(date));
  r.set("sessionSpecialtyId", opt_json(specialty));
  derive_flags(r, facts, media, model, fine);
  return std::move(r).finish();
}

// Fills in what a listed record lacks: its original size, its EXIF summary.
void repair_record(Database& db, const OriginalReader& reader, const RowFacts& f, Record& r) {
  bool needs_size = !f.original_width;
  bool needs_exif = !f.exif_json || f.exif_json->empty() || f.exif_json->find("\"iso\":null") != std::string::npos;
  if (!needs_size && !needs_exif) return;
  if (!f.raw_path || f.raw_path->empty()) return;
  std::filesystem::path path(*f.raw_path);
  if (needs_size && reader.dimensions) {
    if (auto size = reader.dimensions(path)) {
      (void)db.execute("UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?", size->first,
                       size->second, f.id);
      *r.find("originalWidth") = size->first;
      *r.find("originalHeight") = size->second;
    }
  }
  if (needs_exif && reader.exif_json) {
    if (auto text = reader.exif_json(path)) {
      (void)db.execute("UPDATE photos SET exif_json = ? WHERE id = ?", *text, f.id);
      *r.find("exifJson") = *text;
    }
  }
}

}  // namespace

bool needs_geometry_migration(const GeometryFacts& f) {
  if (f.geometry_model != "parametric") return true;
  if (f.has_original && !f.has_proxy) return true;
  if (f.fine_rotation && std::abs(*f.fine_rotation) > 1e-6) return true;
  if (f.crop_width && f.crop_height && (*f.crop_width <= 0 || *f.crop_height <= 0)) return true;
  if (f.check_proxy_size && f.proxy_long_edge != 0) {
    if (!f.width) return false;
    if (f.height && static_cast<double>(std::max(*f.width, *f.height)) > 1.02 * f.proxy_long_edge) return true;
  }
  if (f.width && f.height && f.original_width && f.original_height && *f.width > 0 && *f.height > 0 &&
      *f.original_width > 0 && *f.original_height > 0) {
    double ratio = static_cast<double>(*f.width) / static_cast<double>(*f.height);
    bool swapped = f.orientation >= 5 && f.orientation <= 8;
    double original = swapped ? static_cast<double>(*f.original_height) / static_cast<double>(*f.original_width)
                              : static_cast<double>(*f.original_width) / static_cast<double>(*f.original_height);
    return std::abs(ratio - original) > 0.02;
  }
  return false;
}

Result<OrderedJson> photo_list_by_session(Database& db, const MediaContext& media, const OriginalReader& reader,
                                   std::string_view session_id) {
  std::string sql = "SELECT " + std::string(kPhotoColumns) +
                    ", CASE WHEN (p.notes IS NOT NULL AND TRIM(p.notes) != '') OR EXISTS (SELECT 1 FROM "
                    "photo_hashtags ph WHERE ph.photo_id = p.id) THEN 1 ELSE 0 END AS has_metadata, "
                    "COALESCE(p.geometry_model, 'parametric'), p.baked_fine_rotation, p.scenario_step_id, st.name, "
                    "st.position FROM photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id LEFT JOIN "
                    "shooting_scenario_steps st ON st.id = p.scenario_step_id WHERE p.deleted_at IS NULL AND "
                    "p.session_id = ?" +
                    std::string(kOrder);
  std::vector<std::pair<Record, RowFacts>> rows;
  OSTREL_CHECK(db.query_each(
      sql,
      [&](const Row& row) -> Status {
        auto& [record, facts] = rows.emplace_back();
        return read_listing_row(row, media, record, facts);
      },
      session_id));
  OrderedJson records = OrderedJson::array();
  auto& out = records.get_ref<OrderedJson::array_t&>();
  out.reserve(rows.size());
  for (auto& [record, facts] : rows) {
    repair_record(db, reader, facts, record);
    out.push_back(std::move(record).finish());
  }
  return records;
}

Result<OrderedJson> photo_get_by_ids(Database& db, const MediaContext& media, const std::vector<std::string>& ids) {
  if (ids.empty()) return OrderedJson::array();
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ", ?" : "?";
  std::string sql = "SELECT " + std::string(kPhotoColumns) +
                    ", COALESCE(p.geometry_model, 'parametric'), p.baked_fine_rotation, p.scenario_step_id, "
                    "st.name, s.patient_id, pat.nom || ' ' || pat.prenom, CASE WHEN pat.external_system = "
                    "'external' THEN 'external' ELSE 'internal' END, s.title, s.captured_at, s.specialty_id FROM "
                    "photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id LEFT JOIN shooting_scenario_steps st "
                    "ON st.id = p.scenario_step_id LEFT JOIN sessions s ON s.id = p.session_id LEFT JOIN patients "
                    "pat ON pat.id = s.patient_id WHERE p.id IN (" +
                    placeholders + ")" + std::string(kOrder);
  OSTREL_TRY(auto stmt, db.prepare(sql));
  for (std::size_t i = 0; i < ids.size(); ++i) OSTREL_CHECK(stmt.bind(static_cast<int>(i + 1), ids[i]));
  OrderedJson records = OrderedJson::array();
  for (;;) {
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    OSTREL_TRY(auto r, read_by_id_row(stmt.row(), media));
    records.push_back(std::move(r));
  }
  return records;
}

// ---- flags -------------------------------------------------------------------------

const std::vector<std::string_view>& color_label_names() {
  static const std::vector<std::string_view> names{"none", "red", "orange", "yellow", "green", "blue", "purple"};
  return names;
}

Status check_color_label(std::string_view color) {
  const auto& names = color_label_names();
  if (std::find(names.begin(), names.end(), color) != names.end()) return {};
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + std::string(names[i]) + "\"";
  }
  list += "]";
  return fail("Couleur invalide: " + std::string(color) + ". Couleurs valides: " + list);
}

namespace {

template <class V>
Status set_flag(Database& db, std::string_view column, const V& value, std::string_view photo_id,
                std::string_view error_prefix) {
  std::string sql = "UPDATE photos SET " + std::string(column) + " = ?, sync_status = 'pending' WHERE id = ?";
  if (auto done = db.execute(sql, value, photo_id); !done) return fail(std::string(error_prefix) + done.error());
  return {};
}

}  // namespace

Status photo_set_pick_status(Database& db, std::string_view photo_id, std::string_view status) {
  return set_flag(db, "pick_status", status, photo_id, "Erreur mise à jour: ");
}

Status photo_set_rating(Database& db, std::string_view photo_id, std::int32_t rating) {
  return set_flag(db, "rating", std::clamp(rating, 0, 5), photo_id, "Erreur mise à jour: ");
}

Status photo_set_color_label(Database& db, std::string_view photo_id, std::string_view color) {
  OSTREL_CHECK(check_color_label(color));
  return set_flag(db, "color_label", color, photo_id, "Erreur mise à jour: ");
}

Status photo_set_notes(Database& db, std::string_view photo_id, std::string_view notes) {
  std::string_view trimmed = catalog::trim_white_space(notes);
  std::optional<std::string> value;
  if (!trimmed.empty()) value = std::string(trimmed);
  return set_flag(db, "notes", value, photo_id, "Erreur mise à jour note: ");
}

Status photo_set_is_reference(Database& db, std::string_view photo_id, bool is_reference) {
  OSTREL_CHECK(set_flag(db, "is_reference", is_reference ? 1 : 0, photo_id, "Erreur mise à jour is_reference: "));
  log::info(kTarget, "Photo {} marquée comme référence: {}", photo_id, is_reference);
  return {};
}

Status photos_batch_set_is_reference(Database& db, const std::vector<std::string>& photo_ids, bool is_reference) {
  for (const auto& id : photo_ids) {
    std::string prefix = "Erreur mise à jour is_reference pour " + id + ": ";
    OSTREL_CHECK(set_flag(db, "is_reference", is_reference ? 1 : 0, id, prefix));
  }
  log::info(kTarget, "{} photos marquées comme référence: {}", photo_ids.size(), is_reference);
  return {};
}

// ---- reference photos ------------------------------------------------------------------

Result<std::vector<UserReferenceGroup>> get_user_references(Database& db, const MediaContext& media,
                                                            const std::optional<std::string>& search) {
  constexpr std::string_view sql =
      "SELECT p.id, p.thumb_path, p.cached_thumbnail_path, p.proxy_path, p.original_filename, p.session_id, "
      "p.captured_at_exif, s.patient_id, pat.prenom, pat.nom FROM photos p JOIN sessions s ON p.session_id = s.id "
      "JOIN patients pat ON s.patient_id = pat.id WHERE p.deleted_at IS NULL AND p.is_reference = 1 AND (?1 IS "
      "NULL OR (pat.prenom || ' ' || pat.nom) LIKE '%' || ?1 || '%' OR (pat.nom || ' ' || pat.prenom) LIKE '%' || "
      "?1 || '%') ORDER BY pat.nom, pat.prenom, p.captured_at_exif DESC";
  std::map<std::string, UserReferenceGroup> groups;
  std::size_t total = 0;
  OSTREL_CHECK(db.query_each(
      sql,
      [&](const Row& row) -> Status {
        UserReferencePhoto photo;
        OSTREL_TRY(photo.id, row.get<std::string>(0));
        // A photo replicated without its thumbnail path or original file
        // name is still listed: the missing values read as empty/absent.
        OSTREL_TRY(auto thumb, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(auto cached, row.get<std::optional<std::string>>(2));
        OSTREL_TRY(auto proxy, row.get<std::optional<std::string>>(3));
        OSTREL_TRY(photo.original_filename, row.get<std::optional<std::string>>(4));
        OSTREL_TRY(photo.session_id, row.get<std::string>(5));
        OSTREL_TRY(photo.captured_at, row.get<std::optional<std::string>>(6));
        OSTREL_TRY(auto patient_id, row.get<std::string>(7));
        OSTREL_TRY(auto prenom, row.get<std::string>(8));
        OSTREL_TRY(auto nom, row.get<std::string>(9));
        photo.thumb_path = utf8_lossy(media.config.resolve(thumb.value_or("")).string());
        photo.cached_thumbnail_path = catalog::resolve_cached_thumb_opt(media.thumbnail_cache, cached);
        photo.proxy_path = catalog::resolve_path_opt(media.config, proxy);
        auto [it, inserted] = groups.try_emplace(patient_id);
        if (inserted) {
          it->second.patient_id = patient_id;
          it->second.patient_name = prenom + " " + nom;
        }
        it->second.photos.push_back(std::move(photo));
        ++total;
        return {};
      },
      search));
  std::vector<UserReferenceGroup> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) out.push_back(std::move(group));
  std::stable_sort(out.begin(), out.end(), [](const UserReferenceGroup& a, const UserReferenceGroup& b) {
    return catalog::unicode_lower(a.patient_name) < catalog::unicode_lower(b.patient_name);
  });
  log::info(kTarget, "get_user_references: {} groupes, {} photos total", out.size(), total);
  return out;
}

}  // namespace ostrel::browse
