/*
 * Builds the photo reports as PDF documents and writes each to the config's output path. An export
 * function makes a Report, loads the photo paths it will draw, adds a page, draws heading, body
 * and footer through the page's Layer, and ends with save. Loading comes before drawing, as place
 * draws from the image store that load fills. Positions are millimetres from the bottom left
 * corner of the page, so a lower line has a smaller y.
 */
#include "pdf/reports.h"

#include <fmt/core.h>

#include "pdf/place.h"
#include "pdf/writer.h"

namespace ostrel::pdf {

namespace {

// At 6 mm per line from y = 196, the fifteenth session lies at 112; later sessions are not listed
// but still count in the totals.
constexpr std::size_t kMaxSessionLines = 15;
// Must not exceed the nine slots of the xs and ys tables in export_evolution, which are indexed by
// i % 3 and i / 3.
constexpr std::size_t kEvolutionPhotos = 9;

// One report being built: the document, its two fonts and its photos.
struct Report {
  // Held by reference, so the config has to outlive the Report.
  const PdfExportConfig& cfg;
  Document doc;
  FontRef regular;
  FontRef bold;
  // Declared after doc because it is constructed from it, and members are built in declaration
  // order.
  ImageStore images;

  explicit Report(const PdfExportConfig& config) : cfg(config), doc(config.title), images(doc) {
    regular = doc.add_font(StandardFont::Helvetica);
    bold = doc.add_font(StandardFont::HelveticaBold);
  }

  Layer page(const std::string& layer) { return doc.add_page(kA4WidthMm, kA4HeightMm, layer); }

  // Reads every photo the report draws, several at a time. A photo that
  // cannot be read (missing, unknown format, damaged) is left out of the
  // report, which is still written; it is named in the log.
  void load(const std::vector<std::string>& paths) {
    images.prefetch(paths);
    note_left_out(paths, images, "rapport PDF");
  }

  // Draws the photo when it was read; false when it is left out (its
  // caption is then left out too).
  bool place(Layer& l, const std::string& path, float x, float y, float width) {
    return add_image_to_pdf(l, images, path, x, y, width).has_value();
  }

  void heading(Layer& l) {
    l.text(bold, 20, 15, 277, cfg.title);
    l.text(regular, 12, 15, 267, "Patient : " + cfg.patient_name);
  }

  void footer(Layer& l) { l.text(regular, 8, 15, 18, "Généré le " + cfg.date + " - Créé avec Ostrel"); }

  Result<std::string> save() {
    OSTREL_CHECK(save_pdf(doc, cfg.output_path));
    return cfg.output_path;
  }
};

struct GridShape {
  unsigned columns;
  unsigned rows;
};

// Unknown texts fall to the last line, so columns and rows are never zero when export_grid divides
// by them.
GridShape grid_shape(const std::string& layout) {
  if (layout == "3x3") return {3, 3};
  if (layout == "1x4") return {1, 4};
  if (layout == "2x3") return {2, 3};
  return {2, 2};
}

}  // namespace

Result<std::string> export_comparison(const PdfExportConfig& config, const ComparisonInput& input) {
  Report r(config);
  r.load({input.before_path, input.after_path});
  Layer l = r.page("Comparaison");
  r.heading(l);
  if (config.practitioner_name) l.text(r.regular, 10, 15, 260, "Praticien : " + *config.practitioner_name);
  l.text(r.bold, 16, 15, 242, "Comparaison : " + input.label);
  if (r.place(l, input.before_path, 15, 168.25f, 85))
    l.text(r.regular, 10, 15, 162.25f, "AVANT - " + input.before_date);
  if (r.place(l, input.after_path, 110, 168.25f, 85))
    l.text(r.regular, 10, 110, 162.25f, "APRÈS - " + input.after_date);
  r.footer(l);
  return r.save();
}

Result<std::string> export_grid(const PdfExportConfig& config, const std::vector<GridPhoto>& photos,
                                const std::string& layout) {
  const auto [columns, rows] = grid_shape(layout);
  const std::size_t cells = std::size_t{columns} * rows;
  Report r(config);
  std::vector<std::string> paths;
  // Photos past the last cell are dropped. paths[i] and photos[i] stay the same photo, which the
  // drawing loop relies on.
  for (std::size_t i = 0; i < photos.size() && i < cells; ++i) paths.push_back(photos[i].path);
  r.load(paths);

  const float c = static_cast<float>(columns);
  const float rr = static_cast<float>(rows);
  // The 180 mm of width less the 5 mm gaps, shared by the columns: for 2x2, (180 - 5) / 2 = 87.5
  // wide, and below (217 - 5) / 2 = 106 high.
  const float w = (180.0f - 5.0f * (c - 1.0f)) / c;
  const float h = (217.0f - 5.0f * (rr - 1.0f)) / rr;
  Layer l = r.page("Grille");
  r.heading(l);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const float col = static_cast<float>(i % columns);
    const float row = static_cast<float>(i / columns);
    const float x = 15.0f + col * (w + 5.0f);
    // Row 0 hangs from y = 247, and each row moves down by its height plus 13 mm, which leaves
    // room for the caption. For 2x2 the rows lie at 247 - 106 = 141 and 247 - 119 - 106 = 22.
    const float y = 247.0f - row * (h + 13.0f) - h;
    const auto& photo = photos[i];
    if (r.place(l, photo.path, x, y, w))
      l.text(r.regular, 8, x, y - 5.0f, photo.label ? *photo.label + " - " + photo.date : photo.date);
  }
  r.footer(l);
  return r.save();
}

Result<std::string> export_evolution(const PdfExportConfig& config, const std::vector<SessionSummary>& sessions,
                                     const std::vector<GridPhoto>& photos) {
  Report r(config);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < photos.size() && i < kEvolutionPhotos; ++i) paths.push_back(photos[i].path);
  r.load(paths);

  std::int64_t total = 0;
  for (const auto& s : sessions) total += s.photo_count;
  Layer l = r.page("Évolution");
  r.heading(l);
  l.text(r.bold, 18, 15, 242, "Rapport d'évolution");
  l.text(r.regular, 11, 15, 227, fmt::format("Nombre de séances : {}", sessions.size()));
  l.text(r.regular, 11, 15, 219, fmt::format("Total de photos : {}", total));
  l.text(r.bold, 14, 15, 204, "Historique des séances");
  for (std::size_t i = 0; i < sessions.size() && i < kMaxSessionLines; ++i) {
    const auto& s = sessions[i];
    std::string line = fmt::format("• {} - {} photos", s.date, s.photo_count);
    if (s.notes) line += " - " + *s.notes;
    l.text(r.regular, 10, 20, 196.0f - 6.0f * static_cast<float>(i), line);
  }
  r.footer(l);

  // The test looks at the paths given, not at the photos that could be read, so the gallery page
  // is added even when photos are left out.
  if (!paths.empty()) {
    Layer g = r.page("Photos");
    g.text(r.bold, 16, 15, 277, config.title);
    g.text(r.regular, 12, 15, 267, "Galerie photos");
    constexpr float xs[] = {15.0f, 76.6667f, 138.3333f};
    constexpr float ys[] = {179.6667f, 94.3333f, 9.0f};
    // Index 4, for example, lands at xs[1], ys[1], the middle of the grid; a photo left out leaves
    // its slot empty.
    for (std::size_t i = 0; i < paths.size(); ++i) (void)r.place(g, paths[i], xs[i % 3], ys[i / 3], 56.6667f);
    r.footer(g);
  }
  return r.save();
}

}  // namespace ostrel::pdf
