// Front-end commands of photo browsing and classification.
#include <nlohmann/json.hpp>

#include "browse/classes.h"
#include "browse/gallery.h"
#include "browse/hashtags.h"
#include "browse/indexes.h"
#include "browse/labels.h"
#include "browse/photos.h"
#include "browse/records.h"
#include "browse/system_tags.h"
#include "catalog/catalog_state.h"
#include "catalog/classes.h"
#include "core/record.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "perf_trace/perf_trace.h"
#include "settings/proxy_settings.h"

namespace ostrel {

namespace {

using catalog::CatalogManager;
using catalog::Database;

CatalogState& catalog_state(CommandContext& c) { return c.app().state().get<CatalogState>(); }

// Runs `body` on the open catalog, locked for the whole call.
template <class F>
auto on_catalog(CommandContext& c, F&& body) -> std::invoke_result_t<F, CatalogManager&> {
  // `open` holds the lock until `body` has returned, and a catalog that cannot be locked or is not
  // open ends the call here with its error. Bodies must build their whole answer before returning
  // and hand it back by value, since nothing read from the catalog is protected afterwards.
  OSTREL_TRY(auto open, lock_open_catalog(catalog_state(c)));
  return body(*open);
}

// Turns the outcome of a write that has nothing to report into a command answer: JSON null on
// success, the error unchanged on failure.
Result<OrderedJson> null_on(Status s) {
  if (!s) return fail(std::move(s).error());
  return OrderedJson(nullptr);
}

std::filesystem::path thumbnail_cache(CommandContext& c) {
  const auto& cache = c.app().folders().cache;
  // An empty cache folder has to stay an empty path: joined with "thumbnails" it would give the
  // relative path "thumbnails", which points into whatever the working directory is.
  return cache.empty() ? std::filesystem::path() : cache / "thumbnails";
}

// The long edge of display proxies; 0 when the settings cannot be read.
std::uint32_t proxy_long_edge(CommandContext& c) {
  // Reads the settings from the config folder and needs no catalog, so the photo commands call it
  // before they take the lock and do not hold the catalog during that read.
  auto config = settings::get_proxy_config(c.app().folders().config);
  return config ? config->proxy_max_size : 0;
}

// Needs the catalog's own config, so it is called inside the locked part. The edge is a parameter
// so that callers can read it beforehand, or pass 0 and leave the settings unread.
browse::MediaContext media_of(CommandContext& c, const CatalogManager& cat, std::uint32_t edge) {
  return browse::MediaContext{cat.config(), thumbnail_cache(c), edge};
}

// ---- photos --------------------------------------------------------------------

void bind_photos(Dispatcher& d) {
  // Sessions of thousands of photos: the answers are written straight into text.
  d.bind_text("photo_list_by_session", [](CommandContext& c) -> Result<std::string> {
    OSTREL_TRY(auto session_id, c.arg<std::string>("sessionId"));
    std::uint32_t edge = proxy_long_edge(c);
    // Made before the lock is requested and told below when it is held. That call has to come
    // between the locking and the work, where on_catalog gives no access, so this command takes
    // the lock itself.
    perf::Probe probe("photo_list_by_session");
    // The inner function limits the life of the guard: the catalog is unlocked when it returns,
    // before the probe declared outside it is destroyed.
    return [&]() -> Result<std::string> {
      OSTREL_TRY(auto guard, catalog_state(c).catalog.lock());
      probe.mark_locked();
      // Locking can succeed while no catalog is open, so the guarded optional is tested before it
      // is dereferenced. In `**guard` the first star reaches the optional and the second the
      // manager.
      if (!guard->has_value()) return fail(std::string(kCatalogNotOpen));
      CatalogManager& cat = **guard;
      auto media = media_of(c, cat, edge);
      OSTREL_TRY(auto photos,
                 browse::photo_list_by_session(cat.db(), media, browse::default_original_reader(), session_id));
      return write_json_text(photos);
    }();
  });
  d.bind_text("photo_get_by_ids", [](CommandContext& c) -> Result<std::string> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("photoIds"));
    // No ids need neither the settings nor the catalog, so the answer is an empty array even when
    // no catalog is open.
    if (ids.empty()) return std::string("[]");
    std::uint32_t edge = proxy_long_edge(c);
    return on_catalog(c, [&](CatalogManager& cat) -> Result<std::string> {
      OSTREL_TRY(auto photos, browse::photo_get_by_ids(cat.db(), media_of(c, cat, edge), ids));
      return write_json_text(photos);
    });
  });
  d.bind("get_user_references", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto search, c.arg<std::optional<std::string>>("searchPatient"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      // The proxy edge is passed as 0, the value proxy_long_edge also gives for unreadable
      // settings, so this command never reads them.
      OSTREL_TRY(auto groups, browse::get_user_references(cat.db(), media_of(c, cat, 0), search));
      return write_json(groups);
    });
  });
}

