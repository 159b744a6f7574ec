// Receiving one original by its content hash.
#include "sync/media.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/hash.h"
#include "lib/app.h"
#include "core/record_table.h"
#include "receiver/https_client.h"
#include "receiver/read_json.h"

// Moves media files between a local folder and the office server, each named by the hash of its
// content. fetch_to_staging downloads into a staging file, resuming from what it already holds,
// and returns it only once hash_file confirms the name; place_verified then moves such a file to
// its destination. In the other direction, upload_one asks media_state what the server holds and
// sends the rest in chunks. The state between attempts is the length of the partial copy, on disk
// for a download and on the server for an upload. The record table here maps the server's state
// answer to MediaState.
template <>
struct ostrel::RecordSpec<ostrel::sync::MediaState> {
  using T = ostrel::sync::MediaState;
  static constexpr std::string_view name = "StateResp";
  static constexpr auto fields = std::make_tuple(ostrel::field("partialBytes", &T::partial_bytes).or_default(),
                                                 ostrel::field("complete", &T::complete));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

namespace ostrel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingName = "receiver-staging";

// Hashes go into file names and URLs, and this keeps separators and dots out of them. Empty text
// is refused, but the length is not checked.
bool is_hex_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string_view first(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

// A variable that is set but empty counts as unset. An empty path means that no folder was found,
// which staging_dir turns into an error.
fs::path user_cache_folder() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".cache";
  return {};
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// `err` is the errno of the failed write; callers pass it at once, before another call can replace
// it.
std::string write_error_text(int err, const fs::path& folder) {
  return write_failure_text(err, folder, {}, fmt::format("écriture du transit : {}", system_text(err)));
}

// An open file we append to or rewrite; closed on every path.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Adds the pieces of one answer to the staging file: appended after what it
// held, or in its place.
Status keep_received(const fs::path& part, const fs::path& file, bool append) {
  // Both files are in the staging folder, so a rename is enough to put the new content in place of
  // the old.
  if (!append) {
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) return fail(fmt::format("fichier de transit : {}", ec.message()));
    return {};
  }
  File in;
  in.f = std::fopen(part.c_str(), "rb");
  if (!in.f) return fail(fmt::format("fichier de transit : {}", system_text(errno)));
  File out;
  out.f = std::fopen(file.c_str(), "ab");
  if (!out.f) return fail(fmt::format("fichier de transit : {}", system_text(errno)));
  std::string buffer(1 << 20, '\0');
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.f);
    if (n > 0 && std::fwrite(buffer.data(), 1, n, out.f) != n) return fail(write_error_text(errno, file.parent_path()));
    // A short read means either the end of the file or an error; the ferror check after the loop
    // tells them apart.
    if (n < buffer.size()) break;
  }
  if (std::ferror(in.f)) return fail(fmt::format("fichier de transit : {}", system_text(errno)));
  // Buffered bytes may reach the disk only here, so a full disk can first show up in this call
  // rather than in fwrite.
  if (std::fflush(out.f) != 0) return fail(write_error_text(errno, file.parent_path()));
  return {};
}

}  // namespace

// An empty `app_cache` falls back to the user's cache folder. A staging folder that already exists
// is not an error.
Result<fs::path> staging_dir(const fs::path& app_cache) {
  fs::path base = app_cache;
  if (base.empty()) base = user_cache_folder();
  if (base.empty()) return fail("dossier de cache introuvable");
  fs::path dir = base / kStagingName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("dossier de transit : {}", ec.message()));
  return dir;
}

Result<fs::path> staging_dir(const App& app) { return staging_dir(app.folders().cache); }

// Reads in pieces of 1 MiB so that large originals are not held in memory. An empty file is valid
// and gives the hash of no bytes.
Result<std::string> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(system_text(errno));
  Blake3Hasher hasher;
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count, so gcount is used before the loop tests the stream again.
    const auto n = in.gcount();
    if (n > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // Reaching the end also sets the fail bit, so only `bad` signals a real read error.
  if (in.bad()) return fail(system_text(errno));
  return hasher.finish_hex();
}

