#pragma once
// The three PDF reports of image analysis: a before/after comparison, a grid
// of photos and a patient's evolution. Every text, date and file comes from
// the caller; nothing is read from the catalog. Each report is one or two A4
// pages with the same frame (heading, patient line, footer), each page with
// one layer, and is written as one whole file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::pdf {

// The report parameters (the front end's `config`).
struct PdfExportConfig {
  std::string title;
  std::string patient_name;
  std::string date;  // footer date, shown as given
  std::optional<std::string> practitioner_name;
  std::string output_path;
};

struct GridPhoto {
  std::string path;
  std::string date;
  std::optional<std::string> label;
};

struct SessionSummary {
  std::string date;
  std::optional<std::string> notes;
  std::int32_t photo_count = 0;
};

struct ComparisonInput {
  std::string before_path;
  std::string after_path;
  std::string before_date;
  std::string after_date;
  std::string label;
};

// Each answers the output path. A photo that cannot be read (missing file,
// unknown format, damaged data) is left out with its caption and named in
// the log (note_left_out, place.h); the report is still written. Errors:
// those of save_pdf.
Result<std::string> export_comparison(const PdfExportConfig& config, const ComparisonInput& input);
// `layout`: "2x2", "3x3", "1x4" or "2x3" (columns x rows); any other text is 2x2.
Result<std::string> export_grid(const PdfExportConfig& config, const std::vector<GridPhoto>& photos,
                                const std::string& layout);
Result<std::string> export_evolution(const PdfExportConfig& config, const std::vector<SessionSummary>& sessions,
                                     const std::vector<GridPhoto>& photos);

}  // namespace ostrel::pdf
