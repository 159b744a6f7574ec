#pragma once
// The WGSL programs, compiled into the binary from shaders/ at build time.
#include <string_view>

namespace ostrel::gpu {

// The source of shaders/<name>.wgsl ("blur", "image_processing",
// "downsample", "resample", "histogram"); empty for any other name.
std::string_view shader_source(std::string_view name);

}  // namespace ostrel::gpu
