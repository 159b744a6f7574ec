/*
 * Reads photo rows of the catalog into PhotoRecord and writes per-photo flags back. Both row
 * readers start with the same 32 columns, taken by position in read_common, then read their own
 * trailing columns and end in derive_flags, which needs the sizes and resolved paths. The session
 * listing collects its rows first and then lets repair_record fill gaps from the original files;
 * the query by ids repairs nothing. The flag setters go through set_flag, which also sets
 * sync_status to 'pending'. Reference photos are gathered in a map by patient id, then sorted by
 * name.
 */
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
#include "history/geometry.h"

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

// The EXIF capture time decides where there is one, the creation time otherwise. The later columns
// break ties, so photos taken at the same moment keep the same order from one call to the next.
constexpr std::string_view kOrder =
    " ORDER BY COALESCE(p.captured_at_exif, p.created_at) ASC, p.created_at ASC, p.original_filename ASC, p.id ASC";

// A flag read as a 32-bit integer; NULL or anything unreadable is false.
bool lenient_flag(const Row& row, int index) {
  // The read, the NULL and the value are tested in that order: a failed read ends here as false
  // and does not fail the whole row.
  auto v = row.get<std::optional<std::int32_t>>(index);
  return v && *v && **v != 0;
}

// A real column; a value that is not finite gives none.
Result<std::optional<double>> finite_real(const Row& row, int index) {
  // A failed read still fails the row. Only NaN and infinity, for which JSON has no number, turn
  // into none.
  OSTREL_TRY(auto v, row.get<std::optional<double>>(index));
  if (v && !std::isfinite(*v)) return std::optional<double>{};
  return v;
}

