/*
 * Keeps the mail account passwords in the Secret Service and empties the copies left in an old
 * JSON file or in the catalog column. Functions that take `app_data` start with open_vault, which
 * probes the service and moves the old file before handing out a vault. Resolution then weighs the
 * vault entry against the column, and reconciliation runs that same resolution over the list of
 * accounts. Where both locks are needed, the catalog lock comes first and the vault mutex is taken
 * inside it, one operation at a time.
 */
#include "mail/vault.h"

#include <cstdio>
#include <mutex>

#include <fmt/core.h>

#include "catalog/database.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "mail/lock.h"
#include "settings/secret_store.h"

namespace ostrel::mail {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::export::email";

// Serialises every vault operation, the opening with its file move included.
std::mutex& vault_mutex() {
  // Not recursive: code that already holds it has to call settings::secrets directly, because the
  // vault's own methods would lock it a second time.
  static std::mutex m;
  return m;
}

class SecretServiceVault final : public CoffreSmtp {
 public:
  std::optional<std::string> lire(const std::string& key) override {
    std::lock_guard lock(vault_mutex());
    auto found = settings::secrets::lookup_secret(kVaultService, key);
    // Three layers to pass: the lookup failed, there is no item, the item is empty. All three read
    // as "no entry" to the caller, and the error text is dropped.
    if (!found || !*found || (*found)->empty()) return std::nullopt;
    return std::move(**found);
  }
  Status ecrire(const std::string& key, const std::string& value) override {
    std::lock_guard lock(vault_mutex());
    auto stored = settings::secrets::store_secret(kVaultService, key, value);
    if (!stored) return fail("Failed to save store: " + stored.error());
    return {};
  }
  Status supprimer(const std::string& key) override {
    std::lock_guard lock(vault_mutex());
    auto removed = settings::secrets::remove_secret(kVaultService, key);
    if (!removed) return fail("Store error: " + removed.error());
    return {};
  }
};

// Moves the members of the legacy file into the Secret Service; the file is
// removed once every member is there.
Status migrate_legacy_file(const std::filesystem::path& file) {
  std::error_code ec;
  // When the existence test itself fails, it also answers false: the opening goes on and the file
  // is left for a later one.
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = read_file(file);
  if (!text) return fail("Store error: " + text.error());
  auto parsed = parse_json(*text);
  if (!parsed) return fail("Store error: " + parsed.error());
  if (!parsed->value.is_object()) return fail("Store error: le fichier n'est pas un objet JSON");
  bool all_moved = true;
  for (const auto& [key, value] : parsed->value.items()) {
    // The type test must come first, since get<std::string>() throws on another JSON type. Members
    // skipped here do not count as failures, so they disappear with the file.
    if (!value.is_string() || value.get<std::string>().empty()) continue;
    auto existing = settings::secrets::lookup_secret(kVaultService, key);
    if (!existing) {
      all_moved = false;
      continue;
    }
    // An entry already in the service wins over the file, which also makes a second pass harmless.
    // With three members of which the second fails to store, the file stays; the next opening
    // skips the first and third here and retries only the second.
    if (*existing && !(*existing)->empty()) continue;
    if (!settings::secrets::store_secret(kVaultService, key, value.get<std::string>())) all_moved = false;
  }
  if (all_moved) {
    std::filesystem::remove(file, ec);
    // Only a warning: the next opening finds the file again, skips the entries already moved and
    // retries the removal.
    if (ec) log::warn(kTarget, "[SMTP Store] ancien fichier de mots de passe non supprimé : {}", ec.message());
  } else {
    log::warn(kTarget, "[SMTP Store] ancien fichier de mots de passe gardé : un mot de passe n'a pas pu être déplacé");
  }
  // A partial move still counts as success, so one refused entry does not block access to the
  // others.
  return {};
}

}  // namespace

Result<std::shared_ptr<CoffreSmtp>> open_vault(const std::filesystem::path& app_data) {
  // Held across the probe and the whole migration, so two openings cannot work on the same file at
  // once. It is released on return; the vault then locks for each call.
  std::lock_guard lock(vault_mutex());
  auto reached = settings::secrets::probe_secret_service();
  if (!reached) return fail("Store error: " + reached.error());
  OSTREL_CHECK(migrate_legacy_file(app_data / kLegacyStoreFile));
  return std::shared_ptr<CoffreSmtp>(std::make_shared<SecretServiceVault>());
}

Result<std::string> get_password(const std::filesystem::path& app_data, CatalogState& state, const std::string& id) {
  // The vault is opened before the catalog is locked, so the probe and the file migration do not
  // run under the catalog lock.
  OSTREL_TRY(auto vault, open_vault(app_data));
  OSTREL_TRY(auto open, lock_catalog(state));
  return resoudre_mot_de_passe(open.db(), *vault, id);
}

