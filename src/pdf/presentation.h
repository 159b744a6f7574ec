#pragma once
// The patient presentation PDF: a list of photo files and a few texts laid
// out in one of six layouts on A4 pages, written to the path the caller
// names. The photo files are placed as they are (nothing is developed here).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::pdf {

enum class PresentationType { BeforeAfter, BeforeAfterMulti, Grid2x2, Grid3x3, Timeline, Report };

struct PresentationTemplate {
  std::string id;
  std::string name;
  std::string description;
  PresentationType presentation_type = PresentationType::BeforeAfter;
  std::uint32_t min_photos = 0;
  std::uint32_t max_photos = 0;
  std::optional<std::string> preview_url;
};

struct PresentationPhoto {
  std::string path;
  std::optional<std::string> label;     // caption of the grid layouts
  std::optional<std::string> date;      // shown as given
  std::optional<std::string> position;  // "before" / "after" (before/after layout)
};

struct PresentationConfig {
  std::optional<std::string> title;
  std::string patient_name;
  std::optional<std::string> practitioner_name;
  std::optional<std::string> cabinet_name;
  std::optional<std::string> cabinet_logo_path;  // read, not drawn
  std::optional<std::string> description;
  std::optional<std::string> notes;  // read, not drawn
  bool show_dates = false;
  bool show_watermark = false;
  bool anonymize = false;
};

struct GeneratePresentationInput {
  std::string presentation_type;  // a template id
  std::vector<PresentationPhoto> photos;
  PresentationConfig config;
  std::string output_path;
};

struct PresentationResult {
  std::string output_path;
  std::uint32_t page_count = 1;
  bool success = true;
  // The photos left out because they could not be read, in drawing order
  // (the key is written only when there are some).
  std::vector<std::string> omitted_photos;
};

// The six layouts, in the order the front end lists them.
std::vector<PresentationTemplate> presentation_templates();

// Builds the document and writes it to `output_path` as one whole file.
// Errors: "2 photos requises pour avant/après" (before/after layout with
// fewer than two photos); the errors of save_pdf. A photo that cannot be
// read is left out with the texts that belong to it, logged and named in
// `omitted_photos`; the document is still written.
Result<PresentationResult> presentation_generate(const GeneratePresentationInput& input);

// The same, with the header's date given ("16/12/2026") instead of today's.
Result<PresentationResult> presentation_generate_on(const GeneratePresentationInput& input, const std::string& today);

}  // namespace ostrel::pdf
