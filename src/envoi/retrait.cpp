// Picking up a sending by code through the relay.
#include "envoi/retrait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "envoi/code.h"
#include "envoi/envoi.h"
#include "receiver/tunnel.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "receiver/receiver.h"
#include "core/atomic_file.h"

namespace ostrel::envoi::retrait {
namespace fs = std::filesystem;
using receiver::TransportError;
using receiver::tunnel::LocalTunnel;
using receiver::tunnel::TunnelStatus;

// Turns a code into an imported case. `retirer` drives it all in order: tunnel and client, GET
// /envoi, version checks, the search for originals already held here, one download for each
// missing one, the package, the import, then POST /envoi/termine. `Retrait` carries what the
// requests share and the progress counters. The flag below is the one state shared between
// commands: it is raised by the cancel command and polled while pieces arrive and while the
// package is written. The working folder outlives a failed or cancelled attempt, which is what
// lets the next one resume.
std::atomic<bool> ANNULER{false};

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Serves the log line at the end of a pick-up. An unlisted status gives an empty phrase, and the
// caller then leaves out the space: 404 logs "HTTP 404 Not Found", 418 just "HTTP 418".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

bool est_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// The error is dropped on purpose: a folder that can't be removed must not change the outcome
// already decided by the caller.
void retirer_dossier(const fs::path& dossier) {
  std::error_code ec;
  fs::remove_all(dossier, ec);
}

}  // namespace

// The order of the tests decides the message. A relay refusal wins over the client's error, then a
// certificate that doesn't match the code, then an unreachable relay; what remains is told as an
// interruption. The mismatch is recognised by finding `kCodeMismatch` in the described error, so
// that text must keep reaching `describe`.
std::string message_echec(const LocalTunnel& tunnel, const TransportError& error) {
  auto s = tunnel.status();
  if (s.kind == TunnelStatus::Kind::Refused) return message_relais(s.denied.code);
  std::string text = receiver::describe(error);
  if (text.find(receiver::kCodeMismatch) != std::string::npos) return std::string(kServeurNeCorrespondPas);
  // Read again, so that a state the tunnel reached since the first read is taken into account.
  s = tunnel.status();
  if (s.kind == TunnelStatus::Kind::Unreachable) {
    log::warn(kLogTarget, "[Envoi] relais injoignable : {}", s.message);
    return std::string(kRelaisInjoignable);
  }
  log::warn(kLogTarget, "[Envoi] retrait interrompu : {}", text);
  return std::string(kInterrompue);
}

OrderedJson Progression::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["etape"] = etape;
  o["fait"] = fait;
  o["total"] = total;
  return o;
}

Result<fs::path> dossier_de_travail(const fs::path& cache_root, std::string_view secret) {
  // The same secret gives the same folder, so a second attempt with the code finds the files of
  // the first. The path shows the start of a digest, not the secret.
  fs::path dossier = cache_root / "envois-en-cours" / empreinte_secret(secret).substr(0, 16);
  std::error_code ec;
  fs::create_directories(dossier, ec);
  if (ec) return fail(fmt::format("Dossier de réception impossible : {}", ec.message()));
  return dossier;
}

// ---- the pick-up ---------------------------------------------------------------------

namespace {

class Retrait {
 public:
  Retrait(const RetraitEnv& env, const CodeEnvoi& code, const LocalTunnel& tunnel, const receiver::HttpsClient& client,
          std::string base)
      : env_(env), code_(code), tunnel_(tunnel), client_(client), base_(std::move(base)) {}

  // Sends one request with the code's secret in its header. Without a sink the caller reads the
  // body from the response; with one, the pieces go to the sink whatever the status, so a
  // refusal's text lands there too.
  std::expected<receiver::HttpResponse, TransportError> demander(std::string method, std::string_view path,
                                                                 std::optional<std::string> range = std::nullopt,
                                                                 receiver::BodySink sink = {}) const {
    receiver::Request r;
    r.method = std::move(method);
    r.url = base_ + std::string(path);
    r.headers.push_back({"X-Ostrel-Envoi-Secret", code_.secret()});
    if (range) r.headers.push_back({"Range", *range});
    r.sink = std::move(sink);
    return client_.send(r);
  }

