// One synchronisation run with the paired office server, and its command.
#include "sync/cycle.h"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <set>

#include "catalog/name_folding.h"
#include "catalog/thumbnail_regen.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record_table.h"
#include "core/text.h"
#include "lib/app.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "mail/vault.h"
#include "receiver/https_client.h"
#include "receiver/read_json.h"
#include "receiver/receiver.h"
#include "receiver/records.h"
#include "receiver/route.h"
#include "settings/proxy_settings.h"
#include "sync/transfer.h"

// Runs one synchronisation and turns its outcome into the report the front end reads. sync_once
// loads the pairing, resolves a route and hands both to cycle, which asks the server for its
// state, pushes local rows, pulls and merges the server's, pushes what had to wait for the pull,
// then deals with media and queued erasures. The SyncReport travels by reference through push and
// pull, which add their figures to it. Push position and pull cursor are kept in the catalog under
// the server's certificate fingerprint, and each is moved only after the work it stands for
// succeeded, so an interrupted run resumes where it was.
template <>
struct ostrel::RecordSpec<ostrel::sync::DiskFull> {
  using T = ostrel::sync::DiskFull;
  static constexpr std::string_view name = "DiskFull";
  static constexpr auto fields = std::make_tuple(ostrel::field("free", &T::free), ostrel::field("needed", &T::needed));
};

// The quoted names are the JSON keys the front end reads. Renaming a C++ member is free, while
// changing a string here changes what the command answers.
template <>
struct ostrel::RecordSpec<ostrel::sync::SyncReport> {
  using T = ostrel::sync::SyncReport;
  static constexpr std::string_view name = "SyncReport";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("pushed", &T::pushed), ostrel::field("pulled", &T::pulled),
      ostrel::field("keptLocal", &T::kept_local), ostrel::field("rowsPending", &T::rows_pending),
      ostrel::field("duplicates", &T::duplicates), ostrel::field("diskLow", &T::disk_low),
      ostrel::field("mediaPending", &T::media_pending), ostrel::field("mediaUploaded", &T::media_uploaded),
      ostrel::field("mediaDownloaded", &T::media_downloaded), ostrel::field("mediaAvatars", &T::media_avatars),
      ostrel::field("localDiskFull", &T::local_disk_full), ostrel::field("editedPhotoIds", &T::edited_photo_ids),
      ostrel::field("error", &T::error), ostrel::field("via", &T::via));
};

