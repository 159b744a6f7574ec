#pragma once
// Paired Nikon bodies: "profiles.json" in the folder "nikon" of the
// application-data folder. Every change is a read-modify-write of the whole
// file under one process-wide lock, so two commands changing the profiles
// at once (a delete during a reconnection) never undo each other.
#include "core/json_fwd.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "nikon/ptpip.h"

namespace ostrel::nikon::profiles {

struct NikonProfile {
  std::string id;
  std::string camera_name;
  std::string camera_guid_hex;
  std::string last_addr;
  std::string bonjour_fullname;
  Instant created_at{};
  Instant last_used_at{};
  OrderedJson to_json() const;
};

// folder / "nikon" / "profiles.json".
std::filesystem::path profiles_path(const std::filesystem::path& app_data);

// Missing or 0-byte file: empty. Bad JSON: "nikon profiles.json: {reader's message}".
Result<std::vector<NikonProfile>> load_all(const std::filesystem::path& path);
Status save_all(const std::filesystem::path& path, const std::vector<NikonProfile>& profiles);

// Adds the body (looked up by its GUID hex text, exactly) or refreshes its
// name, address, Bonjour name and last use; answers the stored profile.
Result<NikonProfile> record_pairing_success(const std::filesystem::path& path, const std::string& camera_name,
                                            const Guid& camera_guid, std::string last_addr,
                                            std::string bonjour_fullname);
// Sets lastUsedAt of the first profile with that id; an unknown id is no error.
Status touch(const std::filesystem::path& path, const std::string& id);
// Removes every profile with that id; false (nothing written) when none.
Result<bool> remove(const std::filesystem::path& path, const std::string& id);

}  // namespace ostrel::nikon::profiles
