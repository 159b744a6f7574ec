#pragma once
// Orthodontic classes of sessions: the practice-wide switch that turns them on.
#include "core/result.h"

namespace ostrel::catalog {

class Database;

// True only when the cabinet_settings row "classes_enabled" holds the JSON
// value true; a missing row, a failed read or any other value gives false.
bool classes_enabled(Database& db);

}  // namespace ostrel::catalog
