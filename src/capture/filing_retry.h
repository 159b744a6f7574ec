#pragma once
// A photo handed over (an FTP upload answered 226, a photo of the hot
// folder) that could not be filed at once, because another program holds
// the catalog (the sqlite3 shell, a backup tool), no catalog is open, or
// another catalog than the one it was sent for is: it waits where it is
// kept (a folder of its own) and is tried again on its own, after a pause
// that doubles from 0.5 s up to 5 s, and at once when a catalog opens or
// another waiting photo was filed. The end of the program ends every wait:
// what waits keeps its note for the next start.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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

// Whether an import failed only because the catalog was busy: another
// program or task held its database past the connection's wait (the busy
// text, whatever context came before it). Nothing is wrong with the photo.
bool catalog_was_busy(std::string_view error);

// Whether an import's error (the import could not run, or the pipeline's
// text for the file) says the photo can be filed later but not now: the
// catalog is busy, or none is open.
bool could_not_file_now(std::string_view error);

inline constexpr std::chrono::milliseconds kFilingPauseFirst{500};
inline constexpr std::chrono::milliseconds kFilingPauseLongest{5000};
// The pause after the `tries`-th try of a waiting photo: kFilingPauseFirst
// after the first, doubled after each one, kFilingPauseLongest at most.
std::chrono::milliseconds filing_pause(unsigned tries);

// Wakes the photos that wait: at each opening of a catalog, and each time
// one of them was filed (the catalog is free again); stopped at the end of
// the program.
class FilingWake {
 public:
  void notify();
  std::uint64_t generation() const;
  // Waits `pause`, or until notified after `seen` (the generation read
  // before the try); false once stopped.
  bool wait(std::chrono::milliseconds pause, std::uint64_t seen);
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
};

// The application's, registered on first use; woken at each opening of a
// catalog.
FilingWake& filing_wake_of(App& app);

// The catalog a photo was sent for: the one at `root` (the hot folder's
// photos), or the one whose upload folder is `upload` (the FTP server's,
// which holds them there). Neither: it was sent while no catalog was open,
// and goes to the first one opened that holds its patient (`patient_id`).
struct SentFor {
  std::string root{};
  std::filesystem::path upload{};
  std::string patient_id{};
};

// Where such a photo stands now. With `probe`, the catalog's database is
// asked on a connection of its own, which waits for nothing, whether it can
// be written now: a waiting photo never holds the program's catalog while
// another program holds the database.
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
CatalogCheck catalog_now(App& app, const SentFor& sent, bool probe);

// Whether two paths name one folder (links and "." resolved where they can be).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ostrel::capture
