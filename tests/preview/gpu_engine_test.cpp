// The engine on this machine's GPU, with small proxies: neutral frames give
// the proxy's colours back, a brush mask brightens only its area, and an
// output larger than the device allows answers 507.
#include <gtest/gtest.h>

#include "preview/engine.h"
#include "preview_test_support.h"

namespace ostrel::preview {
namespace {

using testing::TempDir;

struct GpuHarness {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  Engine engine{EngineHooks{}, channel, 1024ull << 20};
  std::map<std::string, FrameReply> replies;

  void settle() {
    engine.step(std::chrono::milliseconds(0));
    for (int i = 0; i < 600 && engine.pending_decodes() > 0; ++i) engine.step(std::chrono::milliseconds(50));
    ASSERT_EQ(engine.pending_decodes(), 0u);
  }
  FrameReply frame(FrameQuery q) {
    std::optional<FrameReply> out;
    EXPECT_TRUE(channel->send(msg::Frame{std::move(q), [&out](FrameReply r) { out = std::move(r); }}));
    engine.step(std::chrono::milliseconds(0));
    return out ? std::move(*out) : FrameReply::text(599, "pas de réponse");
  }
};

TEST(GpuEngine, NeutralFrameAndBrushMask) {
  TempDir dir;
  testing::write_rgba_image(dir / "proxy.png", testing::flat(64, 48, 120, 100, 80), 64, 48);
  GpuHarness h;
  auto p = std::make_shared<std::promise<Result<SourceInfo>>>();
  auto info = p->get_future();
  ASSERT_TRUE(h.channel->send(msg::SetSource{p, "p", "photo", (dir / "proxy.png").string(), std::nullopt, 1}));
  h.settle();
  ASSERT_TRUE(info.get());
  FrameQuery q;
  q.pane = "p";
  q.seq = 1;
  q.sw = 64;
  q.sh = 48;
  q.ow = 32;
  q.oh = 24;
  q.hist = true;
  auto r = h.frame(q);
  ASSERT_EQ(r.status, 200) << std::string(r.body.begin(), r.body.end());
  ASSERT_EQ(r.body.size(), 32u * 24 * 4);
  for (std::size_t i = 0; i < r.body.size(); i += 4 * 37) {
    EXPECT_NEAR(r.body[i], 120, 3);
    EXPECT_NEAR(r.body[i + 1], 100, 3);
    EXPECT_NEAR(r.body[i + 2], 80, 3);
  }
  // A brush mask with +1 exposure over the left half.
  LegacyPreviewParams params;
  LocalMask m;
  m.adjustments.exposure = 1.0f;
  m.strokes.push_back({false, 0.3f, 1.0f, {0.1f, 0.2f, 0.1f, 0.8f}, 0});
  params.masks.push_back(m);
  ASSERT_TRUE(h.channel->send(msg::SetAdjustments{"p", std::make_unique<LegacyPreviewParams>(params), 1}));
  q.seq = 2;
  auto masked = h.frame(q);
  ASSERT_EQ(masked.status, 200);
  auto px = [&](std::uint32_t x, std::uint32_t y) { return int(masked.body[(std::size_t(y) * 32 + x) * 4]); };
  EXPECT_GT(px(3, 12), 140);
  EXPECT_NEAR(px(28, 12), 120, 3);
  EXPECT_EQ(*masked.header("X-Version"), "1");
  // Far larger than the largest texture side.
  q.seq = 3;
  q.ow = 40000;
  q.oh = 8;
  auto huge = h.frame(q);
  EXPECT_EQ(huge.status, 507) << std::string(huge.body.begin(), huge.body.end());
  EXPECT_EQ(std::string(huge.body.begin(), huge.body.end()).rfind("OOM GPU: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::preview