namespace ostrel::sync {
namespace {

constexpr std::string_view kTarget = "ostrel_lib::receiver::worker";
constexpr std::string_view kArt17 = "ostrel_lib::receiver::media_sync";
// Must match the server's wording byte for byte: push recognises a refused table by this prefix
// and takes the rest of the message as the table's name.
constexpr std::string_view kRefusalPrefix = "table non réplicable : ";

// Cuts blanks at both ends, so " photos\n" gives "photos". Text made only of blanks gives an empty
// string, which push takes as no table named.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The body of a 2xx answer read as `T` by `reader`; otherwise the
// server's message with its status.
template <class T, class Reader>
std::expected<T, receiver::ReceiverError> read_answer(const receiver::HttpResponse& response, Reader reader) {
  auto body = receiver::answer_body(response);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = reader(*body);
  // A 2xx answer whose body cannot be read becomes an error that keeps its 2xx status, so push
  // cannot take it for a 422 table refusal.
  if (!record)
    return std::unexpected(
        receiver::ReceiverError{fmt::format("réponse inattendue du serveur : {}", record.error()), response.status});
  return std::move(*record);
}

// Without an app there is no queue to feed, and the ids are left to the report alone.
void regen_thumbnails(const CycleEnv& env, const std::vector<std::string>& ids) {
  if (!env.app) return;
  for (const auto& id : ids) enqueue_thumbnail_regen(*env.app, id);
}

void progress(const CycleEnv& env, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (env.app) emit_progress(*env.app, stage, done, total);
}

// Merges one apply report into the run's.
void add_applied(SyncReport& report, const ApplyReport& applied, const CycleEnv& env, bool count_kept) {
  // Called once per pulled page, so the counts add up while rows_pending is replaced by the latest
  // figure. Two pages applying 120 and 30 rows with 4 then 1 pending give pulled = 150 and
  // rows_pending = 1.
  report.pulled += applied.applied;
  if (count_kept) report.kept_local += applied.kept_local;
  report.rows_pending = applied.pending;
  regen_thumbnails(env, applied.edited_photo_ids);
  report.edited_photo_ids.insert(report.edited_photo_ids.end(), applied.edited_photo_ids.begin(),
                                 applied.edited_photo_ids.end());
}

// The set iterates in sorted order, so the same refused tables always give the same message.
std::string joined(const std::set<std::string, std::less<>>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The push of the collected rows in batches of at most 500; the tables the
// server refuses are set aside.
Status push(const receiver::HttpsClient& client, const std::string& base, const receiver::ReceiverPairing& pairing,
            const SyncMeta& meta, CatalogState& state, const CycleEnv& env, PushPhase phase, SyncReport& report) {
  // The position is read anew on each call, so the push after the pull starts from whatever the
  // first one committed.
  OSTREL_TRY(auto position, read_push_position(state, pairing.cert_fingerprint));
  OSTREL_TRY(auto collected, collect_changes(state, CollectFrom{position, phase}));
  if (collected.rows.empty()) {
    // Nothing to send: what the collection read is as the server holds it
    // (or this workstation's own seeds, or rows that wait), and the next
    // one starts after it.
    if (position == collected.position && collected.held.empty()) return {};
    return commit_push(state, pairing.cert_fingerprint, collected);
  }
  const std::uint64_t total = collected.rows.size();
  progress(env, "push", 0, total);
  PushAnswered answered;
  // A reference into answered: each table added here also reaches commit_push at the end.
  auto& refused = answered.refused;
  // Keys of the collected rows flagged package_first, kept so that a batch the server accepts only
  // in part can name the ones in doubt.
  std::set<std::pair<std::string, std::string>> package_first;
  for (const auto& d : collected.digests)
    if (d.package_first) package_first.emplace(d.table_name, d.record_id);
  std::uint64_t done = 0;
  // With 1200 rows the batches cover 0 to 499, 500 to 999 and 1000 to 1199. Rows of a table
  // refused in an earlier batch are left out, so a batch can end up empty and send nothing.
  for (std::size_t start = 0; start < collected.rows.size(); start += kPushBatch) {
    const std::size_t end = std::min(collected.rows.size(), start + kPushBatch);
    PushRequest batch;
    for (std::size_t i = start; i < end; ++i)
      if (!refused.contains(collected.rows[i].table_name)) batch.rows.push_back(collected.rows[i]);
    // Sends the same batch again after each table refusal, without that table's rows. Every retry
    // removes at least one row or fails, so the loop ends.
    while (!batch.rows.empty()) {
      receiver::Request request;
      request.method = "POST";
      request.url = base + "/sync/push";
      request.headers = receiver::office_headers(pairing.token);
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = write_push_request(batch);
      auto answer = client.send(request);
      // Leaving here skips commit_push, so the stored position stays put and the next run collects
      // again from the same place, including rows of batches already accepted.
      if (!answer) return fail(fmt::format("Envoi impossible : {}", receiver::describe(answer.error())));
      auto read = read_answer<PushResponse>(*answer, [](std::string_view b) { return read_push_response(b); });
      if (read) {
        report.pushed += read->accepted;
        // The server answers with a count, not with the rows it took. When the count falls short,
        // every package_first row of the batch is therefore marked unconfirmed, even if it was
        // among those accepted.
        if (read->accepted < batch.rows.size())
          for (const auto& r : batch.rows)
            if (package_first.contains({r.table_name, r.record_id}))
              answered.unconfirmed.emplace(r.table_name, r.record_id);
        break;
      }
      const auto& error = read.error();
      std::string table;
      if (error.status == 422 && error.message.starts_with(kRefusalPrefix))
        table = trim(std::string_view(error.message).substr(kRefusalPrefix.size()));
      // Anything but a 422 naming a table ends the push; only a refused table can be worked
      // around.
      if (table.empty()) return fail(receiver::to_text(error));
      const auto before = batch.rows.size();
      std::erase_if(batch.rows, [&](const SyncRow& r) { return r.table_name == table; });
      // A refusal of a table the batch does not hold would be answered
      // again and again: the run stops there.
      if (batch.rows.size() == before)
        return fail(fmt::format("Le serveur du cabinet refuse la table « {} », absente de l'envoi : {}", table,
                                receiver::to_text(error)));
      // The log line appears once per server version and table in this process, while the table is
      // set aside in each push that meets the refusal.
      if (first_refusal(meta.receiver_version, table))
        log::warn(kTarget, "[Sync] le serveur du cabinet (v{}) refuse la table « {} » : écartée de l'envoi, à mettre à jour",
                  meta.receiver_version, table);
      refused.insert(table);
    }
    // Counts the whole slice, refused rows included, so that the progress still reaches total.
    done += end - start;
    progress(env, "push", done, total);
  }
  // One commit for all batches, reached only when each was answered. It receives the refused
  // tables and unconfirmed rows along with the collection, so it can tell them from rows that went
  // through.
  OSTREL_CHECK(commit_push(state, pairing.cert_fingerprint, collected, answered));
  if (refused.empty()) return {};
  // The run still counts as a success: the message goes into the report and the pull follows. A
  // later push without refusals returns before this line and leaves the message standing.
  report.error = fmt::format(
      "Le serveur du cabinet (version {}) ne connaît pas encore : {}. Mettez-le à jour (version 0.6.5 minimum) ; le "
      "reste se synchronise normalement.",
      meta.receiver_version, joined(refused));
  return {};
}

Status pull(const receiver::HttpsClient& client, const std::string& base, const receiver::ReceiverPairing& pairing,
            CatalogState& state, const CycleEnv& env, std::int64_t cursor, SyncReport& report) {
  while (true) {
    auto answer = client.get(fmt::format("{}/sync/pull?since={}", base, cursor), receiver::office_headers(pairing.token));
    if (!answer) return fail(fmt::format("Réception impossible : {}", receiver::describe(answer.error())));
    auto page = read_answer<PullResponse>(*answer, [](std::string_view b) { return read_pull_response(b); });
    if (!page) return fail(receiver::to_text(page.error()));
    if (page->rows.empty()) return {};
    // The last row's sequence becomes the next cursor, which relies on the server ordering each
    // page by server_seq.
    const std::int64_t next = page->rows.back().server_seq;
    // A page that does not carry the cursor forward would be asked for
    // again and again: the run stops there, nothing of it applied.
    if (next <= cursor)
      return fail(fmt::format(
          "Le serveur du cabinet renvoie une page qui n'avance pas (curseur {}, séquence {}) : réception interrompue",
          cursor, page->server_seq));
    // Merge first, cursor second. If the merge fails the cursor is unchanged and the page is asked
    // for again; written the other way round, a failure between the two would skip its rows for
    // good.
    OSTREL_TRY(auto applied, apply_rows(state, page->rows, env.proxy_long_edge, env.apply));
    add_applied(report, applied, env, true);
    OSTREL_CHECK(write_cursor(state, pairing.cert_fingerprint, next));
    cursor = next;
    // Both figures are raised to at least 0 before the unsigned cast, since a negative one would
    // turn into a huge number. The total is never below the cursor.
    progress(env, "pull", static_cast<std::uint64_t>(std::max<std::int64_t>(cursor, 0)),
             static_cast<std::uint64_t>(std::max<std::int64_t>(std::max(cursor, page->server_seq), 0)));
    // The page's server_seq marks where the pull may stop. From cursor 100, a page ending at 600
    // with server_seq 850 leads to a request since 600; once a page ends at 850 the loop returns
    // without asking for an empty one.
    if (cursor >= page->server_seq) return {};
  }
}

}  // namespace

OrderedJson write_sync_report(const SyncReport& report) { return write_json(report); }

// The insertion itself is the test: for version 0.6.5 and table photos the first call answers true
// and later ones false. The version is part of the key, so a server reporting another version is
// warned about afresh. The mutex lets several threads share the set.
bool first_refusal(std::string_view server_version, std::string_view table) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lk(mutex);
  return seen.insert(fmt::format("{}|{}", server_version, table)).second;
}

// A closed catalog or a failed query counts as 0, unlike the two counts below, which pass their
// error on. The caller uses it only to decide whether waiting rows deserve another try.
std::uint64_t count_pending_rows(CatalogState& state) {
  auto open = lock_open_catalog(state, kNoCatalogOpen);
  if (!open) return 0;
  auto n = open->db().query_optional<std::int64_t>("SELECT COUNT(*) FROM sync_pending_rows");
  return n && *n && **n > 0 ? static_cast<std::uint64_t>(**n) : 0;
}

Result<std::uint64_t> count_media_pending(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  OSTREL_TRY(auto n, open.db().query_value<std::int64_t>(
                         "SELECT COUNT(*) FROM photos WHERE raw_path IS NULL AND proxy_path IS NULL "
                         "AND thumb_path IS NULL"));
  return static_cast<std::uint64_t>(n);
}

// Counts groups, not patients: three records with the same folded names and birth date add 1.
// Names are compared after fold_name, the date exactly as stored, and patients without a date are
// left out because a name alone would match too easily.
Result<std::uint64_t> count_probable_duplicates(CatalogState& state) {
  OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
  std::map<std::tuple<std::string, std::string, std::string>, int> groups;
  OSTREL_CHECK(open.db().query_each(
      "SELECT COALESCE(nom, ''), COALESCE(prenom, ''), date_naissance FROM patients "
      "WHERE date_naissance IS NOT NULL AND date_naissance <> ''",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto nom, row.get<std::string>(0));
        OSTREL_TRY(auto prenom, row.get<std::string>(1));
        OSTREL_TRY(auto born, row.get<std::string>(2));
        ++groups[{catalog::fold_name(nom), catalog::fold_name(prenom), born}];
        return {};
      }));
  std::uint64_t n = 0;
  for (const auto& [key, count] : groups)
    if (count > 1) ++n;
  return n;
}

