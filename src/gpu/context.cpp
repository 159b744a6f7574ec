/*
 * Opens the WebGPU device that the program shares and keeps it, with its adapter's description and
 * the limits asked for, for the life of the process. Creation runs in a fixed order: library,
 * instance, adapter, description, limits, features, device, queue; a missing one of these mostly
 * ends it with an empty result, while a missing description or feature does not. A core-level
 * adapter is tried first and OpenGL at the compatibility level after it, and that choice decides
 * how the limits are clamped. The asynchronous requests are made blocking by waiting on their
 * futures, with callbacks that fill answer structs on the stack. GpuContextCell does all this
 * once, on first use, and remembers a failure as well.
 */
#include "gpu/context.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/core.h>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "gpu/device.h"

namespace ostrel::gpu {

namespace {

// All log lines here go out under this target, so log filters depend on its exact text.
constexpr std::string_view kTarget = "ostrel_lib::gpu::processor";

// create() compares the returned text with "OpenGL" and "OpenGLES" to set the device's gl flag, so
// those two names are more than display text. The undefined type falls to "Empty", which is what
// the log shows when the first, unrestricted adapter request fails.
std::string backend_name(wg::WGPUBackendType t) {
  switch (t) {
    case wg::WGPUBackendType_Null: return "Null";
    case wg::WGPUBackendType_WebGPU: return "WebGPU";
    case wg::WGPUBackendType_D3D11: return "D3D11";
    case wg::WGPUBackendType_D3D12: return "D3D12";
    case wg::WGPUBackendType_Metal: return "Metal";
    case wg::WGPUBackendType_Vulkan: return "Vulkan";
    case wg::WGPUBackendType_OpenGL: return "OpenGL";
    case wg::WGPUBackendType_OpenGLES: return "OpenGLES";
    default: return "Empty";
  }
}

// An unknown adapter type becomes Other, which create() takes as the cue to look for a software
// renderer by name. VirtualGpu is not produced here.
DeviceType device_type(wg::WGPUAdapterType t) {
  switch (t) {
    case wg::WGPUAdapterType_DiscreteGPU: return DeviceType::DiscreteGpu;
    case wg::WGPUAdapterType_IntegratedGPU: return DeviceType::IntegratedGpu;
    case wg::WGPUAdapterType_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
  }
}

const char* lost_reason_name(wg::WGPUDeviceLostReason r) {
  switch (r) {
    case wg::WGPUDeviceLostReason_Destroyed: return "Destroyed";
    case wg::WGPUDeviceLostReason_CallbackCancelled: return "CallbackCancelled";
    case wg::WGPUDeviceLostReason_FailedCreation: return "FailedCreation";
    default: return "Unknown";
  }
}

// Used on the adapter's limits, so that requested_limits can compare them in the program's own
// type. A limit added to GpuLimits must be copied here and in to_api, or it will not take part in
// the request.
GpuLimits from_api(const wg::WGPULimits& l) {
  GpuLimits g;
  g.max_texture_dimension_1d = l.maxTextureDimension1D;
  g.max_texture_dimension_2d = l.maxTextureDimension2D;
  g.max_texture_dimension_3d = l.maxTextureDimension3D;
  g.max_texture_array_layers = l.maxTextureArrayLayers;
  g.max_bind_groups = l.maxBindGroups;
  g.max_bindings_per_bind_group = l.maxBindingsPerBindGroup;
  g.max_dynamic_uniform_buffers_per_pipeline_layout = l.maxDynamicUniformBuffersPerPipelineLayout;
  g.max_dynamic_storage_buffers_per_pipeline_layout = l.maxDynamicStorageBuffersPerPipelineLayout;
  g.max_sampled_textures_per_shader_stage = l.maxSampledTexturesPerShaderStage;
  g.max_samplers_per_shader_stage = l.maxSamplersPerShaderStage;
  g.max_storage_buffers_per_shader_stage = l.maxStorageBuffersPerShaderStage;
  g.max_storage_textures_per_shader_stage = l.maxStorageTexturesPerShaderStage;
  g.max_uniform_buffers_per_shader_stage = l.maxUniformBuffersPerShaderStage;
  g.max_uniform_buffer_binding_size = l.maxUniformBufferBindingSize;
  g.max_storage_buffer_binding_size = l.maxStorageBufferBindingSize;
  g.max_vertex_buffers = l.maxVertexBuffers;
  g.max_buffer_size = l.maxBufferSize;
  g.max_vertex_attributes = l.maxVertexAttributes;
  g.max_vertex_buffer_array_stride = l.maxVertexBufferArrayStride;
  g.min_uniform_buffer_offset_alignment = l.minUniformBufferOffsetAlignment;
  g.min_storage_buffer_offset_alignment = l.minStorageBufferOffsetAlignment;
  g.max_color_attachments = l.maxColorAttachments;
  g.max_color_attachment_bytes_per_sample = l.maxColorAttachmentBytesPerSample;
  g.max_compute_workgroup_storage_size = l.maxComputeWorkgroupStorageSize;
  g.max_compute_invocations_per_workgroup = l.maxComputeInvocationsPerWorkgroup;
  g.max_compute_workgroup_size_x = l.maxComputeWorkgroupSizeX;
  g.max_compute_workgroup_size_y = l.maxComputeWorkgroupSizeY;
  g.max_compute_workgroup_size_z = l.maxComputeWorkgroupSizeZ;
  g.max_compute_workgroups_per_dimension = l.maxComputeWorkgroupsPerDimension;
  return g;
}

// Every limit "undefined" except those of the table.
wg::WGPULimits to_api(const GpuLimits& g) {
  wg::WGPULimits l{};
  // All bits set is WebGPU's "undefined" value for both 32-bit and 64-bit limits, so one byte fill
  // serves them all. It starts at the first limit and runs to the end of the struct, so a limit
  // that GpuLimits does not know stays undefined and gets its default. Left at zero, it would
  // instead be a request for zero.
  std::fill_n(reinterpret_cast<unsigned char*>(&l) + offsetof(wg::WGPULimits, maxTextureDimension1D),
              sizeof(l) - offsetof(wg::WGPULimits, maxTextureDimension1D), 0xFF);
  l.nextInChain = nullptr;
  l.maxTextureDimension1D = g.max_texture_dimension_1d;
  l.maxTextureDimension2D = g.max_texture_dimension_2d;
  l.maxTextureDimension3D = g.max_texture_dimension_3d;
  l.maxTextureArrayLayers = g.max_texture_array_layers;
  l.maxBindGroups = g.max_bind_groups;
  l.maxBindingsPerBindGroup = g.max_bindings_per_bind_group;
  l.maxDynamicUniformBuffersPerPipelineLayout = g.max_dynamic_uniform_buffers_per_pipeline_layout;
  l.maxDynamicStorageBuffersPerPipelineLayout = g.max_dynamic_storage_buffers_per_pipeline_layout;
  l.maxSampledTexturesPerShaderStage = g.max_sampled_textures_per_shader_stage;
  l.maxSamplersPerShaderStage = g.max_samplers_per_shader_stage;
  l.maxStorageBuffersPerShaderStage = g.max_storage_buffers_per_shader_stage;
  l.maxStorageTexturesPerShaderStage = g.max_storage_textures_per_shader_stage;
  l.maxUniformBuffersPerShaderStage = g.max_uniform_buffers_per_shader_stage;
  l.maxUniformBufferBindingSize = g.max_uniform_buffer_binding_size;
  l.maxStorageBufferBindingSize = g.max_storage_buffer_binding_size;
  l.minUniformBufferOffsetAlignment = g.min_uniform_buffer_offset_alignment;
  l.minStorageBufferOffsetAlignment = g.min_storage_buffer_offset_alignment;
  l.maxVertexBuffers = g.max_vertex_buffers;
  l.maxBufferSize = g.max_buffer_size;
  l.maxVertexAttributes = g.max_vertex_attributes;
  l.maxVertexBufferArrayStride = g.max_vertex_buffer_array_stride;
  l.maxColorAttachments = g.max_color_attachments;
  l.maxColorAttachmentBytesPerSample = g.max_color_attachment_bytes_per_sample;
  l.maxComputeWorkgroupStorageSize = g.max_compute_workgroup_storage_size;
  l.maxComputeInvocationsPerWorkgroup = g.max_compute_invocations_per_workgroup;
  l.maxComputeWorkgroupSizeX = g.max_compute_workgroup_size_x;
  l.maxComputeWorkgroupSizeY = g.max_compute_workgroup_size_y;
  l.maxComputeWorkgroupSizeZ = g.max_compute_workgroup_size_z;
  l.maxComputeWorkgroupsPerDimension = g.max_compute_workgroups_per_dimension;
  return l;
}

// Only logs: the call that caused the error has no result to carry it, and nothing here stops the
// device from being used further.
void on_uncaptured_error(const wg::WGPUDevice*, wg::WGPUErrorType, wg::WGPUStringView message, void*, void*) {
  log::error(kTarget, "[GPU] Erreur non capturée: {}", to_string(message));
}

// Logs the loss and does no recovery; the context kept by GpuContextCell stays the same one
// afterwards.
void on_device_lost(const wg::WGPUDevice*, wg::WGPUDeviceLostReason reason, wg::WGPUStringView message, void*,
                    void*) {
  // The instance going away at the end of the process is not a loss.
  if (reason == wg::WGPUDeviceLostReason_CallbackCancelled) return;
  log::error(kTarget, "[GPU] Device perdu ({}): {}", lost_reason_name(reason), to_string(message));
}

// Where on_adapter leaves its result for request_adapter. The status starts as an error, so a wait
// that ends without the callback having run is read as a failure.
struct AdapterAnswer {
  wg::WGPURequestAdapterStatus status = wg::WGPURequestAdapterStatus_Error;
  wg::WGPUAdapter adapter = nullptr;
  std::string message;
};

// The first user pointer is the AdapterAnswer of the waiting request_adapter. The message is kept
// as a string because the view is only valid during the callback.
void on_adapter(wg::WGPURequestAdapterStatus status, wg::WGPUAdapter adapter, wg::WGPUStringView message, void* u1,
                void*) {
  auto* a = static_cast<AdapterAnswer*>(u1);
  a->status = status;
  a->adapter = adapter;
  a->message = to_string(message);
}

// The same arrangement for the device request in create(): an error until on_device says
// otherwise.
struct DeviceAnswer {
  wg::WGPURequestDeviceStatus status = wg::WGPURequestDeviceStatus_Error;
  wg::WGPUDevice device = nullptr;
  std::string message;
};

// Ownership of the device passes to the answer, and from there to the GpuDevice once create() has
// checked the status.
void on_device(wg::WGPURequestDeviceStatus status, wg::WGPUDevice device, wg::WGPUStringView message, void* u1,
               void*) {
  auto* d = static_cast<DeviceAnswer*>(u1);
  d->status = status;
  d->device = device;
  d->message = to_string(message);
}

// Asks for one adapter and blocks until the answer is there. The api and instance of dev must
// already be set. The result is null or a reference that the caller must release.
wg::WGPUAdapter request_adapter(GpuDevice& dev, wg::WGPUFeatureLevel level, wg::WGPUBackendType backend) {
  wg::WGPURequestAdapterOptions options{};
  options.featureLevel = level;
  options.powerPreference = wg::WGPUPowerPreference_HighPerformance;
  options.forceFallbackAdapter = 0;
  options.backendType = backend;
  AdapterAnswer answer;
  // In this mode the callback runs from within the wait on its future, so the answer can live on
  // the stack and be read right after wait_future.
  wg::WGPURequestAdapterCallbackInfo info{nullptr, wg::WGPUCallbackMode_WaitAnyOnly, &on_adapter, &answer, nullptr};
  wait_future(dev, dev.api->wgpuInstanceRequestAdapter(dev.instance, &options, info));
  if (answer.status != wg::WGPURequestAdapterStatus_Success || !answer.adapter) {
    // An adapter that comes with a status other than success would leak if it were not released
    // here.
    if (answer.adapter) dev.api->wgpuAdapterRelease(answer.adapter);
    // Logged at debug level only, because create() tries several back ends and a miss on one of
    // them is normal.
    if (!answer.message.empty())
      log::debug(kTarget, "[GPU] Pas d'adaptateur {}: {}", backend_name(backend), answer.message);
    return nullptr;
  }
  // Dawn's null back end runs nothing: it is no adapter for us.
  wg::WGPUAdapterInfo about{};
  bool described = dev.api->wgpuAdapterGetInfo(answer.adapter, &about) == wg::WGPUStatus_Success;
  // An adapter that cannot be described is turned down too, since it cannot be shown not to be the
  // null one.
  bool null_backend = !described || about.backendType == wg::WGPUBackendType_Null;
  // The back end type has been read by now. The members may only be freed after a successful query
  // has filled them.
  if (described) dev.api->wgpuAdapterInfoFreeMembers(about);
  if (null_backend) {
    dev.api->wgpuAdapterRelease(answer.adapter);
    return nullptr;
  }
  return answer.adapter;
}

// Without a display, Mesa's EGL must use its surfaceless platform.
void prefer_surfaceless_egl() {
  // A display variable means that EGL has a platform to find, and a set EGL_PLATFORM is the user's
  // own choice; in either case the environment stays as it is.
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("EGL_PLATFORM")) return;
  // It has to be set before the OpenGL adapter requests, as EGL reads it when it picks its
  // platform. The last argument, 0, means that an existing value is not overwritten.
  setenv("EGL_PLATFORM", "surfaceless", 0);
}

// Builds the whole context on the calling thread and blocks while the adapter and the device are
// awaited. An empty result means that no usable GPU was found; the reason is logged where there is
// a text for it.
std::optional<GpuContext> create() {
  auto loaded = webgpu::api();
  if (!loaded) {
    // The loader's error goes out as information, not as an error: without the WebGPU library the
    // caller simply gets no context.
    log::info(kTarget, "[GPU] {}", loaded.error());
    return std::nullopt;
  }
  const wg::Api& api = **loaded;
  // Made before there is a device, because the requests below already work through its api and
  // instance. It is declared ahead of the lock, so on an early return the lock is let go before
  // the object it refers to.
  auto dev = std::make_shared<GpuDevice>();
  dev->api = &api;
  // The creating thread gives the device up (and, on OpenGL, its context)
  // when it is done, like every other user.
  DeviceLock device_lock(*dev);

  // 1. The instance, with waits that block until a future completes.
  wg::WGPUInstanceCapabilities caps{};
  // Waits with a timeout are an optional ability of the instance. It is asked for only where it is
  // offered, since an instance cannot be created with a capability it lacks.
  bool timed = api.wgpuGetInstanceCapabilities(&caps) == wg::WGPUStatus_Success && caps.timedWaitAnyEnable;
  wg::WGPUInstanceDescriptor idesc{};
  idesc.capabilities.timedWaitAnyEnable = timed ? 1 : 0;
  // The count is the smaller of what is offered and 64: an offer of 1000 gives 64, an offer of 16
  // gives 16. Without timed waits it is 0.
  idesc.capabilities.timedWaitAnyMaxCount = timed ? std::min<std::size_t>(caps.timedWaitAnyMaxCount, 64) : 0;
  dev->instance = api.wgpuCreateInstance(&idesc);
  if (!dev->instance) return std::nullopt;

  // 2. The adapter: a high-performance one at the core level (Vulkan on
  // Linux); where none is offered, Dawn's OpenGL ES back end (then desktop
  // OpenGL) at the compatibility level, which runs on Mesa's llvmpipe.
  bool compat = false;
  // The undefined back end leaves the choice to Dawn, limited only by the core feature level.
  wg::WGPUAdapter adapter = request_adapter(*dev, wg::WGPUFeatureLevel_Core, wg::WGPUBackendType_Undefined);
  if (!adapter) {
    // Must come before the two requests below, which are the ones that may go through EGL.
    prefer_surfaceless_egl();
    // Set for both OpenGL attempts. It is kept in the description and makes requested_limits clamp
    // the whole table to the adapter.
    compat = true;
    adapter = request_adapter(*dev, wg::WGPUFeatureLevel_Compatibility, wg::WGPUBackendType_OpenGLES);
    if (!adapter) adapter = request_adapter(*dev, wg::WGPUFeatureLevel_Compatibility, wg::WGPUBackendType_OpenGL);
  }
  if (!adapter) return std::nullopt;
  // Gives our adapter reference back on every way out from here, success included: once the device
  // exists it does not depend on this reference.
  struct AdapterGuard {
    const wg::Api& api;
    wg::WGPUAdapter a;
    ~AdapterGuard() { api.wgpuAdapterRelease(a); }
  } adapter_guard{api, adapter};

  // 3. Its description.
  AdapterDescription desc;
  wg::WGPUAdapterInfo info{};
  // A failed query does not end the creation; the description then keeps its initial values.
  if (api.wgpuAdapterGetInfo(adapter, &info) == wg::WGPUStatus_Success) {
    // The texts must be copied before wgpuAdapterInfoFreeMembers below releases the memory behind
    // them. The driver field is filled from the vendor text and driver_info from the description
    // text.
    desc.name = to_string(info.device);
    desc.driver = to_string(info.vendor);
    desc.driver_info = to_string(info.description);
    desc.vendor_id = info.vendorID;
    desc.device_id = info.deviceID;
    desc.device_type = device_type(info.adapterType);
    // The OpenGL back end does not tell software renderers apart.
    if (desc.device_type == DeviceType::Other) {
      // The search is case-sensitive and matches anywhere in the name: a device called "llvmpipe
      // (LLVM, 256 bits)" of type Other becomes Cpu. A type that the adapter did report is left
      // alone.
      for (const char* soft : {"llvmpipe", "softpipe", "lavapipe", "SwiftShader"})
        if (desc.name.find(soft) != std::string::npos) desc.device_type = DeviceType::Cpu;
    }
    desc.backend = backend_name(info.backendType);
    api.wgpuAdapterInfoFreeMembers(info);
  }
  desc.compatibility = compat;
  // Derived from the names that backend_name gives, so it has to follow the description above.
  dev->gl = desc.backend == "OpenGL" || desc.backend == "OpenGLES";
  log::info(kTarget, "[GPU] Adapter: {} ({})", desc.name, desc.backend);

  // 4. Its limits.
  wg::WGPULimits adapter_limits{};
  // Without the adapter's limits there is nothing to cap the request with, and asking for more
  // than is offered makes the device request fail.
  if (api.wgpuAdapterGetLimits(adapter, &adapter_limits) != wg::WGPUStatus_Success) return std::nullopt;
  log::info(kTarget, "[GPU] Max texture: {}x{}", adapter_limits.maxTextureDimension2D,
            adapter_limits.maxTextureDimension2D);

  // 5. Features: Dawn's devices take calls from several threads only with
  // implicit synchronisation, which the shared device needs.
  std::vector<wg::WGPUFeatureName> features;
  // A required feature that the adapter lacks would make the device request fail, so it is listed
  // only when present; otherwise the list stays empty and creation goes on.
  if (api.wgpuAdapterHasFeature(adapter, wg::WGPUFeatureName_ImplicitDeviceSynchronization))
    features.push_back(wg::WGPUFeatureName_ImplicitDeviceSynchronization);

  // 6. The limits to ask for.
  GpuLimits limits = requested_limits(from_api(adapter_limits), compat);
  // The descriptor below holds pointers to this struct and to the features vector, so both must
  // live until the device request has been made.
  wg::WGPULimits required = to_api(limits);

  // 7. The device and its queue.
  wg::WGPUDeviceDescriptor ddesc{};
  ddesc.label = wg::sv("Ostrel GPU Device");
  ddesc.requiredFeatureCount = features.size();
  ddesc.requiredFeatures = features.data();
  ddesc.requiredLimits = &required;
  ddesc.defaultQueue = {nullptr, wg::sv_null()};
  // A loss may be reported at any moment and from any thread, not just during a wait. The callback
  // gets no user pointers, so nothing has to be kept alive for it.
  ddesc.deviceLostCallbackInfo = {nullptr, wg::WGPUCallbackMode_AllowSpontaneous, &on_device_lost, nullptr, nullptr};
  // 8. Errors that no scope catches are logged.
  ddesc.uncapturedErrorCallbackInfo = {nullptr, &on_uncaptured_error, nullptr, nullptr};
  DeviceAnswer answer;
  wg::WGPURequestDeviceCallbackInfo cb{nullptr, wg::WGPUCallbackMode_WaitAnyOnly, &on_device, &answer, nullptr};
  wait_future(*dev, api.wgpuAdapterRequestDevice(adapter, &ddesc, cb));
  // Success without a device handle is treated as a refusal too.
  if (answer.status != wg::WGPURequestDeviceStatus_Success || !answer.device) {
    if (!answer.message.empty()) log::debug(kTarget, "[GPU] Device refusé: {}", answer.message);
    return std::nullopt;
  }
  // The GpuDevice takes the handle before the queue is asked for, so it already holds the device
  // if the next step returns early.
  dev->device = answer.device;
  dev->queue = api.wgpuDeviceGetQueue(dev->device);
  if (!dev->queue) return std::nullopt;
  // The limits kept are those asked for, not the adapter's larger ones: they are what users of the
  // context can count on. The lock still refers to the GpuDevice at this point, and the returned
  // context keeps that object alive while the lock is released.
  return GpuContext(std::move(dev), std::move(desc), limits);
}

}  // namespace

