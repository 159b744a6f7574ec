/*
 * Runs one blocking GET through libcurl and hands back either the status with its text or an
 * HttpError. The bytes gather in a Sink local to the call while the transfer runs; the outcome is
 * sorted only after the easy handle is released. Calls share nothing but libcurl's one-time global
 * initialisation.
 */
#include "capture/camera_discovery_http.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/core.h>

#include "core/text.h"

namespace ostrel::capture {

namespace {

struct Sink {
  std::string bytes;
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // Tested before the append, so the buffer never passes the limit: exactly 1048576 bytes are
  // accepted, one more is refused.
  if (sink->bytes.size() + size * count > kMaxDescriptionBytes) {
    sink->too_long = true;
    return 0;  // ends the transfer
  }
  sink->bytes.append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<HttpBody, HttpError> http_get(const std::string& url, const HttpGetOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpError{true, false, "client HTTP indisponible"});
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (options.no_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before the cleanup, which frees the handle and what it knows of the response.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    HttpError e;
    // The status stays 0 until a response line arrives, so a refused first connection is not
    // reported as a body failure.
    e.body = status != 0;
    if (sink.too_long) e.text = fmt::format("réponse de plus de {} octets pour {}", kMaxDescriptionBytes, url);
    else e.text = fmt::format("{} ({})", errbuf[0] ? errbuf : curl_easy_strerror(rc), url);
    return std::unexpected(std::move(e));
  }
  if (options.fail_on_error && status >= 400)
    return std::unexpected(HttpError{false, false, fmt::format("HTTP status {} for url ({})", status, url)});
  return HttpBody{status, utf8_lossy(sink.bytes)};
}

}  // namespace ostrel::capture
