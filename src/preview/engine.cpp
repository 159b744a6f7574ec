/*
 * Runs the preview on one thread that owns the panes, the uploaded sources and the GPU backend, so
 * none of that state needs a lock. Other threads hold a PreviewEngine, which queues messages on a
 * Channel and, where an answer is due, waits on a promise. Engine takes the queue in batches, so a
 * frame overtaken by a newer one can be answered without rendering. A new source passes from
 * set_source through spawn_decode, comes back as a Decoded message, is uploaded and announced;
 * until then its frames get a 202.
 */
#include "preview/engine.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "develop/convert.h"
#include "core/number_text.h"
#include "preview/budget.h"
#include "preview/healing.h"
#include "preview/raster.h"
#include "preview/resample.h"
#include "preview/siphash.h"
#include "shell/schemes.h"

namespace ostrel::preview {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::engine";
// Longest side of a mask raster in pixels; larger proxies get masks at reduced size.
constexpr std::uint32_t kMaskRasterMax = 2048;
constexpr const char* kFrameContentType = "application/octet-stream";
// Thread names: Linux keeps 15 bytes of a name ("ostrel-preview-engine" and
// "ostrel-preview-decode" would both read "ostrel-preview-").
constexpr const char* kEngineThreadName = "preview-engine";
constexpr const char* kDecodeThreadName = "preview-decode";

using clock = std::chrono::steady_clock;

std::uint64_t ms_since(clock::time_point t0) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count());
}

// The settings of a pane before any have arrived. The matrices are set to identity so that
// multiplying by them leaves colours as they are, and the column count of 1 is the one
// set_adjustments uses too.
std::unique_ptr<AllAdjustments> neutral_block() {
  auto b = std::make_unique<AllAdjustments>();
  b->global.agx_pipe_to_rendering_matrix = Mat3x3::identity();
  b->global.agx_rendering_to_pipe_matrix = Mat3x3::identity();
  b->global.wb_matrix = Mat3x3::identity();
  b->mask_atlas_cols = 1;
  return b;
}

// Compares in order, so the same spots in another order count as different, as they do for
// heal_key. The sizes are tested first because std::equal, given one end, would read past a
// shorter second list.
bool same_spots(std::span<const HealSpot> a, std::span<const HealSpot> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string_view kind_name(SourceKind kind) { return kind == SourceKind::Proxy ? "proxy" : "original"; }
std::string_view kind_label(SourceKind kind) { return kind == SourceKind::Proxy ? "Proxy" : "Original"; }

FrameReply FrameReply::text(std::uint16_t status, std::string_view message) {
  FrameReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body.assign(message.begin(), message.end());
  return r;
}

// Case matters in the comparison, and the first match wins. The pointer leads into the reply's own
// header list and is valid only until that list changes.
const std::string* FrameReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (name == k) return &v;
  return nullptr;
}

// ---- channel ------------------------------------------------------------------------

Status Channel::send(Msg m) {
  {
    std::lock_guard lk(mutex_);
    // Tested under the same lock as the push, so no message can slip in after close() has emptied
    // the queue and then wait there unanswered.
    if (closed_) return fail(std::string("moteur d'aperçu arrêté"));
    queue_.push_back(std::move(m));
  }
  // Notified after the lock is released, so that the woken receiver does not at once block on the
  // mutex.
  cv_.notify_one();
  return {};
}

