/*
 * Finds the user's and the application's folders from the environment and user-dirs.dirs, and
 * decides whether a path lies within a set of allowed patterns. base_directories collects the
 * folders, scope_variables renames some of them to "$" variables, and PathScope::add splits each
 * pattern into a resolved folder and a glob. PathScope::allows resolves the asked path in the same
 * way, then compares the folder component by component and leaves the rest to the glob matcher.
 * Patterns and paths are both cut into components first, so no wildcard but "**" can cross a
 * slash.
 */
#include "shell/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/resources.h"
#include "platform/single_instance.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/";
}

// An unset, empty or relative value counts as missing, so the result does not depend on the
// working directory.
fs::path xdg(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return v;
  return home_dir() / fallback;
}

// The root and the empty part after a trailing slash are left out: "/home/u/" gives "home", "u".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

// One component against a pattern of "*", "?" and literal characters.
bool match_component(std::string_view pat, std::string_view name) {
  // A leading dot must be written in the pattern, so "*" does not match ".ssh" but ".s*" does.
  if (!name.empty() && name.front() == '.' && (pat.empty() || pat.front() != '.')) return false;
  std::size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      // Remember the star and let it take nothing at first. On a later mismatch it takes one
      // character more and matching resumes behind it: "a*c" against "abcc" ends with the star
      // holding "bc".
      star_p = p++;
      star_n = n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool match_from(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& path,
                std::size_t ni) {
  if (pi == pat.size()) return ni == path.size();
  if (pat[pi] == "**") {
    // Zero or more components, none of them hidden.
    for (std::size_t k = ni; k <= path.size(); ++k) {
      if (match_from(pat, pi + 1, path, k)) return true;
      if (k < path.size() && !path[k].empty() && path[k].front() == '.') return false;
    }
    return false;
  }
  if (ni == path.size()) return false;
  return match_component(pat[pi], path[ni]) && match_from(pat, pi + 1, path, ni + 1);
}

// Empty parts vanish, so a leading, doubled or trailing slash in a pattern changes nothing.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> out;
  while (!pattern.empty()) {
    auto slash = pattern.find('/');
    std::string_view part = pattern.substr(0, slash);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

fs::path user_dir(std::string_view name, std::string_view fallback) {
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string key = "XDG_" + std::string(name) + "_DIR=\"";
  std::string line;
  while (std::getline(in, line)) {
    // The key includes the opening quote, so only quoted values count; commented lines fail the
    // prefix test.
    if (!line.starts_with(key) || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // "$HOME/Images" leaves "/Images"; relative_path drops its slash, since joining an absolute
    // path would replace the home folder.
    if (value.starts_with("$HOME")) return home_dir() / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return value;
  }
  return home_dir() / fallback;
}

std::map<std::string, fs::path, std::less<>> base_directories(const platform::AppFolders& f) {
  std::map<std::string, fs::path, std::less<>> d;
  d["appConfig"] = f.app_config;
  d["appData"] = f.app_data;
  d["appLocalData"] = f.local_data;
  d["appCache"] = f.cache;
  d["appLog"] = f.log;
  d["home"] = home_dir();
  d["picture"] = user_dir("PICTURES", "Pictures");
  d["video"] = user_dir("VIDEOS", "Videos");
  d["audio"] = user_dir("MUSIC", "Music");
  d["document"] = user_dir("DOCUMENTS", "Documents");
  d["download"] = user_dir("DOWNLOAD", "Downloads");
  d["desktop"] = user_dir("DESKTOP", "Desktop");
  d["config"] = xdg("XDG_CONFIG_HOME", ".config");
  d["data"] = xdg("XDG_DATA_HOME", ".local/share");
  d["localData"] = d["data"];
  d["cache"] = xdg("XDG_CACHE_HOME", ".cache");
  d["runtime"] = platform::runtime_folder();
  d["temp"] = fs::temp_directory_path();
  if (auto r = platform::resource_dir()) d["resource"] = *r;
  return d;
}

std::map<std::string, fs::path, std::less<>> scope_variables(const platform::AppFolders& f) {
  auto d = base_directories(f);
  std::map<std::string, fs::path, std::less<>> v;
  v["$APPCONFIG"] = d["appConfig"];
  v["$APPDATA"] = d["appData"];
  v["$APPLOCALDATA"] = d["appLocalData"];
  v["$APPCACHE"] = d["appCache"];
  v["$APPLOG"] = d["appLog"];
  v["$HOME"] = d["home"];
  v["$PICTURE"] = d["picture"];
  v["$VIDEO"] = d["video"];
  v["$AUDIO"] = d["audio"];
  v["$DOCUMENT"] = d["document"];
  v["$DOWNLOAD"] = d["download"];
  v["$DESKTOP"] = d["desktop"];
  // Tested first because d["resource"] would create an empty path, and the variable would then
  // count as known in PathScope::add.
  if (d.contains("resource")) v["$RESOURCE"] = d["resource"];
  return v;
}

bool glob_match(std::string_view pattern, const fs::path& path) {
  return match_from(split_pattern(pattern), 0, components(path), 0);
}

fs::path scope_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  abs = abs.lexically_normal();
  // Only an existing path can be resolved by canonical; otherwise the cleaned-up absolute form is
  // the answer.
  if (fs::exists(abs, ec)) {
    fs::path canon = fs::canonical(abs, ec);
    if (!ec) return canon;
  }
  return abs;
}

PathScope::PathScope(const std::vector<std::string>& patterns,
                     const std::map<std::string, fs::path, std::less<>>& variables) {
  add(patterns, variables);
}

void PathScope::add(const std::vector<std::string>& patterns,
                    const std::map<std::string, fs::path, std::less<>>& variables) {
  for (const auto& p : patterns) {
    Pattern out;
    if (p.starts_with("$")) {
      auto slash = p.find('/');
      std::string var = p.substr(0, slash);
      auto it = variables.find(var);
      if (it == variables.end()) continue;  // a folder this system does not have
      // Resolved like the paths given to allows; a folder reached through a symbolic link would
      // otherwise never compare equal.
      out.literal = scope_path(it->second);
      out.glob = slash == std::string::npos ? "" : p.substr(slash + 1);
    } else {
      out.glob = p;
    }
    patterns_.push_back(std::move(out));
  }
}

bool PathScope::allows(const fs::path& path) const {
  fs::path p = scope_path(path);
  if (!p.is_absolute()) return false;
  auto parts = components(p);
  for (const auto& pat : patterns_) {
    if (pat.literal.empty()) {
      if (match_from(split_pattern(pat.glob), 0, parts, 0)) return true;
      continue;
    }
    // Whole components are compared, so "/home/al" is no prefix of "/home/alice". Being literal,
    // the folder may hold hidden parts such as ".local" or characters that a glob would treat as
    // wildcards.
    auto prefix = components(pat.literal);
    // The size test comes first: std::equal would otherwise read past the end of a shorter path.
    if (parts.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) continue;
    std::vector<std::string> rest(parts.begin() + static_cast<long>(prefix.size()), parts.end());
    if (match_from(split_pattern(pat.glob), 0, rest, 0)) return true;
  }
  return false;
}

}  // namespace ostrel::shell
