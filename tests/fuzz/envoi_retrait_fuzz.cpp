// libFuzzer target: the pick-up wire read from a colleague's office server
// through the relay: the sending's description (GET /envoi), refusal bodies,
// and the relay address typed by the front end.
#include <cstdint>
#include <string>
#include <string_view>

#include "envoi/retrait.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = ostrel::envoi::retrait::lire_retrait(body);
      if (r) {
        for (const auto& l : r->lignes) (void)l.contenu.size();
        for (const auto& f : r->fichiers) (void)f.empreinte.size();
      }
      break;
    }
    case 1:
      (void)ostrel::envoi::retrait::refus_de(404, body);
      break;
    default:
      (void)ostrel::envoi::retrait::adresse_relais(body);
      break;
  }
  return 0;
}
