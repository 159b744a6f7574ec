/*
 * Takes a phone's photo from an HTTP request to a file in the upload folder that survives a stop
 * of the program. upload_begin admits or refuses the sender before the body is read; upload_finish
 * then extracts the photo, checks its kind and hands it to store_upload. That stages the bytes in
 * a temporary file and links it under a free name, calling back through a NameClaim so that the
 * pending note exists before the name does. The import check, the disk flushes, the front end's
 * event and the 200 answer follow in that order, and a failed check or flush removes photo and
 * note.
 */
#include "mobile/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>

#include "catalog/crash_point.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "imaging/imaging.h"
#include "ingest/ingest.h"

namespace ostrel::mobile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultName = "photo.jpg";

// Lowers ASCII letters byte by byte, whatever the locale, so the bytes of a UTF-8 character pass
// through unchanged.
std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header value as a quoted, escaped text (for the debug lines).
std::string quoted_value(std::string_view v) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up fail the range test and print as two hex digits: a
  // line feed becomes \x0a, the byte 0xe9 becomes \xe9, and neither can break up the log line.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

// The answer's text for a photo that could not be kept: a full disk told as
// such (for the upload folder and the photo), anything else "Erreur
// sauvegarde: …".
std::string save_failure(std::string error, const fs::path& folder = {}, std::string_view photo = {}) {
  // Errors from store_upload come without a folder, because write_failure_text was already given
  // folder and name there. Note and flush errors bring both for disk_full_for.
  if (!is_disk_full_text(error)) return fmt::format("Erreur sauvegarde: {}", error);
  return folder.empty() ? error : disk_full_for(std::move(error), folder, photo);
}

}  // namespace

std::optional<UploadKind> upload_image_kind(std::string_view d) {
  const auto head = std::span(reinterpret_cast<const std::uint8_t*>(d.data()), std::min<std::size_t>(d.size(), 16));
  // An unrecognised signature is mapped to Gif, which has no case of its own, so it ends in the
  // default branch together with real GIF data: neither gives a kind.
  switch (imaging::sniff_format(head).value_or(imaging::Format::Gif)) {
    case imaging::Format::Jpeg: return UploadKind::Jpeg;
    case imaging::Format::Png: return UploadKind::Png;
    case imaging::Format::Heif: return UploadKind::Heif;
    case imaging::Format::Tiff: return UploadKind::Dng;
    default: return std::nullopt;
  }
}

std::string name_for_kind(std::string_view proposed, UploadKind kind) {
  // The last dot decides: "scan.final.PNG" has the extension "png", compared in lower case but
  // returned as it was written when it fits.
  auto dot = proposed.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : lowercase(proposed.substr(dot + 1));
  bool fits = false;
  std::string_view wanted;
  switch (kind) {
    case UploadKind::Jpeg: fits = ext == "jpg" || ext == "jpeg"; wanted = "jpg"; break;
    case UploadKind::Png: fits = ext == "png"; wanted = "png"; break;
    case UploadKind::Heif: fits = ext == "heic" || ext == "heif"; wanted = "heic"; break;
    case UploadKind::Dng: fits = ext == "dng"; wanted = "dng"; break;
  }
  if (fits) return std::string(proposed);
  // Without a dot, substr(0, npos) keeps the whole name: "scan" as Png gives "scan.png".
  // "IMG_1.jpg" holding HEIF data gives "IMG_1.heic".
  return fmt::format("{}.{}", proposed.substr(0, dot), wanted);
}

std::string upload_time_text(std::chrono::system_clock::time_point t) {
  // Cutting to whole seconds first leaves the milliseconds as the remainder: a time of
  // 12:34:56.007 ends in "123456_007". The zero padding makes names sort as text in time order,
  // which recover_pending_uploads uses.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return fmt::format("{}_{:03}", buf, ms);
}

