/*
 * Keeps the GPU processor in its mutex-guarded slot, copies its adapter description out under the
 * lock, and swaps in a new processor, leaving the old one to die with the function's parameter
 * once the lock is released.
 */
#include "gpu/gpu_state.h"

#include "gpu/processor.h"

namespace ostrel {

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// GpuProcessor type.
ProcessorSlot::ProcessorSlot() = default;
ProcessorSlot::~ProcessorSlot() = default;
ProcessorSlot::ProcessorSlot(ProcessorSlot&&) noexcept = default;
ProcessorSlot& ProcessorSlot::operator=(ProcessorSlot&&) noexcept = default;
void ProcessorSlot::reset() { p_.reset(); }

GpuState::GpuState() = default;
GpuState::~GpuState() = default;

namespace gpu {

Result<std::optional<GpuAdapterSummary>> gpu_adapter_summary(GpuState& state) {
  OSTREL_TRY(auto guard, state.processor.lock());
  if (!*guard) return std::optional<GpuAdapterSummary>{};
  const auto& info = (*guard)->adapter_info();
  return std::optional<GpuAdapterSummary>(
      GpuAdapterSummary{info.name, info.backend, std::string(device_type_label(info.device_type))});
}

std::string gpu_info_text() { return GPU_CONTEXT.available() ? "GPU disponible" : "GPU non disponible"; }

Status store_processor(GpuState& state, std::unique_ptr<GpuProcessor> processor) {
  if (!processor) return fail("Impossible d'initialiser le GPU");
  OSTREL_TRY(auto guard, state.processor.lock());
  // The previous processor, if any, is released after the lock.
  guard->swap(processor);
  guard.release();
  return {};
}

}  // namespace gpu
}  // namespace ostrel
