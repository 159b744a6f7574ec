#include "lib/run.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/context.h"
#include "lib/dispatch.h"
#include "lib/managed_states.h"

namespace ostrel {

namespace {

constexpr std::string_view kTarget = "ostrel_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Registers the process-wide values in their fixed order.
void register_managed_state(App& app, const std::vector<std::string>& args) {
  auto& s = app.state();
  s.manage_new<CatalogState>();
  s.manage_new<IngestStateWrapper>();
  s.manage_new<CaptureGuideState>();
  s.manage_new<ScenarioMirrorState>();
  s.manage_new<GpuState>();
  // The "preview" scheme handler is registered by the window shell.
  s.manage_new<LutCacheState>();
  s.manage_new<StartupDeepLinkState>();
  auto& envoi = s.manage_new<EnvoiDemarrage>();
  envoi.path = envoi_dans_arguments(args);
  s.manage_new<ExportQueueState>();
  s.manage_new<PdfEngineState>();
  s.manage_new<SignalingServerState>();
  s.manage_new<NikonState>();
}

// Builds the application context on a thread with an 8 MiB stack. Answers
// false when building it failed.
bool build_context_on_big_stack(ApplicationContext& out) {
  struct Job {
    ApplicationContext* out;
    bool ok = false;
  } job{&out};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          *j->out = build_application_context();
          j->ok = true;
        } catch (...) {
          j->ok = false;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  return job.ok;
}

// The setup sequence: log sink, housekeeping and start-up lines.
void setup(App& app) {
  const auto& folders = app.folders();
  if (auto r = log::install_sink({folders.log, log::kMaxFileBytes, {}}); !r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    std::exit(1);
  }
  log::set_line_listener([&app](const std::string& line, int level) {
    app.emit("log://log", Json{{"message", line}, {"level", level}});
  });
  log::install_fatal_hook();
  log::info(kTarget, "🚀 Application started - logging system initialized");
  log::info(kTarget, "Log directory: \"{}\"", folders.log.string());
  log::prune_log_archives(folders.log, 10);
  log::info(kTarget, "Backend prêt, en attente de l'initialisation GPU du frontend...");
}

// Headless command loop: one JSON request per line on standard input,
// {"id": any, "cmd": "name", "args": {...}}; one JSON line per answer,
// {"id": ..., "ok": result} or {"id": ..., "err": "text"}, and events as
// {"event": "name", "payload": ...}. Ends at end of input once every
// answer has been written.
int run_headless(App& app, Dispatcher& dispatcher) {
  std::mutex out_mutex;
  auto write_line = [&out_mutex](const std::string& line) {
    std::lock_guard lk(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  app.set_event_sink([&](std::string_view event, const std::string& payload) {
    if (event == "log://log") return;  // the log is in app.log
    write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", to_json_text(Json(std::string(event))), payload));
  });

  std::mutex pending_mutex;
  std::condition_variable pending_cv;
  int pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->value.is_object() || !parsed->value.contains("cmd") ||
        !parsed->value["cmd"].is_string()) {
      write_line(to_json_text(Json{{"err", "requête illisible"}}));
      continue;
    }
    Json request = std::move(parsed->value);
    Json id = request.value("id", Json(nullptr));
    CommandCall call;
    call.name = request["cmd"].get<std::string>();
    call.args_json = request.contains("args") ? to_json_text(request["args"]) : "{}";
    {
      std::lock_guard lk(pending_mutex);
      ++pending;
    }
    call.respond = [&, id](CommandAnswer a) {
      Json out{{"id", id}};
      if (a.ok) {
        auto v = parse_json(a.body);
        out["ok"] = v ? std::move(v->value) : Json(nullptr);
      } else {
        out["err"] = a.body;
      }
      write_line(to_json_text(out));
      std::lock_guard lk(pending_mutex);
      --pending;
      pending_cv.notify_all();
    };
    std::string name = call.name;
    if (!dispatcher.invoke(std::move(call))) {
      write_line(to_json_text(Json{{"id", id}, {"err", command_not_found(name)}}));
      std::lock_guard lk(pending_mutex);
      --pending;
    }
  }
  std::unique_lock lk(pending_mutex);
  pending_cv.wait(lk, [&] { return pending == 0; });
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  App app(platform::app_folders());
  register_managed_state(app, args);

  Dispatcher dispatcher(app);
  register_all_commands(dispatcher);

  ApplicationContext context;
  if (!build_context_on_big_stack(context)) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return 101;
  }

  setup(app);
  int status = run_headless(app, dispatcher);
  app.runtime().shutdown();
  return status;
}

}  // namespace ostrel
