#include "mail/templates.h"

#include <array>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/time.h"
#include "core/uuid.h"
#include "mail/lock.h"

namespace ostrel::mail {

namespace {

constexpr std::string_view kColumns =
    "id, name, category, subcategory, subject_template, body_template, variables_schema, is_builtin, created_at, "
    "updated_at";

std::string select_sql(std::string_view tail) {
  return std::string("SELECT ") + std::string(kColumns) + " FROM export_templates" + std::string(tail);
}

TemplateCategory category_of(std::string_view text) {
  if (text == "share") return TemplateCategory::Share;
  if (text == "patient_pdf") return TemplateCategory::PatientPdf;
  return TemplateCategory::Lab;
}

std::string_view category_text(TemplateCategory c) {
  switch (c) {
    case TemplateCategory::Share: return "share";
    case TemplateCategory::PatientPdf: return "patient_pdf";
    default: return "lab";
  }
}

Result<EmailTemplate> read_row(const catalog::Row& row) {
  EmailTemplate t;
  OSTREL_TRY(t.id, row.get<std::string>(0));
  OSTREL_TRY(t.name, row.get<std::string>(1));
  OSTREL_TRY(auto category, row.get<std::string>(2));
  t.category = category_of(category);
  OSTREL_TRY(t.subcategory, row.get<std::optional<std::string>>(3));
  OSTREL_TRY(t.subject_template, row.get<std::string>(4));
  OSTREL_TRY(t.body_template, row.get<std::string>(5));
  OSTREL_TRY(t.variables_schema, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(auto builtin, row.get<std::int64_t>(7));
  t.is_builtin = builtin == 1;
  auto created = row.get<std::optional<std::string>>(8);
  auto updated = row.get<std::optional<std::string>>(9);
  t.created_at = format_rfc3339(parse_datetime_or_now(created && *created ? std::optional<std::string_view>(**created)
                                                                         : std::nullopt));
  t.updated_at = format_rfc3339(parse_datetime_or_now(updated && *updated ? std::optional<std::string_view>(**updated)
                                                                         : std::nullopt));
  return t;
}

bool is_builtin_id(std::string_view id) { return id.size() >= 8 && id.substr(0, 8) == "builtin-"; }

struct BuiltinSpec {
  const char* id;
  const char* name;
  const char* subcategory;
  const char* subject;
  const char* line;
};
constexpr std::array<BuiltinSpec, 5> kBuiltins{{
    {"builtin-shade", "Prise de teintes", "shade", "Prise de teintes - {{patient_name}}",
     "<p>Veuillez trouver ci-jointes les photos de prise de teintes pour le patient "
     "<strong>{{patient_name}}</strong>.</p>"},
    {"builtin-prosthetic", "Commande prothèse", "prosthetic", "Commande prothèse - {{patient_name}}",
     "<p>Nouvelle commande de travail prothétique pour le patient <strong>{{patient_name}}</strong>.</p>"},
    {"builtin-fitting", "Contrôle essayage", "fitting", "Contrôle essayage - {{patient_name}}",
     "<p>Photos de contrôle pour l'essayage du patient <strong>{{patient_name}}</strong>.</p>"},
    {"builtin-ortho", "Dossier orthodontie", "orthodontics", "Dossier ortho - {{patient_name}}",
     "<p>Dossier orthodontique pour le patient <strong>{{patient_name}}</strong>.</p>"},
    {"builtin-general", "Message général", "general", "Photos patient - {{patient_name}}",
     "<p>Veuillez trouver ci-jointes les photos pour le patient <strong>{{patient_name}}</strong>.</p>"},
}};

std::string builtin_body(const char* line) {
  return std::string("<p>Bonjour,</p>\n") + line +
         "\n<p>Cordialement,</p>\n<p>---------------</p>\n<p>{{practitioner_name}}</p>\n<p>{{cabinet_name}}</p>\n"
         "{{#if cabinet_phone}}<p>{{cabinet_phone}}</p>{{/if}}\n{{#if cabinet_logo}}<p>{{cabinet_logo}}</p>{{/if}}";
}

}  // namespace

std::vector<EmailTemplate> get_builtin_templates() {
  const std::string now = format_rfc3339(now_utc());
  std::vector<EmailTemplate> out;
  for (const auto& b : kBuiltins) {
    EmailTemplate t;
    t.id = b.id;
    t.name = b.name;
    t.category = TemplateCategory::Lab;
    t.subcategory = b.subcategory;
    t.subject_template = b.subject;
    t.body_template = builtin_body(b.line);
    t.is_builtin = true;
    t.created_at = now;
    t.updated_at = now;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<TemplateVariable> template_variables() {
  return {
      {"patient_name", "Nom du patient", "Nom et prénom du patient", std::nullopt},
      {"practitioner_name", "Nom du praticien", "Nom et prénom du praticien", std::nullopt},
      {"cabinet_name", "Nom du cabinet", "Nom du cabinet dentaire", std::nullopt},
      {"cabinet_address", "Adresse du cabinet", "Adresse postale du cabinet", std::nullopt},
      {"cabinet_phone", "Téléphone du cabinet", "Numéro de téléphone du cabinet", std::nullopt},
      {"cabinet_logo", "Logo du cabinet", "Logo du cabinet (image)", std::nullopt},
  };
}

Result<std::vector<EmailTemplate>> template_list(CatalogState& state, const std::optional<std::string>& category) {
  OSTREL_TRY(auto open, lock_catalog(state));
  auto stmt = open.db().prepare(category ? select_sql(" WHERE category = ?1 ORDER BY is_builtin DESC, name ASC")
                                         : select_sql(" ORDER BY category, is_builtin DESC, name ASC"));
  if (!stmt) return fail("SQL prepare error: " + stmt.error());
  if (category)
    if (auto b = stmt->bind(1, *category); !b) return fail("SQL query error: " + b.error());
  std::vector<EmailTemplate> out;
  while (true) {
    auto has = stmt->step();
    if (!has) return fail("Row parse error: " + has.error());
    if (!*has) break;
    auto t = read_row(stmt->row());
    if (!t) return fail("Row parse error: " + t.error());
    out.push_back(std::move(*t));
  }
  if (out.empty()) return get_builtin_templates();
  return out;
}

Result<EmailTemplate> template_get(CatalogState& state, const std::string& id) {
  if (is_builtin_id(id)) {
    for (auto& t : get_builtin_templates())
      if (t.id == id) return t;
    return fail("Template builtin non trouvé");
  }
  OSTREL_TRY(auto open, lock_catalog(state));
  auto stmt = open.db().prepare(select_sql(" WHERE id = ?1"));
  if (!stmt) return fail("Template non trouvé: " + stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail("Template non trouvé: " + b.error());
  auto has = stmt->step();
  if (!has) return fail("Template non trouvé: " + has.error());
  if (!*has) return fail("Template non trouvé: " + std::string(catalog::kNoRowsError));
  auto t = read_row(stmt->row());
  if (!t) return fail("Template non trouvé: " + t.error());
  return t;
}

Result<EmailTemplate> template_create(CatalogState& state, const EmailTemplateInput& input) {
  const std::string id = uuid_v4();
  const std::string now = horodatage_catalogue();
  {
    OSTREL_TRY(auto open, lock_catalog(state));
    auto done = open.db().execute(
        "INSERT INTO export_templates (" + std::string(kColumns) +
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?8)",
        id, input.name, input.category.value_or("lab"), input.subcategory, input.subject_template,
        input.body_template, input.variables_schema, now);
    if (!done) return fail("Erreur création template: " + done.error());
  }
  return template_get(state, id);
}

Result<EmailTemplate> template_update(CatalogState& state, const std::string& id, const EmailTemplateInput& input) {
  const std::string now = horodatage_catalogue();
  {
    OSTREL_TRY(auto open, lock_catalog(state));
    auto done = open.db().execute(
        "UPDATE export_templates SET name = ?2, category = ?3, subcategory = ?4, subject_template = ?5, "
        "body_template = ?6, variables_schema = ?7, updated_at = ?8 WHERE id = ?1 AND is_builtin = 0",
        id, input.name, input.category.value_or("lab"), input.subcategory, input.subject_template,
        input.body_template, input.variables_schema, now);
    if (!done) return fail("Erreur mise à jour template: " + done.error());
    if (*done == 0) return fail("Template non trouvé ou non modifiable");
  }
  return template_get(state, id);
}

Result<bool> template_delete(CatalogState& state, const std::string& id) {
  if (is_builtin_id(id)) return fail("Impossible de supprimer un template prédéfini");
  OSTREL_TRY(auto open, lock_catalog(state));
  auto done = open.db().execute("DELETE FROM export_templates WHERE id = ?1 AND is_builtin = 0", id);
  if (!done) return fail("Erreur suppression: " + done.error());
  return *done > 0;
}

Result<EmailTemplate> template_duplicate(CatalogState& state, const std::string& id, const std::string& new_name) {
  OSTREL_TRY(auto source, template_get(state, id));
  EmailTemplateInput input;
  input.name = new_name;
  input.category = std::string(category_text(source.category));
  input.subcategory = source.subcategory;
  input.subject_template = source.subject_template;
  input.body_template = source.body_template;
  input.variables_schema = source.variables_schema;
  return template_create(state, input);
}

Result<int> template_init_builtins(CatalogState& state) {
  OSTREL_TRY(auto open, lock_catalog(state));
  int count = 0;
  for (const auto& t : get_builtin_templates()) {
    const std::string now = horodatage_catalogue();
    auto done = open.db().execute("INSERT OR REPLACE INTO export_templates (" + std::string(kColumns) +
                                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8)",
                                  t.id, t.name, "lab", t.subcategory, t.subject_template, t.body_template,
                                  t.variables_schema, now);
    if (done) ++count;
  }
  return count;
}

}  // namespace ostrel::mail
