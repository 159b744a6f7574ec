// Resident sources, mips, region renders, histograms and the error kinds of
// the renders.
#include <gtest/gtest.h>

#include "gpu/device.h"
#include "reference_ops.h"

namespace ostrel::gpu::testing {
namespace {

// Copies one mip level of a resident source back to the CPU.
std::vector<std::uint8_t> read_level(const ResidentSource& src, std::uint32_t level) {
  GpuDevice& dev = processor().context().device();
  // The lock is held until the function returns, covering the encoder, the submit and the map,
  // which all use the shared device. Neither caller in this file holds a DeviceLock when it calls.
  DeviceLock device_lock(dev);
  // Level sizes halve rounding down and stop at 1: a 5 x 3 source is 2 x 1 at level 1 and 1 x 1 at
  // level 2.
  std::uint32_t w = std::max<std::uint32_t>(1, src.width >> level), h = std::max<std::uint32_t>(1, src.height >> level);
  // A texture-to-buffer copy needs a row pitch that is a multiple of 256 bytes: 5 pixels are 20
  // bytes and take 256, 100 pixels are 400 bytes and take 512, and 64 pixels fill 256 exactly.
  std::uint32_t pitch = (w * 4 + 255) / 256 * 256;
  // A texture cannot be mapped directly, and a MapRead buffer may otherwise only be a copy
  // destination, so the level goes through this staging buffer. The product is formed in 64 bits.
  Buffer staging = make_buffer(dev, "test readback", std::uint64_t(pitch) * h,
                               webgpu::BufferUsage::MapRead | webgpu::BufferUsage::CopyDst);
  auto enc = make_encoder(dev, "test");
  webgpu::WGPUTexelCopyTextureInfo from{src.texture.get(), level, {0, 0, 0}, webgpu::WGPUTextureAspect_All};
  webgpu::WGPUTexelCopyBufferInfo to{{0, pitch, h}, staging.get()};
  webgpu::WGPUExtent3D extent{w, h, 1};
  dev.api->wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &from, &to, &extent);
  submit(dev, enc);
  // Mapping is requested after the submit, so the wait ends only once the copy into the staging
  // buffer has finished.
  PendingMap map(dev, staging.get(), std::size_t(pitch) * h);
  EXPECT_TRUE(map.wait().ok());
  const auto* data = static_cast<const std::uint8_t*>(dev.api->wgpuBufferGetConstMappedRange(staging.get(), 0, std::size_t(pitch) * h));
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  // Drops the row padding: row y starts at y * pitch in the buffer but at y * w * 4 in the result.
  // The rows must be copied before the unmap, which ends the life of the data pointer.
  for (std::uint32_t y = 0; y < h; ++y) std::copy_n(data + std::size_t(y) * pitch, w * 4, out.begin() + y * w * 4);
  dev.api->wgpuBufferUnmap(staging.get());
  return out;
}

TEST(ResidentSource, MipChainLevelsAreTwoByTwoMeans) {
  auto& p = processor();
  struct Size {
    std::uint32_t w, h, levels;
  };
  // The expected count is the number of halvings until both sides are 1, plus one: 100 goes 50,
  // 25, 12, 6, 3, 1, so 100 x 60 has 7 levels.
  for (Size s : {Size{1, 1, 1}, Size{5, 3, 3}, Size{100, 60, 7}, Size{64, 64, 7}}) {
    auto px = gradient_rgba(s.w, s.h);
    auto src = p.upload_source(px, s.w, s.h);
    ASSERT_TRUE(src) << src.error().to_string();
    EXPECT_EQ(src->mip_levels, s.levels) << s.w << "x" << s.h;
    DeviceLock device_lock(p.context().device());
    EXPECT_EQ(p.context().device().api->wgpuTextureGetMipLevelCount(src->texture.get()), s.levels);
    ASSERT_TRUE(src->haze);
  }
  // Width 5: level 1 is 2 wide and averages columns 0-1 and 2-3 (column 4
  // is not read); level 2 averages level 1 with its repeated last row.
  auto px = gradient_rgba(5, 3);
  auto src = p.upload_source(px, 5, 3);
  ASSERT_TRUE(src);
  // Exact equality on all four channels: the upload must store the bytes unchanged in level 0.
  EXPECT_EQ(read_level(*src, 0), px);
  auto l1 = read_level(*src, 1);
  ASSERT_EQ(l1.size(), 2u * 1 * 4);
  for (std::uint32_t x = 0; x < 2; ++x)
    for (int ch = 0; ch < 4; ++ch) {
      // The source row stride is 5, not 4, so texel 1 averages columns 2 and 3 of rows 0 and 1. A
      // mean rounded to the nearest byte is at most 0.5 off; the extra 0.01 is for float error.
      float sum = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) sum += px[((dy * 5) + 2 * x + dx) * 4 + ch];
      EXPECT_NEAR(l1[x * 4 + ch], sum / 4, 0.51) << "level 1 texel " << x << " ch " << ch;
    }
  auto l2 = read_level(*src, 2);
  // Level 1 is a single row, so each of its two texels counts twice in the mean of four: 100 and
  // 200 give (200 + 400) / 4 = 150. The expectation starts from the stored level 1 bytes, so their
  // rounding is already included.
  for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(l2[ch], (l1[ch] * 2 + l1[4 + ch] * 2) / 4.0, 0.51);
}