// Starts from a fixed table in which three sizes are capped by the adapter: 2D textures, storage
// bindings and buffers. At the core level the rest is asked for as it stands, since no value goes
// beyond what a core adapter must offer. At the compatibility level, where less is guaranteed, the
// rest is fitted to the adapter as well.
GpuLimits requested_limits(const GpuLimits& adapter, bool compatibility) {
  GpuLimits t;
  t.max_texture_dimension_1d = 2048;
  // An adapter offering 32768 gets 16384, one offering 8192 gets 8192. Exported or previewed
  // images larger than this do not fit in one texture.
  t.max_texture_dimension_2d = std::min<std::uint32_t>(adapter.max_texture_dimension_2d, 16384);
  t.max_texture_dimension_3d = 256;
  t.max_texture_array_layers = 256;
  t.max_bind_groups = 4;
  t.max_bindings_per_bind_group = 1000;
  t.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  t.max_dynamic_storage_buffers_per_pipeline_layout = 4;
  t.max_sampled_textures_per_shader_stage = 16;
  t.max_samplers_per_shader_stage = 16;
  t.max_storage_buffers_per_shader_stage = 4;
  t.max_storage_textures_per_shader_stage = 4;
  t.max_uniform_buffers_per_shader_stage = 12;
  t.max_uniform_buffer_binding_size = 16384;
  // At most 512 MiB in one storage binding: an adapter with 134217728 bytes gets just that, one
  // with 2 GiB gets 536870912.
  t.max_storage_buffer_binding_size = std::min<std::uint64_t>(adapter.max_storage_buffer_binding_size, 536870912);
  t.max_vertex_buffers = 8;
  // At most 1 GiB for one buffer, twice the cap of a storage binding.
  t.max_buffer_size = std::min<std::uint64_t>(adapter.max_buffer_size, 1073741824);
  t.max_vertex_attributes = 16;
  t.max_vertex_buffer_array_stride = 2048;
  // Offsets of dynamic uniform and storage bindings must be multiples of these values, so 256 and
  // 512 are valid offsets and 128 is not.
  t.min_uniform_buffer_offset_alignment = 256;
  t.min_storage_buffer_offset_alignment = 256;
  t.max_color_attachments = 8;
  t.max_color_attachment_bytes_per_sample = 32;
  t.max_compute_workgroup_storage_size = 16352;
  t.max_compute_invocations_per_workgroup = 256;
  t.max_compute_workgroup_size_x = 256;
  t.max_compute_workgroup_size_y = 256;
  t.max_compute_workgroup_size_z = 64;
  t.max_compute_workgroups_per_dimension = 65535;
  if (!compatibility) return t;

  // For limits where more is better: a table value of 16 against an offer of 8 gives 8, against an
  // offer of 32 it stays 16. The result keeps the type of the table value.
  auto lo = [](auto table, auto offered) { return std::min<decltype(table)>(table, offered); };
  // Alignments are better when smaller: never ask for less than offered.
  auto hi = [](auto table, auto offered) { return std::max<decltype(table)>(table, offered); };
  // The 2D texture, storage binding and buffer sizes are missing from this list because they were
  // already capped above.
  t.max_texture_dimension_1d = lo(t.max_texture_dimension_1d, adapter.max_texture_dimension_1d);
  t.max_texture_dimension_3d = lo(t.max_texture_dimension_3d, adapter.max_texture_dimension_3d);
  t.max_texture_array_layers = lo(t.max_texture_array_layers, adapter.max_texture_array_layers);
  t.max_bind_groups = lo(t.max_bind_groups, adapter.max_bind_groups);
  t.max_bindings_per_bind_group = lo(t.max_bindings_per_bind_group, adapter.max_bindings_per_bind_group);
  t.max_dynamic_uniform_buffers_per_pipeline_layout =
      lo(t.max_dynamic_uniform_buffers_per_pipeline_layout, adapter.max_dynamic_uniform_buffers_per_pipeline_layout);
  t.max_dynamic_storage_buffers_per_pipeline_layout =
      lo(t.max_dynamic_storage_buffers_per_pipeline_layout, adapter.max_dynamic_storage_buffers_per_pipeline_layout);
  t.max_sampled_textures_per_shader_stage =
      lo(t.max_sampled_textures_per_shader_stage, adapter.max_sampled_textures_per_shader_stage);
  t.max_samplers_per_shader_stage = lo(t.max_samplers_per_shader_stage, adapter.max_samplers_per_shader_stage);
  t.max_storage_buffers_per_shader_stage =
      lo(t.max_storage_buffers_per_shader_stage, adapter.max_storage_buffers_per_shader_stage);
  t.max_storage_textures_per_shader_stage =
      lo(t.max_storage_textures_per_shader_stage, adapter.max_storage_textures_per_shader_stage);
  t.max_uniform_buffers_per_shader_stage =
      lo(t.max_uniform_buffers_per_shader_stage, adapter.max_uniform_buffers_per_shader_stage);
  t.max_uniform_buffer_binding_size = lo(t.max_uniform_buffer_binding_size, adapter.max_uniform_buffer_binding_size);
  t.max_vertex_buffers = lo(t.max_vertex_buffers, adapter.max_vertex_buffers);
  t.max_vertex_attributes = lo(t.max_vertex_attributes, adapter.max_vertex_attributes);
  t.max_vertex_buffer_array_stride = lo(t.max_vertex_buffer_array_stride, adapter.max_vertex_buffer_array_stride);
  // With 256 in the table, an adapter that needs only 32 still gives 256, while one that needs 512
  // gives 512. Taking the minimum here would ask for a finer alignment than the adapter can do.
  t.min_uniform_buffer_offset_alignment =
      hi(t.min_uniform_buffer_offset_alignment, adapter.min_uniform_buffer_offset_alignment);
  t.min_storage_buffer_offset_alignment =
      hi(t.min_storage_buffer_offset_alignment, adapter.min_storage_buffer_offset_alignment);
  t.max_color_attachments = lo(t.max_color_attachments, adapter.max_color_attachments);
  t.max_color_attachment_bytes_per_sample =
      lo(t.max_color_attachment_bytes_per_sample, adapter.max_color_attachment_bytes_per_sample);
  // The compute limits are fitted one by one: an adapter with 16384 bytes of workgroup storage
  // keeps the table's 16352. Shaders must therefore fit the limits stored in the context, not the
  // table.
  t.max_compute_workgroup_storage_size =
      lo(t.max_compute_workgroup_storage_size, adapter.max_compute_workgroup_storage_size);
  t.max_compute_invocations_per_workgroup =
      lo(t.max_compute_invocations_per_workgroup, adapter.max_compute_invocations_per_workgroup);
  t.max_compute_workgroup_size_x = lo(t.max_compute_workgroup_size_x, adapter.max_compute_workgroup_size_x);
  t.max_compute_workgroup_size_y = lo(t.max_compute_workgroup_size_y, adapter.max_compute_workgroup_size_y);
  t.max_compute_workgroup_size_z = lo(t.max_compute_workgroup_size_z, adapter.max_compute_workgroup_size_z);
  t.max_compute_workgroups_per_dimension =
      lo(t.max_compute_workgroups_per_dimension, adapter.max_compute_workgroups_per_dimension);
  return t;
}

