// Front-end commands of composite boards, clipboard copies and board sources.
#include "boards/commands.h"

#include <fmt/format.h>

#include "boards/board_export.h"
#include "boards/board_json.h"
#include "boards/clipboard.h"
#include "boards/planche.h"
#include "catalog/catalog_state.h"
#include "core/json.h"
#include "core/record_table.h"
#include "core/text.h"
#include "export/output_presets.h"
#include "export/queue.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "shell/clipboard.h"
#include "shell/services.h"

// Pairs each JSON key with a member, so session_id goes out as "sessionId". As an explicit
// specialization it has to be declared before anything would instantiate RecordSpec for this type,
// which is why the three tables stand above the command handlers that call write_json.
template <>
struct ostrel::RecordSpec<ostrel::boards::PlancheSource> {
  using T = ostrel::boards::PlancheSource;
  static constexpr std::string_view name = "PlancheSource";
  static constexpr auto fields = std::make_tuple(ostrel::field("id", &T::id), ostrel::field("sessionId", &T::session_id));
};

template <>
struct ostrel::RecordSpec<ostrel::boards::ClipboardCopyResult> {
  using T = ostrel::boards::ClipboardCopyResult;
  static constexpr std::string_view name = "ClipboardCopyResult";
  static constexpr auto fields = std::make_tuple(ostrel::field("fileName", &T::file_name),
                                                 ostrel::field("width", &T::width), ostrel::field("height", &T::height));
};

// file_name is an optional here, unlike in ClipboardCopyResult, so a reader of "fileName" has to
// cope with a copy that has no name to give.
template <>
struct ostrel::RecordSpec<ostrel::boards::ClipboardCopyManyResult> {
  using T = ostrel::boards::ClipboardCopyManyResult;
  static constexpr std::string_view name = "ClipboardCopyManyResult";
  static constexpr auto fields =
      std::make_tuple(ostrel::field("copied", &T::copied), ostrel::field("fileName", &T::file_name),
                      ostrel::field("skipped", &T::skipped));
};

