// GET /vdds/media and POST /vdds/export: a patient's photos for practice
// software, their thumbnails, and full renders written into the software's
// folder. Every image comes out of the one render path (render/, export/).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "catalog/thumbnail_regen.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "export/text_util.h"
#include "export/job.h"
#include "export/jpeg.h"
#include "export/recipe.h"
#include "imaging/imaging.h"
#include "lib/app.h"
#include "render/resample.h"
#include "settings/proxy_settings.h"
#include "step_placeholder/step_placeholder.h"
#include "thumbnails/thumbnail_cache.h"

namespace ostrel::bridge {

using exporting::trim_space;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::vdds_bridge";

// Folds an empty string into "absent", so callers have a single case to test.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Turns a stored path into one usable on this machine through the catalogue's configuration. NULL
// and empty columns stay absent and are never handed to resolve_text.
std::optional<std::string> resolved(const catalog::CatalogConfig& config, std::optional<std::string> stored) {
  stored = non_empty(std::move(stored));
  if (!stored) return std::nullopt;
  return config.resolve_text(*stored);
}

std::string trim_copy(std::string_view s) { return std::string(trim_space(s)); }

// Touches A to Z only, whatever the locale, so the bytes of accented UTF-8 letters pass through
// unchanged.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Scales a size down into a box with its proportions kept, and never up: a size that already fits
// comes back as it is. For 6000×4000 in 256×256, 6000·256 is the larger cross product, so the
// width binds and the height is (4000·256·2 + 6000) / 12000 = 171, giving 256×171.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t maxw,
                                                   std::uint32_t maxh) {
  if (w <= maxw && h <= maxh) return {w, h};
  // Whichever side binds; the other rounded half up, at least 1.
  if (static_cast<std::uint64_t>(w) * maxh >= static_cast<std::uint64_t>(h) * maxw) {
    // Adding w before dividing by 2w rounds to the nearest whole in integer arithmetic. The 64-bit
    // operands matter, as products of image sides can pass 32 bits; the clamp keeps a very flat
    // image from ending at height 0.
    std::uint64_t nh = (static_cast<std::uint64_t>(h) * maxw * 2 + w) / (2 * static_cast<std::uint64_t>(w));
    return {maxw, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(nh, maxh)))};
  }
  std::uint64_t nw = (static_cast<std::uint64_t>(w) * maxh * 2 + h) / (2 * static_cast<std::uint64_t>(h));
  return {static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(nw, maxw))), maxh};
}

// Creates the folder and its missing parents, new ones closed to others
// only when asked.
Status create_folder(const fs::path& folder) {
  OSTREL_CHECK(create_folders(folder));
  std::error_code ec;
  // Checked after creation so that success means a usable directory, not merely a path that
  // exists. The error_code form reports trouble as false instead of throwing.
  if (!fs::is_directory(folder, ec)) return fail("n'est pas un dossier");
  return {};
}

// Thumbnails are small; a full render takes some 14 bytes a pixel on its
// way to the file, so renders in flight share a pixel budget (three
// 6-megapixel photos at once; a photo over the budget renders alone).
constexpr unsigned kThumbnailsSideBySide = 4;
constexpr unsigned kRendersSideBySide = 3;
constexpr std::uint64_t kRenderPixelBudget = 20'000'000;

