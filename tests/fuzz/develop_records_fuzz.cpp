// libFuzzer target: the develop settings the editor sends and the catalog
// stores (the current record with its masks and heal spots, and the older
// preview record), on arbitrary bytes. Checks what must always hold: a
// record that reads is written as a text that reads back to a record
// written with the same bytes. Built and run by fuzz_develop_records.sh;
// not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "develop/adjustments_json.h"

namespace {

using namespace ostrel;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

template <class T, class Write>
void round_trip(const ParsedJson& doc, Write write) {
  auto first = read_json<T>(doc.value, context_of(doc));
  if (!first) {
    check(!first.error().empty(), "an error has a text");
    return;
  }
  std::string text = write(*first);
  auto parsed = parse_json(text);
  check(parsed.has_value(), "the written text is JSON");
  auto again = read_json<T>(parsed->value, context_of(*parsed));
  check(again.has_value(), "the written text reads back");
  check(write(*again) == text, "writing again gives the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse_json(text);
  if (!doc) return 0;
  round_trip<FrontendAdjustments>(*doc, [](const FrontendAdjustments& a) { return write_frontend_adjustments(a); });
  round_trip<std::vector<LocalMask>>(*doc, [](const std::vector<LocalMask>& m) {
    return to_json_string(std::span<const LocalMask>(m));
  });
  round_trip<std::vector<HealSpot>>(*doc, [](const std::vector<HealSpot>& s) {
    return to_json_string(std::span<const HealSpot>(s));
  });
  // The older record has no writer of its own: reading must not fail badly.
  (void)read_json<LegacyPreviewParams>(doc->value, context_of(*doc));
  (void)read_json<CropData>(doc->value, context_of(*doc));
  return 0;
}
