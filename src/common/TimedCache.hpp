#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "common/Time.hpp"

namespace kestrov {

// One cached value with the instant it was stored and how long it stays
// fresh. The cache runs on the `now` its owner passes in, never on a clock
// of its own.
template <typename T>
class TimedCache {
 public:
  // The stored value while it is fresh at `now`, else nullptr. Fresh means
  // younger than its lifetime; a negative age (the clock was set back since
  // the value was stored) counts as fresh too.
  const T* fresh(TimePoint now) const {
    if (!value_) return nullptr;
    const auto age = now - storedAt_;
    if (age < decltype(age)::zero() || age < lifetime_) return &*value_;
    return nullptr;
  }

  // Stores `value` as of `now`, fresh for `lifetime`.
  void store(T value, TimePoint now, Seconds lifetime) {
    value_ = std::move(value);
    storedAt_ = now;
    lifetime_ = lifetime;
  }

 private:
  std::optional<T> value_;
  TimePoint storedAt_{};
  Seconds lifetime_{0};
};

}  // namespace kestrov
