// Import of a case package into the open catalog: checks, the merge of its
// rows through the synchronisation's merge, the placing of the originals in
// the media tree with their proxies and thumbnails, and the final touch.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "catalog/catalog_state.h"
#include "catalog/crash_point.h"
#include "catalog/database.h"
#include "catalog/local_columns.h"
#include "catalog/thumbnail_regen.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "history/image_io.h"
#include "imaging/imaging.h"
#include "envoi/envoi.h"
#include "ingest/ingest.h"
#include "lib/app.h"
#include "settings/proxy_settings.h"
#include "sync/cycle.h"
#include "sync/sync.h"

namespace ostrel::envoi {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrel_lib::envoi::import";

// The tables a package may carry.
constexpr std::string_view kTables[] = {"photos",       "classes",       "patients",       "sessions",
                                        "specialities", "custom_labels", "clinical_cases", "photo_edit_events"};
// Tables whose local rows a package may only update when an earlier import
// of the same case created them.
constexpr std::string_view kOwnedTables[] = {"patients", "sessions", "photos", "photo_edit_events",
                                             "clinical_cases"};
// Where this catalog remembers which case import created which row.
constexpr std::string_view kOwnershipTable = "envoi_import_rows";

bool accepted_table(std::string_view t) {
  for (auto a : kTables)
    if (a == t) return true;
  return false;
}
bool owned_table(std::string_view t) {
  for (auto a : kOwnedTables)
    if (a == t) return true;
  return false;
}

auto pas_un_envoi_status() { return fail(std::string(kPasUnEnvoi)); }

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// ---- UTF-8 ------------------------------------------------------------------

// The code points of a text; a byte that starts no well-formed sequence
// becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode_utf8_char(s.substr(i));
    out.push_back(c ? c->code_point : 0xFFFD);
    i += c ? c->size : 1;
  }
  return out;
}

std::string encode_utf8(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::vector<char32_t> trim_spaces(std::vector<char32_t> v) {
  std::size_t b = 0, e = v.size();
  while (b < e && is_white_space(v[b])) ++b;
  while (e > b && is_white_space(v[e - 1])) --e;
  return {v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e)};
}

// ---- one received photo ---------------------------------------------------

struct PhotoRecue {
  std::string id;
  std::string empreinte;
  std::optional<std::string> nom;
  std::uint32_t orientation = 1;
};

std::uint32_t orientation_de(const Json& contenu) {
  auto it = contenu.find("orientation");
  if (it == contenu.end()) return 1;
  if (it->is_number_integer()) {
    // Unsigned values past the signed range do not fit.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 1;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
  }
  return 1;
}

std::vector<sync::PulledRow> en_lignes_de_synchro(const std::vector<const LigneEnvoi*>& lignes,
                                                  const std::string& origine) {
  std::vector<sync::PulledRow> out;
  out.reserve(lignes.size());
  std::int64_t seq = 0;
  for (const LigneEnvoi* l : lignes) {
    sync::PulledRow r;
    r.server_seq = ++seq;
    r.table_name = l->table;
    r.record_id = l->id;
    r.row_updated_at = l->updated_at;
    r.payload_json = sync::canonical_json(l->contenu);
    r.origin_device_id = origine;
    out.push_back(std::move(r));
  }
  return out;
}

// ---- staging and placing the photos' files ---------------------------------

// One received photo whose files are made before its row is merged: the
// original (extracted, or a file of the catalog with the same content), its
// proxy and its thumbnail wait in the session's staging folder and move
// into "raw", "proxy" and "thumbs" inside the merge's transaction, with the
// paths written on the row. A stop at any point leaves either both or
// neither; what waits in staging is cleared at the next opening.
struct Original {
  fs::path staged;  // the extracted file, until a photo takes it
  fs::path placed;  // where the first photo placed it
};

struct Preparee {
  const PhotoRecue* p = nullptr;
  std::string patient_id;
  std::string session_id;
  fs::path folder;       // the session's folder
  fs::path staging;      // this import's folder in the session's staging folder
  fs::path local;        // a file of the catalog with this content
  Original* original = nullptr;  // else the package's file, shared by the photos that hold it
  fs::path proxy;        // staged derived images (empty: not made)
  fs::path thumb;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> proxy_size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> original_size;
  std::optional<std::string> exif;
  std::string echec;     // why it cannot be placed (empty: it can)
};

