/*
 * Keeps the shortcut list on disk and holds no copy between calls: creating, updating or deleting
 * loads the whole list, changes it in memory and writes it back whole. The checks for a clashing
 * combination or an unknown id run before the save, so a refused request leaves the file
 * untouched.
 */
#include "settings/keyboard_shortcuts.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/time.h"
#include "core/uuid.h"
#include "settings/config_dir.h"
#include "settings/json_forms.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "keyboard_shortcuts.json";
constexpr const char* kDuplicate = "Ce raccourci clavier existe déjà";
constexpr const char* kNotFound = "Raccourci non trouvé";

std::string local_timestamp() { return format_rfc3339_local(now_utc(), SecondsFormat::Auto); }

}  // namespace

Result<std::vector<KeyboardShortcut>> load_shortcuts_from_file(const fs::path& config_dir) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  fs::path path = dir / kFileName;
  // Only an absent file counts as empty. One that exists but cannot be read or parsed is an error,
  // which stops the callers below before they would replace it with a nearly empty list.
  if (!detail::file_exists(path)) return std::vector<KeyboardShortcut>{};
  auto text = detail::read_text_file(path);
  if (!text) return fail(fmt::format("Erreur lecture raccourcis: {}", text.error()));
  auto parsed = forms::parse_record<std::vector<KeyboardShortcut>>(*text);
  if (!parsed) return fail(fmt::format("Erreur parsing raccourcis: {}", parsed.error()));
  // The explicit move matters: *parsed is an lvalue, and returning it plainly would copy the whole
  // list.
  return std::move(*parsed);
}

Status save_shortcuts_to_file(const fs::path& config_dir, const std::vector<KeyboardShortcut>& list) {
  OSTREL_TRY(fs::path dir, get_ostrel_config_dir(config_dir));
  detail::OrderedJson array = detail::OrderedJson::array();
  for (const auto& s : list) array.push_back(forms::write_keyboard_shortcut(s));
  auto text = detail::to_pretty_text(array);
  if (!text) return fail(fmt::format("Erreur sérialisation raccourcis: {}", text.error()));
  if (auto w = detail::write_text_file(dir / kFileName, *text); !w)
    return fail(fmt::format("Erreur écriture raccourcis: {}", w.error()));
  return {};
}

Result<KeyboardShortcut> create_keyboard_shortcut(const fs::path& config_dir, std::string action,
                                                  std::string description, KeyCombination keys) {
  OSTREL_TRY(auto list, load_shortcuts_from_file(config_dir));
  // All four modifiers and the key text must be equal to clash, so Ctrl with "k" and Ctrl with "K"
  // can coexist.
  if (std::any_of(list.begin(), list.end(), [&](const KeyboardShortcut& s) { return s.keys == keys; }))
    return fail(kDuplicate);
  KeyboardShortcut entry;
  entry.id = uuid_v4();
  entry.action = std::move(action);
  entry.description = std::move(description);
  entry.keys = std::move(keys);
  entry.created_at = local_timestamp();
  // Copied instead of reading the clock again, so both stamps of a new entry are identical.
  entry.updated_at = entry.created_at;
  list.push_back(entry);
  // A failed save returns here, so the caller never receives an entry that was not stored.
  OSTREL_CHECK(save_shortcuts_to_file(config_dir, list));
  return entry;
}

Result<KeyboardShortcut> update_keyboard_shortcut(const fs::path& config_dir, const std::string& id,
                                                  std::string action, std::string description, KeyCombination keys) {
  OSTREL_TRY(auto list, load_shortcuts_from_file(config_dir));
  // The clash test comes before the search for the id.
  if (std::any_of(list.begin(), list.end(), [&](const KeyboardShortcut& s) { return s.id != id && s.keys == keys; }))
    return fail(kDuplicate);
  auto it = std::find_if(list.begin(), list.end(), [&](const KeyboardShortcut& s) { return s.id == id; });
  if (it == list.end()) return fail(kNotFound);
  // The id and created_at are left as they were; the other fields are replaced, even when the new
  // values are equal.
  it->action = std::move(action);
  it->description = std::move(description);
  it->keys = std::move(keys);
  it->updated_at = local_timestamp();
  KeyboardShortcut changed = *it;
  OSTREL_CHECK(save_shortcuts_to_file(config_dir, list));
  return changed;
}

Status delete_keyboard_shortcut(const fs::path& config_dir, const std::string& id) {
  OSTREL_TRY(auto list, load_shortcuts_from_file(config_dir));
  auto removed = std::erase_if(list, [&](const KeyboardShortcut& s) { return s.id == id; });
  if (removed == 0) return fail(kNotFound);
  return save_shortcuts_to_file(config_dir, list);
}

}  // namespace ostrel::settings
