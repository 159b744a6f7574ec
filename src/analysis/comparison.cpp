// Before/after alignment commands and the patient evolution data.
#include "analysis/comparison.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>

#include "analysis/alignment.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "patients/trash.h"
#include "render/decode.h"

namespace ostrel::analysis {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommandsTarget = "ostrel_lib::catalog::commands";

// A native path need not hold valid UTF-8, while logs and JSON answers carry text. The result is
// therefore for reporting only; reading and writing go through the fs::path itself.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// An existing folder is no error for create_directories, so this can run before every save. The
// error_code overload turns a file system failure into a Status instead of an exception.
Status make_aligned_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Erreur création dossier aligned: " + ec.message());
  return {};
}

Json offset_json(double x, double y) { return Json{{"x", x}, {"y", y}}; }

}  // namespace

// Works on the text of the path alone and touches no disk: "/cat/proxies/a.jpg" gives
// "/cat/aligned". A bare "a.jpg" fails the first test and "proxies/a.jpg" the second, since
// "proxies" has no parent of its own.
Result<fs::path> aligned_folder_of(const fs::path& before_path) {
  if (!before_path.has_parent_path() || !before_path.parent_path().has_parent_path())
    return fail("Impossible de déterminer le répertoire du catalogue");
  return before_path.parent_path().parent_path() / "aligned";
}

// ---- comparison_align_images ------------------------------------------------------

Result<OrderedJson> comparison_align_images(CatalogState& state, FaceDetector& detector, const std::string& before_id,
                                            const std::string& after_id, const std::string& method) {
  // Declared outside the block below because the paths and the configuration are still needed once
  // the lock has been released.
  std::string before_stored, after_stored;
  catalog::CatalogConfig config;
  {
    // The lock covers the two row reads only: decoding, detection, the warp
    // and the JPEG run without it.
    OSTREL_TRY(auto open, lock_open_catalog(state));
    // The proxy is preferred, and the raw file is used only when proxy_path is NULL. An empty
    // proxy_path is not NULL and would be taken as it stands.
    constexpr std::string_view sql = "SELECT COALESCE(proxy_path, raw_path) FROM photos WHERE id = ?";
    auto before = open.db().query_value<std::string>(sql, before_id);
    if (!before) return fail("Photo 'avant' non trouvée: " + before.error());
    auto after = open.db().query_value<std::string>(sql, after_id);
    if (!after) return fail("Erreur chargement photo 'après': " + after.error());
    before_stored = std::move(*before);
    after_stored = std::move(*after);
    // Copied while the lock is held, so that resolving the paths below no longer reads the shared
    // catalog state.
    config = open->config();
  }
  const fs::path before_path = config.resolve(before_stored);
  const fs::path after_path = config.resolve(after_stored);
  // Only the before photo decides where the result goes; the after photo may lie in another
  // folder.
  OSTREL_TRY(auto folder, aligned_folder_of(before_path));
  // The identifiers go into a file name: one with a path separator (a row
  // received from elsewhere) must not lead the file out of the folder.
  const std::string name = "aligned_" + before_id + "_" + after_id + ".jpg";
  // A NUL is refused as well because system calls that take a C string stop at it, which would cut
  // off the rest of the name and its extension.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return fail("Identifiant de photo invalide pour un nom de fichier");
  OSTREL_CHECK(make_aligned_folder(folder));
  // The name depends on the two identifiers alone, so aligning the same pair again targets the
  // same file, whichever of the two methods below produces it.
  const fs::path output = folder / name;

  OSTREL_TRY(auto decoded, decode_before_after(before_path.string(), after_path.string()));
  // Both pointers refer into decoded, which has to stay alive until the last save.
  const render::Image* before = &decoded.first;
  const render::Image* after = &decoded.second;

  log::info(kCommandsTarget, "Tentative d'alignement par IA (détection de visage Ultra-Light)...");
  // Face detection is tried first. An empty result is not an error: control falls through to the
  // colour method, which works on the same decoded images without reading the files again.
  if (auto face = compute_ai_alignment(detector, *before, *after)) {
    log::info(kCommandsTarget, "Alignement IA réussi: méthode={}, conf={:.1f}%", face->method, face->confidence * 100);
    // The initialiser is positional: offset x, offset y, scale, rotation, confidence. Reordering
    // the fields of AlignmentTransform would silently mix up the values here and in the landmark
    // command.
    const AlignmentTransform t{face->offset_x, face->offset_y, face->scale, face->rotation, face->confidence};
    // Once a face alignment exists, a failed save ends the command with an error; the colour
    // method is not tried in its place. Of the before image only the size is handed over, as the
    // pixels come from the after image.
    if (auto s = save_aligned_jpeg(*after, t, before->width, before->height, output.string()); !s)
      return fail("Erreur sauvegarde image alignée: " + s.error());
    Json answer{{"alignedPath", path_text(output)},
                {"confidence", static_cast<double>(face->confidence)},
                {"method", "ai_" + face->method},
                {"offset", offset_json(face->offset_x, face->offset_y)},
                {"rotation", static_cast<double>(face->rotation)},
                {"scale", static_cast<double>(face->scale)},
                {"success", true}};
    return OrderedJson(answer);
  }
  log::info(kCommandsTarget, "Détection IA échouée, fallback sur détection par couleur...");
  log::info(kMouthTarget, "Alignement automatique: {} -> {}", path_text(before_path), path_text(after_path));
  // The output path is passed in and no save follows here, unlike in the face branch, so the
  // success answer below relies on align_decoded for the file.
  auto colour = align_decoded(*before, *after, output.string());
  if (!colour) {
    log::warn(kCommandsTarget, "Alignement automatique échoué: {}. Utilisation de l'image originale.", colour.error());
    // A failed colour alignment is still a successful Result. Callers have to read "success": here
    // it is false, alignedPath names the untouched after photo, the transform is the identity and
    // "error" holds the reason. The method is returned without a prefix.
    Json answer{{"alignedPath", path_text(after_path)},
                {"confidence", 0.0},
                {"error", colour.error()},
                {"method", method},
                {"offset", Json{{"x", 0}, {"y", 0}}},
                {"rotation", 0.0},
                {"scale", 1.0},
                {"success", false}};
    return OrderedJson(answer);
  }
  // The method argument is only a label and selects no algorithm: "auto" comes back as
  // "color_auto" here, while the face branch ignores it and reports its own method.
  Json answer{{"alignedPath", path_text(output)},
              {"confidence", static_cast<double>(colour->confidence)},
              {"method", "color_" + method},
              {"offset", offset_json(colour->offset_x, colour->offset_y)},
              {"rotation", static_cast<double>(colour->rotation)},
              {"scale", static_cast<double>(colour->scale)},
              {"success", true}};
  return OrderedJson(answer);
}

