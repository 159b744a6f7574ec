// libFuzzer target: what practice software sends to the bridge before any
// work is done: the media query string, the JSON bodies of the export and
// Romexis routes, the token header and the media ids. Checks what must
// always hold: no accepted text holds a NUL, statuses are 400/415/422 only,
// a decoded media id encodes back to the same id, and the token check
// passes only for the exact token. Built and run by fuzz_bridge_request.sh;
// not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace {

using namespace ostrel::bridge;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool upper_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const char selector = all[0];
  const std::string_view in = all.substr(1);

  switch (selector % 4) {
    case 0: {
      auto q = parse_media_query(in);
      if (q) {
        check(!has_nul(q->system) && !has_nul(q->patid), "NUL in system/patid");
        check(!q->dir || !has_nul(*q->dir), "NUL in dir");
        check(!q->since || !has_nul(*q->since), "NUL in since");
      } else {
        check(q.error().status == 400, "query refusal is not 400");
      }
      break;
    }
    case 1: {
      auto r = parse_export_request("application/json", in);
      if (r) check(!has_nul(r->dir) && (!r->pvs || !has_nul(*r->pvs)), "NUL in export dir/pvs");
      else check(r.error().status == 400 || r.error().status == 422, "export refusal status");
      auto t = parse_export_request("text/plain", in);
      check(!t && t.error().status == 415, "no JSON content type must be 415");
      break;
    }
    case 2: {
      auto r = parse_import_request("application/json; charset=utf-8", in);
      if (r) {
        check(!has_nul(r->ext_id) && !has_nul(r->birth) && !has_nul(r->romexis_id), "NUL in import texts");
      } else {
        check(r.error().status == 400 || r.error().status == 422, "import refusal status");
      }
      break;
    }
    default: {
      if (auto id = mmoid_decode(in)) {
        const std::string again = mmoid_encode(*id);
        check(again.size() == in.size(), "mmoid length changes");
        check(upper_hex(std::string_view(again).substr(6)), "mmoid digits not upper-case hex");
        check(mmoid_decode(again) == id, "mmoid does not round-trip");
      }
      const std::string token(64, 'a');
      check(!token_matches(in, token) || in == token, "token check passed a different value");
      check(token_matches(std::string_view(token), token), "token check refused the token");
      break;
    }
  }
  return 0;
}
