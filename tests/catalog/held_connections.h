#pragma once
// A hostile host of the practice's network, for the servers' tests: it opens
// TCP connections to a port on 127.0.0.1, each from a source address of the
// loopback range (127.0.0.2, 127.0.0.3, ... stand for several machines),
// sends what it is told and holds them. The test then asks which ones the
// server has closed. Nothing here blocks: reads are non-blocking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

class HeldConnections {
 public:
  HeldConnections() = default;
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;
  ~HeldConnections() { close_all(); }

  // One more connection to 127.0.0.1:port from `source`, which then sends
  // `bytes`. False when it could not connect.
  bool open(std::uint16_t port, const std::string& source, std::string_view bytes = {}) {
    int fd = connect_from(port, source);
    if (fd < 0) return false;
    conns_.push_back(Conn{fd, source, {}, false});
    return bytes.empty() || send(conns_.size() - 1, bytes);
  }

  // Connection i again, from the same source (a host that comes back once
  // the server closed it), which then sends `bytes`. False when it could
  // not connect (the connection then counts as closed).
  bool reopen(std::size_t i, std::uint16_t port, std::string_view bytes = {}) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = connect_from(port, c.source);
    c.received.clear();
    c.closed = c.fd < 0;
    return !c.closed && (bytes.empty() || send(i, bytes));
  }

  bool send(std::size_t i, std::string_view bytes) {
    return ::send(conns_[i].fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  std::size_t size() const { return conns_.size(); }
  const std::string& source(std::size_t i) const { return conns_[i].source; }

  // Whether the server still holds connection i (what it sent is kept).
  bool is_open(std::size_t i) {
    Conn& c = conns_[i];
    if (c.closed) return false;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      c.closed = true;  // the end of the stream, or a reset
      return false;
    }
  }
  std::size_t still_open() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) n += is_open(i) ? 1 : 0;
    return n;
  }
  std::size_t still_open_from(const std::string& source) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) n += conns_[i].source == source && is_open(i) ? 1 : 0;
    return n;
  }
  // What connection i has received so far.
  const std::string& received(std::size_t i) {
    is_open(i);
    return conns_[i].received;
  }

  // Waits until the server closes connection i, at most `limit`: the time
  // it took from this call, or nothing.
  std::optional<std::chrono::duration<double>> wait_closed(std::size_t i, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (is_open(i)) {
      const auto spent = std::chrono::steady_clock::now() - start;
      if (spent >= limit) return std::nullopt;
      pollfd p{conns_[i].fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return std::chrono::steady_clock::now() - start;
  }

  void close_all() {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    conns_.clear();
  }

 private:
  static int connect_from(std::uint16_t port, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  struct Conn {
    int fd;
    std::string source;
    std::string received;
    bool closed;
  };
  std::vector<Conn> conns_;
};

}  // namespace ostrel::testing
