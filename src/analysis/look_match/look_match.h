#pragma once
// Look matching: for each target photo, the white balance (kelvin, tint) and
// tone (exposure, contrast) under which its colours match a reference photo
// over the content both share. Nothing is written: the front end decides what
// to apply.
//
//   auto results = look_match::run_job(catalog_state, "ref", targets, job_id, emit);
//
// The JSON forms of the records are in analysis/look_match/records.h.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "render/render.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::look_match {

struct Rgbf;

// One target photo as the front end sends it.
struct LookMatchTarget {
  std::string photo_id;
  std::optional<double> shot_kelvin;  // kelvin at which the photo was taken, when known
};

// How well the two framings were registered.
struct Coherence {
  float correlation = 0;
  float echelle = 0;
  float deformation = 0;
  float decalage = 0;
  float rotation = 0;
  float commun_photo = 0;
  float commun_reference = 0;
  bool coherent = false;
};

// The answer for one target.
struct LookMatchResult {
  std::string photo_id;
  std::optional<std::array<double, 3>> wb;    // [kelvin, tint, shot kelvin]
  std::optional<std::array<double, 4>> tone;  // [exposure, contrast, brightness, saturation]
  std::optional<Coherence> coherence;
  bool recalage = false;
  double portee = 1.0;
  bool exposition_extreme = false;
  std::optional<std::string> erreur;
};

// The fitted look.
struct Settings {
  double kelvin = 0, tint = 0, exposure = 0, contrast = 0;
};
// "Settings { kelvin: 5000.0, tint: 0.0, exposure: 0.0, contrast: 0.0 }"
std::string debug_text(const Settings& settings);

// What look_match::compute answers for one target.
struct LookMatchOutcome {
  std::optional<Settings> settings;  // absent with too few colour pairs
  Coherence coherence;
  double portee = 1.0;
  std::uint64_t couples = 0;
  bool recalage = false;
};

// The texts of the job.
inline constexpr std::string_view kLockError = "Lock error: ";
inline constexpr std::string_view kPhotoNotFound = "Photo introuvable dans le catalogue";
inline constexpr std::string_view kNoSource = "Aucun fichier source pour cette photo";
inline constexpr std::string_view kIsReference = "C'est la photo de référence";
inline constexpr std::string_view kTooFewPairs = "Pas assez de zones comparables entre les deux photos";
inline constexpr std::string_view kInterrupted = "Calcul interrompu : ";
inline constexpr std::string_view kProgressEvent = "look-match:progress";
inline constexpr std::string_view kLogTarget = "ostrel_lib::look_match";

// Working images are at most this long on their long side.
inline constexpr std::uint32_t kWorkLongSide = 900;

// The render inputs of one photo.
struct RenderInputs {
  std::string source_path;
  render::PhotoAdjustments adjustments;
  render::PhotoTransforms transforms;
};

// Reads the photo's paths, develop settings and geometry under the catalog
// lock (held only here).
Result<RenderInputs> load_render_inputs(CatalogState& catalog, std::string_view photo_id);

// Size of the working image of a W x H render: unchanged up to 900 px on
// the long side, else scaled to 900 (halves away from zero, at least 1).
std::pair<std::uint32_t, std::uint32_t> work_size(std::uint32_t width, std::uint32_t height);

// Renders the photo through the render path and shrinks it to the working size.
Result<Rgbf> render_work(const std::string& source_path, const render::PhotoAdjustments& adjustments,
                         const render::PhotoTransforms& transforms);

// The shot kelvin used for a target: its value when finite and within
// 1000..50000, else 5000.
double shot_kelvin_of(const std::optional<double>& shot_kelvin);

// The whole computation of one target; never fails (the error is in `erreur`).
LookMatchResult compute_target(CatalogState& catalog, const Rgbf& reference, std::string_view reference_id,
                               const LookMatchTarget& target);

// The job: renders the reference once, then computes each target in order,
// sending {done, jobId, total} after the reference and after each target.
using ProgressSink = std::function<void(const OrderedJson& payload)>;
Result<std::vector<LookMatchResult>> run_job(CatalogState& catalog, const std::string& reference_id,
                                             const std::vector<LookMatchTarget>& targets,
                                             const std::optional<std::string>& job_id, const ProgressSink& emit);

// The progress payload (keys in sorted order: done, jobId, total).
OrderedJson progress_payload(const std::optional<std::string>& job_id, std::uint64_t done, std::uint64_t total);

}  // namespace ostrel::look_match
