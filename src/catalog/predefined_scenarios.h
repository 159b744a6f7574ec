#pragma once
// The four built-in shooting scenarios and their steps, with fixed readable
// ids, and the seeding that writes the missing ones into a catalog.
#include <span>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

struct PredefinedStep {
  std::string_view id;
  std::string_view name;
};

struct PredefinedScenario {
  std::string_view id;
  std::string_view name;
  std::string_view specialty_id;
  std::string_view description;
  std::span<const PredefinedStep> steps;  // position = place in the list
};

// In seeding order (the sort order of a seeded scenario is its place here).
std::span<const PredefinedScenario> predefined_scenarios();

// Inserts every built-in scenario whose row is missing, then its steps; a
// scenario that exists (and its steps) is left as it is. No transaction;
// the first failing statement ends the seeding with its error.
Status seed_predefined_scenarios(Database& db);

}  // namespace ostrel::catalog
