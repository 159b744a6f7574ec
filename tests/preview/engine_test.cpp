// The engine's messages driven batch by batch, with a renderer that records
// what it is asked (and can fail on demand), on real proxy files.
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "preview/budget.h"
#include "preview/engine.h"
#include "shell/schemes.h"
#include "preview_test_support.h"

namespace ostrel::preview {
namespace {

using testing::TempDir;

struct FakeLog {
  int uploads = 0;
  int mask_uploads = 0;
  std::optional<std::uint64_t> trimmed_to;
  std::uint64_t pool_bytes = 0;
  std::optional<gpu::GpuProcessError> fail_next_render;
  std::optional<gpu::GpuProcessError> fail_mask_uploads;
  std::uint32_t last_mask_count = 0;
  std::size_t last_mask_views = 0;
  gpu::RegionRequest last_request;
};

class FakeBackend final : public PreviewBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  gpu::GpuResult<std::unique_ptr<BackendSource>> upload_source(std::span<const std::uint8_t>, std::uint32_t w,
                                                               std::uint32_t h) override {
    ++log_->uploads;
    auto s = std::make_unique<BackendSource>();
    s->width = w;
    s->height = h;
    return s;
  }
  gpu::GpuResult<std::unique_ptr<BackendMask>> upload_mask(std::span<const std::uint8_t>, std::uint32_t,
                                                           std::uint32_t) override {
    if (log_->fail_mask_uploads) return std::unexpected(*log_->fail_mask_uploads);
    ++log_->mask_uploads;
    return std::make_unique<BackendMask>();
  }
  gpu::GpuResult<gpu::RegionOutput> render(const BackendSource&, const gpu::RegionRequest& req,
                                           const AllAdjustments& block,
                                           std::span<const BackendMask* const> masks) override {
    log_->last_request = req;
    log_->last_mask_count = block.mask_count;
    log_->last_mask_views = masks.size();
    if (log_->fail_next_render) {
      auto e = *log_->fail_next_render;
      log_->fail_next_render.reset();
      return std::unexpected(e);
    }
    gpu::RegionOutput out;
    out.width = req.out_w;
    out.height = req.out_h;
    out.pixels.assign(std::size_t(req.out_w) * req.out_h * 4, 7);
    if (req.into.size() == out.pixels.size()) {
      std::copy(out.pixels.begin(), out.pixels.end(), req.into.begin());
      out.pixels.clear();
      out.pixels_in_destination = true;
    }
    out.scale = req.src_w / float(req.out_w);
    out.mip_level = 2;
    out.apron = 3;
    if (req.compute_histogram) {
      out.histogram.emplace();
      out.histogram->luma[7] = out.histogram->red[7] = out.histogram->green[7] = out.histogram->blue[7] = 12;
      out.histogram->total = 12;
    }
    return out;
  }
  void trim_pool(std::uint64_t limit) override { log_->trimmed_to = limit; }
  std::uint64_t pool_bytes() override { return log_->pool_bytes; }

