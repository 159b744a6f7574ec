/*
 * Restates a C interface in C++: opaque handles, flag words, enums and descriptor structs, then
 * compile-time layout checks and the list of functions that use them. Work runs from instance to
 * adapter to device and queue; the device makes resources and pipelines, an encoder records passes
 * and copies into a command buffer, and the queue submits it. Slow steps return a WGPUFuture and
 * report through a callback. The loader expands the function list twice, into pointer members and
 * into symbol lookups, so a new entry point is one new row, whose signature nothing checks against
 * the library.
 */
#pragma once
// Our declarations of the part of the WebGPU C API (as implemented by Dawn)
// that the develop pipeline calls. No header ships with the prebuilt Dawn
// library we load, so every type below is written field for field from the
// ABI description of that same library build (the struct and enum tables of
// the pinned npm package that ships its JavaScript binding). A struct declared
// wrong corrupts memory silently: the offsets are pinned by static_asserts
// here and each struct is exercised against the real library by tests/gpu.
//
// Everything is plain C layout (x86-64 System V): pointers and size_t are
// 8 bytes, enums and WGPUBool 4 bytes, flags 8 bytes.
#include <cstddef>
#include <cstdint>

namespace ostrel::webgpu {

// ---- handles -------------------------------------------------------------
using WGPUAdapter = struct WGPUAdapterImpl*;
using WGPUBindGroup = struct WGPUBindGroupImpl*;
using WGPUBindGroupLayout = struct WGPUBindGroupLayoutImpl*;
using WGPUBuffer = struct WGPUBufferImpl*;
using WGPUCommandBuffer = struct WGPUCommandBufferImpl*;
using WGPUCommandEncoder = struct WGPUCommandEncoderImpl*;
using WGPUComputePassEncoder = struct WGPUComputePassEncoderImpl*;
using WGPUComputePipeline = struct WGPUComputePipelineImpl*;
using WGPUDevice = struct WGPUDeviceImpl*;
using WGPUInstance = struct WGPUInstanceImpl*;
using WGPUPipelineLayout = struct WGPUPipelineLayoutImpl*;
using WGPUQueue = struct WGPUQueueImpl*;
using WGPUSampler = struct WGPUSamplerImpl*;
using WGPUShaderModule = struct WGPUShaderModuleImpl*;
using WGPUSurface = struct WGPUSurfaceImpl*;
using WGPUTexture = struct WGPUTextureImpl*;
using WGPUTextureView = struct WGPUTextureViewImpl*;

// ---- scalars, flags ------------------------------------------------------
using WGPUBool = std::uint32_t;  // "bool_u32"
using WGPUFlags = std::uint64_t;
using WGPUBufferUsage = WGPUFlags;
using WGPUTextureUsage = WGPUFlags;
using WGPUShaderStage = WGPUFlags;
using WGPUMapMode = WGPUFlags;

// Says the length is unknown and the text runs to its nul. Text without a nul needs its real byte
// count instead.
inline constexpr std::size_t WGPU_STRLEN = SIZE_MAX;
// As the size of a buffer binding, this means from the offset to the end of the buffer.
inline constexpr std::uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;
// Kept apart from WGPU_WHOLE_SIZE because the map calls take size_t while binding sizes are 64-bit
// integers; on x86-64 both have the same bits.
inline constexpr std::size_t WGPU_WHOLE_MAP_SIZE = SIZE_MAX;
// In required limits this means no demand, so the default applies. Zero does not mean unset there:
// it is read as a value.
inline constexpr std::uint32_t WGPU_LIMIT_U32_UNDEFINED = UINT32_MAX;
inline constexpr std::uint64_t WGPU_LIMIT_U64_UNDEFINED = UINT64_MAX;
// As a view's count, takes the levels from baseMipLevel to the last. With 5 levels and a base of 2
// the view covers levels 2, 3 and 4. A count of 0 is not a substitute: it asks for an empty view.
inline constexpr std::uint32_t WGPU_MIP_LEVEL_COUNT_UNDEFINED = UINT32_MAX;
// What this resolves to depends on the view dimension: one layer for a 2D view, the remaining
// layers for a 2DArray view.
inline constexpr std::uint32_t WGPU_ARRAY_LAYER_COUNT_UNDEFINED = UINT32_MAX;
// A stride may stay unset only when the copy never steps to a next row or image. A copy of one row
// can leave bytesPerRow at this value; a copy of two rows cannot.
inline constexpr std::uint32_t WGPU_COPY_STRIDE_UNDEFINED = UINT32_MAX;

namespace BufferUsage {
// WebGPU lets MapRead be combined only with CopyDst. Shader results therefore reach the CPU
// through two buffers: a Storage one with CopySrc, and a MapRead one that the copy fills.
inline constexpr WGPUBufferUsage MapRead = 1u << 0;
// The mirror of the MapRead rule: it combines only with CopySrc.
inline constexpr WGPUBufferUsage MapWrite = 1u << 1;
inline constexpr WGPUBufferUsage CopySrc = 1u << 2;
inline constexpr WGPUBufferUsage CopyDst = 1u << 3;
// Bits 4 and 5 are the index and vertex usages of the standard API, hence the jump from 1 << 3 to
// 1 << 6. Flags are joined with |: Storage | CopySrc | CopyDst is 128 + 4 + 8 = 140.
inline constexpr WGPUBufferUsage Uniform = 1u << 6;
inline constexpr WGPUBufferUsage Storage = 1u << 7;
}  // namespace BufferUsage

namespace TextureUsage {
// Same names as in BufferUsage but other bits: CopySrc is 1 here and 4 there. Both flag types are
// the same 64-bit integer, so the compiler accepts a buffer flag given to a texture.
inline constexpr WGPUTextureUsage CopySrc = 1u << 0;
inline constexpr WGPUTextureUsage CopyDst = 1u << 1;
inline constexpr WGPUTextureUsage TextureBinding = 1u << 2;
// Needed for a texture bound as a storage texture; one that a first pass writes and a second pass
// samples needs TextureBinding as well.
inline constexpr WGPUTextureUsage StorageBinding = 1u << 3;
}  // namespace TextureUsage

namespace ShaderStage {
// Bits 0 and 1 are the vertex and fragment stages. A layout entry without this bit is invisible to
// a compute shader that declares the binding.
inline constexpr WGPUShaderStage Compute = 1u << 2;
}

namespace MapMode {
// The mode has to agree with the buffer's usage: Read needs MapRead.
inline constexpr WGPUMapMode Read = 1u << 0;
}

// ---- enums (u32) ---------------------------------------------------------
enum WGPUSType : std::uint32_t { WGPUSType_ShaderSourceWGSL = 2 };

// Decides during which calls a callback may run, and with that how long its userdata must live and
// whether it needs locking.
enum WGPUCallbackMode : std::uint32_t {
  // Runs only inside a wgpuInstanceWaitAny that is given the operation's future. If nobody waits
  // on it, the result is not delivered.
  WGPUCallbackMode_WaitAnyOnly = 1,
  // May also run inside wgpuInstanceProcessEvents, so a program that polls need not keep the
  // future.
  WGPUCallbackMode_AllowProcessEvents = 2,
  // May run at other moments too, inside an unrelated API call or on another thread, so the
  // callback must not rely on the caller's locks or thread.
  WGPUCallbackMode_AllowSpontaneous = 3,
};

// Compatibility asks for the reduced feature set meant for older graphics APIs, Core for the full
// one.
enum WGPUFeatureLevel : std::uint32_t {
  WGPUFeatureLevel_Undefined = 0,
  WGPUFeatureLevel_Compatibility = 1,
  WGPUFeatureLevel_Core = 2,
};

// A hint for choosing among several adapters; it does not guarantee which one is returned.
enum WGPUPowerPreference : std::uint32_t {
  WGPUPowerPreference_Undefined = 0,
  WGPUPowerPreference_LowPower = 1,
  WGPUPowerPreference_HighPerformance = 2,
};

// Serves in two directions: as a filter in WGPURequestAdapterOptions, where Undefined accepts any
// backend, and as the answer in WGPUAdapterInfo.
enum WGPUBackendType : std::uint32_t {
  WGPUBackendType_Undefined = 0,
  WGPUBackendType_Null = 1,
  WGPUBackendType_WebGPU = 2,
  WGPUBackendType_D3D11 = 3,
  WGPUBackendType_D3D12 = 4,
  WGPUBackendType_Metal = 5,
  WGPUBackendType_Vulkan = 6,
  WGPUBackendType_OpenGL = 7,
  WGPUBackendType_OpenGLES = 8,
};

// Not in the binding's tables (it only passes the value through); the values
// of the standard header, checked against the adapters tests/gpu sees.
enum WGPUAdapterType : std::uint32_t {
  WGPUAdapterType_DiscreteGPU = 1,
  WGPUAdapterType_IntegratedGPU = 2,
  // Software renderers report this type, so a successful adapter request alone does not prove that
  // there is a graphics card.
  WGPUAdapterType_CPU = 3,
  WGPUAdapterType_Unknown = 4,
};

// Success is 1 in this and the status enums below. A zero-filled status is thus not mistaken for
// success, but a plain truth test is wrong too, since Error is 2 and also counts as true. Compare
// with Success by name.
enum WGPUStatus : std::uint32_t { WGPUStatus_Success = 1, WGPUStatus_Error = 2 };

// After TimedOut the operation is still pending and its callback may run later, so the userdata
// must stay alive. The fixed underlying type can also hold a number not listed here, so test for
// Success rather than against TimedOut.
enum WGPUWaitStatus : std::uint32_t { WGPUWaitStatus_Success = 1, WGPUWaitStatus_TimedOut = 2 };

enum WGPURequestAdapterStatus : std::uint32_t {
  WGPURequestAdapterStatus_Success = 1,
  WGPURequestAdapterStatus_CallbackCancelled = 2,
  // No adapter fits the options, as on a machine without a usable driver; Error is kept for
  // requests that failed in another way.
  WGPURequestAdapterStatus_Unavailable = 3,
  WGPURequestAdapterStatus_Error = 4,
};

enum WGPURequestDeviceStatus : std::uint32_t {
  WGPURequestDeviceStatus_Success = 1,
  // The callback still runs when the instance goes away first, so it remains the place to clean up
  // its userdata.
  WGPURequestDeviceStatus_CallbackCancelled = 2,
  // A typical cause is a required feature or limit that the adapter does not offer.
  WGPURequestDeviceStatus_Error = 3,
};

enum WGPUMapAsyncStatus : std::uint32_t {
  WGPUMapAsyncStatus_Success = 1,
  WGPUMapAsyncStatus_CallbackCancelled = 2,
  WGPUMapAsyncStatus_Error = 3,
  // The buffer was unmapped or destroyed while the mapping was still pending, so there is no range
  // to read.
  WGPUMapAsyncStatus_Aborted = 4,
};

// Tells whether the pop itself worked. An error caught by the scope still arrives with Success
// here and shows in the WGPUErrorType argument, so both have to be checked.
enum WGPUPopErrorScopeStatus : std::uint32_t {
  WGPUPopErrorScopeStatus_Success = 1,
  WGPUPopErrorScopeStatus_CallbackCancelled = 2,
  // For example a pop without a matching push.
  WGPUPopErrorScopeStatus_Error = 3,
};

enum WGPUErrorType : std::uint32_t {
  // What a popped scope reports when it caught nothing.
  WGPUErrorType_NoError = 1,
  WGPUErrorType_Validation = 2,
  WGPUErrorType_OutOfMemory = 3,
  WGPUErrorType_Internal = 4,
  WGPUErrorType_Unknown = 5,
};

// One scope catches one kind. Watching for validation and out-of-memory errors takes two pushes
// and two pops, and the pops answer in reverse order. The numbers differ from WGPUErrorType
// (Validation is 1 here, 2 there), so the two must not be cast into each other.
enum WGPUErrorFilter : std::uint32_t {
  WGPUErrorFilter_Validation = 1,
  WGPUErrorFilter_OutOfMemory = 2,
  WGPUErrorFilter_Internal = 3,
};

enum WGPUDeviceLostReason : std::uint32_t {
  WGPUDeviceLostReason_Unknown = 1,
  // Follows from the program's own destruction of the device, so it is part of a normal shutdown
  // and not a fault of the GPU.
  WGPUDeviceLostReason_Destroyed = 2,
  WGPUDeviceLostReason_CallbackCancelled = 3,
  WGPUDeviceLostReason_FailedCreation = 4,
};

// Features are optional: ask wgpuAdapterHasFeature first, then list the feature in
// requiredFeatures. Requesting one the adapter lacks makes the device request fail, and one that
// is not requested stays unusable.
enum WGPUFeatureName : std::uint32_t {
  // Allows 16-bit floats in shader arithmetic. RGBA16Float textures do not depend on it.
  WGPUFeatureName_ShaderF16 = 10,
  WGPUFeatureName_CoreFeaturesAndLimits = 18,
  // 327684 is 0x50004, a Dawn extension numbered well apart from the standard features.
  WGPUFeatureName_ImplicitDeviceSynchronization = 327684,
};

// Bytes per texel, needed for row strides: R8Unorm 1, RGBA8Unorm 4, RGBA16Float 8, RGBA32Float 16.
enum WGPUTextureFormat : std::uint32_t {
  WGPUTextureFormat_Undefined = 0,
  WGPUTextureFormat_R8Unorm = 1,
  WGPUTextureFormat_RGBA8Unorm = 18,
  WGPUTextureFormat_RGBA16Float = 34,
  // Not filterable in core WebGPU, so its binding is declared UnfilterableFloat; RGBA16Float can
  // be sampled with a linear filter.
  WGPUTextureFormat_RGBA32Float = 35,
};

// Not interchangeable with WGPUTextureViewDimension: 1D and 2D have the same numbers in both, but
// 3D is 3 here and 6 there.
enum WGPUTextureDimension : std::uint32_t {
  WGPUTextureDimension_Undefined = 0,
  WGPUTextureDimension_1D = 1,
  WGPUTextureDimension_2D = 2,
  WGPUTextureDimension_3D = 3,
};

enum WGPUTextureViewDimension : std::uint32_t {
  // Lets the library derive the view dimension from the texture; in a binding layout it stands for
  // 2D.
  WGPUTextureViewDimension_Undefined = 0,
  WGPUTextureViewDimension_1D = 1,
  WGPUTextureViewDimension_2D = 2,
  WGPUTextureViewDimension_2DArray = 3,
  WGPUTextureViewDimension_Cube = 4,
  WGPUTextureViewDimension_CubeArray = 5,
  WGPUTextureViewDimension_3D = 6,
};

enum WGPUTextureAspect : std::uint32_t { WGPUTextureAspect_Undefined = 0, WGPUTextureAspect_All = 1 };

enum WGPUAddressMode : std::uint32_t {
  WGPUAddressMode_Undefined = 0,
  // Coordinates outside the image take the border texel, so a filter near one edge does not mix in
  // texels from the opposite edge.
  WGPUAddressMode_ClampToEdge = 1,
  WGPUAddressMode_Repeat = 2,
  WGPUAddressMode_MirrorRepeat = 3,
};

enum WGPUFilterMode : std::uint32_t { WGPUFilterMode_Undefined = 0, WGPUFilterMode_Nearest = 1, WGPUFilterMode_Linear = 2 };
// A type of its own although the numbers equal those of WGPUFilterMode, so C++ rejects a mix-up of
// the two.
enum WGPUMipmapFilterMode : std::uint32_t {
  WGPUMipmapFilterMode_Undefined = 0,
  WGPUMipmapFilterMode_Nearest = 1,
  WGPUMipmapFilterMode_Linear = 2,
};
// The one value declared makes an ordinary sampler; any comparison function would make it a
// comparison sampler, which needs another binding type.
enum WGPUCompareFunction : std::uint32_t { WGPUCompareFunction_Undefined = 0 };

// In this and the next three enums 0 means that the layout entry does not use this kind of
// binding, while 1 asks for the kind's default. A zero-filled WGPUBindGroupLayoutEntry therefore
// declares nothing until one of its four members gets a type.
enum WGPUBufferBindingType : std::uint32_t {
  WGPUBufferBindingType_BindingNotUsed = 0,
  WGPUBufferBindingType_Undefined = 1,
  WGPUBufferBindingType_Uniform = 2,
  WGPUBufferBindingType_Storage = 3,
  // Matches var<storage, read> in WGSL, where Storage matches read_write; a mismatch fails when
  // the pipeline is created.
  WGPUBufferBindingType_ReadOnlyStorage = 4,
};

enum WGPUSamplerBindingType : std::uint32_t {
  WGPUSamplerBindingType_BindingNotUsed = 0,
  WGPUSamplerBindingType_Undefined = 1,
  WGPUSamplerBindingType_Filtering = 2,
  // For samplers that use Nearest throughout. It is the type to pair with UnfilterableFloat
  // textures.
  WGPUSamplerBindingType_NonFiltering = 3,
  WGPUSamplerBindingType_Comparison = 4,
};

enum WGPUTextureSampleType : std::uint32_t {
  WGPUTextureSampleType_BindingNotUsed = 0,
  WGPUTextureSampleType_Undefined = 1,
  WGPUTextureSampleType_Float = 2,
  // Also covers textures that shaders read only with textureLoad, which needs no sampler.
  WGPUTextureSampleType_UnfilterableFloat = 3,
  WGPUTextureSampleType_Depth = 4,
  WGPUTextureSampleType_Sint = 5,
  WGPUTextureSampleType_Uint = 6,
};

enum WGPUStorageTextureAccess : std::uint32_t {
  WGPUStorageTextureAccess_BindingNotUsed = 0,
  WGPUStorageTextureAccess_Undefined = 1,
  // Matches the write access of a WGSL storage texture: the shader can store texels but not read
  // them back through this binding.
  WGPUStorageTextureAccess_WriteOnly = 2,
  WGPUStorageTextureAccess_ReadOnly = 3,
  WGPUStorageTextureAccess_ReadWrite = 4,
};

// ---- structs -------------------------------------------------------------
struct WGPUStringView {
  // Borrowed UTF-8 bytes: the view owns nothing. Text handed out by the library need not end in a
  // nul, so read it by length and copy it before its owner goes away.
  const char* data;
  std::size_t length;  // WGPU_STRLEN: nul-terminated
};

// Head of an extension struct. The library reads sType and then treats the pointer as the whole
// struct, so this must be the first member there and sType must name the real type.
struct WGPUChainedStruct {
  const WGPUChainedStruct* next;
  WGPUSType sType;
};

// The chain for structs that the library fills. It follows next even on output structs, so
// nextInChain has to be set, normally to null, before the call.
struct WGPUChainedStructOut {
  WGPUChainedStructOut* next;
  WGPUSType sType;
};

// Not described by the binding (it creates its instance without a
// descriptor); the layout of this library's standard header, checked by the
// timed wait that tests/gpu performs.
struct WGPUInstanceCapabilities {
  WGPUChainedStructOut* nextInChain;
  // Without this, wgpuInstanceWaitAny accepts only a timeout of 0, which polls and returns at
  // once.
  WGPUBool timedWaitAnyEnable;
  // The most futures one timed wait may take. As a size_t it starts at offset 16, after 4 bytes of
  // padding behind the flag.
  std::size_t timedWaitAnyMaxCount;
};

struct WGPUInstanceDescriptor {
  const WGPUChainedStruct* nextInChain;
  // Embedded, not pointed to: 8 bytes of chain pointer plus 24 of capabilities make the 32 checked
  // below.
  WGPUInstanceCapabilities capabilities;
};

// Names one pending operation. It is a plain number, so there is nothing to release.
struct WGPUFuture {
  std::uint64_t id;
};

// One element of the array given to wgpuInstanceWaitAny: the caller sets future, the library sets
// completed. With several elements look at each flag, since Success only says that at least one is
// done.
struct WGPUFutureWaitInfo {
  WGPUFuture future;
  WGPUBool completed;
};

struct WGPURequestAdapterOptions {
  const WGPUChainedStruct* nextInChain;
  WGPUFeatureLevel featureLevel;
  WGPUPowerPreference powerPreference;
  // Asks for a software adapter instead of merely allowing one.
  WGPUBool forceFallbackAdapter;
  WGPUBackendType backendType;
  // Null when the adapter need not present to a window, as for pure compute work.
  WGPUSurface compatibleSurface;
};

using WGPURequestAdapterCallback = void (*)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                            WGPUStringView message, void* userdata1, void* userdata2);
using WGPURequestDeviceCallback = void (*)(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message,
                                           void* userdata1, void* userdata2);
