// run_loop_wait.h: waitUntil for tests whose condition comes from the current thread's run
// loop (stream events, HTTP transfers): the loop runs in the default mode in slices of 10 ms
// between tries, up to the deadline. Returns whether the condition held. Only the thread that
// owns the loop calls it.
#ifndef QKCORE_TESTS_COMMON_RUN_LOOP_WAIT_H_
#define QKCORE_TESTS_COMMON_RUN_LOOP_WAIT_H_

#include <qkcore/platform/CFRunLoop.h>

#include <chrono>
#include <thread>

#include "common/wait_until.h"

namespace qktest {

template <typename Pred>
bool runLoopUntil(Pred pred, std::chrono::milliseconds deadline = kWaitDeadline) {
  // The loop itself is the wait: it sleeps until a source fires or the slice ends, so no
  // pause is added between slices (one would leave the loop's sources unserved).
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(pred());
    // A loop without sources returns at once: then the wait is a short sleep.
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false) == kCFRunLoopRunFinished)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_RUN_LOOP_WAIT_H_
