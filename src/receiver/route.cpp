/*
 * Picks the address to dial for a paired office server, and owns the process-wide route cache,
 * relay tunnels and discovery hook, each behind its own mutex. resolve() tries a fresh cached
 * route, then the stored address, then the addresses discovery finds, and last the relay, and
 * remembers the first that works. A cached local route is returned without a probe, so a caller
 * whose request then fails should call invalidate() to force a new choice. Tunnel failures surface
 * later, through the status that the message functions turn into user text.
 */
#include "receiver/route.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "core/log.h"
#include "core/text.h"
#include "receiver/https_client.h"
#include "receiver/tunnel.h"
#include "system_info/network.h"

namespace ostrel::receiver {

namespace {

constexpr std::string_view kLog = "ostrel_lib::receiver";
using Clock = std::chrono::steady_clock;

struct CacheEntry {
  Via via = Via::Lan;
  std::string address;
  Clock::time_point stored;
};

struct RouteCache {
  std::mutex mutex;
  std::map<std::string, CacheEntry, std::less<>> entries;
};

RouteCache& cache() {
  static RouteCache c;
  return c;
}

// The cast drops the fraction, so an entry 299.9 s old counts as 299 and is still fresh, while one
// of exactly 300 s is not.
bool fresh(const CacheEntry& e) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - e.stored).count() <= 299;
}

// Returns a copy, so the lock is not held while the caller probes the network. Stale entries are
// returned too: the caller must test fresh().
std::optional<CacheEntry> cached(std::string_view key) {
  auto& c = cache();
  std::lock_guard lk(c.mutex);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

// Replaces an existing entry and restarts its 300 s.
void store_route(const std::string& key, Via via, std::string address) {
  auto& c = cache();
  std::lock_guard lk(c.mutex);
  c.entries.insert_or_assign(key, CacheEntry{via, std::move(address), Clock::now()});
}

// The relay tunnels by receiver id. The lock is held across the start of a
// tunnel, so two calls for one server share one tunnel.
struct Tunnels {
  std::mutex mutex;
  std::map<std::string, tunnel::LocalTunnel, std::less<>> by_receiver;
};

Tunnels& tunnels() {
  // Never deleted, so no LocalTunnel destructor runs during static destruction, when posting to
  // the tunnels' pool could come too late.
  static auto* t = new Tunnels;  // lives until the process ends, with its listeners
  return *t;
}

struct RelayParams {
  std::string relay_url;
  std::string token;
  std::string receiver_id;
};

// The pairing's own receiver id wins over the one in the remote parameters. Without parameters, or
// without an id on either side, there is no relay route.
std::optional<RelayParams> relay_params(const ReceiverPairing& p, const std::optional<RemoteParams>& r) {
  if (!r) return std::nullopt;
  std::optional<std::string> id = p.receiver_id ? p.receiver_id : r->receiver_id;
  if (!id) return std::nullopt;
  return RelayParams{r->relay_url, r->token, *id};
}

struct ScanHook {
  std::mutex mutex;
  QuickScan scan;
};

ScanHook& scan_hook() {
  static auto* h = new ScanHook;
  return *h;
}

}  // namespace

void install_quick_scan(QuickScan scan) {
  auto& h = scan_hook();
  std::lock_guard lk(h.mutex);
  h.scan = std::move(scan);
}

// Hands out a copy, so a scan runs outside the lock and may overlap a new install.
QuickScan quick_scan_hook() {
  auto& h = scan_hook();
  std::lock_guard lk(h.mutex);
  return h.scan;
}

std::string_view debug_text(Via via) { return via == Via::Lan ? "Lan" : "Relay"; }

std::optional<std::string> normalize_relay_url(std::string_view url) {
  std::string u(trim_white_space(url));
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (!u.starts_with("wss://") && !u.starts_with("ws://")) return std::nullopt;
  return u;
}

