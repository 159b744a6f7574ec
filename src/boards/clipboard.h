#pragma once
// Copies of photos to the system clipboard: one photo as image data (PNG
// and TIFF) plus its file, several photos as files only. Originals are
// offered as the catalog's own files; developed photos are rendered and
// written as JPEG files into the cache folder "clipboard".
//
// The clipboard itself is reached through a ClipboardWriter: the shell's
// GTK clipboard in the program, a recorder in tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "render/render.h"

namespace ostrel {
struct CatalogState;
}
namespace ostrel::catalog {
class CatalogManager;
}

namespace ostrel::boards {

enum class CopyMode { Original, Processed };
// "original" or "processed" exactly; else "Mode de copie inconnu : {mode}".
Result<CopyMode> parse_copy_mode(std::string_view mode);

struct OriginalJob {
  std::filesystem::path path;  // exists when the job is made
  std::int32_t orientation = 1;
};
struct ProcessedJob {
  std::string source;  // original or proxy
  std::string label;   // original_filename
  render::PhotoAdjustments adjustments;
  render::PhotoTransforms transforms;
};
struct Job {
  std::variant<OriginalJob, ProcessedJob> work;
  std::string label;  // original_filename
};

// Reads one photo (the caller holds the catalog lock). Errors: "Photo
// introuvable dans le catalogue", "{name} : original introuvable dans le
// dossier de la séance", "{name} : aucun fichier source".
Result<Job> prepare_job(catalog::CatalogManager& catalog, std::string_view photo_id, CopyMode mode,
                        bool allow_original);

// ---- pixels, encoders, names -----------------------------------------------------

struct RgbPixels {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::uint32_t kClipboardLongEdge = 4096;

// The size an image of width x height is brought to: the long edge at most
// 4096, each side rounded half away from zero and at least 1.
std::pair<std::uint32_t, std::uint32_t> capped_size(std::uint32_t width, std::uint32_t height);

// The long edge brought to 4096 at most, alpha dropped.
// "Réduction de l'image impossible : {}".
Result<RgbPixels> to_capped_rgb(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

enum class ImageFormat { Png, Tiff };
// 8-bit RGB; "Encodage Png impossible : {}" / "Encodage Tiff impossible : {}".
Result<std::string> encode(const RgbPixels& image, ImageFormat format);

// File-name text: control characters and "*/:<>?\| and the double quote
// made "_", white space trimmed, trailing dots removed, "photo" when empty.
std::string sanitize(std::string_view text);
// The last component of a path ("" when it has none), invalid UTF-8 replaced.
std::string file_name_of(const std::filesystem::path& path);
// Removes every file of the folder (sub-folders stay); never fails.
void clear_dir(const std::filesystem::path& folder);

// ---- the clipboard -----------------------------------------------------------------

struct ClipboardWriter {
  // One item: PNG data, TIFF data and the file's URI.
  std::function<Status(std::string png, std::string tiff, std::filesystem::path file)> set_image;
  // One URI per file, in order.
  std::function<Status(std::vector<std::filesystem::path> files)> set_files;
};

inline constexpr std::string_view kClipboardRefused = "Écriture dans le presse-papier impossible";

struct ClipboardCopyResult {
  std::string file_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ClipboardCopyManyResult {
  std::uint64_t copied = 0;
  std::optional<std::string> file_name;
  std::vector<std::string> skipped;
};

// Runs one job: the image data and its file on the clipboard.
Result<ClipboardCopyResult> run_job(const Job& job, const std::filesystem::path& folder,
                                    const ClipboardWriter& writer);
// The file that stands for one photo in a copy of several; `used` holds
// the lower-cased names taken so far.
Result<std::filesystem::path> job_into_file(const Job& job, const std::filesystem::path& folder,
                                            std::set<std::string>& used);

struct CopyContext {
  CatalogState* catalog = nullptr;
  std::filesystem::path config_dir;  // proxy settings
  std::filesystem::path cache_dir;   // the application cache folder
  ClipboardWriter writer;
  // Runs a job on the blocking pool and waits for it (errors: its failure text).
  std::function<Status(std::function<void()>)> run_blocking;
};

Result<ClipboardCopyResult> photo_copy_to_clipboard(const CopyContext& ctx, const std::string& photo_id,
                                                    std::string_view mode);
Result<ClipboardCopyManyResult> photos_copy_to_clipboard(const CopyContext& ctx,
                                                         const std::vector<std::string>& photo_ids,
                                                         std::string_view mode);

}  // namespace ostrel::boards
