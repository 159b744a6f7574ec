#include "capture/ftp_transfers.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include <fmt/core.h>

#include "capture/ftp_integrity.h"
#include "capture/ftp_internal.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

namespace ostrel::capture {

namespace fs = std::filesystem;

std::uint64_t system_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string display_name(const fs::path& path) {
  if (!path.has_filename()) return {};
  std::string name = path.filename().native();
  if (name == ".." || name == ".") return {};
  return utf8_lossy(name);
}

bool is_temp_name(const fs::path& path) {
  if (!path.has_filename()) return false;
  std::string name = path.filename().native();
  // A hidden name is a client's own while it writes (lftp's ".in.*.").
  if (name.starts_with('.') && name != "." && name != "..") return true;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (utf8_lossy(ext) != ext) return false;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "tmp" || ext == "part" || ext == "partial" || ext == "crdownload";
}

std::string quoted(const fs::path& path) {
  const std::string& s = path.native();
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid && n > 1) valid = utf8_lossy(s.substr(i, n)) == s.substr(i, n);  // overlong forms, surrogates
    if (!valid) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
          else out.push_back(static_cast<char>(c));
      }
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FtpPendingTransfers::debug() const {
  return fmt::format("FtpPendingTransfers {{ receiving: {}, stalled: {}, ingesting: {} }}", receiving, stalled,
                     ingesting);
}

OrderedJson to_json(const FtpPendingTransfers& p) {
  OrderedJson j;
  j["receiving"] = p.receiving;
  j["stalled"] = p.stalled;
  j["ingesting"] = p.ingesting;
  return j;
}

OrderedJson upload_payload(std::string_view filename, std::uint64_t bytes) {
  OrderedJson j;
  j["filename"] = std::string(filename);
  j["bytes"] = bytes;
  return j;
}

// ---- FtpTransfers ----------------------------------------------------------

std::shared_ptr<FtpTransfers> FtpTransfers::make(Clock clock) {
  return std::shared_ptr<FtpTransfers>(new FtpTransfers(std::move(clock)));
}

FtpTransfers::ReceivingGuard FtpTransfers::begin() {
  std::uint64_t id = next_id_.fetch_add(1);
  auto stamp = std::make_shared<std::atomic<std::uint64_t>>(now());
  {
    std::lock_guard lk(mutex_);
    receiving_.emplace(id, stamp);
  }
  return ReceivingGuard(shared_from_this(), std::move(stamp), id);
}

void FtpTransfers::end(std::uint64_t id) {
  std::lock_guard lk(mutex_);
  receiving_.erase(id);
}

FtpTransfers::ReceivingGuard::~ReceivingGuard() {
  if (transfers_) transfers_->end(id_);
}

void FtpTransfers::queued(const fs::path& path) {
  std::lock_guard lk(queued_mutex_);
  ++queued_[path];
}

void FtpTransfers::handled(const fs::path& path) {
  std::lock_guard lk(queued_mutex_);
  auto it = queued_.find(path);
  if (it != queued_.end() && --it->second == 0) queued_.erase(it);
}

bool FtpTransfers::in_queue(const fs::path& path) const {
  std::lock_guard lk(queued_mutex_);
  return queued_.contains(path);
}

void FtpTransfers::answered(const fs::path& name, FileId held) {
  std::lock_guard lk(answered_mutex_);
  if (auto it = answered_.find(name); it != answered_.end()) answered_order_.erase(it->second.second);
  answered_[name] = {held, ++answers_};
  answered_order_[answers_] = name;
  while (answered_.size() > kMaxAnsweredNames) {
    auto oldest = answered_order_.begin();
    answered_.erase(oldest->second);
    answered_order_.erase(oldest);
  }
}

void FtpTransfers::rewritten(const fs::path& name) {
  std::lock_guard lk(answered_mutex_);
  auto it = answered_.find(name);
  if (it == answered_.end()) return;
  answered_order_.erase(it->second.second);
  answered_.erase(it);
}

std::optional<FileId> FtpTransfers::answered_as(const fs::path& name) const {
  std::lock_guard lk(answered_mutex_);
  auto it = answered_.find(name);
  if (it == answered_.end()) return std::nullopt;
  return it->second.first;
}

FtpPendingTransfers FtpTransfers::pending() const {
  FtpPendingTransfers p;
  std::uint64_t t = now();
  {
    std::lock_guard lk(mutex_);
    for (const auto& [id, stamp] : receiving_) {
      std::uint64_t last = stamp->load();
      std::uint64_t idle = last > t ? 0 : t - last;
      if (idle >= kStalledAfterMs) ++p.stalled;
      else ++p.receiving;
    }
  }
  p.ingesting = ingesting_.load();
  return p;
}

// ---- the ingest channel ----------------------------------------------------

