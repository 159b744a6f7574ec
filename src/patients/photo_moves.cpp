/*
 * Duplicates a photo inside its session and moves photos into a session of a chosen patient,
 * changing the database rows together with the files they name. A duplicate gets its own proxy and
 * thumbnail but shares the original file, and is read back as JSON once its row, history and tags
 * are stored. A move first settles the target session, then relocates the files and updates the
 * row photo by photo, and last deletes the source sessions left empty. The two meet in the shared
 * original: a move copies a file that another row still names and renames it otherwise.
 */
#include "patients/photo_moves.h"

#include <chrono>
#include <ctime>
#include <set>
#include <system_error>

#include "patients/patients_support.h"
#include "patients/trash.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMoveLog = "ostrel_lib::catalog::commands";

// Reads exactly n decimal digits, with no sign or blank allowed, and writes `out` only on success.
// On "2024-05", position 5 and length 2 give 5.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The fields as written in the text, without a zone. format_plus_one relies on parse_wall having
// checked their ranges.
struct WallTime {
  int y, mo, d, h, mi, s;
};

// "YYYY-MM-DD?HH:MM:SS" with the separator `sep`; answers the position
// after the seconds, or 0.
std::size_t parse_wall(std::string_view t, char sep, WallTime& w) {
  // The order of the tests matters: digits checks its own bounds, and the length test comes before
  // the first t[...], so a short text fails without being read past its end. A failed parse may
  // leave `w` partly filled.
  if (!digits(t, 0, 4, w.y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, w.mo) || t[7] != '-' ||
      !digits(t, 8, 2, w.d) || t[10] != sep || !digits(t, 11, 2, w.h) || t[13] != ':' || !digits(t, 14, 2, w.mi) ||
      t[16] != ':' || !digits(t, 17, 2, w.s))
    return 0;
  using namespace std::chrono;
  // ok() refuses days the month does not have, such as 2023-02-29.
  year_month_day ymd{year{w.y}, month{static_cast<unsigned>(w.mo)}, day{static_cast<unsigned>(w.d)}};
  // Second 60 is accepted, as leap seconds are written that way. format_plus_one carries it over:
  // 23:59:60 plus one second becomes 00:00:01 of the next day.
  if (!ymd.ok() || w.h > 23 || w.mi > 59 || w.s > 60) return 0;
  return 19;
}

// Answers the position after an optional fraction: 23 for ".123" starting at 19, and 19 itself
// when there is no dot. A dot without digits gives npos, which callers must tell from a position.
std::size_t skip_fraction(std::string_view t, std::size_t pos) {
  if (pos < t.size() && t[pos] == '.') {
    std::size_t i = pos + 1;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == pos + 1) return std::string_view::npos;
    return i;
  }
  return pos;
}

