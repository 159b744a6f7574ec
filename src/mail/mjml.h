#pragma once
// MJML bodies turned into HTML by the outside rendering service: one HTTPS
// POST to "<origin>/v1/render" with Basic authentication. The origin and the
// two credentials are read at run time from OSTREL_MJML_ORIGIN,
// OSTREL_MJML_APP_ID and OSTREL_MJML_SECRET_KEY; none is built in.
#include <optional>
#include <string>

#include "core/result.h"

namespace ostrel::mail {

struct MjmlConfig {
  std::string origin;  // https://host[:port]
  std::string app_id;
  std::string secret_key;
  long timeout_ms = 30000;  // the whole request
};

// The configuration from the environment, or nothing when a value is missing.
std::optional<MjmlConfig> mjml_config_from_env();

// The fixed MJML document around a plain-text body, the practice's name and
// its logo. Text is escaped; the logo address and its alternative text too
// (& < > ").
std::string wrap_in_mjml_template(std::string_view body_text, const std::optional<std::string>& cabinet_name,
                                  const std::optional<std::string>& logo_url);

// The HTML of a document, or the error texts "Erreur requête MJML API: …",
// "Erreur MJML API (<status>): …", "Erreur parsing réponse MJML: …",
// "Erreurs MJML: …", "Pas de HTML dans la réponse".
Result<std::string> mjml_to_html(const std::string& mjml, const std::optional<MjmlConfig>& config = std::nullopt);

// "401 Unauthorized"; "<unknown status code>" after codes without a phrase.
std::string status_text(long code);

}  // namespace ostrel::mail
