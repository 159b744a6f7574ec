/*
 * Turns a command name into an index of the fixed table and runs the handler stored in the slot of
 * that index. Calls from invoke and call_now meet in run_call, which reads the arguments, runs the
 * handler and turns failures and exceptions into an answer. The slots have no lock, so binding
 * must be finished before calls arrive on other threads.
 */
#include "lib/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/disk_full.h"
#include "core/log.h"
#include "lib/command.h"

namespace ostrel {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(App& app) : app_(app) {}

// Wraps the handler so that its JSON value becomes text; run_call then knows a single handler
// type.
void Dispatcher::bind(std::string_view name, CommandHandler handler) {
  bind_text(name, [h = std::move(handler)](CommandContext& ctx) -> Result<std::string> {
    auto result = h(ctx);
    if (!result) return fail(std::move(result).error());
    return to_json_text(*result);
  });
}

void Dispatcher::bind_text(std::string_view name, CommandTextHandler handler) {
  auto index = find_command(name);
  if (!index || handlers_[*index]) {
    std::fprintf(stderr, "command %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 index ? "bound twice" : "not in the command table");
    std::abort();
  }
  handlers_[*index] = std::move(handler);
}

bool Dispatcher::is_bound(std::string_view name) const {
  auto index = find_command(name);
  return index && handlers_[*index];
}

// A Sync command is answered before this returns, on the caller's thread. An Async one is moved
// into a task that keeps this, so the dispatcher must outlive the runtime's tasks.
bool Dispatcher::invoke(CommandCall call) {
  auto index = find_command(call.name);
  if (!index) return false;
  if (command_table()[*index].mode == CommandMode::Sync) {
    run_call(*index, call);
  } else {
    app_.runtime().spawn([this, i = *index, c = std::move(call)]() mutable { run_call(i, c); });
  }
  return true;
}

void Dispatcher::run_call(std::size_t index, CommandCall& call) {
  const CommandInfo& info = command_table()[index];
  CommandAnswer answer;
  const CommandTextHandler& handler = handlers_[index];
  if (!handler) {
    answer.body = fmt::format("Commande {} pas encore disponible", info.name);
  } else {
    std::unique_ptr<ParsedJson> parsed;
    std::string parse_error;
    if (!call.args_are_bytes) {
      // Empty text counts as an object without arguments, so handlers with only optional arguments
      // still run. A bytes payload skips parsing and leaves parsed null.
      auto r = parse_json(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
      if (r) parsed = std::make_unique<ParsedJson>(std::move(*r));
      else parse_error = r.error();
    }
    if (!parse_error.empty()) {
      answer.body = fmt::format("invalid args for command `{}`: {}", info.name, parse_error);
    } else {
      // The context only borrows the parsed arguments, which are freed on return; a handler must
      // not keep it for later work.
      CommandContext ctx(info.name, app_, parsed.get(), call.args_are_bytes, call.window);
      try {
        auto result = handler(ctx);
        if (result) {
          answer.ok = true;
          answer.body = std::move(*result);
        } else {
          // A full disk and a busy catalog are told in their one text,
          // whatever the handler put before it ("Erreur mise à jour: …").
          answer.body = storage_text_alone(std::move(result).error());
        }
      } catch (const std::exception& e) {
        log::report_fatal(fmt::format("commande {}", info.name), e.what());
        answer.body = fmt::format("Erreur interne: {}", e.what());
      } catch (...) {
        log::report_fatal(fmt::format("commande {}", info.name), "exception of unknown type");
        answer.body = "Erreur interne";
      }
    }
  }
  // Every branch above ends here, which gives one answer per run. It stands outside the try, so an
  // exception from respond is not turned into a second answer.
  if (call.respond) call.respond(std::move(answer));
}

CommandAnswer Dispatcher::call_now(std::string_view name, std::string args_json) {
  auto index = find_command(name);
  if (!index) return CommandAnswer{false, command_not_found(name)};
  CommandAnswer out;
  CommandCall call;
  call.name = std::string(name);
  call.args_json = std::move(args_json);
  // Capturing out by reference works because run_call responds before it returns.
  call.respond = [&out](CommandAnswer a) { out = std::move(a); };
  run_call(*index, call);
  return out;
}

}  // namespace ostrel
