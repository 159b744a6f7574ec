// libFuzzer target: the connection table the FTP, port-9001 and bridge
// servers share, driven by an arbitrary sequence of connections opened
// from a few addresses, shown to be who they are, waiting again, changing
// hands (a new closer) and ending, against a model of its rules: the bounds
// always hold, a kept connection is never closed to make room, a
// connection is refused only when kept connections fill its address's
// share or the table, and a new closer is taken exactly when the
// connection is still held (the one called when it makes room). Built and run by
// fuzz_connection_table.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/connection_table.h"

namespace {

using ostrel::ConnectionLimits;
using ostrel::ConnectionTable;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

struct Model {
  std::string address;
  bool waiting = true;
  unsigned closer = 0;  // which of its closers is the current one
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  ConnectionLimits limits;
  limits.total = 1 + data[0] % 8;
  limits.per_address = 1 + data[1] % limits.total;
  limits.waiting_total = 1 + data[2] % limits.total;
  limits.waiting_per_address = 1 + data[3] % limits.per_address;
  ConnectionTable table(limits);
  std::map<ConnectionTable::Id, Model> live;  // held, as the model sees them
  std::vector<ConnectionTable::Id> ids;       // every id handed out
  std::size_t closed = 0;
  // The closer number `n` of a connection (its id in `*of`): only the
  // current one may be called.
  auto closer = [&](std::shared_ptr<ConnectionTable::Id> of, unsigned n) -> ConnectionTable::Closer {
    return [&, of, n] {
      auto it = live.find(*of);
      check(it != live.end(), "a closer of a connection still held");
      check(it->second.waiting, "only a waiting connection makes room");
      check(it->second.closer == n, "the closer called is the last one set");
      live.erase(it);
      ++closed;
    };
  };
  auto count = [&](const std::string* address, bool waiting_only, bool kept_only) {
    std::size_t n = 0;
    for (const auto& [id, m] : live)
      if ((!address || m.address == *address) && (!waiting_only || m.waiting) && (!kept_only || !m.waiting)) ++n;
    return n;
  };
  for (std::size_t i = 4; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] % 5, arg = data[i + 1];
    if (op == 0 || ids.empty()) {
      const std::string address(1, static_cast<char>('A' + arg % 5));
      const std::size_t kept_here = count(&address, false, true), kept_all = count(nullptr, false, true);
      auto closer_of = std::make_shared<ConnectionTable::Id>(0);
      auto id = table.admit(address, closer(closer_of, 0));
      if (!id) {
        check(kept_here >= limits.per_address || kept_all >= limits.total, "refused only when kept ones fill it");
        continue;
      }
      *closer_of = *id;
      live[*id] = Model{address};
      ids.push_back(*id);
    } else {
      const ConnectionTable::Id id = ids[arg % ids.size()];
      auto it = live.find(id);
      if (op == 1) {
        table.keep(id);
        if (it != live.end()) it->second.waiting = false;
      } else if (op == 2) {
        table.wait_again(id);
        if (it != live.end()) it->second.waiting = true;
      } else if (op == 3) {
        const unsigned next = it == live.end() ? 0 : it->second.closer + 1;
        const bool taken = table.set_closer(id, closer(std::make_shared<ConnectionTable::Id>(id), next));
        check(taken == (it != live.end()), "a new closer is taken only while the connection is held");
        if (it != live.end()) it->second.closer = next;
      } else {
        table.release(id);
        if (it != live.end()) live.erase(it);
      }
    }
    check(table.size() == live.size(), "the table holds what the model holds");
    check(table.waiting() == count(nullptr, true, false), "waiting counted alike");
    check(table.made_room() == closed, "every connection that made room was closed once");
    check(live.size() <= limits.total, "never more than the total");
    for (char a = 'A'; a < 'F'; ++a) {
      const std::string address(1, a);
      check(count(&address, false, false) <= limits.per_address, "never more than an address's share");
    }
  }
  check(table.shut().size() == live.size(), "shut hands over every connection held");
  check(!table.admit("A", [] {}), "nothing admitted once shut");
  return 0;
}
