// POST /romexis/import: X-rays that Romexis wrote to disk are filed into the
// day's "Radios Romexis" session of the patient found by its practice
// management number. A handed-over file is removed only once its content is
// among the patient's photos (filed now, or filed before); anything else
// stays where Romexis put it and is named in the answer.
#include <fmt/core.h>

#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "catalog/name_folding.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"
#include "export/text_util.h"
#include "core/uuid.h"
#include "ingest/ingest.h"
#include "lib/app.h"

namespace ostrel {
// The answer of POST /romexis/import.
template <>
struct RecordSpec<bridge::ImportResponse> {
  using R = bridge::ImportResponse;
  static constexpr std::string_view name = "ImportResponse";
  // Key names of the HTTP answer, in snake case; the event sent to the interface by romexis_import
  // spells them in camel case.
  static constexpr auto fields =
      std::make_tuple(field("status", &R::status), field("patient_id", &R::patient_id),
                      field("session_id", &R::session_id), field("imported", &R::imported),
                      field("already", &R::already), field("message", &R::message));
};
}  // namespace ostrel

namespace ostrel::bridge {

using exporting::trim_space;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::romexis_import";
constexpr std::string_view kSessionTitle = "Radios Romexis";

// Result of the patient search. patient_id is filled for Matched alone; count is the number of
// patients found and serves the Ambiguous message.
struct Match {
  enum Kind { Matched, Unmatched, Ambiguous, BirthMismatch } kind = Unmatched;
  std::string patient_id;
  std::size_t count = 0;
};

// Finds the one live patient with this number. None gives Unmatched, several give Ambiguous with
// no attempt to choose, and a single one must not contradict the birth date that was sent.
Result<Match> match_patient(catalog::Database& db, std::string_view ext_id, std::string_view birth) {
  const std::string number(trim_space(ext_id));
  if (number.empty()) return Match{};
  struct Candidate {
    std::string id;
    std::optional<std::string> birth;
  };
  std::vector<Candidate> found;
  // Numbers count only for patients linked to a named outside system; those with an empty, manual,
  // internal or external marker are left out, so a number typed by hand cannot attract an X-ray.
  OSTREL_CHECK(db.query_each(
      "SELECT id, date_naissance FROM patients WHERE deleted_at IS NULL AND external_id = ?1 "
      "AND COALESCE(external_system, '') NOT IN ('', 'manual', 'internal', 'external')",
      [&](const catalog::Row& r) -> Status {
        auto id = r.get<std::string>(0);
        auto b = r.get<std::optional<std::string>>(1);
        if (id && b) found.push_back({*id, *b});
        return {};
      },
      number));
  if (found.empty()) return Match{};
  if (found.size() > 1) return Match{Match::Ambiguous, {}, found.size()};
  std::optional<std::string> stored = catalog::birth_date_key(found[0].birth);
  std::optional<std::string> sent;
  auto b = trim_space(birth);
  // Eight digits are read as year, month, day: "19850312" becomes "1985-03-12". Anything else
  // counts as no date sent.
  if (b.size() == 8 && std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }))
    sent = fmt::format("{}-{}-{}", b.substr(0, 4), b.substr(4, 2), b.substr(6, 2));
  // A mismatch needs both dates. If either is missing or unreadable, the number alone decides.
  if (stored && sent && *stored != *sent) return Match{Match::BirthMismatch, {}, 1};
  return Match{Match::Matched, found[0].id, 1};
}

// True when a live photo of the patient holds exactly these bytes.
bool content_among_patient(catalog::Database& db, std::string_view patient_id, std::string_view blake3) {
  // A failed query also reads as false, which errs on the side of keeping the file on disk.
  auto v = db.query_optional<std::int64_t>(
      "SELECT 1 FROM photos p JOIN sessions s ON s.id = p.session_id WHERE s.patient_id = ?1 "
      "AND p.deleted_at IS NULL AND s.deleted_at IS NULL AND p.raw_content_hash = ?2 LIMIT 1",
      patient_id, blake3);
  return v && *v;
}

