// run_loop_wait.h: waitUntil for tests whose condition comes from the current thread's run
// loop (stream events, HTTP transfers): the loop runs in the default mode in slices of 10 ms
// between tries, up to the deadline. Returns whether the condition held. Only the thread that
// owns the loop calls it.
#ifndef QKCORE_TESTS_COMMON_RUN_LOOP_WAIT_H_
#define QKCORE_TESTS_COMMON_RUN_LOOP_WAIT_H_

#include <qkcore/platform/CFRunLoop.h>

#include <chrono>

#include "common/wait_until.h"

namespace qktest {

template <typename Pred>
bool runLoopUntil(Pred pred, std::chrono::milliseconds deadline = kWaitDeadline) {
  return waitUntil(
      [&] {
        if (pred()) return true;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
        return static_cast<bool>(pred());
      },
      deadline);
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_RUN_LOOP_WAIT_H_