std::string format_plus_one(const WallTime& w, char sep) {
  using namespace std::chrono;
  // Adding on a time point lets the second carry through every field: 2023-12-31 23:59:59 becomes
  // 2024-01-01 00:00:00.
  sys_seconds t = sys_days{year{w.y} / w.mo / w.d} + hours{w.h} + minutes{w.mi} + seconds{w.s} + seconds{1};
  // floor also rounds down before 1970, where a plain cast would round toward zero and leave a
  // negative time of day.
  auto day_point = floor<days>(t);
  year_month_day ymd{day_point};
  hh_mm_ss hms{t - day_point};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep, hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// The stored path of the copy of a photo file for the new photo id.
std::string copy_target_stored(std::string_view stored, std::string_view new_id) {
  // The copy stays in its source's folder and takes the new id as its name: "p/s/old.png" with the
  // id N gives "p/s/N.png".
  fs::path p{std::string(stored)};
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is missing or is not valid UTF-8 becomes "jpg", so the stored path remains
  // valid text.
  if (ext.empty() || utf8_lossy(ext) != ext) ext = "jpg";
  std::string parent = utf8_lossy(p.parent_path().native());
  for (auto& ch : parent)
    if (ch == '\\') ch = '/';
  if (parent.empty()) return fmt::format("{}.{}", new_id, ext);
  return fmt::format("{}/{}.{}", parent, new_id, ext);
}

// Answers the target in its stored form, not the resolved one, so that the caller can write it to
// the row as it is.
Result<std::string> copy_photo_file(const CatalogConfig& config, const std::string& stored, std::string_view new_id) {
  std::string target = copy_target_stored(stored, new_id);
  const fs::path to = config.resolve(target);
  if (auto copied = copy_file_whole(config.resolve(stored), to); !copied)
    return fail(write_failure_text(copied.error(), to.parent_path(), {},
                                   fmt::format("Erreur copie fichier ({} -> {}): {}", stored, target,
                                               copied.error().message())));
  return target;
}

// Follows the type of the stored value, which SQLite can vary from row to row: an integer stays an
// integer in the JSON and a real stays a real. The type is tested first, which is why the numeric
// reads are dereferenced without a check.
Json opt_json(const Row& row, int i) {
  switch (row.type(i)) {
    case ColumnType::Null: return nullptr;
    case ColumnType::Integer: return *row.get<std::int64_t>(i);
    case ColumnType::Real: return *row.get<double>(i);
    default: {
      auto t = row.get<std::string>(i);
      return t ? Json(*t) : Json(nullptr);
    }
  }
}

// The duplicate read back as the front end receives photo rows.
Result<Json> read_photo_row(CatalogManager& catalog, const fs::path& cache, std::string_view id) {
  // The reads below go by position, from 0 (p.id) to 31 (p.is_reference), so a column added in the
  // middle shifts all that follow it. The LEFT JOIN keeps a photo without a label, whose label
  // text is then null.
  OSTREL_TRY(auto stmt, catalog.db().prepare(
                            "SELECT p.id, p.session_id, p.raw_path, p.proxy_path, p.thumb_path, p.original_filename, "
                            "p.mime_type, p.byte_size, p.width, p.height, p.orientation, p.captured_at_exif, "
                            "p.pick_status, p.rating, p.color_label, p.is_duplicate, p.sync_status, p.created_at, "
                            "p.parent_id, l.label_text, p.last_edited_at, p.original_width, p.original_height, "
                            "p.cumulative_crop_x, p.cumulative_crop_y, p.cumulative_crop_width, "
                            "p.cumulative_crop_height, p.proxy_generation, p.baked_transforms, "
                            "p.cached_thumbnail_path, p.exif_json, p.is_reference "
                            "FROM photos p LEFT JOIN custom_labels l ON l.id = p.label_id WHERE p.id = ?1"));
  OSTREL_CHECK(stmt.bind(1, id));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return fail(std::string(kNoRowsError));
  auto row = stmt.row();
  const CatalogConfig& config = catalog.config();
  // Hides the helper of the same name inside this function: this one reads a column, and a failed
  // read fails the whole row.
  auto opt_text = [&](int i) -> Result<Json> {
    OSTREL_TRY(auto v, row.get<std::optional<std::string>>(i));
    return v ? Json(*v) : Json(nullptr);
  };
  // The front end receives the path resolved through the catalog's configuration, not the stored
  // text.
  auto path_of = [&](int i) -> Result<Json> {
    OSTREL_TRY(auto v, row.get<std::optional<std::string>>(i));
    auto p = resolve_path_opt(config, v);
    return p ? Json(*p) : Json(nullptr);
  };
  Json j = Json::object();
  OSTREL_TRY(j["id"], row.get<std::string>(0));
  OSTREL_TRY(j["sessionId"], row.get<std::string>(1));
  OSTREL_TRY(j["rawPath"], path_of(2));
  OSTREL_TRY(j["proxyPath"], path_of(3));
  OSTREL_TRY(j["thumbPath"], path_of(4));
  OSTREL_TRY(j["filename"], opt_text(5));
  j["originalFilename"] = j["filename"];
  OSTREL_TRY(j["mimeType"], opt_text(6));
  OSTREL_TRY(auto size, row.get<std::optional<std::int64_t>>(7));
  j["byteSize"] = size ? Json(*size) : Json(nullptr);
  OSTREL_TRY(auto w, row.get<std::optional<std::int64_t>>(8));
  j["width"] = w ? Json(*w) : Json(nullptr);
  OSTREL_TRY(auto h, row.get<std::optional<std::int64_t>>(9));
  j["height"] = h ? Json(*h) : Json(nullptr);
  OSTREL_TRY(j["orientation"], row.get<std::int64_t>(10));
  OSTREL_TRY(j["capturedAtExif"], opt_text(11));
  OSTREL_TRY(j["pickStatus"], row.get<std::string>(12));
  OSTREL_TRY(j["rating"], row.get<std::int64_t>(13));
  OSTREL_TRY(auto color, row.get<std::optional<std::string>>(14));
  // A null colour goes out as the text "none", not as JSON null.
  j["colorLabel"] = color ? *color : "none";
  OSTREL_TRY(j["isDuplicate"], row.get<bool>(15));
  OSTREL_TRY(j["syncStatus"], row.get<std::string>(16));
  OSTREL_TRY(j["createdAt"], row.get<std::string>(17));
  OSTREL_TRY(j["parentId"], opt_text(18));
  OSTREL_TRY(j["labelText"], opt_text(19));
  OSTREL_TRY(j["lastEditedAt"], opt_text(20));
  j["originalWidth"] = opt_json(row, 21);
  j["originalHeight"] = opt_json(row, 22);
  j["cumulativeCropX"] = opt_json(row, 23);
  j["cumulativeCropY"] = opt_json(row, 24);
  j["cumulativeCropWidth"] = opt_json(row, 25);
  j["cumulativeCropHeight"] = opt_json(row, 26);
  j["proxyGeneration"] = opt_json(row, 27);
  OSTREL_TRY(j["bakedTransforms"], opt_text(28));
  OSTREL_TRY(auto cached, row.get<std::optional<std::string>>(29));
  // Cached thumbnails are resolved against the cache folder, unlike the other paths of the row,
  // which go through the catalog's configuration.
  auto cached_path = resolve_cached_thumb_opt(cache, cached);
  j["cachedThumbnailPath"] = cached_path ? Json(*cached_path) : Json(nullptr);
  OSTREL_TRY(j["exifJson"], opt_text(30));
  // Read leniently: a value that cannot be read as an integer counts as false and does not fail
  // the row.
  auto reference = row.get<std::int64_t>(31);
  j["isReference"] = reference && *reference != 0;
  j["hasMetadata"] = false;
  return j;
}

}  // namespace

