// "/remote/photo/:id" (renders of the published photos through the one
// render path, one at a time, the last four kept) and "/remote/thumb/:id".
#include <turbojpeg.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

#include "catalog/catalog_state.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "lib/app.h"
#include "mobile/remote_routes.h"
#include "render/render.h"
#include "render/resample.h"

namespace ostrel::remote_viewer {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::network::remote_viewer";

// "no-store" asks the client not to keep the picture, so a later request for the same photo comes
// back here.
mobile::ViewerReply jpeg_reply(std::string bytes) {
  mobile::ViewerReply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "image/jpeg");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(bytes);
  return r;
}

mobile::ViewerReply status_only(unsigned status) {
  mobile::ViewerReply r;
  r.status = status;
  return r;
}

// An absent parameter reads as an empty string; the session checks of the callers then decide on
// it like on any other id.
std::string param(const mobile::ViewerRequest& request, const char* key) {
  auto it = request.params.find(key);
  return it == request.params.end() ? std::string() : it->second;
}

// Switches unit at one second: 87.4 ms gives "87ms", 1532 ms gives "1.5s".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms >= 1000) return fmt::format("{:.1f}s", ms / 1000);
  return fmt::format("{:.0f}ms", ms);
}

}  // namespace

// Scales both sides by one factor so that the longer one becomes kRenderLongEdge; smaller images
// are never enlarged. If the limit were 2000, 6000x4000 would give s = 1/3 and a result of
// 2000x1333.
std::pair<std::uint32_t, std::uint32_t> remote_render_size(std::uint32_t w, std::uint32_t h) {
  std::uint32_t m = std::max(w, h);
  if (m <= kRenderLongEdge) return {w, h};
  double s = static_cast<double>(kRenderLongEdge) / static_cast<double>(m);
  auto side = [&](std::uint32_t v) {
    double r = std::round(static_cast<double>(v) * s);  // halves away from zero
    r = std::clamp(r, 0.0, 4294967295.0);
    // The short side of a very thin image can round to 0, which is no valid image size, so it is
    // raised to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(r));
  };
  return {side(w), side(h)};
}