 private:
  std::shared_ptr<FakeLog> log_;
};

struct Event {
  std::string pane, kind;
  bool ok;
};

class EngineHarness {
 public:
  // hold_decodes false: the engine runs its decodes on threads of its own.
  explicit EngineHarness(bool gpu = true, bool hold_decodes = true,
                         std::chrono::milliseconds settings_wait = std::chrono::milliseconds(5000)) {
    EngineHooks hooks;
    hooks.settings_wait = settings_wait;
    if (gpu)
      hooks.make_backend = [log = log]() { return std::make_unique<FakeBackend>(log); };
    else
      hooks.make_backend = [] { return std::unique_ptr<PreviewBackend>(); };
    if (hold_decodes)
      hooks.run_decode = [this](std::move_only_function<void()> job) {
        if (no_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        held_decodes.push_back(std::move(job));
        ++decodes_started;
      };
    hooks.emit = [this](std::string_view name, const OrderedJson& payload) {
      EXPECT_EQ(name, "preview-source-ready");
      std::lock_guard lk(events_mutex);
      events.push_back({payload["pane"], payload["kind"], payload["ok"]});
    };
    engine = std::make_unique<Engine>(std::move(hooks), channel, 1024ull << 20);
  }

  void post(Msg m) { ASSERT_TRUE(channel->send(std::move(m))); }
  void step() { engine->step(std::chrono::milliseconds(0)); }
  // Lets the held decodes run (each posts its result) and handles batches
  // until no decode is left.
  void settle() {
    step();
    while (!held_decodes.empty()) {
      auto jobs = std::move(held_decodes);
      held_decodes.clear();
      for (auto& job : jobs) job();
      step();
    }
    ASSERT_EQ(engine->pending_decodes(), 0u);
  }

  Result<SourceInfo> set_source(const std::string& pane, const std::string& photo, const std::filesystem::path& proxy,
                                std::optional<std::string> original = std::nullopt, int orientation = 1) {
    auto p = std::make_shared<std::promise<Result<SourceInfo>>>();
    auto f = p->get_future();
    post(msg::SetSource{p, pane, photo, proxy.string(), std::move(original), orientation});
    step();
    return f.get();
  }

  // Posts a frame; its reply lands in `replies` under `tag`.
  void frame(FrameQuery q, std::string tag = "") {
    if (tag.empty()) tag = std::to_string(q.seq);
    post(msg::Frame{std::move(q), [this, tag](FrameReply r) { replies[tag] = std::move(r); }});
  }

  EngineStats stats() {
    auto p = std::make_shared<std::promise<EngineStats>>();
    auto f = p->get_future();
    post(msg::Stats{p});
    step();
    return f.get();
  }

  void adjust(const std::string& pane, LegacyPreviewParams params, std::uint64_t version) {
    post(msg::SetAdjustments{pane, std::make_unique<LegacyPreviewParams>(std::move(params)), version});
  }

  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  // The decodes the engine started, held until settle() lets them run: what
  // a test sees between two steps never depends on how fast a decode is.
  std::vector<std::move_only_function<void()>> held_decodes;
  int decodes_started = 0;
  bool no_threads = false;  // starting a decode throws, as when no thread can start
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  std::unique_ptr<Engine> engine;
  std::map<std::string, FrameReply> replies;
  std::mutex events_mutex;
  std::vector<Event> events;
};

FrameQuery query(std::string pane, std::uint64_t seq, float sw = 40, std::uint32_t ow = 40, Tier tier = Tier::Auto) {
  FrameQuery q;
  q.pane = std::move(pane);
  q.seq = seq;
  q.sw = sw;
  q.sh = sw * 0.75f;
  q.ow = ow;
  q.oh = std::uint32_t(ow * 3 / 4);
  q.tier = tier;
  return q;
}

std::string body_text(const FrameReply& r) { return std::string(r.body.begin(), r.body.end()); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_rgba_image(dir / "proxy.png", testing::gradient(40, 30), 40, 30);
    testing::write_rgba_image(dir / "other.png", testing::gradient(40, 30), 40, 30);
    testing::write_rgba_image(dir / "original.png", testing::gradient(200, 150), 200, 150);
  }
  std::string proxy() const { return (dir / "proxy.png").string(); }
  TempDir dir;
};

TEST_F(EngineTest, SupersededFramesAndStatuses) {
  EngineHarness h;
  // ow = 0 is refused even for a pane that has no session; unknown panes 404.
  auto zero = query("p", 1);
  zero.ow = 0;
  h.frame(zero, "zero");
  h.frame(query("nobody", 1), "nobody");
  h.step();
  EXPECT_EQ(h.replies["zero"].status, 400);
  EXPECT_EQ(body_text(h.replies["zero"]), "région ou sortie vide");
  EXPECT_EQ(h.replies["nobody"].status, 404);
  EXPECT_EQ(body_text(h.replies["nobody"]), "panneau inconnu nobody");

  // The proxy is not resident yet when a frame of the same batch asks.
  auto p = std::make_shared<std::promise<Result<SourceInfo>>>();
  h.post(msg::SetSource{p, "p", "photo", proxy(), std::nullopt, 1});
  h.frame(query("p", 1), "early");
  h.settle();
  EXPECT_EQ(h.replies["early"].status, 202);
  EXPECT_EQ(*h.replies["early"].header("X-Upgrade-Pending"), "1");
  EXPECT_EQ(*h.replies["early"].header("X-Frame-Seq"), "1");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].kind, "proxy");
  EXPECT_TRUE(h.events[0].ok);

  // 5, 7, 6 in one batch: 7 is rendered, 5 and 6 are stale.
  for (std::uint64_t seq : {5, 7, 6}) h.frame(query("p", seq));
  h.step();
  EXPECT_EQ(h.replies["5"].status, 204);
  EXPECT_EQ(*h.replies["5"].header("X-Frame-Seq"), "5");
  EXPECT_EQ(h.replies["6"].status, 204);
  EXPECT_EQ(*h.replies["6"].header("X-Frame-Seq"), "6");
  EXPECT_TRUE(h.replies["6"].body.empty());
  EXPECT_EQ(h.replies["7"].status, 200);
  // After 7 was served: 3 is stale, 7 again is served.
  h.frame(query("p", 3));
  h.step();
  h.frame(query("p", 7), "7 again");
  h.step();
  EXPECT_EQ(h.replies["3"].status, 204);
  EXPECT_EQ(h.replies["7 again"].status, 200);
  // Equal sequence numbers in one batch are both served.
  h.frame(query("p", 8), "a");
  h.frame(query("p", 8), "b");
  h.step();
  EXPECT_EQ(h.replies["a"].status, 200);
  EXPECT_EQ(h.replies["b"].status, 200);
  auto st = h.stats();
  EXPECT_EQ(st.stale, 3u);
  EXPECT_EQ(st.frames, 4u);
  EXPECT_EQ(st.panes, 1u);
  EXPECT_EQ(st.sources, 1u);
}

