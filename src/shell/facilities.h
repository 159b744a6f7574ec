#pragma once
// The shell's facilities that the page calls as "plugin:NAME|operation"
// through the command channel: application facts, events between pages,
// paths, read-only file access within scopes, key-value store files, HTTP
// fetch, OS facts, opening with the system, process exit and restart, the
// updater, deep links, and — through the host — windows and dialogs. Every
// call is checked against the capability first.
#include <nlohmann/json_fwd.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatch.h"
#include "shell/app_config.h"
#include "shell/paths.h"

namespace ostrel {
class App;
}

namespace ostrel::shell {

class StoreRegistry;
class FetchOperation;
struct UpdateInfo;

using Reply = std::function<void(CommandAnswer)>;

// What only the window toolkit can do. Called on the main thread; the host
// answers through `reply` (at once or later, on any thread).
class FacilityHost {
 public:
  virtual ~FacilityHost() = default;
  virtual void window_op(const std::string& caller, std::string_view op, const nlohmann::json& args, Reply reply) = 0;
  virtual void webview_op(const std::string& caller, std::string_view op, const nlohmann::json& args, Reply reply) = 0;
  virtual void dialog_op(const std::string& caller, std::string_view op, const nlohmann::json& args, Reply reply) = 0;
  // Sends an event to every page, or only to the window `target`.
  virtual void emit_to_pages(std::string_view event, const std::string& payload_json,
                             const std::optional<std::string>& target) = 0;
  // Whether the page of window `caller` has listeners of `event` (told for
  // the events the page only gets while it listens: the log lines).
  virtual void set_page_listens(const std::string& caller, std::string_view event, bool on) = 0;
  virtual void exit_app(int code) = 0;
  virtual void restart_app(Reply reply) = 0;
};

// Answers dialogs without showing them (tests). Receives the operation
// ("open", "save", "message") and its arguments; none lets the dialog show.
using DialogAnswerHook = std::function<std::optional<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;

struct FacilityOptions {
  bool automation = false;  // adds "plugin:automation|…" (queued dialog answers)
  std::function<std::optional<std::string>()> current_deep_link;
};

class Facilities {
 public:
  Facilities(App& app, AppConfig config, Capabilities capabilities, FacilityHost& host, FacilityOptions options);
  ~Facilities();

  // One call "plugin:NAME|operation" from the window labelled `caller`.
  void call(const std::string& caller, std::string_view command, const nlohmann::json& args, Reply reply);

  StoreRegistry& stores();

  void set_dialog_answer_hook(DialogAnswerHook hook);
  std::optional<nlohmann::json> dialog_answer(std::string_view op, const nlohmann::json& args);

  // The file-system scope check of one operation ("read_dir", "read_file", …).
  bool fs_allows(std::string_view op, const std::filesystem::path& path) const;
  const PathScope& asset_scope() const { return asset_scope_; }

  // Injected into every page before its scripts: window label, OS facts,
  // folders, version, automation flag.
  std::string page_init_script(const std::string& label) const;

 private:
  void run_blocking(Reply reply, std::function<CommandAnswer()> work);
  CommandAnswer path_op(std::string_view op, const nlohmann::json& args) const;
  CommandAnswer fs_op(std::string_view op, const nlohmann::json& args) const;
  CommandAnswer store_op(std::string_view op, const nlohmann::json& args);
  void http_op(std::string_view op, const nlohmann::json& args, Reply reply);
  void updater_op(std::string_view op, const nlohmann::json& args, Reply reply);
  CommandAnswer os_op(std::string_view op) const;
  CommandAnswer opener_op(std::string_view op, const nlohmann::json& args) const;

  App& app_;
  AppConfig config_;
  Capabilities caps_;
  FacilityHost& host_;
  FacilityOptions options_;
  std::map<std::string, std::filesystem::path, std::less<>> dirs_;
  PathScope fs_scope_, read_dir_scope_, read_file_scope_, asset_scope_;
  std::unique_ptr<StoreRegistry> stores_;

  std::mutex mutex_;
  int next_rid_ = 1;
  std::map<int, std::shared_ptr<FetchOperation>> fetches_;
  std::map<int, std::shared_ptr<UpdateInfo>> updates_;
  std::map<int, std::string> downloaded_;
  DialogAnswerHook dialog_hook_;
  std::deque<nlohmann::json> queued_dialog_answers_;
};

}  // namespace ostrel::shell
