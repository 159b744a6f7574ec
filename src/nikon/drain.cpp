// The download drain: empties the camera's transfer queue object by object
// with NIKON_AdvancedTransfer; objects that were on the card when the loop
// started go to the photo buffer, the others are live photos imported into
// the session. Each outcome is acknowledged with the next request.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cerrno>

#include "capture/capture_import.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "lib/app.h"
#include "nikon/buffer.h"
#include "nikon/capture.h"
#include "nikon/downloads.h"
#include "nikon/sd_card.h"
#include "nikon/state_files.h"

namespace ostrel::nikon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::network::nikon::commands";
constexpr std::uint16_t kAckOk = ptpip::kResponseOk;
constexpr std::uint16_t kAckError = ptpip::kGeneralError;

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

OrderedJson progress_json(std::uint64_t received, std::optional<std::uint64_t> expected, const std::string& name,
                          std::uint8_t pct) {
  BufferProgress p{received, expected, name, pct};
  return p.to_json();
}

// Each turn sends the ack of the previous object and receives the next one, so ack must be set on
// every path that loops again. A return on stop, on a failed step or on an idle queue ends the
// drain without another request.
void drain_queue(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn, const std::set<std::uint32_t>& snapshot) {
  // Empty until the first answer; the layout that answer came with is passed back on later turns.
  std::optional<transfer::TransferLayout> layout;
  std::uint32_t ack = kAckOk;
  std::optional<std::uint32_t> last_handle;
  std::uint32_t repeats = 0;
  bool buffer_open = false;
  auto emit = [&cx](std::string_view e, const OrderedJson& p) { cx.emit(e, p); };
  for (;;) {
    if (cx.stop_flag->load()) {
      log::info(kLog, "[nikon] drain interrupted by shutdown signal");
      return;
    }
    // While a buffer pass is open, a camera that keeps the next answer for
    // 6 s has handed over its backlog: the pass closes, the wait goes on.
    SlowNotice notice;
    // Stays null outside a pass, so the wait then carries no notice. The notice is rebuilt each
    // turn, which gives every wait its full deadline.
    SlowNotice* timer = nullptr;
    if (buffer_open) {
      notice.deadline = std::chrono::steady_clock::now() + loop_timings().buffer_idle;
      // Clearing buffer_open lets a later snapshot photo begin a new pass with its own count.
      notice.on_expiry = [&] {
        buffer_open = false;
        buffer_finish(*cx.state, emit);
      };
      timer = &notice;
    }
    auto next = transfer::advance_or_probe(layout, link, txn, ack, timer);
    if (!next) {
      log::warn(kLog, "[nikon] AdvancedTransfer step failed: {} (abandoning drain, will retry on next ObjectAdded)",
                next.error().text());
      return;
    }
    layout = next->layout;
    const auto& payload = next->payload;
    if (payload.kind == transfer::AdvancedTransferPayload::Kind::Idle) {
      log::debug(kLog, "[nikon] AdvancedTransfer queue empty — idle");
      return;
    }
    if (payload.kind == transfer::AdvancedTransferPayload::Kind::OtherState) {
      log::warn(kLog, "[nikon] AdvancedTransfer unknown state byte 0x{:02X} — ack'ing with ERROR and bailing out",
                payload.state);
      (void)transfer::advanced_transfer_step(*layout, link, txn, kAckError);
      return;
    }
    std::uint32_t handle = payload.handle;
    // An empty last_handle equals no handle, so the first object never counts as a repeat.
    if (last_handle == handle) {
      if (repeats < UINT32_MAX) ++repeats;
    } else {
      repeats = 0;
    }
    last_handle = handle;
    // The first hand-over counts 0, so the same handle is fetched up to three times and the drain
    // gives up on the fourth, when repeats reaches 3. Without this limit a camera stuck on one
    // object would keep the loop going.
    if (repeats >= 3) {
      log::warn(kLog,
                "[nikon] AdvancedTransfer dispensed same handle={} {} times in a row even after a full download — the "
                "cam isn't advancing its WT queue. Sending final ERROR and aborting drain. (User workaround: "
                "disconnect/reconnect the cam profile from the camera menu to clear its WT queue.)",
                handle, repeats);
      (void)transfer::advanced_transfer_step(*layout, link, txn, kAckError);
      return;
    }
    auto info = transfer::get_object_info(link, txn.take(), handle);
    // Nothing was downloaded, but the handle was already counted above, so a camera that keeps
    // offering an object whose info fails also reaches the repeat limit.
    if (!info) {
      log::warn(kLog, "[nikon] GetObjectInfo failed for dispensed handle={}: {} (ack'ing with ERROR, cam should retry or skip)",
                handle, info.error().text());
      ack = kAckError;
      continue;
    }
    // The snapshot alone decides the route: a handle in it goes to the buffer, any other is
    // treated as a live photo.
    if (snapshot.contains(handle)) {
      if (!buffer_open) {
        buffer_begin(cx);
        buffer_open = true;
      }
      ack = buffer_item(cx, link, txn, handle, payload.name, *info);
    } else {
      // A live photo ends the pass before its own download, so the idle event is not held back by
      // it.
      if (buffer_open) {
        buffer_open = false;
        buffer_finish(*cx.state, emit);
      }
      // The result is ignored: failing to note the handle must not keep the photo from being
      // downloaded.
      if (auto folder = buffer_dir(cx.app)) (void)buffer::note_handle(*folder, link.camera_name(), handle);
      log::info(kLog, "[nikon] AdvancedTransfer dispensed fresh handle={} ({}) — downloading", handle, payload.name);
      auto r = handle_object_added(cx, link, txn, handle);
      // Success here means the object needs no retry from the camera, not that it is in the
      // session: an object ignored for lack of a session also gets OK.
      if (r) {
        ack = kAckOk;
      } else {
        log::warn(kLog, "[nikon] object {} import: {} (ack'ing with ERROR)", handle, r.error());
        ack = kAckError;
      }
    }
  }
}

}  // namespace

