#include "settings/credentials.h"

#include <fmt/core.h>

#include "core/log.h"
#include "settings/kv_store.h"
#include "settings/secret_store.h"

namespace ostrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::credentials";

fs::path store_file(const fs::path& folder) { return folder / kCredentialsStoreName; }

const std::string* string_member(const Json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Status save_credentials(const fs::path& store_folder, const std::string& domain, const std::string& email,
                        const std::string& password) {
  return with_store(store_file(store_folder), [&](StoreEntries& entries) -> Result<bool> {
    // The password goes to the Secret Service first: when it cannot be kept
    // there, the file is left as it was.
    OSTREL_CHECK(secrets::store_password(domain, password));
    entries[domain] = Json{{"email", email}, {"domain", domain}};
    return true;
  });
}

Result<std::optional<Credential>> get_credentials(const fs::path& store_folder, const std::string& domain) {
  std::optional<Credential> answer;
  OSTREL_CHECK(with_store(store_file(store_folder), [&](StoreEntries& entries) -> Result<bool> {
    auto it = entries.find(domain);
    if (it == entries.end()) return false;
    Json& entry = it->second;
    const std::string* legacy = string_member(entry, "password");

    std::optional<std::string> password;
    bool changed = false;
    auto stored = secrets::lookup_password(domain);
    if (stored && *stored) {
      password = std::move(**stored);
      // The Secret Service holds it: a copy left in the file goes.
      if (legacy) {
        entry.erase("password");
        changed = true;
      }
    } else if (legacy) {
      // An entry of an earlier release: move its password out of the file.
      password = *legacy;
      if (stored) {
        if (auto moved = secrets::store_password(domain, *password); moved) {
          entry.erase("password");
          changed = true;
          log::info(kTarget, "[Credentials] Mot de passe de {} déplacé vers le trousseau", domain);
        } else {
          log::warn(kTarget, "[Credentials] Mot de passe de {} laissé en place: {}", domain, moved.error());
        }
      }
    } else if (!stored) {
      return fail(stored.error());
    }

    const std::string* email = string_member(entry, "email");
    const std::string* entry_domain = string_member(entry, "domain");
    if (email && entry_domain && password) answer = Credential{*email, std::move(*password), *entry_domain};
    return changed;
  }));
  return answer;
}

Result<std::vector<std::string>> list_saved_domains(const fs::path& store_folder) {
  std::vector<std::string> domains;
  OSTREL_CHECK(with_store(store_file(store_folder), [&](StoreEntries& entries) -> Result<bool> {
    for (const auto& [key, value] : entries) domains.push_back(key);
    return false;
  }));
  return domains;
}

}  // namespace ostrel::settings
