/*
 * Loads 3-D colour tables from text files or images into a Lut3d of r, g, b floats. parse_lut_file
 * picks a reader by extension. The two text readers hand each_line a callback that appends to
 * their own vector, and they judge the amount of data only after the last line. The .cube reader
 * checks it against the declared size, while the .3dl and HALD readers derive the edge from the
 * number of entries through cube_edge.
 */
#include "preview/lut.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "preview/decode.h"

namespace ostrel::lut {

namespace {

// Reads the file line by line; `on_line(number, raw line, words)` for each
// line that is not empty or a comment. Stops at the first error.
Status each_line(const std::filesystem::path& path,
                 const std::function<Status(std::size_t, const std::string&, const std::vector<std::string_view>&)>& on_line) {
  // Binary mode leaves line endings untouched on every platform; a trailing carriage return is
  // removed below.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open need not set errno, so ENOENT stands in for 0 and the message still names an
    // error.
    int err = errno ? errno : ENOENT;
    return fail(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Skipped lines count too, so the numbers in error messages match those in a text editor.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Tested before comments are skipped, so a bad byte in a comment also rejects the file.
    if (!is_valid_utf8(line)) return fail(std::string("stream did not contain valid UTF-8"));
    auto words = split_at_white_space(line);
    if (words.empty() || words[0][0] == '#') continue;
    OSTREL_CHECK(on_line(number, line, words));
  }
  return {};
}

// Accepts one leading plus sign and then digits only; a minus sign counts as an invalid digit. On
// failure the reason is left in `error`.
std::optional<std::uint32_t> parse_u32(std::string_view w, std::string& error) {
  std::string_view digits = w;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) {
    error = w.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      return std::nullopt;
    }
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap: 4294967295 passes and 4294967296
    // fails.
    if (v > 0xffffffffULL) {
      error = "number too large to fit in target type";
      return std::nullopt;
    }
  }
  return std::uint32_t(v);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Checks the whole text against the grammar before strtof sees it, since strtof alone would also
// take hexadecimal numbers, leading blanks and trailing characters. "5." and ".5" pass; ".", "1e"
// and "1.0x" give no value.
std::optional<float> parse_f32(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string low;
  for (char c : body) low += char(std::tolower(static_cast<unsigned char>(c)));
  bool neg = !t.empty() && t[0] == '-';
  if (low == "inf" || low == "infinity") return neg ? -INFINITY : INFINITY;
  if (low == "nan") return NAN;
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0, mant = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtof needs a terminating zero, which a string_view does not guarantee.
  std::string text(t);
  return std::strtof(text.c_str(), nullptr);
}

Result<Lut3d> parse_cube(const std::filesystem::path& path) {
  std::optional<std::uint32_t> size;
  std::vector<float> data;
  OSTREL_CHECK(each_line(path, [&](std::size_t n, const std::string& line, const std::vector<std::string_view>& w) -> Status {
    std::string key = upper(w[0]);
    if (key == "TITLE" || key == "DOMAIN_MIN" || key == "DOMAIN_MAX") return {};
    if (key == "LUT_3D_SIZE") {
      if (w.size() < 2) return fail(fmt::format("Malformed LUT_3D_SIZE on line {}: '{}'", n, line));
      std::string error;
      auto v = parse_u32(w[1], error);
      if (!v) return fail(fmt::format("Failed to parse LUT_3D_SIZE on line {}: '{}'. Error: {}", n, line, error));
      // A repeated size line replaces the earlier one, and the final count is checked against the
      // last.
      size = *v;
      return {};
    }
    // Before the size is known, unrecognised lines are passed over as header. After it, any line
    // other than the keywords above must start with three numbers; further words are ignored.
    if (!size) return {};
    if (w.size() < 3)
      return fail(fmt::format("Invalid data line on line {}: '{}'. Expected 3 float values, found {}", n, line, w.size()));
    static constexpr const char* kNames[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
      auto v = parse_f32(w[std::size_t(c)]);
      if (!v)
        return fail(fmt::format("Failed to parse {} value on line {}: '{}'. Error: invalid float literal", kNames[c], n,
                                line));
      data.push_back(*v);
    }
    return {};
  }));
  if (!size) return fail(std::string("LUT_3D_SIZE not found in .cube file"));
  std::uint64_t s = *size;
  // Size 33 calls for 3 x 35937 = 107811 floats.
  std::uint64_t expected = 3 * s * s * s;
  if (data.size() != expected)
    return fail(fmt::format("LUT data size mismatch. Expected {} float values (for size {}), but found {}. The file "
                            "may be corrupt or incomplete.",
                            expected, s, data.size()));
  return Lut3d{std::move(data), *size};
}

namespace {

// The edge of a cube of `entries` entries, or none when it is not a cube.
std::optional<std::uint64_t> cube_edge(std::uint64_t entries) {
  // The rounded root is cubed again in integers, so floating-point error cannot let a wrong count
  // through: 35937 gives 33, while 35938 also rounds to 33 but is refused.
  auto edge = static_cast<std::uint64_t>(std::round(std::cbrt(double(entries))));
  if (edge * edge * edge != entries) return std::nullopt;
  return edge;
}

}  // namespace

Result<Lut3d> parse_3dl(const std::filesystem::path& path) {
  std::vector<float> data;
  OSTREL_CHECK(each_line(path, [&](std::size_t, const std::string&, const std::vector<std::string_view>& w) -> Status {
    // Lines with any other number of words, such as a longer header row, are skipped. A line of
    // exactly three words must be numeric or the file is refused.
    if (w.size() != 3) return {};
    for (auto word : w) {
      auto v = parse_f32(word);
      if (!v) return fail(std::string("invalid float literal"));
      data.push_back(*v);
    }
    return {};
  }));
  // Needed before cube_edge, because 0 is a perfect cube and would yield a table of size 0.
  if (data.empty()) return fail(std::string("No data found in 3DL file"));
  std::uint64_t entries = data.size() / 3;
  auto edge = cube_edge(entries);
  if (!edge)
    return fail(fmt::format("Invalid 3DL LUT data size: the number of entries ({}) is not a perfect cube.", entries));
  return Lut3d{std::move(data), std::uint32_t(*edge)};
}

// Takes the pixels row by row as table entries and drops alpha. The image must be square and its
// pixel count a cube: 512 x 512 is 262144 pixels, which gives an edge of 64.
Result<Lut3d> parse_hald(const std::filesystem::path& path) {
  OSTREL_TRY(auto img, preview::decode_image_rgba8(path));
  if (img.width != img.height)
    return fail(fmt::format("HALD image must be square, but dimensions are {}x{}", img.width, img.height));
  std::uint64_t pixels = std::uint64_t(img.width) * img.width;
  auto edge = cube_edge(pixels);
  if (!edge) return fail(fmt::format("Invalid HALD image dimensions: total pixels ({}) is not a perfect cube.", pixels));
  Lut3d lut;
  lut.size = std::uint32_t(*edge);
  lut.data.reserve(pixels * 3);
  for (std::uint64_t p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) lut.data.push_back(float(img.pixels[p * 4 + std::uint64_t(c)]) / 255.0f);
  return lut;
}

Result<Lut3d> parse_lut_file(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::string ext;
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".cube", counts as having no extension, and so does
  // a name that is not valid UTF-8.
  if (dot != std::string::npos && dot != 0 && is_valid_utf8(name)) ext = name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "cube") return parse_cube(path);
  if (ext == "3dl") return parse_3dl(path);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tiff") return parse_hald(path);
  return fail(fmt::format("Unsupported LUT file format: {}", ext));
}

}  // namespace ostrel::lut
