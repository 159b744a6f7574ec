/*
 * Keeps the profiles of paired cameras in one JSON file, which is read and rewritten as a whole.
 * The functions that work on the file hold one lock for their full load, change and save, so two
 * changes in this process cannot overwrite each other. The *_unlocked helpers expect that lock to
 * be held already. The mutex is not recursive, so code holding it must call these helpers and not
 * load_all or save_all. Reading passes through ProfilesFile and ProfileRecord, writing through
 * NikonProfile::to_json.
 */
#include "nikon/profiles.h"

#include <mutex>

#include "core/json.h"
#include "core/record.h"
#include "core/uuid.h"
#include "nikon/state_files.h"

namespace ostrel::nikon::profiles {

namespace fs = std::filesystem;

namespace {

// One mutex serves all paths. As a function-local static it is created on first use, also when
// threads race for it.
std::mutex& profiles_lock() {
  static std::mutex m;
  return m;
}

// Turns an unreadable date into an error that carries the offending text.
Result<Instant> read_instant(const std::string& text) {
  auto t = parse_rfc3339(text);
  if (!t) return fail(invalid_value(Json(text), "an RFC 3339 date-time"));
  return *t;
}

// Reads one profile. The seven keys must stay the same as those in NikonProfile::to_json, or saved
// files no longer read back.
struct ProfileRecord {
  NikonProfile p;
  static Result<ProfileRecord> read(const Json& v, const ReadContext& ctx) {
    OSTREL_TRY(auto r, RecordReader::open(v, "NikonProfile",
                                          {"id", "cameraName", "cameraGuidHex", "lastAddr", "bonjourFullname",
                                           "createdAt", "lastUsedAt"},
                                          ctx, RecordReader::Shape::ObjectOnly));
    ProfileRecord out;
    std::string created, used;
    r.field("id", out.p.id);
    r.field("cameraName", out.p.camera_name);
    r.field("cameraGuidHex", out.p.camera_guid_hex);
    r.field("lastAddr", out.p.last_addr);
    r.field("bonjourFullname", out.p.bonjour_fullname);
    r.field("createdAt", created);
    r.field("lastUsedAt", used);
    // The dates were read as plain strings; they are parsed only once the record itself has passed
    // its check.
    OSTREL_CHECK(r.finish());
    OSTREL_TRY(out.p.created_at, read_instant(created));
    OSTREL_TRY(out.p.last_used_at, read_instant(used));
    return out;
  }
};

struct ProfilesFile {
  std::vector<ProfileRecord> profiles;
  static Result<ProfilesFile> read(const Json& v, const ReadContext& ctx) {
    OSTREL_TRY(auto r, RecordReader::open(v, "ProfilesFile", {"profiles"}, ctx, RecordReader::Shape::ObjectOnly));
    ProfilesFile out;
    r.field("profiles", out.profiles);
    OSTREL_CHECK(r.finish());
    return out;
  }
};

// A missing or empty file counts as no profiles, so the first pairing needs no set-up. Text that
// does not parse is an error instead, and the functions that change the list then return before
// saving, which leaves the file as it was.
Result<std::vector<NikonProfile>> load_unlocked(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::vector<NikonProfile>{};
  OSTREL_TRY(auto bytes, read_whole_file(path));
  if (!bytes || bytes->empty()) return std::vector<NikonProfile>{};
  auto doc = parse_json(*bytes);
  if (!doc) return fail("nikon profiles.json: " + doc.error());
  auto file = ProfilesFile::read(doc->value, context_of(*doc));
  if (!file) return fail("nikon profiles.json: " + file.error());
  std::vector<NikonProfile> out;
  for (auto& r : file->profiles) out.push_back(std::move(r.p));
  return out;
}

Status save_unlocked(const fs::path& path, const std::vector<NikonProfile>& profiles) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : profiles) list.push_back(p.to_json());
  OrderedJson file;
  file["profiles"] = std::move(list);
  std::string text;
  try {
    // The text is complete before writing starts, so an exception here becomes an error and the
    // existing file is not touched.
    text = to_json_pretty(file);
  } catch (const std::exception& e) {
    return fail(std::string("serialize: ") + e.what());
  }
  return write_via_tempfile(path, text);
}

}  // namespace

