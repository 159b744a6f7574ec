// The live downloads: written into a folder of their own with a note,
// filed into their session (or kept in the photo buffer), and what a stop
// left of them: a whole one filed, one cut short fetched again.
#include "nikon/downloads.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "capture/capture_import.h"
#include "capture/filing_retry.h"
#include "catalog/crash_point.h"
#include "core/atomic_file.h"
#include "core/held_file.h"
#include "core/log.h"
#include "core/text.h"
#include "lib/app.h"

namespace ostrel::nikon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";

transfer::Error io_error(std::string text) { return transfer::Error::from(transport::Error::io(std::move(text))); }

// The folders with a note that a stop left (none of this run's), each
// claimed for the caller.
std::vector<std::pair<OwnPhotoFolder, DownloadNote>> left_downloads(const fs::path& upload) {
  std::vector<std::pair<OwnPhotoFolder, DownloadNote>> out;
  std::error_code ec;
  for (fs::directory_iterator it(upload / kHeldByTetheredCamera, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".kept") continue;
    auto note = read_download_note(it->path());
    if (!note || note->name.empty() || fs::path(note->name).filename() != fs::path(note->name)) continue;
    if (auto own = OwnPhotoFolder::claim(it->path(), note->name)) out.emplace_back(std::move(*own), std::move(*note));
  }
  return out;
}

// Its bytes are all there: noted whole once flushed, and of the size the
// camera gave.
bool whole_on_disk(const OwnPhotoFolder& own, const DownloadNote& note) {
  std::error_code ec;
  return note.whole && fs::file_size(own.file(), ec) == note.size && !ec;
}

}  // namespace

std::expected<void, std::string> OutFile::write(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> OutFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
  return {};
}

transfer::Outcome<std::uint64_t> fetch_whole(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn,
                                             OwnPhotoFolder& own, DownloadNote& note,
                                             const std::string& camera_filename) {
  note.whole = false;
  if (auto noted = own.note(note); !noted) return std::unexpected(io_error(noted.error()));
  auto file = OutFile::create(own.file());
  if (!file) return std::unexpected(io_error(file.error()));
  const std::string task_id = fmt::format("nikon-{}", note.handle);
  auto done = transfer::download_full(
      link, txn, note.handle, static_cast<std::uint32_t>(note.size),
      [&file](ByteView b) {
        auto w = file->write(b);
        catalog::crash_point("nikon.chunk_written");
        return w;
      },
      [&](std::uint8_t pct) {
        OrderedJson p;
        p["taskId"] = task_id;
        p["filename"] = camera_filename;
        p["stage"] = "downloading";
        p["progress"] = pct;
        cx.emit("ingest:progress", p);
      });
  auto closed = file->close();
  if (!done) return std::unexpected(done.error());
  if (!closed) return std::unexpected(io_error(closed.error()));
  // Whole on the disk before it is noted so: filed after a stop, fetched
  // again otherwise.
  if (auto flushed = flush_to_disk(own.file()); !flushed) return std::unexpected(io_error(flushed.error()));
  note.whole = true;
  if (auto noted = own.note(note); !noted)
    log::warn(kLog, "[nikon] {} entière mais non notée : {}", own.file().string(), noted.error());
  catalog::crash_point("nikon.downloaded");
  return done->received;
}

namespace {

// What became of a try to file a whole download.
enum class Filing { InSession, Busy, Closed, Elsewhere, Refused };

Filing try_to_file(App& app, OwnPhotoFolder& own, const DownloadNote& note, bool probe, std::string& error) {
  // Only into the catalog whose upload folder holds it (upload/.nikon/<uuid>/<name>).
  const capture::SentFor sent{.upload = own.file().parent_path().parent_path().parent_path()};
  const auto where = capture::catalog_now(app, sent, probe);
  if (where.now == capture::CatalogNow::Other) return Filing::Elsewhere;
  if (where.now == capture::CatalogNow::NotOpen) return Filing::Closed;
  if (where.now == capture::CatalogNow::Busy) return Filing::Busy;
  auto imported = capture::import_one_file(app, own.file(), note.patient_id, note.session_id, "nikon");
  if (imported && imported->in_session()) return Filing::InSession;
  error = imported ? imported->error : imported.error();
  if (capture::catalog_was_busy(error)) return Filing::Busy;
  return capture::could_not_file_now(error) ? Filing::Closed : Filing::Refused;
}

}  // namespace

constexpr std::string_view kFiledLater = "rangée à la prochaine ouverture du catalogue ou connexion de la caméra";