// The proxy, thumbnail and metadata of one photo, written into its staging
// folder; an image that cannot be made is logged (the photo is placed
// without it, as the office-server sync does).
void preparer_derives(Preparee& x, const fs::path& original, std::uint32_t proxy_max, std::uint8_t quality) {
  const fs::path proxy = x.staging / (x.p->id + ".proxy.jpg");
  const fs::path thumb = x.staging / (x.p->id + ".thumb.jpg");
  const std::int32_t orientation =
      static_cast<std::int32_t>(x.p->orientation >= 1 && x.p->orientation <= 8 ? x.p->orientation : 1);
  if (auto made = imaging::generate_proxy(original, proxy, proxy_max, quality, orientation, nullptr); !made) {
    log::warn(kTarget, "[Envoi] proxy non généré pour {} : {}", x.p->id, made.error());
    return;
  }
  x.proxy = proxy;
  if (auto size = history::image_io::image_dimensions(proxy)) x.proxy_size = std::pair{size->first, size->second};
  if (auto t = imaging::generate_thumbnail(proxy, thumb, sync::kSyncThumbnailEdge, sync::kSyncThumbnailQuality); !t)
    log::warn(kTarget, "[Envoi] vignette non générée pour {} : {}", x.p->id, t.error());
  else
    x.thumb = thumb;
  if (auto size = history::image_io::original_dimensions(original)) x.original_size = std::pair{size->first, size->second};
  if (auto data = imaging::extract_exif_data(original)) x.exif = imaging::exif_to_json(*data);
}

// A name in the "raw" folder that nothing holds: the safe name, then the
// name behind 8 and then all the fingerprint's characters.
Result<fs::path> nom_libre(const fs::path& raw, const PhotoRecue& p) {
  std::string name = nom_sur(p.nom, p.empreinte);
  std::error_code ec;
  for (const fs::path& dest : {raw / name, raw / fmt::format("{}-{}", p.empreinte.substr(0, 8), name),
                               raw / fmt::format("{}-{}", p.empreinte, name)})
    if (!fs::exists(fs::symlink_status(dest, ec))) return dest;
  return fail(fmt::format("fichier déjà présent : {}", (raw / name).string()));
}

Status deplacer(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // Another file system: a copy under a temporary name, then a rename.
  fs::path tmp = to.parent_path() / fmt::format(".{}.partiel", to.filename().string());
  std::error_code copy_ec;
  if (auto copied = copy_file_whole(from, tmp); !copied) copy_ec = copied.error();
  if (!copy_ec) fs::rename(tmp, to, copy_ec);
  if (copy_ec) {
    fs::remove(tmp, ec);
    return fail(write_failure_text(copy_ec, to.parent_path(), {}, copy_ec.message()));
  }
  fs::remove(from, ec);
  return {};
}

// Inside the merge's transaction: each prepared photo whose row is now
// present gets its files moved into place and its paths written. `places`
// collects the files moved, to take them back if the merge fails.
struct Placement {
  std::uint64_t non_ranges = 0;
  std::vector<fs::path> places;
};

