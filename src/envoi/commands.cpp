// The envoi_* commands of package files: preview, write (with progress and
// cancel), the start-up package, the manifest.
#include <fmt/core.h>

#include <limits>
#include <mutex>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "envoi/envoi.h"
#include "envoi/source.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "shell/app_config.h"
#include "sync/sync.h"

namespace ostrel::envoi {
namespace fs = std::filesystem;

namespace {
__extension__ typedef unsigned __int128 U128;
constexpr std::string_view kTarget = "ostrel_lib::envoi::commands";

// The error_code overload does not throw: a path that cannot be examined counts as not being a
// file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Computed on the first call and kept for the life of the process; an exception while reading the
// configuration yields the fallback text instead of spreading to the commands.
const std::string& app_version() {
  static const std::string version = [] {
    try {
      return shell::default_app_config().version;
    } catch (...) {
      return std::string("0.1.0");
    }
  }();
  return version;
}

// Cancel flag shared by the whole process: envoi_annuler sets it, envoi_ecrire clears it before
// starting, and the progress callback in ecrire_envoi reads it. It is atomic because the write
// runs on the blocking pool while the cancel command arrives elsewhere.
std::atomic<bool> ANNULER{false};

// An explicit photo list wins over a case id. Photos chosen by hand belong to no single case, so
// they get a fresh random id and the current UTC time; a case keeps its own id.
Result<Demande> demande_de(const std::optional<std::string>& case_id,
                           const std::optional<std::vector<std::string>>& photo_ids,
                           const std::optional<std::string>& titre, bool garder_identite) {
  Demande d;
  d.titre = titre;
  d.garder_identite = garder_identite;
  if (photo_ids) {
    d.cas_id = uuid_v4();
    d.selection = SelectionPhotos{*photo_ids, format_utc(now_utc(), "%Y-%m-%d %H:%M:%S")};
  } else if (case_id) {
    d.cas_id = *case_id;
    d.selection = SelectionCas{};
  } else {
    return fail("Rien à envoyer.");
  }
  return d;
}

// Gathers all that a preview or a write needs from the catalogue: the composition, the schema
// version and the path of each original that is really on disk. A missing original is not an error
// here; it is simply left out of `originaux`.
Result<CompositionIci> composer_ici(CatalogState& state, const Demande& demande) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  auto& db = open.db();
  // Has to come before the composition, which reads the same catalogue; a failure here stops
  // everything.
  OSTREL_CHECK(sync::backfill_legacy_events(db));
  CompositionIci out;
  {
    SourceCatalogue source(db);
    OSTREL_TRY(auto c, composer(source, demande));
    out.composition = std::move(c);
  }
  OSTREL_TRY(auto version, db.query_optional<std::uint32_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  out.catalogue = version.value_or(0);
  // Several photos can share one content hash, so the query may return several paths for the same
  // file.
  OSTREL_TRY(auto stmt, db.prepare("SELECT raw_path FROM photos WHERE raw_content_hash = ?1 AND raw_path IS NOT NULL "
                                   "AND raw_path <> ''"));
  const auto& config = open->config();
  for (const auto& f : out.composition.fichiers) {
    // The statement is prepared once and used for each file; it must be reset before a new hash is
    // bound, all the more since the loop may leave it before its last row.
    stmt.reset();
    OSTREL_CHECK(stmt.bind(1, f.empreinte));
    for (;;) {
      OSTREL_TRY(bool has, stmt.step());
      if (!has) break;
      OSTREL_TRY(auto stored, stmt.row().get<std::string>(0));
      fs::path p = config.resolve(stored);
      // The first path that exists wins: if the first row points to a deleted file and the second
      // to a present one, the second is used. All copies have the same hash, so either serves.
      if (regular_file(p)) {
        out.originaux.emplace(f.empreinte, p);
        break;
      }
    }
  }
  return out;
}

// Appends the extension rather than replacing one: "cas.zip" becomes "cas.zip.ostrel", while
// "cas.OSTREL" is kept as typed. A name whose only dot comes first has no extension, so ".ostrel"
// becomes ".ostrel.ostrel".
fs::path avec_extension(const fs::path& chemin) {
  std::string name = chemin.filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    std::string ext = name.substr(dot + 1);
    if (ext.size() == 6) {
      for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (ext == "ostrel") return chemin;
    }
  }
  fs::path out = chemin;
  out += ".ostrel";
  return out;
}

OrderedJson EnvoiEcrit::to_json() const {
  OrderedJson o = OrderedJson::object();
  // A path need not be valid UTF-8, which JSON text requires.
  o["chemin"] = utf8_lossy(chemin.string());
  o["poids"] = poids;
  o["photos"] = photos;
  o["avertissements"] = avertissements_json(avertissements);
  return o;
}

OrderedJson apercu_json(const CompositionIci& ici) {
  const auto& c = ici.composition;
  OrderedJson o = OrderedJson::object();
  o["titre"] = c.titre;
  o["photos"] = c.photos;
  o["poids"] = c.poids;
  o["identiteGardee"] = c.identite_gardee;
  o["avertissements"] = avertissements_json(c.avertissements);
  // Both counts are unsigned, so the comparison prevents a wrap-around to a huge number. With 5
  // files and 3 originals found, 2 are announced as missing.
  std::uint64_t files = c.fichiers.size(), found = ici.originaux.size();
  o["fichiersIntrouvables"] = files > found ? files - found : 0;
  return o;
}

Result<EnvoiEcrit> ecrire_envoi(CatalogState& state, const Demande& demande, const fs::path& chemin,
                                const std::optional<std::string>& emetteur, const std::string& appli,
                                const std::function<void(std::uint64_t, std::uint64_t)>& emit_progress) {
  // The catalogue is opened inside composer_ici and let go when it returns, so the long write that
  // follows does not hold it.
  OSTREL_TRY(auto ici, composer_ici(state, demande));
  Manifeste m = Manifeste::depuis(ici.composition, ici.catalogue, emetteur);
  m.appli = appli;
  // Not a possible percentage, so the first call reports progress even at 0 %.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  // Limits events to one per change of whole percent: with a total of 2000, 0 to 19 all give 0 %
  // and the next event goes out at 20. A total of 0 counts as 100 % and is reported once.
  auto avancement = [&](std::uint64_t fait, std::uint64_t total) {
    std::uint64_t pct;
    bool send = true;
    if (total > 0) {
      // The product is taken in 128 bits because `fait` * 100 could exceed 64 bits.
      pct = static_cast<std::uint64_t>(static_cast<U128>(fait) * 100 / total);
      if (pct == last) send = false;
    } else {
      pct = 100;
      if (last == 100) send = false;
    }
    if (send) {
      last = pct;
      emit_progress(fait, total);
    }
    // Evaluated on every call, even when no event is sent, so a cancel does not wait for the next
    // percent.
    return !ANNULER.load();
  };
  auto original_de = [&](const std::string& e) -> std::optional<fs::path> {
    auto it = ici.originaux.find(e);
    if (it == ici.originaux.end()) return std::nullopt;
    return it->second;
  };
  OSTREL_TRY(auto poids, ecrire(chemin, m, ici.composition, original_de, avancement));
  log::info(kTarget, "[Envoi] paquet écrit : {} photo(s), {} octets", ici.composition.photos, poids);
  EnvoiEcrit out;
  out.chemin = chemin;
  out.poids = poids;
  out.photos = ici.composition.photos;
  // Moved last: the log line and the photo count above still read the composition.
  out.avertissements = std::move(ici.composition.avertissements);
  return out;
}

}  // namespace ostrel::envoi

