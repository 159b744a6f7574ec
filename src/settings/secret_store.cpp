/*
 * Reads and writes passwords through libsecret's synchronous calls, which block the calling thread
 * until the service answers. The password functions are the secret functions with a fixed service
 * name. Store, lookup and removal share one schema and are keyed by the same two attributes,
 * service and account, so an item written by one is found by the others.
 */
#include "settings/secret_store.h"

#include <libsecret/secret.h>

#include <fmt/core.h>

namespace ostrel::settings::secrets {

namespace {

// Items are found by their attributes alone, so an item stored for the same
// service and account by another tool is found as well.
const SecretSchema* credential_schema() {
  // Built on the first call, thread-safe as a function-local static; the pointer stays valid until
  // the program ends.
  static const SecretSchema schema = [] {
    // Zeroing leaves the entry after the last attribute with a null name, which ends the list for
    // libsecret.
    SecretSchema s{};
    s.name = "io.ostrel.desktop.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Takes ownership of the error: the text is copied before the free, so the caller must not use the
// pointer afterwards. Null gives the fallback text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "erreur inconnue";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Status store_password(const std::string& domain, const std::string& password) {
  return store_secret(kServiceName, domain, password);
}

Result<std::optional<std::string>> lookup_password(const std::string& domain) {
  return lookup_secret(kServiceName, domain);
}

Status store_secret(const std::string& service, const std::string& domain, const std::string& password) {
  GError* error = nullptr;
  std::string label = fmt::format("Ostrel — {}", domain);
  // The attribute name and value pairs must end with a null, as in the other variadic calls below.
  gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           password.c_str(), nullptr, &error, "service", service.c_str(), "account",
                                           domain.c_str(), nullptr);
  if (!ok || error)
    return fail(fmt::format("Trousseau de secrets indisponible, mot de passe non enregistré: {}", take_message(error)));
  return {};
}

Result<std::optional<std::string>> lookup_secret(const std::string& service, const std::string& domain) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", service.c_str(),
                                             "account", domain.c_str(), nullptr);
  // Null is also the normal answer for an absent item, so only the error tells a failure from
  // "nothing stored".
  if (error) {
    if (found) secret_password_free(found);
    return fail(fmt::format("Trousseau de secrets indisponible: {}", take_message(error)));
  }
  if (!found) return std::optional<std::string>{};
  std::string password(found);
  secret_password_free(found);  // wipes the copy libsecret made
  return std::optional<std::string>(std::move(password));
}

Status remove_secret(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // The boolean result is ignored because it is false when nothing matched, too.
  secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) return fail(fmt::format("Trousseau de secrets indisponible: {}", take_message(error)));
  return {};
}

Status probe_secret_service() {
  GError* error = nullptr;
  // The reference obtained here is owned by this function and released at once; only the
  // connection's success matters.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service) g_object_unref(service);
  if (error || !service) return fail(fmt::format("Trousseau de secrets indisponible: {}", take_message(error)));
  return {};
}

}  // namespace ostrel::settings::secrets
