// Commands of the catalog store itself.
#include <filesystem>

#include "catalog/catalog_config.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"

namespace ostrel {

void register_catalog_store_commands(Dispatcher& d) {
  // The owner recorded in the catalog at `path`, or null. Never fails once
  // its argument is read.
  d.bind("catalog_owner", [](CommandContext& c) -> Result<Json> {
    OSTREL_TRY(auto path, c.arg<std::string>("path"));
    auto owner = catalog::catalog_owner_of(std::filesystem::path(path));
    if (!owner) return Json(nullptr);
    return Json(*owner);
  });
}

}  // namespace ostrel