IngestChannel::Sender::Sender(std::shared_ptr<IngestChannel> ch) : ch_(std::move(ch)) {
  std::lock_guard lk(ch_->mutex_);
  ++ch_->senders_;
}

IngestChannel::Sender::Sender(const Sender& o) : ch_(o.ch_) {
  if (!ch_) return;
  std::lock_guard lk(ch_->mutex_);
  ++ch_->senders_;
}

IngestChannel::Sender::~Sender() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mutex_);
  if (--ch_->senders_ == 0) ch_->cv_.notify_all();
}

bool IngestChannel::Sender::send(IngestItem item) const {
  if (!ch_) return false;
  std::lock_guard lk(ch_->mutex_);
  if (ch_->receiver_gone_) return false;
  ch_->items_.push_back(std::move(item));
  ch_->cv_.notify_all();
  return true;
}

IngestChannel::Receiver::~Receiver() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mutex_);
  ch_->receiver_gone_ = true;
  ch_->items_.clear();
}

std::optional<IngestItem> IngestChannel::Receiver::recv() const {
  std::unique_lock lk(ch_->mutex_);
  ch_->cv_.wait(lk, [&] { return !ch_->items_.empty() || ch_->senders_ == 0; });
  if (ch_->items_.empty()) return std::nullopt;
  IngestItem item = std::move(ch_->items_.front());
  ch_->items_.pop_front();
  return item;
}

std::pair<IngestChannel::Sender, IngestChannel::Receiver> IngestChannel::make() {
  auto ch = std::shared_ptr<IngestChannel>(new IngestChannel());
  return {Sender(ch), Receiver(ch)};
}

// ---- TrackedFs -------------------------------------------------------------

TrackedFs::TrackedFs(ConfinedFs inner, fs::path root, std::shared_ptr<FtpTransfers> transfers,
                     IngestChannel::Sender ingest_tx, std::shared_ptr<RunTarget> target, Emitter emit)
    : inner_(std::move(inner)),
      root_(std::move(root)),
      transfers_(std::move(transfers)),
      ingest_tx_(std::move(ingest_tx)),
      target_(std::move(target)),
      emit_(std::move(emit)) {}

fs::path TrackedFs::full_path(const ftp::VirtualPath& path) const {
  fs::path p = root_;
  for (const auto& part : path) p /= part;
  return p;
}

void TrackedFs::emit(std::string_view event, const OrderedJson& payload) const {
  if (!emit_) return;
  try {
    emit_(event, payload);
  } catch (...) {  // a failing listener changes nothing here
  }
}

TrackedFs::Upload::Upload(TrackedFs& owner, fs::path full, std::string name, FtpTransfers::ReceivingGuard guard,
                          FsFile file, std::uint64_t offset)
    : owner_(&owner),
      full_(std::move(full)),
      name_(std::move(name)),
      guard_(std::move(guard)),
      file_(std::move(file)),
      offset_(offset),
      bytes_total_(offset),
      last_progress_ms_(owner.transfers_->now()) {}

FsError TrackedFs::Upload::told(FsError e) const {
  // A full disk is told for the upload folder and the photo.
  if (is_disk_full(e.code)) e.text = disk_full_text(full_.parent_path(), name_);
  return e;
}

void TrackedFs::Upload::received(std::size_t n) {
  if (n == 0) return;
  std::uint64_t t = owner_->transfers_->now();
  guard_->last_activity().store(t);
  bytes_total_ += n;
  std::uint64_t since = t >= last_progress_ms_ ? t - last_progress_ms_ : 0;
  if (since >= kProgressEveryMs) {
    last_progress_ms_ = t;
    owner_->emit("ftp:upload-progress", upload_payload(name_, bytes_total_));
  }
}

FsStatus TrackedFs::Upload::write(const char* data, std::size_t size) {
  auto r = file_.write_all(data, size);
  if (!r) return std::unexpected(told(r.error()));
  written_ += size;
  unsent_ += size;
  if (unsent_ >= kWritebackEvery) {
    file_.start_writeback(offset_ + written_ - unsent_, unsent_);
    unsent_ = 0;
  }
  return r;
}

