/*
 * Creates, waits on and releases WebGPU objects for one GpuDevice whose function table, instance,
 * device and queue are shared. The API's asynchronous results all go the same way: a callback
 * fills a plain result struct, and wait_future blocks until that callback has run. ErrorCapture
 * brackets work with two error scopes and keeps the device locked from the first push to the last
 * pop. The factory functions wrap new objects in owning handles and do not look at errors
 * themselves, so a caller that wants to know about failures opens an ErrorCapture first.
 */
#include "gpu/device.h"

#include <fmt/core.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace ostrel::gpu {

// A default-constructed object has no function table and nothing to release. Otherwise the
// instance goes last, after the queue and device obtained through it. Handles keep a raw pointer
// to this object and lock its mutex on release, so they must be gone before it is.
GpuDevice::~GpuDevice() {
  if (!api) return;
  if (queue) api->wgpuQueueRelease(queue);
  if (device) api->wgpuDeviceRelease(device);
  if (instance) api->wgpuInstanceRelease(instance);
}

namespace {

// The EGL functions that release the current context, from the EGL library
// the OpenGL back end loaded.
struct Egl {
  using Display = void*;
  using Surface = void*;
  using Context = void*;
  Context (*get_current_context)() = nullptr;
  Display (*get_current_display)() = nullptr;
  unsigned (*make_current)(Display, Surface, Surface, Context) = nullptr;
};

// Looked up once, on first use; the static initialisation makes concurrent first callers wait. The
// library handle is never closed, which keeps the function pointers valid. Without the library all
// three stay null.
const Egl& egl() {
  static const Egl e = [] {
    Egl x;
    void* h = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    x.get_current_context = reinterpret_cast<Egl::Context (*)()>(dlsym(h, "eglGetCurrentContext"));
    x.get_current_display = reinterpret_cast<Egl::Display (*)()>(dlsym(h, "eglGetCurrentDisplay"));
    x.make_current = reinterpret_cast<unsigned (*)(Egl::Display, Egl::Surface, Egl::Surface, Egl::Context)>(
        dlsym(h, "eglMakeCurrent"));
    return x;
  }();
  return e;
}

void release_current_gl_context() {
  const Egl& e = egl();
  if (!e.get_current_context || !e.get_current_display || !e.make_current) return;
  // With no context current on this thread there is nothing to hand over.
  if (e.get_current_context() == nullptr) return;
  e.make_current(e.get_current_display(), nullptr, nullptr, nullptr);
}

}  // namespace

// The depth is changed only while the mutex is held, so a plain int is enough.
DeviceLock::DeviceLock(GpuDevice& dev) : dev_(dev) {
  dev_.access.lock();
  ++dev_.depth;
}

DeviceLock::~DeviceLock() {
  // The context must leave this thread before the mutex is unlocked, or the next owner could try
  // to make it current while it is still current here. With two nested locks, the inner one takes
  // the depth from 2 to 1 and leaves the context alone; the outer one reaches 0 and releases it.
  if (--dev_.depth == 0 && dev_.gl) release_current_gl_context();
  dev_.access.unlock();
}

