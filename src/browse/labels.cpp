/*
 * Manages the labels that photos point to through label_id, both predefined and custom, and moves
 * photos from one label to another. Deleting a label stamps deleted_at and keeps its row, so
 * listings filter on that column and a reset can bring predefined labels back. Each label stores a
 * usage counter, which the batch assignment adjusts in the same transaction as the photos. Text
 * uniqueness is checked by a query before a label is created or renamed.
 */
#include "browse/labels.h"

#include <nlohmann/json.hpp>

#include "catalog/database.h"
#include "catalog/tags.h"
#include "catalog/transaction.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::browse {

using catalog::Database;
using catalog::Row;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::catalog::commands";
constexpr std::string_view kTaken = "Un libellé avec ce texte existe déjà";

// Expects id, text, counter and creation time in that order. `predefined` is not read from the
// rows but copied into each entry, so it must agree with the is_predefined condition in `sql`.
Result<Json> label_entries(Database& db, std::string_view sql, bool predefined) {
  Json out = Json::array();
  OSTREL_CHECK(db.query_each(sql, [&](const Row& row) -> Status {
    OSTREL_TRY(auto id, row.get<std::string>(0));
    OSTREL_TRY(auto text, row.get<std::string>(1));
    OSTREL_TRY(auto count, row.get<std::int64_t>(2));
    OSTREL_TRY(auto created, row.get<std::string>(3));
    out.push_back(Json{{"id", id},
                       {"labelText", text},
                       {"usageCount", count},
                       {"createdAt", created},
                       {"isPredefined", predefined}});
    return {};
  }));
  return out;
}

// Deleted labels count as well, since the queries do not filter on deleted_at: the text of a
// deleted label stays taken. `except` leaves out the label being renamed, so that saving it with
// its text unchanged is not refused as a duplicate.
Status check_text_free(Database& db, const std::string& text, std::optional<std::string_view> except) {
  Result<std::int64_t> taken =
      except ? db.query_value<std::int64_t>(
                   "SELECT EXISTS(SELECT 1 FROM custom_labels WHERE label_text = ? AND id != ?)", text, *except)
             : db.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM custom_labels WHERE label_text = ?)", text);
  if (!taken) return fail("Erreur vérification unicité: " + taken.error());
  if (*taken) return fail(std::string(kTaken));
  return {};
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, because an empty string matches at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

Result<Json> custom_label_list(Database& db) {
  OSTREL_TRY(auto predefined,
             label_entries(db,
                           "SELECT id, label_text, usage_count, created_at FROM custom_labels WHERE is_predefined = "
                           "1 AND deleted_at IS NULL ORDER BY label_text ASC",
                           true));
  // Custom labels come with the most used first, unlike the predefined ones, which are purely
  // alphabetical.
  OSTREL_TRY(auto custom,
             label_entries(db,
                           "SELECT id, label_text, usage_count, created_at FROM custom_labels WHERE is_predefined = "
                           "0 AND deleted_at IS NULL ORDER BY usage_count DESC, label_text ASC",
                           false));
  return Json{{"custom", std::move(custom)}, {"predefined", std::move(predefined)}};
}

Result<Json> custom_label_create(Database& db, const std::string& label_text) {
  std::string id = uuid_v4();
  OSTREL_CHECK(check_text_free(db, label_text, std::nullopt));
  // Columns not named here, such as created_at and is_predefined, take their schema defaults.
  auto done = db.execute("INSERT INTO custom_labels (id, label_text, usage_count) VALUES (?, ?, 0)", id, label_text);
  if (!done) return fail("Erreur création libellé: " + done.error());
  return Json{{"id", id}, {"labelText", label_text}, {"usageCount", 0}};
}

Status custom_label_update(Database& db, std::string_view id, const std::string& label_text) {
  OSTREL_CHECK(check_text_free(db, label_text, id));
  auto done = db.execute("UPDATE custom_labels SET label_text = ? WHERE id = ?", label_text, id);
  if (!done) return fail("Erreur mise à jour libellé: " + done.error());
  return {};
}

// Photos keep their label_id, and photo_get_label does not filter on deleted_at, so a photo goes
// on showing a deleted label until it is given another.
Status custom_label_delete(Database& db, std::string_view id) {
  auto done = db.execute("UPDATE custom_labels SET deleted_at = datetime('now') WHERE id = ?", id);
  if (!done) return fail("Erreur suppression libellé: " + done.error());
  return {};
}

// Counts photo rows rather than reading usage_count, and includes photos in the trash because
// deleted_at is not tested.
Result<Json> custom_label_check_usage(Database& db, std::string_view id) {
  OSTREL_TRY(auto count, db.query_value<std::int64_t>("SELECT COUNT(*) FROM photos WHERE label_id = ?", id));
  return Json{{"isUsed", count > 0}, {"photoCount", count}};
}

// Gives each predefined label its built-in text again, undeletes it and marks it predefined, then
// runs the seeding. Counters and labels outside the built-in list are not touched by the update.
Status custom_labels_reset_predefined(Database& db) {
  auto restore = db.prepare("UPDATE custom_labels SET label_text = ?2, deleted_at = NULL, is_predefined = 1 WHERE id = ?1");
  if (!restore) return fail("Erreur rétablissement libellés: " + restore.error());
  for (const auto& label : catalog::predefined_labels()) {
    // The one prepared statement serves every label, and SQLite refuses new bindings on a
    // statement that has been stepped and not reset.
    restore->reset();
    Status done = restore->bind_all(label.id, label.label_text);
    if (done) {
      // An id without a row changes nothing and is no error. Binding and execution failures both
      // end in the message below, which names the label.
      auto changed = restore->execute();
      if (!changed) done = fail(changed.error());
    }
    if (!done) return fail("Erreur rétablissement '" + std::string(label.label_text) + "': " + done.error());
  }
  if (auto seeded = catalog::seed_custom_labels(db); !seeded) return fail("Erreur seed libellés: " + seeded.error());
  return {};
}