// Largest difference of two byte images of the same size.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // 1000 is more than two bytes can differ by (255), so a size mismatch fails the callers' limit
  // of 1 and b is not read past its end.
  if (a.size() != b.size()) return 1000;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Cuts a cw x ch window out of a tightly packed RGBA image that is w pixels wide. The window must
// lie inside the image, as nothing is clamped: with w = 64 and origin (10, 20) the first byte is
// (20 * 64 + 10) * 4 = 5160.
std::vector<std::uint8_t> crop(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t x0,
                               std::uint32_t y0, std::uint32_t cw, std::uint32_t ch) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = y0; y < y0 + ch; ++y)
    out.insert(out.end(), rgba.begin() + (y * w + x0) * 4, rgba.begin() + (y * w + x0 + cw) * 4);
  return out;
}

TEST(RegionRender, AtScaleOneItIsAWindowOfTheFullRender) {
  // With a whole-pixel origin at scale 1 the resample copies texels, and
  // frame-dependent effects use the virtual frame: the region equals the
  // same window of the full render, also with a blur (apron 1 here), up to
  // the rounding of the GPU's own 8-bit to half-float conversion.
  auto& p = processor();
  const std::uint32_t w = 64, h = 48;
  auto px = gradient_rgba(w, h);
  auto block = zero_block();
  block->global.clarity = 0.8f;
  // The vignette depends on the position in the frame. A region render that took its own 32 x 16
  // output as the frame would darken the wrong pixels, and the window comparison below would fail.
  block->global.vignette_amount = -0.5f;
  block->global.vignette_midpoint = 0.3f;
  block->global.vignette_feather = 0.5f;
  auto full = p.process_with_masks_and_haze(px, w, h, *block, false, {}, nullptr);
  ASSERT_TRUE(full);
  auto src = p.upload_source(px, w, h);
  ASSERT_TRUE(src);

  // The first four values are the source rectangle in source pixels, the next two the output size,
  // and the flag asks for a histogram.
  RegionRequest whole{0, 0, float(w), float(h), w, h, false};
  auto a = p.render_region_with_masks(*src, whole, *block, {});
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->mip_level, 0u);
  EXPECT_EQ(a->apron, 1u);
  EXPECT_LE(max_difference(a->pixels, full->pixels), 1);

  RegionRequest window{10, 20, 32, 16, 32, 16, false};
  auto b = p.render_region_with_masks(*src, window, *block, {});
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_FLOAT_EQ(b->scale, 1.0f);
  EXPECT_LE(max_difference(b->pixels, crop(full->pixels, w, 10, 20, 32, 16)), 1);

  // Into the caller's memory when it has the output's exact size (rows
  // narrower than the read-back's pitch); else into the output as before.
  std::vector<std::uint8_t> into(32 * 16 * 4, 0xEE);
  // The request refers to the vector's memory, so the vector must outlive the render. 32 x 16 RGBA
  // pixels are 2048 bytes, and a row is 128 bytes against a 256-byte copy pitch.
  window.into = into;
  auto c = p.render_region_with_masks(*src, window, *block, {});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->pixels_in_destination);
  // The pixels are delivered in one place only: when they went to the caller's memory, the
  // result's own vector stays empty.
  EXPECT_TRUE(c->pixels.empty());
  EXPECT_EQ(into, b->pixels);
  // At 2047 bytes the destination is one byte too small. The 0xEE fill shows afterwards that a
  // refused destination was not written at all, not even in part.
  std::vector<std::uint8_t> short_of_one(32 * 16 * 4 - 1, 0xEE);
  window.into = short_of_one;
  auto d = p.render_region_with_masks(*src, window, *block, {});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->pixels_in_destination);
  EXPECT_EQ(d->pixels, b->pixels);
  EXPECT_EQ(short_of_one, std::vector<std::uint8_t>(32 * 16 * 4 - 1, 0xEE));
}

