/*
 * Turns a float into text with the fewest digits that read back to the same float. shortest_digits
 * splits the value into bare digits and a decimal exponent, and the JSON and plain writers place
 * the point from those two numbers. They differ in layout: JSON marks integral values with ".0"
 * and switches to an exponent for very large or small ones, plain text does neither.
 */
#include "core/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace ostrel {

namespace {

// Shortest round-trip digits of a finite, non-zero |v|: digits without a
// point and the decimal exponent of the first digit (v = 0.d1d2... x 10^(e+1)).
struct Digits {
  std::string digits;
  int exponent = 0;  // of the first digit: v = d1.d2d3... x 10^exponent
};

// Needs a finite value, as "inf" has no exponent part to split off. 1234.5 is printed as
// "1.2345e+03" and gives digits "12345" with exponent 3.
Digits shortest_digits(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.digits += c;
  std::string_view exp = text.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exponent);
  // to_chars never leaves trailing zeros in the shortest form, but be safe.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

}  // namespace

void append_f32_json(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The digits below are those of |v|, so the sign is written first; negative zero becomes "-0.0".
  if (std::signbit(v)) out += '-';
  if (v == 0.0f) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;      // v = digits x 10^k
  // 1500 has digits "15", kk 4 and k 2, which gives "1500.0".
  if (k >= 0 && kk <= 13) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 13) {
    // 1234.5 has kk 4 and k -1, so the point goes after four digits.
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    // 0.00015 has kk -3: three zeros, then "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    // Reached from 1e13 upward and below 1e-6: "1e13", "1.5e-7".
    out += d.digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string f32_json_text(float v) {
  std::string s;
  append_f32_json(s, v);
  return s;
}

// Goes through the text so that 0.1f becomes the double 0.1; a plain cast would give
// 0.10000000149011612.
double f32_json_double(float v) {
  if (!std::isfinite(v)) return double(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

// Writes 1e20 as a 1 with twenty zeros and 15 as "15".
std::string f32_plain_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0.0f) {
    out += '0';
    return out;
  }
  Digits d = shortest_digits(v);
  const int length = static_cast<int>(d.digits.size());
  const int kk = d.exponent + 1;
  if (kk >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace ostrel
