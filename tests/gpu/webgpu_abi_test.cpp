// Our declarations of the WebGPU C API against the real library: every
// struct we declare is used here in a way whose result shows a wrong layout.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/pipelines.h"
#include "gpu/processor.h"
#include "gpu/webgpu/loader.h"

namespace ostrel::gpu {
namespace {

namespace wg = webgpu;

// Throws instead of using ASSERT_TRUE, because a fatal gtest assertion can only be used in a
// function returning void. gtest reports the exception as a failure of the calling test.
const GpuContext& ctx() {
  const auto& c = GPU_CONTEXT.get();
  if (!c) throw std::runtime_error("no GPU context");
  return *c;
}

TEST(WebGpuAbi, LibraryLoadsWithEveryEntryPoint) {
  // The error text is streamed only when the load failed, and the assertion leaves the test before
  // the pointer is dereferenced.
  auto api = wg::api();
  ASSERT_TRUE(api) << api.error();
  EXPECT_NE((*api)->wgpuInstanceWaitAny, nullptr);
  EXPECT_FALSE((*api)->path.empty());
}

TEST(WebGpuAbi, InstanceCapabilitiesAndTimedWaits) {
  // WGPUInstanceCapabilities / WGPUInstanceDescriptor: an instance created
  // with timed waits accepts a wait with a finite timeout (refused otherwise).
  const wg::Api& api = **wg::api();
  // Zeroed before the call, so a field that the library writes at another offset stays 0 and fails
  // the checks below.
  wg::WGPUInstanceCapabilities caps{};
  ASSERT_EQ(api.wgpuGetInstanceCapabilities(&caps), wg::WGPUStatus_Success);
  EXPECT_EQ(caps.timedWaitAnyEnable, 1u);
  EXPECT_GE(caps.timedWaitAnyMaxCount, 1u);

  GpuDevice& dev = ctx().device();
  DeviceLock device_lock(dev);
  // WGPURequestAdapterOptions, the callback info and WGPUFutureWaitInfo: an
  // adapter for an explicit back end comes back with that back end.
  struct Answer {
    // The callback fills this through a user pointer while wgpuInstanceWaitAny runs, so the object
    // must live until that wait returns.
    wg::WGPUAdapter adapter = nullptr;
    wg::WGPURequestAdapterStatus status{};
  } answer;
  wg::WGPURequestAdapterOptions options{};
  options.featureLevel = wg::WGPUFeatureLevel_Compatibility;
  options.powerPreference = wg::WGPUPowerPreference_HighPerformance;
  options.backendType = wg::WGPUBackendType_OpenGLES;
  // With WaitAnyOnly the callback runs only inside the wait, on this thread, so answer needs no
  // lock. The lambda captures nothing, as it must convert to a C function pointer; &answer arrives
  // as its first user pointer.
  wg::WGPURequestAdapterCallbackInfo info{
      nullptr, wg::WGPUCallbackMode_WaitAnyOnly,
      [](wg::WGPURequestAdapterStatus s, wg::WGPUAdapter a, wg::WGPUStringView, void* u, void*) {
        static_cast<Answer*>(u)->adapter = a;
        static_cast<Answer*>(u)->status = s;
      },
      &answer, nullptr};
  // The request returns a future at once. The second member is the completed flag, which starts at
  // 0 and is set by the wait.
  wg::WGPUFutureWaitInfo wait{api.wgpuInstanceRequestAdapter(dev.instance, &options, info), 0};
  // The timeout is in nanoseconds, so this waits up to 5 seconds.
  EXPECT_EQ(api.wgpuInstanceWaitAny(dev.instance, 1, &wait, 5'000'000'000ull), wg::WGPUWaitStatus_Success);
  ASSERT_EQ(wait.completed, 1u);
  ASSERT_EQ(answer.status, wg::WGPURequestAdapterStatus_Success);
  ASSERT_NE(answer.adapter, nullptr);

  // WGPUAdapterInfo: the strings and the back end land where declared.
  wg::WGPUAdapterInfo ai{};
  ASSERT_EQ(api.wgpuAdapterGetInfo(answer.adapter, &ai), wg::WGPUStatus_Success);
  EXPECT_EQ(ai.backendType, wg::WGPUBackendType_OpenGLES);
  // llvmpipe is Mesa's software renderer, so this expects the tests to run on it; a driver with
  // another device name fails here. The strings are pointer and length pairs, so a wrong layout
  // would also garble them.
  EXPECT_NE(to_string(ai.device).find("llvmpipe"), std::string::npos) << to_string(ai.device);
  EXPECT_NE(to_string(ai.description).find("OpenGL ES"), std::string::npos) << to_string(ai.description);
  // The library owns the strings in ai, so they must be read before this call frees them.
  api.wgpuAdapterInfoFreeMembers(ai);

  // WGPULimits: fields around every 64-bit member read consistently.
  wg::WGPULimits l{};
  ASSERT_EQ(api.wgpuAdapterGetLimits(answer.adapter, &l), wg::WGPUStatus_Success);
  EXPECT_EQ(l.maxTextureDimension2D, 16384u);
  EXPECT_EQ(l.maxBindGroups, 4u);
  EXPECT_GE(l.maxUniformBufferBindingSize, 16384u);
  EXPECT_GE(l.maxBufferSize, l.maxStorageBufferBindingSize);
  // Offset alignments are powers of two and so have exactly one bit set, as 256 does. A value put
  // together from the wrong bytes would rarely pass.
  EXPECT_EQ(std::popcount(l.minUniformBufferOffsetAlignment), 1);
  EXPECT_EQ(std::popcount(l.minStorageBufferOffsetAlignment), 1);
  EXPECT_EQ(l.maxComputeWorkgroupsPerDimension, 65535u);
  EXPECT_GE(l.maxComputeInvocationsPerWorkgroup, 256u);

  // WGPUSupportedFeatures agrees with the single-feature query.
  wg::WGPUSupportedFeatures f{};
  api.wgpuAdapterGetFeatures(answer.adapter, &f);
  // With an empty list the loop below would find nothing and the comparison after it would show
  // little about the array.
  ASSERT_GT(f.featureCount, 0u);
  bool listed = false;
  for (std::size_t i = 0; i < f.featureCount; ++i)
    listed = listed || f.features[i] == wg::WGPUFeatureName_ImplicitDeviceSynchronization;
  // The feature itself is not demanded of this adapter; the list and the single query only have to
  // give the same answer.
  EXPECT_EQ(listed, api.wgpuAdapterHasFeature(answer.adapter, wg::WGPUFeatureName_ImplicitDeviceSynchronization) != 0);
  // Frees the feature array, which the loop above reads, so it has to come after it. The adapter
  // reference received by the callback is given back next.
  api.wgpuSupportedFeaturesFreeMembers(f);
  api.wgpuAdapterRelease(answer.adapter);
}

TEST(WebGpuAbi, DeviceWasCreatedWithTheRequestedLimitsAndFeatures) {
  // WGPUDeviceDescriptor with its required limits: the compatibility level
  // defaults to workgroups of 128; the device has the 256 asked for.
  GpuDevice& dev = ctx().device();
  DeviceLock device_lock(dev);
  wg::WGPULimits l{};
  ASSERT_EQ(dev.api->wgpuDeviceGetLimits(dev.device, &l), wg::WGPUStatus_Success);
  // Equality, not a lower bound: a device reports the limits it was created with, not the best the
  // adapter could offer.
  EXPECT_EQ(l.maxComputeInvocationsPerWorkgroup, 256u);
  EXPECT_EQ(l.maxComputeWorkgroupSizeX, 256u);
  EXPECT_EQ(l.maxComputeWorkgroupSizeY, 256u);
  EXPECT_GE(l.maxSampledTexturesPerShaderStage, 16u);
  // Ties the limit stored in the context, which the size checks of the renders rely on, to what
  // the device itself reports.
  EXPECT_EQ(l.maxTextureDimension2D, ctx().limits().max_texture_dimension_2d);
  EXPECT_TRUE(dev.api->wgpuDeviceHasFeature(dev.device, wg::WGPUFeatureName_ImplicitDeviceSynchronization));
}

TEST(WebGpuAbi, UncapturedErrorsReachTheLog) {
  // WGPUUncapturedErrorCallbackInfo inside the device descriptor.
  std::mutex m;
  // Filled by the sink under the mutex, since a log line may be written from another thread.
  std::vector<std::string> lines;
  auto dir = std::filesystem::temp_directory_path() / "ostrel-gpu-abi-log";
  // The sink's lambda refers to m and lines by reference, so it must be uninstalled before they go
  // out of scope.
  ASSERT_TRUE(log::install_sink({dir, log::kMaxFileBytes, [&](const std::string& line, int) {
                                   std::lock_guard lk(m);
                                   lines.push_back(line);
                                 }}));
  GpuDevice& dev = ctx().device();
  {
    DeviceLock device_lock(dev);  // no render's scope may catch it
    dev.api->wgpuDeviceInjectError(dev.device, wg::WGPUErrorType_Validation, wg::sv("erreur de test"));
  }
  // Uninstalled before lines is read without the mutex and before the log directory is deleted.
  log::uninstall_sink();
  std::filesystem::remove_all(dir);
  bool seen = false;
  // A substring search over all lines, because the logger may add its own text around the message
  // and other lines may have been logged too.
  for (const auto& l : lines) seen = seen || l.find("[GPU] Erreur non capturée: erreur de test") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST(WebGpuAbi, ErrorScopesSortErrorsByKind) {
  // WGPUPopErrorScopeCallbackInfo: each scope answers its own kind; when
  // both report, the caller sees both and picks out-of-memory.
  GpuDevice& dev = ctx().device();
  struct Case {
    bool validation, oom;
  };
  // All four combinations are tried, so swapped kinds fail the single-error cases, and a scope
  // that hides the other's error fails the last one.
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    // Each case has its own capture, and the errors must be injected between its construction and
    // finish(), which collects them.
    ErrorCapture capture(dev);
    if (c.validation) dev.api->wgpuDeviceInjectError(dev.device, wg::WGPUErrorType_Validation, wg::sv("v"));
    if (c.oom) dev.api->wgpuDeviceInjectError(dev.device, wg::WGPUErrorType_OutOfMemory, wg::sv("o"));
    auto errors = capture.finish();
    EXPECT_EQ(errors.validation.has_value(), c.validation);
    EXPECT_EQ(errors.out_of_memory.has_value(), c.oom);
    if (c.oom) {
      // The library appends more text after the message. Including the line break in the prefix
      // shows that the message itself arrived whole, with nothing between it and the added text.
      EXPECT_TRUE(errors.out_of_memory->starts_with("o\n")) << *errors.out_of_memory;
    }
    if (c.validation) {
      EXPECT_TRUE(errors.validation->starts_with("v\n")) << *errors.validation;
    }
    EXPECT_FALSE(errors.other);
  }
}

TEST(WebGpuAbi, BuffersTexturesAndCopiesRoundTrip) {
  GpuDevice& dev = ctx().device();
  DeviceLock device_lock(dev);
  const wg::Api& api = *dev.api;
  // Opened before the first creation, so that an error in any call up to finish() is collected and
  // reported before data is compared.
  ErrorCapture capture(dev);
  namespace BU = wg::BufferUsage;
  namespace TU = wg::TextureUsage;
  // WGPUBufferDescriptor (mapped at creation), queue writes, buffer copies.
  Buffer src = make_buffer(dev, "abi src", 256, BU::CopySrc, true);
  auto* bytes = static_cast<std::uint8_t*>(api.wgpuBufferGetMappedRange(src.get(), 0, 256));
  ASSERT_NE(bytes, nullptr);
  // Each byte holds its own index, so a copy from or to a wrong offset shows up at once in the
  // comparison.
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // A buffer must not be mapped when a submit uses it; without this the first copy would be
  // refused.
  api.wgpuBufferUnmap(src.get());
  // The data takes two hops, src to mid to dst: mid can be both written and copied from, while a
  // MapRead buffer can only be a copy destination.
  Buffer mid = make_buffer(dev, "abi mid", 256, BU::CopySrc | BU::CopyDst);
  std::uint8_t patch[4] = {9, 8, 7, 6};
  Buffer dst = make_buffer(dev, "abi dst", 256, BU::MapRead | BU::CopyDst);

  // WGPUTextureDescriptor, WGPUTexelCopy*: a 5 x 3 texture written at an
  // origin of (1, 1) on its second level, copied back with a 256-byte pitch.
  Texture tex = make_texture(dev, "abi tex", 10, 6, wg::WGPUTextureFormat_RGBA8Unorm, TU::CopyDst | TU::CopySrc, 2);
  std::vector<std::uint8_t> texels(2 * 2 * 4);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(100 + i);
  // Level 1 of the 10 x 6 texture is 5 x 3, so the 2 x 2 block at (1, 1) covers columns 1-2 and
  // rows 1-2.
  wg::WGPUTexelCopyTextureInfo at{tex.get(), 1, {1, 1, 0}, wg::WGPUTextureAspect_All};
  // Rows here are packed at 2 * 4 = 8 bytes. The 256-byte pitch rule applies to copies recorded in
  // an encoder, not to queue writes.
  wg::WGPUTexelCopyBufferLayout layout{0, 8, 2};
  wg::WGPUExtent3D extent{2, 2, 1};
  api.wgpuQueueWriteTexture(dev.queue, &at, texels.data(), texels.size(), &layout, &extent);
  Buffer tex_out = make_buffer(dev, "abi tex out", 256 * 3, BU::MapRead | BU::CopyDst);

  auto enc = make_encoder(dev, "abi");
  api.wgpuCommandEncoderCopyBufferToBuffer(enc.get(), src.get(), 0, mid.get(), 0, 256);
  // The first copy is submitted on its own because queue operations run in call order. With both
  // copies in one later submit, the patch would reach mid first and then be overwritten by the
  // bytes of src.
  submit(dev, enc);
  api.wgpuQueueWriteBuffer(dev.queue, mid.get(), 4, patch, 4);
  enc = make_encoder(dev, "abi 2");
  api.wgpuCommandEncoderCopyBufferToBuffer(enc.get(), mid.get(), 0, dst.get(), 0, 256);
  wg::WGPUTexelCopyTextureInfo level1{tex.get(), 1, {0, 0, 0}, wg::WGPUTextureAspect_All};
  // Offset 0, 256 bytes per row, 3 rows: each row carries 5 * 4 = 20 bytes of texels and the rest
  // is padding.
  wg::WGPUTexelCopyBufferInfo out_info{{0, 256, 3}, tex_out.get()};
  wg::WGPUExtent3D level_size{5, 3, 1};
  api.wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &level1, &out_info, &level_size);
  submit(dev, enc);
  auto errors = capture.finish();
  ASSERT_FALSE(errors.any()) << errors.validation.value_or("") << errors.out_of_memory.value_or("");

  PendingMap map(dev, dst.get(), 256);
  ASSERT_TRUE(map.wait().ok()) << map.wait().describe();
  const auto* got = static_cast<const std::uint8_t*>(api.wgpuBufferGetConstMappedRange(dst.get(), 0, 256));
  // Bytes 4 to 7 must be 9, 8, 7, 6 from the patch, and all others still equal their index.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i], (i >= 4 && i < 8) ? patch[i - 4] : i) << i;
  api.wgpuBufferUnmap(dst.get());

  PendingMap tmap(dev, tex_out.get(), 256 * 3);
  ASSERT_TRUE(tmap.wait().ok());
  const auto* rows = static_cast<const std::uint8_t*>(api.wgpuBufferGetConstMappedRange(tex_out.get(), 0, 256 * 3));
  // Only the four written texels are compared. Texel (1, 1) is at byte 256 + 4 = 260 and holds
  // texels[0] = 100; texel (2, 2) is at 512 + 8 = 520 and holds texels[12] = 112.
  for (int y = 1; y <= 2; ++y)
    for (int x = 1; x <= 2; ++x)
      for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(rows[y * 256 + x * 4 + ch], texels[((y - 1) * 2 + (x - 1)) * 4 + ch]) << x << "," << y;
  api.wgpuBufferUnmap(tex_out.get());
}

TEST(WebGpuAbi, BindGroupLayoutsRejectTheWrongKinds) {
  // WGPUBindGroupLayoutEntry and WGPUBindGroupEntry: the develop pass's
  // layout refuses a filtering sampler at binding 15 and a non-filterable
  // texture at a mask slot, and takes the right kinds.
  auto pipelines = shared_pipelines(ctx());
  ASSERT_TRUE(pipelines);
  GpuDevice& dev = ctx().device();
  DeviceLock device_lock(dev);
  namespace TU = wg::TextureUsage;
  // The textures and buffers get no contents, because creating a bind group checks the kinds of
  // resources and not their data. This one serves four slots: 0, 16, 17 and 18.
  Texture f16 = make_texture(dev, "abi f16", 4, 4, wg::WGPUTextureFormat_RGBA16Float, TU::TextureBinding);
  Texture out = make_texture(dev, "abi out", 4, 4, wg::WGPUTextureFormat_RGBA8Unorm, TU::StorageBinding);
  Texture mask = make_texture(dev, "abi mask", 4, 4, wg::WGPUTextureFormat_R8Unorm, TU::TextureBinding);
  Texture lut = make_texture(dev, "abi lut", 2, 2, wg::WGPUTextureFormat_RGBA16Float, TU::TextureBinding, 1,
                             wg::WGPUTextureDimension_3D, 2);
  TextureView f16v = make_view(dev, f16.get()), outv = make_view(dev, out.get()), maskv = make_view(dev, mask.get()),
              lutv = make_view(dev, lut.get());
  Buffer adj = make_buffer(dev, "abi adj", sizeof(AllAdjustments), wg::BufferUsage::Storage);
  Buffer frame = make_buffer(dev, "abi frame", 32, wg::BufferUsage::Uniform);
  Buffer hazeb = make_buffer(dev, "abi haze", sizeof(HazePlane), wg::BufferUsage::Storage);
  // The mipmap filter is nearest in both samplers, so mode alone decides whether the sampler is a
  // filtering one. maxAnisotropy must be at least 1, so zeroing the descriptor is not enough.
  auto sampler = [&](wg::WGPUFilterMode mode) {
    wg::WGPUSamplerDescriptor d{};
    d.label = wg::sv_null();
    d.addressModeU = d.addressModeV = d.addressModeW = wg::WGPUAddressMode_ClampToEdge;
    d.magFilter = d.minFilter = mode;
    d.mipmapFilter = wg::WGPUMipmapFilterMode_Nearest;
    d.lodMaxClamp = 32;
    d.maxAnisotropy = 1;
    return Sampler(&dev, dev.api->wgpuDeviceCreateSampler(dev.device, &d));
  };
  Sampler nearest = sampler(wg::WGPUFilterMode_Nearest), linear = sampler(wg::WGPUFilterMode_Linear);
  // Builds the whole 22-entry group and varies only the sampler at binding 15 and the view in the
  // mask slots, then returns the errors its creation raised.
  auto attempt = [&](wg::WGPUSampler at15, wg::WGPUTextureView mask_view) {
    std::array<wg::WGPUBindGroupEntry, 22> e{};
    e[0] = entry_view(0, f16v.get());
    e[1] = entry_view(1, outv.get());
    e[2] = entry_buffer(2, adj.get());
    // The eleven mask slots are bindings 3 to 13, and all get the same view.
    for (std::uint32_t i = 0; i < 11; ++i) e[3 + i] = entry_view(3 + i, mask_view);
    e[14] = entry_view(14, lutv.get());
    e[15] = entry_sampler(15, at15);
    e[16] = entry_view(16, f16v.get());
    e[17] = entry_view(17, f16v.get());
    e[18] = entry_view(18, f16v.get());
    e[19] = entry_buffer(19, frame.get());
    e[20] = entry_sampler(20, linear.get());
    e[21] = entry_buffer(21, hazeb.get());
    // Opened only here, so the errors returned belong to the bind group and not to the resources
    // made earlier.
    ErrorCapture capture(dev);
    BindGroup g = make_bind_group(dev, "abi main", (*pipelines)->main_layout.get(), e.data(), e.size());
    return capture.finish();
  };
  // The control case: with the right kinds the group is accepted, so each refusal below comes from
  // the one entry that was changed.
  EXPECT_FALSE(attempt(nearest.get(), maskv.get()).any());
  EXPECT_TRUE(attempt(linear.get(), maskv.get()).validation.has_value());
  // rgba32float is not filterable (no float32-filterable feature): refused
  // at a mask slot.
  Texture wide = make_texture(dev, "abi unfilterable", 4, 4, wg::WGPUTextureFormat_RGBA32Float, TU::TextureBinding);
  TextureView widev = make_view(dev, wide.get());
  // The sampler is the accepted nearest one, which leaves the texture format as the only reason
  // for the refusal.
  EXPECT_TRUE(attempt(nearest.get(), widev.get()).validation.has_value());
}

}  // namespace
}  // namespace ostrel::gpu
