/*
 * Supports retrying a filing into the catalog: it tells passing errors from others, computes
 * growing pauses, and lets a waiting thread be woken early or stopped. catalog_now then checks
 * whether the open catalog is the one the item was sent for and, on request, whether it can be
 * written.
 */
#include "capture/filing_retry.h"

#include <algorithm>
#include <filesystem>

#include "capture/capture_import.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "catalog/opened_tasks.h"
#include "core/disk_full.h"
#include "lib/app.h"

namespace ostrel::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool catalog_was_busy(std::string_view error) { return is_catalog_busy_text(storage_text_alone(std::string(error))); }

bool could_not_file_now(std::string_view error) { return error == kCatalogNotOpen || catalog_was_busy(error); }

std::chrono::milliseconds filing_pause(unsigned tries) {
  auto pause = kFilingPauseFirst;
  // Doubles once per try after the first: tries 0 and 1 give the first pause, 2 gives twice and 3
  // four times that. Stopping at the cap keeps a large count from overflowing.
  for (unsigned i = 1; i < tries && pause < kFilingPauseLongest; ++i) pause *= 2;
  return std::min(pause, kFilingPauseLongest);
}

void FilingWake::notify() {
  {
    std::lock_guard lk(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

std::uint64_t FilingWake::generation() const {
  std::lock_guard lk(mutex_);
  return generation_;
}

bool FilingWake::wait(std::chrono::milliseconds pause, std::uint64_t seen) {
  std::unique_lock lk(mutex_);
  // The caller reads generation() before its attempt and passes it as seen; a notify in between
  // has already changed the number, so the wait returns at once and no wake is lost. A timeout
  // also gives true; false means stopped.
  cv_.wait_for(lk, pause, [&] { return stopped_ || generation_ != seen; });
  return !stopped_;
}

void FilingWake::stop() {
  {
    std::lock_guard lk(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

FilingWake& filing_wake_of(App& app) {
  // Held over lookup and creation, so two first callers cannot make two wakes or register the task
  // twice.
  static std::mutex registering;
  std::lock_guard lk(registering);
  if (auto wake = app.state().try_get<FilingWake>()) return *wake;
  auto& wake = app.state().manage_new<FilingWake>();
  opened_tasks_of(app).add("filing_wake", [&wake] { wake.notify(); });
  return wake;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Resolves links even when the tail of the path does not exist; on an error the path is compared
  // as given.
  auto ca = fs::weakly_canonical(a, ec);
  if (ec) ca = a;
  auto cb = fs::weakly_canonical(b, ec);
  if (ec) cb = b;
  return ca.lexically_normal() == cb.lexically_normal();
}

namespace {

// The database's write lock, asked without waiting and given back at once.
bool writable_now(const fs::path& db_path) {
  constexpr int kReadWriteNoMutexUri = 0x8042;  // no creation
  auto db = catalog::Database::open(db_path, kReadWriteNoMutexUri);
  if (!db || !db->set_busy_timeout(0)) return true;  // the import says what is wrong
  if (!db->execute_batch("BEGIN IMMEDIATE")) return false;
  (void)db->execute_batch("ROLLBACK");
  return true;
}

}  // namespace

CatalogCheck catalog_now(App& app, const SentFor& sent, bool probe) {
  CatalogCheck check;
  auto catalog = app.state().try_get<CatalogState>();
  if (!catalog) return check;
  fs::path db_path;
  {
    // The catalog stays locked just for this block; db_path is copied out so the write probe runs
    // without the lock.
    auto open = lock_open_catalog(*catalog);
    if (!open) return check;
    check.root = (*open)->config().root_path.string();
    db_path = (*open)->config().db_path;
    // The upload folder decides if given, then the root; with neither, the patient id must exist
    // in the open catalog.
    if (!sent.upload.empty()) {
      if (!same_folder((*open)->config().upload_path, sent.upload)) {
        check.now = CatalogNow::Other;
        return check;
      }
    } else if (sent.root.empty()) {
      auto held = open->db().query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = ?1", sent.patient_id);
      // A read the database refuses now is tried again later.
      if (!held) {
        check.now = CatalogNow::Busy;
        return check;
      }
      if (!*held) {
        check.now = CatalogNow::Other;
        return check;
      }
    } else if (!same_folder(check.root, sent.root)) {
      check.now = CatalogNow::Other;
      return check;
    }
  }
  check.now = probe && !writable_now(db_path) ? CatalogNow::Busy : CatalogNow::Ready;
  return check;
}

}  // namespace ostrel::capture
