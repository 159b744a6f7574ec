// File classes, recognised by extension alone (ASCII case ignored).
#include <algorithm>

#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging {

// Reduces a path to its extension, lower-cased and without the dot, and compares that with fixed
// lists; the file is not opened. "a.JPG" gives "jpg", while a name without an extension or ending
// in a dot gives nothing and belongs to no class.
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  std::string out = ext.substr(1);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_raw_file(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  return ext && std::find(kRawExtensions.begin(), kRawExtensions.end(), *ext) != kRawExtensions.end();
}

bool is_raw(const std::filesystem::path& path) { return is_raw_file(path); }

bool is_jpeg(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  return ext && (*ext == "jpg" || *ext == "jpeg");
}

bool is_heif(const std::filesystem::path& path) {
  const auto ext = lower_extension(path);
  return ext && (*ext == "heic" || *ext == "heif" || *ext == "hif");
}

namespace heif_decode {
// The imaging:: qualifier is needed: a bare is_heif here would find this function itself and
// recurse without end.
bool is_heif(const std::filesystem::path& path) { return imaging::is_heif(path); }
}  // namespace heif_decode

}  // namespace ostrel::imaging
