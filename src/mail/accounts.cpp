/*
 * Keeps SMTP accounts as rows of smtp_configs while their passwords go to the vault. Callers that
 * pass a CatalogState get the catalog lock taken for them; load_account instead works on a
 * database its caller has already locked. Reads go through read_row, which relies on the column
 * order of kAccountColumns. Creating an account or changing its password writes to the vault
 * before the row is touched, so a vault failure returns with the table unchanged. Errors come back
 * as Result values with a prefix naming the stage that failed.
 */
#include "mail/accounts.h"

#include <cstdio>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "mail/lock.h"
#include "mail/vault.h"

namespace ostrel::mail {

namespace {

struct PresetInfo {
  std::string_view text;
  std::string_view host;
};
// The order must match SmtpPreset, because to_text, preset_host and parse_preset convert between
// enum value and index by a plain cast. The custom entry has to stay last: parse_preset stops
// before it.
constexpr std::array<PresetInfo, 5> kPresets{{
    {"gmail", "smtp.gmail.com"},
    {"yahoo", "smtp.mail.yahoo.com"},
    {"outlook", "smtp-mail.outlook.com"},
    {"office365", "smtp.office365.com"},
    {"custom", ""},
}};

// Touches only A to Z, so the result does not depend on the locale and bytes outside ASCII pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The indexes 0 to 13 are positions in kAccountColumns; adding or moving a column there means
// renumbering here. The first column that cannot be read ends the function with its error.
Result<SmtpConfig> read_row(const catalog::Row& row) {
  SmtpConfig c;
  OSTREL_TRY(c.id, row.get<std::string>(0));
  OSTREL_TRY(c.name, row.get<std::string>(1));
  OSTREL_TRY(auto preset, row.get<std::string>(2));
  // An unknown preset text is not an error: it reads back as Custom.
  c.preset = parse_preset(preset);
  OSTREL_TRY(c.host, row.get<std::string>(3));
  OSTREL_TRY(c.port, row.get<std::int32_t>(4));
  OSTREL_TRY(c.username, row.get<std::string>(5));
  OSTREL_TRY(c.use_tls, row.get<bool>(6));
  OSTREL_TRY(c.use_starttls, row.get<bool>(7));
  OSTREL_TRY(c.from_name, row.get<std::string>(8));
  OSTREL_TRY(c.from_email, row.get<std::string>(9));
  OSTREL_TRY(c.reply_to, row.get<std::optional<std::string>>(10));
  OSTREL_TRY(c.is_default, row.get<bool>(11));
  OSTREL_TRY(c.is_verified, row.get<bool>(12));
  OSTREL_TRY(auto created, row.get<std::string>(13));
  // Parsing and formatting again gives one text form whatever form the row holds. A date that does
  // not parse is replaced by the current time, so the account still loads.
  c.created_at = format_rfc3339(parse_rfc3339(created).value_or(now_utc()));
  return c;
}

}  // namespace

std::string_view to_text(SmtpPreset preset) { return kPresets[static_cast<std::size_t>(preset)].text; }

SmtpPreset parse_preset(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // The bound leaves out the last entry: with five presets, i runs from 0 to 3. "Gmail" is lowered
  // to "gmail", matches index 0 and becomes SmtpPreset::Gmail.
  for (std::size_t i = 0; i + 1 < kPresets.size(); ++i)
    if (lower == kPresets[i].text) return static_cast<SmtpPreset>(i);
  return SmtpPreset::Custom;
}

std::string_view preset_host(SmtpPreset preset) { return kPresets[static_cast<std::size_t>(preset)].host; }

Result<std::vector<SmtpConfig>> smtp_config_list(CatalogState& state) {
  OSTREL_TRY(auto open, lock_catalog(state));
  auto stmt = open.db().prepare(std::string("SELECT ") + std::string(kAccountColumns) +
                                " FROM smtp_configs ORDER BY is_default DESC, name");
  if (!stmt) return fail("SQL error: " + stmt.error());
  std::vector<SmtpConfig> out;
  while (true) {
    auto has = stmt->step();
    if (!has) return fail("Query error: " + has.error());
    if (!*has) break;
    // A row that read_row refuses is left out and the listing goes on, whereas load_account
    // reports the same failure to its caller.
    if (auto c = read_row(stmt->row())) out.push_back(std::move(*c));
  }
  return out;
}

// Takes no lock itself, so the caller must hold it for the whole call. An id without a row fails
// with the kNoRowsError text rather than giving an empty account.
Result<SmtpConfig> load_account(catalog::Database& db, const std::string& id) {
  auto stmt = db.prepare(std::string("SELECT ") + std::string(kAccountColumns) + " FROM smtp_configs WHERE id = ?1");
  if (!stmt) return fail("Config not found: " + stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail("Config not found: " + bound.error());
  auto has = stmt->step();
  if (!has) return fail("Config not found: " + has.error());
  if (!*has) return fail("Config not found: " + std::string(catalog::kNoRowsError));
  auto c = read_row(stmt->row());
  if (!c) return fail("Config not found: " + c.error());
  return c;
}

Result<SmtpConfig> smtp_config_create(const std::filesystem::path& app_data, CatalogState& state,
                                      const SmtpConfigInput& input) {
  SmtpConfig c;
  c.id = uuid_v4();
  c.name = input.name;
  c.preset = input.preset ? parse_preset(*input.preset) : SmtpPreset::Custom;
  // A host in the input wins over the preset's. With preset "yahoo" and neither host nor port
  // given, the account gets smtp.mail.yahoo.com and port 587.
  c.host = input.host ? *input.host : std::string(preset_host(c.preset));
  c.port = input.port.value_or(587);
  c.username = input.username;
  c.use_tls = input.use_tls.value_or(false);
  c.use_starttls = input.use_starttls.value_or(true);
  c.from_name = input.from_name.value_or("");
  c.from_email = input.from_email;
  c.reply_to = input.reply_to;
  c.is_default = input.is_default.value_or(false);
  c.is_verified = false;
  // Taken once, so the value returned to the caller and the created_at column describe the same
  // instant.
  const Instant created = now_utc();
  c.created_at = format_rfc3339(created);

  // The password goes to this workstation's vault only; the row carries none.
  OSTREL_CHECK(store_password(app_data, c.id, input.password));

  OSTREL_TRY(auto open, lock_catalog(state));
  // The flag is cleared on all rows before the insert, under the same lock, so that the new
  // account ends up as the only default.
  if (c.is_default) {
    if (auto cleared = open.db().execute("UPDATE smtp_configs SET is_default = 0"); !cleared)
      return fail("SQL error: " + cleared.error());
  }
  auto inserted = open.db().execute(
      "INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, use_starttls, from_name, "
      "from_email, reply_to, is_default, is_verified, created_at, updated_at, password) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, NULL)",
      c.id, c.name, to_text(c.preset), c.host, c.port, c.username, c.use_tls, c.use_starttls, c.from_name,
      c.from_email, c.reply_to, c.is_default, c.is_verified, format_rfc3339(created, SecondsFormat::Auto, false),
      horodatage_catalogue());
  if (!inserted) return fail("Insert error: " + inserted.error());
  return c;
}

Result<bool> smtp_config_delete(const std::filesystem::path& app_data, CatalogState& state, const std::string& id) {
  std::printf("[SMTP Store] Deleting password for config: %s\n", id.c_str());
  std::fflush(stdout);
  (void)remove_password(app_data, id);
  OSTREL_TRY(auto open, lock_catalog(state));
  auto deleted = open.db().execute("DELETE FROM smtp_configs WHERE id = ?1", id);
  if (!deleted) return fail("Delete error: " + deleted.error());
  // An id that matches no row gives false, not an error.
  return *deleted > 0;
}

Result<bool> smtp_config_update_password(const std::filesystem::path& app_data, CatalogState& state,
                                         const std::string& id, const std::string& password) {
  {
    // The check comes first so that no password is stored for an id without an account. The block
    // ends the lock's life before the vault is written; the lock is taken again below for the row.
    OSTREL_TRY(auto open, lock_catalog(state));
    auto exists = open.db().query_value<bool>("SELECT EXISTS(SELECT 1 FROM smtp_configs WHERE id = ?1)", id);
    if (!exists) return fail("Query error: " + exists.error());
    if (!*exists) return fail("Configuration SMTP non trouvée");
  }
  OSTREL_CHECK(store_password(app_data, id, password));
  OSTREL_TRY(auto open, lock_catalog(state));
  // The column is emptied (a password left there by an older release goes).
  if (auto cleared = ecrire_mot_de_passe_en_base(open.db(), id, std::nullopt); !cleared) return fail(cleared.error());
  // The verified flag was earned with the previous password, so a new one sends the account back
  // to unverified.
  if (auto reset = open.db().execute("UPDATE smtp_configs SET is_verified = 0 WHERE id = ?1", id); !reset)
    return fail("Update error: " + reset.error());
  // Gives the catalog up before the console output, which needs no lock.
  open.release();
  std::printf("[SMTP] Mot de passe mis à jour pour config: %s\n", id.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace ostrel::mail