using WGPUDeviceLostCallback = void (*)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                        WGPUStringView message, void* userdata1, void* userdata2);
using WGPUUncapturedErrorCallback = void (*)(const WGPUDevice* device, WGPUErrorType type, WGPUStringView message,
                                             void* userdata1, void* userdata2);
using WGPUPopErrorScopeCallback = void (*)(WGPUPopErrorScopeStatus status, WGPUErrorType type,
                                           WGPUStringView message, void* userdata1, void* userdata2);
using WGPUBufferMapCallback = void (*)(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1,
                                       void* userdata2);

// The binding's WGPUCallbackInfo: one layout for every callback-info struct
// that carries a mode.
template <class Callback>
struct WGPUCallbackInfo {
  const WGPUChainedStruct* nextInChain;
  // Four bytes of padding follow, which put the callback pointer at offset 16.
  WGPUCallbackMode mode;
  // A plain function pointer: a lambda with captures does not convert to it, so state has to
  // travel through the two userdata pointers.
  Callback callback;
  // Handed back to the callback untouched. What it points to must live until the callback has run,
  // even if the caller has stopped waiting.
  void* userdata1;
  void* userdata2;
};
using WGPURequestAdapterCallbackInfo = WGPUCallbackInfo<WGPURequestAdapterCallback>;
using WGPURequestDeviceCallbackInfo = WGPUCallbackInfo<WGPURequestDeviceCallback>;
using WGPUDeviceLostCallbackInfo = WGPUCallbackInfo<WGPUDeviceLostCallback>;
using WGPUPopErrorScopeCallbackInfo = WGPUCallbackInfo<WGPUPopErrorScopeCallback>;
using WGPUBufferMapCallbackInfo = WGPUCallbackInfo<WGPUBufferMapCallback>;

