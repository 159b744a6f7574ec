// Front-end commands of the settings files, the keyboard shortcuts and the
// saved credentials.
#include "core/log.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "settings/credentials.h"
#include "settings/json_forms.h"

namespace ostrel {

namespace {

using namespace settings;

// The reference points into the application's own folder record, so nothing is copied per command.
const std::filesystem::path& config_dir(CommandContext& c) { return c.app().folders().config; }

// Declared records answer with their keys in declared order.
const OrderedJson& answer(const OrderedJson& v) { return v; }

OrderedJson shortcut_answer(const KeyboardShortcut& s) { return write_json(s); }

// The update commands decode their argument before they touch the disk, so a malformed one returns
// its error and leaves the stored file as it was.
void bind_ui_and_proxy(Dispatcher& d) {
  d.bind("get_ui_settings", [](CommandContext& c) -> Result<OrderedJson> {
    // Loading answers a plain record and falls back to defaults, so this command has no error
    // path, unlike the proxy one below.
    return answer(forms::write_ui_settings(load_ui_settings(config_dir(c))));
  });
  d.bind("update_ui_settings", [](CommandContext& c) -> Result<OrderedJson> {
    // The string is the argument's name in the front end's call; renaming it on one side alone
    // breaks the command.
    OSTREL_TRY(auto s, c.arg<UiSettings>("settings"));
    OSTREL_TRY(auto saved, update_ui_settings(config_dir(c), s));
    // Answers the record that the update handed back, so the front end can adopt it without a
    // second read.
    return answer(forms::write_ui_settings(saved));
  });

  d.bind("get_proxy_config", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto cfg, get_proxy_config(config_dir(c)));
    return answer(forms::write_proxy_config(cfg));
  });
  d.bind("update_proxy_config", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto cfg, c.arg<ProxyConfig>("config"));
    // Saving yields only a status, so the answer further down is built from the decoded argument.
    // A failed save returns here, before the log line that reports success.
    OSTREL_CHECK(save_proxy_config(config_dir(c), cfg));
    log::info("ostrel_lib::settings::proxy_settings", "[ProxySettings] Configuration sauvegardée: {}",
              proxy_preset_display_name(cfg.preset));
    return answer(forms::write_proxy_config(cfg));
  });
  d.bind("detect_and_recommend_proxy_settings", [](CommandContext& c) -> Result<OrderedJson> {
    // Takes no argument: the configuration in the answer comes wholly from the settings function,
    // as for the start-up command that follows.
    OSTREL_TRY(auto cfg, detect_and_recommend_proxy_settings(config_dir(c)));
    return answer(forms::write_proxy_config(cfg));
  });
  d.bind("startup_align_proxy", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto cfg, startup_align_proxy(config_dir(c)));
    return answer(forms::write_proxy_config(cfg));
  });
}

// Three pairs of the same shape: the getter answers the stored record, the updater decodes, saves
// and answers the saved record. Whole records are exchanged, so a change to one field still sends
// the others.
void bind_vdds_capture_pdf(Dispatcher& d) {
  d.bind("get_vdds_settings", [](CommandContext& c) -> Result<OrderedJson> {
    return answer(forms::write_vdds_settings(load_vdds_settings(config_dir(c))));
  });
  d.bind("update_vdds_settings", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto s, c.arg<VddsSettings>("settings"));
    OSTREL_TRY(auto saved, update_vdds_settings(config_dir(c), s));
    return answer(forms::write_vdds_settings(saved));
  });

  d.bind("get_capture_settings", [](CommandContext& c) -> Result<OrderedJson> {
    // A load failure reaches the front end here, whereas the VDDS getter above turns it into
    // defaults; the PDF getter behaves like this one.
    OSTREL_TRY(auto s, load_capture_settings(config_dir(c)));
    return answer(forms::write_capture_settings(s));
  });
  d.bind("update_capture_settings", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto s, c.arg<CaptureSettings>("settings"));
    OSTREL_TRY(auto saved, update_capture_settings(config_dir(c), s));
    return answer(forms::write_capture_settings(saved));
  });

  d.bind("get_pdf_export_config", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto cfg, load_pdf_export_config(config_dir(c)));
    return answer(forms::write_pdf_export_config(cfg));
  });
  // The argument is called "config" here and for the proxy, but "settings" for the UI, VDDS and
  // capture records.
  d.bind("update_pdf_export_config", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto cfg, c.arg<PdfExportConfig>("config"));
    OSTREL_TRY(auto saved, update_pdf_export_config(config_dir(c), cfg));
    return answer(forms::write_pdf_export_config(saved));
  });
}