// ---- comparison_align_with_landmarks --------------------------------------------------

namespace {

// The index pairs with i < j among four points, 4 * 3 / 2 = 6 of them. The divisor of the angle
// mean in fit_landmarks is a literal 6 and has to change together with this table.
constexpr std::array<std::pair<int, int>, 6> kPairs{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};

// An angle in radians brought to (-pi, pi].
double wrap_angle(double a) {
  // fmod keeps the sign and leaves a magnitude below a full turn, so a single correction is
  // enough. In degrees, 350 becomes -10, -190 becomes 170, and exactly -180 becomes 180.
  constexpr double two_pi = 2 * std::numbers::pi;
  a = std::fmod(a, two_pi);
  if (a <= -std::numbers::pi) a += two_pi;
  if (a > std::numbers::pi) a -= two_pi;
  return a;
}

// The order left incisor, right incisor, left canine, right canine is the same as in the point
// arrays of the landmark command, so a false at position 2 in the log means index 2 there.
std::string presence(const LandmarkSet& s) {
  return fmt::format("[{}, {}, {}, {}]", s.incisor_left.has_value(), s.incisor_right.has_value(),
                     s.canine_left.has_value(), s.canine_right.has_value());
}

// Accepts incomplete sets and prints a missing point as None, because it is logged before the
// check that all points are set.
std::string set_text(const LandmarkSet& s) {
  auto one = [](const std::optional<LandmarkPoint>& p) {
    return p ? fmt::format("Some(({}, {}))", p->x, p->y) : std::string("None");
  };
  return fmt::format("LandmarkSet {{ incisor_left: {}, incisor_right: {}, canine_left: {}, canine_right: {} }}",
                     one(s.incisor_left), one(s.incisor_right), one(s.canine_left), one(s.canine_right));
}

// "Some" is fixed text here: by the time pixel points exist, the landmark command has already
// refused sets with a missing point.
std::string points_text(const std::array<std::pair<double, double>, 4>& p) {
  return fmt::format("[Some(({}, {})), Some(({}, {})), Some(({}, {})), Some(({}, {}))]", p[0].first, p[0].second,
                     p[1].first, p[1].second, p[2].first, p[2].second, p[3].first, p[3].second);
}

}  // namespace

