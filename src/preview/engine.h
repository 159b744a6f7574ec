#pragma once
// The preview engine: one thread that owns every pane session, the sources
// kept on the GPU and the renderer, and answers region frames and histograms
// for the "preview" scheme. Everything reaches it as a message on its queue;
// answers leave through reply channels or one-shot callbacks carried inside
// the messages.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "develop/adjustments.h"
#include "develop/params.h"
#include "gpu/processor.h"
#include "preview/decode.h"

namespace ostrel::shell {
class BodyFile;
}

namespace ostrel::preview {

enum class Tier { Auto, Proxy };
enum class SourceKind { Proxy, Original };

// The page asks a pane's frames in two streams side by side, each one frame
// at a time: the base frame of the whole photo and the detail of the visible
// region ("kind=detail" in the frame URL). A frame supersedes the older
// frames of its own stream only: a detail asked after a base frame leaves
// that base frame to be drawn.
enum class FrameStream { Base, Detail };
inline constexpr std::size_t kFrameStreams = 2;

std::string_view kind_name(SourceKind kind);   // "proxy", "original"
std::string_view kind_label(SourceKind kind);  // "Proxy", "Original" (log lines)

struct FrameQuery {
  std::string pane;
  std::uint64_t seq = 0;
  float sx = 0, sy = 0, sw = 0, sh = 0;  // proxy pixels
  std::uint32_t ow = 0, oh = 0;          // output size
  bool hist = false;
  Tier tier = Tier::Auto;
  // The settings version the frame is for (0: whatever the pane has). The
  // page sends its settings and asks the frame at once, by two ways that
  // may arrive in either order: a frame ahead of its settings waits for them.
  std::uint64_t settings = 0;
  // The page takes the body through its own channel (body=page): the pixels
  // are rendered straight into the memory file it is sent.
  bool page_body = false;
  FrameStream stream = FrameStream::Base;
};

struct FrameReply {
  std::vector<std::pair<const char*, std::string>> headers;
  std::vector<std::uint8_t> body;
  // The body already in the memory file sent to the page (a frame asked with page_body).
  std::shared_ptr<shell::BodyFile> page_body;
  std::uint16_t status = 200;

