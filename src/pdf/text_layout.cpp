/*
 * Breaks text into words and fills lines greedily, giving each line the height at which it is
 * drawn; empty or blank text gives no lines.
 */
#include "pdf/text_layout.h"

namespace ostrel::pdf {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<TextLine> wrap_words(std::string_view text, std::size_t max_bytes, float first_y, float step,
                                 float lowest_y) {
  std::vector<TextLine> lines;
  bool cut = false;
  std::string line;
  float y = first_y;
  auto emit = [&] {
    if (line.empty()) return;
    // A line below the limit is dropped and only noted here; the ellipsis is added once, after the
    // last word.
    if (y < lowest_y) {
      cut = true;
    } else {
      lines.push_back({line, y});
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    const std::string_view word = text.substr(i, j - i);
    i = j;
    // With max_bytes 10, "bonjour" (7) and "ici" (3) share a line, which is 11 bytes long with the
    // space.
    if (line.size() + word.size() <= max_bytes) {
      if (!line.empty()) line.push_back(' ');
      line += word;
    } else {
      if (!line.empty()) {
        emit();
        y -= step;
      }
      line.assign(word);
    }
  }
  emit();
  if (cut && !lines.empty()) lines.back().text += " …";
  return lines;
}

}  // namespace ostrel::pdf
