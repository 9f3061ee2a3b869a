// run_loop_test.cpp: run loops: per-thread loops, modes and common modes, the results of a
// run, timers, signalled and descriptor sources, stop and wake-up from other threads, and
// callbacks that remove or release what is being dispatched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFRunLoop.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/wait_until.h"

namespace {

struct Counter {
  int performs = 0;
  CFRunLoopSourceRef other = nullptr;  // removed by the callback when set
  CFRunLoopRef loop = nullptr;
};

void countPerform(void *info) { ++static_cast<Counter *>(info)->performs; }

CFRunLoopSourceRef newSource(Counter *c, CFIndex order = 0) {
  CFRunLoopSourceContext ctx = {};
  ctx.info = c;
  ctx.perform = countPerform;
  return CFRunLoopSourceCreate(nullptr, order, &ctx);
}

TEST(RunLoop, OnePerThreadMadeOnFirstUse) {
  CFRunLoopRef mine = CFRunLoopGetCurrent();
  EXPECT_EQ(mine, CFRunLoopGetCurrent());
  CFRunLoopRef theirs = nullptr;
  std::thread([&] { theirs = CFRunLoopGetCurrent(); }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(CFGetTypeID(mine), CFRunLoopGetTypeID());
}

TEST(RunLoop, ResultsFinishedTimedOutHandled) {
  CFStringRef mode = CFSTR("test.results");
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunFinished);  // nothing in the mode
  Counter c;
  CFRunLoopSourceRef src = newSource(&c);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), src, mode);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(c.performs, 0);
  CFRunLoopSourceSignal(src);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(c.performs, 1);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0.01, false), kCFRunLoopRunTimedOut);
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), src, mode);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunFinished);
  CFRelease(src);
}

TEST(RunLoop, ModesAndCommonModes) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFStringRef a = CFSTR("test.modeA"), b = CFSTR("test.modeB"), extra = CFSTR("test.common");
  Counter inA, inCommon;
  CFRunLoopSourceRef sa = newSource(&inA), sc = newSource(&inCommon);
  CFRunLoopAddSource(rl, sa, a);
  CFRunLoopAddSource(rl, sc, kCFRunLoopCommonModes);
  CFRunLoopAddCommonMode(rl, extra);
  CFRunLoopSourceSignal(sa);
  CFRunLoopSourceSignal(sc);
  EXPECT_EQ(CFRunLoopRunInMode(b, 0, false), kCFRunLoopRunFinished);  // neither is in B
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_EQ(inCommon.performs, 1);
  EXPECT_EQ(inA.performs, 0);
  CFRunLoopSourceSignal(sc);
  CFRunLoopRunInMode(extra, 0, false);
  EXPECT_EQ(inCommon.performs, 2);
  CFRunLoopRunInMode(a, 0, false);
  EXPECT_EQ(inA.performs, 1);
  EXPECT_EQ(inCommon.performs, 2) << "A is not a common mode";
  EXPECT_TRUE(CFRunLoopContainsSource(rl, sc, kCFRunLoopCommonModes));
  CFRunLoopRemoveSource(rl, sa, a);
  CFRunLoopRemoveSource(rl, sc, kCFRunLoopCommonModes);
  CFRelease(sa);
  CFRelease(sc);
}

void countTimer(CFRunLoopTimerRef, void *info) { ++*static_cast<int *>(info); }

