/*
 * Stores and finds contacts in the lab_contacts table. Each public function takes the catalog lock
 * for its own statement; creating and updating write the row, let go of the lock, then read the
 * contact back through lab_contact_get so the caller sees what was stored. Listing and searching
 * share read_all and differ only in the end of their SQL. Rows become LabContact values in
 * read_row, which is lenient about specialty, favourite flag and dates but fails on a missing id,
 * name or email.
 */
#include "mail/contacts.h"

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/time.h"
#include "core/uuid.h"
#include "mail/lock.h"

namespace ostrel::mail {

namespace {

// This order is shared by read_row, which reads by index 0 to 11, and by the insert in
// lab_contact_create, which binds its values in the same sequence. The three must change together.
constexpr std::string_view kColumns =
    "id, name, email, lab_name, phone, address, specialty, default_template_id, notes, is_favorite, created_at, "
    "updated_at";

// The tail has to begin with a space, since it is glued directly to the table name.
std::string select_sql(std::string_view tail) {
  return std::string("SELECT ") + std::string(kColumns) + " FROM lab_contacts" + std::string(tail);
}

// The comparison is exact, so "General" with a capital is Other. A NULL column arrives as empty
// text and ends up there too.
LabSpecialty specialty_of(std::string_view text) {
  if (text == "prosthetic") return LabSpecialty::Prosthetic;
  if (text == "orthodontics") return LabSpecialty::Orthodontics;
  if (text == "implantology") return LabSpecialty::Implantology;
  if (text == "general") return LabSpecialty::General;
  return LabSpecialty::Other;
}

// Takes the whole Result so that a failed read and a NULL column are handled alike: both pass
// nullopt on, and a bad date does not cost the caller the contact.
std::string instant_text(const Result<std::optional<std::string>>& stored) {
  return format_rfc3339(
      parse_datetime_or_now(stored && *stored ? std::optional<std::string_view>(**stored) : std::nullopt));
}

Result<LabContact> read_row(const catalog::Row& row) {
  LabContact c;
  OSTREL_TRY(c.id, row.get<std::string>(0));
  OSTREL_TRY(c.name, row.get<std::string>(1));
  OSTREL_TRY(c.email, row.get<std::string>(2));
  OSTREL_TRY(c.lab_name, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(c.phone, row.get<std::optional<std::string>>(4));
  OSTREL_TRY(c.address, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto specialty, row.get<std::optional<std::string>>(6));
  c.specialty = specialty_of(specialty.value_or(""));
  OSTREL_TRY(c.default_template_id, row.get<std::optional<std::string>>(7));
  OSTREL_TRY(c.notes, row.get<std::optional<std::string>>(8));
  OSTREL_TRY(auto favorite, row.get<std::optional<std::int64_t>>(9));
  // Only a stored 1 counts as favourite. NULL leaves the optional empty, which compares unequal to
  // 1 and gives false.
  c.is_favorite = favorite == 1;
  c.created_at = instant_text(row.get<std::optional<std::string>>(10));
  c.updated_at = instant_text(row.get<std::optional<std::string>>(11));
  return c;
}

// List and search: failures by stage.
Result<std::vector<LabContact>> read_all(catalog::Database& db, const std::string& sql,
                                         const std::optional<std::string>& pattern) {
  // Runs under the lock its caller holds. One row that cannot be read fails the whole call, so a
  // returned list is complete.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail("SQL prepare error: " + stmt.error());
  // The plain list has no placeholder in its SQL, so nothing may be bound for it.
  if (pattern)
    if (auto b = stmt->bind(1, *pattern); !b) return fail("SQL query error: " + b.error());
  std::vector<LabContact> out;
  while (true) {
    auto has = stmt->step();
    if (!has) return fail("Row parse error: " + has.error());
    if (!*has) break;
    auto c = read_row(stmt->row());
    if (!c) return fail("Row parse error: " + c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

Result<std::vector<LabContact>> lab_contact_list(CatalogState& state) {
  OSTREL_TRY(auto open, lock_catalog(state));
  return read_all(open.db(), select_sql(" ORDER BY is_favorite DESC, name ASC"), std::nullopt);
}

Result<std::vector<LabContact>> lab_contact_search(CatalogState& state, const std::string& query) {
  OSTREL_TRY(auto open, lock_catalog(state));
  // The single value bound to ?1 serves all three comparisons: the query "art" becomes "%art%" and
  // matches anywhere in the text. A NULL lab_name does not match, but name or email still can.
  return read_all(open.db(),
                  select_sql(" WHERE name LIKE ?1 OR email LIKE ?1 OR lab_name LIKE ?1 "
                             "ORDER BY is_favorite DESC, name ASC LIMIT 20"),
                  "%" + query + "%");
}

Result<LabContact> lab_contact_get(CatalogState& state, const std::string& id) {
  OSTREL_TRY(auto open, lock_catalog(state));
  auto stmt = open.db().prepare(select_sql(" WHERE id = ?1"));
  if (!stmt) return fail("Contact non trouvé: " + stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail("Contact non trouvé: " + b.error());
  auto has = stmt->step();
  if (!has) return fail("Contact non trouvé: " + has.error());
  if (!*has) return fail("Contact non trouvé: " + std::string(catalog::kNoRowsError));
  auto c = read_row(stmt->row());
  if (!c) return fail("Contact non trouvé: " + c.error());
  return c;
}

Result<LabContact> lab_contact_create(CatalogState& state, const LabContactInput& in) {
  const std::string id = uuid_v4();
  // Bound once as ?11 and used for both date columns, so a new contact has equal creation and
  // update times.
  const std::string now = horodatage_catalogue();
  {
    // The block matters: lab_contact_get takes the lock itself, so this one must be released
    // before the call.
    OSTREL_TRY(auto open, lock_catalog(state));
    auto done = open.db().execute("INSERT INTO lab_contacts (" + std::string(kColumns) +
                                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
                                  id, in.name, in.email, in.lab_name, in.phone, in.address,
                                  in.specialty.value_or("general"), in.default_template_id, in.notes,
                                  in.is_favorite.value_or(false) ? 1 : 0, now);
    if (!done) return fail("Erreur création contact: " + done.error());
  }
  return lab_contact_get(state, id);
}

// Writes all editable columns, so an optional field absent from the input overwrites the old
// value. The id and created_at are left alone.
Result<LabContact> lab_contact_update(CatalogState& state, const std::string& id, const LabContactInput& in) {
  const std::string now = horodatage_catalogue();
  {
    OSTREL_TRY(auto open, lock_catalog(state));
    auto done = open.db().execute(
        "UPDATE lab_contacts SET name = ?2, email = ?3, lab_name = ?4, phone = ?5, address = ?6, specialty = ?7, "
        "default_template_id = ?8, notes = ?9, is_favorite = ?10, updated_at = ?11 WHERE id = ?1",
        id, in.name, in.email, in.lab_name, in.phone, in.address, in.specialty.value_or("general"),
        in.default_template_id, in.notes, in.is_favorite.value_or(false) ? 1 : 0, now);
    if (!done) return fail("Erreur mise à jour contact: " + done.error());
    // No changed row means that the id does not exist; reported here, before the read-back.
    if (*done == 0) return fail("Contact non trouvé");
  }
  return lab_contact_get(state, id);
}

Result<bool> lab_contact_delete(CatalogState& state, const std::string& id) {
  OSTREL_TRY(auto open, lock_catalog(state));
  auto done = open.db().execute("DELETE FROM lab_contacts WHERE id = ?1", id);
  if (!done) return fail("Erreur suppression: " + done.error());
  return *done > 0;
}

Result<bool> lab_contact_toggle_favorite(CatalogState& state, const std::string& id, bool favorite) {
  OSTREL_TRY(auto open, lock_catalog(state));
  // Sets the given state instead of inverting the stored one, and leaves updated_at as it was.
  auto done = open.db().execute(
      "UPDATE lab_contacts SET is_favorite = ?2 WHERE id = ?1", id, favorite ? 1 : 0);
  if (!done) return fail("Erreur toggle favori: " + done.error());
  return *done > 0;
}

}  // namespace ostrel::mail