// A counting gate on pixels rather than on threads. Each acquire must be paired with one release
// of the same amount, otherwise the count drifts and later renders wait for room that never comes
// back.
class PixelBudget {
 public:
  explicit PixelBudget(std::uint64_t limit) : limit_(limit) {}
  void acquire(std::uint64_t pixels) {
    std::unique_lock lock(mutex_);
    // The used_ == 0 case lets in a photo larger than the whole budget; without it, a 24-megapixel
    // photo would wait forever against a limit of 20. While it renders, even a small photo waits.
    // With 6-megapixel photos, three make 18 million and fit together.
    freed_.wait(lock, [&] { return used_ == 0 || used_ + pixels <= limit_; });
    used_ += pixels;
  }
  void release(std::uint64_t pixels) {
    {
      std::lock_guard lock(mutex_);
      used_ -= pixels;
    }
    // Waiters ask for different amounts, so all are woken and each tests its own size again;
    // waking a single one could pick a photo that still does not fit while another would.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// Runs work(0) … work(n - 1) on up to `side_by_side` threads (the caller's
// among them); each index once, in no set order. `work` must not throw.
template <class Work>
void for_each_side_by_side(std::size_t n, unsigned side_by_side, Work&& work) {
  // The only state the threads share here: fetch_add hands each index to exactly one of them, and
  // a thread stops when the number it draws reaches n.
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The caller works too, so it is taken off the count: n = 10 with a limit of 4 on 8 cores starts
  // 3 helpers. For n = 0 nothing is subtracted, which keeps the unsigned value from wrapping round
  // to a huge count.
  const auto extra = static_cast<unsigned>(std::min<std::size_t>(n, std::min(side_by_side, cores))) - (n > 0 ? 1 : 0);
  // Declared after next and drain, so it is destroyed before them, and destroying a jthread joins
  // it. When the function returns every index has been worked, and callers may read the results
  // without further locking.
  std::vector<std::jthread> helpers;
  for (unsigned i = 0; i < extra; ++i) helpers.emplace_back(drain);
  drain();
}

}  // namespace

// ---- listing ---------------------------------------------------------------------

std::optional<std::string> find_patient(catalog::Database& db, std::string_view system, std::string_view patid) {
  // When several live records carry the same external id, the most recently updated one wins. A
  // failed query gives the same empty result as no match. The system name is compared as passed
  // in; media_blocking trims and lower-cases it first.
  auto id = db.query_optional<std::string>(
      "SELECT id FROM patients WHERE deleted_at IS NULL AND external_system = ?1 AND external_id = ?2 "
      "ORDER BY updated_at DESC LIMIT 1",
      system, patid);
  if (!id) return std::nullopt;
  return *id;
}

Result<std::vector<PhotoRow>> list_photos(catalog::CatalogManager& catalog, std::string_view patient_id,
                                          const std::optional<std::string>& session_id) {
  auto& db = catalog.db();
  const auto& config = catalog.config();
  std::vector<PhotoRow> rows;
  // Sessions come in date order; inside one, photos tied to a scenario step go first by position,
  // since (st.id IS NULL) sorts 0 before 1, and the rest follow by capture time. The step is
  // joined only when it belongs to the session's own scenario, otherwise the step columns are
  // NULL. A NULL ?2 switches the session filter off, and the closing p.id settles ties so the
  // order is repeatable.
  OSTREL_CHECK(db.query_each(
      "SELECT p.id, COALESCE(p.captured_at_exif, p.created_at), p.cached_thumbnail_path, p.proxy_path, p.raw_path, "
      "s.title, COALESCE(p.created_at, ''), st.name, st.position, st.id, "
      "COALESCE(pa.profil_source_photo_id = p.id, 0), p.thumb_path "
      "FROM photos p JOIN sessions s ON s.id = p.session_id JOIN patients pa ON pa.id = s.patient_id "
      "LEFT JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id AND st.scenario_id = s.scenario_id "
      "WHERE s.patient_id = ?1 AND (?2 IS NULL OR p.session_id = ?2) AND p.deleted_at IS NULL "
      "AND s.deleted_at IS NULL AND COALESCE(p.is_reference, 0) = 0 "
      "ORDER BY s.captured_at, s.created_at, s.id, (st.id IS NULL), st.position, "
      "COALESCE(p.captured_at_exif, p.created_at), p.created_at, p.original_filename, p.id",
      [&](const catalog::Row& r) -> Status {
        // The get indexes follow the order of the SELECT columns, so a column added or moved there
        // must be matched here. A column that cannot be read stops the whole listing with an error
        // rather than dropping one photo.
        PhotoRow row;
        OSTREL_TRY(row.id, r.get<std::string>(0));
        OSTREL_TRY(auto captured, r.get<std::optional<std::string>>(1));
        row.captured = captured.value_or("");
        OSTREL_TRY(auto thumb, r.get<std::optional<std::string>>(2));
        row.cached_thumbnail = non_empty(std::move(thumb));
        OSTREL_TRY(auto proxy, r.get<std::optional<std::string>>(3));
        row.proxy_path = resolved(config, std::move(proxy));
        OSTREL_TRY(auto raw, r.get<std::optional<std::string>>(4));
        row.raw_path = resolved(config, std::move(raw));
        OSTREL_TRY(row.session_title, r.get<std::optional<std::string>>(5));
        OSTREL_TRY(row.created_at, r.get<std::string>(6));
        OSTREL_TRY(row.step_name, r.get<std::optional<std::string>>(7));
        OSTREL_TRY(row.step_position, r.get<std::optional<std::int64_t>>(8));
        OSTREL_TRY(row.step_id, r.get<std::optional<std::string>>(9));
        OSTREL_TRY(auto profile, r.get<std::optional<std::int64_t>>(10));
        row.is_profile = profile.value_or(0) != 0;
        OSTREL_TRY(auto import_thumb, r.get<std::optional<std::string>>(11));
        row.thumb_path = resolved(config, std::move(import_thumb));
        rows.push_back(std::move(row));
        return {};
      },
      patient_id, session_id));
  return rows;
}

void profile_first(std::vector<PhotoRow>& rows) {
  // The partition has to be stable: the other photos keep the order the query gave them.
  std::stable_partition(rows.begin(), rows.end(), [](const PhotoRow& r) { return r.is_profile; });
}

std::pair<std::string, std::string> split_datetime(std::string_view text) {
  std::string_view t = trim_space(text);
  std::string date, time;
  // Works by position and checks the separators only: "2024-05-03T14:07:22" gives "20240503" and
  // "14:07". The two parts are independent, so a bare date has an empty time, and text of another
  // shape gives two empty strings.
  if (t.size() > 9 && t[4] == '-' && t[7] == '-')
    date = std::string(t.substr(0, 4)) + std::string(t.substr(5, 2)) + std::string(t.substr(8, 2));
  if (t.size() > 15 && t[13] == ':') time = std::string(t.substr(11, 5));
  return {date, time};
}

std::optional<std::string> vdds_comment(const PhotoRow& row) {
  // The first label that applies wins: profile photo, then step name, then session title. A name
  // made only of spaces falls through to the next choice.
  if (row.is_profile) return std::string("Photo de profil");
  if (row.step_name) {
    auto s = trim_space(*row.step_name);
    if (!s.empty()) return std::string(s);
  }
  if (row.session_title) {
    auto s = trim_space(*row.session_title);
    if (!s.empty()) return std::string(s);
  }
  return std::nullopt;
}

// ---- render inputs and images ---------------------------------------------------

Result<RenderInputs> gather_render_inputs(App& app, std::string_view photo_id,
                                          const std::optional<std::string>& proxy_path,
                                          const std::optional<std::string>& raw_path) {
  auto& state = app.state().get<CatalogState>();
  // Takes the catalogue lock itself, so callers let go of theirs first: media_blocking releases it
  // before making thumbnails, and the export's preparation closes its scope.
  OSTREL_TRY(auto open, lock_open_catalog(state));
  RenderInputs in;
  if (auto loaded = render::load_photo_adjustments(open.db(), photo_id)) {
    in.adjustments = std::move(loaded->adjustments);
    // Replaces the transforms as a whole, so it must come before resolve_export_source, which
    // works on them; source_is_raw is read only after that call.
    in.transforms = std::move(loaded->transforms);
  } else {
    // Delivered all the same, unedited; the log says which photo.
    log::warn(kTarget, "[VDDS] historique illisible pour la photo {} : {} (rendue sans retouches)", photo_id,
              loaded.error());
  }
  // Stays false when the settings cannot be loaded: the original is allowed only by a
  // configuration that was read and is set to Auto.
  bool allow_original = false;
  if (auto proxy = settings::load_proxy_config(app.folders().config))
    allow_original = proxy->export_source == settings::ExportSourceMode::Auto;
  std::optional<std::string> original;
  if (raw_path) original = utf8_lossy(*raw_path);
  render::resolve_export_source(open.db(), photo_id, original, in.transforms, allow_original);
  // The database is no longer needed from here on; letting go now keeps other users of the
  // catalogue from waiting longer than necessary.
  open.release();
  // The preferred file comes first and the other one stands in when it has no path. Only a photo
  // with neither path fails; whether the file exists on disk is not tested here.
  const std::optional<std::string>& first = in.transforms.source_is_raw ? raw_path : proxy_path;
  const std::optional<std::string>& second = in.transforms.source_is_raw ? proxy_path : raw_path;
  if (first) in.source = *first;
  else if (second) in.source = *second;
  else return fail(fmt::format("photo {} sans fichier source", photo_id));
  return in;
}

Status write_thumbnail_from_image(const render::Image& rgba, const fs::path& destination, std::uint32_t maxw,
                                  std::uint32_t maxh) {
  // Dividing the buffer size instead of multiplying the sides avoids any overflow. A 100×50 image
  // needs 20,000 bytes: 20000 / 4 / 100 = 50 passes, while 19,999 bytes give 49 and are refused.
  // Testing for zero sides first keeps the division valid.
  if (rgba.width == 0 || rgba.height == 0 ||
      rgba.pixels.size() / 4 / rgba.width < rgba.height)
    return fail("tampon RGBA invalide");
  // A box side of 0 is raised to 1, so the computed size is never empty.
  auto [w, h] = fit_within(rgba.width, rgba.height, std::max<std::uint32_t>(1, maxw), std::max<std::uint32_t>(1, maxh));
  render::Image sized;
  // Points at the input or at the resized copy. sized is declared outside the block so that it is
  // still alive when the pixels are read below; an image that already fits is not resampled.
  const render::Image* src = &rgba;
  if (w != rgba.width || h != rgba.height) {
    sized = render::resample_rgba(rgba, w, h, render::Filter::Triangle);
    src = &sized;
  }
  // JPEG has no alpha channel, so each four-byte pixel is packed into three and the alpha byte is
  // dropped, not blended.
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
    rgb[i * 3] = src->pixels[i * 4];
    rgb[i * 3 + 1] = src->pixels[i * 4 + 1];
    rgb[i * 3 + 2] = src->pixels[i * 4 + 2];
  }
  auto jpeg = imaging::encode_jpeg_raw(rgb, w, h, 85);
  if (!jpeg) return fail("encodage vignette : " + jpeg.error());
  // Written atomically because the destination may be in a folder another program reads: it should
  // find a whole picture, not half of one.
  if (auto st = write_file_atomic(destination, *jpeg, 0644); !st)
    return fail(write_failure_text(st.error(), destination.parent_path(), {},
                                   fmt::format("{} : {}", utf8_lossy(destination.string()), st.error())));
  return {};
}

