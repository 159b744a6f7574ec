/*
 * Builds the long-lived GPU state of one renderer and supplies the steps its renders have in
 * common. GpuProcessor::create gets the shared pipelines first, then makes the buffers,
 * placeholders, samplers and TexturePool that stay with the processor. Renders borrow textures
 * from the pool by exact key and give them back; only idle ones count against its limit. run_blur
 * and read_histogram reuse the processor's single blur-parameter and staging buffers, so one
 * render must be done with them before the next begins.
 */
#include "gpu/processor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fmt/core.h>

#include "core/log.h"
#include "gpu/pipelines.h"
#include "gpu/render_common.h"

namespace ostrel::gpu {

namespace {
constexpr std::string_view kTarget = "ostrel_lib::gpu::processor";
}

// ---- errors and texts -------------------------------------------------------

std::string GpuProcessError::to_string() const {
  switch (kind) {
    case GpuErrorKind::OutOfMemory: return fmt::format("Mémoire GPU insuffisante: {}", message);
    case GpuErrorKind::Validation: return fmt::format("Erreur de validation GPU: {}", message);
    default: return message;
  }
}

// fmt prints 1.0 as 1, so .0 is added when the text has neither a point nor an exponent. Floats
// arrive widened to double: 0.1f prints as 0.10000000149011612.
std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string RegionRequest::to_string() const {
  return fmt::format(
      "RegionRequest {{ src_x: {}, src_y: {}, src_w: {}, src_h: {}, out_w: {}, out_h: {}, compute_histogram: {} }}",
      debug_float(src_x), debug_float(src_y), debug_float(src_w), debug_float(src_h), out_w, out_h,
      compute_histogram);
}

// ---- half floats --------------------------------------------------------------

std::uint16_t f32_to_f16(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  std::uint32_t sign = (x >> 16) & 0x8000u;
  std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  // A NaN gets one fixed mantissa bit, since shifting its own bits down could leave none and turn
  // it into infinity.
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0));  // inf, NaN
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow to infinity
  if (e <= 0) {
    // At e = -10 the value is at least 2^-25, half the smallest subnormal, and rounding still
    // decides: exactly 2^-25 ties to the even 0, anything above becomes 1.
    if (e < -10) return static_cast<std::uint16_t>(sign);  // underflow to zero
    // Subnormal halves have no implied leading 1, so it is made explicit and the mantissa shifted
    // into units of 2^-24. For 2^-15, e is 0, the shift is 14 and 0x800000 becomes 0x200.
    mant |= 0x800000u;
    std::uint32_t shift = static_cast<std::uint32_t>(14 - e);
    std::uint32_t half = mant >> shift;
    std::uint32_t rest = mant & ((1u << shift) - 1);
    std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  std::uint32_t rest = mant & 0x1FFFu;
  // 65520.0 packs to 0x7BFF with rest 0x1000, a tie on an odd value, and so becomes 0x7C00,
  // infinity; 65504.0 has rest 0 and stays 0x7BFF, the largest finite half.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent: still right
  return static_cast<std::uint16_t>(sign | half);
}

float f16_to_f32(std::uint16_t h) {
  std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  // Zero and subnormals count in steps of 2^-24, which a float holds exactly. Negating v also
  // keeps the sign of -0.
  if (exp == 0) {
    float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mant << 13));
  // 112 is 127 - 15, the difference of the exponent biases: 0x3C00 has exponent 15, which becomes
  // 127 and gives 1.0.
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

// ---- diagnostics ----------------------------------------------------------------