Result<std::string> ensure_tunnel(boost::asio::thread_pool& pool, std::string_view relay_url, std::string_view receiver_id,
                                  std::string_view token) {
  auto url = normalize_relay_url(relay_url);
  if (!url) return fail("Adresse du relais invalide.");
  OSTREL_TRY(auto device, network::get_hardware_id());
  tunnel::TunnelConfig config{*url, std::string(receiver_id), std::string(token), device, std::nullopt};
  auto& t = tunnels();
  std::lock_guard lk(t.mutex);
  if (auto it = t.by_receiver.find(receiver_id); it != t.by_receiver.end()) {
    // Same relay: only the configuration is replaced, for instance with a renewed token. The port
    // stays the same and open sessions keep running with the configuration they started with.
    if (it->second.config().relay_url == config.relay_url) {
      it->second.update(config);
      return it->second.local_addr();
    }
    // Another relay URL needs a new tunnel on a new port. The old one leaves the map before the
    // start, so after a failed start no tunnel is registered for this id.
    tunnel::LocalTunnel old = std::move(it->second);
    t.by_receiver.erase(it);
    old.release();
  }
  auto started = tunnel::LocalTunnel::start(pool, config);
  if (!started) return fail(fmt::format("tunnel local impossible : {}", started.error()));
  std::string addr = started->local_addr();
  t.by_receiver.emplace(std::string(receiver_id), std::move(*started));
  return addr;
}

// Any failure (no client, no answer, a status outside 200 to 299) is simply false. The request is
// made without office_headers, so the pairing's token is not passed to it.
bool pinned_healthz(const ReceiverPairing& pairing, std::string_view address) {
  auto client = build_pinned(pairing.cert_fingerprint, kHealthzLimit);
  if (!client) return false;
  auto answer = client->get(office_url(address, "/healthz"));
  return answer && answer->status >= 200 && answer->status <= 299;
}

Result<Resolved> resolve(const RouteEnv& env, const ReceiverPairing& p, const std::optional<RemoteParams>& remote) {
  const std::string& key = p.cert_fingerprint;
  auto relay_route = [&](const RelayParams& r) -> Result<std::string> {
    if (!env.pool) return fail("tunnel local impossible : aucun fil d'exécution pour le tunnel");
    return ensure_tunnel(*env.pool, r.relay_url, r.receiver_id, r.token);
  };

  if (auto entry = cached(key); entry && fresh(*entry)) {
    if (entry->via == Via::Lan) {
      Resolved out{p, std::nullopt, Via::Lan};
      out.pairing.address = entry->address;
      return out;
    }
    // The cached address is not reused for a relay route: ensure_tunnel supplies the current one
    // and takes in the latest token. If the remote parameters are gone, control falls through to
    // the probes below.
    if (auto r = relay_params(p, remote)) {
      OSTREL_TRY(auto addr, relay_route(*r));
      Resolved out{p, std::nullopt, Via::Relay};
      out.pairing.address = addr;
      return out;
    }
  }

  // A pairing made through the relay has no address, so this step is skipped for it.
  if (!p.address.empty() && pinned_healthz(p, p.address)) {
    store_route(key, Via::Lan, p.address);
    return Resolved{p, std::nullopt, Via::Lan};
  }

  if (env.scan) {
    for (const auto& found : env.scan()) {
      if (found == p.address) continue;
      // Discovery may list the servers of other offices; the pinned certificate is what singles
      // out this one.
      if (!pinned_healthz(p, found)) continue;
      log::info(kLog, "[Receiver] serveur du cabinet retrouvé à {} (adresse changée)", found);
      store_route(key, Via::Lan, found);
      Resolved out{p, found, Via::Lan};
      out.pairing.address = found;
      return out;
    }
  }

  // The relay itself is not probed: the route is stored once the tunnel listens, and a failure
  // shows up with the first request. Until the entry expires or is invalidated, the local network
  // is not tried again.
  if (auto r = relay_params(p, remote)) {
    OSTREL_TRY(auto addr, relay_route(*r));
    store_route(key, Via::Relay, addr);
    Resolved out{p, std::nullopt, Via::Relay};
    out.pairing.address = addr;
    return out;
  }

  if (!p.address.empty())
    return fail("Serveur du cabinet injoignable. Vos données restent sur ce poste et repartiront au retour du serveur.");
  return fail("Serveur du cabinet injoignable : l'accès extérieur n'est pas disponible pour ce poste.");
}

