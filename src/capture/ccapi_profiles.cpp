/*
 * Keeps camera connection profiles as JSON records in a key-value store, checks their input and
 * binds the commands that reach them. Each store access runs in a settings::with_store callback
 * whose bool tells whether the entries were changed: reads give false, changes give true. Edits of
 * an existing profile share change_profile for lookup, errors and write-back, while create_profile
 * puts its new entry directly. Name, address, port and API version are checked before the store is
 * touched. The command handlers unpack arguments, call these functions and turn the results into
 * JSON.
 */
#include "capture/ccapi_profiles.h"

#include <algorithm>

#include "catalog/name_folding.h"
#include "core/json.h"
#include "core/record_table.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "settings/kv_store.h"

namespace ostrel {

// The strings below are the JSON keys both of the stored entries and of the command replies,
// because put and to_json write through the same spec. Renaming one therefore changes the saved
// format and what the front end receives.
template <>
struct RecordSpec<capture::ccapi::CcapiProfile> {
  using T = capture::ccapi::CcapiProfile;
  static constexpr std::string_view name = "CCAPIProfile";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("description", &T::description).or_default(),
      field("ip", &T::ip), field("port", &T::port), field("api_version", &T::api_version),
      field("device_model", &T::device_model).or_default(), field("device_serial", &T::device_serial).or_default(),
      field("last_used_at", &T::last_used_at).or_default(), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at));
  // Unknown keys are tolerated, so an entry carrying extra fields can still be read as a profile.
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

}  // namespace ostrel

