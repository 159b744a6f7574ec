// Thin handlers: read the arguments, call the area's operations, shape the
// answers.
#include "catalog/catalog_state.h"
#include "core/log.h"
#include "core/record_table.h"
#include "develop/adjustments_json.h"
#include "gpu/gpu_state.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "thumbnails/cached.h"
#include "thumbnails/presets.h"
#include "thumbnails/queue.h"
#include "thumbnails/renderer.h"
#include "thumbnails/thumbnail_cache.h"

using ostrel::field;
using ostrel::thumbnails::CacheStats;

template <>
struct ostrel::RecordSpec<CacheStats> {
  static constexpr std::string_view name = "CacheStats";
  static constexpr auto fields = std::make_tuple(field("totalFiles", &CacheStats::total_files),
                                                 field("totalSizeBytes", &CacheStats::total_size_bytes),
                                                 field("totalSizeMb", &CacheStats::total_size_mb));
};

namespace ostrel {

namespace {

using namespace thumbnails;

constexpr std::string_view kLog = "ostrel_lib::catalog::progressive_thumbnails";

OrderedJson bytes_answer(std::string_view bytes) {
  OrderedJson out = OrderedJson::array();
  out.get_ref<OrderedJson::array_t&>().reserve(bytes.size());
  for (char b : bytes) out.push_back(static_cast<unsigned>(static_cast<unsigned char>(b)));
  return out;
}

CatalogState& catalog_of(CommandContext& c) { return c.app().state().get<CatalogState>(); }
GpuState& gpu_of(CommandContext& c) { return c.app().state().get<GpuState>(); }

Result<PresetParams> params_arg(CommandContext& c) {
  OSTREL_TRY(auto raw, c.arg<Json>("params"));
  auto params = read_preset_params(raw);
  if (!params) return fail(c.args_error("params", params.error()));
  return params;
}

void bind_cache(Dispatcher& d) {
  d.bind("thumbnail_cache_clear", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_CHECK(clear_thumbnail_cache(c.app().folders().cache));
    return OrderedJson(nullptr);
  });
  d.bind("thumbnail_cache_stats", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto stats, thumbnail_cache_stats(c.app().folders().cache));
    return write_json(stats);
  });
  d.bind("save_edited_thumbnail", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto bytes, c.arg<std::vector<std::uint8_t>>("thumbnailBytes"));
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    OSTREL_TRY(auto path, save_edited_thumbnail(catalog_of(c), c.app().folders().cache, id, view));
    return OrderedJson(path);
  });
}

void bind_queue(Dispatcher& d) {
  d.bind("regenerate_photo_thumbnail", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto force, c.arg<std::optional<bool>>("force"));
    if (auto queue = c.app().state().try_get<ThumbnailQueue>())
      queue->enqueue_with_options(id, force.value_or(false));
    else
      log::warn(kLog, "[regenerate_photo_thumbnail] ThumbnailQueue non enregistrée — régen ignorée pour {}", id);
    return OrderedJson(nullptr);
  });
  d.bind("cancel_thumbnail_generation", [](CommandContext& c) -> Result<OrderedJson> {
    log::info(kLog, "[cancel_thumbnail_generation] Annulation de toutes les régens");
    if (auto queue = c.app().state().try_get<ThumbnailQueue>()) queue->cancel_all();
    return OrderedJson(nullptr);
  });
  d.bind("generate_session_thumbnails_progressive", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    OSTREL_CHECK(generate_session_thumbnails_progressive(c.app(), catalog_of(c), session));
    return OrderedJson(nullptr);
  });
}

void bind_renders(Dispatcher& d) {
  d.bind("generate_thumbnail_from_proxy_gpu", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto proxy, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(auto rotation, c.arg<double>("rotation"));
    OSTREL_TRY(auto flip_h, c.arg<bool>("flipH"));
    OSTREL_TRY(auto flip_v, c.arg<bool>("flipV"));
    OSTREL_TRY(auto crop, c.arg<std::optional<CropData>>("crop"));
    OSTREL_TRY(auto adjustments, c.arg<FrontendAdjustments>("adjustments"));
    OSTREL_TRY(auto size, c.arg<std::uint32_t>("thumbSize"));
    OSTREL_TRY(auto bytes, generate_thumbnail_from_proxy_gpu(proxy, rotation, flip_h, flip_v, std::move(crop),
                                                              std::move(adjustments), size, gpu_of(c)));
    return bytes_answer(bytes);
  });
  d.bind("generate_thumbnail_cached", [](CommandContext& c) -> Result<OrderedJson> {
    CachedRequest r;
    OSTREL_TRY(r.photo_id, c.arg<std::string>("photoId"));
    OSTREL_TRY(r.proxy_path, c.arg<std::string>("proxyPath"));
    OSTREL_TRY(r.rotation, c.arg<double>("rotation"));
    OSTREL_TRY(r.flip_h, c.arg<bool>("flipH"));
    OSTREL_TRY(r.flip_v, c.arg<bool>("flipV"));
    OSTREL_TRY(r.crop, c.arg<std::optional<CropData>>("crop"));
    OSTREL_TRY(r.adjustments, c.arg<FrontendAdjustments>("adjustments"));
    OSTREL_TRY(r.thumb_size, c.arg<std::uint32_t>("thumbSize"));
    OSTREL_TRY(r.force, c.arg<bool>("forceRegen"));
    OSTREL_TRY(auto bytes, generate_thumbnail_cached(c.app().folders().cache, r, gpu_of(c)));
    return bytes_answer(bytes);
  });
}

void bind_presets(Dispatcher& d) {
  d.bind("preset_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto params, params_arg(c));
    OSTREL_TRY(auto id, preset_create(catalog_of(c), params));
    return OrderedJson(id);
  });
  d.bind("preset_update", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("presetId"));
    OSTREL_TRY(auto params, params_arg(c));
    OSTREL_CHECK(preset_update(catalog_of(c), id, params));
    return OrderedJson(nullptr);
  });
  d.bind("preset_list", [](CommandContext& c) -> Result<OrderedJson> { return preset_list(catalog_of(c)); });
  d.bind("preset_get", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("presetId"));
    return preset_get(catalog_of(c), id);
  });
  d.bind("preset_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("presetId"));
    OSTREL_CHECK(preset_delete(catalog_of(c), id));
    return OrderedJson(nullptr);
  });
  d.bind("preset_set_default_for_raw", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("presetId"));
    OSTREL_CHECK(preset_set_default_for_raw(catalog_of(c), id));
    return OrderedJson(nullptr);
  });
}

}  // namespace

void start_thumbnail_queue(App& app) { thumbnails::start_queue(app); }
void stop_thumbnail_queue(App& app) { thumbnails::stop_queue(app); }

void register_thumbnails_commands(Dispatcher& d) {
  bind_cache(d);
  bind_queue(d);
  bind_renders(d);
  bind_presets(d);
}

}  // namespace ostrel
