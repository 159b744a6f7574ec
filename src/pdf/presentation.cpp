/*
 * Turns a list of photos and a configuration into a saved A4 PDF. presentation_generate_on picks a
 * layout from the type text, asks a Builder which photos that layout draws, loads them through its
 * ImageStore and notes the unreadable ones; only then does one drawing method make the pages,
 * which are saved last. Positions are millimetres from the page's lower-left corner, so a smaller
 * y is lower down.
 */
#include "pdf/presentation.h"

#include <ctime>

#include <fmt/core.h>

#include "pdf/place.h"
#include "pdf/text_layout.h"
#include "pdf/writer.h"

namespace ostrel::pdf {

namespace {

enum class Layout { BeforeAfter, Pairs, Grid2, Grid3, Timeline, Report };

// The texts are compared exactly and match the ids in presentation_templates. An unknown text
// becomes BeforeAfter and so also falls under the two-photo check.
Layout layout_of(const std::string& type) {
  if (type == "before_after_multi") return Layout::Pairs;
  if (type == "grid_2x2") return Layout::Grid2;
  if (type == "grid_3x3") return Layout::Grid3;
  if (type == "timeline") return Layout::Timeline;
  if (type == "report") return Layout::Report;
  return Layout::BeforeAfter;  // "before_after_simple" and any other text
}

struct LayoutNames {
  const char* title;
  const char* layer;
};

LayoutNames names_of(Layout l) {
  switch (l) {
    case Layout::Pairs:
      return {"Comparaisons", "Comparaisons"};
    case Layout::Grid2:
    case Layout::Grid3:
      return {"Galerie", "Grille"};
    case Layout::Timeline:
      return {"Évolution", "Timeline"};
    case Layout::Report:
      return {"Rapport Patient", "Page 1"};
    case Layout::BeforeAfter:
      break;
  }
  return {"Compte-rendu de traitement", "Avant/Après"};
}

// The before photo is the first whose position is "before", else the first
// of the list; the after photo the first "after", else the second. Both may
// be the same photo. The list holds at least two photos.
std::pair<const PresentationPhoto*, const PresentationPhoto*> before_and_after(
    const std::vector<PresentationPhoto>& photos) {
  const PresentationPhoto* before = nullptr;
  const PresentationPhoto* after = nullptr;
  // Only the first match of each kind counts. With positions "after" and "", the after photo is
  // photos[0] and the before photo falls back to photos[0] as well; with no positions the pair is
  // photos[0] and photos[1].
  for (const auto& p : photos) {
    if (!before && p.position == "before") before = &p;
    if (!after && p.position == "after") after = &p;
  }
  return {before ? before : &photos[0], after ? after : &photos[1]};
}

// Timeline entries per page; the entries after each third continue on a
// further page with the same layout.
constexpr std::size_t kTimelinePerPage = 3;
// Fills the 3 by 3 cells that report() computes with k % 3 and k / 3. A tenth photo would land in
// a fourth row, at y = -45.1, off the page.
constexpr std::size_t kGalleryPerPage = 9;

// Lowest baseline a running text may use: one line above the footer.
constexpr float kLowestTextLine = 24.0f;

// Holds one document while it is drawn. images keeps a reference to doc, so doc must stay declared
// before it and a Builder must not be copied or moved. input and cfg refer to the caller's input,
// which has to outlive the Builder.
struct Builder {
  const GeneratePresentationInput& input;
  const PresentationConfig& cfg;
  std::string today;
  Document doc;
  FontRef regular;
  FontRef bold;
  ImageStore images;

  Builder(const GeneratePresentationInput& in, std::string date, std::string title)
      : input(in), cfg(in.config), today(std::move(date)), doc(std::move(title)), images(doc) {
    regular = doc.add_font(StandardFont::Helvetica);
    bold = doc.add_font(StandardFont::HelveticaBold);
  }

  Layer page(const std::string& layer) { return doc.add_page(kA4WidthMm, kA4HeightMm, layer); }

  void header(Layer& l) {
    if (cfg.cabinet_name) l.text(bold, 16, 15, 277, *cfg.cabinet_name);
    // With anonymize the name is replaced but the line stays, so the header keeps its shape.
    l.text(regular, 11, 15, 267, "Patient: " + (cfg.anonymize ? std::string("Patient") : cfg.patient_name));
    l.text(regular, 10, 170, 277, today);
    l.text(regular, 8, 15, 257, std::string(85, '_'));
  }

  void footer(Layer& l) {
    // show_watermark governs the whole footer, the practitioner's name included.
    if (!cfg.show_watermark) return;
    std::string text = "Créé avec Ostrel";
    if (cfg.practitioner_name) text += " - " + *cfg.practitioner_name;
    l.text(regular, 8, 15, 18, text);
  }

  // Draws the photo when it was read; false when it is left out (the texts
  // that belong to it are then left out too).
  bool place(Layer& l, const PresentationPhoto& photo, float x, float y, float width) {
    // The error text is dropped here because note_left_out has already logged it and listed the
    // photo.
    return add_image_to_pdf(l, images, photo.path, x, y, width).has_value();
  }

