/*
 * Builds the compute pipelines for the blur, develop, downsample, resample and histogram passes,
 * and keeps one set for the process. For each pass a Builder turns shader source into a module,
 * describes the bindings in a group layout, wraps that in a pipeline layout and creates the
 * pipeline from them. One error capture surrounds all of it, so single steps are not checked and a
 * failure surfaces at the end. Bind groups made later must use the layout stored beside their
 * pipeline, and the binding numbers and types here must agree with the shaders.
 */
#include "gpu/pipelines.h"

#include <array>
#include <chrono>
#include <fmt/core.h>
#include <mutex>

#include "core/log.h"
#include "gpu/shaders.h"

namespace ostrel::gpu {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::processor";

// The zeroed entry marks every kind of binding as unused; each helper below then fills in exactly
// one kind, as the API requires.
wg::WGPUBindGroupLayoutEntry base_entry(std::uint32_t binding) {
  wg::WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = wg::ShaderStage::Compute;
  return e;
}

// An unfilterable texture can be read by texel or through a non-filtering sampler, but not with a
// filtering one. The flag therefore has to suit both the texture formats bound here and the way
// the shader samples them.
wg::WGPUBindGroupLayoutEntry sampled(std::uint32_t binding, bool filterable,
                                     wg::WGPUTextureViewDimension dim = wg::WGPUTextureViewDimension_2D) {
  auto e = base_entry(binding);
  e.texture.sampleType = filterable ? wg::WGPUTextureSampleType_Float : wg::WGPUTextureSampleType_UnfilterableFloat;
  e.texture.viewDimension = dim;
  e.texture.multisampled = 0;
  return e;
}

// The format is part of the layout: a view bound here must have this very format, and the shader
// must declare the same one.
wg::WGPUBindGroupLayoutEntry storage_texture(std::uint32_t binding, wg::WGPUTextureFormat format) {
  auto e = base_entry(binding);
  e.storageTexture.access = wg::WGPUStorageTextureAccess_WriteOnly;
  e.storageTexture.format = format;
  e.storageTexture.viewDimension = wg::WGPUTextureViewDimension_2D;
  return e;
}

wg::WGPUBindGroupLayoutEntry buffer(std::uint32_t binding, wg::WGPUBufferBindingType type) {
  auto e = base_entry(binding);
  e.buffer.type = type;
  e.buffer.hasDynamicOffset = 0;
  // Zero leaves the minimum size undeclared, so a buffer too small for the shader is reported when
  // work is dispatched rather than when the bind group is made.
  e.buffer.minBindingSize = 0;
  return e;
}

wg::WGPUBindGroupLayoutEntry sampler(std::uint32_t binding, wg::WGPUSamplerBindingType type) {
  auto e = base_entry(binding);
  e.sampler.type = type;
  return e;
}

class Builder {
 public:
  Builder(GpuDevice& dev, GpuPipelines::ShaderSources sources) : dev_(dev), sources_(sources) {}

  ShaderModule module(const char* label, std::string_view name) {
    std::string_view code = sources_(name);
    wg::WGPUShaderSourceWGSL source{};
    source.chain.sType = wg::WGPUSType_ShaderSourceWGSL;
    source.code = {code.data(), code.size()};
    // The WGSL source travels as a chained struct, told apart by its sType. Source and descriptor
    // are locals, needed only during the call.
    wg::WGPUShaderModuleDescriptor d{reinterpret_cast<const wg::WGPUChainedStruct*>(&source), wg::sv(label)};
    return ShaderModule(&dev_, dev_.api->wgpuDeviceCreateShaderModule(dev_.device, &d));
  }

  template <std::size_t N>
  BindGroupLayout layout(const char* label, const std::array<wg::WGPUBindGroupLayoutEntry, N>& entries) {
    wg::WGPUBindGroupLayoutDescriptor d{nullptr, wg::sv(label), N, entries.data()};
    return BindGroupLayout(&dev_, dev_.api->wgpuDeviceCreateBindGroupLayout(dev_.device, &d));
  }

  PipelineLayout pipeline_layout(const char* label, const BindGroupLayout& group) {
    // The descriptor wants a pointer to an array of layouts, and this local serves as an array of
    // one. The group becomes number 0, the index dispatch() binds.
    auto handle = group.get();
    wg::WGPUPipelineLayoutDescriptor d{nullptr, wg::sv(label), 1, &handle, 0};
    return PipelineLayout(&dev_, dev_.api->wgpuDeviceCreatePipelineLayout(dev_.device, &d));
  }

  ComputePipeline pipeline(const char* label, const PipelineLayout& layout, const ShaderModule& module,
                           const char* entry) {
    wg::WGPUComputePipelineDescriptor d{};
    d.label = wg::sv(label);
    d.layout = layout.get();
    d.compute.module = module.get();
    d.compute.entryPoint = wg::sv(entry);
    return ComputePipeline(&dev_, dev_.api->wgpuDeviceCreateComputePipeline(dev_.device, &d));
  }

 private:
  GpuDevice& dev_;
  GpuPipelines::ShaderSources sources_;
};

}  // namespace