TEST(RegionRender, ZoomedOutRegionsReadTheMipLevelAndResample) {
  auto& p = processor();
  const std::uint32_t w = 64, h = 32;
  auto px = gradient_rgba(w, h);
  auto src = p.upload_source(px, w, h);
  ASSERT_TRUE(src);
  // Scale 2: level 1, whose texel centres fall on the output pixels.
  auto half = p.render_region_with_masks(*src, {0, 0, 64, 32, 32, 16, false}, *zero_block(), {});
  ASSERT_TRUE(half) << half.error().to_string();
  EXPECT_EQ(half->mip_level, 1u);
  // Level 1 of a 64 x 32 source is 32 x 16, the same size as the output, so both use the index y *
  // 32 + x.
  auto level1 = read_level(*src, 1);
  expect_pixels(half->pixels, 32, 16, [&](std::uint32_t x, std::uint32_t y) { return input_rgb(level1, y * 32 + x); },
                1.6f, "scale 2 reads level 1");
  // Scale 4 on a 7-level source reads level 2; 1.9 stays at level 0.
  auto quarter = p.render_region_with_masks(*src, {0, 0, 64, 32, 16, 8, false}, *zero_block(), {});
  ASSERT_TRUE(quarter);
  // 64 source pixels over 16 output pixels is a scale of 4, two halvings, hence level 2.
  EXPECT_EQ(quarter->mip_level, 2u);
  // The horizontal scale is 60.8 / 32 = 1.9 while the vertical one is 32 / 16 = 2. Level 0 is
  // expected, so a vertical scale of 2 alone must not move the render to level 1.
  auto near = p.render_region_with_masks(*src, {0, 0, 60.8f, 32, 32, 16, false}, *zero_block(), {});
  ASSERT_TRUE(near);
  EXPECT_EQ(near->mip_level, 0u);

  // Scale 1.5 at level 0: a 4 x 4 Catmull-Rom filter, limited to 0..1.
  const float scale = 1.5f;
  auto cr = p.render_region_with_masks(*src, {3, 2, 48, 24, 32, 16, false}, *zero_block(), {});
  ASSERT_TRUE(cr);
  // Weights of four neighbouring texels for a sample at fraction t between the second and the
  // third. They sum to 1: t = 0 gives 0, 1, 0, 0, and t = 0.5 gives -0.0625, 0.5625, 0.5625,
  // -0.0625.
  auto weights = [](float t) {
    return std::array<float, 4>{-0.5f * t * t * t + t * t - 0.5f * t, 1.5f * t * t * t - 2.5f * t * t + 1,
                                -1.5f * t * t * t + 2 * t * t + 0.5f * t, 0.5f * t * t * t - 0.5f * t * t};
  };
  expect_pixels(cr->pixels, 32, 16, [&](std::uint32_t x, std::uint32_t y) {
    // Maps the centre of an output pixel to source texel coordinates, where texel centres are
    // whole numbers. Output pixel 0 lands at x = 3 + 0.75 - 0.5 = 3.25, so bx is 3, t is 0.25 and
    // columns 2 to 5 are read.
    float sx = 3 + (x + 0.5f) * scale - 0.5f, sy = 2 + (y + 0.5f) * scale - 0.5f;
    float bx = std::floor(sx), by = std::floor(sy);
    auto wx = weights(sx - bx), wy = weights(sy - by);
    Vec3 sum{0, 0, 0};
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        // The four taps start one texel before the floor, and the clamp repeats edge texels. In
        // this region they stay inside the source, in columns 2 to 51 and rows 1 to 26.
        int tx = std::clamp(int(bx) + i - 1, 0, int(w) - 1), ty = std::clamp(int(by) + j - 1, 0, int(h) - 1);
        Vec3 t{px[(ty * w + tx) * 4] / 255.0f, px[(ty * w + tx) * 4 + 1] / 255.0f, px[(ty * w + tx) * 4 + 2] / 255.0f};
        sum = add(sum, mul(t, wx[i] * wy[j]));
      }
    // The outer weights are negative, so the sum can overshoot 0..1 near strong contrast. It is
    // limited once, after all 16 taps.
    return Vec3{std::clamp(sum[0], 0.0f, 1.0f), std::clamp(sum[1], 0.0f, 1.0f), std::clamp(sum[2], 0.0f, 1.0f)};
  }, 2.0f, "Catmull-Rom at scale 1.5");
}

