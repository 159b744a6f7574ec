/*
 * Answers whether a practitioner's office server can be reached, by loading the pairing, resolving
 * a route and reading /sync/meta over the pinned client. Each failure returns early with error set
 * and online left unset. A success may also write a new receiver id or address back to the store.
 */
#include <fmt/core.h>

#include "core/log.h"
#include "receiver/https_client.h"
#include "receiver/read_json.h"
#include "receiver/receiver.h"
#include "receiver/records.h"

namespace ostrel::receiver {

namespace {
constexpr std::string_view kLog = "ostrel_lib::receiver";

// An address or a receiver id is enough, since the server can be dialled directly or through the
// relay.
bool usable(const ReceiverPairing& p) {
  return !p.token.empty() && !p.cert_pem.empty() && (!p.address.empty() || p.receiver_id.has_value());
}
}  // namespace

ReceiverStatus status(const std::filesystem::path& config_root, const RouteEnv& env, std::string_view practitioner_id,
                      const std::optional<RemoteParams>& remote) {
  ReceiverPairing p = load_for(config_root, practitioner_id);
  if (!usable(p)) return ReceiverStatus{};

  ReceiverStatus s;
  s.paired = true;
  s.address = p.address;
  s.label = p.label;
  s.cert_fingerprint_human = human_fingerprint(p.cert_fingerprint);
  s.practitioner_id = p.practitioner_id;
  s.remote = p.remote;
  s.remote_capable = p.receiver_id.has_value();

  auto route = resolve(env, p, remote);
  if (!route) {
    s.error = route.error();
    return s;
  }
  s.via = route->via;
  const ReceiverPairing& r = route->pairing;

  auto client = build_pinned(r.cert_fingerprint);
  if (!client) {
    s.error = client.error();
    return s;
  }
  auto answer = client->get(office_url(r.address, "/sync/meta"), office_headers(r.token));
  if (!answer) {
    // The cached route has just failed, so the next call must choose afresh instead of reusing it
    // for up to 300 s.
    invalidate(p.cert_fingerprint);
    if (auto relay = remote_failure_message(p, route->via == Via::Relay))
      s.error = *relay;
    else
      s.error = fmt::format("Serveur injoignable : {}", describe(answer.error()));
    return s;
  }
  auto meta = read_json<SyncMetaView>(*answer);
  if (!meta) {
    if (meta.error().status == 401)
      s.error = "Ce poste a été révoqué sur le serveur. Refaites l'appairage.";
    else
      s.error = to_text(meta.error());
    return s;
  }
  s.online = true;
  s.receiver_version = meta->receiver_version;
  s.server_seq = meta->server_seq;
  s.cursor = meta->cursor;

  // What the call learnt is kept: a new receiver id, and the address at which
  // discovery found the server after it moved.
  ReceiverPairing updated = p;
  if (meta->receiver_id && meta->receiver_id != p.receiver_id) {
    s.remote_capable = true;
    updated.receiver_id = meta->receiver_id;
  }
  // The copy starts from p, not from the routed pairing, whose address may be a tunnel's loopback
  // port that must not be stored.
  if (route->new_address) updated.address = *route->new_address;
  // Saves only on a real change, so routine checks do not rewrite the file. A failed save is
  // logged and the status stays online.
  if (!(updated == p)) {
    if (auto saved = save(config_root, updated); !saved)
      log::warn(kLog, "[Receiver] identifiant du serveur non mémorisé : {}", saved.error());
  }
  return s;
}

}  // namespace ostrel::receiver
