#include "platform/Sleeper.hpp"

#include <thread>

namespace kestrov {
namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleepFor(Seconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Sleeper& systemSleeper() {
  static auto* sleeper = new SystemSleeper();  // never destroyed: loader threads use it
  return *sleeper;
}

}  // namespace kestrov
