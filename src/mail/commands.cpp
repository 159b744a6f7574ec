// Front-end commands of the e-mail area: thin bindings over the functions
// that the tests call directly.
#include "mail/commands.h"

#include "catalog/catalog_state.h"
#include "core/json.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "mail/mjml.h"
#include "mail/records.h"

namespace ostrel {

using namespace mail;

namespace {

// Finds the catalog state by its type in the application's state. The account and contact
// functions it is handed to take the lock themselves, so the bindings do not.
CatalogState& catalog_of(CommandContext& c) { return c.app().state().get<CatalogState>(); }
const std::filesystem::path& app_data_of(CommandContext& c) { return c.app().folders().app_data; }

// Relies on a write_json overload for the element type, and keeps the order of the vector. An
// empty vector gives an empty JSON array, not null.
template <class T>
OrderedJson list_json(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(write_json(i));
  return a;
}

}  // namespace

// A binding reads its arguments first, and OSTREL_TRY leaves with the error on the first one that
// fails, so the function behind it runs only once its arguments are complete. The command names
// and argument keys are the contract with the front end: changing one here breaks the calls that
// use it.
void register_mail_commands(Dispatcher& d) {
  d.bind("smtp_config_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto list, smtp_config_list(catalog_of(c)));
    return list_json(list);
  });
  d.bind("smtp_config_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<SmtpConfigInput>("input"));
    // The answer carries the generated id, which later commands need. SmtpConfig has no password
    // field, so the password in the input is not echoed.
    OSTREL_TRY(auto created, smtp_config_create(app_data_of(c), catalog_of(c), input));
    return write_json(created);
  });
  d.bind("smtp_config_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    // Deleting an unknown id answers false; only a failing lock or query becomes an error.
    OSTREL_TRY(bool deleted, smtp_config_delete(app_data_of(c), catalog_of(c), id));
    return OrderedJson(deleted);
  });
  d.bind("smtp_config_update_password", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto password, c.arg<std::string>("password"));
    // Unlike the deletion above, an unknown id is an error here, so the value that arrives on
    // success is true.
    OSTREL_TRY(bool done, smtp_config_update_password(app_data_of(c), catalog_of(c), id, password));
    return OrderedJson(done);
  });
  d.bind("smtp_send_email", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<SendEmailInput>("input"));
    OSTREL_TRY(auto result, smtp_send_email(app_data_of(c), catalog_of(c), input));
    return write_json(result);
  });
  d.bind("smtp_config_test", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(bool ok, smtp_config_test(app_data_of(c), catalog_of(c), id));
    return OrderedJson(ok);
  });

  // Templates
  d.bind("template_list", [](CommandContext& c) -> Result<OrderedJson> {
    // Asking for an optional type lets the category be left out; template_list receives it as it
    // stands, set or empty.
    OSTREL_TRY(auto category, c.arg<std::optional<std::string>>("category"));
    OSTREL_TRY(auto list, template_list(catalog_of(c), category));
    return list_json(list);
  });
  d.bind("template_get", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto t, template_get(catalog_of(c), id));
    return write_json(t);
  });
  d.bind("template_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<EmailTemplateInput>("input"));
    OSTREL_TRY(auto t, template_create(catalog_of(c), input));
    return write_json(t);
  });
  d.bind("template_update", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto input, c.arg<EmailTemplateInput>("input"));
    OSTREL_TRY(auto t, template_update(catalog_of(c), id, input));
    return write_json(t);
  });
  d.bind("template_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(bool done, template_delete(catalog_of(c), id));
    return OrderedJson(done);
  });
  d.bind("template_duplicate", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    // The key is the front end's camelCase newName, although the local is called name.
    OSTREL_TRY(auto name, c.arg<std::string>("newName"));
    OSTREL_TRY(auto t, template_duplicate(catalog_of(c), id, name));
    return write_json(t);
  });
  // The context stays unnamed because the list needs neither arguments nor the catalog. It also
  // arrives as a plain value, hence no OSTREL_TRY.
  d.bind("template_get_variables", [](CommandContext&) -> Result<OrderedJson> {
    return list_json(template_variables());
  });
  d.bind("template_init_builtins", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(int n, template_init_builtins(catalog_of(c)));
    return OrderedJson(n);
  });

  // Lab contacts
  d.bind("lab_contact_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto list, lab_contact_list(catalog_of(c)));
    return list_json(list);
  });
  d.bind("lab_contact_get", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto contact, lab_contact_get(catalog_of(c), id));
    return write_json(contact);
  });
  d.bind("lab_contact_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<LabContactInput>("input"));
    OSTREL_TRY(auto contact, lab_contact_create(catalog_of(c), input));
    return write_json(contact);
  });
  d.bind("lab_contact_update", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto input, c.arg<LabContactInput>("input"));
    // The input replaces the whole contact. An optional field missing from it does not keep its
    // stored value: a missing specialty becomes "general" and a missing favourite flag becomes 0,
    // so the front end has to send the full record.
    OSTREL_TRY(auto contact, lab_contact_update(catalog_of(c), id, input));
    return write_json(contact);
  });
  d.bind("lab_contact_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(bool done, lab_contact_delete(catalog_of(c), id));
    return OrderedJson(done);
  });
  d.bind("lab_contact_toggle_favorite", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(bool favorite, c.arg<bool>("isFavorite"));
    // The wanted state is passed, not a request to flip it, so repeating the same call leaves the
    // same result.
    OSTREL_TRY(bool done, lab_contact_toggle_favorite(catalog_of(c), id, favorite));
    return OrderedJson(done);
  });
  d.bind("lab_contact_search", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto query, c.arg<std::string>("query"));
    // The search answers with at most 20 contacts, favourites first; the plain list has no such
    // limit.
    OSTREL_TRY(auto list, lab_contact_search(catalog_of(c), query));
    return list_json(list);
  });

  // Photos for e-mail, MJML, logo
  d.bind("prepare_email_photos", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("photoIds"));
    // A reference to the App is taken so that the lambda below captures it rather than the command
    // context.
    App& app = c.app();
    // The runner is handed over as a callback, which lets prepare_email_photos push work to the
    // blocking pool without knowing about App. The job is moved, not copied, into the runtime.
    OSTREL_TRY(auto prepared, prepare_email_photos(catalog_of(c), ids, email_folder(), [&app](std::function<void()> job) {
                 return app.runtime().run_blocking(std::move(job));
               }));
    return list_json(prepared);
  });
  d.bind("mjml_convert", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto mjml, c.arg<std::string>("mjml"));
    OSTREL_TRY(auto html, mjml_to_html(mjml));
    return OrderedJson(html);
  });
  d.bind("email_to_html", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto body, c.arg<std::string>("bodyText"));
    OSTREL_TRY(auto name, c.arg<std::optional<std::string>>("cabinetName"));
    OSTREL_TRY(auto logo, c.arg<std::optional<std::string>>("cabinetLogoUrl"));
    // The body is first wrapped in a template, then goes through the same converter as
    // mjml_convert. Only the conversion returns a Result; the wrapping gives its text directly.
    OSTREL_TRY(auto html, mjml_to_html(wrap_in_mjml_template(body, name, logo)));
    return OrderedJson(html);
  });
  d.bind("extract_logo_colors", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, c.arg<std::string>("logoPath"));
    // The decoder is chosen by the file's extension, so a path without a known image extension is
    // refused before the file is read.
    OSTREL_TRY(auto colors, extract_logo_colors(path));
    return write_json(colors);
  });
  d.bind("logo_to_base64", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, c.arg<std::string>("logoPath"));
    // A height of 0 is answered with an error. A logo no taller than this value keeps its size,
    // since the conversion only ever reduces.
    OSTREL_TRY(auto max_height, c.arg<std::uint32_t>("maxHeight"));
    OSTREL_TRY(auto url, logo_to_base64(path, max_height));
    return OrderedJson(url);
  });
  d.bind("process_logo_base64", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto text, c.arg<std::string>("imageBase64"));
    // Accepts bare base64 as well as a data URL, and answers with the colours and both reduced
    // images in one call.
    OSTREL_TRY(auto result, process_logo_base64(text));
    return write_json(result);
  });
}

}  // namespace ostrel
