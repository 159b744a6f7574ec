#pragma once
// The desktop shell on Linux: GTK 3 windows, each holding a WebKitGTK web
// view that shows the embedded front end, the command channel between page
// and back end, the custom URL schemes, window observers and dialogs.
//
// Everything marked "main thread" must run on the GTK main loop; the other
// functions may be called from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app_config.h"
#include "shell/facilities.h"

namespace ostrel {
class App;
class Dispatcher;
}  // namespace ostrel

namespace ostrel::shell {

struct DesktopOptions {
  bool automation = false;  // WebKitWebDriver drives the main web view
  FacilityOptions facilities;
  // Runs `plugin:process|restart` (release the guard, start again, exit).
  std::function<Status()> restart;
};

// Whether the page can only be drawn by a software GL: Mesa told to render in
// software (`always_software`, the value of LIBGL_ALWAYS_SOFTWARE, null when
// unset), or no render node under `dri_dir` (/dev/dri) this process may open.
// The web view then draws without accelerated compositing: on a software GL
// the compositor's textures are the page process's own memory, kept for
// every image and frame it has drawn, and nothing is faster for them.
bool page_gl_is_software(const std::string& dri_dir, const char* always_software);

class Desktop {
 public:
  // Opens the display (fails without one), the web context and its schemes.
  static Result<std::unique_ptr<Desktop>> create(App& app, Dispatcher& dispatcher, AppConfig config,
                                                 Capabilities capabilities, DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Runs the main loop: once it is ready, creates the configured windows and
  // runs `setup` (a failure stops the program); once the loop ends, hides
  // the windows and answers the exit status.
  int run(std::function<Status()> setup);
  // Ends the main loop with `code` (any thread).
  void quit(int code);
  // Runs `task` on the main loop (any thread); a task whose turn comes after
  // the desktop has gone is dropped without running.
  void post(std::function<void()> task);

  // ---- windows (main thread) ----
  Status create_splash(bool foreground);
  // Shows the splash after 1.5 s if its page has not loaded by then (a timer
  // of the main loop, ended with the desktop).
  void start_splash_fallback(bool foreground);
  bool has_window(std::string_view label) const;
  bool is_visible(std::string_view label) const;
  void close_window(std::string_view label);
  // The show rule: foreground shows and focuses; otherwise the window comes
  // up without taking the focus.
  void show_window(std::string_view label, bool foreground);
  // Sizes the window to its monitor's work area.
  void fill_screen(std::string_view label);
  void install_fullscreen_listener();
  void install_webview_frame_sync();
  // Installs the primary-monitor query of the settings (kept up to date on
  // monitor changes).
  void install_monitor_query();

  // ---- any thread ----
  // Gives the main window the focus and restores it when minimised.
  void focus_main();
  // Sends an event to every page (or to the window `target`).
  void emit(std::string_view event, const std::string& payload_json, const std::optional<std::string>& target = {});

  Facilities& facilities();

 private:
  struct Impl;
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::shell
