#include "platform/Clock.hpp"

namespace kestrov {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: detached threads may still read the clock at exit.
  static auto* clock = new SystemClock();
  return *clock;
}

}  // namespace kestrov
