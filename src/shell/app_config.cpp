/*
 * Builds the shell's fixed configuration and its table of permitted operations, and compares
 * version numbers. The configuration is checked as it is built, with the same version parser that
 * the comparison uses. The permissions are plain data: operations are stored as joined keys that
 * the lookup rebuilds, and the path and address scopes are lists of patterns kept beside them. The
 * functions keep no shared state, so they can be called in any order.
 */
#include "shell/app_config.h"

#include <charconv>
#include <stdexcept>

#include "platform/folders.h"

#ifndef OSTREL_UPDATER_ENDPOINT
// The build may define both updater values beforehand; these apply only when it does not.
#define OSTREL_UPDATER_ENDPOINT "https://updates.ostrel.io/updates/latest.json"
#endif
#ifndef OSTREL_UPDATER_PUBKEY
#define OSTREL_UPDATER_PUBKEY ""
#endif

namespace ostrel::shell {

// The adjacent literals join into one string, so each piece except the last must end with "; ", or
// two directives would run together.
std::string content_security_policy() {
  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' asset: data: https: http: preview: http://preview.localhost; "
         "connect-src 'self' https: wss: ws: preview: http://preview.localhost; "
         "media-src 'self' asset: http://asset.localhost blob:; "
         "frame-src 'self' blob:; "
         "worker-src 'self' blob:";
}

// Throws instead of answering an error, so a caller gets either a complete configuration or none.
AppConfig default_app_config() {
  AppConfig c;
  c.product_name = "Ostrel";
  c.version = "0.15.1";
  c.identifier = platform::kAppIdentifier;
  c.package_name = "Ostrel";
  c.authors = "Ostrel Team";
  c.description = "Ostrel - Professional Photography Management Application";
  WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.title = "Ostrel";
  main.width = 1920;
  main.height = 1080;
  main.center = true;
  main.maximized = true;
  main.visible = false;
  main.background = {0, 0, 0, 255};
  c.windows.push_back(main);
  c.csp = content_security_policy();
  // Every path, and the application's own folders by name: on Linux they sit
  // under hidden folders (~/.cache, ~/.local/share) that "**" never enters,
  // and the cached thumbnails live there.
  c.asset_scope = {"**/**/*", "$APPCACHE/**/*", "$APPDATA/**/*", "$APPLOCALDATA/**/*"};
  c.deep_link_schemes = {"ostrel"};
  c.updater.endpoints = {OSTREL_UPDATER_ENDPOINT};
  c.updater.pubkey = OSTREL_UPDATER_PUBKEY;
  // The version and the endpoints are checked once everything is filled in; an endpoint set by the
  // build without an http or https scheme is caught here.
  if (!is_semver(c.version)) throw std::runtime_error("version de l'application invalide: " + c.version);
  for (const auto& e : c.updater.endpoints)
    if (!e.starts_with("https://") && !e.starts_with("http://"))
      throw std::runtime_error("adresse de mise à jour invalide: " + e);
  return c;
}

// Exact, case-sensitive comparison: "main" is listed, "Main" is not.
bool Capabilities::window_listed(std::string_view label) const {
  for (const auto& w : windows)
    if (w == label) return true;
  return false;
}

// Rebuilds the key in the form used by the grant table, so plugin "fs" with operation "read" looks
// up "fs|read". An unknown pair is simply not granted.
bool Capabilities::grants(std::string_view plugin, std::string_view operation) const {
  std::string key;
  key.reserve(plugin.size() + operation.size() + 1);
  key.append(plugin).append("|").append(operation);
  return granted.contains(key);
}

Capabilities default_capabilities() {
  Capabilities c;
  c.windows = {"main", "splashscreen"};
  // Both this key format and the one in the lookup must change together, or no operation would be
  // found.
  auto grant = [&c](std::string_view plugin, std::initializer_list<std::string_view> ops) {
    for (auto op : ops) c.granted.insert(std::string(plugin) + "|" + std::string(op));
  };
  grant("app", {"bundle_type", "identifier", "name", "version", "tauri_version", "supports_multiple_windows",
                "register_listener", "remove_listener"});
  grant("event", {"emit", "emit_to", "listen", "unlisten"});
  grant("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant("menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                 "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_icon",
                 "set_accelerator", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                 "set_as_help_menu_for_nsapp"});
  grant("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  grant("resources", {"close"});
  grant("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"});
  grant("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
                    "set_webview_focus"});
  grant("window", {"title", "theme", "available_monitors", "current_monitor", "primary_monitor", "monitor_from_point",
                   "cursor_position", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
                   "scene_identifier", "activity_name", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
                   "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                   "is_resizable", "is_visible", "get_all_windows", "internal_toggle_maximize", "close", "hide", "show",
                   "maximize", "unmaximize", "toggle_maximize", "minimize", "unminimize", "set_focus",
                   "set_decorations", "set_fullscreen", "set_simple_fullscreen"});
  grant("deep-link", {"get_current"});
  grant("dialog", {"message", "open", "save"});
  grant("fs", {"exists", "stat", "lstat", "fstat", "open", "read", "seek", "read_dir", "read_file", "read_text_file",
               "read_text_file_lines", "read_text_file_lines_next", "mkdir", "watch", "unwatch"});
  grant("http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"});
  grant("os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"});
  grant("process", {"exit", "restart"});
  grant("opener", {"open_url", "open_path"});
  grant("store", {"load", "get_store", "get", "set", "has", "delete", "clear", "reset", "keys", "values", "entries",
                  "length", "reload", "save"});
  grant("updater", {"check", "download", "install", "download_and_install"});

  for (std::string_view var : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
    c.fs_scope.emplace_back(var);
    c.fs_scope.emplace_back(std::string(var) + "/**");
  }
  c.fs_scope.emplace_back("$APPDATA/*");
  c.fs_scope.emplace_back("$APPDATA");
  c.fs_scope.emplace_back("$APPLOG");
  for (std::string_view var : {"$HOME", "$PICTURE", "$VIDEO", "$AUDIO", "$DOCUMENT", "$DOWNLOAD", "$DESKTOP"}) {
    c.fs_scope.emplace_back(var);
    c.fs_scope.emplace_back(std::string(var) + "/*");
    c.fs_scope.emplace_back(std::string(var) + "/**");
  }
  c.fs_read_dir_scope = {"$APPLOG", "$APPLOG/**"};
  c.fs_read_file_scope = {"/**"};
  c.http_scope = {"http://*", "https://*", "http://*:*", "https://*:*"};
  return c;
}

