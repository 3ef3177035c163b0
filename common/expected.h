// The one shape of a result that can fail at a boundary: a value, or the Failure that says why.
// It must be looked at ([[nodiscard]]); reading the value of a failed result is a programming
// fault and aborts, so callers test ok() first. Expected<void> is a success or a Failure.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/failure.h"

namespace tey {

template <class T>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Failure>, "a Failure is not a value");

 public:
  using value_type = T;

  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked(), std::get<0>(state_); }
  const T& value() const& { return checked(), std::get<0>(state_); }
  T&& value() && { return checked(), std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T valueOr(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Only on a failed result.
  const Failure& failure() const {
    if (ok()) std::abort();
    return std::get<1>(state_);
  }
  Failure&& takeFailure() && {
    if (ok()) std::abort();
    return std::get<1>(std::move(state_));
  }

  bool operator==(const Expected& other) const requires requires(const T& value) { value == value; }
  { return state_ == other.state_; }

 private:
  void checked() const {
    if (!ok()) std::abort();
  }
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  using value_type = void;

  Expected() = default;
  Expected(Failure failure) : failure_(std::move(failure)) {}
  static Expected success() { return {}; }

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Only on a failed result.
  const Failure& failure() const {
    if (ok()) std::abort();
    return *failure_;
  }
  Failure&& takeFailure() && {
    if (ok()) std::abort();
    return std::move(*failure_);
  }

  bool operator==(const Expected&) const = default;

 private:
  std::optional<Failure> failure_;
};

}  // namespace tey