// Has no mode, because uncaptured errors are not tied to a future. That makes it 32 bytes instead
// of 40, so it cannot be an instance of WGPUCallbackInfo.
struct WGPUUncapturedErrorCallbackInfo {
  const WGPUChainedStruct* nextInChain;
  WGPUUncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};

// The library allocates the four strings. Copy what is needed, then call
// wgpuAdapterInfoFreeMembers; the views dangle after that.
struct WGPUAdapterInfo {
  WGPUChainedStructOut* nextInChain;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType;
  WGPUAdapterType adapterType;
  std::uint32_t vendorID;
  std::uint32_t deviceID;
  std::uint32_t subgroupMinSize;
  std::uint32_t subgroupMaxSize;
};

// Filled by the two GetLimits calls and read through requiredLimits. A device gets the default
// limits, not the adapter's best, unless higher ones are requested, so check the device's limits
// and not the adapter's before sizing work.
struct WGPULimits {
  WGPUChainedStructOut* nextInChain;
  std::uint32_t maxTextureDimension1D;
  // Bounds both sides of a 2D texture, so a larger image has to be processed in tiles.
  std::uint32_t maxTextureDimension2D;
  std::uint32_t maxTextureDimension3D;
  std::uint32_t maxTextureArrayLayers;
  std::uint32_t maxBindGroups;
  std::uint32_t maxBindGroupsPlusVertexBuffers;
  std::uint32_t maxBindingsPerBindGroup;
  std::uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  std::uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  std::uint32_t maxSampledTexturesPerShaderStage;
  std::uint32_t maxSamplersPerShaderStage;
  std::uint32_t maxStorageBuffersPerShaderStage;
  std::uint32_t maxStorageTexturesPerShaderStage;
  std::uint32_t maxUniformBuffersPerShaderStage;
  // The pointer and the fourteen 32-bit fields before it end at 8 + 56 = 64, so this 64-bit field
  // needs no padding.
  std::uint64_t maxUniformBufferBindingSize;
  // Separate from maxBufferSize: a buffer may be valid and still too large to bind whole.
  std::uint64_t maxStorageBufferBindingSize;
  // The two alignments run the other way from the maximums: a smaller value is the better limit.
  // Binding offsets must be multiples of them.
  std::uint32_t minUniformBufferOffsetAlignment;
  std::uint32_t minStorageBufferOffsetAlignment;
  std::uint32_t maxVertexBuffers;
  // The three 32-bit fields before it end at 92, so 4 bytes of padding move it to 96.
  std::uint64_t maxBufferSize;
  std::uint32_t maxVertexAttributes;
  std::uint32_t maxVertexBufferArrayStride;
  std::uint32_t maxInterStageShaderVariables;
  std::uint32_t maxColorAttachments;
  std::uint32_t maxColorAttachmentBytesPerSample;
  std::uint32_t maxComputeWorkgroupStorageSize;
  // Bounds the product of the three workgroup sizes, on top of the separate limit for each axis.
  std::uint32_t maxComputeInvocationsPerWorkgroup;
  std::uint32_t maxComputeWorkgroupSizeX;
  std::uint32_t maxComputeWorkgroupSizeY;
  std::uint32_t maxComputeWorkgroupSizeZ;
  // Counts workgroups, not pixels. With groups 8 wide, an image 4001 wide needs div_ceil(4001, 8)
  // = 501 groups.
  std::uint32_t maxComputeWorkgroupsPerDimension;
  std::uint32_t maxImmediateSize;
  std::uint32_t maxStorageBuffersInVertexStage;
  std::uint32_t maxStorageTexturesInVertexStage;
  std::uint32_t maxStorageBuffersInFragmentStage;
  std::uint32_t maxStorageTexturesInFragmentStage;
};