// Index i has to mean the same landmark in both arrays, as no matching is done. All quantities map
// after to before: a scale of 0.5 means that the after photo has to shrink by half.
LandmarkFit fit_landmarks(const std::array<std::pair<double, double>, 4>& B, std::uint32_t bw, std::uint32_t bh,
                          const std::array<std::pair<double, double>, 4>& A, std::uint32_t aw, std::uint32_t ah) {
  LandmarkFit f;
  double bcx = 0, bcy = 0, acx = 0, acy = 0;
  for (int i = 0; i < 4; ++i) {
    bcx += B[i].first;
    bcy += B[i].second;
    acx += A[i].first;
    acy += A[i].second;
  }
  bcx *= 0.25, bcy *= 0.25, acx *= 0.25, acy *= 0.25;
  // Holds at most six entries, since pairs too close together in the after photo are left out. The
  // means below therefore divide by its size and not by six.
  std::vector<double> ratios;
  double angle_sum = 0;
  for (auto [i, j] : kPairs) {
    const double bx = B[j].first - B[i].first, by = B[j].second - B[i].second;
    const double ax = A[j].first - A[i].first, ay = A[j].second - A[i].second;
    const double la = std::hypot(ax, ay);
    // Two after points in practically the same place would divide by zero or give a huge ratio
    // that swamps the mean. Such a pair still counts in the angle sum, where atan2(0, 0)
    // contributes 0.
    if (la > 0.001) ratios.push_back(std::hypot(bx, by) / la);
    // Each difference is wrapped before it is summed. With 170 degrees before and -170 after, the
    // raw difference is 340 but the real turn is -20; left unwrapped, that one pair would shift
    // the mean of six by 60 degrees.
    angle_sum += wrap_angle(std::atan2(by, bx) - std::atan2(ay, ax));
  }
  // If all after points coincide there is no ratio, and the defaults of LandmarkFit remain: scale
  // 1 and confidence 0.
  if (!ratios.empty()) {
    double m = 0;
    for (double r : ratios) m += r;
    m /= static_cast<double>(ratios.size());
    double v = 0;
    for (double r : ratios) v += (r - m) * (r - m);
    v /= static_cast<double>(ratios.size());
    f.scale = m;
    // Confidence falls as the variance of the ratios grows. Three ratios of 0.9 and three of 1.1
    // have mean 1 and variance 0.01, which gives 1 / 1.1, about 0.91; a variance of 0.1 gives 0.5.
    // Disagreement between the angles does not lower it.
    f.confidence = std::clamp(1.0 / (v * 10 + 1), 0.0, 1.0);
  }
  // Stored in degrees, as the answer and AlignmentTransform receive it; the sine and cosine below
  // need it converted back to radians.
  f.rotation = (angle_sum / 6) * 57.29577951308232;
  // Centre-relative: the after centroid lands on the before centroid.
  const double th = f.rotation * std::numbers::pi / 180.0;
  const double c = std::cos(th), s = std::sin(th);
  // The after centroid is measured from the centre of the after image, the before centroid below
  // from the centre of the before image. This way the two photos may differ in size.
  const double px = acx - aw * 0.5, py = acy - ah * 0.5;
  // Solves before = offset + scale * R * after for the centroids, both centre-relative. With
  // 100x100 images, a before centroid x of 5, an after centroid x of 10, scale 0.5 and no
  // rotation, this is (5 - 50) - 0.5 * (10 - 50) = -25. Check: 50 - 25 + 0.5 * -40 = 5.
  f.offset_x = (bcx - bw * 0.5) - f.scale * (c * px - s * py);
  f.offset_y = (bcy - bh * 0.5) - f.scale * (s * px + c * py);
  return f;
}

