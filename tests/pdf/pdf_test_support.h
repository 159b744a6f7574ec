#pragma once
// Helpers of the PDF tests: a private folder per test, image fixtures made
// with ImageMagick, and what qpdf and poppler read back from a written file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_test_support.h"
#include "imaging/imaging.h"

namespace ostrel::pdf::testing {

// A private folder per test (removed at the end).
using TempDir = catalog::testing::TempDir;

struct Run {
  int status = -1;
  std::string out;  // standard output and error
};
// Runs a shell command line (arguments already quoted).
Run run(const std::string& command);
std::string quote(const std::string& text);

// `convert -size WxH <spec> path` ("xc:red", "gradient:red-blue", "plasma:").
void make_image(const std::string& path, unsigned width, unsigned height, const std::string& spec = "xc:red");

// qpdf --check: the status and its output.
Run qpdf_check(const std::string& pdf);
// pdfinfo fields ("Pages", "Title", "Page size").
std::string pdfinfo_field(const std::string& pdf, const std::string& field);
// The text of one page (1-based) or of the whole file (0), as pdftotext reads it.
std::string page_text(const std::string& pdf, int page = 0);

// A word found on a page by pdftotext -bbox: its box in millimetres from the
// page's lower-left corner.
struct Word {
  std::string text;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
  int page = 0;  // 1-based
};
std::vector<Word> words(const std::string& pdf);
// The first word equal to `text` on the page (page 0: any), or nothing.
const Word* find_word(const std::vector<Word>& all, const std::string& text, int page = 0);

// pdfimages -list: one entry per image drawn (page, width, height, x-ppi,
// the number of the image object).
struct ListedImage {
  int page = 0;
  int object = 0;
  std::string encoding;  // "image" (zlib) or "jpeg"
  unsigned width = 0, height = 0;
  double x_ppi = 0, y_ppi = 0;
};
std::vector<ListedImage> listed_images(const std::string& pdf);
// The number of image objects drawn (a file placed twice is embedded once).
std::size_t distinct_images(const std::string& pdf);

// The layer names of each page, in page order (from qpdf --json).
std::vector<std::vector<std::string>> page_layers(const std::string& pdf);

// The page rendered by pdftoppm at `dpi` (RGB, top row first).
imaging::Image render_page(const std::string& pdf, int page, int dpi);
// The colour at (x, y) millimetres from the page's lower-left corner.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
Rgb pixel_at_mm(const imaging::Image& page, int dpi, double x_mm, double y_mm);
// Within 40 of the expected colour on every channel.
bool near_colour(const Rgb& c, int r, int g, int b);

}  // namespace ostrel::pdf::testing
