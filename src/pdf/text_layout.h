#pragma once
// Word wrapping of running text on PDF pages (texts are not measured: lines
// are limited by their length in UTF-8 bytes).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::pdf {

struct TextLine {
  std::string text;
  float y = 0;  // baseline, millimetres from the bottom of the page
};

// Splits `text` into words at runs of white space and fills lines: a word
// joins the line while the line's length plus the word's is at most
// `max_bytes` (the separating space not counted); a longer word stands alone
// on its line. The first line lies at `first_y`, each further one `step`
// lower. Lines that would fall below `lowest_y` are left out, and the last
// line kept then ends with " …" to show that the text goes on.
std::vector<TextLine> wrap_words(std::string_view text, std::size_t max_bytes, float first_y, float step,
                                 float lowest_y);

}  // namespace ostrel::pdf
