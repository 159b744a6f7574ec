/*
 * Answers the "plugin:name|op" commands that pages send, giving JSON text on success and a plain
 * message on failure. Facilities::call splits the command, checks the window and the grant, then
 * passes it to a family method here or to the host, which handles windows, webviews and dialogs.
 * File, network and update work that can wait runs through run_blocking, so its Reply is called
 * from a worker. Running fetches, found updates, downloaded bytes and queued dialog answers are
 * shared between threads under mutex_, and pages refer to the first three by a numeric rid. An op
 * such as fetch or check must therefore come first, since later ops need the rid it answers.
 */
#include "shell/facilities.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/log.h"
#include "lib/app.h"
#include "platform/process.h"
#include "shell/http_fetch.h"
#include "shell/kv_store.h"
#include "shell/updater.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::shell";
// Answered for app "tauri_version" only; the program's own version is config_.version, which also
// feeds the updater.
constexpr std::string_view kShellVersion = "1.0.0";

// The text of a successful answer is JSON, so even a plain string goes out quoted; the text of a
// failed one is the bare message.
CommandAnswer ok(const Json& value) { return CommandAnswer{true, to_json_text(value)}; }
CommandAnswer err(std::string text) { return CommandAnswer{false, std::move(text)}; }

// A missing key, a value of another type and a real empty string all give "". Where the difference
// matters, use opt_str.
std::string str_arg(const Json& args, const char* key) {
  // The contains test has to come before the index: on a const Json, operator[] with an absent key
  // is undefined behaviour instead of inserting a null.
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return args[key].get<std::string>();
}

std::optional<std::string> opt_str(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  return obj[key].get<std::string>();
}

// Floating-point numbers pass is_number too and are cut toward zero, so 2.7 is read as 2. Numbers
// written as strings give nullopt.
std::optional<long long> opt_int(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number()) return std::nullopt;
  return obj[key].get<long long>();
}

// Hands back a reference to a shared null for an absent key or a non-object, so lookups can be
// chained, as in member(member(args, "options"), "recursive"), without a test at each level.
// Otherwise the reference points into obj and lives no longer than it does.
const Json& member(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object() || !obj.contains(key)) return null_value;
  return obj[key];
}

// Takes the distribution's version, or the kernel release when the file can't be read or has no
// VERSION_ID line, as on some rolling distributions.
std::string os_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VERSION_ID=")) {
      // 11 is the length of "VERSION_ID=". The line VERSION_ID="24.04" leaves "24.04" with its
      // quotes, which the next step strips; an unquoted value stays as it is.
      std::string v = line.substr(11);
      if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  utsname u{};
  if (uname(&u) == 0) return u.release;
  return "unknown";
}

std::string arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Turns the POSIX locale into a language tag: "fr_FR.UTF-8" loses everything from the first "." or
// "@" and becomes "fr-FR". The variables are tried in POSIX order of precedence, and an empty one
// counts as unset.
std::optional<std::string> locale_tag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s = v;
    s = s.substr(0, s.find_first_of(".@"));
    // "C" and "POSIX" name no language. The search ends here instead of trying the next variable,
    // because a set LC_ALL overrides LANG even when it is "C"; "C.UTF-8" ends here as well, its
    // suffix being cut already.
    if (s == "C" || s == "POSIX") return std::nullopt;
    for (auto& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return std::nullopt;
}

// Whole milliseconds since the epoch, with the rest of the nanoseconds dropped: 12 s and 345678901
// ns give 12345. The cast comes before the multiplication so that it is done in 64 bits.
std::int64_t millis(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Shared by stat and lstat. isSymlink can only be true for lstat, since stat follows the link.
// readonly looks at the owner's write bit alone, so mode 0444 is read-only and 0644 is not,
// whoever runs the program. birthtime and fileAttributes are null because struct stat carries
// neither on Linux.
Json stat_json(const struct stat& st) {
  return Json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", S_ISLNK(st.st_mode)},
              {"size", st.st_size},
              {"mtime", millis(st.st_mtim)},
              {"atime", millis(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & S_IWUSR) == 0},
              {"fileAttributes", nullptr},
              {"dev", st.st_dev},
              {"ino", st.st_ino},
              {"mode", st.st_mode},
              {"nlink", st.st_nlink},
              {"uid", st.st_uid},
              {"gid", st.st_gid},
              {"rdev", st.st_rdev},
              {"blksize", st.st_blksize},
              {"blocks", st.st_blocks}};
}