Status placer(catalog::Database& db, const catalog::CatalogConfig& config, std::vector<Preparee>& photos,
              Placement& out) {
  for (auto& x : photos) {
    if (!x.echec.empty()) continue;
    OSTREL_TRY(auto stmt, db.prepare("SELECT p.session_id, COALESCE(p.raw_path, '')\n"
                                     "FROM photos p JOIN sessions s ON s.id = p.session_id WHERE p.id = ?1"));
    OSTREL_CHECK(stmt.bind(1, x.p->id));
    OSTREL_TRY(bool has, stmt.step());
    if (!has) {
      x.echec = "photo absente du catalogue : Query returned no rows";
      continue;
    }
    OSTREL_TRY(auto session_id, stmt.row().get<std::string>(0));
    OSTREL_TRY(auto stored, stmt.row().get<std::string>(1));
    if (!stored.empty() && regular_file(config.resolve(stored))) continue;  // already in place
    if (session_id != x.session_id) {
      x.echec = "photo absente du catalogue : la photo est rangée dans une autre séance";
      continue;
    }
    const fs::path raw = x.folder / "raw", proxy_dir = x.folder / "proxy", thumbs_dir = x.folder / "thumbs";
    for (const auto& dir : {raw, proxy_dir, thumbs_dir}) OSTREL_CHECK(create_folders(dir));
    fs::path original = x.local;
    if (original.empty() && x.original && !x.original->placed.empty()) original = x.original->placed;
    if (original.empty()) {
      if (!x.original || !regular_file(x.original->staged)) {
        x.echec = "fichier d'origine absent de l'envoi";
        continue;
      }
      OSTREL_TRY(auto dest, nom_libre(raw, *x.p));
      OSTREL_CHECK(deplacer(x.original->staged, dest));
      out.places.push_back(dest);
      x.original->placed = dest;
      original = dest;
    }
    std::string stem = original.stem().string();
    if (stem.empty() || utf8_lossy(stem) != stem) stem = x.p->empreinte.substr(0, 16);
    std::string rel_proxy, rel_thumb;
    if (!x.proxy.empty() && regular_file(x.proxy)) {
      fs::path dest = proxy_dir / (stem + ".jpg");
      OSTREL_CHECK(deplacer(x.proxy, dest));
      out.places.push_back(dest);
      rel_proxy = config.to_relative_str(dest.string());
    }
    if (!x.thumb.empty() && regular_file(x.thumb)) {
      fs::path dest = thumbs_dir / (stem + ".jpg");
      OSTREL_CHECK(deplacer(x.thumb, dest));
      out.places.push_back(dest);
      rel_thumb = config.to_relative_str(dest.string());
    }
    // Local files, sizes and EXIF never travel as a change of the photo:
    // the stamp trigger leaves its date as it is.
    OSTREL_CHECK(db.execute("UPDATE photos SET raw_path = ?1, proxy_path = COALESCE(NULLIF(?2, ''), proxy_path), "
                            "thumb_path = COALESCE(NULLIF(?3, ''), thumb_path) WHERE id = ?4",
                            config.to_relative_str(original.string()), rel_proxy, rel_thumb, x.p->id));
    if (x.proxy_size)
      OSTREL_CHECK(db.execute("UPDATE photos SET width = ?1, height = ?2 WHERE id = ?3", x.proxy_size->first,
                              x.proxy_size->second, x.p->id));
    if (x.original_size)
      OSTREL_CHECK(db.execute("UPDATE photos SET original_width = ?1, original_height = ?2 "
                              "WHERE id = ?3 AND original_width IS NULL",
                              x.original_size->first, x.original_size->second, x.p->id));
    if (x.exif)
      OSTREL_CHECK(db.execute("UPDATE photos SET exif_json = ?1 WHERE id = ?2 AND exif_json IS NULL", *x.exif, x.p->id));
    catalog::crash_point("envoi.photo_placed");
  }
  return {};
}

struct WorkingFolders {
  std::set<fs::path> paths;
  std::set<fs::path> made;  // staging folders this import made (none was there)
  ~WorkingFolders() {
    for (const auto& p : paths) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
    // Left as they were: a staging folder made for this import goes when
    // nothing else uses it (removing an empty folder only).
    for (const auto& p : made) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

}  // namespace

std::string_view pas_un_envoi() { return kPasUnEnvoi; }

std::string nom_sur(const std::optional<std::string>& nom, std::string_view empreinte) {
  auto fallback = [&] { return fmt::format("{}.bin", empreinte.substr(0, 16)); };
  if (!nom) return fallback();
  auto cps = trim_spaces(decode_utf8(*nom));
  // The last component, "/" being the only separator.
  std::vector<std::vector<char32_t>> parts(1);
  for (char32_t c : cps) {
    if (c == U'/') parts.emplace_back();
    else parts.back().push_back(c);
  }
  std::vector<char32_t> last;
  for (auto& part : parts) {
    if (part.empty() || part == std::vector<char32_t>{U'.'}) continue;
    last = part;
  }
  if (last.empty() || last == std::vector<char32_t>{U'.', U'.'}) return fallback();
  for (char32_t& c : last) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U'_';
    switch (c) {
      case U'<': case U'>': case U':': case U'"': case U'/': case U'\\': case U'|': case U'?': case U'*':
        c = U'_';
        break;
      default:
        break;
    }
  }
  if (last.size() > 120) last.resize(120);
  last = trim_spaces(std::move(last));
  std::size_t b = 0, e = last.size();
  while (b < e && last[b] == U'.') ++b;
  while (e > b && last[e - 1] == U'.') --e;
  if (b == e) return fallback();
  return encode_utf8({last.begin() + static_cast<std::ptrdiff_t>(b), last.begin() + static_cast<std::ptrdiff_t>(e)});
}