// Returns today's session for these X-rays, creating it when there is none. The caller holds the
// catalog, and the errors returned say which part of the creation failed.
Result<std::string> ensure_session(catalog::CatalogManager& catalog, std::string_view patient_id) {
  auto& db = catalog.db();
  auto specialty = radio_speciality(db);
  // The category is a convenience: failure to create it is ignored and the session is then stored
  // without one. The second lookup reads what is really there, since INSERT OR IGNORE may have
  // added nothing.
  if (!specialty) {
    (void)db.execute(
        "INSERT OR IGNORE INTO specialities (id, label, color, sort_order) VALUES ('radios', 'Radios', '#60A5FA', "
        "(SELECT COALESCE(MAX(sort_order), -1) + 1 FROM specialities))");
    specialty = radio_speciality(db);
  }
  // Both dates are converted to local time, so "today" follows the clock of the practice and an
  // evening X-ray is not put under another day. If several sessions qualify, the newest is used.
  auto existing = db.query_optional<std::string>(
      "SELECT id FROM sessions WHERE patient_id = ?1 AND title = ?2 AND deleted_at IS NULL "
      "AND date(created_at, 'localtime') = date('now', 'localtime') ORDER BY created_at DESC LIMIT 1",
      patient_id, kSessionTitle);
  if (existing && *existing) {
    // Fills an empty category and leaves one already set untouched.
    if (specialty)
      (void)db.execute("UPDATE sessions SET specialty_id = ?1 WHERE id = ?2 AND specialty_id IS NULL", *specialty,
                       **existing);
    return **existing;
  }
  const std::string id = uuid_v4();
  if (auto r = db.execute("INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?1, ?2, ?3, ?4)", id,
                          patient_id, kSessionTitle, specialty);
      !r)
    return fail("création de la séance : " + r.error());
  if (auto st = catalog.create_session_directories(patient_id, id); !st)
    return fail("dossiers de la séance : " + st.error());
  log::info(kTarget, "[Romexis] séance « Radios Romexis » créée {} pour le patient {}", id, patient_id);
  return id;
}

std::string file_name(const fs::path& p) { return utf8_lossy(p.filename().string()); }

}  // namespace

// Several categories may qualify by id or label. The order prefers those not archived, then the id
// 'radios' (the comparison gives 0 for it, which sorts first), then the lowest sort order. A
// failed query and an empty result both give nothing.
std::optional<std::string> radio_speciality(catalog::Database& db) {
  auto v = db.query_optional<std::string>(
      "SELECT id FROM specialities WHERE deleted_at IS NULL AND (id = 'radios' OR lower(trim(label)) IN "
      "('radio', 'radios', 'radiographie', 'radiographies', 'radiologie')) "
      "ORDER BY COALESCE(is_archived, 0), (id <> 'radios'), sort_order LIMIT 1");
  if (!v || !*v) return std::nullopt;
  return **v;
}

OrderedJson import_response_json(const ImportResponse& r) { return write_json(r); }

