#pragma once
// The GET the discovery uses for camera descriptions (libcurl): one total
// time limit from connecting to the end of the body, http and https only,
// bodies of at most 1 MiB.
#include <chrono>
#include <string>

#include "core/result.h"

namespace ostrel::capture {

inline constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;

struct HttpGetOptions {
  std::chrono::milliseconds total{5000};
  bool no_proxy = false;      // no proxy at all, the environment's included
  bool fail_on_error = true;  // a status of 400 or more is a failure
};

struct HttpBody {
  long status = 0;
  std::string text;  // read as UTF-8, invalid sequences replaced
};

// Errors: "client HTTP indisponible" (kind: client) or the transfer's text.
struct HttpError {
  bool client = false;
  bool body = false;  // the failure came while reading the body
  std::string text;
};
std::expected<HttpBody, HttpError> http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace ostrel::capture