// Tries the 'T' form with an optional zone, then the form with a space. A text that fits neither
// comes back unchanged. The fraction is dropped and the zone kept: "2024-03-10T10:59:59.5+02:00"
// becomes "2024-03-10T11:00:00+02:00".
std::optional<std::string> capture_time_plus_one_second(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  WallTime w{};
  if (parse_wall(t, 'T', w)) {
    std::size_t pos = skip_fraction(t, 19);
    if (pos != std::string_view::npos) {
      std::string_view rest = t.substr(pos);
      if (rest == "Z") return format_plus_one(w, 'T') + "Z";
      int oh = 0, om = 0;
      if (rest == "z") return format_plus_one(w, 'T') + "+00:00";
      // The offset is checked but not applied: one second more on the local time is one second
      // more in any zone, so its text is appended as it stands.
      if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2, oh) && rest[3] == ':' &&
          digits(rest, 4, 2, om) && oh < 24 && om < 60)
        return format_plus_one(w, 'T') + std::string(rest);
      if (rest.empty()) return format_plus_one(w, 'T');
    }
  }
  if (parse_wall(t, ' ', w)) {
    std::size_t pos = skip_fraction(t, 19);
    // Only a fraction may follow in this form; with a zone, as in "2024-03-10 10:59:59Z", the text
    // is returned unchanged. SQLite's datetime('now'), used for created_at, writes this form.
    if (pos == t.size()) return format_plus_one(w, ' ');
  }
  return text;
}

