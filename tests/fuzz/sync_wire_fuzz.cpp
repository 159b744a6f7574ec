// libFuzzer target: what office-server sync reads from outside — the answer
// bodies of "/sync/meta", "/sync/push" and "/sync/pull" (and a push body, as
// the office server reads it), and the JSON payloads whose canonical text
// and digest are computed. Checks what must always hold: a record that reads
// is written as a text that reads back to the same record; the canonical
// text of a value reads back to that value and is its own canonical text.
// Built and run by fuzz_sync_wire.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/sync.h"

namespace {

using namespace ostrel;
using namespace ostrel::sync;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

bool same_meta(const SyncMeta& a, const SyncMeta& b) {
  return a.protocol_version == b.protocol_version && a.receiver_version == b.receiver_version &&
         a.cabinet_id == b.cabinet_id && a.server_seq == b.server_seq && a.cursor == b.cursor &&
         a.practitioner_id == b.practitioner_id && a.disk_free_bytes == b.disk_free_bytes &&
         a.disk_total_bytes == b.disk_total_bytes && a.accepting_writes == b.accepting_writes &&
         a.disk_low == b.disk_low && a.receiver_id == b.receiver_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto meta = read_sync_meta(body)) {
        auto again = read_sync_meta(write_sync_meta(*meta));
        check(again && same_meta(*again, *meta), "meta round trip");
      }
      break;
    case 1:
      if (auto push = read_push_response(body)) {
        auto again = read_push_response(write_push_response(*push));
        check(again && again->accepted == push->accepted && again->ignored == push->ignored &&
                  again->server_seq == push->server_seq,
              "push answer round trip");
      }
      break;
    case 2:
      if (auto page = read_pull_response(body)) {
        auto again = read_pull_response(write_pull_response(*page));
        check(again && again->rows == page->rows && again->server_seq == page->server_seq, "pull page round trip");
      }
      break;
    case 3:
      if (auto request = read_push_request(body)) {
        auto again = read_push_request(write_push_request(*request));
        check(again && again->rows == request->rows, "push body round trip");
      }
      break;
    case 4:
      if (auto parsed = parse_json(body)) {
        const std::string text = canonical_json(parsed->value);
        auto back = parse_json(text);
        check(back.has_value(), "canonical text reads");
        check(canonical_json(back->value) == text, "canonical text stable");
        check(digest(back->value) == digest(parsed->value), "digest stable");
      }
      break;
  }
  return 0;
}