// Takes all that is queued, in arrival order, so that the engine sees a burst of frames together
// and can skip the outdated ones. An empty batch means either a timeout or a closed channel; the
// caller tells them apart with closed().
std::vector<Msg> Channel::receive_batch(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lk(mutex_);
  auto ready = [this] { return !queue_.empty() || closed_; };
  if (timeout)
    cv_.wait_for(lk, *timeout, ready);
  else
    cv_.wait(lk, ready);
  std::vector<Msg> batch;
  while (!queue_.empty()) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void Channel::close() {
  // Declared outside the locked block so that the dropped messages are destroyed after the mutex
  // is free. Destroying them breaks the promises they hold, which wakes callers waiting in
  // PreviewEngine::set_source or stats with an error.
  std::deque<Msg> dropped;
  {
    std::lock_guard lk(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

bool Channel::closed() {
  std::lock_guard lk(mutex_);
  return closed_;
}

// ---- keys -----------------------------------------------------------------------------

std::string proxy_key_for(const std::string& path) {
  // The modification time is part of the key, so a proxy rewritten at the same path gets a new key
  // and is decoded again. 12 s and 345000000 ns give 12345. A file that cannot be examined and a
  // time before 1970 both give 0.
  std::int64_t ms = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::int64_t v = std::int64_t(st.st_mtim.tv_sec) * 1000 + std::int64_t(st.st_mtim.tv_nsec) / 1000000;
    ms = v < 0 ? 0 : v;
  }
  return fmt::format("proxy:{}:{}", path, ms);
}

std::string heal_key(const std::string& base, std::span<const HealSpot> spots) {
  // Without spots the key stays the plain one, so an unhealed pane and a prefetch of the same
  // proxy share one source.
  if (spots.empty()) return base;
  // Hashes position, radius and source point of the spots in list order; a change to any of these
  // numbers leads to a different source, since healing is baked into the uploaded pixels.
  SipHasher h;
  for (const HealSpot& s : spots)
    for (float v : {s.x, s.y, s.r, s.sx, s.sy}) h.write_f32(v);
  return fmt::format("{}#heal:{:016x}", base, h.finish());
}

// ---- state --------------------------------------------------------------------------

struct OriginalRef {
  std::string path;
  // base_key names the original without healing and stays fixed; key adds the suffix for the
  // current spots and is the one looked up among the resident sources.
  std::string base_key;
  std::string key;
  bool dims_known = false;
  std::uint32_t width = 0, height = 0;
  std::int32_t orientation = 1;
  bool colour = false;
  // True when the original, after the megapixel cap, has enough more detail than the proxy to be
  // worth loading.
  bool useful = false;
  // requested is set while a decode of the current key is under way. failed stops further attempts
  // until the spots change or the pane gets a new source, so a broken file is not decoded again
  // for each zoomed frame.
  bool requested = false;
  bool failed = false;
};

// What the engine knows of one pane. set_source builds a fresh one and, for the same photo,
// carries over the settings, spots, masks and waiting frames; the last sequence numbers and the
// histogram start anew.
struct PaneSession {
  std::optional<OriginalRef> original;
  std::string photo_id;
  std::string proxy_path;
  std::string proxy_base_key;
  // The base key plus the suffix of the current spots; it changes with them in refresh_heal, which
  // also starts the decode.
  std::string proxy_key;
  std::vector<HealSpot> spots;
  std::uint32_t proxy_width = 0, proxy_height = 0;
  std::unique_ptr<AllAdjustments> block = neutral_block();
  // Version of the settings in block. Frames naming a higher one wait, and settings with a lower
  // one are dropped.
  std::uint64_t version = 0;
  // The newest frame served, by stream (FrameStream).
  std::array<std::uint64_t, kFrameStreams> last_seq{};
  std::optional<gpu::HistogramReadback> histogram;
  // The active masks, in slot order, and the drawn zones that change nothing
  // yet (no setting): theirs are rasterised ahead, so that a zone's first
  // setting costs a frame like any other change, not a raster on top.
  std::vector<LocalMask> masks;
  std::vector<LocalMask> waiting_masks;
  // Uploaded rasters by their key (geometry and size), kept while a mask of
  // either list has that geometry; the slots point into it.
  std::map<std::uint64_t, std::unique_ptr<BackendMask>> mask_rasters;
  // Raw pointers owned by mask_rasters, rebuilt by prepare_masks before a render; they must not be
  // used after an entry of that map is erased.
  std::vector<const BackendMask*> mask_slots;
  // The proxy's pixels at raster size, needed by masks that depend on the picture's colours.
  // Decoded at first need and kept for later masks.
  std::optional<DecodedImage> mask_photo;
  // By stream: a frame asked for settings not received yet, and until when it waits.
  struct Waiting {
    std::optional<msg::Frame> frame;
    clock::time_point until;
  };
  std::array<Waiting, kFrameStreams> waiting;
};

namespace {

// 204 tells the page that this frame will bring no pixels; the sequence number lets it match the
// answer to its request.
void answer_stale(msg::Frame& f) {
  FrameReply r;
  r.status = 204;
  r.headers.emplace_back("X-Frame-Seq", std::to_string(f.query.seq));
  f.respond(std::move(r));
}

// The frames of a pane still waiting for their settings: nobody will draw them.
void answer_waiting_stale(PaneSession& s) {
  // The slot is emptied right after the answer, so that the same frame cannot be answered a second
  // time.
  for (auto& w : s.waiting)
    if (w.frame) answer_stale(*w.frame), w.frame.reset();
}

}  // namespace

struct Cached {
  std::unique_ptr<BackendSource> source;
  clock::time_point last_used;
  std::uint64_t size = 0;
};

Engine::Engine(EngineHooks hooks, std::shared_ptr<Channel> channel, std::uint64_t budget)
    : hooks_(std::move(hooks)), channel_(std::move(channel)), budget_(budget), started_(clock::now()) {}

// Waits for the decodes still running, because destroying a std::thread that has not been joined
// ends the program.
Engine::~Engine() { join_decoders(true); }

// With all false, collects just the threads whose done flag is set. The flag is the last thing a
// decode writes, so these joins hardly wait; with all true the call lasts as long as the slowest
// decode.
void Engine::join_decoders(bool all) {
  std::erase_if(decoders_, [all](Decoder& d) {
    if (!all && !d.done->load()) return false;
    if (d.thread.joinable()) d.thread.join();
    return true;
  });
}

std::vector<std::string> Engine::resident_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : resident_) keys.push_back(k);
  return keys;
}

// Creates the backend at first need. A failure is remembered, so later calls return false at once
// instead of repeating a costly set-up that already failed.
bool Engine::ensure_backend() {
  if (backend_) return true;
  if (gpu_unavailable_) return false;
  backend_ = hooks_.make_backend ? hooks_.make_backend() : nullptr;
  if (!backend_) {
    gpu_unavailable_ = true;
    log::error(kTarget, "[Engine] GPU indisponible : le pipeline v2 ne peut pas rendre");
    return false;
  }
  log::info(kTarget, "[Engine] processeur GPU d'aperçu prêt en {} ms", ms_since(started_));
  return true;
}

void Engine::run() {
  log::info(kTarget, "[Engine] moteur d'aperçu démarré (budget VRAM {} Mo)", budget_ >> 20);
  // Closed already (the program ends while starting up): no GPU set-up to
  // tear down again at once.
  if (channel_->closed()) {
    log::info(kTarget, "[Engine] moteur d'aperçu arrêté avant l'initialisation GPU");
    return;
  }
  // The result is not checked: without a GPU the engine still runs and answers frames with 503, so
  // the page learns the reason. on_ready follows in either case.
  ensure_backend();
  if (hooks_.on_ready) hooks_.on_ready();
  for (;;) {
    // Sleeps until a message comes or the first waiting frame runs out of time; without waiting
    // frames there is no limit. The batch is handled before expiry is checked, so settings that
    // arrive just in time still release their frame rather than letting it end in a 503.
    auto batch = channel_->receive_batch(next_expiry());
    if (batch.empty() && channel_->closed()) break;
    if (!batch.empty()) handle_batch(std::move(batch));
    expire_waiting();
  }
  // Frames still waiting for their settings: nobody will draw them now.
  for (auto& [pane, s] : panes_) answer_waiting_stale(*s);
  log::info(kTarget, "[Engine] moteur d'aperçu arrêté");
}

// One turn of the loop in run(), for a caller that drives the engine itself. Its timeout is the
// caller's and takes no account of waiting frames' deadlines; those are checked once the wait is
// over. Returns whether messages came.
bool Engine::step(std::optional<std::chrono::milliseconds> timeout) {
  auto batch = channel_->receive_batch(timeout);
  const bool got = !batch.empty();
  if (got) handle_batch(std::move(batch));
  expire_waiting();
  return got;
}

std::optional<std::chrono::milliseconds> Engine::next_expiry() const {
  std::optional<clock::time_point> first;
  for (const auto& [pane, s] : panes_)
    for (const auto& w : s->waiting)
      if (w.frame && (!first || w.until < *first)) first = w.until;
  if (!first) return std::nullopt;
  // Rounded up: with 2.3 ms left, a wait of 2 ms would wake before the deadline, find nothing
  // expired and go round again, while 3 ms ends past it. A deadline already passed gives 0, not a
  // negative wait.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void Engine::expire_waiting() {
  const auto now = clock::now();
  for (auto& [pane, s] : panes_) {
    for (auto& w : s->waiting) {
      if (!w.frame || w.until > now) continue;
      // Moved out and the slot cleared before answering, so the pane no longer holds a frame that
      // has had its reply.
      msg::Frame f = std::move(*w.frame);
      w.frame.reset();
      log::warn(kTarget, "[Engine] frame {} du panneau {} : réglages v{} jamais reçus (v{} en place)", f.query.seq,
                pane, f.query.settings, s->version);
      f.respond(FrameReply::text(503, fmt::format("réglages v{} non reçus", f.query.settings)));
    }
  }
}

void Engine::release_waiting(const std::string& pane, const NewestFrames& newest) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  PaneSession& s = *it->second;
  // A released frame goes through frame() again from the top, so one overtaken within the same
  // batch, or already older than the last one served, still gets a 204. It leaves its slot first,
  // and since its settings are now in place it cannot be parked again.
  for (auto& w : s.waiting) {
    if (!w.frame || w.frame->query.settings > s.version) continue;
    msg::Frame f = std::move(*w.frame);
    w.frame.reset();
    frame(f, newest);
  }
}