namespace ostrel {

using namespace boards;

namespace {

// The reference points into the App's state, so the contexts built below can keep its address
// while a command runs.
CatalogState& catalog_of(CommandContext& c) { return c.app().state().get<CatalogState>(); }

// The shell's clipboard; without a window (headless mode) nothing can be copied.
ClipboardWriter desktop_clipboard(App& app) {
  // Looked up again at each write rather than once when the writer is made: the services may be
  // absent, and the desktop pointer is loaded afresh from them. Either one missing gives nullptr.
  // The App is held by reference, so the writer must not outlive it.
  auto desktop = [&app]() -> shell::Desktop* {
    auto services = app.state().try_get<shell::ShellServices>();
    return services ? services->desktop.load() : nullptr;
  };
  ClipboardWriter w;
  // Captures the lookup by copy, because the local lambda is gone once desktop_clipboard returns.
  w.set_image = [desktop](std::string png, std::string tiff, std::filesystem::path file) -> Status {
    shell::Desktop* d = desktop();
    if (!d) return fail(std::string(kClipboardRefused));
    // Image data and file travel in one content: a list with a single URI beside the PNG and TIFF
    // bytes.
    return shell::set_clipboard(*d, {std::move(png), std::move(tiff), {exporting::file_uri(file)}});
  };
  w.set_files = [desktop](std::vector<std::filesystem::path> files) -> Status {
    shell::Desktop* d = desktop();
    if (!d) return fail(std::string(kClipboardRefused));
    // Only the URI list is filled, in the order of the files; no image data is set for a copy of
    // several photos.
    shell::ClipboardContent content;
    for (const auto& f : files) content.uris.push_back(exporting::file_uri(f));
    return shell::set_clipboard(*d, std::move(content));
  };
  return w;
}

// Gathers what a copy needs from the App. The context holds a pointer and references into the App
// and is built anew for each command, so it should not be stored beyond the call.
CopyContext copy_context(CommandContext& c) {
  App& app = c.app();
  CopyContext ctx;
  ctx.catalog = &catalog_of(c);
  ctx.config_dir = app.folders().config;
  ctx.cache_dir = app.folders().cache;
  ctx.writer = desktop_clipboard(app);
  // Hands the runtime's answer back, so a job that could not be run reaches the copy as an error
  // Status.
  ctx.run_blocking = [&app](std::function<void()> job) { return app.runtime().run_blocking(std::move(job)); };
  return ctx;
}

}  // namespace

// Ties each command name to a handler. The handlers capture nothing and take App, folders and
// catalog from the context at each call, so registering reads no application state. Argument names
// such as "photoId" are part of the contract with the front end. OSTREL_TRY and OSTREL_CHECK leave
// a handler at the first error, so a bad argument ends the command before any work starts.
void register_boards_commands(Dispatcher& d) {
  d.bind("composite_board_export", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto input, c.arg<CompositeExportInput>("input"));
    App& app = c.app();
    BoardExportContext ctx;
    ctx.catalog = &catalog_of(c);
    ctx.queue = app.state().get<exporting::ExportQueueState>().queue;
    ctx.events = exporting::app_event_sink(app);
    ctx.config_dir = app.folders().config;
    // Returns nothing, in contrast to run_blocking in the preview and copy contexts: the outcome
    // of a spawned job cannot come back through this callback, and the command answers with the id
    // alone.
    ctx.spawn = [&app](std::function<void()> job) { app.runtime().spawn_blocking(std::move(job)); };
    OSTREL_TRY(auto id, composite_board_export(ctx, std::move(input)));
    return OrderedJson(id);
  });
  d.bind("composition_preview", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo_id, c.arg<std::string>("photoId"));
    // Passed on as an optional, so no default size is chosen here.
    OSTREL_TRY(auto max_size, c.arg<std::optional<std::uint32_t>>("maxSize"));
    App& app = c.app();
    PreviewContext ctx;
    ctx.catalog = &catalog_of(c);
    ctx.config_dir = app.folders().config;
    ctx.cache_dir = app.folders().cache;
    ctx.run_blocking = [&app](std::function<void()> job) { return app.runtime().run_blocking(std::move(job)); };
    OSTREL_TRY(auto path, composition_preview(ctx, photo_id, max_size));
    return OrderedJson(path);
  });
  d.bind("photo_copy_to_clipboard", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo_id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto mode, c.arg<std::string>("mode"));
    // The temporary context lives until the end of this full expression, which covers the whole
    // call. The mode goes along as plain text and is not checked here.
    OSTREL_TRY(auto r, photo_copy_to_clipboard(copy_context(c), photo_id, mode));
    return write_json(r);
  });
  d.bind("photos_copy_to_clipboard", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("photoIds"));
    OSTREL_TRY(auto mode, c.arg<std::string>("mode"));
    OSTREL_TRY(auto r, photos_copy_to_clipboard(copy_context(c), ids, mode));
    return write_json(r);
  });
  // Replaces the whole stored list. An empty "sources" is stored as "[]", not as NULL, so
  // session_planche_sources still reports the photo, with no sources.
  d.bind("photo_set_composition_sources", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo_id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto sources, c.arg<std::vector<std::string>>("sources"));
    OSTREL_CHECK(photo_set_composition_sources(catalog_of(c), photo_id, sources));
    return OrderedJson(nullptr);
  });
  d.bind("session_planche_sources", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto session_id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto map, session_planche_sources(catalog_of(c), session_id));
    // The map becomes an object keyed by composite photo id, its values lists of PlancheSource
    // records written through the table above.
    return write_json(map);
  });
  d.bind("planche_temp_dir", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, planche_temp_path(c.app().folders().cache));
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry, so they are replaced
    // before the answer is built.
    return OrderedJson(utf8_lossy(path.string()));
  });
  d.bind("planche_temp_discard", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    // The path comes from the caller; planche_temp_discard itself decides whether it lies in the
    // temporary folder.
    OSTREL_CHECK(planche_temp_discard(c.app().folders().cache, path));
    return OrderedJson(nullptr);
  });
}

}  // namespace ostrel
