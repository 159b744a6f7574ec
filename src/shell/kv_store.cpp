/*
 * Keeps JSON key-value files in memory and writes them back, at once or after a delay. KvStore
 * guards one file's entries with its own mutex; StoreRegistry maps resolved paths to resource ids
 * and owns the saving thread. A change made through the registry alters the store, then goes to
 * changed(), which sets the save deadline and calls the listener. The registry's mutex is not held
 * during file access or listener calls, so slow disks and listeners that call back do not block
 * it.
 */
#include "shell/kv_store.h"

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrel_lib::shell";
}

// Starts with the defaults only; the file is not read until reload(). Defaults that are not a JSON
// object are ignored.
KvStore::KvStore(fs::path file, JsonValue defaults) : file_(std::move(file)), defaults_(std::move(defaults)) {
  if (defaults_.is_object())
    for (auto it = defaults_.begin(); it != defaults_.end(); ++it) entries_[it.key()] = it.value();
}

// Builds the new content aside and swaps it in last, so a failed read leaves the entries as they
// were. File values win over defaults: defaults {a:1, b:2} with a file {b:3} give {a:1, b:3}.
Status KvStore::reload() {
  std::error_code ec;
  std::map<std::string, JsonValue> loaded;
  if (defaults_.is_object())
    for (auto it = defaults_.begin(); it != defaults_.end(); ++it) loaded[it.key()] = it.value();
  if (fs::exists(file_, ec)) {
    auto text = read_file(file_);
    if (!text) return fail(fmt::format("Lecture impossible du store {}: {}", file_.string(), text.error()));
    auto parsed = parse_json(*text);
    if (!parsed) return fail(fmt::format("Store {} illisible: {}", file_.string(), parsed.error()));
    if (!parsed->value.is_object())
      return fail(fmt::format("Store {} illisible: un objet JSON est attendu", file_.string()));
    for (auto it = parsed->value.begin(); it != parsed->value.end(); ++it) loaded[it.key()] = it.value();
  }
  std::lock_guard lk(mutex_);
  entries_ = std::move(loaded);
  return {};
}

Status KvStore::save() const {
  JsonValue obj = JsonValue::object();
  {
    // Copies the entries under the lock and writes after releasing it, so readers and writers of
    // the store do not wait for the disk.
    std::lock_guard lk(mutex_);
    for (const auto& [k, v] : entries_) obj[k] = v;
  }
  // `replace` substitutes invalid UTF-8, where the default handler would throw. Mode 0600 limits
  // the file to its owner.
  auto r = write_file_atomic(file_, obj.dump(2, ' ', false, JsonValue::error_handler_t::replace), 0600);
  if (!r) return fail(fmt::format("Écriture impossible du store {}: {}", file_.string(), r.error()));
  return {};
}

