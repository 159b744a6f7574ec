#include "lib/context.h"

#include "platform/folders.h"

namespace ostrel {

ApplicationContext build_application_context() {
  ApplicationContext ctx;
  ctx.product_identifier = platform::kAppIdentifier;
  ctx.deep_link_scheme = "ostrel";
  ctx.windows.push_back({"main", "index.html", 1280, 800, false});
  return ctx;
}

}  // namespace ostrel
