#include "shell/desktop.h"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "lib/app.h"
#include "lib/dispatch.h"
#include "platform/resources.h"
#include "settings/screen.h"
#include "shell/embedded_files.h"
#include "shell/kv_store.h"
#include "shell/parked_answers.h"
#include "shell/schemes.h"

namespace ostrel::shell {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::shell";
constexpr std::string_view kWindowTarget = "ostrel_lib::macos_window";
constexpr std::string_view kAppTarget = "ostrel_lib";
constexpr const char* kPageOrigin = "ostrel://localhost";

std::thread::id g_main_thread;
bool g_application_name_set = false;  // main thread

// Runs a task on the main loop: at once when called there, else queued (so
// that no toolkit call ever runs on another thread, even at shutdown).
void invoke_on_main(std::function<void()> task) {
  if (std::this_thread::get_id() == g_main_thread) {
    task();
    return;
  }
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), reason_phrase(response.status));
  std::string content_type = response.header("Content-Type");
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(r, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : response.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Sends the body's memory file to the requesting page (main thread), with
// the request's address, and the answer names it by a token. When the page cannot be reached the body
// goes back into the answer.
void send_body_to_page(WebKitURISchemeRequest* request, SchemeResponse& response) {
  auto file = std::exchange(response.page_body, nullptr);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!view) {
    response.body = file->read();
    return;
  }
  const std::string token = random_hex(16);
  const std::size_t size = file->size();
  int fd = file->release();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // owns the file from here
  // The request's address lets the page drop, unread, a body whose request it has given up.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GVariant* params = g_variant_new("(sts)", token.c_str(), static_cast<guint64>(size), uri ? uri : "");
  webkit_web_view_send_message_to_page(view, webkit_user_message_new_with_fd_list("ostrel:body", params, fds), nullptr,
                                       nullptr, nullptr);
  g_object_unref(fds);
  mark_body_sent(response, token);
}

SchemeRequest read_scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest r;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) r.method = m;
  r.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
          static_cast<HeaderList*>(data)->emplace_back(name, value);
        },
        &r.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16384];
    gssize n;
    while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) r.body.append(buf, static_cast<std::size_t>(n));
    g_object_unref(body);
  }
  return r;
}

}  // namespace

