// Fuzz builds only. libFuzzer comes with clang, and clang 14 cannot compile
// libstdc++ 12's <expected> (it needs C++20 conditionally trivial special
// members), which then declares nothing. This is the subset of std::expected
// that the decoder uses, force-included by tests/fuzz/fuzz_raw_decoder.sh.
// The program itself is built with g++ and the real <expected>.
#pragma once

#include <expected>  // empty under clang 14; keeps later includes harmless
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#if !defined(__cpp_lib_expected)
namespace std {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <typename E>
unexpected(E) -> unexpected<E>;

template <typename T, typename E>
class expected {
 public:
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class expected<void, E> {
 public:
  expected() = default;
  template <typename G>
  expected(unexpected<G> u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  E& error() { return *e_; }
  const E& error() const { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace std
#endif