void Engine::handle_batch(std::vector<Msg> batch) {
  // The whole batch is scanned for the highest sequence number of each pane and stream before
  // anything is handled. If frames 5, 6 and 7 of one stream arrive together, 5 and 6 are answered
  // as stale and only 7 can be drawn. Other messages keep their order among the frames.
  NewestFrames newest;
  for (const Msg& m : batch)
    if (const auto* f = std::get_if<msg::Frame>(&m)) {
      auto [it, inserted] = newest.emplace(std::pair{f->query.pane, f->query.stream}, f->query.seq);
      if (!inserted) it->second = std::max(it->second, f->query.seq);
    }
  for (Msg& m : batch) handle(m, newest);
}

void Engine::handle(Msg& m, const NewestFrames& newest) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Frame>) frame(v, newest);
        else if constexpr (std::is_same_v<T, msg::SetSource>) set_source(v);
        else if constexpr (std::is_same_v<T, msg::SetAdjustments>) {
          // The waiting frames are looked at after the new version is stored; the other way round
          // they would go on waiting for settings that are already here.
          set_adjustments(v);
          release_waiting(v.pane, newest);
        } else if constexpr (std::is_same_v<T, msg::SetActive>) active_pane_ = v.pane;
        else if constexpr (std::is_same_v<T, msg::ClosePane>) close_pane(v.pane);
        else if constexpr (std::is_same_v<T, msg::Histogram>) histogram(v);
        else if constexpr (std::is_same_v<T, msg::Decoded>) decoded(v);
        else if constexpr (std::is_same_v<T, msg::Prefetch>) prefetch(v.proxy_path);
        else if constexpr (std::is_same_v<T, msg::Stats>) v.reply->set_value(stats());
      },
      m);
}

// ---- frames ---------------------------------------------------------------------------

void Engine::prepare_masks(PaneSession& s) {
  // Cleared before the rasters are touched, because the slots point into them and rasters no
  // longer wanted are erased below.
  s.mask_slots.clear();
  if (s.masks.empty() && s.waiting_masks.empty()) {
    s.mask_rasters.clear();
    return;
  }
  std::uint32_t longest = std::max(s.proxy_width, s.proxy_height);
  // Never enlarges: a 4096x3072 proxy gets rasters of 2048x1536, a 1500x1000 one keeps its size.
  // The test for 0 avoids a division by zero.
  double scale = std::min(double(kMaskRasterMax) / double(longest == 0 ? 1 : longest), 1.0);
  std::uint32_t rw = round_size(s.proxy_width * scale), rh = round_size(s.proxy_height * scale);
  // Width in the upper 32 bits and height in the lower; the shift binds tighter than the or. Mixed
  // into the key so that the same geometry at another size is a different raster.
  const std::uint64_t size_key = std::uint64_t(rh) | std::uint64_t(rw) << 32;
  std::set<std::uint64_t> wanted;
  // The raster of one mask, made and uploaded when its geometry is new.
  auto raster = [&](const LocalMask& mask, std::size_t i) -> const BackendMask* {
    const std::uint64_t key = local_masks::geometry_key(mask) ^ size_key;
    // Recorded before the lookup returns, so that a raster found ready is also kept by the
    // clean-up at the end.
    wanted.insert(key);
    if (auto it = s.mask_rasters.find(key); it != s.mask_rasters.end()) return it->second.get();
    auto t0 = clock::now();
    // Reached only when a raster has to be made, so a change of settings that keeps the geometry
    // costs no decode. If the proxy cannot be read, the mask is rasterised without a photo and the
    // next new raster tries again.
    if (local_masks::needs_photo(mask) && !s.mask_photo) {
      auto decoded = decode_proxy_rgba8(s.proxy_path);
      if (!decoded) {
        log::warn(kTarget, "[Engine] masque couleur : proxy illisible ({})", decoded.error());
      } else if (decoded->width == rw && decoded->height == rh) {
        s.mask_photo = std::move(*decoded);
      } else {
        DecodedImage small;
        small.width = rw;
        small.height = rh;
        small.pixels = resize_u8(decoded->pixels, 4, decoded->width, decoded->height, rw, rh, Filter::Triangle);
        s.mask_photo = std::move(small);
      }
    }
    std::optional<std::span<const std::uint8_t>> photo;
    if (s.mask_photo) photo = std::span<const std::uint8_t>(s.mask_photo->pixels);
    auto plane = local_masks::rasterize(mask, rw, rh, photo);
    auto uploaded = backend_->upload_mask(plane, rw, rh);
    if (!uploaded) {
      log::error(kTarget, "[Engine] masque {} non envoyé au GPU : {}", i, uploaded.error().to_string());
      return nullptr;
    }
    log::info(kTarget, "[Engine] masque {} {}x{} t_ms={}", i, rw, rh, ms_since(t0));
    return s.mask_rasters.emplace(key, std::move(*uploaded)).first->second.get();
  };
  for (std::size_t i = 0; i < s.masks.size(); ++i) {
    const BackendMask* t = raster(s.masks[i], i);
    if (!t) {
      // Slots and count have to agree, since slots are filled in order. If the mask at index 2
      // fails to upload, two slots are filled and the count is lowered to 2, so the render does
      // not reach for a third.
      s.block->mask_count = std::min<std::uint32_t>(s.block->mask_count, std::uint32_t(i));
      break;
    }
    s.mask_slots.push_back(t);
  }
  // Made for their place in the cache alone: the result is ignored and a failure does not lower
  // the mask count. The offset only numbers them after the active masks in the log.
  for (std::size_t i = 0; i < s.waiting_masks.size(); ++i) (void)raster(s.waiting_masks[i], s.masks.size() + i);
  // Runs after both lists have recorded their keys, so what goes is neither in a slot nor prepared
  // ahead.
  std::erase_if(s.mask_rasters, [&](const auto& e) { return !wanted.contains(e.first); });
}

