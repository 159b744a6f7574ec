/*
 * Runs command line tools through the shell and turns their printed output into values the PDF
 * tests can compare. Every helper builds a command with quoted paths and passes it to one runner,
 * which collects standard output and error together; the readers then pick lines, columns or JSON
 * out of that text. Most readers do not look at the exit status, so a tool that fails usually
 * shows up as an empty or absent result. Positions are converted from the tools' points or pixels,
 * counted from the top, to millimetres from the lower-left corner.
 */
#include "pdf/pdf_test_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/random.h"

namespace ostrel::pdf::testing {

namespace fs = std::filesystem;

// Single quotes stop the shell from interpreting anything. A quote inside the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The redirection is appended to the text, so in a compound command it would apply to the last
// part only. If the pipe cannot be opened, the result keeps status -1 and an empty output.
Run run(const std::string& command) {
  Run r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Called after the output has been read to its end; closing earlier would cut off a tool that is
  // still writing.
  const int st = ::pclose(p);
  // A shell that did not exit normally is reported as -1, which no exit status can equal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The assertion leaves just this helper. A test body that called it goes on, with the failure
// recorded.
void make_image(const std::string& path, unsigned width, unsigned height, const std::string& spec) {
  auto r = run("convert -size " + std::to_string(width) + "x" + std::to_string(height) + " " + quote(spec) + " " +
               quote(path));
  ASSERT_EQ(r.status, 0) << r.out;
}

Run qpdf_check(const std::string& pdf) { return run("qpdf --check " + quote(pdf)); }

std::string pdfinfo_field(const std::string& pdf, const std::string& field) {
  auto r = run("pdfinfo " + quote(pdf));
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the comparison, so asking for "Page" does not match the line "Pages:
    // 2".
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      const auto start = v.find_first_not_of(' ');
      // Drops the padding that aligns the values. A field that is printed but empty gives "",
      // which differs from the "<absent>" of a field not printed at all.
      return start == std::string::npos ? "" : v.substr(start);
    }
  }
  return "<absent>";
}

std::string page_text(const std::string& pdf, int page) {
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return run("pdftotext -raw -enc UTF-8" + range + " " + quote(pdf) + " -").out;
}

namespace {

std::string unescape(std::string s) {
  // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" becomes "&lt;" and stays
  // so. The search resumes after the replaced character for the same reason.
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1))
      s.replace(at, std::string(from).size(), to);
  }
  return s;
}

// A point is 1/72 inch, so 72 points make 25.4 mm.
constexpr double kPtToMm = 25.4 / 72.0;

}  // namespace

std::vector<Word> words(const std::string& pdf) {
  auto r = run("pdftotext -enc UTF-8 -bbox " + quote(pdf) + " -");
  std::vector<Word> out;
  static const std::regex page_re(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  static const std::regex word_re(
      R"re(<word xMin="([0-9.-]+)" yMin="([0-9.-]+)" xMax="([0-9.-]+)" yMax="([0-9.-]+)">(.*)</word>)re");
  std::istringstream in(r.out);
  std::string line;
  int page = 0;
  double height = 0;
  // Page lines precede their words in the output, so the page number and height read last belong
  // to the words that follow.
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, page_re)) {
      ++page;
      height = std::stod(m[2]);
    } else if (std::regex_search(line, m, word_re)) {
      Word w;
      w.page = page;
      w.text = unescape(m[5]);
      w.x_min = std::stod(m[1]) * kPtToMm;
      w.x_max = std::stod(m[3]) * kPtToMm;
      // The tool measures down from the top, so the box's bottom edge comes from yMax. With a
      // height of 842 and a yMax of 100, y_min is 742 points, about 261.8 mm.
      w.y_min = (height - std::stod(m[4])) * kPtToMm;
      w.y_max = (height - std::stod(m[2])) * kPtToMm;
      out.push_back(w);
    }
  }
  return out;
}

// The pointer refers into the caller's vector, so that vector must outlive it; a temporary passed
// here would leave it dangling.
const Word* find_word(const std::vector<Word>& all, const std::string& text, int page) {
  for (const auto& w : all)
    if (w.text == text && (page == 0 || w.page == page)) return &w;
  return nullptr;
}

