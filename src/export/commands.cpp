// Front-end commands of the export area.
#include "export/commands.h"

#include "catalog/catalog_state.h"
#include "core/json.h"
#include "core/record_table.h"
#include "export/consolidate.h"
#include "export/output_presets.h"
#include "export/queue.h"
#include "export/recipe_store.h"
#include "export/records_json.h"
#include "export/start.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "settings/pdf_export_settings.h"

// C++ wants this specialisation declared before the first use that would instantiate RecordSpec
// for OutputPreset, so it stands above the commands.
template <>
struct ostrel::RecordSpec<ostrel::exporting::OutputPreset> {
  using P = ostrel::exporting::OutputPreset;
  static constexpr std::string_view name = "OutputPreset";
  // Ties each key to a member of OutputPreset. A member added to the struct does not appear here
  // by itself.
  static constexpr auto fields = std::make_tuple(ostrel::field("id", &P::id), ostrel::field("name", &P::name),
                                                 ostrel::field("group", &P::group), ostrel::field("width", &P::width),
                                                 ostrel::field("height", &P::height));
};

namespace ostrel {

using namespace exporting;

namespace {

template <class T>
OrderedJson list_json(const std::vector<T>& items) {
  // Starting from array() makes an empty list come out as [] where a default-constructed value
  // would be null.
  OrderedJson a = OrderedJson::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

// Dereferences the stored pointer, so the queue must be in the application state before a command
// that uses it runs.
ExportQueue& queue_of(CommandContext& c) { return *c.app().state().get<exporting::ExportQueueState>().queue; }
CatalogState& catalog_of(CommandContext& c) { return c.app().state().get<CatalogState>(); }

// Fills in the queue and the event sink alone; the caller still has to set the settings and
// practice_name before starting the runner.
RunnerInputs retry_runner(CommandContext& c) {
  RunnerInputs r;
  r.queue = c.app().state().get<exporting::ExportQueueState>().queue;
  r.events = app_event_sink(c.app());
  return r;
}

}  // namespace

// The command names and argument keys are the contract with the callers, so renaming one here
// breaks them. Handlers capture nothing and take their state from the context at call time.
// Arguments are read before the work starts, so a refused argument leaves the data as it was.
void register_export_commands(Dispatcher& d) {
  d.bind("export_queue_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto items, queue_list(queue_of(c)));
    return list_json(items);
  });
  d.bind("export_queue_stats", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto stats, queue_stats(queue_of(c)));
    return to_json(stats);
  });
  d.bind("export_queue_cancel", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("itemId"));
    OSTREL_TRY(bool done, queue_cancel(queue_of(c), id));
    return OrderedJson(done);
  });
  d.bind("export_queue_clear", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto n, queue_clear(queue_of(c)));
    return OrderedJson(n);
  });
  d.bind("export_queue_retry", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("itemId"));
    OSTREL_TRY(bool done, queue_retry(queue_of(c), id));
    // No item was put back, so no runner is started and the answer is false.
    if (!done) return OrderedJson(false);
    // The item waits for a runner: start one with the settings of the
    // export that made it.
    std::shared_ptr<const ExportRunSettings> settings;
    // The retry has already taken effect, so a failure to list the queue is not reported; it
    // leaves the settings empty, as does an item that is no longer listed.
    if (auto items = queue_list(queue_of(c)))
      for (const auto& item : *items)
        if (item.id == id) settings = item.run_settings;
    // Still true: the item was put back in the queue, although without settings this command
    // starts no runner for it.
    if (!settings) return OrderedJson(true);
    RunnerInputs runner = retry_runner(c);
    runner.settings = *settings;
    // Copied out of the application because practice_name keeps its own folder path and may be
    // called after this command has returned. The name is looked up at that call, not now.
    const auto config_dir = c.app().folders().config;
    runner.practice_name = [config_dir] { return settings::practice_name_for_export(config_dir); };
    // The job starter captures the App itself rather than the command context, which may be gone
    // when it is called. The App must outlive it.
    App& app = c.app();
    start_runner(std::move(runner), [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); });
    return OrderedJson(true);
  });
  d.bind("export_start", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<ExportStartInput>("input"));
    App& app = c.app();
    // Gathers what export_start needs from the application, so that it does not depend on the
    // command context. The catalog is passed by address, and the work goes through spawn to the
    // runtime's blocking jobs.
    StartContext ctx;
    ctx.catalog = &app.state().get<CatalogState>();
    ctx.queue = app.state().get<exporting::ExportQueueState>().queue;
    ctx.events = app_event_sink(app);
    ctx.outbox = device_outbox();
    ctx.config_dir = app.folders().config;
    ctx.cache_dir = app.folders().cache;
    ctx.spawn = [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); };
    // The answer is the list of ids given back by export_start.
    OSTREL_TRY(auto ids, export_start(ctx, input));
    OrderedJson a = OrderedJson::array();
    for (const auto& id : ids) a.push_back(id);
    return a;
  });
  d.bind("patient_consolidate_export_dir", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto params, c.arg<ConsolidateExportParams>("params"));
    // Outcomes such as "nothing", "unsafe_name" or "shared_old_name" come back as a status in a
    // successful answer; an error means that the catalog or the disk failed.
    OSTREL_TRY(auto r, patient_consolidate_export_dir(catalog_of(c), params));
    return to_json(r);
  });

  d.bind("export_recipe_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto list, recipe_list(catalog_of(c)));
    return list_json(list);
  });
  d.bind("export_recipe_get", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto r, recipe_get(catalog_of(c), id));
    return to_json(r);
  });
  d.bind("export_recipe_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<ExportRecipeInput>("input"));
    OSTREL_TRY(auto r, recipe_create(catalog_of(c), input));
    return to_json(r);
  });
  d.bind("export_recipe_update", [](CommandContext& c) -> Result<OrderedJson> {
    // The id travels beside the input, not inside it, so the same input type serves creation and
    // update.
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto input, c.arg<ExportRecipeInput>("input"));
    OSTREL_TRY(auto r, recipe_update(catalog_of(c), id, input));
    return to_json(r);
  });
  d.bind("export_recipe_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(bool done, recipe_delete(catalog_of(c), id));
    return OrderedJson(done);
  });
  d.bind("export_recipe_toggle", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    // The wanted state is sent by the caller and passed on, instead of being derived from the
    // stored one.
    OSTREL_TRY(bool enabled, c.arg<bool>("enabled"));
    OSTREL_TRY(bool done, recipe_toggle(catalog_of(c), id, enabled));
    return OrderedJson(done);
  });
  d.bind("export_history_list", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto list, history_list(catalog_of(c)));
    return list_json(list);
  });
  d.bind("export_history_add", [](CommandContext& c) -> Result<OrderedJson> {
    // The entry is filled field by field from separate arguments, so the first one that fails
    // stops the command before history_add is reached. The recipe name, destination detail and
    // error message are read as optionals, the others as plain values.
    HistoryInput in;
    OSTREL_TRY(in.recipe_name, c.arg<std::optional<std::string>>("recipeName"));
    OSTREL_TRY(in.destination_type, c.arg<std::string>("destinationType"));
    OSTREL_TRY(in.destination_detail, c.arg<std::optional<std::string>>("destinationDetail"));
    OSTREL_TRY(in.photos_count, c.arg<std::int32_t>("photosCount"));
    OSTREL_TRY(in.total_size_bytes, c.arg<std::int64_t>("totalSizeBytes"));
    OSTREL_TRY(in.status, c.arg<std::string>("status"));
    OSTREL_TRY(in.error_message, c.arg<std::optional<std::string>>("errorMessage"));
    OSTREL_TRY(in.duration_ms, c.arg<std::int64_t>("durationMs"));
    OSTREL_TRY(auto id, history_add(catalog_of(c), in));
    return OrderedJson(id);
  });
  d.bind("export_history_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(bool done, history_delete(catalog_of(c), id));
    return OrderedJson(done);
  });
  d.bind("export_history_clear", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto n, history_clear(catalog_of(c)));
    return OrderedJson(n);
  });
  d.bind("open_in_explorer", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    OSTREL_CHECK(open_in_explorer(path));
    // There is nothing to report on success, so the answer is null.
    return OrderedJson(nullptr);
  });
  d.bind("output_preset_list", [](CommandContext&) -> Result<OrderedJson> {
    OrderedJson a = OrderedJson::array();
    // Presets go through write_json, so list_json, which calls to_json, does not serve here.
    for (const auto& p : output_preset_list()) a.push_back(write_json(p));
    return a;
  });
  d.bind("export_settings_get", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto value, export_settings_get(catalog_of(c)));
    // The value is written out as text and parsed again to become an OrderedJson, which keeps the
    // keys in the order in which the text has them.
    return OrderedJson::parse(value.dump());
  });
  d.bind("export_settings_set", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto key, c.arg<std::string>("key"));
    OSTREL_TRY(auto value, c.arg<Json>("value"));  // null is a value; a missing key is refused
    OSTREL_TRY(bool written, export_settings_set(catalog_of(c), key, value));
    return OrderedJson(written);
  });
  d.bind("export_settings_set_watermark_image", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    OSTREL_TRY(auto out, export_settings_set_watermark_image(catalog_of(c), c.app().folders().app_data, path));
    return OrderedJson(out);
  });
  d.bind("export_settings_watermark_image_path", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto out, export_settings_watermark_image_path(catalog_of(c), c.app().folders().app_data));
    // No image is a normal answer, given as null rather than as an error.
    return out ? OrderedJson(*out) : OrderedJson(nullptr);
  });
}

}  // namespace ostrel