namespace {

// Hashes the files, finds the patient, imports what is new, then deletes the files whose content
// the catalog holds. An error returned before the last step leaves all of them on disk.
Result<ImportResponse> import_inner(App& app, const ImportRequest& request) {
  std::vector<fs::path> kept;
  for (const auto& f : request.files) {
    // Unusable entries are dropped without failing the request; if none remains, the import ends
    // in an error.
    if (f.empty() || f.find('\0') != std::string::npos) continue;
    std::error_code ec;
    if (fs::is_regular_file(fs::path(f), ec)) kept.emplace_back(f);
  }
  if (kept.empty()) return fail("aucun fichier reçu de Romexis");
  auto& state = app.state().get<CatalogState>();
  // Content hashes before the lock: the files may be large.
  std::vector<std::optional<std::string>> hashes;
  // hashes runs parallel to kept, so both lists must keep the same order and length. A file that
  // cannot be hashed still goes to the import, but is never deleted, since its presence in the
  // catalog cannot be proved.
  for (const auto& p : kept) {
    auto h = blake3_file_hex(p);
    hashes.push_back(h ? std::optional<std::string>(*h) : std::nullopt);
  }
  OSTREL_TRY(auto open, lock_open_catalog(state));
  OSTREL_TRY(auto match, match_patient(open.db(), request.ext_id, request.birth));
  ImportResponse r;
  // The three refusals return before any session is created or file touched, so the X-ray can be
  // sent again once the patient record is right.
  switch (match.kind) {
    case Match::Unmatched:
      r.status = "unmatched";
      r.message =
          "Aucun patient Ostrel relié au logiciel de gestion ne porte ce numéro. Ouvrez d'abord le patient depuis le "
          "logiciel de gestion, puis renvoyez la radio.";
      return r;
    case Match::Ambiguous:
      r.status = "ambiguous";
      r.message = fmt::format("{} patients portent ce numéro : radio non rangée.", match.count);
      return r;
    case Match::BirthMismatch:
      r.status = "birth_mismatch";
      r.message = "Le numéro correspond à un patient, mais pas la date de naissance : radio non rangée.";
      return r;
    case Match::Matched:
      break;
  }
  std::vector<std::string> to_import;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Content the patient already has is counted and not imported again, even if it arrives under
    // another name.
    if (hashes[i] && content_among_patient(open.db(), match.patient_id, *hashes[i])) ++r.already;
    else to_import.push_back(kept[i].string());
  }
  std::optional<std::string> session;
  // No session is made when there is nothing new, so a repeated send does not leave an empty one
  // behind. session_id then stays null in the answer.
  if (!to_import.empty()) {
    OSTREL_TRY(auto id, ensure_session(*open, match.patient_id));
    session = id;
  }
  // The catalog is let go before the import, which works from the same state and may take long
  // with large files.
  open.release();
  if (!to_import.empty()) {
    ingest::ImportRequest req;
    req.paths = to_import;
    req.patient_id = match.patient_id;
    req.session_id = *session;
    req.acquisition_method = "romexis";
    OSTREL_TRY(auto done, ingest::import_files(req, ingest::import_context(app, state)));
    r.imported = done.size();
  }
  // Remove what the catalog now holds; keep the rest for another try.
  std::vector<std::string> left;
  {
    // Asks the catalog afresh instead of relying on the import's count, so new files and those
    // already present pass the same test. If the lock fails, again is empty and all files are
    // kept.
    auto again = lock_open_catalog(state);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      bool filed = again && hashes[i] && content_among_patient(again->db(), match.patient_id, *hashes[i]);
      std::error_code ec;
      if (filed) fs::remove(kept[i], ec);
      else left.push_back(file_name(kept[i]));
    }
  }
  // With 3 files of which 2 were known, the status is "imported" with imported 1 and already 2,
  // provided the third was filed.
  r.status = r.imported >= 1 ? "imported" : "already";
  r.patient_id = match.patient_id;
  r.session_id = session;
  if (!left.empty()) {
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    r.message = fmt::format("{} fichier(s) non rangé(s), laissé(s) en place : {}", left.size(), names);
  }
  return r;
}

}  // namespace

// Turns an internal failure into an answer with the status "error", so the caller always gets a
// response. The event and the log line go out for refusals and failures too.
ImportResponse romexis_import(App& app, const ImportRequest& request) {
  ImportResponse r;
  if (auto inner = import_inner(app, request)) {
    r = std::move(*inner);
  } else {
    r.status = "error";
    r.message = inner.error();
    log::error(kTarget, "[Romexis] import impossible : {}", inner.error());
  }
  std::optional<std::string> label;
  if (r.patient_id) {
    // The name is looked up for display only. If the catalog is unavailable, patientLabel is null
    // and the result stands.
    if (auto state = app.state().try_get<CatalogState>()) {
      if (auto open = lock_open_catalog(*state)) {
        auto v = open->db().query_optional<std::string>(
            "SELECT trim(COALESCE(nom, '') || ' ' || COALESCE(prenom, '')) FROM patients WHERE id = ?1", *r.patient_id);
        if (v && *v) label = **v;
      }
    }
  }
  // Built by hand because it carries patientLabel, which the HTTP answer does not have. Missing
  // ids are sent as explicit nulls, so the keys are always there.
  OrderedJson event = OrderedJson::object();
  event["status"] = r.status;
  event["patientId"] = r.patient_id ? OrderedJson(*r.patient_id) : OrderedJson(nullptr);
  event["sessionId"] = r.session_id ? OrderedJson(*r.session_id) : OrderedJson(nullptr);
  event["imported"] = r.imported;
  event["already"] = r.already;
  event["message"] = r.message;
  event["patientLabel"] = label ? OrderedJson(*label) : OrderedJson(nullptr);
  app.emit("romexis:imported", event);
  // The log says whether a Romexis id was given, not its value.
  log::info(kTarget, "[Romexis] {} : {} importée(s), {} déjà présente(s), patient {} (rid {})", r.status, r.imported,
            r.already, r.patient_id ? fmt::format("\"{}\"", *r.patient_id) : std::string("(aucun)"),
            request.romexis_id.empty() ? "-" : "fourni");
  return r;
}

}  // namespace ostrel::bridge
