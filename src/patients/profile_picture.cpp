/*
 * Keeps a patient's profile picture in step between disk and catalog. Saving writes the file,
 * clears out files with other extensions, then records name, hash and source photo on the patient
 * row; removal clears those columns. Pictures and source hints arrive as JSON through the two read
 * functions. The backfill compares the file path in a hint with the patient's photo paths, using
 * same_file_path, to fill in a source photo that was never recorded.
 */
#include "patients/profile_picture.h"

#include <system_error>

#include "catalog/name_folding.h"
#include "core/text.h"
#include "patients/patients_support.h"
#include "core/base64.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/record_table.h"

namespace ostrel {

// Maps the JSON keys to the struct's fields for read_record, which ProfileSourceHint::read calls
// below. A specialization has to be declared before the first use that needs it, so it stays above
// that function.
template <>
struct RecordSpec<catalog::ProfileSourceHint> {
  using T = catalog::ProfileSourceHint;
  static constexpr std::string_view name = "ProfileSourceHint";
  static constexpr auto fields =
      std::make_tuple(field("patientId", &T::patient_id), field("originalPath", &T::original_path));
};

}  // namespace ostrel

namespace ostrel::catalog {

namespace fs = std::filesystem;

// The explicit ranges do not depend on the locale, unlike isalnum. "jpg" and "JPEG" pass; "tar.gz"
// fails on its dot and an empty text on its length.
bool is_safe_picture_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 10) return false;
  for (char ch : ext)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

