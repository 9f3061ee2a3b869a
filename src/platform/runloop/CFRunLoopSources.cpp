// CFRunLoopSources.cpp: the C functions of signalled sources, timers and descriptor objects
// (adding them to loops is in CFRunLoop.cpp). Thread safety: see cf_run_loop.h.
#include <qkcore/platform/CFRunLoop.h>

#include "platform/runloop/cf_run_loop.h"

using qkrl::FileDesc;
using qkrl::monoNow;
using qkrl::Source;
using qkrl::Timer;

// ---- Signalled sources ----

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order,
                                         CFRunLoopSourceContext* context) {
  if (!context) qkcf::fatal(__func__, "NULL context");
  // The null descriptor makes this a signalled source: performSignalled handles it, and
  // buildPollSet adds no pollfd for it.
  return qkcf::toRef<CFRunLoopSourceRef>(new Source(order, context, nullptr));
}

// Sets a flag and wakes nothing, so a loop already asleep in ppoll needs CFRunLoopWakeUp as well.
// Signals do not queue: three before a pass give one perform call, because performSignalled swaps
// the flag back to false.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  qkcf::cast<Source>(source, __func__)->signalled_.store(true, std::memory_order_release);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  Source* s = qkcf::cast<Source>(source, __func__);
  s->valid_.store(false, std::memory_order_release);
  // The descriptor object is invalidated too, and it may be shared with other sources made from
  // it.
  if (s->fd_) s->fd_->invalidate();
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
  return qkcf::cast<Source>(source, __func__)->isValid();
}

// ---- Timers ----

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  if (!callout) qkcf::fatal(__func__, "NULL callout");
  return qkcf::toRef<CFRunLoopTimerRef>(new Timer(fireDate, interval, order, callout, context));
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  // The new date must be stored before the wake-up below, so that the pass it triggers computes
  // its wait from it.
  qkcf::cast<Timer>(timer, __func__)->setFireDate(fireDate);
  // The loops that serve the timer look at it again in their next pass; the current thread's
  // loop is the usual one, and a loop on another thread notices at its next wake-up.
  qkrl::wakeCurrentLoop();
}

// The loop's entry stays listed until a later snapshot drops it; fireTimers skips it meanwhile.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  qkcf::cast<Timer>(timer, __func__)->valid_.store(false);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  return qkcf::cast<Timer>(timer, __func__)->valid_.load();
}

// ---- Descriptor sources ----

CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef, CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext* context) {
  if (fd < 0) return nullptr;
  return qkcf::toRef<CFFileDescriptorRef>(
      new FileDesc(fd, closeOnInvalidate != 0, callout, context));
}

CFFileDescriptorNativeDescriptor CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f) {
  return qkcf::cast<FileDesc>(f, __func__)->fd_;
}

// Interests add up and are used up by delivery: with read (1) enabled, adding write (2) gives 3,
// and a delivered write leaves 1. A callback that wants more events must therefore enable its type
// again. The mask drops bits other than these two.
void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
  qkcf::cast<FileDesc>(f, __func__)->enabled_.fetch_or(static_cast<unsigned>(callBackTypes & 3));
}

// dispatchReady tests the bits again after the poll, so an interest disabled by an earlier
// callback of the same pass is not called out.
void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes) {
  qkcf::cast<FileDesc>(f, __func__)->enabled_.fetch_and(~static_cast<unsigned>(callBackTypes));
}

CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f,
                                                       CFIndex order) {
  FileDesc* d = qkcf::cast<FileDesc>(f, __func__);
  // No context is passed: readiness reaches the callout of d through dispatchReady, not a perform
  // callback.
  return qkcf::toRef<CFRunLoopSourceRef>(new Source(order, nullptr, d));
}

void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
  qkcf::cast<FileDesc>(f, __func__)->invalidate();
}
