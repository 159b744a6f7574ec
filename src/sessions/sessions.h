#pragma once
// Photo sessions of a patient: creation, the changes the front end makes to
// one session, the trash move, the session folder, and the listing of a
// patient's sessions. Every function runs on the open catalog; its caller
// holds the catalog lock.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::catalog {

class CatalogManager;
class Database;

struct NewSession {
  std::string patient_id;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> treatment_type;
  std::optional<std::string> treatment_phase;
  std::optional<std::string> specialty_id;
  std::optional<std::string> scenario_id;
  std::optional<std::vector<std::string>> class_ids;
};

// Inserts the session (status "draft", sync status "pending"), records the
// specialty as the patient's last one, makes the media folders; answers the
// new id.
Result<std::string> session_create(CatalogManager& catalog, const NewSession& session);

// Sets the title; answers the session record read back.
Result<nlohmann::json> session_update_title(Database& db, std::string_view session_id, std::string_view title);

Status session_complete(Database& db, std::string_view session_id);
Status session_set_specialty(Database& db, std::string_view session_id, const std::optional<std::string>& specialty_id);
Status session_toggle_favorite(Database& db, std::string_view session_id, bool is_favorite);

// Moves the session and its live photos into the trash, with the session as
// the trash root.
Status session_delete(Database& db, std::string_view session_id);

// The session's media folder, checked to exist (the folder to reveal).
Result<std::filesystem::path> session_folder(CatalogManager& catalog, std::string_view session_id);

// Opens the folder in the desktop's file manager (xdg-open; `opener`
// replaces it in tests). The opener is given two seconds: one that fails in
// that time (no file manager for folders) fails the call with a text that
// names the folder; one still running then is left to finish on its own.
Status reveal_folder(const std::filesystem::path& folder, const std::string& opener = "xdg-open");

// The live sessions of a patient, newest first, with counts, classes, kind
// and scenario entries.
Result<nlohmann::json> session_list_by_patient(Database& db, std::string_view patient_id);

// "planche" for the contact-sheet session titles, "session" otherwise.
std::string_view session_kind(const std::optional<std::string>& title);

// The stored form of a session's class ids: trimmed, without empty or
// repeated ids, as a JSON array text; none when nothing is left.
std::optional<std::string> class_ids_value(const std::vector<std::string>& ids);
// The class ids of a stored `class_ids` text; empty for none, blank or
// unreadable text.
std::vector<std::string> parse_class_ids(const std::optional<std::string>& stored);

}  // namespace ostrel::catalog
