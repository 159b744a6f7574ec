/*
 * Finds the X-ray session type among the rows of specialities. Matching rows are collected while
 * the query runs, then ranked in memory, because the label test is done here and not in SQL.
 */
#include "catalog/specialities.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "catalog/database.h"

namespace ostrel::catalog {

namespace {

// Works byte by byte; the casts to unsigned char are needed because isspace and tolower are
// undefined for negative char values.
std::string trimmed_lower(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares the whole label: " Radios " matches after trimming, "Radio pano" does not.
bool is_radio_label(std::string_view label) {
  std::string l = trimmed_lower(label);
  return l == "radio" || l == "radios" || l == "radiographie" || l == "radiographies" || l == "radiologie";
}

}  // namespace

std::optional<std::string> radio_speciality(Database& db) {
  struct Candidate {
    std::int64_t is_archived;
    // Stored negated because false sorts before true, which puts the "radios" row ahead in an
    // ascending comparison.
    bool not_radios_id;
    std::int64_t sort_order;
    std::string id;
  };
  std::vector<Candidate> found;
  auto r = db.query_each(
      "SELECT id, label, is_archived, sort_order FROM specialities WHERE deleted_at IS NULL",
      [&](const Row& row) -> Status {
        OSTREL_TRY(auto id, row.get<std::string>(0));
        OSTREL_TRY(auto label, row.get<std::string>(1));
        OSTREL_TRY(auto archived, row.get<std::int64_t>(2));
        OSTREL_TRY(auto sort_order, row.get<std::int64_t>(3));
        if (id == "radios" || is_radio_label(label)) found.push_back({archived, id != "radios", sort_order, id});
        return {};
      });
  // A failed query and an empty result look the same to the caller.
  if (!r || found.empty()) return std::nullopt;
  // Archive state weighs most: a live row labelled "Radio" (0, true, 5) beats an archived "radios"
  // row (1, false, 0). On a full tie min_element keeps the row read first.
  auto best = std::min_element(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.is_archived, a.not_radios_id, a.sort_order) < std::tie(b.is_archived, b.not_radios_id, b.sort_order);
  });
  return best->id;
}

}  // namespace ostrel::catalog