// An unknown fingerprint changes nothing.
void invalidate(std::string_view cert_fingerprint) {
  auto& c = cache();
  std::lock_guard lk(c.mutex);
  if (auto it = c.entries.find(cert_fingerprint); it != c.entries.end()) c.entries.erase(it);
}

std::optional<std::string> describe_status(const tunnel::TunnelStatus& status) {
  using K = tunnel::TunnelStatus::Kind;
  switch (status.kind) {
    case K::Idle:
    case K::Connected:
      return std::nullopt;
    case K::Refused: {
      const std::string& code = status.denied.code;
      if (code == "receiver_offline" || code == "pairing_timeout")
        return std::string(
            "Le serveur du cabinet ne répond pas au relais (éteint, ou le cabinet n'a plus Internet). Vos données "
            "restent sur ce poste et se synchroniseront à son retour.");
      if (code == "too_many_sessions")
        return std::string("Trop de connexions simultanées depuis ce poste. Réessayez dans un instant.");
      if (code == "invalid_token") return std::string("Session expirée : reconnectez-vous à Ostrel.");
      // Other codes are shown as they are, including those refusal_code makes up: a 502 without a
      // JSON error gives "Accès extérieur refusé (http_502)."
      return fmt::format("Accès extérieur refusé ({}).", code);
    }
    case K::Unreachable:
      return fmt::format("Relais Ostrel injoignable (connexion Internet ?) — {}", status.message);
  }
  return std::nullopt;
}

std::optional<std::string> tunnel_status_message(std::string_view receiver_id) {
  std::optional<tunnel::TunnelStatus> status;
  {
    auto& t = tunnels();
    std::lock_guard lk(t.mutex);
    if (auto it = t.by_receiver.find(trim_white_space(receiver_id)); it != t.by_receiver.end()) status = it->second.status();
  }
  if (!status) return std::nullopt;
  return describe_status(*status);
}

// Looks only under the pairing's own receiver id. The status is copied under the lock and put into
// words after it.
std::optional<std::string> remote_failure_message(const ReceiverPairing& pairing, bool via_relay) {
  if (!via_relay || !pairing.receiver_id) return std::nullopt;
  std::optional<tunnel::TunnelStatus> status;
  {
    auto& t = tunnels();
    std::lock_guard lk(t.mutex);
    if (auto it = t.by_receiver.find(*pairing.receiver_id); it != t.by_receiver.end()) status = it->second.status();
  }
  if (!status) return std::nullopt;
  return describe_status(*status);
}

// release() posts to the tunnels' strands, so this must run while their pool still exists.
void stop_tunnels() {
  auto& t = tunnels();
  std::lock_guard lk(t.mutex);
  for (auto& [k, tn] : t.by_receiver) tn.release();
  t.by_receiver.clear();
}

namespace testing_hooks {

// Moves the stored times back instead of waiting: ageing by 300 s makes each entry stale at once.
void age_route_cache(std::chrono::seconds by) {
  auto& c = cache();
  std::lock_guard lk(c.mutex);
  for (auto& [k, e] : c.entries) e.stored -= by;
}

bool has_fresh_route(std::string_view cert_fingerprint) {
  auto e = cached(cert_fingerprint);
  return e && fresh(*e);
}

void drop_tunnels() { stop_tunnels(); }

}  // namespace testing_hooks

}  // namespace ostrel::receiver