TEST(RegionRender, MasksMapToTheSourceFrame) {
  // A mask covering the left half of the source: a region of the right half
  // sees no mask, one of the left half sees it fully.
  auto& p = processor();
  const std::uint32_t w = 64, h = 32;
  auto px = flat_rgba(w, h, {100, 100, 100, 255});
  std::vector<std::uint8_t> plane(w * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) plane[y * w + x] = x < 32 ? 255 : 0;
  auto mask = p.upload_mask(plane, w, h);
  ASSERT_TRUE(mask);
  auto src = p.upload_source(px, w, h);
  ASSERT_TRUE(src);
  auto block = zero_block();
  block->mask_count = 1;
  block->mask_adjustments[0].exposure = 1.0f;
  block->mask_adjustments[0].opacity = 1.0f;
  // The array holds a raw view handle, so mask must stay alive until both renders are done. It has
  // one entry, matching mask_count.
  const MaskView views[1] = {mask->view.get()};
  // Both regions are at scale 1, over columns 0-15 and 40-55. If the mask were stretched over the
  // region instead of the source, each output would be half lifted and both comparisons would
  // fail.
  auto left = p.render_region_with_masks(*src, {0, 0, 16, 16, 16, 16, false}, *block, views);
  auto right = p.render_region_with_masks(*src, {40, 0, 16, 16, 16, 16, false}, *block, views);
  ASSERT_TRUE(left && right);
  // Exposure 1 doubles the decoded value, so the expected byte is decoded, doubled and encoded
  // again rather than simply 200.
  float lifted = encode(decode(input_value(100)) * 2) * 255;
  // The source is grey, so checking the red byte of each pixel is enough.
  for (std::size_t i = 0; i < left->pixels.size(); i += 4) {
    EXPECT_NEAR(left->pixels[i], lifted, 1.6) << i;
    EXPECT_NEAR(right->pixels[i], 100, 1.6) << i;
  }
}