// These words are also compared in summary_type of gpu/commands.cpp, so a change here needs the
// same change there.
std::string_view device_type_label(DeviceType type) {
  switch (type) {
    case DeviceType::IntegratedGpu: return "intégré";
    case DeviceType::DiscreteGpu: return "dédié";
    case DeviceType::VirtualGpu: return "virtuel";
    case DeviceType::Cpu: return "logiciel (CPU)";
    default: return "autre";
  }
}

GpuContext::GpuContext(std::shared_ptr<GpuDevice> device, AdapterDescription adapter, GpuLimits limits)
    : device_(std::move(device)), adapter_info_(std::move(adapter)), limits_(limits) {}

// Blocks until the creation is over, whatever the name suggests. Each call opens a new device; the
// shared one comes from GpuContextCell::get.
std::optional<GpuContext> GpuContext::new_async() { return create(); }

// The first call creates the context and may take a while; threads that arrive meanwhile wait for
// it, as the language guarantees for a local static. A failure is kept as an empty optional, so
// later calls return it at once and do not try again. The cell is shared by all GpuContextCell
// objects, and the reference stays valid until the process ends.
const std::optional<GpuContext>& GpuContextCell::get() const {
  // Kept for the life of the process and never destroyed: the device must
  // not be torn down while the library's own statics are going away.
  static const std::optional<GpuContext>* cell = [] {
    auto* value = new std::optional<GpuContext>(GpuContext::new_async());
    if (*value)
      log::info(kTarget, "[GPU] Contexte GPU initialisé avec succès");
    else
      log::warn(kTarget, "[GPU] Impossible d'initialiser le contexte GPU");
    return value;
  }();
  return *cell;
}

}  // namespace ostrel::gpu
