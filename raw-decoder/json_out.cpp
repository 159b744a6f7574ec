/*
 * Writes JSON by appending to a string, without a document tree. Each record is assembled in
 * source order, which fixes the order of its keys, and passes its text and floating-point values
 * through shared helpers. Those helpers keep the output valid JSON whatever the input: bad bytes
 * are replaced, control characters escaped and numbers without a JSON form turned into null.
 */
#include "raw-decoder/json_out.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace raw_decoder {
namespace {

// The type decides the digits: the float 0.1 prints as 0.1, but widened to double it would print
// as 0.10000000149011612. 100000 comes out as 1e+05, the shorter form.
template <typename F>
std::string shortest(F value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "null";
  std::string text(buf, end);
  // "50" -> "50.0": a float keeps a fractional part; exponent forms stay.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The second byte carries the special limits. After E0 and F0 a higher start shuts out overlong
  // forms, after ED a lower end shuts out surrogates, and after F4 it shuts out values above
  // U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Tested before the later bytes are read, so a sequence cut off by the end of the text counts as
  // invalid.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

template <typename T>
void append_optional(std::string& out, const std::optional<T>& v) {
  if (v) {
    // The branch must be chosen at compile time, because std::to_string does not accept a
    // std::string.
    if constexpr (std::is_same_v<T, std::string>) {
      out += json_string(*v);
    } else if constexpr (std::is_floating_point_v<T>) {
      out += json_number(*v);
    } else {
      out += std::to_string(*v);
    }
  } else {
    out += "null";
  }
}

}  // namespace

std::string json_number(float value) { return shortest(value); }
std::string json_number(double value) { return shortest(value); }

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8_sequence(text, i);
    // Only one byte is skipped, so a good character right after a bad byte survives. The encoded
    // surrogate ED A0 80 gives three replacements, one for each byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string dimensions_json(std::uint32_t width, std::uint32_t height) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}\n";
}

std::string exif_json(const ExifOut& e) {
  std::string out = "{\"width\":" + std::to_string(e.width) + ",\"height\":" + std::to_string(e.height);
  out += ",\"make\":" + json_string(e.make);
  out += ",\"model\":" + json_string(e.model);
  out += ",\"orientation\":" + std::to_string(e.orientation);
  out += ",\"wb_coeffs\":[";
  for (std::size_t i = 0; i < e.wb_coeffs.size(); ++i) {
    if (i != 0) out += ',';
    out += json_number(e.wb_coeffs[i]);
  }
  out += "],\"iso\":";
  append_optional(out, e.iso);
  out += ",\"exposure_time\":";
  append_optional(out, e.exposure_time);
  out += ",\"f_number\":";
  append_optional(out, e.f_number);
  out += ",\"focal_length\":";
  append_optional(out, e.focal_length);
  out += ",\"date_time_original\":";
  append_optional(out, e.date_time_original);
  out += "}\n";
  return out;
}

}  // namespace raw_decoder
