#pragma once
// Finding Nikon bodies by mDNS ("_ptp._tcp.local.") for the scan and for
// the reconnection of a paired body.
#include "core/json_fwd.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nikon/mdns.h"
#include "nikon/profiles.h"
#include "nikon/transport.h"

namespace ostrel::nikon {

inline constexpr std::string_view kPtpService = "_ptp._tcp.local.";

struct DiscoveredCamera {
  std::string name;      // fullname without "._ptp._tcp.local."
  std::string fullname;
  std::vector<SocketAddr> addrs;  // IPv4 before IPv6, then by address and port

  static DiscoveredCamera from_info(const mdns::ResolvedService& service);
  // {name, fullname, addr}: addr is the first address, or "".
  OrderedJson summary() const;
};

namespace discovery {
struct Error {
  enum class Kind { Daemon, ChannelClosed };
  Kind kind = Kind::Daemon;
  std::string message;
  std::string text() const;
};
}  // namespace discovery

class Discovery {
 public:
  static std::expected<Discovery, discovery::Error> start();
  Discovery(Discovery&&) noexcept;
  Discovery& operator=(Discovery&&) noexcept;
  ~Discovery();
  // The next camera, or none when the time runs out.
  std::optional<DiscoveredCamera> next(std::chrono::milliseconds timeout);
  // Shuts the browser down; the Discovery is spent.
  void stop();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DiscoveredCamera> items;
  };
  Discovery() = default;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<mdns::Browser> browser_;
};

// Every camera seen during the window, first resolution of each full name.
std::expected<std::vector<DiscoveredCamera>, discovery::Error> scan_once(std::chrono::milliseconds window);

// With a Bonjour name in the profile: that full name exactly; without: the
// camera name exactly.
bool profile_matches(const profiles::NikonProfile& profile, const DiscoveredCamera& camera);

}  // namespace ostrel::nikon