Result<Json> get_reference_labels(Database& db) {
  log::info(kTarget, "[get_reference_labels] Début de la requête");
  // The two totals and the sample serve the log alone: if they fail, zeros are logged or the
  // sample is cut short, and the answer is still built. An error from the final query does fail
  // the call.
  auto total = db.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND deleted_at IS NULL");
  auto with_image = db.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM custom_labels WHERE is_predefined = 1 AND deleted_at IS NULL AND reference_image_path IS "
      "NOT NULL");
  log::info(kTarget, "[get_reference_labels] Total labels synced: {}, avec reference_image_path: {}",
            total.value_or(0), with_image.value_or(0));
  if (auto sample = db.prepare("SELECT label_text, reference_image_path FROM custom_labels WHERE is_predefined = 1 "
                               "LIMIT 5")) {
    for (;;) {
      auto has_row = sample->step();
      if (!has_row || !*has_row) break;
      auto text = sample->row().get<std::string>(0);
      auto path = sample->row().get<std::optional<std::string>>(1);
      if (!text || !path) continue;
      log::info(kTarget, "[get_reference_labels] Label: '{}', reference_image_path: {}", *text,
                path->value_or("(aucun)"));
    }
  }
  Json out = Json::array();
  // SQLite sorts NULL first in ascending order, so labels without a group lead the list. The path
  // can be read as a plain string because NULL paths are excluded here.
  OSTREL_CHECK(db.query_each(
      "SELECT id, label_text, reference_image_path, label_group FROM custom_labels WHERE reference_image_path IS NOT "
      "NULL AND is_predefined = 1 AND deleted_at IS NULL ORDER BY label_group ASC, label_text ASC",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto text, row.get<std::string>(1));
        OSTREL_TRY(auto path, row.get<std::string>(2));
        OSTREL_TRY(auto group, row.get<std::optional<std::string>>(3));
        // The thumbnail path is derived, not stored: "ref/proxy/a.jpg" gives
        // "ref/thumbnails/a.jpg". A path without "/proxy/" is returned unchanged, so both fields
        // are then equal.
        out.push_back(Json{{"id", id},
                           {"labelText", text},
                           {"proxyPath", path},
                           {"thumbnailPath", replace_all(path, "/proxy/", "/thumbnails/")},
                           {"labelGroup", group ? Json(*group) : Json(nullptr)}});
        return {};
      }));
  log::info(kTarget, "[get_reference_labels] Retourne {} labels avec images de référence", out.size());
  return out;
}

// Null stands for an unknown photo, a photo without a label and a failed query alike; the caller
// cannot tell them apart.
Json photo_get_label(Database& db, std::string_view photo_id) {
  auto stmt = db.prepare(
      "SELECT cl.id, cl.label_text FROM photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id WHERE p.id = ?");
  if (!stmt || !stmt->bind(1, photo_id)) return nullptr;
  auto has_row = stmt->step();
  if (!has_row || !*has_row) return nullptr;
  // The left join still yields a row for a photo without a label, with both columns NULL, hence
  // the second test on each optional.
  auto id = stmt->row().get<std::optional<std::string>>(0);
  auto text = stmt->row().get<std::optional<std::string>>(1);
  if (!id || !*id || !text || !*text) return nullptr;
  return Json{{"id", **id}, {"labelText", **text}};
}

// An empty `label_id` removes the label. Example: A is used 5 times and B twice, and B is set on
// p1 (has A), p2 (no label) and p3 (has B). p1 takes A to 4 and B to 3, p2 takes B to 4, and p3 is
// skipped.
Status photo_batch_set_label(Database& db, const std::vector<std::string>& photo_ids,
                             const std::optional<std::string>& label_id) {
  return catalog::run_transaction(db, [&]() -> Status {
    for (const auto& photo_id : photo_ids) {
      // The outer optional tells whether the photo exists, the inner one whether it has a label.
      auto current = db.query_optional<std::optional<std::string>>("SELECT label_id FROM photos WHERE id = ?", photo_id);
      if (!current) return fail("Erreur application libellé: " + current.error());
      if (!*current) continue;  // no such photo: nothing to change or count
      const std::optional<std::string>& before = **current;
      // Keeps the counters right for photos that already have the label, including an id repeated
      // in the list: its second pass finds the new label in place and counts nothing.
      if (before == label_id) continue;
      auto changed = db.execute("UPDATE photos SET label_id = ? WHERE id = ?", label_id, photo_id);
      if (!changed) return fail("Erreur application libellé: " + changed.error());
      if (*changed == 0) continue;
      // The old label loses one use and the new one gains one, each step being skipped when that
      // side has no label.
      if (before) {
        auto lowered =
            db.execute("UPDATE custom_labels SET usage_count = MAX(0, usage_count - 1) WHERE id = ?", *before);
        if (!lowered) return fail("Erreur application libellé: " + lowered.error());
      }
      if (label_id) {
        auto raised = db.execute("UPDATE custom_labels SET usage_count = usage_count + 1 WHERE id = ?", *label_id);
        if (!raised) return fail("Erreur application libellé: " + raised.error());
      }
    }
    return {};
  });
}

}  // namespace ostrel::browse
