#pragma once
// Originals travelling by content hash: receiving one into the staging
// folder (resumed with Range across cycles and restarts), checking it
// against its BLAKE3 name and moving it into place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel {
class App;
namespace receiver {
class HttpsClient;
}
}  // namespace ostrel

namespace ostrel::sync {

// The paired office server as the media routes reach it.
struct MediaPeer {
  const receiver::HttpsClient& client;
  std::string base;   // "https://host:port"
  std::string token;  // the pairing's bearer token
};

// "receiver-staging" in the application cache folder (else the user's cache
// folder), created with its parents.
Result<std::filesystem::path> staging_dir(const App& app);
Result<std::filesystem::path> staging_dir(const std::filesystem::path& app_cache);

// BLAKE3 of the file's bytes, 64 lower-case hexadecimal digits.
Result<std::string> hash_file(const std::filesystem::path& path);

// "HTTP 404 Not Found".
std::string http_status_text(std::uint16_t status);

struct Staged {
  std::filesystem::path file;
  std::uint64_t bytes_received = 0;
};
// Fetches the medium named `hash` into "<hash>.download" of `staging`,
// asking only for the bytes it lacks; the received file must hash to its
// name (else it is deleted). A transfer cut short leaves the staging file
// for the next attempt.
Result<Staged> fetch_to_staging(const MediaPeer& peer, std::string_view hash, const std::filesystem::path& staging);

// Moves a verified staging file to its final path (copies across disks;
// a partial copy is removed).
Status place_verified(const std::filesystem::path& staged, const std::filesystem::path& final_path);

// What the office server holds of a medium.
struct MediaState {
  std::uint64_t partial_bytes = 0;
  bool complete = false;
};
Result<MediaState> media_state(const MediaPeer& peer, std::string_view hash);

inline constexpr std::size_t kUploadChunk = 4 * 1024 * 1024;

struct Uploaded {
  bool already_held = false;  // the server had the whole content: nothing sent
  std::uint64_t bytes_sent = 0;
};
// Sends the file named `hash` in 4 MiB PUTs from where the server's copy
// ends. A server copy at least as long as the file but not complete (not
// these bytes) is sent again from byte 0.
Result<Uploaded> upload_one(const MediaPeer& peer, std::string_view hash, const std::filesystem::path& file);


}  // namespace ostrel::sync