std::string avis_gardees(std::uint64_t n) {
  if (n == 1)
    return "1 élément de l'envoi existait déjà dans ce catalogue (patient, séance ou photo de ce cabinet) : il a été "
           "gardé tel quel, le reste de l'envoi a été ouvert.";
  return fmt::format("{} éléments de l'envoi existaient déjà dans ce catalogue (patients, séances ou photos de ce "
                     "cabinet) : ils ont été gardés tels quels, le reste de l'envoi a été ouvert.",
                     n);
}

OrderedJson Rapport::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["casId"] = cas_id;
  o["titre"] = titre;
  o["photos"] = photos;
  o["dejaPresent"] = deja_present;
  o["fichiersNonRanges"] = fichiers_non_ranges;
  o["photosTouchees"] = photos_touchees;
  // Only when the catalog kept rows of its own (the usual report is unchanged).
  if (lignes_gardees > 0) o["lignesGardees"] = lignes_gardees;
  if (avis) o["avis"] = *avis;
  return o;
}

Result<std::optional<fs::path>> fichier_local(CatalogState& state, std::string_view empreinte) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  const auto& config = open->config();
  OSTREL_TRY(auto stmt, db.prepare("SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND raw_path IS NOT NULL "
                                   "AND raw_path <> ''"));
  OSTREL_CHECK(stmt.bind(1, std::string(empreinte)));
  for (;;) {
    OSTREL_TRY(bool has, stmt.step());
    if (!has) break;
    OSTREL_TRY(auto stored, stmt.row().get<std::string>(0));
    fs::path p = config.resolve(stored);
    if (regular_file(p)) return std::optional<fs::path>(p);
  }
  return std::optional<fs::path>();
}

