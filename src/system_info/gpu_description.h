#pragma once
// The GPU adapter as the machine summary shows it. The GPU area installs the
// query that reads its managed state; until then the summary has no GPU.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel {
class App;
}

namespace ostrel::system_info {

enum class GpuDeviceType { IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu, Other };

// "intégré", "dédié", "virtuel", "logiciel (CPU)", "autre".
std::string_view gpu_type_label(GpuDeviceType type);

struct GpuDescription {
  std::string name;     // adapter name
  std::string backend;  // graphics back end ("OpenGLES", "Vulkan", ...)
  GpuDeviceType type = GpuDeviceType::Other;
};

// Answers the adapter held by the GPU state, nothing when it holds none, or
// the state's poison text ("poisoned lock: another task failed inside"). It
// holds the GPU state's lock only while it copies the values.
using GpuDescriptionQuery = std::function<Result<std::optional<GpuDescription>>(App&)>;

// Installs (or, with an empty function, removes) the query. Thread-safe.
void set_gpu_description_query(GpuDescriptionQuery query);

// Runs the installed query; nothing when none is installed.
Result<std::optional<GpuDescription>> describe_gpu(App& app);

}  // namespace ostrel::system_info