TEST_F(EngineTest, FrameHeadersInOrder) {
  EngineHarness h;
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  LegacyPreviewParams params;
  h.adjust("p", params, 4);
  h.frame(FrameQuery{.pane = "p", .seq = 9, .sx = 12.5f, .sy = 3.25f, .sw = 640.75f, .sh = 480, .ow = 320, .oh = 240});
  h.step();
  const FrameReply& r = h.replies["9"];
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names, values;
  for (auto& [k, v] : r.headers) names.push_back(k), values.push_back(v);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Frame-Seq", "X-Src-Rect", "X-Out", "X-Source-Kind",
                                             "X-Source-Scale", "X-Proxy-Dims", "X-Upgrade-Pending", "X-Version",
                                             "X-Render-Ms", "X-Mip", "X-Apron"}));
  EXPECT_EQ(values[0], "application/octet-stream");
  EXPECT_EQ(values[1], "9");
  EXPECT_EQ(values[2], "12.5,3.25,640.75,480");
  EXPECT_EQ(values[3], "320,240");
  EXPECT_EQ(values[4], "proxy");
  EXPECT_EQ(values[5], "2.00234");
  EXPECT_EQ(values[6], "40,30");
  EXPECT_EQ(values[7], "0");
  EXPECT_EQ(values[8], "4");
  EXPECT_EQ(values[10], "2");
  EXPECT_EQ(values[11], "3");
  EXPECT_EQ(r.body.size(), 320u * 240 * 4);
}

// A frame the page takes through its own channel is rendered straight into
// the memory file it is sent; another keeps its pixels in the answer.
TEST_F(EngineTest, PageBodyFramesAreRenderedIntoTheirFile) {
  EngineHarness h;
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  FrameQuery q = query("p", 1);
  q.page_body = true;
  h.frame(q);
  h.frame(query("p", 1), "in the answer");
  h.step();
  const FrameReply& filed = h.replies["1"];
  ASSERT_EQ(filed.status, 200);
  EXPECT_TRUE(filed.body.empty());
  ASSERT_TRUE(filed.page_body);
  EXPECT_EQ(filed.page_body->read(), std::string(40 * 30 * 4, '\7'));
  const FrameReply& plain = h.replies["in the answer"];
  EXPECT_FALSE(plain.page_body);
  EXPECT_EQ(plain.body, std::vector<std::uint8_t>(40 * 30 * 4, 7));
}

