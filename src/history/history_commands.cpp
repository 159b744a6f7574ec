// Front-end commands of the edit history and the photo geometry: thin
// handlers that read the arguments, call the area's operations and shape
// the answers.
#include <exception>
#include <memory>

#include "catalog/thumbnail_regen.h"
#include "core/record_table.h"
#include "history/crop.h"
#include "history/geometry.h"
#include "history/history.h"
#include "history/proxy_maintenance.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "settings/proxy_settings.h"

using ostrel::field;
using namespace ostrel::history;

// Maps the JSON keys of the "params" argument to CropParams members. photo_apply_crop relies on it
// through c.arg<CropParams>, and a specialization has to be declared before the first use that
// would instantiate the template, so these specs stand above the handlers. The position, the size
// and the source dimensions carry no or_default(), while padOutside, rotationAngle and editType
// do.
template <>
struct ostrel::RecordSpec<CropParams> {
  static constexpr std::string_view name = "CropParams";
  static constexpr auto fields = std::make_tuple(
      field("photoId", &CropParams::photo_id), field("x", &CropParams::x), field("y", &CropParams::y),
      field("width", &CropParams::width), field("height", &CropParams::height),
      field("padOutside", &CropParams::pad_outside).or_default(),
      field("rotationAngle", &CropParams::rotation_angle).or_default(),
      field("sourceWidth", &CropParams::source_width), field("sourceHeight", &CropParams::source_height),
      field("editType", &CropParams::edit_type).or_default());
};

// Holds the adjustment sliders without the photo they belong to. It is not read as an argument on
// its own here: the AdjustmentsParams spec below pulls it in as a member, so it has to be declared
// first.
template <>
struct ostrel::RecordSpec<image_io::DerivedSettings> {
  using S = image_io::DerivedSettings;
  // Same name as the spec of the enclosing record, because the flattened fields belong to that one
  // JSON object from the caller's point of view.
  static constexpr std::string_view name = "AdjustmentsParams";
  // The first six settings have no or_default(); the twelve after them do. A new slider needs an
  // entry here and a matching copy in image_io::apply_adjustments_and_generate, otherwise its
  // value never reaches the renderer.
  static constexpr auto fields = std::make_tuple(
      field("brightness", &S::brightness), field("contrast", &S::contrast), field("saturation", &S::saturation),
      field("highlights", &S::highlights), field("shadows", &S::shadows), field("gamma", &S::gamma),
      field("temperature", &S::temperature).or_default(), field("tint", &S::tint).or_default(),
      field("vibrance", &S::vibrance).or_default(), field("exposure", &S::exposure).or_default(),
      field("whitePoint", &S::white_point).or_default(), field("blackPoint", &S::black_point).or_default(),
      field("vignetteAmount", &S::vignette_amount).or_default(),
      field("vignetteSize", &S::vignette_size).or_default(),
      field("vignetteRoundness", &S::vignette_roundness).or_default(),
      field("vignetteFeather", &S::vignette_feather).or_default(),
      field("grainAmount", &S::grain_amount).or_default(), field("grainSize", &S::grain_size).or_default());
};

template <>
struct ostrel::RecordSpec<AdjustmentsParams> {
  static constexpr std::string_view name = "AdjustmentsParams";
  // flatten() puts the settings beside photoId rather than under a "settings" key, so the argument
  // looks like {"photoId": "a", "brightness": 0.1, "contrast": 0, ...}. A slider key must
  // therefore never be called photoId.
  static constexpr auto fields = std::make_tuple(field("photoId", &AdjustmentsParams::photo_id),
                                                 field("settings", &AdjustmentsParams::settings).flatten());
};

// From here on the specs describe answers, which the handlers pass to write_json. The quoted keys
// are the contract with the front end: a member can be renamed freely, but changing a key changes
// what callers receive.
template <>
struct ostrel::RecordSpec<NavigationResult> {
  static constexpr std::string_view name = "NavigationResult";
  static constexpr auto fields = std::make_tuple(field("newSequence", &NavigationResult::new_sequence),
                                                 field("regenerated", &NavigationResult::regenerated));
};

