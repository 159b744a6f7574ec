/*
 * Keeps undelivered batches in two places: a map for lookups, and one folder per batch on disk
 * with the files and a batch.json describing them. prepare_dir makes the folder, describe_files
 * builds the file records, save writes them out, and load rebuilds the map from the folders. save
 * does not touch the map, so a caller that changes a batch has to keep both in step; remove clears
 * both, and purge_expired goes through it. The class does no locking of its own, while
 * describe_files uses no shared state and can run outside the owner's lock.
 */
#include "mobile/outbox_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/atomic_file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "mobile/remote_records.h"

namespace ostrel::remote_viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::network::remote_outbox";
constexpr std::int64_t kBatchLifetimeSeconds = 86'400;
constexpr std::size_t kHashChunk = 256 * 1024;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Whole seconds from `then` to `now`, cut toward zero.
std::int64_t whole_seconds(Instant then, Instant now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

void remove_folder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// ---- records --------------------------------------------------------------------------

std::vector<OutboxFile> OutboxBatch::remaining() const {
  std::vector<OutboxFile> out;
  // Failed files count as remaining, so a new announcement offers them again.
  for (const auto& f : files)
    if (f.state != FileState::Saved) out.push_back(f);
  return out;
}

Json OutboxBatch::announcement(std::string_view from) const {
  Json list = Json::array();
  for (const auto& f : remaining()) {
    Json wire(write_json(f));  // the record's keys, sorted; the device is not told the delivery state
    wire.erase("state");
    wire.erase("reason");
    list.push_back(std::move(wire));
  }
  Json payload{{"batchId", batch_id}, {"createdAt", created_at}, {"files", std::move(list)}, {"from", std::string(from)}};
  return Json{{"payload", std::move(payload)}, {"type", "outbox"}};
}

std::string batch_to_json(const OutboxBatch& batch) { return to_json_pretty(write_json(batch)); }

Result<OutboxBatch> batch_from_json(std::string_view text) {
  OSTREL_TRY(auto parsed, parse_json(text));
  return read_json<OutboxBatch>(parsed.value, context_of(parsed));
}

// Ids become folder names under the root, and remove() deletes such a folder recursively. Allowing
// only this one form keeps separators and ".." out of those paths.
bool is_batch_id(std::string_view id) { return id.size() == 36 && is_uuid_text(id); }

std::string outbox_time_text(Instant t) { return format_rfc3339(t, SecondsFormat::Micros, true); }

bool batch_expired(std::string_view created_at, Instant now) {
  auto t = parse_rfc3339(created_at);
  // A time that cannot be read counts as expired; otherwise such a batch would never age out.
  if (!t) return true;
  // Fractions are dropped before comparing: an age of 86,400.9 s counts as 86,400 and is still
  // valid, and 86,401 s is expired. A creation time in the future gives a negative age and does
  // not expire.
  return whole_seconds(*t, now) > kBatchLifetimeSeconds;
}

std::string mime_for_name(std::string_view name) {
  // Only the part after the last dot counts: "a.b.PNG" gives "png". A name without a dot, or with
  // an ending not listed here, falls back to JPEG.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "image/jpeg";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "heic" || ext == "heif") return "image/heic";
  return "image/jpeg";
}

// ---- the store ---------------------------------------------------------------------------

Outbox Outbox::load(const fs::path& root, Instant now) {
  Outbox box(root);
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::directory_iterator it(root, ec), end;
  // The iterator's constructor sets `ec` anew, so a root that could not be created shows up here,
  // as a folder that cannot be opened. The result is then an empty outbox, not an error.
  if (ec) return box;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // Plain files lying directly in the root are left alone.
    if (!it->is_directory(kind_ec)) continue;  // follows symbolic links
    const fs::path folder = it->path();
    // The first check that fails yields no batch, and the folder is deleted below. This also
    // clears a folder left behind when the program stopped between prepare_dir and save, since it
    // has no batch.json.
    auto keep = [&]() -> std::optional<OutboxBatch> {
      auto text = read_file(folder / "batch.json");
      if (!text) return std::nullopt;
      auto batch = batch_from_json(*text);
      if (!batch) return std::nullopt;
      if (!parse_rfc3339(batch->created_at)) return std::nullopt;
      if (batch_expired(batch->created_at, now)) return std::nullopt;
      // save, remove and file_path all build the folder's path from the id, so a folder under
      // another name could not be reached through its record.
      if (folder.filename().string() != batch->batch_id) return std::nullopt;
      return std::move(*batch);
    }();
    if (!keep) {
      remove_folder(folder);
      continue;
    }
    // Copied out first, because the batch that holds this string is moved from in the same call.
    std::string id = keep->batch_id;
    box.batches_.insert_or_assign(std::move(id), std::move(*keep));
  }
  if (!box.batches_.empty())
    log::info(kTarget, "[Outbox] {} lot(s) en attente de livraison relus", box.batches_.size());
  return box;
}