// The array belongs to the library and goes back through wgpuSupportedFeaturesFreeMembers, so copy
// what must outlast that call.
struct WGPUSupportedFeatures {
  std::size_t featureCount;
  const WGPUFeatureName* features;
};

struct WGPUQueueDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

struct WGPUDeviceDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  std::size_t requiredFeatureCount;
  const WGPUFeatureName* requiredFeatures;
  // Null asks for the default limits.
  const WGPULimits* requiredLimits;
  WGPUQueueDescriptor defaultQueue;
  // Set here because a loss can come at any time in the device's life. Its userdata must therefore
  // stay valid until this callback has run.
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  // Receives the errors that no open error scope caught, so it is the last place where a failed
  // call shows up.
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct WGPUBufferDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBufferUsage usage;
  std::uint64_t size;
  // Starts the buffer mapped for writing even without MapWrite, and size must then be a multiple
  // of 4. It has to be unmapped before a submitted command may use it.
  WGPUBool mappedAtCreation;
};

struct WGPUExtent3D {
  std::uint32_t width;
  std::uint32_t height;
  // 1 for a plain 2D image. A zero-filled field makes the extent empty.
  std::uint32_t depthOrArrayLayers;
};

struct WGPUOrigin3D {
  std::uint32_t x;
  std::uint32_t y;
  std::uint32_t z;
};

