/*
 * Collects pages, fonts and images in a Document and turns them into the bytes of a PDF 1.7 file.
 * Layer::text and Layer::image append drawing operators to their page and refer to fonts and
 * images by index in the document's lists, so a font or image is added before it is drawn. Object
 * numbers are given only in serialize, which derives them from the list sizes, packs each page's
 * operators and notes where each object starts for the closing cross-reference table. save_pdf
 * checks the target, serializes and writes the result.
 */
#include "pdf/writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/time.h"

namespace ostrel::pdf {

namespace fs = std::filesystem;

namespace {

// Packs data as one zlib stream, growing the output when the first estimate is too small. Empty
// input is valid: nothing is left to consume, so the first call already asks for the finish.
Result<std::string> deflate_bytes(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) return fail("zlib: initialisation impossible");
  std::string out;
  out.resize(std::max<std::size_t>(deflateBound(&z, static_cast<uLong>(std::min<std::size_t>(data.size(), 1u << 30))),
                                   64));
  std::size_t consumed = 0;
  int rc = Z_OK;
  // Fed in pieces of at most 1 GiB: zlib counts its buffers in 32 bits.
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && consumed < data.size()) {
      const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      z.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    // The buffer can move when it grows, so next_out is worked out again from total_out on each
    // round.
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    const std::size_t room = std::min<std::size_t>(out.size() - z.total_out, 1u << 30);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(room);
    // Z_FINISH is passed from the moment the last piece is handed over and on each later call
    // until Z_STREAM_END, as zlib requires.
    rc = deflate(&z, consumed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible with the buffers given; the next round
    // brings more input or room.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  const std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(fmt::format("zlib: compression impossible ({})", rc));
  out.resize(produced);
  return out;
}

// Decodes UTF-8 (already made valid) into code points.
std::vector<char32_t> code_points(std::string_view utf8) {
  const std::string valid = utf8_lossy(utf8);
  std::vector<char32_t> out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  while (p < end) {
    char32_t c = *p;
    int extra = 0;
    // The lead byte's high bits tell how many bytes follow. "é" is C3 A9: 0xC3 & 0x1F = 3, then (3
    // << 6) | 0x29 = 0xE9.
    if (c >= 0xF0) {
      c &= 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      extra = 1;
    }
    ++p;
    for (int i = 0; i < extra && p < end; ++i, ++p) c = (c << 6) | (*p & 0x3F);
    out.push_back(c);
  }
  return out;
}

// WinAnsiEncoding's characters in 0x80-0x9F (0 where the code is unused).
constexpr std::array<char32_t, 32> kWinAnsi80{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The WinAnsi byte of one character, or 0 when the encoding lacks it.
unsigned char win_ansi_byte(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return static_cast<unsigned char>(c);
  if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
  if (c == 0x25CF) return 0x95;  // black circle: drawn as the bullet
  // Letters with a stroke have no decomposition: their plain letter stands in.
  constexpr std::pair<char32_t, char> stroked[] = {{0x0141, 'L'}, {0x0142, 'l'}, {0x0110, 'D'}, {0x0111, 'd'},
                                                   {0x0126, 'H'}, {0x0127, 'h'}, {0x0131, 'i'}, {0x0166, 'T'},
                                                   {0x0167, 't'}};
  for (const auto& [from, to] : stroked)
    if (c == from) return static_cast<unsigned char>(to);
  // Index i stands for byte 0x80 + i. Unused slots are skipped so that U+0000 does not match one
  // of them.
  for (std::size_t i = 0; i < kWinAnsi80.size(); ++i)
    if (kWinAnsi80[i] != 0 && kWinAnsi80[i] == c) return static_cast<unsigned char>(0x80 + i);
  return 0;
}

// The character's compatibility decomposition without its marks, when every
// part of it is in WinAnsi ("ő" → "o", "ﬁ" → "fi").
std::string base_letters(char32_t c) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  if (n <= 0) return {};
  // utf8proc allocates the result, which is released with free on both paths below; a negative
  // length is an error code.
  const auto len = utf8proc_map(buf, n, &mapped,
                                static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT |
                                                               UTF8PROC_STRIPMARK));
  if (len <= 0 || !mapped) {
    std::free(mapped);
    return {};
  }
  std::string parts(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(len));
  std::free(mapped);
  std::string out;
  for (char32_t part : code_points(parts)) {
    const unsigned char b = win_ansi_byte(part);
    // One part without a byte rejects the whole character, so to_win_ansi writes "?" rather than
    // half of it.
    if (b == 0) return {};
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// A literal string: parentheses and backslashes escaped, bytes outside the
// printable ASCII range written in octal.
std::string literal_string(std::string_view bytes) {
  std::string out = "(";
  for (unsigned char b : bytes) {
    if (b == '(' || b == ')' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20 || b >= 0x7F) {
      // Three digits in each case, since a shorter escape could swallow a digit that follows it.
      // Byte 0xE9 becomes \351.
      out += fmt::format("\\{:03o}", b);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(')');
  return out;
}

// A text string (title, layer names) in UTF-16BE with its byte order mark,
// as a hexadecimal string.
std::string text_string(std::string_view utf8) {
  std::string out = "<FEFF";
  for (char32_t c : code_points(utf8)) {
    if (c >= 0x10000) {
      // Beyond 16 bits a character takes a surrogate pair: U+1F600 gives v = 0xF600, hence D83D
      // and DE00.
      const char32_t v = c - 0x10000;
      out += fmt::format("{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("{:04X}", static_cast<unsigned>(c));
    }
  }
  out.push_back('>');
  return out;
}

std::string font_name(StandardFont f) { return f == StandardFont::Helvetica ? "Helvetica" : "Helvetica-Bold"; }

// UTC, marked by the closing Z. The time becomes part of the file's bytes, so the same document
// saved a second later differs.
std::string creation_date() { return format_utc(now_utc(), "D:%Y%m%d%H%M%SZ"); }

// The process's file-creation mask, read without changing it.
unsigned current_umask() {
  // umask() can only report the mask by setting a new one, which would affect other threads
  // creating files at that moment; Linux's status file is read instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

std::string os_error(int code) { return std::system_category().message(code) + fmt::format(" (os error {})", code); }

}  // namespace

std::string pdf_number(double value) {
  // PDF numbers have no form for infinity or NaN, nor for exponents, hence the fixed four decimals
  // below: 87.5 is formatted as 87.5000 and trimmed to 87.5.
  if (!std::isfinite(value)) return "0";
  std::string s = fmt::format("{:.4f}", value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative value is rounded to -0.0000 and trimmed to "-0".
  if (s == "-0" || s.empty()) s = "0";
  return s;
}

std::string to_win_ansi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t c : code_points(utf8)) {
    // Control characters, line breaks included, become spaces; win_ansi_byte has no byte for them,
    // so they would otherwise come out as "?".
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      out.push_back(' ');
      continue;
    }
    if (const unsigned char b = win_ansi_byte(c)) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    std::string base = base_letters(c);
    out += base.empty() ? "?" : base;
  }
  return out;
}

Result<EncodedImage> encode_rgb_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                      int level) {
  const std::size_t row = std::size_t{width} * 3;
  if (width == 0 || height == 0) return fail("Image vide");
  if (rgb.size() < row * height) return fail("Image incomplète");
  // PNG predictor rows: a filter byte (4: Paeth) then the differences.
  std::string filtered(height * (row + 1), '\0');
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = rgb.data() + y * row;
    const std::uint8_t* up = y ? cur - row : nullptr;
    char* out = filtered.data() + y * (row + 1);
    out[0] = 4;
    for (std::size_t i = 0; i < row; ++i) {
      // a, b and c are the same channel to the left, above and above left, taken as 0 outside the
      // image. With a = 100, b = 120 and c = 100, p is 120 and b wins; a sample of 118 is then
      // stored as -2, that is 254 modulo 256.
      const int a = i >= 3 ? cur[i - 3] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= 3) ? up[i - 3] : 0;
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Ties go to a, then b, then c. The PDF reader repeats this choice, so another order would
      // give wrong colours.
      const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      out[i + 1] = static_cast<char>(static_cast<std::uint8_t>(cur[i] - pred));
    }
  }
  OSTREL_TRY(auto deflated, deflate_bytes(filtered, level));
  return EncodedImage{width, height, EncodedImage::Filter::Flate, std::move(deflated)};
}

// ---------------------------------------------------------------------------

struct Document::Page {
  double width_pt = 0;
  double height_pt = 0;
  std::string layer;
  std::string ops;              // drawing operators, inside the layer's marked content
  // A set, so an image drawn twice on the page is listed once in its resources.
  std::set<std::size_t> images;  // images drawn on the page
};

Document::Document(std::string title) : title_(std::move(title)) {}
// Defaulted here, where Page is complete: destroying a unique_ptr to Page needs the full type.
Document::~Document() = default;

Layer Document::add_page(float width_mm, float height_mm, std::string layer_name) {
  auto page = std::make_unique<Page>();
  page->width_pt = mm_to_pt(width_mm);
  page->height_pt = mm_to_pt(height_mm);
  page->layer = std::move(layer_name);
  pages_.push_back(std::move(page));
  // The Layer refers to this document by pointer and to the page by index, so the document must
  // stay in place while the Layer is used; adding pages does not disturb it.
  return Layer(this, pages_.size() - 1);
}

// Adding the same font twice gives two entries. The index settles both the name used by
// Layer::text (/F1 for index 0) and the object number (4 + index).
FontRef Document::add_font(StandardFont font) {
  fonts_.push_back(font);
  return FontRef{fonts_.size() - 1};
}

ImageRef Document::add_image(EncodedImage image) {
  images_.push_back(std::move(image));
  return ImageRef{images_.size() - 1};
}

std::size_t Document::page_count() const { return pages_.size(); }
std::size_t Document::image_count() const { return images_.size(); }
const EncodedImage& Document::image(ImageRef ref) const { return images_.at(ref.index); }

void Layer::text(FontRef font, float size_pt, float x_mm, float y_mm, std::string_view utf8) {
  auto& page = *doc_->pages_.at(page_);
  page.ops += fmt::format("BT /F{} {} Tf {} {} Td {} Tj ET\n", font.index + 1, pdf_number(size_pt),
                          pdf_number(mm_to_pt(x_mm)), pdf_number(mm_to_pt(y_mm)), literal_string(to_win_ansi(utf8)));
}

void Layer::image(ImageRef image, float x_mm, float y_mm, float width_mm) {
  auto& page = *doc_->pages_.at(page_);
  const auto& img = doc_->images_.at(image.index);
  // The image is declared at 150 dpi and scaled by s = width × 150 / (25.4 × w)
  // on both axes: drawn `width_mm` wide, width × h / w tall.
  const double scale = static_cast<double>(width_mm) * 150.0 / (25.4 * img.width);
  // The 150 cancels out: a 1000 × 750 image drawn 85 mm wide is 85 × 72 / 25.4 = 240.9449 pt wide
  // and 180.7087 pt tall.
  const double w_pt = img.width * scale * 72.0 / 150.0;
  const double h_pt = img.height * scale * 72.0 / 150.0;
  // q and Q save and restore the graphics state, so the cm scaling does not reach what is drawn
  // next.
  page.ops += fmt::format("q {} 0 0 {} {} {} cm /Im{} Do Q\n", pdf_number(w_pt), pdf_number(h_pt),
                          pdf_number(mm_to_pt(x_mm)), pdf_number(mm_to_pt(y_mm)), image.index + 1);
  page.images.insert(image.index);
}

std::string Document::serialize() const {
  // Object numbers: 1 catalog, 2 page tree, 3 information, then the fonts,
  // then per page its layer, page and content objects, then the images.
  const std::size_t first_font = 4;
  // With two fonts, one page and two images: fonts 4 and 5, layer 6, page 7, content 8, images 9
  // and 10, so object_count is 10. References are written before their targets, so these sums must
  // match the begin calls below.
  const std::size_t first_page = first_font + fonts_.size();
  const std::size_t first_image = first_page + 3 * pages_.size();
  const std::size_t object_count = first_image + images_.size() - 1;
  auto ocg_of = [&](std::size_t p) { return first_page + 3 * p; };
  auto page_of = [&](std::size_t p) { return first_page + 3 * p + 1; };
  auto content_of = [&](std::size_t p) { return first_page + 3 * p + 2; };

  std::string out;
  std::size_t reserve = 4096;
  for (const auto& img : images_) reserve += img.data.size() + 256;
  out.reserve(reserve);
  out += "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets(object_count + 1, 0);
  // Has to be called once for each number from 1 to object_count: an offset left at 0 would put a
  // wrong entry in the table.
  auto begin = [&](std::size_t n) {
    offsets[n] = out.size();
    out += fmt::format("{} 0 obj\n", n);
  };
  auto end = [&] { out += "\nendobj\n"; };

  std::string ocgs, kids;
  for (std::size_t p = 0; p < pages_.size(); ++p) {
    ocgs += fmt::format("{}{} 0 R", p ? " " : "", ocg_of(p));
    kids += fmt::format("{}{} 0 R", p ? " " : "", page_of(p));
  }
  begin(1);
  out += fmt::format(
      "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [{0}] /D << /Order [{0}] /ON [{0}] /BaseState /ON >> >> >>",
      ocgs);
  end();
  begin(2);
  out += fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages_.size());
  end();
  begin(3);
  const std::string date = creation_date();
  out += fmt::format("<< /Title {} /Producer (Ostrel) /Creator (Ostrel) /CreationDate ({}) /ModDate ({}) >>",
                     text_string(title_), date, date);
  end();
  std::string font_resources;
  for (std::size_t f = 0; f < fonts_.size(); ++f) {
    begin(first_font + f);
    out += fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /{} /Encoding /WinAnsiEncoding >>",
                       font_name(fonts_[f]));
    end();
    // Each page gets the whole font list, used or not, whereas images are listed only on the pages
    // that draw them.
    font_resources += fmt::format(" /F{} {} 0 R", f + 1, first_font + f);
  }
  for (std::size_t p = 0; p < pages_.size(); ++p) {
    const Page& page = *pages_[p];
    begin(ocg_of(p));
    out += fmt::format("<< /Type /OCG /Name {} >>", text_string(page.layer));
    end();
    std::string xobjects;
    for (std::size_t i : page.images) xobjects += fmt::format(" /Im{} {} 0 R", i + 1, first_image + i);
    begin(page_of(p));
    out += fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /ProcSet [/PDF /Text /ImageC] "
        "/Font <<{} >> /XObject <<{} >> /Properties << /L0 {} 0 R >> >> /Contents {} 0 R >>",
        pdf_number(page.width_pt), pdf_number(page.height_pt), font_resources, xobjects, ocg_of(p), content_of(p));
    end();
    // The operators are wrapped in marked content tied to the page's layer. /L0 is resolved
    // through the page's own Properties, so the same name serves each page. 0 g sets a black fill,
    // which the text uses.
    const std::string ops = "/OC /L0 BDC\n0 g\n" + page.ops + "EMC\n";
    auto packed = deflate_bytes(ops, Z_BEST_COMPRESSION);  // a few kilobytes of operators
    begin(content_of(p));
    // A failed compression is no error here: the operators are stored plain, without the Filter
    // entry.
    if (packed) {
      out += fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n", packed->size());
      out += *packed;
    } else {
      out += fmt::format("<< /Length {} >>\nstream\n", ops.size());
      out += ops;
    }
    // This newline is not counted in Length, which is the exact size of the data.
    out += "\nendstream";
    end();
  }
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const auto& img = images_[i];
    begin(first_image + i);
    // The entry must tell how the data was packed: Dct bytes go in as a JPEG stream, Flate bytes
    // with the layout of encode_rgb_image, one filter byte before each row of width × 3 samples.
    // Both are declared DeviceRGB at 8 bits, so add_image expects data of that kind.
    const std::string filter =
        img.filter == EncodedImage::Filter::Dct
            ? std::string("/Filter /DCTDecode")
            : fmt::format("/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 "
                          "/Columns {} >>",
                          img.width);
    out += fmt::format(
        "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "{} /Length {} >>\nstream\n",
        img.width, img.height, filter, img.data.size());
    out += img.data;
    out += "\nendstream";
    end();
  }
  const std::size_t xref = out.size();
  // Hashed over everything written so far, date included, before the table is added; both halves
  // of the ID are equal.
  const std::string id = md5_hex(out);
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", object_count + 1);
  // Each entry must be exactly 20 bytes, trailing space included, because readers find entry n by
  // multiplication. Object 1 follows the 15 header bytes, so its offset reads 0000000015.
  for (std::size_t n = 1; n <= object_count; ++n) out += fmt::format("{:010} 00000 n \n", offsets[n]);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 3 0 R /ID [<{}> <{}>] >>\nstartxref\n{}\n%%EOF\n",
                     object_count + 1, id, id, xref);
  return out;
}

Status save_pdf(const Document& document, const fs::path& path) {
  // The folder is never created; a missing or unusable one is reported as
  // the system reports it when the file is opened.
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st{};
  // The target is checked before serialize, so an unusable folder is reported without building the
  // document first.
  if (::stat(dir.c_str(), &st) != 0) return fail("Erreur création fichier: " + os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail("Erreur création fichier: " + os_error(ENOTDIR));
  // Creating a file needs both write and search permission on the folder.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail("Erreur création fichier: " + os_error(errno));
  // A target that does not exist yet makes stat fail, which lets it pass; only an existing folder
  // is refused.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail("Erreur création fichier: " + os_error(EISDIR));
  const std::string bytes = document.serialize();
  // The mode is what a plain file creation would give: with a mask of 022, 0666 becomes 0644.
  auto written = write_user_file(path, bytes, 0666 & ~current_umask());
  if (!written)
    return fail(write_failure_text(written.error(), dir, utf8_lossy(path.filename().native()),
                                   "Erreur sauvegarde PDF: " + written.error()));
  return {};
}

}  // namespace ostrel::pdf
