// The pairing error kinds, their texts for the user and the PIN decoding
// (pure code, kept apart from the link so that it can be fuzzed alone).
#include <fmt/core.h>

#include "nikon/pairing.h"

namespace ostrel::nikon {

namespace {
// Records the size of the payload, also when the cause was a bad digit rather than the size.
pairing::Error bad_pin(std::size_t n) {
  pairing::Error out;
  out.kind = pairing::Error::Kind::BadPin;
  out.bytes = n;
  return out;
}
}  // namespace

namespace pairing {

std::string_view stage_name(Stage s) {
  switch (s) {
    case Stage::OpenSession: return "OpenSession";
    case Stage::GetPin: return "GetPin";
    case Stage::Confirm: return "Confirm";
    case Stage::Abort: return "Abort";
  }
  // Reached only with a value outside the enumeration.
  return "";
}

// Each kind reads only its own fields: `transport`, or `stage` with `rc`, or `bytes`. The others
// hold defaults and say nothing about the failure.
std::string Error::text() const {
  switch (kind) {
    case Kind::Transport: return fmt::format("pairing transport: {}", transport.text());
    case Kind::Rejected: return fmt::format("pairing rejected at {}: ptp rc 0x{:04X}", stage_name(stage), rc);
    case Kind::BadPin: return fmt::format("pairing PIN payload had {} bytes", bytes);
  }
  return {};
}

}  // namespace pairing

// The payload holds digit values, not characters: bytes 1 2 3 4 give "1234", while an ASCII '1'
// (49) is refused.
PairingResult<std::string> decode_pin(ByteView payload) {
  if (payload.empty() || payload.size() > 16) return std::unexpected(bad_pin(payload.size()));
  std::string pin;
  // Bytes behind the tenth are neither checked nor used, so a payload of 12 bytes gives a PIN of
  // ten digits.
  for (std::size_t i = 0; i < std::min<std::size_t>(payload.size(), 10); ++i) {
    if (payload[i] > 9) return std::unexpected(bad_pin(payload.size()));
    pin.push_back(static_cast<char>('0' + payload[i]));
  }
  return pin;
}

// Only a connect time-out and an Init refusal get a French explanation. Rejected, BadPin and the
// other transport errors fall through to e.text() at the end.
std::string translate_pairing_error(const pairing::Error& e) {
  if (e.kind == pairing::Error::Kind::Transport) {
    const auto& t = e.transport;
    // The seconds in this text are the literal 10 among the arguments, not a value carried by the
    // error.
    if (t.kind == transport::Error::Kind::ConnectTimeout)
      return fmt::format(
          "La caméra ne répond pas à {} (timeout {}s). Vérifie qu'elle est allumée, qu'elle est en mode 'Connexion à "
          "un ordinateur' et qu'elle est sur le même WiFi que ce PC.",
          t.address, 10);
    if (t.kind == transport::Error::Kind::InitFail) {
      // `value` is the reason code of the refusal, and it is also shown in hexadecimal: 2 appears
      // as 0x00000002. Every branch returns, so a refusal never reaches the generic text.
      switch (t.value) {
        case 1:
          return fmt::format(
              "Le boîtier a refusé l'appairage (REJECTED, code 0x{:08X}).\nSur la caméra : Menu réseau → \"Connexion à "
              "un ordinateur\" → \"Paramètres réseau\" → créer un profil et lancer l'assistant de configuration, puis "
              "relancer le scan pendant la fenêtre d'attente.",
              t.value);
        case 2:
          return fmt::format(
              "Le boîtier est occupé (BUSY, code 0x{:08X}).\nSoit la liste d'ordinateurs appairés est pleine (5 max sur "
              "les Z), soit une autre session WiFi est encore active. Sur la caméra : Menu réseau → vider la liste des "
              "stations / fermer l'autre session, puis réessayer.",
              t.value);
        case 3:
          return fmt::format(
              "Le boîtier a refusé l'appairage (UNSPECIFIED, code 0x{:08X}).\nVérifie que le mode WiFi est bien "
              "\"Connexion à un ordinateur\" (et pas FTP / SnapBridge) puis relance le scan.",
              t.value);
        // Takes every code other than 1, 2 and 3, including 0.
        default:
          return fmt::format(
              "Le boîtier a refusé l'appairage avec un code vendor 0x{:08X}.\nCela arrive notamment quand le boîtier n'a "
              "jamais été appairé par USB avec Wireless Transmitter Utility : la première liaison doit parfois être "
              "bootstrapée via WTU + câble USB.",
              t.value);
      }
    }
  }
  return e.text();
}

}  // namespace ostrel::nikon
