#pragma once
// The SMTP password vault of this workstation: one Secret Service item per
// account id. Passwords never leave the workstation: the catalog column
// `smtp_configs.password` is kept empty (an account row replicates to the
// practice's other workstations, and a password must not travel in clear
// with it); a password found there, written by an older release, is moved
// into the vault and the column cleared.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
namespace catalog {
class Database;
}
}  // namespace ostrel

namespace ostrel::mail {

inline constexpr const char* kVaultService = "io.ostrel.desktop.smtp";
inline constexpr const char* kLegacyStoreFile = "smtp-credentials.json";
inline constexpr const char* kPasswordMissing =
    "[PASSWORD_MISSING] Le mot de passe de ce compte email n'est pas enregistré sur ce poste.";

// The vault interface: reads and writes of one entry by account id. Every
// operation is serialised by the vault's own lock.
class CoffreSmtp {
 public:
  virtual ~CoffreSmtp() = default;
  // The entry, or nothing when there is none or it is the empty text.
  virtual std::optional<std::string> lire(const std::string& key) = 0;
  // Stores (replaces) the entry; "Failed to save store: …" on failure.
  virtual Status ecrire(const std::string& key, const std::string& value) = 0;
  // Removes the entry ("Store error: …" on failure).
  virtual Status supprimer(const std::string& key) = 0;
};

// Opens the vault in the Secret Service. A legacy "smtp-credentials.json" in
// `app_data` has its non-empty members moved into the Secret Service (an
// existing entry is kept) and is deleted once every move succeeded.
// "Store error: …" when the Secret Service cannot be reached or the file is
// not a JSON object.
Result<std::shared_ptr<CoffreSmtp>> open_vault(const std::filesystem::path& app_data);

// The password of an account, resolved under the catalog lock (the caller
// must not hold it). Errors: "Store error: …", "Lock error: …",
// "Catalogue non ouvert", kPasswordMissing.
Result<std::string> get_password(const std::filesystem::path& app_data, CatalogState& state, const std::string& id);
// Stores the password of an account in this workstation's vault.
Status store_password(const std::filesystem::path& app_data, const std::string& id, const std::string& password);
// Removes the vault entry of an account.
Status remove_password(const std::filesystem::path& app_data, const std::string& id);

// The password of one account: the vault's entry. A non-empty column (left
// by an older release or received from another workstation) is moved into
// the vault when the vault has none, and the column is cleared either way;
// an existing local entry is never replaced by it. No entry: kPasswordMissing.
Result<std::string> resoudre_mot_de_passe(catalog::Database& db, CoffreSmtp& vault, const std::string& id);

// Sets the column (NULL for the empty text) and updated_at.
// "Update error: …" on failure.
Status ecrire_mot_de_passe_en_base(catalog::Database& db, const std::string& id,
                                   const std::optional<std::string>& password);

// Runs the resolution for every account, so that passwords left in the
// column are moved into the vault and the column emptied before a sync cycle
// pushes its changes. No catalog open: success, nothing done.
Status reconcilier_mots_de_passe(catalog::Database& db, CoffreSmtp& vault);
Status reconcilier_mots_de_passe_du_poste(const std::filesystem::path& app_data, CatalogState& state);

}  // namespace ostrel::mail