Result<std::uint64_t> erase_pending(CatalogState& state, const MediaPeer& peer) {
  // The hashes are copied out within their own scope, so the catalog is released before the
  // network requests start; forget takes it again for each answer.
  std::vector<std::string> hashes;
  {
    OSTREL_TRY(auto open, lock_open_catalog(state, kNoCatalogOpen));
    OSTREL_CHECK(open.db().query_each("SELECT hash FROM pending_media_erasures ORDER BY requested_at",
                                      [&](const catalog::Row& row) -> Status {
                                        OSTREL_TRY(auto h, row.get<std::string>(0));
                                        hashes.push_back(std::move(h));
                                        return {};
                                      }));
  }
  std::uint64_t erased = 0;
  auto forget = [&](const std::string& hash) -> Status {
    auto open = lock_open_catalog(state, kNoCatalogOpen);
    if (!open) {
      // A catalog closed during the requests is no error: the entry stays queued and a later cycle
      // asks again.
      if (open.error() == kNoCatalogOpen) return {};
      return fail(open.error());
    }
    (void)open->db().execute("DELETE FROM pending_media_erasures WHERE hash = ?1", hash);
    return {};
  };
  for (const auto& hash : hashes) {
    receiver::Request request;
    request.method = "DELETE";
    request.url = fmt::format("{}/media/{}", peer.base, hash);
    request.headers = receiver::office_headers(peer.token);
    auto answer = peer.client.send(request);
    if (!answer) {
      log::warn(kArt17, "[Art.17] effacement {} injoignable ({}) — nouvel essai au prochain cycle", hash,
                receiver::describe(answer.error()));
      continue;
    }
    // A 404 means the server does not hold the medium, which is the result wanted, so it counts as
    // erased just like a 204.
    if (answer->status == 204 || answer->status == 404) {
      ++erased;
      OSTREL_CHECK(forget(hash));
    } else if (answer->status == 409) {
      log::info(kArt17, "[Art.17] {} encore référencé par une autre fiche — effacement serveur non requis", hash);
      OSTREL_CHECK(forget(hash));
    } else {
      log::warn(kArt17, "[Art.17] effacement {} refusé ({}) — nouvel essai au prochain cycle", hash,
                http_status_text(answer->status));
    }
  }
  return erased;
}

