#pragma once

#include "common/Time.hpp"

namespace kestrov {

// Waits on the calling thread, behind an interface so that tests can let
// time pass without waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns after about `duration`.
  virtual void sleepFor(Seconds duration) = 0;
};

// The system's sleep. Lives for the whole process.
Sleeper& systemSleeper();

}  // namespace kestrov