  void emettre(std::string_view etape) const {
    if (env_.emettre) env_.emettre(Progression{std::string(etape), fait, total});
  }

  Status recuperer(const FichierEnvoi& f, const fs::path& dossier, std::map<std::string, fs::path>& originaux);

  // Bytes over all the files to fetch, not the current one. `retirer` sets `total` before the
  // first `recuperer`; `fait` also counts what earlier attempts left on disk.
  std::uint64_t fait = 0;
  std::uint64_t total = 0;

 private:
  // References, not copies: the environment, code, tunnel and client must outlive this object. In
  // `retirer` they are all declared before it.
  const RetraitEnv& env_;
  const CodeEnvoi& code_;
  const LocalTunnel& tunnel_;
  const receiver::HttpsClient& client_;
  std::string base_;
};

// The bytes of a file from `offset` to its end.
Result<std::string> lire_depuis(const fs::path& p, std::uint64_t offset) {
  OSTREL_TRY(auto all, read_file(p));
  // `substr` throws when the offset is past the end; an offset at or past it gives an empty text
  // here.
  if (offset >= all.size()) return std::string();
  return all.substr(offset);
}

Status tronquer(const fs::path& p, std::uint64_t size) {
  std::error_code ec;
  // Nothing to keep means no file at all, so the next attempt finds nothing held and asks for the
  // whole file without a range.
  if (size == 0) {
    fs::remove(p, ec);
  } else {
    fs::resize_file(p, size, ec);
  }
  if (ec) return fail(ec.message());
  return {};
}

// Drops the first `n` bytes of a file (the server sent the whole file after
// a range was asked for).
Status retirer_debut(const fs::path& p, std::uint64_t n) {
  // The kept bytes are copied to a side file that replaces the original by a rename once complete.
  // On a failure the side file is removed and `p` keeps its former content.
  fs::path tmp = p;
  tmp += ".tmp";
  int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(system_text(errno));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because `close` may overwrite `errno`.
    int e = errno;
    ::close(in);
    return fail(system_text(e));
  }
  Status st;
  if (::lseek(in, static_cast<off_t>(n), SEEK_SET) < 0) st = fail(system_text(errno));
  std::vector<char> buf(1 << 20);
  while (st) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      st = fail(system_text(errno));
      break;
    }
    if (got == 0) break;
    // `write` may take fewer bytes than given, so it goes on from `off`. The break on an error
    // leaves this inner loop only; the failed `st` then ends the outer one.
    for (ssize_t off = 0; off < got;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(got - off));
      if (w < 0) {
        st = fail(system_text(errno));
        break;
      }
      off += w;
    }
  }
  ::close(in);
  // Some write errors show only at `close`, so its result counts, but it doesn't hide an earlier
  // failure.
  if (::close(out) != 0 && st) st = fail(system_text(errno));
  std::error_code ec;
  if (st) fs::rename(tmp, p, ec);
  if (ec) st = fail(ec.message());
  if (!st) fs::remove(tmp, ec);
  return st;
}

