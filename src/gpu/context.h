#pragma once
// The one GPU device of the process. `GPU_CONTEXT` creates it lazily, once,
// on the first caller's thread; when the machine offers no usable adapter or
// device it stays empty for the rest of the process, and every renderer falls
// back or reports.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::gpu {

// What kind of device the adapter is.
enum class DeviceType { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

// The adapter as the GPU API describes it.
struct AdapterDescription {
  std::string name;         // e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  DeviceType device_type = DeviceType::Other;
  std::string driver;       // the driver's name (the API's vendor text)
  std::string driver_info;  // the driver's description
  std::string backend;      // "Vulkan", "Metal", "OpenGLES", "OpenGL", …
  bool compatibility = false;  // created at the compatibility feature level
};

// The limits the device was created with (not the adapter's own). Limits of
// the requested table that this API does not have are left out.
struct GpuLimits {
  std::uint32_t max_texture_dimension_1d = 0;
  std::uint32_t max_texture_dimension_2d = 0;
  std::uint32_t max_texture_dimension_3d = 0;
  std::uint32_t max_texture_array_layers = 0;
  std::uint32_t max_bind_groups = 0;
  std::uint32_t max_bindings_per_bind_group = 0;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 0;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 0;
  std::uint32_t max_sampled_textures_per_shader_stage = 0;
  std::uint32_t max_samplers_per_shader_stage = 0;
  std::uint32_t max_storage_buffers_per_shader_stage = 0;
  std::uint32_t max_storage_textures_per_shader_stage = 0;
  std::uint32_t max_uniform_buffers_per_shader_stage = 0;
  std::uint64_t max_uniform_buffer_binding_size = 0;
  std::uint64_t max_storage_buffer_binding_size = 0;
  std::uint32_t max_vertex_buffers = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_vertex_attributes = 0;
  std::uint32_t max_vertex_buffer_array_stride = 0;
  std::uint32_t min_uniform_buffer_offset_alignment = 0;
  std::uint32_t min_storage_buffer_offset_alignment = 0;
  std::uint32_t max_color_attachments = 0;
  std::uint32_t max_color_attachment_bytes_per_sample = 0;
  std::uint32_t max_compute_workgroup_storage_size = 0;
  std::uint32_t max_compute_invocations_per_workgroup = 0;
  std::uint32_t max_compute_workgroup_size_x = 0;
  std::uint32_t max_compute_workgroup_size_y = 0;
  std::uint32_t max_compute_workgroup_size_z = 0;
  std::uint32_t max_compute_workgroups_per_dimension = 0;
};

// The limits to ask the device for, given the adapter's own. At the core
// feature level (real GPUs) this is the fixed table, with the largest 2-D
// texture side, the storage-binding size and the buffer size taken from the
// adapter up to 16384, 512 MiB and 1 GiB. At the compatibility level, whose
// defaults are lower (workgroups of 128), every entry is the table's value
// limited to what the adapter offers.
GpuLimits requested_limits(const GpuLimits& adapter, bool compatibility);

// French label of a device type, as the system information shows it:
// "intégré", "dédié", "virtuel", "logiciel (CPU)", "autre".
std::string_view device_type_label(DeviceType type);

struct GpuDevice;  // the API objects (internal: gpu/device.h)

// A clone shares the same device and queue.
class GpuContext {
 public:
  GpuContext(std::shared_ptr<GpuDevice> device, AdapterDescription adapter, GpuLimits limits);

  const AdapterDescription& adapter_info() const { return adapter_info_; }
  const GpuLimits& limits() const { return limits_; }
  // Always "natif".
  std::string_view kind() const { return "natif"; }
  GpuDevice& device() const { return *device_; }
  const std::shared_ptr<GpuDevice>& device_ptr() const { return device_; }

  // Creates the instance, adapter and device; empty when none can be had.
  // Runs to completion on the calling thread.
  static std::optional<GpuContext> new_async();

 private:
  std::shared_ptr<GpuDevice> device_;
  AdapterDescription adapter_info_;
  GpuLimits limits_;
};

// The process-wide context: computed at the first access (concurrent first
// callers wait), logged, and never computed again; an empty result is as
// final as a context.
struct GpuContextCell {
  const std::optional<GpuContext>& get() const;
  bool available() const { return get().has_value(); }
};
inline constexpr GpuContextCell GPU_CONTEXT{};

}  // namespace ostrel::gpu
