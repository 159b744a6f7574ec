/*
 * Cuts a text into words by decoding one code point at a time; the pieces are views, valid only
 * while the caller's text lives.
 */
#include "browse/words.h"

#include <utf8proc.h>

#include "sessions/sessions_text.h"

namespace ostrel::browse {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Decoding gives a negative count on invalid bytes; stepping over one byte keeps the loop
    // advancing.
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0 && catalog::session_text::is_unicode_space(static_cast<char32_t>(cp))) {
      // After a first space, start equals i at the next one, so a run adds no empty piece.
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

}  // namespace ostrel::browse
