// The notes of photos answered 226 and not filed yet (".pending" in the
// upload folder): written before the answer, removed once the ingest queue
// is done with the photo, read again after a stop.
#include <algorithm>
#include <system_error>

#include "capture/ftp_internal.h"
#include "capture/ftp_transfers.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"

namespace ostrel::capture {

namespace {

// The note as stored: the photo's path in the upload folder, readable and
// byte for byte (a camera may send names that are not UTF-8).
struct NoteRecord {
  std::string file;
  std::string file_bytes;  // base64
  std::string patient_id;
  std::string session_id;
  std::string received_at;
};

}  // namespace
}  // namespace ostrel::capture

template <>
struct ostrel::RecordSpec<ostrel::capture::NoteRecord> {
  using N = capture::NoteRecord;
  static constexpr std::string_view name = "ReceivedNote";
  static constexpr auto fields =
      std::make_tuple(field("file", &N::file), field("fileBytes", &N::file_bytes), field("patientId", &N::patient_id),
                      field("sessionId", &N::session_id), field("receivedAt", &N::received_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace ostrel::capture {

namespace fs = std::filesystem;

namespace {

fs::path notes_folder(const fs::path& root) { return root / std::string(kReceivedNotesFolder); }

std::string relative_bytes(const fs::path& root, const fs::path& full) {
  return full.lexically_relative(root).native();
}

fs::path note_path(const fs::path& root, const fs::path& full) {
  return notes_folder(root) / (blake3_hex(relative_bytes(root, full)).substr(0, 32) + ".json");
}

}  // namespace

Status write_received_note(const fs::path& root, const ReceivedNote& note) {
  const std::string rel = relative_bytes(root, note.path);
  NoteRecord r{utf8_lossy(rel), base64_encode(rel), note.patient_id, note.session_id, note.received_at};
  // Whole or not at all; on the disk once flush_received_note has run,
  // after the photo's own flush, which commits both.
  return write_file_atomic(note_path(root, note.path), to_json_text(write_json(r)), 0644, Flush::ByCaller);
}

Status flush_folders(const fs::path& root, const fs::path& full) {
  fs::path top = root.lexically_normal();
  if (!top.has_filename()) top = top.parent_path();
  for (fs::path dir = full.parent_path().lexically_normal();; dir = dir.parent_path()) {
    OSTREL_CHECK(flush_to_disk(dir));
    // Up to the upload folder itself; never above it.
    if (dir == top || dir.native().size() <= top.native().size() || dir == dir.parent_path()) return {};
  }
}

Status flush_received_note(const fs::path& root, const fs::path& full) {
  const fs::path path = note_path(root, full);
  OSTREL_CHECK(flush_to_disk(path));
  // Its name in the notes folder; that folder's own entry is in the upload
  // folder, flushed with the photo's.
  OSTREL_CHECK(flush_to_disk(path.parent_path()));
  return flush_folders(root, full);
}

void remove_received_note(const fs::path& root, const fs::path& full) {
  std::error_code ec;
  fs::remove(note_path(root, full), ec);
}

bool has_received_note(const fs::path& root, const fs::path& full) {
  std::error_code ec;
  return fs::is_regular_file(note_path(root, full), ec);
}

std::vector<ReceivedNote> read_received_notes(const fs::path& root) {
  std::vector<ReceivedNote> out;
  std::error_code ec;
  for (fs::directory_iterator it(notes_folder(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;  // a temporary file of a write cut short
    auto text = read_file(it->path());
    auto parsed = text ? parse_json(*text) : Result<ParsedJson>(fail(text.error()));
    auto record = parsed ? read_json<NoteRecord>(parsed->value, context_of(*parsed))
                         : Result<NoteRecord>(fail(parsed.error()));
    auto bytes = record ? base64_decode(record->file_bytes) : Result<std::vector<std::byte>>(fail(record.error()));
    if (!bytes) {
      log::warn(kFtpLog, "[FTP] note de photo reçue illisible, ignorée : {} ({})", quoted(it->path()), bytes.error());
      continue;
    }
    std::string rel(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    fs::path full = root / rel;
    // A note names a photo of this folder, under its own name.
    bool inside = !rel.empty() && !fs::path(rel).is_absolute();
    for (const auto& part : fs::path(rel)) inside = inside && part != ".." && part != ".";
    if (!inside || note_path(root, full) != it->path()) {
      log::warn(kFtpLog, "[FTP] note de photo reçue incohérente, ignorée : {}", quoted(it->path()));
      continue;
    }
    out.push_back(ReceivedNote{std::move(full), record->patient_id, record->session_id, record->received_at});
  }
  std::sort(out.begin(), out.end(), [](const ReceivedNote& a, const ReceivedNote& b) {
    return a.received_at != b.received_at ? a.received_at < b.received_at : a.path < b.path;
  });
  return out;
}

}  // namespace ostrel::capture
