#pragma once
// The FTP protocol engine on Boost.Asio (kept out of this header): the
// control connections with their commands, passive data connections in a
// fixed port range, the login check and the presence notifications. Every
// file operation goes through the TrackedFs the storage factory makes for
// each client connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "capture/ftp_transfers.h"

namespace ostrel::capture {

struct FtpServerConfig {
  std::string listen_address = "0.0.0.0";
  std::uint16_t port = 2121;
  std::uint16_t passive_first = 50000;
  std::uint16_t passive_last = 50100;
  std::string greeting = "ostrel FTP Server Ready";
  std::string username;
  std::string password;
  // A control connection (or a data connection) silent this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  // A passive port nobody connected to is closed this long after the PASV
  // reply (the transfer command waits for its data connection that long).
  std::chrono::milliseconds passive_timeout{std::chrono::seconds(15)};
  // Once the client has closed its control connection, an upload still
  // receiving goes on while its bytes keep coming, silent at most this long.
  std::chrono::milliseconds orphan_idle_timeout{std::chrono::seconds(30)};
  // Control connections at once, in all and from one address.
  unsigned max_connections = 64;
  unsigned max_connections_per_address = 8;
  // Of those, the ones not logged in yet, in all and from one address. They
  // never keep a camera out: when a bound is reached, the one that has
  // waited longest (of the address holding the most) is closed to make
  // room; a logged-in client's place is never taken.
  unsigned max_connections_before_login = 32;
  unsigned max_connections_before_login_per_address = 4;
  // A connection not logged in this long after it opened is closed.
  std::chrono::milliseconds login_timeout{std::chrono::seconds(30)};
  // A failed login is answered after a delay that grows with the failures
  // of its address: this long for the first, doubled for each next one up
  // to 16 times as long; a successful login from the address clears them.
  std::chrono::milliseconds login_delay{std::chrono::milliseconds(500)};
  // Called once per client connection.
  std::function<std::unique_ptr<TrackedFs>()> storage;
  // Presence: (user name, trace id of the connection).
  std::function<void(const std::string&, const std::string&)> on_login;
  std::function<void(const std::string&, const std::string&)> on_logout;
  unsigned threads = 2;
};

class FtpServer {
 public:
  // Binds the listening socket now and starts serving on threads of its
  // own. The error is the system's description of the failed bind.
  static Result<std::unique_ptr<FtpServer>> start(FtpServerConfig config);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // Closes every connection and waits for the threads; every TrackedFs is
  // dropped. No presence notification is sent from then on.
  void stop();
  std::uint16_t port() const;

  struct Impl;  // the engine (ftp_server.cpp)

 private:
  explicit FtpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::capture
