#pragma once
// The import of one dropped file (FTP upload, hot folder) into its session
// through the photo import entry, with what became of that one file.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel {
class App;
}
namespace ostrel::catalog {
class OpenedTasks;
}

namespace ostrel::capture {

struct ImportOutcome {
  enum class Kind {
    Imported,   // at least one photo inserted
    Duplicate,  // the session already holds this content
    Failed,     // the import pipeline could not take the file
  };
  Kind kind = Kind::Failed;
  std::size_t photos = 0;  // photos inserted
  std::string error;       // Failed: the pipeline's error text
  // In the session: the BLAKE3 of the original as the import read it, so
  // that a caller tells whether its file still holds those bytes.
  std::string content_hash;
  // The photo is now in the session (inserted or already there).
  bool in_session() const { return kind != Kind::Failed; }
};

// The tasks run after each opening of a catalog (registered on first use).
catalog::OpenedTasks& opened_tasks_of(App& app);

// Imports `path` into the session with the acquisition method given. The
// import's own "ingest:" events go to the front end as usual. An error is
// an import that could not run at all ("Catalogue non ouvert", …).
Result<ImportOutcome> import_one_file(App& app, const std::filesystem::path& path, const std::string& patient_id,
                                      const std::string& session_id, std::string_view acquisition_method);

}  // namespace ostrel::capture