namespace {

std::string_view stream_name(FrameStream stream) { return stream == FrameStream::Detail ? "detail" : "base"; }

}  // namespace

// Answers a frame request, or parks it until its settings arrive. The cheap refusals come first:
// overtaken in the batch, unusable rectangle, unknown pane, older than the last one served. Then
// come the choice of source and the render.
void Engine::frame(msg::Frame& f, const NewestFrames& newest) {
  const FrameQuery& q = f.query;
  // What becomes of a frame (stale, waiting for its settings, waiting for
  // its source, rendered) is told in the log (debug), so that a window test
  // waiting in vain for a frame can tell where it went.
  auto stale_reply = [&] {
    ++stale_;
    log::debug(kTarget, "[Engine] frame {} du panneau {} ({}, v{}) périmée", q.seq, q.pane, stream_name(q.stream),
               q.settings);
    answer_stale(f);
  };
  const std::size_t stream = std::size_t(q.stream);
  if (auto it = newest.find(std::pair{q.pane, q.stream}); it != newest.end() && it->second > q.seq)
    return stale_reply();
  const auto t0 = clock::now();
  // Written as a negated comparison so that NaN sizes are refused here too; infinite ones pass and
  // are caught by the next test.
  if (q.ow == 0 || q.oh == 0 || !(q.sw > 0) || !(q.sh > 0)) return f.respond(FrameReply::text(400, "région ou sortie vide"));
  // Rectangles that are not finite cannot be rendered.
  if (!std::isfinite(q.sx) || !std::isfinite(q.sy) || !std::isfinite(q.sw) || !std::isfinite(q.sh))
    return f.respond(FrameReply::text(400, "région ou sortie vide"));
  auto pit = panes_.find(q.pane);
  if (backend_ && pit != panes_.end()) prepare_masks(*pit->second);
  if (pit == panes_.end()) return f.respond(FrameReply::text(404, "panneau inconnu " + q.pane));
  PaneSession& s = *pit->second;
  // Strictly lower: a repeat with the number last served is rendered again, for instance after a
  // better source has arrived. The numbers are kept by stream, so the detail stream cannot make a
  // base frame stale.
  if (q.seq < s.last_seq[stream]) return stale_reply();
  if (q.settings > s.version) {
    // Its settings are on their way: the frame waits for them (one a stream, the newest).
    PaneSession::Waiting& w = s.waiting[stream];
    // One slot a stream: a higher number already waiting makes this frame stale, otherwise this
    // one takes its place and the earlier one is answered, so no request is left without a reply.
    if (w.frame && w.frame->query.seq > q.seq) return stale_reply();
    if (w.frame) {
      ++stale_;
      answer_stale(*w.frame);
    }
    // Logged before the move below, because q refers into f and must not be read once f has been
    // moved from.
    log::debug(kTarget, "[Engine] frame {} du panneau {} ({}) : attend les réglages v{} (v{} en place)", q.seq, q.pane,
               stream_name(q.stream), q.settings, s.version);
    w.frame.emplace(std::move(f));
    w.until = clock::now() + hooks_.settings_wait;
    return;
  }

  std::string key = s.proxy_key;
  SourceKind kind = SourceKind::Proxy;
  float source_scale = 1.0f;
  bool upgrade_pending = false;
  // The region is in proxy pixels. 900 of them across 1000 output pixels is 0.9, so the proxy
  // would be enlarged and the original is wanted; 1000 across 1000 stays with the proxy. With two
  // or more panes only the active one may load its original, which limits how many large sources
  // are held.
  if (q.sw / float(q.ow) < 0.95f && q.tier != Tier::Proxy && (panes_.size() < 2 || active_pane_ == q.pane) &&
      s.original && s.original->useful && !s.original->failed) {
    OriginalRef& o = *s.original;
    if (auto r = resident_.find(o.key); r != resident_.end()) {
      key = o.key;
      kind = SourceKind::Original;
      // Converts proxy pixels to pixels of the loaded original, which may itself have been
      // reduced. With an original 8000 wide and a proxy 2000 wide the factor is 4, and a region
      // starting at 100 starts at 400.
      source_scale = float(r->second->source->width) / float(s.proxy_width);
    } else if (o.requested || pending_.contains(o.key)) {
      upgrade_pending = true;
    } else {
      // Set before the decode starts, so the next zoomed frames find it and do not start another.
      // This frame goes on with the proxy and tells the page that a sharper one will follow.
      o.requested = true;
      spawn_decode(o.key, SourceKind::Original, o.path, o.orientation, o.colour, s.spots);
      upgrade_pending = true;
    }
  }
  if (!ensure_backend()) return f.respond(FrameReply::text(503, "GPU indisponible"));
  auto rit = resident_.find(key);
  // The source is still being decoded. The 202 carries no pixels; the preview-source-ready event
  // tells the page when asking again makes sense.
  if (rit == resident_.end()) {
    log::debug(kTarget, "[Engine] frame {} du panneau {} ({}) : source {} pas encore prête", q.seq, q.pane,
               stream_name(q.stream), key);
    FrameReply r;
    r.status = 202;
    r.headers.emplace_back("X-Frame-Seq", std::to_string(q.seq));
    r.headers.emplace_back("X-Upgrade-Pending", "1");
    return f.respond(std::move(r));
  }
  gpu::RegionRequest req{q.sx * source_scale, q.sy * source_scale, q.sw * source_scale, q.sh * source_scale,
                         q.ow, q.oh, q.hist};
  // The memory file the page is sent, filled by the render's own read-back.
  std::shared_ptr<shell::BodyFile> file;
  // The limit is divided by 4 instead of the pixel count being multiplied, so the comparison
  // itself cannot overflow. If the file is too large or cannot be created, into stays unset and
  // the pixels come back in the render's result.
  if (q.page_body && std::size_t(q.ow) * q.oh <= shell::BodyFile::kMaxCreated / 4) {
    file = shell::BodyFile::create(std::size_t(q.ow) * q.oh * 4);
    if (file) req.into = file->bytes();
  }
  // A copy, so that nothing done with it during the render reaches the pane's stored settings.
  AllAdjustments block = *s.block;
  auto out = backend_->render(*rit->second->source, req, block, s.mask_slots);
  // Updated whether or not the render succeeds, since the eviction order depends on when a source
  // was last asked for.
  rit->second->last_used = clock::now();
  if (!out) {
    const gpu::GpuProcessError& e = out.error();
    // Told apart from other failures so that the pool can be trimmed, giving the next frame more
    // memory to work with, and so that the page can recognise the case by its 507.
    if (e.kind == gpu::GpuErrorKind::OutOfMemory) {
      log::error(kTarget, "[Engine] OOM frame {}: {}", req.to_string(), e.message);
      backend_->trim_pool(0);
      return f.respond(FrameReply::text(507, "OOM GPU: " + e.message));
    }
    return f.respond(FrameReply::text(500, "rendu: " + e.to_string()));
  }
  // Recorded for rendered frames only, so a failed one does not make earlier numbers stale. A
  // render without a histogram leaves the previous one in place for histogram() to serve.
  s.last_seq[stream] = q.seq;
  if (out->histogram) s.histogram = *out->histogram;
  ++frames_;
  log::debug(kTarget, "[Engine] frame {} du panneau {} ({}, v{}) rendue avec les réglages v{}, {} zone(s) sur {}", q.seq,
             q.pane, stream_name(q.stream), q.settings, s.version,
             std::min<std::size_t>(block.mask_count, s.mask_slots.size()), s.masks.size());
  FrameReply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", kFrameContentType);
  r.headers.emplace_back("X-Frame-Seq", std::to_string(q.seq));
  r.headers.emplace_back("X-Src-Rect", fmt::format("{},{},{},{}", f32_plain_text(q.sx), f32_plain_text(q.sy),
                                                   f32_plain_text(q.sw), f32_plain_text(q.sh)));
  r.headers.emplace_back("X-Out", fmt::format("{},{}", out->width, out->height));
  r.headers.emplace_back("X-Source-Kind", std::string(kind_name(kind)));
  // Dividing by source_scale brings the render's scale back to proxy pixels, so the page reads the
  // same unit whichever source was used: a scale of 2 on an original 4 times as wide becomes
  // 0.50000.
  r.headers.emplace_back("X-Source-Scale", fmt::format("{:.5f}", out->scale / source_scale));
  r.headers.emplace_back("X-Proxy-Dims", fmt::format("{},{}", s.proxy_width, s.proxy_height));
  r.headers.emplace_back("X-Upgrade-Pending", upgrade_pending ? "1" : "0");
  r.headers.emplace_back("X-Version", std::to_string(s.version));
  r.headers.emplace_back("X-Render-Ms", std::to_string(ms_since(t0)));
  r.headers.emplace_back("X-Mip", std::to_string(out->mip_level));
  r.headers.emplace_back("X-Apron", std::to_string(out->apron));
  // The pixels travel in one place: the file if the read-back wrote into it, otherwise the body. A
  // file that was created but not filled is released when this function returns.
  if (out->pixels_in_destination) r.page_body = std::move(file);
  else r.body = std::move(out->pixels);
  f.respond(std::move(r));
}

