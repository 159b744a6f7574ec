#pragma once
// export_start: one queue item per photo and recipe, appended at once, then
// a runner task. Empty scenario slots ("missing:…:<step id>") export the
// step's placeholder picture.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "export/drawings.h"
#include "export/image_texts.h"
#include "export/queue.h"
#include "export/recipe.h"
#include "render/render.h"

namespace ostrel::exporting {

struct PhotoAnonymizeInput {
  std::string photo_id;
  bool anonymize = false;
  std::optional<std::vector<render::NormRect>> eye_regions;
  std::vector<render::NormRect> manual_regions;
};

struct ExportStartInput {
  std::vector<std::string> photo_ids;
  std::vector<std::string> recipe_ids;
  std::optional<ExportFileSettings> settings;
  std::string output_folder;
  std::optional<WatermarkOverride> watermark;
  std::optional<std::string> naming_template;
  bool numbering = false;
  std::optional<std::string> existing_files;
  std::optional<std::vector<PhotoAnonymizeInput>> anonymize;
  std::optional<float> anonymize_strength;
  std::optional<ImageTextsInput> image_texts;
  std::optional<std::vector<PhotoDrawingsInput>> drawings;
  std::optional<SendToDevice> send_to_device;
};

// What export_start needs of the application.
struct StartContext {
  CatalogState* catalog = nullptr;
  std::shared_ptr<ExportQueue> queue;
  EventSink events;
  std::shared_ptr<DeviceOutbox> outbox;
  std::filesystem::path config_dir;   // proxy and PDF export settings
  std::filesystem::path cache_dir;    // placeholder pictures
  std::function<void(std::function<void()>)> spawn;
};

// The ids of the new items, in creation order.
Result<std::vector<std::string>> export_start(const StartContext& ctx, const ExportStartInput& input);

}  // namespace ostrel::exporting
