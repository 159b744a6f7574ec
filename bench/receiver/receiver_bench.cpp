// The office-server link against the office-server double on loopback, with
// the curl command-line tool making the same requests side by side:
//   - 200 status checks (receiver::status: pairing read, cached route,
//     a pinned TLS 1.3 connection, GET /sync/meta) against 200 curl runs of
//     GET /sync/meta, each a new process and a new connection;
//   - a 256 MiB download through the pinned client against curl -o /dev/null.
//
//   build/bench/receiver/bench_receiver [MiB]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "catalog/catalog_test_support.h"
#include "receiver/https_client.h"
#include "receiver/receiver.h"
#include "receiver/receiver_test_support.h"

using namespace ostrel;
using namespace ostrel::receiver;
using Clock = std::chrono::steady_clock;

namespace {

// Runs two timed comparisons in one process, status checks and then a download, and prints one
// line for each. main starts the office double in a temporary folder and pairs with it once; both
// halves then rely on the address, fingerprint and token of that pairing. In each half the linked
// client goes first and curl follows through run, with a steady clock around each side. A failure
// on either side ends the program with 1 before that half's figures are printed.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int run(const std::string& command) {
  // system returns a wait status, not the exit code: a command that exits with 7 gives 7 here, and
  // one ended by a signal gives -1, so callers need only compare with 0.
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  catalog::testing::TempDir dir;
  testing::OfficeDouble office(dir / "office");
  const auto root = dir / "config";

  PairArgs a;
  a.address = office.address();
  a.expected_fingerprint = office.fingerprint("valid");
  a.code = "ABCD2345";
  a.practitioner_id = "dr-bench";
  auto paired = pair(root, a);
  if (!paired) {
    std::fprintf(stderr, "pairing: %s\n", paired.error().c_str());
    return 1;
  }
  // pair has stored the token under root; it is read back because curl has to send the same bearer
  // token.
  const std::string token = load_for(root, "dr-bench").token;
  const std::string meta_url = office_url(office.address(), "/sync/meta");
  RouteEnv env;

  // ---- 200 status checks -----------------------------------------------------
  constexpr int kCalls = 200;
  for (int i = 0; i < 5; ++i) (void)status(root, env, "dr-bench", std::nullopt);  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto s = status(root, env, "dr-bench", std::nullopt);
    if (!s.online) {
      std::fprintf(stderr, "status: %s\n", s.error.value_or("?").c_str());
      return 1;
    }
  }
  double ours = seconds_since(t0);
  const std::string curl_one = fmt::format(
      "curl -sS -k --tlsv1.3 -o /dev/null -H 'Authorization: Bearer {}' -H 'X-Client-Type: desktop-cabinet' '{}'", token,
      meta_url);
  t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i)
    if (run(curl_one) != 0) return 1;
  double theirs = seconds_since(t0);
  // This ratio is time over time, so below 1 means ostrel was faster; the download ratio further
  // down is inverted.
  std::printf("status x%d: ostrel %.3f s (%.2f ms/call), curl %.3f s (%.2f ms/call), ratio %.2f\n", kCalls, ours,
              ours * 1000 / kCalls, theirs, theirs * 1000 / kCalls, ours / theirs);

  // ---- download ----------------------------------------------------------------
  const std::size_t bytes = mib << 20;
  const std::string url = office_url(office.address(), fmt::format("/download/{}", bytes));
  auto client = build_pinned(office.fingerprint("valid"));
  if (!client) return 1;
  Request req;
  req.url = url;
  req.headers = office_headers(token);
  std::size_t got = 0;
  // Pieces are counted and dropped, the counterpart of curl writing to /dev/null.
  req.sink = [&](std::string_view piece) {
    got += piece.size();
    return true;
  };
  t0 = Clock::now();
  auto answer = client->send(req);
  double ours_dl = seconds_since(t0);
  // An answer alone is not enough: a transfer that stops early would give a flattering time, so
  // the count must match too.
  if (!answer || got != bytes) {
    std::fprintf(stderr, "download: %s (%zu bytes)\n", answer ? "short" : describe(answer.error()).c_str(), got);
    return 1;
  }
  t0 = Clock::now();
  if (run(fmt::format("curl -sS -k --tlsv1.3 -o /dev/null -H 'Authorization: Bearer {}' '{}'", token, url)) != 0)
    return 1;
  double theirs_dl = seconds_since(t0);
  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("download %zu MiB: ostrel %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s), throughput ratio %.2f\n", mib,
              ours_dl, mb / ours_dl, theirs_dl, mb / theirs_dl, theirs_dl / ours_dl);
  return 0;
}
