#include "lib/run.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "catalog/crash_point.h"
#include "receiver/receiver.h"
#include "capture/capture.h"
#include "mobile/mobile.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/pending_outputs.h"
#include "gpu/webgpu/loader.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/commands.h"
#include "lib/context.h"
#include "lib/dispatch.h"
#include "lib/event_hub.h"
#include "lib/managed_states.h"
#include "mobile/remote_routes.h"
#include "platform/resources.h"
#include "platform/single_instance.h"
#include "settings/proxy_settings.h"
#include "settings/ui_settings.h"
#include "shell/deep_links.h"
#include "shell/desktop.h"
#include "shell/services.h"
#include "system_info/system_info.h"

namespace ostrel {

namespace {

constexpr std::string_view kTarget = "ostrel_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

enum class Mode { Window, Automation, Headless };

// Registers the process-wide values in their fixed order.
void register_managed_state(App& app, const std::vector<std::string>& args) {
  auto& s = app.state();
  s.manage_new<CatalogState>();
  s.manage_new<IngestStateWrapper>();
  s.manage_new<CaptureGuideState>();
  s.manage_new<ScenarioMirrorState>();
  s.manage_new<GpuState>();
  // The "preview" scheme is registered with the web context; its handler is
  // installed by the preview engine (shell::set_preview_handler).
  s.manage_new<LutCacheState>();
  s.manage_new<StartupDeepLinkState>();
  auto& envoi = s.manage_new<EnvoiDemarrage>();
  envoi.path = envoi_dans_arguments(args);
  s.manage_new<ExportQueueState>();
  s.manage_new<PdfEngineState>();
  s.manage_new<SignalingServerState>();
  s.manage_new<NikonState>();
}

// Releases the GPU processor held by the GPU state (restart_app), when the
// state holds one; a poisoned lock leaves it as it is.
template <class G>
void release_gpu_processor(G& state) {
  if constexpr (requires { state.processor.lock(); }) {
    if (auto guard = state.processor.lock()) (**guard).reset();
  }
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

void store_startup_link(App& app, const std::string& link) {
  auto state = app.state().try_get<StartupDeepLinkState>();  // a later launch may come before registration
  if (!state) return;
  std::lock_guard lk(state->mutex);
  state->link = link;
}

// The setup sequence, once the event loop is ready (window mode) or before
// the command loop starts (headless mode, without windows).
Status setup(App& app, EventHub& hub, shell::Desktop* desktop, const std::vector<std::string>& all_args) {
  const auto& folders = app.folders();
  // File times come from a coarse kernel clock, a tick behind this one.
  const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::milliseconds(20);
  // 1. The preview engine, its managed handle and the "preview" scheme.
  if (auto r = start_preview_engine(app); !r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    std::abort();
  }
  // 2. The UI settings decide whether the windows come to the front.
  bool foreground = settings::load_ui_settings(folders.config).splash_foreground;
  // 3. The splash window, shown when its page has loaded or after 1.5 s.
  if (desktop) {
    if (auto r = desktop->create_splash(foreground); !r) {
      std::fprintf(stderr, "[Setup] Écran de démarrage non créé: %s\n", r.error().c_str());
    } else {
      desktop->start_splash_fallback(foreground);
    }
  }
  // 4-9. Log sink, fatal hook, start-up lines, archive pruning, machine facts.
  OSTREL_CHECK(log::install_sink({folders.log, log::kMaxFileBytes, {}}));
  log::set_line_listener([&app](const std::string& line, int level) {
    app.emit("log://log", Json{{"message", line}, {"level", level}});
  });
  log::install_fatal_hook();
  log::info(kTarget, "🚀 Application started - logging system initialized");
  log::info(kTarget, "Log directory: \"{}\"", folders.log.string());
  if (!folders.log.empty()) log::prune_log_archives(folders.log, 10);
  system_info::log_system_info();
  // The temporary outputs an earlier run left in the user's folders (a
  // board export killed while it wrote), then the registry of this run's.
  if (!folders.app_data.empty()) {
    auto outputs = std::make_shared<PendingOutputs>(folders.app_data / "sorties-en-cours.json");
    auto cleaned = outputs->clean(started);
    if (cleaned.files > 0)
      log::info(kTarget, "[Sorties] Nettoyage au démarrage : {} fichier(s) temporaire(s) laissé(s) par une interruption "
                "supprimé(s), {} octet(s)", cleaned.files, cleaned.bytes);
    outputs->written_hook = [] { catalog::crash_point("output.temporary_written"); };
    install_pending_outputs(std::move(outputs));
  }
  if (auto missing = webgpu::missing_library())
    log::warn(kTarget, "[GPU] ⚠️ Bibliothèque WebGPU absente : l'application tourne SANS GPU ({})", *missing);
  // 10. The face detector's models in the resource folder.
  if (auto models = platform::resolve_resource("models")) {
    log::info(kTarget, "[Models] Dossier modèles (resource): \"{}\"", models->string());
    platform::set_models_dir_once(*models);
  } else {
    log::warn(kTarget, "[Models] Résolution du dossier modèles échouée: {}", models.error());
  }
  // 11. The start-up deep link.
  shell::scan_startup_args(all_args, [&app](const std::string& link) { store_startup_link(app, link); });
  // 12. The deep-link handler: one event per link, repeats within 0.5 s
  // dropped. What it forwards goes to the page only: were it to hear its own
  // events again, two different links arriving together would bounce
  // between it and itself for ever (the repeat check remembers one link).
  auto handler = std::make_shared<shell::DeepLinkHandler>(
      [&app](const std::string& link) { store_startup_link(app, link); },
      [&hub](std::string_view event, const Json& payload) { hub.deliver_page(event, to_json_text(payload)); });
  hub.subscribe(std::string(shell::kDeepLinkEvent), [handler](const std::string& payload) { handler->on_event(payload); });
  // 13-14. The main window and its observers.
  if (desktop) {
    if (!desktop->has_window("main")) {
      std::fprintf(stderr, "Failed to setup app: fenêtre principale introuvable\n");
      std::abort();
    }
    desktop->install_fullscreen_listener();
    desktop->install_webview_frame_sync();
    desktop->install_monitor_query();
  }
  // 15-21. Capture token, remote viewer, bridge, scenario mirror, FTP and
  // hot-folder states and the thumbnail queue are started here by their areas.
  capture::register_ftp_state(app);
  capture::register_hotfolder_state(app);
  capture::register_capture_token_state(app);
  remote_viewer::start_remote_viewer(app);  // before the port-9001 server
  mobile::start_mobile_server(app);
  start_thumbnail_queue(app);
  bridge::start(app);  // the loopback bridge, then the scenario mirror
  bridge::start_scenario_mirror(app);
  // 22. Align the proxy settings to the screen, without waiting.
  app.runtime().spawn([config = folders.config] {
    log::info(kTarget, "[Setup] Initialisation config proxy (alignement écran)...");
    auto r = settings::startup_align_proxy(config);
    if (r)
      log::info(kTarget, "[Setup] Config proxy alignée: {} @ {}px Q{}", settings::proxy_preset_display_name(r->preset),
                r->proxy_max_size, r->proxy_quality);
    else
      log::warn(kTarget, "[Setup] Erreur alignement config proxy: {}", r.error());
  });
  // 23.
  log::info(kTarget, "Backend prêt, en attente de l'initialisation GPU du frontend...");
  return {};
}

// Headless command loop: one JSON request per line on standard input,
// {"id": any, "cmd": "name", "args": {...}}; one JSON line per answer,
// {"id": ..., "ok": result} or {"id": ..., "err": "text"}, and events as
// {"event": "name", "payload": ...}. Ends at end of input once every
// answer has been written.
//
// An answer's text goes out as the command wrote it, as the page receives
// it (no second parse and write of a text of megabytes): the line is
// written in its pieces, under the output lock.
int run_headless(EventHub& hub, Dispatcher& dispatcher, std::mutex& out_mutex) {
  auto write_pieces = [&out_mutex](std::initializer_list<std::string_view> pieces) {
    std::lock_guard lk(out_mutex);
    // The output's own lock held over the whole line: a trace line another
    // thread prints meanwhile goes before or after it, never inside.
    ::flockfile(stdout);
    for (auto piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    ::funlockfile(stdout);
    std::fflush(stdout);
  };
  auto write_line = [&](const std::string& line) { write_pieces({line}); };
  (void)hub;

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
      const std::string head = "{\"id\":" + to_json_text(id);
      if (a.ok) {
        write_pieces({head, ",\"ok\":", a.body.empty() ? std::string_view("null") : std::string_view(a.body), "}"});
      } else {
        std::string err = ",\"err\":";
        append_json_string(err, a.body);
        write_pieces({head, err, "}"});
      }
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

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int run(int argc, char** argv) {
  keep_freed_memory_for_reuse();
  std::vector<std::string> all_args(argv, argv + argc);
  Mode mode = Mode::Window;
  for (const auto& a : all_args) {
    if (a == "--headless") mode = Mode::Headless;
    else if (a == "--automation" && mode != Mode::Headless) mode = Mode::Automation;
  }
  std::vector<std::string> args(all_args.begin() + (argc > 0 ? 1 : 0), all_args.end());
  // Driven by WebKitWebDriver: end together with the driver.
  if (mode == Mode::Automation) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }

  EventHub hub;
  App app(platform::app_folders());
  app.set_event_sink([&hub](std::string_view event, const std::string& payload) { hub.deliver(event, payload); });

  // Single instance (window modes): a later launch hands its arguments to
  // the running instance and ends here.
  std::unique_ptr<platform::SingleInstance> guard;
  if (mode != Mode::Headless) {
    auto on_second_launch = [&app, &hub](std::vector<std::string> second_args, std::string) {
      shell::SecondLaunchHooks hooks;
      hooks.find_envoi = [](const std::vector<std::string>& a) -> std::optional<std::string> {
        auto p = envoi_dans_arguments(a);
        return p ? std::optional<std::string>(p->string()) : std::nullopt;
      };
      hooks.emit = [&app](std::string_view event, const Json& payload) { app.emit(event, payload); };
      hooks.deliver_link = [&app, &hub](const std::string& payload) {
        if (hub.has_listener(shell::kDeepLinkEvent)) {
          hub.deliver_backend(shell::kDeepLinkEvent, payload);
        } else if (auto v = parse_json(payload); v && v->value.is_array() && !v->value.empty()) {
          store_startup_link(app, v->value[0].get<std::string>());  // before the handler exists
        }
      };
      hooks.focus_main = [&app] {  // the shell's services may not be there yet
        auto services = app.state().try_get<shell::ShellServices>();
        if (auto* d = services ? services->desktop.load() : nullptr) d->focus_main();
      };
      shell::on_second_launch(second_args, hooks);
    };
    auto acquired = platform::SingleInstance::acquire(platform::runtime_folder(), platform::kAppIdentifier, all_args,
                                                      current_dir(), guard, on_second_launch);
    if (acquired && *acquired == platform::SingleInstance::Outcome::Forwarded) return 0;
    if (!acquired) std::fprintf(stderr, "[SingleInstance] %s\n", acquired.error().c_str());
  }

  register_managed_state(app, args);
  shell::add_restart_release([&app] { release_gpu_processor(app.state().get<GpuState>()); });

  Dispatcher dispatcher(app);
  register_all_commands(dispatcher);

  ApplicationContext context;
  if (!build_context_on_big_stack(context)) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    return 101;
  }

  auto& services = app.state().manage_new<shell::ShellServices>();
  std::unique_ptr<shell::Desktop> desktop_owner;  // window mode
  services.single_instance = guard.get();
  int status = 0;

  if (mode == Mode::Headless) {
    std::mutex out_mutex;
    hub.set_page_sink([&out_mutex](std::string_view event, const std::string& payload) {
      if (event == "log://log") return;  // the log is in app.log
      std::string line =
          fmt::format("{{\"event\":{},\"payload\":{}}}\n", to_json_text(Json(std::string(event))), payload);
      std::lock_guard lk(out_mutex);
      std::fwrite(line.data(), 1, line.size(), stdout);  // one write: a trace line cannot land inside
      std::fflush(stdout);
    });
    if (auto r = setup(app, hub, nullptr, all_args); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      return 1;
    }
    status = run_headless(hub, dispatcher, out_mutex);
  } else {
    shell::DesktopOptions options;
    options.automation = mode == Mode::Automation;
    options.facilities.automation = options.automation;
    options.facilities.current_deep_link = [&app]() -> std::optional<std::string> {
      auto& state = app.state().get<StartupDeepLinkState>();
      std::lock_guard lk(state.mutex);
      return state.link;
    };
    options.restart = [&services] { return shell::restart_program(services); };
    auto desktop = shell::Desktop::create(app, dispatcher, context.config, context.capabilities, std::move(options));
    if (!desktop) {
      std::fprintf(stderr, "error while running application: %s\n", desktop.error().c_str());
      return 1;
    }
    desktop_owner = std::move(*desktop);
    shell::Desktop* d = desktop_owner.get();
    services.desktop = d;
    hub.set_page_sink([d](std::string_view event, const std::string& payload) { d->emit(event, payload); });
    status = d->run([&] { return setup(app, hub, d, all_args); });
    // No event reaches the page once this returns.
    hub.set_page_sink({});
  }
  // Every thread started above ends here, before the application and the
  // hub it reaches are destroyed; the desktop goes once no command can
  // reach it any more; the log's listener, which reaches them too, is let
  // go last (the log itself lives on until the process ends).
  if (guard) guard->release();
  stop_preview_engines();
  stop_thumbnail_queue(app);
  capture::shut_down_ftp(app);  // its ingest queue ends once the server is gone
  capture::shut_down_hotfolder(app);
  capture::shut_down_capture_token(app);
  mobile::shut_down_mobile_server(app);
  bridge::shut_down(app);       // the loopback bridge and the scenario mirror
  nikon::shut_down(app);        // a connected camera's loop closes its session
  receiver::shut_down(app);     // the relay tunnels stop listening
  app.runtime().shutdown();
  services.desktop = nullptr;
  desktop_owner.reset();
  hub.stop();
  log::set_line_listener({});
  app.set_event_sink({});
  return status;
}

}  // namespace ostrel
