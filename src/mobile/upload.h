#pragma once
// Phone uploads on POST "/upload": the multipart reader, the stored-name
// rule and the route's two halves (before and after the body is read).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "mobile/server_state.h"

namespace ostrel::mobile {

struct MultipartFile {
  std::string name;
  std::string data;
};
// The first part of a multipart body: its file name ("photo.jpg" when none
// is given, or when the body has no delimiter or no end of part headers) and
// its content, Base64-decoded when it is canonical Base64. Never fails.
MultipartFile parse_multipart_binary(std::string_view body, std::string_view boundary);

// The image kinds a phone upload may hold, told by their first bytes.
enum class UploadKind { Jpeg, Png, Heif, Dng };
// The kind of the data (its signature as the import reads it; TIFF-made
// content is a DNG), or none when it is no image the import takes from a
// phone. The stored file is then checked as the import checks it
// (ingest::check_importable_file) before the phone is answered.
std::optional<UploadKind> upload_image_kind(std::string_view data);
// The proposed name with an extension that fits the kind: unchanged when its
// extension already names that kind, else its stem with the kind's
// extension (a HEIF sent without a name is not stored as "photo.jpg").
std::string name_for_kind(std::string_view proposed, UploadKind kind);
inline constexpr std::string_view kNotAPhoto =
    "Ce fichier n'est pas une photo lisible (JPEG, PNG, HEIC ou DNG attendu)";

// Keeps ASCII letters and digits, "-", "." and "_".
std::string safe_upload_name(std::string_view name);
// The last path component, filtered, without leading dots; "photo.jpg" when
// that has no allowed image extension or is longer than 64 bytes.
std::string upload_safe_name(std::string_view proposed);
// "%Y%m%d_%H%M%S_%3f" in UTC.
std::string upload_time_text(std::chrono::system_clock::time_point t);

struct StoredUpload {
  std::string name;  // the time text, "_" and the safe name (plus "-N" on a clash)
  std::filesystem::path path;
};
// What claims a stored name before the photo takes it (the upload's note,
// so that a photo never has its name without it): `claim` answers false
// when the name is another's (the next one is tried), `release` gives back
// a claimed name the photo could not take.
struct NameClaim {
  std::function<Result<bool>(const std::string& name)> claim;
  std::function<void(const std::string& name)> release;
};
// Writes the data under the stored name in `dir`: through a temporary file
// in the same folder (".upload-…", which a start removes, see
// remove_upload_leftovers), then moved to a name that nobody holds yet.
// When two uploads get the same name (same millisecond, same safe name),
// the later one becomes "<name>-2.<ext>", "-3" and so on: no upload
// replaces another. Error: the system's text (or the claim's).
// With a kind, the safe name's extension is made to fit it (name_for_kind).
Result<StoredUpload> store_upload(const std::filesystem::path& dir, std::string_view proposed, std::string_view data,
                                  std::chrono::system_clock::time_point now,
                                  std::optional<UploadKind> kind = std::nullopt, const NameClaim* claim = nullptr);

struct HttpAnswer {
  unsigned status = 200;
  std::string body;  // ApiResponse JSON
};
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Before the body is read: 409 when no capture session is open, 403 when no
// phone of the capture session has its socket open from `ip`, otherwise
// nothing (and `mobile:upload-start` has been sent), with `phone_place` set
// when the upload took one of its address's phone places (the caller gives
// it back with release_phone_upload).
std::optional<HttpAnswer> upload_begin(ServerState& s, const std::string& ip, bool& phone_place);
// After it: the body (or the read error's text) from `ip`, stored and
// announced.
HttpAnswer upload_finish(ServerState& s, const std::string& ip, const HeaderList& headers,
                         const Result<std::string_view>& body);

}  // namespace ostrel::mobile