Result<fs::path> placeholder_file(App& app, std::string_view step_id, std::string_view view_name, std::uint32_t width,
                                  std::uint32_t height) {
  return step_placeholder::placeholder_file(app.folders().cache, step_id, view_name, width, height);
}

namespace {

// A kept thumbnail file, decoded; nothing when it is not a readable image.
std::optional<render::Image> decode_kept(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
  auto decoded = imaging::decode_image_rgba(path);
  if (!decoded) return std::nullopt;
  return render::Image{std::move(decoded->pixels), decoded->width, decoded->height};
}

// The import thumbnail (the proxy made small) stands for the render when
// the photo has nothing to apply (no develop setting, no geometry; whether
// the proxy or the upright original would be decoded makes no difference
// at that size), the thumbnail is not older than the proxy (a rewritten
// proxy makes it stale), and it is larger than the wanted box, so that it
// is only ever shrunk, like the render would be.
std::optional<render::Image> current_import_thumbnail(const PhotoRow& row, const RenderInputs& in, std::uint32_t maxw,
                                                      std::uint32_t maxh) {
  if (!row.thumb_path || !row.proxy_path) return std::nullopt;
  // The fields copied here come from the photo itself and do not count as edits. Everything else
  // stays at its default, so one comparison shows whether any geometry was applied. A field added
  // to PhotoTransforms that is not an edit must be copied here too, or its photos would lose this
  // shortcut.
  render::PhotoTransforms untouched;
  untouched.source_is_raw = in.transforms.source_is_raw;
  untouched.exif_orientation = in.transforms.exif_orientation;
  untouched.color_source = in.transforms.color_source;
  if (!(in.transforms == untouched) || !(in.adjustments == render::PhotoAdjustments{})) return std::nullopt;
  std::error_code ec;
  const auto thumb_time = fs::last_write_time(*row.thumb_path, ec);
  if (ec) return std::nullopt;
  const auto proxy_time = fs::last_write_time(*row.proxy_path, ec);
  // Equal times count as current; only a thumbnail strictly older than the proxy is turned down.
  // If either time cannot be read the answer is "no thumbnail", and the photo is rendered.
  if (ec || thumb_time < proxy_time) return std::nullopt;
  auto image = decode_kept(*row.thumb_path);
  // One side larger than the box is enough: for 256×256, a 400×200 thumbnail is used and shrunk,
  // while 200×150 is refused.
  if (!image || (image->width <= maxw && image->height <= maxh)) return std::nullopt;
  return image;
}

}  // namespace

