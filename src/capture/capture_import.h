#pragma once
// The import of one dropped file (FTP upload, hot folder) into its session
// through the photo import entry, with what became of that one file.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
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

// Imports `path` into the session with the acquisition method given. The
// import's own "ingest:" events go to the front end as usual. An error is
// an import that could not run at all ("Catalogue non ouvert", …).
// The tasks run after each opening of a catalog (registered on first use).
catalog::OpenedTasks& opened_tasks_of(App& app);

// ---- photos waiting for the catalog ------------------------------------------

// Whether an import failed only because the catalog was busy: another
// program or task held its database past the connection's wait (the busy
// text, whatever context came before it). Nothing is wrong with the photo:
// it is tried again after a pause.
bool catalog_was_busy(std::string_view error);

// The pause before the next try of a photo that waits for a busy catalog:
// 0.5 s after the first try, doubled after each one, 8 s at most.
std::chrono::milliseconds retry_pause(unsigned tries);

// What the photos waiting for the catalog pause on: a catalog that opens
// ends every pause at once (wake), and the end of the program ends them
// for good (stop: what waits keeps its note for the next start).
class ImportWaits {
 public:
  // Waits `pause`, or less when woken; false once stopped.
  bool pause(std::chrono::milliseconds pause);
  void wake();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned long wakes_ = 0;
  bool stopped_ = false;
};

Result<ImportOutcome> import_one_file(App& app, const std::filesystem::path& path, const std::string& patient_id,
                                      const std::string& session_id, std::string_view acquisition_method);

}  // namespace ostrel::capture