namespace {

// None when the image is empty or the buffer ends before the pixel. x is not checked against w:
// callers must pass x < w, or a later row is read.
std::optional<std::array<std::uint8_t, 4>> sample_u8(std::span<const std::uint8_t> px, std::uint32_t w,
                                                     std::uint32_t h, std::uint32_t x, std::uint32_t y) {
  if (w == 0 || h == 0) return std::nullopt;
  // Index of the pixel's last byte, in 64 bits against wrapping. With w = 4, pixel (1, 2) gives (2
  // * 4 + 1) * 4 + 3 = 39, so bytes 36 to 39 are read.
  std::uint64_t last = (static_cast<std::uint64_t>(y) * w + x) * 4 + 3;
  if (last >= px.size()) return std::nullopt;
  return std::array<std::uint8_t, 4>{px[last - 3], px[last - 2], px[last - 1], px[last]};
}

template <class T>
std::string debug_sample(const std::optional<std::array<T, 4>>& s) {
  if (!s) return "None";
  if constexpr (std::is_floating_point_v<T>)
    return fmt::format("Some([{}, {}, {}, {}])", debug_float((*s)[0]), debug_float((*s)[1]), debug_float((*s)[2]),
                       debug_float((*s)[3]));
  else
    return fmt::format("Some([{}, {}, {}, {}])", (*s)[0], (*s)[1], (*s)[2], (*s)[3]);
}

}  // namespace