void Engine::histogram(msg::Histogram& m) {
  auto it = panes_.find(m.pane);
  if (it == panes_.end() || !it->second->histogram) return m.respond(FrameReply::text(404, "pas d'histogramme"));
  const gpu::HistogramReadback& h = *it->second->histogram;
  std::string body = "{";
  auto bins = [&](const char* name, const std::array<std::uint32_t, 256>& v) {
    // Each list ends with a comma, which is valid JSON only because totalPixels is written last.
    body += fmt::format("\"{}\":[{}],", name, fmt::join(v, ","));
  };
  bins("blue", h.blue);
  bins("green", h.green);
  bins("luma", h.luma);
  bins("red", h.red);
  body += fmt::format("\"totalPixels\":{}}}", h.total);
  FrameReply r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body.assign(body.begin(), body.end());
  m.respond(std::move(r));
}

// ---- sessions ---------------------------------------------------------------------------

bool Engine::key_in_use(const std::string& key) const {
  // Looks at the keys the sessions hold now, so a caller that changes a pane's key must store the
  // new one before asking about the old. An original's key counts as soon as the pane names it,
  // even if it was never loaded.
  for (const auto& [pane, s] : panes_) {
    if (s->proxy_key == key) return true;
    if (s->original && s->original->key == key) return true;
  }
  return false;
}

void Engine::release_if_unused(const std::string& key, bool log_release) {
  if (key_in_use(key)) return;
  auto it = resident_.find(key);
  if (it == resident_.end()) return;
  if (log_release) log::info(kTarget, "[Engine] source libérée {} ({} Mo)", key, it->second->size >> 20);
  resident_.erase(it);  // the texture goes with it
}

