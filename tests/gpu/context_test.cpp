// The process-wide context and the limits it asks for.
#include <gtest/gtest.h>

#include "gpu/context.h"

namespace ostrel::gpu {
namespace {

// Made-up adapter tables are passed to requested_limits to check the limits it returns, which
// needs no GPU; the context test instead opens the shared GPU_CONTEXT and needs a usable adapter.
// This helper sets three fields and leaves the rest at their defaults, so a test that depends on
// other limits must fill them in itself. The label test pins the exact displayed texts.
GpuLimits adapter_with(std::uint32_t side, std::uint64_t storage, std::uint64_t buffer) {
  GpuLimits a;
  a.max_texture_dimension_2d = side;
  a.max_storage_buffer_binding_size = storage;
  a.max_buffer_size = buffer;
  return a;
}

TEST(RequestedLimits, CoreLevelTakesTheTableWithThreeAdapterValues) {
  struct Case {
    GpuLimits adapter;
    std::uint32_t side;
    std::uint64_t storage, buffer;
  };
  const std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
  // Each of the three values is the smaller of the adapter's and a ceiling. The first adapter
  // exceeds them all, so 32768 becomes 16384 and 4 GiB becomes 512 MiB or 1 GiB; the second stays
  // below them and keeps its own values.
  for (const Case& c : {Case{adapter_with(32768, 4 * GiB, 4 * GiB), 16384, 512 * MiB, GiB},
                        Case{adapter_with(8192, 128 * MiB, 256 * MiB), 8192, 128 * MiB, 256 * MiB}}) {
    auto l = requested_limits(c.adapter, false);
    EXPECT_EQ(l.max_texture_dimension_2d, c.side);
    EXPECT_EQ(l.max_storage_buffer_binding_size, c.storage);
    EXPECT_EQ(l.max_buffer_size, c.buffer);
    // Fixed entries, whatever the adapter says.
    EXPECT_EQ(l.max_texture_dimension_1d, 2048u);
    EXPECT_EQ(l.max_sampled_textures_per_shader_stage, 16u);
    EXPECT_EQ(l.max_uniform_buffer_binding_size, 16384u);
    EXPECT_EQ(l.max_compute_workgroup_storage_size, 16352u);
    EXPECT_EQ(l.max_compute_invocations_per_workgroup, 256u);
    EXPECT_EQ(l.max_compute_workgroup_size_z, 64u);
    EXPECT_EQ(l.min_uniform_buffer_offset_alignment, 256u);
  }
}

TEST(RequestedLimits, CompatibilityLevelIsLimitedToTheAdapter) {
  // With the second argument true, fields left unset in this table matter, because a limit the
  // adapter does not offer is not requested.
  GpuLimits a = adapter_with(16384, 1ull << 27, 1ull << 31);
  a.max_texture_dimension_1d = 16384;
  a.max_compute_invocations_per_workgroup = 1024;
  a.max_compute_workgroup_size_x = a.max_compute_workgroup_size_y = 1024;
  a.max_compute_workgroup_size_z = 1024;
  a.max_compute_workgroup_storage_size = 32768;
  a.max_storage_textures_per_shader_stage = 8;
  a.max_sampled_textures_per_shader_stage = 16;
  a.max_uniform_buffer_binding_size = 65536;
  a.min_uniform_buffer_offset_alignment = 16;
  a.max_compute_workgroups_per_dimension = 65535;
  a.max_vertex_attributes = 8;
  auto l = requested_limits(a, true);
  EXPECT_EQ(l.max_compute_invocations_per_workgroup, 256u);  // raised from the level's 128, held to 256
  EXPECT_EQ(l.max_compute_workgroup_size_x, 256u);
  // The z size has its own lower ceiling: the adapter offers 1024 in all three directions, yet x
  // is held to 256 and z to 64.
  EXPECT_EQ(l.max_compute_workgroup_size_z, 64u);
  EXPECT_EQ(l.max_vertex_attributes, 8u);                    // the adapter offers less than the table
  EXPECT_EQ(l.max_storage_buffer_binding_size, 1ull << 27);
  // An alignment is a minimum, so the larger value is the cautious one: offsets that are multiples
  // of 256 also satisfy the adapter's 16.
  EXPECT_EQ(l.min_uniform_buffer_offset_alignment, 256u);
  EXPECT_EQ(l.max_bind_groups, 0u);  // adapter offered none in this made-up table
}

TEST(GpuContext, IsCreatedOnceOnThisMachine) {
  // Kept as a reference so that the address comparison below shows that a second get() returns the
  // same stored object and not an equal copy.
  const auto& first = GPU_CONTEXT.get();
  // ASSERT ends the test here, since everything below dereferences the result.
  ASSERT_TRUE(first.has_value()) << "no usable adapter (is Mesa's EGL installed? run scripts/setup)";
  EXPECT_EQ(&first, &GPU_CONTEXT.get());
  const auto& ctx = *first;
  EXPECT_EQ(ctx.kind(), "natif");
  EXPECT_FALSE(ctx.adapter_info().name.empty());
  // Requested limits, not the adapter's own maximum: a larger adapter still reports 16384, while
  // one offering less fails this line.
  EXPECT_EQ(ctx.limits().max_texture_dimension_2d, 16384u);
  EXPECT_EQ(ctx.limits().max_compute_invocations_per_workgroup, 256u);
  // These values hold for Mesa's software renderer only, so they are skipped on a machine with
  // another adapter.
  if (ctx.adapter_info().name.find("llvmpipe") != std::string::npos) {
    EXPECT_EQ(ctx.adapter_info().backend, "OpenGLES");
    EXPECT_TRUE(ctx.adapter_info().compatibility);
    EXPECT_EQ(device_type_label(ctx.adapter_info().device_type), "logiciel (CPU)");
  }
  // A clone shares the device.
  GpuContext clone = ctx;
  // Equal addresses show that copying the context does not open a second device.
  EXPECT_EQ(&clone.device(), &ctx.device());
}

TEST(DeviceTypeLabels, AreTheSystemsTexts) {
  EXPECT_EQ(device_type_label(DeviceType::IntegratedGpu), "intégré");
  EXPECT_EQ(device_type_label(DeviceType::DiscreteGpu), "dédié");
  EXPECT_EQ(device_type_label(DeviceType::VirtualGpu), "virtuel");
  EXPECT_EQ(device_type_label(DeviceType::Cpu), "logiciel (CPU)");
  EXPECT_EQ(device_type_label(DeviceType::Other), "autre");
}

}  // namespace
}  // namespace ostrel::gpu