// Once the temporary file is open, each error return below unlinks it, so a failed upload does not
// pile up in the folder. With a null `claim`, link() alone decides whether a name is free.
Result<StoredUpload> store_upload(const fs::path& dir, std::string_view proposed, std::string_view data,
                                  std::chrono::system_clock::time_point now, std::optional<UploadKind> kind,
                                  const NameClaim* claim) {
  std::string safe = upload_safe_name(proposed);
  if (kind) {
    std::string fitted = name_for_kind(safe, *kind);
    // Fitting can lengthen a name past the 64-byte limit: 64 bytes ending in ".jpg" become 65 with
    // ".heic". The default name then takes over, here as "photo.heic".
    if (fitted.size() > 64) fitted = name_for_kind(kDefaultName, *kind);
    if (fitted != safe) log::info(kLog, "[MobileServer] Extension corrigée d'après le contenu: {} -> {}", safe, fitted);
    safe = std::move(fitted);
  }
  std::string base = upload_time_text(now) + "_" + safe;
  // The whole file first, under a name no reader looks at.
  fs::path temp = dir / (".upload-" + uuid_v4() + ".part");
  // O_EXCL turns a clash on the temporary name into an error instead of a write into another
  // upload's file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(write_failure_text(errno, dir, safe, std::strerror(errno)));
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
  // wrote nothing and is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() and unlink() may change errno before the message is built.
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(write_failure_text(e, dir, safe, std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  // "Received" means on disk: the data reaches it before the answer.
  if (::fdatasync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(write_failure_text(e, dir, safe, std::strerror(e)));
  }
  // close() can still report a write error, so it is checked before the photo gets its final name.
  // The descriptor is not closed a second time on failure.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(write_failure_text(e, dir, safe, std::strerror(e)));
  }
  catalog::crash_point("mobile.upload_staged");
  // Then a hard link under the first free name (claimed first): link()
  // never replaces.
  auto dot = base.rfind('.');
  // Candidates run "T_a.jpg", "T_a-2.jpg", "T_a-3.jpg" and so on, the number going before the last
  // dot. This relies on the safe name having an extension: substr would throw on a missing dot.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}{}", base.substr(0, dot), n, base.substr(dot));
    fs::path path = dir / name;
    if (claim) {
      std::error_code ec;
      // A file already under this name rules it out before a note is written for it. This matters
      // for photos whose note is gone after their import: the note alone would no longer show that
      // the name is taken.
      auto claimed = fs::exists(path, ec) ? Result<bool>(false) : claim->claim(name);
      if (!claimed) {
        ::unlink(temp.c_str());
        return fail(claimed.error());
      }
      if (!*claimed) {
        // The search ends after 10000 candidates, so a folder or claim that refuses them all gives
        // an error instead of an endless loop.
        if (n < 10000) continue;
        ::unlink(temp.c_str());
        return fail(write_failure_text(EEXIST, dir, safe, std::strerror(EEXIST)));
      }
      catalog::crash_point("mobile.upload_claimed");
    }
    // Both names point to the same flushed data for a moment, so unlinking the temporary one
    // leaves the photo complete under its final name.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
      return StoredUpload{std::move(name), std::move(path)};
    }
    int e = errno;
    // The claim goes back before the next name is tried, or a note would stay behind for a photo
    // that does not exist. It follows the saving of errno, which the release may overwrite.
    if (claim) claim->release(name);
    // EEXIST means another file took the name after the check above, and the next number is tried.
    // Other errors would repeat for each name, so they end the upload.
    if (e != EEXIST || n >= 10000) {
      ::unlink(temp.c_str());
      return fail(write_failure_text(e, dir, safe, std::strerror(e)));
    }
  }
}

std::optional<HttpAnswer> upload_begin(ServerState& s, const std::string& ip, bool& phone_place) {
  log::info(kLog, "[MobileServer] ========== UPLOAD REÇU ==========");
  // Cleared before any return, so a refused upload does not make the caller give back a place it
  // never took.
  phone_place = false;
  switch (claim_phone_upload(s, ip)) {
    case UploadPlace::NoCaptureSession:
      log::warn(kLog, "[MobileServer] Upload refusé : aucune session de capture mobile active");
      return HttpAnswer{409, api_failure(kNoCaptureSession)};
    case UploadPlace::NotIdentified:
      log::warn(kLog, "[MobileServer] Upload refusé : aucun téléphone de la session de capture identifié depuis {}",
                ip);
      return HttpAnswer{403, api_failure(kUploadNotIdentified)};
    case UploadPlace::Phone:
      phone_place = true;
      break;
    // Let through without a phone place: `phone_place` stays false and the caller has nothing to
    // release.
    case UploadPlace::Unproven:
      break;
  }
  // Held for the event alone and released on return, so a slow body does not keep the state
  // locked.
  std::shared_lock lk(s.lock);
  emit(s, "mobile:upload-start", OrderedJson(nullptr));
  return std::nullopt;
}

