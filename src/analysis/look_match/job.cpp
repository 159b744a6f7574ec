// The look-matching job: render inputs of a photo, its working image, the
// per-target computation and the loop over the targets.
#include <fmt/core.h>

#include <cmath>

#include "analysis/look_match/compute.h"
#include "analysis/look_match/look_match.h"
#include "analysis/look_match/records.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "develop/adjustments_json.h"
#include "develop/tone.h"
#include "develop/white_balance.h"
#include "core/number_text.h"
#include "render/resample.h"

namespace ostrel {

Result<look_match::LookMatchTarget> JsonReader<look_match::LookMatchTarget>::read(const Json& v,
                                                                                   const ReadContext& ctx) {
  // An array such as ["id"] is refused here with its length in the message; other values go on to
  // read_record().
  if (v.is_array() && v.size() < 2)
    return fail(invalid_length(v.size(), "struct LookMatchTarget with 2 elements"));
  return read_record<look_match::LookMatchTarget>(v, ctx);
}

}  // namespace ostrel

namespace ostrel::look_match {

namespace fs = std::filesystem;

Result<float> F32Codec::read(const Json& j, const ReadContext& ctx) { return JsonReader<float>::read(j, ctx); }

OrderedJson F32Codec::write(float v) {
  // JSON has no form for NaN or infinity, so they become null.
  if (!std::isfinite(v)) return OrderedJson(nullptr);
  // The value passes through its decimal text instead of being widened directly, which would turn
  // 0.1f into 0.10000000149011612.
  return OrderedJson(std::stod(f32_json_text(v)));
}

namespace {

// Rust's debug form of an f64: shortest round-trip digits, ".0" on integral values.
std::string f64_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // fmt prints 5000.0 as "5000", which becomes "5000.0" here. A text with an exponent, such as
  // "1e+20", is left alone.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::optional<std::string> stored_path(const catalog::CatalogConfig& config, const std::optional<std::string>& stored) {
  // An empty stored path counts as absent, which lets load_render_inputs() fall through to the
  // other path.
  if (!stored || stored->empty()) return std::nullopt;
  return utf8_lossy(config.resolve(*stored).native());
}

// proxy_path and raw_path of the photo; any failure (no row included) is an error.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> read_paths(catalog::Database& db,
                                                                                       std::string_view photo_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT proxy_path, raw_path FROM photos WHERE id = ?1"));
  OSTREL_CHECK(stmt.bind(1, photo_id));
  OSTREL_TRY(bool has_row, stmt.step());
  // A missing row is made an error, so the caller has a single failure case to handle.
  if (!has_row) return fail(std::string(catalog::kNoRowsError));
  OSTREL_TRY(auto proxy, stmt.row().get<std::optional<std::string>>(0));
  OSTREL_TRY(auto raw, stmt.row().get<std::optional<std::string>>(1));
  return std::pair{std::move(proxy), std::move(raw)};
}

// Leaves wb, tone and coherence absent, so an entry with only an id and a text stands for a target
// that could not be computed.
LookMatchResult error_result(std::string_view photo_id, std::string text) {
  LookMatchResult r;
  r.photo_id = std::string(photo_id);
  r.erreur = std::move(text);
  return r;
}

}  // namespace

std::string debug_text(const Settings& s) {
  return fmt::format("Settings {{ kelvin: {}, tint: {}, exposure: {}, contrast: {} }}", f64_debug(s.kelvin),
                     f64_debug(s.tint), f64_debug(s.exposure), f64_debug(s.contrast));
}

