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
#include "catalog/database.h"
#include "catalog/thumbnail_regen.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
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

// ---- placing one photo ------------------------------------------------------

// `nommage` serialises the choice of a free name and the move into the
// "raw" folder between photos placed side by side.
Status ranger(CatalogState& state, const PhotoRecue& p, const std::map<std::string, fs::path>& extraits,
              std::uint32_t proxy_max, std::uint8_t quality, std::mutex& nommage) {
  fs::path raw, proxy, thumbs, source;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    auto& db = open.db();
    const auto& config = open->config();
    std::string session_id, patient_id, stored;
    auto look = [&]() -> Result<bool> {
      OSTREL_TRY(auto stmt, db.prepare("SELECT p.session_id, s.patient_id, COALESCE(p.raw_path, '')\n"
                                       "FROM photos p JOIN sessions s ON s.id = p.session_id WHERE p.id = ?1"));
      OSTREL_CHECK(stmt.bind(1, p.id));
      OSTREL_TRY(bool has, stmt.step());
      if (!has) return false;
      OSTREL_TRY(session_id, stmt.row().get<std::string>(0));
      OSTREL_TRY(patient_id, stmt.row().get<std::string>(1));
      OSTREL_TRY(stored, stmt.row().get<std::string>(2));
      return true;
    };
    auto found = look();
    if (!found) return fail(fmt::format("photo absente du catalogue : {}", found.error()));
    if (!*found) return fail("photo absente du catalogue : Query returned no rows");
    if (!stored.empty() && regular_file(config.resolve(stored))) return {};
    // Folder names come from rows: only plain names make folders.
    if (!ingest::is_safe_id(patient_id) || !ingest::is_safe_id(session_id))
      return fail("photo absente du catalogue : identifiant de dossier invalide");
    OSTREL_TRY(auto other, db.query_optional<std::string>(
                               "SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND id <> ?2\n"
                               "AND raw_path IS NOT NULL AND raw_path <> '' LIMIT 1",
                               p.empreinte, p.id));
    if (other && regular_file(config.resolve(*other))) source = config.resolve(*other);
    fs::path folder = config.session_media_path(patient_id, session_id);
    raw = folder / "raw";
    proxy = folder / "proxy";
    thumbs = folder / "thumbs";
  }
  for (const auto& dir : {raw, proxy, thumbs}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  if (source.empty()) {
    std::lock_guard lk(nommage);
    auto it = extraits.find(p.empreinte);
    if (it == extraits.end() || !regular_file(it->second)) return fail("fichier d'origine absent de l'envoi");
    std::string name = nom_sur(p.nom, p.empreinte);
    fs::path dest = raw / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) {
      dest = raw / fmt::format("{}-{}", p.empreinte.substr(0, 8), name);
      // A third name when both are taken: the full fingerprint is unique.
      if (fs::exists(fs::symlink_status(dest, ec))) dest = raw / fmt::format("{}-{}", p.empreinte, name);
      if (fs::exists(fs::symlink_status(dest, ec))) return fail(fmt::format("fichier déjà présent : {}", dest.string()));
    }
    fs::rename(it->second, dest, ec);
    if (ec) {
      // Another file system: copy under a temporary name, then rename.
      fs::path tmp = raw / fmt::format(".{}.partiel", p.empreinte);
      std::error_code copy_ec;
      fs::copy_file(it->second, tmp, fs::copy_options::overwrite_existing, copy_ec);
      if (!copy_ec) fs::rename(tmp, dest, copy_ec);
      if (copy_ec) {
        fs::remove(tmp, ec);
        return fail(copy_ec.message());
      }
      fs::remove(it->second, ec);
    }
    source = dest;
  }
  sync::DerivesRequest d;
  d.photo_id = p.id;
  d.original = source;
  d.proxy_dir = proxy;
  d.thumbs_dir = thumbs;
  d.fallback_name = p.empreinte.substr(0, 16);
  d.orientation = static_cast<std::int32_t>(p.orientation >= 1 && p.orientation <= 8 ? p.orientation : 1);
  d.proxy_long_edge = proxy_max;
  d.proxy_quality = quality;
  return sync::fabriquer_derives_et_enregistrer(state, d);
}

struct WorkingFolder {
  fs::path path;
  ~WorkingFolder() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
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

OrderedJson Rapport::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["casId"] = cas_id;
  o["titre"] = titre;
  o["photos"] = photos;
  o["dejaPresent"] = deja_present;
  o["fichiersNonRanges"] = fichiers_non_ranges;
  o["photosTouchees"] = photos_touchees;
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
  auto lues = paquet.lignes();
  if (!lues) return fail(std::string(kPasUnEnvoi));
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

