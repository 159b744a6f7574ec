#pragma once
// The managed state of the GPU commands: the processor made by init_gpu, or
// nothing before it succeeded, behind its own (poisonable) mutex. Light on
// purpose: the shell's managed-state list includes it.
#include <memory>
#include <optional>
#include <string>

#include "core/poison_mutex.h"
#include "core/result.h"

namespace ostrel {

namespace gpu {
class GpuProcessor;
}

// Holds at most one processor; usable where GpuProcessor is only declared.
class ProcessorSlot {
 public:
  ProcessorSlot();
  ~ProcessorSlot();
  ProcessorSlot(ProcessorSlot&&) noexcept;
  ProcessorSlot& operator=(ProcessorSlot&&) noexcept;

  explicit operator bool() const { return p_ != nullptr; }
  gpu::GpuProcessor* get() const { return p_.get(); }
  gpu::GpuProcessor* operator->() const { return p_.get(); }
  gpu::GpuProcessor& operator*() const { return *p_; }
  // Releases the processor and all its GPU resources.
  void reset();
  // Exchanges the held processor with `other`.
  void swap(std::unique_ptr<gpu::GpuProcessor>& other) { p_.swap(other); }

 private:
  std::unique_ptr<gpu::GpuProcessor> p_;
};

struct GpuState {
  GpuState();
  ~GpuState();
  GpuState(const GpuState&) = delete;
  GpuState& operator=(const GpuState&) = delete;

  PoisonMutex<ProcessorSlot> processor;
};

namespace gpu {

// The adapter of the processor held by the GPU state, as the machine summary
// shows it.
struct GpuAdapterSummary {
  std::string name;         // "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::string backend;      // "Vulkan", "Metal", "OpenGLES", …
  std::string device_type;  // "intégré", "dédié", "virtuel", "logiciel (CPU)", "autre"
};

// Nothing when the state holds no processor; the poison text when its lock
// is poisoned. Holds the lock only while it copies the values.
Result<std::optional<GpuAdapterSummary>> gpu_adapter_summary(GpuState& state);

// The text of get_gpu_info: "GPU disponible" / "GPU non disponible"
// (creates the process-wide context on first use).
std::string gpu_info_text();

// init_gpu's work once its job has run: an error text, or the processor put
// into the state (replacing any other).
Status store_processor(GpuState& state, std::unique_ptr<GpuProcessor> processor);

}  // namespace gpu
}  // namespace ostrel