Result<RenderInputs> load_render_inputs(CatalogState& state, std::string_view photo_id) {
  // The guard lives until the function returns and covers the database reads. What is returned is
  // held by value, so the slow rendering can run after the lock is released.
  auto guard = state.catalog.lock();
  if (!guard) return fail(std::string(kLockError) + guard.error());
  if (!(*guard)->has_value()) return fail(std::string(kCatalogNotOpen));
  // The three dereferences go through the result, the guard and the optional, which is why both
  // checks above must come first.
  catalog::CatalogManager& catalog = ***guard;

  auto paths = read_paths(catalog.db(), photo_id);
  // Database errors and a missing row are both reported as a photo that was not found.
  if (!paths) return fail(std::string(kPhotoNotFound));
  const catalog::CatalogConfig config = catalog.config();
  const auto proxy = stored_path(config, paths->first);
  const auto original = stored_path(config, paths->second);

  render::DevelopState develop;
  // Adjustments that fail to load are not an error: the photo goes on with a default develop
  // state.
  if (auto loaded = render::load_photo_adjustments(catalog.db(), photo_id)) develop = std::move(*loaded);
  // Only records the original in the geometry: rendering from it is off.
  render::resolve_export_source(catalog.db(), photo_id, original, develop.transforms, false);

  // The proxy is preferred, and the original serves only when no proxy path is stored.
  const auto& source = proxy ? proxy : original;
  if (!source) return fail(std::string(kNoSource));
  return RenderInputs{*source, std::move(develop.adjustments), std::move(develop.transforms)};
}

// 6000 x 4000 scales by 0.15 to 900 x 600. In 9000 x 3 the short side would round from 0.3 to 0,
// so it is held at 1.
std::pair<std::uint32_t, std::uint32_t> work_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t l = std::max(width, height);
  if (l <= kWorkLongSide) return {width, height};
  const double s = static_cast<double>(kWorkLongSide) / static_cast<double>(l);
  const auto side = [s](std::uint32_t v) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(static_cast<double>(v) * s)), 1);
  };
  return {side(width), side(height)};
}

Result<Rgbf> render_work(const std::string& source_path, const render::PhotoAdjustments& adjustments,
                         const render::PhotoTransforms& transforms) {
  OSTREL_TRY(render::Image image, render::render_photo_rgba(source_path, &adjustments, &transforms, nullptr));
  // An empty render is refused before any scaling, since work_size() would pass zero sizes through
  // unchanged.
  if (image.width == 0 || image.height == 0) return fail("Image rendue vide");
  const auto [w, h] = work_size(image.width, image.height);
  if (w != image.width || h != image.height) {
    // The buffer must hold four bytes per pixel of the stated size before it is resampled. The
    // product is formed in size_t so that it does not wrap at 32 bits.
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
      return fail(fmt::format("Taille de tampon invalide pour le redimensionnement ({}x{}, {} octets)", image.width,
                              image.height, image.pixels.size()));
    image = render::resample_rgba(image, w, h, render::Filter::Lanczos3);
  }
  return Rgbf::from_rgba8(image.pixels, image.width, image.height);
}

double shot_kelvin_of(const std::optional<double>& shot_kelvin) {
  // Applies the same range and fallback as sane_shot() in compute.cpp, so the kelvin handed to
  // compute() from here is not replaced there. Keep the two in step.
  if (shot_kelvin && std::isfinite(*shot_kelvin) && *shot_kelvin >= 1000.0 && *shot_kelvin <= 50000.0)
    return *shot_kelvin;
  return 5000.0;
}

LookMatchResult compute_target(CatalogState& catalog, const Rgbf& reference, std::string_view reference_id,
                               const LookMatchTarget& target) {
  // Tested before the call below, so that the reference is not prepared for a target that will be
  // refused.
  if (target.photo_id == reference_id) return error_result(target.photo_id, std::string(kIsReference));
  return compute_target(catalog, prepare_reference(reference), reference_id, target);
}

