#pragma once
// The office-server double (tests/tools/office_server/office_server.py) run
// as a child process on loopback, with its control port.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::receiver::testing {

class OfficeDouble {
 public:
  // Starts the double; certificates are made in (or reused from) `folder`.
  explicit OfficeDouble(const std::filesystem::path& folder, std::string_view code = "ABCD2345");
  ~OfficeDouble();
  OfficeDouble(const OfficeDouble&) = delete;
  OfficeDouble& operator=(const OfficeDouble&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "valid", "expired", "wrong_name", "impostor"
  std::string fingerprint(std::string_view cert) const;
  std::string pem(std::string_view cert) const;

  // POST to the control port; answers the JSON reply.
  nlohmann::json control(std::string_view path, const nlohmann::json& body = nlohmann::json::object()) const;
  nlohmann::json requests() const;  // the requests that reached the HTTP layer
  std::size_t count(std::string_view method, std::string_view path) const;
  void use_cert(std::string_view name) const { control("/cert", {{"name", name}}); }
  void override_route(std::string_view path, int status, std::string_view body,
                      std::string_view content_type = "application/json") const;
  void stop() const { control("/stop"); }
  void start() const { control("/start"); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  nlohmann::json certs_;
};

}  // namespace ostrel::receiver::testing
