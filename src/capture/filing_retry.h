#pragma once
// A photo handed over that could not be filed at once, because another
// program holds the catalog (the sqlite3 shell, a backup tool), no catalog
// is open, or another catalog than the one it was sent for is: it waits
// where it is kept (a folder of its own) and is tried again on its own,
// after a pause that doubles from 1 s up to 5 s, and at once when a catalog
// opens or another waiting photo was filed. Before a try, the catalog's
// database is asked on a connection of its own, which waits for nothing,
// whether it can be written now: a waiting photo never holds the program's
// catalog while another program holds the database.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrel {
class App;
}

namespace ostrel::capture {

// What the user is told of a photo that waits for the catalog it was sent
// for while another one is open.
inline constexpr std::string_view kOtherCatalogText =
    "Photo en attente : elle sera rangée à l'ouverture du catalogue de sa séance";

inline constexpr std::chrono::milliseconds kFilingPauseFirst{1000};
inline constexpr std::chrono::milliseconds kFilingPauseLongest{5000};
// The pause after `pause`: twice as long, at most kFilingPauseLongest.
std::chrono::milliseconds next_filing_pause(std::chrono::milliseconds pause);

// Whether an import's error (the import could not run, or the pipeline's
// text for the file) says the photo can be filed later but not now: the
// catalog is busy, or none is open.
bool could_not_file_now(std::string_view error);

// Wakes the photos that wait: at each opening of a catalog, and each time
// one of them was filed (the catalog is free again).
class FilingWake {
 public:
  void notify();
  std::uint64_t generation() const;
  // Waits `pause`, or until notified after `seen`; false as soon as
  // `stopped` answers true (asked a few times a second).
  bool wait(std::chrono::milliseconds pause, std::uint64_t seen, const std::function<bool()>& stopped);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// The application's, registered on first use; woken at each opening of a
// catalog.
FilingWake& filing_wake_of(App& app);

// Where a photo sent for the catalog at `root` stands now. `root` empty: it
// was sent while no catalog was open, and goes to the first one opened that
// holds its patient (`patient_id`).
enum class CatalogNow {
  Ready,    // open, its own, and (when `probe`) writable now
  NotOpen,  // no catalog open
  Other,    // another catalog is open (or, sent while none was, one without its patient)
  Busy,     // its own, but another program holds the database
};
struct CatalogCheck {
  CatalogNow now = CatalogNow::NotOpen;
  std::string root;  // the open catalog's
};
CatalogCheck catalog_now(App& app, const std::string& root, const std::string& patient_id, bool probe);

// Whether two paths name one folder (links and "." resolved where they can be).
bool same_folder(const std::string& a, const std::string& b);

}  // namespace ostrel::capture