// Copies the files first and inserts the row afterwards, so the row never names a copy that was
// not made.
Result<Json> photo_duplicate(CatalogManager& catalog, const fs::path& cache, std::string_view source_id) {
  Database& db = catalog.db();
  const CatalogConfig& config = catalog.config();
  std::optional<std::string> proxy, thumb;
  {
    // The block lets go of the statement before the writes below begin.
    auto stmt = db.prepare("SELECT proxy_path, thumb_path FROM photos WHERE id = ?");
    if (!stmt) return fail("Photo source introuvable: " + stmt.error());
    (void)stmt->bind(1, source_id);
    auto has_row = stmt->step();
    if (!has_row) return fail("Photo source introuvable: " + has_row.error());
    if (!*has_row) return fail("Photo source introuvable: " + std::string(kNoRowsError));
    auto p = stmt->row().get<std::optional<std::string>>(0);
    auto t = stmt->row().get<std::optional<std::string>>(1);
    if (!p) return fail("Photo source introuvable: " + p.error());
    if (!t) return fail("Photo source introuvable: " + t.error());
    proxy = *p;
    thumb = *t;
  }
  std::string new_id = uuid_v4();
  // created_at stands in for a photo without an EXIF time. The added second makes the copy sort
  // just after its source by capture time.
  auto captured =
      db.query_value<std::optional<std::string>>("SELECT COALESCE(captured_at_exif, created_at) FROM photos WHERE id = ?",
                                                 source_id);
  if (!captured) return fail("Photo source introuvable: " + captured.error());
  std::optional<std::string> new_capture = capture_time_plus_one_second(*captured);

  std::optional<std::string> new_proxy, new_thumb;
  if (proxy && !proxy->empty()) {
    // A proxy that cannot be copied ends the duplication here, before any row is written.
    OSTREL_TRY(new_proxy, copy_photo_file(config, *proxy, new_id));
  }
  if (thumb && !thumb->empty()) {
    // The thumbnail is optional: if its copy fails, the new row holds NULL and the duplication
    // goes on.
    if (auto r = copy_photo_file(config, *thumb, new_id)) new_thumb = *r;
  }
  // raw_path is taken over unchanged, so both rows name one original file, which
  // photo_move_to_patient checks for. duplicate_of receives the source's id, while the parent and
  // the cached thumbnail start as NULL and both statuses as 'pending'. The two column lists pair
  // up by position and must be changed together.
  auto inserted = db.execute(
      "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, raw_content_hash, sha256_proxy, "
      "original_filename, mime_type, byte_size, width, height, original_width, original_height, orientation, "
      "exif_json, captured_at_exif, rating, color_label, label_id, notes, is_reference, cumulative_crop_x, "
      "cumulative_crop_y, cumulative_crop_width, cumulative_crop_height, cumulative_crop_rotation, proxy_generation, "
      "baked_transforms, baked_fine_rotation, geometry_model, current_sequence, last_edited_at, is_duplicate, "
      "duplicate_of, parent_id, cached_thumbnail_path, pick_status, sync_status, created_at, updated_at) "
      "SELECT ?1, session_id, raw_path, ?2, ?3, raw_content_hash, sha256_proxy, original_filename, mime_type, "
      "byte_size, width, height, original_width, original_height, orientation, exif_json, ?4, rating, color_label, "
      "label_id, notes, is_reference, cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
      "cumulative_crop_height, cumulative_crop_rotation, proxy_generation, baked_transforms, baked_fine_rotation, "
      "geometry_model, current_sequence, last_edited_at, 1, id, NULL, NULL, 'pending', 'pending', datetime('now'), "
      "datetime('now') FROM photos WHERE id = ?5",
      new_id, new_proxy, new_thumb, new_capture, source_id);
  // Without a row, nothing would refer to the copied files, so they are removed. A failed removal
  // is ignored, so that the insert's error is the one reported.
  if (!inserted) {
    if (new_proxy) (void)remove_file_if_present(config.resolve(*new_proxy));
    if (new_thumb) (void)remove_file_if_present(config.resolve(*new_thumb));
    return fail("Erreur insertion doublon: " + inserted.error());
  }
  // The entries are copied in the order of the source's ids and keep their sequence numbers.
  if (auto r = db.execute(
          "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, parameter_value, sequence, "
          "edit_type, edit_category) SELECT ?1, timestamp, parameter_path, parameter_value, sequence, edit_type, "
          "edit_category FROM photo_adjustments_history WHERE photo_id = ?2 ORDER BY id",
          new_id, source_id);
      !r)
    return fail("Erreur copie historique: " + r.error());
  if (auto r = db.execute(
          "INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) SELECT ?1, hashtag_id FROM photo_hashtags "
          "WHERE photo_id = ?2",
          new_id, source_id);
      !r)
    return fail("Erreur copie des mots-clés: " + r.error());
  // Each copied tag row needs an id of its own, made in SQL from 16 random bytes as 32 lower-case
  // hex digits. OR IGNORE skips a row that a uniqueness rule refuses.
  if (auto r = db.execute(
          "INSERT OR IGNORE INTO photo_tags (id, photo_id, tag_id, source, confidence, created_by) "
          "SELECT lower(hex(randomblob(16))), ?1, tag_id, source, confidence, created_by FROM photo_tags "
          "WHERE photo_id = ?2",
          new_id, source_id);
      !r)
    return fail("Erreur copie des étiquettes: " + r.error());
  // Read back from the table, so the answer shows what was stored, including the times the
  // database set.
  auto row = read_photo_row(catalog, cache, new_id);
  if (!row) return fail("Erreur relecture doublon: " + row.error());
  log::info(kMoveLog, "[photo_duplicate] {} -> {} (RAW partagé, proxy/thumb copiés, historique copié)", source_id,
            new_id);
  return row;
}

