#pragma once
// Links of practice-management software that point the program at a patient
// (ostrel://…?id=…&system=…&nom=…&prenom=…&naissance=…): checked and turned
// into a clean patient request. Nothing is opened, looked up or stored here.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ostrel::shell {

struct ExternalPatientRequest {
  std::string external_id;
  std::string external_system;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;

  bool operator==(const ExternalPatientRequest&) const = default;
};

Result<std::string> validate_external_id(const std::optional<std::string>& value);
Result<std::string> validate_system(const std::optional<std::string>& value);
Result<std::string> validate_nom(const std::optional<std::string>& value);
Result<std::string> validate_prenom(const std::optional<std::string>& value);
std::optional<std::string> validate_date_naissance(const std::optional<std::string>& value);

// A URL split into its scheme (lower case) and its query (without "?", up to
// any "#"). Fails for a text that is not a URL.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> query;
};
Result<UrlParts> parse_url(std::string_view text);

// Form-encoded pairs ("+" is a space, %XX decoded, invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

// Checks a link and answers the request, or the first refusal's text.
Result<ExternalPatientRequest> parse_external_patient_link(std::string_view url);

// {"external_id", "external_system", "nom", "prenom", "date_naissance"}, in
// this order, as compact JSON text.
std::string external_patient_json(const ExternalPatientRequest& request);

// The command: logs the redacted link, checks it and answers the JSON text.
Result<std::string> handle_external_patient_launch(std::string_view url);

}  // namespace ostrel::shell