// ---- flags ---------------------------------------------------------------------

void bind_flags(Dispatcher& d) {
  d.bind("photo_set_pick_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto status, c.arg<std::string>("status"));
    // The pattern of most writes here: arguments are read first, so a missing or mistyped one
    // fails without waiting for the lock, then one call runs under it. The lambda needs no written
    // return type because its single return already gives Result<OrderedJson>; bodies that use
    // OSTREL_TRY or return another type spell it out.
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::photo_set_pick_status(cat.db(), id, status)); });
  });
  d.bind("photo_set_rating", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    // A value that is not a 32-bit integer is refused while reading the argument; its range is not
    // looked at here.
    OSTREL_TRY(auto rating, c.arg<std::int32_t>("rating"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::photo_set_rating(cat.db(), id, rating)); });
  });
  d.bind("photo_set_color_label", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto color, c.arg<std::string>("colorLabel"));
    // Checked before locking because it needs no catalog: a refused colour is reported at once,
    // even when no catalog is open.
    OSTREL_CHECK(browse::check_color_label(color));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::photo_set_color_label(cat.db(), id, color)); });
  });
  d.bind("photo_set_notes", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto notes, c.arg<std::string>("notes"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::photo_set_notes(cat.db(), id, notes)); });
  });
  d.bind("photo_set_is_reference", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto mark, c.arg<bool>("isReference"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::photo_set_is_reference(cat.db(), id, mark)); });
  });
  d.bind("photos_batch_set_is_reference", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("photoIds"));
    OSTREL_TRY(auto mark, c.arg<bool>("isReference"));
    return on_catalog(c, [&](CatalogManager& cat) {
      // The whole list is handled in one locked call, so no other command that takes the catalog
      // lock can run between two of its photos.
      return null_on(browse::photos_batch_set_is_reference(cat.db(), ids, mark));
    });
  });
}

// ---- system tags -----------------------------------------------------------------

void bind_tags(Dispatcher& d) {
  d.bind("tag_list_by_category", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto category, c.arg<std::string>("category"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::tag_list_by_category(cat.db(), category);
    });
  });
  d.bind("photo_add_tag", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto tag, c.arg<std::string>("tagId"));
    // Source and confidence are optional and go on as empty optionals when absent; no default is
    // filled in at this level.
    OSTREL_TRY(auto source, c.arg<std::optional<std::string>>("source"));
    OSTREL_TRY(auto confidence, c.arg<std::optional<std::int32_t>>("confidence"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      OSTREL_TRY(auto id, browse::photo_add_tag(cat.db(), photo, tag, source, confidence));
      // The answer is the id that photo_add_tag returned, not null as for the removal below.
      return OrderedJson(id);
    });
  });
  d.bind("photo_remove_tag", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto tag, c.arg<std::string>("tagId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::photo_remove_tag(cat.db(), photo, tag)); });
  });
  d.bind("photo_get_tags", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::photo_get_tags(cat.db(), photo);
    });
  });
  d.bind("gallery_photo_get_tags", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      // This query gives typed records, which write_json turns into JSON while the lock is held;
      // photo_get_tags above already gets JSON and passes it through.
      OSTREL_TRY(auto tags, browse::gallery_photo_get_tags(cat.db(), photo));
      return write_json(tags);
    });
  });
}

// ---- hashtags ---------------------------------------------------------------------

void bind_hashtags(Dispatcher& d) {
  d.bind("photo_get_metadata", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::photo_get_metadata(cat.db(), photo);
    });
  });
  d.bind("hashtag_list", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> { return browse::hashtag_list(cat.db()); });
  });
  d.bind("hashtag_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto raw, c.arg<std::string>("label"));
    // Normalised before locking, so text that cannot be a hashtag is refused without touching the
    // catalog, and hashtag_create receives the normalised form and not the raw text.
    OSTREL_TRY(auto label, browse::normalize_hashtag(raw));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::hashtag_create(cat.db(), label);
    });
  });
  d.bind("hashtag_attach", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto hashtag, c.arg<std::string>("hashtagId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::hashtag_attach(cat.db(), photo, hashtag)); });
  });
  d.bind("hashtag_detach", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    OSTREL_TRY(auto hashtag, c.arg<std::string>("hashtagId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::hashtag_detach(cat.db(), photo, hashtag)); });
  });
  d.bind("hashtag_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto hashtag, c.arg<std::string>("hashtagId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::hashtag_delete(cat.db(), hashtag)); });
  });
  d.bind("hashtag_rename", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto hashtag, c.arg<std::string>("hashtagId"));
    OSTREL_TRY(auto raw, c.arg<std::string>("label"));
    // The same normalisation as on creation; without it a rename could store a form that
    // hashtag_create would never be given.
    OSTREL_TRY(auto label, browse::normalize_hashtag(raw));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      // Hands back the JSON answer of the rename, so the front end must not expect null here as it
      // does from attach, detach and delete.
      return browse::hashtag_rename(cat.db(), hashtag, label);
    });
  });
}