// ---- move ----------------------------------------------------------------------

nlohmann::ordered_json move_photos_result_json(const MovePhotosResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["movedCount"] = r.moved_count;
  j["sessionId"] = r.session_id;
  j["targetPatientName"] = r.target_patient_name;
  return j;
}

// Answers the new path to store, or none when nothing is stored or the file is missing. None is no
// error: the caller then writes NULL in the row's column.
Result<std::optional<std::string>> move_file_to_dir(const std::optional<std::string>& stored, const fs::path& target_dir,
                                                    const CatalogConfig& config, bool keep_source) {
  if (!stored || stored->empty()) return std::optional<std::string>{};
  fs::path source = config.resolve(*stored);
  if (!path_exists(source)) return std::optional<std::string>{};
  if (!source.has_filename()) return fail("Pas de nom de fichier: " + *stored);
  fs::path dest = target_dir / source.filename();
  std::error_code ec;
  // symlink_status also sees a link whose target is gone, so such a name counts as taken. A taken
  // name gets the first block of a uuid: "img.jpg" becomes something like "img_1b2c3d4e.jpg". This
  // also happens to a photo already in the target folder, because its own file holds the name.
  if (fs::exists(fs::symlink_status(dest, ec))) {
    std::string stem = utf8_lossy(source.stem().native());
    std::string ext = source.extension().string();
    std::string id = uuid_v4();
    std::string name = fmt::format("{}_{}{}", stem, id.substr(0, id.find('-')),
                                   ext.empty() ? std::string() : "." + utf8_lossy(ext.substr(1)));
    dest = target_dir / name;
  }
  auto copy_failed = [&](const std::error_code& e) {
    std::string quoted;
    // Puts a backslash before quotes and backslashes, as the message shows the path between
    // quotes.
    for (char ch : path_text_lossy(dest)) {
      if (ch == '\\' || ch == '"') quoted.push_back('\\');
      quoted.push_back(ch);
    }
    return fail(write_failure_text(e, dest.parent_path(), {},
                                   fmt::format("Erreur copie fichier {} -> \"{}\": {}", *stored, quoted, e.message())));
  };
  if (keep_source) {
    if (auto copied = copy_file_whole(source, dest, Flush::ToDisk, false); !copied) return copy_failed(copied.error());
  } else {
    // A rename moves no data but cannot cross file systems, so any failure falls back to a copy.
    // The source is removed only once the copy has succeeded.
    fs::rename(source, dest, ec);
    if (ec) {
      if (auto copied = copy_file_whole(source, dest, Flush::ToDisk, false); !copied)
        return copy_failed(copied.error());
      // A source that cannot be removed is left behind and the move still counts, since the new
      // file is complete.
      std::error_code rm;
      fs::remove(source, rm);
    }
  }
  // A path that cannot be made relative to the catalog is stored in full.
  if (auto rel = config.to_relative(dest)) return std::optional<std::string>(*rel);
  return std::optional<std::string>(path_text_lossy(dest));
}