Result<SyncReport> cycle(const receiver::ReceiverPairing& pairing, CatalogState& state, const CycleEnv& env,
                         std::string_view practitioner_id) {
  // The client is tied to the certificate fingerprint stored at pairing, so the address may change
  // without the identity of the server being in doubt.
  OSTREL_TRY(auto client, receiver::build_pinned(pairing.cert_fingerprint));
  const std::string base = "https://" + pairing.address;
  SyncReport report;

  // The server's state.
  auto answer = client.get(base + "/sync/meta", receiver::office_headers(pairing.token));
  if (!answer) return fail(fmt::format("Serveur injoignable : {}", receiver::describe(answer.error())));
  auto meta_read = read_answer<SyncMeta>(*answer, [](std::string_view b) { return read_sync_meta(b); });
  if (!meta_read) return fail(receiver::to_text(meta_read.error()));
  const SyncMeta meta = std::move(*meta_read);
  report.disk_low = meta.disk_low;

  // Notes the server's identifier when it is new or changed. The stored pairing is loaded again
  // rather than saving the one in hand, whose address may be just this run's route. The
  // fingerprint test keeps the identifier out of a pairing made meanwhile with another server.
  if (meta.receiver_id && pairing.receiver_id != meta.receiver_id) {
    auto stored = receiver::load_for(env.config, practitioner_id);
    if (stored.cert_fingerprint == pairing.cert_fingerprint && !stored.token.empty()) {
      stored.receiver_id = meta.receiver_id;
      if (auto saved = receiver::save(env.config, stored); !saved)
        log::warn(kTarget, "[Sync] identifiant du serveur non mémorisé : {}", saved.error());
    }
  }

  // The state is read and checked before any row moves. The cursor used for the pull is the one
  // check_table_set answers, not necessarily the stored one.
  OSTREL_TRY(auto server_state, read_state(state, pairing.cert_fingerprint));
  OSTREL_TRY(auto cursor, check_table_set(state, pairing.cert_fingerprint, server_state.pull_cursor));
  OSTREL_CHECK(check_digest_version(state, pairing.cert_fingerprint, server_state.push_watermark));

  // Comes before the push so that a changed profile picture leaves with this run. A failure here,
  // or in the password alignment below, is logged and does not hold back the rows.
  if (auto hashed = refresh_avatar_hashes(state); !hashed)
    log::warn(kTarget, "[Sync] hachage des photos de profil : {}", hashed.error());
  if (auto aligned = mail::reconcilier_mots_de_passe_du_poste(env.app_data, state); !aligned)
    log::warn(kTarget, "[Sync] alignement des mots de passe SMTP : {}", aligned.error());

  // A server short of space still serves reads: both pushes, the media phase and the erasures are
  // skipped, the pull goes on, and the message travels in a successful report.
  if (!meta.accepting_writes) {
    report.error =
        "Le serveur du cabinet n'a plus assez d'espace disque. Vos données restent sur ce poste et repartiront une "
        "fois la place libérée.";
  } else {
    OSTREL_CHECK(push(client, base, pairing, meta, state, env, PushPhase::BeforePull, report));
  }

  OSTREL_CHECK(pull(client, base, pairing, state, env, cursor, report));

  // Gives waiting rows another try with an empty page, now that the rows they may depend on have
  // arrived. The catalog count covers rows left by an earlier run when this pull brought nothing;
  // kept_local is not added a second time.
  if (report.rows_pending > 0 || count_pending_rows(state) > 0) {
    OSTREL_TRY(auto applied, apply_rows(state, {}, env.proxy_long_edge, env.apply));
    add_applied(report, applied, env, false);
  }

  // What waited for the pull: the rows a case package brought that the
  // server had no version of, and the edits made here that a colleague's
  // copy of such a row met there.
  if (meta.accepting_writes) OSTREL_CHECK(push(client, base, pairing, meta, state, env, PushPhase::AfterPull, report));

  if (meta.accepting_writes) {
    const MediaPeer peer{client, base, pairing.token};
    MediaEnv media;
    media.app = env.app;
    media.staging = env.staging;
    // cycle_env leaves 0 when the proxy settings cannot be read; the media phase then works with
    // 1920.
    media.proxy_long_edge = env.proxy_long_edge > 0 ? env.proxy_long_edge : 1920;
    media.proxy_quality = env.proxy_quality;
    media.free_space = env.free_space;
    // The rows are already merged and committed, so a media failure is logged instead of failing
    // the run, and the erasures below are still attempted.
    if (auto m = sync_media(state, peer, media); !m) {
      log::warn(kTarget, "[Sync] volet médias : {}", m.error());
    } else {
      report.media_uploaded = m->uploaded;
      report.media_downloaded = m->downloaded;
      report.media_avatars = m->avatars;
      report.local_disk_full = m->disk_full;
      if (m->downloaded > 0 && env.app) {
        // The event only informs the front end; an exception from it must not undo the outcome of
        // a finished transfer.
        try {
          env.app->emit("sync:media-applied", OrderedJson(m->downloaded));
        } catch (...) {
        }
      }
    }
    if (auto erased = erase_pending(state, peer); !erased)
      log::warn(kTarget, "[Sync] Art.17 : {}", erased.error());
    else if (*erased > 0)
      log::info(kTarget, "[Sync] Art.17 : {} média(s) effacé(s) sur le serveur", *erased);
  }

  // Counted last, so the figures include the patients, photos and files this run brought in.
  OSTREL_TRY(report.duplicates, count_probable_duplicates(state));
  OSTREL_TRY(report.media_pending, count_media_pending(state));
  return report;
}