  const std::string origine = "envoi:" + m.cas_id;
  bool deja_present = false;
  WorkingFolder travail;
  fs::path dossier;
  // Rows absent before this import: the ones it creates.
  std::vector<const LigneEnvoi*> nouvelles;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    auto& db = open.db();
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
    // A package may change a local patient, session, photo, edit event or
    // case only when an earlier import of this same case created it.
    for (const auto& l : lignes) {
      if (!owned_table(l.table)) continue;
      OSTREL_TRY(auto local, db.query_optional<std::optional<std::string>>(
                                 fmt::format("SELECT updated_at FROM {} WHERE id = ?1", l.table), l.id));
      if (!local) {
        nouvelles.push_back(&l);
        continue;
      }
      bool would_replace = !*local || **local < l.updated_at;
      if (!would_replace) continue;
      bool ours = false;
      if (has_owners) {
        OSTREL_TRY(auto o, db.query_optional<std::int64_t>(
                               fmt::format("SELECT 1 FROM {} WHERE table_name = ?1 AND record_id = ?2 AND cas_id = ?3",
                                           kOwnershipTable),
                               l.table, l.id, m.cas_id));
        ours = o.has_value();
      }
      if (!ours) {
        log::warn(kTarget, "[Envoi] envoi refusé : il remplacerait {} {} de ce catalogue", l.table, l.id);
        return pas_un_envoi_status();
      }
    }
    dossier = open->config().upload_path / fmt::format("envoi-{}", [] {
                std::string u = uuid_v4();
                std::erase(u, '-');
                return u;
              }());
  }

  {
    std::error_code ec;
    fs::create_directories(dossier, ec);
    if (ec) return fail(ec.message());
    travail.path = dossier;
  }

  std::map<std::string, fs::path> extraits;
  std::set<std::string> locaux;
  for (const auto& p : recues) {
    if (extraits.contains(p.empreinte) || locaux.contains(p.empreinte)) continue;
    OSTREL_TRY(auto local, fichier_local(state, p.empreinte));
    if (local) {
      locaux.insert(p.empreinte);
      continue;
    }
    OSTREL_TRY(auto path, paquet.extraire_original(p.empreinte, dossier));
    extraits.emplace(p.empreinte, path);
  }

  std::vector<const LigneEnvoi*> autres, evenements;
  for (const auto& l : lignes) (l.table == "photo_edit_events" ? evenements : autres).push_back(&l);

  {
    auto rows = en_lignes_de_synchro(autres, origine);
    OSTREL_CHECK(sync::apply_rows(state, rows, proxy_max));
  }

  // Placing makes a proxy and a thumbnail per photo: a few photos at a time.
  // Photos sharing one original stay together, in order, so that the later
  // ones find the first one's file.
  std::vector<std::vector<const PhotoRecue*>> groupes;
  {
    std::map<std::string, std::size_t, std::less<>> par_empreinte;
    for (const auto& p : recues) {
      auto [it, added] = par_empreinte.emplace(p.empreinte, groupes.size());
      if (added) groupes.emplace_back();
      groupes[it->second].push_back(&p);
    }
  }
  std::atomic<std::uint64_t> non_ranges_compte{0};
  std::atomic<std::size_t> suivant{0};
  std::mutex nommage;
  auto travailler = [&] {
    for (;;) {
      std::size_t g = suivant.fetch_add(1);
      if (g >= groupes.size()) return;
      for (const PhotoRecue* p : groupes[g]) {
        Status placed = fail("erreur inattendue");
        try {
          placed = ranger(state, *p, extraits, proxy_max, quality, nommage);
        } catch (const std::exception& e) {
          placed = fail(e.what());
        }
        if (!placed) {
          log::warn(kTarget, "[Envoi] fichier de la photo {} non rangé : {}", p->id, placed.error());
          non_ranges_compte.fetch_add(1);
        }
      }
    }
  };
  {
    // Photos placed side by side: as many as the photo import places.
    std::size_t workers = ingest::worker_count(0, groupes.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(travailler);
    travailler();
  }
  std::uint64_t non_ranges = non_ranges_compte.load();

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
    OSTREL_CHECK(db.execute_batch("BEGIN DEFERRED"));
    auto touch = [&]() -> Status {
      for (const auto& l : lignes)
        OSTREL_CHECK(db.execute(fmt::format("UPDATE {} SET updated_at = datetime('now') WHERE id = ?1 AND updated_at = ?2",
                                            l.table),
                                l.id, l.updated_at));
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
