// Cost of finding a command by name, and of a whole synchronous call through
// the dispatcher (argument parsing, handler, answer serialisation).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/command.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"

namespace {

// Times a lookup by name that cycles through the whole command table plus one extra name, and a
// full call through a dispatcher with one small handler bound. Names, application and binding are
// set up before the loops, so they stay out of the measured time.
void BM_FindCommand(benchmark::State& state) {
  std::vector<std::string> names;
  for (const auto& c : ostrel::command_table()) names.emplace_back(c.name);
  names.emplace_back("not_a_command_name");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrel::find_command(names[i]));
    i = (i + 1) % names.size();
  }
}
BENCHMARK(BM_FindCommand);

void BM_SyncCall(benchmark::State& state) {
  ostrel::App app{ostrel::platform::AppFolders{}};
  ostrel::Dispatcher d{app};
  d.bind("patient_get", [](ostrel::CommandContext& c) -> ostrel::Result<ostrel::Json> {
    OSTREL_TRY(auto id, c.arg<std::string>("patientId"));
    return ostrel::Json{{"id", id}};
  });
  for (auto _ : state) {
    // Built anew in each pass, since invoke takes the call by move; filling its strings and
    // callback is therefore part of the figure.
    ostrel::CommandCall call;
    call.name = "patient_get";
    call.args_json = R"({"patientId":"5b0c6f5e-2f4e-4a39-9d1a-1f0e8b7f2a10"})";
    call.respond = [](ostrel::CommandAnswer a) { benchmark::DoNotOptimize(a); };
    d.invoke(std::move(call));
  }
}
BENCHMARK(BM_SyncCall);

}  // namespace

BENCHMARK_MAIN();