void Engine::set_source(msg::SetSource& m) {
  // Read before anything is changed: if the header cannot be read, the pane keeps its previous
  // source and the caller gets the error.
  auto dims = image_dimensions(m.proxy_path);
  if (!dims) {
    m.reply->set_value(fail(fmt::format("dimensions du proxy {}: {}", m.proxy_path, dims.error())));
    return;
  }
  auto session = std::make_unique<PaneSession>();
  PaneSession& s = *session;
  s.photo_id = m.photo_id;
  s.proxy_path = m.proxy_path;
  s.proxy_base_key = proxy_key_for(m.proxy_path);
  s.proxy_key = s.proxy_base_key;
  s.proxy_width = dims->first;
  s.proxy_height = dims->second;
  if (m.original_path && !m.original_path->empty()) {
    OriginalRef o;
    o.path = *m.original_path;
    o.orientation = m.orientation;
    if (auto od = original_dimensions(o.path)) {
      o.dims_known = true;
      o.width = od->first;
      o.height = od->second;
      // Orientations 5 to 8 turn the picture by a quarter, so a stored 6000x4000 is shown as
      // 4000x6000, the way the decoder delivers it.
      if (m.orientation >= 5 && m.orientation <= 8) std::swap(o.width, o.height);
      double mp = double(o.width) * double(o.height) / 1e6;
      double f = 1.0;
      if (auto cap = original_mp_cap(); cap && *cap < mp) {
        f = std::sqrt(*cap / mp);
        if (std::isnan(f)) f = 1.0;
      }
      double longest = double(std::max(o.width, o.height)) * f;
      // The original's longest side after the cap has to exceed the proxy's by more than 5 %: for
      // a 2048 proxy, 2150 is not enough and 2151 is. The factor f is the root of the megapixel
      // ratio, so 48 MP under a cap of 12 counts with half its side.
      o.useful = longest > 1.05 * double(std::max(s.proxy_width, s.proxy_height)) && longest <= double(kMaxDecodeSide);
    }
    o.colour = jpeg_has_icc(m.proxy_path);
    // Orientation and colour conversion are part of the key because both change the decoded
    // pixels.
    o.base_key = fmt::format("orig:{}:{}:{}", o.path, m.orientation, o.colour ? "srgb" : "brut");
    o.key = o.base_key;
    s.original = std::move(o);
  }
  SourceInfo info{s.proxy_width, s.proxy_height, std::nullopt, std::nullopt, false};
  if (s.original && s.original->dims_known) {
    info.original_width = s.original->width;
    info.original_height = s.original->height;
  }
  info.original_useful = s.original && s.original->useful;

  std::unique_ptr<PaneSession> previous;
  // Leaves a null pointer in the map until the new session is stored below; nothing in between may
  // walk over panes_.
  if (auto it = panes_.find(m.pane); it != panes_.end()) previous = std::move(it->second);
  bool spots_taken = false;
  if (previous && previous->photo_id == s.photo_id) {
    s.block = std::move(previous->block);
    s.version = previous->version;
    s.spots = previous->spots;
    s.masks = previous->masks;
    s.waiting_masks = previous->waiting_masks;
    spots_taken = !s.spots.empty();
    // Rasters are taken over only if the previous session showed this very proxy without healing.
    // In other cases they are made again at the next frame, from the masks copied above.
    if (previous->proxy_key == s.proxy_base_key) {
      s.mask_rasters = std::move(previous->mask_rasters);
      s.mask_photo = std::move(previous->mask_photo);
    }
  }
  // A frame waiting for settings still waits for them on the same photo; another photo's is stale.
  if (previous) {
    if (previous->photo_id == s.photo_id) s.waiting = std::exchange(previous->waiting, {});
    else answer_waiting_stale(*previous);
  }
  // Moves the pointer, not the session, so the reference s stays valid below.
  panes_[m.pane] = std::move(session);
  if (previous) {
    // After the new session is in the map, so that key_in_use sees it: an original both sessions
    // share is kept rather than freed and decoded again.
    if (previous->proxy_key != s.proxy_base_key) release_if_unused(previous->proxy_key, true);
    if (previous->original) release_if_unused(previous->original->key, true);
  }
  // With spots carried over, refresh_heal works out the healed key and starts that decode. Without
  // them a decode is needed only if the proxy is neither resident nor on its way, as it may be
  // after a prefetch.
  if (spots_taken) {
    refresh_heal(m.pane);
  } else if (!resident_.contains(s.proxy_key) && !pending_.contains(s.proxy_key)) {
    spawn_decode(s.proxy_key, SourceKind::Proxy, s.proxy_path, 0, true, {});
  }
  evict_to_budget();
  m.reply->set_value(info);
}

void Engine::set_adjustments(msg::SetAdjustments& m) {
  auto it = panes_.find(m.pane);
  // An equal version is accepted and applied again; a lower one arrived late and would undo newer
  // settings. The sender gets no answer in either case, so this is silent.
  if (it == panes_.end() || !m.params || m.version < it->second->version) return;
  PaneSession& s = *it->second;
  const LegacyPreviewParams& p = *m.params;
  // Global settings, tone and tone curves, and the slots of the first 11
  // active masks.
  auto block = std::make_unique<AllAdjustments>(build_all_adjustments(p));
  block->tile_offset_x = 0;
  block->tile_offset_y = 0;
  block->mask_atlas_cols = 1;
  auto active = local_masks::active_masks(p.masks);
  // Overwritten with the size of the list copied into s.masks below, so that the count matches the
  // slots prepare_masks fills.
  block->mask_count = std::uint32_t(active.size());
  s.block = std::move(block);
  s.masks.clear();
  // Copied by value: the list holds pointers into the message's parameters, which do not outlive
  // the message.
  for (const LocalMask* mask : active) s.masks.push_back(*mask);
  s.waiting_masks.clear();
  for (const LocalMask& mask : p.masks)
    if (s.waiting_masks.size() < kMaxMaskSlots && mask.draws_zone() && !mask.is_active()) s.waiting_masks.push_back(mask);
  s.version = m.version;
  // A change of spots means decoding the proxy again, so it is done only when they differ; other
  // settings reuse the uploaded source.
  if (!same_spots(p.healing, s.spots)) {
    s.spots = p.healing;
    refresh_heal(m.pane);
  }
}

void Engine::close_pane(const std::string& pane) {
  // Before the erase, which would destroy the waiting frames without a reply. The pane's sources
  // are not freed outright: no longer in use, they become candidates for the eviction below and
  // may serve again if the photo is reopened.
  if (auto it = panes_.find(pane); it != panes_.end()) answer_waiting_stale(*it->second);
  panes_.erase(pane);
  if (active_pane_ == pane) active_pane_.reset();
  evict_to_budget();
}

// ---- decoding ---------------------------------------------------------------------------

