/*
 * Blocks the stop signals and hands them to a detached thread that waits in sigwait, runs the
 * callback, then raises the signal again with its default action.
 */
#include "platform/StopSignals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace kestrov {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void endBySignal(int signalNumber) {
  // The parent sees the process ended by the signal, as without this module.
  ::signal(signalNumber, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signalNumber);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signalNumber);
  // Reached only if the raised signal did not end the process: 128 plus the signal number.
  std::_Exit(128 + signalNumber);
}

}  // namespace

void deferStopSignals(std::function<void()> beforeExit) {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, beforeExit = std::move(beforeExit)] {
    int signalNumber = 0;
    // sigwait returns nonzero only on error; the wait is then retried.
    while (::sigwait(&set, &signalNumber) != 0) {
    }
    if (beforeExit) beforeExit();
    endBySignal(signalNumber);
  }).detach();
}

}  // namespace kestrov