// Gives the number and its reason, such as "404 Not Found"; the callers here put "HTTP " in front.
// A code not listed gives the number alone.
std::string http_status_text(std::uint16_t status) {
  std::string_view reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 507: reason = "Insufficient Storage"; break;
    default: break;
  }
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

Result<Staged> fetch_to_staging(const MediaPeer& peer, std::string_view hash, const fs::path& staging) {
  if (!is_hex_text(hash)) return fail("hash invalide");
  const fs::path file = staging / fmt::format("{}.download", hash);
  // The client hands the body over before its status is known to us, so the
  // pieces of this answer go to a side file; once the status is known they
  // are appended (206 after a partial file) or become the whole file (200).
  const fs::path part = staging / fmt::format("{}.download.part", hash);
  std::error_code ec;
  const std::uint64_t existing = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;

  receiver::Request request;
  request.url = fmt::format("{}/media/{}", peer.base, hash);
  request.headers = receiver::office_headers(peer.token);
  // The range starts at the first missing byte: with 1000 bytes held, 0 to 999, it asks for
  // "bytes=1000-".
  if (existing > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", existing)});

  std::uint64_t received = 0;
  std::optional<std::string> local_error;
  {
    File out;
    out.f = std::fopen(part.c_str(), "wb");
    if (!out.f) return fail(fmt::format("fichier de transit : {}", system_text(errno)));
    // The sink writes through `out`, so the request has to be sent while this block is open. A
    // short write records the local cause and returns false to refuse further pieces.
    request.sink = [&](std::string_view piece) {
      if (std::fwrite(piece.data(), 1, piece.size(), out.f) != piece.size()) {
        local_error = write_error_text(errno, staging);
        return false;
      }
      received += piece.size();
      return true;
    };
    auto answer = peer.client.send(request);
    if (!local_error && std::fflush(out.f) != 0) local_error = write_error_text(errno, staging);
    // Flushed and closed before keep_received renames or reads it, so the bytes are all in the
    // file by then. Clearing the pointer stops the destructor from closing it a second time.
    std::fclose(out.f);
    out.f = nullptr;
    std::optional<std::uint16_t> status;
    if (answer) status = answer->status;
    // Keep what arrived of a good answer, even cut short, for the next attempt.
    if (status && *status >= 200 && *status <= 299 && *status != 416 && received > 0) {
      // Appending needs both a 206 and earlier bytes. A server that ignores the range answers 200
      // with the whole medium, and appending that would duplicate the beginning.
      auto kept = keep_received(part, file, *status == 206 && existing > 0);
      if (!kept && !local_error) local_error = kept.error();
    }
    std::error_code ignore;
    // After a rename the side file no longer exists, so an error here is expected and ignored.
    fs::remove(part, ignore);
    // The local error comes first because a refused write can also make the request fail, and the
    // transport message would hide the real cause.
    if (local_error) return fail(*local_error);
    if (!answer) return fail(receiver::describe(answer.error()));
    // A 416 says that there is nothing past the bytes already held. It is not a failure yet: the
    // hash check below decides whether the staging file is the complete medium.
    if (answer->status != 416) {
      if (answer->status < 200 || answer->status > 299)
        return fail(fmt::format("HTTP {}", http_status_text(answer->status)));
      if (answer->body_error)
        return fail(receiver::describe(receiver::TransportError{*answer->body_error, {}}));
      // An empty 206 to a resumed request must not get here, since opening with "wb" would erase
      // the bytes already held.
      if (received == 0 && !(answer->status == 206 && existing > 0)) {
        // An empty 200 answer: the medium is empty.
        File empty;
        empty.f = std::fopen(file.c_str(), "wb");
        if (!empty.f) return fail(fmt::format("fichier de transit : {}", system_text(errno)));
      }
    } else {
      // The sink also counted the body of the 416 answer, which is not part of the medium.
      received = 0;
    }
  }

  // Hashes the whole file and not just the new bytes, so a bad beginning kept from an earlier
  // attempt is found too.
  OSTREL_TRY(auto actual, hash_file(file));
  if (actual != hash) {
    std::error_code ignore;
    // Without this removal the next attempt would resume after the wrong bytes and fail again.
    fs::remove(file, ignore);
    return fail(fmt::format("intégrité invalide ({} ≠ {})", first(actual, 12), first(hash, 12)));
  }
  // `received` counts the bytes of this call only, so a resumed download reports less than the
  // file's size.
  return Staged{file, received};
}

Result<MediaState> media_state(const MediaPeer& peer, std::string_view hash) {
  if (!is_hex_text(hash)) return fail("hash invalide");
  auto answer = peer.client.get(fmt::format("{}/media/{}/state", peer.base, hash), receiver::office_headers(peer.token));
  if (!answer) return fail(receiver::describe(answer.error()));
  auto state = receiver::read_json<MediaState>(*answer);
  if (!state) return fail(receiver::to_text(state.error()));
  return *state;
}

// For a file of 10 MiB of which the server holds 4, this starts at 4 MiB, sends chunks of 4 and 2
// MiB and reports 6 MiB sent.
Result<Uploaded> upload_one(const MediaPeer& peer, std::string_view hash, const fs::path& file) {
  OSTREL_TRY(auto held, media_state(peer, hash));
  if (held.complete) return Uploaded{true, 0};
  std::error_code ec;
  const std::uint64_t total = fs::file_size(file, ec);
  if (ec) return fail(ec.message());
  // A server copy as long as the file that is not complete holds other
  // bytes: only a complete copy counts, so it is sent again from the start.
  std::uint64_t offset = held.partial_bytes < total ? held.partial_bytes : 0;
  File in;
  in.f = std::fopen(file.c_str(), "rb");
  if (!in.f) return fail(system_text(errno));
  if (fseeko(in.f, static_cast<off_t>(offset), SEEK_SET) != 0) return fail(system_text(errno));
  std::string buffer(kUploadChunk, '\0');
  Uploaded result;
  while (offset < total) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.f);
    // The offset is still below the size measured earlier, so reading nothing means a read error
    // or a file that has become shorter. Stopping here also keeps the loop from running forever.
    if (n == 0) {
      if (std::ferror(in.f)) return fail(system_text(errno));
      return fail("fichier plus court qu'annoncé");
    }
    receiver::Request put;
    put.method = "PUT";
    put.url = fmt::format("{}/media/{}?offset={}&total={}", peer.base, hash, offset, total);
    put.headers = receiver::office_headers(peer.token);
    put.body = std::string(buffer.data(), n);
    auto answer = peer.client.send(put);
    if (!answer) return fail(receiver::describe(answer.error()));
    if (answer->status < 200 || answer->status > 299)
      return fail(fmt::format("HTTP {}", http_status_text(answer->status)));
    // Moves on only after a successful answer. A failed chunk ends the call, and a later call asks
    // the server again where to continue.
    offset += n;
    result.bytes_sent += n;
  }
  return result;
}

// Expects a file whose hash has already been checked, because it does not look at the content. A
// rename that fails for any reason leads to the copy.
Status place_verified(const fs::path& staged, const fs::path& final_path) {
  std::error_code ec;
  fs::rename(staged, final_path, ec);
  if (!ec) return {};
  // Across disks: a copy cut short by a full disk leaves nothing.
  if (auto copied = copy_file_whole(staged, final_path); !copied)
    return fail(write_failure_text(copied.error(), final_path.parent_path(), {},
                                   fmt::format("placement du média : {}", copied.error().message())));
  std::error_code ignore;
  // The medium is already in place by now, so a staging file that cannot be removed does not turn
  // the result into a failure.
  fs::remove(staged, ignore);
  return {};
}

}  // namespace ostrel::sync