TEST_F(EngineTest, UpgradeToTheOriginalOnZoom) {
  EngineHarness h;
  auto info = h.set_source("p", "photo", dir / "proxy.png", (dir / "original.png").string(), 6);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->original_width, 150u);  // turned a quarter
  EXPECT_EQ(info->original_height, 200u);
  EXPECT_TRUE(info->original_useful);
  h.settle();
  EXPECT_EQ(h.decodes_started, 1);  // the proxy
  // 0.95 proxy pixels per output pixel stays on the proxy and starts nothing.
  h.frame(query("p", 1, 95, 100));
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 0u);
  EXPECT_EQ(*h.replies["1"].header("X-Upgrade-Pending"), "0");
  // The proxy tier never upgrades.
  h.frame(query("p", 2, 20, 100, Tier::Proxy));
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 0u);
  EXPECT_EQ(*h.replies["2"].header("X-Source-Kind"), "proxy");
  EXPECT_EQ(h.decodes_started, 1);
  // 0.94: one decode of the original, the proxy answers meanwhile.
  h.frame(query("p", 3, 94, 100));
  h.frame(query("p", 4, 94, 100), "4");
  h.step();
  EXPECT_EQ(h.replies["4"].status, 200);
  EXPECT_EQ(*h.replies["4"].header("X-Upgrade-Pending"), "1");
  EXPECT_EQ(h.engine->pending_decodes(), 1u);
  EXPECT_EQ(h.decodes_started, 2);
  h.frame(query("p", 5, 94, 100));
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 1u);  // not a second decode
  EXPECT_EQ(h.decodes_started, 2);
  EXPECT_EQ(*h.replies["5"].header("X-Source-Kind"), "proxy");
  EXPECT_EQ(*h.replies["5"].header("X-Upgrade-Pending"), "1");
  h.settle();
  ASSERT_EQ(h.events.back().kind, "original");
  EXPECT_TRUE(h.events.back().ok);
  EXPECT_EQ(h.log->uploads, 2);  // the proxy and one original: not a second decode
  h.frame(query("p", 6, 20, 100));
  h.step();
  const FrameReply& r = h.replies["6"];
  EXPECT_EQ(*r.header("X-Source-Kind"), "original");
  EXPECT_EQ(*r.header("X-Upgrade-Pending"), "0");
  EXPECT_EQ(*r.header("X-Source-Scale"), "0.20000");
  // The render got the rectangle in the original's pixels (150 / 40 wider).
  EXPECT_FLOAT_EQ(h.log->last_request.src_w, 20 * 3.75f);
}

TEST_F(EngineTest, OnlyTheActivePaneUpgrades) {
  EngineHarness h;
  ASSERT_TRUE(h.set_source("a", "photo", dir / "proxy.png", (dir / "original.png").string()));
  ASSERT_TRUE(h.set_source("b", "photo", dir / "proxy.png", (dir / "original.png").string()));
  h.settle();
  EXPECT_EQ(h.decodes_started, 1);  // one proxy for both panes
  h.post(msg::SetActive{"b"});
  h.frame(query("a", 1, 20, 100));
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 0u);
  EXPECT_EQ(*h.replies["1"].header("X-Upgrade-Pending"), "0");
  h.frame(query("b", 1, 20, 100), "b");
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 1u);
  EXPECT_EQ(h.decodes_started, 2);
  h.settle();
  // Closing the active pane clears it and the statistics show one pane fewer.
  h.post(msg::ClosePane{"b"});
  EXPECT_EQ(h.stats().panes, 1u);
  h.frame(query("a", 2, 20, 100));
  h.step();
  // "a" alone now: it may upgrade, and its original (the same key) is resident.
  EXPECT_EQ(*h.replies["2"].header("X-Source-Kind"), "original");
}

