/*
 * Sends an RGBA image to the GPU and returns the bytes that come back, as a baseline for what
 * moving the pixels costs. The data goes from the vector into a texture, then into a mappable
 * buffer, and then row by row into a new vector. The device lock is held from start to end. The
 * copy has to be submitted before the buffer is mapped, and the mapped pointer may be read only
 * until the unmap.
 */
#pragma once
// The reference of the GPU benchmarks: the same pixels uploaded into an RGBA8
// texture, copied into a buffer (rows padded to 256 bytes), mapped and read
// back. Used by bench/gpu and bench/preview.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/device.h"
#include "gpu/processor.h"

namespace ostrel::gpu {

inline std::vector<std::uint8_t> plain_copy(GpuProcessor& processor, const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                     std::uint32_t h) {
  namespace wg = ostrel::webgpu;
  GpuDevice& dev = processor.context().device();
  DeviceLock lock(dev);
  const wg::Api& api = *dev.api;
  Texture tex = make_texture(dev, "Bench Copy", w, h, wg::WGPUTextureFormat_RGBA8Unorm,
                             wg::TextureUsage::CopyDst | wg::TextureUsage::CopySrc);
  wg::WGPUTexelCopyTextureInfo at{tex.get(), 0, {0, 0, 0}, wg::WGPUTextureAspect_All};
  // Rows are described as tightly packed, so rgba must hold w * 4 * h bytes. A queue write accepts
  // this; the 256-byte row rule applies only to the buffer copy below.
  wg::WGPUTexelCopyBufferLayout layout{0, w * 4, h};
  wg::WGPUExtent3D extent{w, h, 1};
  api.wgpuQueueWriteTexture(dev.queue, &at, rgba.data(), rgba.size(), &layout, &extent);
  // Rounds the row up to a multiple of 256: 1920 pixels are 7,680 bytes and stay so, 6000 pixels
  // are 24,000 bytes and become 24,064.
  const std::uint32_t pitch = (w * 4 + 255) / 256 * 256;
  Buffer staging = make_buffer(dev, "Bench Staging", std::uint64_t(pitch) * h,
                               wg::BufferUsage::MapRead | wg::BufferUsage::CopyDst);
  auto enc = make_encoder(dev, "Bench Copy");
  wg::WGPUTexelCopyBufferInfo to{{0, pitch, h}, staging.get()};
  api.wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &at, &to, &extent);
  submit(dev, enc);
  PendingMap map(dev, staging.get(), std::size_t(pitch) * h);
  map.wait();
  std::vector<std::uint8_t> out(rgba.size());
  const auto* data = static_cast<const std::uint8_t*>(api.wgpuBufferGetConstMappedRange(staging.get(), 0, std::size_t(pitch) * h));
  // Source rows step by pitch and target rows by w * 4, which drops the padding, 64 bytes a row at
  // a width of 6000.
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(out.data() + std::size_t(y) * w * 4, data + std::size_t(y) * pitch, w * 4);
  api.wgpuBufferUnmap(staging.get());
  return out;
}

}  // namespace ostrel::gpu
