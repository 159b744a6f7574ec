/*
 * Reads and changes the links between photos and tags with SQL on a database passed in by the
 * caller. Each reader runs one SELECT and builds its entries in a row callback, appending them to
 * a local list; a column that can't be read ends the call with an error, not a partial list.
 * Linking goes through three steps in order: check the input, look for an existing link, then
 * insert. The lookup and the insert are separate statements, so they rely on the catalog lock to
 * stay consistent.
 */
#include "browse/system_tags.h"

#include <nlohmann/json.hpp>

#include "catalog/database.h"
#include "core/uuid.h"

namespace ostrel::browse {

using catalog::Database;
using catalog::Row;

namespace {

// An absent value becomes JSON null, so its key is still present in the object; an empty string
// stays an empty string.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<Json> tag_list_by_category(Database& db, std::string_view category) {
  Json out = Json::array();
  // Columns are read by position: the SELECT list and the indexes 0 to 10 below must change
  // together.
  OSTREL_CHECK(db.query_each(
      "SELECT id, parent_id, category, code, label_fr, label_en, color, icon, is_system, is_ai_detectable, "
      "display_order FROM tags WHERE category = ? ORDER BY display_order",
      [&](const Row& row) -> Status {
        Json t = Json::object();
        OSTREL_TRY(auto id, row.get<std::string>(0));
        // The parent, English label, color and icon are read as optional, so a tag without them is
        // still listed.
        OSTREL_TRY(auto parent, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(auto cat, row.get<std::string>(2));
        OSTREL_TRY(auto code, row.get<std::string>(3));
        OSTREL_TRY(auto label_fr, row.get<std::string>(4));
        OSTREL_TRY(auto label_en, row.get<std::optional<std::string>>(5));
        OSTREL_TRY(auto color, row.get<std::optional<std::string>>(6));
        OSTREL_TRY(auto icon, row.get<std::optional<std::string>>(7));
        OSTREL_TRY(auto is_system, row.get<bool>(8));
        OSTREL_TRY(auto ai, row.get<bool>(9));
        OSTREL_TRY(auto order, row.get<std::int32_t>(10));
        t["id"] = id;
        t["parent_id"] = opt_json(parent);
        t["category"] = cat;
        t["code"] = code;
        t["label_fr"] = label_fr;
        t["label_en"] = opt_json(label_en);
        t["color"] = opt_json(color);
        t["icon"] = opt_json(icon);
        t["is_system"] = is_system;
        t["is_ai_detectable"] = ai;
        t["display_order"] = order;
        out.push_back(std::move(t));
        return {};
      },
      category));
  return out;
}

Result<std::string> photo_add_tag(Database& db, std::string_view photo_id, std::string_view tag_id,
                                  const std::optional<std::string>& source, std::optional<std::int32_t> confidence) {
  // Only a missing source falls back to "manual". An empty string counts as given and is refused
  // by the next test.
  std::string src = source.value_or("manual");
  if (src != "manual" && src != "ai" && src != "import")
    return fail("Erreur ajout tag: source invalide: " + src + " (manual, ai ou import)");
  // Both bounds are accepted: 0 and 100 pass, -1 and 101 do not. A missing confidence skips the
  // test and is passed on to the insert as none.
  if (confidence && (*confidence < 0 || *confidence > 100))
    return fail("Erreur ajout tag: confiance hors de 0 à 100: " + std::to_string(*confidence));
  // Two levels to unwrap: the outer one fails when the query fails, the inner one is empty when
  // the photo does not have this tag yet.
  auto existing = db.query_optional<std::string>("SELECT id FROM photo_tags WHERE photo_id = ? AND tag_id = ?",
                                                 photo_id, tag_id);
  if (!existing) return fail("Erreur ajout tag: " + existing.error());
  // The existing link is left as it is. Adding a tag as "ai" with confidence 80 when it is already
  // linked as "manual" answers the old id and keeps "manual".
  if (*existing) return std::move(**existing);
  std::string id = uuid_v4();
  auto inserted = db.execute(
      "INSERT INTO photo_tags (id, photo_id, tag_id, source, confidence, created_by) VALUES (?, ?, ?, ?, ?, 'user')",
      id, photo_id, tag_id, src, confidence);
  if (!inserted) return fail("Erreur ajout tag: " + inserted.error());
  return id;
}

// Deleting a link that does not exist matches no row, which SQL does not treat as an error, so a
// repeated removal succeeds too.
Status photo_remove_tag(Database& db, std::string_view photo_id, std::string_view tag_id) {
  auto done = db.execute("DELETE FROM photo_tags WHERE photo_id = ? AND tag_id = ?", photo_id, tag_id);
  if (!done) return fail("Erreur suppression tag: " + done.error());
  return {};
}

// The inner join leaves out a link whose tag row no longer exists.
Result<Json> photo_get_tags(Database& db, std::string_view photo_id) {
  Json out = Json::array();
  OSTREL_CHECK(db.query_each(
      "SELECT t.id, t.category, t.code, t.label_fr, pt.source, pt.confidence FROM photo_tags pt JOIN tags t ON "
      "pt.tag_id = t.id WHERE pt.photo_id = ? ORDER BY t.category, t.display_order",
      [&](const Row& row) -> Status {
        Json t = Json::object();
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto category, row.get<std::string>(1));
        OSTREL_TRY(auto code, row.get<std::string>(2));
        OSTREL_TRY(auto label, row.get<std::string>(3));
        OSTREL_TRY(auto source, row.get<std::string>(4));
        // No confidence is given as null, which keeps it distinct from a confidence of 0.
        OSTREL_TRY(auto confidence, row.get<std::optional<std::int32_t>>(5));
        t["id"] = id;
        t["category"] = category;
        t["code"] = code;
        t["label_fr"] = label;
        t["source"] = source;
        t["confidence"] = confidence ? Json(*confidence) : Json(nullptr);
        out.push_back(std::move(t));
        return {};
      },
      photo_id));
  return out;
}

// Categories can interleave here: orders 1 and 3 in one category and 2 in another come out as 1,
// 2, 3, where photo_get_tags would keep each category together.
Result<std::vector<GalleryPhotoTag>> gallery_photo_get_tags(Database& db, std::string_view photo_id) {
  std::vector<GalleryPhotoTag> out;
  OSTREL_CHECK(db.query_each(
      "SELECT t.code, t.label_fr, t.category, pt.source FROM photo_tags pt JOIN tags t ON pt.tag_id = t.id WHERE "
      "pt.photo_id = ? ORDER BY t.display_order",
      [&](const Row& row) -> Status {
        GalleryPhotoTag t;
        OSTREL_TRY(t.code, row.get<std::string>(0));
        OSTREL_TRY(t.label_fr, row.get<std::string>(1));
        OSTREL_TRY(t.category, row.get<std::string>(2));
        OSTREL_TRY(t.source, row.get<std::string>(3));
        out.push_back(std::move(t));
        return {};
      },
      photo_id));
  return out;
}

}  // namespace ostrel::browse
