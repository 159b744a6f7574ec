// The multipart reader and the stored-name rule of phone uploads (pure
// byte code: the fuzz target builds it alone).
#include <algorithm>

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "mobile/upload.h"

namespace ostrel::mobile {

namespace {

constexpr std::string_view kDefaultName = "photo.jpg";

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Line breaks are not in the set, so base64 text wrapped over several lines counts as raw data.
bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

std::string file_name_of(std::string_view headers_text) {
  // `rest` and the views cut from it point into this local copy, so whatever is returned has to be
  // a new string.
  std::string text = utf8_lossy(headers_text);
  std::string_view rest(text);
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The header name is matched in any case, but "filename=" only in lower case. The first such
    // line decides, even when it carries no name.
    if (lowercase(line).find("content-disposition") != std::string::npos) {
      auto at = line.find("filename=");
      if (at == std::string_view::npos) return std::string(kDefaultName);
      std::string_view v = line.substr(at + 9);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      // Leading quotes are gone by now, so the closing one ends the name: `"a.jpg"; x=1` gives
      // a.jpg. Without quotes the semicolon ends it, and failing that the rest of the line is
      // taken.
      auto end = v.find('"');
      if (end == std::string_view::npos) end = v.find(';');
      if (end == std::string_view::npos) end = v.find('\r');
      return std::string(v.substr(0, end));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(kDefaultName);
}

}  // namespace

// Reads the first part only. A body without the delimiter or without the blank line after the
// headers is returned whole under the default name, so an upload is not lost over its framing.
MultipartFile parse_multipart_binary(std::string_view body, std::string_view boundary) {
  std::string delimiter = "--" + std::string(boundary);
  auto start = body.find(delimiter);
  if (start == std::string_view::npos) {
    log::warn(kLog, "[MobileServer] Pas de delimiter trouvé, retour body complet");
    return {std::string(kDefaultName), std::string(body)};
  }
  std::size_t after = start + delimiter.size();
  auto headers_end = body.size() - after < 4 ? std::string_view::npos : body.find("\r\n\r\n", after);
  if (headers_end == std::string_view::npos) {
    log::warn(kLog, "[MobileServer] Pas de fin de headers trouvée");
    return {std::string(kDefaultName), std::string(body)};
  }
  std::string name = file_name_of(body.substr(after, headers_end - after));
  std::size_t data_start = headers_end + 4;
  std::string_view data = body.substr(data_start);
  auto k = data.find(delimiter);
  // The two bytes before the delimiter are the line break that belongs to it: in "abc\r\n--X" the
  // delimiter is at 5 and 3 bytes remain. With no closing delimiter the data runs to the end of
  // the body.
  if (k != std::string_view::npos) data = data.substr(0, k >= 2 ? k - 2 : k);
  log::info(kLog, "[MobileServer] Multipart parsé: filename={}, content_size={}", name, data.size());
  // A guess from content: "SGk=" is stored as "Hi", while a JPEG is kept as is because its first
  // byte, 0xFF, is outside the alphabet. Data that passes this test but fails to decode is kept
  // raw.
  if (std::all_of(data.begin(), data.end(), [](char c) { return is_base64_char(static_cast<unsigned char>(c)); })) {
    auto decoded = base64_decode(data);
    if (decoded) {
      log::info(kLog, "[MobileServer] Données base64 décodées: {} -> {} bytes", data.size(), decoded->size());
      return {std::move(name), std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size())};
    }
    log::debug(kLog, "[MobileServer] Pas du base64 valide ({}), utilisation des données brutes", decoded.error());
  } else {
    log::debug(kLog, "[MobileServer] Données binaires brutes");
  }
  return {std::move(name), std::string(data)};
}

// Drops other characters instead of replacing them: "photo (1).jpg" becomes "photo1.jpg". The
// result can be empty.
std::string safe_upload_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
    if (keep) out += c;
  }
  return out;
}

std::string upload_safe_name(std::string_view proposed) {
  // Cuts at the last separator of either kind, before the filter below removes separators and
  // would glue folder names to the file name.
  auto cut = proposed.find_last_of("/\\");
  if (cut != std::string_view::npos) proposed.remove_prefix(cut + 1);
  std::string name = safe_upload_name(proposed);
  // Leading dots go, so no hidden file or ".." can result; a name made only of dots becomes empty
  // and falls to the default below.
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
  auto dot = name.rfind('.');
  // Length is measured after filtering: 64 characters pass, 65 give the default name.
  if (dot == std::string::npos || dot == 0 || name.size() > 64) return std::string(kDefaultName);
  static constexpr std::string_view kAllowed[] = {"jpg", "jpeg", "png", "heic", "heif", "dng"};
  // Only the last extension counts, so "a.jpg.exe" gets the default name. The comparison ignores
  // case but the name keeps its own: "IMG_1.HEIC" is returned unchanged.
  std::string ext = lowercase(std::string_view(name).substr(dot + 1));
  if (std::find(std::begin(kAllowed), std::end(kAllowed), ext) == std::end(kAllowed)) return std::string(kDefaultName);
  return name;
}

}  // namespace ostrel::mobile
