#pragma once
// What a command handler sees of its call: the command name, the application
// and typed access to its arguments by camelCase key.
//
// Include from the .cpp files that define handlers (pulls in nlohmann/json).
#include <nlohmann/json.hpp>

#include <string>

#include <fmt/core.h>
#include <string_view>

#include "core/json.h"
#include "core/record.h"
#include "core/result.h"
#include "lib/app.h"

namespace ostrel {

class CommandContext {
 public:
  CommandContext(std::string_view command, App& app, const ParsedJson* args, bool bytes_payload,
                 std::string window)
      : command_(command), app_(app), args_(args), bytes_(bytes_payload), window_(std::move(window)) {}

  std::string_view command() const { return command_; }
  App& app() const { return app_; }
  const std::string& window() const { return window_; }

  // Reads the argument under `key`. std::optional<T> accepts an absent key
  // and null; any other T requires the key.
  template <class T>
  Result<T> arg(std::string_view key) const {
    if (bytes_)
      return fail(args_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                              command_, key)));
    const Json* v = nullptr;
    if (args_ && args_->value.is_object()) {
      auto it = args_->value.find(key);
      if (it != args_->value.end()) v = &it.value();
    }
    if (!v) {
      if constexpr (is_optional<T>::value) return T{};
      return fail(args_error(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    auto r = JsonReader<T>::read(*v, ReadContext{&args_->duplicates, fmt::format("/{}", key)});
    if (!r) return fail(args_error(key, r.error()));
    return std::move(*r);
  }

  // "invalid args `key` for command `name`: reason"
  std::string args_error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  std::string_view command_;
  App& app_;
  const ParsedJson* args_;
  bool bytes_;
  std::string window_;
};

}  // namespace ostrel