// Works from paths given by the caller and never consults the catalog, which is why it needs no
// CatalogState.
Result<OrderedJson> comparison_align_with_landmarks(const std::string& before_path, const std::string& after_path,
                                                    const LandmarkSet& lb, const LandmarkSet& la) {
  log::info(kCommandsTarget, "=== comparison_align_with_landmarks CALLED ===");
  log::info(kCommandsTarget, "Before path: {}", before_path);
  log::info(kCommandsTarget, "After path: {}", after_path);
  log::info(kCommandsTarget, "Landmarks before: {}", set_text(lb));
  log::info(kCommandsTarget, "Landmarks after: {}", set_text(la));
  log::info(kCommandsTarget, "Before points present: {}", presence(lb));
  log::info(kCommandsTarget, "After points present: {}", presence(la));
  // Pointers into lb and la, listed in the same order in both arrays. Swapping two entries in only
  // one of them would pair different teeth and spoil scale and rotation without any error.
  const std::array<const std::optional<LandmarkPoint>*, 4> bp{&lb.incisor_left, &lb.incisor_right, &lb.canine_left,
                                                              &lb.canine_right};
  const std::array<const std::optional<LandmarkPoint>*, 4> ap{&la.incisor_left, &la.incisor_right, &la.canine_left,
                                                              &la.canine_right};
  // One missing point on either side rejects the request. This runs before decoding, so an
  // incomplete set costs no image work, and it is what allows the unchecked dereferences further
  // down.
  for (int i = 0; i < 4; ++i) {
    if (!*bp[i] || !*ap[i]) {
      log::error(kCommandsTarget, "Missing landmarks! before: {}, after: {}", presence(lb), presence(la));
      return fail("Tous les points de repère doivent être définis");
    }
  }
  OSTREL_TRY(auto decoded, decode_before_after(before_path, after_path));
  const render::Image* before = &decoded.first;
  const render::Image* after = &decoded.second;
  std::array<std::pair<double, double>, 4> B, A;
  for (int i = 0; i < 4; ++i) {
    // Each photo is scaled by its own decoded size: 50 percent of a width of 4000 is pixel 2000.
    // Because the landmarks are percentages, they stay correct whatever size the decoder returns.
    B[i] = {(*bp[i])->x * before->width / 100.0, (*bp[i])->y * before->height / 100.0};
    A[i] = {(*ap[i])->x * after->width / 100.0, (*ap[i])->y * after->height / 100.0};
  }
  log::info(kCommandsTarget, "Landmarks manual alignment:");
  log::info(kCommandsTarget, "Before image: {}x{}", before->width, before->height);
  log::info(kCommandsTarget, "After image: {}x{}", after->width, after->height);
  log::info(kCommandsTarget, "Before points (px): {}", points_text(B));
  log::info(kCommandsTarget, "After points (px): {}", points_text(A));
  const LandmarkFit f = fit_landmarks(B, before->width, before->height, A, after->width, after->height);
  log::info(kCommandsTarget, "Computed transform: scale={:.3f}, offset=({:.1f}, {:.1f}), rotation={:.2f}°, confidence={:.2f}",
            f.scale, f.offset_x, f.offset_y, f.rotation, f.confidence);
  // The warp takes floats, while the answer below reports the unrounded doubles of the fit.
  const AlignmentTransform t{static_cast<float>(f.offset_x), static_cast<float>(f.offset_y),
                             static_cast<float>(f.scale), static_cast<float>(f.rotation),
                             static_cast<float>(f.confidence)};
  OSTREL_TRY(auto folder, aligned_folder_of(fs::path(before_path)));
  OSTREL_CHECK(make_aligned_folder(folder));
  // A fresh UUID gives every call its own file, so results for other landmark positions on the
  // same pair remain side by side, unlike the name built from identifiers in
  // comparison_align_images.
  const fs::path output = folder / ("aligned_landmarks_" + uuid_v4() + ".jpg");
  if (auto s = save_aligned_jpeg(*after, t, before->width, before->height, output.string()); !s)
    return fail("Erreur sauvegarde image alignée: " + s.error());
  // The offset appears twice with the same values, as "offset" x and y and as "transform"
  // translateX and translateY; a change to one has to be made in the other.
  Json answer{{"alignedPath", path_text(output)},
              {"confidence", f.confidence},
              {"method", "landmarks"},
              {"offset", offset_json(f.offset_x, f.offset_y)},
              {"originalPath", before_path},
              {"rotation", f.rotation},
              {"scale", f.scale},
              {"success", true},
              {"transform", Json{{"rotation", f.rotation},
                                 {"scale", f.scale},
                                 {"translateX", f.offset_x},
                                 {"translateY", f.offset_y}}}};
  return OrderedJson(answer);
}