void log_rgb_samples_u8(std::string_view label, std::span<const std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height) {
  auto tl = sample_u8(rgba, width, height, 0, 0);
  auto c = sample_u8(rgba, width, height, width / 2, height / 2);
  auto br = sample_u8(rgba, width, height, width ? width - 1 : 0, height ? height - 1 : 0);
  std::string line = fmt::format("[GPU Debug] {} | samples u8 topLeft={} center={} bottomRight={}", label,
                                 debug_sample(tl), debug_sample(c), debug_sample(br));
  log::info(kTarget, "{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::optional<std::array<float, 4>> sample_pixel_rgba_f16(std::span<const std::uint16_t> pixels, std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t x, std::uint32_t y) {
  if (x >= width || y >= height) return std::nullopt;
  std::uint64_t last = (static_cast<std::uint64_t>(y) * width + x) * 4 + 3;
  if (last >= pixels.size()) return std::nullopt;
  return std::array<float, 4>{f16_to_f32(pixels[last - 3]), f16_to_f32(pixels[last - 2]),
                              f16_to_f32(pixels[last - 1]), f16_to_f32(pixels[last])};
}

void log_f16_samples(std::string_view label, std::span<const std::uint16_t> px, std::uint32_t w, std::uint32_t h) {
  auto at = [&](std::uint32_t x, std::uint32_t y) { return sample_pixel_rgba_f16(px, w, h, x, y); };
  std::string line =
      fmt::format("[GPU Debug] {} | samples f16 topLeft={} center={} bottomRight={}", label, debug_sample(at(0, 0)),
                  debug_sample(at(w / 2, h / 2)), debug_sample(at(w ? w - 1 : 0, h ? h - 1 : 0)));
  log::info(kTarget, "{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- texture pool -----------------------------------------------------------------

namespace {
// Size of a one-level texture as the pool counts it: 1000 x 500 in RGBA16Float is 4000000 bytes.
std::uint64_t texture_bytes(const TexKey& k) {
  std::uint64_t texel = k.format == wg::WGPUTextureFormat_RGBA16Float ? 8 : k.format == wg::WGPUTextureFormat_R8Unorm ? 1 : 4;
  return static_cast<std::uint64_t>(k.width) * k.height * texel;
}
}  // namespace

// The entry leaves the pool with its texture, so one texture is not lent to two renders at once.
// Nothing here clears it: a reused texture can still hold the pixels of its last use.
Texture TexturePool::acquire(GpuDevice& dev, const TexKey& key, const char* label) {
  {
    std::lock_guard lk(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        Texture t = std::move(it->texture);
        entries_.erase(it);
        return t;
      }
    }
  }
  return make_texture(dev, label, key.width, key.height, key.format, key.usage);
}

// The key must be the one the texture was made with, since later lookups and the byte count rely
// on it alone.
void TexturePool::release(const TexKey& key, Texture texture) {
  if (!texture) return;
  {
    std::lock_guard lk(mutex_);
    entries_.push_back(Entry{key, std::move(texture), std::chrono::steady_clock::now()});
  }
  // Called after the block above has dropped the lock, because trim takes the same non-recursive
  // mutex.
  trim();
}

void TexturePool::trim() { trim(limit_bytes_); }

void TexturePool::trim(std::uint64_t limit) {
  std::lock_guard lk(mutex_);
  std::uint64_t total = 0;
  for (const auto& e : entries_) total += texture_bytes(e.key);
  while (total > limit && !entries_.empty()) {
    // The earliest release; on equal instants the one nearest the front.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.released < b.released; });
    total -= texture_bytes(oldest->key);
    // Destroyed at once, so that its memory does not wait for the last reference.
    if (GpuDevice* dev = oldest->texture.device()) {
      DeviceLock device_lock(*dev);
      dev->api->wgpuTextureDestroy(oldest->texture.get());
    }
    entries_.erase(oldest);
  }
}

std::size_t TexturePool::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

std::uint64_t TexturePool::bytes() const {
  std::lock_guard lk(mutex_);
  std::uint64_t total = 0;
  for (const auto& e : entries_) total += texture_bytes(e.key);
  return total;
}

// ---- the processor ------------------------------------------------------------------

GpuProcessor::GpuProcessor(GpuContext ctx, std::shared_ptr<const GpuPipelines> pipelines)
    : ctx_(std::move(ctx)), pipelines_(std::move(pipelines)) {}

// The pool contains a mutex, which cannot move, so it sits behind a pointer to keep the processor
// movable. A moved-from processor has no pool left to use.
GpuProcessor::GpuProcessor(GpuProcessor&&) noexcept = default;
GpuProcessor& GpuProcessor::operator=(GpuProcessor&&) noexcept = default;
GpuProcessor::~GpuProcessor() = default;

Result<GpuProcessor> GpuProcessor::create(GpuContext ctx) {
  auto shared = shared_pipelines(ctx);
  if (!shared) return fail(shared.error());
  GpuProcessor p(std::move(ctx), std::move(*shared));
  GpuDevice& dev = p.ctx_.device();
  namespace BU = wg::BufferUsage;
  // Creation raises no error of its own; anything the API reports goes to
  // the uncaptured-error handler. The scope lock keeps it out of the scopes
  // of renders running on other threads.
  DeviceLock device_lock(dev);
  p.blur_params_ = make_buffer(dev, "Blur Params Buffer", 16, BU::Uniform | BU::CopyDst);
  p.adjustments_ = make_buffer(dev, "Adjustments Buffer", sizeof(AllAdjustments), BU::Storage | BU::CopyDst);
  p.haze_plane_ = make_buffer(dev, "Haze Plane Buffer", sizeof(HazePlane), BU::Storage | BU::CopyDst);
  p.frame_params_ = make_buffer(dev, "Frame Params Buffer", sizeof(FrameParams), BU::Uniform | BU::CopyDst);
  p.resample_params_ = make_buffer(dev, "Resample Params Buffer", 32, BU::Uniform | BU::CopyDst);
  p.pool_ = std::make_unique<TexturePool>(kTexturePoolLimit);
  p.histogram_params_ = make_buffer(dev, "Histogram Params Buffer", 16, BU::Uniform | BU::CopyDst);
  // 4096 bytes are 4 x 256 counters of 32 bits. WebGPU lets a MapRead buffer have only CopyDst
  // besides, so the GPU counts here and the result is copied to the staging buffer.
  p.histogram_bins_ = make_buffer(dev, "Histogram Bins Buffer", 4096, BU::Storage | BU::CopyDst | BU::CopySrc);
  p.histogram_staging_ = make_buffer(dev, "Histogram Staging Buffer", 4096, BU::MapRead | BU::CopyDst);
  // Source of the zeros that reset the bins before a histogram pass. It is created mapped, and
  // must be unmapped before the GPU may copy from it.
  p.histogram_zero_ = make_buffer(dev, "Histogram Zero Buffer", 4096, BU::CopySrc, /*mapped=*/true);
  if (void* zero = dev.api->wgpuBufferGetMappedRange(p.histogram_zero_.get(), 0, 4096)) std::memset(zero, 0, 4096);
  dev.api->wgpuBufferUnmap(p.histogram_zero_.get());

  namespace TU = wg::TextureUsage;
  {
    // Placeholders fill the bindings a render has no texture for, because a bind group must supply
    // an entry for each binding of its layout. Only the view is kept beyond the block.
    Texture t = make_texture(dev, "Dummy Texture", 1, 1, wg::WGPUTextureFormat_RGBA16Float, TU::TextureBinding);
    p.blur_placeholder_ = make_view(dev, t.get());
  }
  {
    Texture t = make_texture(dev, "Dummy Texture", 1, 1, wg::WGPUTextureFormat_R8Unorm, TU::TextureBinding);
    p.mask_placeholder_ = make_view(dev, t.get());
  }
  {
    Texture t = make_texture(dev, "Dummy Texture", 1, 1, wg::WGPUTextureFormat_RGBA16Float, TU::TextureBinding, 1,
                             wg::WGPUTextureDimension_3D, 1);
    p.lut_placeholder_ = make_view(dev, t.get());
  }
  // The descriptor starts zeroed, and zero is not valid for every field: WebGPU requires
  // maxAnisotropy to be at least 1.
  auto sampler = [&](const char* label, wg::WGPUFilterMode filter) {
    wg::WGPUSamplerDescriptor d{};
    d.label = label ? wg::sv(label) : wg::sv_null();
    d.addressModeU = d.addressModeV = d.addressModeW = wg::WGPUAddressMode_ClampToEdge;
    d.magFilter = d.minFilter = filter;
    d.mipmapFilter = wg::WGPUMipmapFilterMode_Nearest;
    d.lodMinClamp = 0.0f;
    d.lodMaxClamp = 32.0f;
    d.compare = wg::WGPUCompareFunction_Undefined;
    d.maxAnisotropy = 1;
    return Sampler(&dev, dev.api->wgpuDeviceCreateSampler(dev.device, &d));
  };
  p.lut_sampler_ = sampler(nullptr, wg::WGPUFilterMode_Nearest);
  p.mask_sampler_ = sampler("Mask Sampler", wg::WGPUFilterMode_Linear);
  return p;
}

std::optional<GpuProcessor> create_processor() {
  const auto& ctx = GPU_CONTEXT.get();
  if (!ctx) return std::nullopt;
  auto p = GpuProcessor::create(*ctx);
  if (!p) {
    log::error(kTarget, "[GPU] Erreur création processeur: {}", p.error());
    return std::nullopt;
  }
  return std::move(*p);
}

GpuResult<MaskTexture> GpuProcessor::upload_mask(std::span<const std::uint8_t> data, std::uint32_t width,
                                                 std::uint32_t height) const {
  std::uint64_t n = static_cast<std::uint64_t>(width) * height;
  if (width == 0 || height == 0 || data.size() < n)
    return std::unexpected(GpuProcessError::other("masque vide ou tronqué"));
  GpuDevice& dev = ctx_.device();
  DeviceLock device_lock(dev);
  MaskTexture m;
  m.texture = make_texture(dev, "Local Mask", width, height, wg::WGPUTextureFormat_R8Unorm,
                           wg::TextureUsage::CopyDst | wg::TextureUsage::TextureBinding);
  wg::WGPUTexelCopyTextureInfo dst{m.texture.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
  // Rows are packed at one byte per pixel; queue writes are free of the 256-byte row alignment
  // that buffer-to-texture copies need.
  wg::WGPUTexelCopyBufferLayout layout{0, width, height};
  wg::WGPUExtent3D extent{width, height, 1};
  dev.api->wgpuQueueWriteTexture(dev.queue, &dst, data.data(), static_cast<std::size_t>(n), &layout, &extent);
  m.view = make_view(dev, m.texture.get());
  m.width = width;
  m.height = height;
  return m;
}

GpuResult<std::vector<MaskTexture>> upload_masks(const GpuProcessor& processor,
                                                 std::span<const std::span<const std::uint8_t>> planes,
                                                 std::uint32_t width, std::uint32_t height) {
  std::vector<MaskTexture> out;
  out.reserve(planes.size());
  // out[i] comes from planes[i]; renders take mask views in slot order, so this order must hold.
  for (const auto& plane : planes) {
    auto m = processor.upload_mask(plane, width, height);
    if (!m) return std::unexpected(std::move(m).error());
    out.push_back(std::move(*m));
  }
  return out;
}

// The first pass writes ping_pong and the second reads it, so it must be a different texture from
// input and target. input is only read and can be blurred again with another radius. The caller
// holds the device lock.
void GpuProcessor::run_blur(wg::WGPUTextureView input, wg::WGPUTextureView ping_pong, wg::WGPUTextureView target,
                            std::uint32_t radius, std::uint32_t width, std::uint32_t height, const char* h_label,
                            const char* v_label) {
  GpuDevice& dev = ctx_.device();
  const std::uint32_t params[4] = {radius, 0, 0, 0};
  // The write takes effect before any later submit. All radii share this one buffer, so each blur
  // submits its own encoder; several blurs recorded into one would all run with the last radius
  // written.
  dev.api->wgpuQueueWriteBuffer(dev.queue, blur_params_.get(), 0, params, sizeof params);
  auto encoder = make_encoder(dev, nullptr);
  {
    wg::WGPUBindGroupEntry e[3] = {entry_view(0, input), entry_view(1, ping_pong), entry_buffer(2, blur_params_.get())};
    auto group = make_bind_group(dev, h_label, pipelines_->blur_layout.get(), e, 3);
    // One group for each 256 pixels of a row, and one for each row; the vertical pass swaps the
    // roles. 1920 x 1080 gives 8 x 1080 groups here and 1920 x 5 below.
    dispatch(dev, encoder.get(), pipelines_->horizontal_blur.get(), group.get(), div_ceil(width, 256), height);
  }
  {
    wg::WGPUBindGroupEntry e[3] = {entry_view(0, ping_pong), entry_view(1, target), entry_buffer(2, blur_params_.get())};
    auto group = make_bind_group(dev, v_label, pipelines_->blur_layout.get(), e, 3);
    dispatch(dev, encoder.get(), pipelines_->vertical_blur.get(), group.get(), width, div_ceil(height, 256));
  }
  submit(dev, encoder);
}

GpuResult<HistogramReadback> GpuProcessor::read_histogram(PendingMap& map) {
  GpuDevice& dev = ctx_.device();
  // Blocks until the map has completed. Cancellation and failure get different texts; neither
  // leaves the buffer mapped, so both return without unmapping.
  const MapResult& r = map.wait();
  if (r.status == wg::WGPUMapAsyncStatus_CallbackCancelled)
    return std::unexpected(GpuProcessError::other(fmt::format("Erreur réception histogramme: {}", r.describe())));
  if (!r.ok())
    return std::unexpected(GpuProcessError::other(fmt::format("Erreur mapping histogramme: {}", r.describe())));
  HistogramReadback h;
  const void* data = dev.api->wgpuBufferGetConstMappedRange(histogram_staging_.get(), 0, 4096);
  if (data) {
    std::uint32_t bins[1024];
    std::memcpy(bins, data, sizeof bins);
    std::copy_n(bins, 256, h.luma.begin());
    std::copy_n(bins + 256, 256, h.red.begin());
    std::copy_n(bins + 512, 256, h.green.begin());
    std::copy_n(bins + 768, 256, h.blue.begin());
    for (auto v : h.luma) h.total += v;
  }
  // A mapped buffer cannot be used in a submit, so the next histogram copy needs this. It also
  // ends the life of data.
  dev.api->wgpuBufferUnmap(histogram_staging_.get());
  return h;
}

}  // namespace ostrel::gpu