std::vector<ListedImage> listed_images(const std::string& pdf) {
  auto r = run("pdfimages -list " + quote(pdf));
  std::vector<ListedImage> out;
  std::istringstream in(r.out);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (++n <= 2) continue;  // header lines
    std::istringstream f(line);
    ListedImage img;
    std::string num, type, color, comp, bpc, interp, id;
    // The columns are read in the tool's order and the ones after y-ppi are ignored. A row with
    // text where a number is expected is dropped. The type is read but not tested, so masks are
    // listed like pictures.
    if (f >> img.page >> num >> type >> img.width >> img.height >> color >> comp >> bpc >> img.encoding >> interp >>
        img.object >> id >> img.x_ppi >> img.y_ppi)
      out.push_back(img);
  }
  return out;
}

std::size_t distinct_images(const std::string& pdf) {
  std::set<int> objects;
  for (const auto& i : listed_images(pdf)) objects.insert(i.object);
  return objects.size();
}

std::vector<std::vector<std::string>> page_layers(const std::string& pdf) {
  auto r = run("qpdf --json --json-key=pages --json-key=qpdf " + quote(pdf));
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  std::vector<std::vector<std::string>> out;
  // Warnings share the output with the JSON and would make it unparsable; the result is then
  // empty, not an exception.
  if (j.is_discarded()) return out;
  const auto& objects = j["qpdf"][1];
  auto object = [&](const std::string& ref) -> const nlohmann::json& {
    return objects.at("obj:" + ref).at("value");
  };
  // Follows a reference one step and returns direct values unchanged. Every string is taken for a
  // reference, so it must not be given a name or a text.
  auto resolve = [&](const nlohmann::json& v) -> const nlohmann::json& {
    if (v.is_string()) return object(v.get<std::string>());
    return v;
  };
  // qpdf marks text strings with a "u:" prefix, which is not part of the layer name.
  auto name_text = [](const nlohmann::json& v) {
    std::string s = v.get<std::string>();
    return s.rfind("u:", 0) == 0 ? s.substr(2) : s;
  };
  for (const auto& page : j["pages"]) {
    std::vector<std::string> layers;
    const auto& dict = object(page["object"].get<std::string>());
    const auto& resources = resolve(dict.at("/Resources"));
    if (resources.contains("/Properties")) {
      // Keys are visited in sorted order, so a page's layers follow their property names, not the
      // order in which they are drawn.
      for (const auto& [key, ref] : resolve(resources["/Properties"]).items()) {
        const auto& ocg = resolve(ref);
        if (ocg.value("/Type", "") == "/OCG") layers.push_back(name_text(ocg.at("/Name")));
      }
    }
    out.push_back(layers);
  }
  return out;
}

imaging::Image render_page(const std::string& pdf, int page, int dpi) {
  // A random name keeps several renders in the same folder apart. With -singlefile the tool adds
  // only ".png" to it, without a page number.
  const fs::path prefix = fs::path(pdf).parent_path() / ("render-" + random_hex(6));
  auto r = run("pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " + std::to_string(page) +
               " -singlefile -png " + quote(pdf) + " " + quote(prefix.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  auto image = imaging::decode_source_rgb(prefix.string() + ".png", nullptr, false);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error());
  std::error_code ec;
  fs::remove(prefix.string() + ".png", ec);
  return image ? *image : imaging::Image{};
}

Rgb pixel_at_mm(const imaging::Image& page, int dpi, double x_mm, double y_mm) {
  const double px = x_mm / 25.4 * dpi;
  // Rows run downwards while y_mm runs upwards. In an image of 468 rows, y_mm 0 gives 468, one
  // past the last row, and the clamp brings it back to 467. `dpi` must be the one the page was
  // rendered at.
  const double py = page.height - y_mm / 25.4 * dpi;
  const auto x = static_cast<std::uint32_t>(std::clamp(px, 0.0, page.width - 1.0));
  const auto y = static_cast<std::uint32_t>(std::clamp(py, 0.0, page.height - 1.0));
  const std::size_t at = (std::size_t{y} * page.width + x) * 3;
  if (at + 2 >= page.pixels.size()) return {};
  return {page.pixels[at], page.pixels[at + 1], page.pixels[at + 2]};
}

}  // namespace ostrel::pdf::testing

namespace ostrel::pdf::testing {

bool near_colour(const Rgb& c, int r, int g, int b) {
  // Both bounds are exclusive: a difference of 39 passes and one of 40 does not.
  auto near = [](int a, int e) { return a > e - 40 && a < e + 40; };
  return near(c.r, r) && near(c.g, g) && near(c.b, b);
}

}  // namespace ostrel::pdf::testing
