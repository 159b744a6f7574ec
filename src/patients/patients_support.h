#pragma once
// Small helpers shared by the patient and catalog-lifecycle sources: locking
// the open catalog with a timing probe, path texts, safe names and file
// removal. Internal to the catalog area.
#include "core/json_fwd.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_state.h"
#include "core/result.h"
#include "core/text.h"
#include "perf_trace/perf_trace.h"

namespace ostrel::catalog {

// The open catalog held under the state's mutex, for the commands timed by a
// probe (which must be marked before the open-catalog check).
class ProbedCatalog {
 public:
  using Guard = PoisonMutex<std::optional<CatalogManager>>::Guard;
  explicit ProbedCatalog(Guard guard) : guard_(std::move(guard)) {}
  CatalogManager& operator*() const { return **guard_; }
  CatalogManager* operator->() const { return &**guard_; }
  Database& db() const { return (**guard_).db(); }
  // Unlocks early: what follows builds the answer without the catalog.
  void release() { guard_.release(); }

 private:
  Guard guard_;
};

// Locks the state, marks the probe as soon as the mutex is held, then checks
// that a catalog is open ("Catalogue non ouvert" otherwise).
Result<ProbedCatalog> lock_open_catalog_probed(CatalogState& state, perf::Probe& probe);

// Bytes that are not UTF-8 replaced by U+FFFD.
// The path as text, with bytes that are not UTF-8 replaced.
// A text column as JSON: the text, or null.
Json opt_text(const std::optional<std::string>& v);

std::string path_text_lossy(const std::filesystem::path& path);

// True for a text that can be used as exactly one folder or file name: not
// empty, not "." or "..", no "/", "\" or NUL.
bool is_safe_component(std::string_view name);

// True when the path's status can be read (it exists, links followed).
bool path_exists(const std::filesystem::path& path);

// Removes a file; a missing file is no error.
Status remove_file_if_present(const std::filesystem::path& path);

// Removes an empty folder, then its parents while they become empty, never
// going above `stop` (which itself stays). Answers how many folders were
// really removed.
int remove_empty_dirs_up_to(const std::filesystem::path& folder, const std::filesystem::path& stop);

// Sends one progress event (the payload only; the caller knows the name).
using EmitFn = std::function<void(const OrderedJson& payload)>;
// Runs a job on the blocking pool and waits for it; answers the failure of
// the task itself (a job that threw), if any.
using RunBlocking = std::function<Status(std::function<void()> job)>;
// Runs the job on the calling thread (tests, child processes).
Status run_inline(std::function<void()> job);

// The log target of the patient and catalog-lifecycle commands.
inline constexpr std::string_view kPatientsLog = "ostrel_lib::catalog::commands";

}  // namespace ostrel::catalog
