/*
 * Reads and writes the rows of the patients table through SQL, and turns them into JSON or into
 * typed records. Callers' JSON becomes parameter records through the RecordSpec tables, which the
 * create, ensure and update functions then bind into their statements. Reading one patient and
 * reading the list share one column list and one row reader; picture paths and versions are added
 * in a second step that looks at the disk. The rest finds likely duplicates by folded name and
 * birth date, keeps the link to an outside practice software, and builds one change signature per
 * patient for the home page.
 */
#include "patients/patients.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "catalog/name_folding.h"
#include "core/text.h"
#include "patients/patients_support.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/uuid.h"

namespace ostrel {

// The argument records are read through their own read() (other areas see
// only that); their fields are declared here once.
template <>
struct RecordSpec<catalog::CreatePatientParams> {
  using T = catalog::CreatePatientParams;
  static constexpr std::string_view name = "CreatePatientParams";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("nom", &T::nom), field("prenom", &T::prenom),
      field("dateNaissance", &T::date_naissance), field("email", &T::email), field("telephone", &T::telephone),
      field("notes", &T::notes), field("externalId", &T::external_id), field("externalSystem", &T::external_system),
      field("isDemo", &T::is_demo));
};

template <>
struct RecordSpec<catalog::EnsurePatientParams> {
  using T = catalog::EnsurePatientParams;
  static constexpr std::string_view name = "EnsurePatientParams";
  // There is no email, telephone or notes here, and patient_ensure_exists writes none of them when
  // it inserts.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("nom", &T::nom), field("prenom", &T::prenom),
      field("dateNaissance", &T::date_naissance), field("externalId", &T::external_id),
      field("externalSystem", &T::external_system), field("isDemo", &T::is_demo));
};

// One template covers both row kinds: the std::string rows of patient_get and the std::string_view
// rows of the list. The fields stand in alphabetical order of their JSON keys, so a new one goes
// in at its place, not at the end.
template <class Text>
struct RecordSpec<catalog::PatientListRowOf<Text>> {
  using T = catalog::PatientListRowOf<Text>;
  static constexpr std::string_view name = "PatientListRow";
  static constexpr auto fields = std::make_tuple(
      field("createdAt", &T::created_at), field("dateNaissance", &T::date_naissance), field("email", &T::email),
      field("externalId", &T::external_id), field("externalSystem", &T::external_system), field("id", &T::id),
      field("lastSpecialtyId", &T::last_specialty_id), field("nom", &T::nom), field("openCount", &T::open_count),
      field("prenom", &T::prenom), field("profilPicture", &T::profil_picture),
      field("profilPicturePath", &T::profil_picture_path), field("profilVersion", &T::profil_version),
      field("syncStatus", &T::sync_status), field("telephone", &T::telephone), field("updatedAt", &T::updated_at));
};

template <>
struct RecordSpec<catalog::UpdatePatientParams> {
  using T = catalog::UpdatePatientParams;
  static constexpr std::string_view name = "UpdatePatientParams";
  // isDemo is missing from this table, and the statement in patient_update leaves the column
  // alone: an update cannot change the demo flag.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("nom", &T::nom), field("prenom", &T::prenom),
      field("dateNaissance", &T::date_naissance), field("email", &T::email), field("telephone", &T::telephone),
      field("notes", &T::notes), field("externalId", &T::external_id), field("externalSystem", &T::external_system));
};

}  // namespace ostrel

