/*
 * Finds services on the local network by multicast DNS and hands each one to a callback with its
 * port and addresses. Browser::start opens up to two sockets, sends the first query and starts one
 * thread, which then runs every timer and reception. Answers fill a table of instances and a table
 * of host addresses; whatever an instance still lacks is asked for at once, then again by a timer.
 * The tables have no lock, because after the start that thread alone touches them, and the
 * callback runs on it too.
 */
#include "nikon/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/core.h>

#include <array>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/log.h"

namespace ostrel::nikon::mdns {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "ostrel_lib::network::nikon::discovery";
constexpr std::uint16_t kPort = 5353;

// Changes ASCII letters only, whatever the locale, which suits DNS names.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

BrowseOptions& default_browse_options() {
  static BrowseOptions o;
  return o;
}

// ---- the browser ------------------------------------------------------------------

struct Browser::Impl {
  // What is known of one service. It stays in the table after being reported, so that repeated
  // answers do not report it again.
  struct Instance {
    std::string fullname;
    std::string host;
    std::uint16_t port = 0;
    bool has_srv = false;
    bool reported = false;
    Clock::time_point seen{};      // first PTR
    Clock::time_point srv_at{};    // SRV received
    // The zero time means that nothing has been asked yet, and lets handle send the question
    // without delay.
    Clock::time_point asked{};     // last SRV/TXT or address query
  };

  std::string service;
  OnResolved on_resolved;
  BrowseOptions options;
  // Declared before the sockets and timers that use it: members are destroyed in reverse order, so
  // it outlives them.
  asio::io_context io;
  std::optional<udp::socket> multicast;  // bound to 5353
  std::optional<udp::socket> unicast;    // ephemeral port
  std::vector<asio::ip::address_v4> interfaces;
  asio::steady_timer query_timer{io};
  asio::steady_timer resolve_timer{io};
  std::chrono::milliseconds query_interval{1000};
  std::map<std::string, Instance> instances;                    // by lower-cased name
  std::map<std::string, std::vector<std::string>> host_addresses;  // by lower-cased host
  // One buffer and one sender per socket, as both receptions are pending at the same time and
  // write into them.
  std::array<std::uint8_t, 9000> mbuf{}, ubuf{};
  udp::endpoint msender, usender;
  std::uint16_t next_id = 1;
  std::thread thread;

  // Lists the IPv4 addresses of the interfaces that are up, do multicast and are not loopback,
  // without duplicates. A failure gives an empty list, and send then leaves the choice of
  // interface to the system.
  static std::vector<asio::ip::address_v4> multicast_interfaces() {
    std::vector<asio::ip::address_v4> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      unsigned flags = i->ifa_flags;
      if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      auto a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
  }