Status store_password(const std::filesystem::path& app_data, const std::string& id, const std::string& password) {
  // Opening first lets the migration finish before the write, so the new password replaces
  // whatever the old file brought in for this id.
  OSTREL_TRY(auto vault, open_vault(app_data));
  OSTREL_CHECK(vault->ecrire(id, password));
  // Prints the account id, not the password.
  std::printf("[SMTP Store] Password stored for config: %s\n", id.c_str());
  std::fflush(stdout);
  return {};
}

Status remove_password(const std::filesystem::path& app_data, const std::string& id) {
  OSTREL_TRY(auto vault, open_vault(app_data));
  return vault->supprimer(id);
}

Result<std::string> resoudre_mot_de_passe(catalog::Database& db, CoffreSmtp& vault, const std::string& id) {
  std::optional<std::string> local = vault.lire(id);
  std::optional<std::string> column;
  // A failed query, a missing row and a NULL column all leave `column` empty; the vault entry
  // alone then decides the result.
  if (auto read = db.query_optional<std::optional<std::string>>("SELECT password FROM smtp_configs WHERE id = ?1", id);
      read && *read)
    column = **read;
  if (column && !column->empty()) {
    // A password in the column: an older release wrote it, or it came with
    // the row from another workstation. It is taken into this vault only
    // when the vault has none; the column is cleared so that it travels no
    // further.
    bool keep_column = false;
    if (!local) {
      if (auto stored = vault.ecrire(id, *column)) {
        log::info(kTarget, "[SMTP] mot de passe du compte {} reçu d'un autre poste, enregistré sur ce poste", id);
        local = *column;
      } else {
        log::warn(kTarget, "[SMTP] mot de passe du compte {} non enregistré dans le store local : {}", id,
                  stored.error());
        keep_column = true;  // not lost: kept where it was until the vault works
      }
    } else if (*local != *column) {
      log::warn(kTarget,
                "[SMTP] mot de passe du compte {} reçu d'un autre poste ignoré : ce poste garde le sien", id);
    }
    // Reached with the column's text stored, equal to the local entry or overruled by it. A failed
    // clearing is only logged, because the password to return is already known.
    if (!keep_column) {
      if (auto cleared = ecrire_mot_de_passe_en_base(db, id, std::nullopt))
        log::info(kTarget, "[SMTP] mot de passe du compte {} retiré du catalogue (gardé sur ce poste)", id);
      else
        log::warn(kTarget, "[SMTP] mot de passe du compte {} non retiré du catalogue : {}", id, cleared.error());
    }
    // Still without a local entry means that the store failed just above: the caller gets the
    // column's password, which was left in place.
    if (!local) return *column;
  }
  if (!local) return fail(kPasswordMissing);
  return *local;
}

Status ecrire_mot_de_passe_en_base(catalog::Database& db, const std::string& id,
                                   const std::optional<std::string>& password) {
  // Empty text and no value both become NULL, so the column has a single form for "no password".
  std::optional<std::string> value = password && !password->empty() ? password : std::nullopt;
  auto done = db.execute("UPDATE smtp_configs SET password = ?2, updated_at = ?3 WHERE id = ?1", id, value,
                         horodatage_catalogue());
  if (!done) return fail("Update error: " + done.error());
  return {};
}

Status reconcilier_mots_de_passe(catalog::Database& db, CoffreSmtp& vault) {
  // Ids are gathered first and the statement goes out of scope before any resolution, because
  // resolving may update the very table being read.
  std::vector<std::string> ids;
  {
    auto stmt = db.prepare("SELECT id FROM smtp_configs");
    if (!stmt) return fail("SQL error: " + stmt.error());
    while (true) {
      auto has = stmt->step();
      if (!has) return fail("SQL error: " + has.error());
      if (!*has) break;
      auto id = stmt->row().get<std::string>(0);
      if (!id) return fail("SQL error: " + id.error());
      ids.push_back(std::move(*id));
    }
  }
  // Results are dropped on purpose: an account without a password answers kPasswordMissing, and
  // one such account must not stop the rest.
  for (const auto& id : ids) (void)resoudre_mot_de_passe(db, vault, id);
  return {};
}

Status reconcilier_mots_de_passe_du_poste(const std::filesystem::path& app_data, CatalogState& state) {
  OSTREL_TRY(auto vault, open_vault(app_data));
  auto open = lock_catalog(state);
  // Tested by hand rather than with OSTREL_TRY, since a closed catalog is a success here while
  // other lock errors are passed on.
  if (!open) {
    if (open.error() == kCatalogNotOpen) return {};
    return fail(open.error());
  }
  return reconcilier_mots_de_passe(open->db(), *vault);
}

}  // namespace ostrel::mail
