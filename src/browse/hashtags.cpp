/*
 * Keeps hashtags, their links to photos and the usage counter stored with each hashtag in step,
 * and answers reads as JSON. One row reader serves both the full list and the hashtags of a single
 * photo. Attaching and detaching change a link first and touch the counter only if a link row
 * really changed. Creating and renaming leave duplicates to the database's unique constraint,
 * whose error text is turned into a readable message.
 */
#include "browse/hashtags.h"

#include <nlohmann/json.hpp>

#include "catalog/database.h"
#include "core/text.h"
#include "sessions/sessions_text.h"
#include "catalog/transaction.h"

namespace ostrel::browse {

using catalog::Database;
using catalog::Row;

namespace {

constexpr std::string_view kDuplicate = "Un hashtag avec ce nom existe déjà";

// Columns are read by position, so `sql` must select id, label and counter in that order.
// `photo_id` has to be given exactly when `sql` holds a placeholder, since it is bound to it.
Result<Json> hashtag_rows(Database& db, std::string_view sql, std::optional<std::string_view> photo_id) {
  Json out = Json::array();
  auto on_row = [&](const Row& row) -> Status {
    OSTREL_TRY(auto id, row.get<std::string>(0));
    OSTREL_TRY(auto label, row.get<std::string>(1));
    OSTREL_TRY(auto count, row.get<std::int32_t>(2));
    out.push_back(Json{{"id", id}, {"label", label}, {"usageCount", count}});
    return {};
  };
  if (photo_id) OSTREL_CHECK(db.query_each(sql, on_row, *photo_id));
  else OSTREL_CHECK(db.query_each(sql, on_row));
  return out;
}

// SQLite reports a breach as "UNIQUE constraint failed: ...", so that word tells a taken label
// from other errors, which keep `prefix` and their own text.
std::string unique_or(std::string_view prefix, const std::string& error) {
  if (error.find("UNIQUE") != std::string::npos) return std::string(kDuplicate);
  return std::string(prefix) + error;
}

}  // namespace

// Case and inner "#" signs are kept: "  ##Sourire " becomes "##Sourire", then "Sourire". A lone
// "#" ends up empty and is refused.
Result<std::string> normalize_hashtag(std::string_view label) {
  std::string_view t = trim_white_space(label);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  // Taking the sign off "# mot" uncovers a leading space, which would otherwise stay in the
  // returned label.
  t = trim_white_space(t);
  if (t.empty()) return fail("Le hashtag ne peut pas être vide");
  if (split_at_white_space(t).size() > 1) return fail("Un hashtag ne peut pas contenir d'espace");
  return std::string(t);
}

Result<Json> photo_get_metadata(Database& db, std::string_view photo_id) {
  // The optional inside the result keeps two cases apart: a photo whose notes are NULL succeeds
  // and gives "" below, while a failed read becomes the error.
  auto notes = db.query_value<std::optional<std::string>>("SELECT notes FROM photos WHERE id = ?", photo_id);
  if (!notes) return fail("Photo non trouvée: " + notes.error());
  OSTREL_TRY(auto tags, hashtag_rows(db,
                                     "SELECT h.id, h.label, h.usage_count FROM hashtags h JOIN photo_hashtags ph ON "
                                     "ph.hashtag_id = h.id WHERE ph.photo_id = ? ORDER BY h.usage_count DESC, h.label "
                                     "ASC",
                                     photo_id));
  return Json{{"hashtags", std::move(tags)}, {"notes", notes->value_or("")}};
}

Result<Json> hashtag_list(Database& db) {
  // Unused hashtags are listed too, after the used ones; equal counters fall back to label order.
  return hashtag_rows(db, "SELECT id, label, usage_count FROM hashtags ORDER BY usage_count DESC, label ASC",
                      std::nullopt);
}

Result<Json> hashtag_create(Database& db, const std::string& label) {
  std::string id = "ht_" + catalog::session_text::uuid_simple();
  auto done = db.execute("INSERT INTO hashtags (id, label, usage_count) VALUES (?1, ?2, 0)", id, label);
  if (!done) return fail(unique_or("Erreur création hashtag: ", done.error()));
  return Json{{"id", id}, {"label", label}, {"usageCount", 0}};
}

Status hashtag_attach(Database& db, std::string_view photo_id, std::string_view hashtag_id) {
  return catalog::run_transaction(db, [&]() -> Status {
    auto inserted =
        db.execute("INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) VALUES (?1, ?2)", photo_id, hashtag_id);
    if (!inserted) return fail("Erreur attachement hashtag: " + inserted.error());
    // No row inserted means the link was ignored as already present, so raising the counter would
    // count the same photo twice.
    if (*inserted == 0) return {};
    auto counted = db.execute("UPDATE hashtags SET usage_count = usage_count + 1 WHERE id = ?", hashtag_id);
    if (!counted) return fail("Erreur incrément usage_count: " + counted.error());
    return {};
  });
}

Status hashtag_detach(Database& db, std::string_view photo_id, std::string_view hashtag_id) {
  return catalog::run_transaction(db, [&]() -> Status {
    auto deleted =
        db.execute("DELETE FROM photo_hashtags WHERE photo_id = ?1 AND hashtag_id = ?2", photo_id, hashtag_id);
    if (!deleted) return fail("Erreur détachement hashtag: " + deleted.error());
    // Nothing was linked, so the counter must stay as it is.
    if (*deleted == 0) return {};
    // The floor of 0 keeps a counter that is already too low from going negative.
    auto counted = db.execute("UPDATE hashtags SET usage_count = MAX(0, usage_count - 1) WHERE id = ?", hashtag_id);
    if (!counted) return fail("Erreur décrément usage_count: " + counted.error());
    return {};
  });
}

Status hashtag_delete(Database& db, std::string_view hashtag_id) {
  // Counts the links themselves rather than reading usage_count, so a drifted counter cannot let a
  // linked hashtag go. The photo's deleted_at is not looked at, so links of photos in the trash
  // block the deletion too.
  auto count = db.query_value<std::int32_t>("SELECT COUNT(*) FROM photo_hashtags WHERE hashtag_id = ?", hashtag_id);
  if (!count) return fail("Erreur vérification usage: " + count.error());
  if (*count > 0)
    return fail("Ce hashtag est utilisé par " + std::to_string(*count) + " photo(s) et ne peut pas être supprimé");
  auto deleted = db.execute("DELETE FROM hashtags WHERE id = ?", hashtag_id);
  if (!deleted) return fail("Erreur suppression hashtag: " + deleted.error());
  // An unknown id passes the link check with a count of 0 and is caught here.
  if (*deleted == 0) return fail("Hashtag introuvable");
  return {};
}

Result<Json> hashtag_rename(Database& db, std::string_view hashtag_id, const std::string& label) {
  auto changed = db.execute("UPDATE hashtags SET label = ?1 WHERE id = ?2", label, hashtag_id);
  if (!changed) return fail(unique_or("Erreur renommage hashtag: ", changed.error()));
  // SQLite counts a matched row as changed even when the new label equals the old one, so 0 means
  // that no hashtag has this id.
  if (*changed == 0) return fail("Hashtag introuvable");
  return Json{{"id", hashtag_id}, {"label", label}};
}

}  // namespace ostrel::browse
