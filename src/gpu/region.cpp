// Resident sources and region rendering for the interactive preview.
#include <algorithm>
#include <chrono>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/core.h>

#include "core/log.h"
#include "develop/haze.h"
#include "gpu/pipelines.h"
#include "gpu/processor.h"
#include "gpu/render_common.h"

namespace ostrel::gpu {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::region";
using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The full chain down to 1x1: for 4000x3000, bit_width(4000) is 12, so levels 0 to 11. Two zero
// sides would give 0 levels; upload_source rejects them beforehand.
std::uint32_t mip_levels_for(std::uint32_t w, std::uint32_t h) {
  return static_cast<std::uint32_t>(std::bit_width(std::max(w, h)));  // floor(log2(max)) + 1
}

// Copied byte for byte into the resample uniform buffer, so field order and size must match what
// the program reads. The seven used fields take 28 bytes and _pad fills the last 4.
struct ResampleParams {
  float src_x, src_y, scale;
  std::uint32_t level, out_w, out_h, identity, _pad;
};
static_assert(sizeof(ResampleParams) == 32);

}  // namespace

// Uploads the pixels as level 0, derives each smaller level from the one above on the GPU, then
// computes the dehaze plane on the CPU from the same pixels. Nothing is returned unless the
// texture work passed its error scopes.
GpuResult<ResidentSource> GpuProcessor::upload_source(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                      std::uint32_t height) {
  const std::uint32_t side = ctx_.limits().max_texture_dimension_2d;
  // A source of no pixels is an ordinary error; only a side above the
  // device's limit is a lack of GPU memory.
  if (width == 0 || height == 0)
    return std::unexpected(GpuProcessError::other(fmt::format("Source {}x{} vide", width, height)));
  if (width > side || height > side)
    return std::unexpected(GpuProcessError::out_of_memory(
        fmt::format("Source {}x{} hors limites GPU (max {}x{})", width, height, side, side)));
  if (rgba.size() != static_cast<std::uint64_t>(width) * height * 4)
    return std::unexpected(
        GpuProcessError::other(fmt::format("Tampon RGBA de {} octets pour {}x{}", rgba.size(), width, height)));

  const auto start = Clock::now();
  const std::uint32_t levels = mip_levels_for(width, height);
  GpuDevice& dev = ctx_.device();
  // The whole render, read-back included, holds the device.
  DeviceLock device_lock(dev);
  const wg::Api& api = *dev.api;
  ResidentSource source;
  {
    ErrorCapture capture(dev);
    namespace TU = wg::TextureUsage;
    source.texture = make_texture(dev, "Resident Source", width, height, wg::WGPUTextureFormat_RGBA8Unorm,
                                  TU::CopyDst | TU::TextureBinding | TU::StorageBinding | TU::CopySrc, levels);
    wg::WGPUTexelCopyTextureInfo dst{source.texture.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
    wg::WGPUTexelCopyBufferLayout layout{0, width * 4, height};
    wg::WGPUExtent3D extent{width, height, 1};
    api.wgpuQueueWriteTexture(dev.queue, &dst, rgba.data(), rgba.size(), &layout, &extent);

    // All levels go into one encoder, in order: the dispatch for level k reads what the previous
    // one wrote into level k - 1.
    auto encoder = make_encoder(dev, "Mips");
    // At the compatibility level a dispatch may not use two views of one
    // texture: each level is then written into a scratch texture and copied
    // into place, with the same result.
    const bool compat = ctx_.adapter_info().compatibility;
    std::vector<BindGroup> groups;
    std::vector<Texture> scratch;
    for (std::uint32_t k = 1; k < levels; ++k) {
      // The short side reaches zero before the long one, hence the minimum of 1: level 2 of 4000x3
      // is 1000x1.
      const std::uint32_t lw = std::max<std::uint32_t>(1, width >> k), lh = std::max<std::uint32_t>(1, height >> k);
      TextureView above = make_level_view(dev, source.texture.get(), k - 1);
      TextureView level;
      if (compat) {
        scratch.push_back(make_texture(dev, "Mip Level", lw, lh, wg::WGPUTextureFormat_RGBA8Unorm,
                                       TU::StorageBinding | TU::CopySrc));
        level = make_view(dev, scratch.back().get());
      } else {
        level = make_level_view(dev, source.texture.get(), k);
      }
      wg::WGPUBindGroupEntry e[2] = {entry_view(0, above.get()), entry_view(1, level.get())};
      groups.push_back(make_bind_group(dev, "Downsample BG", pipelines_->downsample_layout.get(), e, 2));
      dispatch(dev, encoder.get(), pipelines_->downsample.get(), groups.back().get(), div_ceil(lw, 8),
               div_ceil(lh, 8));
      // Recorded before the loop goes on, because the next level reads this one from the source
      // texture and not from the scratch.
      if (compat) {
        wg::WGPUTexelCopyTextureInfo from{scratch.back().get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
        wg::WGPUTexelCopyTextureInfo to{source.texture.get(), k, {0, 0, 0}, wg::WGPUTextureAspect_All};
        wg::WGPUExtent3D size{lw, lh, 1};
        api.wgpuCommandEncoderCopyTextureToTexture(encoder.get(), &from, &to, &size);
      }
    }
    submit(dev, encoder);
    CapturedErrors errors = capture.finish();
    // Memory is checked first, as a failed allocation can bring validation errors with it and the
    // caller needs the real cause. Destroying the texture frees its memory without waiting for the
    // last reference.
    if (errors.out_of_memory) {
      api.wgpuTextureDestroy(source.texture.get());
      return std::unexpected(GpuProcessError::out_of_memory(*errors.out_of_memory));
    }
    if (errors.validation || errors.other) {
      api.wgpuTextureDestroy(source.texture.get());
      return std::unexpected(GpuProcessError::validation(errors.validation ? *errors.validation : *errors.other));
    }
  }
  source.view = make_view(dev, source.texture.get());
  source.width = width;
  source.height = height;
  source.mip_levels = levels;
  const auto haze_start = Clock::now();
  // Computed once per source; renders that use dehaze only upload the stored values.
  source.haze = std::make_shared<const haze::Plane>(haze::plane_from_srgb8(rgba, width, height));
  // A full mip chain takes about 4/3 of level 0, so 16/3 bytes per pixel, and 3145728 is 3 x
  // 1048576. 4000x3000 gives 61. t_ms includes the haze time.
  log::info(kTarget, "[Pipeline] kind=upload src={}x{} mips={} vram_mb={} t_ms={} voile_ms={}", width, height, levels,
            static_cast<std::uint64_t>(width) * height * 16 / 3145728, ms_since(start), ms_since(haze_start));
  return source;
}

// Renders one region: resample the source into a padded half-float texture, blur that as needed,
// run the develop pass into the output texture, optionally count a histogram, then read everything
// back. The device lock is held throughout, because the parameter buffers and the histogram
// staging buffer are reused by each render.
GpuResult<RegionOutput> GpuProcessor::render_region_with_masks(const ResidentSource& source,
                                                               const RegionRequest& request,
                                                               const AllAdjustments& adjustments,
                                                               std::span<const MaskView> masks) {
  auto block = std::make_unique<AllAdjustments>(adjustments);
  // Limits the count to the views actually passed, so that masks[i] stays in range below: a count
  // of 5 with 3 views becomes 3.
  block->mask_count = std::min<std::uint32_t>({block->mask_count, static_cast<std::uint32_t>(masks.size()),
                                               static_cast<std::uint32_t>(kMaxMaskSlots)});
  const std::uint32_t slots = block->mask_count;
  // Taken before the lock, so elapsed_ms includes the wait for other users of the device.
  const auto start = Clock::now();
  DeviceLock device_lock(ctx_.device());

  const std::uint32_t out_w = request.out_w;
  const std::uint32_t out_h = request.out_h;
  // Written as !(x > 0) so that NaN is refused along with zero and negative sizes.
  if (out_w == 0 || out_h == 0 || !(request.src_w > 0) || !(request.src_h > 0))
    return std::unexpected(GpuProcessError::other(fmt::format("Région vide : {}", request.to_string())));
  const std::uint32_t side = ctx_.limits().max_texture_dimension_2d;
  if (out_w > side || out_h > side)
    return std::unexpected(
        GpuProcessError::out_of_memory(fmt::format("Sortie {}x{} au-delà du GPU (max {})", out_w, out_h, side)));

  // Taken from the width alone and used on both axes: 3000 source pixels into 1000 give 3.0. src_h
  // is only checked and logged, so the height covered is out_h * scale.
  const float scale = request.src_w / static_cast<float>(out_w);
  std::uint32_t level = 0;
  // Picks the smallest level that still has at least one texel per output pixel: scale 3 gives
  // level 1, scale 5 gives level 2, capped at the last level.
  if (!(scale < 2.0f) && source.mip_levels >= 2)
    level = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::floor(std::log2(scale))), source.mip_levels - 1);
  // Blur radii follow the size of the whole picture at this scale, not of the region, so a detail
  // looks the same however it is cropped. A 6000x4000 source at scale 4 is 1000 high, so s is
  // about 0.926; 0.1 is the floor.
  const float s = std::max(std::min(source.width / scale, source.height / scale) / 1080.0f, 0.1f);
  const NeededBlurs blurs = needed_blurs(*block, slots);
  const std::uint32_t r_sharp = blur_radius(2.0f, s);
  const std::uint32_t r_clarity = blur_radius(8.0f, s);
  const std::uint32_t r_structure = blur_radius(40.0f, s);
  // Extra border rendered around the region so that blurs near its edge see real neighbours. The
  // widest blur in use sets it; unused blurs add nothing.
  std::uint32_t apron = 0;
  if (blurs.sharpness) apron = std::max(apron, r_sharp);
  if (blurs.clarity) apron = std::max(apron, r_clarity);
  if (blurs.structure) apron = std::max(apron, r_structure);
  const std::uint32_t longest = std::max(out_w, out_h);
  // Keeps the padded size within the device limit: with side 8192 and a longest side of 8000, at
  // most 96 pixels fit on each side.
  apron = std::min(apron, longest >= side ? 0u : (side - longest) / 2);
  const std::uint32_t pw = out_w + 2 * apron;
  const std::uint32_t ph = out_h + 2 * apron;
  // The apron is in output pixels, so it is scaled to source pixels: src_x 100 with apron 10 at
  // scale 2 starts at 80. Near the picture's edge the origin can be negative.
  const float origin_x = request.src_x - static_cast<float>(apron) * scale;
  const float origin_y = request.src_y - static_cast<float>(apron) * scale;
  // True when each padded pixel falls exactly on one source pixel, which takes level 0, a scale of
  // 1 and a whole-number origin.
  const bool identity = level == 0 && std::fabs(scale - 1.0f) < 0.000001f && origin_x == std::trunc(origin_x) &&
                        origin_y == std::trunc(origin_y);

  GpuDevice& dev = ctx_.device();
  const wg::Api& api = *dev.api;
  const auto& pl = *pipelines_;
  namespace TU = wg::TextureUsage;
  const auto f16_usage = TU::TextureBinding | TU::StorageBinding;
  // The region, the ping-pong and the blur textures share this key, so pooled ones are
  // interchangeable, and another render of the same padded size can reuse them.
  const TexKey padded_key{wg::WGPUTextureFormat_RGBA16Float, pw, ph, f16_usage};
  const TexKey output_key{wg::WGPUTextureFormat_RGBA8Unorm, out_w, out_h,
                          TU::CopySrc | TU::TextureBinding | TU::StorageBinding};

  std::optional<PendingMap> pixel_map;
  std::optional<PendingMap> histogram_map;
  Buffer staging;
  // WebGPU wants the row pitch of a texture-to-buffer copy to be a multiple of 256: rows of 100
  // pixels have 400 bytes, for which 512 is the smallest valid pitch.
  const std::uint32_t pitch = row_pitch(out_w);
  {
    ErrorCapture capture(dev);
    // Borrowed textures go back to the pool on every path out of here.
    struct Borrowed {
      TexturePool& pool;
      std::vector<std::pair<TexKey, Texture>> items;
      // Returns the raw handle and not a reference into items, since a later take may reallocate
      // the vector.
      wg::WGPUTexture take(GpuDevice& d, const TexKey& k, const char* label) {
        items.emplace_back(k, pool.acquire(d, k, label));
        return items.back().second.get();
      }
      ~Borrowed() {
        for (auto& [k, t] : items) pool.release(k, std::move(t));
      }
    } borrowed{*pool_, {}};

    TextureView region_view = make_view(dev, borrowed.take(dev, padded_key, "Region f16"));
    TextureView ping_view, sharp_view, clarity_view, structure_view;
    if (blurs.any()) ping_view = make_view(dev, borrowed.take(dev, padded_key, "Region Ping Pong"));
    if (blurs.sharpness) sharp_view = make_view(dev, borrowed.take(dev, padded_key, "Region Sharpness Blur"));
    if (blurs.clarity) clarity_view = make_view(dev, borrowed.take(dev, padded_key, "Region Clarity Blur"));
    if (blurs.structure) structure_view = make_view(dev, borrowed.take(dev, padded_key, "Region Structure Blur"));
    // Must stay the last texture taken: the copy to the staging buffer finds the output as
    // borrowed.items.back().
    TextureView output_view = make_view(dev, borrowed.take(dev, output_key, "Region Output"));

    // Resample.
    const ResampleParams rp{origin_x, origin_y, scale, level, pw, ph, identity ? 1u : 0u, 0};
    api.wgpuQueueWriteBuffer(dev.queue, resample_params_.get(), 0, &rp, sizeof rp);
    {
      wg::WGPUBindGroupEntry e[3] = {entry_view(0, source.view.get()), entry_view(1, region_view.get()),
                                     entry_buffer(2, resample_params_.get())};
      auto group = make_bind_group(dev, "Resample BG", pl.resample_layout.get(), e, 3);
      auto encoder = make_encoder(dev, "Resample");
      dispatch(dev, encoder.get(), pl.resample.get(), group.get(), div_ceil(pw, 8), div_ceil(ph, 8));
      // Submitted on its own before the blurs, because run_blur submits separate encoders that
      // read this region.
      submit(dev, encoder);
    }
    // Blurs at output resolution.
    if (blurs.sharpness)
      run_blur(region_view.get(), ping_view.get(), sharp_view.get(), r_sharp, pw, ph, "Region H-Blur BG",
               "Region V-Blur BG");
    if (blurs.clarity)
      run_blur(region_view.get(), ping_view.get(), clarity_view.get(), r_clarity, pw, ph, "Region H-Blur BG",
               "Region V-Blur BG");
    if (blurs.structure)
      run_blur(region_view.get(), ping_view.get(), structure_view.get(), r_structure, pw, ph, "Region H-Blur BG",
               "Region V-Blur BG");

    // Masks and the haze plane read the normalised source position of each
    // padded pixel's centre.
    const float sw = static_cast<float>(std::max<std::uint32_t>(source.width, 1));
    const float sh = static_cast<float>(std::max<std::uint32_t>(source.height, 1));
    // A padded pixel p maps to uv_o + p * uv_s. With source width 4000, scale 2 and origin_x 80,
    // uv_sx is 0.0005 and uv_ox is 81 / 4000 = 0.02025, so pixel 10 reads at 0.02525.
    const float uv_sx = scale / sw, uv_sy = scale / sh;
    const float uv_ox = (origin_x + 0.5f * scale) / sw, uv_oy = (origin_y + 0.5f * scale) / sh;
    for (std::uint32_t i = 0; i < slots; ++i) {
      auto& m = block->mask_adjustments[i];
      m.uv_sx = uv_sx;
      m.uv_sy = uv_sy;
      m.uv_ox = uv_ox;
      m.uv_oy = uv_oy;
    }
    // Cells the plane does not fill stay zero, and surplus ones are dropped. The mapping is the
    // same as for the masks. Without dehaze the buffer is still bound but not rewritten.
    if (dehaze_used(*block, slots) && source.haze) {
      const auto& plane = *source.haze;
      HazePlane values{};
      std::copy_n(plane.values.begin(), std::min<std::size_t>(plane.values.size(), kHazePlaneCells), values.values);
      api.wgpuQueueWriteBuffer(dev.queue, haze_plane_.get(), 0, &values, sizeof values);
      block->haze = HazeParams{plane.air, static_cast<float>(plane.width), static_cast<float>(plane.height), 0,
                               uv_sx, uv_sy, uv_ox, uv_oy};
    }
    // Has to follow the mask and haze steps above, which fill in block.
    api.wgpuQueueWriteBuffer(dev.queue, adjustments_.get(), 0, block.get(), sizeof(AllAdjustments));
    FrameParams frame{};
    frame.virtual_w = static_cast<float>(source.width) / scale;
    frame.virtual_h = static_cast<float>(source.height) / scale;
    // The unpadded origin in output pixels, 50 for src_x 100 at scale 2; the apron is passed
    // separately, so it must not be subtracted here as well.
    frame.origin_x = request.src_x / scale;
    frame.origin_y = request.src_y / scale;
    frame.apron_x = apron;
    frame.apron_y = apron;
    api.wgpuQueueWriteBuffer(dev.queue, frame_params_.get(), 0, &frame, sizeof frame);

    // Each index equals its binding number. A bind group must be complete, so masks past slots,
    // skipped blurs and the lookup table get placeholder views.
    std::array<wg::WGPUBindGroupEntry, 22> entries{};
    entries[0] = entry_view(0, region_view.get());
    entries[1] = entry_view(1, output_view.get());
    entries[2] = entry_buffer(2, adjustments_.get());
    for (std::uint32_t i = 0; i < 11; ++i)
      entries[3 + i] = entry_view(3 + i, i < slots ? masks[i] : mask_placeholder_.get());
    entries[14] = entry_view(14, lut_placeholder_.get());
    entries[15] = entry_sampler(15, lut_sampler_.get());
    entries[16] = entry_view(16, blurs.sharpness ? sharp_view.get() : blur_placeholder_.get());
    entries[17] = entry_view(17, blurs.clarity ? clarity_view.get() : blur_placeholder_.get());
    entries[18] = entry_view(18, blurs.structure ? structure_view.get() : blur_placeholder_.get());
    entries[19] = entry_buffer(19, frame_params_.get());
    entries[20] = entry_sampler(20, mask_sampler_.get());
    entries[21] = entry_buffer(21, haze_plane_.get());
    BindGroup main_group = make_bind_group(dev, "Region Main BG", pl.main_layout.get(), entries.data(), entries.size());

    staging = make_buffer(dev, "Region Staging", static_cast<std::uint64_t>(pitch) * out_h,
                          wg::BufferUsage::MapRead | wg::BufferUsage::CopyDst);
    auto encoder = make_encoder(dev, "Region Main");
    dispatch(dev, encoder.get(), pl.main.get(), main_group.get(), div_ceil(out_w, 8), div_ceil(out_h, 8));
    {
      wg::WGPUTexelCopyTextureInfo src{borrowed.items.back().second.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
      wg::WGPUTexelCopyBufferInfo dst{{0, pitch, out_h}, staging.get()};
      wg::WGPUExtent3D extent{out_w, out_h, 1};
      api.wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    }
    BindGroup histogram_group;
    if (request.compute_histogram) {
      const std::uint32_t stride = histogram_stride(static_cast<std::uint64_t>(out_w) * out_h);
      // The bins still hold the previous histogram. The reset is recorded in the encoder ahead of
      // the dispatch, so it runs before the counting.
      api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), histogram_zero_.get(), 0, histogram_bins_.get(), 0, 4096);
      const std::uint32_t hp[4] = {out_w, out_h, stride, 0};
      api.wgpuQueueWriteBuffer(dev.queue, histogram_params_.get(), 0, hp, sizeof hp);
      wg::WGPUBindGroupEntry he[3] = {entry_view(0, output_view.get()), entry_buffer(1, histogram_bins_.get()),
                                      entry_buffer(2, histogram_params_.get())};
      histogram_group = make_bind_group(dev, "Region Histogram BG", pl.histogram_layout.get(), he, 3);
      // Groups cover 16 sampled positions per axis, not 16 pixels: a width of 1920 with stride 2
      // has 960 samples and takes 60 groups.
      dispatch(dev, encoder.get(), pl.histogram.get(), histogram_group.get(), div_ceil(div_ceil(out_w, stride), 16),
               div_ceil(div_ceil(out_h, stride), 16));
      api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), histogram_bins_.get(), 0, histogram_staging_.get(), 0,
                                               4096);
    }
    submit(dev, encoder);

    // Closed after the last submit so that the whole render is covered. The maps are requested
    // only once no error was found, so a failed render leaves no staging buffer mapped.
    CapturedErrors errors = capture.finish();
    if (errors.out_of_memory) {
      log::error(kTarget, "[GPU] OOM pendant render_region {}: {}", request.to_string(), *errors.out_of_memory);
      return std::unexpected(GpuProcessError::out_of_memory(*errors.out_of_memory));
    }
    if (errors.validation || errors.other) {
      const std::string& text = errors.validation ? *errors.validation : *errors.other;
      log::error(kTarget, "[GPU] Validation pendant render_region {}: {}", request.to_string(), text);
      return std::unexpected(GpuProcessError::validation(text));
    }
    pixel_map.emplace(dev, staging.get(), static_cast<std::size_t>(pitch) * out_h);
    if (request.compute_histogram) histogram_map.emplace(dev, histogram_staging_.get(), 4096);
  }

  RegionOutput out;
  const MapResult& mapped = pixel_map->wait();
  if (mapped.status == wg::WGPUMapAsyncStatus_CallbackCancelled)
    return std::unexpected(GpuProcessError::other(fmt::format("Erreur réception: {}", mapped.describe())));
  if (!mapped.ok()) return std::unexpected(GpuProcessError::other(fmt::format("Erreur mapping: {}", mapped.describe())));
  const std::size_t bytes = static_cast<std::size_t>(out_w) * out_h * 4;
  std::uint8_t* dst = nullptr;
  // Only an exact size counts: 100x50 needs 20000 bytes. Any other span is ignored and the pixels
  // go into the result.
  if (request.into.size() == bytes) {
    dst = request.into.data();
    out.pixels_in_destination = true;
  } else {
    out.pixels.resize(bytes);
    dst = out.pixels.data();
  }
  {
    const std::size_t size = static_cast<std::size_t>(pitch) * out_h;
    const auto* data = static_cast<const std::uint8_t*>(api.wgpuBufferGetConstMappedRange(staging.get(), 0, size));
    if (data) {
      // Rows without padding are copied in one go, as with 1920 pixels, whose 7680 bytes are 30 x
      // 256. Otherwise each row is copied alone and its padding dropped.
      if (pitch == out_w * 4) {
        std::memcpy(dst, data, bytes);
      } else {
        for (std::uint32_t y = 0; y < out_h; ++y)
          std::memcpy(dst + static_cast<std::size_t>(y) * out_w * 4, data + static_cast<std::size_t>(y) * pitch,
                      static_cast<std::size_t>(out_w) * 4);
      }
    } else if (out.pixels_in_destination) {
      // The vector was zeroed by resize, but the caller's memory can hold old data, so only that
      // is cleared.
      std::memset(dst, 0, bytes);
    }
    api.wgpuBufferUnmap(staging.get());
  }
  if (histogram_map) {
    // Waiting here singles out cancellation; read_histogram then waits on the same map, handles
    // other failures, copies the counts and unmaps the buffer.
    const MapResult& hm = histogram_map->wait();
    if (hm.status == wg::WGPUMapAsyncStatus_CallbackCancelled)
      return std::unexpected(GpuProcessError::other(fmt::format("Erreur réception histogramme: {}", hm.describe())));
    auto h = read_histogram(*histogram_map);
    if (!h) return std::unexpected(std::move(h).error());
    out.histogram = *h;
  }
  out.width = out_w;
  out.height = out_h;
  out.scale = scale;
  out.mip_level = level;
  out.apron = apron;
  out.elapsed_ms = static_cast<std::uint64_t>(ms_since(start));
  log::debug(kTarget,
             "[Pipeline] kind=region src=({:.1f},{:.1f} {:.1f}x{:.1f}) out={}x{} scale={:.4f} mip={} apron={} "
             "identity={} hist={} t_ms={}",
             request.src_x, request.src_y, request.src_w, request.src_h, out_w, out_h, scale, level, apron, identity,
             request.compute_histogram, out.elapsed_ms);
  return out;
}

}  // namespace ostrel::gpu
