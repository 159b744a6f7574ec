#include <fmt/core.h>

#include "core/text.h"
#include "receiver/https_client.h"
#include "receiver/read_json.h"
#include "receiver/receiver.h"
#include "receiver/records.h"

namespace ostrel::receiver {

Result<ReceiverIdentity> inspect(std::string_view address) {
  std::string a(trim_white_space(address));
  if (a.empty()) return fail("Indiquez l'adresse du serveur cabinet.");
  OSTREL_TRY(auto client, unverified());
  auto answer = client.get(office_url(a, "/cert"));
  if (!answer) return fail(fmt::format("Serveur injoignable à {} — vérifiez l'adresse. ({})", a, describe(answer.error())));
  auto cert = read_json<CertResponse>(*answer);
  if (!cert) return fail(to_text(cert.error()));
  OSTREL_TRY(auto computed, fingerprint_of_pem(cert->pem));
  if (computed != cert->fingerprint)
    return fail("Réponse incohérente du serveur (empreinte ≠ certificat). Appairage refusé.");

  std::optional<std::string> version;
  if (auto v = client.get(office_url(a, "/version")); v && !v->body_error) {
    if (auto doc = parse_json(v->body)) {
      if (auto rec = ostrel::read_json<VersionOnly>(doc->value, context_of(*doc))) version = rec->version;
    }
  }
  return ReceiverIdentity{a, cert->fingerprint, human_fingerprint(cert->fingerprint), version, kProtocolVersion};
}

}  // namespace ostrel::receiver
