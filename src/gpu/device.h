#pragma once
// Internal to the GPU area: the API objects behind a GpuContext, owned
// handles and the helpers every render uses (waiting on futures, error
// scopes, buffer mapping).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gpu/context.h"
#include "gpu/webgpu/loader.h"
#include "gpu/webgpu/webgpu.h"

namespace ostrel::gpu {

namespace wg = webgpu;

struct GpuDevice {
  const wg::Api* api = nullptr;
  wg::WGPUInstance instance = nullptr;
  wg::WGPUDevice device = nullptr;
  wg::WGPUQueue queue = nullptr;
  // The device runs on an OpenGL (ES) context, which can be current on one
  // thread at a time.
  bool gl = false;
  // Held (see DeviceLock) around every piece of work on the device. Error
  // scopes are kept per device by this API, so a render holds it from its
  // first push to its last pop and no other thread's errors land in its
  // scopes; on OpenGL it also hands the context from thread to thread.
  std::recursive_mutex access;
  int depth = 0;

  GpuDevice() = default;
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;
  ~GpuDevice();
};

// Exclusive use of the device by this thread (re-entrant). When the last
// lock of the thread goes and the device runs on OpenGL, the context is
// released from the thread, so that the next thread can make it current.
class DeviceLock {
 public:
  explicit DeviceLock(GpuDevice& dev);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  GpuDevice& dev_;
};

// An owned API object, released when dropped (under the device lock).
template <class H, auto Release>
class Handle {
 public:
  Handle() = default;
  Handle(GpuDevice* dev, H h) : dev_(dev), h_(h) {}
  Handle(Handle&& o) noexcept : dev_(o.dev_), h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      dev_ = o.dev_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  H get() const { return h_; }
  GpuDevice* device() const { return dev_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) {
      DeviceLock lock(*dev_);
      (dev_->api->*Release)(h_);
    }
    h_ = nullptr;
  }

 private:
  GpuDevice* dev_ = nullptr;
  H h_ = nullptr;
};

using Buffer = Handle<wg::WGPUBuffer, &wg::Api::wgpuBufferRelease>;
using Texture = Handle<wg::WGPUTexture, &wg::Api::wgpuTextureRelease>;
using TextureView = Handle<wg::WGPUTextureView, &wg::Api::wgpuTextureViewRelease>;
using Sampler = Handle<wg::WGPUSampler, &wg::Api::wgpuSamplerRelease>;
using ShaderModule = Handle<wg::WGPUShaderModule, &wg::Api::wgpuShaderModuleRelease>;
using BindGroupLayout = Handle<wg::WGPUBindGroupLayout, &wg::Api::wgpuBindGroupLayoutRelease>;
using BindGroup = Handle<wg::WGPUBindGroup, &wg::Api::wgpuBindGroupRelease>;
using PipelineLayout = Handle<wg::WGPUPipelineLayout, &wg::Api::wgpuPipelineLayoutRelease>;
using ComputePipeline = Handle<wg::WGPUComputePipeline, &wg::Api::wgpuComputePipelineRelease>;
using CommandEncoder = Handle<wg::WGPUCommandEncoder, &wg::Api::wgpuCommandEncoderRelease>;
using CommandBuffer = Handle<wg::WGPUCommandBuffer, &wg::Api::wgpuCommandBufferRelease>;
using ComputePass = Handle<wg::WGPUComputePassEncoder, &wg::Api::wgpuComputePassEncoderRelease>;

// Blocks until the future's callback has run.
void wait_future(GpuDevice& dev, wg::WGPUFuture future);

// Text of a string view handed to a callback ("" for none).
std::string to_string(wg::WGPUStringView v);

// What the two error scopes of one piece of GPU work caught.
struct CapturedErrors {
  std::optional<std::string> out_of_memory;
  std::optional<std::string> validation;
  // Any other error the scopes could not classify (scope pop failed).
  std::optional<std::string> other;
  bool any() const { return out_of_memory || validation || other; }
};

// Two error scopes around GPU work, validation outside and out-of-memory
// inside, under the device lock. finish() closes the inner scope,
// then the outer one, waiting for each result; dropping an unfinished
// capture closes them too.
class ErrorCapture {
 public:
  explicit ErrorCapture(GpuDevice& dev);
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  ~ErrorCapture();
  CapturedErrors finish();

 private:
  GpuDevice& dev_;
  std::optional<DeviceLock> lock_;
  bool open_ = true;
};

// Result of a read mapping.
struct MapResult {
  wg::WGPUMapAsyncStatus status = wg::WGPUMapAsyncStatus_Error;
  std::string message;
  bool ok() const { return status == wg::WGPUMapAsyncStatus_Success; }
  // The status in its name form ("Error", "Aborted", …) with the message.
  std::string describe() const;
};

// A read mapping requested now and waited for later.
class PendingMap {
 public:
  PendingMap(GpuDevice& dev, wg::WGPUBuffer buffer, std::size_t size);
  PendingMap(const PendingMap&) = delete;
  PendingMap& operator=(const PendingMap&) = delete;
  // Waits for the mapping (the device works until it is done).
  const MapResult& wait();

 private:
  GpuDevice& dev_;
  wg::WGPUFuture future_{};
  MapResult result_;
  bool done_ = false;
};

// Small constructors used everywhere.
Buffer make_buffer(GpuDevice& dev, const char* label, std::uint64_t size, wg::WGPUBufferUsage usage,
                   bool mapped = false);
Texture make_texture(GpuDevice& dev, const char* label, std::uint32_t w, std::uint32_t h,
                     wg::WGPUTextureFormat format, wg::WGPUTextureUsage usage, std::uint32_t mips = 1,
                     wg::WGPUTextureDimension dim = wg::WGPUTextureDimension_2D, std::uint32_t depth = 1);
// The default view of a texture (all levels), or one level of it.
TextureView make_view(GpuDevice& dev, wg::WGPUTexture texture, const char* label = nullptr);
TextureView make_level_view(GpuDevice& dev, wg::WGPUTexture texture, std::uint32_t level);
CommandEncoder make_encoder(GpuDevice& dev, const char* label);
// Finishes the encoder and submits its commands alone.
void submit(GpuDevice& dev, CommandEncoder& encoder);

// One compute pass: pipeline, bind group 0, dispatch.
void dispatch(GpuDevice& dev, wg::WGPUCommandEncoder encoder, wg::WGPUComputePipeline pipeline,
              wg::WGPUBindGroup group, std::uint32_t x, std::uint32_t y, std::uint32_t z = 1,
              const char* label = nullptr);

// Bind-group entries.
wg::WGPUBindGroupEntry entry_view(std::uint32_t binding, wg::WGPUTextureView view);
wg::WGPUBindGroupEntry entry_buffer(std::uint32_t binding, wg::WGPUBuffer buffer);
wg::WGPUBindGroupEntry entry_sampler(std::uint32_t binding, wg::WGPUSampler sampler);
BindGroup make_bind_group(GpuDevice& dev, const char* label, wg::WGPUBindGroupLayout layout,
                          const wg::WGPUBindGroupEntry* entries, std::size_t count);

}  // namespace ostrel::gpu
