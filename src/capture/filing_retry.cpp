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

std::chrono::milliseconds next_filing_pause(std::chrono::milliseconds pause) {
  return std::min(pause * 2, kFilingPauseLongest);
}

bool could_not_file_now(std::string_view error) {
  return error == kCatalogNotOpen || is_catalog_busy_text(storage_text_alone(std::string(error)));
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

bool FilingWake::wait(std::chrono::milliseconds pause, std::uint64_t seen, const std::function<bool()>& stopped) {
  const auto until = std::chrono::steady_clock::now() + pause;
  std::unique_lock lk(mutex_);
  for (;;) {
    if (stopped()) return false;
    if (generation_ != seen) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, 200ms));
  }
}

FilingWake& filing_wake_of(App& app) {
  static std::mutex registering;
  std::lock_guard lk(registering);
  if (auto wake = app.state().try_get<FilingWake>()) return *wake;
  auto& wake = app.state().manage_new<FilingWake>();
  opened_tasks_of(app).add("filing_wake", [&wake] { wake.notify(); });
  return wake;
}

bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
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

CatalogCheck catalog_now(App& app, const std::string& root, const std::string& patient_id, bool probe) {
  CatalogCheck check;
  auto catalog = app.state().try_get<CatalogState>();
  if (!catalog) return check;
  fs::path db_path;
  {
    auto open = lock_open_catalog(*catalog);
    if (!open) return check;
    check.root = (*open)->config().root_path.string();
    db_path = (*open)->config().db_path;
    if (root.empty()) {
      auto held = open->db().query_optional<std::int64_t>("SELECT 1 FROM patients WHERE id = ?1", patient_id);
      // A read the database refuses now is tried again later.
      if (!held) {
        check.now = CatalogNow::Busy;
        return check;
      }
      if (!*held) {
        check.now = CatalogNow::Other;
        return check;
      }
    } else if (!same_folder(check.root, root)) {
      check.now = CatalogNow::Other;
      return check;
    }
  }
  check.now = probe && !writable_now(db_path) ? CatalogNow::Busy : CatalogNow::Ready;
  return check;
}

}  // namespace ostrel::capture