  void before_after() {
    const auto& photos = input.photos;
    const auto [before, after] = before_and_after(photos);
    Layer l = page(names_of(Layout::BeforeAfter).layer);
    header(l);
    // Two columns of 85 mm, 15 to 100 and 110 to 195, leave 15 mm at both sides of the 210 mm
    // page.
    if (place(l, *before, 15, 183.25f, 85)) {
      l.text(bold, 14, 15, 250, "AVANT");
      if (cfg.show_dates && before->date) l.text(regular, 10, 15, 178.25f, *before->date);
    }
    if (place(l, *after, 110, 183.25f, 85)) {
      l.text(bold, 14, 110, 250, "APRÈS");
      if (cfg.show_dates && after->date) l.text(regular, 10, 110, 178.25f, *after->date);
    }
    if (cfg.description) {
      l.text(bold, 12, 15, 158.25f, "Description");
      l.text(regular, 10, 15, 150.25f, *cfg.description);
    }
    footer(l);
  }

  void pairs() {
    Layer l = page(names_of(Layout::Pairs).layer);
    header(l);
    const auto& photos = input.photos;
    // At most two pairs: photos 0 and 1, then 2 and 3, placed 76 mm lower. With three photos the
    // last one stands alone on the left.
    for (std::size_t i = 0; i < 2 && 2 * i < photos.size(); ++i) {
      const float y = 196.0f - 76.0f * static_cast<float>(i);
      const float label_y = 249.0f - 76.0f * static_cast<float>(i);
      if (place(l, photos[2 * i], 15, y, 85)) l.text(bold, 10, 15, label_y, "AVANT");
      if (2 * i + 1 < photos.size() && place(l, photos[2 * i + 1], 110, y, 85))
        l.text(bold, 10, 110, label_y, "APRÈS");
    }
    footer(l);
  }

  void grid(unsigned n) {
    Layer l = page(names_of(Layout::Grid2).layer);
    header(l);
    const float nf = static_cast<float>(n);
    // The n columns share 180 mm less the 5 mm gaps: n = 2 gives cells 87.5 wide and 111 high, n =
    // 3 about 56.67 by 72.33. Only cw sizes the photo; ch just sets the row step.
    const float cw = (180.0f - 5.0f * (nf - 1.0f)) / nf;
    const float ch = (227.0f - 5.0f * (nf - 1.0f)) / nf;
    for (std::size_t k = 0; k < input.photos.size() && k < std::size_t{n} * n; ++k) {
      const float col = static_cast<float>(k % n);
      const float row = static_cast<float>(k / n);
      const float x = 15.0f + col * (cw + 5.0f);
      // Lower edge of the row, counted downwards: 146 and 30 for n = 2; 184.67, 107.33 and 30 for
      // n = 3. The last row's labels thus sit at 25, clear of the footer at 18.
      const float y = 252.0f - (row + 1.0f) * (ch + 5.0f) + 10.0f;
      const auto& photo = input.photos[k];
      if (place(l, photo, x, y, cw) && photo.label) l.text(regular, 8, x, y - 5.0f, *photo.label);
    }
    footer(l);
  }

  void timeline() {
    const auto& photos = input.photos;
    // Rounds up: 7 photos give (7 + 2) / 3 = 3 pages. An empty list still gives one page, with
    // only the header and footer.
    const std::size_t pages = photos.empty() ? 1 : (photos.size() + kTimelinePerPage - 1) / kTimelinePerPage;
    for (std::size_t p = 0; p < pages; ++p) {
      Layer l = page(p == 0 ? std::string(names_of(Layout::Timeline).layer) : fmt::format("Timeline {}", p + 1));
      header(l);
      for (std::size_t i = 0; i < kTimelinePerPage && p * kTimelinePerPage + i < photos.size(); ++i) {
        const auto& photo = photos[p * kTimelinePerPage + i];
        const float y = 220.0f - 74.0f * static_cast<float>(i);
        // i restarts on each page, so a page's first photo is on the left again, with its date on
        // the opposite side.
        const bool left = i % 2 == 0;
        l.text(regular, 12, 103, y, "●");
        if (place(l, photo, left ? 15.0f : 115.0f, y - 27.0f, 48.6f) && photo.date)
          l.text(bold, 9, left ? 110.0f : 15.0f, y, *photo.date);
      }
      footer(l);
    }
  }