TEST(Histogram, CountsDisplayValuesIntoTheirBins) {
  auto& p = processor();
  // 1 x 1 white: one count per channel, at the bin of the stored value (the
  // dither of pixel (0, 0) is -0.5 of a step, so the white stored may be 254).
  auto white = p.process_with_masks_and_haze(std::vector<std::uint8_t>{255, 255, 255}, 1, 1, *zero_block(), true, {},
                                             nullptr);
  ASSERT_TRUE(white && white->histogram);
  EXPECT_EQ(white->histogram->total, 1u);
  // The input had three bytes per pixel, but the output has four. Bins are looked up from the
  // stored output bytes, so the test holds whether the dither gave 254 or 255.
  const auto& px0 = white->pixels;
  EXPECT_GE(px0[0], 254);
  EXPECT_EQ(white->histogram->red[px0[0]], 1u);
  EXPECT_EQ(white->histogram->green[px0[1]], 1u);
  EXPECT_EQ(white->histogram->blue[px0[2]], 1u);
  // Luma is computed from the output bytes and rounded to the nearest bin. The weights sum to 1,
  // so three values of 254 fall into bin 254.
  float l = (0.2126f * px0[0] + 0.7152f * px0[1] + 0.0722f * px0[2]) / 255.0f;
  EXPECT_EQ(white->histogram->luma[static_cast<int>(255 * l + 0.5f)], 1u);

  // Every pixel counted once per channel, at the bin of its output value.
  const std::uint32_t w = 40, h = 30;
  auto px = gradient_rgba(w, h);
  auto r = p.process_with_masks_and_haze(px, w, h, *zero_block(), true, {}, nullptr);
  ASSERT_TRUE(r && r->histogram);
  const auto& hist = *r->histogram;
  EXPECT_EQ(hist.total, w * h);
  // Red is recounted bin by bin from the output pixels; for green and blue only the sums are
  // checked, which shows that no pixel is lost or counted twice.
  std::array<std::uint32_t, 256> red{};
  std::uint32_t sum_green = 0, sum_blue = 0;
  for (std::size_t i = 0; i < r->pixels.size(); i += 4) ++red[r->pixels[i]];
  for (auto v : hist.green) sum_green += v;
  for (auto v : hist.blue) sum_blue += v;
  EXPECT_EQ(hist.red, red);
  EXPECT_EQ(sum_green, w * h);
  EXPECT_EQ(sum_blue, w * h);

  // A region histogram of a 2001 x 1000 output samples every second pixel.
  auto src = p.upload_source(gradient_rgba(64, 32), 64, 32);
  ASSERT_TRUE(src);
  auto big = p.render_region_with_masks(*src, {0, 0, 64, 32, 2001, 1000, true}, *zero_block(), {});
  // The error text is read only when the render failed. A successful render without a histogram
  // also fails here, but then there is no error to ask for.
  ASSERT_TRUE(big && big->histogram) << (big ? "" : big.error().to_string());
  // Columns 0, 2, ..., 2000 are 1001 samples and rows 0, 2, ..., 998 are 500. Only the histogram
  // is thinned out: the pixels below still cover the full output.
  EXPECT_EQ(big->histogram->total, 1001u * 500u);
  EXPECT_EQ(big->pixels.size(), 2001u * 1000u * 4u);
}

