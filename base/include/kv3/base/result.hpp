#pragma once
// Failures travel as values that carry the user-facing message.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv3 {

namespace detail {
template <class U>
inline constexpr bool is_text_v =
    std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*> ||
    std::is_same_v<std::remove_cvref_t<U>, std::string> || std::is_same_v<std::remove_cvref_t<U>, std::string_view>;
}  // namespace detail

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT(google-explicit-constructor)
  // Anything T can be made from (`return nullptr;` for a JSON result), except
  // text: a bare string must never pass as a success by accident.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Failure> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !detail::is_text_v<U>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)
  // A result of another value type whose value T can be made from.
  template <class U>
    requires(!std::is_same_v<U, T> && !std::is_void_v<U> && std::is_constructible_v<T, const U&>)
  Result(const Result<U>& other)  // NOLINT(google-explicit-constructor)
      : v_(other.ok() ? std::variant<T, Failure>(std::in_place_index<0>, T(other.value()))
                      : std::variant<T, Failure>(std::in_place_index<1>, other.failure())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failure_(std::move(f)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return failure_.message; }
  Failure failure() const { return failure_; }

 private:
  Failure failure_{};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace kv3