  void report() {
    Layer l = page(names_of(Layout::Report).layer);
    l.text(bold, 24, 15, 252, cfg.title ? *cfg.title : std::string("Rapport d'Évolution"));
    l.text(regular, 14, 15, 232,
           "Patient: " + (cfg.anonymize ? std::string("Patient anonymisé") : cfg.patient_name));
    if (cfg.practitioner_name) l.text(regular, 12, 15, 217, "Praticien: " + *cfg.practitioner_name);
    if (cfg.cabinet_name) l.text(regular, 12, 15, 204, *cfg.cabinet_name);
    l.text(regular, 11, 15, 187, fmt::format("Nombre de photos: {}", input.photos.size()));
    if (cfg.description) {
      l.text(bold, 12, 15, 167, "Description:");
      for (const auto& line : wrap_words(*cfg.description, 70, 154.0f, 6.0f, kLowestTextLine))
        l.text(regular, 10, 15, line.y, line.text);
    }
    footer(l);
    const auto& photos = input.photos;
    // p counts gallery pages from 1 and the heading adds the cover: 20 photos give layers Photos 1
    // to 3, headed Page 2 to 4, with 9, 9 and 2 photos. Without photos the cover is the whole
    // report.
    for (std::size_t start = 0, p = 1; start < photos.size(); start += kGalleryPerPage, ++p) {
      Layer g = page(fmt::format("Photos {}", p));
      g.text(bold, 14, 15, 274, fmt::format("Galerie - Page {}", p + 1));
      for (std::size_t k = 0; k < kGalleryPerPage && start + k < photos.size(); ++k) {
        const float col = static_cast<float>(k % 3);
        const float row = static_cast<float>(k / 3);
        const float x = 15.0f + 61.666668f * col;
        const float y = 257.0f - 77.333336f * (row + 1.0f) + 72.333336f - 65.1f;
        (void)place(g, photos[start + k], x, y, 56.666668f);
      }
      footer(g);
    }
  }

  // The photos the layout draws, in drawing order.
  std::vector<std::string> placed_paths(Layout layout) const {
    const auto& photos = input.photos;
    std::vector<std::string> out;
    auto first = [&](std::size_t n) {
      for (std::size_t i = 0; i < photos.size() && i < n; ++i) out.push_back(photos[i].path);
    };
    // Must agree with the drawing methods: a photo missing here would still be loaded by place(),
    // but its failure would not reach the answer. The caps of 4, 4 and 9 mirror the loops in
    // pairs() and grid().
    switch (layout) {
      case Layout::BeforeAfter: {
        const auto [before, after] = before_and_after(photos);
        out = {before->path, after->path};
        break;
      }
      case Layout::Pairs:
        first(4);
        break;
      case Layout::Grid2:
        first(4);
        break;
      case Layout::Grid3:
        first(9);
        break;
      case Layout::Timeline:
      case Layout::Report:
        first(photos.size());
        break;
    }
    return out;
  }
};

std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills this function's own tm instead of the buffer that localtime shares between
  // threads. The text dd/mm/yyyy and its terminator take 11 of the 16 bytes.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
  return buf;
}

}  // namespace

std::vector<PresentationTemplate> presentation_templates() {
  using T = PresentationType;
  return {
      {"before_after_simple", "Avant/Après Simple", "Comparaison de 2 photos côte à côte", T::BeforeAfter, 2, 2,
       std::nullopt},
      {"before_after_multi", "Avant/Après Multiple", "Plusieurs comparaisons avant/après", T::BeforeAfterMulti, 4,
       12, std::nullopt},
      {"grid_2x2", "Grille 2x2", "4 photos en grille", T::Grid2x2, 1, 4, std::nullopt},
      {"grid_3x3", "Grille 3x3", "Jusqu'à 9 photos en grille", T::Grid3x3, 1, 9, std::nullopt},
      {"timeline", "Timeline Évolution", "Photos en timeline chronologique", T::Timeline, 3, 12, std::nullopt},
      {"report", "Rapport Complet", "Rapport multi-pages avec texte et photos", T::Report, 1, 20, std::nullopt},
  };
}

Result<PresentationResult> presentation_generate(const GeneratePresentationInput& input) {
  return presentation_generate_on(input, local_today());
}

Result<PresentationResult> presentation_generate_on(const GeneratePresentationInput& input, const std::string& today) {
  const Layout layout = layout_of(input.presentation_type);
  // Checked before anything else because before_and_after takes photos[0] and photos[1] without
  // looking at the size. The other layouts accept an empty list.
  if (layout == Layout::BeforeAfter && input.photos.size() < 2) return fail("2 photos requises pour avant/après");
  Builder b(input, today, input.config.title ? *input.config.title : std::string(names_of(layout).title));

  // Every photo the layout draws is read first, several at a time; one
  // that cannot be read is left out of the document (and named in the log
  // and in the answer).
  const auto paths = b.placed_paths(layout);
  b.images.prefetch(paths);
  auto left_out = note_left_out(paths, b.images, "présentation PDF");

  switch (layout) {
    case Layout::BeforeAfter:
      b.before_after();
      break;
    case Layout::Pairs:
      b.pairs();
      break;
    case Layout::Grid2:
      b.grid(2);
      break;
    case Layout::Grid3:
      b.grid(3);
      break;
    case Layout::Timeline:
      b.timeline();
      break;
    case Layout::Report:
      b.report();
      break;
  }
  // A failed save leaves here with its error, so the page count and the left-out photos are
  // answered only for a saved document.
  OSTREL_CHECK(save_pdf(b.doc, input.output_path));
  return PresentationResult{input.output_path, static_cast<std::uint32_t>(b.doc.page_count()), true,
                            std::move(left_out)};
}

}  // namespace ostrel::pdf
