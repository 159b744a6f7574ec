// Canon bodies with the camera control API: one SSDP search per real
// network interface (all at once), then each description fetched in turn.
#include <poll.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <set>
#include <thread>

#include "capture/camera_discovery.h"
#include "capture/camera_discovery_http.h"
#include "capture/camera_discovery_net.h"
#include "capture/capture_token_messages.h"
#include "core/log.h"
#include "core/text.h"

namespace ostrel::capture {

// A negative limit is raised to 0, since poll would take it as waiting forever. POLLERR counts as
// readable so that the following receive picks up the socket error. A timeout and a failed poll
// both give false.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
  return rc > 0 && (p.revents & (POLLIN | POLLERR)) != 0;
}

}  // namespace ostrel::capture

namespace ostrel::capture::ccapi {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A failure to list the addresses gives an empty list, which discover treats like a machine with
// no usable card.
std::vector<std::pair<std::string, std::string>> interfaces_reelles() {
  std::vector<std::pair<std::string, std::string>> out;
  auto listed = token::list_ipv4_addresses();
  if (!listed) return out;
  for (const auto& a : *listed) {
    if ((a.address >> 24) == 127) continue;
    if ((a.address >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    if (est_interface_virtuelle(a.interface)) continue;
    out.emplace_back(a.interface, asio::ip::address_v4(a.address).to_string());
  }
  return out;
}

Result<std::vector<std::string>> chercher_sur(const std::string& address, std::chrono::milliseconds timeout) {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  auto local = asio::ip::make_address_v4(address, ec);
  if (ec) return fail(ec.message());
  socket.open(udp::v4(), ec);
  // Each step runs only if the one before succeeded, so a single test after the bind reports the
  // first error. The outbound interface must be set before sending: otherwise the system picks the
  // card for multicast, and searches from several addresses could all leave by the same one.
  if (!ec) socket.set_option(asio::ip::multicast::outbound_interface(local), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(2), ec);
  if (!ec) socket.bind(udp::endpoint(local, 0), ec);
  if (ec) return fail(ec.message());
  const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
  // Both searches share one socket and one deadline, so a camera answering both has its URL listed
  // twice; discover removes the repeats.
  for (auto target : {kSearchTarget1, kSearchTarget2}) {
    socket.send_to(asio::buffer(search_datagram(target)), group, 0, ec);
    if (ec) return fail(ec.message());
  }
  // Poll can report a datagram that is gone by the time it is read. Without this mode the receive
  // could then block past the deadline.
  socket.non_blocking(true, ec);
  if (ec) return fail(ec.message());

  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> urls;
  std::array<char, 2048> buffer{};
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return urls;
    // The cast drops fractions: 0.4 ms left would become 0. The floor of 10 ms avoids spinning
    // near the end, and the search may overrun its deadline by about that much.
    auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                         std::chrono::milliseconds(10));
    if (!wait_readable(socket.native_handle(), wait)) return urls;
    udp::endpoint sender;
    std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return urls;
    // A reset on this unconnected socket concerns an earlier send, so listening goes on.
    if (ec == asio::error::connection_reset) continue;
    if (ec) return fail(ec.message());
    if (auto url = description_url_of(utf8_lossy(std::string_view(buffer.data(), n)))) urls.push_back(std::move(*url));
  }
}

Result<std::vector<CcapiCamera>> discover(std::optional<std::uint64_t> timeout_ms) {
  const auto timeout = discovery_timeout(timeout_ms);
  auto pairs = interfaces_reelles();
  if (pairs.empty()) {
    log::warn(kLog, "[CCAPI] recherche SSDP : aucune carte réseau utilisable");
    return std::vector<CcapiCamera>{};
  }
  const auto started = Clock::now();
  struct Job {
    std::optional<Result<std::vector<std::string>>> outcome;  // none: ended abnormally
    std::thread thread;
  };
  // Sized once before any thread starts: each thread keeps a reference to its job, which a growing
  // vector would invalidate.
  std::vector<Job> jobs(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The searches overlap, so three cards with a 2500 ms timeout take about 2.5 s, not 7.5 s. An
    // exception leaving a thread would end the whole program; caught here, it leaves the outcome
    // empty.
    jobs[i].thread = std::thread([&job = jobs[i], address = pairs[i].second, timeout] {
      try {
        job.outcome = chercher_sur(address, timeout);
      } catch (...) {
      }
    });
  }
  std::vector<std::pair<std::string, std::string>> to_fetch;  // (url, interface)
  std::set<std::string> taken;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The join comes before the outcome is read, as the thread writes it without a lock. Joining
    // in interface order also fixes the order of the results, whichever search ends first.
    jobs[i].thread.join();
    const auto& [name, address] = pairs[i];
    if (!jobs[i].outcome) continue;
    const auto& outcome = *jobs[i].outcome;
    if (!outcome) {
      log::warn(kLog, "[CCAPI] recherche SSDP via {} ({}) impossible : {}", name, address, outcome.error());
      continue;
    }
    log::info(kLog, "[CCAPI] recherche SSDP via {} ({}) : {} réponse(s) Canon", name, address, outcome->size());
    // A URL heard through two cards is fetched once and credited to the first card in the list.
    for (const auto& url : *outcome)
      if (taken.insert(url).second) to_fetch.emplace_back(url, name);
  }

  HttpGetOptions options;
  // The limit applies to each description, and they are fetched one after the other: three silent
  // cameras can add up to 12 s.
  options.total = std::chrono::seconds(4);
  options.no_proxy = true;
  options.fail_on_error = false;
  std::vector<CcapiCamera> cameras;
  for (const auto& [url, name] : to_fetch) {
    auto got = http_get(url, options);
    if (!got) {
      // A client error ends the run and drops the cameras found so far; any other error skips just
      // this description.
      if (got.error().client) return fail(got.error().text);
      if (got.error().body) log::warn(kLog, "[CCAPI] fiche UPnP {} illisible : {}", url, got.error().text);
      else log::warn(kLog, "[CCAPI] fiche UPnP {} injoignable : {}", url, got.error().text);
      continue;
    }
    auto camera = parser_fiche(got->text, name);
    if (!camera) {
      log::warn(kLog, "[CCAPI] fiche UPnP {} sans adresse CCAPI", url);
      continue;
    }
    bool known = false;
    // Different description URLs can lead to the same access URL; the first camera found is kept.
    for (const auto& c : cameras) known = known || c.access_url == camera->access_url;
    if (known) continue;
    log::info(kLog, "[CCAPI] boîtier trouvé : {} à {}:{} (série {}, via {})", camera->model.value_or("modèle inconnu"),
              camera->ip, camera->port, camera->serial.value_or("inconnue"), camera->interface);
    cameras.push_back(std::move(*camera));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  log::info(kLog, "[CCAPI] recherche SSDP terminée en {} ms : {} boîtier(s)", elapsed.count(), cameras.size());
  return cameras;
}

}  // namespace ostrel::capture::ccapi