void Engine::spawn_decode(const std::string& key, SourceKind kind, const std::string& path, std::int32_t orientation,
                          bool colour, std::vector<HealSpot> spots) {
  // Marks the key as on its way, which keeps others from starting the same decode. The mark is
  // lifted only by the Decoded message, so failures have to send one as well.
  pending_[key] = kind;
  join_decoders(false);
  auto channel = channel_;
  std::uint64_t budget = budget_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Holds copies and the shared channel but not the engine, because the body may run on another
  // thread while the engine's state changes. Its result reaches the engine solely as a message.
  auto body = [channel, key, kind, path, orientation, colour, budget, done, spots = std::move(spots)]() mutable {
    auto t0 = clock::now();
    Result<DecodedImage> result = kind == SourceKind::Original
                                      ? decode_original_capped(path, orientation, budget, colour)
                                      : decode_proxy_rgba8(path);
    // Healing is done here, on the CPU before the upload, so rendering needs no knowledge of the
    // spots; they are already part of the source, which is why its key contains them.
    if (result) {
      healing::apply_spots(result->pixels, result->width, result->height, spots);
      log::info(kTarget, "[Pipeline] kind=decode source={} dims={}x{} t_ms={} path={}", kind_label(kind),
                result->width, result->height, ms_since(t0), path);
    } else {
      log::warn(kTarget, "[Engine] décodage {} échoué ({}): {}", kind_label(kind), path, result.error());
    }
    (void)channel->send(msg::Decoded{key, std::move(result), kind});
    *done = true;
  };
  try {
    if (hooks_.run_decode) {
      hooks_.run_decode(std::move(body));
    } else {
      decoders_.push_back({std::thread([body = std::move(body)]() mutable {
                             pthread_setname_np(pthread_self(), kDecodeThreadName);
                             body();
                           }),
                           done});
    }
  } catch (const std::system_error& e) {
    // No thread: the key will not arrive; say so as a failed decode.
    (void)channel_->send(msg::Decoded{key, fail(fmt::format("thread de décodage: {}", e.what())), kind});
  }
}

// Brings a pane's keys in line with its spots and starts the decode of the healed proxy. The
// original is not decoded here: its cleared flags let the next zoomed frame ask for it.
void Engine::refresh_heal(const std::string& pane) {
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  PaneSession& s = *it->second;
  std::vector<std::string> old;
  std::string proxy = heal_key(s.proxy_base_key, s.spots);
  if (proxy != s.proxy_key) {
    old.push_back(s.proxy_key);
    s.proxy_key = proxy;
  }
  if (s.original) {
    std::string orig = heal_key(s.original->base_key, s.spots);
    if (orig != s.original->key) {
      old.push_back(s.original->key);
      s.original->key = orig;
      // The flags described the old key. Left set, requested would block the decode of the new one
      // and failed would rule the original out.
      s.original->requested = false;
      s.original->failed = false;
    }
  }
  // Done once the pane holds its new keys, since a key still named by the pane would count as in
  // use and be kept.
  for (const auto& key : old) release_if_unused(key, false);
  if (resident_.contains(s.proxy_key) || pending_.contains(s.proxy_key)) return;
  spawn_decode(s.proxy_key, SourceKind::Proxy, s.proxy_path, 0, true, s.spots);
}

// Uploads the pixels of a finished decode and tells the panes that show this key. A result nobody
// wants any more, say after the spots changed again, is still stored and left to eviction.
void Engine::decoded(msg::Decoded& m) {
  pending_.erase(m.key);
  bool ok = false;
  if (m.result) {
    if (!ensure_backend()) return;  // pixels discarded, nothing announced
    auto up = backend_->upload_source(m.result->pixels, m.result->width, m.result->height);
    if (up) {
      backend_->poll();
      auto cached = std::make_unique<Cached>();
      // Counted from the size of the uploaded source, mip chain included, so that the totals
      // compared with the budget follow what is on the GPU.
      cached->size = source_bytes((*up)->width, (*up)->height);
      cached->source = std::move(*up);
      cached->last_used = clock::now();
      resident_[m.key] = std::move(cached);
      ok = true;
    } else {
      log::error(kTarget, "[Engine] upload {} échoué: {}", m.key, up.error().to_string());
    }
  }
  if (m.kind == SourceKind::Original)
    for (auto& [pane, s] : panes_)
      if (s->original && s->original->key == m.key) {
        // Several panes may show the same original, so the outcome is written to all of them, not
        // just the one that asked.
        s->original->requested = false;
        if (!ok) s->original->failed = true;
      }
  // Before the announcement, so that memory is settled when the page asks for new frames. A source
  // shown by a pane is in use and is not evicted here.
  evict_to_budget();
  if (!hooks_.emit) return;
  // Sent for failures too, with ok false, so the page does not wait for a source that will not
  // come. Panes are matched by their current key, so a result for outdated spots is not announced.
  for (auto& [pane, s] : panes_)
    if (s->proxy_key == m.key || (s->original && s->original->key == m.key))
      hooks_.emit("preview-source-ready",
                  OrderedJson{{"pane", pane}, {"kind", std::string(kind_name(m.kind))}, {"ok", ok}});
}

void Engine::prefetch(const std::string& path) {
  // The same key set_source builds for an unhealed proxy, so opening the photo later finds it
  // resident or pending and starts no second decode.
  std::string key = proxy_key_for(path);
  if (resident_.contains(key) || pending_.contains(key)) return;
  // The count includes proxies decoding for panes. With two under way the guess gives way, so it
  // does not slow down the picture the user is waiting for.
  auto proxies = std::count_if(pending_.begin(), pending_.end(), [](const auto& p) { return p.second == SourceKind::Proxy; });
  if (proxies >= 2) return;
  // Reading ahead stops at three quarters of the budget, 768 MiB of 1024, so that it does not push
  // out sources in use for something nobody has opened yet.
  if (resident_total() >= budget_ * 3 / 4) return;
  spawn_decode(key, SourceKind::Proxy, path, 0, true, {});
}

// ---- memory -------------------------------------------------------------------------------

std::uint64_t Engine::resident_total() const {
  std::uint64_t total = 0;
  for (const auto& [k, c] : resident_) total += c->size;
  return total;
}

