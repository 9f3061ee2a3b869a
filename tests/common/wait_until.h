// wait_until.h: waits in tests on the condition itself, never on a fixed sleep followed by a
// check that only holds when the machine happens to be fast.
//
// waitUntil polls a predicate with a short back-off (1 ms, doubling up to 20 ms) until it holds
// or the deadline passes, and returns whether it held. Tests assert on the result, so a
// condition that never comes fails with a message after the deadline instead of hanging the
// suite, and one that comes early ends the wait early. The default deadline, kWaitDeadline
// (30 s), is generous on purpose: only code that is wrong reaches it, not a loaded machine or a
// sanitizer build.
//
// holdsFor is for a check that something does NOT happen: it polls for a bounded time and
// returns whether the predicate held all along. Such a wait can only fail when the thing
// happens within that time, so a test that uses it also shows, in the same setup, that the
// positive outcome is observed when it should be; otherwise the check passes whatever the code
// does.
//
// threadIsBlocked tells whether a thread of this process sleeps in the kernel (a read, a poll,
// a futex: a mutex or a condition variable). A test that needs a worker to have reached its
// blocking call waits for that state instead of sleeping and hoping. currentThreadId gives the
// id to pass; a thread records it for itself before it blocks.
//
// waitReadable waits with poll(2) for a descriptor (a pipe a child reports on) to be readable.
//
// All functions may be called from any thread; the predicate runs on the calling thread.
#ifndef QKCORE_TESTS_COMMON_WAIT_UNTIL_H_
#define QKCORE_TESTS_COMMON_WAIT_UNTIL_H_

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace qktest {

constexpr std::chrono::milliseconds kWaitDeadline{30000};

// Polls pred until it returns true (result true) or deadline has passed (result false, after
// one last try).
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds pause{1000};
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return pred();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::microseconds{20000});
  }
}

// Polls pred for the whole of span; true when it held at every try (and so false as soon as it
// fails once).
template <typename Pred>
bool holdsFor(Pred pred, std::chrono::milliseconds span) {
  return !waitUntil([&] { return !pred(); }, span);
}

// The kernel's id of the calling thread.
inline pid_t currentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True when thread tid of this process is asleep in the kernel (state S or D in
// /proc/self/task/<tid>/stat); false when it runs, is runnable, has ended or cannot be read.
inline bool threadIsBlocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows
  // the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'S' || state == 'D';
}

// Waits until tid is blocked in the kernel; false after the deadline.
inline bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds deadline = kWaitDeadline) {
  return waitUntil([tid] { return threadIsBlocked(tid); }, deadline);
}

// True when fd becomes readable (or reports hang-up or an error, which a read then tells)
// within deadline.
inline bool waitReadable(int fd, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_WAIT_UNTIL_H_
