#pragma once
// The export queue: one in-memory list of export jobs behind one mutex,
// shared by the commands, the runners started by export_start and the
// composite export; its items, statistics and events; the start command,
// the runner and the device delivery seam.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/poison_mutex.h"
#include "core/result.h"
#include "core/time.h"
#include "export/drawings.h"
#include "export/image_texts.h"
#include "export/recipe.h"
#include "render/render.h"

namespace ostrel {
class App;
struct CatalogState;
}  // namespace ostrel

namespace ostrel::exporting {

enum class QueueItemStatus { Pending, Processing, Completed, Failed };
std::string_view to_text(QueueItemStatus status);

// The folder and naming settings of the export that made an item, kept so
// that a retried item is written as its export asked.
struct ExportRunSettings {
  std::string output_folder;
  std::filesystem::path db_path;
  std::string existing_files = "overwrite";
  std::optional<WatermarkOverride> watermark;
  std::optional<std::string> naming_template;
  bool numbering = false;
};

struct ExportQueueItem {
  std::string id;
  std::string photo_id;
  std::string photo_name;
  std::string photo_path;
  std::string recipe_id;
  std::string recipe_name;
  QueueItemStatus status = QueueItemStatus::Pending;
  std::uint8_t progress = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
  std::optional<Instant> started_at;
  std::optional<Instant> completed_at;
  Instant created_at{};
  std::optional<render::PhotoAdjustments> adjustments;
  std::optional<render::PhotoTransforms> transforms;
  std::optional<std::string> raw_path;
  std::optional<std::string> photo_label;
  std::optional<render::AnonymizeReq> anonymize;
  // Not sent to the front end.
  std::optional<ExportRecipe> ad_hoc_recipe;
  std::optional<ImageTexts> image_texts;
  std::optional<std::vector<DrawShape>> drawings;
  std::shared_ptr<const ExportRunSettings> run_settings;

  static ExportQueueItem make(std::string photo_id, std::string photo_name, std::string photo_path,
                              std::string recipe_id, std::string recipe_name);
  static ExportQueueItem with_adjustments(std::string photo_id, std::string photo_name, std::string photo_path,
                                          std::string recipe_id, std::string recipe_name,
                                          render::PhotoAdjustments adjustments, render::PhotoTransforms transforms);
};

struct QueueStats {
  std::uint64_t pending = 0, processing = 0, completed = 0, failed = 0, total = 0;
};

struct ExportQueue {
  PoisonMutex<std::vector<ExportQueueItem>> items;
};

// The managed state: background tasks keep their own reference to the list.
struct ExportQueueState {
  std::shared_ptr<ExportQueue> queue = std::make_shared<ExportQueue>();
};

// Commands of the queue. Errors: "Lock error: {}".
Result<std::vector<ExportQueueItem>> queue_list(ExportQueue& queue);
Result<QueueStats> queue_stats(ExportQueue& queue);
Result<bool> queue_cancel(ExportQueue& queue, std::string_view item_id);
Result<std::uint64_t> queue_clear(ExportQueue& queue);
// Puts a failed item back to pending; the caller then starts a runner.
Result<bool> queue_retry(ExportQueue& queue, std::string_view item_id);

// ---- events -----------------------------------------------------------------------

// How the queue reaches the front end; the application's handle in the
// program, a recorder in tests.
struct EventSink {
  std::function<void(std::string_view item_id, std::uint8_t progress, const std::optional<std::string>& stage)>
      progress;
  std::function<void(std::string_view item_id, std::string_view status, const std::optional<std::string>& error,
                     const std::optional<std::string>& output)>
      status;
  std::function<void(const std::string& message)> error;
};

EventSink app_event_sink(App& app);

// ---- delivery to a paired device ------------------------------------------------------

struct SendToDevice {
  std::string device_id;
  std::string batch_id;
};

// The delivery outbox of paired devices. Until the remote viewer is built,
// the outbox in place answers that delivery is not supported.
class DeviceOutbox {
 public:
  virtual ~DeviceOutbox() = default;
  // The folder of a new, empty batch, or the outbox's error text.
  virtual Result<std::filesystem::path> prepare(const std::string& device_id, const std::string& batch_id) = 0;
  // Hands the written files over; never reports an error.
  virtual void enqueue(const std::string& device_id, const std::string& batch_id,
                       const std::vector<std::string>& files) = 0;
};
inline constexpr std::string_view kDeliveryUnsupported = "non prise en charge";
std::shared_ptr<DeviceOutbox> unsupported_outbox();
void install_device_outbox(std::shared_ptr<DeviceOutbox> outbox);
std::shared_ptr<DeviceOutbox> device_outbox();

// ---- the runner ------------------------------------------------------------------------

struct RunnerInputs {
  std::shared_ptr<ExportQueue> queue;
  EventSink events;
  std::string output_folder;
  std::filesystem::path db_path;
  std::string existing_files = "overwrite";
  std::optional<WatermarkOverride> watermark;
  std::optional<std::string> naming_template;
  bool numbering = false;
  std::optional<SendToDevice> device;
  std::vector<std::string> device_item_ids;
  std::shared_ptr<DeviceOutbox> outbox;
  // The practice name for the Copyright tag; read once per pass.
  std::function<std::optional<std::string>()> practice_name;
};

// One pass over the items pending when it starts. A broken queue lock ends
// it with an error; an item it had claimed is marked failed first.
Status process_queue(const RunnerInputs& inputs);

// The output paths of the given items once none of them is pending or
// processing any more (or after `timeout`).
std::vector<std::string> wait_batch_outputs(ExportQueue& queue, const std::vector<std::string>& ids,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(1800));

// The runner task and its watcher: the pass, the device hand-over, and
// export_error when the pass fails. Runs on `spawn` (the async runtime).
void start_runner(RunnerInputs inputs, const std::function<void(std::function<void()>)>& spawn);

}  // namespace ostrel::exporting