// The result is a JSON string literal, quotes and escapes included, not the bare text.
// read_text_file puts it straight into its answer; passing it through ok() would encode it a
// second time.
std::string lossy_utf8(const std::string& bytes) {
  // nlohmann's replace handler substitutes invalid sequences when dumping;
  // round-trip through it to get clean text.
  return Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The directories and the four path scopes are worked out once here from the app's folders; the
// methods below only read them, which lets fs_op run on a worker without taking mutex_.
Facilities::Facilities(App& app, AppConfig config, Capabilities capabilities, FacilityHost& host,
                       FacilityOptions options)
    : app_(app),
      config_(std::move(config)),
      caps_(std::move(capabilities)),
      host_(host),
      options_(std::move(options)) {
  dirs_ = base_directories(app_.folders());
  auto vars = scope_variables(app_.folders());
  fs_scope_ = PathScope(caps_.fs_scope, vars);
  read_dir_scope_ = PathScope(caps_.fs_read_dir_scope, vars);
  read_file_scope_ = PathScope(caps_.fs_read_file_scope, vars);
  asset_scope_ = PathScope(config_.asset_scope, vars);
  stores_ = std::make_unique<StoreRegistry>(app_.folders().app_data);
  // Each store change is sent to the pages with no target, carrying the store's rid. The exists
  // flag tells a key that was removed from one whose value is null.
  stores_->set_change_listener([this](int rid, const std::string& key, bool exists, const JsonValue& value) {
    host_.emit_to_pages("store://change",
                        to_json_text(Json{{"resourceId", rid}, {"key", key}, {"exists", exists}, {"value", value}}),
                        std::nullopt);
  });
  if (options_.automation) {
    // Under automation, dialogs are answered from the queue that push_dialog_answer fills, oldest
    // first and whatever the dialog's op. An empty queue gives nullopt, meaning that no answer was
    // prepared.
    dialog_hook_ = [this](std::string_view, const Json&) -> std::optional<Json> {
      std::lock_guard lk(mutex_);
      if (queued_dialog_answers_.empty()) return std::nullopt;
      Json a = queued_dialog_answers_.front();
      queued_dialog_answers_.pop_front();
      return a;
    };
  }
}

// Cancels the fetches still listed in fetches_; those cancelled by a page or read to the end have
// already left the map.
Facilities::~Facilities() {
  std::lock_guard lk(mutex_);
  for (auto& [rid, op] : fetches_) op->cancel();
}

StoreRegistry& Facilities::stores() { return *stores_; }

void Facilities::set_dialog_answer_hook(DialogAnswerHook hook) {
  std::lock_guard lk(mutex_);
  dialog_hook_ = std::move(hook);
}

std::optional<Json> Facilities::dialog_answer(std::string_view op, const Json& args) {
  DialogAnswerHook hook;
  {
    // The hook is copied under the lock and called after it is released. The automation hook takes
    // mutex_ itself, so calling it from inside this block would lock the mutex twice on one
    // thread.
    std::lock_guard lk(mutex_);
    hook = dialog_hook_;
  }
  if (!hook) return std::nullopt;
  return hook(op, args);
}

// fs_scope_ opens a path to all ops, while the two narrower scopes add paths for listing or for
// reading only. A path found only in read_file_scope_ can be read, but mkdir or stat on it is
// refused.
bool Facilities::fs_allows(std::string_view op, const fs::path& path) const {
  if (fs_scope_.allows(path)) return true;
  if (op == "read_dir" && read_dir_scope_.allows(path)) return true;
  if ((op == "read_file" || op == "read_text_file" || op == "read_text_file_lines") && read_file_scope_.allows(path))
    return true;
  return false;
}

// Builds a script that gives the page its label, directories and system facts as a global object,
// so it can read them without a command. The os values repeat those of os_op; change both
// together.
std::string Facilities::page_init_script(const std::string& label) const {
  Json dirs = Json::object();
  for (const auto& [k, v] : dirs_) dirs[k] = v.string();
  Json init{{"label", label},
            {"automation", options_.automation},
            {"version", config_.version},
            {"dirs", dirs},
            {"os",
             {{"platform", "linux"},
              {"arch", arch()},
              {"version", os_version()},
              {"family", "unix"},
              {"type", "linux"},
              {"exeExtension", ""}}}};
  return fmt::format("window.__OSTREL_INIT__ = {};", to_json_text(init));
}

// Moves work off the calling thread. Anything the work captures must outlive the call, so views
// and references to arguments have to be copied first.
void Facilities::run_blocking(Reply reply, std::function<CommandAnswer()> work) {
  app_.runtime().spawn_blocking([reply = std::move(reply), work = std::move(work)] { reply(work()); });
}

// Each path ends in one use of reply, either here or in the method it is moved to. An op that no
// branch takes falls through to the error at the end, so a new op needs its own return.
void Facilities::call(const std::string& caller, std::string_view command, const Json& args, Reply reply) {
  // The prefix is removed by length and not compared, so callers must pass only commands that
  // start with "plugin:"; a text shorter than that makes substr throw. "plugin:fs|read_dir" gives
  // plugin "fs" and op "read_dir".
  std::string_view rest = command.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return reply(err(fmt::format("Command {} not found", command)));
  std::string_view plugin = rest.substr(0, bar);
  std::string_view op = rest.substr(bar + 1);

  // Handled ahead of the window and grant check, and only when the automation option is on.
  // Otherwise the name goes through the ordinary check like any other plugin.
  if (plugin == "automation" && options_.automation) {
    if (op == "push_dialog_answer") {
      std::lock_guard lk(mutex_);
      queued_dialog_answers_.push_back(member(args, "answer"));
      return reply(ok(nullptr));
    }
    return reply(err(fmt::format("Command {} not found", command)));
  }
  if (!caps_.window_listed(caller) || !caps_.grants(plugin, op))
    return reply(err(fmt::format("Opération {}.{} non autorisée pour la fenêtre « {} »", plugin, op, caller)));

  if (plugin == "app") {
    if (op == "version") return reply(ok(config_.version));
    if (op == "name") return reply(ok(config_.product_name));
    if (op == "identifier") return reply(ok(config_.identifier));
    if (op == "tauri_version") return reply(ok(kShellVersion));
    if (op == "bundle_type") return reply(ok(nullptr));
    if (op == "supports_multiple_windows") return reply(ok(true));
  } else if (plugin == "event") {
    std::string event = str_arg(args, "event");
    if (op == "listen" || op == "unlisten") {  // the listeners live in the page; the host is told
      host_.set_page_listens(caller, event, op == "listen");
      return reply(ok(nullptr));
    }
    if (event.empty()) return reply(err("Nom d'événement manquant"));
    // Without a target the event goes to the pages at large. emit_to takes the target either as a
    // plain label or as an object with a "label" string.
    std::optional<std::string> target;
    if (op == "emit_to") {
      const Json& t = member(args, "target");
      if (t.is_string()) target = t.get<std::string>();
      else if (t.is_object() && t.contains("label") && t["label"].is_string()) target = t["label"].get<std::string>();
    }
    host_.emit_to_pages(event, to_json_text(member(args, "payload")), target);
    return reply(ok(nullptr));
  } else if (plugin == "path") {
    return reply(path_op(op, args));
  } else if (plugin == "fs") {
    // op is a view into the caller's command text, which may be gone when the worker runs, so it
    // is captured as an owned string; args is copied for the same reason.
    return run_blocking(std::move(reply), [this, op = std::string(op), args] { return fs_op(op, args); });
  } else if (plugin == "store") {
    return reply(store_op(op, args));
  } else if (plugin == "http") {
    return http_op(op, args, std::move(reply));
  } else if (plugin == "os") {
    return reply(os_op(op));
  } else if (plugin == "opener") {
    return reply(opener_op(op, args));
  } else if (plugin == "process") {
    if (op == "exit") {
      auto code = opt_int(args, "code").value_or(0);
      // The reply has to go out before exit_app, since the page could not be answered once the
      // program is closing.
      reply(ok(nullptr));
      host_.exit_app(static_cast<int>(code));
      return;
    }
    if (op == "restart") return host_.restart_app(std::move(reply));
  } else if (plugin == "updater") {
    return updater_op(op, args, std::move(reply));
  } else if (plugin == "deep-link") {
    if (op == "get_current") {
      // The link source is optional. A link is answered as an array of one and its absence as
      // null, so pages handle a list in both cases where there is something to open.
      auto link = options_.current_deep_link ? options_.current_deep_link() : std::nullopt;
      return reply(ok(link ? Json::array({*link}) : Json(nullptr)));
    }
  } else if (plugin == "window") {
    return host_.window_op(caller, op, args, std::move(reply));
  } else if (plugin == "webview") {
    return host_.webview_op(caller, op, args, std::move(reply));
  } else if (plugin == "dialog") {
    return host_.dialog_op(caller, op, args, std::move(reply));
  }
  reply(err(fmt::format("Opération {}.{} non prise en charge", plugin, op)));
}

// Works on path text only; apart from "resolve", which starts at the current directory, the disk
// is not consulted and the path need not exist.
CommandAnswer Facilities::path_op(std::string_view op, const Json& args) const {
  if (op == "resolve_directory") {
    std::string name = str_arg(args, "directory");
    auto it = dirs_.find(name);
    if (it == dirs_.end()) return err(fmt::format("Dossier de base inconnu: {}", name));
    std::string rel = str_arg(args, "path");
    // An empty "path" gives the directory exactly as stored; otherwise the joined path is
    // normalized, so "a/../b" under it ends in "b".
    return ok((rel.empty() ? it->second : (it->second / rel).lexically_normal()).string());
  }
  if (op == "join" || op == "resolve") {
    // join starts from an empty path, so "a", "..", "b" gives "b", while resolve puts the current
    // directory in front. An absolute part replaces what was gathered before it, as the path /=
    // operator does. Parts that are not strings are skipped.
    fs::path p = op == "resolve" ? fs::current_path() : fs::path();
    const Json& parts = member(args, "paths");
    if (parts.is_array())
      for (const auto& part : parts)
        if (part.is_string()) p /= part.get<std::string>();
    return ok(p.lexically_normal().string());
  }
  fs::path p = str_arg(args, "path");
  if (op == "normalize") return ok(p.lexically_normal().string());
  if (op == "dirname") return ok(p.parent_path().string());
  if (op == "extname") {
    std::string e = p.extension().string();
    // The extension comes with its dot, which is dropped: "a.tar.gz" gives "gz". A name such as
    // ".profile" has no extension and gives "".
    return ok(e.empty() ? std::string() : e.substr(1));
  }
  if (op == "basename") {
    std::string b = p.filename().string();
    std::string ext = str_arg(args, "ext");
    if (!ext.empty() && b.ends_with(ext)) b.resize(b.size() - ext.size());
    return ok(b);
  }
  if (op == "is_absolute") return ok(p.is_absolute());
  return err(fmt::format("Opération path.{} non prise en charge", op));
}

// Runs on a worker. The base directory is applied first, then the path must be absolute, then it
// must be in scope; no file is touched before all three are done.
CommandAnswer Facilities::fs_op(std::string_view op, const Json& args) const {
  fs::path p = str_arg(args, "path");
  if (auto base = opt_str(member(args, "options"), "baseDir")) {
    auto it = dirs_.find(*base);
    if (it == dirs_.end()) return err(fmt::format("Dossier de base inconnu: {}", *base));
    // An absolute p replaces the base instead of being appended, so the scope check below has to
    // look at the joined path and not at the base.
    p = it->second / p;
  }
  if (!p.is_absolute()) return err(fmt::format("Le chemin doit être absolu: {}", p.string()));
  if (!fs_allows(op, p)) return err(fmt::format("Accès refusé au chemin {} (hors du périmètre autorisé)", p.string()));
  std::error_code ec;
  // Looks at the link itself, so a symlink whose target is missing still answers true.
  if (op == "exists") return ok(fs::exists(fs::symlink_status(p, ec)));
  if (op == "stat" || op == "lstat") {
    struct stat st {};
    int rc = op == "stat" ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) return err(fmt::format("{}: {}", p.string(), std::system_category().message(errno)));
    return ok(stat_json(st));
  }
  if (op == "read_dir") {
    Json out = Json::array();
    // On failure increment sets ec and the loop stops, after which the whole listing is refused
    // instead of being returned in part. The entry tests use their own e2, so one unreadable entry
    // doesn't end the loop. isDirectory and isFile follow links: a link to a directory has both
    // isDirectory and isSymlink set.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", it->is_directory(e2)},
                     {"isFile", it->is_regular_file(e2)},
                     {"isSymlink", it->is_symlink(e2)}});
    }
    if (ec) return err(fmt::format("{}: {}", p.string(), ec.message()));
    return ok(out);
  }
  if (op == "read_file" || op == "read_text_file") {
    std::ifstream in(p, std::ios::binary);
    if (!in) return err(fmt::format("{}: {}", p.string(), std::system_category().message(errno)));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Binary content travels as base64 because JSON strings can't hold arbitrary bytes. The whole
    // file is in memory in either case.
    if (op == "read_file") return ok(base64_encode(bytes));
    return CommandAnswer{true, lossy_utf8(bytes)};
  }
  if (op == "mkdir") {
    bool recursive = member(member(args, "options"), "recursive").is_boolean() &&
                     member(member(args, "options"), "recursive").get<bool>();
    // made is false when the directory already exists, which is not an error; only ec decides, so
    // making an existing directory again succeeds.
    bool made = recursive ? fs::create_directories(p, ec) : fs::create_directory(p, ec);
    (void)made;
    if (ec) return err(fmt::format("{}: {}", p.string(), ec.message()));
    return ok(nullptr);
  }
  return err(fmt::format("Opération fs.{} non prise en charge", op));
}