Result<GpuPipelines> GpuPipelines::build(const GpuContext& ctx, ShaderSources sources) {
  auto start = std::chrono::steady_clock::now();
  GpuDevice& dev = ctx.device();
  Builder b(dev, sources);
  GpuPipelines p;
  // Opened before the first object is created. It also holds the device lock until finish(), so
  // other threads wait for the whole build.
  ErrorCapture capture(dev);

  // Blur: one layout shared by both directions.
  auto blur_module = b.module("Blur Shader", "blur");
  p.blur_layout = b.layout("Blur BGL", std::array{
                                           sampled(0, false),
                                           storage_texture(1, wg::WGPUTextureFormat_RGBA16Float),
                                           buffer(2, wg::WGPUBufferBindingType_Uniform),
                                       });
  auto blur_pl = b.pipeline_layout("Blur Pipeline Layout", p.blur_layout);
  // Both pipelines come from the same module and differ only in entry point, so a bind group made
  // with this layout fits either direction.
  p.horizontal_blur = b.pipeline("Horizontal Blur Pipeline", blur_pl, blur_module, "horizontal_blur");
  p.vertical_blur = b.pipeline("Vertical Blur Pipeline", blur_pl, blur_module, "vertical_blur");

  // The develop pass, 22 entries in binding order.
  auto main_module = b.module("Image Processing Shader", "image_processing");
  // Each index equals its binding number. An entry left unfilled would stay zeroed and claim
  // binding 0 a second time, so every index has to be set.
  std::array<wg::WGPUBindGroupLayoutEntry, 22> main_entries{};
  main_entries[0] = sampled(0, false);
  main_entries[1] = storage_texture(1, wg::WGPUTextureFormat_RGBA8Unorm);
  main_entries[2] = buffer(2, wg::WGPUBufferBindingType_ReadOnlyStorage);
  // Slots 0 to 10 fill bindings 3 to 13, the filterable textures; slot 10 gives 3 + 10 = 13, just
  // before the 3-D texture at 14.
  for (std::uint32_t slot = 0; slot < 11; ++slot) main_entries[3 + slot] = sampled(3 + slot, true);
  main_entries[14] = sampled(14, false, wg::WGPUTextureViewDimension_3D);
  main_entries[15] = sampler(15, wg::WGPUSamplerBindingType_NonFiltering);
  main_entries[16] = sampled(16, false);
  main_entries[17] = sampled(17, false);
  main_entries[18] = sampled(18, false);
  main_entries[19] = buffer(19, wg::WGPUBufferBindingType_Uniform);
  main_entries[20] = sampler(20, wg::WGPUSamplerBindingType_Filtering);
  main_entries[21] = buffer(21, wg::WGPUBufferBindingType_ReadOnlyStorage);
  p.main_layout = b.layout("Main BGL", main_entries);
  auto main_pl = b.pipeline_layout("Pipeline Layout", p.main_layout);
  p.main = b.pipeline("Compute Pipeline", main_pl, main_module, "main");

  auto down_module = b.module("Downsample Shader", "downsample");
  p.downsample_layout = b.layout("Downsample BGL", std::array{
                                                       sampled(0, false),
                                                       storage_texture(1, wg::WGPUTextureFormat_RGBA8Unorm),
                                                   });
  auto down_pl = b.pipeline_layout("Downsample Layout", p.downsample_layout);
  p.downsample = b.pipeline("Downsample Pipeline", down_pl, down_module, "main");

  auto resample_module = b.module("Resample Shader", "resample");
  p.resample_layout = b.layout("Resample BGL", std::array{
                                                   sampled(0, false),
                                                   storage_texture(1, wg::WGPUTextureFormat_RGBA16Float),
                                                   buffer(2, wg::WGPUBufferBindingType_Uniform),
                                               });
  auto resample_pl = b.pipeline_layout("Resample Layout", p.resample_layout);
  p.resample = b.pipeline("Resample Pipeline", resample_pl, resample_module, "main");

  auto histogram_module = b.module("Histogram Shader", "histogram");
  p.histogram_layout = b.layout("Histogram BGL", std::array{
                                                     sampled(0, false),
                                                     buffer(1, wg::WGPUBufferBindingType_Storage),
                                                     buffer(2, wg::WGPUBufferBindingType_Uniform),
                                                 });
  auto histogram_pl = b.pipeline_layout("Histogram Pipeline Layout", p.histogram_layout);
  p.histogram = b.pipeline("Histogram Pipeline", histogram_pl, histogram_module, "collect");

  // A failed creation yields an invalid object rather than stopping the sequence, so the errors
  // are read here, once everything has been requested. Out of memory is reported first, then
  // validation, then a lost scope. On failure the partly built set is destroyed on return,
  // releasing what it holds.
  auto errors = capture.finish();
  if (errors.out_of_memory) return fail(fmt::format("Mémoire GPU insuffisante: {}", *errors.out_of_memory));
  if (errors.validation) return fail(fmt::format("Erreur de validation GPU: {}", *errors.validation));
  if (errors.other) return fail(*errors.other);

  auto elapsed = std::chrono::steady_clock::now() - start;
  log::info(kTarget, "[GPU] pipelines compilés en {} ms ({}, {})",
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), ctx.kind(),
            ctx.adapter_info().name);
  // The modules and pipeline layouts are released on return; the pipelines keep what they need of
  // them alive.
  return p;
}

// The first caller builds while concurrent ones wait, and each caller gets a copy of the stored
// result. Only the first caller's context is used; later calls ignore theirs. A failure is stored
// just like a success, so the same error text comes back every time without another attempt.
Result<std::shared_ptr<const GpuPipelines>> shared_pipelines(const GpuContext& ctx) {
  static std::once_flag once;
  // Allocated once and never freed, so no static destructor releases GPU handles at process exit.
  static Result<std::shared_ptr<const GpuPipelines>>* cell = nullptr;
  std::call_once(once, [&] {
    auto built = GpuPipelines::build(ctx);
    if (built)
      cell = new Result<std::shared_ptr<const GpuPipelines>>(std::make_shared<const GpuPipelines>(std::move(*built)));
    else
      cell = new Result<std::shared_ptr<const GpuPipelines>>(fail(std::move(built).error()));
  });
  return *cell;
}

}  // namespace ostrel::gpu
