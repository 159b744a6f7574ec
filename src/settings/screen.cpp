/*
 * Holds one replaceable monitor query behind a mutex and turns each outcome of calling it into a
 * size or a French error text.
 */
#include "settings/screen.h"

#include <exception>
#include <mutex>

#include <fmt/core.h>

namespace ostrel::settings {

namespace {

std::mutex g_query_mutex;
PrimaryMonitorQuery g_query;

}  // namespace

void set_primary_monitor_query(PrimaryMonitorQuery q) {
  std::lock_guard lk(g_query_mutex);
  g_query = std::move(q);
}

Result<ScreenSize> detect_screen_resolution() {
  PrimaryMonitorQuery query;
  {
    // Copied so that the query runs without the lock: a slow one blocks no installer, and one that
    // calls the setter itself does not deadlock.
    std::lock_guard lk(g_query_mutex);
    query = g_query;
  }
  if (!query) return fail("Fenêtre principale non trouvée");
  std::optional<ScreenSize> size;
  try {
    size = query();
  } catch (const std::exception& e) {
    return fail(fmt::format("Erreur détection moniteur: {}", e.what()));
  }
  if (!size) return fail("Aucun moniteur détecté");
  if (size->width <= 0 || size->height <= 0)
    return fail(fmt::format("Erreur détection moniteur: taille invalide {}x{}", size->width, size->height));
  return *size;
}

}  // namespace ostrel::settings
