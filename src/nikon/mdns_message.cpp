// DNS messages of the mDNS querier: parsing of received datagrams (any
// bytes from the network) and building of queries. No socket, no log.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "nikon/mdns.h"

namespace ostrel::nikon::mdns {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kClassIn = 1;

// Network byte order, high byte first. There is no bounds check here, so callers make sure that
// two bytes (four for be32) are present.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads a possibly compressed name at `offset`; moves `offset` past it.
bool read_name(const std::uint8_t* data, std::size_t size, std::size_t& offset, std::string& out) {
  std::size_t at = offset;
  bool jumped = false;
  int jumps = 0;
  std::size_t total = 0;
  out.clear();
  for (;;) {
    if (at >= size) return false;
    std::uint8_t len = data[at];
    if ((len & 0xC0) == 0xC0) {
      // The jump limit ends pointer loops, since a pointer may lead back to itself.
      if (at + 1 >= size || ++jumps > 64) return false;
      // The low 14 bits are an offset from the start of the datagram: bytes C0 0C give 12, the
      // first byte behind the header.
      std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | data[at + 1]);
      if (!jumped) offset = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // Only 00 and 11 are accepted as top bits, so from here on `len` is at most 63.
    if ((len & 0xC0) != 0) return false;
    if (len == 0) {
      if (!jumped) offset = at + 1;
      // The root name has no labels; it becomes "." so that a name read successfully is never
      // empty.
      if (out.empty()) out = ".";
      return true;
    }
    if (at + 1 + len > size) return false;
    // Counted across jumps, and equal to the length of `out`, so pointers cannot build a text
    // longer than 255 characters.
    total += len + 1;
    if (total > 255) return false;
    out.append(reinterpret_cast<const char*>(data + at + 1), len);
    out.push_back('.');
    at += 1 + len;
  }
}

// Writes length-prefixed labels without compression: "_tcp.local." becomes 4 "_tcp" 5 "local" 0.
// Empty labels are skipped, so the trailing dot is optional and "." gives just the closing zero.
void write_name(std::vector<std::uint8_t>& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A longer label is cut to 63 bytes, because a larger length would set the bits that mark a
    // pointer.
    std::size_t len = std::min<std::size_t>(dot - start, 63);
    if (len > 0) {
      out.push_back(static_cast<std::uint8_t>(len));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(start + len));
    }
    start = dot + 1;
  }
  out.push_back(0);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool same_name(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Walks the questions, then the records, with `at` as the single read position. One malformed
// entry discards the whole message; bytes behind the last counted record are ignored.
std::optional<Message> parse_message(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return std::nullopt;
  Message m;
  m.id = be16(data);
  m.response = (data[2] & 0x80) != 0;
  std::size_t qd = be16(data + 4), an = be16(data + 6), ns = be16(data + 8), ar = be16(data + 10);
  std::size_t at = 12;
  // The counts come from the sender, but each pass consumes input or returns, so a large count
  // over a short datagram ends quickly.
  for (std::size_t i = 0; i < qd; ++i) {
    std::string name;
    if (!read_name(data, size, at, name) || at + 4 > size) return std::nullopt;
    m.questions.emplace_back(std::move(name), be16(data + at));
    at += 4;
  }
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    Record r;
    if (!read_name(data, size, at, r.name) || at + 10 > size) return std::nullopt;
    r.type = be16(data + at);
    r.rclass = be16(data + at + 2) & 0x7FFF;
    r.ttl = be32(data + at + 4);
    std::size_t rdlen = be16(data + at + 8);
    at += 10;
    if (at + rdlen > size) return std::nullopt;
    std::size_t rd = at;
    switch (r.type) {
      case kPtr: {
        std::size_t p = rd;
        // The name is read against the whole datagram, as its pointers may lead to earlier
        // records. `p` is a copy, so `at` still advances by exactly rdlen.
        if (!read_name(data, size, p, r.target)) return std::nullopt;
        break;
      }
      case kSrv: {
        // Priority, weight and port take six bytes, and the shortest host name one more.
        if (rdlen < 7) return std::nullopt;
        r.port = be16(data + rd + 4);
        std::size_t p = rd + 6;
        if (!read_name(data, size, p, r.target)) return std::nullopt;
        break;
      }
      case kA: {
        if (rdlen != 4) return std::nullopt;
        asio::ip::address_v4::bytes_type b{};
        std::copy(data + rd, data + rd + 4, b.begin());
        r.address = asio::ip::address_v4(b).to_string();
        break;
      }
      case kAaaa: {
        if (rdlen != 16) return std::nullopt;
        asio::ip::address_v6::bytes_type b{};
        std::copy(data + rd, data + rd + 16, b.begin());
        r.address = asio::ip::address_v6(b).to_string();
        break;
      }
      case kTxt: {
        std::size_t p = rd;
        // Each string has a length byte in front and must end inside the record data. Empty data
        // gives no strings, a zero length gives an empty one.
        while (p < rd + rdlen) {
          std::size_t l = data[p];
          if (p + 1 + l > rd + rdlen) return std::nullopt;
          r.txt.emplace_back(reinterpret_cast<const char*>(data + p + 1), l);
          p += 1 + l;
        }
        break;
      }
      // Other types are kept with their header fields and no decoded data.
      default:
        break;
    }
    at += rdlen;
    m.records.push_back(std::move(r));
  }
  return m;
}

std::vector<std::uint8_t> build_query(std::uint16_t id, const std::vector<std::pair<std::string, std::uint16_t>>& questions,
                                      bool unicast_response) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0,
                                static_cast<std::uint8_t>(questions.size() >> 8),
                                static_cast<std::uint8_t>(questions.size()), 0, 0, 0, 0, 0, 0};
  for (const auto& [name, type] : questions) {
    write_name(out, name);
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
    // With the QU bit, class IN goes out as 0x8001.
    std::uint16_t cls = kClassIn | (unicast_response ? 0x8000 : 0);
    out.push_back(static_cast<std::uint8_t>(cls >> 8));
    out.push_back(static_cast<std::uint8_t>(cls));
  }
  return out;
}

}  // namespace ostrel::nikon::mdns