// ---- custom labels -------------------------------------------------------------------

void bind_labels(Dispatcher& d) {
  d.bind("custom_label_list", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> { return browse::custom_label_list(cat.db()); });
  });
  d.bind("custom_label_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto text, c.arg<std::string>("labelText"));
    // The text is passed on as received: unlike hashtags and classes, custom labels have no
    // cleaning step in the command.
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::custom_label_create(cat.db(), text);
    });
  });
  d.bind("custom_label_update", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto text, c.arg<std::string>("labelText"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::custom_label_update(cat.db(), id, text)); });
  });
  d.bind("custom_label_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::custom_label_delete(cat.db(), id)); });
  });
  d.bind("custom_label_check_usage", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::custom_label_check_usage(cat.db(), id);
    });
  });
  d.bind("custom_labels_reset_predefined", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::custom_labels_reset_predefined(cat.db())); });
  });
  d.bind("get_reference_labels", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::get_reference_labels(cat.db());
    });
  });
  d.bind("photo_get_label", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::photo_get_label(cat.db(), photo);
    });
  });
  d.bind("photo_set_label", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photo, c.arg<std::string>("photoId"));
    // Optional, so a call without a label is a valid request and reaches the browse layer as an
    // empty optional.
    OSTREL_TRY(auto label, c.arg<std::optional<std::string>>("labelId"));
    return on_catalog(c, [&](CatalogManager& cat) {
      // One photo is sent as a batch of one, so both label commands share the same write path and
      // a change to the batch function affects both.
      return null_on(browse::photo_batch_set_label(cat.db(), {photo}, label));
    });
  });
  d.bind("photo_batch_set_label", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto photos, c.arg<std::vector<std::string>>("photoIds"));
    OSTREL_TRY(auto label, c.arg<std::optional<std::string>>("labelId"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(browse::photo_batch_set_label(cat.db(), photos, label));
    });
  });
}

// ---- classes ---------------------------------------------------------------------------

void bind_classes(Dispatcher& d) {
  d.bind("classes_get_enabled", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return OrderedJson(catalog::classes_enabled(cat.db()));
    });
  });
  d.bind("classes_set_enabled", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto enabled, c.arg<bool>("enabled"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      OSTREL_TRY(auto changed, browse::classes_set_enabled(cat.db(), enabled));
      // True when the setting was written, false when the stored value was already the one asked
      // for. Both are successes; a failure comes back as an error.
      return OrderedJson(changed);
    });
  });
  d.bind("class_list", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> { return browse::class_list(cat.db()); });
  });
  d.bind("class_create", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto raw, c.arg<std::string>("label"));
    // class_create stores and compares the label as given and expects it cleaned, so this step
    // must stay in front of it. It needs no catalog and runs before the lock.
    OSTREL_TRY(auto label, browse::clean_class_label(raw));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      return browse::class_create(cat.db(), label);
    });
  });
  d.bind("class_rename", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto raw, c.arg<std::string>("label"));
    // Goes through the same cleaning as creation, which keeps the limit of 80 characters and the
    // single spaces true for renamed classes as well.
    OSTREL_TRY(auto label, browse::clean_class_label(raw));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::class_rename(cat.db(), id, label)); });
  });
  d.bind("class_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      OSTREL_TRY(auto result, browse::class_delete(cat.db(), id));
      // Sent as a record and not null because the request has two successful outcomes: a class
      // held by 3 live sessions gives archived true with 3 sessions affected, an unused one gives
      // false and 0.
      return write_json(result);
    });
  });
  d.bind("session_get_classes", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      OSTREL_TRY(auto ids, browse::session_get_classes(cat.db(), session));
      // An unknown session gives an empty array and not an error, as session_get_classes makes no
      // difference between the two.
      return OrderedJson(ids);
    });
  });
  d.bind("session_set_classes", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto session, c.arg<std::string>("sessionId"));
    // This is the complete new list, not an addition: ids left out are removed from the session,
    // and the argument itself must be present even to clear it.
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("classIds"));
    return on_catalog(c, [&](CatalogManager& cat) {
      return null_on(browse::session_set_classes(cat.db(), session, ids));
    });
  });
}

