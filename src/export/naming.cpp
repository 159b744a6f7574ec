/*
 * Turns names, dates and database values into text that fits a folder or file name. Folder
 * templates and patient file names share one query from photo to session to patient, and each
 * opens the database for its own call. Values placed in a folder text go through a light cleaning
 * that keeps spaces, while the patient part of a file name gets a stricter one that folds
 * separators. The last step looks at the disk for a name nobody holds yet.
 */
#include "export/naming.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "catalog/database.h"
#include "core/text.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

// Searching resumes after the inserted text, so a value that contains its own token is not
// expanded again and the loop ends. The token must not be empty, since an empty one would match at
// every position.
void replace_all(std::string& s, std::string_view token, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = s.find(token, pos)) != std::string::npos) {
    s.replace(pos, token.size(), value);
    pos += value.size();
  }
}

// Fixed ASCII ranges keep the result independent of the locale; 0x09 to 0x0D covers tab through
// carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Both joins are inner joins: a photo without a session, or a session without a patient, yields no
// row. Callers read the columns by position (0 prenom, 1 nom, 2 title), so the order here must not
// change alone.
constexpr const char* kPatientSql =
    "SELECT p.prenom, p.nom, s.title FROM photos ph JOIN sessions s ON s.id = ph.session_id "
    "JOIN patients p ON p.id = s.patient_id WHERE ph.id = ?1";

}  // namespace

// Slashes are replaced before the dot test, so "a/b" becomes "a_b" and ".." becomes "_". An empty
// value stays empty, unlike in file_name_safe.
std::string folder_safe(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '/' || c == '\\') c = '_';
  if (out == "." || out == "..") out = "_";
  return out;
}

// NUL is replaced as well, because a C path would end there.
std::string file_name_safe(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

// Only a missing name is skipped; an empty string that is present still counts as a name.
std::string patient_export_folder_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  if (first && last) return fmt::format("{} {}", *first, *last);
  if (first) return *first;
  if (last) return *last;
  return "inconnu";
}

// A run of separators gives one underscore: "Dr. A / B" becomes "Dr._A_B", since the slash and the
// space after it find last_sep already set.
std::string sanitize_filename_component(std::string_view text) {
  text = trim(text);
  std::string out;
  bool last_sep = false;
  for (char c : text) {
    const bool sep = c == ' ' || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                     c == '?' || c == '\\' || c == '_' || c == '|';
    if (sep) {
      if (!last_sep) out.push_back('_');
      last_sep = true;
    } else {
      out.push_back(c);
      last_sep = false;
    }
  }
  // Text made of separators alone has been reduced to "_", so nothing is found here and the
  // fallback is returned.
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "inconnu";
  std::size_t e = out.find_last_not_of('_');
  out = out.substr(b, e - b + 1);
  return out.empty() ? "inconnu" : out;
}

std::string resolve_subfolder_variables(std::string_view folder, std::string_view recipe_name,
                                        std::string_view photo_id, const fs::path& db_path) {
  // Without a token the text is returned as it is, with no clock read and no database opened.
  if (folder.find("{{") == std::string_view::npos) return std::string(folder);
  std::string out(folder);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16], year[8], month[4];
  std::strftime(date, sizeof date, "%d-%m-%Y", &local);
  std::strftime(year, sizeof year, "%Y", &local);
  std::strftime(month, sizeof month, "%m", &local);
  replace_all(out, "{{date}}", date);
  replace_all(out, "{{year}}", year);
  replace_all(out, "{{month}}", month);
  replace_all(out, "{{recipe}}", folder_safe(recipe_name));
  // The database is needed for these two tokens only.
  if (out.find("{{patient_name}}") == std::string::npos && out.find("{{session}}") == std::string::npos) return out;
  auto db = catalog::Database::open(db_path);
  if (!db) return out;
  auto stmt = db->prepare(kPatientSql);
  std::string error;
  if (stmt && stmt->bind_all(std::string(photo_id))) {
    auto has = stmt->step();
    if (has && *has) {
      auto row = stmt->row();
      auto first = row.get<std::optional<std::string>>(0);
      auto last = row.get<std::optional<std::string>>(1);
      auto title = row.get<std::optional<std::string>>(2);
      // Two levels are tested: the outer value says the column could be read, the inner one is
      // empty for SQL NULL. A NULL title therefore becomes "session" and two NULL names become
      // "inconnu", without counting as errors.
      if (first && last && title) {
        replace_all(out, "{{patient_name}}", folder_safe(patient_export_folder_name(*first, *last)));
        replace_all(out, "{{session}}", folder_safe(title->value_or("session")));
        return out;
      }
      error = "colonne illisible";
    } else {
      error = has ? std::string(catalog::kNoRowsError) : has.error();
    }
  } else {
    error = stmt ? db->last_error() : stmt.error();
  }
  std::printf("[ExportQueue] Erreur résolution variables pour photo %s: %s\n", std::string(photo_id).c_str(),
              error.c_str());
  std::fflush(stdout);
  // Reached when the query fails, finds no row or has an unreadable column; neutral words take the
  // tokens' place so the export still gets a folder.
  replace_all(out, "{{patient_name}}", "inconnu");
  replace_all(out, "{{session}}", "session");
  return out;
}

// The default survives each failed step, so callers never handle an error. The last name comes
// first here, the reverse of the folder name: "Jean" and "Le Goff" give "Le Goff_Jean", then
// "Le_Goff_Jean" after cleaning.
std::string resolve_patient_name_for_file(std::string_view photo_id, const fs::path& db_path) {
  std::string name = "inconnu";
  if (auto db = catalog::Database::open(db_path)) {
    if (auto stmt = db->prepare(kPatientSql); stmt && stmt->bind_all(std::string(photo_id))) {
      auto has = stmt->step();
      if (has && *has) {
        auto first = stmt->row().get<std::optional<std::string>>(0);
        auto last = stmt->row().get<std::optional<std::string>>(1);
        if (first && last) {
          if (*first && *last) name = fmt::format("{}_{}", **last, **first);
          else if (*last) name = **last;
          else if (*first) name = **first;
        }
      }
    }
  }
  return sanitize_filename_component(name);
}

fs::path unique_output_path(const fs::path& path) {
  std::error_code ec;
  auto free_at = [&](const fs::path& p) {
    // symlink_status does not follow links, so a link whose target is gone still counts as taken.
    auto st = fs::symlink_status(p, ec);
    return ec || !fs::exists(st);
  };
  if (free_at(path)) return path;
  const std::string stem = utf8_lossy(path.stem().string());
  std::string ext = path.has_extension() ? utf8_lossy(path.extension().string()) : std::string();
  // The dot is dropped because the format below puts it back: "photo.jpg" gives "photo (1).jpg",
  // then "photo (2).jpg".
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate =
        parent / (ext.empty() ? fmt::format("{} ({})", stem, n) : fmt::format("{} ({}).{}", stem, n, ext));
    if (free_at(candidate)) return candidate;
  }
}

}  // namespace ostrel::exporting
