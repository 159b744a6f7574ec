#pragma once
// The primary monitor's size, as the window shell reports it. The shell
// installs a query once its main window exists; tests install their own.
// Nothing here depends on the toolkit.
#include <functional>
#include <optional>

#include "core/result.h"

namespace ostrel::settings {

struct ScreenSize {
  int width;   // physical pixels
  int height;  // physical pixels
};

// Answers the primary monitor's size, or nothing when there is no monitor.
using PrimaryMonitorQuery = std::function<std::optional<ScreenSize>()>;

// Installs (or, with an empty function, removes) the query. Thread-safe; the
// query itself may be called from any thread.
void set_primary_monitor_query(PrimaryMonitorQuery q);

// The primary monitor's size (width, height) in physical pixels.
// Errors: "Fenêtre principale non trouvée" (no query installed: the main
// window does not exist), "Aucun moniteur détecté", and
// "Erreur détection moniteur: {}" when the query itself fails.
Result<ScreenSize> detect_screen_resolution();

}  // namespace ostrel::settings