TEST_F(EngineTest, RenderFailuresAndHistogram) {
  EngineHarness h;
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  h.post(msg::Histogram{"p", [&h](FrameReply r) { h.replies["hist before"] = std::move(r); }});
  h.log->fail_next_render = gpu::GpuProcessError::out_of_memory("texture trop grande");
  h.frame(query("p", 1));
  h.step();
  EXPECT_EQ(h.replies["hist before"].status, 404);
  EXPECT_EQ(body_text(h.replies["hist before"]), "pas d'histogramme");
  EXPECT_EQ(h.replies["1"].status, 507);
  EXPECT_EQ(body_text(h.replies["1"]), "OOM GPU: texture trop grande");
  EXPECT_EQ(h.log->trimmed_to, 0u);
  h.log->fail_next_render = gpu::GpuProcessError::validation("mauvais format");
  h.frame(query("p", 2));
  h.step();
  EXPECT_EQ(h.replies["2"].status, 500);
  EXPECT_EQ(body_text(h.replies["2"]), "rendu: Erreur de validation GPU: mauvais format");
  // A failed frame moved nothing: seq 1 is still served.
  auto q = query("p", 1);
  q.hist = true;
  h.frame(q, "hist frame");
  h.step();
  EXPECT_EQ(h.replies["hist frame"].status, 200);
  h.post(msg::Histogram{"p", [&h](FrameReply r) { h.replies["hist"] = std::move(r); }});
  h.step();
  ASSERT_EQ(h.replies["hist"].status, 200);
  auto json = nlohmann::ordered_json::parse(body_text(h.replies["hist"]));
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"blue", "green", "luma", "red", "totalPixels"}));
  EXPECT_EQ(json["luma"].size(), 256u);
  EXPECT_EQ(json["red"][7], 12);
  EXPECT_EQ(json["totalPixels"], 12);
  h.log->pool_bytes = 1048575;
  EXPECT_EQ(h.stats().pool_mb, 0u);
  h.log->pool_bytes = 1048576;
  EXPECT_EQ(h.stats().pool_mb, 1u);
}

TEST_F(EngineTest, WithoutGpu) {
  EngineHarness h(/*gpu=*/false);
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  EXPECT_TRUE(h.events.empty());  // a decode that succeeds announces nothing
  h.frame(query("p", 1));
  h.step();
  EXPECT_EQ(h.replies["1"].status, 503);
  EXPECT_EQ(body_text(h.replies["1"]), "GPU indisponible");
  // A proxy whose header reads but whose pixels do not: "ok" false.
  auto bytes = std::filesystem::file_size(dir / "other.png");
  std::filesystem::resize_file(dir / "other.png", std::min<std::uintmax_t>(bytes, 60));
  ASSERT_TRUE(h.set_source("q", "other", dir / "other.png"));
  h.settle();
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].pane, "q");
  EXPECT_FALSE(h.events[0].ok);
  EXPECT_EQ(h.stats().pool_mb, 0u);
}

TEST_F(EngineTest, NoThreadForTheDecode) {
  EngineHarness h;
  h.no_threads = true;
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  // Announced as a failed decode, nothing left pending, and it may be asked again.
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].kind, "proxy");
  EXPECT_FALSE(h.events[0].ok);
  h.frame(query("p", 1));
  h.step();
  EXPECT_EQ(h.replies["1"].status, 202);
  h.no_threads = false;
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_TRUE(h.events[1].ok);
  h.frame(query("p", 2));
  h.step();
  EXPECT_EQ(h.replies["2"].status, 200);
}

// A zone painted without settings yet has its raster made on the next frame,
// so that its first setting uploads nothing; a hidden one is not rasterised,
// and two zones of the same geometry share one raster.
TEST_F(EngineTest, ZoneRasterMadeBeforeItsFirstSetting) {
  EngineHarness h;
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  LegacyPreviewParams params;
  LocalMask painted;
  painted.strokes.push_back({false, 0.1f, 0.5f, {0.2f, 0.5f, 0.6f, 0.5f}, 0});
  LocalMask hidden = painted;
  hidden.strokes[0].pts[1] = 0.8f;
  hidden.visible = false;
  params.masks = {painted, hidden};
  h.adjust("p", params, 1);
  h.frame(query("p", 1));
  h.step();
  EXPECT_EQ(h.replies["1"].status, 200);
  EXPECT_EQ(h.log->last_mask_count, 0u);
  EXPECT_EQ(h.log->mask_uploads, 1);
  // Its first setting, then a second one: drawn with the raster made ahead.
  for (std::uint64_t v : {2, 3}) {
    params.masks[0].adjustments.exposure = 0.5f * float(v);
    h.adjust("p", params, v);
    h.frame(query("p", v));
    h.step();
    EXPECT_EQ(h.log->last_mask_count, 1u);
    EXPECT_EQ(h.log->mask_uploads, 1);
  }
  // A second zone over the same area: one raster for both slots.
  LocalMask twin = painted;
  twin.adjustments.contrast = 20.0f;
  params.masks.push_back(twin);
  h.adjust("p", params, 4);
  h.frame(query("p", 4));
  h.step();
  EXPECT_EQ(h.log->last_mask_count, 2u);
  EXPECT_EQ(h.log->mask_uploads, 1);
}

