#pragma once
// The page's key-value store files: one JSON object per file, kept open in
// memory (one copy per file path for the whole process), saved whole
// (atomically) on request or automatically shortly after a change. Changes
// are reported to a listener (the shell sends them to the page as
// "store://change").
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ostrel::shell {

using JsonValue = nlohmann::json;

class KvStore {
 public:
  explicit KvStore(std::filesystem::path file, JsonValue defaults = JsonValue::object());

  const std::filesystem::path& file() const { return file_; }

  // Reads the file (an absent file is an empty store, plus the defaults).
  // Errors: "Lecture impossible du store {file}: {}", "Store {file} illisible: {}".
  Status reload();
  // Writes the whole store. Errors: "Écriture impossible du store {file}: {}".
  Status save() const;

  std::optional<JsonValue> get(const std::string& key) const;
  void set(const std::string& key, JsonValue value);
  bool has(const std::string& key) const;
  bool remove(const std::string& key);  // true when the key was there
  std::vector<std::string> clear();     // the keys removed
  std::vector<std::string> reset();     // back to the defaults; the keys changed
  std::vector<std::string> keys() const;
  std::vector<JsonValue> values() const;
  std::vector<std::pair<std::string, JsonValue>> entries() const;
  std::size_t length() const;

 private:
  std::filesystem::path file_;
  JsonValue defaults_;
  mutable std::mutex mutex_;
  std::map<std::string, JsonValue> entries_;
};

// The open stores, by resolved path, with the page's resource ids.
class StoreRegistry {
 public:
  // (resource id, key, exists, value)
  using ChangeListener = std::function<void(int rid, const std::string& key, bool exists, const JsonValue& value)>;

  explicit StoreRegistry(std::filesystem::path base_folder);
  ~StoreRegistry();

  struct LoadOptions {
    JsonValue defaults = JsonValue::object();
    // Delay of the automatic save after a change; none: saved only on request.
    std::optional<std::chrono::milliseconds> auto_save = std::chrono::milliseconds(100);
    bool create_new = false;  // start empty even when the file exists
  };

  // Opens (or returns the already open) store of `path`, relative paths being
  // resolved in the base folder; answers its resource id.
  Result<int> load(const std::string& path, const LoadOptions& options);
  // The resource id of an already open store, or none.
  std::optional<int> get_store(const std::string& path) const;
  std::shared_ptr<KvStore> by_rid(int rid) const;
  std::filesystem::path resolve(const std::string& path) const;

  // Operations that change a store: the listener hears each changed key and
  // an automatic save is scheduled.
  Status set(int rid, const std::string& key, JsonValue value);
  Result<bool> remove(int rid, const std::string& key);
  Status clear(int rid);
  Status reset(int rid);
  Status reload(int rid);
  Status save(int rid);

  void set_change_listener(ChangeListener listener);
  // Saves every store with a pending automatic save (process end).
  void flush();

 private:
  struct Open {
    std::shared_ptr<KvStore> store;
    std::optional<std::chrono::milliseconds> auto_save;
    std::optional<std::chrono::steady_clock::time_point> due;
  };
  void changed(int rid, const std::vector<std::string>& keys);
  void saver_loop();

  std::filesystem::path base_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Open> open_;
  std::map<std::filesystem::path, int> by_path_;
  int next_rid_ = 1;
  ChangeListener listener_;
  bool stopping_ = false;
  std::thread saver_;
};

}  // namespace ostrel::shell
