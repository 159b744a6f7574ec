#pragma once
// The public root certificates the relay tunnel trusts: the Mozilla root
// program's roots for TLS server authentication, carried in the program
// (taken from the build machine's ca-certificates bundle when building).
// The system's trust store is never consulted.
#include <span>
#include <string_view>

typedef struct x509_st X509;

namespace ostrel::receiver::tunnel {

// The PEM texts, one certificate each.
std::span<const std::string_view> mozilla_roots_pem();

// The same, decoded once per process; owned here, never freed.
std::span<X509* const> mozilla_root_certificates();

}  // namespace ostrel::receiver::tunnel
