#pragma once
// The passwords of saved credentials in the Secret Service (libsecret): one
// item per domain, of the application's own service name. Failures answer
// French texts; passwords never appear in them nor in the log.
#include <optional>
#include <string>

#include "core/result.h"

namespace ostrel::settings::secrets {

inline constexpr const char* kServiceName = "io.ostrel.desktop";

// Stores (or replaces) the password of a domain.
Status store_password(const std::string& domain, const std::string& password);

// The password of a domain, or nothing when no item exists.
Result<std::optional<std::string>> lookup_password(const std::string& domain);

// The same for the items of another service name of the application (one
// item per account), plus removal and a probe of the Secret Service itself.
Status store_secret(const std::string& service, const std::string& account, const std::string& password);
Result<std::optional<std::string>> lookup_secret(const std::string& service, const std::string& account);
// Removing an item that does not exist is no error.
Status remove_secret(const std::string& service, const std::string& account);
// Succeeds when the Secret Service answers on the session bus.
Status probe_secret_service();

}  // namespace ostrel::settings::secrets