struct WGPUTextureDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUTextureUsage usage;
  WGPUTextureDimension dimension;
  WGPUExtent3D size;
  WGPUTextureFormat format;
  // At least 1. A full chain for 1024 x 768 has 11 levels, since the longer side halves ten times
  // to reach 1.
  std::uint32_t mipLevelCount;
  // 1 for ordinary textures; storage textures cannot be multisampled.
  std::uint32_t sampleCount;
  // Only for views in a format other than the texture's own; 0 with a null list otherwise.
  std::size_t viewFormatCount;
  const WGPUTextureFormat* viewFormats;
};

struct WGPUTextureViewDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUTextureFormat format;
  WGPUTextureViewDimension dimension;
  std::uint32_t baseMipLevel;
  std::uint32_t mipLevelCount;
  std::uint32_t baseArrayLayer;
  // Zero is not a default here; use WGPU_ARRAY_LAYER_COUNT_UNDEFINED or a real count.
  std::uint32_t arrayLayerCount;
  WGPUTextureAspect aspect;
  // Must be a subset of the texture's usage; 0 inherits it.
  WGPUTextureUsage usage;
};

struct WGPUSamplerDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUAddressMode addressModeU;
  WGPUAddressMode addressModeV;
  WGPUAddressMode addressModeW;
  WGPUFilterMode magFilter;
  WGPUFilterMode minFilter;
  WGPUMipmapFilterMode mipmapFilter;
  float lodMinClamp;
  // Left at 0 it pins sampling to the base level, so a sampler that reads a mip chain has to raise
  // it.
  float lodMaxClamp;
  WGPUCompareFunction compare;
  // Must be at least 1, so a zero-filled descriptor is not valid as it stands. Values above 1
  // require linear filtering throughout.
  std::uint16_t maxAnisotropy;
};

struct WGPUBufferBindingLayout {
  const WGPUChainedStruct* nextInChain;
  WGPUBufferBindingType type;
  // When set, wgpuComputePassEncoderSetBindGroup must be given one offset for each such binding.
  WGPUBool hasDynamicOffset;
  // 0 puts off the size check until the dispatch; a real size lets it happen when the bind group
  // is created.
  std::uint64_t minBindingSize;
};

struct WGPUSamplerBindingLayout {
  const WGPUChainedStruct* nextInChain;
  WGPUSamplerBindingType type;
};

struct WGPUTextureBindingLayout {
  const WGPUChainedStruct* nextInChain;
  WGPUTextureSampleType sampleType;
  WGPUTextureViewDimension viewDimension;
  WGPUBool multisampled;
};

struct WGPUStorageTextureBindingLayout {
  const WGPUChainedStruct* nextInChain;
  WGPUStorageTextureAccess access;
  // Has to equal the format written in the shader's storage texture declaration.
  WGPUTextureFormat format;
  WGPUTextureViewDimension viewDimension;
};

struct WGPUBindGroupLayoutEntry {
  const WGPUChainedStruct* nextInChain;
  // The number in the shader's @binding(n). Entries may come in any order, but a number must not
  // occur twice.
  std::uint32_t binding;
  // An 8-byte flag word, so 4 bytes of padding follow binding.
  WGPUShaderStage visibility;
  std::uint32_t bindingArraySize;  // 0: not an array (the binding's "_alignment0")
  // One of the four embedded layouts gets a type; the others stay zero, meaning not used.
  WGPUBufferBindingLayout buffer;
  WGPUSamplerBindingLayout sampler;
  WGPUTextureBindingLayout texture;
  WGPUStorageTextureBindingLayout storageTexture;
};

struct WGPUBindGroupLayoutDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  std::size_t entryCount;
  const WGPUBindGroupLayoutEntry* entries;
};

// Supplies the actual resource for a layout entry with the same number. One of buffer, sampler and
// textureView is set and the others stay null; offset and size apply to a buffer only.
struct WGPUBindGroupEntry {
  const WGPUChainedStruct* nextInChain;
  std::uint32_t binding;
  WGPUBuffer buffer;
  // Must be a multiple of the uniform or storage offset alignment in the device's limits.
  std::uint64_t offset;
  std::uint64_t size;
  WGPUSampler sampler;
  WGPUTextureView textureView;
};

struct WGPUBindGroupDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBindGroupLayout layout;
  // Must equal the layout's entry count: a bind group cannot leave a binding out.
  std::size_t entryCount;
  const WGPUBindGroupEntry* entries;
};

struct WGPUPipelineLayoutDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  std::size_t bindGroupLayoutCount;
  // The position in this array is the shader's @group number.
  const WGPUBindGroupLayout* bindGroupLayouts;
  std::uint32_t immediateSize;
};

// Has no field for the code. nextInChain must point to the chain member of a WGPUShaderSourceWGSL,
// which has to live until wgpuDeviceCreateShaderModule returns.
struct WGPUShaderModuleDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

struct WGPUShaderSourceWGSL {
  // First member, so its address is also the struct's address; sType must be
  // WGPUSType_ShaderSourceWGSL.
  WGPUChainedStruct chain;
  WGPUStringView code;
};

struct WGPUConstantEntry;  // never used: no overridable constants

struct WGPUComputeState {
  const WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  // A null view selects the module's only compute entry point; an empty view with length 0 is a
  // name that matches nothing.
  WGPUStringView entryPoint;
  std::size_t constantCount;
  const WGPUConstantEntry* constants;
};

struct WGPUComputePipelineDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // Null lets the library derive a layout from the shader; bind groups made for an explicit layout
  // do not fit such a pipeline.
  WGPUPipelineLayout layout;
  WGPUComputeState compute;
};

struct WGPUCommandEncoderDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

struct WGPUCommandBufferDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

// Stays incomplete: the descriptor below holds only a pointer, which needs no size.
struct WGPUPassTimestampWrites;  // never used

struct WGPUComputePassDescriptor {
  const WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  const WGPUPassTimestampWrites* timestampWrites;
};

struct WGPUTexelCopyBufferLayout {
  std::uint64_t offset;
  // Encoder copies between textures and buffers need a multiple of 256. An RGBA8Unorm row of 100
  // texels has 400 bytes and takes 512, so a reader must skip 112 bytes per row.
  // wgpuQueueWriteTexture has no such rule.
  std::uint32_t bytesPerRow;
  std::uint32_t rowsPerImage;
};

struct WGPUTexelCopyBufferInfo {
  WGPUTexelCopyBufferLayout layout;
  WGPUBuffer buffer;
};

struct WGPUTexelCopyTextureInfo {
  WGPUTexture texture;
  std::uint32_t mipLevel;
  // In texels of the chosen mip level, not of the full-size image.
  WGPUOrigin3D origin;
  WGPUTextureAspect aspect;
};

// ---- layout checks: the offsets the binding's tables give ----------------
static_assert(sizeof(WGPUStringView) == 16);
static_assert(sizeof(WGPUChainedStruct) == 16 && offsetof(WGPUChainedStruct, sType) == 8);
static_assert(sizeof(WGPUInstanceDescriptor) == 32 && offsetof(WGPUInstanceDescriptor, capabilities) == 8);
// Catches the flag being taken for one byte or the count for 32 bits.
static_assert(offsetof(WGPUInstanceCapabilities, timedWaitAnyMaxCount) == 16);
static_assert(sizeof(WGPUFutureWaitInfo) == 16);
static_assert(sizeof(WGPURequestAdapterOptions) == 32 && offsetof(WGPURequestAdapterOptions, backendType) == 20 &&
              offsetof(WGPURequestAdapterOptions, compatibleSurface) == 24);
// One instance is enough: the callback types are all function pointers of 8 bytes, so the other
// instances share this layout.
static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40 && offsetof(WGPURequestAdapterCallbackInfo, callback) == 16);
static_assert(sizeof(WGPUUncapturedErrorCallbackInfo) == 32);
static_assert(sizeof(WGPUAdapterInfo) == 96 && offsetof(WGPUAdapterInfo, device) == 40 &&
              offsetof(WGPUAdapterInfo, backendType) == 72 && offsetof(WGPUAdapterInfo, subgroupMaxSize) == 92);