  // Sends the query from each open socket on each interface. A multicast packet leaves by one
  // interface only, hence the change of outbound interface before each send.
  void send(const std::vector<std::uint8_t>& query) {
    udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), kPort);
    auto send_on = [&](udp::socket& s) {
      boost::system::error_code ec;
      if (interfaces.empty()) {
        s.send_to(asio::buffer(query), group, 0, ec);
        return;
      }
      for (const auto& itf : interfaces) {
        s.set_option(asio::ip::multicast::outbound_interface(itf), ec);
        s.send_to(asio::buffer(query), group, 0, ec);
        if (ec) log::debug(kLog, "[nikon] mDNS : envoi sur {} impossible : {}", itf.to_string(), ec.message());
      }
    };
    if (multicast) send_on(*multicast);
    if (unicast) send_on(*unicast);
  }

  void ask(const std::vector<std::pair<std::string, std::uint16_t>>& questions) { send(build_query(next_id++, questions)); }

  void schedule_browse() {
    ask({{service, kPtr}});
    query_timer.expires_after(query_interval);
    // Doubled after the current wait is armed: 1 s, 2 s, 4 s and so on to 32 s, then 60 s instead
    // of 64.
    query_interval = std::min(query_interval * 2, std::chrono::milliseconds(60000));
    query_timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) schedule_browse();
    });
  }

  // Looks at the unfinished instances every 250 ms, but repeats a question for one of them after a
  // second at the earliest.
  void schedule_resolve() {
    resolve_timer.expires_after(std::chrono::milliseconds(250));
    resolve_timer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      auto now = Clock::now();
      for (auto& [key, inst] : instances) {
        if (inst.reported) continue;
        if (!inst.has_srv) {
          if (now - inst.asked >= std::chrono::seconds(1)) {
            inst.asked = now;
            ask({{inst.fullname, kSrv}, {inst.fullname, kTxt}});
          }
          continue;
        }
        // The host is known but no address came within the grace time: the service is reported
        // with an empty address list rather than held back for good.
        if (now - inst.srv_at >= options.address_grace) {
          report(inst);
          continue;
        }
        if (now - inst.asked >= std::chrono::seconds(1)) {
          inst.asked = now;
          ask({{inst.host, kA}, {inst.host, kAaaa}});
        }
      }
      schedule_resolve();
    });
  }

  // Reports an instance once; addresses learnt later are stored but not sent to the callback
  // again.
  void report(Instance& inst) {
    inst.reported = true;
    ResolvedService s;
    s.fullname = inst.fullname;
    s.port = inst.port;
    if (auto it = host_addresses.find(lower(inst.host)); it != host_addresses.end()) s.addresses = it->second;
    log::debug(kLog, "[nikon] mDNS : {} résolu ({} adresse(s), port {})", s.fullname, s.addresses.size(), s.port);
    // Runs on the browser's thread, so the callback must not destroy or shut down the browser: the
    // thread would be joining itself.
    if (on_resolved) on_resolved(s);
  }

  // The leading dot and the strict size test require a label before the service: for
  // "_x._tcp.local", "cam._x._tcp.local" passes, while "_x._tcp.local" and "cam_x._tcp.local" do
  // not.
  bool in_service(const std::string& name) const {
    std::string n = lower(name), suffix = "." + lower(service);
    return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // Reads all the records before judging any instance, so their order in the packet does not
  // matter: an address placed before its SRV still counts. Queries, including our own coming back,
  // are dropped.
  void handle(const std::uint8_t* data, std::size_t size) {
    auto m = parse_message(data, size);
    if (!m || !m->response) return;
    auto now = Clock::now();
    for (const auto& r : m->records) {
      if (r.ttl == 0) continue;  // goodbye
      if (r.type == kPtr && same_name(r.name, service) && in_service(r.target)) {
        auto [it, inserted] = instances.try_emplace(lower(r.target));
        if (inserted) {
          it->second.fullname = r.target;
          it->second.seen = now;
        }
      }
    }
    for (const auto& r : m->records) {
      if (r.ttl == 0) continue;
      if (r.type == kSrv && in_service(r.name)) {
        // An SRV can arrive without its PTR, so it may create the instance as well.
        auto [it, inserted] = instances.try_emplace(lower(r.name));
        auto& inst = it->second;
        if (inserted) {
          inst.fullname = r.name;
          inst.seen = now;
        }
        if (!inst.has_srv) {
          inst.has_srv = true;
          inst.srv_at = now;
          inst.host = r.target;
          inst.port = r.port;
          // The time of the SRV question is erased so that the address question goes out in this
          // same call, not a second later.
          inst.asked = Clock::time_point{};
        }
      } else if (r.type == kA || r.type == kAaaa) {
        // Kept for any host, even one no instance names yet, since its SRV may come in a later
        // packet.
        auto& list = host_addresses[lower(r.name)];
        if (std::find(list.begin(), list.end(), r.address) == list.end()) list.push_back(r.address);
      }
    }
    std::vector<std::pair<std::string, std::uint16_t>> questions;
    for (auto& [key, inst] : instances) {
      if (inst.reported) continue;
      if (inst.has_srv) {
        auto it = host_addresses.find(lower(inst.host));
        if (it != host_addresses.end() && !it->second.empty()) {
          report(inst);
        } else if (inst.asked == Clock::time_point{}) {
          inst.asked = now;
          questions.emplace_back(inst.host, kA);
          questions.emplace_back(inst.host, kAaaa);
        }
      } else if (inst.asked == Clock::time_point{}) {
        inst.asked = now;
        questions.emplace_back(inst.fullname, kSrv);
        questions.emplace_back(inst.fullname, kTxt);
      }
    }
    if (!questions.empty()) ask(questions);
  }

  void receive(udp::socket& s, std::array<std::uint8_t, 9000>& buf, udp::endpoint& sender) {
    s.async_receive_from(asio::buffer(buf), sender, [this, &s, &buf, &sender](const boost::system::error_code& ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) handle(buf.data(), n);
      // Each reception arms the next. An error other than a cancellation does not end the chain.
      receive(s, buf, sender);
    });
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::~Browser() { shutdown(); }

// Stopping the context makes run return, and the join ensures that no handler still uses Impl when
// it is destroyed. A second call finds nothing to join.
void Browser::shutdown() {
  if (!impl_) return;
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Either socket is enough to browse; the start fails when neither could be opened, with the first
// error met.
std::expected<std::unique_ptr<Browser>, std::string> Browser::start(const std::string& service_type,
                                                                   OnResolved on_resolved, BrowseOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->service = service_type;
  impl->on_resolved = std::move(on_resolved);
  impl->options = options;
  impl->interfaces = Impl::multicast_interfaces();
  boost::system::error_code ec;
  std::string first_error;
  auto group = asio::ip::make_address_v4("224.0.0.251");
  if (options.multicast) {
    udp::socket s(impl->io);
    s.open(udp::v4(), ec);
    if (!ec) {
      // Port 5353 is often held by the system's own mDNS service; both reuse options are set
      // before the bind, where they take effect.
      s.set_option(asio::socket_base::reuse_address(true), ec);
      int one = 1;
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      s.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
    }
    if (!ec) {
      s.set_option(asio::ip::multicast::hops(255), ec);
      for (const auto& itf : impl->interfaces) {
        // A separate error code, so that one interface refusing the group does not discard the
        // socket.
        boost::system::error_code jec;
        s.set_option(asio::ip::multicast::join_group(group, itf), jec);
        if (jec) log::debug(kLog, "[nikon] mDNS : groupe non rejoint sur {} : {}", itf.to_string(), jec.message());
      }
      impl->multicast.emplace(std::move(s));
    } else {
      first_error = ec.message();
      log::debug(kLog, "[nikon] mDNS : port 5353 indisponible ({}), réponses en unicast seulement", ec.message());
    }
  }
  if (options.unicast) {
    udp::socket s(impl->io);
    ec.clear();
    s.open(udp::v4(), ec);
    // Port 0 lets the system choose. Responders answer a query from a port other than 5353
    // directly to that port, so this socket works without the shared one.
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) {
      s.set_option(asio::ip::multicast::hops(255), ec);
      impl->unicast.emplace(std::move(s));
    } else if (first_error.empty()) {
      first_error = ec.message();
    }
  }
  if (!impl->multicast && !impl->unicast) return std::unexpected(first_error.empty() ? "no socket" : first_error);
  std::random_device rd;
  impl->next_id = static_cast<std::uint16_t>(rd());
  // Impl stays at the same heap address when its unique_ptr moves into the Browser, so the
  // handlers can keep this pointer.
  Impl* p = impl.get();
  // The receptions and timers are armed before the thread starts: run returns at once when it has
  // no work.
  if (p->multicast) p->receive(*p->multicast, p->mbuf, p->msender);
  if (p->unicast) p->receive(*p->unicast, p->ubuf, p->usender);
  p->schedule_browse();
  p->schedule_resolve();
  p->thread = std::thread([p] {
    try {
      p->io.run();
    } catch (const std::exception& e) {
      log::warn(kLog, "[nikon] mDNS : navigation interrompue : {}", e.what());
    }
  });
  return std::unique_ptr<Browser>(new Browser(std::move(impl)));
}

}  // namespace ostrel::nikon::mdns