// Tries the cheapest source first: the stored thumbnail, then the import thumbnail, then a full
// render. A stored thumbnail that is missing or cannot be decoded is no error, it only leads to
// the next step; a photo without any source path fails when its inputs are gathered.
Status make_thumbnail(App& app, const PhotoRow& row, const fs::path& destination, std::uint32_t maxw,
                      std::uint32_t maxh) {
  // The photo's stored thumbnail (the thumbnail queue's render of the photo as edited).
  if (row.cached_thumbnail) {
    if (auto path = thumbnails::resolve_cached_thumb(app.folders().cache, *row.cached_thumbnail)) {
      if (auto image = decode_kept(*path)) return write_thumbnail_from_image(*image, destination, maxw, maxh);
    }
  }
  OSTREL_TRY(auto in, gather_render_inputs(app, row.id, row.proxy_path, row.raw_path));
  if (auto image = current_import_thumbnail(row, in, maxw, maxh))
    return write_thumbnail_from_image(*image, destination, maxw, maxh);
  // No thumbnail kept for the photo as it is: the thumbnail queue makes
  // one for the next listing (and the screens), this one is rendered.
  enqueue_thumbnail_regen(app, row.id);
  render::RenderOutput output;
  // The renderer calls this with the photo's size and gets back the size to produce, so the result
  // already fits the box and the writer below has nothing left to shrink.
  output.size = [maxw, maxh](std::uint32_t w, std::uint32_t h) { return fit_within(w, h, maxw, maxh); };
  auto image = render::render_photo_rgba(in.source, &in.adjustments, &in.transforms, nullptr, output);
  if (!image) return fail(fmt::format("rendu {} : {}", row.id, image.error()));
  return write_thumbnail_from_image(*image, destination, maxw, maxh);
}