bool page_gl_is_software(const std::string& dri_dir, const char* always_software) {
  // Mesa's yes: "1", "true", "y" or "yes" (case aside).
  if (always_software) {
    for (const char* yes : {"1", "true", "y", "yes"})
      if (g_ascii_strcasecmp(always_software, yes) == 0) return true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && access(it->path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

struct Desktop::Impl : FacilityHost {
  struct Win {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool simple_fullscreen = false;  // a requested full screen that is not the native one
    bool fullscreen = false;
  };
  struct ViewContext {
    Impl* impl;
    std::string label;
  };

  App& app;
  Dispatcher& dispatcher;
  AppConfig config;
  DesktopOptions options;
  std::unique_ptr<Facilities> facilities;
  WebKitWebContext* context = nullptr;
  std::map<std::string, Win, std::less<>> windows;
  std::vector<std::unique_ptr<ViewContext>> view_contexts;
  std::atomic<int> exit_code{0};
  bool fullscreen_listener = false;
  bool frame_sync = false;
  bool monitor_query = false;
  std::mutex monitor_mutex;
  std::optional<settings::ScreenSize> primary_monitor;
  guint splash_timer = 0;
  // No GPU to draw the page with (see page_gl_is_software): set at the context's creation.
  bool software_gl = false;

  // Very large answers wait here, by a random token, until the page fetches
  // them through the application scheme (/__answer/<token>), so that no
  // single message of the channel grows without bound. Below that size the
  // reply carries the text itself: the scheme hands a body to the page in
  // small chunks, one turn of the main loop each, which measured two to four
  // times slower than the reply for answers of 1 to 15 MB. The answers of a
  // page go when it does (reloaded, sent elsewhere, its window closed), and
  // unfetched ones after a minute.
  static constexpr std::size_t kParkFrom = 32 * 1024 * 1024;
  ParkedAnswers parked;
  // The page each window shows now (main thread): an answer belongs to the
  // page that asked.
  PageNumbers pages;

  std::uint64_t page_of(std::string_view label) const { return pages.now(label); }

  // Main thread: the page of `label` goes (a new load starts, or its window
  // closes), and with it the answers parked for it.
  void page_goes(const std::string& label, bool window_closed) {
    const std::uint64_t page = page_of(label);
    const std::size_t freed = window_closed ? parked.drop_window(label) : parked.drop_page(label, page);
    if (window_closed) pages.close(label);
    else pages.next(label);
    if (freed)
      log::info(kTarget, "[Shell] réponse mise de côté abandonnée : la page de « {} » est partie ({} octets)", label, freed);
  }

  // The desktop that is there now, read and written on the main thread
  // only, and each desktop's number. Work queued for the main loop by another
  // thread runs only if the desktop that queued it is still there when its
  // turn comes (the number tells it from a later desktop at the same address).
  static inline Impl* live = nullptr;
  static inline std::uint64_t generations = 0;
  const std::uint64_t generation;

  Impl(App& a, Dispatcher& d, AppConfig c, DesktopOptions o)
      : app(a), dispatcher(d), config(std::move(c)), options(std::move(o)), generation(++generations) {
    live = this;
  }

  // Runs `task` on the main loop while the desktop of `generation` is there
  // (any thread, even once that desktop is gone: it reads nothing of it).
  static void on_main_of(std::uint64_t generation, std::function<void(Impl&)> task) {
    invoke_on_main([generation, task = std::move(task)] {
      if (live && live->generation == generation) task(*live);
    });
  }

  // Runs `task` on the main loop while this desktop is there (any thread).
  void on_main(std::function<void()> task) const {
    on_main_of(generation, [task = std::move(task)](Impl&) { task(); });
  }

  ~Impl() override {
    live = nullptr;
    if (splash_timer) g_source_remove(splash_timer);
    // Nothing may call back into this object once it is gone: the monitor
    // query and every signal handler bound to it go first.
    if (monitor_query) settings::set_primary_monitor_query({});
    if (GdkDisplay* d = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(d, this);
    // A window's destroy handler erases its entry from `windows`: take the
    // windows out of the map before destroying them.
    auto closing = std::exchange(windows, {});
    for (auto& [label, w] : closing) {
      if (!w.window) continue;
      g_signal_handlers_disconnect_by_data(w.window, this);
      if (w.view) g_signal_handlers_disconnect_by_data(w.view, this);
      gtk_widget_destroy(w.window);
    }
    if (context) {
      g_signal_handlers_disconnect_by_data(context, this);
      g_object_unref(context);
    }
  }

  Win* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  const Win* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  // ---- web context and schemes ----
  void setup_context() {
    auto data_dir = (app.folders().app_data / "webview").string();
    auto cache_dir = (app.folders().cache / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    software_gl = page_gl_is_software("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE"));
    if (software_gl) log::info(kTarget, "[Shell] pas de GPU : pages dessinées sans accélération matérielle");
    // The page extension hands the page the bodies sent to it directly (see
    // wants_page_body); without it every body travels in its answer.
    std::error_code ec;
    if (auto dir = platform::resolve_resource("page-extension"); dir && std::filesystem::is_directory(*dir, ec))
      webkit_web_context_set_web_extensions_directory(context, dir->c_str());
    webkit_web_context_register_uri_scheme(context, "ostrel", &Impl::on_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", &Impl::on_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "preview", &Impl::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ostrel");
    for (const char* s : {"ostrel", "asset", "preview"}) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    SchemeRequest r = read_scheme_request(request);
    if (scheme == "ostrel" && self->serve_parked(request)) {
      return;
    } else if (scheme == "ostrel") {
      finish_scheme_request(request, serve_app_request(r, self->config.csp));
    } else if (scheme == "asset") {
      finish_scheme_request(request, serve_asset_request(r, self->facilities->asset_scope()));
    } else {
      g_object_ref(request);
      Responder responder([request](SchemeResponse response) {
        invoke_on_main([request, response = std::move(response)]() mutable {
          if (response.page_body) send_body_to_page(request, response);
          finish_scheme_request(request, response);
          g_object_unref(request);
        });
      });
      dispatch_preview_request(r, std::move(responder));
    }
  }

  // Answers /__answer/<token> with a parked answer (its bytes handed over,
  // not copied); true when the request was one.
  bool serve_parked(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    constexpr std::string_view kPrefix = "/__answer/";
    if (!path || !std::string_view(path).starts_with(kPrefix)) return false;
    auto text = parked.unpark(std::string_view(path).substr(kPrefix.size()));
    if (!text) {
      finish_scheme_request(request, SchemeResponse{404, {}, {}, nullptr});
      return true;
    }
    auto* heap = new std::string(std::move(*text));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(r, 200, "OK");
    webkit_uri_scheme_response_set_content_type(r, "application/json");
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return true;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config.product_name.c_str());
    webkit_application_info_set_version(info, 0, 15, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), self);
    log::info(kTarget, "[Automation] session démarrée");
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Win* main = self->find("main");
    return main ? main->view : nullptr;
  }

  // ---- the command channel ----
  // WebKit gives a script message's value, and serialises its reply's
  // value, in one JavaScript context of its own that it shares between the
  // pages and drops once unused for some seconds (10 in WebKitGTK 2.50),
  // making a new one, in a new virtual machine, at its next use. A reply
  // returned after its message's callback, its value made in the message's
  // context (kept alive by a reference), is serialised in whatever context
  // WebKit has by then: the value's strings become atoms of the other
  // machine's table, the first machine frees them when it goes, and that
  // table keeps naming freed strings (the program died in
  // StringImpl::hashSlowCase when the second context went in its turn). So
  // every message is answered before its callback returns and no value or
  // context of the channel outlives it: the calls answered while the message
  // is dispatched travel in the reply, the others reach the page later
  // through __OSTREL__._late, as a script.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* vc = static_cast<ViewContext*>(data);
    auto* text = new std::string(vc->impl->handle_message(vc->label, value));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    JSCValue* v = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }

  // One call's answer as an element of a batch's answer: {"ok":…} or {"err":"…"}.
  static void append_answer(std::string& out, const CommandAnswer& a) {
    if (a.ok) {
      out += "{\"ok\":";
      out += a.body.empty() ? std::string_view("null") : std::string_view(a.body);
      out += '}';
    } else {
      out += "{\"err\":";
      append_json_string(out, a.body);
      out += '}';
    }
  }

  // Runs one call of the page: a facility ("plugin:…") or a command.
  void run_page_call(const std::string& label, const Json& msg, std::function<void(CommandAnswer)> answer) {
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      answer(CommandAnswer{false, "requête illisible"});
      return;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    if (cmd.starts_with("plugin:")) {
      facilities->call(label, cmd, msg.contains("args") ? msg["args"] : Json::object(), std::move(answer));
      return;
    }
    CommandCall call;
    call.name = cmd;
    call.window = label;
    if (msg.contains("bytes")) {
      call.args_are_bytes = true;
      call.args_json.clear();
    } else {
      call.args_json = msg.contains("args") ? to_json_text(msg["args"]) : "{}";
    }
    call.respond = answer;
    if (!dispatcher.invoke(std::move(call))) answer(CommandAnswer{false, command_not_found(cmd)});
  }

  // A message of the page is a batch, {"id":"…", "batch":[call, …]}: the calls
  // made in one turn of its event loop. The calls answered while the batch
  // is dispatched (the synchronous commands, on this thread) go back in the
  // reply, a JSON array of {"ok":…} or {"err":"…"} in the calls' order ("@"
  // and a token when the page is to fetch a very large one; "!" and a text
  // for a message it cannot read). A call answered later (a task, a dialog)
  // is null there and reaches the page on its own through
  // __OSTREL__._late(id, index, answer), so that a slow call never holds the
  // others back; the id is the page's own, which tells a page loaded since
  // from the one that asked.
  struct Batch {
    std::mutex mutex;
    std::vector<std::optional<CommandAnswer>> answers;
    bool replied = false;
  };

  // Main thread: hands the page `page` of `label` a call's answer given
  // after its batch's reply: `script` whole, or its head and a result large
  // enough to be parked (the page fetches it by its token). A page that went
  // since it asked gets nothing.
  void deliver_late(const std::string& label, std::uint64_t page, std::string script, std::optional<std::string> large) {
    if (!shows_our_page(label) || page_of(label) != page) return;
    if (large) {
      append_json_string(script, "@" + parked.park(label, page, std::move(*large)));
      script += ");";
    }
    evaluate_in(label, script);
  }

  std::string run_batch(const std::string& label, const Json& msg) {
    const Json& calls = msg["batch"];
    auto batch = std::make_shared<Batch>();
    batch->answers.resize(calls.size());
    const std::string id = to_json_text(msg["id"]);
    const std::uint64_t page = page_of(label);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // May run on any thread, after this desktop is gone: it reads nothing of it.
      run_page_call(label, calls[i], [batch, i, id, label, page, generation = generation](CommandAnswer a) {
        {
          std::lock_guard lock(batch->mutex);
          if (!batch->replied) {
            batch->answers[i] = std::move(a);
            return;
          }
        }
        std::string script = fmt::format("window.__OSTREL__ && window.__OSTREL__._late({}, {}, ", id, i);
        std::optional<std::string> large;
        if (a.ok && a.body.size() >= kParkFrom) {
          large = std::move(a.body);
        } else {
          append_answer(script, a);
          script += ");";
        }
        on_main_of(generation, [label, page, script = std::move(script), large = std::move(large)](Impl& desktop) mutable {
          desktop.deliver_late(label, page, std::move(script), std::move(large));
        });
      });
    }
    std::string text;
    {
      std::lock_guard lock(batch->mutex);
      batch->replied = true;
      std::size_t size = 2;
      for (const auto& a : batch->answers) size += (a ? a->body.size() + 12 : 5);
      text.reserve(size);
      text += '[';
      for (std::size_t i = 0; i < batch->answers.size(); ++i) {
        if (i) text += ',';
        if (batch->answers[i]) append_answer(text, *batch->answers[i]);
        else text += "null";
        batch->answers[i].reset();
      }
      text += ']';
    }
    // A large reply waits for the page to fetch it; the reply names it: "@" and its token.
    if (text.size() >= kParkFrom) return "@" + parked.park(label, page, std::move(text));
    return text;
  }

  // Only the application's own pages reach the back end, and its answers.
  bool shows_our_page(std::string_view label) const {
    const Win* w = find(label);
    const char* uri = w && w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri && g_str_has_prefix(uri, "ostrel://");
  }

  // The reply's text to one message of the page (main thread, inside the message's callback).
  std::string handle_message(const std::string& label, JSCValue* value) {
    if (!shows_our_page(label)) return "!Page non autorisée à appeler le back end";
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto parsed = parse_json(text);
    if (!parsed || !parsed->value.is_object()) return "!requête illisible";
    const Json& msg = parsed->value;
    const bool has_id = msg.contains("id") && msg["id"].is_string();
    if (!has_id || !msg.contains("batch") || !msg["batch"].is_array()) return "!requête illisible";
    return run_batch(label, msg);
  }

  // ---- windows ----
  WebKitWebView* create_view(const std::string& label, bool controlled) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string init = facilities->page_init_script(label);
    for (const std::string& source : {init, std::string(bridge_script())}) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    }
    auto vc = std::make_unique<ViewContext>(ViewContext{this, label});
    g_signal_connect(ucm, "script-message-with-reply-received::ostrel", G_CALLBACK(&Impl::on_script_message), vc.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ostrel", nullptr);
    view_contexts.push_back(std::move(vc));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                              "is-controlled-by-automation", controlled ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    if (software_gl) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(s, options.automation ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, options.automation ? TRUE : FALSE);
    GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(view, &black);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), nullptr);
    // A page loading again has none of the listeners of the one before.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_STARTED) return;
                       auto* ctx = static_cast<ViewContext*>(data);
                       ctx->impl->set_page_listens(ctx->label, kLogEvent, false);
                       ctx->impl->page_goes(ctx->label, false);
                     }),
                     view_contexts.back().get());
    return view;
  }

  // The page's content process died (crash or memory limit): reload the
  // page, which runs its whole start again; its crash check reports it.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "limite mémoire dépassée" : "plantage";
    log::error(kTarget, "[Shell] processus web interrompu ({}), rechargement de la page", why);
    webkit_web_view_reload(view);
  }

  // Links that leave the application open in the desktop's browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (!uri) return FALSE;
    bool internal = g_str_has_prefix(uri, "ostrel:") || g_str_has_prefix(uri, "about:") ||
                    g_str_has_prefix(uri, "blob:") || g_str_has_prefix(uri, "data:");
    if (internal && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    if (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "mailto:")) {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        log::warn(kTarget, "[Shell] ouverture externe impossible de {}: {}", uri, error ? error->message : "?");
        if (error) g_error_free(error);
      }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  Win& create_window(const WindowConfig& wc, bool controlled) {
    Win w;
    w.label = wc.label;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w.window);
    gtk_window_set_title(gw, wc.title.c_str());
    gtk_window_set_default_size(gw, wc.width, wc.height);
    gtk_window_set_resizable(gw, wc.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(gw, wc.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(gw, wc.always_on_top ? TRUE : FALSE);
    gtk_window_set_accept_focus(gw, wc.focus ? TRUE : FALSE);
    gtk_window_set_focus_on_map(gw, wc.focus ? TRUE : FALSE);
    if (wc.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    // The window's own background (seen before the page paints) is the
    // configured colour too.
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", wc.background.r, wc.background.g,
                                   wc.background.b, wc.background.a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    if (wc.maximized) gtk_window_maximize(gw);
    w.view = create_view(wc.label, controlled);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    auto* label_copy = g_strdup(wc.label.c_str());
    g_object_set_data_full(G_OBJECT(w.window), "ostrel-label", label_copy, g_free);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(w.window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
    g_signal_connect(w.view, "close", G_CALLBACK(&Impl::on_view_close), this);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect_after(w.window, "size-allocate", G_CALLBACK(&Impl::on_size_allocate), this);
    g_signal_connect(w.window, "screen-changed", G_CALLBACK(&Impl::on_screen_changed), this);
    std::string uri = std::string(kPageOrigin) + (wc.url.starts_with("/") ? wc.url : "/" + wc.url);
    webkit_web_view_load_uri(w.view, uri.c_str());
    auto [it, inserted] = windows.insert_or_assign(wc.label, w);
    return it->second;
  }

  static std::string label_of(GtkWidget* window) {
    auto* l = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "ostrel-label"));
    return l ? l : "";
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (label_of(window) == "main") self->request_quit(0);
    return FALSE;
  }

  static void on_destroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->windows.find(label_of(window));
    if (it != self->windows.end() && it->second.window == window) {
      self->page_goes(it->first, true);
      self->windows.erase(it);
    }
  }

  static void on_view_close(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto it = std::find_if(self->windows.begin(), self->windows.end(),
                           [view](const auto& entry) { return entry.second.view == view; });
    if (it == self->windows.end()) return;
    if (it->first == "main") return self->request_quit(0);
    // The destroy handler erases the entry: nothing of it is used after.
    GtkWidget* window = it->second.window;
    gtk_widget_destroy(window);
  }

  void request_quit(int code) {
    exit_code = code;
    facilities->stores().flush();
    gtk_main_quit();
  }

  // ---- observers ----
  static gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Win* w = self->find(label_of(window));
    if (!w) return FALSE;
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
      bool entering = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      w->fullscreen = entering;
      if (self->fullscreen_listener && !w->simple_fullscreen) {
        log::info(kWindowTarget, "[macos_window] plein écran natif : {}", entering ? "entrée" : "sortie");
        self->app.emit("macos-native-fullscreen", Json(entering));
      }
      if (!entering) {
        w->simple_fullscreen = false;
        if (self->frame_sync) self->sync_webview_frames(*w, "window-state-event (sortie du plein écran)");
      }
    }
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) &&
        self->frame_sync)
      self->sync_webview_frames(*w, "window-state-event (restauration)");
    return FALSE;
  }

  static void on_size_allocate(GtkWidget* window, GdkRectangle*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->frame_sync) return;
    if (Win* w = self->find(label_of(window))) self->sync_webview_frames(*w, "size-allocate");
  }

  static void on_screen_changed(GtkWidget* window, GdkScreen*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->frame_sync) return;
    if (Win* w = self->find(label_of(window))) self->sync_webview_frames(*w, "screen-changed");
  }

  // Keeps the web view flush with its window's content area.
  void sync_webview_frames(Win& w, std::string_view reason) {
    if (!w.view || !gtk_widget_get_realized(w.window)) return;
    int bw = 0, bh = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &bw, &bh);
    GtkAllocation f;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &f);
    double diff = std::abs(f.x) + std::abs(f.y) + std::abs(f.width - bw) + std::abs(f.height - bh);
    if (diff < 0.5) return;
    gtk_widget_queue_resize(GTK_WIDGET(w.view));
    log::info(kWindowTarget, "[macos_window] page recalée ({}) : {}x{} -> {}x{}", reason, f.width, f.height, bw, bh);
  }

  void update_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!m && display && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    std::lock_guard lk(monitor_mutex);
    if (!m) {
      primary_monitor.reset();
      return;
    }
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    primary_monitor = settings::ScreenSize{g.width * scale, g.height * scale};
  }

  // ---- FacilityHost ----
  static Json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"size", {{"width", g.width * s}, {"height", g.height * s}}},
                {"position", {{"x", g.x * s}, {"y", g.y * s}}},
                {"scaleFactor", s},
                {"workArea",
                 {{"position", {{"x", wa.x * s}, {"y", wa.y * s}}},
                  {"size", {{"width", wa.width * s}, {"height", wa.height * s}}}}}};
  }

  void show(std::string_view label, bool foreground) {
  auto* w = find(label);
  if (!w) return;
  GtkWindow* gw = GTK_WINDOW(w->window);
  if (foreground) {
    gtk_widget_show(w->window);
    gtk_window_present(gw);
  } else {
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_widget_show(w->window);
    gtk_window_set_accept_focus(gw, TRUE);
  }
  log::info(kTarget, "[Shell] fenêtre {} affichée", label);
}

  void window_op(const std::string& caller, std::string_view op, const Json& args, Reply reply) override {
    auto answer = [&reply](const Json& v) { reply(CommandAnswer{true, to_json_text(v)}); };
    if (op == "get_all_windows") {
      Json labels = Json::array();
      for (const auto& [label, w] : windows) labels.push_back(label);
      return answer(labels);
    }
    std::string label = args.is_object() && args.contains("label") && args["label"].is_string()
                            ? args["label"].get<std::string>()
                            : caller;
    Win* w = find(label);
    if (!w) return reply(CommandAnswer{false, fmt::format("Fenêtre « {} » introuvable", label)});
    GtkWindow* gw = GTK_WINDOW(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
    bool value = args.is_object() && args.contains("value") && args["value"].is_boolean() && args["value"].get<bool>();
    int scale = gtk_widget_get_scale_factor(w->window);
    if (op == "show") show(label, true);
    else if (op == "hide") gtk_widget_hide(w->window);
    else if (op == "close") gtk_window_close(gw);
    else if (op == "set_focus") gtk_window_present(gw);
    else if (op == "unminimize") gtk_window_deiconify(gw);
    else if (op == "minimize") gtk_window_iconify(gw);
    else if (op == "maximize") gtk_window_maximize(gw);
    else if (op == "unmaximize") gtk_window_unmaximize(gw);
    else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
      else gtk_window_maximize(gw);
    } else if (op == "set_fullscreen") {
      w->simple_fullscreen = false;
      value ? gtk_window_fullscreen(gw) : gtk_window_unfullscreen(gw);
    } else if (op == "set_simple_fullscreen") {
      // A full screen the page asked for itself: no native full-screen event.
      w->simple_fullscreen = value || w->simple_fullscreen;
      value ? gtk_window_fullscreen(gw) : gtk_window_unfullscreen(gw);
    } else if (op == "set_decorations") gtk_window_set_decorated(gw, value ? TRUE : FALSE);
    else if (op == "is_visible") return answer(gtk_widget_get_visible(w->window) != FALSE);
    else if (op == "is_focused") return answer(gtk_window_is_active(gw) != FALSE);
    else if (op == "is_maximized") return answer(gtk_window_is_maximized(gw) != FALSE);
    else if (op == "is_minimized") return answer((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    else if (op == "is_fullscreen") return answer((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    else if (op == "is_decorated") return answer(gtk_window_get_decorated(gw) != FALSE);
    else if (op == "is_resizable" || op == "is_maximizable") return answer(gtk_window_get_resizable(gw) != FALSE);
    else if (op == "is_closable") return answer(gtk_window_get_deletable(gw) != FALSE);
    else if (op == "is_minimizable" || op == "is_enabled") return answer(true);
    else if (op == "is_always_on_top") return answer((state & GDK_WINDOW_STATE_ABOVE) != 0);
    else if (op == "title") return answer(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
    else if (op == "scale_factor") return answer(scale);
    else if (op == "theme") return answer(nullptr);
    else if (op == "inner_size" || op == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(gw, &width, &height);
      if (op == "outer_size" && gdk) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      }
      return answer(Json{{"width", width * scale}, {"height", height * scale}});
    } else if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(gw, &x, &y);
      return answer(Json{{"x", x * scale}, {"y", y * scale}});
    } else if (op == "current_monitor") {
      GdkDisplay* d = gtk_widget_get_display(w->window);
      return answer(gdk ? monitor_json(gdk_display_get_monitor_at_window(d, gdk)) : Json(nullptr));
    } else if (op == "primary_monitor") {
      return answer(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(w->window))));
    } else if (op == "available_monitors") {
      GdkDisplay* d = gtk_widget_get_display(w->window);
      Json out = Json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
      return answer(out);
    } else {
      return reply(CommandAnswer{false, fmt::format("Opération window.{} non prise en charge", op)});
    }
    answer(nullptr);
  }

  void webview_op(const std::string& caller, std::string_view op, const Json& args, Reply reply) override {
    if (op == "get_all_webviews") {
      Json out = Json::array();
      for (const auto& [label, w] : windows) out.push_back({{"label", label}, {"windowLabel", label}});
      return reply(CommandAnswer{true, to_json_text(out)});
    }
    std::string label = args.is_object() && args.contains("label") && args["label"].is_string()
                            ? args["label"].get<std::string>()
                            : caller;
    Win* w = find(label);
    if (!w) return reply(CommandAnswer{false, fmt::format("Vue « {} » introuvable", label)});
    if (op == "set_webview_focus") {
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
      return reply(CommandAnswer{true, "null"});
    }
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
    if (op == "webview_position") return reply(CommandAnswer{true, to_json_text(Json{{"x", a.x * s}, {"y", a.y * s}})});
    if (op == "webview_size")
      return reply(CommandAnswer{true, to_json_text(Json{{"width", a.width * s}, {"height", a.height * s}})});
    if (op == "internal_toggle_devtools") {
      if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view)) webkit_web_inspector_show(inspector);
      return reply(CommandAnswer{true, "null"});
    }
    reply(CommandAnswer{false, fmt::format("Opération webview.{} non prise en charge", op)});
  }

  struct DialogState {
    Reply reply;
    std::vector<std::string> buttons;
    bool multiple = false;
  };

  void dialog_op(const std::string& caller, std::string_view op, const Json& args, Reply reply) override {
    if (auto canned = facilities->dialog_answer(op, args)) return reply(CommandAnswer{true, to_json_text(*canned)});
    Win* parent_win = find(caller);
    GtkWindow* parent = parent_win && gtk_widget_get_visible(parent_win->window) ? GTK_WINDOW(parent_win->window) : nullptr;
    if (op == "message") {
      std::string message = args.value("message", std::string());
      std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>() : "";
      std::string kind = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "info";
      GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
      auto* state = new DialogState{std::move(reply), {}, false};
      if (args.contains("buttons") && args["buttons"].is_array())
        for (const auto& b : args["buttons"])
          if (b.is_string()) state->buttons.push_back(b.get<std::string>());
      if (state->buttons.empty()) state->buttons.push_back("Ok");
      GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", message.c_str());
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      for (std::size_t i = 0; i < state->buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), state->buttons[i].c_str(), static_cast<int>(i));
      g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                         auto* st = static_cast<DialogState*>(data);
                         Json pressed = response >= 0 && static_cast<std::size_t>(response) < st->buttons.size()
                                            ? Json(st->buttons[static_cast<std::size_t>(response)])
                                            : Json(nullptr);
                         st->reply(CommandAnswer{true, to_json_text(pressed)});
                         delete st;
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       state);
      gtk_widget_show(dialog);
      return;
    }
    if (op != "open" && op != "save") return reply(CommandAnswer{false, fmt::format("Opération dialog.{} non prise en charge", op)});
    const Json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    bool directory = o.contains("directory") && o["directory"].is_boolean() && o["directory"].get<bool>();
    bool multiple = o.contains("multiple") && o["multiple"].is_boolean() && o["multiple"].get<bool>();
    std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
    GtkFileChooserAction action = op == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory  ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                               nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    if (op == "open") gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    if (op == "save") gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (o.contains("filters") && o["filters"].is_array())
      for (const auto& f : o["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
    if (o.contains("defaultPath") && o["defaultPath"].is_string()) {
      std::filesystem::path p = o["defaultPath"].get<std::string>();
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (op == "save") gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        else if (std::filesystem::exists(p, ec)) gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    auto* state = new DialogState{std::move(reply), {}, multiple && op == "open"};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       auto* st = static_cast<DialogState*>(data);
                       Json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         Json list = Json::array();
                         for (GSList* it = files; it; it = it->next) {
                           list.push_back(static_cast<char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                         if (st->multiple) result = list;
                         else if (!list.empty()) result = list[0];
                       }
                       st->reply(CommandAnswer{true, to_json_text(result)});
                       delete st;
                       g_object_unref(d);
                     }),
                     state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Events for the pages, emitted by other threads, wait here in order until
  // the main loop delivers them: all those waiting at once go to a page in
  // one script, so that a burst (thousands of log lines, say) costs the page
  // a few evaluations rather than one each and leaves room for its commands.
  struct PageEvent {
    std::optional<std::string> target;
    std::string call;
    bool log_line = false;  // goes only to the pages that listen to the log
  };
  static constexpr std::size_t kEventScriptMax = 1 << 20;
  static constexpr std::string_view kLogEvent = "log://log";
  std::mutex events_mutex;
  std::vector<PageEvent> waiting_events;
  bool events_scheduled = false;
  // Windows whose page listens to the log lines. Every log line is an event,
  // and a burst of them (thousands of warnings of one job) costs a page that
  // does not listen the parsing and running of megabytes of script: those
  // pages are not sent them. A page that loads again starts without.
  std::set<std::string, std::less<>> log_listeners;

  void evaluate_in(std::string_view label, const std::string& script) {
    Win* w = find(label);
    if (w && w->view) webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Main thread: delivers the waiting events, in the order they came.
  void deliver_events() {
    std::vector<PageEvent> events;
    {
      std::lock_guard lock(events_mutex);
      events.swap(waiting_events);
      events_scheduled = false;
    }
    if (events.empty()) return;
    constexpr std::string_view kHead = "if (window.__OSTREL__) {";
    std::set<std::string, std::less<>> log_pages;
    {
      std::lock_guard lock(events_mutex);
      log_pages = log_listeners;
    }
    std::map<std::string, std::string, std::less<>> scripts;
    for (auto& e : events) {
      for (const auto& [label, w] : windows) {
        if (e.target && *e.target != label) continue;
        if (e.log_line && !log_pages.contains(label)) continue;
        std::string& script = scripts[label];
        if (script.empty()) script = kHead;
        script += e.call;
        if (script.size() >= kEventScriptMax) {
          evaluate_in(label, script += '}');
          script.clear();
        }
      }
    }
    for (auto& [label, script] : scripts)
      if (!script.empty()) evaluate_in(label, script += '}');
  }

  void emit_to_pages(std::string_view event, const std::string& payload_json,
                     const std::optional<std::string>& target) override {
    const bool log_line = event == kLogEvent;
    if (log_line) {
      std::lock_guard lock(events_mutex);
      if (log_listeners.empty()) return;
    }
    std::string call = fmt::format("window.__OSTREL__._dispatch({}, {});", to_json_text(Json(std::string(event))),
                                   payload_json);
    bool schedule = false;
    {
      std::lock_guard lock(events_mutex);
      waiting_events.push_back(PageEvent{target, std::move(call), log_line});
      schedule = !events_scheduled;
      events_scheduled = true;
    }
    // On the main thread the event goes at once (after any still waiting).
    if (std::this_thread::get_id() == g_main_thread) deliver_events();
    else if (schedule) on_main([this] { deliver_events(); });
  }

  void set_page_listens(const std::string& caller, std::string_view event, bool on) override {
    if (event != kLogEvent) return;
    std::lock_guard lock(events_mutex);
    if (on) log_listeners.insert(caller);
    else if (auto it = log_listeners.find(caller); it != log_listeners.end()) log_listeners.erase(it);
  }

  void exit_app(int code) override {
    on_main([this, code] { request_quit(code); });
  }

  void restart_app(Reply reply) override {
    if (!options.restart) return reply(CommandAnswer{false, "Redémarrage indisponible"});
    auto r = options.restart();
    if (!r) return reply(CommandAnswer{false, r.error()});
    reply(CommandAnswer{true, "null"});
  }
};

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Desktop::~Desktop() = default;

Result<std::unique_ptr<Desktop>> Desktop::create(App& app, Dispatcher& dispatcher, AppConfig config,
                                                 Capabilities capabilities, DesktopOptions options) {
  g_main_thread = std::this_thread::get_id();
  g_set_prgname("ostrel");
  if (!gtk_init_check(nullptr, nullptr)) return fail("Impossible d'ouvrir l'affichage (DISPLAY)");
  // Every window shows the icon the desktop entry names (installed in the
  // hicolor theme by scripts/install-desktop-entry; none when it is not).
  gtk_window_set_default_icon_name("ostrel");
  if (!g_application_name_set) {  // GLib takes the name once per process
    g_set_application_name(config.product_name.c_str());
    g_application_name_set = true;
  }
  auto impl = std::make_unique<Impl>(app, dispatcher, config, options);
  impl->facilities = std::make_unique<Facilities>(app, std::move(config), std::move(capabilities), *impl,
                                                  impl->options.facilities);
  impl->setup_context();
  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

int Desktop::run(std::function<Status()> setup) {
  auto* job = new std::function<void()>([this, setup = std::move(setup)] {
    for (const auto& wc : impl_->config.windows) impl_->create_window(wc, impl_->options.automation && wc.label == "main");
    if (auto r = setup(); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::exit(1);
    }
  });
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gtk_main();
  // The windows leave the screen now; they are destroyed with the desktop.
  for (auto& [label, w] : impl_->windows)
    if (w.window) gtk_widget_hide(w.window);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  return impl_->exit_code.load();
}

void Desktop::quit(int code) { impl_->exit_app(code); }

void Desktop::post(std::function<void()> task) { impl_->on_main(std::move(task)); }

Status Desktop::create_splash(bool foreground) {
  WindowConfig wc;
  wc.label = "splashscreen";
  wc.url = "/splashscreen.html";
  wc.title = "Ostrel";
  wc.width = 600;
  wc.height = 400;
  wc.resizable = false;
  wc.decorations = false;
  wc.visible = false;
  wc.center = true;
  wc.always_on_top = foreground;
  wc.focus = foreground;
  Impl::Win& w = impl_->create_window(wc, false);
  if (!foreground) gtk_window_set_accept_focus(GTK_WINDOW(w.window), FALSE);
  // Shown once its page has loaded (unless already shown).
  struct LoadContext {
    Desktop* desktop;
    bool foreground;
  };
  g_signal_connect_data(
      w.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* ctx = static_cast<LoadContext*>(data);
        if (!ctx->desktop->has_window("splashscreen") || ctx->desktop->is_visible("splashscreen")) return;
        ctx->desktop->show_window("splashscreen", ctx->foreground);
      }),
      new LoadContext{this, foreground}, [](gpointer data, GClosure*) { delete static_cast<LoadContext*>(data); },
      static_cast<GConnectFlags>(0));
  return {};
}

void Desktop::start_splash_fallback(bool foreground) {
  // A timer of the main loop (not a thread): it goes with the desktop.
  struct Fallback {
    Desktop* desktop;
    bool foreground;
  };
  if (impl_->splash_timer) g_source_remove(impl_->splash_timer);
  impl_->splash_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1500,
      +[](gpointer data) -> gboolean {
        auto* f = static_cast<Fallback*>(data);
        f->desktop->impl_->splash_timer = 0;
        if (!f->desktop->has_window("splashscreen") || f->desktop->is_visible("splashscreen")) return G_SOURCE_REMOVE;
        log::warn(kAppTarget, "[Setup] Écran de démarrage sans fin de chargement après 1,5 s, affichage forcé");
        f->desktop->show_window("splashscreen", f->foreground);
        return G_SOURCE_REMOVE;
      },
      new Fallback{this, foreground}, [](gpointer data) { delete static_cast<Fallback*>(data); });
}

