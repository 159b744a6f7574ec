/*
 * Answers HTTP requests on a loopback port with whatever a handler returns, from one background
 * thread. The constructor binds and listens before it starts the thread, so url() works as soon as
 * the object exists. For each connection serve() reads the head and the declared body, calls the
 * handler, sends its reply and closes. The handler runs on the server thread, so data it shares
 * with the test needs its own synchronisation.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tests of the shell's HTTP
// clients: one connection at a time, each answered and closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace ostrel::testing {

class LoopbackHttp {
 public:
  struct Request {
    std::string method, path, head, body;
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // Order matters: the thread sees the flag within one 50 ms poll when idle, and the socket is
    // closed after the join because serve() still uses it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[8192];
      std::size_t header_end = std::string::npos;
      std::size_t need = 0;
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Searches all data so far, since the blank line may be split between two reads.
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
          auto cl = data.find("Content-Length: ");
          if (cl == std::string::npos) cl = data.find("content-length: ");
          // The header name with its colon and space is 16 characters. A match beyond the head
          // belongs to the body and does not count.
          need = cl != std::string::npos && cl < header_end ? std::stoul(data.substr(cl + 16)) : 0;
        }
        // With the head ending at 60 and a body of 5, reading stops at 60 + 4 + 5 = 69 bytes.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
      }
      Request req;
      req.head = data.substr(0, header_end);
      req.body = header_end == std::string::npos ? "" : data.substr(header_end + 4);
      req.method = req.head.substr(0, req.head.find(' '));
      auto sp = req.head.find(' ');
      // "GET /a?x=1 HTTP/1.1" gives "/a?x=1": the query stays in the path.
      req.path = req.head.substr(sp + 1, req.head.find(' ', sp + 1) - sp - 1);
      Reply r = handler_(req);
      std::string out = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n", r.status,
                                    r.body.size());
      for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
      out += "\r\n" + r.body;
      std::size_t off = 0;
      while (off < out.size()) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
        // into an error instead of a signal that ends the test process.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrel::testing