template <>
struct ostrel::RecordSpec<ResetAdjustmentsResult> {
  static constexpr std::string_view name = "ResetAdjustmentsResult";
  static constexpr auto fields = std::make_tuple(field("deletedCount", &ResetAdjustmentsResult::deleted_count),
                                                 field("newSequence", &ResetAdjustmentsResult::new_sequence));
};

template <>
struct ostrel::RecordSpec<RotateOrientationResult> {
  using R = RotateOrientationResult;
  static constexpr std::string_view name = "RotateOrientationResult";
  static constexpr auto fields =
      std::make_tuple(field("newOrientation", &R::new_orientation), field("width", &R::width),
                      field("height", &R::height), field("cropCleared", &R::crop_cleared));
};

template <>
struct ostrel::RecordSpec<RemoveTransformResult> {
  using R = RemoveTransformResult;
  static constexpr std::string_view name = "RemoveTransformResult";
  static constexpr auto fields =
      std::make_tuple(field("removedType", &R::removed_type), field("newSequence", &R::new_sequence),
                      field("hasRemainingCrop", &R::has_remaining_crop));
};

template <>
struct ostrel::RecordSpec<MigrateGeometryResult> {
  using R = MigrateGeometryResult;
  static constexpr std::string_view name = "MigrateGeometryResult";
  static constexpr auto fields =
      std::make_tuple(field("status", &R::status), field("proxyGeneration", &R::proxy_generation),
                      field("width", &R::width), field("height", &R::height),
                      field("geometryModel", &R::geometry_model), field("migratedCrop", &R::migrated_crop));
};

template <>
struct ostrel::RecordSpec<ProxyCheckResult> {
  static constexpr std::string_view name = "ProxyCheckResult";
  static constexpr auto fields = std::make_tuple(field("status", &ProxyCheckResult::status),
                                                 field("proxyGeneration", &ProxyCheckResult::proxy_generation));
};

namespace ostrel {

namespace {

// Hands out a reference to the state the app holds, not a copy, so what an operation changes in it
// is seen by later commands.
CatalogState& state_of(CommandContext& c) { return c.app().state().get<CatalogState>(); }

// Gives the history operations their way back into the application without making them depend on
// App. Every callback captures app by reference, so neither the host nor a copy of it may be used
// after the App is gone. Handlers build a new host for each call, which is cheap because nothing
// is read or queued until a callback runs.
HistoryHost host_of(App& app) {
  HistoryHost host;
  // The forced flag picks between two queueing functions here, so the operations only need a
  // single callback for both cases.
  host.enqueue_thumbnail = [&app](std::string_view photo_id, bool forced) {
    if (forced) enqueue_thumbnail_regen_forced(app, photo_id);
    else enqueue_thumbnail_regen(app, photo_id);
  };
  host.emit = [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); };
  // Fetches the proxy settings when the callback is invoked, not when the host is built, so an
  // operation that calls it twice asks for them twice.
  host.proxy_config = [&app] { return settings::get_proxy_config(app.folders().config); };
  // The job is moved into the runtime, and whatever run_blocking returns is passed back to the
  // operation that asked for the work.
  host.run_blocking = [&app](std::function<void()> job) { return app.runtime().run_blocking(std::move(job)); };
  return host;
}

// Starts from an explicit array so that a photo without entries answers [] and not null. Entries
// keep the order the operation gave them; each one is converted because the answer type is
// OrderedJson.
OrderedJson list_answer(const std::vector<Json>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries) out.push_back(OrderedJson(e));
  return out;
}