Result<std::string> patient_save_profile_picture(CatalogManager& catalog, std::string_view patient_id,
                                                 std::span<const std::uint8_t> image, std::string_view extension,
                                                 const std::optional<std::string>& source_photo_id) {
  // Both values become parts of a path: nothing may lead outside the
  // patient's own "profil" folder.
  if (!is_safe_component(patient_id)) return fail("Identifiant patient invalide pour l'image de profil");
  if (!is_safe_picture_extension(extension)) return fail("Extension d'image de profil invalide");
  const fs::path folder = catalog.config().profil_path(patient_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Erreur création dossier profil: " + ec.message());
  const std::string name = "profile." + std::string(extension);
  std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  // The new file is written before older ones are removed, so a failed write returns with the
  // previous pictures still in the folder.
  if (auto w = write_file_atomic(folder / name, bytes); !w) return fail("Erreur écriture image profil: " + w.error());
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = utf8_lossy(it->path().filename().native());
    // Saving "profile.png" over "profile.jpg" removes the jpg here; the file just written is
    // spared by the name comparison.
    if (entry.starts_with("profile.") && entry != name) {
      // A separate error code keeps a failed removal from ending the loop, whose condition tests
      // ec.
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  std::string hash = blake3_hex(bytes);
  // A blank id counts as no id, so it reaches the query as NULL and the CASE leaves the recorded
  // source alone.
  std::optional<std::string> source;
  if (source_photo_id) {
    std::string_view t = trim_white_space(*source_photo_id);
    if (!t.empty()) source = std::string(t);
  }
  Database& db = catalog.db();
  // The CASE has three outcomes: no id given keeps the old source, a photo in one of this
  // patient's sessions becomes the source, and any other id clears it to NULL.
  auto r = db.execute(
      "UPDATE patients SET profil_picture = ?2, profil_picture_hash = ?3, profil_source_photo_id = CASE "
      "WHEN ?4 IS NULL THEN profil_source_photo_id "
      "WHEN EXISTS (SELECT 1 FROM photos f JOIN sessions s ON s.id = f.session_id WHERE f.id = ?4 AND s.patient_id = ?1) "
      "THEN ?4 ELSE NULL END WHERE id = ?1",
      patient_id, name, hash, source);
  if (!r) return fail("Erreur mise à jour DB profil: " + r.error());
  (void)db.execute_batch(
      "CREATE TABLE IF NOT EXISTS avatar_local_state (patient_id TEXT PRIMARY KEY, file_hash TEXT NOT NULL)");
  (void)db.execute("INSERT OR REPLACE INTO avatar_local_state (patient_id, file_hash) VALUES (?1, ?2)", patient_id, hash);
  return name;
}

// Only the patient row changes; the image file stays in the folder until a later save overwrites
// or removes it. The hash becomes an empty text while the other two columns become NULL.
Status patient_remove_profile_picture(CatalogManager& catalog, std::string_view patient_id) {
  auto r = catalog.db().execute(
      "UPDATE patients SET profil_picture = NULL, profil_picture_hash = '', profil_source_photo_id = NULL "
      "WHERE id = ?1",
      patient_id);
  if (!r) return fail("Erreur suppression référence profil: " + r.error());
  return {};
}

Result<PictureBytes> PictureBytes::read(const Json& value, const ReadContext& ctx) {
  if (value.is_string()) {
    // Decoding yields std::byte values, which do not convert implicitly to std::uint8_t, hence the
    // loop that casts them.
    OSTREL_TRY(auto raw, base64_decode(value.get_ref<const std::string&>()));
    PictureBytes out;
    out.bytes.reserve(raw.size());
    for (std::byte b : raw) out.bytes.push_back(static_cast<std::uint8_t>(b));
    return out;
  }
  if (!value.is_array()) return fail(invalid_type(value, "a sequence of bytes or base64 text"));
  OSTREL_TRY(auto list, read_json<std::vector<std::uint8_t>>(value, ctx));
  return PictureBytes{std::move(list)};
}

Result<ProfileSourceHint> ProfileSourceHint::read(const Json& value, const ReadContext& ctx) {
  return read_record<ProfileSourceHint>(value, ctx);
}

// " C:\Photos\A.JPG" and "c:/photos/a.jpg" compare equal. Two blank paths do not, so a hint
// without a path cannot match a photo.
bool same_file_path(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t(trim_white_space(s));
    for (auto& ch : t)
      if (ch == '\\') ch = '/';
    return unicode_lower(t);
  };
  std::string na = norm(a), nb = norm(b);
  return !na.empty() && na == nb;
}

Result<std::int64_t> backfill_profile_sources(CatalogManager& catalog, const std::vector<ProfileSourceHint>& hints) {
  Database& db = catalog.db();
  std::int64_t updated = 0;
  for (const auto& hint : hints) {
    // Only a live patient with a picture and no recorded source qualifies. A second hint for a
    // patient already filled in by an earlier one is therefore skipped.
    OSTREL_TRY(auto eligible, db.query_value<std::int64_t>(
                                  "SELECT COUNT(*) FROM patients WHERE id = ?1 AND deleted_at IS NULL "
                                  "AND COALESCE(profil_picture, '') != '' AND profil_source_photo_id IS NULL",
                                  hint.patient_id));
    if (eligible < 1) continue;
    std::optional<std::string> found;
    OSTREL_CHECK(db.query_each(
        "SELECT f.id, COALESCE(f.proxy_path, ''), COALESCE(f.raw_path, '') FROM photos f "
        "JOIN sessions s ON s.id = f.session_id WHERE s.patient_id = ?1 AND f.deleted_at IS NULL "
        "AND s.deleted_at IS NULL AND COALESCE(f.is_reference, 0) = 0",
        [&](const Row& row) -> Status {
          // The query keeps delivering rows after a match; this makes the first match win.
          if (found) return {};
          auto id = row.get<std::string>(0);
          auto proxy = row.get<std::string>(1);
          auto raw = row.get<std::string>(2);
          if (!id || !proxy || !raw) return {};  // an unreadable row is skipped
          for (const std::string* p : {&*proxy, &*raw}) {
            if (p->empty()) continue;
            // Stored paths are resolved through the configuration first, so that they can be
            // compared with the full path in the hint.
            if (same_file_path(path_text_lossy(catalog.config().resolve(*p)), hint.original_path)) {
              found = *id;
              break;
            }
          }
          return {};
        },
        hint.patient_id));
    if (!found) continue;
    OSTREL_TRY(auto n, db.execute(
                           "UPDATE patients SET profil_source_photo_id = ?2 "
                           "WHERE id = ?1 AND profil_source_photo_id IS NULL",
                           hint.patient_id, *found));
    // Adds the number of rows changed, so a patient whose source was already set adds nothing.
    updated += n;
  }
  return updated;
}

}  // namespace ostrel::catalog