bool Desktop::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool Desktop::is_visible(std::string_view label) const {
  const auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

void Desktop::close_window(std::string_view label) {
  if (auto* w = impl_->find(label)) {
    log::info(kTarget, "[Shell] fenêtre {} fermée", label);
    GtkWidget* window = w->window;  // `w` goes with the window's entry
    gtk_widget_destroy(window);
  }
}

void Desktop::show_window(std::string_view label, bool foreground) { impl_->show(label, foreground); }

void Desktop::fill_screen(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return;
  gtk_widget_realize(w->window);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->window), gdk);
  if (!monitor) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  gtk_window_move(GTK_WINDOW(w->window), wa.x, wa.y);
  gtk_window_resize(GTK_WINDOW(w->window), wa.width, wa.height);
  impl_->sync_webview_frames(*w, "remplissage de l'écran au démarrage");
}

void Desktop::install_fullscreen_listener() { impl_->fullscreen_listener = true; }

void Desktop::install_webview_frame_sync() { impl_->frame_sync = true; }

void Desktop::install_monitor_query() {
  impl_->update_primary_monitor();
  if (GdkDisplay* d = gdk_display_get_default()) {
    auto refresh = +[](GdkDisplay*, GdkMonitor*, gpointer data) { static_cast<Impl*>(data)->update_primary_monitor(); };
    g_signal_connect(d, "monitor-added", G_CALLBACK(refresh), impl_.get());
    g_signal_connect(d, "monitor-removed", G_CALLBACK(refresh), impl_.get());
  }
  Impl* impl = impl_.get();
  impl->monitor_query = true;
  settings::set_primary_monitor_query([impl]() -> std::optional<settings::ScreenSize> {
    std::lock_guard lk(impl->monitor_mutex);
    return impl->primary_monitor;
  });
}

void Desktop::focus_main() {
  // Nothing of this object is read here: a later launch may ask while the
  // desktop is going away.
  invoke_on_main([] {
    if (!Impl::live) return;
    if (auto* w = Impl::live->find("main")) {
      gtk_window_present(GTK_WINDOW(w->window));
      gtk_window_deiconify(GTK_WINDOW(w->window));
    }
  });
}

void Desktop::emit(std::string_view event, const std::string& payload_json, const std::optional<std::string>& target) {
  impl_->emit_to_pages(event, payload_json, target);
}

Facilities& Desktop::facilities() { return *impl_->facilities; }

}  // namespace ostrel::shell
