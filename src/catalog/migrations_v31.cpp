// Step 31: media paths stored by older releases as absolute paths become
// paths relative to the catalog root, so that a catalog folder can move.
#include <fmt/core.h>

#include <utility>
#include <vector>

#include "catalog/migration_steps.h"
#include "core/json.h"
#include "core/log.h"

namespace ostrel::catalog::migration {

namespace {

// Gives both separator styles one form, so that later comparisons look for '/' alone:
// "C:\cat\a.jpg" becomes "C:/cat/a.jpg". Letter case is kept.
std::string normalise(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Recognises a leading slash, which includes network paths such as "//host/share", and a drive
// letter such as "C:/". The input must already be normalised, or a leading backslash would be
// missed.
bool is_absolute(std::string_view normalised) {
  if (normalised.empty()) return false;
  return normalised[0] == '/' || (normalised.size() >= 2 && normalised[1] == ':');
}

// Counts stored paths, not photos: one photo with three converted columns adds three.
struct Counters {
  std::uint64_t converted = 0;
  std::uint64_t already_relative = 0;
  std::uint64_t orphans = 0;
};

// Every (id, path) row of a query, read to the end before any row changes.
Result<std::vector<std::pair<std::string, std::string>>> read_pairs(Database& db, const std::string& sql) {
  // Collecting the rows first keeps the later UPDATEs from changing a table that a SELECT is still
  // walking.
  std::vector<std::pair<std::string, std::string>> rows;
  OSTREL_CHECK(db.query_each(sql, [&](const Row& row) -> Status {
    OSTREL_TRY(auto id, row.get<std::string>(0));
    OSTREL_TRY(auto path, row.get<std::string>(1));
    rows.emplace_back(std::move(id), std::move(path));
    return {};
  }));
  return rows;
}

// An absent, unreadable or non-object config, or a root_path that is not a string, gives no root
// instead of an error, so the step goes on without one.
std::optional<std::string> find_root(Database& db) {
  auto text = db.query_value<std::string>("SELECT value FROM catalog_meta WHERE key = 'config'");
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) {
    log::warn(kTarget, "Migration v31: Erreur parse config JSON: {}", parsed.error());
    return std::nullopt;
  }
  const Json& j = parsed->value;
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("root_path");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return normalise(it->get<std::string>());
}

// The labels' reference images and the recipes' watermarks: absolute paths
// under the root become relative; others stay, uncounted when outside.
Status convert_table(Database& db, std::string_view table, std::string_view column, const std::string& root,
                     Counters& counters) {
  // A missing table counts as nothing to convert and does not stop the step.
  if (!table_exists(db, table)) return {};
  OSTREL_TRY(auto rows, read_pairs(db, fmt::format("SELECT id, {1} FROM {0} WHERE {1} IS NOT NULL AND {1} != ''",
                                                   table, column)));
  for (const auto& [id, stored] : rows) {
    std::string path = normalise(stored);
    if (!is_absolute(path)) {
      ++counters.already_relative;
      continue;
    }
    auto relative = strip_root_prefix(path, root);
    if (!relative) continue;
    // Table and column names cannot be bound as parameters, so they are formatted into the text
    // and must come from literals in the code. The path and id are bound.
    OSTREL_CHECK(db.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE id = ?2", table, column), *relative, id));
    ++counters.converted;
  }
  return {};
}

}  // namespace

// With root "C:/cat/", the path "C:/cat/raw/a.dng" gives "raw/a.dng". The comparison is
// case-sensitive, and both arguments need forward slashes.
std::optional<std::string> strip_root_prefix(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  // The match must end at a folder boundary: for root "/cat", the path "/cat2/a.jpg" leaves
  // "2/a.jpg" and is refused.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // A path equal to the root names no file below it, and an empty result would erase the stored
  // value.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Without a root, just the cached thumbnail names are handled, and the version is still recorded,
// so the step does not run again later.
Status migrate_v31(Database& db) {
  log::info(kTarget, "Migration v31: Conversion chemins absolus → relatifs");
  std::optional<std::string> root = find_root(db);
  log::info(kTarget, "Migration v31: root_path détecté = {}", root ? fmt::format("Some(\"{}\")", *root) : "None");

  Counters counters;
  if (root) {
    for (std::string_view column : {"raw_path", "proxy_path", "thumb_path"}) {
      OSTREL_TRY(auto rows, read_pairs(db, fmt::format("SELECT id, {0} FROM photos WHERE {0} IS NOT NULL AND {0} != ''",
                                                       column)));
      for (const auto& [id, stored] : rows) {
        std::string path = normalise(stored);
        if (!is_absolute(path)) {
          ++counters.already_relative;
          continue;
        }
        auto relative = strip_root_prefix(path, *root);
        if (!relative) {
          log::warn(kTarget, "Migration v31: photo {} a un {} hors catalogue (orphelin) : {}", id, column, stored);
          // An orphan keeps its stored text exactly as it was.
          ++counters.orphans;
          continue;
        }
        OSTREL_CHECK(db.execute(fmt::format("UPDATE photos SET {} = ?1 WHERE id = ?2", column), *relative, id));
        ++counters.converted;
      }
    }
  }

  // This part needs no root, because just the file name is kept: "/old/cache/a.jpg" and
  // "cache/a.jpg" both become "a.jpg".
  OSTREL_TRY(auto thumbs, read_pairs(db, "SELECT id, cached_thumbnail_path FROM photos WHERE cached_thumbnail_path IS NOT "
                                         "NULL AND cached_thumbnail_path != ''"));
  for (const auto& [id, stored] : thumbs) {
    std::string path = normalise(stored);
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
      ++counters.already_relative;
      continue;
    }
    std::string name = path.substr(slash + 1);
    // A path ending in a slash has no file name; it is left alone and uncounted.
    if (name.empty()) continue;
    OSTREL_CHECK(db.execute("UPDATE photos SET cached_thumbnail_path = ?1 WHERE id = ?2", name, id));
    ++counters.converted;
  }

  if (root) {
    OSTREL_CHECK(convert_table(db, "custom_labels", "reference_image_path", *root, counters));
    OSTREL_CHECK(convert_table(db, "export_recipes", "watermark_image_path", *root, counters));
  }

  OSTREL_CHECK(version_row(db, 31));
  log::info(kTarget, "Migration v31 appliquée: {} chemins convertis, {} déjà relatifs, {} orphelins (hors catalogue)",
            counters.converted, counters.already_relative, counters.orphans);
  return {};
}

}  // namespace ostrel::catalog::migration
