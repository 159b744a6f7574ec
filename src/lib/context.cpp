/*
 * Fills an ApplicationContext from the shell's defaults in one pass. The configuration is set
 * first because the package fields are copied out of it; the icon and the embedded file count
 * follow.
 */
#include "lib/context.h"

#include "shell/embedded_files.h"

namespace ostrel {

ApplicationContext build_application_context() {
  ApplicationContext ctx;
  ctx.config = shell::default_app_config();
  ctx.capabilities = shell::default_capabilities();
  ctx.package = {ctx.config.package_name, ctx.config.version, ctx.config.authors, ctx.config.description};
  // The default window icon: the accent colour, opaque.
  ctx.default_icon.resize(32 * 32 * 4);
  // Each turn writes one RGBA pixel, 1024 in all over 4096 bytes.
  for (std::size_t i = 0; i < ctx.default_icon.size(); i += 4) {
    ctx.default_icon[i] = 0xff;
    ctx.default_icon[i + 1] = 0xc1;
    ctx.default_icon[i + 2] = 0x07;
    ctx.default_icon[i + 3] = 0xff;
  }
  ctx.embedded_file_count = shell::embedded_keys().size();
  return ctx;
}

}  // namespace ostrel
