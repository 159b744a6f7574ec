#include <fmt/core.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "receiver/https_client.h"
#include "receiver/pairing_code.h"
#include "receiver/read_json.h"
#include "receiver/receiver.h"
#include "receiver/records.h"
#include "system_info/network.h"

namespace ostrel::receiver {

namespace {
constexpr std::string_view kLog = "ostrel_lib::receiver";

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

Result<ReceiverStatus> pair(const std::filesystem::path& config_root, const PairArgs& args) {
  const std::string a(trim_white_space(args.address));
  const std::string code = normalize_pairing_code(args.code);
  const bool remote = args.remote.has_value();
  if (remote && !remote_code_matches(code, args.expected_fingerprint))
    return fail(
        "Ce code ne correspond pas au serveur joint. Vérifiez le code (16 caractères, généré au cabinet avec « Pour un "
        "poste hors du cabinet »). S'il est correct, n'appairez pas : le serveur joint n'est pas celui de votre "
        "cabinet.");
  if (trim_white_space(args.practitioner_id).empty())
    return fail("Aucun praticien associé à ce compte. Reconnectez-vous avant d'appairer ce poste.");

  OSTREL_TRY(auto first_contact, unverified());
  auto answer = first_contact.get(office_url(a, "/cert"));
  if (!answer) return fail(fmt::format("Serveur injoignable : {}", describe(answer.error())));
  auto cert = read_json<CertResponse>(*answer);
  if (!cert) return fail(to_text(cert.error()));
  if (ascii_lower(cert->fingerprint) != ascii_lower(std::string(trim_white_space(args.expected_fingerprint))))
    return fail(
        "L'empreinte du serveur a changé depuis la vérification. Appairage annulé — un autre appareil se fait peut-être "
        "passer pour le serveur du cabinet.");
  OSTREL_TRY(auto computed, fingerprint_of_pem(cert->pem));
  if (computed != cert->fingerprint) return fail("Réponse incohérente du serveur. Appairage refusé.");

  OSTREL_TRY(auto device_id, network::get_hardware_id());
  std::string label = trim_white_space(args.label.value_or("")).empty() ? hostname_label() : *args.label;

  ReceiverPairing record;
  record.address = a;
  record.cert_pem = cert->pem;
  record.cert_fingerprint = cert->fingerprint;
  record.practitioner_id = args.practitioner_id;
  record.label = label;
  record.receiver_id = remote ? std::optional<std::string>(args.remote->receiver_id) : std::nullopt;
  record.remote = remote;

  OSTREL_TRY(auto client, build_pinned(cert->fingerprint));
  PairRequest request;
  request.code = code;
  request.device_id = device_id;
  request.practitioner_id = args.practitioner_id;
  if (args.practitioner_label) {
    std::string t(trim_white_space(*args.practitioner_label));
    if (!t.empty()) request.practitioner_label = std::move(t);
  }
  request.label = label;
  auto sent = client.post_json(office_url(a, "/pair"), to_json_text(write_json(request)));
  if (!sent) return fail(fmt::format("Appairage impossible : {}", describe(sent.error())));
  auto reply = read_json<PairResponse>(*sent);
  if (!reply) return fail(to_text(reply.error()));

  record.poste_id = reply->poste_id;
  record.token = reply->token;
  record.paired_at = format_rfc3339(now_utc(), SecondsFormat::Auto, false);
  if (reply->receiver_id) record.receiver_id = reply->receiver_id;
  if (remote) record.address.clear();

  OSTREL_CHECK(save(config_root, record));
  log::info(kLog, "[Receiver] poste appairé au serveur {} ({})", record.address.empty() ? "du cabinet" : record.address,
            remote ? "depuis l'extérieur" : "au cabinet");

  ReceiverStatus s;
  s.paired = true;
  s.address = record.address;
  s.label = record.label;
  s.cert_fingerprint_human = human_fingerprint(record.cert_fingerprint);
  s.practitioner_id = args.practitioner_id;
  s.online = true;
  s.remote = record.remote;
  s.remote_capable = record.receiver_id.has_value();
  s.via = remote ? Via::Relay : Via::Lan;
  return s;
}

}  // namespace ostrel::receiver