// load and get_store go by path and answer a rid; the ops after them need that rid. Reads use the
// store object directly, while changes go through the registry, which holds the change listener.
CommandAnswer Facilities::store_op(std::string_view op, const Json& args) {
  if (op == "load") {
    StoreRegistry::LoadOptions o;
    const Json& opts = member(args, "options");
    if (opts.is_object()) {
      if (opts.contains("defaults") && opts["defaults"].is_object()) o.defaults = opts["defaults"];
      const Json& a = member(opts, "autoSave");
      // true means a delay of 100 ms, false turns automatic saving off, and 250 means 250 ms.
      // Anything else, a negative number included, leaves the default of LoadOptions.
      if (a.is_boolean()) o.auto_save = a.get<bool>() ? std::optional(std::chrono::milliseconds(100)) : std::nullopt;
      else if (a.is_number_unsigned()) o.auto_save = std::chrono::milliseconds(a.get<unsigned long>());
      if (member(opts, "createNew").is_boolean()) o.create_new = opts["createNew"].get<bool>();
    }
    auto rid = stores_->load(str_arg(args, "path"), o);
    if (!rid) return err(rid.error());
    return ok(*rid);
  }
  if (op == "get_store") {
    auto rid = stores_->get_store(str_arg(args, "path"));
    return ok(rid ? Json(*rid) : Json(nullptr));
  }
  auto rid_value = opt_int(args, "rid");
  if (!rid_value) return err("Identifiant de store manquant");
  int rid = static_cast<int>(*rid_value);
  auto store = stores_->by_rid(rid);
  if (!store) return err(fmt::format("Store inconnu (ressource {})", rid));
  std::string key = str_arg(args, "key");
  if (op == "get") {
    auto v = store->get(key);
    // Answers the pair value and presence: a stored null is [null, true], an absent key [null,
    // false].
    return ok(Json::array({v ? *v : Json(nullptr), v.has_value()}));
  }
  if (op == "set") {
    if (auto r = stores_->set(rid, key, member(args, "value")); !r) return err(r.error());
    return ok(nullptr);
  }
  if (op == "has") return ok(store->has(key));
  if (op == "delete") {
    auto r = stores_->remove(rid, key);
    if (!r) return err(r.error());
    return ok(*r);
  }
  Status s;
  if (op == "clear") s = stores_->clear(rid);
  else if (op == "reset") s = stores_->reset(rid);
  else if (op == "reload") s = stores_->reload(rid);
  else if (op == "save") s = stores_->save(rid);
  else if (op == "keys") return ok(store->keys());
  else if (op == "values") return ok(store->values());
  else if (op == "length") return ok(store->length());
  else if (op == "entries") {
    Json out = Json::array();
    for (auto& [k, v] : store->entries()) out.push_back(Json::array({k, v}));
    return ok(out);
  } else return err(fmt::format("Opération store.{} non prise en charge", op));
  if (!s) return err(s.error());
  return ok(nullptr);
}