  // "Content-Type: text/plain; charset=utf-8" and the message.
  static FrameReply text(std::uint16_t status, std::string_view message);
  // The value of a header, or nullptr.
  const std::string* header(std::string_view name) const;
};

using ReplyCallback = std::move_only_function<void(FrameReply)>;

struct SourceInfo {
  std::uint32_t proxy_width = 0;
  std::uint32_t proxy_height = 0;
  std::optional<std::uint32_t> original_width;
  std::optional<std::uint32_t> original_height;
  bool original_useful = false;
};

struct EngineStats {
  std::uint64_t panes = 0, sources = 0, resident_mb = 0, budget_mb = 0, pool_mb = 0, frames = 0, stale = 0;
};

// ---- messages ---------------------------------------------------------------

namespace msg {
struct SetSource {
  std::shared_ptr<std::promise<Result<SourceInfo>>> reply;
  std::string pane, photo_id, proxy_path;
  std::optional<std::string> original_path;
  std::int32_t orientation = 1;
};
struct SetAdjustments {
  std::string pane;
  std::unique_ptr<LegacyPreviewParams> params;
  std::uint64_t version = 0;
};
struct SetActive {
  std::string pane;
};
struct ClosePane {
  std::string pane;
};
struct Frame {
  FrameQuery query;
  ReplyCallback respond;
};
struct Histogram {
  std::string pane;
  ReplyCallback respond;
};
struct Decoded {
  std::string key;
  Result<DecodedImage> result;
  SourceKind kind = SourceKind::Proxy;
};
struct Prefetch {
  std::string proxy_path;
};
struct Stats {
  std::shared_ptr<std::promise<EngineStats>> reply;
};
}  // namespace msg

using Msg = std::variant<msg::SetSource, msg::SetAdjustments, msg::SetActive, msg::ClosePane, msg::Frame,
                         msg::Histogram, msg::Decoded, msg::Prefetch, msg::Stats>;

// The engine's unbounded queue. Closed when the engine thread ends.
class Channel {
 public:
  Status send(Msg m);  // "moteur d'aperçu arrêté" once closed
  // Waits up to `timeout` for a first message (forever when none), then takes
  // every message already queued.
  std::vector<Msg> receive_batch(std::optional<std::chrono::milliseconds> timeout);
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  bool closed_ = false;
};

// ---- the renderer the engine drives ------------------------------------------

// A decoded image kept by the renderer, and a mask plane uploaded to it.
struct BackendSource {
  virtual ~BackendSource() = default;
  std::uint32_t width = 0, height = 0;
};
struct BackendMask {
  virtual ~BackendMask() = default;
};

class PreviewBackend {
 public:
  virtual ~PreviewBackend() = default;
  virtual gpu::GpuResult<std::unique_ptr<BackendSource>> upload_source(std::span<const std::uint8_t> rgba,
                                                                       std::uint32_t width, std::uint32_t height) = 0;
  virtual gpu::GpuResult<std::unique_ptr<BackendMask>> upload_mask(std::span<const std::uint8_t> plane,
                                                                   std::uint32_t width, std::uint32_t height) = 0;
  virtual gpu::GpuResult<gpu::RegionOutput> render(const BackendSource& source, const gpu::RegionRequest& request,
                                                   const AllAdjustments& block,
                                                   std::span<const BackendMask* const> masks) = 0;
  // Empties the region texture pool down to `limit` bytes.
  virtual void trim_pool(std::uint64_t limit) = 0;
  // Bytes of the free textures of the pool.
  virtual std::uint64_t pool_bytes() = 0;
  // Lets the device make progress after an upload.
  virtual void poll() {}
};

// The renderer on this machine's GPU; none when there is no GPU.
std::unique_ptr<PreviewBackend> make_gpu_backend();

// Runs a decode job on a detached thread of its own ("preview-decode").
// Throws std::system_error when no thread can start.
struct EngineHooks {
  std::function<std::unique_ptr<PreviewBackend>()> make_backend = make_gpu_backend;
  // Starts a decode away from the engine thread; the job posts its
  // msg::Decoded on the engine's channel when done. May throw
  // std::system_error, which the engine answers as a failed decode. Empty
  // (the program): a thread of the engine's own, joined before it goes.
  std::function<void(std::move_only_function<void()> job)> run_decode;
  // Events to the front end ("preview-source-ready").
  std::function<void(std::string_view event, const OrderedJson& payload)> emit;
  // Called on the engine thread once the renderer has been made (or found
  // missing), before the first message; not when the engine was closed
  // before its start.
  std::function<void()> on_ready;
  // How long a frame waits for the settings it names (FrameQuery::settings).
  // They are sent just before it and normally arrive within a millisecond;
  // past this, the call that carried them failed, and the frame is refused
  // rather than drawn with other settings.
  std::chrono::milliseconds settings_wait{5000};
};

// ---- cache keys -----------------------------------------------------------------

// "proxy:{path}:{modification time in ms}" (0 when unreadable).
std::string proxy_key_for(const std::string& path);
// The key itself without spots, else key + "#heal:" + 16 hex digits of the
// SipHash-1-3 of the spots.
std::string heal_key(const std::string& base, std::span<const HealSpot> spots);

// ---- the engine -------------------------------------------------------------------

struct PaneSession;
struct Cached;

class Engine {
 public:
  Engine(EngineHooks hooks, std::shared_ptr<Channel> channel, std::uint64_t budget);
  // Waits for the decodes still in flight.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The thread body: batches until the channel closes.
  void run();
  // One batch: waits up to `timeout` for a message; false when none came.
  bool step(std::optional<std::chrono::milliseconds> timeout);
  // Applies one batch in order.
  void handle_batch(std::vector<Msg> batch);

