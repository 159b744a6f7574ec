// Sony bodies: the SSDP search from every local IPv4 address (Boost.Asio
// UDP sockets) and the two description GETs.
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

namespace ostrel::capture::sony {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

std::vector<std::string> local_ipv4_interfaces() {
  std::vector<std::string> out;
  auto listed = token::list_ipv4_addresses();
  // A failed listing gives the same empty result as a machine without a network, which scan_once
  // reports as kNoInterface.
  if (!listed) return out;
  for (const auto& a : *listed) {
    // The top byte is the first octet, so this leaves out the whole loopback range.
    if ((a.address >> 24) == 127) continue;
    out.push_back(asio::ip::address_v4(a.address).to_string());
  }
  return out;
}

Result<std::vector<DiscoveredCamera>> scan_once(std::chrono::milliseconds window) {
  const std::string datagram = search_datagram(search_mx(window));
  auto addresses = local_ipv4_interfaces();
  if (addresses.empty()) return fail(kNoInterface);

  asio::io_context io;
  const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
  std::vector<udp::socket> sockets;
  for (const auto& text : addresses) {
    auto local = asio::ip::make_address_v4(text);
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Port 0 lets the system pick a free port; cameras answer to that port, so the same socket
    // sends the search and receives the replies.
    if (!ec) socket.bind(udp::endpoint(local, 0), ec);
    // A failing interface is skipped; the scan fails only when none could send.
    if (ec) {
      log::debug(kScanLog, "[sony discovery] bind {} impossible: {}", text, ec.message());
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::multicast::hops(2), ignored);
    // Sends the search out through this address; otherwise the system could choose the same
    // interface for each socket.
    socket.set_option(asio::ip::multicast::outbound_interface(local), ignored);
    socket.send_to(asio::buffer(datagram), group, 0, ec);
    if (ec) {
      log::debug(kScanLog, "[sony discovery] M-SEARCH via {} refusé: {}", text, ec.message());
      continue;
    }
    // A datagram can be dropped between the readiness test and the read; a blocking read could
    // then hang past the deadline.
    socket.non_blocking(true, ignored);
    sockets.push_back(std::move(socket));
  }
  if (sockets.empty()) return fail(kNoInterface);
  log::info(kScanLog, "[sony discovery] M-SEARCH envoyé sur {} interface(s), fenêtre {} ms", sockets.size(),
            window.count());

  const auto deadline = Clock::now() + window;
  std::set<std::string> seen;
  std::vector<DiscoveredCamera> found;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    bool heard = false;
    for (auto& socket : sockets) {
      // At most 100 ms per socket, so a silent one does not starve the others: with four silent
      // sockets a pass takes up to 400 ms.
      auto wait = std::min(remaining, std::chrono::milliseconds(100));
      if (!wait_readable(socket.native_handle(), wait)) continue;
      udp::endpoint sender;
      boost::system::error_code ec;
      std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
      if (ec) continue;
      heard = true;
      // The converted text is a temporary that ends with this statement; the announcement owns its
      // strings, so nothing points back into it.
      auto announcement = parse_ssdp(utf8_lossy(std::string_view(buffer.data(), n)));
      if (!announcement || !announcement->is_sony_imaging()) continue;
      auto camera = DiscoveredCamera::from_announcement(*announcement);
      // A camera heard on several interfaces or answering twice is kept once, with the location of
      // its first answer.
      if (!camera || !seen.insert(camera->udn).second) continue;
      log::info(kScanLog, "[sony discovery] boîtier {} ({}) via {}:{}", camera->udn, camera->location,
                sender.address().to_string(), sender.port());
      found.push_back(std::move(*camera));
    }
    // If the waits fail immediately instead of timing out, this pause keeps the loop from spinning
    // until the deadline.
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return found;
}

Result<SonyDescribeResult> describe(const std::string& location) {
  HttpGetOptions options;
  // The limit applies to each GET, so the two together can take 10 seconds.
  options.total = std::chrono::seconds(5);
  auto fetch = [&](const std::string& url) -> Result<std::string> {
    auto got = http_get(url, options);
    if (!got) return fail("description HTTP: " + got.error().text);
    return std::move(got->text);
  };
  OSTREL_TRY(auto dd_text, fetch(location));
  OSTREL_TRY(auto device, parse_dd_xml(dd_text));
  OSTREL_TRY(auto imaging_url, resolve_scpd_url(location, device.scpd_url));
  OSTREL_TRY(auto imaging_text, fetch(imaging_url));
  OSTREL_TRY(auto imaging, parse_imaging_desc_xml(imaging_text));
  log::info(kDescriptionLog, "[sony description] {} ({}) serveur {} ptp {} ssh={} appairage={}", imaging.model_name,
            device.udn, imaging.server_version, imaging.ptp_versions.value_or("absent"), imaging.ssh_support,
            name_of(imaging.pairing_necessity));
  return describe_result(location, device, imaging);
}

}  // namespace ostrel::capture::sony