// ---- evolution_get_patient_data -----------------------------------------------------------

namespace {

// An absent value becomes an explicit null, so the key is present in every object and readers need
// not tell a missing key from an empty one.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_int(const std::optional<std::int32_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<OrderedJson> evolution_get_patient_data(CatalogState& state, const std::string& patient_id) {
  // Held until the function returns, so the three queries run under one lock and the lists agree
  // with each other. The db reference below is obtained through it and must not outlive it.
  OSTREL_TRY(auto open, lock_open_catalog(state));
  auto& db = open.db();
  Json sessions = Json::array(), photos = Json::array(), groups = Json::array();

  // The id settles ties between sessions with the same captured_at, which keeps the order stable
  // from one call to the next.
  OSTREL_CHECK(db.query_each(
      "SELECT id, patient_id, title, notes, captured_at, status, treatment_type, treatment_phase "
      "FROM sessions WHERE deleted_at IS NULL AND patient_id = ? ORDER BY captured_at ASC, id ASC",
      [&](const catalog::Row& r) -> Status {
        Json s;
        // Inside the callback a failed column read returns from the callback, with the error as
        // its Status, and not directly from the command. The columns read as optional become null
        // in the answer.
        OSTREL_TRY(auto id, r.get<std::string>(0));
        OSTREL_TRY(auto pid, r.get<std::string>(1));
        OSTREL_TRY(auto title, r.get<std::optional<std::string>>(2));
        OSTREL_TRY(auto notes, r.get<std::optional<std::string>>(3));
        OSTREL_TRY(auto captured, r.get<std::string>(4));
        OSTREL_TRY(auto status, r.get<std::string>(5));
        OSTREL_TRY(auto type, r.get<std::optional<std::string>>(6));
        OSTREL_TRY(auto phase, r.get<std::optional<std::string>>(7));
        s["id"] = id;
        s["patientId"] = pid;
        s["title"] = opt_text(title);
        s["notes"] = opt_text(notes);
        s["capturedAt"] = captured;
        s["status"] = status;
        s["treatmentType"] = opt_text(type);
        s["treatmentPhase"] = opt_text(phase);
        sessions.push_back(std::move(s));
        return {};
      },
      patient_id));