// Returns a copy. A key stored with JSON null gives a value, unlike an absent key.
std::optional<JsonValue> KvStore::get(const std::string& key) const {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void KvStore::set(const std::string& key, JsonValue value) {
  std::lock_guard lk(mutex_);
  entries_[key] = std::move(value);
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lk(mutex_);
  return entries_.contains(key);
}

bool KvStore::remove(const std::string& key) {
  std::lock_guard lk(mutex_);
  return entries_.erase(key) > 0;
}

// Removes default values too; reset() is what brings them back.
std::vector<std::string> KvStore::clear() {
  std::lock_guard lk(mutex_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries_) keys.push_back(k);
  entries_.clear();
  return keys;
}

std::vector<std::string> KvStore::reset() {
  std::lock_guard lk(mutex_);
  std::vector<std::string> changed;
  std::map<std::string, JsonValue> next;
  if (defaults_.is_object())
    for (auto it = defaults_.begin(); it != defaults_.end(); ++it) next[it.key()] = it.value();
  // Lists existing keys that vanish or get another value; the next loop adds defaults that were
  // missing, so no key appears twice. With defaults {a:1, b:2} and entries {b:5, c:9}, the result
  // is b, c, a.
  for (const auto& [k, v] : entries_) {
    auto it = next.find(k);
    if (it == next.end() || it->second != v) changed.push_back(k);
  }
  for (const auto& [k, v] : next)
    if (!entries_.contains(k)) changed.push_back(k);
  entries_ = std::move(next);
  return changed;
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

std::vector<JsonValue> KvStore::values() const {
  std::lock_guard lk(mutex_);
  std::vector<JsonValue> out;
  for (const auto& [k, v] : entries_) out.push_back(v);
  return out;
}

std::vector<std::pair<std::string, JsonValue>> KvStore::entries() const {
  std::lock_guard lk(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t KvStore::length() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

StoreRegistry::StoreRegistry(fs::path base_folder) : base_(std::move(base_folder)) {
  saver_ = std::thread([this] { saver_loop(); });
}

// The thread is joined first, then flush() writes the changes whose delay had not yet run out.
StoreRegistry::~StoreRegistry() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  saver_.join();
  flush();
}

// Normalising makes "x/../a.json" and "a.json" one store. It works on the text alone, so symbolic
// links are not followed.
fs::path StoreRegistry::resolve(const std::string& path) const {
  fs::path p(path);
  return (p.is_absolute() ? p : base_ / p).lexically_normal();
}

Result<int> StoreRegistry::load(const std::string& path, const LoadOptions& options) {
  if (path.empty()) return fail("Chemin de store vide");
  fs::path file = resolve(path);
  {
    std::lock_guard lk(mutex_);
    // An open store is returned as it is: the defaults and save delay of this call are ignored.
    if (auto it = by_path_.find(file); it != by_path_.end()) return it->second;
  }
  auto store = std::make_shared<KvStore>(file, options.defaults);
  // With create_new the existing file is left alone until the first save replaces it.
  if (!options.create_new) OSTREL_CHECK(store->reload());
  std::lock_guard lk(mutex_);
  // The lock was released while reading the file, so another thread may have registered the same
  // path. Its store wins and this one is dropped, which keeps one copy per path.
  if (auto it = by_path_.find(file); it != by_path_.end()) return it->second;  // opened meanwhile
  int rid = next_rid_++;
  open_[rid] = Open{store, options.auto_save, std::nullopt};
  by_path_[file] = rid;
  return rid;
}

std::optional<int> StoreRegistry::get_store(const std::string& path) const {
  std::lock_guard lk(mutex_);
  auto it = by_path_.find(resolve(path));
  if (it == by_path_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<KvStore> StoreRegistry::by_rid(int rid) const {
  std::lock_guard lk(mutex_);
  auto it = open_.find(rid);
  return it == open_.end() ? nullptr : it->second.store;
}

void StoreRegistry::changed(int rid, const std::vector<std::string>& keys) {
  ChangeListener listener;
  std::shared_ptr<KvStore> store;
  {
    std::lock_guard lk(mutex_);
    auto it = open_.find(rid);
    if (it == open_.end()) return;
    store = it->second.store;
    if (it->second.auto_save && !keys.empty()) {
      // Each change moves the deadline. With a 100 ms delay, changes at 0 and 60 ms lead to one
      // save at 160 ms. The notification makes the saver recompute its wait.
      it->second.due = std::chrono::steady_clock::now() + *it->second.auto_save;
      cv_.notify_all();
    }
    listener = listener_;
  }
  // Called on a copy and without the lock, so the listener may use the registry itself.
  if (!listener) return;
  for (const auto& k : keys) {
    // The value is read now, not at the time of the change: after a quick second change the
    // listener hears the newer one. A removed key is reported as absent, with null.
    auto v = store->get(k);
    listener(rid, k, v.has_value(), v.value_or(JsonValue(nullptr)));
  }
}

// Needs a variable `rid` in scope and returns from the calling method when the id is unknown.
#define OSTREL_STORE_OR_FAIL(name)                                          \
  auto name = by_rid(rid);                                                  \
  if (!name) return fail(fmt::format("Store inconnu (ressource {})", rid))

Status StoreRegistry::set(int rid, const std::string& key, JsonValue value) {
  OSTREL_STORE_OR_FAIL(store);
  store->set(key, std::move(value));
  changed(rid, {key});
  return {};
}

Result<bool> StoreRegistry::remove(int rid, const std::string& key) {
  OSTREL_STORE_OR_FAIL(store);
  bool was = store->remove(key);
  if (was) changed(rid, {key});
  return was;
}

Status StoreRegistry::clear(int rid) {
  OSTREL_STORE_OR_FAIL(store);
  changed(rid, store->clear());
  return {};
}

Status StoreRegistry::reset(int rid) {
  OSTREL_STORE_OR_FAIL(store);
  changed(rid, store->reset());
  return {};
}

// Does not go through changed(): the listener is not called and a pending automatic save stays
// scheduled.
Status StoreRegistry::reload(int rid) {
  OSTREL_STORE_OR_FAIL(store);
  return store->reload();
}

Status StoreRegistry::save(int rid) {
  OSTREL_STORE_OR_FAIL(store);
  {
    std::lock_guard lk(mutex_);
    // Cleared before the write, so a change made during it sets a new deadline and is saved later.
    // Clearing it afterwards could lose that change.
    if (auto it = open_.find(rid); it != open_.end()) it->second.due.reset();
  }
  return store->save();
}

#undef OSTREL_STORE_OR_FAIL

void StoreRegistry::set_change_listener(ChangeListener listener) {
  std::lock_guard lk(mutex_);
  listener_ = std::move(listener);
}

void StoreRegistry::flush() {
  std::vector<std::shared_ptr<KvStore>> pending;
  {
    std::lock_guard lk(mutex_);
    for (auto& [rid, o] : open_)
      if (o.due) {
        // The deadline is gone even if the save then fails; the error is logged and not retried
        // until another change.
        o.due.reset();
        pending.push_back(o.store);
      }
  }
  for (const auto& s : pending)
    if (auto r = s->save(); !r) log::error(kTarget, "[Store] {}", r.error());
}

// Holds the lock except while saving or waiting. Each pass collects the stores whose deadline has
// passed and finds the nearest deadline among the others.
void StoreRegistry::saver_loop() {
  std::unique_lock lk(mutex_);
  while (!stopping_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::shared_ptr<KvStore>> due;
    auto now = std::chrono::steady_clock::now();
    for (auto& [rid, o] : open_) {
      if (!o.due) continue;
      if (*o.due <= now) {
        o.due.reset();
        due.push_back(o.store);
      } else if (!next || *o.due < *next) {
        next = o.due;
      }
    }
    if (!due.empty()) {
      lk.unlock();
      for (const auto& s : due)
        if (auto r = s->save(); !r) log::error(kTarget, "[Store] {}", r.error());
      lk.lock();
      // Stores may have changed while the lock was released, so scan again before sleeping.
      continue;
    }
    // Sleeps until the nearest deadline, or until notified when none is set. An early wake-up is
    // harmless because the loop recomputes everything.
    if (next) cv_.wait_until(lk, *next);
    else cv_.wait(lk);
  }
}

}  // namespace ostrel::shell
