#pragma once
// The photo buffer: photos a paired body hands over that were taken while
// no workstation was connected, kept in the folder "nikon_buffer" of the
// open catalog with their index "index.json", per-camera last handles in
// "cameras.json", the photo files and their thumbnails. One process-wide
// lock guards every read-modify-write of the two files.
#include "core/json_fwd.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace ostrel::nikon::buffer {

struct BufferEntry {
  std::string id;
  std::string filename;
  std::string folder;
  std::string capture_date;
  std::uint64_t size = 0;
  std::string camera;
  Instant downloaded_at{};
  std::vector<std::string> imported_sessions;

  // A new random id, downloaded now, imported nowhere.
  static BufferEntry make(std::string filename, std::string folder, std::string capture_date, std::uint64_t size,
                          std::string camera);
  // folder / (id + "." + lower-cased extension of filename, "bin" without a dot).
  std::filesystem::path file_path(const std::filesystem::path& buffer_folder) const;
  std::filesystem::path thumb_path(const std::filesystem::path& buffer_folder) const;
  OrderedJson to_json() const;
};

// The index entries; a missing index is an empty list. Caller holds the lock.
Result<std::vector<BufferEntry>> read_index(const std::filesystem::path& folder);
Status write_index(const std::filesystem::path& folder, const std::vector<BufferEntry>& entries);
// Camera name to last handle; any failure reads as empty.
std::map<std::string, std::uint32_t> read_cameras(const std::filesystem::path& folder);

// These take the lock.
Status note_handle(const std::filesystem::path& folder, const std::string& camera, std::uint32_t handle);
std::optional<std::uint32_t> last_handle(const std::filesystem::path& folder, const std::string& camera);
// The entry on the disk when it returns: the index and the folder (so the
// photo renamed into it before) flushed.
Status add(const std::filesystem::path& folder, BufferEntry entry);
Result<std::vector<BufferEntry>> load(const std::filesystem::path& folder);
Result<std::optional<BufferEntry>> mark_imported(const std::filesystem::path& folder, const std::string& id,
                                                 const std::string& session_id);
Result<std::size_t> remove(const std::filesystem::path& folder, const std::vector<std::string>& ids);

// The front end's record: the entry's members, then filePath and thumbPath
// (null when no thumbnail file is there).
OrderedJson buffer_item(const BufferEntry& entry, const std::filesystem::path& folder);

}  // namespace ostrel::nikon::buffer
