// Commands of the shell itself: the front end's log lines, the log folder and
// the performance probes.
#include <system_error>

#include "core/log.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/dispatch.h"
#include "perf_trace/perf_trace.h"
#include "platform/process.h"

namespace ostrel {

namespace {

// The match is exact and case-sensitive: "warn" gives Warn, while "WARN" or an unknown name falls
// back to Info, so the line is still written.
log::Level frontend_level(std::string_view level) {
  if (level == "debug") return log::Level::Debug;
  if (level == "info") return log::Level::Info;
  if (level == "warn") return log::Level::Warn;
  if (level == "error") return log::Level::Error;
  return log::Level::Info;
}

}  // namespace

// Message "saved" with data 5 gives "[JS] saved | 5"; a null pointer and a JSON null both give
// just "[JS] saved".
std::string frontend_log_line(std::string_view message, const Json* data) {
  if (!data || data->is_null()) return fmt::format("[JS] {}", message);
  return fmt::format("[JS] {} | {}", message, to_json_text(*data));
}

void register_shell_commands(Dispatcher& d) {
  d.bind("log_from_frontend", [](CommandContext& c) -> Result<Json> {
    // All three arguments are read before the write, so a failed read returns its error and logs
    // nothing.
    OSTREL_TRY(auto level, c.arg<std::string>("level"));
    OSTREL_TRY(auto message, c.arg<std::string>("message"));
    OSTREL_TRY(auto data, c.arg<std::optional<Json>>("data"));
    log::write(frontend_level(level), log::kAppTarget, frontend_log_line(message, data ? &*data : nullptr));
    return Json(nullptr);
  });

  d.bind("open_log_dir", [](CommandContext& c) -> Result<Json> {
    const auto& folder = c.app().folders().log;
    // An empty path means there is no log folder, so it is refused before anything is created or
    // opened.
    if (folder.empty()) return fail("Dossier de logs introuvable: dossier de données inconnu");
    std::error_code ec;
    // A folder that already exists is no error here, and one not yet made is created so that the
    // handler has something to open.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Dossier de logs inaccessible: {}", ec.message()));
    if (auto r = platform::open_with_default_handler(folder.string()); !r)
      return fail(fmt::format("Erreur ouverture Finder: {}", r.error()));
    return Json(folder.string());
  });

  d.bind("perf_take", [](CommandContext&) -> Result<Json> { return perf::perf_take(); });
}

}  // namespace ostrel
