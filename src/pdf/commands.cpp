// Front-end commands of the PDF area: the patient presentation, the
// presentation editor's engine and the three reports.
#include "pdf/commands.h"

#include "core/json.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "pdf/engine.h"
#include "pdf/records.h"

namespace ostrel {

// Handlers that take arguments read them by name before calling into pdf. OSTREL_TRY leaves at the
// first failure, so a bad argument is answered before a document is started.
void register_pdf_commands(Dispatcher& d) {
  d.bind("presentation_template_list", [](CommandContext&) -> Result<OrderedJson> {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : pdf::presentation_templates()) list.push_back(write_json(t));
    return list;
  });
  // Both names share this handler, so a preview is a full generation: it too saves the PDF to the
  // output path given in the input and answers the same result object.
  for (const char* name : {"presentation_generate", "presentation_preview"}) {
    d.bind(name, [](CommandContext& c) -> Result<OrderedJson> {
      OSTREL_TRY(auto input, c.arg<pdf::GeneratePresentationInput>("input"));
      OSTREL_TRY(auto result, pdf::presentation_generate(input));
      return write_json(result);
    });
  }

  d.bind("pdf_preview_generate", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto html, c.arg<std::string>("html"));
    OSTREL_TRY(auto css, c.arg<std::string>("css"));
    // The engine state belongs to the application, so its cache outlasts this call. The answer is
    // the HTML document itself, not a path.
    return OrderedJson(pdf::preview_generate(c.app().state().get<pdf::PdfEngineState>(), html, css));
  });
  d.bind("pdf_export_final", [](CommandContext& c) -> Result<OrderedJson> {
    // The arguments are still read, so a call with a malformed one gets that error rather than the
    // switched-off text.
    OSTREL_TRY(auto html, c.arg<std::string>("html"));
    OSTREL_TRY(auto css, c.arg<std::string>("css"));
    OSTREL_TRY(auto output, c.arg<std::string>("outputPath"));
    OSTREL_TRY(auto header, c.arg<std::optional<std::string>>("headerTemplate"));
    OSTREL_TRY(auto footer, c.arg<std::optional<std::string>>("footerTemplate"));
    (void)html, (void)css, (void)output, (void)header, (void)footer;  // the export is switched off
    return fail(std::string(pdf::kExportFinalDisabled));
  });

  d.bind("pdf_export_comparison", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto config, c.arg<pdf::PdfExportConfig>("config"));
    pdf::ComparisonInput input;
    // Here OSTREL_TRY fills existing fields; an argument that fails abandons the half-filled input
    // before export_comparison sees it.
    OSTREL_TRY(input.before_path, c.arg<std::string>("beforePath"));
    OSTREL_TRY(input.after_path, c.arg<std::string>("afterPath"));
    OSTREL_TRY(input.before_date, c.arg<std::string>("beforeDate"));
    OSTREL_TRY(input.after_date, c.arg<std::string>("afterDate"));
    OSTREL_TRY(input.label, c.arg<std::string>("label"));
    OSTREL_TRY(auto path, pdf::export_comparison(config, input));
    return OrderedJson(path);
  });
  d.bind("pdf_export_grid", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto config, c.arg<pdf::PdfExportConfig>("config"));
    OSTREL_TRY(auto photos, c.arg<std::vector<pdf::GridPhoto>>("photos"));
    // The layout text is handed on as it came; nothing here checks it.
    OSTREL_TRY(auto layout, c.arg<std::string>("layout"));
    OSTREL_TRY(auto path, pdf::export_grid(config, photos, layout));
    return OrderedJson(path);
  });
  d.bind("pdf_export_evolution", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto config, c.arg<pdf::PdfExportConfig>("config"));
    OSTREL_TRY(auto sessions, c.arg<std::vector<pdf::SessionSummary>>("sessions"));
    OSTREL_TRY(auto photos, c.arg<std::vector<pdf::GridPhoto>>("photos"));
    // Sessions and photos go on as two independent lists, with no matching between them done here.
    OSTREL_TRY(auto path, pdf::export_evolution(config, sessions, photos));
    return OrderedJson(path);
  });
}

}  // namespace ostrel
