#pragma once
// Session types (specialities) that other parts look up by meaning.
#include <optional>
#include <string>

namespace ostrel::catalog {

class Database;

// The id of the X-ray session type: among the live rows whose id is
// "radios" or whose label, trimmed and lower-cased, is "radio", "radios",
// "radiographie", "radiographies" or "radiologie", the first by archive
// state (live first), then the "radios" row, then sort order. None when no
// row qualifies or the query fails.
std::optional<std::string> radio_speciality(Database& db);

}  // namespace ostrel::catalog