// Compresses tightly packed rows (pitch 0 means width times the pixel size) with 4:2:0 chroma. The
// buffer must hold width x height x channels bytes; a channels value other than 4 is read as RGB.
Result<std::string> encode_rgb_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int quality,
                                    int channels, bool accurate) {
  tjhandle tj = tjInitCompress();
  if (!tj) return fail("initialisation du codeur impossible");
  // Left null so that turbojpeg allocates the output itself. That buffer must go back through
  // tjFree, on the error path too, where it may already exist.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, pixels, static_cast<int>(width), 0, static_cast<int>(height),
                       channels == 4 ? TJPF_RGBA : TJPF_RGB, &out, &size, TJSAMP_420, quality,
                       accurate ? TJFLAG_ACCURATEDCT : 0);
  if (rc != 0) {
    // The text is copied before tjDestroy, as it belongs to the handle.
    std::string e = tjGetErrorStr2(tj);
    if (out) tjFree(out);
    tjDestroy(tj);
    return fail(e);
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Works in two stages: under the catalog lock it reads the paths and the develop settings, then
// without the lock it renders, shrinks, drops alpha and encodes. What the second stage needs is
// held in source and develop, so it doesn't touch the database.
Result<std::string> render_photo_jpeg(App& app, const std::string& photo_id) {
  auto state = app.state().try_get<CatalogState>();
  if (!state) return fail(std::string(kCatalogNotOpen));
  std::string source;
  render::DevelopState develop;
  {
    auto open = lock_open_catalog(*state, kCatalogNotOpen);
    if (!open) {
      // The "not open" text passes through unchanged; other lock failures get a prefix.
      if (open.error() == kCatalogNotOpen) return fail(open.error());
      return fail(fmt::format("Lock error: {}", open.error()));
    }
    auto& db = open->db();
    std::optional<std::string> proxy, raw;
    {
      auto stmt = db.prepare("SELECT proxy_path, raw_path FROM photos WHERE id = ?1");
      if (!stmt || !stmt->bind_all(photo_id)) return fail("Photo introuvable dans le catalogue");
      auto row = stmt->step();
      // The outer test is a query that failed, the inner one a query that found no row. Both give
      // the same message.
      if (!row || !*row) return fail("Photo introuvable dans le catalogue");
      auto p = stmt->row().get<std::optional<std::string>>(0);
      auto r = stmt->row().get<std::optional<std::string>>(1);
      if (!p || !r) return fail("Photo introuvable dans le catalogue");
      proxy = *p;
      raw = *r;
    }
    const auto& config = (*open)->config();
    auto resolve = [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
      // A NULL or empty column counts as no path, so an empty proxy falls through to the raw file
      // in the choice below.
      if (!stored || stored->empty()) return std::nullopt;
      return config.resolve_text(*stored);
    };
    auto proxy_path = resolve(proxy);
    auto raw_path = resolve(raw);
    // When no settings can be loaded, develop keeps its default values and the photo is still
    // rendered.
    if (auto loaded = render::load_photo_adjustments(db, photo_id)) develop = std::move(*loaded);
    render::resolve_export_source(db, photo_id, raw_path, develop.transforms, false);
    if (proxy_path) source = *proxy_path;
    else if (raw_path) source = *raw_path;
    else return fail("Aucun fichier source pour cette photo");
  }  // the catalog lock ends here: rendering runs without it
  OSTREL_TRY(auto image, render::render_photo_rgba(source, &develop.adjustments, &develop.transforms, nullptr));
  // Sized from the rendered image and not from the source file, since the transforms can change
  // its dimensions.
  auto [w, h] = remote_render_size(image.width, image.height);
  if (w != image.width || h != image.height) {
    OSTREL_TRY(auto resized, render::resize_rgba(image.pixels, image.width, image.height, w, h));
    image.pixels = std::move(resized);
    image.width = w;
    image.height = h;
  }
  // Alpha is dropped as it is (no blending).
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  // i walks 4-byte RGBA pixels while j walks 3-byte RGB ones: the third pixel is read from bytes 8
  // to 10 and written to 6 to 8. The loop ends on j, the index of the exactly sized output.
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = image.pixels[i];
    rgb[j + 1] = image.pixels[i + 1];
    rgb[j + 2] = image.pixels[i + 2];
  }
  auto jpeg = encode_rgb_jpeg(rgb.data(), image.width, image.height, 85);
  if (!jpeg) return fail(fmt::format("Encodage JPEG impossible : {}", jpeg.error()));
  return std::move(*jpeg);
}

