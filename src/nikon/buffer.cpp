/*
 * Keeps the JSON index of buffered photos and the last handle seen per camera, and derives the
 * names of the photo and thumbnail files from an entry's id. Each change takes the lock, reads the
 * whole JSON file, alters it in memory and replaces it through a temporary file. The read and
 * write helpers do not lock, because the mutex is not recursive and the locking functions call
 * them. An index that cannot be read is an error that stops the change, whereas an unreadable
 * camera file counts as empty. Photo files are not written here, only deleted by remove.
 */
#include "nikon/buffer.h"

#include <mutex>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "core/uuid.h"
#include "nikon/state_files.h"

namespace ostrel::nikon::buffer {

namespace fs = std::filesystem;

namespace {

// Guards "index.json" and "cameras.json" of every buffer folder.
std::mutex& index_lock() {
  // Created on first use, which the language makes thread-safe. One mutex serves all folders, so
  // work on two folders also takes turns.
  static std::mutex m;
  return m;
}

constexpr std::string_view kIndex = "index.json";
constexpr std::string_view kCameras = "cameras.json";

// Reads one index entry. The keys must stay the same as those BufferEntry::to_json writes, or
// saved entries will no longer load.
struct EntryRecord {
  BufferEntry e;
  static Result<EntryRecord> read(const Json& v, const ReadContext& ctx) {
    OSTREL_TRY(auto r, RecordReader::open(v, "BufferEntry",
                                          {"id", "filename", "folder", "captureDate", "size", "camera", "downloadedAt",
                                           "importedSessions"},
                                          ctx, RecordReader::Shape::ObjectOnly));
    EntryRecord out;
    std::string downloaded;
    // Optional, so that when no list is read the entry simply counts as imported nowhere.
    std::optional<std::vector<std::string>> sessions;
    r.field("id", out.e.id);
    r.field("filename", out.e.filename);
    r.field("folder", out.e.folder);
    r.field("captureDate", out.e.capture_date);
    r.field("size", out.e.size);
    r.field("camera", out.e.camera);
    r.field("downloadedAt", downloaded);
    r.field("importedSessions", sessions);
    // The field calls above are not checked one by one; their values may be used only once
    // finish() has passed.
    OSTREL_CHECK(r.finish());
    auto t = parse_rfc3339(downloaded);
    if (!t) return fail(invalid_value(Json(downloaded), "an RFC 3339 date-time"));
    out.e.downloaded_at = *t;
    if (sessions) out.e.imported_sessions = std::move(*sessions);
    return out;
  }
};

struct IndexRecord {
  std::vector<EntryRecord> entries;
  static Result<IndexRecord> read(const Json& v, const ReadContext& ctx) {
    OSTREL_TRY(auto r, RecordReader::open(v, "IndexFile", {"entries"}, ctx, RecordReader::Shape::ObjectOnly));
    IndexRecord out;
    r.field("entries", out.entries);
    OSTREL_CHECK(r.finish());
    return out;
  }
};

}  // namespace

BufferEntry BufferEntry::make(std::string filename, std::string folder, std::string capture_date, std::uint64_t size,
                              std::string camera) {
  BufferEntry e;
  // The id also names the files on disk, so two photos with the same camera filename do not
  // collide.
  e.id = uuid_v4();
  e.filename = std::move(filename);
  e.folder = std::move(folder);
  e.capture_date = std::move(capture_date);
  e.size = size;
  e.camera = std::move(camera);
  e.downloaded_at = now_utc();
  return e;
}

// "DSC_0001.NEF" gives id.nef and "a.tar.gz" gives id.gz. Only ASCII letters are lowered. A name
// ending in a dot has an empty extension and gives "id.".
fs::path BufferEntry::file_path(const fs::path& buffer_folder) const {
  std::string ext = "bin";
  if (auto dot = filename.rfind('.'); dot != std::string::npos) {
    ext.clear();
    for (char c : filename.substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // A slash after the last dot, as in "a.b/c", would add a directory level to the path.
    if (ext.find('/') != std::string::npos) ext = "bin";
  }
  return buffer_folder / (id + "." + ext);
}

// A photo's own extension holds no dot, so this name cannot equal the one from file_path, even for
// a .jpg photo.
fs::path BufferEntry::thumb_path(const fs::path& buffer_folder) const { return buffer_folder / (id + ".thumb.jpg"); }

OrderedJson BufferEntry::to_json() const {
  OrderedJson j;
  j["id"] = id;
  j["filename"] = filename;
  j["folder"] = folder;
  j["captureDate"] = capture_date;
  j["size"] = size;
  j["camera"] = camera;
  j["downloadedAt"] = format_rfc3339(downloaded_at, SecondsFormat::Auto, true);
  j["importedSessions"] = imported_sessions;
  return j;
}

OrderedJson buffer_item(const BufferEntry& entry, const fs::path& folder) {
  OrderedJson j = entry.to_json();
  // JSON text must be UTF-8 while a path may hold any bytes, so such a path is converted with
  // loss.
  j["filePath"] = utf8_lossy(entry.file_path(folder).string());
  fs::path thumb = entry.thumb_path(folder);
  std::error_code ec;
  // The error-code form does not throw; a failed check is reported as no thumbnail.
  if (fs::exists(thumb, ec) && !ec) j["thumbPath"] = utf8_lossy(thumb.string());
  else j["thumbPath"] = nullptr;
  return j;
}

Result<std::vector<BufferEntry>> read_index(const fs::path& folder) {
  OSTREL_TRY(auto bytes, read_whole_file(folder / kIndex));
  // A missing file is not an error. A file that is there but does not parse is one, which keeps
  // add from replacing a damaged index with a single entry.
  if (!bytes) return std::vector<BufferEntry>{};
  OSTREL_TRY(auto doc, parse_json(*bytes));
  OSTREL_TRY(auto index, IndexRecord::read(doc.value, context_of(doc)));
  std::vector<BufferEntry> out;
  out.reserve(index.entries.size());
  for (auto& r : index.entries) out.push_back(std::move(r.e));
  return out;
}

Status write_index(const fs::path& folder, const std::vector<BufferEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  OrderedJson file;
  file["entries"] = std::move(list);
  return write_via_tempfile(folder / kIndex, to_json_pretty(file));
}

std::map<std::string, std::uint32_t> read_cameras(const fs::path& folder) {
  auto bytes = read_whole_file(folder / kCameras);
  if (!bytes || !*bytes) return {};
  auto doc = parse_json(**bytes);
  if (!doc) return {};
  auto map = read_json<std::map<std::string, std::uint32_t>>(doc->value, context_of(*doc));
  if (!map) return {};
  return *map;
}

// The stored handle only rises. With 120 stored, 100 returns without writing and 130 is saved. A
// new camera with handle 0 is not saved either, so last_handle still gives nullopt for it.
Status note_handle(const fs::path& folder, const std::string& camera, std::uint32_t handle) {
  std::lock_guard lk(index_lock());
  auto map = read_cameras(folder);
  auto [it, inserted] = map.try_emplace(camera, 0);
  if (handle <= it->second) return {};
  it->second = handle;
  Json out = Json::object();  // sorted by key bytes
  for (const auto& [k, v] : map) out[k] = v;
  return write_via_tempfile(folder / kCameras, to_json_pretty(out));
}

std::optional<std::uint32_t> last_handle(const fs::path& folder, const std::string& camera) {
  std::lock_guard lk(index_lock());
  auto map = read_cameras(folder);
  auto it = map.find(camera);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Status add(const fs::path& folder, BufferEntry entry) {
  std::lock_guard lk(index_lock());
  OSTREL_TRY(auto entries, read_index(folder));
  entries.push_back(std::move(entry));
  // Written first, then the file and its folder are flushed. An error from a flush therefore comes
  // when the entry is already in the index.
  OSTREL_CHECK(write_index(folder, entries));
  OSTREL_CHECK(flush_to_disk(folder / kIndex));
  return flush_to_disk(folder);
}

Result<std::vector<BufferEntry>> load(const fs::path& folder) {
  std::lock_guard lk(index_lock());
  return read_index(folder);
}

Result<std::optional<BufferEntry>> mark_imported(const fs::path& folder, const std::string& id,
                                                 const std::string& session_id) {
  std::lock_guard lk(index_lock());
  OSTREL_TRY(auto entries, read_index(folder));
  std::optional<BufferEntry> found;
  for (auto& e : entries) {
    if (e.id != id) continue;
    // Marking the same session twice leaves one mention of it. An unknown id is no error: the
    // index is rewritten unchanged and the result is nullopt.
    if (std::find(e.imported_sessions.begin(), e.imported_sessions.end(), session_id) == e.imported_sessions.end())
      e.imported_sessions.push_back(session_id);
    found = e;
    break;
  }
  OSTREL_CHECK(write_index(folder, entries));
  return found;
}

// Returns the number of index entries dropped, not of files deleted: with entries a and b,
// removing a and x returns 1.
Result<std::size_t> remove(const fs::path& folder, const std::vector<std::string>& ids) {
  std::vector<BufferEntry> removed;
  {
    std::lock_guard lk(index_lock());
    OSTREL_TRY(auto entries, read_index(folder));
    std::vector<BufferEntry> kept;
    for (auto& e : entries) {
      if (std::find(ids.begin(), ids.end(), e.id) != ids.end()) removed.push_back(std::move(e));
      else kept.push_back(std::move(e));
    }
    // The index goes first: if this write fails, the function returns before any file is touched,
    // so no listed entry loses its photo.
    OSTREL_CHECK(write_index(folder, kept));
  }
  for (const auto& e : removed) {
    // Deletion runs outside the lock, and its errors are ignored, so a file already gone does not
    // stop the others.
    std::error_code ec;
    fs::remove(e.file_path(folder), ec);
    fs::remove(e.thumb_path(folder), ec);
  }
  return removed.size();
}

}  // namespace ostrel::nikon::buffer
