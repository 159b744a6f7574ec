// The front-end commands of the preview area: the six preview commands, the
// mask commands, healing_find_source and load_and_parse_lut; and the start of
// the engine with its scheme.
#include <future>

#include <fmt/format.h>

#include "core/record_table.h"
#include "develop/adjustments_json.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "preview/decode.h"
#include "preview/engine.h"
#include "preview/healing.h"
#include "preview/lut.h"
#include "preview/mask_tools.h"
#include "preview/raster.h"
#include "preview/scheme.h"
#include "render/render.h"

namespace ostrel {

// The answer of load_and_parse_lut.
struct LutParseResult {
  std::uint32_t size = 0;
  std::string path;
};

// The strings are the JSON keys the front end reads, kept apart from the C++ member names, so
// renaming a member is harmless while changing a string changes the answer. A member left out of
// the tuple is not described to the record code at all.
template <>
struct RecordSpec<preview::SourceInfo> {
  static constexpr std::string_view name = "SourceInfo";
  static constexpr auto fields = std::make_tuple(
      field("proxyWidth", &preview::SourceInfo::proxy_width), field("proxyHeight", &preview::SourceInfo::proxy_height),
      field("originalWidth", &preview::SourceInfo::original_width),
      field("originalHeight", &preview::SourceInfo::original_height),
      field("originalUseful", &preview::SourceInfo::original_useful));
};

template <>
struct RecordSpec<preview::EngineStats> {
  static constexpr std::string_view name = "EngineStats";
  static constexpr auto fields = std::make_tuple(
      field("panes", &preview::EngineStats::panes), field("sources", &preview::EngineStats::sources),
      field("residentMb", &preview::EngineStats::resident_mb), field("budgetMb", &preview::EngineStats::budget_mb),
      field("poolMb", &preview::EngineStats::pool_mb), field("frames", &preview::EngineStats::frames),
      field("stale", &preview::EngineStats::stale));
};

template <>
struct RecordSpec<LutParseResult> {
  static constexpr std::string_view name = "LutParseResult";
  static constexpr auto fields =
      std::make_tuple(field("size", &LutParseResult::size), field("path", &LutParseResult::path));
};

namespace {

using preview::PreviewEngine;

// The managed engine handle (registered when the engine starts).
struct PreviewEngineState {
  // Shared ownership: a command that has fetched the handle keeps it alive for as long as it runs.
  std::shared_ptr<PreviewEngine> engine;
};

// Gives the same error whether the state was never registered or holds an empty handle, so callers
// never receive a null engine. The returned pointer is a copy that shares ownership.
Result<std::shared_ptr<PreviewEngine>> engine_of(CommandContext& c) {
  auto state = c.app().state().try_get<PreviewEngineState>();
  if (!state || !state->engine)
    return fail(fmt::format("state not managed for field `engine` on command `{}`. You must call `.manage()` before "
                            "using this command",
                            c.command()));
  return state->engine;
}

// Runs `work` on the blocking pool and waits for its answer; a job that
// stops abnormally answers its description.
template <class T>
Result<T> on_blocking_pool(App& app, std::function<Result<T>()>&& work) {
  // std::promise can only be moved, so it is held through a shared_ptr to keep the job's lambda
  // copyable. The caller's own reference lasts until this function returns.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  app.runtime().spawn_blocking([promise, work = std::move(work)] {
    try {
      promise->set_value(work());
    } catch (const std::exception& e) {
      promise->set_value(fail(fmt::format("tâche interrompue: {}", e.what())));
    } catch (...) {
      promise->set_value(fail(std::string("tâche interrompue")));
    }
  });
  // Blocks the calling thread until the job has set its answer. get() rethrows whatever exception
  // the future carries, and that too is turned into a failed Result, so nothing is thrown at the
  // dispatcher from here.
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("tâche interrompue: {}", e.what()));
  }
}

// Goes through text because the spot's serializer writes a string; parsing it back gives a JSON
// value instead of a quoted string in the answer.
OrderedJson spot_json(const HealSpot& s) { return OrderedJson::parse(to_json_string(s)); }

}  // namespace

// The handle is registered and the scheme installed only once the engine's thread has started. If
// start fails, neither happens, and the pane commands then answer the "state not managed" error
// from engine_of.
Status start_preview_engine(App& app) {
  preview::EngineHooks hooks;
  // The engine calls this from its own thread and the lambda holds the App by reference, so the
  // App has to stay alive until the engines are stopped.
  hooks.emit = [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); };
  OSTREL_TRY(auto engine, PreviewEngine::start(std::move(hooks)));
  app.state().manage_new<PreviewEngineState>(PreviewEngineState{engine});
  preview::install_preview_scheme(engine);
  return {};
}

void stop_preview_engines() { PreviewEngine::stop_all(); }