Result<std::uint64_t> TrackedFs::Upload::finish() {
  // "226" means on disk: the photo's bytes, its note and the folder entries
  // that name them, all flushed before anything is answered. The tail's
  // write-back starts first and runs while the note is written; the photo's
  // flush then commits the note and the names too, and the flushes after it
  // find them committed.
  file_.start_writeback(offset_ + written_ - unsent_, unsent_);
  unsent_ = 0;
  auto bytes_on_disk = [this]() -> Status {
    if (auto flushed = file_.flush_and_close(); !flushed) return ostrel::fail(told(flushed.error()).text);
    return {};
  };
  const bool final_name = !is_temp_name(full_);
  Status stored = final_name ? owner_->enqueue(full_, &file_, bytes_on_disk) : bytes_on_disk();
  if (stored && !final_name) {
    stored = flush_folders(owner_->root_, full_);
    if (!stored) stored = ostrel::fail(disk_full_for(stored.error(), full_.parent_path(), name_));
  }
  if (!stored) {
    file_ = FsFile();
    owner_->emit("ftp:upload-failed", upload_payload(name_, 0));
    log::warn(kFtpLog, "[FTP] envoi interrompu : {} ({})", quoted(full_), stored.error());
    guard_.reset();
    return std::unexpected(stored.error());
  }
  log::info(kFtpLog, "[FTP] envoi terminé : {} ({} octets, reprise à {})", quoted(full_), written_, offset_);
  if (!final_name) log::info(kFtpLog, "[FTP] nom provisoire, ingestion au renommage : {}", quoted(full_));
  guard_.reset();  // after the enqueue: the photo is always counted somewhere
  return written_;
}

void TrackedFs::Upload::fail(std::string_view error) {
  file_ = FsFile();
  owner_->emit("ftp:upload-failed", upload_payload(name_, 0));
  log::warn(kFtpLog, "[FTP] envoi interrompu : {} ({})", quoted(full_), error);
  guard_.reset();
}

FsResult<TrackedFs::Upload> TrackedFs::begin_store(const ftp::VirtualPath& path, std::uint64_t offset, bool append) {
  fs::path full = full_path(path);
  std::string name = display_name(full);
  if (append) {  // APPE continues at the end of what is there
    auto st = inner_.stat(path);
    offset = st && !st->is_dir && !st->is_link ? st->size : 0;
  }
  auto guard = transfers_->begin();
  emit("ftp:upload-start", upload_payload(name, offset));
  auto file = [&]() -> FsResult<FsFile> {
    std::lock_guard lk(upload_names_mutex());
    // A name answered 226 is never continued: its photo is whole (waiting,
    // or filed), and a resume would add another photo's bytes to it.
    if ((offset > 0 || append) && transfers_->answered_as(full))
      return std::unexpected(FsError{EEXIST, std::string(kResumeOfAReceivedPhoto)});
    auto opened = inner_.open_write(path, offset, append);
    // A new file has the name: a resume continues it.
    if (opened && offset == 0 && !append) transfers_->rewritten(full);
    return opened;
  }();
  if (!file) {
    FsError e = file.error();
    if (is_disk_full(e.code)) e.text = disk_full_text(full.parent_path(), name);
    emit("ftp:upload-failed", upload_payload(name, 0));
    log::warn(kFtpLog, "[FTP] envoi interrompu : {} ({})", quoted(full), e.text);
    return std::unexpected(std::move(e));
  }
  return Upload(*this, std::move(full), std::move(name), std::move(guard), std::move(*file), offset);
}

FsStatus TrackedFs::rename(const ftp::VirtualPath& from, const ftp::VirtualPath& to) {
  fs::path old_full = full_path(from);
  fs::path new_full = full_path(to);
  const bool queue = is_temp_name(old_full) && !is_temp_name(new_full);
  Result<ReceivedNote> taken = ReceivedNote{};
  {
    // The photo gets its own file under the name it was just given, before
    // any other store can take that name.
    std::lock_guard lk(upload_names_mutex());
    // The name of a photo waiting for its import stays with it.
    if (auto held = transfers_->answered_as(old_full)) {
      struct stat st {};
      if (::lstat(old_full.c_str(), &st) == 0 && held->is(st))
        return std::unexpected(FsError{EBUSY, "photo reçue, en attente de son import"});
    }
    auto r = inner_.rename(from, to);
    if (!r) return r;
    if (new_full != old_full) transfers_->rewritten(new_full);
    if (queue) taken = take(new_full, nullptr);
  }
  if (!queue) return {};
  log::info(kFtpLog, "[FTP] renommé après envoi : {}", quoted(new_full));
  Status queued = taken ? enqueue_taken(std::move(*taken), nullptr, {}) : refuse(new_full, taken.error());
  if (!queued) return std::unexpected(FsError{EIO, queued.error()});
  return {};
}

Result<ReceivedNote> TrackedFs::take(const fs::path& full, const FsFile* open) {
  auto pair = target_ ? target_->get() : RunTarget::Pair{};
  ReceivedNote note{full, std::move(pair.patient_id), std::move(pair.session_id),
                    format_rfc3339(now_utc(), SecondsFormat::Millis, true)};
  OSTREL_CHECK(hold_received(root_, note, open));
  return note;
}

Status TrackedFs::refuse(const fs::path& full, const std::string& error) const {
  log::error(kFtpLog, "[FTP] photo non notée, refusée : {} ({})", quoted(full), error);
  // A full disk is told for the upload folder and the photo.
  return fail(write_failure_text(error, full.parent_path(), display_name(full), "photo non enregistrée : " + error));
}

