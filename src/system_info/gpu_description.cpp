/*
 * Keeps one process-wide query behind a mutex: describe_gpu runs the one installed last and
 * answers nothing when there is none, while gpu_type_label turns an adapter type into French text.
 */
#include "system_info/gpu_description.h"

#include <mutex>

namespace ostrel::system_info {

namespace {
std::mutex g_query_mutex;
GpuDescriptionQuery g_query;
}  // namespace

std::string_view gpu_type_label(GpuDeviceType type) {
  switch (type) {
    case GpuDeviceType::IntegratedGpu: return "intégré";
    case GpuDeviceType::DiscreteGpu: return "dédié";
    case GpuDeviceType::VirtualGpu: return "virtuel";
    case GpuDeviceType::Cpu: return "logiciel (CPU)";
    case GpuDeviceType::Other: return "autre";
  }
  return "autre";
}

void set_gpu_description_query(GpuDescriptionQuery query) {
  std::lock_guard lk(g_query_mutex);
  g_query = std::move(query);
}

Result<std::optional<GpuDescription>> describe_gpu(App& app) {
  GpuDescriptionQuery query;
  {
    // Copied out so that the query runs without the mutex and may itself install another.
    std::lock_guard lk(g_query_mutex);
    query = g_query;
  }
  if (!query) return std::optional<GpuDescription>{};
  return query(app);
}

}  // namespace ostrel::system_info
