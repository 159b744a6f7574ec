/*
 * Decides from a picture's name on the card whether it is imported, which file name it may have
 * locally and which folder it came from, by plain text work without touching the file system.
 */
#include "nikon/sd_card.h"

#include <array>
#include <cctype>

namespace ostrel::nikon::sd_card {

bool is_importable(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  std::string ext;
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char c : name.substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  static constexpr std::array<std::string_view, 7> kPhotos{"jpg", "jpeg", "nef", "nrw", "hif", "heic", "heif"};
  for (auto e : kPhotos)
    if (ext == e) return true;
  return false;
}

std::string sanitize_filename(std::string_view name) {
  std::string a;
  a.reserve(name.size());
  for (char c : name) a.push_back(c == '/' || c == ':' || c == '\\' ? '_' : c);
  std::string b;
  b.reserve(a.size());
  // Runs after the separators are replaced and scans left to right without overlap: "../x.jpg"
  // becomes "__x.jpg" and "a...b" becomes "a_.b".
  for (std::size_t i = 0; i < a.size();) {
    if (a[i] == '.' && i + 1 < a.size() && a[i + 1] == '.') {
      b.push_back('_');
      i += 2;
    } else {
      b.push_back(a[i++]);
    }
  }
  // The cast matters because isspace is undefined for negative values, which bytes of UTF-8 text
  // can be where char is signed.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t start = 0, end = b.size();
  while (start < end && blank(b[start])) ++start;
  while (end > start && blank(b[end - 1])) --end;
  return b.substr(start, end - start);
}

std::string card_folder(std::string_view name) {
  auto last = name.rfind('/');
  if (last == std::string_view::npos) return {};
  auto before = name.substr(0, last);
  auto prev = before.rfind('/');
  // With a single separator the whole front part is the folder: "100NIKON/A.JPG" gives "100NIKON".
  return std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
}

}  // namespace ostrel::nikon::sd_card
