#pragma once
// A small PDF writer of our own, enough for the documents the application
// hands to patients and colleagues:
//   - pages of any size, each carrying exactly one optional-content layer
//     (everything drawn on the page belongs to it);
//   - the two standard fonts Helvetica and Helvetica-Bold, not embedded, in
//     WinAnsiEncoding (UTF-8 texts are converted; see to_win_ansi);
//   - 8-bit RGB images, compressed with zlib when they are added;
//   - content streams compressed with zlib; a classic cross-reference table.
// Positions are millimetres from the lower-left corner of the page; text
// sizes are points. The whole file is built in memory and written in one go
// (save_pdf), so a failed document never leaves a partial file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::pdf {

inline constexpr float kA4WidthMm = 210.0f;
inline constexpr float kA4HeightMm = 297.0f;

// Millimetres to PDF points (1/72 inch).
constexpr double mm_to_pt(double mm) { return mm * 72.0 / 25.4; }

enum class StandardFont { Helvetica, HelveticaBold };

struct FontRef {
  std::size_t index = 0;
};

struct ImageRef {
  std::size_t index = 0;
};

// An image ready to be embedded: 8-bit RGB, its pixels already compressed.
struct EncodedImage {
  enum class Filter {
    Flate,       // zlib stream of the rows, each row led by its PNG filter byte (predictor 15)
    Dct,         // a baseline or progressive JPEG stream with three components, as stored in its file
  };
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Filter filter = Filter::Flate;
  std::string data;
};

// zlib level of images: after the Paeth filter, level 1 is within 2 % of the
// higher levels' size at half their time or less (bench/pdf/RESULTS.md).
inline constexpr int kDeflateLevel = 1;

// Compresses 8-bit RGB pixels (rows top to bottom, no padding), each row
// through the PNG Paeth filter then zlib. The pixel buffer must hold
// width × height × 3 bytes.
Result<EncodedImage> encode_rgb_image(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                      int level = kDeflateLevel);

class Document;

// The one layer of a page. A handle: valid as long as its document lives.
class Layer {
 public:
  // One line of text: the left end of its baseline at (x, y).
  void text(FontRef font, float size_pt, float x_mm, float y_mm, std::string_view utf8);
  // The image drawn `width_mm` wide with its aspect ratio kept, its
  // lower-left corner at (x, y).
  void image(ImageRef image, float x_mm, float y_mm, float width_mm);

  std::size_t page_index() const { return page_; }
  Document& document() const { return *doc_; }

 private:
  friend class Document;
  Layer(Document* doc, std::size_t page) : doc_(doc), page_(page) {}
  Document* doc_;
  std::size_t page_;
};

class Document {
 public:
  explicit Document(std::string title);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A new page at the end of the document, with its layer.
  Layer add_page(float width_mm, float height_mm, std::string layer_name);
  FontRef add_font(StandardFont font);
  ImageRef add_image(EncodedImage image);

  const std::string& title() const { return title_; }
  std::size_t page_count() const;
  std::size_t image_count() const;
  const EncodedImage& image(ImageRef ref) const;

  // The complete file.
  std::string serialize() const;

 private:
  friend class Layer;
  struct Page;
  std::string title_;
  std::vector<StandardFont> fonts_;
  std::vector<EncodedImage> images_;
  std::vector<std::unique_ptr<Page>> pages_;
};

// Writes the document to `path` as one whole file (temporary file, rename).
// The folder must exist: it is not created. Errors:
//   "Erreur création fichier: " + the system's text (missing folder, no
//   permission, a folder at that path);
//   "Erreur sauvegarde PDF: " + the reason when writing fails.
Status save_pdf(const Document& document, const std::filesystem::path& path);

// UTF-8 to WinAnsiEncoding bytes. Characters outside the encoding become
// their base letter when they have one ("ł" → "l", "ő" → "o"), the black
// circle "●" becomes the bullet "•", control characters become spaces and
// anything else "?".
std::string to_win_ansi(std::string_view utf8);

// A number as PDF writes it: at most four decimals, no trailing zeros.
std::string pdf_number(double value);

}  // namespace ostrel::pdf
