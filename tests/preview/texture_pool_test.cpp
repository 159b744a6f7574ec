// The region texture pool on this machine's GPU device: reuse by key, the
// byte budget evicting the longest idle first, and trims.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "gpu/device.h"
#include "gpu/processor.h"

namespace ostrel::gpu {
namespace {

namespace wg = ostrel::webgpu;

// Runs TexturePool on real textures from one shared device. acquire takes an idle texture with an
// equal key out of the pool or makes a new one; release moves it back, and its bytes then count
// until it is acquired again, evicted or trimmed. The tests compare raw handles to tell reuse from
// creation, and pause between releases where the idle order matters.
GpuDevice& device() {
  // Made on first use and kept until the program ends, so the returned reference outlives the
  // pools and textures of each test.
  static auto p = create_processor();
  if (!p) throw std::runtime_error("no GPU processor on this machine");
  return p->context().device();
}

TexKey f16(std::uint32_t w, std::uint32_t h) {
  return {wg::WGPUTextureFormat_RGBA16Float, w, h, wg::TextureUsage::TextureBinding | wg::TextureUsage::StorageBinding};
}

TEST(TexturePool, ReuseByKey) {
  TexturePool pool(kTexturePoolLimit);
  auto& dev = device();
  Texture a = pool.acquire(dev, f16(16, 8), "Region f16");
  // The handle is noted now because release takes the texture by move and leaves nothing to
  // compare afterwards.
  auto* handle = a.get();
  pool.release(f16(16, 8), std::move(a));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.bytes(), 16u * 8 * 8);
  Texture again = pool.acquire(dev, f16(16, 8), "Region Ping Pong");
  EXPECT_EQ(again.get(), handle);  // the same texture, whatever the label
  EXPECT_EQ(pool.size(), 0u);
  pool.release(f16(16, 8), std::move(again));
  TexKey other_use = f16(16, 8);
  // Only CopySrc differs from the idle texture's key, so the new handle below shows that usage is
  // part of the match and that a wider usage is not served from a narrower one.
  other_use.usage = wg::TextureUsage::TextureBinding | wg::TextureUsage::StorageBinding | wg::TextureUsage::CopySrc;
  Texture fresh = pool.acquire(dev, other_use, "Region Output");
  EXPECT_NE(fresh.get(), handle);
  EXPECT_EQ(pool.size(), 1u);
  // Bytes per texel: 1 for R8, 8 for RGBA16F, 4 for the others.
  pool.release(other_use, std::move(fresh));
  TexKey r8{wg::WGPUTextureFormat_R8Unorm, 10, 10, wg::TextureUsage::TextureBinding};
  TexKey rgba8{wg::WGPUTextureFormat_RGBA8Unorm, 10, 10, wg::TextureUsage::TextureBinding};
  pool.release(r8, pool.acquire(dev, r8, "r8"));
  pool.release(rgba8, pool.acquire(dev, rgba8, "rgba8"));
  // Two 16 x 8 RGBA16F textures of 1024 bytes each, plus 100 and 400 for the 10 x 10 ones: 2548.
  EXPECT_EQ(pool.bytes(), 2u * 16 * 8 * 8 + 100 + 400);
}

TEST(TexturePool, BudgetEvictsTheLongestIdleFirst) {
  auto& dev = device();
  const std::uint64_t one = 16 * 16 * 8;  // 2048 bytes
  TexturePool pool(3 * one);
  std::vector<Texture> held;
  std::vector<wg::WGPUTexture> handles;
  for (int i = 0; i < 4; ++i) {
    // All four are held at once, so none can be a reuse of another and the four handles differ.
    held.push_back(pool.acquire(dev, f16(16, 16), "t"));
    handles.push_back(held.back().get());
  }
  for (auto& t : held) {
    pool.release(f16(16, 16), std::move(t));
    // Keeps the release times apart; with equal times, which texture has been idle longest would
    // be undecided.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The fourth release went over the budget: the first released went.
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.bytes(), 3 * one);
  std::set<wg::WGPUTexture> back;
  std::vector<Texture> again;
  for (int i = 0; i < 3; ++i) {
    // Each texture stays held in again, so the next acquire has to give a different one. A set is
    // compared because the order in which they come back is not part of the check.
    again.push_back(pool.acquire(dev, f16(16, 16), "t"));
    back.insert(again.back().get());
  }
  EXPECT_EQ(back, (std::set<wg::WGPUTexture>{handles[1], handles[2], handles[3]}));
  // A texture larger than the budget alone never stays idle.
  TexturePool small(1000);
  // 2048 bytes against a budget of 1000.
  small.release(f16(16, 16), small.acquire(dev, f16(16, 16), "big"));
  EXPECT_EQ(small.size(), 0u);
  TexturePool exact(one);
  // The budget is inclusive: a texture of exactly that size stays idle.
  exact.release(f16(16, 16), exact.acquire(dev, f16(16, 16), "exact"));
  EXPECT_EQ(exact.size(), 1u);
}

TEST(TexturePool, OldestGoesFirstAndTrims) {
  auto& dev = device();
  TexturePool pool(kTexturePoolLimit);
  Texture a = pool.acquire(dev, f16(8, 8), "a");
  Texture b = pool.acquire(dev, f16(8, 8), "b");
  Texture c = pool.acquire(dev, f16(8, 8), "c");
  auto* ha = a.get();
  auto* hc = c.get();
  pool.release(f16(8, 8), std::move(a));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pool.release(f16(8, 8), std::move(b));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pool.release(f16(8, 8), std::move(c));
  // 8 x 8 texels of 8 bytes are 512 bytes each, 1536 for the three.
  EXPECT_EQ(pool.bytes(), 3u * 512);
  pool.trim(pool.bytes());  // at or above the size: nothing changes
  EXPECT_EQ(pool.size(), 3u);
  // 1536 is over 1024 by one texture, so a single eviction is enough.
  pool.trim(2 * 512);  // the first released goes
  EXPECT_EQ(pool.size(), 2u);
  Texture first = pool.acquire(dev, f16(8, 8), "x");
  EXPECT_NE(first.get(), ha);
  pool.release(f16(8, 8), std::move(first));
  pool.trim(0);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.bytes(), 0u);
  Texture after = pool.acquire(dev, f16(8, 8), "after");
  EXPECT_NE(after.get(), hc);
}

}  // namespace
}  // namespace ostrel::gpu