// A request takes several commands: fetch starts it and answers a rid, fetch_send waits for the
// status and headers, and fetch_read_body is repeated until it answers done. Either cancel op ends
// it early.
void Facilities::http_op(std::string_view op, const Json& args, Reply reply) {
  if (op == "fetch") {
    const Json& cfg = member(args, "clientConfig");
    FetchRequest req;
    req.method = opt_str(cfg, "method").value_or("GET");
    req.url = opt_str(cfg, "url").value_or("");
    // The scope check comes before any other field is read and before the operation starts. A
    // missing url becomes "" and is checked the same way.
    if (!url_in_scope(req.url, caps_.http_scope))
      return reply(err(fmt::format("URL hors du périmètre autorisé: {}", req.url)));
    const Json& headers = member(cfg, "headers");
    if (headers.is_array())
      for (const auto& h : headers)
        if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string())
          req.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    if (auto data = opt_str(cfg, "data")) {
      auto bytes = base64_decode(*data);
      if (!bytes) return reply(err("Corps de requête illisible"));
      req.body = std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
    if (auto t = opt_int(cfg, "connectTimeout")) req.connect_timeout = std::chrono::milliseconds(*t);
    if (auto r = opt_int(cfg, "maxRedirections")) req.max_redirections = *r;
    const Json& proxy = member(cfg, "proxy");
    if (proxy.is_object()) {
      // The first kind that yields an address wins, so "all" goes before "https" and "https"
      // before "http"; the request carries a single proxy.
      for (const char* kind : {"all", "https", "http"}) {
        const Json& entry = member(proxy, kind);
        if (entry.is_string()) req.proxy = entry.get<std::string>();
        else if (entry.is_object()) {
          req.proxy = opt_str(entry, "url");
          req.no_proxy = opt_str(entry, "noProxy");
        }
        if (req.proxy) break;
      }
    }
    auto operation = FetchOperation::start(std::move(req));
    std::lock_guard lk(mutex_);
    // next_rid_ also numbers the updates, so a fetch and an update never share an id.
    int rid = next_rid_++;
    fetches_[rid] = operation;
    return reply(ok(rid));
  }
  int rid = static_cast<int>(opt_int(args, "rid").value_or(-1));
  // The shared pointer is copied out under the lock, then used without it. A worker waiting for
  // data thus doesn't hold up other commands, and the operation stays alive even if a cancel
  // removes it from the map meanwhile.
  std::shared_ptr<FetchOperation> operation;
  {
    std::lock_guard lk(mutex_);
    auto it = fetches_.find(rid);
    if (it != fetches_.end()) operation = it->second;
    // Removing the entry with the first cancel means that a second one, or a later read, answers
    // that the request is unknown.
    if (operation && (op == "fetch_cancel" || op == "fetch_cancel_body")) fetches_.erase(it);
  }
  if (!operation) return reply(err(fmt::format("Requête inconnue (ressource {})", rid)));
  if (op == "fetch_cancel" || op == "fetch_cancel_body") {
    operation->cancel();
    return reply(ok(nullptr));
  }
  if (op == "fetch_send") {
    return run_blocking(std::move(reply), [operation, rid] {
      auto head = operation->head();
      if (!head) return err(head.error());
      Json headers = Json::array();
      for (const auto& [k, v] : head->headers) headers.push_back(Json::array({k, v}));
      return ok(Json{{"status", head->status},
                     {"statusText", head->status_text},
                     {"url", head->url},
                     {"headers", headers},
                     {"rid", rid}});
    });
  }
  if (op == "fetch_read_body") {
    return run_blocking(std::move(reply), [this, operation, rid] {
      auto chunk = operation->next_chunk();
      if (!chunk) return err(chunk.error());
      // An empty optional marks the end of the body, as opposed to an error. The entry is dropped
      // here, so after done the page must not use the rid again.
      if (!*chunk) {
        std::lock_guard lk(mutex_);
        fetches_.erase(rid);
        return ok(Json{{"done", true}});
      }
      return ok(Json{{"done", false}, {"data", base64_encode(**chunk)}});
    });
  }
  reply(err(fmt::format("Opération http.{} non prise en charge", op)));
}

