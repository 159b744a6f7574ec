/*
 * Runs the Python office server as a child process and steers it over plain HTTP on loopback. The
 * constructor waits for one JSON line on the child's output, which gives the two ports and the
 * certificates. Certificate lookups read that record, while changes and log queries are blocking
 * requests to the control port. The destructor ends the child and waits for it.
 */
#include "receiver/receiver_test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <curl/curl.h>

extern char** environ;

namespace ostrel::receiver::testing {

namespace {

// curl may deliver a body in several pieces, so each is appended. Returning any other count would
// abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Only transport failures throw; an HTTP error status still returns its body.
std::string http_plain(const std::string& method, const std::string& url, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps loopback requests direct even when the environment names a proxy.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error("control port: " + std::string(curl_easy_strerror(rc)));
  return out;
}

}  // namespace

OfficeDouble::OfficeDouble(const std::filesystem::path& folder, std::string_view code) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::string script = std::string(OSTREL_SOURCE_DIR) + "/tests/tools/office_server/office_server.py";
  // argv holds pointers into these strings, so they must stay alive until posix_spawn returns.
  std::string dir = folder.string();
  std::string code_text(code);
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--dir", dir.c_str(), "--code", code_text.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept this end open, the read below would not see end of file if the child
  // died silently.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("office double: spawn failed");
  }
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line.empty()) throw std::runtime_error("office double: no start line");
  auto info = nlohmann::json::parse(line);
  port_ = info["port"].get<int>();
  control_port_ = info["control"].get<int>();
  certs_ = info["certs"];
}

OfficeDouble::~OfficeDouble() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string OfficeDouble::fingerprint(std::string_view cert) const {
  // at() throws on an unknown certificate name, where operator[] on a const object would be
  // undefined.
  return certs_.at(std::string(cert)).at("fingerprint").get<std::string>();
}

std::string OfficeDouble::pem(std::string_view cert) const {
  return certs_.at(std::string(cert)).at("pem").get<std::string>();
}

nlohmann::json OfficeDouble::control(std::string_view path, const nlohmann::json& body) const {
  std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
  return nlohmann::json::parse(http_plain("POST", url, body.dump()));
}

nlohmann::json OfficeDouble::requests() const {
  return nlohmann::json::parse(http_plain("GET", "http://127.0.0.1:" + std::to_string(control_port_) + "/log", ""));
}

// Fetches the whole log at each call and counts exact matches since it was last cleared.
std::size_t OfficeDouble::count(std::string_view method, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : requests())
    if (r["method"] == method && r["path"] == path) ++n;
  return n;
}

void OfficeDouble::override_route(std::string_view path, int status, std::string_view body,
                                  std::string_view content_type) const {
  control("/override", {{"path", path}, {"status", status}, {"body", body}, {"content_type", content_type}});
}

}  // namespace ostrel::receiver::testing