namespace ostrel::capture::ccapi {

namespace fs = std::filesystem;

OrderedJson to_json(const CcapiProfile& profile) { return write_json(profile); }

namespace {

// The first failing check decides the message, in the order name, address, port, version. The port
// is 16 bits wide, so 0 is the one value outside 1-65535 left to refuse.
std::optional<std::string> validate_input(const ProfileInput& input) {
  if (auto e = validate_name(input.name)) return e;
  if (auto e = validate_ip(input.ip)) return e;
  if (input.port == 0) return "Port must be 1-65535";
  return validate_api_version(input.api_version);
}

using settings::StoreEntries;

// The entry of `id` read as a profile: none when absent, an error when unreadable.
Result<std::optional<CcapiProfile>> entry_of(const StoreEntries& entries, const std::string& id) {
  auto it = entries.find(id);
  // An absent id is a success holding an empty optional, which lets callers tell it apart from the
  // unreadable entry that fails below.
  if (it == entries.end()) return std::optional<CcapiProfile>{};
  auto p = read_json<CcapiProfile>(it->second);
  if (!p) return fail("Invalid profile data");
  return std::optional<CcapiProfile>(std::move(*p));
}

// Inserts or replaces the entry under p.id. A change must therefore leave the id alone: a new id
// would add a second entry and leave the old one in place.
void put(StoreEntries& entries, const CcapiProfile& p) { entries[p.id] = Json(write_json(p)); }

// Reads the profile `id`, changes it with `change` and saves it.
Result<CcapiProfile> change_profile(const fs::path& store, const std::string& id,
                                    const std::function<void(CcapiProfile&)>& change) {
  // Carries the profile out of the callback, whose own result is just the bool for the store.
  CcapiProfile changed;
  OSTREL_CHECK(settings::with_store(store, [&](StoreEntries& entries) -> Result<bool> {
    OSTREL_TRY(auto found, entry_of(entries, id));
    // An unknown id is an error, so an update never creates a profile.
    if (!found) return fail("Profile not found");
    change(*found);
    // Must come before the move on the next line, which leaves *found without its contents.
    put(entries, *found);
    changed = std::move(*found);
    return true;
  }));
  return changed;
}

}  // namespace

std::optional<std::string> validate_name(std::string_view name) {
  // Emptiness and length are judged on the trimmed text, but create_profile and update_profile
  // store the name as it was given. The limit counts UTF-8 characters, not bytes, so 50 accented
  // letters still pass.
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return "Profile name cannot be empty";
  if (catalog::utf8_char_count(trimmed) > 50) return "Profile name too long (max 50 characters)";
  return std::nullopt;
}

std::optional<std::string> validate_ip(std::string_view ip) {
  // Splits at each dot and keeps empty pieces: "1.2.3" gives three parts and fails the count,
  // while "1.2.3." gives four and fails on the empty last octet.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = ip.find('.', start);
    parts.push_back(ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return "IP must have 4 octets";
  for (std::string_view part : parts) {
    std::string_view digits = part;
    // One leading plus sign is accepted, so "+7" counts as 7; a lone "+" leaves no digits and is
    // refused.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      // Compares as text instead of converting, so a long run of digits cannot overflow. Leading
      // zeros are dropped first: "007" becomes "7" and "000" becomes "0". Two digits or fewer
      // always fit; with exactly three, text order equals numeric order, so "255" passes and "256"
      // does not.
      std::size_t first = digits.find_first_not_of('0');
      std::string_view significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
      ok = significant.size() < 3 || (significant.size() == 3 && significant <= "255");
    }
    if (!ok) return "Invalid IP octet: " + std::string(part);
  }
  return std::nullopt;
}

std::optional<std::string> validate_api_version(std::string_view v) {
  if (v == "ver100" || v == "ver110" || v == "ver120" || v == "ver130") return std::nullopt;
  return "Invalid API version. Must be ver100, ver110, ver120, or ver130";
}

std::string current_timestamp() { return format_rfc3339(now_utc(), SecondsFormat::Secs, true); }

fs::path profiles_store(const App& app) { return app.folders().app_data / kProfilesFile; }

Result<std::vector<CcapiProfile>> load_profiles(const fs::path& store) {
  std::vector<CcapiProfile> out;
  OSTREL_CHECK(settings::with_store(store, [&](StoreEntries& entries) -> Result<bool> {
    // Entries that do not read as a profile are skipped, so one bad record does not make the whole
    // list fail.
    for (const auto& [key, value] : entries)
      if (auto p = read_json<CcapiProfile>(value)) out.push_back(std::move(*p));
    return false;
  }));
  // The timestamps are compared as text, which follows time order as long as they have the
  // fixed-width UTC form of current_timestamp. Profiles with equal times keep the order the store
  // gave them.
  std::stable_sort(out.begin(), out.end(), [](const CcapiProfile& a, const CcapiProfile& b) {
    // Settles the mixed case first; after it both sides have a last use or neither has, so
    // dereferencing both below is valid.
    if (a.last_used_at.has_value() != b.last_used_at.has_value()) return a.last_used_at.has_value();
    if (a.last_used_at) return *a.last_used_at > *b.last_used_at;
    return a.created_at > b.created_at;
  });
  return out;
}

Result<std::optional<CcapiProfile>> get_profile(const fs::path& store, const std::string& id) {
  std::optional<CcapiProfile> out;
  OSTREL_CHECK(settings::with_store(store, [&](StoreEntries& entries) -> Result<bool> {
    // An unreadable entry gives an empty result here, the same as an absent one, whereas
    // change_profile reports it as an error.
    if (auto found = entry_of(entries, id)) out = std::move(*found);
    return false;
  }));
  return out;
}

Result<CcapiProfile> create_profile(const fs::path& store, const ProfileInput& input) {
  if (auto e = validate_input(input)) return fail(*e);
  CcapiProfile p;
  // Taken once so that created_at and updated_at of a new profile are equal even if a second
  // passes meanwhile.
  std::string now = current_timestamp();
  p.id = uuid_v4();
  p.name = input.name;
  p.description = input.description;
  p.ip = input.ip;
  p.port = input.port;
  p.api_version = input.api_version;
  p.created_at = now;
  p.updated_at = now;
  OSTREL_CHECK(settings::with_store(store, [&](StoreEntries& entries) -> Result<bool> {
    put(entries, p);
    return true;
  }));
  return p;
}

// Replaces all the input fields, so a missing description clears the stored one. Id, creation
// time, device details and last use are kept.
Result<CcapiProfile> update_profile(const fs::path& store, const std::string& id, const ProfileInput& input) {
  if (auto e = validate_input(input)) return fail(*e);
  return change_profile(store, id, [&](CcapiProfile& p) {
    p.name = input.name;
    p.description = input.description;
    p.ip = input.ip;
    p.port = input.port;
    p.api_version = input.api_version;
    p.updated_at = current_timestamp();
  });
}

Status update_device_info(const fs::path& store, const std::string& id, const std::string& model,
                          const std::string& serial) {
  OSTREL_CHECK(change_profile(store, id, [&](CcapiProfile& p) {
    p.device_model = model;
    p.device_serial = serial;
    p.updated_at = current_timestamp();
  }));
  return {};
}

// Marking a use also moves updated_at, and puts the profile ahead of those used earlier in
// load_profiles.
Status update_last_used(const fs::path& store, const std::string& id) {
  OSTREL_CHECK(change_profile(store, id, [&](CcapiProfile& p) {
    std::string now = current_timestamp();
    p.last_used_at = now;
    p.updated_at = now;
  }));
  return {};
}

Status delete_profile(const fs::path& store, const std::string& id) {
  // Deleting an unknown id succeeds: erase removes nothing and the callback reports no change.
  return settings::with_store(store, [&](StoreEntries& entries) -> Result<bool> { return entries.erase(id) > 0; });
}

// Opens no connection. Valid input gives a fixed reply that refers the caller to the front end;
// the checks match validate_input without the name.
Result<OrderedJson> test_connection(const std::string& ip, std::uint16_t port, const std::string& api_version) {
  if (auto e = validate_ip(ip)) return fail(*e);
  if (port == 0) return fail("Port must be 1-65535");
  if (auto e = validate_api_version(api_version)) return fail(*e);
  OrderedJson j;
  j["message"] = "Connection test should be performed in JavaScript with proxyFetch";
  j["status"] = "test_mode";
  return j;
}

}  // namespace ostrel::capture::ccapi

