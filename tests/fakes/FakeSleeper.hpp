#pragma once

#include <functional>
#include <vector>

#include "fakes/FakeClock.hpp"
#include "platform/Sleeper.hpp"

namespace kestrov::test {

// Lets time pass on a FakeClock instead of waiting, and records each wait.
// `onSleep` (when set) runs before the clock moves: another process's doing
// while this one waits.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}

  std::vector<double> sleeps;  // seconds
  std::function<void()> onSleep;

  void sleepFor(Seconds duration) override {
    sleeps.push_back(duration.count());
    if (onSleep) onSleep();
    clock_.advance(duration);
  }

 private:
  FakeClock& clock_;
};

}  // namespace kestrov::test