  std::uint64_t budget() const { return budget_; }
  // Keys of the resident sources (tests and statistics).
  std::vector<std::string> resident_keys() const;
  std::size_t pending_decodes() const { return pending_.size(); }

 private:
  // The newest frame of each pane's stream in a batch.
  using NewestFrames = std::map<std::pair<std::string, FrameStream>, std::uint64_t>;
  // One message of a batch.
  void handle(Msg& m, const NewestFrames& newest);
  void frame(msg::Frame& f, const NewestFrames& newest);
  // Renders a pane's waiting frames once their settings are there.
  void release_waiting(const std::string& pane, const NewestFrames& newest);
  // Answers the frames whose settings never came; the time left until the next such answer.
  void expire_waiting();
  std::optional<std::chrono::milliseconds> next_expiry() const;
  void set_source(msg::SetSource& m);
  void set_adjustments(msg::SetAdjustments& m);
  void close_pane(const std::string& pane);
  void decoded(msg::Decoded& m);
  void prefetch(const std::string& path);
  EngineStats stats();
  void histogram(msg::Histogram& m);

  bool ensure_backend();
  void prepare_masks(PaneSession& s);
  void spawn_decode(const std::string& key, SourceKind kind, const std::string& path, std::int32_t orientation,
                    bool colour, std::vector<HealSpot> spots);
  void refresh_heal(const std::string& pane);
  void release_if_unused(const std::string& key, bool log_release);
  bool key_in_use(const std::string& key) const;
  void evict_to_budget();
  std::uint64_t resident_total() const;
  // Joins the decode threads that have finished (all of them with `all`).
  void join_decoders(bool all);

  // A decode thread and whether its work is over.
  struct Decoder {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  EngineHooks hooks_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<PreviewBackend> backend_;
  bool gpu_unavailable_ = false;
  std::optional<std::string> active_pane_;
  std::map<std::string, std::unique_ptr<Cached>> resident_;
  std::map<std::string, SourceKind> pending_;
  std::map<std::string, std::unique_ptr<PaneSession>> panes_;
  std::uint64_t budget_;
  std::uint64_t frames_ = 0;
  std::uint64_t stale_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::vector<Decoder> decoders_;
};

// ---- the handle -----------------------------------------------------------------

// What every command and scheme request reaches the engine through.
class PreviewEngine {
 public:
  // Starts the engine thread ("ostrel-preview-engine"). Fails with
  // "thread du moteur d'aperçu: {}" when the thread cannot start.
  static Result<std::shared_ptr<PreviewEngine>> start(EngineHooks hooks);
  // Closes every running engine and joins its thread, however long its GPU
  // set-up or its decodes still take: called when the program ends, before
  // anything the engines use (the application, the log, the GPU library) is
  // torn down. An engine closed before its GPU set-up skips it.
  static void stop_all();

  Status send(Msg m);
  Result<SourceInfo> set_source(std::string pane, std::string photo_id, std::string proxy_path,
                                std::optional<std::string> original_path, std::int32_t orientation);
  Status set_adjustments(std::string pane, LegacyPreviewParams params, std::uint64_t version);
  Result<EngineStats> stats();
  // The "preview" scheme: parses the URI and posts a frame or histogram
  // request, or answers a malformed one at once.
  void handle_uri(std::string_view uri, ReplyCallback reply);

  explicit PreviewEngine(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

 private:
  std::shared_ptr<Channel> channel_;
};

// ---- the scheme's request texts ------------------------------------------------------

std::map<std::string, std::string> parse_query(std::string_view query);
// The frame request of a query, or none when a required parameter is
// missing or does not parse.
std::optional<FrameQuery> parse_frame_query(const std::map<std::string, std::string>& params);

}  // namespace ostrel::preview
