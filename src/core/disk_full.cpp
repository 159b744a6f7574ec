/*
 * Builds the French texts for a full disk and a busy catalog, and recognises them later by their
 * opening words. Failures travel between layers as plain text, so the two prefixes are what ties
 * the builders to the tests. This lets an upper layer rebuild a disk-full text around its own
 * folder and photo, or cut away the context put before a text.
 */
#include "core/disk_full.h"

#include <cerrno>

#include "core/text.h"

namespace ostrel {

namespace {
constexpr std::string_view kPrefix = "Disque plein : plus de place sur le disque de « ";
// Stops before the folder and the cause, so one test recognises both busy texts, with or without a
// folder.
constexpr std::string_view kBusyPrefix = "Catalogue occupé : la base du catalogue";
}

bool is_disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

bool is_disk_full(const std::error_code& ec) {
  // The file-system library reports errno values in either category (and
  // EDQUOT, having no std::errc name, stays in the system one).
  if (!ec) return false;
  // In another category the same number would stand for an unrelated error.
  return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
         is_disk_full(ec.value());
}

std::string disk_full_text(const std::filesystem::path& folder, std::string_view photo) {
  std::string text(kPrefix);
  text += utf8_lossy(folder.native());
  text += " »";
  if (!photo.empty()) {
    text += " pour « ";
    text += photo;
    text += " »";
  }
  return text;
}

// Only the start counts: a text with context before the prefix is not recognised until
// storage_text_alone has cut it.
bool is_disk_full_text(std::string_view text) { return text.starts_with(kPrefix); }

std::string write_failure_text(int err, const std::filesystem::path& folder, std::string_view photo,
                               std::string otherwise) {
  return is_disk_full(err) ? disk_full_text(folder, photo) : std::move(otherwise);
}

std::string write_failure_text(const std::error_code& ec, const std::filesystem::path& folder,
                               std::string_view photo, std::string otherwise) {
  return is_disk_full(ec) ? disk_full_text(folder, photo) : std::move(otherwise);
}

// The folder and photo named in `lower` are dropped in favour of those given here.
std::string write_failure_text(std::string_view lower, const std::filesystem::path& folder, std::string_view photo,
                               std::string otherwise) {
  return is_disk_full_text(lower) ? disk_full_text(folder, photo) : std::move(otherwise);
}

namespace {
// `by` brings its own leading space, so the sentence still reads well when the folder is empty and
// its part is left out.
std::string busy_text(const std::filesystem::path& folder, std::string_view by) {
  std::string text(kBusyPrefix);
  if (!folder.empty()) {
    text += " « ";
    text += utf8_lossy(folder.native());
    text += " »";
  }
  text += by;
  text += ", réessayez dans un instant";
  return text;
}
}  // namespace

std::string catalog_busy_text(const std::filesystem::path& folder) {
  return busy_text(folder, " est utilisée par un autre programme");
}

std::string catalog_busy_own_text(const std::filesystem::path& folder) {
  return busy_text(folder, " est occupée par une autre tâche d'Ostrel");
}

bool is_catalog_busy_text(std::string_view text) { return text.starts_with(kBusyPrefix); }

std::string storage_text_alone(std::string text) {
  // The disk-full prefix is looked for first, so a text holding both is cut there, even when the
  // busy one comes earlier.
  for (std::string_view prefix : {kPrefix, kBusyPrefix}) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) continue;
    if (at > 0) text.erase(0, at);
    break;
  }
  return text;
}

std::string disk_full_for(std::string text, const std::filesystem::path& folder, std::string_view photo) {
  return is_disk_full_text(text) ? disk_full_text(folder, photo) : std::move(text);
}

}  // namespace ostrel