bool file_download(App& app, OwnPhotoFolder& own, const DownloadNote& note, const LoopContext* cx) {
  const std::string path_text = utf8_lossy(own.file().string());
  auto& wake = capture::filing_wake_of(app);
  // Without a loop (the opening of its catalog), only the end of the program stops the wait.
  auto stopped = [cx] { return cx && (cx->stop_flag->load() || cx->aborted()); };
  // The pause between two tries, cut short when a catalog opens or another
  // waiting photo was filed; false once the loop or the program stops.
  auto paused = [&](std::chrono::milliseconds pause, std::uint64_t seen) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!stopped()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || wake.generation() != seen) return true;
      if (!wake.wait(std::min(left, std::chrono::milliseconds(200)), seen)) return false;
    }
    return false;
  };
  std::string error;
  for (unsigned tries = 1;; ++tries) {
    const auto seen = wake.generation();
    const Filing filing = try_to_file(app, own, note, tries > 1, error);
    if (filing == Filing::InSession) {
      own.remove();
      if (tries > 1) wake.notify();  // the catalog is free again: the others try at once
      return true;
    }
    if (filing == Filing::Refused) break;
    if (filing == Filing::Elsewhere) {
      log::warn(kLog, "[nikon] {} attend le catalogue de sa séance (un autre est ouvert)", path_text);
      own.leave("rangée à la prochaine ouverture de son catalogue");
      return false;
    }
    // The catalog is busy (or, while its camera's loop runs, closed): the
    // photo, whole and noted, waits in its folder and is filed on its own
    // once it can be; a stop leaves it there for the next opening or
    // connection.
    if (filing == Filing::Closed && !cx) {
      own.leave(kFiledLater);
      return false;
    }
    if (tries == 1)
      log::warn(kLog, "[nikon] {} en attente : rangée dès que le catalogue le permet ({})", path_text,
                error.empty() ? "catalogue fermé" : error);
    if (!paused(capture::filing_pause(tries), seen)) {
      own.leave(kFiledLater);
      return false;
    }
  }
  log::warn(kLog, "[nikon] ingest_import_files failed for {}: {} (file kept for manual recovery)", path_text, error);
  // Kept where the user finds it, the photo buffer; marked for it when
  // that cannot take it now.
  auto entry = buffer::BufferEntry::make(note.filename, {}, note.capture_date, note.size, note.camera);
  if (auto kept = keep_in_buffer(app, own.file(), entry); kept) {
    own.remove();
  } else {
    log::warn(kLog, "[nikon] {} gardée dans {} : {}", note.name, own.file().parent_path().string(), kept.error());
    own.keep();
  }
  return false;
}

void file_whole_downloads(App& app) {
  auto upload = upload_dir(app);
  if (!upload) return;
  for (auto& [own, note] : left_downloads(*upload)) {
    if (!whole_on_disk(own, note)) {
      own.leave();  // fetched again at its camera's next connection
      continue;
    }
    log::info(kLog, "[nikon] {} reçue entière avant un arrêt, rangée dans la séance {}", own.file().string(),
              note.session_id);
    file_download(app, own, note, nullptr);
  }
}

void recover_downloads(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn,
                       const std::set<std::uint32_t>& snapshot) {
  for (auto& [own, note] : left_downloads(cx.upload)) {
    const bool this_camera = note.camera == link.camera_name();
    if (whole_on_disk(own, note)) {
      log::info(kLog, "[nikon] {} reçue entière avant un arrêt, rangée dans la séance {}", own.file().string(),
                note.session_id);
      file_download(cx.app, own, note, &cx);
      if (this_camera) cx.recovered.insert(note.handle);
      continue;
    }
    if (!this_camera) {
      own.leave();  // its own camera fetches it again
      continue;
    }
    // Cut short: fetched again, while the card still holds that photo.
    std::optional<transfer::ObjectInfo> info;
    if (snapshot.contains(note.handle)) {
      if (auto got = transfer::get_object_info(link, txn.take(), note.handle)) info = std::move(*got);
    }
    if (!info || info->filename != note.filename || info->compressed_size != note.size ||
        info->capture_date != note.capture_date) {
      log::warn(kLog, "[nikon] {} coupée par un arrêt n'est plus sur la carte de '{}' : dossier supprimé",
                note.filename, note.camera);
      own.remove();
      continue;
    }
    log::info(kLog, "[nikon] {} coupée par un arrêt : reprise depuis la caméra", note.filename);
    auto fetched = fetch_whole(cx, link, txn, own, note, info->filename);
    if (!fetched) {
      log::warn(kLog, "[nikon] reprise de {} en échec : {}", note.filename, fetched.error().text());
      // A camera that ends it short again never gives it whole.
      if (fetched.error().kind == transfer::Error::Kind::ShortObject) own.remove();
      else own.leave();
      continue;
    }
    file_download(cx.app, own, note, &cx);
    cx.recovered.insert(note.handle);
  }
}

}  // namespace ostrel::nikon
