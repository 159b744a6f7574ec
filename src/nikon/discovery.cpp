/*
 * Browses mDNS for PTP cameras and hands them over one at a time or as the result of a timed scan.
 * The browser's callback turns each resolved service into a DiscoveredCamera and puts it in a
 * queue shared under a mutex, from which next() takes the oldest. scan_once() runs that cycle
 * until its window closes and drops repeated full names, while profile_matches() decides whether a
 * camera is the one a profile describes.
 */
#include "nikon/discovery.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "core/json.h"
#include "core/log.h"

namespace ostrel::nikon {

namespace {
constexpr std::string_view kLog = "ostrel_lib::network::nikon::discovery";
}

std::string discovery::Error::text() const {
  if (kind == Kind::ChannelClosed) return "mDNS browse channel closed";
  return "mDNS daemon: " + message;
}

DiscoveredCamera DiscoveredCamera::from_info(const mdns::ResolvedService& s) {
  DiscoveredCamera c;
  c.fullname = s.fullname;
  std::string suffix = "." + std::string(kPtpService);
  if (c.fullname.size() >= suffix.size() &&
      c.fullname.compare(c.fullname.size() - suffix.size(), suffix.size(), suffix) == 0)
    c.name = c.fullname.substr(0, c.fullname.size() - suffix.size());
  else
    c.name = c.fullname;
  struct Key {
    boost::asio::ip::address ip;
    SocketAddr addr;
  };
  std::vector<Key> keys;
  for (const auto& text : s.addresses) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(text, ec);
    // Text that is not an IP address is skipped, so a camera can end up with no address at all.
    if (ec) continue;
    SocketAddr a;
    a.ip = ip.to_string();
    a.v6 = ip.is_v6();
    a.port = s.port;
    keys.push_back({ip, a});
  }
  // The order matters beyond looks: summary() shows the first address, so an IPv4 one wins
  // whenever there is one.
  std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
    if (x.ip.is_v4() != y.ip.is_v4()) return x.ip.is_v4();
    if (x.ip != y.ip) return x.ip < y.ip;
    return x.addr.port < y.addr.port;
  });
  for (auto& k : keys) c.addrs.push_back(std::move(k.addr));
  return c;
}

OrderedJson DiscoveredCamera::summary() const {
  OrderedJson j;
  j["name"] = name;
  j["fullname"] = fullname;
  j["addr"] = addrs.empty() ? std::string() : addrs.front().text();
  return j;
}

Discovery::Discovery(Discovery&&) noexcept = default;
Discovery& Discovery::operator=(Discovery&&) noexcept = default;
Discovery::~Discovery() { stop(); }

std::expected<Discovery, discovery::Error> Discovery::start() {
  Discovery d;
  d.queue_ = std::make_shared<Queue>();
  // The callback holds only a weak reference, so a service resolved after the Discovery is gone is
  // dropped instead of touching a dead queue.
  std::weak_ptr<Queue> weak = d.queue_;
  auto browser = mdns::Browser::start(
      std::string(kPtpService),
      [weak](const mdns::ResolvedService& s) {
        auto q = weak.lock();
        if (!q) return;
        std::lock_guard lk(q->mutex);
        q->items.push_back(DiscoveredCamera::from_info(s));
        q->cv.notify_all();
      },
      mdns::default_browse_options());
  if (!browser) return std::unexpected(discovery::Error{discovery::Error::Kind::Daemon, browser.error()});
  d.browser_ = std::move(*browser);
  return d;
}

std::optional<DiscoveredCamera> Discovery::next(std::chrono::milliseconds timeout) {
  // A moved-from Discovery has no queue and answers none at once.
  if (!queue_) return std::nullopt;
  std::unique_lock lk(queue_->mutex);
  if (!queue_->cv.wait_for(lk, timeout, [this] { return !queue_->items.empty(); })) return std::nullopt;
  auto c = std::move(queue_->items.front());
  queue_->items.pop_front();
  return c;
}

// Resetting the browser makes a second call do nothing, so the destructor can follow an explicit
// stop. The queue stays, with what it already holds.
void Discovery::stop() {
  if (browser_) {
    browser_->shutdown();
    browser_.reset();
  }
}

std::expected<std::vector<DiscoveredCamera>, discovery::Error> scan_once(std::chrono::milliseconds window) {
  // Set before the browser starts, so its start-up counts in the window.
  auto deadline = std::chrono::steady_clock::now() + window;
  auto d = Discovery::start();
  if (!d) return std::unexpected(d.error());
  std::vector<DiscoveredCamera> found;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The cast rounds down, so the extra millisecond covers the remainder: with 0.4 ms left the
    // wait is 1 ms, not 0.
    auto c = d->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    if (!c) break;
    if (std::any_of(found.begin(), found.end(), [&](const DiscoveredCamera& f) { return f.fullname == c->fullname; }))
      continue;
    log::debug(kLog, "[nikon] scan : {} trouvé", c->fullname);
    found.push_back(std::move(*c));
  }
  d->stop();
  return found;
}

bool profile_matches(const profiles::NikonProfile& profile, const DiscoveredCamera& camera) {
  if (profile.bonjour_fullname.empty()) return profile.camera_name == camera.name;
  return profile.bonjour_fullname == camera.fullname;
}

}  // namespace ostrel::nikon