namespace ostrel {

void register_envoi_commands(Dispatcher& d, TakeStartupPackage take_startup_package) {
  using namespace envoi;
  // Runs `job` on the blocking pool and answers its result.
  auto blocking = [](App& app, auto job) -> Result<OrderedJson> {
    // Holds a failure until the job replaces it. A failure of the pool itself is returned
    // separately, with its own message.
    Result<OrderedJson> result = fail("Tâche de fond interrompue");
    auto status = app.runtime().run_blocking([&] { result = job(); });
    if (!status) return fail(status.error());
    return result;
  };

  d.bind("envoi_apercu", [blocking](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto case_id, c.arg<std::optional<std::string>>("caseId"));
    OSTREL_TRY(auto photo_ids, c.arg<std::optional<std::vector<std::string>>>("photoIds"));
    OSTREL_TRY(bool garder, c.arg<bool>("garderIdentite"));
    App& app = c.app();
    return blocking(app, [&]() -> Result<OrderedJson> {
      OSTREL_TRY(auto demande, demande_de(case_id, photo_ids, std::nullopt, garder));
      OSTREL_TRY(auto ici, composer_ici(app.state().get<CatalogState>(), demande));
      return apercu_json(ici);
    });
  });

  d.bind("envoi_ecrire", [blocking](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto case_id, c.arg<std::optional<std::string>>("caseId"));
    OSTREL_TRY(auto photo_ids, c.arg<std::optional<std::vector<std::string>>>("photoIds"));
    OSTREL_TRY(auto titre, c.arg<std::optional<std::string>>("titre"));
    OSTREL_TRY(bool garder, c.arg<bool>("garderIdentite"));
    OSTREL_TRY(std::string chemin, c.arg<std::string>("chemin"));
    OSTREL_TRY(auto emetteur, c.arg<std::optional<std::string>>("emetteur"));
    App& app = c.app();
    fs::path target = avec_extension(fs::path(chemin));
    // Cleared before the job is queued: a cancel left over from an earlier write cannot stop this
    // one, and a cancel that arrives while the job waits its turn still counts.
    ANNULER.exchange(false);
    return blocking(app, [&]() -> Result<OrderedJson> {
      OSTREL_TRY(auto demande, demande_de(case_id, photo_ids, titre, garder));
      // Called from within the write, so the events leave from the blocking pool.
      auto emit = [&app](std::uint64_t fait, std::uint64_t total) {
        OrderedJson p = OrderedJson::object();
        p["fait"] = fait;
        p["total"] = total;
        app.emit("envoi:progression", p);
      };
      OSTREL_TRY(auto written,
                 ecrire_envoi(app.state().get<CatalogState>(), demande, target, emetteur, app_version(), emit));
      return written.to_json();
    });
  });

  // Only raises the flag and returns at once, without waiting; the running write sees it at its
  // next progress call.
  d.bind("envoi_annuler", [](CommandContext&) -> Result<OrderedJson> {
    ANNULER.exchange(true);
    return OrderedJson(nullptr);
  });

  d.bind("envoi_fichier_demarrage", [take_startup_package](CommandContext& c) -> Result<OrderedJson> {
    // The callback may be empty; that gives null, just as when there is no start-up package.
    auto p = take_startup_package ? take_startup_package(c.app()) : std::nullopt;
    return p ? OrderedJson(utf8_lossy(*p)) : OrderedJson(nullptr);
  });

  d.bind("envoi_importer", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(std::string chemin, c.arg<std::string>("chemin"));
    OSTREL_TRY(auto rapport, importer_avec_vignettes(c.app(), chemin));
    log::info("ostrel_lib::envoi::commands", "[Envoi] envoi ouvert : {} photo(s), déjà présent : {}", rapport.photos,
              rapport.deja_present ? "true" : "false");
    return rapport.to_json();
  });

  register_code_commands(d);
  register_retrait_commands(d);

  // Opens the package on the blocking pool and answers its manifest; the catalogue is not
  // involved.
  d.bind("envoi_lire_manifeste", [blocking](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(std::string chemin, c.arg<std::string>("chemin"));
    return blocking(c.app(), [&]() -> Result<OrderedJson> {
      OSTREL_TRY(auto paquet, PaquetLu::ouvrir(fs::path(chemin)));
      return paquet.manifeste.to_json();
    });
  });
}

}  // namespace ostrel
