/*
 * Mirrors a set of temporary file paths in a registry file, so that a later run can remove what an
 * interrupted one left behind. Noting and forgetting a path change the set and rewrite the whole
 * registry under one mutex. Cleaning reads the registry back, deletes the entries that pass its
 * checks and stores an empty list. The functions at the end hold one shared instance for the
 * process.
 */
#include "core/pending_outputs.h"

#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/record_table.h"

namespace ostrel {

namespace {

// The registry as stored: each temporary file's path, byte for byte.
struct PendingOutputsFile {
  // JSON text is UTF-8 while a native path may hold other bytes, hence the encoding.
  std::vector<std::string> temporaires;  // base64 of the paths
};

}  // namespace

template <>
struct RecordSpec<PendingOutputsFile> {
  static constexpr std::string_view name = "PendingOutputs";
  static constexpr auto fields = std::make_tuple(field("temporaires", &PendingOutputsFile::temporaires));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

namespace fs = std::filesystem;

PendingOutputs::PendingOutputs(fs::path registry) : registry_(std::move(registry)) {}

// The caller holds mutex_, which is not recursive.
Status PendingOutputs::save_locked() {
  PendingOutputsFile f;
  for (const auto& p : listed_) f.temporaires.push_back(base64_encode(p));
  return write_file_atomic(registry_, to_json_text(write_json(f)));
}

Status PendingOutputs::note(const fs::path& temporary) {
  std::lock_guard lk(mutex_);
  // A path already listed is stored already: success, with no rewrite.
  if (!listed_.insert(temporary.native()).second) return {};
  if (auto saved = save_locked(); !saved) {
    // Undone so that the set matches the registry; otherwise a second note of this path would
    // succeed without being stored.
    listed_.erase(temporary.native());
    return saved;
  }
  return {};
}

void PendingOutputs::forget(const fs::path& temporary) {
  std::lock_guard lk(mutex_);
  if (listed_.erase(temporary.native()) == 0) return;
  // A registry not rewritten only lists a file that is gone: the next start
  // finds nothing there.
  (void)save_locked();
}

bool is_atomic_temporary_name(std::string_view name) {
  constexpr std::string_view kEnd = ".tmp";
  constexpr std::size_t kHex = 12;
  // The shortest name accepted has 19 characters, such as .a.0123456789ab.tmp. The length test
  // also keeps the substr calls and the index below in range.
  if (name.size() < 1 + 1 + 1 + kHex + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return false;
  std::string_view rest = name.substr(0, name.size() - kEnd.size());
  std::string_view hex = rest.substr(rest.size() - kHex);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return rest[rest.size() - kHex - 1] == '.';
}

PendingOutputs::Cleaned PendingOutputs::clean(fs::file_time_type started) {
  std::lock_guard lk(mutex_);
  Cleaned done;
  auto text = read_file(registry_);
  if (!text) return done;  // none yet
  std::vector<std::string> listed;
  if (auto parsed = parse_json(*text)) {
    if (auto f = read_json<PendingOutputsFile>(parsed->value, context_of(*parsed)))
      for (const auto& b : f->temporaires)
        if (auto bytes = base64_decode(b))
          listed.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  for (const auto& native : listed) {
    const fs::path p(native);
    std::error_code ec;
    // Only a regular file under a temporary name of ours, written before
    // this start: never a link, a folder or a file someone else made since.
    if (!p.is_absolute() || !is_atomic_temporary_name(p.filename().native())) continue;
    if (fs::symlink_status(p, ec).type() != fs::file_type::regular || ec) continue;
    auto written = fs::last_write_time(p, ec);
    // A file written exactly at the start time is left alone too.
    if (ec || written >= started) continue;
    auto size = fs::file_size(p, ec);
    if (fs::remove(p, ec) && !ec) {
      ++done.files;
      done.bytes += size;
    }
  }
  // Paths noted earlier in this run would be dropped here as well, so cleaning has to come first.
  listed_.clear();
  (void)save_locked();
  return done;
}

namespace {
std::shared_ptr<PendingOutputs>& installed() {
  static std::shared_ptr<PendingOutputs> outputs;
  return outputs;
}
}  // namespace

void install_pending_outputs(std::shared_ptr<PendingOutputs> outputs) { installed() = std::move(outputs); }

// Borrowed: the installed shared_ptr keeps ownership, and a later install may destroy the object.
PendingOutputs* pending_outputs() { return installed().get(); }

}  // namespace ostrel