// check records what it finds under a rid, and download, install or both in one then refer to it.
// The Updater is built anew for each command and copied into the work, so nothing is kept in it
// between commands.
void Facilities::updater_op(std::string_view op, const Json& args, Reply reply) {
  Updater updater(config_.updater, config_.version);
  if (op == "check") {
    CheckOptions o;
    const Json& headers = member(args, "headers");
    if (headers.is_object())
      for (auto it = headers.begin(); it != headers.end(); ++it)
        if (it.value().is_string()) o.headers.emplace_back(it.key(), it.value().get<std::string>());
    if (auto t = opt_int(args, "timeout")) o.timeout = std::chrono::milliseconds(*t);
    o.proxy = opt_str(args, "proxy");
    return run_blocking(std::move(reply), [this, updater, o] {
      auto r = updater.check(o);
      if (!r) return err(r.error());
      // No newer version is a success with null, not an error, and uses up no rid.
      if (!*r) return ok(nullptr);
      auto info = std::make_shared<UpdateInfo>(**r);
      std::lock_guard lk(mutex_);
      int rid = next_rid_++;
      updates_[rid] = info;
      return ok(Json{{"rid", rid},
                     {"available", true},
                     {"currentVersion", info->current_version},
                     {"version", info->version},
                     {"date", info->date.empty() ? Json(nullptr) : Json(info->date)},
                     {"body", info->body.empty() ? Json(nullptr) : Json(info->body)}});
    });
  }
  int rid = static_cast<int>(opt_int(args, "rid").value_or(-1));
  std::shared_ptr<UpdateInfo> info;
  {
    std::lock_guard lk(mutex_);
    if (auto it = updates_.find(rid); it != updates_.end()) info = it->second;
  }
  if (!info) return reply(err(fmt::format("Mise à jour inconnue (ressource {})", rid)));
  bool do_download = op == "download" || op == "download_and_install";
  // download_and_install sets both flags and so runs the two halves below in one piece of work.
  bool do_install = op == "install" || op == "download_and_install";
  if (!do_download && !do_install) return reply(err(fmt::format("Opération updater.{} non prise en charge", op)));
  run_blocking(std::move(reply), [this, updater, info, rid, do_download, do_install] {
    std::string bytes;
    if (do_download) {
      auto progress = [this, rid](std::size_t chunk, std::size_t) {
        host_.emit_to_pages("updater://progress",
                            to_json_text(Json{{"rid", rid}, {"event", "Progress"}, {"data", {{"chunkLength", chunk}}}}),
                            std::nullopt);
      };
      // Started goes out before the transfer with an unknown length (null), then a Progress event
      // for each chunk with that chunk's size, not a running total. Finished is sent only on
      // success; a failed download shows up in the reply alone.
      host_.emit_to_pages("updater://progress", to_json_text(Json{{"rid", rid}, {"event", "Started"}, {"data", {{"contentLength", nullptr}}}}),
                          std::nullopt);
      auto r = updater.download(*info, {}, progress);
      if (!r) return err(r.error());
      host_.emit_to_pages("updater://progress", to_json_text(Json{{"rid", rid}, {"event", "Finished"}}), std::nullopt);
      bytes = std::move(*r);
      std::lock_guard lk(mutex_);
      // A copy is kept so that a separate install can find it, and can be repeated after a failure
      // without another download. The lock ends with this block, before the install starts.
      downloaded_[rid] = bytes;
    } else {
      std::lock_guard lk(mutex_);
      auto it = downloaded_.find(rid);
      // install on its own needs an earlier successful download with the same rid; knowing the
      // update from check is not enough.
      if (it == downloaded_.end()) return err("La mise à jour n'a pas été téléchargée");
      bytes = it->second;
    }
    if (do_install) {
      auto r = updater.install(*info, bytes, app_.folders().cache / "updates");
      if (!r) return err(r.error());
    }
    return ok(nullptr);
  });
}

