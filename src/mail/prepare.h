#pragma once
// Developed photos made ready to attach to an e-mail: each photo rendered
// through the single render path with its develop state, at most 2048
// pixels on its longer side, JPEG quality 85, into a folder of its own per
// preparation under "ostrel_email" in the system's temporary folder (so a
// new preparation never removes the files of a message still being
// written). File names carry the photo's full id.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::mail {

struct PreparedEmailPhoto {
  std::string file_path;
  std::string filename;  // the attachment name: the original's name with ".jpg"
};

// temp/ostrel_email
std::filesystem::path email_folder();
// Preparation folders older than this are removed when a new one starts.
inline constexpr std::chrono::hours kPreparationKeep{24};

// The attachment name of an original file name ("IMG_0001.CR3" -> "IMG_0001.jpg").
std::string attachment_name(std::string_view original_filename);

// Runs a job (the rendering of every photo) to its end somewhere, the
// blocking pool in the program (Runtime::run_blocking), and answers whether
// it completed. By default the job runs on the caller's thread.
using BlockingRunner = std::function<Status(std::function<void()>)>;

Result<std::vector<PreparedEmailPhoto>> prepare_email_photos(CatalogState& state,
                                                             const std::vector<std::string>& photo_ids,
                                                             const std::filesystem::path& root = email_folder(),
                                                             const BlockingRunner& run = {});

}  // namespace ostrel::mail
