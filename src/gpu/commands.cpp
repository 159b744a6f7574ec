/*
 * Binds the front end's GPU and white balance commands on a dispatcher and supplies the machine
 * summary with the adapter's description. Building a processor is sent to the blocking pool, and
 * its outcome comes back through a promise as either a processor or an error text. The processor
 * then goes into the GpuState of the app, where the description query looks for it. The white
 * balance commands read their arguments by name and return the readout as ordered JSON.
 */
#include "gpu/commands.h"

#include <exception>
#include <future>
#include <variant>

#include "develop/adjustments_json.h"
#include "develop/white_balance.h"
#include "gpu/gpu_state.h"
#include "gpu/processor.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "system_info/gpu_description.h"

namespace ostrel {

namespace {

// A declared record: its fields in their order.
OrderedJson readout_json(const white_balance::WbReadout& r) {
  return OrderedJson{{"kelvin", r.kelvin}, {"tint", r.tint}, {"shotKelvin", r.shot_kelvin}};
}

// The labels must match those of gpu::device_type_label byte for byte, accents included. "autre"
// and unknown labels end as Other, so a changed label would silently lose its type.
system_info::GpuDeviceType summary_type(std::string_view label) {
  using T = system_info::GpuDeviceType;
  if (label == "intégré") return T::IntegratedGpu;
  if (label == "dédié") return T::DiscreteGpu;
  if (label == "virtuel") return T::VirtualGpu;
  if (label == "logiciel (CPU)") return T::Cpu;
  return T::Other;
}

// create_processor on the blocking pool, awaited: the processor, or the
// description of a job that did not complete.
std::variant<std::unique_ptr<gpu::GpuProcessor>, std::string> processor_from_blocking_pool(App& app) {
  using Outcome = std::variant<std::unique_ptr<gpu::GpuProcessor>, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto answer = promise->get_future();
  app.runtime().spawn_blocking([promise] {
    try {
      auto p = gpu::create_processor();
      // An empty result becomes a null processor, which is still the first alternative of the
      // outcome and not a failure text.
      promise->set_value(p ? std::make_unique<gpu::GpuProcessor>(std::move(*p)) : nullptr);
    } catch (const std::exception& e) {
      // An exception is turned into a value here, so the waiting side receives its text as the
      // second alternative.
      promise->set_value(std::string(e.what()));
    } catch (...) {
      promise->set_value(std::string("exception de type inconnu"));
    }
  });
  try {
    return answer.get();
  } catch (const std::exception& e) {  // the job was dropped
    return std::string(e.what());
  }
}

}  // namespace

void register_gpu_commands(Dispatcher& d) {
  // The machine summary reads the adapter of the processor held here.
  system_info::set_gpu_description_query([](App& app) -> Result<std::optional<system_info::GpuDescription>> {
    // With no GpuState held the query succeeds with an empty description, so the machine summary
    // gets no error from it.
    auto state = app.state().try_get<GpuState>();
    if (!state) return std::optional<system_info::GpuDescription>{};
    OSTREL_TRY(auto summary, gpu::gpu_adapter_summary(*state));
    if (!summary) return std::optional<system_info::GpuDescription>{};
    return std::optional<system_info::GpuDescription>(
        system_info::GpuDescription{summary->name, summary->backend, summary_type(summary->device_type)});
  });

  d.bind("init_gpu", [](CommandContext& c) -> Result<Json> {
    auto& state = c.app().state().get<GpuState>();
    auto outcome = processor_from_blocking_pool(c.app());
    if (auto* failure = std::get_if<std::string>(&outcome)) return fail(fmt::format("Erreur thread GPU: {}", *failure));
    // The processor may be null here. It is passed on all the same, and the result of
    // store_processor decides whether the command succeeds.
    OSTREL_CHECK(gpu::store_processor(state, std::move(std::get<0>(outcome))));
    return Json(true);
  });

  d.bind("get_gpu_info", [](CommandContext&) -> Result<Json> { return Json(gpu::gpu_info_text()); });

  d.bind("check_gpu_available", [](CommandContext&) -> Result<Json> { return Json(gpu::GPU_CONTEXT.available()); });

  d.bind("get_gpu_status", [](CommandContext&) -> Result<Json> {
    // Read once, so that the flag and the message cannot disagree within one reply.
    bool available = gpu::GPU_CONTEXT.available();
    return Json{{"available", available},
                {"message", available ? "GPU disponible pour l'accélération" : "Fallback CPU - GPU non disponible"}};
  });

  d.bind("wb_pick_neutral", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto r, c.arg<double>("r"));
    OSTREL_TRY(auto g, c.arg<double>("g"));
    OSTREL_TRY(auto b, c.arg<double>("b"));
    OSTREL_TRY(auto wb, c.arg<std::optional<Json>>("wb"));
    OSTREL_TRY(auto temperature, c.arg<std::optional<double>>("temperature"));
    OSTREL_TRY(auto tint, c.arg<std::optional<double>>("tint"));
    OSTREL_TRY(auto shot, c.arg<std::optional<double>>("shotKelvin"));
    // An absent "wb" is passed as a null pointer to free_json, and the optional numbers go on as
    // they are, so pick_neutral sees which ones were left out.
    OSTREL_TRY(auto readout, white_balance::pick_neutral(r, g, b, free_json(wb ? &*wb : nullptr), temperature, tint,
                                                         shot));
    return readout_json(readout);
  });

  d.bind("wb_from_legacy", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto temperature, c.arg<double>("temperature"));
    OSTREL_TRY(auto tint, c.arg<double>("tint"));
    OSTREL_TRY(auto shot, c.arg<std::optional<double>>("shotKelvin"));
    return readout_json(white_balance::readout_from_legacy(temperature, tint, shot));
  });
}

}  // namespace ostrel