CommandAnswer Facilities::os_op(std::string_view op) const {
  if (op == "platform") return ok("linux");
  if (op == "arch") return ok(arch());
  if (op == "version") return ok(os_version());
  if (op == "family") return ok("unix");
  if (op == "os_type") return ok("linux");
  if (op == "exe_extension") return ok("");
  if (op == "locale") {
    auto l = locale_tag();
    return ok(l ? Json(*l) : Json(nullptr));
  }
  if (op == "hostname") {
    char buf[256] = {0};
    // One byte less than the buffer is offered because gethostname may leave a cut name without
    // its ending zero; the last byte of the zeroed buffer then ends the string.
    if (gethostname(buf, sizeof buf - 1) != 0) return ok(nullptr);
    return ok(std::string(buf));
  }
  return err(fmt::format("Opération os.{} non prise en charge", op));
}

CommandAnswer Facilities::opener_op(std::string_view op, const Json& args) const {
  if (op == "open_url") {
    std::string url = str_arg(args, "url");
    bool allowed = false;
    for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
      if (url.starts_with(scheme)) allowed = true;
    if (!allowed) return err(fmt::format("Adresse non autorisée à l'ouverture: {}", url));
    if (auto r = platform::open_with_default_handler(url); !r) return err(r.error());
    return ok(nullptr);
  }
  if (op == "open_path") {
    fs::path p = str_arg(args, "path");
    // Only the general scope counts here. A path that can be read or listed solely through the
    // narrower scopes can't be opened, and a relative path is refused before the scope is asked.
    if (!p.is_absolute() || !fs_scope_.allows(p))
      return err(fmt::format("Accès refusé au chemin {} (hors du périmètre autorisé)", p.string()));
    if (auto r = platform::open_with_default_handler(p.string()); !r) return err(r.error());
    return ok(nullptr);
  }
  return err(fmt::format("Opération opener.{} non prise en charge", op));
}

}  // namespace ostrel::shell