static_assert(sizeof(WGPULimits) == 168);
// The offsets below sample the struct on both sides of its 64-bit fields, so a missing or extra
// limit shows up near the place where it happened.
static_assert(offsetof(WGPULimits, maxBindGroupsPlusVertexBuffers) == 28);
static_assert(offsetof(WGPULimits, maxUniformBufferBindingSize) == 64);
static_assert(offsetof(WGPULimits, minUniformBufferOffsetAlignment) == 80);
static_assert(offsetof(WGPULimits, maxBufferSize) == 96);
static_assert(offsetof(WGPULimits, maxComputeWorkgroupStorageSize) == 124);
static_assert(offsetof(WGPULimits, maxComputeWorkgroupsPerDimension) == 144);
static_assert(offsetof(WGPULimits, maxStorageTexturesInFragmentStage) == 164);
static_assert(sizeof(WGPUSupportedFeatures) == 16);
// Adds up as 48 + 24 for the queue, then 40 for the lost callback and 32 for the error callback,
// giving 144.
static_assert(sizeof(WGPUDeviceDescriptor) == 144 && offsetof(WGPUDeviceDescriptor, requiredLimits) == 40 &&
              offsetof(WGPUDeviceDescriptor, defaultQueue) == 48 &&
              offsetof(WGPUDeviceDescriptor, deviceLostCallbackInfo) == 72 &&
              offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
static_assert(sizeof(WGPUBufferDescriptor) == 48 && offsetof(WGPUBufferDescriptor, mappedAtCreation) == 40);
static_assert(sizeof(WGPUExtent3D) == 12 && sizeof(WGPUOrigin3D) == 12);
// The extent starts at 36, straight after the 4-byte dimension, because its own members need only
// 4-byte alignment.
static_assert(sizeof(WGPUTextureDescriptor) == 80 && offsetof(WGPUTextureDescriptor, size) == 36 &&
              offsetof(WGPUTextureDescriptor, format) == 48 && offsetof(WGPUTextureDescriptor, viewFormatCount) == 64);
static_assert(sizeof(WGPUTextureViewDescriptor) == 64 && offsetof(WGPUTextureViewDescriptor, aspect) == 48 &&
              offsetof(WGPUTextureViewDescriptor, usage) == 56);
// The 16-bit anisotropy ends at 62; the pointer in the struct rounds the size up to 64.
static_assert(sizeof(WGPUSamplerDescriptor) == 64 && offsetof(WGPUSamplerDescriptor, lodMinClamp) == 48 &&
              offsetof(WGPUSamplerDescriptor, maxAnisotropy) == 60);
static_assert(sizeof(WGPUBufferBindingLayout) == 24 && sizeof(WGPUSamplerBindingLayout) == 16 &&
              sizeof(WGPUTextureBindingLayout) == 24 && sizeof(WGPUStorageTextureBindingLayout) == 24);
// An array of these entries is passed, so a wrong size would shift every entry after the first.
static_assert(sizeof(WGPUBindGroupLayoutEntry) == 120 && offsetof(WGPUBindGroupLayoutEntry, visibility) == 16 &&
              offsetof(WGPUBindGroupLayoutEntry, bindingArraySize) == 24 &&
              offsetof(WGPUBindGroupLayoutEntry, buffer) == 32 && offsetof(WGPUBindGroupLayoutEntry, sampler) == 56 &&
              offsetof(WGPUBindGroupLayoutEntry, texture) == 72 &&
              offsetof(WGPUBindGroupLayoutEntry, storageTexture) == 96);
static_assert(sizeof(WGPUBindGroupLayoutDescriptor) == 40);
static_assert(sizeof(WGPUBindGroupEntry) == 56 && offsetof(WGPUBindGroupEntry, buffer) == 16 &&
              offsetof(WGPUBindGroupEntry, sampler) == 40 && offsetof(WGPUBindGroupEntry, textureView) == 48);
static_assert(sizeof(WGPUBindGroupDescriptor) == 48 && offsetof(WGPUBindGroupDescriptor, entries) == 40);
static_assert(sizeof(WGPUPipelineLayoutDescriptor) == 48 && offsetof(WGPUPipelineLayoutDescriptor, immediateSize) == 40);
static_assert(sizeof(WGPUShaderModuleDescriptor) == 24 && sizeof(WGPUShaderSourceWGSL) == 32);
static_assert(sizeof(WGPUComputeState) == 48 && offsetof(WGPUComputeState, entryPoint) == 16);
static_assert(sizeof(WGPUComputePipelineDescriptor) == 80 && offsetof(WGPUComputePipelineDescriptor, compute) == 32);
static_assert(sizeof(WGPUComputePassDescriptor) == 32);
static_assert(sizeof(WGPUTexelCopyBufferLayout) == 16 && sizeof(WGPUTexelCopyBufferInfo) == 24);
// The origin follows the mip level without a gap, and 4 bytes after aspect round the size up to
// 32.
static_assert(sizeof(WGPUTexelCopyTextureInfo) == 32 && offsetof(WGPUTexelCopyTextureInfo, origin) == 12 &&
              offsetof(WGPUTexelCopyTextureInfo, aspect) == 24);

// ---- functions -----------------------------------------------------------
// The entry points we call, resolved from the library at run time
// (webgpu/loader.h). The X-macro lists name, return type and parameters.
#define OSTREL_WEBGPU_FUNCTIONS(X)                                                                                    \
  X(wgpuCreateInstance, WGPUInstance, const WGPUInstanceDescriptor*)                                                  \
  X(wgpuGetInstanceCapabilities, WGPUStatus, WGPUInstanceCapabilities*)                                               \
  X(wgpuInstanceRequestAdapter, WGPUFuture, WGPUInstance, const WGPURequestAdapterOptions*,                           \
    WGPURequestAdapterCallbackInfo)                                                                                    \
  X(wgpuInstanceWaitAny, WGPUWaitStatus, WGPUInstance, std::size_t, WGPUFutureWaitInfo*, std::uint64_t)               \
  X(wgpuInstanceProcessEvents, void, WGPUInstance)                                                                    \
  X(wgpuInstanceRelease, void, WGPUInstance)                                                                          \
  X(wgpuAdapterGetInfo, WGPUStatus, WGPUAdapter, WGPUAdapterInfo*)                                                    \
  X(wgpuAdapterInfoFreeMembers, void, WGPUAdapterInfo)                                                                \
  X(wgpuAdapterGetLimits, WGPUStatus, WGPUAdapter, WGPULimits*)                                                       \
  X(wgpuAdapterGetFeatures, void, WGPUAdapter, WGPUSupportedFeatures*)                                                \
  X(wgpuAdapterHasFeature, WGPUBool, WGPUAdapter, WGPUFeatureName)                                                    \
  X(wgpuSupportedFeaturesFreeMembers, void, WGPUSupportedFeatures)                                                    \
  X(wgpuAdapterRequestDevice, WGPUFuture, WGPUAdapter, const WGPUDeviceDescriptor*, WGPURequestDeviceCallbackInfo)    \
  X(wgpuAdapterRelease, void, WGPUAdapter)                                                                            \
  X(wgpuDeviceGetQueue, WGPUQueue, WGPUDevice)                                                                        \
  X(wgpuDeviceGetLimits, WGPUStatus, WGPUDevice, WGPULimits*)                                                         \
  X(wgpuDeviceHasFeature, WGPUBool, WGPUDevice, WGPUFeatureName)                                                      \
  X(wgpuDeviceCreateBuffer, WGPUBuffer, WGPUDevice, const WGPUBufferDescriptor*)                                      \
  X(wgpuDeviceCreateTexture, WGPUTexture, WGPUDevice, const WGPUTextureDescriptor*)                                   \
  X(wgpuDeviceCreateSampler, WGPUSampler, WGPUDevice, const WGPUSamplerDescriptor*)                                   \
  X(wgpuDeviceCreateShaderModule, WGPUShaderModule, WGPUDevice, const WGPUShaderModuleDescriptor*)                    \
  X(wgpuDeviceCreateBindGroupLayout, WGPUBindGroupLayout, WGPUDevice, const WGPUBindGroupLayoutDescriptor*)           \
  X(wgpuDeviceCreateBindGroup, WGPUBindGroup, WGPUDevice, const WGPUBindGroupDescriptor*)                             \
  X(wgpuDeviceCreatePipelineLayout, WGPUPipelineLayout, WGPUDevice, const WGPUPipelineLayoutDescriptor*)              \
  X(wgpuDeviceCreateComputePipeline, WGPUComputePipeline, WGPUDevice, const WGPUComputePipelineDescriptor*)           \
  X(wgpuDeviceCreateCommandEncoder, WGPUCommandEncoder, WGPUDevice, const WGPUCommandEncoderDescriptor*)              \
  X(wgpuDevicePushErrorScope, void, WGPUDevice, WGPUErrorFilter)                                                      \
  X(wgpuDevicePopErrorScope, WGPUFuture, WGPUDevice, WGPUPopErrorScopeCallbackInfo)                                   \
  X(wgpuDeviceInjectError, void, WGPUDevice, WGPUErrorType, WGPUStringView)                                           \
  X(wgpuDeviceTick, void, WGPUDevice)                                                                                 \
  X(wgpuDeviceRelease, void, WGPUDevice)                                                                              \
  X(wgpuQueueSubmit, void, WGPUQueue, std::size_t, const WGPUCommandBuffer*)                                          \
  X(wgpuQueueWriteBuffer, void, WGPUQueue, WGPUBuffer, std::uint64_t, const void*, std::size_t)                       \
  X(wgpuQueueWriteTexture, void, WGPUQueue, const WGPUTexelCopyTextureInfo*, const void*, std::size_t,                \
    const WGPUTexelCopyBufferLayout*, const WGPUExtent3D*)                                                             \
  X(wgpuQueueRelease, void, WGPUQueue)                                                                                \
  X(wgpuBufferMapAsync, WGPUFuture, WGPUBuffer, WGPUMapMode, std::size_t, std::size_t, WGPUBufferMapCallbackInfo)     \
  X(wgpuBufferGetMappedRange, void*, WGPUBuffer, std::size_t, std::size_t)                                            \
  X(wgpuBufferGetConstMappedRange, const void*, WGPUBuffer, std::size_t, std::size_t)                                 \
  X(wgpuBufferUnmap, void, WGPUBuffer)                                                                                \
  X(wgpuBufferDestroy, void, WGPUBuffer)                                                                              \
  X(wgpuBufferRelease, void, WGPUBuffer)                                                                              \
  X(wgpuTextureCreateView, WGPUTextureView, WGPUTexture, const WGPUTextureViewDescriptor*)                            \
  X(wgpuTextureGetMipLevelCount, std::uint32_t, WGPUTexture)                                                          \
  X(wgpuTextureGetWidth, std::uint32_t, WGPUTexture)                                                                  \
  X(wgpuTextureGetHeight, std::uint32_t, WGPUTexture)                                                                 \
  X(wgpuTextureDestroy, void, WGPUTexture)                                                                            \
  X(wgpuTextureRelease, void, WGPUTexture)                                                                            \
  X(wgpuTextureViewRelease, void, WGPUTextureView)                                                                    \
  X(wgpuSamplerRelease, void, WGPUSampler)                                                                            \
  X(wgpuShaderModuleRelease, void, WGPUShaderModule)                                                                  \
  X(wgpuBindGroupLayoutRelease, void, WGPUBindGroupLayout)                                                            \
  X(wgpuBindGroupRelease, void, WGPUBindGroup)                                                                        \
  X(wgpuPipelineLayoutRelease, void, WGPUPipelineLayout)                                                              \
  X(wgpuComputePipelineRelease, void, WGPUComputePipeline)                                                            \
  X(wgpuCommandEncoderBeginComputePass, WGPUComputePassEncoder, WGPUCommandEncoder, const WGPUComputePassDescriptor*) \
  X(wgpuCommandEncoderCopyBufferToBuffer, void, WGPUCommandEncoder, WGPUBuffer, std::uint64_t, WGPUBuffer,            \
    std::uint64_t, std::uint64_t)                                                                                      \
  X(wgpuCommandEncoderCopyTextureToBuffer, void, WGPUCommandEncoder, const WGPUTexelCopyTextureInfo*,                 \
    const WGPUTexelCopyBufferInfo*, const WGPUExtent3D*)                                                               \
  X(wgpuCommandEncoderCopyTextureToTexture, void, WGPUCommandEncoder, const WGPUTexelCopyTextureInfo*,                \
    const WGPUTexelCopyTextureInfo*, const WGPUExtent3D*)                                                              \
  X(wgpuCommandEncoderFinish, WGPUCommandBuffer, WGPUCommandEncoder, const WGPUCommandBufferDescriptor*)              \
  X(wgpuCommandEncoderRelease, void, WGPUCommandEncoder)                                                              \
  X(wgpuCommandBufferRelease, void, WGPUCommandBuffer)                                                                \
  X(wgpuComputePassEncoderSetPipeline, void, WGPUComputePassEncoder, WGPUComputePipeline)                             \
  X(wgpuComputePassEncoderSetBindGroup, void, WGPUComputePassEncoder, std::uint32_t, WGPUBindGroup, std::size_t,      \
    const std::uint32_t*)                                                                                              \
  X(wgpuComputePassEncoderDispatchWorkgroups, void, WGPUComputePassEncoder, std::uint32_t, std::uint32_t,             \
    std::uint32_t)                                                                                                     \
  X(wgpuComputePassEncoderEnd, void, WGPUComputePassEncoder)                                                          \
  X(wgpuComputePassEncoderRelease, void, WGPUComputePassEncoder)

// String views of text the caller keeps alive.
inline WGPUStringView sv(const char* text) { return WGPUStringView{text, WGPU_STRLEN}; }
// Means no string at all, which differs from an empty one. A zero-filled WGPUStringView has length
// 0 and is the empty string, so optional names need this function.
inline WGPUStringView sv_null() { return WGPUStringView{nullptr, WGPU_STRLEN}; }

}  // namespace ostrel::webgpu
