#pragma once
// E-mail templates (table export_templates) and the five built-in templates
// the program carries itself (ids beginning with "builtin-"). Texts are
// stored and answered unchanged; placeholders are never substituted here.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::mail {

enum class TemplateCategory { Lab, Share, PatientPdf };

struct EmailTemplate {
  std::string id;
  std::string name;
  TemplateCategory category = TemplateCategory::Lab;
  std::optional<std::string> subcategory;
  std::string subject_template;
  std::string body_template;
  std::optional<std::string> variables_schema;
  bool is_builtin = false;
  std::string created_at;  // RFC 3339, UTC, "Z"
  std::string updated_at;
};

struct EmailTemplateInput {
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::string subject_template;
  std::string body_template;
  std::optional<std::string> variables_schema;
};

struct TemplateVariable {
  std::string name;
  std::string label;
  std::string description;
  std::optional<std::string> default_value;
};

std::vector<EmailTemplate> get_builtin_templates();
std::vector<TemplateVariable> template_variables();

Result<std::vector<EmailTemplate>> template_list(CatalogState& state, const std::optional<std::string>& category);
Result<EmailTemplate> template_get(CatalogState& state, const std::string& id);
Result<EmailTemplate> template_create(CatalogState& state, const EmailTemplateInput& input);
Result<EmailTemplate> template_update(CatalogState& state, const std::string& id, const EmailTemplateInput& input);
Result<bool> template_delete(CatalogState& state, const std::string& id);
Result<EmailTemplate> template_duplicate(CatalogState& state, const std::string& id, const std::string& new_name);
Result<int> template_init_builtins(CatalogState& state);

}  // namespace ostrel::mail