Result<SyncReport> sync_once(const CycleEnv& env, const receiver::RouteEnv& route, CatalogState& state,
                             std::string_view practitioner_id, const std::optional<receiver::RemoteParams>& remote) {
  const std::string practitioner(trim_white_space(practitioner_id));
  if (practitioner.empty()) return fail("Aucun praticien connecté.");
  const auto pairing = receiver::load_for(env.config, practitioner);
  // An address is not required when a receiver identifier is known: token, certificate and
  // identifier are enough to go on to resolve.
  if (pairing.token.empty() || pairing.cert_pem.empty() ||
      (pairing.address.empty() && (!pairing.receiver_id || pairing.receiver_id->empty())))
    return fail("Ce poste n'est pas appairé au serveur du cabinet.");
  OSTREL_TRY(auto resolved, receiver::resolve(route, pairing, remote));
  // Only the address is changed, on a freshly loaded copy, so nothing else of the resolved pairing
  // is written to the store. A failed save costs the remembered address, not the run.
  if (resolved.new_address) {
    auto stored = receiver::load_for(env.config, practitioner);
    stored.address = *resolved.new_address;
    if (auto saved = receiver::save(env.config, stored); !saved)
      log::warn(kTarget, "[Sync] nouvelle adresse du serveur non mémorisée : {}", saved.error());
  }
  auto report = cycle(resolved.pairing, state, env, practitioner);
  if (report) {
    report->via = resolved.via == receiver::Via::Relay ? "relay" : "lan";
    return report;
  }
  // Any failed cycle drops the remembered route, so the next run looks for the server anew. A
  // message from remote_failure_message takes precedence over the cycle's own error.
  receiver::invalidate(pairing.cert_fingerprint);
  if (auto message = receiver::remote_failure_message(resolved.pairing, resolved.via == receiver::Via::Relay))
    return fail(*message);
  return fail(report.error());
}

// Keeps a bare pointer to the app, which must outlive the environment. An unavailable staging
// folder or proxy configuration leaves the defaults in place instead of failing.
CycleEnv cycle_env(App& app) {
  CycleEnv env;
  env.app = &app;
  env.config = app.folders().config;
  env.app_data = app.folders().app_data;
  if (auto dir = staging_dir(app)) env.staging = *dir;
  if (auto proxy = settings::get_proxy_config(app.folders().config)) {
    env.proxy_long_edge = proxy->proxy_max_size;
    env.proxy_quality = proxy->proxy_quality;
  }
  return env;
}

// An argument that cannot be read ends the command before any network access. The environment and
// route are built anew per call, so changed settings apply from the next run.
void register_sync_commands(Dispatcher& d) {
  d.bind("receiver_sync_now", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto practitioner, c.arg<std::string>("practitionerId"));
    OSTREL_TRY(auto remote, c.arg<std::optional<receiver::RemoteParams>>("remote"));
    auto& app = c.app();
    auto& catalog = app.state().get<CatalogState>();
    OSTREL_TRY(auto report, sync_once(cycle_env(app), receiver::route_env(app), catalog, practitioner, remote));
    return write_sync_report(report);
  });
}

}  // namespace ostrel::sync