// Same shape for plain identifiers: an empty list goes out as [], and the order of the input is
// kept.
OrderedJson ids_answer(const std::vector<std::string>& ids) {
  OrderedJson out = OrderedJson::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// Binds the commands on the edit journal. Each handler reads its arguments one by one and returns
// the first error, so the operation starts only once every argument has been read. Operations that
// yield a value use OSTREL_TRY; those that yield only success or failure use OSTREL_CHECK and
// answer null.
void bind_history(Dispatcher& d) {
  d.bind("photo_add_edit", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto type, c.arg<std::string>("editType"));
    // The path may be absent for a general edit, whereas photo_add_adjustment_to_history below
    // reads it as a required string.
    OSTREL_TRY(auto path, c.arg<std::optional<std::string>>("parameterPath"));
    OSTREL_TRY(auto value, c.arg<std::string>("parameterValue"));
    OSTREL_TRY(auto sequence, photo_add_edit(state_of(c), host_of(c.app()), id, type, path, value));
    return OrderedJson(sequence);
  });
  d.bind("photo_get_edits", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto entries, photo_get_edits(state_of(c), id));
    return list_answer(entries);
  });
  d.bind("photo_get_all_history", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto entries, photo_get_all_history(state_of(c), id));
    return list_answer(entries);
  });
  d.bind("photo_get_adjustments_history", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto entries, photo_get_adjustments_history(state_of(c), id));
    return list_answer(entries);
  });
  d.bind("photo_undo_adjustments", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    // The count is signed and goes to the operation unaltered, so the meaning of zero or a
    // negative number is decided there; the same holds for redo and navigation.
    OSTREL_TRY(auto count, c.arg<std::int64_t>("count"));
    OSTREL_TRY(auto cursor, photo_undo_adjustments(state_of(c), host_of(c.app()), id, count));
    return OrderedJson(cursor);
  });
  d.bind("photo_redo_adjustments", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto count, c.arg<std::int64_t>("count"));
    OSTREL_TRY(auto cursor, photo_redo_adjustments(state_of(c), host_of(c.app()), id, count));
    return OrderedJson(cursor);
  });
  d.bind("photo_clear_adjustments", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    // There is no value to report, so success is the JSON null set on the next line and a failure
    // leaves through the check.
    OSTREL_CHECK(photo_clear_adjustments(state_of(c), host_of(c.app()), id));
    return OrderedJson(nullptr);
  });
  d.bind("photo_delete_edits_after", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto after, c.arg<std::int64_t>("afterSequence"));
    // Called without a host, unlike the undo and clear commands, so this operation gets no
    // callback for thumbnails, events, proxy settings or blocking jobs.
    OSTREL_CHECK(photo_delete_edits_after(state_of(c), id, after));
    return OrderedJson(nullptr);
  });
  d.bind("photo_add_adjustment_to_history", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto path, c.arg<std::string>("parameterPath"));
    OSTREL_TRY(auto value, c.arg<std::string>("parameterValue"));
    OSTREL_TRY(auto sequence, photo_add_adjustment_to_history(state_of(c), id, path, value));
    return OrderedJson(sequence);
  });
  d.bind("photo_navigate_history_with_regeneration", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    // The direction travels as free text and is not checked in this handler; the operation
    // interprets it.
    OSTREL_TRY(auto direction, c.arg<std::string>("direction"));
    OSTREL_TRY(auto count, c.arg<std::int64_t>("count"));
    OSTREL_TRY(auto result,
               photo_navigate_history_with_regeneration(state_of(c), host_of(c.app()), id, direction, count));
    return write_json(result);
  });
  d.bind("photo_clear_adjustments_history", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_CHECK(photo_clear_adjustments_history(state_of(c), host_of(c.app()), id));
    return OrderedJson(nullptr);
  });
  d.bind("photo_reset_adjustments", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    // Unlike the two clear commands, which answer null, a reset answers an object, so the caller
    // learns both the deleted count and the new sequence.
    OSTREL_TRY(auto result, photo_reset_adjustments(state_of(c), host_of(c.app()), id));
    return write_json(result);
  });
}