// The search parameters as the front end sends them. In the array form every
// one of the 21 positions must be present (null for an absent filter).
struct SearchParamsArg {
  browse::GallerySearchParams value;
  static Result<SearchParamsArg> read(const Json& v, const ReadContext& ctx) {
    // Taken at compile time from the record's field list, so a field added there raises the
    // required array length and the number in the error message without an edit here.
    constexpr std::size_t kFields = std::tuple_size_v<decltype(RecordSpec<browse::GallerySearchParams>::fields)>;
    // An array of 20 values is refused here when 21 fields are declared. Objects skip this test,
    // and so do longer arrays, which go to read_json as they are.
    if (v.is_array() && v.size() < kFields)
      return fail(invalid_length(v.size(), "struct GallerySearchParams with " + std::to_string(kFields) + " elements"));
    OSTREL_TRY(auto params, read_json<browse::GallerySearchParams>(v, ctx));
    return SearchParamsArg{std::move(params)};
  }
};

// ---- gallery ----------------------------------------------------------------------------

void bind_gallery(Dispatcher& d) {
  d.bind_text("gallery_search", [](CommandContext& c) -> Result<std::string> {
    OSTREL_TRY(auto arg, c.arg<SearchParamsArg>("params"));
    // Refers into `arg`, which stays alive long enough because on_catalog runs the body before it
    // returns.
    const auto& params = arg.value;
    return on_catalog(c, [&](CatalogManager& cat) -> Result<std::string> {
      OSTREL_TRY(auto result, browse::gallery_search(cat.db(), media_of(c, cat, 0),
                                                     browse::default_original_reader(), params));
      return write_json_text(result);
    });
  });
  d.bind("gallery_get_filter_stats", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto patient, c.arg<std::optional<std::string>>("patientId"));
    OSTREL_TRY(auto exclude_demo, c.arg<std::optional<bool>>("excludeDemo"));
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      // An absent excludeDemo counts as false, so demo patients are included unless the front end
      // asks to leave them out.
      OSTREL_TRY(auto stats, browse::gallery_get_filter_stats(cat.db(), patient, exclude_demo.value_or(false)));
      return write_json(stats);
    });
  });
  d.bind("gallery_preset_list", [](CommandContext& c) -> Result<OrderedJson> {
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      OSTREL_TRY(auto presets, browse::gallery_preset_list(cat.db()));
      return write_json(presets);
    });
  });
  d.bind("gallery_preset_save", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto name, c.arg<std::string>("name"));
    OSTREL_TRY(auto description, c.arg<std::optional<std::string>>("description"));
    OSTREL_TRY(auto arg, c.arg<SearchParamsArg>("params"));
    const auto& params = arg.value;
    return on_catalog(c, [&](CatalogManager& cat) -> Result<OrderedJson> {
      std::string stored;
      try {
        // The stored text is written from the parameters already read, not copied from the
        // request, so a preset that could not be read as search parameters never gets this far.
        // dump() throws on text that is not valid UTF-8; the catch turns that into an ordinary
        // command error before anything is saved.
        stored = write_json(params).dump();
      } catch (const std::exception& e) {
        return fail(std::string("Erreur sérialisation params: ") + e.what());
      }
      OSTREL_TRY(auto id, browse::gallery_preset_save(cat.db(), name, description, stored));
      // Answers with the id of the saved preset, the value that gallery_preset_use and
      // gallery_preset_delete take as presetId.
      return OrderedJson(id);
    });
  });
  d.bind("gallery_preset_use", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("presetId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::gallery_preset_use(cat.db(), id)); });
  });
  d.bind("gallery_preset_delete", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("presetId"));
    return on_catalog(c, [&](CatalogManager& cat) { return null_on(browse::gallery_preset_delete(cat.db(), id)); });
  });
}

}  // namespace

void register_browse_commands(Dispatcher& d) {
  // Runs before any command is bound, so the extras are in place when the first of them can be
  // called. The groups that follow bind separate names and do not depend on each other's order; a
  // new group has to be added to this list to be reachable.
  browse::install_catalog_extras();
  bind_photos(d);
  bind_flags(d);
  bind_tags(d);
  bind_hashtags(d);
  bind_labels(d);
  bind_classes(d);
  bind_gallery(d);
}

}  // namespace ostrel
