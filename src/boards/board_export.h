#pragma once
// The board commands' work: composite_board_export (sources read under the
// catalog lock, one export queue item, the render in the background) and
// composition_preview (a developed preview JPEG of one photo, cached in the
// thumbnail cache folder).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "boards/board.h"
#include "core/result.h"
#include "export/queue.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::boards {

struct BoardExportContext {
  CatalogState* catalog = nullptr;
  std::shared_ptr<exporting::ExportQueue> queue;
  exporting::EventSink events;
  std::filesystem::path config_dir;  // proxy settings
  // Runs the render job on the blocking pool.
  std::function<void(std::function<void()>)> spawn;
};

// Answers the queue item's id; the item is completed or failed, with its
// export_status event, once the render ends. Errors before that add no
// item: "Lock error: {}", "Catalogue non ouvert", "Requête photo échouée: {}",
// "Aucune photo assignée à la planche", the board limits' texts.
Result<std::string> composite_board_export(const BoardExportContext& ctx, CompositeExportInput input);

struct PreviewContext {
  CatalogState* catalog = nullptr;
  std::filesystem::path config_dir;
  std::filesystem::path cache_dir;  // the application cache folder
  // Runs a job on the blocking pool and waits for it (errors: its failure text).
  std::function<Status(std::function<void()>)> run_blocking;
};

// The preview size: max_size held to 512..4096, 2048 when absent.
std::uint32_t preview_size(std::optional<std::uint32_t> max_size);
// "{id}_cprev_{cursor}_{generation}_{size}_v2.jpg"
std::string preview_file_name(std::string_view photo_id, std::int64_t cursor, std::int64_t generation,
                              std::uint32_t size);

// The path of the preview JPEG (or of a missing view's placeholder for
// "missing:…:{step id}").
Result<std::string> composition_preview(const PreviewContext& ctx, const std::string& photo_id,
                                        std::optional<std::uint32_t> max_size);

}  // namespace ostrel::boards
