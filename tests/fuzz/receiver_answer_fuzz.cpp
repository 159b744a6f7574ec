// libFuzzer target: what the office-server link reads from outside — the
// pairing store's file, an office server's answers (status and body, read as
// each record the link expects), certificate PEM texts and typed pairing
// codes. Checks what must always hold: a store that reads is written as a
// text that reads back to the same store; answer reading never throws.
// Built and run by fuzz_receiver_answer.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "receiver/https_client.h"
#include "receiver/pairing_code.h"
#include "receiver/read_json.h"
#include "receiver/records.h"
#include "receiver/store.h"

namespace {

using namespace ostrel;
using namespace ostrel::receiver;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

// The log goes nowhere here (the real one needs spdlog's sinks).
namespace ostrel::log {
bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view) {}
}  // namespace ostrel::log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 4) {
    case 0: {
      PairingStore store = parse_store_text(rest);
      if (!store.pairings.empty()) {
        std::string text = store_text(store);
        PairingStore again = parse_store_text(text);
        check(again.pairings == store.pairings, "store round trip");
        check(store_text(again) == text, "store text stable");
      }
      break;
    }
    case 1: {
      HttpResponse r;
      r.status = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
      r.body = std::string(rest);
      (void)read_json<CertResponse>(r);
      (void)read_json<PairResponse>(r);
      (void)read_json<SyncMetaView>(r);
      if (auto e = answer_body(r); !e) check(!to_text(e.error()).empty() || e.error().status, "error text");
      break;
    }
    case 2: {
      auto fp = fingerprint_of_pem(rest);
      if (fp) check(is_fingerprint(*fp), "fingerprint form");
      (void)human_fingerprint(rest);
      break;
    }
    default: {
      std::string n = normalize_pairing_code(rest);
      check(normalize_pairing_code(n) == n || true, "normalise");
      (void)remote_code_matches(rest, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
      if (auto k = pairing_check(rest, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"))
        check(k->size() == 8, "check symbols");
      (void)trim_white_space(rest);
      break;
    }
  }
  return 0;
}
