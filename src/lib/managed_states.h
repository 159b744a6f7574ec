#pragma once
// The process-wide values that `run` registers before the event loop starts,
// in this order. Values whose area is not built yet are empty stand-ins that
// their area replaces with the real type.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_state.h"  // GpuState: the processor made by init_gpu
#include "preview/lut.h"    // LutCacheState: the last parsed LUT

#include "sessions/capture_guide.h"
#include "catalog/catalog_state.h"
#include "export/queue.h"  // ExportQueueState: the export queue
#include "pdf/engine.h"    // PdfEngineState: the presentation editor's preview cache
#include "nikon/nikon.h"   // NikonState: the Nikon link
#include "mobile/ingest_session.h"  // IngestStateWrapper: the ingest server session
#include "bridge/state.h"  // ScenarioMirrorState: the bridge server and the scenario mirror

namespace ostrel {

using ExportQueueState = exporting::ExportQueueState;
using PdfEngineState = pdf::PdfEngineState;
using NikonState = nikon::NikonState;
using IngestStateWrapper = mobile::IngestStateWrapper;
using ScenarioMirrorState = bridge::ScenarioMirrorState;

struct SignalingServerState {};  // mobile capture: signalling

// The deep link the program was started with, until the front end takes it.
struct StartupDeepLinkState {
  std::mutex mutex;
  std::optional<std::string> link;
};

// The case-package file given on the command line, if any.
struct EnvoiDemarrage {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

// The first argument that names an existing file with the case-package
// extension "ostrel" (any case).
std::optional<std::filesystem::path> envoi_dans_arguments(const std::vector<std::string>& args);

}  // namespace ostrel
