#pragma once
// The invoke handler: every named command of the front end goes through
// Dispatcher::invoke, which finds the name in the fixed table and runs its
// handler synchronously or as a task on the runtime.
#include "core/json_fwd.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lib/command_table.h"

namespace ostrel {

class App;
class CommandContext;

// One answer for one call: the result as JSON text, or the error text.
struct CommandAnswer {
  bool ok = false;
  std::string body;
};

struct CommandCall {
  std::string name;
  std::string args_json = "{}";  // the arguments object as JSON text
  bool args_are_bytes = false;   // a raw-bytes payload instead of a JSON object
  std::string window = "main";   // label of the calling window
  std::function<void(CommandAnswer)> respond;
};

// A handler answers a JSON value: maps built per query (Json, sorted keys)
// convert into the answer keeping their order, records built as OrderedJson
// keep their field order.
using CommandHandler = std::function<Result<OrderedJson>(CommandContext&)>;
// A handler that writes its answer's JSON text itself (answers of thousands
// of records, written without building a JSON tree first).
using CommandTextHandler = std::function<Result<std::string>(CommandContext&)>;

class Dispatcher {
 public:
  explicit Dispatcher(App& app);

  // Binds the handler of one table name; binding a name outside the table,
  // or binding a name twice, is a programming error and stops the program.
  void bind(std::string_view name, CommandHandler handler);
  void bind_text(std::string_view name, CommandTextHandler handler);
  bool is_bound(std::string_view name) const;

  // Answers false (the call unanswered) when the name is not in the table;
  // otherwise true, and the call is or will be answered exactly once.
  bool invoke(CommandCall call);

  // Runs a call to completion on this thread and answers it (the async mode
  // is ignored). Used by tests and by the headless command loop.
  CommandAnswer call_now(std::string_view name, std::string args_json);

  App& app() { return app_; }

 private:
  void run_call(std::size_t index, CommandCall& call);

  App& app_;
  std::array<CommandTextHandler, kCommandCount> handlers_;
};

// The error text of a name not in the table, as the shell answers it.
std::string command_not_found(std::string_view name);

}  // namespace ostrel