TEST(RenderErrors, KindsAndTexts) {
  auto& p = processor();
  const std::uint32_t side = p.context().limits().max_texture_dimension_2d;
  // The messages below spell out 16384 and 16385, so a device with another limit stops the test
  // here.
  ASSERT_EQ(side, 16384u);

  // Too large for the device: out of memory, before any GPU work.
  std::vector<std::uint8_t> wide(std::size_t(side + 1) * 3, 128);
  // The buffer has the right length for three bytes per pixel, leaving the width as the only
  // reason to refuse.
  auto big = p.process_with_masks_and_haze(wide, side + 1, 1, *zero_block(), false, {}, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, GpuErrorKind::OutOfMemory);
  EXPECT_EQ(big.error().message, "Image 16385x1 trop grande pour le GPU (max: 16384x16384)");
  EXPECT_EQ(big.error().to_string(),
            "Mémoire GPU insuffisante: Image 16385x1 trop grande pour le GPU (max: 16384x16384)");

  // Nothing to render is an ordinary error, not a lack of memory.
  auto empty = p.process_with_masks_and_haze({}, 0, 4, *zero_block(), false, {}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, GpuErrorKind::Other);
  auto zero_src = p.upload_source({}, 0, 5);
  ASSERT_FALSE(zero_src);
  EXPECT_EQ(zero_src.error().kind, GpuErrorKind::Other);
  EXPECT_EQ(zero_src.error().message, "Source 0x5 vide");

  // The data is empty as well, yet the size limit is what must be reported, so the limit is
  // checked before the buffer length. One side over the limit is enough, as 3000 would fit.
  auto huge_src = p.upload_source({}, 20000, 3000);
  ASSERT_FALSE(huge_src);
  EXPECT_EQ(huge_src.error().kind, GpuErrorKind::OutOfMemory);
  EXPECT_EQ(huge_src.error().message, "Source 20000x3000 hors limites GPU (max 16384x16384)");
  auto short_src = p.upload_source(std::vector<std::uint8_t>(10), 2, 2);
  ASSERT_FALSE(short_src);
  EXPECT_EQ(short_src.error().kind, GpuErrorKind::Other);
  EXPECT_EQ(short_src.error().message, "Tampon RGBA de 10 octets pour 2x2");
  // 2 x 2 pixels take 12 bytes as RGB or 16 as RGBA; 10 is neither.
  auto bad_len = p.process_with_masks_and_haze(std::vector<std::uint8_t>(10), 2, 2, *zero_block(), false, {}, nullptr);
  ASSERT_FALSE(bad_len);
  EXPECT_EQ(bad_len.error().kind, GpuErrorKind::Other);

  auto src = p.upload_source(gradient_rgba(8, 8), 8, 8);
  ASSERT_TRUE(src);
  // Only the width is 0, which already makes the region empty. The message prints the request,
  // with its floats shown with a decimal.
  auto no_region = p.render_region_with_masks(*src, {0, 0, 0, 480, 64, 48, false}, *zero_block(), {});
  ASSERT_FALSE(no_region);
  EXPECT_EQ(no_region.error().kind, GpuErrorKind::Other);
  EXPECT_EQ(no_region.error().message,
            "Région vide : RegionRequest { src_x: 0.0, src_y: 0.0, src_w: 0.0, src_h: 480.0, out_w: 64, out_h: 48, "
            "compute_histogram: false }");
  auto too_wide = p.render_region_with_masks(*src, {0, 0, 8, 8, side + 1, 10, false}, *zero_block(), {});
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().kind, GpuErrorKind::OutOfMemory);
  EXPECT_EQ(too_wide.error().message, "Sortie 16385x10 au-delà du GPU (max 16384)");

  // Mask planes.
  for (auto [w, h, n] : {std::tuple{0u, 4u, 16u}, std::tuple{4u, 0u, 16u}, std::tuple{4u, 4u, 15u}}) {
    // The first two cases have a zero side with bytes to spare, the third is one byte short of 4 x
    // 4. All three share one message.
    auto m = p.upload_mask(std::vector<std::uint8_t>(n), w, h);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, GpuErrorKind::Other);
    EXPECT_EQ(m.error().message, "masque vide ou tronqué");
  }
  // A plane longer than w * h is accepted; only a shorter one counts as truncated.
  EXPECT_TRUE(p.upload_mask(std::vector<std::uint8_t>(17), 4, 4));
  std::vector<std::uint8_t> good(16), bad(15);
  std::span<const std::uint8_t> planes[3] = {good, bad, good};
  // One bad plane between two good ones fails the whole list with that plane's error. An empty
  // list, tested next, is valid and gives no masks.
  auto list = upload_masks(p, planes, 4, 4);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "masque vide ou tronqué");
  auto none = upload_masks(p, {}, 4, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TexturePool, RegionTexturesAreReused) {
  auto& p = processor();
  auto src = p.upload_source(gradient_rgba(32, 32), 32, 32);
  ASSERT_TRUE(src);
  auto block = zero_block();
  block->global.sharpness = 0.5f;
  ASSERT_TRUE(p.render_region_with_masks(*src, {0, 0, 32, 32, 20, 20, false}, *block, {}));
  // Taken after the first render, when its textures are back in the pool. The check is a lower
  // bound because textures from other renders may be pooled too.
  std::size_t pooled = p.texture_pool().size();
  EXPECT_GE(pooled, 4u);  // f16, ping-pong, sharpness blur, output
  // The same request needs textures of the same sizes and formats, so the second render must take
  // them all from the pool; a larger count would mean that one was created anew.
  ASSERT_TRUE(p.render_region_with_masks(*src, {0, 0, 32, 32, 20, 20, false}, *block, {}));
  EXPECT_EQ(p.texture_pool().size(), pooled);
  EXPECT_LE(p.texture_pool().bytes(), kTexturePoolLimit);
}

}  // namespace
}  // namespace ostrel::gpu::testing
