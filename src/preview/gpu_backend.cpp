// The preview engine's renderer on this machine's GPU: a GpuProcessor of its
// own, with the sources and mask planes it keeps.
#include "gpu/device.h"
#include "preview/engine.h"

namespace ostrel::preview {

namespace {

struct GpuSource final : BackendSource {
  gpu::ResidentSource source;
  ~GpuSource() override {
    // Destroyed at once: an evicted source frees its memory now.
    if (gpu::GpuDevice* dev = source.texture.device()) {
      gpu::DeviceLock lock(*dev);
      dev->api->wgpuTextureDestroy(source.texture.get());
    }
  }
};

struct GpuMask final : BackendMask {
  gpu::MaskTexture mask;
};

class GpuBackend final : public PreviewBackend {
 public:
  explicit GpuBackend(gpu::GpuProcessor p) : p_(std::move(p)) {}

  gpu::GpuResult<std::unique_ptr<BackendSource>> upload_source(std::span<const std::uint8_t> rgba, std::uint32_t w,
                                                               std::uint32_t h) override {
    auto up = p_.upload_source(rgba, w, h);
    if (!up) return std::unexpected(up.error());
    auto s = std::make_unique<GpuSource>();
    s->width = up->width;
    s->height = up->height;
    s->source = std::move(*up);
    return std::unique_ptr<BackendSource>(std::move(s));
  }

  gpu::GpuResult<std::unique_ptr<BackendMask>> upload_mask(std::span<const std::uint8_t> plane, std::uint32_t w,
                                                           std::uint32_t h) override {
    auto up = p_.upload_mask(plane, w, h);
    if (!up) return std::unexpected(up.error());
    auto m = std::make_unique<GpuMask>();
    m->mask = std::move(*up);
    return std::unique_ptr<BackendMask>(std::move(m));
  }

  gpu::GpuResult<gpu::RegionOutput> render(const BackendSource& source, const gpu::RegionRequest& request,
                                           const AllAdjustments& block,
                                           std::span<const BackendMask* const> masks) override {
    std::vector<gpu::MaskView> views;
    for (const BackendMask* m : masks) views.push_back(static_cast<const GpuMask*>(m)->mask.view.get());
    return p_.render_region_with_masks(static_cast<const GpuSource&>(source).source, request, block, views);
  }

  void trim_pool(std::uint64_t limit) override { p_.texture_pool().trim(limit); }
  std::uint64_t pool_bytes() override { return p_.texture_pool().bytes(); }

  // upload_source has already waited for its copy to finish; ticking the
  // device again from here loses it on the OpenGL back end, so the poll is
  // left to the processor.
  void poll() override {}

 private:
  gpu::GpuProcessor p_;
};

}  // namespace

std::unique_ptr<PreviewBackend> make_gpu_backend() {
  auto p = gpu::create_processor();
  if (!p) return nullptr;
  return std::make_unique<GpuBackend>(std::move(*p));
}

}  // namespace ostrel::preview