// An empty list, an unknown patient or an unusable id is refused before anything is written.
Result<MovePhotosResult> photo_move_to_patient(CatalogManager& catalog, const MovePhotosRequest& req) {
  Database& db = catalog.db();
  const CatalogConfig& config = catalog.config();
  if (req.photo_ids.empty()) return fail("Aucune photo à déplacer");
  auto name = db.query_value<std::string>("SELECT nom || ' ' || prenom FROM patients WHERE id = ?", req.target_patient_id);
  if (!name) return fail("Patient cible non trouvé");
  // The id becomes a folder name in the paths built below, so it must be exactly one path
  // component.
  if (!is_safe_component(req.target_patient_id)) return fail("Identifiant du patient cible invalide");

  MovePhotosResult result;
  result.target_patient_name = *name;
  if (!req.target_session_id) {
    result.session_id = uuid_v4();
    std::string title;
    // A given title is used as it is, even when empty. Only an absent one is replaced by the local
    // date, as in "Session 05/03/2024".
    if (req.new_session_title) {
      title = *req.new_session_title;
    } else {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char buf[32];
      std::strftime(buf, sizeof buf, "Session %d/%m/%Y", &local);
      title = buf;
    }
    if (auto r = db.execute("INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?1, ?2, ?3, ?4)",
                            result.session_id, req.target_patient_id, title, req.specialty_id);
        !r)
      return fail("Erreur création session cible: " + r.error());
    if (auto r = catalog.create_session_directories(req.target_patient_id, result.session_id); !r)
      return fail("Erreur création dossiers session: " + r.error());
    log::info(kMoveLog, "Nouvelle session créée: {} pour patient {}", result.session_id, req.target_patient_id);
  } else {
    result.session_id = *req.target_session_id;
    auto owner = db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?", result.session_id);
    if (!owner) return fail("Session cible non trouvée");
    // Without this check, files would go to the target patient's folders while their session
    // belonged to someone else.
    if (*owner != req.target_patient_id) return fail("La session cible n'appartient pas au patient cible");
    if (!is_safe_component(result.session_id)) return fail("Session cible non trouvée");
    if (req.specialty_id) {
      // Fills in the specialty only where the session has none. The patient's last specialty below
      // is overwritten each time, and a failure there does not stop the move.
      if (auto r = db.execute(
              "UPDATE sessions SET specialty_id = ?1 WHERE id = ?2 AND specialty_id IS NULL",
              *req.specialty_id, result.session_id);
          !r)
        return fail("Erreur spécialité session cible: " + r.error());
    }
  }
  if (req.specialty_id)
    (void)db.execute("UPDATE patients SET last_specialty_id = ?1 WHERE id = ?2", *req.specialty_id, req.target_patient_id);

  const fs::path raw_dir = config.raw_path(req.target_patient_id, result.session_id);
  const fs::path proxy_dir = config.proxy_path(req.target_patient_id, result.session_id);
  const fs::path thumbs_dir = config.thumbs_path(req.target_patient_id, result.session_id);

  // The source sessions in the order they are first met; the set keeps each from being listed
  // twice.
  std::vector<std::string> sources;
  std::set<std::string> seen;
  for (const auto& pid : req.photo_ids) {
    std::string session;
    std::optional<std::string> raw, proxy, thumb, cached;
    // Gathers the read failures in one Status, so that a photo that is missing or unreadable is
    // logged and skipped while the others still move. moved_count leaves it out.
    auto read = [&]() -> Status {
      OSTREL_TRY(auto stmt, db.prepare(
                                "SELECT session_id, raw_path, proxy_path, thumb_path, cached_thumbnail_path "
                                "FROM photos WHERE id = ?"));
      OSTREL_CHECK(stmt.bind(1, pid));
      OSTREL_TRY(bool has_row, stmt.step());
      if (!has_row) return fail(std::string(kNoRowsError));
      auto row = stmt.row();
      OSTREL_TRY(session, row.get<std::string>(0));
      OSTREL_TRY(raw, row.get<std::optional<std::string>>(1));
      OSTREL_TRY(proxy, row.get<std::optional<std::string>>(2));
      OSTREL_TRY(thumb, row.get<std::optional<std::string>>(3));
      OSTREL_TRY(cached, row.get<std::optional<std::string>>(4));
      return {};
    };
    if (auto r = read(); !r) {
      log::warn(kMoveLog, "Photo {} non trouvée, ignorée: {}", pid, r.error());
      continue;
    }
    if (seen.insert(session).second) sources.push_back(session);
    // A file that another photo row names (a duplicate shares its original)
    // is copied, so that the other row keeps its file.
    auto shared = [&](std::string_view column, const std::optional<std::string>& stored) {
      if (!stored || stored->empty()) return false;
      // A column name cannot be bound as a parameter, so it is formatted into the statement; the
      // calls below pass only literals.
      auto n = db.query_value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM photos WHERE {} = ?1 AND id != ?2", column),
                                            *stored, pid);
      // A failed count is taken as shared: a needless copy costs disk space, while a rename could
      // take away another row's file.
      return !n || *n > 0;
    };
    OSTREL_TRY(auto new_raw, move_file_to_dir(raw, raw_dir, config, shared("raw_path", raw)));
    OSTREL_TRY(auto new_proxy, move_file_to_dir(proxy, proxy_dir, config, shared("proxy_path", proxy)));
    OSTREL_TRY(auto new_thumb, move_file_to_dir(thumb, thumbs_dir, config, shared("thumb_path", thumb)));
    // The row is updated before the next photo is looked at, and the shared test depends on it. If
    // A and B share an original and both move, A's file is copied and its row changed; B is then
    // the only row naming the old file, which is renamed.
    if (auto r = db.execute(
            "UPDATE photos SET session_id = ?1, raw_path = ?2, proxy_path = ?3, thumb_path = ?4, "
            "cached_thumbnail_path = ?5 WHERE id = ?6",
            result.session_id, new_raw, new_proxy, new_thumb, cached, pid);
        !r)
      return fail(fmt::format("Erreur mise à jour photo {}: {}", pid, r.error()));
    log::info(kMoveLog, "Photo {} déplacée vers session {}", pid, result.session_id);
    ++result.moved_count;
  }
  for (const auto& sid : sources) {
    // The target can be among the sources when a photo was already in it, and it must stay.
    if (sid == result.session_id) continue;
    auto count = db.query_value<std::int64_t>("SELECT COUNT(*) FROM photos WHERE session_id = ?", sid);
    // A count that cannot be read keeps the session: deleting it would take
    // its photo rows with it.
    if (!count || *count > 0) continue;
    auto owner = db.query_value<std::string>("SELECT patient_id FROM sessions WHERE id = ?", sid);
    // Both ids serve as folder names here. If either is unusable or the owner cannot be read, the
    // folder is left alone and only the session row is deleted.
    if (owner && is_safe_component(*owner) && is_safe_component(sid)) {
      fs::path dir = config.session_media_path(*owner, sid);
      if (path_exists(dir)) {
        std::error_code ec;
        // Removes whatever is still in the session's folder, not just the files that were moved.
        // An error is ignored and the row is deleted all the same.
        fs::remove_all(dir, ec);
        log::info(kMoveLog, "Dossier session vide supprimé: \"{}\"", path_text_lossy(dir));
      }
    }
    if (auto r = db.execute("DELETE FROM sessions WHERE id = ?", sid); !r)
      return fail("Erreur suppression session vide: " + r.error());
    log::info(kMoveLog, "Session source vide {} supprimée", sid);
  }
  log::info(kMoveLog, "Déplacement terminé: {} photos vers patient {} (session {})", result.moved_count,
            result.target_patient_name, result.session_id);
  return result;
}

}  // namespace ostrel::catalog