namespace ostrel::catalog {

namespace fs = std::filesystem;

namespace {


std::string prefixed(std::string_view context, const std::string& error) {
  return std::string(context) + error;
}

}  // namespace

// ---- parameter records -------------------------------------------------------

Result<CreatePatientParams> CreatePatientParams::read(const Json& value, const ReadContext& ctx) {
  // read_record finds the fields through the RecordSpec above. C++ wants that specialisation
  // declared before the first use that would instantiate it, so the RecordSpec blocks must stay
  // ahead of these three functions.
  return read_record<CreatePatientParams>(value, ctx);
}

Result<EnsurePatientParams> EnsurePatientParams::read(const Json& value, const ReadContext& ctx) {
  return read_record<EnsurePatientParams>(value, ctx);
}

Result<UpdatePatientParams> UpdatePatientParams::read(const Json& value, const ReadContext& ctx) {
  return read_record<UpdatePatientParams>(value, ctx);
}

// ---- records -------------------------------------------------------------------

Result<std::string> patient_create(CatalogManager& catalog, const CreatePatientParams& p) {
  // An id given by the caller is used as it is; a fresh UUID is made only when the field is
  // absent. The id is returned so that the caller learns the generated one.
  std::string id = p.id ? *p.id : uuid_v4();
  int demo = p.is_demo.value_or(false) ? 1 : 0;
  log::info(kPatientsLog, "[patient_create] Creating patient {} with is_demo={}", id, demo);
  // Without a named system the patient counts as entered by hand. "manual" is also the value
  // patient_set_external_link puts back when it removes a link, whereas patient_ensure_exists
  // falls back to "external".
  std::string system = p.external_system ? *p.external_system : "manual";
  auto r = catalog.db().execute(
      "INSERT INTO patients (id, nom, prenom, date_naissance, email, telephone, notes, external_id, "
      "external_system, is_demo, sync_status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending')",
      id, p.nom, p.prenom, p.date_naissance, p.email, p.telephone, p.notes, p.external_id, system, demo);
  if (!r) return fail(prefixed("Erreur création patient: ", r.error()));
  return id;
}

// Makes sure a row with this id is there and answers the id. An existing row keeps its names, date
// and external link, whatever the parameters say; only the demo flag may change. The other values
// are used just for the insert.
Result<std::string> patient_ensure_exists(CatalogManager& catalog, const EnsurePatientParams& p) {
  Database& db = catalog.db();
  auto found = db.query_value<std::int64_t>("SELECT 1 FROM patients WHERE id = ?1", p.id);
  bool exists = found.has_value();
  // The log keeps three cases apart: flag absent, true and false. The code below treats absent and
  // false alike.
  std::string flag = !p.is_demo ? "None" : (*p.is_demo ? "Some(true)" : "Some(false)");
  log::info(kPatientsLog, "[patient_ensure_exists] id={}, is_demo={}, exists={}", p.id, flag, exists);
  if (exists) {
    // The flag can only be raised here. A call with is_demo false on a patient already marked as
    // demo changes nothing.
    if (p.is_demo.value_or(false)) {
      // COALESCE makes a NULL flag count as 0, so such a row is updated too. A row already at 1 is
      // left out, and the logged count is then 0.
      auto changed = db.execute("UPDATE patients SET is_demo = 1 WHERE id = ?1 AND COALESCE(is_demo, 0) = 0", p.id);
      if (!changed) return fail(prefixed("Erreur mise à jour is_demo: ", changed.error()));
      log::info(kPatientsLog, "[patient_ensure_exists] Updated is_demo for existing patient, rows affected: {}",
                *changed);
    }
    return p.id;
  }
  std::string system = p.external_system ? *p.external_system : "external";
  int demo = p.is_demo.value_or(false) ? 1 : 0;
  auto r = db.execute(
      "INSERT INTO patients (id, nom, prenom, date_naissance, external_id, external_system, is_demo) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      p.id, p.nom, p.prenom, p.date_naissance, p.external_id, system, demo);
  if (!r) return fail(prefixed("Erreur création patient: ", r.error()));
  return p.id;
}

// The version is the file's modification time in whole seconds, so a picture replaced at a later
// second gets a new number. A path that cannot be examined, such as a missing file, gives no
// version.
std::optional<std::uint64_t> avatar_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A time before 1970 is negative and would wrap to a huge number in the unsigned cast below, so
  // it counts as no version.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

namespace {

// The columns every patient row starts with, and the row built from them.
constexpr std::string_view kPatientColumns =
    "id, nom, prenom, date_naissance, email, telephone, external_id, external_system, sync_status, "
    "created_at, updated_at, profil_picture, COALESCE(open_count, 0), last_specialty_id";

// The patient row read from those columns, without its picture's path and
// version (put_picture). Rows of std::string_view keep their texts in
// `arena` (the statement's own bytes last only until its next step).
template <class Text>
Result<PatientListRowOf<Text>> read_patient_row(const Row& row, TextArena* arena = nullptr) {
  // The arena is dereferenced without a test in the string_view case, so callers reading such rows
  // must pass one; the nullptr default suits std::string rows only.
  auto text = [&](int i) -> Result<Text> {
    if constexpr (std::is_same_v<Text, std::string>) {
      return row.get<std::string>(i);
    } else {
      OSTREL_TRY(auto v, row.get<std::string_view>(i));
      return arena->keep(v);
    }
  };
  auto optional_text = [&](int i) -> Result<std::optional<Text>> {
    // NULL is tested before the text is read, so that a NULL column becomes an empty optional and
    // not an empty text or an error.
    if (row.is_null(i)) return std::optional<Text>();
    OSTREL_TRY(auto v, text(i));
    return std::optional<Text>(std::move(v));
  };
  PatientListRowOf<Text> r;
  // The numbers are positions in kPatientColumns, from 0 for id to 13 for last_specialty_id.
  // Inserting or moving a column there shifts them, along with the positions 14 and 15 that
  // patient_get reads after them.
  OSTREL_TRY(r.id, text(0));
  OSTREL_TRY(r.nom, text(1));
  OSTREL_TRY(r.prenom, text(2));
  OSTREL_TRY(r.date_naissance, optional_text(3));
  OSTREL_TRY(r.email, optional_text(4));
  OSTREL_TRY(r.telephone, optional_text(5));
  OSTREL_TRY(r.external_id, optional_text(6));
  OSTREL_TRY(r.external_system, text(7));
  OSTREL_TRY(r.sync_status, text(8));
  OSTREL_TRY(r.created_at, text(9));
  OSTREL_TRY(r.updated_at, text(10));
  OSTREL_TRY(r.profil_picture, optional_text(11));
  OSTREL_TRY(r.open_count, row.get<std::int64_t>(12));
  OSTREL_TRY(r.last_specialty_id, optional_text(13));
  return r;
}

// The picture's full path and version (its file's time), when it has one.
template <class Text>
void put_picture(PatientListRowOf<Text>& r, const CatalogConfig& config, TextArena* arena = nullptr) {
  // The path is built from the row's id and picture name, so the row must have been read first.
  // Without a picture name, path and version both stay unset; with a name whose file is missing,
  // the path is set and only the version stays empty.
  if (!r.profil_picture) return;
  fs::path full = config.profil_path(r.id) / *r.profil_picture;
  if constexpr (std::is_same_v<Text, std::string>) r.profil_picture_path = path_text_lossy(full);
  else r.profil_picture_path = arena->keep(path_text_lossy(full));
  r.profil_version = avatar_version(full);
}

}  // namespace

Result<Json> patient_get(CatalogManager& catalog, std::string_view id) {
  // The steps run inside a lambda so that a failure in any of them, a missing row included, comes
  // out through one place with the same French prefix.
  auto read = [&]() -> Result<Json> {
    // The two extra columns follow the shared fourteen, so read_patient_row can read the front of
    // this row unchanged. There is no filter on deleted_at: unlike the list, this also finds a
    // patient marked as deleted.
    OSTREL_TRY(auto stmt, catalog.db().prepare(fmt::format(
                              "SELECT {}, notes, last_opened_at FROM patients WHERE id = ?1", kPatientColumns)));
    OSTREL_CHECK(stmt.bind(1, id));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return fail(std::string(kNoRowsError));
    auto row = stmt.row();
    OSTREL_TRY(auto patient, read_patient_row<std::string>(row));
    // Must come before write_json, which copies the picture's path and version into the JSON.
    put_picture(patient, catalog.config());
    Json j = Json(write_json(patient));
    OSTREL_TRY(auto notes, row.get<std::optional<std::string>>(14));
    OSTREL_TRY(auto opened, row.get<std::optional<std::string>>(15));
    j["notes"] = opt_text(notes);
    j["lastOpenedAt"] = opt_text(opened);
    return j;
  };
  auto r = read();
  if (!r) return fail(prefixed("Patient non trouvé: ", r.error()));
  return r;
}

std::string patient_list_statement(bool with_search) {
  std::string sql = fmt::format("SELECT {} FROM patients WHERE deleted_at IS NULL", kPatientColumns);
  // ?3 appears twice but is one parameter, bound once. Limit and offset keep ?1 and ?2 in both
  // forms of the statement, so the caller binds them the same way with or without a search.
  if (with_search) sql += " AND (nom LIKE ?3 OR prenom LIKE ?3)";
  sql += " ORDER BY nom, prenom LIMIT ?1 OFFSET ?2";
  return sql;
}

// Copies the text into a block and answers a view of the copy. Blocks are never resized, and
// growing blocks_ moves only the pointers to them, so earlier views stay good for as long as the
// blocks live. No closing zero is written: the view's length is the only end mark.
std::string_view TextArena::keep(std::string_view text) {
  // Takes no room, yet still answers a view with a non-null pointer.
  if (text.empty()) return std::string_view("", 0);
  if (text.size() > left_) {
    constexpr std::size_t kBlock = 64 * 1024;
    // A text longer than 64 KiB gets a block of its own exact size. Otherwise, with 10 bytes left
    // and a text of 20, a new block of 65,536 bytes is opened, 65,516 remain after the copy, and
    // the 10 old bytes are given up.
    const std::size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

// Reads one page from the database alone, without looking at any file; put_list_pictures adds the
// picture details afterwards. The rows hold views into page.texts, so they are usable only while
// the page's arena lives. A failing step or column gives up the whole page.
Result<PatientListPage> read_patient_list(Database& db, const std::optional<std::string>& search,
                                          std::optional<std::int32_t> limit, std::optional<std::int32_t> offset) {
  OSTREL_TRY(auto stmt, db.prepare(patient_list_statement(search.has_value())));
  OSTREL_CHECK(stmt.bind(1, limit.value_or(100)));
  OSTREL_CHECK(stmt.bind(2, offset.value_or(0)));
  // Bound only with a search, because the statement without one has no third parameter.
  if (search) OSTREL_CHECK(stmt.bind(3, "%" + *search + "%"));
  PatientListPage page;
  // Room for a page at once (the home page asks for 5,000): no row moved
  // as the list grows.
  page.rows.reserve(static_cast<std::size_t>(std::clamp<std::int32_t>(limit.value_or(100), 0, 10000)));
  for (;;) {
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) break;
    OSTREL_TRY(auto r, read_patient_row<std::string_view>(stmt.row(), &page.texts));
    page.rows.push_back(std::move(r));
  }
  return page;
}

void put_list_pictures(PatientListPage& page, const CatalogConfig& config) {
  // Examines one file on disk per row that has a picture. The paths go into the page's own arena,
  // so they live as long as the row's other texts.
  for (auto& r : page.rows) put_picture(r, config, &page.texts);
}

std::string patient_list_text(const PatientListPage& page) {
  // Room for the whole text at once (keys and punctuation take about 280
  // bytes a row): no copy of a text of megabytes as it grows.
  auto length = [](const std::optional<std::string_view>& v) { return v ? v->size() : 4; };
  // Starts at 2 for the brackets around the array. The sum is only an estimate: characters that
  // need escaping can make the text longer, and the string then grows by itself.
  std::size_t size = 2;
  for (const auto& r : page.rows)
    size += 280 + r.id.size() + r.nom.size() + r.prenom.size() + r.created_at.size() + r.updated_at.size() +
            r.external_system.size() + r.sync_status.size() + length(r.date_naissance) + length(r.email) +
            length(r.telephone) + length(r.external_id) + length(r.profil_picture) + length(r.profil_picture_path) +
            length(r.last_specialty_id);
  std::string out;
  out.reserve(size);
  JsonTextWriter<std::vector<PatientListRowOf<std::string_view>>>::append(out, page.rows);
  return out;
}

// An absent field is bound as NULL, and COALESCE then keeps the stored value. A field can
// therefore be replaced, even by an empty text, but not set back to NULL from here. The row
// becomes 'pending' on every call, also when no value differs. An id that matches no row changes
// nothing and still succeeds.
Status patient_update(CatalogManager& catalog, const UpdatePatientParams& p) {
  auto r = catalog.db().execute(
      "UPDATE patients SET nom = COALESCE(?2, nom), prenom = COALESCE(?3, prenom), "
      "date_naissance = COALESCE(?4, date_naissance), email = COALESCE(?5, email), "
      "telephone = COALESCE(?6, telephone), notes = COALESCE(?7, notes), "
      "external_id = COALESCE(?8, external_id), external_system = COALESCE(?9, external_system), "
      "sync_status = 'pending' WHERE id = ?1",
      p.id, p.nom, p.prenom, p.date_naissance, p.email, p.telephone, p.notes, p.external_id, p.external_system);
  if (!r) return fail(prefixed("Erreur mise à jour patient: ", r.error()));
  return {};
}

// Adds one in SQL, then reads the new count back. The first opening of a row with a NULL count
// gives 1; an unknown id updates no row and answers 0. sync_status is left alone, so opening a
// patient does not mark it as pending.
Result<std::int32_t> patient_increment_open(CatalogManager& catalog, std::string_view patient_id) {
  auto r = catalog.db().execute(
      "UPDATE patients SET open_count = COALESCE(open_count, 0) + 1, last_opened_at = datetime('now') WHERE id = ?1",
      patient_id);
  if (!r) return fail(prefixed("Erreur incrément open_count: ", r.error()));
  auto count = catalog.db().query_value<std::int32_t>("SELECT COALESCE(open_count, 0) FROM patients WHERE id = ?1",
                                                      patient_id);
  return count ? *count : 0;
}

Result<std::int64_t> patient_count_pending(CatalogManager& catalog) {
  auto r = catalog.db().query_value<std::int64_t>("SELECT COUNT(*) FROM patients WHERE sync_status = 'pending'");
  if (!r) return fail(prefixed("Erreur count pending: ", r.error()));
  return *r;
}

// ---- name matching -----------------------------------------------------------

std::string_view date_relation_name(DateRelation relation) {
  switch (relation) {
    case DateRelation::Same: return "same";
    case DateRelation::Different: return "different";
    // Missing leaves the switch and shares the final return, which also gives the function a
    // result after the switch.
    case DateRelation::Missing: break;
  }
  return "missing";
}

// An ordered_json keeps the keys in the order they are set here. Absent texts are written as null,
// so all keys are present in each object.
nlohmann::ordered_json patient_match_json(const PatientMatch& m) {
  using OJ = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); };
  OJ j = OJ::object();
  j["id"] = m.id;
  j["nom"] = m.nom;
  j["prenom"] = m.prenom;
  j["dateNaissance"] = opt(m.date_naissance);
  j["email"] = opt(m.email);
  j["telephone"] = opt(m.telephone);
  j["externalId"] = opt(m.external_id);
  j["externalSystem"] = opt(m.external_system);
  j["syncStatus"] = opt(m.sync_status);
  j["createdAt"] = opt(m.created_at);
  j["updatedAt"] = opt(m.updated_at);
  j["sameNames"] = m.same_names;
  j["dateRelation"] = std::string(date_relation_name(m.date_relation));
  j["sessionCount"] = m.session_count;
  j["photoCount"] = m.photo_count;
  return j;
}

Result<std::vector<PatientMatch>> find_patient_matches(Database& db, std::string_view nom, std::string_view prenom,
                                                       const std::optional<std::string>& date_naissance,
                                                       bool candidates) {
  // Names are compared after folding, which happens here and not in SQL. That is why the query
  // below reads all patients not marked as deleted and the choice is made in the callback.
  const std::string want_nom = fold_name(nom);
  const std::string want_prenom = fold_name(prenom);
  std::optional<std::string_view> date_view;
  if (date_naissance) date_view = *date_naissance;
  const auto want_date = birth_date_key(date_view);
  // Tells a date that was not given, or is blank, from one that was given but yields no key. Only
  // the first lets a strict search go by names alone; the second matches no row in that mode.
  const bool date_absent = !date_naissance || trim_white_space(*date_naissance).empty();
  // Without this, a search with two blank names would match every patient whose names are blank
  // too.
  const bool names_given = !want_nom.empty() || !want_prenom.empty();

  struct Kept {
    PatientMatch match;
    int rank;
    std::string folded_nom;
    std::string folded_prenom;
  };
  std::vector<Kept> kept;
  OSTREL_CHECK(db.query_each(
      "SELECT id, nom, prenom, date_naissance, email, telephone, external_id, external_system, sync_status, "
      "created_at, updated_at, COALESCE(is_demo, 0) FROM patients WHERE deleted_at IS NULL",
      [&](const Row& row) -> Status {
        OSTREL_TRY(std::int64_t demo, row.get<std::int64_t>(11));
        // Demo patients are never proposed as candidates, but the strict search still finds them.
        if (candidates && demo != 0) return {};
        PatientMatch m;
        OSTREL_TRY(m.id, row.get<std::string>(0));
        OSTREL_TRY(auto n, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(auto p, row.get<std::optional<std::string>>(2));
        m.nom = n.value_or("");
        m.prenom = p.value_or("");
        OSTREL_TRY(m.date_naissance, row.get<std::optional<std::string>>(3));
        std::string fn = fold_name(m.nom);
        std::string fp = fold_name(m.prenom);
        bool nom_equal = fn == want_nom;
        bool prenom_equal = fp == want_prenom;
        m.same_names = names_given && nom_equal && prenom_equal;
        std::optional<std::string_view> row_date;
        if (m.date_naissance) row_date = *m.date_naissance;
        auto key = birth_date_key(row_date);
        // The dates are compared by key, not as written. If either side has no key, the relation
        // is Missing rather than Different.
        if (key && want_date) m.date_relation = *key == *want_date ? DateRelation::Same : DateRelation::Different;
        else m.date_relation = DateRelation::Missing;
        bool keep;
        if (!candidates) {
          // Strict mode wants both names and the same birth date. When the caller gave no date,
          // equal names are enough, whatever date the row holds.
          keep = m.same_names && (m.date_relation == DateRelation::Same || date_absent);
        } else {
          // Candidates may differ in one name if the birth date is the same. The name that agrees
          // must not be blank, or a blank search name would pair with rows lacking that name. Same
          // names alone are enough, even with another date.
          bool one_name = (nom_equal && !want_nom.empty()) || (prenom_equal && !want_prenom.empty());
          keep = m.same_names || (m.date_relation == DateRelation::Same && one_name);
        }
        if (!keep) return {};
        OSTREL_TRY(m.email, row.get<std::optional<std::string>>(4));
        OSTREL_TRY(m.telephone, row.get<std::optional<std::string>>(5));
        OSTREL_TRY(m.external_id, row.get<std::optional<std::string>>(6));
        OSTREL_TRY(m.external_system, row.get<std::optional<std::string>>(7));
        OSTREL_TRY(m.sync_status, row.get<std::optional<std::string>>(8));
        OSTREL_TRY(m.created_at, row.get<std::optional<std::string>>(9));
        OSTREL_TRY(m.updated_at, row.get<std::optional<std::string>>(10));
        // Lower ranks come first: 0 for same names and date, 1 for same names with a date missing,
        // 2 for one shared name and the same date, 3 for same names with different dates. So a
        // patient with one name misspelt but the right birth date stands before a namesake born
        // another day.
        int rank = 2;
        if (m.same_names) {
          rank = m.date_relation == DateRelation::Same ? 0 : m.date_relation == DateRelation::Missing ? 1 : 3;
        }
        kept.push_back(Kept{std::move(m), rank, std::move(fn), std::move(fp)});
        return {};
      }));
  // Counting runs only for the patients kept. Photos count through their session, so a photo of a
  // deleted session is left out even if it is not itself marked as deleted.
  for (auto& k : kept) {
    OSTREL_TRY(auto stmt, db.prepare(
                              "SELECT (SELECT COUNT(*) FROM sessions WHERE patient_id = ?1 AND deleted_at IS NULL), "
                              "(SELECT COUNT(*) FROM photos p JOIN sessions s ON s.id = p.session_id "
                              "WHERE s.patient_id = ?1 AND s.deleted_at IS NULL AND p.deleted_at IS NULL)"));
    OSTREL_CHECK(stmt.bind(1, k.match.id));
    OSTREL_TRY(bool has_row, stmt.step());
    if (!has_row) return fail(std::string(kNoRowsError));
    OSTREL_TRY(k.match.session_count, stmt.row().get<std::int64_t>(0));
    OSTREL_TRY(k.match.photo_count, stmt.row().get<std::int64_t>(1));
  }
  // Within a rank the folded names decide, so accents or capitals that folding removes do not
  // affect the order. The id comes last and gives namesakes a steady order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.folded_nom != b.folded_nom) return a.folded_nom < b.folded_nom;
    if (a.folded_prenom != b.folded_prenom) return a.folded_prenom < b.folded_prenom;
    return a.match.id < b.match.id;
  });
  std::vector<PatientMatch> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.match));
  return out;
}