// ---- GET /vdds/media ---------------------------------------------------------------

Result<OrderedJson> media_blocking(App& app, const MediaQuery& query) {
  auto& state = app.state().get<CatalogState>();
  OSTREL_TRY(auto open, lock_open_catalog(state));
  // The system name is matched without regard to ASCII case, but the patient id is only trimmed:
  // its case counts.
  const std::string system = lower_ascii(trim_copy(query.system));
  const std::string patid = trim_copy(query.patid);
  auto patient = find_patient(open.db(), system, patid);
  // Builds both the "not found" and the full answer, so that the two always carry the same keys.
  // An unknown patient is a normal answer with found = false, not an error.
  auto answer = [](bool found, const std::optional<std::string>& patient_id, OrderedJson items,
                   OrderedJson warnings) {
    OrderedJson out = OrderedJson::object();
    out["found"] = found;
    out["patientId"] = patient_id ? OrderedJson(*patient_id) : OrderedJson(nullptr);
    out["sessionId"] = nullptr;
    out["items"] = std::move(items);
    out["missingSlots"] = OrderedJson::array();
    out["warnings"] = std::move(warnings);
    return out;
  };
  if (!patient) return answer(false, std::nullopt, OrderedJson::array(), OrderedJson::array());
  OSTREL_TRY(auto rows, list_photos(*open, *patient, std::nullopt));
  profile_first(rows);
  // Must happen before the thumbnails: their worker threads take the catalogue lock in
  // gather_render_inputs while this thread waits for them to finish.
  open.release();

  std::optional<std::string> since;
  if (query.since) {
    auto t = trim_copy(*query.since);
    // Eight characters is the length of the dates split_datetime returns, and in that form text
    // order is date order. A value of another length is ignored and the listing is not filtered.
    if (t.size() == 8) since = t;
  }
  fs::path folder;
  const std::uint32_t maxw = std::max<std::uint32_t>(16, query.maxw);
  const std::uint32_t maxh = std::max<std::uint32_t>(16, query.maxh);
  if (query.thumbs) {
    // Without a folder in the request the thumbnails go under the system's temporary directory. A
    // folder that is given must be absolute, as a relative one would depend on the process's
    // current directory.
    folder = query.dir ? fs::path(*query.dir) : fs::temp_directory_path() / "ostrel-vdds" / "thumbs";
    if (query.dir && !folder.is_absolute())
      return fail(fmt::format("dossier vignettes {} : chemin relatif refusé", *query.dir));
    if (auto st = create_folder(folder); !st)
      return fail(write_failure_text(st.error(), folder, {},
                                     fmt::format("dossier vignettes {} : {}", utf8_lossy(folder.string()), st.error())));
  }
  // Holds pointers into rows, so rows must not grow or be reordered from here on.
  std::vector<const PhotoRow*> kept;
  std::size_t skipped = 0, thumbs = 0;
  for (const auto& row : rows) {
    auto date = split_datetime(row.captured).first;
    // A photo is left out only when both its dates are too old. With since = 20240601, one taken
    // on 20240503 but added on 20240610 stays, as it is new to the catalogue; added on 20240510 it
    // is skipped. A photo without a readable capture date is kept.
    if (since && !date.empty() && date < *since) {
      auto created = split_datetime(row.created_at).first;
      if (created.empty() || created < *since) {
        ++skipped;
        continue;
      }
    }
    kept.push_back(&row);
  }
  // Thumbnails are independent files: a few photos at a time.
  std::vector<Status> made(query.thumbs ? kept.size() : 0);
  for_each_side_by_side(made.size(), kThumbnailsSideBySide, [&](std::size_t i) {
    const PhotoRow& row = *kept[i];
    // An exception leaving a helper thread would end the process, so it is turned into that
    // photo's error here.
    try {
      made[i] = make_thumbnail(app, row, folder / (mmoid_encode(row.id) + ".jpg"), maxw, maxh);
    } catch (const std::exception& e) {
      made[i] = fail(e.what());
    }
  });
  OrderedJson items = OrderedJson::array();
  OrderedJson warnings = OrderedJson::array();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const PhotoRow& row = *kept[i];
    auto [date, time] = split_datetime(row.captured);
    const std::string mmoid = mmoid_encode(row.id);
    // Stays null when thumbnails were not asked for or this one failed. A failure adds a warning
    // but the photo is still listed, so one bad image does not cost the whole answer.
    OrderedJson thumbnail = nullptr;
    if (query.thumbs) {
      if (made[i]) {
        thumbnail = utf8_lossy((folder / (mmoid + ".jpg")).string());
        ++thumbs;
      } else {
        warnings.push_back(fmt::format("vignette {} : {}", row.id, made[i].error()));
      }
    }
    OrderedJson item = OrderedJson::object();
    item["mmoid"] = mmoid;
    item["photoId"] = row.id;
    item["date"] = date;
    item["time"] = time;
    item["thumbnail"] = std::move(thumbnail);
    item["sessionTitle"] = row.session_title ? OrderedJson(*row.session_title) : OrderedJson(nullptr);
    item["stepName"] = row.step_name ? OrderedJson(*row.step_name) : OrderedJson(nullptr);
    item["stepPosition"] = row.step_position ? OrderedJson(*row.step_position) : OrderedJson(nullptr);
    auto comment = vdds_comment(row);
    item["comment"] = comment ? OrderedJson(*comment) : OrderedJson(nullptr);
    item["placeholder"] = false;
    items.push_back(std::move(item));
  }
  log::info(kTarget, "[VDDS] media {}/{} → patient {} : {} image(s), {} vignette(s), depuis={} ({} écartée(s) par la date)",
            query.system, query.patid, *patient, items.size(), thumbs, since.value_or("-"), skipped);
  OrderedJson event = OrderedJson::object();
  event["count"] = items.size();
  event["missingSlots"] = OrderedJson::array();
  event["patientId"] = *patient;
  event["sessionId"] = nullptr;
  event["system"] = query.system;
  app.emit("vdds:media_served", event);
  return answer(true, patient, std::move(items), std::move(warnings));
}

