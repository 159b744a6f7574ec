// The full-image develop render.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/core.h>
#include <thread>

#include "core/log.h"
#include "develop/haze.h"
#include "gpu/pipelines.h"
#include "gpu/processor.h"
#include "gpu/render_common.h"

namespace ostrel::gpu {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::processor";

using Clock = std::chrono::steady_clock;

// The cast truncates, so 1.9 ms is reported as 1. The steady clock doesn't move when the system
// time is adjusted, so an interval can't come out negative.
long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Writes the line to the log (at Info) and, in every case, to standard error.
void debug_line(const std::string& line) {
  // The text goes in as an argument, never as the format string, so braces or percent signs inside
  // it are printed as they are.
  log::info(kTarget, "{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The half float nearest to b / 255, for every byte.
const std::array<std::uint16_t, 256>& byte_to_half() {
  // Built on the first call and kept for the life of the program. The language makes this
  // initialisation thread-safe, so concurrent first callers all see the finished table.
  static const std::array<std::uint16_t, 256> table = [] {
    std::array<std::uint16_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = f32_to_f16(static_cast<float>(b) / 255.0f);
    return t;
  }();
  return table;
}

}  // namespace

// Each byte becomes the half float nearest to b / 255, values left
// sRGB-encoded. Large images are converted on up to 8 threads.
std::vector<std::uint16_t> convert_srgb_to_linear_f16(std::span<const std::uint8_t> rgba) {
  // Looked up once before any worker starts, so the threads only read a table that is already
  // complete.
  const auto& table = byte_to_half();
  std::vector<std::uint16_t> out(rgba.size());
  auto convert = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out[i] = table[rgba[i]];
  };
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, in which case 4 is assumed.
  std::size_t threads = hw == 0 ? 4 : std::min(hw, 8u);
  std::size_t n = rgba.size();
  // The threshold counts bytes, not pixels: 1048576 bytes is a 512x512 RGBA image. Anything
  // smaller is converted on the calling thread, with no thread start-up cost.
  if (n >= 1048576 && threads >= 2) {
    // Rounded up to a multiple of 4 so that each worker starts on a whole RGBA pixel. For example,
    // 1200000 bytes on 8 threads gives chunks of 150000.
    std::size_t chunk = (n / threads + 3) / 4 * 4;
    std::vector<std::jthread> workers;
    // The ranges don't overlap, so the workers write to the shared output without a lock. The
    // jthreads join when the vector is destroyed at the end of this branch, before the result is
    // returned.
    for (std::size_t from = 0; from < n; from += chunk) workers.emplace_back(convert, from, std::min(n, from + chunk));
  } else {
    convert(0, n);
  }
  return out;
}

// Renders the whole image in one go: check the input, prepare a private adjustment block, widen
// the pixels to RGBA half floats, upload, run the needed blurs, run the main pass and the optional
// histogram pass, then read back. The result has as many channels per pixel as the input, 3 or 4.
// The device lock covers all of it because the uniform, haze and histogram buffers are members
// reused by every call.
GpuResult<DevelopedImage> GpuProcessor::process_with_masks_and_haze(std::span<const std::uint8_t> pixels,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    const AllAdjustments& adjustments,
                                                                    bool compute_histogram,
                                                                    std::span<const MaskView> masks,
                                                                    const haze::Plane* haze_plane) {
  GpuDevice& dev = ctx_.device();
  const wg::Api& api = *dev.api;
  const auto& pl = *pipelines_;
  // The whole render, read-back included, holds the device.
  DeviceLock device_lock(dev);

  // Input outside what the render can work on is refused before anything
  // else (a size of 0 is an ordinary error, not a lack of memory).
  const std::uint64_t px = static_cast<std::uint64_t>(width) * height;
  // The product above is widened to 64 bits before multiplying; in 32 bits, 65536x65536 would wrap
  // to 0.
  if (width == 0 || height == 0)
    return std::unexpected(GpuProcessError::other(fmt::format("Image vide : {}x{}", width, height)));
  // The buffer length alone tells RGB from RGBA. This is unambiguous only because px is non-zero
  // by now; with zero pixels an empty buffer would match both.
  const bool rgb = pixels.size() == px * 3;
  if (!rgb && pixels.size() != px * 4)
    return std::unexpected(GpuProcessError::other(
        fmt::format("Tampon de {} octets pour une image {}x{}", pixels.size(), width, height)));

  // The block, on our own copy.
  auto block = std::make_unique<AllAdjustments>(adjustments);
  // The smallest of the requested count, the views actually passed and the slot capacity. Later
  // loops index both masks and mask_adjustments up to this value, so neither can be overrun.
  block->mask_count = std::min<std::uint32_t>({block->mask_count, static_cast<std::uint32_t>(masks.size()),
                                               static_cast<std::uint32_t>(kMaxMaskSlots)});
  const std::uint32_t slots = block->mask_count;
  const float fw = static_cast<float>(std::max<std::uint32_t>(width, 1));
  const float fh = static_cast<float>(std::max<std::uint32_t>(height, 1));
  for (std::uint32_t i = 0; i < slots; ++i) {
    auto& m = block->mask_adjustments[i];
    // Scale times an integer pixel coordinate plus the offset gives the centre of that pixel in
    // 0..1. With a width of 4, the scale is 0.25 and the offset 0.125, so pixel 0 maps to 0.125
    // and pixel 3 to 0.875.
    m.uv_sx = 1.0f / fw;
    m.uv_sy = 1.0f / fh;
    m.uv_ox = 0.5f / fw;
    m.uv_oy = 0.5f / fh;
  }
  const bool dehaze = dehaze_used(*block, slots);
  std::unique_ptr<HazePlane> haze_buffer;
  if (dehaze) {
    // Declared outside the inner branch because plane may point to it until the parameters below
    // have been derived.
    haze::Plane computed;
    const haze::Plane* plane = haze_plane;
    if (!plane) {
      // Without a plane from the caller, one is computed from the pixels as received, before the
      // RGB input is widened.
      computed = haze::plane_from_srgb8(pixels, width, height);
      plane = &computed;
    }
    haze_buffer = std::make_unique<HazePlane>(haze::to_buffer(*plane));
    block->haze = haze::full_image_params(*plane, width, height);
  }

  // Started after the lock, the checks and any haze plane computation, so the total logged at the
  // end excludes their time.
  const auto total_start = Clock::now();
  const auto& g = block->global;
  debug_line(fmt::format("[GPU Debug] process() start | dims={}x{} inputBytes={} maskCount={}", width, height,
                         pixels.size(), slots));
  debug_line(fmt::format("[GPU Debug] process() ajustements | exp={} bright={} contrast={} sat={} vib={} temp={} "
                         "tint={} high={} shad={} white={} black={} sharp={} clarity={} structure={} centre={}",
                         g.exposure, g.brightness, g.contrast, g.saturation, g.vibrance, g.temperature, g.tint,
                         g.highlights, g.shadows, g.whites, g.blacks, g.sharpness, g.clarity, g.structure, g.centre));

  // A side over the texture limit is reported with the same error kind as a real allocation
  // failure, so callers handle both alike.
  const std::uint32_t max_side = ctx_.limits().max_texture_dimension_2d;
  if (width > max_side || height > max_side)
    return std::unexpected(GpuProcessError::out_of_memory(
        fmt::format("Image {}x{} trop grande pour le GPU (max: {}x{})", width, height, max_side, max_side)));

  // Must stay at function scope: for RGB input the rgba span refers to this storage until the
  // conversion is done. RGBA input is used in place, without a copy.
  std::vector<std::uint8_t> rgba_copy;
  std::span<const std::uint8_t> rgba = pixels;
  if (rgb) {
    rgba_copy.resize(px * 4);
    for (std::uint64_t i = 0; i < px; ++i) {
      rgba_copy[i * 4] = pixels[i * 3];
      rgba_copy[i * 4 + 1] = pixels[i * 3 + 1];
      rgba_copy[i * 4 + 2] = pixels[i * 3 + 2];
      // RGB input has no alpha, so each pixel is made fully opaque.
      rgba_copy[i * 4 + 3] = 255;
    }
    rgba = rgba_copy;
  }
  log_rgb_samples_u8("INPUT RGBA", rgba, width, height);

  const auto convert_start = Clock::now();
  std::vector<std::uint16_t> halves = convert_srgb_to_linear_f16(rgba);
  log::info(kTarget, "[GPU Debug] Conversion u8->f16 terminée en {}ms", ms_since(convert_start));
  log_f16_samples("INPUT f16", halves, width, height);

  namespace TU = wg::TextureUsage;
  std::vector<std::uint8_t> out;
  std::optional<PendingMap> pixel_map;
  std::optional<PendingMap> histogram_map;
  // The staging buffer and the pending maps are declared outside the block below because the
  // read-back happens after the textures have been released.
  Buffer staging;
  // WebGPU requires the row stride of a texture-to-buffer copy to be a multiple of 256, so it may
  // exceed width * 4. A row of 100 pixels takes 400 bytes, and the next valid stride is 512.
  const std::uint32_t pitch = row_pitch(width);
  Clock::time_point popped;
  NeededBlurs blurs;
  {
    // Everything the API may reject happens inside the two scopes.
    ErrorCapture capture(dev);
    const auto resources_start = Clock::now();

    Texture input = make_texture(dev, "Input Texture", width, height, wg::WGPUTextureFormat_RGBA16Float,
                                 TU::CopyDst | TU::TextureBinding);
    {
      wg::WGPUTexelCopyTextureInfo dst{input.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
      // Four half floats make 8 bytes per pixel. Queue writes don't have the 256-byte row rule, so
      // the rows can be tightly packed.
      wg::WGPUTexelCopyBufferLayout layout{0, width * 8, height};
      wg::WGPUExtent3D extent{width, height, 1};
      api.wgpuQueueWriteTexture(dev.queue, &dst, halves.data(), halves.size() * 2, &layout, &extent);
    }
    TextureView input_view = make_view(dev, input.get());
    // The queue write has already taken its copy, so the memory can go now. Swapping with an empty
    // vector really frees it, whereas clear() would keep the capacity during the rest of the
    // render.
    std::vector<std::uint16_t>().swap(halves);

    // Relative to a short side of 1080 pixels: a 6000x4320 image gives 4.0. It goes to blur_radius
    // with each blur's base radius.
    const float scale = static_cast<float>(std::min(width, height)) / 1080.0f;
    // Decides which textures get allocated. Each full-size one costs 8 bytes per pixel, or 192 MB
    // for 24 megapixels, so unneeded ones are never created.
    blurs = needed_blurs(*block, slots);
    const auto blur_usage = TU::TextureBinding | TU::StorageBinding;
    Texture ping_pong, sharp_tex, clarity_tex, structure_tex;
    TextureView ping_view, sharp_view, clarity_view, structure_view;
    if (blurs.any()) {
      // One intermediate texture serves all three blurs, since they are run one after another.
      ping_pong = make_texture(dev, "Ping Pong", width, height, wg::WGPUTextureFormat_RGBA16Float, blur_usage);
      ping_view = make_view(dev, ping_pong.get());
    }
    auto blur_texture = [&](bool needed, const char* label, Texture& t, TextureView& v) {
      // The handles stay empty for an unneeded blur; the main bind group then takes the
      // placeholder, testing the same flags.
      if (!needed) return;
      t = make_texture(dev, label, width, height, wg::WGPUTextureFormat_RGBA16Float, blur_usage);
      v = make_view(dev, t.get());
    };
    blur_texture(blurs.sharpness, "Sharpness Blur", sharp_tex, sharp_view);
    blur_texture(blurs.clarity, "Clarity Blur", clarity_tex, clarity_view);
    blur_texture(blurs.structure, "Structure Blur", structure_tex, structure_view);

    // Storage is for the main pass to write, texture binding for the histogram pass to read, and
    // CopySrc for the read-back.
    Texture output = make_texture(dev, "Output Texture", width, height, wg::WGPUTextureFormat_RGBA8Unorm,
                                  TU::CopySrc | TU::TextureBinding | TU::StorageBinding);
    TextureView output_view = make_view(dev, output.get());
    log::info(kTarget, "[GPU Debug] Ressources GPU prêtes en {}ms", ms_since(resources_start));

    const auto blurs_start = Clock::now();
    // Every blur starts from the input, not from a previous blur's result, so they don't depend on
    // one another's output.
    if (blurs.sharpness)
      run_blur(input_view.get(), ping_view.get(), sharp_view.get(), blur_radius(2.0f, scale), width, height,
               "H-Blur BG", "V-Blur BG");
    if (blurs.clarity)
      run_blur(input_view.get(), ping_view.get(), clarity_view.get(), blur_radius(8.0f, scale), width, height,
               "H-Blur BG", "V-Blur BG");
    if (blurs.structure)
      run_blur(input_view.get(), ping_view.get(), structure_view.get(), blur_radius(40.0f, scale), width, height,
               "H-Blur BG", "V-Blur BG");
    log::info(kTarget, "[GPU Debug] Blurs terminés en {}ms | sharpness={} clarity={} structure={}",
              ms_since(blurs_start), blurs.sharpness, blurs.clarity, blurs.structure);

    if (haze_buffer) api.wgpuQueueWriteBuffer(dev.queue, haze_plane_.get(), 0, haze_buffer.get(), sizeof(HazePlane));
    // Queue writes take effect before any command buffer submitted after them, so the main pass
    // sees this block even though it is encoded later.
    api.wgpuQueueWriteBuffer(dev.queue, adjustments_.get(), 0, block.get(), sizeof(AllAdjustments));
    FrameParams frame{};
    // The virtual size equals the image size because this render covers the whole image.
    frame.virtual_w = static_cast<float>(width);
    frame.virtual_h = static_cast<float>(height);
    api.wgpuQueueWriteBuffer(dev.queue, frame_params_.get(), 0, &frame, sizeof frame);

    const auto main_start = Clock::now();
    // Indices match binding numbers. All 22 entries are filled whatever the settings, with
    // placeholders standing in for absent masks, LUT and blurs, so one layout and one pipeline
    // serve every case.
    std::array<wg::WGPUBindGroupEntry, 22> entries{};
    entries[0] = entry_view(0, input_view.get());
    entries[1] = entry_view(1, output_view.get());
    entries[2] = entry_buffer(2, adjustments_.get());
    // Masks occupy bindings 3 to 13. With two masks, bindings 3 and 4 get their views and 5 to 13
    // get the placeholder.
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
    BindGroup main_group = make_bind_group(dev, "Main Bind Group", pl.main_layout.get(), entries.data(), entries.size());

    auto encoder = make_encoder(dev, nullptr);
    // Group counts are rounded up so that the partial blocks at the right and bottom edges are
    // rendered too: a width of 1001 needs 126 groups, not 125.
    dispatch(dev, encoder.get(), pl.main.get(), main_group.get(), div_ceil(width, 8), div_ceil(height, 8));
    // WebGPU lets a MapRead buffer be combined only with CopyDst, so the output has to be copied
    // into a separate buffer to be read by the CPU.
    staging = make_buffer(dev, "Output Staging Buffer", static_cast<std::uint64_t>(pitch) * height,
                          wg::BufferUsage::MapRead | wg::BufferUsage::CopyDst);
    {
      wg::WGPUTexelCopyTextureInfo src{output.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
      wg::WGPUTexelCopyBufferInfo dst{{0, pitch, height}, staging.get()};
      wg::WGPUExtent3D extent{width, height, 1};
      api.wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    }
    std::string histogram_note;
    BindGroup histogram_group;
    if (compute_histogram) {
      const std::uint32_t stride = histogram_stride(px);
      // Counts the sampled columns first, then the groups of 16 that cover them. With a width of
      // 6000 and a stride of 4, that is 1500 samples and 94 groups.
      const std::uint32_t gx = std::max<std::uint32_t>(1, div_ceil(div_ceil(width, stride), 16));
      const std::uint32_t gy = std::max<std::uint32_t>(1, div_ceil(div_ceil(height, stride), 16));
      // The bins buffer is reused between renders, so it is zeroed inside the same command stream,
      // ahead of the pass. The order clear, dispatch, copy to staging must be kept, or counts from
      // an earlier image would leak in.
      api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), histogram_zero_.get(), 0, histogram_bins_.get(), 0, 4096);
      const std::uint32_t hp[4] = {width, height, stride, 0};
      api.wgpuQueueWriteBuffer(dev.queue, histogram_params_.get(), 0, hp, sizeof hp);
      wg::WGPUBindGroupEntry he[3] = {entry_view(0, output_view.get()), entry_buffer(1, histogram_bins_.get()),
                                      entry_buffer(2, histogram_params_.get())};
      histogram_group = make_bind_group(dev, "Histogram Bind Group", pl.histogram_layout.get(), he, 3);
      dispatch(dev, encoder.get(), pl.histogram.get(), histogram_group.get(), gx, gy, 1, "Histogram Pass");
      api.wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), histogram_bins_.get(), 0, histogram_staging_.get(), 0,
                                               4096);
      histogram_note = fmt::format(" + histogram(stride={}, dispatch={}x{})", stride, gx, gy);
    }
    submit(dev, encoder);
    log::info(kTarget, "[GPU Debug] Pass principal + copy_to_buffer{} soumis en {}ms", histogram_note,
              ms_since(main_start));