namespace ostrel {

void register_ccapi_profile_commands(Dispatcher& d) {
  namespace cc = capture::ccapi;
  // Shared by create and update, which copy it into their handlers because those can run after
  // this function has returned. The first argument that cannot be read ends the command with its
  // error.
  auto input_of = [](CommandContext& c) -> Result<cc::ProfileInput> {
    cc::ProfileInput in;
    OSTREL_TRY(in.name, c.arg<std::string>("name"));
    OSTREL_TRY(in.description, c.arg<std::optional<std::string>>("description"));
    OSTREL_TRY(in.ip, c.arg<std::string>("ip"));
    OSTREL_TRY(in.port, c.arg<std::uint16_t>("port"));
    OSTREL_TRY(in.api_version, c.arg<std::string>("apiVersion"));
    return in;
  };
  d.bind("list_ccapi_profiles", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto profiles, cc::load_profiles(cc::profiles_store(c.app())));
    OrderedJson out = OrderedJson::array();
    for (const auto& p : profiles) out.push_back(cc::to_json(p));
    return out;
  });
  d.bind("get_ccapi_profile", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto p, cc::get_profile(cc::profiles_store(c.app()), id));
    // An unknown id is answered with JSON null, not with an error.
    return p ? cc::to_json(*p) : OrderedJson(nullptr);
  });
  d.bind("create_ccapi_profile", [input_of](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto in, input_of(c));
    OSTREL_TRY(auto p, cc::create_profile(cc::profiles_store(c.app()), in));
    return cc::to_json(p);
  });
  d.bind("update_ccapi_profile", [input_of](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto in, input_of(c));
    OSTREL_TRY(auto p, cc::update_profile(cc::profiles_store(c.app()), id, in));
    return cc::to_json(p);
  });
  d.bind("update_ccapi_profile_device_info", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_TRY(auto model, c.arg<std::string>("deviceModel"));
    OSTREL_TRY(auto serial, c.arg<std::string>("deviceSerial"));
    OSTREL_CHECK(cc::update_device_info(cc::profiles_store(c.app()), id, model, serial));
    return OrderedJson(nullptr);
  });
  d.bind("update_ccapi_profile_last_used", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_CHECK(cc::update_last_used(cc::profiles_store(c.app()), id));
    return OrderedJson(nullptr);
  });
  d.bind("delete_ccapi_profile", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("id"));
    OSTREL_CHECK(cc::delete_profile(cc::profiles_store(c.app()), id));
    return OrderedJson(nullptr);
  });
  d.bind("test_ccapi_connection", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ip, c.arg<std::string>("ip"));
    OSTREL_TRY(auto port, c.arg<std::uint16_t>("port"));
    OSTREL_TRY(auto api_version, c.arg<std::string>("apiVersion"));
    return cc::test_connection(ip, port, api_version);
  });
}

}  // namespace ostrel