// Binds the commands that change a photo's crop, orientation or geometry model. All of them
// receive a host as well as the catalog state, and follow the same pattern of arguments first,
// operation second.
void bind_geometry(Dispatcher& d) {
  d.bind("photo_apply_crop", [](CommandContext& c) -> Result<OrderedJson> {
    // The whole crop comes as one object under "params", so the photo id is found at
    // params.photoId and not at the top level as in the neighbouring commands.
    OSTREL_TRY(auto params, c.arg<CropParams>("params"));
    OSTREL_TRY(auto sequence, photo_apply_crop(state_of(c), host_of(c.app()), params));
    return OrderedJson(sequence);
  });
  d.bind("photo_clear_crop", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto cursor, photo_clear_crop(state_of(c), host_of(c.app()), id));
    return OrderedJson(cursor);
  });
  d.bind("photo_rotate_orientation", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto direction, c.arg<std::string>("direction"));
    // An absent skipHistory stays an empty optional here and becomes false in the call below, so
    // only an explicit true asks to skip the history.
    OSTREL_TRY(auto skip, c.arg<std::optional<bool>>("skipHistory"));
    OSTREL_TRY(auto result,
               photo_rotate_orientation(state_of(c), host_of(c.app()), id, direction, skip.value_or(false)));
    return write_json(result);
  });
  d.bind("photo_remove_last_transform", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto result, photo_remove_last_transform(state_of(c), host_of(c.app()), id));
    return write_json(result);
  });
  d.bind("photo_migrate_geometry", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto result, photo_migrate_geometry(state_of(c), host_of(c.app()), id));
    return write_json(result);
  });
}

// Binds proxy upkeep, the two listings that find photos for it, and the rendering of adjustments.
void bind_maintenance(Dispatcher& d) {
  d.bind("photo_check_and_repair_proxy", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto result, photo_check_and_repair_proxy(state_of(c), host_of(c.app()), id));
    return write_json(result);
  });
  d.bind("photo_sync_proxy_dims", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto width, c.arg<std::uint32_t>("width"));
    OSTREL_TRY(auto height, c.arg<std::uint32_t>("height"));
    // The answer is the operation's own boolean, so false is a successful answer and must not be
    // read as an error.
    OSTREL_TRY(bool updated, photo_sync_proxy_dims(state_of(c), id, width, height));
    return OrderedJson(updated);
  });
  d.bind("catalog_list_color_unmanaged_proxies", [](CommandContext& c) -> Result<OrderedJson> {
    // Both filters are handed on as optionals with no default filled in, so the operation can tell
    // an absent session or limit from a given one, such as a limit of 0. The oversize listing does
    // the same.
    OSTREL_TRY(auto session, c.arg<std::optional<std::string>>("sessionId"));
    OSTREL_TRY(auto limit, c.arg<std::optional<std::uint32_t>>("limit"));
    OSTREL_TRY(auto ids, catalog_list_color_unmanaged_proxies(state_of(c), host_of(c.app()), session, limit));
    return ids_answer(ids);
  });
  d.bind("photo_color_migrate", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto status, photo_color_migrate(state_of(c), host_of(c.app()), id));
    return OrderedJson(status);
  });
  d.bind("catalog_list_oversize_proxies", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto session, c.arg<std::optional<std::string>>("sessionId"));
    OSTREL_TRY(auto limit, c.arg<std::optional<std::uint32_t>>("limit"));
    OSTREL_TRY(auto ids, catalog_list_oversize_proxies(state_of(c), host_of(c.app()), session, limit));
    return ids_answer(ids);
  });
  d.bind("photo_apply_adjustments", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto params, c.arg<AdjustmentsParams>("params"));
    // A failure returns here, which is why the answer below can hold a constant success of true.
    // That answer is built by hand instead of through a RecordSpec, and its keys come out as
    // height, id, originalFilename, parentId, proxyPath, sessionId, success, thumbPath, width.
    OSTREL_TRY(auto photo, photo_apply_adjustments(state_of(c), params));
    // A map built here: its keys go out in ascending order.
    return OrderedJson(Json{{"success", true},
                            {"id", photo.id},
                            {"parentId", photo.parent_id},
                            {"width", photo.width},
                            {"height", photo.height},
                            {"proxyPath", photo.proxy_path},
                            {"thumbPath", photo.thumb_path},
                            {"originalFilename", photo.original_filename},
                            {"sessionId", photo.session_id}});
  });
}

}  // namespace

// The only function of the file visible outside it, since the binders sit in an unnamed namespace.
// It has to run on the dispatcher before any of these commands can be dispatched; a new group of
// commands needs its binder called here.
void register_history_commands(Dispatcher& d) {
  bind_history(d);
  bind_geometry(d);
  bind_maintenance(d);
}

}  // namespace ostrel
