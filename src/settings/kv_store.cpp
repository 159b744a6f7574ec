/*
 * Performs a caller's change on a store file as one read, edit and write step under a single
 * mutex. The entries are loaded into a map, the callback edits them in place, and its answer
 * decides whether they are written back.
 */
#include "settings/kv_store.h"

#include <mutex>

#include <fmt/core.h>

#include "core/record.h"
#include "settings/settings_file.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {
// One lock for every store file of the process: the stores are small and
// their operations short.
std::mutex g_store_mutex;
}  // namespace

Status with_store(const fs::path& file, const std::function<Result<bool>(StoreEntries&)>& change) {
  // Held while the callback runs. The mutex is not recursive, so a callback must not call
  // with_store again, even for another file.
  std::lock_guard lk(g_store_mutex);
  const std::string name = file.filename().string();
  StoreEntries entries;
  if (detail::file_exists(file)) {
    auto text = detail::read_text_file(file);
    if (!text) return fail(fmt::format("Erreur lecture du fichier {}: {}", name, text.error()));
    auto parsed = parse_json(*text);
    if (!parsed) return fail(fmt::format("Fichier {} illisible: {}", name, parsed.error()));
    if (!parsed->value.is_object())
      return fail(fmt::format("Fichier {} illisible: {}", name, invalid_type(parsed->value, "a map")));
    for (auto it = parsed->value.begin(); it != parsed->value.end(); ++it) entries.emplace(it.key(), it.value());
  }
  OSTREL_TRY(bool changed, change(entries));
  // Edits made by a callback that answers false are dropped with the local map.
  if (!changed) return {};
  detail::OrderedJson out = detail::OrderedJson::object();
  // The map iterates in key order, so a rewrite sorts the top-level keys.
  for (const auto& [key, value] : entries) out[key] = detail::OrderedJson(value);
  auto text = detail::to_pretty_text(out);
  if (!text) return fail(fmt::format("Erreur écriture du fichier {}: {}", name, text.error()));
  if (auto w = detail::write_text_file(file, *text, 0600); !w)
    return fail(fmt::format("Erreur écriture du fichier {}: {}", name, w.error()));
  return {};
}

}  // namespace ostrel::settings