// Checks the query, then the token and the session, and only then queues on render_gate. The gate
// stays held from the cache lookup to the cache insert, so a second request for the same photo and
// seq waits and then finds the finished render instead of repeating it.
mobile::ViewerReply photo_reply(RemoteInner& inner, std::mutex& render_gate, const mobile::ViewerRequest& request) {
  // The query: `seq` (unsigned, 0 when absent) and `t`; each at most once.
  std::uint64_t seq = 0;
  bool seen_seq = false, seen_t = false;
  std::optional<std::string> t;
  for (const auto& [k, v] : request.query) {
    if (k == "seq") {
      if (seen_seq) return mobile::ViewerReply::text(400, "Failed to deserialize query string: duplicate field `seq`");
      seen_seq = true;
      const char* end = v.data() + v.size();
      auto [ptr, ec] = std::from_chars(v.data(), end, seq);
      // The whole value must be digits that fit 64 bits: "12x" stops at the x, so ptr is not end,
      // while "-1", "+1" and an overflow set ec. Other query keys are ignored.
      if (v.empty() || ec != std::errc() || ptr != end)
        return mobile::ViewerReply::text(400, "Failed to deserialize query string: invalid digit found in string");
    } else if (k == "t") {
      if (seen_t) return mobile::ViewerReply::text(400, "Failed to deserialize query string: duplicate field `t`");
      seen_t = true;
      t = v;
    }
  }
  // Carries just the headers and "t", which token_from needs to find the token.
  mobile::ViewerRequest for_token;
  for_token.headers = request.headers;
  if (t) for_token.query.emplace_back("t", *t);
  const std::string token = token_from(for_token);
  const std::string photo_id = param(request, "id");
  App* app = nullptr;
  {
    std::unique_lock lk(inner.lock);
    // The token is checked before the photo, so an unpaired caller gets 401 whatever id it asks
    // for. The current photo is accepted even when it is not in the gallery.
    if (!inner.check_token(token, now_utc())) return mobile::ViewerReply::text(401, std::string(kNotPaired));
    bool allowed = (inner.current_photo && *inner.current_photo == photo_id) || inner.gallery.contains(photo_id);
    if (!allowed) return mobile::ViewerReply::text(403, std::string(kNotInSession));
    app = inner.app;
  }
  // Taken after inner.lock has been released, and inner.lock is then taken inside it. Keep that
  // order: waiting for the gate while holding inner.lock could deadlock with a render that wants
  // to store its result.
  std::lock_guard gate(render_gate);
  {
    std::shared_lock lk(inner.lock);
    for (const auto& e : inner.render_cache)
      if (e.photo_id == photo_id && e.seq == seq) return jpeg_reply(*e.jpeg);
  }
  if (!app) return mobile::ViewerReply::text(500, std::string(kCatalogNotOpen));
  auto start = std::chrono::steady_clock::now();
  Result<std::string> jpeg;
  // An exception from the render becomes a 500 reply instead of leaving the handler; the gate is
  // released on that path as well.
  try {
    jpeg = render_photo_jpeg(*app, photo_id);
  } catch (const std::exception& e) {
    return mobile::ViewerReply::text(500, fmt::format("Tâche de fond interrompue: {}", e.what()));
  }
  if (!jpeg) {
    log::warn(kTarget, "[Remote] Rendu impossible : {}", jpeg.error());
    return mobile::ViewerReply::text(500, jpeg.error());
  }
  // Shared between the cache and this reply, so the bytes stay alive for the final copy, made
  // after the lock is released, even if the entry is evicted meanwhile.
  auto bytes = std::make_shared<const std::string>(std::move(*jpeg));
  log::debug(kTarget, "[Remote] Rendu {} ({} Ko) en {}", photo_id, bytes->size() / 1024,
             elapsed_text(std::chrono::steady_clock::now() - start));
  {
    std::unique_lock lk(inner.lock);
    // Keeps one entry per photo and seq. New entries go to the back and the front is evicted; a
    // cache hit doesn't move its entry, so the order is by render time, not by last use.
    std::erase_if(inner.render_cache,
                  [&](const RenderCacheEntry& e) { return e.photo_id == photo_id && e.seq == seq; });
    inner.render_cache.push_back(RenderCacheEntry{photo_id, seq, bytes});
    while (inner.render_cache.size() > kRenderCacheSize) inner.render_cache.pop_front();
  }
  return jpeg_reply(*bytes);
}

// Needs the photo to be in the gallery; being the current photo is not enough here. A photo with
// no thumbnail, or whose file can't be read, gives 404. It doesn't wait for the render gate.
mobile::ViewerReply thumb_reply(RemoteInner& inner, const mobile::ViewerRequest& request) {
  const std::string token = token_from(request);
  const std::string photo_id = param(request, "id");
  std::string path;
  {
    std::unique_lock lk(inner.lock);
    if (!inner.check_token(token, now_utc())) return mobile::ViewerReply::text(401, std::string(kNotPaired));
    auto it = inner.gallery.find(photo_id);
    if (it == inner.gallery.end()) return mobile::ViewerReply::text(403, std::string(kNotInSession));
    if (!it->second.thumb) return status_only(404);
    // Copied under the lock so that the file can be read after it is released, without blocking
    // other users of the registry.
    path = *it->second.thumb;
  }
  auto bytes = read_file(path);
  if (!bytes) return status_only(404);
  return jpeg_reply(std::move(*bytes));
}

}  // namespace ostrel::remote_viewer
