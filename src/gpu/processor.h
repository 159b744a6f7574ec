#pragma once
// One GPU renderer. Every part of the application that develops pixels on
// the GPU makes its own processor over the process-wide device and the shared
// pipelines; a processor owns its small parameter and histogram buffers,
// placeholder textures, samplers and a pool of region textures, and serves
// one render at a time.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "develop/params.h"
#include "gpu/context.h"
#include "gpu/device.h"

namespace ostrel::haze {
struct Plane;
}

namespace ostrel::gpu {

struct GpuPipelines;

// ---- errors -----------------------------------------------------------------

enum class GpuErrorKind { OutOfMemory, Validation, Other };

// The error of every GPU render. Callers tell the kinds apart (the preview
// answers an out-of-memory failure with its own status).
struct GpuProcessError {
  GpuErrorKind kind = GpuErrorKind::Other;
  std::string message;

  static GpuProcessError out_of_memory(std::string m) { return {GpuErrorKind::OutOfMemory, std::move(m)}; }
  static GpuProcessError validation(std::string m) { return {GpuErrorKind::Validation, std::move(m)}; }
  static GpuProcessError other(std::string m) { return {GpuErrorKind::Other, std::move(m)}; }

  // "Mémoire GPU insuffisante: {}", "Erreur de validation GPU: {}", or the
  // message alone.
  std::string to_string() const;
};

template <class T>
using GpuResult = std::expected<T, GpuProcessError>;

// ---- render inputs and outputs --------------------------------------------

struct HistogramReadback {
  std::array<std::uint32_t, 256> luma{};
  std::array<std::uint32_t, 256> red{};
  std::array<std::uint32_t, 256> green{};
  std::array<std::uint32_t, 256> blue{};
  std::uint32_t total = 0;  // the sum of the luma counts
};

// One uploaded mask plane (single-channel 8-bit, "Local Mask").
struct MaskTexture {
  Texture texture;
  TextureView view;  // what a render binds at a mask slot
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A view of a mask texture, in mask-slot order, as the renders take them.
using MaskView = webgpu::WGPUTextureView;

// The developed pixels of a full-image render, in the input's layout.
struct DevelopedImage {
  std::vector<std::uint8_t> pixels;
  std::optional<HistogramReadback> histogram;
};

// A source kept on the GPU with its mip chain and dehaze plane (preview).
struct ResidentSource {
  std::shared_ptr<const haze::Plane> haze;
  Texture texture;    // RGBA8, width x height, mip_levels levels
  TextureView view;   // the whole texture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 0;
};

struct RegionRequest {
  float src_x = 0;
  float src_y = 0;
  float src_w = 0;
  float src_h = 0;
  std::uint32_t out_w = 0;
  std::uint32_t out_h = 0;
  bool compute_histogram = false;
  // Where the pixels go when it has exactly out_w x out_h x 4 bytes (the
  // caller's memory, a file sent on as it is); else into RegionOutput::pixels.
  std::span<std::uint8_t> into = {};

  // "RegionRequest { src_x: 0.0, … compute_histogram: false }"
  std::string to_string() const;
};

struct RegionOutput {
  std::vector<std::uint8_t> pixels;  // RGBA8, out_w x out_h, no row gap; empty when written into the request's `into`
  bool pixels_in_destination = false;
  std::optional<HistogramReadback> histogram;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 0;  // source pixels per output pixel
  std::uint32_t mip_level = 0;
  std::uint32_t apron = 0;
  std::uint64_t elapsed_ms = 0;
};

// ---- the pool of region textures ------------------------------------------

struct TexKey {
  webgpu::WGPUTextureFormat format = webgpu::WGPUTextureFormat_Undefined;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  webgpu::WGPUTextureUsage usage = 0;
  bool operator==(const TexKey&) const = default;
};

class TexturePool {
 public:
  explicit TexturePool(std::uint64_t limit_bytes) : limit_bytes_(limit_bytes) {}

  // A pooled texture with an equal key, or a new one of one level.
  Texture acquire(GpuDevice& dev, const TexKey& key, const char* label);
  // Back into the pool, then trimmed to the retention limit.
  void release(const TexKey& key, Texture texture);
  // Destroys the longest-idle textures until the pool holds at most its
  // retention limit, or at most `limit` bytes (0 empties it).
  void trim();
  void trim(std::uint64_t limit);

  std::size_t size() const;
  std::uint64_t bytes() const;

