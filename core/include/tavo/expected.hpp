// A value or an error: the result type of every fallible core operation.
// Expected failures are values; exceptions never cross the core's boundary.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavo {

// Carries a failure from a return statement into an Expected. A function returns unexpected(err),
// the implicit Unexpected constructor of Expected moves the error in, and the caller tests the
// result before reading value() or error().
template <class E>
struct Unexpected {
  E error;
};

// Decays its argument, so a string literal is held as const char* and becomes, say, a std::string
// only when the Expected is built.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Like std::expected: a default-constructed value.
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  // The two is_same tests leave copies, moves and Unexpected<E> to the other constructors, even
  // when T could be built from them.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, Expected>) &&
             (!std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Precondition: has_value(). With NDEBUG the assert is gone and get_if's null pointer would be
  // dereferenced.
  T& value() & { assert(has_value()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&v_)); }

 private:
  // Built and read by index, not type, so T and E may be the same type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : e_(std::move(e.error)) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }

  E& error() & { assert(e_); return *e_; }
  const E& error() const& { assert(e_); return *e_; }

 private:
  // Empty means success, so a default-constructed result is a success.
  std::optional<E> e_;
};

}  // namespace tavo