TEST_F(EngineTest, SourcesVersionsAndMasks) {
  EngineHarness h;
  auto missing = h.set_source("p", "photo", dir / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("dimensions du proxy " + (dir / "none.png").string() + ": ", 0), 0u);
  auto info = h.set_source("p", "photo", dir / "proxy.png", (dir / "absent.tif").string());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->original_width);
  EXPECT_FALSE(info->original_useful);
  h.settle();
  // Twelve active masks: eleven slots.
  LegacyPreviewParams params;
  for (int i = 0; i < 12; ++i) {
    LocalMask m;
    m.adjustments.exposure = 0.5f;
    m.strokes.push_back({false, 0.1f, 0.5f, {0.07f * float(i), 0.5f}, 0});
    params.masks.push_back(m);
  }
  h.adjust("p", params, 3);
  h.adjust("p", LegacyPreviewParams{}, 2);  // older: ignored
  h.frame(query("p", 1));
  h.step();
  EXPECT_EQ(*h.replies["1"].header("X-Version"), "3");
  EXPECT_EQ(h.log->last_mask_count, 11u);
  EXPECT_EQ(h.log->last_mask_views, 11u);
  EXPECT_EQ(h.log->mask_uploads, 11);
  // Unchanged geometry: nothing rasterised again; one moved stroke: one upload.
  params.masks[4].adjustments.exposure = 1.0f;
  params.masks[5].strokes[0].pts[1] = 0.25f;
  h.adjust("p", params, 3);  // the same version is applied
  h.frame(query("p", 2));
  h.step();
  EXPECT_EQ(h.log->mask_uploads, 12);
  // A mask that cannot be uploaded: the frame renders with the slots before it.
  params.masks[0].strokes[0].pts[0] = 0.9f;
  h.adjust("p", params, 5);
  h.log->fail_mask_uploads = gpu::GpuProcessError::out_of_memory("plus de place");
  h.frame(query("p", 3));
  h.step();
  EXPECT_EQ(h.replies["3"].status, 200);
  EXPECT_EQ(h.log->last_mask_count, 0u);
  h.log->fail_mask_uploads.reset();
  // The same photo again keeps its settings and version; another starts neutral.
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.frame(query("p", 4));
  h.step();
  EXPECT_EQ(*h.replies["4"].header("X-Version"), "5");
  ASSERT_TRUE(h.set_source("p", "another", dir / "other.png"));
  h.settle();
  h.frame(query("p", 1), "neutral");
  h.step();
  EXPECT_EQ(*h.replies["neutral"].header("X-Version"), "0");
  EXPECT_EQ(h.log->last_mask_count, 0u);
  // The first photo's proxy is no longer shown: released at once.
  EXPECT_EQ(h.engine->resident_keys(), (std::vector<std::string>{proxy_key_for((dir / "other.png").string())}));
}