// Arguments are read one by one and the first that fails ends the command with its error. Handlers
// that need the engine look it up before any argument, so a missing engine is reported ahead of a
// bad argument.
void register_preview_commands(Dispatcher& d) {
  d.bind("preview_pane_set_source", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto engine, engine_of(c));
    OSTREL_TRY(auto pane, c.arg<std::string>("pane"));
    OSTREL_TRY(auto photo_id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(auto original, c.arg<std::optional<std::string>>("originalPath"));
    OSTREL_TRY(auto orientation, c.arg<std::optional<std::int32_t>>("orientation"));
    // Waits for the engine's thread to read the sizes from the files' headers; the pixels are
    // decoded afterwards and announced by the preview-source-ready event. An absent orientation
    // counts as 1, and an empty original path is treated by the engine like an absent one.
    OSTREL_TRY(auto info, engine->set_source(std::move(pane), std::move(photo_id), std::move(proxy),
                                             std::move(original), orientation.value_or(1)));
    return write_json(info);
  });
  d.bind("preview_pane_set_adjustments", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto engine, engine_of(c));
    OSTREL_TRY(auto pane, c.arg<std::string>("pane"));
    OSTREL_TRY(auto params, c.arg<LegacyPreviewParams>("params"));
    OSTREL_TRY(auto version, c.arg<std::uint64_t>("version"));
    // Success means the settings were queued, not applied. The engine silently drops them if the
    // pane is unknown or already holds a higher version.
    OSTREL_CHECK(engine->set_adjustments(std::move(pane), std::move(params), version));
    return OrderedJson(nullptr);
  });
  d.bind("preview_pane_set_active", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto engine, engine_of(c));
    OSTREL_TRY(auto pane, c.arg<std::string>("pane"));
    OSTREL_CHECK(engine->send(preview::msg::SetActive{std::move(pane)}));
    return OrderedJson(nullptr);
  });
  d.bind("preview_pane_close", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto engine, engine_of(c));
    OSTREL_TRY(auto pane, c.arg<std::string>("pane"));
    OSTREL_CHECK(engine->send(preview::msg::ClosePane{std::move(pane)}));
    return OrderedJson(nullptr);
  });
  d.bind("preview_engine_stats", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto engine, engine_of(c));
    // The request goes through the same queue as the other messages, so the figures include the
    // effect of those sent before it.
    OSTREL_TRY(auto stats, engine->stats());
    return write_json(stats);
  });
  d.bind("preview_prefetch_source", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto engine, engine_of(c));
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    // A hint: the engine may skip it without an error, for instance when two proxy decodes are
    // already pending.
    OSTREL_CHECK(engine->send(preview::msg::Prefetch{std::move(proxy)}));
    return OrderedJson(nullptr);
  });

  d.bind("local_hsl_presence", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(auto mask, c.arg<std::optional<LocalMask>>("mask"));
    // The arguments are captured by value because the job runs on another thread. The mask pointer
    // handed on refers to the lambda's own copy, which lives through the call; null stands for no
    // mask given.
    std::function<Result<std::array<float, 8>>()> work = [proxy, mask] {
      return local_masks::local_hsl_presence(proxy, mask ? &*mask : nullptr);
    };
    OSTREL_TRY(auto bands, on_blocking_pool(c.app(), std::move(work)));
    OrderedJson out = OrderedJson::array();
    for (float v : bands) out.push_back(v);
    return out;
  });
  d.bind("local_mask_preview", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(auto mask, c.arg<LocalMask>("mask"));
    OSTREL_TRY(auto contour, c.arg<std::optional<bool>>("contour"));
    std::function<Result<std::string>()> work = [proxy, mask, contour] {
      return local_masks::local_mask_preview(proxy, mask, contour.value_or(false));
    };
    OSTREL_TRY(auto url, on_blocking_pool(c.app(), std::move(work)));
    return OrderedJson(url);
  });
  d.bind("local_mask_pick_color", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(auto x, c.arg<float>("x"));
    OSTREL_TRY(auto y, c.arg<float>("y"));
    std::function<Result<local_masks::Lab>()> work = [proxy, x, y] {
      return local_masks::local_mask_pick_color(proxy, x, y);
    };
    OSTREL_TRY(auto lab, on_blocking_pool(c.app(), std::move(work)));
    return OrderedJson::array({lab[0], lab[1], lab[2]});
  });
  d.bind("healing_find_source", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(auto spots, c.arg<std::vector<HealSpot>>("spots"));
    OSTREL_TRY(auto x, c.arg<float>("x"));
    OSTREL_TRY(auto y, c.arg<float>("y"));
    OSTREL_TRY(auto r, c.arg<float>("r"));
    // The spots already placed are applied to the decoded pixels first, so that the search
    // compares the picture as it looks after healing rather than the blemishes those spots cover.
    // This works on a fresh decode and leaves the engine's sources alone.
    std::function<Result<HealSpot>()> work = [proxy, spots, x, y, r]() -> Result<HealSpot> {
      OSTREL_TRY(auto img, preview::decode_proxy_rgba8(proxy));
      healing::apply_spots(img.pixels, img.width, img.height, spots);
      return healing::find_source(img.pixels, img.width, img.height, x, y, r);
    };
    OSTREL_TRY(auto spot, on_blocking_pool(c.app(), std::move(work)));
    return spot_json(spot);
  });
  d.bind("load_and_parse_lut", [](CommandContext& c) -> Result<OrderedJson> {
    // The cache is a managed state of its own, so this command works without a running preview
    // engine.
    auto cache = c.app().state().try_get<LutCacheState>();
    if (!cache)
      return fail(fmt::format("state not managed for field `lutCache` on command `{}`. You must call `.manage()` "
                              "before using this command",
                              c.command()));
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    auto lut = lut::parse_lut_file(path);
    if (!lut) return fail("Erreur lors du chargement de la LUT: " + lut.error());
    // Read before the table is moved into the cache, since a moved-from table can no longer be
    // relied on for its size.
    std::uint32_t size = lut->size;
    {
      // Parsing is finished by now, so the lock covers just the exchange and readers of the cache
      // wait briefly. A file that fails to parse has already returned above and leaves the
      // previous table in place.
      std::lock_guard lk(cache->mutex);
      cache->lut = std::move(*lut);
    }
    return write_json(LutParseResult{size, path});
  });
}

}  // namespace ostrel