OrderedJson NikonProfile::to_json() const {
  OrderedJson j;
  j["id"] = id;
  j["cameraName"] = camera_name;
  j["cameraGuidHex"] = camera_guid_hex;
  j["lastAddr"] = last_addr;
  j["bonjourFullname"] = bonjour_fullname;
  j["createdAt"] = format_rfc3339(created_at, SecondsFormat::Auto, true);
  j["lastUsedAt"] = format_rfc3339(last_used_at, SecondsFormat::Auto, true);
  return j;
}

fs::path profiles_path(const fs::path& app_data) { return app_data / "nikon" / "profiles.json"; }

// The lock covers only this read. A load_all followed by a save_all is not one step: a change made
// in between would be overwritten.
Result<std::vector<NikonProfile>> load_all(const fs::path& path) {
  std::lock_guard lk(profiles_lock());
  return load_unlocked(path);
}

Status save_all(const fs::path& path, const std::vector<NikonProfile>& profiles) {
  std::lock_guard lk(profiles_lock());
  return save_unlocked(path, profiles);
}

// The camera GUID identifies a profile. Pairing a known camera again keeps `id` and `created_at`
// and replaces name, address, Bonjour name and last use; an unknown GUID adds a profile with a new
// id.
Result<NikonProfile> record_pairing_success(const fs::path& path, const std::string& camera_name,
                                            const Guid& camera_guid, std::string last_addr,
                                            std::string bonjour_fullname) {
  std::lock_guard lk(profiles_lock());
  std::string hex = guid_hex(camera_guid);
  OSTREL_TRY(auto list, load_unlocked(path));
  // Taken once, so a new profile has equal creation and last-use times.
  Instant now = now_utc();
  NikonProfile* stored = nullptr;
  for (auto& p : list) {
    if (p.camera_guid_hex == hex) {
      stored = &p;
      break;
    }
  }
  if (stored) {
    stored->camera_name = camera_name;
    stored->last_addr = std::move(last_addr);
    stored->bonjour_fullname = std::move(bonjour_fullname);
    stored->last_used_at = now;
  } else {
    NikonProfile p;
    p.id = uuid_v4();
    p.camera_name = camera_name;
    p.camera_guid_hex = hex;
    p.last_addr = std::move(last_addr);
    p.bonjour_fullname = std::move(bonjour_fullname);
    p.created_at = now;
    p.last_used_at = now;
    list.push_back(std::move(p));
    // Set after push_back, which may move the elements and would invalidate an earlier pointer.
    stored = &list.back();
  }
  // The result must not refer into `list`, which ends with this function.
  NikonProfile copy = *stored;
  OSTREL_CHECK(save_unlocked(path, list));
  return copy;
}

// An unknown id is no error: the result is success and the file is not rewritten.
Status touch(const fs::path& path, const std::string& id) {
  std::lock_guard lk(profiles_lock());
  OSTREL_TRY(auto list, load_unlocked(path));
  for (auto& p : list) {
    if (p.id == id) {
      p.last_used_at = now_utc();
      return save_unlocked(path, list);
    }
  }
  return {};
}

// Returns false, without writing, when no profile has this id. True means that the shortened list
// was saved; a failed save is returned as an error.
Result<bool> remove(const fs::path& path, const std::string& id) {
  std::lock_guard lk(profiles_lock());
  OSTREL_TRY(auto list, load_unlocked(path));
  auto before = list.size();
  std::erase_if(list, [&](const NikonProfile& p) { return p.id == id; });
  if (list.size() == before) return false;
  OSTREL_CHECK(save_unlocked(path, list));
  return true;
}

}  // namespace ostrel::nikon::profiles
