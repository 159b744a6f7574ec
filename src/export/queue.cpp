// The export queue state, its commands and events.
#include "export/queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "core/uuid.h"
#include "export/records_json.h"
#include "lib/app.h"

namespace ostrel::exporting {

// The switch has no default, so a compiler can warn when a new status lacks its text; the return
// after it serves only values outside the enum.
std::string_view to_text(QueueItemStatus s) {
  switch (s) {
    case QueueItemStatus::Pending: return "pending";
    case QueueItemStatus::Processing: return "processing";
    case QueueItemStatus::Completed: return "completed";
    case QueueItemStatus::Failed: return "failed";
  }
  return "pending";
}

// Each call draws a new id, so the same photo and recipe queued twice are two separate items that
// can be cancelled or retried on their own. Fields not set here keep their defaults.
ExportQueueItem ExportQueueItem::make(std::string photo_id, std::string photo_name, std::string photo_path,
                                      std::string recipe_id, std::string recipe_name) {
  ExportQueueItem item;
  item.id = uuid_v4();
  item.photo_id = std::move(photo_id);
  item.photo_name = std::move(photo_name);
  item.photo_path = std::move(photo_path);
  item.recipe_id = std::move(recipe_id);
  item.recipe_name = std::move(recipe_name);
  item.created_at = now_utc();
  return item;
}

// Builds on make, so id and creation time follow the same rule; only the edits to render with are
// added.
ExportQueueItem ExportQueueItem::with_adjustments(std::string photo_id, std::string photo_name, std::string photo_path,
                                                  std::string recipe_id, std::string recipe_name,
                                                  render::PhotoAdjustments adjustments,
                                                  render::PhotoTransforms transforms) {
  ExportQueueItem item = make(std::move(photo_id), std::move(photo_name), std::move(photo_path), std::move(recipe_id),
                              std::move(recipe_name));
  item.adjustments = std::move(adjustments);
  item.transforms = std::move(transforms);
  return item;
}

namespace {
std::string lock_error(const std::string& e) { return fmt::format("Lock error: {}", e); }
}  // namespace

// Returns a copy made under the lock, so the caller can read it freely while the queue moves on;
// changing it does not change the queue.
Result<std::vector<ExportQueueItem>> queue_list(ExportQueue& queue) {
  auto guard = queue.items.lock();
  if (!guard) return fail(lock_error(guard.error()));
  return **guard;
}

// Counting and total happen under one lock, so the total equals the sum of the four counts.
Result<QueueStats> queue_stats(ExportQueue& queue) {
  auto guard = queue.items.lock();
  if (!guard) return fail(lock_error(guard.error()));
  QueueStats s;
  for (const auto& item : **guard) {
    switch (item.status) {
      case QueueItemStatus::Pending: ++s.pending; break;
      case QueueItemStatus::Processing: ++s.processing; break;
      case QueueItemStatus::Completed: ++s.completed; break;
      case QueueItemStatus::Failed: ++s.failed; break;
    }
  }
  s.total = (**guard).size();
  return s;
}

// Only a pending item can be withdrawn. An unknown id, or an item already processing or finished,
// gives false rather than an error. The test and the removal share one lock, so no other holder of
// it can start the item in between.
Result<bool> queue_cancel(ExportQueue& queue, std::string_view item_id) {
  auto guard = queue.items.lock();
  if (!guard) return fail(lock_error(guard.error()));
  auto& items = **guard;
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == item_id; });
  if (it == items.end() || it->status != QueueItemStatus::Pending) return false;
  std::erase_if(items, [&](const auto& i) { return i.id == item_id; });
  return true;
}

// Removes finished items, successful or not, and answers how many went; pending and processing
// ones stay.
Result<std::uint64_t> queue_clear(ExportQueue& queue) {
  auto guard = queue.items.lock();
  if (!guard) return fail(lock_error(guard.error()));
  return static_cast<std::uint64_t>(std::erase_if(**guard, [](const auto& i) {
    return i.status == QueueItemStatus::Completed || i.status == QueueItemStatus::Failed;
  }));
}

// Puts a failed item back in place: it keeps its id, its position in the list, its creation time
// and its edits. False means nothing was changed.
Result<bool> queue_retry(ExportQueue& queue, std::string_view item_id) {
  auto guard = queue.items.lock();
  if (!guard) return fail(lock_error(guard.error()));
  auto& items = **guard;
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == item_id; });
  if (it == items.end() || it->status != QueueItemStatus::Failed) return false;
  // A composite board is rendered by its own command, never by a runner:
  // put back to pending it would wait for ever, or be exported as a photo.
  if (it->photo_id == "composite") return false;
  // Traces of the failed run are cleared together with the status, or a pending item would still
  // show an old error, progress or end time.
  it->status = QueueItemStatus::Pending;
  it->progress = 0;
  it->error_message.reset();
  it->started_at.reset();
  it->completed_at.reset();
  return true;
}

// The three callbacks hold a reference to the app, so it must outlive the sink and every copy of
// it. They turn plain arguments into the JSON payloads of the app's events.
EventSink app_event_sink(App& app) {
  EventSink sink;
  sink.progress = [&app](std::string_view id, std::uint8_t progress, const std::optional<std::string>& stage) {
    OrderedJson p = OrderedJson::object();
    p["queueItemId"] = id;
    p["progress"] = progress;
    // An absent stage is sent as an explicit null, so the key is present in every event; the
    // status event treats its error and output the same way.
    p["stage"] = stage ? OrderedJson(*stage) : OrderedJson(nullptr);
    app.emit("export_progress", p);
  };
  sink.status = [&app](std::string_view id, std::string_view status, const std::optional<std::string>& error,
                       const std::optional<std::string>& output) {
    OrderedJson p = OrderedJson::object();
    p["queueItemId"] = id;
    p["status"] = status;
    p["errorMessage"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
    p["outputPath"] = output ? OrderedJson(*output) : OrderedJson(nullptr);
    app.emit("export_status", p);
  };
  // The payload here is a bare string, not an object as in the other two events.
  sink.error = [&app](const std::string& message) { app.emit("export_error", OrderedJson(message)); };
  return sink;
}

// ---- the device outbox seam ------------------------------------------------------------

namespace {

class UnsupportedOutbox final : public DeviceOutbox {
 public:
  Result<std::filesystem::path> prepare(const std::string&, const std::string&) override {
    return fail(std::string(kDeliveryUnsupported));
  }
  void enqueue(const std::string&, const std::string&, const std::vector<std::string>&) override {}
};

// Guards the pointer below, not the calls made on the outbox it points to.
std::mutex g_outbox_mutex;
std::shared_ptr<DeviceOutbox> g_outbox;

}  // namespace

std::shared_ptr<DeviceOutbox> unsupported_outbox() { return std::make_shared<UnsupportedOutbox>(); }

// Callers that already hold the previous outbox keep it alive through their shared pointer. If
// nobody does, it is destroyed here with the mutex held, so its destructor must not call
// install_device_outbox or device_outbox.
void install_device_outbox(std::shared_ptr<DeviceOutbox> outbox) {
  std::lock_guard lock(g_outbox_mutex);
  g_outbox = std::move(outbox);
}

// Never returns null: the fallback is created on first use, or after a null was installed, and
// then kept, so later calls get the same object until another is installed.
std::shared_ptr<DeviceOutbox> device_outbox() {
  std::lock_guard lock(g_outbox_mutex);
  if (!g_outbox) g_outbox = unsupported_outbox();
  return g_outbox;
}

}  // namespace ostrel::exporting
