#pragma once
// Saved connection profiles of Canon CCAPI cameras, kept as entries (id →
// record) of the key-value store file ".profiles.dat" in the
// application-data folder. No network here: the front end connects.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel {
class App;
class Dispatcher;
// The eight profile commands (list, get, create, update, delete, test,
// device info, last use).
void register_ccapi_profile_commands(Dispatcher& dispatcher);
}  // namespace ostrel

namespace ostrel::capture::ccapi {

inline constexpr const char* kProfilesFile = ".profiles.dat";

struct CcapiProfile {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string ip;
  std::uint16_t port = 0;
  std::string api_version;
  std::optional<std::string> device_model;
  std::optional<std::string> device_serial;
  std::optional<std::string> last_used_at;
  std::string created_at;
  std::string updated_at;

  bool operator==(const CcapiProfile&) const = default;
};
OrderedJson to_json(const CcapiProfile& profile);

// What the front end gives for a new or changed profile.
struct ProfileInput {
  std::string name;
  std::optional<std::string> description;
  std::string ip;
  std::uint16_t port = 0;
  std::string api_version;
};

// Each gives nothing, or the error text.
std::optional<std::string> validate_name(std::string_view name);
std::optional<std::string> validate_ip(std::string_view ip);
std::optional<std::string> validate_api_version(std::string_view api_version);
// UTC, whole seconds, "Z".
std::string current_timestamp();

std::filesystem::path profiles_store(const App& app);

// Every readable profile: used ones first (latest use first), then the
// others (latest creation first).
Result<std::vector<CcapiProfile>> load_profiles(const std::filesystem::path& store);
Result<std::optional<CcapiProfile>> get_profile(const std::filesystem::path& store, const std::string& id);
Result<CcapiProfile> create_profile(const std::filesystem::path& store, const ProfileInput& input);
Result<CcapiProfile> update_profile(const std::filesystem::path& store, const std::string& id,
                                    const ProfileInput& input);
Status update_device_info(const std::filesystem::path& store, const std::string& id, const std::string& model,
                          const std::string& serial);
Status update_last_used(const std::filesystem::path& store, const std::string& id);
Status delete_profile(const std::filesystem::path& store, const std::string& id);
// Checks the address, port and API version; the test itself is the front end's.
Result<OrderedJson> test_connection(const std::string& ip, std::uint16_t port, const std::string& api_version);

}  // namespace ostrel::capture::ccapi