TEST(RunLoop, TimersFireOnTimeAndOneShotsEnd) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFStringRef mode = CFSTR("test.timers");
  int repeats = 0, once = 0;
  CFRunLoopTimerContext rctx = {0, &repeats, nullptr, nullptr, nullptr};
  CFRunLoopTimerContext octx = {0, &once, nullptr, nullptr, nullptr};
  CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  CFRunLoopTimerRef rep = CFRunLoopTimerCreate(nullptr, now + 0.01, 0.01, 0, 0, countTimer, &rctx);
  CFRunLoopTimerRef one = CFRunLoopTimerCreate(nullptr, now + 0.02, 0, 0, 0, countTimer, &octx);
  CFRunLoopAddTimer(rl, rep, mode);
  CFRunLoopAddTimer(rl, one, mode);
  // Timers do not count as handled sources: the run lasts its whole time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0.105, true), kCFRunLoopRunTimedOut);
  // Firings a late thread missed are not made up for, so a loaded machine may need more runs
  // to see five; however long it took, the timer never fires more often than its interval.
  EXPECT_TRUE(qktest::waitUntil([&] {
    CFRunLoopRunInMode(mode, 0.02, true);
    return repeats >= 5 && once == 1;
  })) << repeats
      << " repeats, " << once << " one-shot firings";
  const auto intervals = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(10);
  EXPECT_LE(repeats, intervals + 1);
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(CFRunLoopTimerIsValid(one));
  EXPECT_TRUE(CFRunLoopTimerIsValid(rep));
  CFRunLoopTimerInvalidate(rep);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, false), kCFRunLoopRunFinished) << "invalid timers go";
  CFRelease(rep);
  CFRelease(one);
}

TEST(RunLoop, StopAndWakeUpFromAnotherThread) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFStringRef mode = CFSTR("test.stop");
  Counter c;
  CFRunLoopSourceRef src = newSource(&c);
  CFRunLoopAddSource(rl, src, mode);
  // Each helper thread acts once this thread sleeps in its run, so the stop and the wake-up
  // reach a loop that waits (a stop made before the run would also end it, and test nothing).
  const pid_t self = qktest::currentThreadId();
  std::thread stopper([rl, self] {
    EXPECT_TRUE(qktest::waitUntilBlocked(self));
    CFRunLoopStop(rl);
  });
  EXPECT_EQ(CFRunLoopRunInMode(mode, 60, false), kCFRunLoopRunStopped);
  stopper.join();
  std::thread signaller([rl, src, self] {
    EXPECT_TRUE(qktest::waitUntilBlocked(self));
    CFRunLoopSourceSignal(src);
    CFRunLoopWakeUp(rl);
  });
  EXPECT_EQ(CFRunLoopRunInMode(mode, 60, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(c.performs, 1);
  signaller.join();
  CFRunLoopRemoveSource(rl, src, mode);
  CFRelease(src);
}

TEST(RunLoop, CurrentModeIsKnownInsideARun) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  EXPECT_EQ(CFRunLoopCopyCurrentMode(rl), nullptr);
  struct Probe {
    CFRunLoopRef rl;
    bool ok = false;
  } probe{rl};
  CFRunLoopSourceContext ctx = {};
  ctx.info = &probe;
  ctx.perform = [](void *info) {
    Probe *p = static_cast<Probe *>(info);
    CFStringRef m = CFRunLoopCopyCurrentMode(p->rl);
    p->ok = m && CFEqual(m, CFSTR("test.current"));
    if (m) CFRelease(m);
  };
  CFRunLoopSourceRef src = CFRunLoopSourceCreate(nullptr, 0, &ctx);
  CFRunLoopAddSource(rl, src, CFSTR("test.current"));
  CFRunLoopSourceSignal(src);
  CFRunLoopRunInMode(CFSTR("test.current"), 0, true);
  EXPECT_TRUE(probe.ok);
  CFRunLoopSourceInvalidate(src);
  CFRelease(src);
}

struct FdProbe {
  int calls = 0;
  CFOptionFlags types = 0;
  bool reenable = false;
};

void onFd(CFFileDescriptorRef f, CFOptionFlags types, void *info) {
  FdProbe *p = static_cast<FdProbe *>(info);
  ++p->calls;
  p->types |= types;
  if (p->reenable) CFFileDescriptorEnableCallBacks(f, types);
}

