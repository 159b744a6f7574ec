#pragma once
// Internal to the GPU area: the six compute pipelines and their bind-group
// layouts, compiled once per process from the embedded WGSL programs and
// shared by every processor.
#include <memory>
#include <string>

#include "core/result.h"
#include "gpu/context.h"
#include "gpu/device.h"
#include "gpu/shaders.h"

namespace ostrel::gpu {

struct GpuPipelines {
  BindGroupLayout blur_layout;          // "Blur BGL"
  ComputePipeline horizontal_blur;      // "Horizontal Blur Pipeline"
  ComputePipeline vertical_blur;        // "Vertical Blur Pipeline"
  BindGroupLayout main_layout;          // "Main BGL", 22 entries
  ComputePipeline main;                 // "Compute Pipeline", the develop pass
  BindGroupLayout histogram_layout;     // "Histogram BGL"
  ComputePipeline histogram;            // "Histogram Pipeline"
  BindGroupLayout downsample_layout;    // "Downsample BGL"
  ComputePipeline downsample;           // "Downsample Pipeline"
  BindGroupLayout resample_layout;      // "Resample BGL"
  ComputePipeline resample;             // "Resample Pipeline"

  // Compiles everything inside error scopes: a shader or layout the API
  // rejects makes the build fail with the API's text instead of leaving
  // invalid objects behind for the first render to trip on.
  // The programs come from `sources` (the embedded ones by default).
  using ShaderSources = std::string_view (*)(std::string_view name);
  static Result<GpuPipelines> build(const GpuContext& ctx, ShaderSources sources = &shader_source);
};

// The process-wide pipelines: built on first use with the given context
// (concurrent first callers wait), and kept, success or error text, for the
// life of the process; a failed build is never attempted again.
Result<std::shared_ptr<const GpuPipelines>> shared_pipelines(const GpuContext& ctx);

}  // namespace ostrel::gpu