LookMatchResult compute_target(CatalogState& catalog, const PreparedReference& reference,
                               std::string_view reference_id, const LookMatchTarget& target) {
  // Repeated here because run_job() calls this overload directly.
  if (target.photo_id == reference_id) return error_result(target.photo_id, std::string(kIsReference));
  auto inputs = load_render_inputs(catalog, target.photo_id);
  // Failures become part of the result instead of being returned, so one bad target does not end
  // the job.
  if (!inputs) return error_result(target.photo_id, inputs.error());

  const double shot = shot_kelvin_of(target.shot_kelvin);
  float brightness = 0.0f, saturation = 0.0f;
  // Brightness and saturation are not fitted. The target's own values, or 0 when they cannot be
  // read, enter the cost and are handed back unchanged in the tone below.
  if (auto parts = tone::setting_parts(inputs->adjustments.tone)) {
    brightness = parts->brightness;
    saturation = parts->saturation;
  }
  // The target is rendered neutral: its own white balance and tone are what is fitted.
  render::PhotoAdjustments neutral = inputs->adjustments;
  // Kelvin equal to the shot kelvin with tint 0 means no white-balance change. The fit then starts
  // from the same neutral state that its settings are measured against.
  neutral.wb = free_json(Json::array({shot, 0, shot}));
  neutral.tone = free_json(Json::array({0, 0, 0, 0}));
  auto image = render_work(inputs->source_path, neutral, inputs->transforms);
  if (!image) return error_result(target.photo_id, image.error());

  const LookMatchOutcome outcome = compute(reference, *image, shot, brightness, saturation);
  log::info(kLogTarget, "[Répliquer le rendu] {} : corrélation {:.3f}, cohérent {}, recalage {}, couples {}, réglages {}, portée {:.2f}",
            target.photo_id, outcome.coherence.correlation, outcome.coherence.coherent, outcome.recalage,
            outcome.couples, outcome.settings ? "Some(" + debug_text(*outcome.settings) + ")" : std::string("None"),
            outcome.portee);

  LookMatchResult r;
  r.photo_id = target.photo_id;
  // Filled in before the settings are checked, so a target with too few pairs still tells how well
  // it was registered.
  r.coherence = outcome.coherence;
  r.recalage = outcome.recalage;
  if (outcome.settings) {
    const Settings& s = *outcome.settings;
    // The third value is the shot kelvin used in the fit, including the 5000 fallback, because the
    // fitted kelvin and tint hold only relative to it.
    r.wb = std::array<double, 3>{s.kelvin, s.tint, shot};
    r.tone = std::array<double, 4>{s.exposure, s.contrast, brightness, saturation};
    r.portee = outcome.portee;
    // Works on the rounded exposure in either direction: -2.0 is flagged, 1.95 is not.
    r.exposition_extreme = std::abs(s.exposure) >= 2.0;
  } else {
    r.portee = 1.0;
    r.erreur = std::string(kTooFewPairs);
  }
  return r;
}

OrderedJson progress_payload(const std::optional<std::string>& job_id, std::uint64_t done, std::uint64_t total) {
  OrderedJson p = OrderedJson::object();
  p["done"] = done;
  // Without a job id the key is still sent, with null.
  p["jobId"] = job_id ? OrderedJson(*job_id) : OrderedJson(nullptr);
  p["total"] = total;
  return p;
}

Result<std::vector<LookMatchResult>> run_job(CatalogState& catalog, const std::string& reference_id,
                                             const std::vector<LookMatchTarget>& targets,
                                             const std::optional<std::string>& job_id, const ProgressSink& emit) {
  // A reference that cannot be loaded or rendered ends the whole job, unlike a failing target,
  // because no target can be computed without it.
  OSTREL_TRY(RenderInputs inputs, load_render_inputs(catalog, reference_id));
  OSTREL_TRY(Rgbf rendered, render_work(inputs.source_path, inputs.adjustments, inputs.transforms));
  // Prepared once and then only read, so the targets share the same plane and zones.
  const PreparedReference reference = prepare_reference(std::move(rendered));
  const auto send = [&](std::uint64_t done) {
    // Calling an empty std::function would throw, so a job without a sink skips its events.
    if (!emit) return;
    try {
      emit(progress_payload(job_id, done, targets.size()));
    } catch (const std::exception&) {
      // A progress event that cannot be sent does not stop the job.
    }
  };
  // Sent once the reference is ready. Three targets give four events, with done at 0, 1, 2 and 3.
  send(0);
  std::vector<LookMatchResult> results;
  results.reserve(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    LookMatchResult r = compute_target(catalog, reference, reference_id, targets[i]);
    // Failed targets count as done too, so done reaches total at the end.
    send(i + 1);
    // One entry is added per target, errors included, so results[i] answers targets[i].
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace ostrel::look_match
