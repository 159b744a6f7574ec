// The "sync:progress" events of the row and media phases.
#include "core/json.h"
#include "lib/app.h"
#include "sync/transfer.h"

namespace ostrel::sync {

void emit_media_progress(App& app, std::string_view stage, std::uint64_t done, std::uint64_t total,
                         std::uint64_t bytes) {
  OrderedJson payload = OrderedJson::object();
  payload["stage"] = std::string(stage);
  payload["done"] = done;
  payload["total"] = total;
  payload["bytes"] = bytes;
  // A progress event that cannot be delivered is of no consequence.
  try {
    app.emit(kProgressEvent, payload);
  } catch (...) {
  }
}

void emit_progress(App& app, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  emit_media_progress(app, stage, done, total, 0);
}

}  // namespace ostrel::sync