void drain_advanced_transfer(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn,
                             const std::set<std::uint32_t>& snapshot) {
  // drain_queue has several ways out that leave a pass open. The finish below covers them all, and
  // does nothing when the pass is already closed.
  drain_queue(cx, link, txn, snapshot);
  if (cx.aborted()) return;  // the command that aborted the loop closes the pass
  buffer_finish(*cx.state, [&cx](std::string_view e, const OrderedJson& p) { cx.emit(e, p); });
}

// Must run before buffer_item, which only updates a progress that exists and never creates one.
void buffer_begin(LoopContext& cx) {
  BufferProgress progress;
  {
    std::lock_guard lk(cx.state->mutex);
    auto& f = cx.state->fields;
    progress.expected = f.buffer_expected;
    // The expected count serves one pass: a second pass starts without a total unless the field is
    // filled again.
    f.buffer_expected.reset();
    f.buffer_progress = progress;
  }
  log::info(kLog, "[nikon] tampon — récupération des photos prises entre deux séances");
  cx.emit("nikon-buffer-progress", progress.to_json());
}

// Takes the progress out under the lock, so when two callers close the same pass only one finds it
// and emits. The event goes out after the lock is released, so a listener that takes the mutex
// cannot block on it.
void buffer_finish(NikonState& state, const std::function<void(std::string_view, const OrderedJson&)>& emit) {
  std::optional<BufferProgress> progress;
  {
    std::lock_guard lk(state.mutex);
    progress = std::move(state.fields.buffer_progress);
    state.fields.buffer_progress.reset();
  }
  if (!progress) return;
  log::info(kLog, "[nikon] tampon — récupération terminée : {} photo(s) reçue(s)", progress->received);
  emit("nikon-buffer-idle", OrderedJson(progress->received));
}

