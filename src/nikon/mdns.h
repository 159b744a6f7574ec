#pragma once
// A small multicast DNS querier (RFC 6762, DNS-SD browse of RFC 6763) of
// our own, so that finding cameras needs no mDNS daemon on the machine:
// IPv4 224.0.0.251:5353 on every multicast-capable interface, PTR, SRV,
// TXT, A and AAAA records, answers taken both in multicast (queries sent
// from port 5353) and in legacy unicast (queries sent from a port of its
// own, answered straight back to it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::nikon::mdns {

// ---- DNS messages ----------------------------------------------------------

enum RecordType : std::uint16_t { kA = 1, kPtr = 12, kTxt = 16, kAaaa = 28, kSrv = 33, kAny = 255 };

struct Record {
  std::string name;  // as written, labels joined by "." with a trailing "."
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;  // cache-flush bit removed
  std::uint32_t ttl = 0;
  // Decoded data by type.
  std::string target;                 // PTR: instance; SRV: host
  std::uint16_t port = 0;             // SRV
  std::string address;                // A, AAAA: text form
  std::vector<std::string> txt;       // TXT strings
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<std::pair<std::string, std::uint16_t>> questions;
  std::vector<Record> records;  // answers, authority and additional, in order
};

// Parses one datagram; none when it is not a well-formed DNS message.
std::optional<Message> parse_message(const std::uint8_t* data, std::size_t size);

// A query with the given (name, type) questions; `unicast_response` sets
// the QU bit of each question.
std::vector<std::uint8_t> build_query(std::uint16_t id, const std::vector<std::pair<std::string, std::uint16_t>>& questions,
                                      bool unicast_response = false);

// Case-insensitive comparison of DNS names (ASCII letters only).
bool same_name(const std::string& a, const std::string& b);

// ---- browsing ----------------------------------------------------------------

struct ResolvedService {
  std::string fullname;                // "Z 6_2001234._ptp._tcp.local."
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // IPv4 and IPv6 texts (no scope)
};

struct BrowseOptions {
  bool multicast = true;  // queries from port 5353, answers by multicast
  bool unicast = true;    // legacy unicast queries from a port of our own
  // A service whose host gives no address within this time is reported
  // without addresses.
  std::chrono::milliseconds address_grace{3000};
};

// One running browse of one service type on its own thread.
class Browser {
 public:
  using OnResolved = std::function<void(const ResolvedService&)>;
  // Fails with the socket error when no socket can be opened at all.
  static std::expected<std::unique_ptr<Browser>, std::string> start(const std::string& service_type,
                                                                   OnResolved on_resolved, BrowseOptions options = {});
  ~Browser();
  // Stops the thread; no callback runs once it returns.
  void shutdown();

  struct Impl;

 private:
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Test hook: the options every Discovery starts its browser with.
BrowseOptions& default_browse_options();

}  // namespace ostrel::nikon::mdns