HttpAnswer upload_finish(ServerState& s, const std::string& ip, const HeaderList& headers,
                         const Result<std::string_view>& body_read) {
  std::string content_type;
  // The first Content-Type header settles the matter even when its value is rejected below: a
  // second one is not looked at. A value with a control or non-ASCII byte counts as empty, which
  // leads to the path without a boundary.
  bool found = false;
  for (const auto& [name, value] : headers) {
    log::debug(kLog, "[MobileServer] Header {}: {}", name, quoted_value(value));
    if (!found && lowercase(name) == "content-type") {
      found = true;
      bool printable = std::all_of(value.begin(), value.end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
      });
      if (printable) content_type = value;
    }
  }
  log::debug(kLog, "[MobileServer] Content-Type extrait: {}", content_type);
  if (!body_read) {
    log::error(kLog, "[MobileServer] Erreur lecture body: {}", body_read.error());
    return {400, api_failure(fmt::format("Erreur lecture body: {}", body_read.error()))};
  }
  std::string_view body = *body_read;
  log::info(kLog, "[MobileServer] Body reçu: {} bytes", body.size());
  std::size_t preview = std::min<std::size_t>(body.size(), 500);
  log::debug(kLog, "[MobileServer] Body preview (premiers {} bytes): {}", preview, utf8_lossy(body.substr(0, preview)));

  std::string name;
  std::string parsed_data;
  // A view into `parsed_data` or into the caller's body, without a copy. Neither may be changed or
  // moved from while `data` is in use, which is until the answer is built.
  std::string_view data;
  if (auto at = content_type.find("boundary="); at != std::string::npos) {
    std::string_view b = std::string_view(content_type).substr(at + 9);
    // The value ends at a second "boundary=" if there is one: "abcboundary=def" gives "abc".
    // Otherwise find returns npos and the rest of the header is kept, then trimmed.
    b = b.substr(0, b.find("boundary="));
    while (!b.empty() && std::isspace(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
    while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back()))) b.remove_suffix(1);
    auto file = parse_multipart_binary(body, b);
    name = std::move(file.name);
    parsed_data = std::move(file.data);
    data = parsed_data;
  } else {
    log::warn(kLog, "[MobileServer] Pas de boundary, sauvegarde directe");
    name = std::string(kDefaultName);
    data = body;
  }
  log::info(kLog, "[MobileServer] Photo à sauvegarder: {} ({} bytes)", name, data.size());
  // Tested before the kind, so an empty photo is answered 400 and not 415.
  if (data.empty()) {
    log::error(kLog, "[MobileServer] Erreur: données vides!");
    return {400, api_failure("Données vides reçues")};
  }
  // Only a photo the import can take is acknowledged: anything else is
  // refused now, while the phone still holds it, not dropped later.
  auto kind = upload_image_kind(data);
  if (!kind) {
    log::warn(kLog, "[MobileServer] Upload refusé : {} n'est pas une photo ({} octets, début {})", name, data.size(),
              quoted_value(data.substr(0, 16)));
    return {415, api_failure(kNotAPhoto)};
  }

  // Taken after the parsing and held to the end, so the capture target, the note, the stored photo
  // and the event belong to one state of the server.
  std::shared_lock lk(s.lock);
  // Noted before the photo takes its name: a photo acknowledged to the
  // phone reaches the catalog even when the program stops before the front
  // end imports it, and a stop never leaves a photo under its name that no
  // note names.
  std::optional<NameClaim> noting;
  // Set by the claim below with text already fit for the phone. It tells a failed note from a
  // failed photo, so the error is neither logged twice nor wrapped again.
  std::optional<std::string> note_failure;
  // Without a capture target there is no note: the photo is still stored and announced, but
  // recovery has nothing to find it by.
  if (s.capture_target) {
    PendingUpload note{{},
                       s.capture_target->catalog_root,
                       s.capture_target->patient_id,
                       s.capture_target->session_id,
                       s.run_id,
                       format_rfc3339(now_utc())};
    // The lambda keeps its own copy of the note, hence `mutable`, and sets the candidate name in
    // it at each try. `s` and `note_failure` are held by reference, so the claim must not outlive
    // this call.
    noting = NameClaim{[&s, &note_failure, note](const std::string& stored_name) mutable -> Result<bool> {
                         note.file_name = stored_name;
                         auto claimed = claim_pending_note(s.upload_dir, note);
                         if (!claimed) {
                           log::error(kLog, "[MobileServer] Erreur sauvegarde: note d'attente {} : {}", stored_name,
                                      claimed.error());
                           note_failure = save_failure(claimed.error(), s.upload_dir, stored_name);
                         }
                         return claimed;
                       },
                       [&s](const std::string& stored_name) { remove_pending_note(s.upload_dir, stored_name); }};
  }
  auto stored = store_upload(s.upload_dir, name, data, std::chrono::system_clock::now(), kind,
                             noting ? &*noting : nullptr);
  if (!stored) {
    if (note_failure) return {500, api_failure(*note_failure)};
    log::error(kLog, "[MobileServer] Erreur sauvegarde: {}", stored.error());
    return {500, api_failure(save_failure(stored.error()))};
  }
  // The photo goes with its note on every way out below.
  auto drop = [&] {
    // Photo first, note second: a stop in between leaves a note without a photo, which recovery
    // drops. The reverse order could leave a photo that no note names.
    std::error_code ec;
    std::filesystem::remove(stored->path, ec);
    remove_pending_note(s.upload_dir, stored->name);
  };
  // What the import checks before decoding (extension and content agree,
  // a header within the pixel limit), asked while the phone still holds the
  // photo.
  if (auto importable = ingest::check_importable_file(stored->path); !importable) {
    log::warn(kLog, "[MobileServer] Upload refusé : {} : {}", stored->name, importable.error());
    drop();
    return {415, api_failure(importable.error())};
  }
  std::string path_text = utf8_lossy(stored->path.native());
  log::info(kLog, "[MobileServer] Photo sauvegardée: {}", path_text);
  catalog::crash_point("mobile.upload_stored");
  // "200" means on disk: the photo's bytes were flushed when it was
  // stored; its note, and its name and the note's in their folders, now
  // (the first flush commits them all).
  if (noting) {
    if (auto noted = flush_pending_note(s.upload_dir, stored->name); !noted) {
      log::error(kLog, "[MobileServer] Erreur sauvegarde: note d'attente {} : {}", stored->name, noted.error());
      drop();
      return {500, api_failure(save_failure(noted.error(), s.upload_dir, stored->name))};
    }
  }
  // Needed without a note too: fdatasync in store_upload covered the photo's bytes, not the folder
  // entry that link() made.
  if (auto entry = flush_to_disk(s.upload_dir); !entry) {
    log::error(kLog, "[MobileServer] Erreur sauvegarde: {} : {}", stored->name, entry.error());
    drop();
    return {500, api_failure(save_failure(entry.error(), s.upload_dir, stored->name))};
  }
  // Its acknowledgement goes to the phones of its address: known before
  // the front end hears of the photo.
  note_photo_from(s, ip, stored->name);
  add_in_flight(s, stored->name);
  OrderedJson photo = OrderedJson::object();
  photo["filename"] = stored->name;
  photo["path"] = path_text;
  // The size of the extracted photo, not of the request body, which may also hold multipart
  // headers or Base64 text.
  photo["size"] = static_cast<std::uint64_t>(data.size());
  emit(s, "mobile:photo", photo);
  // The phone gets name and size; the path on this machine goes to the front end alone.
  OrderedJson answer = OrderedJson::object();
  answer["filename"] = stored->name;
  answer["size"] = static_cast<std::uint64_t>(data.size());
  return {200, api_success(&answer)};
}

}  // namespace ostrel::mobile