Result<fs::path> Outbox::prepare_dir(const std::string& batch_id) const {
  if (!is_batch_id(batch_id)) return fail("Identifiant de lot invalide");
  fs::path dir = root_ / batch_id;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as taken. Anything but a
  // plain "not found" is refused, including a query that failed.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) return fail("Lot déjà existant");
  fs::create_directories(root_, ec);
  // mkdir makes only the last level and fails if the name exists, so a folder that appeared since
  // the check above is still noticed and never shared by two batches.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Kept at once, since later calls may overwrite errno.
    int e = errno;
    if (e == EEXIST) return fail("Lot déjà existant");
    return fail(fmt::format("Boîte d'envoi impossible à créer : {}", errno_text(e)));
  }
  return dir;
}

void Outbox::save(const OutboxBatch& batch) const {
  std::string text;
  try {
    text = batch_to_json(batch);
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Outbox] Sérialisation du lot impossible : {}", e.what());
    return;
  }
  fs::path dir = root_ / batch.batch_id;
  fs::path path = dir / "batch.json";
  std::error_code ec;
  // A batch folder that is gone (cancelled meanwhile) is not made again.
  if (!fs::is_directory(dir, ec)) {
    log::warn(kTarget, "[Outbox] Écriture de {} impossible : {}", path.string(), errno_text(ENOENT));
    return;
  }
  // Written through a temporary file and renamed: a crash during the write
  // leaves the previous description, never half of one.
  if (auto r = write_file_atomic(path, text); !r)
    log::warn(kTarget, "[Outbox] Écriture de {} impossible : {}", path.string(), r.error());
}

std::optional<OutboxBatch> Outbox::remove(const std::string& batch_id) {
  std::optional<OutboxBatch> out;
  if (auto it = batches_.find(batch_id); it != batches_.end()) {
    // `batch_id` must not refer to the string inside the stored batch: that string is moved from
    // here and destroyed by the erase, yet the id is needed again below.
    out = std::move(it->second);
    batches_.erase(it);
  }
  // The check matters because the path goes into a recursive delete: an id of ".." would otherwise
  // name the root's parent.
  if (is_batch_id(batch_id)) remove_folder(root_ / batch_id);
  return out;
}

// The given ids are only compared with stored ones, and the file's name comes from the record, not
// from the request. Failed files are still handed out so that the device can try again. The disk
// is not consulted, so the file itself may be missing.
std::optional<std::pair<fs::path, std::string>> Outbox::file_path(const std::string& device_id,
                                                                  const std::string& batch_id,
                                                                  const std::string& file_id) const {
  auto it = batches_.find(batch_id);
  if (it == batches_.end()) return std::nullopt;
  const auto& batch = it->second;
  if (batch.device_id != device_id) return std::nullopt;
  for (const auto& f : batch.files)
    if (f.id == file_id && f.state != FileState::Saved) return std::make_pair(root_ / batch_id / f.name, f.mime);
  return std::nullopt;
}

std::vector<OutboxBatch> Outbox::for_device(const std::string& device_id) const {
  std::vector<OutboxBatch> out;
  for (const auto& [id, batch] : batches_)
    if (batch.device_id == device_id) out.push_back(batch);
  // The map has no useful order. Comparing as text gives time order for the fixed-width times of
  // outbox_time_text; batches with equal times stay in the order the map gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const OutboxBatch& a, const OutboxBatch& b) { return a.created_at < b.created_at; });
  return out;
}

std::vector<OutboxBatch> Outbox::purge_expired(Instant now) {
  // Ids are collected first because remove() erases from the map, which would invalidate the
  // iterator of a loop running over it.
  std::vector<std::string> expired;
  for (const auto& [id, batch] : batches_)
    if (batch_expired(batch.created_at, now)) expired.push_back(id);
  std::vector<OutboxBatch> out;
  for (const auto& id : expired)
    if (auto b = remove(id)) out.push_back(std::move(*b));
  return out;
}

// ---- describing files ----------------------------------------------------------------------

std::vector<OutboxFile> describe_files(const std::vector<fs::path>& paths) {
  std::vector<OutboxFile> out;
  std::vector<char> chunk(kHashChunk);
  for (const auto& path : paths) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") continue;
    // utf8_lossy replaces invalid bytes, so any difference means the name is not UTF-8 and could
    // not be carried unchanged in JSON.
    if (utf8_lossy(name) != name) continue;  // not valid UTF-8
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log::warn(kTarget, "[Outbox] {} illisible : {}", path.string(), errno_text(errno));
      continue;
    }
    Sha256Hasher hasher;
    std::uint64_t size = 0;
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        // A signal interrupted the read before any data came; it is simply tried again.
        if (errno == EINTR) continue;
        log::warn(kTarget, "[Outbox] {} illisible : {}", path.string(), errno_text(errno));
        failed = true;
        break;
      }
      if (n == 0) break;
      hasher.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      // Counted from the bytes that were hashed, so size and hash describe the same content even
      // if the file changes during reading.
      size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Checked after the close, so a failed read does not leak the descriptor. The partial hash is
    // dropped with the file.
    if (failed) continue;
    OutboxFile f;
    // Numbered by files accepted so far: if the second of three is unreadable, the first and third
    // get "1" and "2".
    f.id = std::to_string(out.size() + 1);
    // Has to come before the next line, which moves `name` away.
    f.mime = mime_for_name(name);
    f.name = std::move(name);
    f.size = size;
    f.sha256 = hasher.finish_hex();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace ostrel::remote_viewer