// The page sends its settings and asks the frame at once, by two ways: a
// frame that names settings the engine has not received yet waits for them.
TEST_F(EngineTest, AFrameWaitsForTheSettingsItNames) {
  EngineHarness h(true, true, std::chrono::milliseconds(40));
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  auto named = [](std::uint64_t seq, std::uint64_t settings) {
    FrameQuery q = query("p", seq);
    q.settings = settings;
    return q;
  };
  // Ahead of its settings: no answer until they come; a newer frame replaces it.
  h.frame(named(1, 2));
  h.step();
  EXPECT_FALSE(h.replies.contains("1"));
  h.frame(named(2, 2));
  h.step();
  EXPECT_EQ(h.replies["1"].status, 204);
  EXPECT_FALSE(h.replies.contains("2"));
  h.adjust("p", LegacyPreviewParams{}, 1);  // not yet the ones it names
  h.step();
  EXPECT_FALSE(h.replies.contains("2"));
  h.adjust("p", LegacyPreviewParams{}, 2);
  h.step();
  ASSERT_EQ(h.replies["2"].status, 200);
  EXPECT_EQ(*h.replies["2"].header("X-Version"), "2");
  // Frame before its settings in one batch; settings already there; none named.
  h.frame(named(3, 3));
  h.adjust("p", LegacyPreviewParams{}, 3);
  h.step();
  EXPECT_EQ(*h.replies["3"].header("X-Version"), "3");
  h.frame(named(4, 2));
  h.step();
  EXPECT_EQ(*h.replies["4"].header("X-Version"), "3");
  h.frame(named(5, 0));
  h.step();
  EXPECT_EQ(*h.replies["5"].header("X-Version"), "3");
  // An older frame than the one waiting is stale at once.
  h.frame(named(8, 4));
  h.frame(named(7, 4));
  h.step();
  EXPECT_EQ(h.replies["7"].status, 204);
  EXPECT_FALSE(h.replies.contains("8"));
  // The same photo set again keeps the waiting frame; another photo makes it stale.
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  EXPECT_FALSE(h.replies.contains("8"));
  ASSERT_TRUE(h.set_source("p", "another", dir / "other.png"));
  EXPECT_EQ(h.replies["8"].status, 204);
  h.settle();
  // Settings that never come: the frame is refused, never drawn with others.
  h.frame(named(9, 6));
  h.step();
  EXPECT_FALSE(h.replies.contains("9"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  h.step();
  ASSERT_EQ(h.replies["9"].status, 503);
  EXPECT_EQ(body_text(h.replies["9"]), "réglages v6 non reçus");
  // A closed pane answers its waiting frame.
  h.frame(named(10, 7));
  h.step();
  h.post(msg::ClosePane{"p"});
  h.step();
  EXPECT_EQ(h.replies["10"].status, 204);
}

// The page asks a pane's base frame and its detail side by side: one stream
// never makes the other's frame stale (a base frame answered 204 because a
// detail came after it was asked once, then given up, and the preview kept
// the frame of the settings before).
TEST_F(EngineTest, BaseAndDetailFramesAreStreamsOfTheirOwn) {
  EngineHarness h(true, true, std::chrono::milliseconds(40));
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  h.settle();
  auto of = [](std::uint64_t seq, FrameStream stream, std::uint64_t settings = 0) {
    FrameQuery q = query("p", seq);
    q.stream = stream;
    q.settings = settings;
    return q;
  };
  // In one batch: the base frame and the detail asked after it are both served.
  h.frame(of(1, FrameStream::Base));
  h.frame(of(2, FrameStream::Detail));
  h.step();
  EXPECT_EQ(h.replies["1"].status, 200);
  EXPECT_EQ(h.replies["2"].status, 200);
  // A base frame asked before a detail that was served first is still served.
  h.frame(of(4, FrameStream::Detail));
  h.step();
  h.frame(of(3, FrameStream::Base));
  h.step();
  EXPECT_EQ(h.replies["4"].status, 200);
  EXPECT_EQ(h.replies["3"].status, 200);
  // Within a stream a newer frame supersedes, in a batch and after it was served.
  h.frame(of(5, FrameStream::Detail));
  h.frame(of(6, FrameStream::Detail));
  h.step();
  h.frame(of(5, FrameStream::Base), "base 5");
  h.frame(of(4, FrameStream::Detail), "detail 4");
  h.step();
  EXPECT_EQ(h.replies["5"].status, 204);
  EXPECT_EQ(h.replies["6"].status, 200);
  EXPECT_EQ(h.replies["base 5"].status, 200);
  EXPECT_EQ(h.replies["detail 4"].status, 204);
  // Ahead of their settings both wait, each for them: neither replaces the other.
  h.frame(of(7, FrameStream::Base, 1));
  h.step();
  h.frame(of(8, FrameStream::Detail, 1));
  h.step();
  EXPECT_FALSE(h.replies.contains("7"));
  EXPECT_FALSE(h.replies.contains("8"));
  h.frame(of(9, FrameStream::Base, 1));
  h.step();
  EXPECT_EQ(h.replies["7"].status, 204);  // its own stream's newer frame
  h.adjust("p", LegacyPreviewParams{}, 1);
  h.step();
  ASSERT_EQ(h.replies["8"].status, 200);
  ASSERT_EQ(h.replies["9"].status, 200);
  EXPECT_EQ(*h.replies["8"].header("X-Version"), "1");
  EXPECT_EQ(*h.replies["9"].header("X-Version"), "1");
  // Settings that never come: both are refused; the same photo set again keeps both waiting.
  h.frame(of(10, FrameStream::Base, 2));
  h.frame(of(11, FrameStream::Detail, 2));
  h.step();
  ASSERT_TRUE(h.set_source("p", "photo", dir / "proxy.png"));
  EXPECT_FALSE(h.replies.contains("10"));
  EXPECT_FALSE(h.replies.contains("11"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  h.step();
  EXPECT_EQ(h.replies["10"].status, 503);
  EXPECT_EQ(h.replies["11"].status, 503);
  // Another photo, or the pane closed, answers both at once.
  h.frame(of(12, FrameStream::Base, 3));
  h.frame(of(13, FrameStream::Detail, 3));
  h.step();
  ASSERT_TRUE(h.set_source("p", "another", dir / "other.png"));
  EXPECT_EQ(h.replies["12"].status, 204);
  EXPECT_EQ(h.replies["13"].status, 204);
  h.settle();
  h.frame(of(14, FrameStream::Base, 4));
  h.frame(of(15, FrameStream::Detail, 4));
  h.step();
  h.post(msg::ClosePane{"p"});
  h.step();
  EXPECT_EQ(h.replies["14"].status, 204);
  EXPECT_EQ(h.replies["15"].status, 204);
}

TEST_F(EngineTest, HealSpotsChangeTheKeys) {
  EngineHarness h;
  ASSERT_TRUE(h.set_source("a", "photo", dir / "proxy.png"));
  ASSERT_TRUE(h.set_source("b", "photo", dir / "proxy.png"));
  h.settle();
  const std::string base = proxy_key_for(proxy());
  EXPECT_EQ(h.engine->resident_keys(), std::vector<std::string>{base});
  LegacyPreviewParams params;
  params.healing.push_back({0.5f, 0.5f, 0.05f, 0.2f, 0.2f});
  h.adjust("a", params, 1);
  h.settle();
  const std::string healed = heal_key(base, params.healing);
  EXPECT_EQ(healed.substr(0, base.size() + 6), base + "#heal:");
  EXPECT_EQ(healed.size(), base.size() + 6 + 16);
  // "b" still shows the unhealed proxy: both stay.
  EXPECT_EQ(h.engine->resident_keys(), (std::vector<std::string>{base, healed}));
  // A change in the last bit of one value: a new key, the old one released.
  params.healing[0].sx = std::nextafter(0.2f, 1.0f);
  h.adjust("a", params, 2);
  h.settle();
  const std::string again = heal_key(base, params.healing);
  EXPECT_NE(again, healed);
  EXPECT_EQ(h.engine->resident_keys(), (std::vector<std::string>{base, again}));
  EXPECT_EQ(heal_key(base, {}), base);
  EXPECT_EQ(proxy_key_for("/a/b.jpg"), "proxy:/a/b.jpg:0");
}

TEST_F(EngineTest, Prefetch) {
  EngineHarness h;
  h.post(msg::Prefetch{proxy()});
  h.post(msg::Prefetch{proxy()});  // already pending: nothing more
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 1u);
  EXPECT_EQ(h.decodes_started, 1);
  h.settle();
  EXPECT_TRUE(h.events.empty());  // no pane uses it
  EXPECT_EQ(h.stats().sources, 1u);
  h.post(msg::Prefetch{proxy()});  // resident
  h.step();
  EXPECT_EQ(h.engine->pending_decodes(), 0u);
  EXPECT_EQ(h.decodes_started, 1);
}

// An engine goes only once its decode threads are over: none of them may
// outlive it (at the end of the program, what they log to goes next).
TEST_F(EngineTest, DestroyedOnceItsDecodesAreOver) {
  EngineHarness h(true, false);
  h.post(msg::Prefetch{proxy()});
  h.post(msg::Prefetch{(dir / "other.png").string()});
  h.step();
  ASSERT_EQ(h.engine->pending_decodes(), 2u);
  h.engine.reset();
  auto batch = h.channel->receive_batch(std::chrono::milliseconds(0));
  ASSERT_EQ(batch.size(), 2u);
  for (const auto& m : batch) EXPECT_TRUE(std::holds_alternative<msg::Decoded>(m));
}

}  // namespace
}  // namespace ostrel::preview
