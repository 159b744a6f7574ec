#pragma once
// The folders the page's path facility names (XDG base and user folders,
// the application's own folders) and the file-system scopes built on them.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace ostrel::shell {

// A user folder from "user-dirs.dirs" (XDG_<NAME>_DIR, NAME such as
// "PICTURES"), else its usual place in the home folder.
std::filesystem::path user_dir(std::string_view name, std::string_view fallback);

// The base folders by the page's names ("appConfig", "appData", "appLocalData",
// "appCache", "appLog", "home", "picture", "video", "audio", "document",
// "download", "desktop", "resource", "temp", "config", "data", "localData",
// "cache", "runtime"), for the application's folders given.
std::map<std::string, std::filesystem::path, std::less<>> base_directories(const platform::AppFolders& folders);

// The scope variables ("$APPCONFIG", "$HOME", …) and their folders.
std::map<std::string, std::filesystem::path, std::less<>> scope_variables(const platform::AppFolders& folders);

// Glob match of an absolute path against a pattern: "*" and "?" stay within
// one path component, "**" spans any number of components, and no wildcard
// matches a component that begins with "." (hidden files must be named).
bool glob_match(std::string_view pattern, const std::filesystem::path& path);

// A set of allowed patterns; variables at the start of a pattern are
// replaced by their folder (taken literally). A path is first made
// absolute, cleared of "." and ".." and, when it exists, of symbolic links.
class PathScope {
 public:
  PathScope() = default;
  PathScope(const std::vector<std::string>& patterns,
            const std::map<std::string, std::filesystem::path, std::less<>>& variables);
  void add(const std::vector<std::string>& patterns,
           const std::map<std::string, std::filesystem::path, std::less<>>& variables);
  bool allows(const std::filesystem::path& path) const;

 private:
  struct Pattern {
    std::filesystem::path literal;  // expanded variable, compared literally
    std::string glob;               // the rest, relative to literal (or absolute)
  };
  std::vector<Pattern> patterns_;
};

// A path made absolute and normal, with symbolic links resolved when it exists.
std::filesystem::path scope_path(const std::filesystem::path& path);

}  // namespace ostrel::shell