// Callbacks registered as WaitAnyOnly run inside the WaitAny calls made here, on the calling
// thread. The loop tests the completion flag rather than the call's return status, so the function
// returns only once the future has completed.
void wait_future(GpuDevice& dev, wg::WGPUFuture future) {
  wg::WGPUFutureWaitInfo info{future, 0};
  dev.api->wgpuInstanceWaitAny(dev.instance, 1, &info, UINT64_MAX);
  // Without timed waits the call above returns at once: poll instead.
  while (!info.completed) {
    dev.api->wgpuDeviceTick(dev.device);
    dev.api->wgpuInstanceWaitAny(dev.instance, 1, &info, 0);
    if (!info.completed) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string to_string(wg::WGPUStringView v) {
  if (!v.data) return {};
  // This length marks a null-terminated string; with any other length the text may lack a
  // terminator and is copied by count.
  if (v.length == wg::WGPU_STRLEN) return std::string(v.data);
  return std::string(v.data, v.length);
}

namespace {

struct PopResult {
  bool done = false;
  // Starts as a failure, so only a callback that reports success can make the pop count as one.
  wg::WGPUPopErrorScopeStatus status = wg::WGPUPopErrorScopeStatus_Error;
  wg::WGPUErrorType type = wg::WGPUErrorType_NoError;
  std::string message;
};

void on_pop(wg::WGPUPopErrorScopeStatus status, wg::WGPUErrorType type, wg::WGPUStringView message, void* u1,
            void*) {
  auto* r = static_cast<PopResult*>(u1);
  r->status = status;
  r->type = type;
  // Copied here because the view is only valid during the callback.
  r->message = to_string(message);
  r->done = true;
}

// The callback writes into the local result through its address, so the wait has to finish before
// this returns. The caller must already hold the device lock.
PopResult pop_scope(GpuDevice& dev) {
  PopResult r;
  wg::WGPUPopErrorScopeCallbackInfo info{nullptr, wg::WGPUCallbackMode_WaitAnyOnly, &on_pop, &r, nullptr};
  wait_future(dev, dev.api->wgpuDevicePopErrorScope(dev.device, info));
  return r;
}

// Called once per popped scope with the same output; the first message of each kind is kept and
// later ones are dropped. A failed pop says nothing about the work itself, so it goes to its own
// field.
void classify(const PopResult& r, CapturedErrors& out) {
  if (r.status != wg::WGPUPopErrorScopeStatus_Success) {
    if (!out.other) out.other = r.message.empty() ? std::string("portée d'erreurs GPU perdue") : r.message;
    return;
  }
  switch (r.type) {
    case wg::WGPUErrorType_NoError:
      return;
    case wg::WGPUErrorType_OutOfMemory:
      if (!out.out_of_memory) out.out_of_memory = r.message;
      return;
    case wg::WGPUErrorType_Validation:
      if (!out.validation) out.validation = r.message;
      return;
    default:
      // Internal and unknown errors are reported with the validation kind:
      // the API detected a problem with the work.
      if (!out.validation) out.validation = r.message;
      return;
  }
}

}  // namespace

// The lock comes before the pushes so that no other thread's scopes get in between. Scopes form a
// stack: out-of-memory, pushed last, is popped first.
ErrorCapture::ErrorCapture(GpuDevice& dev) : dev_(dev) {
  lock_.emplace(dev);
  dev_.api->wgpuDevicePushErrorScope(dev_.device, wg::WGPUErrorFilter_Validation);
  dev_.api->wgpuDevicePushErrorScope(dev_.device, wg::WGPUErrorFilter_OutOfMemory);
}

ErrorCapture::~ErrorCapture() {
  if (open_) finish();
}

CapturedErrors ErrorCapture::finish() {
  CapturedErrors out;
  if (!open_) return out;
  // Cleared before popping, so that a second call returns an empty result and the destructor does
  // not pop scopes it no longer owns.
  open_ = false;
  classify(pop_scope(dev_), out);  // inner: out of memory
  classify(pop_scope(dev_), out);  // outer: validation
  lock_.reset();
  return out;
}

// Gives "Aborted" when there is no message and "Aborted: text" when there is one; a status outside
// the four cases reads "Unknown".
std::string MapResult::describe() const {
  const char* name = "Unknown";
  switch (status) {
    case wg::WGPUMapAsyncStatus_Success: name = "Success"; break;
    case wg::WGPUMapAsyncStatus_CallbackCancelled: name = "CallbackCancelled"; break;
    case wg::WGPUMapAsyncStatus_Error: name = "Error"; break;
    case wg::WGPUMapAsyncStatus_Aborted: name = "Aborted"; break;
  }
  if (message.empty()) return name;
  return fmt::format("{}: {}", name, message);
}

namespace {
void on_map(wg::WGPUMapAsyncStatus status, wg::WGPUStringView message, void* u1, void*) {
  auto* r = static_cast<MapResult*>(u1);
  r->status = status;
  r->message = to_string(message);
}
}  // namespace

// The API receives the address of result_, so this object must stay in place until the callback
// has run. The mapping covers bytes 0 to size.
PendingMap::PendingMap(GpuDevice& dev, wg::WGPUBuffer buffer, std::size_t size) : dev_(dev) {
  wg::WGPUBufferMapCallbackInfo info{nullptr, wg::WGPUCallbackMode_WaitAnyOnly, &on_map, &result_, nullptr};
  future_ = dev.api->wgpuBufferMapAsync(buffer, wg::MapMode::Read, 0, size, info);
}

const MapResult& PendingMap::wait() {
  // The future is waited for once; later calls return the stored result.
  if (!done_) {
    wait_future(dev_, future_);
    done_ = true;
  }
  return result_;
}

Buffer make_buffer(GpuDevice& dev, const char* label, std::uint64_t size, wg::WGPUBufferUsage usage, bool mapped) {
  wg::WGPUBufferDescriptor d{};
  d.label = label ? wg::sv(label) : wg::sv_null();
  d.usage = usage;
  d.size = size;
  d.mappedAtCreation = mapped ? 1 : 0;
  return Buffer(&dev, dev.api->wgpuDeviceCreateBuffer(dev.device, &d));
}

Texture make_texture(GpuDevice& dev, const char* label, std::uint32_t w, std::uint32_t h, wg::WGPUTextureFormat format,
                     wg::WGPUTextureUsage usage, std::uint32_t mips, wg::WGPUTextureDimension dim,
                     std::uint32_t depth) {
  // The descriptor starts zeroed, so the mip and sample counts, which must be at least 1, are set
  // explicitly. The third size is the depth of a 3-D texture but the layer count of a 2-D one.
  wg::WGPUTextureDescriptor d{};
  d.label = label ? wg::sv(label) : wg::sv_null();
  d.usage = usage;
  d.dimension = dim;
  d.size = {w, h, depth};
  d.format = format;
  d.mipLevelCount = mips;
  d.sampleCount = 1;
  return Texture(&dev, dev.api->wgpuDeviceCreateTexture(dev.device, &d));
}

TextureView make_view(GpuDevice& dev, wg::WGPUTexture texture, const char* label) {
  if (!label) return TextureView(&dev, dev.api->wgpuTextureCreateView(texture, nullptr));
  wg::WGPUTextureViewDescriptor d{};
  d.label = wg::sv(label);
  // The zeroed descriptor would ask for 0 levels and 0 layers; the "undefined" values mean all the
  // remaining ones, as the default view does.
  d.mipLevelCount = wg::WGPU_MIP_LEVEL_COUNT_UNDEFINED;
  d.arrayLayerCount = wg::WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  d.aspect = wg::WGPUTextureAspect_All;
  return TextureView(&dev, dev.api->wgpuTextureCreateView(texture, &d));
}

TextureView make_level_view(GpuDevice& dev, wg::WGPUTexture texture, std::uint32_t level) {
  wg::WGPUTextureViewDescriptor d{};
  d.label = wg::sv_null();
  d.dimension = wg::WGPUTextureViewDimension_2D;
  // For a 1024x512 texture, level 2 gives a view of 256x128 texels.
  d.baseMipLevel = level;
  d.mipLevelCount = 1;
  d.arrayLayerCount = 1;
  d.aspect = wg::WGPUTextureAspect_All;
  return TextureView(&dev, dev.api->wgpuTextureCreateView(texture, &d));
}

CommandEncoder make_encoder(GpuDevice& dev, const char* label) {
  wg::WGPUCommandEncoderDescriptor d{nullptr, label ? wg::sv(label) : wg::sv_null()};
  return CommandEncoder(&dev, dev.api->wgpuDeviceCreateCommandEncoder(dev.device, &d));
}

void submit(GpuDevice& dev, CommandEncoder& encoder) {
  wg::WGPUCommandBufferDescriptor d{nullptr, wg::sv_null()};
  CommandBuffer commands(&dev, dev.api->wgpuCommandEncoderFinish(encoder.get(), &d));
  auto cb = commands.get();
  dev.api->wgpuQueueSubmit(dev.queue, 1, &cb);
  // A finished encoder can record nothing more, so the caller's handle is emptied; further work
  // needs a new one.
  encoder.reset();
}

void dispatch(GpuDevice& dev, wg::WGPUCommandEncoder encoder, wg::WGPUComputePipeline pipeline,
              wg::WGPUBindGroup group, std::uint32_t x, std::uint32_t y, std::uint32_t z, const char* label) {
  wg::WGPUComputePassDescriptor d{nullptr, label ? wg::sv(label) : wg::sv_null(), nullptr};
  ComputePass pass(&dev, dev.api->wgpuCommandEncoderBeginComputePass(encoder, &d));
  dev.api->wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
  dev.api->wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
  // The counts are workgroups, not pixels. If one is zero the pass is still opened and ended, but
  // runs nothing.
  if (x > 0 && y > 0 && z > 0) dev.api->wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, z);
  dev.api->wgpuComputePassEncoderEnd(pass.get());
}

wg::WGPUBindGroupEntry entry_view(std::uint32_t binding, wg::WGPUTextureView view) {
  wg::WGPUBindGroupEntry e{};
  e.binding = binding;
  e.size = wg::WGPU_WHOLE_SIZE;
  e.textureView = view;
  return e;
}

wg::WGPUBindGroupEntry entry_buffer(std::uint32_t binding, wg::WGPUBuffer buffer) {
  wg::WGPUBindGroupEntry e{};
  e.binding = binding;
  e.buffer = buffer;
  e.offset = 0;
  e.size = wg::WGPU_WHOLE_SIZE;
  return e;
}

wg::WGPUBindGroupEntry entry_sampler(std::uint32_t binding, wg::WGPUSampler sampler) {
  wg::WGPUBindGroupEntry e{};
  e.binding = binding;
  e.size = wg::WGPU_WHOLE_SIZE;
  e.sampler = sampler;
  return e;
}

// The entries are read during the call only, so a caller may pass a local array.
BindGroup make_bind_group(GpuDevice& dev, const char* label, wg::WGPUBindGroupLayout layout,
                          const wg::WGPUBindGroupEntry* entries, std::size_t count) {
  wg::WGPUBindGroupDescriptor d{};
  d.label = label ? wg::sv(label) : wg::sv_null();
  d.layout = layout;
  d.entryCount = count;
  d.entries = entries;
  return BindGroup(&dev, dev.api->wgpuDeviceCreateBindGroup(dev.device, &d));
}

}  // namespace ostrel::gpu