// ---- practice-software link -------------------------------------------------

namespace {

std::string normal_file_number(const std::optional<std::string>& v) {
  return v ? std::string(trim_white_space(*v)) : std::string();
}
std::string normal_software(const std::optional<std::string>& v) {
  return v ? unicode_lower(trim_white_space(*v)) : std::string();
}

}  // namespace

// Looks up a patient by software and file number, cleaned the same way patient_set_external_link
// stores them: both trimmed, the software in lower case. A blank half or no match answers JSON
// null, not an error. If several rows match, the one updated last is taken.
Result<Json> patient_find_by_external(Database& db, std::string_view external_id, std::string_view external_system) {
  std::string number(trim_white_space(external_id));
  std::string software = unicode_lower(trim_white_space(external_system));
  if (number.empty() || software.empty()) return Json(nullptr);
  OSTREL_TRY(auto stmt, db.prepare(
                            "SELECT id, nom, prenom, date_naissance, email, telephone, external_id, external_system, "
                            "sync_status, created_at, updated_at FROM patients WHERE deleted_at IS NULL "
                            "AND external_system = ?1 AND external_id = ?2 ORDER BY updated_at DESC LIMIT 1"));
  OSTREL_CHECK(stmt.bind_all(software, number));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return Json(nullptr);
  auto row = stmt.row();
  Json j = Json::object();
  OSTREL_TRY(j["id"], row.get<std::string>(0));
  OSTREL_TRY(j["nom"], row.get<std::string>(1));
  OSTREL_TRY(j["prenom"], row.get<std::string>(2));
  OSTREL_TRY(auto date, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(auto email, row.get<std::optional<std::string>>(4));
  OSTREL_TRY(auto tel, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto ext, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(j["externalSystem"], row.get<std::string>(7));
  OSTREL_TRY(j["syncStatus"], row.get<std::string>(8));
  OSTREL_TRY(j["createdAt"], row.get<std::string>(9));
  OSTREL_TRY(j["updatedAt"], row.get<std::string>(10));
  j["dateNaissance"] = opt_text(date);
  j["email"] = opt_text(email);
  j["telephone"] = opt_text(tel);
  j["externalId"] = opt_text(ext);
  return j;
}

Status patient_set_external_link(Database& db, std::string_view patient_id,
                                 const std::optional<std::string>& external_id,
                                 const std::optional<std::string>& external_system) {
  std::string number = normal_file_number(external_id);
  std::string software = normal_software(external_system);
  // A link needs both halves. If either is absent or blank, the call removes the existing link
  // instead.
  if (!number.empty() && !software.empty()) {
    // The limit counts characters, not bytes: fifty times "é" is 100 bytes in UTF-8 and still
    // passes.
    if (utf8_char_count(number) > 50) return fail("Numéro de dossier trop long (50 caractères au plus)");
    // The patient's own row is excluded, so saving the same link again is accepted. Patients
    // marked as deleted do not hold on to a number.
    auto other = db.query_optional<std::int64_t>(
        "SELECT 1 FROM patients WHERE deleted_at IS NULL AND external_system = ?1 AND external_id = ?2 "
        "AND id <> ?3 LIMIT 1",
        software, number, patient_id);
    if (other && *other) return fail("Le dossier " + number + " est déjà relié à une autre fiche Ostrel");
    auto changed = db.execute(
        "UPDATE patients SET external_id = ?2, external_system = ?3, sync_status = 'pending' "
        "WHERE id = ?1",
        patient_id, number, software);
    if (!changed) return fail("Erreur enregistrement du lien: " + changed.error());
    // SQLite counts the rows matched by the WHERE clause, even if their values stay the same, so 0
    // means that no patient has this id.
    if (*changed == 0) return fail("Patient introuvable");
    log::info(kPatientsLog, "[Patient] {} : relié à {}/{}", patient_id, software, number);
    return {};
  }
  auto changed = db.execute(
      "UPDATE patients SET external_id = NULL, external_system = 'manual', sync_status = 'pending' "
      "WHERE id = ?1",
      patient_id);
  if (!changed) return fail("Erreur retrait du lien: " + changed.error());
  if (*changed == 0) return fail("Patient introuvable");
  log::info(kPatientsLog, "[Patient] {} : lien au logiciel de gestion retiré", patient_id);
  return {};
}

// ---- home-card signatures ----------------------------------------------------

Result<std::map<std::string, std::string>> patient_home_signatures_in(Database& db) {
  std::map<std::string, std::string> out;
  // The signature joins eleven values with bars: patient fields first, then count and latest times
  // of sessions and photos. COALESCE is needed around each one, since in SQL a single NULL would
  // turn the whole text into NULL. The left joins keep patients without sessions or photos, with a
  // count of 0. Changing the order or number of parts changes every signature.
  OSTREL_CHECK(db.query_each(
      "SELECT p.id, COALESCE(p.updated_at, '') || '|' || COALESCE(p.last_opened_at, '') || '|' || "
      "COALESCE(p.open_count, 0) || '|' || COALESCE(p.last_specialty_id, '') || '|' || "
      "COALESCE(p.profil_picture, '') || '|' || COALESCE(p.profil_picture_hash, '') || '|' || "
      "COALESCE(s.n, 0) || '|' || COALESCE(s.changed, '') || '|' || COALESCE(ph.n, 0) || '|' || "
      "COALESCE(ph.added, '') || '|' || COALESCE(ph.changed, '') "
      "FROM patients p "
      // One pass over each table: a plain scan of sessions sorted for the
      // grouping beats walking the patient index row by row, and photos lead
      // their join (each looks up its session by key).
      "LEFT JOIN (SELECT patient_id, COUNT(*) AS n, MAX(updated_at) AS changed FROM sessions NOT INDEXED "
      "WHERE deleted_at IS NULL GROUP BY patient_id) s ON s.patient_id = p.id "
      "LEFT JOIN (SELECT se.patient_id AS patient_id, COUNT(*) AS n, MAX(f.created_at) AS added, "
      "MAX(f.updated_at) AS changed FROM photos f CROSS JOIN sessions se ON se.id = f.session_id "
      "WHERE f.deleted_at IS NULL GROUP BY se.patient_id) ph ON ph.patient_id = p.id "
      "WHERE p.deleted_at IS NULL",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto sig, row.get<std::string>(1));
        out[std::move(id)] = std::move(sig);
        return {};
      }));
  return out;
}

std::string patient_home_signatures_text(const std::map<std::string, std::string>& signatures) {
  std::size_t size = 2;
  // The 6 bytes are four quotes, a colon and a comma. Id "a" with signature "xy" takes 1 + 2 + 6 =
  // 9, plus 2 for the braces; escapes can add more, and the string then grows.
  for (const auto& [id, sig] : signatures) size += id.size() + sig.size() + 6;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [id, sig] : signatures) {
    // Only the opening brace is there before the first entry, so a size above 1 means an entry
    // precedes this one and needs a comma. The map is sorted by id, so equal signatures give the
    // same text, and an empty map gives {}.
    if (out.size() > 1) out += ',';
    append_json_string(out, id);
    out += ':';
    append_json_string(out, sig);
  }
  out += '}';
  return out;
}

}  // namespace ostrel::catalog