    // Closed only after the submit, so that errors from creation, encoding and submission are all
    // caught, and before mapping, so that a failed render never reaches the read-back.
    CapturedErrors errors = capture.finish();
    popped = Clock::now();
    // Tested first because a failed allocation leaves an invalid object whose later use raises
    // validation errors too; memory is then the real cause to report.
    if (errors.out_of_memory) {
      log::error(kTarget, "[GPU] OOM capturé pendant process() {}x{}: {}", width, height, *errors.out_of_memory);
      return std::unexpected(GpuProcessError::out_of_memory(*errors.out_of_memory));
    }
    if (errors.validation || errors.other) {
      const std::string& text = errors.validation ? *errors.validation : *errors.other;
      log::error(kTarget, "[GPU] Erreur de validation capturée pendant process() {}x{}: {}", width, height, text);
      return std::unexpected(GpuProcessError::validation(text));
    }
    // Read-back requests: the textures may go, the copies are recorded.
    pixel_map.emplace(dev, staging.get(), static_cast<std::size_t>(pitch) * height);
    // Both maps are requested before either is waited for. They come after the submit because a
    // buffer that is mapped or pending a map can't be used in a submission.
    if (compute_histogram) histogram_map.emplace(dev, histogram_staging_.get(), 4096);
  }

  const MapResult& mapped = pixel_map->wait();
  // Cancellation and mapping failure share one error kind and differ only in their message.
  if (mapped.status == wg::WGPUMapAsyncStatus_CallbackCancelled)
    return std::unexpected(GpuProcessError::other(fmt::format("Erreur réception: {}", mapped.describe())));
  if (!mapped.ok())
    return std::unexpected(GpuProcessError::other(fmt::format("Erreur mapping buffer: {}", mapped.describe())));
  out.resize(px * 4);
  {
    const std::size_t size = static_cast<std::size_t>(pitch) * height;
    const auto* data = static_cast<const std::uint8_t*>(api.wgpuBufferGetConstMappedRange(staging.get(), 0, size));
    if (data) {
      // When the stride has no padding, a single copy is enough. Otherwise each row is copied
      // separately to drop the padding: with 100 pixels, 400 bytes are kept out of each stride.
      if (pitch == width * 4) {
        std::memcpy(out.data(), data, out.size());
      } else {
        for (std::uint32_t y = 0; y < height; ++y)
          std::memcpy(out.data() + static_cast<std::size_t>(y) * width * 4, data + static_cast<std::size_t>(y) * pitch,
                      static_cast<std::size_t>(width) * 4);
      }
    }
    // Unmapping invalidates the data pointer, so it has to follow the copies.
    api.wgpuBufferUnmap(staging.get());
  }
  log::info(kTarget, "[GPU Debug] Readback terminé en {}ms", ms_since(popped));
  log_rgb_samples_u8("OUTPUT RGBA", out, width, height);

  DevelopedImage result;
  if (histogram_map) {
    auto h = read_histogram(*histogram_map);
    // A failed histogram read fails the whole render, and the pixels already read back are
    // discarded.
    if (!h) return std::unexpected(std::move(h).error());
    result.histogram = *h;
  }
  debug_line(fmt::format("[GPU Debug] process() total {}x{} en {}ms", width, height, ms_since(total_start)));

  if (rgb) {
    // Packs RGBA down to RGB in place, dropping alpha. Going forwards is essential: the write
    // position 3i never passes the read position 4i. Pixel 2 moves from bytes 8-10 to 6-8, while
    // pixel 3 is still intact at 12.
    for (std::uint64_t i = 0; i < px; ++i) {
      out[i * 3] = out[i * 4];
      out[i * 3 + 1] = out[i * 4 + 1];
      out[i * 3 + 2] = out[i * 4 + 2];
    }
    out.resize(px * 3);
  }
  result.pixels = std::move(out);
  return result;
}

}  // namespace ostrel::gpu
