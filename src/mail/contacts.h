/*
 * Declares a contact as it is read and as it is entered, with the functions that move it in and
 * out of the catalog. The functions report failures through Result and take the state by
 * reference, locking it themselves, so callers should not hold the catalog lock.
 */
#pragma once
// The practice's address book of dental laboratories (table lab_contacts).
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::mail {

// Other also covers stored texts that match none of the four names.
enum class LabSpecialty { Prosthetic, Orthodontics, Implantology, General, Other };

struct LabContact {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> lab_name;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  LabSpecialty specialty = LabSpecialty::Other;
  std::optional<std::string> default_template_id;
  std::optional<std::string> notes;
  bool is_favorite = false;
  std::string created_at;  // RFC 3339, UTC, "Z"
  std::string updated_at;
};

// Carries no id or dates: those are set by the create and update functions. The specialty is free
// text here and is stored unchecked; when absent, "general" is written.
struct LabContactInput {
  std::string name;
  std::string email;
  std::optional<std::string> lab_name;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> specialty;
  std::optional<std::string> default_template_id;
  std::optional<std::string> notes;
  std::optional<bool> is_favorite;
};

Result<std::vector<LabContact>> lab_contact_list(CatalogState& state);
Result<LabContact> lab_contact_get(CatalogState& state, const std::string& id);
Result<LabContact> lab_contact_create(CatalogState& state, const LabContactInput& input);
Result<LabContact> lab_contact_update(CatalogState& state, const std::string& id, const LabContactInput& input);
Result<bool> lab_contact_delete(CatalogState& state, const std::string& id);
Result<bool> lab_contact_toggle_favorite(CatalogState& state, const std::string& id, bool favorite);
Result<std::vector<LabContact>> lab_contact_search(CatalogState& state, const std::string& query);

}  // namespace ostrel::mail
