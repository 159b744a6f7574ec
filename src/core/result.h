#pragma once
// Errors are values: every fallible function answers a Result. The error is
// the text that reaches the caller (French for user-facing failures).
#include <expected>
#include <string>
#include <utility>

namespace ostrel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace ostrel

#define OSTREL_CONCAT_INNER(a, b) a##b
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)

// OSTREL_TRY(auto x, expr): evaluates expr (a Result); on error returns the
// error from the enclosing function, else binds the value to the declaration.
#define OSTREL_TRY(decl, expr) OSTREL_TRY_IMPL(OSTREL_CONCAT(ostrel_try_, __LINE__), decl, expr)
#define OSTREL_TRY_IMPL(tmp, decl, expr)                  \
  auto tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// OSTREL_CHECK(expr): returns the error of a failed Status/Result.
#define OSTREL_CHECK(expr)                                                  \
  do {                                                                      \
    auto ostrel_check_ = (expr);                                            \
    if (!ostrel_check_) return std::unexpected(std::move(ostrel_check_).error()); \
  } while (0)