Status TrackedFs::enqueue(const fs::path& full, const FsFile* open, const std::function<Status()>& bytes_on_disk) {
  Result<ReceivedNote> taken = [&] {
    std::lock_guard lk(upload_names_mutex());
    return take(full, open);
  }();
  if (!taken) return refuse(full, taken.error());
  return enqueue_taken(std::move(*taken), open, bytes_on_disk);
}

Status TrackedFs::unfinished(const ReceivedNote& note, const std::string& reason,
                             const std::function<Status()>& bytes_on_disk) {
  // Not a photo yet: the bytes stay under the client's name, where a
  // REST or an APPE continues them, and nothing of them is noted.
  drop_received_note(root_, note);
  Status kept = bytes_on_disk ? bytes_on_disk() : Status{};
  if (kept) kept = flush_folders(root_, note.path);
  if (!kept) return fail(disk_full_for(kept.error(), note.path.parent_path(), display_name(note.path)));
  log::warn(kFtpLog, "[FTP] photo incomplète, non importée : {} ({})", quoted(note.path), reason);
  OrderedJson payload;
  payload["filename"] = display_name(note.path);
  emit("ftp:incomplete", payload);
  return {};
}

Status TrackedFs::enqueue_taken(ReceivedNote note, const FsFile* open, const std::function<Status()>& bytes_on_disk) {
  const fs::path photo = received_photo(root_, note);
  // A file cut short is the client's unfinished transfer, not a photo: it
  // is neither held nor queued.
  if (auto whole = check_complete(photo); !whole) return unfinished(note, whole.error(), bytes_on_disk);
  struct stat upload {};
  const bool known = open && ::fstat(open->fd(), &upload) == 0;
  // In a queue from before its note is written: an opening of the catalog
  // that reads the note meanwhile leaves it to this one.
  transfers_->queued(photo);
  // The photo's own file, its note, its bytes and their names in the
  // folders (a store, a rename) reach the disk before the camera is told:
  // a stop or a power cut from then on cannot lose it, nor a later store
  // of the same name replace it.
  Status noted = write_received_note(root_, note);
  if (noted && bytes_on_disk) noted = bytes_on_disk();
  if (noted) noted = flush_received_note(root_, note);
  if (!noted) {
    transfers_->handled(photo);
    drop_received_note(root_, note);
    return refuse(note.path, noted.error());
  }
  // Received: until it is filed, the name the client gave shows the photo
  // it sent (SIZE, MDTM, LIST), and no resume continues it. A later store
  // of the name makes a file of its own; the photo keeps its own name.
  std::optional<FileId> client_file;
  {
    std::lock_guard lk(upload_names_mutex());
    struct stat named {}, own {};
    if (::lstat(note.path.c_str(), &named) == 0 &&
        ((::lstat(photo.c_str(), &own) == 0 && FileId::of(own).is(named)) || (known && FileId::of(upload).is(named)))) {
      client_file = FileId::of(named);
      transfers_->answered(note.path, *client_file);
    }
  }
  transfers_->add_ingesting();
  if (!ingest_tx_.send(IngestItem{std::move(note), root_, false, client_file})) {
    transfers_->sub_ingesting();
    transfers_->handled(photo);
    // Noted: the next opening of the catalog or start of the server takes it.
    log::error(kFtpLog, "[FTP] file d'ingestion fermée, photo non importée");
  }
  return {};
}

std::size_t requeue_received(const fs::path& root, FtpTransfers& transfers, const IngestChannel::Sender& tx) {
  std::size_t n = 0;
  for (auto& note : read_received_notes(root)) {
    const fs::path photo = received_photo(root, note);
    if (transfers.in_queue(photo)) continue;
    // The client's name still of the photo (a stop came before its import)
    // shows it until it is filed, as in the run that received it.
    std::optional<FileId> client_file;
    if (struct stat named {}, own {}; !note.id.empty() && ::lstat(note.path.c_str(), &named) == 0 &&
                                      ::lstat(photo.c_str(), &own) == 0 && FileId::of(own).is(named)) {
      client_file = FileId::of(named);
      transfers.answered(note.path, *client_file);
    }
    transfers.add_ingesting();
    transfers.queued(photo);
    if (!tx.send(IngestItem{note, root, true, client_file})) {
      transfers.sub_ingesting();
      transfers.handled(photo);
      break;
    }
    log::info(kFtpLog, "[FTP] photo reçue avant l'arrêt, reprise : {} (séance {}, reçue le {})", quoted(note.path),
              note.session_id, note.received_at);
    ++n;
  }
  return n;
}

}  // namespace ostrel::capture