Result<Rapport> importer(CatalogState& state, const fs::path& chemin, std::uint32_t proxy_max,
                         std::uint8_t quality) {
  OSTREL_TRY(auto paquet, PaquetLu::ouvrir(chemin));
  // Its message: the not-a-package one, or the bound a package went past.
  auto lues = paquet.lignes();
  if (!lues) return fail(lues.error());
  std::vector<LigneEnvoi> lignes = std::move(*lues);
  const Manifeste& m = paquet.manifeste;

  // Rows: known tables, ids that match their content, folder-safe ids.
  std::size_t cases = 0;
  for (auto& l : lignes) {
    if (!accepted_table(l.table) || l.id.empty() || !l.contenu.is_object()) return pas_un_envoi_status();
    auto it = l.contenu.find("id");
    if (it == l.contenu.end() || !it->is_string()) return pas_un_envoi_status();
    std::string trimmed(trim_white_space(it->get<std::string>()));
    if (trimmed.empty() || trimmed != l.id) return pas_un_envoi_status();
    // Patient and session ids name folders of the media tree.
    if ((l.table == "patients" || l.table == "sessions") && !ingest::is_safe_id(l.id)) return pas_un_envoi_status();
    if (l.table == "sessions") {
      auto pid = l.contenu.find("patient_id");
      if (pid != l.contenu.end() && pid->is_string() && !ingest::is_safe_id(pid->get<std::string>()))
        return pas_un_envoi_status();
    }
    if (l.table == "clinical_cases") {
      ++cases;
      if (l.id != m.cas_id) return pas_un_envoi_status();
    }
    // Paths of this catalog's media tree, caches and counters never come
    // from elsewhere.
    for (auto col : sync::local_only_columns(l.table)) l.contenu.erase(std::string(col));
  }
  if (cases != 1) return pas_un_envoi_status();

  std::vector<PhotoRecue> recues;
  for (const auto& l : lignes) {
    if (l.table != "photos") continue;
    auto h = l.contenu.find("raw_content_hash");
    if (h == l.contenu.end() || !h->is_string()) return pas_un_envoi_status();
    std::string empreinte(trim_white_space(h->get<std::string>()));
    if (!empreinte_valide(empreinte)) return pas_un_envoi_status();
    if (!paquet.contient_original(empreinte)) return fail(std::string(kOriginalManque));
    PhotoRecue p;
    p.id = l.id;
    p.empreinte = empreinte;
    if (auto n = l.contenu.find("original_filename"); n != l.contenu.end() && n->is_string()) {
      std::string t(trim_white_space(n->get<std::string>()));
      if (!t.empty()) p.nom = t;
    }
    p.orientation = orientation_de(l.contenu);
    recues.push_back(std::move(p));
  }

  const std::string origine = std::string(sync::kPackageOrigin) + m.cas_id;
  bool deja_present = false;
  // Rows absent before this import: the ones it creates.
  std::vector<const LigneEnvoi*> nouvelles;
  // Rows this catalog holds and no earlier import of this case created
  // (the practice's own patients, sessions, photos): kept as they are.
  std::set<std::pair<std::string, std::string>> gardees;
  std::vector<Preparee> preparees;
  catalog::CatalogConfig config;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    auto& db = open.db();
    config = open->config();
    OSTREL_TRY(auto version, db.query_value<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    if (static_cast<std::uint64_t>(version) < m.catalogue) return fail(std::string(kVersionPlusRecente));
    OSTREL_TRY(auto tomb, db.query_optional<std::int64_t>(
                              "SELECT 1 FROM sync_tombstones WHERE table_name = 'clinical_cases' AND record_id = ?1",
                              m.cas_id));
    if (tomb) return fail("Ce cas a été supprimé de votre catalogue : il ne peut pas être rouvert.");
    OSTREL_TRY(auto count, db.query_value<std::int64_t>("SELECT COUNT(*) FROM clinical_cases WHERE id = ?1", m.cas_id));
    deja_present = count > 0;
    OSTREL_TRY(auto has_owners, db.query_optional<std::int64_t>(
                                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                    std::string(kOwnershipTable)));
    // A package changes a local patient, session, photo, edit event or
    // case only when an earlier import of this same case created it; any
    // other local row of these tables stays as it is.
    for (const auto& l : lignes) {
      if (!owned_table(l.table)) continue;
      OSTREL_TRY(auto local, db.query_optional<std::int64_t>(fmt::format("SELECT 1 FROM {} WHERE id = ?1", l.table),
                                                             l.id));
      if (!local) {
        nouvelles.push_back(&l);
        continue;
      }
      bool ours = false;
      if (has_owners) {
        OSTREL_TRY(auto o, db.query_optional<std::int64_t>(
                               fmt::format("SELECT 1 FROM {} WHERE table_name = ?1 AND record_id = ?2 AND cas_id = ?3",
                                           kOwnershipTable),
                               l.table, l.id, m.cas_id));
        ours = o.has_value();
      }
      if (!ours) gardees.emplace(l.table, l.id);
    }
    // The edit events of a photo kept as it is stay out too: its history is
    // the practice's.
    for (const auto& l : lignes) {
      if (l.table != "photo_edit_events" || gardees.contains({l.table, l.id})) continue;
      auto photo = l.contenu.find("photo_id");
      if (photo != l.contenu.end() && photo->is_string() && gardees.contains({"photos", photo->get<std::string>()})) {
        gardees.emplace(l.table, l.id);
        std::erase(nouvelles, &l);
      }
    }
    // Where each photo's files go: its session's folder, from the package's
    // rows or from this catalog's.
    std::map<std::string, std::string> patient_of_session;
    for (const auto& l : lignes) {
      if (l.table != "sessions" || gardees.contains({l.table, l.id})) continue;
      auto pid = l.contenu.find("patient_id");
      if (pid != l.contenu.end() && pid->is_string()) patient_of_session[l.id] = pid->get<std::string>();
    }
    std::map<std::string, const LigneEnvoi*> ligne_photo;
    for (const auto& l : lignes)
      if (l.table == "photos") ligne_photo[l.id] = &l;
    for (const auto& p : recues) {
      Preparee x;
      x.p = &p;
      if (gardees.contains({"photos", p.id})) {
        // The practice's own row stays; only a missing original of the same
        // content is given to it (its files may not have come yet).
        OSTREL_TRY(auto local, db.query_optional<std::string>(
                                   "SELECT p.session_id FROM photos p WHERE p.id = ?1 AND p.raw_content_hash = ?2 "
                                   "AND p.deleted_at IS NULL",
                                   p.id, p.empreinte));
        if (!local) continue;
        x.session_id = *local;
      } else {
        const Json& contenu = ligne_photo[p.id]->contenu;
        auto sid = contenu.find("session_id");
        if (sid != contenu.end() && sid->is_string()) x.session_id = sid->get<std::string>();
      }
      if (auto it = patient_of_session.find(x.session_id);
          it != patient_of_session.end() && !gardees.contains({"photos", p.id})) {
        x.patient_id = it->second;
      } else if (!x.session_id.empty()) {
        OSTREL_TRY(auto pid, db.query_optional<std::string>("SELECT patient_id FROM sessions WHERE id = ?1",
                                                            x.session_id));
        if (pid) x.patient_id = *pid;
      }
      // Already placed by an earlier import of this case: nothing to make.
      OSTREL_TRY(auto stored, db.query_optional<std::optional<std::string>>(
                                  "SELECT raw_path FROM photos WHERE id = ?1", p.id));
      if (stored && *stored && !(*stored)->empty() && regular_file(config.resolve(**stored))) continue;
      if (gardees.contains({"photos", p.id}) && (x.session_id.empty() || x.patient_id.empty())) continue;
      if (x.session_id.empty() || x.patient_id.empty())
        x.echec = "photo absente du catalogue : séance inconnue";
      else if (!ingest::is_safe_id(x.patient_id) || !ingest::is_safe_id(x.session_id))
        x.echec = "photo absente du catalogue : identifiant de dossier invalide";
      else
        x.folder = config.session_media_path(x.patient_id, x.session_id);
      preparees.push_back(std::move(x));
    }
  }

  // The files, before any row: each photo's original found in the catalog
  // or extracted from the package, then its proxy and thumbnail, all in
  // this import's folder inside the session's staging folder.
  WorkingFolders travail;
  const std::string dossier_travail = [] {
    std::string u = uuid_v4();
    std::erase(u, '-');
    return "envoi-" + u;
  }();
  std::map<std::string, Original> originaux;  // by fingerprint: extracted once
  std::map<std::string, fs::path> locaux;
  for (auto& x : preparees) {
    if (!x.echec.empty()) continue;
    x.staging = x.folder / std::string(catalog::kStagingFolderName) / dossier_travail;
    if (!travail.paths.contains(x.staging)) {
      std::error_code ec;
      if (!fs::exists(x.staging.parent_path(), ec)) travail.made.insert(x.staging.parent_path());
      OSTREL_CHECK(create_folders(x.staging));
      travail.paths.insert(x.staging);
    }
    const std::string& h = x.p->empreinte;
    if (auto it = locaux.find(h); it != locaux.end()) {
      x.local = it->second;
      continue;
    }
    if (auto it = originaux.find(h); it != originaux.end()) {
      x.original = &it->second;
      continue;
    }
    OSTREL_TRY(auto local, fichier_local(state, h));
    if (local) {
      locaux.emplace(h, *local);
      x.local = *local;
      continue;
    }
    // A full disk is told for the session's folder and the photo.
    auto extracted = paquet.extraire_original(h, x.staging);
    if (!extracted) return fail(disk_full_for(extracted.error(), x.folder, x.p->nom.value_or("")));
    // Named as it will be (the decoders go by the extension) while it waits.
    fs::path path = x.staging / fmt::format("{}-{}", h.substr(0, 16), nom_sur(x.p->nom, h));
    if (auto moved = deplacer(*extracted, path); !moved) return fail(disk_full_for(moved.error(), x.folder, x.p->nom.value_or("")));
    x.original = &originaux.emplace(h, Original{path, {}}).first->second;
    catalog::crash_point("envoi.original_staged");
  }
  {
    // Derived images: a few photos at a time, as the photo import does.
    std::atomic<std::size_t> suivant{0};
    auto travailler = [&] {
      for (;;) {
        std::size_t i = suivant.fetch_add(1);
        if (i >= preparees.size()) return;
        Preparee& x = preparees[i];
        if (!x.echec.empty()) continue;
        try {
          preparer_derives(x, x.local.empty() ? x.original->staged : x.local, proxy_max, quality);
        } catch (const std::exception& e) {
          log::warn(kTarget, "[Envoi] images de la photo {} non faites : {}", x.p->id, e.what());
        }
      }
    };
    std::size_t workers = ingest::worker_count(0, preparees.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(travailler);
    travailler();
  }

  std::vector<const LigneEnvoi*> autres, evenements;
  for (const auto& l : lignes) {
    if (gardees.contains({l.table, l.id})) continue;
    (l.table == "photo_edit_events" ? evenements : autres).push_back(&l);
  }

  // The rows, and with them the files they name, in one transaction.
  Placement placement;
  {
    auto rows = en_lignes_de_synchro(autres, origine);
    auto before_commit = [&](catalog::Database& db) -> Status {
      placement = Placement{};
      if (auto placed = placer(db, config, preparees, placement); !placed) {
        for (const auto& f : placement.places) {
          std::error_code ec;
          fs::remove(f, ec);
        }
        placement.places.clear();
        return placed;
      }
      return {};
    };
    auto merged = sync::apply_rows(state, rows, proxy_max, {}, before_commit);
    if (!merged) {
      // The rows are rolled back: the files moved for them go too.
      for (const auto& f : placement.places) {
        std::error_code ec;
        fs::remove(f, ec);
      }
      return fail(merged.error());
    }
  }
  std::uint64_t non_ranges = 0;
  for (const auto& x : preparees) {
    if (x.echec.empty()) continue;
    log::warn(kTarget, "[Envoi] fichier de la photo {} non rangé : {}", x.p->id, x.echec);
    ++non_ranges;
  }

  {
    auto rows = en_lignes_de_synchro(evenements, origine);
    OSTREL_CHECK(sync::apply_rows(state, rows, proxy_max));
  }

  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    auto& db = open.db();
    OSTREL_CHECK(db.execute_batch(fmt::format("CREATE TABLE IF NOT EXISTS {} (table_name TEXT NOT NULL, "
                                              "record_id TEXT NOT NULL, cas_id TEXT NOT NULL, "
                                              "PRIMARY KEY (table_name, record_id))",
                                              kOwnershipTable)));
    // The rows the merge left at the package's version keep its dates (no
    // later than this workstation's clock): a newer version of them from the
    // practice wins over them, and the log of changed rows holds them for
    // the next push.
    OSTREL_CHECK(db.execute_batch("BEGIN IMMEDIATE"));
    auto touch = [&]() -> Status {
      // The rows this import created, now present.
      for (const LigneEnvoi* l : nouvelles)
        OSTREL_CHECK(db.execute(fmt::format("INSERT OR IGNORE INTO {} (table_name, record_id, cas_id) "
                                            "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM {} WHERE id = ?2)",
                                            kOwnershipTable, l->table),
                                l->table, l->id, m.cas_id));
      return db.execute_batch("COMMIT");
    };
    if (auto done = touch(); !done) {
      (void)db.execute_batch("ROLLBACK");
      return fail(done.error());
    }
  }

  Rapport r;
  r.cas_id = m.cas_id;
  r.titre = m.titre;
  r.photos = recues.size();
  r.deja_present = deja_present;
  r.fichiers_non_ranges = non_ranges;
  for (const auto& p : recues) r.photos_touchees.push_back(p.id);
  r.lignes_gardees = gardees.size();
  if (!gardees.empty()) {
    r.avis = avis_gardees(gardees.size());
    log::info(kTarget, "[Envoi] cas {} : {}", m.cas_id, *r.avis);
  }
  return r;
}

Result<Rapport> importer_avec_vignettes(App& app, const std::string& chemin) {
  OSTREL_TRY(auto proxy, settings::get_proxy_config(app.folders().config));
  Result<Rapport> result = fail("Tâche de fond interrompue");
  auto status = app.runtime().run_blocking([&] {
    result = importer(app.state().get<CatalogState>(), fs::path(chemin), proxy.proxy_max_size, proxy.proxy_quality);
  });
  if (!status) return fail(status.error());
  if (!result) return result;
  for (const auto& id : result->photos_touchees) enqueue_thumbnail_regen(app, id);
  return result;
}

}  // namespace ostrel::envoi
