#pragma once

#include "common/Time.hpp"

namespace kestrov {

// The wall clock, behind an interface so that tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock instant.
  virtual TimePoint now() const = 0;
};

// The system's wall clock. Lives for the whole process.
Clock& systemClock();

}  // namespace kestrov
