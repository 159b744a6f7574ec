#pragma once
// The root folder of the open catalog, for the machine summary.
#include <filesystem>
#include <optional>

namespace ostrel {
class App;
}

namespace ostrel::system_info {

// Locks the catalog state only while it copies the root path. Nothing when
// no catalog is open or the state's lock is poisoned.
std::optional<std::filesystem::path> open_catalog_root(App& app);

}  // namespace ostrel::system_info