// Columns 0-31 into the record; answers whether the photo has a proxy.
Result<bool> read_common(const Row& row, const MediaContext& media, PhotoRecord& r) {
  // Each index is a position in kPhotoColumns. Inserting a column there shifts the indices after
  // it here and the trailing ones in read_listing_row and read_by_id_row, which start at 32.
  OSTREL_TRY(r.id, row.get<std::string>(0));
  OSTREL_TRY(r.session_id, row.get<std::string>(1));
  OSTREL_TRY(auto raw, row.get<std::optional<std::string>>(2));
  OSTREL_TRY(auto proxy, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(auto thumb, row.get<std::optional<std::string>>(4));
  OSTREL_TRY(r.filename, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(r.mime_type, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(r.byte_size, row.get<std::optional<std::int64_t>>(7));
  OSTREL_TRY(r.width, row.get<std::optional<std::int32_t>>(8));
  OSTREL_TRY(r.height, row.get<std::optional<std::int32_t>>(9));
  OSTREL_TRY(r.orientation, row.get<std::int32_t>(10));
  OSTREL_TRY(r.captured_at_exif, row.get<std::optional<std::string>>(11));
  OSTREL_TRY(r.pick_status, row.get<std::string>(12));
  OSTREL_TRY(r.rating, row.get<std::int32_t>(13));
  OSTREL_TRY(auto color, row.get<std::optional<std::string>>(14));
  // A NULL colour reads as "none", which is itself one of the names check_color_label accepts.
  r.color_label = color ? std::move(*color) : std::string("none");
  // A NULL duplicate mark (rows written by older releases or replicated
  // without the column) counts as "not a duplicate".
  OSTREL_TRY(auto duplicate, row.get<std::optional<std::int32_t>>(15));
  r.is_duplicate = duplicate.value_or(0) != 0;
  OSTREL_TRY(r.sync_status, row.get<std::string>(16));
  OSTREL_TRY(r.created_at, row.get<std::string>(17));
  OSTREL_TRY(r.parent_id, row.get<std::optional<std::string>>(18));
  OSTREL_TRY(r.label_text, row.get<std::optional<std::string>>(19));
  OSTREL_TRY(r.last_edited_at, row.get<std::optional<std::string>>(20));
  OSTREL_TRY(r.original_width, row.get<std::optional<std::int32_t>>(21));
  OSTREL_TRY(r.original_height, row.get<std::optional<std::int32_t>>(22));
  OSTREL_TRY(r.cumulative_crop_x, finite_real(row, 23));
  OSTREL_TRY(r.cumulative_crop_y, finite_real(row, 24));
  OSTREL_TRY(r.cumulative_crop_width, finite_real(row, 25));
  OSTREL_TRY(r.cumulative_crop_height, finite_real(row, 26));
  OSTREL_TRY(r.proxy_generation, row.get<std::optional<std::int32_t>>(27));
  OSTREL_TRY(r.baked_transforms, row.get<std::optional<std::string>>(28));
  OSTREL_TRY(auto cached, row.get<std::optional<std::string>>(29));
  OSTREL_TRY(r.exif_json, row.get<std::optional<std::string>>(30));
  r.is_reference = lenient_flag(row, 31);

  r.raw_path = catalog::resolve_path_opt(media.config, raw);
  r.proxy_path = catalog::resolve_path_opt(media.config, proxy);
  r.thumb_path = catalog::resolve_path_opt(media.config, thumb);
  // Judged on the resolved paths. A cached thumbnail does not count: a photo that has nothing else
  // is still pending.
  r.media_pending = !r.raw_path && !r.proxy_path && !r.thumb_path;
  r.cached_thumbnail_path = catalog::resolve_cached_thumb_opt(media.thumbnail_cache, cached);
  return r.proxy_path.has_value();
}

// proxyOversized and needsGeometryMigration from the stored values.
void derive_flags(PhotoRecord& r, const MediaContext& media, const std::string& model,
                  std::optional<double> fine_rotation) {
  // Two percent of slack is allowed: with an edge of 2000, a longest side of 2040 passes and 2041
  // is oversized. An edge of 0 switches the test off, as otherwise any photo with a size would
  // exceed it. A missing width or height counts as 0.
  const double edge = media.proxy_long_edge;
  const double longest = std::max(r.width.value_or(0), r.height.value_or(0));
  r.proxy_oversized = media.proxy_long_edge != 0 && longest > edge * 1.02;
  history::GeometryRow g;
  g.width = r.width;
  g.height = r.height;
  g.original_width = r.original_width;
  g.original_height = r.original_height;
  g.orientation = r.orientation;
  g.geometry_model = model;
  // Presence comes from the resolved paths, so read_common must have filled the record before
  // this.
  g.has_raw_path = r.raw_path.has_value();
  g.has_proxy_path = r.proxy_path.has_value();
  g.crop_width = r.cumulative_crop_width;
  g.crop_height = r.cumulative_crop_height;
  g.baked_fine_rotation = fine_rotation;
  r.needs_geometry_migration = history::needs_geometry_migration(g, false, media.proxy_long_edge);
}

// Columns 32 to 37 are the ones the listing's SELECT appends after kPhotoColumns, in the same
// order; the two must change together.
Status read_listing_row(const Row& row, const MediaContext& media, PhotoRecord& r) {
  OSTREL_CHECK(read_common(row, media, r));
  r.has_metadata = lenient_flag(row, 32);
  OSTREL_TRY(auto model, row.get<std::string>(33));
  OSTREL_TRY(auto fine, row.get<std::optional<double>>(34));
  OSTREL_TRY(r.scenario_step_id, row.get<std::optional<std::string>>(35));
  OSTREL_TRY(r.scenario_step_name, row.get<std::optional<std::string>>(36));
  OSTREL_TRY(auto position, row.get<std::optional<std::int64_t>>(37));
  // Assigning even an empty position fills the outer optional, so a photo without a scenario step
  // answers null here and the key is not left out.
  r.scenario_step_position = position;
  derive_flags(r, media, model, fine);
  return {};
}

// This SELECT has no has_metadata column, so the geometry model sits at 32 and not at 33 as in the
// listing. has_metadata and scenario_step_position are never set, which keeps their keys out of
// the answer.
Result<PhotoRecord> read_by_id_row(const Row& row, const MediaContext& media) {
  PhotoRecord r;
  OSTREL_CHECK(read_common(row, media, r));
  OSTREL_TRY(auto model, row.get<std::string>(32));
  OSTREL_TRY(auto fine, row.get<std::optional<double>>(33));
  OSTREL_TRY(r.scenario_step_id, row.get<std::optional<std::string>>(34));
  OSTREL_TRY(r.scenario_step_name, row.get<std::optional<std::string>>(35));
  OSTREL_TRY(auto patient_id, row.get<std::optional<std::string>>(36));
  r.patient_id = std::move(patient_id);
  OSTREL_TRY(auto patient_name, row.get<std::optional<std::string>>(37));
  r.patient_name = std::move(patient_name);
  // The CASE gives text even when no patient was joined: a NULL external_system is not equal to
  // 'external', so the ELSE answers 'internal'. Hence a plain string here and a single optional in
  // the record.
  OSTREL_TRY(auto patient_type, row.get<std::string>(38));
  r.patient_type = std::move(patient_type);
  OSTREL_TRY(auto session_title, row.get<std::optional<std::string>>(39));
  r.session_title = std::move(session_title);
  OSTREL_TRY(auto session_date, row.get<std::optional<std::string>>(40));
  r.session_date = std::move(session_date);
  OSTREL_TRY(auto session_specialty_id, row.get<std::optional<std::string>>(41));
  r.session_specialty_id = std::move(session_specialty_id);
  derive_flags(r, media, model, fine);
  return r;
}

// Fills in what a listed record lacks: its original size, its EXIF summary.
void repair_record(Database& db, const OriginalReader& reader, PhotoRecord& r) {
  bool needs_size = !r.original_width;
  // A summary holding "iso":null is read again like a missing one. The search is for that exact
  // compact spelling, with no space after the colon. Unlike set_flag, the updates below leave
  // sync_status alone.
  bool needs_exif = !r.exif_json || r.exif_json->empty() || r.exif_json->find("\"iso\":null") != std::string::npos;
  if (!needs_size && !needs_exif) return;
  if (!r.raw_path || r.raw_path->empty()) return;
  std::filesystem::path path(*r.raw_path);
  if (needs_size && reader.dimensions) {
    if (auto size = reader.dimensions(path)) {
      (void)db.execute("UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?", size->first,
                       size->second, r.id);
      // The result of the UPDATE is dropped, so the record carries the measured size even if the
      // row could not be written.
      r.original_width = static_cast<std::int32_t>(size->first);
      r.original_height = static_cast<std::int32_t>(size->second);
    }
  }
  if (needs_exif && reader.exif_json) {
    if (auto text = reader.exif_json(path)) {
      (void)db.execute("UPDATE photos SET exif_json = ? WHERE id = ?", *text, r.id);
      r.exif_json = std::move(*text);
    }
  }
}

}  // namespace

Result<std::vector<PhotoRecord>> photo_list_by_session(Database& db, const MediaContext& media,
                                                       const OriginalReader& reader, std::string_view session_id) {
  // A note of spaces alone does not count as metadata; one hashtag does. The LEFT JOINs keep
  // photos that have no label or no scenario step.
  std::string sql = "SELECT " + std::string(kPhotoColumns) +
                    ", CASE WHEN (p.notes IS NOT NULL AND TRIM(p.notes) != '') OR EXISTS (SELECT 1 FROM "
                    "photo_hashtags ph WHERE ph.photo_id = p.id) THEN 1 ELSE 0 END AS has_metadata, "
                    "COALESCE(p.geometry_model, 'parametric'), p.baked_fine_rotation, p.scenario_step_id, st.name, "
                    "st.position FROM photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id LEFT JOIN "
                    "shooting_scenario_steps st ON st.id = p.scenario_step_id WHERE p.deleted_at IS NULL AND "
                    "p.session_id = ?" +
                    std::string(kOrder);
  std::vector<PhotoRecord> rows;
  OSTREL_CHECK(db.query_each(
      sql, [&](const Row& row) -> Status { return read_listing_row(row, media, rows.emplace_back()); }, session_id));
  // The repairs write to the table being listed, so they wait until the SELECT has been read to
  // its end. They touch no column of kOrder, so the rows stay sorted.
  for (auto& record : rows) repair_record(db, reader, record);
  return rows;
}

Result<std::vector<PhotoRecord>> photo_get_by_ids(Database& db, const MediaContext& media,
                                                const std::vector<std::string>& ids) {
  std::vector<PhotoRecord> records;
  // Without ids the statement would read "IN ()", so the answer is given before any SQL is built.
  if (ids.empty()) return records;
  std::string placeholders;
  // Three ids give "?, ?, ?". IN tests membership, so an id listed twice still yields one record,
  // and the order of the ids has no effect on the result.
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ", ?" : "?";
  // The name is nom then prenom here, the reverse of get_user_references, and it is NULL as soon
  // as either part is NULL.
  std::string sql = "SELECT " + std::string(kPhotoColumns) +
                    ", COALESCE(p.geometry_model, 'parametric'), p.baked_fine_rotation, p.scenario_step_id, "
                    "st.name, s.patient_id, pat.nom || ' ' || pat.prenom, CASE WHEN pat.external_system = "
                    "'external' THEN 'external' ELSE 'internal' END, s.title, s.captured_at, s.specialty_id FROM "
                    "photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id LEFT JOIN shooting_scenario_steps st "
                    "ON st.id = p.scenario_step_id LEFT JOIN sessions s ON s.id = p.session_id LEFT JOIN patients "
                    "pat ON pat.id = s.patient_id WHERE p.id IN (" +
                    placeholders + ")" + std::string(kOrder);
  OSTREL_TRY(auto stmt, db.prepare(sql));
  // Parameters count from 1: ids[0] goes to the first placeholder.
  for (std::size_t i = 0; i < ids.size(); ++i) OSTREL_CHECK(stmt.bind(static_cast<int>(i + 1), ids[i]));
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

// The match is exact, so "Red" is refused, with a message that ends in the list ["none", "red",
// "orange", "yellow", "green", "blue", "purple"].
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

// The column name is pasted into the SQL text, so it must be a literal chosen in this code; the
// value and the id are bound. An UPDATE that matches no row is not an error in SQL, so success
// does not prove that the photo exists.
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
  // A rating of 9 is stored as 5 and one of -1 as 0; neither is refused.
  return set_flag(db, "rating", std::clamp(rating, 0, 5), photo_id, "Erreur mise à jour: ");
}

Status photo_set_color_label(Database& db, std::string_view photo_id, std::string_view color) {
  // Checked before the write, so a refused colour changes neither the row nor its sync_status.
  OSTREL_CHECK(check_color_label(color));
  return set_flag(db, "color_label", color, photo_id, "Erreur mise à jour: ");
}

Status photo_set_notes(Database& db, std::string_view photo_id, std::string_view notes) {
  std::string_view trimmed = trim_white_space(notes);
  std::optional<std::string> value;
  // For a blank note the optional stays empty. Binding it clears the column, so has_metadata then
  // depends on hashtags alone.
  if (!trimmed.empty()) value = std::string(trimmed);
  return set_flag(db, "notes", value, photo_id, "Erreur mise à jour note: ");
}

Status photo_set_is_reference(Database& db, std::string_view photo_id, bool is_reference) {
  // Written as the integer 1 or 0, because get_user_references selects on is_reference = 1.
  OSTREL_CHECK(set_flag(db, "is_reference", is_reference ? 1 : 0, photo_id, "Erreur mise à jour is_reference: "));
  log::info(kTarget, "Photo {} marquée comme référence: {}", photo_id, is_reference);
  return {};
}

Status photos_batch_set_is_reference(Database& db, const std::vector<std::string>& photo_ids, bool is_reference) {
  // No transaction is opened here: when the third of five ids fails, the first two stay marked
  // unless the caller's own transaction is rolled back. The prefix names the failing id, and the
  // log line appears only after all have passed.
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
  // One bound value serves each ?1, and NULL switches the filter off. The name is tried in both
  // orders, so a search can run across prenom and nom either way round. The inner joins leave out
  // photos without a session or a patient.
  constexpr std::string_view sql =
      "SELECT p.id, p.thumb_path, p.cached_thumbnail_path, p.proxy_path, p.original_filename, p.session_id, "
      "p.captured_at_exif, s.patient_id, pat.prenom, pat.nom FROM photos p JOIN sessions s ON p.session_id = s.id "
      "JOIN patients pat ON s.patient_id = pat.id WHERE p.deleted_at IS NULL AND p.is_reference = 1 AND (?1 IS "
      "NULL OR (pat.prenom || ' ' || pat.nom) LIKE '%' || ?1 || '%' OR (pat.nom || ' ' || pat.prenom) LIKE '%' || "
      "?1 || '%') ORDER BY pat.nom, pat.prenom, p.captured_at_exif DESC";
  // Keyed by patient id and not by name, so two patients with the same name keep separate groups.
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
        // Only a patient's first row fills the group's heading; later rows just add their photo.
        // Photos are appended in query order, so each group stays sorted by descending capture
        // time.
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
  // The map hands the groups over in patient id order, which loses the SQL order between patients,
  // so they are sorted again here. The sort is stable: names equal after lower-casing stay in id
  // order. The name compared starts with prenom, not with nom as in the query.
  std::stable_sort(out.begin(), out.end(), [](const UserReferenceGroup& a, const UserReferenceGroup& b) {
    return catalog::unicode_lower(a.patient_name) < catalog::unicode_lower(b.patient_name);
  });
  log::info(kTarget, "get_user_references: {} groupes, {} photos total", out.size(), total);
  return out;
}

}  // namespace ostrel::browse
