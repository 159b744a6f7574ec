#pragma once
// Patient records: creating, ensuring, reading, listing, changing and
// counting patients; matching a name and birth date against the catalog's
// patients; the link of a patient to a practice-management software; and
// the home screen's per-patient change signatures.
//
// Every function works on the open catalog's connection; the caller holds
// the catalog lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_manager.h"
#include "core/result.h"

namespace ostrel {
struct ReadContext;
}

namespace ostrel::catalog {

struct CreatePatientParams {
  std::optional<std::string> id;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> notes;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  std::optional<bool> is_demo;
  static Result<CreatePatientParams> read(const nlohmann::json& value, const ReadContext& ctx);
};

struct EnsurePatientParams {
  std::string id;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  std::optional<bool> is_demo;
  static Result<EnsurePatientParams> read(const nlohmann::json& value, const ReadContext& ctx);
};

struct UpdatePatientParams {
  std::string id;
  std::optional<std::string> nom;
  std::optional<std::string> prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> notes;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  static Result<UpdatePatientParams> read(const nlohmann::json& value, const ReadContext& ctx);
};

Result<std::string> patient_create(CatalogManager& catalog, const CreatePatientParams& params);
Result<std::string> patient_ensure_exists(CatalogManager& catalog, const EnsurePatientParams& params);
// The patient row (keys in ascending byte order), in the trash or not.
Result<nlohmann::json> patient_get(CatalogManager& catalog, std::string_view id);
// One element of patient_list, and the start of patient_get's row (keys in
// byte order when written). `Text` is std::string, or std::string_view for
// the rows of a list page, whose texts its arena keeps.
template <class Text>
struct PatientListRowOf {
  Text created_at;
  std::optional<Text> date_naissance;
  std::optional<Text> email;
  std::optional<Text> external_id;
  Text external_system;
  Text id;
  std::optional<Text> last_specialty_id;
  Text nom;
  std::int64_t open_count = 0;
  Text prenom;
  std::optional<Text> profil_picture;
  std::optional<Text> profil_picture_path;
  std::optional<std::uint64_t> profil_version;
  Text sync_status;
  std::optional<Text> telephone;
  Text updated_at;
};
using PatientListRow = PatientListRowOf<std::string>;

// Texts kept in blocks of their own: what it keeps never moves, and
// thousands of short texts cost a few allocations.
class TextArena {
 public:
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// One page of the patient list: its rows, whose texts live in `texts`.
struct PatientListPage {
  TextArena texts;
  std::vector<PatientListRowOf<std::string_view>> rows;
};

// One page of live patients ordered by nom, prenom (100 rows by default),
// read in one statement over the name index. The rows' picture paths and
// versions are left empty: put_list_pictures fills them, after the catalog
// lock is released (it reads the files' times).
Result<PatientListPage> read_patient_list(Database& db, const std::optional<std::string>& search,
                                          std::optional<std::int32_t> limit, std::optional<std::int32_t> offset);
// Its statement (?1 limit, ?2 offset, ?3 the LIKE pattern when searching).
std::string patient_list_statement(bool with_search);
void put_list_pictures(PatientListPage& page, const CatalogConfig& config);
// The rows' JSON text, written without a JSON tree.
std::string patient_list_text(const PatientListPage& page);
Status patient_update(CatalogManager& catalog, const UpdatePatientParams& params);
// The open count read back (0 when it cannot be read).
Result<std::int32_t> patient_increment_open(CatalogManager& catalog, std::string_view patient_id);
Result<std::int64_t> patient_count_pending(CatalogManager& catalog);

// Modification time of a file in whole seconds since the epoch; none when
// it cannot be read or lies before the epoch.
std::optional<std::uint64_t> avatar_version(const std::filesystem::path& path);

// ---- name matching ---------------------------------------------------------

enum class DateRelation { Same, Different, Missing };
std::string_view date_relation_name(DateRelation relation);

struct PatientMatch {
  std::string id;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  std::optional<std::string> sync_status;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool same_names = false;
  DateRelation date_relation = DateRelation::Missing;
  std::int64_t session_count = 0;
  std::int64_t photo_count = 0;
};

// Its JSON form, keys in declared order.
nlohmann::ordered_json patient_match_json(const PatientMatch& match);

// The live patients that may be the person named, ranked (strict search, or
// candidate search when `candidates`).
Result<std::vector<PatientMatch>> find_patient_matches(Database& db, std::string_view nom, std::string_view prenom,
                                                       const std::optional<std::string>& date_naissance,
                                                       bool candidates);

// ---- practice-software link -----------------------------------------------

// The live patient linked to that file number of that software; JSON null
// when there is none.
Result<nlohmann::json> patient_find_by_external(Database& db, std::string_view external_id,
                                                std::string_view external_system);
// Sets the link (both values non-empty once trimmed) or removes it.
Status patient_set_external_link(Database& db, std::string_view patient_id,
                                 const std::optional<std::string>& external_id,
                                 const std::optional<std::string>& external_system);

// ---- home-card signatures ----------------------------------------------------

// Live patient id -> "updated|opened|count|specialty|picture|hash|sessions|
// sessions changed|photos|photo added|photos changed".
Result<std::map<std::string, std::string>> patient_home_signatures_in(Database& db);
// The command's answer: the map as a JSON object, written as text.
std::string patient_home_signatures_text(const std::map<std::string, std::string>& signatures);

}  // namespace ostrel::catalog