  // Photos of sessions in the trash are left out, like their sessions.
  const catalog::CatalogConfig config = open->config();
  // The inner join ties each photo to a live session of the patient, whereas the left join keeps
  // photos without a label, whose label text is then NULL. Sorting uses the EXIF date, or the
  // session's date if there is none.
  OSTREL_CHECK(db.query_each(
      "SELECT p.id, p.session_id, p.raw_path, p.proxy_path, p.thumb_path, p.original_filename, "
      "p.width, p.height, p.captured_at_exif, p.rating, p.color_label, p.label_id, "
      "cl.label_text, s.captured_at as session_captured_at "
      "FROM photos p INNER JOIN sessions s ON p.session_id = s.id "
      "LEFT JOIN custom_labels cl ON p.label_id = cl.id "
      "WHERE s.patient_id = ? AND s.deleted_at IS NULL "
      "ORDER BY COALESCE(p.captured_at_exif, s.captured_at) ASC, p.original_filename ASC, p.id ASC",
      [&](const catalog::Row& r) -> Status {
        OSTREL_TRY(auto raw, r.get<std::optional<std::string>>(2));
        OSTREL_TRY(auto proxy, r.get<std::optional<std::string>>(3));
        OSTREL_TRY(auto thumb, r.get<std::optional<std::string>>(4));
        const auto raw_path = resolve_path_opt(config, raw);
        const auto proxy_path = resolve_path_opt(config, proxy);
        const auto thumb_path = resolve_path_opt(config, thumb);
        OSTREL_TRY(auto id, r.get<std::string>(0));
        OSTREL_TRY(auto session_id, r.get<std::string>(1));
        OSTREL_TRY(auto filename, r.get<std::optional<std::string>>(5));
        OSTREL_TRY(auto width, r.get<std::optional<std::int32_t>>(6));
        OSTREL_TRY(auto height, r.get<std::optional<std::int32_t>>(7));
        OSTREL_TRY(auto exif, r.get<std::optional<std::string>>(8));
        OSTREL_TRY(auto rating, r.get<std::int32_t>(9));
        OSTREL_TRY(auto colour, r.get<std::optional<std::string>>(10));
        OSTREL_TRY(auto label_id, r.get<std::optional<std::string>>(11));
        OSTREL_TRY(auto label_text, r.get<std::optional<std::string>>(12));
        OSTREL_TRY(auto session_captured, r.get<std::optional<std::string>>(13));
        Json p;
        p["id"] = id;
        p["sessionId"] = session_id;
        p["rawPath"] = opt_text(raw_path);
        p["proxyPath"] = opt_text(proxy_path);
        p["thumbPath"] = opt_text(thumb_path);
        // True only when none of the three paths could be resolved; a thumbnail alone is enough to
        // make it false.
        p["mediaPending"] = !raw_path && !proxy_path && !thumb_path;
        p["originalFilename"] = opt_text(filename);
        p["width"] = opt_int(width);
        p["height"] = opt_int(height);
        p["capturedAtExif"] = opt_text(exif);
        p["rating"] = rating;
        p["colorLabel"] = opt_text(colour);
        p["labelId"] = opt_text(label_id);
        p["labelText"] = opt_text(label_text);
        // The same choice as the COALESCE in the ORDER BY above, so capturedAt follows the order
        // of the list. A photo without EXIF date in a session of 2024-03-01 reports that session
        // date.
        p["capturedAt"] = opt_text(exif ? exif : session_captured);
        photos.push_back(std::move(p));
        return {};
      },
      patient_id));

  // Counts cover this patient's photos alone, even if a label is used for others too, and labels
  // without such photos do not appear. The first and last dates use the same EXIF-or-session rule
  // as the photo list. Labels with equal counts come in no defined order.
  OSTREL_CHECK(db.query_each(
      "SELECT cl.id, cl.label_text, COUNT(p.id) as photo_count, "
      "MIN(COALESCE(p.captured_at_exif, s.captured_at)) as first_date, "
      "MAX(COALESCE(p.captured_at_exif, s.captured_at)) as last_date "
      "FROM custom_labels cl INNER JOIN photos p ON p.label_id = cl.id "
      "INNER JOIN sessions s ON p.session_id = s.id "
      "WHERE s.patient_id = ? AND s.deleted_at IS NULL "
      "GROUP BY cl.id, cl.label_text HAVING COUNT(p.id) > 0 ORDER BY photo_count DESC",
      [&](const catalog::Row& r) -> Status {
        OSTREL_TRY(auto id, r.get<std::string>(0));
        OSTREL_TRY(auto text, r.get<std::string>(1));
        OSTREL_TRY(auto count, r.get<std::int32_t>(2));
        OSTREL_TRY(auto first, r.get<std::optional<std::string>>(3));
        OSTREL_TRY(auto last, r.get<std::optional<std::string>>(4));
        groups.push_back(Json{{"id", id},
                              {"text", text},
                              {"count", count},
                              {"firstDate", opt_text(first)},
                              {"lastDate", opt_text(last)}});
        return {};
      },
      patient_id));

  Json result{{"sessions", std::move(sessions)}, {"photos", std::move(photos)}, {"labelGroups", std::move(groups)}};
  return OrderedJson(result);
}

}  // namespace ostrel::analysis