// Answers the ack for this object. It is downloaded even when it will not be kept, and a failed
// download answers kAckError in both cases.
std::uint16_t buffer_item(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn, std::uint32_t handle,
                          const std::string& name, const transfer::ObjectInfo& info) {
  std::string folder_on_card = sd_card::card_folder(name);
  auto folder = buffer_dir(cx.app);
  bool keep = false;
  if (!folder) {
    log::warn(kLog, "[nikon] tampon — indisponible ({}), {} lue sans être gardée", folder.error(), info.filename);
  } else {
    bool already = false;
    if (auto entries = buffer::load(*folder)) {
      for (const auto& e : *entries) {
        // All four values must match: a camera can reuse a file name, and a photo with the same
        // name but another capture date is a new one. If the list cannot be loaded, the photo
        // counts as not yet there.
        if (e.filename == info.filename && e.folder == folder_on_card && e.size == info.compressed_size &&
            e.capture_date == info.capture_date) {
          already = true;
          break;
        }
      }
    }
    // A photo whose download a stop left, filed as the loop started.
    const bool filed = cx.recovered.contains(handle);
    keep = !already && !filed && sd_card::is_importable(info.filename);
    if (!keep)
      log::info(kLog, "[nikon] tampon — {} {} : lue pour libérer la file, non gardée", info.filename,
                filed ? "déjà rangée" : already ? "déjà au tampon" : "n'est pas une photo");
  }

  // Copied once so that the progress events during the download need no lock. Without an open pass
  // they report 0 received and no total.
  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  {
    std::lock_guard lk(cx.state->mutex);
    if (auto& p = cx.state->fields.buffer_progress) {
      received = p->received;
      expected = p->expected;
    }
  }
  {
    std::lock_guard lk(cx.state->mutex);
    if (auto& p = cx.state->fields.buffer_progress) {
      p->current_filename = info.filename;
      p->current_pct = 0;
    }
  }
  cx.emit("nikon-buffer-progress", progress_json(received, expected, info.filename, 0));

  auto entry = buffer::BufferEntry::make(info.filename, folder_on_card, info.capture_date, info.compressed_size,
                                         link.camera_name());
  // The thumbnail is optional: if the request fails or is refused, this stays empty and the photo
  // is stored without one.
  Bytes thumb;
  if (keep) {
    ptpip::OperationRequest req;
    req.opcode = op::kGetThumb;
    req.data_phase = 3;
    req.transaction_id = txn.take();
    req.params = {handle};
    if (auto r = link.op_with_data_in(req); r && r->response.code == ptpip::kResponseOk) thumb = std::move(r->data);
  }
  fs::path final_path, part_path;
  std::optional<OutFile> part;
  if (keep) {
    final_path = entry.file_path(*folder);
    // Written under a .part name and renamed at the end, so a cut download never appears under the
    // final name.
    part_path = final_path;
    part_path += ".part";
    auto f = OutFile::create(part_path);
    if (f) part.emplace(std::move(*f));
    else log::warn(kLog, "[nikon] tampon — création du fichier impossible : {}", f.error());
  }

  auto started = std::chrono::steady_clock::now();
  transfer::ChunkSink sink;
  // When the part file could not be created the sink stays empty: the object is still read, and
  // store() then reports that no file was written.
  if (part) sink = [&part](ByteView b) { return part->write(b); };
  auto done = transfer::download_full(link, txn, handle, info.compressed_size, sink, [&](std::uint8_t pct) {
    cx.emit("nikon-buffer-progress", progress_json(received, expected, info.filename, pct));
  });
  // Stays a success when there is no part file. The close comes before the download is judged, so
  // the descriptor is released on both paths, and its error is only looked at in store().
  std::expected<void, std::string> closed;
  if (part) closed = part->close();
  if (!done) {
    if (part) remove_quietly(part_path);
    log::warn(kLog, "[nikon] tampon — lecture de {} en échec : {} (ack ERROR)", info.filename, done.error().text());
    return kAckError;
  }
  if (!keep) return kAckOk;

  // The steps run from the data to the list: flush, rename, thumbnail, then the entry. The entry
  // comes last so that the list names a photo only once its file is in place.
  auto store = [&]() -> Status {
    if (!part) return fail("aucun fichier écrit");
    if (!closed) return fail(closed.error());
    // The camera is told OK once the photo and its entry are on the disk
    // (buffer::add carries the folder, so the rename too).
    OSTREL_CHECK(flush_to_disk(part_path));
    std::error_code ec;
    fs::rename(part_path, final_path, ec);
    if (ec) return fail(os_error_text(ec));
    // Only data starting with FF D8, the JPEG start marker, is saved as a thumbnail; anything else
    // is left out without failing the photo.
    if (thumb.size() >= 2 && thumb[0] == 0xFF && thumb[1] == 0xD8) {
      auto w = write_via_tempfile(entry.thumb_path(*folder),
                                  std::string_view(reinterpret_cast<const char*>(thumb.data()), thumb.size()));
      if (!w) return w;
    }
    return buffer::add(*folder, entry);
  };
  // The failure may come before or after the rename, so both names are removed; the one that does
  // not exist is ignored.
  if (auto s = store(); !s) {
    remove_quietly(part_path);
    remove_quietly(final_path);
    log::warn(kLog, "[nikon] tampon — {} non gardée : {}", info.filename, s.error());
    return kAckOk;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(kLog, "[nikon] tampon — {} gardée ({} octets en {} ms)", info.filename, done->received, ms);
  // The count goes up only here, for a photo really stored, and the copy is taken under the lock
  // to be emitted after it. If the pass was closed meanwhile, nothing is counted or emitted.
  std::optional<BufferProgress> now;
  {
    std::lock_guard lk(cx.state->mutex);
    if (auto& p = cx.state->fields.buffer_progress) {
      p->received += 1;
      p->current_pct = 100;
      now = *p;
    }
  }
  if (now) cx.emit("nikon-buffer-progress", now->to_json());
  return kAckOk;
}

// An error is answered only up to the end of the download, and the drain turns it into an error
// ack. What becomes of the filing is left to file_download and does not change the answer.
Status handle_object_added(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn, std::uint32_t handle) {
  // Both ids are copied under one lock, so they belong together, and a session change during the
  // download does not move this photo to another session.
  std::optional<std::string> session, patient;
  {
    std::lock_guard lk(cx.state->mutex);
    session = cx.state->fields.session_id;
    patient = cx.state->fields.patient_id;
  }
  if (!session || !patient) {
    log::warn(kLog,
              "[nikon] ObjectAdded handle={} ignored — no active session (user changed session without reconnecting the "
              "camera).",
              handle);
    return {};
  }
  auto download_error = [](const transfer::Error& e) { return fail("download: " + e.text()); };
  auto info = transfer::get_object_info(link, txn.take(), handle);
  if (!info) return download_error(info.error());
  std::string name = sd_card::sanitize_filename(info->filename);
  // Refused before any folder is made, so a name that cannot be used leaves nothing on the disk.
  if (name.empty() || name == ".")
    return download_error(transfer::Error::from(transport::Error::io(
        fmt::format("the camera's file name '{}' gives no usable local name", info->filename))));
  auto own = OwnPhotoFolder::make(cx.upload, name);
  if (!own) return download_error(transfer::Error::from(transport::Error::io(own.error())));
  // A copy of the path, taken before the folder is handed to the filing, which may remove it.
  const fs::path target = own->file();
  // Noted with its session before its first byte: a stop in the middle is
  // fetched again, a stop once it is whole (before the camera is told) is
  // filed.
  DownloadNote note{handle,       link.camera_name(),     name,     info->filename, info->capture_date,
                    info->compressed_size, *session, *patient, false};
  // Gets the camera's own file name for the progress events, while the file on the disk bears the
  // sanitized one.
  auto done = fetch_whole(cx, link, txn, *own, note, info->filename);
  if (!done) {
    // Cut by the link or by this side (not by a camera that ended it
    // short, and is told so): the camera may never hand it over again, so
    // its next connection fetches it.
    if (done.error().kind != transfer::Error::Kind::ShortObject) own->leave();
    return download_error(done.error());
  }
  std::string path_text = utf8_lossy(target.string());
  log::info(kLog, "[nikon] downloaded {} ({} bytes) → invoking ingest pipeline", path_text, *done);
  // Not in the session (the import could not run, or its pipeline refused
  // the file): the photo is kept, never removed with its folder.
  file_download(cx.app, *own, note);
  OrderedJson image;
  image["path"] = path_text;
  image["filename"] = name;
  image["bytes"] = *done;
  image["objectFormat"] = info->object_format;
  cx.emit("nikon-image-imported", image);
  return {};
}

}  // namespace ostrel::nikon