void Engine::evict_to_budget() {
  std::vector<ResidentEntry> entries;
  // A snapshot: plan_eviction decides on copies and the erasing happens afterwards, so resident_
  // is not changed while it is being read.
  for (const auto& [k, c] : resident_) entries.push_back({k, c->size, c->last_used, key_in_use(k)});
  auto plan = plan_eviction(std::move(entries), budget_);
  for (const auto& e : plan.evicted) {
    if (e.soft)
      log::info(kTarget, "[Engine] source évincée (plafond souple) {} ({} Mo)", e.key, e.size >> 20);
    else
      log::info(kTarget, "[Engine] source évincée {} ({} Mo)", e.key, e.size >> 20);
    // Erasing the entry destroys its source. The shown panes' sources never appear in the plan,
    // which is why they can exceed the budget on their own; that is only logged.
    resident_.erase(e.key);
  }
  if (plan.pinned_over_budget)
    log::warn(kTarget, "[Engine] sources épinglées {} Mo > budget {} Mo (rien d'évincable)",
              *plan.pinned_over_budget >> 20, budget_ >> 20);
}

EngineStats Engine::stats() {
  EngineStats st;
  st.panes = panes_.size();
  st.sources = resident_.size();
  // Whole MiB, rounded down: a total of 1.9 MiB reads as 1.
  st.resident_mb = resident_total() >> 20;
  st.budget_mb = budget_ >> 20;
  st.pool_mb = backend_ ? backend_->pool_bytes() >> 20 : 0;
  st.frames = frames_;
  st.stale = stale_;
  return st;
}

// ---- the handle ---------------------------------------------------------------------------

namespace {

// Engines still running when the process ends are stopped before anything
// they use is torn down (the application their hooks reach, the log, the GPU
// context and library): their channel is closed and their thread joined.
// No time limit: a thread left running would go on using the GPU library
// and the log while the process's static objects are destroyed under it.
struct RunningEngine {
  std::shared_ptr<Channel> channel;
  std::thread thread;
};
std::mutex g_running_mutex;
std::vector<RunningEngine>* g_running = new std::vector<RunningEngine>();  // never freed: read at exit

// Takes the whole list under the lock and joins without it, so a second call, or the exit handler
// after an explicit stop, finds an empty list and returns. The channels are all closed before the
// first join, so several engines wind down at the same time.
void stop_engines_at_exit() {
  std::vector<RunningEngine> running;
  {
    std::lock_guard lk(g_running_mutex);
    running.swap(*g_running);
  }
  for (auto& e : running) e.channel->close();
  for (auto& e : running) {
    // A thread cannot join itself, so this case is told apart by its id.
    if (e.thread.get_id() == std::this_thread::get_id())
      e.thread.detach();  // the program ends from the engine's own thread
    else if (e.thread.joinable())
      e.thread.join();
  }
}

}  // namespace

// Returns as soon as the thread exists, without waiting for the GPU; messages sent meanwhile queue
// up. A thread that cannot be created is the error reported here, while a missing GPU shows later
// in the frames' answers.
Result<std::shared_ptr<PreviewEngine>> PreviewEngine::start(EngineHooks hooks) {
  auto channel = std::make_shared<Channel>();
  auto handle = std::make_shared<PreviewEngine>(channel);
  // The exit handler is registered once the renderer (and with it the GPU
  // context) exists, so that it runs before the context's own clean-up;
  // the engine is known from the start, so that an exit during start-up
  // still waits for it.
  auto user_ready = std::move(hooks.on_ready);
  hooks.on_ready = [user_ready] {
    // The flag is shared by all engines of the process, so the exit handler is registered once
    // however many are started.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(stop_engines_at_exit); });
    if (user_ready) user_ready();
  };
  try {
    // Held while the thread is created and listed, so stop_all cannot run in between and miss an
    // engine that is already going.
    std::lock_guard lk(g_running_mutex);
    g_running->reserve(g_running->size() + 1);  // the push below cannot fail once the thread runs
    g_running->push_back({channel, std::thread([channel, hooks = std::move(hooks)]() mutable {
                            pthread_setname_np(pthread_self(), kEngineThreadName);
                            try {
                              // Built on the new thread, so that construction, use and destruction
                              // of the engine and its backend all happen there.
                              Engine engine(std::move(hooks), channel, budget_from_environment());
                              engine.run();
                            } catch (const std::exception& e) {
                              log::error(kTarget, "[Engine] moteur d'aperçu arrêté sur une erreur: {}", e.what());
                            }
                            // Reached after the engine is destroyed and its decoders joined, also
                            // when it ended on an error. From here on send() fails, and the
                            // messages left behind are dropped, which frees callers still waiting
                            // for an answer.
                            channel->close();
                          })});
  } catch (const std::system_error& e) {
    return fail(fmt::format("thread du moteur d'aperçu: {}", e.what()));
  }
  return handle;
}

void PreviewEngine::stop_all() { stop_engines_at_exit(); }

Status PreviewEngine::send(Msg m) { return channel_->send(std::move(m)); }

Result<SourceInfo> PreviewEngine::set_source(std::string pane, std::string photo_id, std::string proxy_path,
                                             std::optional<std::string> original_path, std::int32_t orientation) {
  auto promise = std::make_shared<std::promise<Result<SourceInfo>>>();
  auto answer = promise->get_future();
  // The message takes the only reference to the promise. If it is dropped unanswered, the promise
  // goes with it and the wait below ends instead of lasting forever.
  OSTREL_CHECK(send(msg::SetSource{std::move(promise), std::move(pane), std::move(photo_id), std::move(proxy_path),
                                   std::move(original_path), orientation}));
  try {
    // Waits for the engine's thread, so this must not be called from that thread: the message
    // would never be handled. A future_error here means the engine stopped before answering.
    return answer.get();
  } catch (const std::future_error&) {
    return fail(std::string("moteur d'aperçu sans réponse"));
  }
}

Status PreviewEngine::set_adjustments(std::string pane, LegacyPreviewParams params, std::uint64_t version) {
  // The parameters go to the heap, so the queue moves a pointer around rather than the whole
  // settings record.
  return send(msg::SetAdjustments{std::move(pane), std::make_unique<LegacyPreviewParams>(std::move(params)), version});
}

Result<EngineStats> PreviewEngine::stats() {
  auto promise = std::make_shared<std::promise<EngineStats>>();
  auto answer = promise->get_future();
  // Passes through the queue like any message, which lets the engine read its counters on its own
  // thread without a lock.
  OSTREL_CHECK(send(msg::Stats{std::move(promise)}));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(std::string("moteur d'aperçu sans réponse"));
  }
}

}  // namespace ostrel::preview