namespace {

// An empty list of pre-release identifiers means a plain release; the comparison relies on that.
struct Semver {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts "0" and "10" but not an empty text or "01", as semantic versions forbid leading zeros. A
// number too large for the type, such as 18446744073709551616, fails as well.
bool parse_number(std::string_view s, unsigned long long& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed, so "3a" is refused although its first digit converts.
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_semver(std::string_view text, Semver& v) {
  // Build metadata is cut off first because it plays no part in the order and may contain a dash:
  // "1.0.0+a-b" is no pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  // The first dash starts the pre-release, and later ones belong to it: "1.0.0-rc-1" has the
  // single identifier "rc-1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return false;
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return false;
    parts[i] = i < 2 ? text.substr(0, dot) : text;
    if (i < 2) text = text.substr(dot + 1);
  }
  if (!parse_number(parts[0], v.major) || !parse_number(parts[1], v.minor) || !parse_number(parts[2], v.patch))
    return false;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    // Without a further dot the position is npos, and substr then takes the rest as the last
    // identifier.
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return false;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre = pre.substr(dot + 1);
  }
  return true;
}

}  // namespace

bool is_semver(std::string_view text) {
  Semver v;
  return parse_semver(text, v);
}

// Gives -1, 0 or 1, and is meaningful for texts that is_semver accepts. Numbers decide before
// pre-releases, so 1.10.0 is above 1.9.0 and 2.0.0-rc is above 1.9.9.
int compare_semver(std::string_view a, std::string_view b) {
  Semver x, y;
  parse_semver(a, x);
  parse_semver(b, y);
  auto cmp = [](auto l, auto r) { return l < r ? -1 : (l > r ? 1 : 0); };
  if (int c = cmp(x.major, y.major)) return c;
  if (int c = cmp(x.minor, y.minor)) return c;
  if (int c = cmp(x.patch, y.patch)) return c;
  // A pre-release is lower than the release itself.
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    // Set only by a successful parse, so they are read only when both identifiers are numeric:
    // rc.2 is then below rc.10, which a text comparison would reverse.
    unsigned long long nx, ny;
    bool dx = parse_number(x.pre[i], nx), dy = parse_number(y.pre[i], ny);
    if (dx && dy) {
      if (int c = cmp(nx, ny)) return c;
    } else if (dx != dy) {
      // A numeric identifier ranks below a textual one: 1.0.0-1 comes before 1.0.0-beta.
      return dx ? -1 : 1;
    } else if (int c = x.pre[i].compare(y.pre[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is the higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1. Two plain releases have empty lists and give 0.
  return cmp(x.pre.size(), y.pre.size());
}

}  // namespace ostrel::shell
