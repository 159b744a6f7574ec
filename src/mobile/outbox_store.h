#pragma once
// The delivery outbox of paired viewing devices: batches of files waiting in
// one folder each ("remote-outbox/<batchId>/"), described by "batch.json",
// kept in memory by `Outbox` (which lives inside the viewer state and is used
// under its lock), and reloaded at start-up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "core/time.h"

namespace ostrel::remote_viewer {

enum class FileState { Pending, Saved, Failed };

struct OutboxFile {
  std::string id;  // "1", "2", … in the order the files were described
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string mime;
  FileState state = FileState::Pending;
  std::optional<std::string> reason;
  bool operator==(const OutboxFile&) const = default;
};

struct OutboxBatch {
  std::string batch_id;
  std::string device_id;  // registry id of the paired device
  std::string created_at;  // RFC 3339, UTC
  std::vector<OutboxFile> files;
  bool operator==(const OutboxBatch&) const = default;

  // The files not yet saved by the device, in list order.
  std::vector<OutboxFile> remaining() const;
  // {"payload": {"batchId", "createdAt", "files": [{id, mime, name, sha256, size}], "from"}, "type": "outbox"}
  Json announcement(std::string_view from) const;
};

// "batch.json": pretty JSON, keys in declared order.
std::string batch_to_json(const OutboxBatch& batch);
// Strict reading: required keys, no key twice, known file states only.
Result<OutboxBatch> batch_from_json(std::string_view text);

// A batch identifier: exactly 36 bytes, 8-4-4-4-12 hexadecimal digits.
bool is_batch_id(std::string_view id);

// The creation time written into new batches (fixed width, so that the texts
// sort in time order).
std::string outbox_time_text(Instant t);

// True when `created_at` cannot be read or lies more than 86,400 whole
// seconds before `now`.
bool batch_expired(std::string_view created_at, Instant now);

class Outbox {
 public:
  Outbox() = default;
  explicit Outbox(std::filesystem::path root) : root_(std::move(root)) {}

  // Creates the root, takes back every valid batch at most 24 h old whose
  // folder carries its id, and deletes every other batch folder.
  static Outbox load(const std::filesystem::path& root, Instant now);

  const std::filesystem::path& root() const { return root_; }
  std::unordered_map<std::string, OutboxBatch>& batches() { return batches_; }
  const std::unordered_map<std::string, OutboxBatch>& batches() const { return batches_; }

  // A new, empty batch folder. Errors: "Identifiant de lot invalide",
  // "Lot déjà existant", "Boîte d'envoi impossible à créer : {}".
  Result<std::filesystem::path> prepare_dir(const std::string& batch_id) const;
  // Writes "batch.json" whole (temporary file, rename); failures are logged.
  void save(const OutboxBatch& batch) const;
  // Takes the batch out of the map and deletes its folder (a valid id's
  // folder is deleted even when the map did not hold it).
  std::optional<OutboxBatch> remove(const std::string& batch_id);
  // The path and media type of a file still to deliver to that device.
  std::optional<std::pair<std::filesystem::path, std::string>> file_path(const std::string& device_id,
                                                                         const std::string& batch_id,
                                                                         const std::string& file_id) const;
  // Copies of the device's batches, oldest first.
  std::vector<OutboxBatch> for_device(const std::string& device_id) const;
  // Removes the expired batches and answers them.
  std::vector<OutboxBatch> purge_expired(Instant now);

 private:
  std::filesystem::path root_;
  std::unordered_map<std::string, OutboxBatch> batches_;
};

// Size, SHA-256 (read in 256 KiB chunks) and media type of each readable
// file; unreadable ones are logged and left out, ids have no gaps.
std::vector<OutboxFile> describe_files(const std::vector<std::filesystem::path>& paths);

// The media type given to a file name: png, webp, heic/heif, else jpeg.
std::string mime_for_name(std::string_view name);

}  // namespace ostrel::remote_viewer
