#pragma once
// TLS settings shared by the e-mail area's libcurl handles: certificates and
// host names are always verified against the system's certificate store;
// the standard SSL_CERT_FILE / SSL_CERT_DIR variables, when set, name that
// store (as OpenSSL itself reads them).
typedef void CURL;

namespace ostrel::mail {

void apply_tls_verification(CURL* handle);

// libcurl's global set-up, done once per process.
void ensure_curl_global();

}  // namespace ostrel::mail
