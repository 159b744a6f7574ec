/*
 * Switches on certificate checks for a libcurl handle and performs the library's global set-up
 * through a function-local static.
 */
#include "mail/curl_tls.h"

#include <cstdlib>

#include <curl/curl.h>

namespace ostrel::mail {

void apply_tls_verification(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty variable counts as unset, which leaves libcurl's default location in place.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
}

void ensure_curl_global() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace ostrel::mail