 private:
  struct Entry {
    TexKey key;
    Texture texture;
    std::chrono::steady_clock::time_point released;
  };
  std::uint64_t limit_bytes_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

inline constexpr std::uint64_t kTexturePoolLimit = 268435456;  // 256 MiB

// ---- the processor ------------------------------------------------------------

class GpuProcessor {
 public:
  // GpuProcessor::new: the shared pipelines (built on the first call of the
  // process), the processor's buffers, placeholders, samplers and pool. Fails
  // with the stored text when the pipelines could not be built.
  static Result<GpuProcessor> create(GpuContext ctx);

  GpuProcessor(GpuProcessor&&) noexcept;
  GpuProcessor& operator=(GpuProcessor&&) noexcept;
  ~GpuProcessor();

  const GpuContext& context() const { return ctx_; }
  const AdapterDescription& adapter_info() const { return ctx_.adapter_info(); }

  // One mask plane, one byte per pixel; bytes past width x height are
  // ignored. "masque vide ou tronqué" when empty or short.
  GpuResult<MaskTexture> upload_mask(std::span<const std::uint8_t> data, std::uint32_t width,
                                     std::uint32_t height) const;

  // The full-image render: RGB or RGBA 8-bit sRGB in, the same layout out.
  GpuResult<DevelopedImage> process_with_masks_and_haze(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                        std::uint32_t height, const AllAdjustments& adjustments,
                                                        bool compute_histogram, std::span<const MaskView> masks,
                                                        const haze::Plane* haze_plane);

  // Preview: a source kept on the GPU, and renders of regions of it.
  GpuResult<ResidentSource> upload_source(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height);
  GpuResult<RegionOutput> render_region_with_masks(const ResidentSource& source, const RegionRequest& request,
                                                   const AllAdjustments& adjustments,
                                                   std::span<const MaskView> masks);

  TexturePool& texture_pool() { return *pool_; }

 private:
  GpuProcessor(GpuContext ctx, std::shared_ptr<const GpuPipelines> pipelines);
  struct BlurTargets;
  void run_blur(wg::WGPUTextureView input, wg::WGPUTextureView ping_pong, wg::WGPUTextureView target,
                std::uint32_t radius, std::uint32_t width, std::uint32_t height, const char* h_label,
                const char* v_label);
  GpuResult<HistogramReadback> read_histogram(PendingMap& map);

  GpuContext ctx_;
  std::shared_ptr<const GpuPipelines> pipelines_;
  Buffer blur_params_;        // "Blur Params Buffer"
  Buffer adjustments_;        // "Adjustments Buffer"
  Buffer haze_plane_;         // "Haze Plane Buffer"
  Buffer frame_params_;       // "Frame Params Buffer"
  Buffer resample_params_;    // "Resample Params Buffer"
  std::unique_ptr<TexturePool> pool_;
  Buffer histogram_params_;   // "Histogram Params Buffer"
  Buffer histogram_bins_;     // "Histogram Bins Buffer"
  Buffer histogram_staging_;  // "Histogram Staging Buffer"
  Buffer histogram_zero_;     // "Histogram Zero Buffer"
  TextureView blur_placeholder_;  // 2-D rgba16float "Dummy Texture"
  TextureView mask_placeholder_;  // 2-D r8unorm "Dummy Texture"
  TextureView lut_placeholder_;   // 3-D rgba16float "Dummy Texture"
  Sampler lut_sampler_;           // nearest
  Sampler mask_sampler_;          // "Mask Sampler", linear
};

// A processor on the process-wide context; none when there is no GPU, or
// when the processor cannot be made (logged).
std::optional<GpuProcessor> create_processor();

// Uploads planes of one size in order; the first failure is the answer and
// the textures made before it are released.
GpuResult<std::vector<MaskTexture>> upload_masks(const GpuProcessor& processor,
                                                 std::span<const std::span<const std::uint8_t>> planes,
                                                 std::uint32_t width, std::uint32_t height);

// Diagnostics of the render: the top-left, centre and bottom-right pixels.
void log_rgb_samples_u8(std::string_view label, std::span<const std::uint8_t> rgba, std::uint32_t width,
                        std::uint32_t height);
std::optional<std::array<float, 4>> sample_pixel_rgba_f16(std::span<const std::uint16_t> pixels, std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t x, std::uint32_t y);

// Half-float helpers (round to nearest, ties to even).
std::uint16_t f32_to_f16(float value);
float f16_to_f32(std::uint16_t half);

}  // namespace ostrel::gpu