// Unlike the settings above, shortcuts are changed one at a time: each command names a single
// entry, and only the getter answers the full list.
void bind_shortcuts(Dispatcher& d) {
  d.bind("get_keyboard_shortcuts", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto list, load_shortcuts_from_file(config_dir(c)));
    return write_json(list);
  });
  d.bind("create_keyboard_shortcut", [](CommandContext& c) -> Result<OrderedJson> {
    // Arguments are decoded in this order, so when several are wrong the error concerns the first
    // of them.
    OSTREL_TRY(auto action, c.arg<std::string>("action"));
    OSTREL_TRY(auto description, c.arg<std::string>("description"));
    OSTREL_TRY(auto keys, c.arg<KeyCombination>("keys"));
    // The decoded values are moved into the call and must not be used after it; the answer is
    // built from the record that comes back.
    OSTREL_TRY(auto created, create_keyboard_shortcut(config_dir(c), std::move(action), std::move(description),
                                                      std::move(keys)));
    return shortcut_answer(created);
  });
  d.bind("update_keyboard_shortcut", [](CommandContext& c) -> Result<OrderedJson> {
    // The id selects the entry to change, while the three other arguments are its new content and
    // have to be sent together.
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto action, c.arg<std::string>("action"));
    OSTREL_TRY(auto description, c.arg<std::string>("description"));
    OSTREL_TRY(auto keys, c.arg<KeyCombination>("keys"));
    OSTREL_TRY(auto changed, update_keyboard_shortcut(config_dir(c), id, std::move(action), std::move(description),
                                                      std::move(keys)));
    return shortcut_answer(changed);
  });
  d.bind("delete_keyboard_shortcut", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_CHECK(delete_keyboard_shortcut(config_dir(c), id));
    // A JSON null marks success without a value; failures have already returned through the check
    // above.
    return OrderedJson(nullptr);
  });
}

// Credentials live under the application data folder, not the configuration folder that the other
// commands use. Passing the wrong one would look for them in another place.
void bind_credentials(Dispatcher& d) {
  d.bind("save_credentials", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto domain, c.arg<std::string>("domain"));
    OSTREL_TRY(auto email, c.arg<std::string>("email"));
    OSTREL_TRY(auto password, c.arg<std::string>("password"));
    // The answer is null on success, so the password is not echoed to the front end.
    OSTREL_CHECK(save_credentials(c.app().folders().app_data, domain, email, password));
    return OrderedJson(nullptr);
  });
  d.bind("get_credentials", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto domain, c.arg<std::string>("domain"));
    OSTREL_TRY(auto found, get_credentials(c.app().folders().app_data, domain));
    // No saved credentials for the domain is a normal outcome, answered as null; an error is kept
    // for a lookup that failed.
    if (!found) return OrderedJson(nullptr);
    return write_json(*found);
  });
  d.bind("list_saved_domains", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto domains, list_saved_domains(c.app().folders().app_data));
    return write_json(domains);
  });
}

}  // namespace

// The four groups bind different names and share no state, so their order does not matter. A new
// group has to be called from here to be reachable.
void register_settings_commands(Dispatcher& d) {
  bind_ui_and_proxy(d);
  bind_vdds_capture_pdf(d);
  bind_shortcuts(d);
  bind_credentials(d);
}

}  // namespace ostrel