Status Retrait::recuperer(const FichierEnvoi& f, const fs::path& dossier, std::map<std::string, fs::path>& originaux) {
  const std::string& e = f.empreinte;
  fs::path final_path = dossier / e;
  std::error_code ec;
  // The final name is given only by the renames below, after an answer taken as complete, so such
  // a file is not asked for again. Its size joins `fait` to keep the progress in step with
  // `total`.
  if (fs::is_regular_file(final_path, ec)) {
    auto size = fs::file_size(final_path, ec);
    if (!ec) fait += size;
    originaux[e] = final_path;
    return {};
  }
  fs::path partiel = final_path;
  partiel += ".partiel";
  std::uint64_t held = 0;
  // A missing partial file is the normal first attempt: the error leaves `held` at 0 and is
  // cleared.
  if (auto size = fs::file_size(partiel, ec); !ec) held = size;
  ec.clear();

  // The pieces go to the end of the partial file as they arrive; the answer's
  // status, known once the exchange ends, then says what they were.
  int fd = -1;
  std::string write_error;
  bool cancelled = false;
  std::uint64_t received = 0;
  std::uint64_t fait_avant = fait;
  fait += held;  // assumed resumed (206); corrected below otherwise
  auto sink = [&](std::string_view piece) -> bool {
    if (ANNULER.load()) {
      cancelled = true;
      return false;
    }
    // Opened at the first piece, so an answer without a body creates no file. With bytes already
    // held, appending keeps them; otherwise the file starts empty.
    if (fd < 0) {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (held > 0 ? O_APPEND : O_TRUNC);
      fd = ::open(partiel.c_str(), flags, 0666);
      if (fd < 0) {
        write_error = system_text(errno);
        return false;
      }
    }
    while (!piece.empty()) {
      ssize_t w = ::write(fd, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = system_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
      received += static_cast<std::uint64_t>(w);
      fait += static_cast<std::uint64_t>(w);
    }
    emettre("photos");
    return true;
  };
  std::optional<std::string> range;
  // An open-ended range from the first missing byte: with 1000 bytes held, numbered 0 to 999, it
  // asks "bytes=1000-".
  if (held > 0) range = fmt::format("bytes={}-", held);
  auto answer = demander("GET", "/envoi/fichier/" + e, range, sink);
  int close_rc = 0;
  int close_errno = 0;
  if (fd >= 0) {
    if (::close(fd) != 0) {
      close_rc = -1;
      close_errno = errno;
    }
  }
  if (!answer) {
    if (received > 0 && held > 0) (void)tronquer(partiel, held);  // bytes of an unknown answer
    fait = fait_avant;
    return fail(message_echec(tunnel_, answer.error()));
  }
  const auto status = answer->status;
  // 416 means that no byte exists at the offset asked for: with 5000 bytes held of a 5000-byte
  // file, "bytes=5000-" is refused since the partial file is already complete. Any body sent with
  // the refusal was appended, and is cut off before the rename.
  if (status == 416) {
    if (received > 0) OSTREL_CHECK(tronquer(partiel, held));
    fs::rename(partiel, final_path, ec);
    if (ec) return fail(ec.message());
    originaux[e] = final_path;
    return {};
  }
  if (!est_2xx(status)) {
    fait = fait_avant;
    std::optional<std::string> body;
    // The refusal's text was appended after the held bytes, so it is read back from `held` before
    // the cut below removes it. A body that broke off or wasn't fully written is passed on as
    // none.
    if (!answer->body_error && write_error.empty()) {
      auto text = received > 0 ? lire_depuis(partiel, held) : Result<std::string>(std::string());
      if (text) body = std::move(*text);
    }
    if (received > 0) (void)tronquer(partiel, held);
    return fail(refus_de(status, body ? std::optional<std::string_view>(*body) : std::nullopt));
  }
  if (!write_error.empty()) return fail(fmt::format("Écriture impossible : {}", write_error));
  // With 1000 bytes held and a 200 carrying all 5000, the partial file has 6000: dropping the
  // first 1000 leaves the file itself, and `fait` counts 5000 for it.
  if (status != 206 && held > 0) {
    // The whole file came despite the range: what the partial file held
    // before is dropped.
    fait -= held;
    if (received > 0) OSTREL_CHECK(retirer_debut(partiel, held));
    else OSTREL_CHECK(tronquer(partiel, 0));
  }
  // Tested after the cut above, so the partial file left for the next attempt starts at the file's
  // first byte, and before `body_error`, so a stop asked for by the user isn't told as a lost
  // connection.
  if (cancelled) return fail(std::string(kAnnulee));
  if (answer->body_error) return fail(message_echec(tunnel_, TransportError{*answer->body_error, {}}));
  if (close_rc != 0) return fail(system_text(close_errno));
  if (fd < 0) {
    // An empty body: the (empty) file is made here.
    int made = ::open(partiel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (made < 0) return fail(fmt::format("Écriture impossible : {}", system_text(errno)));
    ::close(made);
  }
  fs::rename(partiel, final_path, ec);
  if (ec) return fail(ec.message());
  originaux[e] = final_path;
  return {};
}

}  // namespace

Result<OrderedJson> retirer(const RetraitEnv& env, std::string_view code_text, std::string_view relay_url) {
  // Clears a cancellation left from before, which would otherwise stop this pick-up at its first
  // piece.
  ANNULER.exchange(false);
  auto code = CodeEnvoi::lire(code_text);
  if (!code) return fail(code.error().message());
  auto relais = adresse_relais(relay_url);
  if (!relais) return fail(std::string(kRelaisInvalide));
  if (env.emettre) env.emettre(Progression{"connexion", 0, 0});

  receiver::tunnel::TunnelConfig config{*relais, "", "", "", code->alias()};
  auto tunnel = LocalTunnel::start(*env.tunnel_pool, std::move(config));
  if (!tunnel) return fail(fmt::format("Connexion locale impossible : {}", tunnel.error()));
  const CodeEnvoi code_envoi = *code;
  // The check owns its copy of the code, so it doesn't depend on the life of a local variable.
  auto conforme = [code_envoi](std::string_view fp) { return code_envoi.certificat_conforme(fp); };
  OSTREL_TRY(auto client, receiver::par_code(conforme));
  Retrait r(env, code_envoi, *tunnel, client, "https://" + tunnel->local_addr());

  // Runs the job in place when the environment gives no runner. The results filled by these jobs
  // start as failures, so a job that didn't run can't pass for a success.
  auto bloquant = [&](auto job) -> Status {
    if (env.bloquant) return env.bloquant(job);
    job();
    return {};
  };

  // The sending.
  auto answer = r.demander("GET", "/envoi");
  if (!answer) return fail(message_echec(*tunnel, answer.error()));
  if (!est_2xx(answer->status)) {
    return fail(refus_de(answer->status, answer->body_error ? std::nullopt
                                                            : std::optional<std::string_view>(answer->body)));
  }
  if (answer->body_error) return fail(std::string(kIllisible));
  auto envoi = lire_retrait(answer->body);
  if (!envoi) {
    log::warn(kLogTarget, "[Envoi] envoi illisible : {}", envoi.error());
    return fail(std::string(kIllisible));
  }
  if (envoi->manifeste.format > 1) return fail(std::string(kVersionPlusRecente));

  Result<std::uint32_t> version = fail("Tâche de fond interrompue");
  OSTREL_CHECK(bloquant([&] {
    // The inner function gives `OSTREL_TRY` something to return from, as the job itself returns
    // nothing. An empty `schema_version` counts as version 0.
    version = [&]() -> Result<std::uint32_t> {
      OSTREL_TRY(auto open, lock_open_catalog(*env.catalog, kNoCatalogOpen));
      auto& db = open.db();
      OSTREL_TRY(auto v, db.query_optional<std::uint32_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
      return v.value_or(0);
    }();
  }));
  if (!version) return fail(version.error());
  // Only a newer catalog is refused: with version 11 here, a sending made at 12 stops, one at 11
  // or 10 goes on.
  if (envoi->manifeste.catalogue > *version) return fail(std::string(kVersionPlusRecente));

  OSTREL_TRY(auto dossier, dossier_de_travail(env.cache_root, code_envoi.secret()));

  std::map<std::string, fs::path> originaux;
  // These point into `envoi->fichiers`, which must stay unchanged until the download loop ends; it
  // is moved away only after that.
  std::vector<const FichierEnvoi*> a_chercher;
  for (const auto& f : envoi->fichiers) {
    // Checked before the value becomes a file name in the working folder and a part of a request
    // path.
    if (!empreinte_valide(f.empreinte)) return fail(std::string(kIllisible));
    Result<std::optional<fs::path>> local = fail("Tâche de fond interrompue");
    OSTREL_CHECK(bloquant([&] { local = fichier_local(*env.catalog, f.empreinte); }));
    if (!local) return fail(local.error());
    if (*local) originaux[f.empreinte] = **local;
    else a_chercher.push_back(&f);
  }
  // A size that is absent, zero or negative counts for nothing, so `total` is a guide for the
  // progress and `fait` may pass it.
  for (const auto* f : a_chercher) r.total += f->taille && *f->taille > 0 ? static_cast<std::uint64_t>(*f->taille) : 0;

  for (const auto* f : a_chercher) OSTREL_CHECK(r.recuperer(*f, dossier, originaux));
  r.emettre("ouverture");

  Composition composition;
  composition.cas_id = envoi->manifeste.cas_id;
  composition.titre = envoi->manifeste.titre;
  composition.photos = envoi->manifeste.photos;
  composition.poids = envoi->manifeste.poids;
  composition.identite_gardee = envoi->manifeste.identite_gardee;
  composition.lignes = std::move(envoi->lignes);
  composition.fichiers = std::move(envoi->fichiers);
  fs::path paquet = dossier / "envoi.ostrel";
  Result<std::uint64_t> ecrit = fail("Tâche de fond interrompue");
  OSTREL_CHECK(bloquant([&] {
    ecrit = ecrire(
        paquet, envoi->manifeste, composition,
        [&](const std::string& e) -> std::optional<fs::path> {
          auto it = originaux.find(e);
          if (it == originaux.end()) return std::nullopt;
          return it->second;
        },
        [](std::uint64_t, std::uint64_t) { return !ANNULER.load(); });
  }));
  if (!ecrit) {
    // Recognised by a word of `kOriginalAbime`, so rewording that message would break this branch.
    // The folder must go: `recuperer` accepts a file by its final name, and a retry would take the
    // damaged one again.
    if (ecrit.error().find("empreinte") != std::string::npos) {
      retirer_dossier(dossier);
      return fail(std::string(kArriveAbime));
    }
    // The folder stays here, so a retry finds the downloaded originals in place.
    if (ecrit.error() == kEnvoiAnnule) return fail(std::string(kAnnulee));
    return fail(ecrit.error());
  }

  OSTREL_TRY(auto rapport, env.importer(utf8_lossy(paquet.string())));

  // Sent once the import has succeeded. From here a failure is only logged, since the case is
  // already in the catalog.
  auto fin = r.demander("POST", "/envoi/termine");
  if (!fin) {
    log::warn(kLogTarget, "[Envoi] fin du retrait non enregistrée : {}", receiver::describe(fin.error()));
  } else if (!est_2xx(fin->status)) {
    auto phrase = reason_phrase(fin->status);
    log::warn(kLogTarget, "[Envoi] fin du retrait non enregistrée (HTTP {}{}{})", fin->status, phrase.empty() ? "" : " ",
              phrase);
  }
  retirer_dossier(dossier);
  log::info(kLogTarget, "[Envoi] envoi reçu par code : {} photo(s)", rapport.photos);
  OrderedJson recu = rapport.to_json();
  recu["emetteur"] = envoi->manifeste.emetteur ? OrderedJson(*envoi->manifeste.emetteur) : OrderedJson(nullptr);
  return recu;
}

}  // namespace ostrel::envoi::retrait

// ---- commands ----------------------------------------------------------------------

namespace ostrel::envoi {

void register_retrait_commands(Dispatcher& d) {
  d.bind("envoi_retirer", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto code, c.arg<std::string>("code"));
    OSTREL_TRY(auto relay, c.arg<std::string>("relayUrl"));
    App& app = c.app();
    retrait::RetraitEnv env;
    env.catalog = &app.state().get<CatalogState>();
    env.cache_root = app.folders().cache;
    env.tunnel_pool = receiver::route_env(app).pool;
    env.emettre = [&app](const retrait::Progression& p) { app.emit("envoi:retrait", p.to_json()); };
    env.importer = [&app](const std::string& chemin) { return importer_avec_vignettes(app, chemin); };
    env.bloquant = [&app](std::function<void()> job) { return app.runtime().run_blocking(std::move(job)); };
    return retrait::retirer(env, code, relay);
  });

  // Raises the flag and answers at once, without waiting for the pick-up to stop; `retirer`
  // reports the cancellation in its own answer.
  d.bind("envoi_retrait_annuler", [](CommandContext&) -> Result<OrderedJson> {
    retrait::ANNULER.exchange(true);
    return OrderedJson(nullptr);
  });

  // Answers the code's alias alone, or the reason the text was not accepted as a code.
  d.bind("envoi_lire_code", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto text, c.arg<std::string>("code"));
    auto code = CodeEnvoi::lire(text);
    if (!code) return fail(code.error().message());
    return OrderedJson(code->alias());
  });
}

}  // namespace ostrel::envoi
