#pragma once
// The application configuration compiled into the program: identity, the
// window the shell creates by itself, the page's security settings, the
// settings of the shell's facilities, and the capability that grants the
// page its facility calls.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
  std::string label;
  std::string url;  // path of the embedded page
  std::string title;
  int width = 0;
  int height = 0;
  bool center = true;
  bool maximized = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool focus = true;
  Rgba background;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line minisign public key file
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  std::vector<WindowConfig> windows;  // created by the shell before setup
  std::string csp;
  std::vector<std::string> asset_scope;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// The page's content security policy (before nonces and hashes are added).
std::string content_security_policy();

// Throws std::runtime_error when a compiled-in value does not parse (the
// version, the updater's endpoint or key): a defect of the build itself.
AppConfig default_app_config();

// The capability `default`: which facility operations the page may call,
// from which windows, and within which scopes.
struct Capabilities {
  std::vector<std::string> windows;
  std::set<std::string, std::less<>> granted;  // "plugin|operation"
  std::vector<std::string> fs_scope;           // patterns with $VARIABLES
  std::vector<std::string> fs_read_dir_scope;  // added for read_dir
  std::vector<std::string> fs_read_file_scope; // added for read_file
  std::vector<std::string> http_scope;

  bool window_listed(std::string_view label) const;
  bool grants(std::string_view plugin, std::string_view operation) const;
};

Capabilities default_capabilities();

// The semantic version text is valid ("MAJOR.MINOR.PATCH[-pre][+build]").
bool is_semver(std::string_view text);
// Compares two semantic versions: <0, 0, >0. Invalid texts compare as 0.0.0.
int compare_semver(std::string_view a, std::string_view b);

}  // namespace ostrel::shell
