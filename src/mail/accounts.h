#pragma once
// SMTP accounts (table smtp_configs). Passwords never go back to the front
// end and never into the table: they live in this workstation's vault.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
namespace catalog {
class Database;
}
}  // namespace ostrel

namespace ostrel::mail {

enum class SmtpPreset { Gmail, Yahoo, Outlook, Office365, Custom };

std::string_view to_text(SmtpPreset preset);
// Lower-cased, then compared with the four provider names; anything else is custom.
SmtpPreset parse_preset(std::string_view text);
// The public submission host of a provider preset; empty for custom.
std::string_view preset_host(SmtpPreset preset);

struct SmtpConfig {
  std::string id;
  std::string name;
  SmtpPreset preset = SmtpPreset::Custom;
  std::string host;
  std::int32_t port = 587;
  std::string username;
  bool use_tls = false;
  bool use_starttls = true;
  std::string from_name;
  std::string from_email;
  std::optional<std::string> reply_to;
  bool is_default = false;
  bool is_verified = false;
  std::string created_at;  // RFC 3339, UTC, ending in "Z"
};

struct SmtpConfigInput {
  std::string name;
  std::optional<std::string> preset;
  std::optional<std::string> host;
  std::optional<std::int32_t> port;
  std::string username;
  std::string password;
  std::optional<bool> use_tls;
  std::optional<bool> use_starttls;
  std::optional<std::string> from_name;
  std::string from_email;
  std::optional<std::string> reply_to;
  std::optional<bool> is_default;
};

// The columns every account query reads, in this order.
inline constexpr std::string_view kAccountColumns =
    "id, name, preset, host, port, username, use_tls, use_starttls, from_name, from_email, reply_to, is_default, "
    "is_verified, created_at";


Result<std::vector<SmtpConfig>> smtp_config_list(CatalogState& state);
// `app_data`: the folder of the legacy password file the vault migrates.
Result<SmtpConfig> smtp_config_create(const std::filesystem::path& app_data, CatalogState& state,
                                      const SmtpConfigInput& input);
Result<bool> smtp_config_delete(const std::filesystem::path& app_data, CatalogState& state, const std::string& id);
Result<bool> smtp_config_update_password(const std::filesystem::path& app_data, CatalogState& state,
                                         const std::string& id, const std::string& password);

// The account row of an id, read under the caller's lock ("Config not found: …").
Result<SmtpConfig> load_account(catalog::Database& db, const std::string& id);

}  // namespace ostrel::mail