// ---- POST /vdds/export ---------------------------------------------------------------

Result<OrderedJson> export_blocking(App& app, const ExportRequest& request) {
  const fs::path dir(request.dir);
  // Refused before the catalogue is opened or anything is rendered.
  if (!dir.is_absolute()) return fail(fmt::format("dossier export {} : chemin relatif refusé", request.dir));
  auto recipe = exporting::ExportRecipe::make("VDDS");
  recipe.quality = 92;
  recipe.include_metadata = true;
  recipe.strip_gps = true;
  auto& state = app.state().get<CatalogState>();
  // What one photo needs before it renders, found first for every mmoid.
  struct Prepared {
    RenderInputs in;
    exporting::ExportImageMetadata metadata;
  };
  // Runs on the calling thread, one mmoid after another. Its errors concern that mmoid only and
  // end up in the answer's error list; they do not stop the export.
  auto prepare = [&](const std::string& mmoid) -> Result<Prepared> {
    auto id = mmoid_decode(mmoid);
    if (!id) return fail("identifiant d'image inconnu");
    std::optional<std::string> proxy, raw;
    Prepared out;
    {
      OSTREL_TRY(auto open, lock_open_catalog(state));
      auto stmt = open.db().prepare("SELECT proxy_path, raw_path FROM photos WHERE id = ?1 AND deleted_at IS NULL");
      if (!stmt || !stmt->bind_all(*id)) return fail("image introuvable dans le catalogue");
      auto has = stmt->step();
      if (!has || !*has) return fail("image introuvable dans le catalogue");
      auto p = stmt->row().get<std::optional<std::string>>(0);
      auto r = stmt->row().get<std::optional<std::string>>(1);
      if (!p || !r) return fail("image introuvable dans le catalogue");
      proxy = resolved(open->config(), *p);
      raw = resolved(open->config(), *r);
      // The camera's EXIF, read on the connection already in hand.
      auto exif = open.db().query_optional<std::optional<std::string>>("SELECT exif_json FROM photos WHERE id = ?1", *id);
      // Three layers are tested in turn: the query worked, a row came back, the column is not
      // NULL. When one is missing the photo is exported without the EXIF summary.
      if (exif && *exif && **exif) out.metadata.exif = exporting::parse_exif_summary(***exif);
    }
    // Placed after the scope above has closed, because this call takes the catalogue lock again.
    OSTREL_TRY(out.in, gather_render_inputs(app, *id, proxy, raw));
    out.metadata.original_path = raw;
    return out;
  };
  PixelBudget budget(kRenderPixelBudget);
  auto deliver = [&](const std::string& mmoid, const Prepared& prepared) -> Result<std::string> {
    const RenderInputs& in = prepared.in;
    std::uint64_t pixels = 0;  // unreadable here: the render reports it
    if (auto size = imaging::get_image_dimensions(in.source))
      pixels = static_cast<std::uint64_t>(size->first) * size->second;
    // Blocks until the photo fits the shared budget. The guard just below gives the same amount
    // back on every way out, including an early error return or an exception; without that, the
    // remaining renders could wait forever.
    budget.acquire(pixels);
    struct Release {
      PixelBudget& budget;
      std::uint64_t pixels;
      ~Release() { budget.release(pixels); }
    } release{budget, pixels};
    // The job borrows pointers into prepared, which lives in groups until all workers are done.
    exporting::ExportJob job;
    job.source = in.source;
    job.output = dir / (mmoid + ".jpg");
    job.recipe = recipe;
    job.adjustments = &in.adjustments;
    job.transforms = &in.transforms;
    job.metadata = &prepared.metadata;
    OSTREL_TRY(auto written, exporting::process_photo_with_texts(job));
    return written.path;
  };
  // A repeated mmoid (same output file) is delivered again by the same
  // worker, after its first time.
  std::map<std::string, std::vector<std::size_t>> occurrences;
  // Positions are grouped by mmoid: a request for A, B, A gives A → {0, 2} and B → {1}. Each group
  // goes to one worker, so two threads never write the same file at once.
  for (std::size_t i = 0; i < request.mmoids.size(); ++i) occurrences[request.mmoids[i]].push_back(i);
  struct Group {
    const std::string* mmoid;
    const std::vector<std::size_t>* indexes;
    Result<Prepared> prepared;
  };
  // The groups point at keys and index lists inside occurrences, which must therefore stay
  // unchanged until the renders end.
  std::vector<Group> groups;
  bool something_to_write = false;
  for (const auto& [mmoid, indexes] : occurrences) {
    // Starts as a failure only to have a value to assign to; either branch below replaces it.
    Result<Prepared> prepared = fail("");
    try {
      prepared = prepare(mmoid);
    } catch (const std::exception& e) {
      prepared = fail(e.what());
    }
    something_to_write = something_to_write || prepared.has_value();
    groups.push_back(Group{&mmoid, &indexes, std::move(prepared)});
  }
  // The folder is made only for a photo to write into it: a request naming
  // no known photo leaves the disk as it was.
  if (something_to_write) {
    if (auto st = create_folder(dir); !st)
      return fail(write_failure_text(st.error(), dir, {}, fmt::format("dossier export {} : {}", request.dir, st.error())));
  }
  // Indexed by position in the request, not by group. Every position belongs to exactly one group,
  // so workers write separate slots and each starting value is replaced.
  std::vector<Result<std::string>> outcomes(request.mmoids.size(), fail(""));
  for_each_side_by_side(groups.size(), kRendersSideBySide, [&](std::size_t g) {
    const Group& group = groups[g];
    for (std::size_t i : *group.indexes) {
      if (!group.prepared) {
        // A photo that could not be prepared passes its reason to every position that named it,
        // and no render is tried.
        outcomes[i] = fail(group.prepared.error());
        continue;
      }
      try {
        outcomes[i] = deliver(*group.mmoid, *group.prepared);
      } catch (const std::exception& e) {
        outcomes[i] = fail(e.what());
      }
    }
  });
  // Keyed by mmoid, so repeated entries fold into one and the counts logged below are of distinct
  // mmoids, not of request positions.
  std::map<std::string, std::string> paths, errors;
  for (std::size_t i = 0; i < request.mmoids.size(); ++i) {
    if (outcomes[i]) paths[request.mmoids[i]] = *outcomes[i];
    else errors[request.mmoids[i]] = outcomes[i].error();
  }
  log::info(kTarget, "[VDDS] export : {} réussie(s), {} en échec → {}", paths.size(), errors.size(), request.dir);
  std::vector<std::string> ids;
  // Only the mmoids that were delivered are reported as fetched, each once however often the
  // request named it.
  for (const auto& [key, _] : paths)
    if (auto id = mmoid_decode(key)) ids.push_back(*id);
  on_fetched_by_pvs(app, ids, request.pvs);
  OrderedJson out = OrderedJson::object();
  // Set before the loop so that the key is there as an empty object when nothing was delivered;
  // the same goes for the errors.
  out["paths"] = OrderedJson::object();
  for (const auto& [k, v] : paths) out["paths"][k] = v;
  out["errors"] = OrderedJson::object();
  for (const auto& [k, v] : errors) out["errors"][k] = v;
  return out;
}

}  // namespace ostrel::bridge