TEST(RunLoop, DescriptorSourcesFireForTheirInterestOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFStringRef mode = CFSTR("test.fd");
  FdProbe probe;
  CFFileDescriptorContext ctx = {0, &probe, nullptr, nullptr, nullptr};
  CFFileDescriptorRef f = CFFileDescriptorCreate(nullptr, fds[0], true, onFd, &ctx);
  CFRunLoopSourceRef src = CFFileDescriptorCreateRunLoopSource(nullptr, f, 0);
  CFRunLoopAddSource(rl, src, mode);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunTimedOut) << "no interest yet";
  CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunTimedOut) << "nothing to read";
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 30, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.types, static_cast<CFOptionFlags>(kCFFileDescriptorReadCallBack));
  // Delivered interest is disabled: the unread byte does not fire again until re-enabled.
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunTimedOut);
  probe.reenable = true;
  CFFileDescriptorEnableCallBacks(f, kCFFileDescriptorReadCallBack);
  CFRunLoopRunInMode(mode, 0, true);
  CFRunLoopRunInMode(mode, 0, true);
  EXPECT_EQ(probe.calls, 3) << "re-enabled in the callback: every pass while ready";
  CFFileDescriptorInvalidate(f);  // closes fds[0] (closeOnInvalidate)
  EXPECT_FALSE(CFRunLoopSourceIsValid(src));
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, true), kCFRunLoopRunFinished);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  CFRelease(src);
  CFRelease(f);
  close(fds[1]);
}

// A callback that removes another source that is ready in the same pass, and invalidates and
// releases its own: the removed one is not called, and nothing is freed under the loop.
void removeOtherAndSelf(void *info) {
  Counter *c = static_cast<Counter *>(info);
  ++c->performs;
  CFRunLoopRemoveSource(c->loop, c->other, CFSTR("test.reentry"));
  CFRelease(c->other);  // the loop's entry still holds it for the pass
  c->other = nullptr;
}

TEST(RunLoop, SourceRemovedDuringDispatchIsNotCalled) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFStringRef mode = CFSTR("test.reentry");
  Counter first, second;
  CFRunLoopSourceContext ctx = {};
  ctx.info = &first;
  ctx.perform = removeOtherAndSelf;
  CFRunLoopSourceRef s1 = CFRunLoopSourceCreate(nullptr, 0, &ctx);
  CFRunLoopSourceRef s2 = newSource(&second, 1);
  first.loop = rl;
  first.other = s2;
  CFRunLoopAddSource(rl, s1, mode);
  CFRunLoopAddSource(rl, s2, mode);
  CFRunLoopSourceSignal(s1);
  CFRunLoopSourceSignal(s2);
  CFRunLoopRunInMode(mode, 0, false);
  EXPECT_EQ(first.performs, 1);
  EXPECT_EQ(second.performs, 0);
  CFRunLoopSourceInvalidate(s1);
  CFRelease(s1);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, false), kCFRunLoopRunFinished);
}

void removeSelf(void *info) {
  Counter *c = static_cast<Counter *>(info);
  ++c->performs;
  CFRunLoopRemoveSource(c->loop, c->other, CFSTR("test.last-source"));
}

// A run whose callbacks remove the last thing the mode serves ends as finished; it used to sleep
// on until its time ran out and report a time-out.
TEST(RunLoop, RunEndsWhenACallbackRemovesTheLastSource) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  CFStringRef mode = CFSTR("test.last-source");
  Counter c;
  CFRunLoopSourceContext ctx = {};
  ctx.info = &c;
  ctx.perform = removeSelf;
  CFRunLoopSourceRef s = CFRunLoopSourceCreate(nullptr, 0, &ctx);
  c.loop = rl;
  c.other = s;
  CFRunLoopAddSource(rl, s, mode);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 0, false), kCFRunLoopRunTimedOut);  // nothing signalled yet
  CFRunLoopSourceSignal(s);
  EXPECT_EQ(CFRunLoopRunInMode(mode, 30, false), kCFRunLoopRunFinished);
  EXPECT_EQ(c.performs, 1);
  CFRelease(s);
}

TEST(RunLoop, ContextRetainAndReleaseAreBalanced) {
  static std::atomic<int> live{0};
  CFRunLoopSourceContext ctx = {};
  ctx.info = &live;
  ctx.retain = [](const void *info) -> const void * {
    ++live;
    return info;
  };
  ctx.release = [](const void *) { --live; };
  ctx.perform = [](void *) {};
  CFRunLoopSourceRef s = CFRunLoopSourceCreate(nullptr, 0, &ctx);
  EXPECT_EQ(live.load(), 1);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), s, CFSTR("test.ctx"));
  CFRelease(s);
  EXPECT_EQ(live.load(), 1) << "the loop keeps it";
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), s, CFSTR("test.ctx"));
  EXPECT_EQ(live.load(), 0);
}

}  // namespace
