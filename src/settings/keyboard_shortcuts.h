#pragma once
// "keyboard_shortcuts.json": the user's keyboard shortcuts, a list the front
// end matches key presses against. The back end only stores it and keeps two
// entries from sharing one key combination.
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::settings {

struct KeyCombination {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;
  std::string key;  // compared as exact, case-sensitive text

  bool operator==(const KeyCombination&) const = default;
};

struct KeyboardShortcut {
  std::string id;  // random UUID v4, lower case
  std::string action;
  std::string description;
  KeyCombination keys;
  std::string created_at;  // RFC 3339, local time with its offset
  std::string updated_at;

  bool operator==(const KeyboardShortcut&) const = default;
};

// An absent file is an empty list. Errors: the folder's texts,
// "Erreur lecture raccourcis: {}", "Erreur parsing raccourcis: {}".
Result<std::vector<KeyboardShortcut>> load_shortcuts_from_file(const std::filesystem::path& config_dir);

// Writes the whole list. Errors: the folder's texts,
// "Erreur sérialisation raccourcis: {}", "Erreur écriture raccourcis: {}".
Status save_shortcuts_to_file(const std::filesystem::path& config_dir, const std::vector<KeyboardShortcut>& list);

// "Ce raccourci clavier existe déjà" when another entry has the combination.
Result<KeyboardShortcut> create_keyboard_shortcut(const std::filesystem::path& config_dir, std::string action,
                                                  std::string description, KeyCombination keys);
// Also "Raccourci non trouvé" when no entry has the id.
Result<KeyboardShortcut> update_keyboard_shortcut(const std::filesystem::path& config_dir, const std::string& id,
                                                  std::string action, std::string description, KeyCombination keys);
// Removes every entry with the id; "Raccourci non trouvé" when there is none.
Status delete_keyboard_shortcut(const std::filesystem::path& config_dir, const std::string& id);

}  // namespace ostrel::settings
