/*
 * Turns names and dates into comparison keys. fold_name decodes the text, decomposes it with nfd
 * when it is not pure ASCII, and passes each code point through a filter that drops marks, merges
 * separators and lower-cases the rest. unicode_lower and utf8_char_count share the same decoder,
 * so invalid bytes are treated alike in all three, while birth_date_key works on the bytes
 * directly.
 */
#include "catalog/name_folding.h"

#include <utf8proc.h>

#include <cstdint>
#include <vector>

#include "core/text.h"

namespace ostrel::catalog {

namespace {

// Decodes UTF-8 into code points; a byte that starts no valid sequence
// becomes U+FFFD.
std::vector<utf8proc_int32_t> decode(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      // Moving on by one byte guarantees that the loop ends and that decoding resumes at the next
      // byte: 'a', 0xFF, 'b' gives three code points.
      n = 1;
    } else {
      out.push_back(cp);
    }
    p += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_separator(utf8proc_int32_t c) {
  if (c >= 0 && is_white_space(static_cast<char32_t>(c))) return true;
  switch (c) {
    case 0x27: case 0x60: case 0xB4: case 0x2BC: case 0x2018: case 0x2019:  // apostrophes and accents
    case 0x2E:                                                                // dot
    case 0x2D:                                                                // hyphen-minus
      return true;
    default:
      return c >= 0x2010 && c <= 0x2015;  // hyphen … horizontal bar
  }
}

bool is_mark(utf8proc_int32_t c) {
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

// Canonical decomposition with canonical ordering (Hangul syllables split).
std::vector<utf8proc_int32_t> nfd(const std::vector<utf8proc_int32_t>& cps) {
  // utf8proc_decompose reads UTF-8 and rejects invalid input, so the code points are encoded
  // again, with bad bytes already replaced by U+FFFD.
  std::string valid;
  valid.reserve(cps.size() * 2);
  for (auto c : cps) append_utf8(valid, c);
  std::vector<utf8proc_int32_t> out(valid.size() + 8);
  auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  for (;;) {
    auto n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                static_cast<utf8proc_ssize_t>(valid.size()), out.data(),
                                static_cast<utf8proc_ssize_t>(out.size()), options);
    if (n < 0) return cps;  // cannot happen on valid input
    if (static_cast<std::size_t>(n) <= out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    // When the buffer is too small, n is the length needed, so the next pass fits.
    out.resize(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string fold_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Plain ASCII letters and digits need no decomposition: a fast path for
  // the common case keeps searches over many patients cheap.
  bool ascii = true;
  for (char ch : name)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  bool pending_space = false;
  auto emit = [&](utf8proc_int32_t c) {
    // The blank is written only once another character follows, so none is left at the end.
    if (pending_space) out.push_back(' ');
    pending_space = false;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      return;
    }
    // Lower-casing first lets one case serve both forms: Æ becomes æ, then "ae".
    utf8proc_int32_t lower = c == 0x130 ? 'i' : utf8proc_tolower(c);
    switch (lower) {
      case 0xDF: out += "ss"; break;
      case 0xE6: out += "ae"; break;
      case 0x153: out += "oe"; break;
      default:
        if (!is_mark(lower)) append_utf8(out, lower);
    }
  };
  auto visit = [&](utf8proc_int32_t c) {
    // Marks return before the separator test, so an accent never splits a word: é arrives as e
    // plus U+0301 and leaves "e".
    if (c >= 0x80 && is_mark(c)) return;
    if (is_separator(c)) {
      // Separators before the first kept character set nothing, and a run of them sets the flag
      // just once.
      pending_space = !out.empty();
      return;
    }
    emit(c);
  };
  if (ascii) {
    for (char ch : name) visit(static_cast<unsigned char>(ch));
  } else {
    for (auto c : nfd(decode(name))) visit(c);
  }
  return out;
}

std::optional<std::string> birth_date_key(std::optional<std::string_view> date) {
  if (!date) return std::nullopt;
  std::string_view t = trim_white_space(*date);
  if (t.size() < 10) return std::nullopt;
  // Only the shape is checked, not whether the month and day exist.
  for (std::size_t i = 0; i < 10; ++i) {
    char ch = t[i];
    bool ok = (i == 4 || i == 7) ? ch == '-' : (ch >= '0' && ch <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(t.substr(0, 10));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto c : decode(text)) {
    // utf8proc_tolower returns a single code point, so this two-character result needs its own
    // case.
    if (c == 0x130) {  // İ lower-cases to i followed by a combining dot above
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, utf8proc_tolower(c));
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) { return decode(text).size(); }

}  // namespace ostrel::catalog
