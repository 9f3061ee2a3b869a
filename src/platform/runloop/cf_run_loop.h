// cf_run_loop.h: the objects a run loop serves (private to src/platform/): signalled and
// descriptor sources, descriptor objects, timers, and the entries that tie them to a loop's
// modes. CFRunLoop.cpp has the loop itself; CFRunLoopSources.cpp the C functions of the objects.
//
// Threads: the flags that other threads may set (valid, signalled, enabled interests) are
// atomics; a timer's fire time is under its own mutex. Everything else is fixed at creation.
#ifndef QKCORE_SRC_PLATFORM_CF_RUN_LOOP_H_
#define QKCORE_SRC_PLATFORM_CF_RUN_LOOP_H_

#include <qkcore/platform/CFRunLoop.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/qk_mutex.h"
#include "platform/objects/cf_object.h"

namespace qkrl {

inline double monoNow() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class FileDesc final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFFileDescriptor");
    return id;
  }
  FileDesc(int fd, bool closeOnInvalidate, CFFileDescriptorCallBack callout,
           const CFFileDescriptorContext* ctx)
      : Object(staticTypeID()), fd_(fd), closeOnInvalidate_(closeOnInvalidate), callout_(callout) {
    if (ctx) {
      ctx_ = *ctx;
      if (ctx_.retain && ctx_.info) ctx_.info = ctx_.retain(ctx_.info);
    }
  }
  ~FileDesc() override {
    invalidate();
    if (ctx_.release && ctx_.info) ctx_.release(ctx_.info);
  }
  void invalidate() {
    if (valid_.exchange(false) && closeOnInvalidate_ && fd_ >= 0) ::close(fd_);
  }
  int fd_;
  bool closeOnInvalidate_;
  CFFileDescriptorCallBack callout_;
  CFFileDescriptorContext ctx_{};
  std::atomic<bool> valid_{true};
  std::atomic<unsigned> enabled_{0};
};

class Source final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFRunLoopSource");
    return id;
  }
  Source(CFIndex order, const CFRunLoopSourceContext* ctx, FileDesc* fd)
      : Object(staticTypeID()), order_(order), fd_(fd) {
    if (ctx) {
      ctx_ = *ctx;
      if (ctx_.retain && ctx_.info) ctx_.info = const_cast<void*>(ctx_.retain(ctx_.info));
    }
    if (fd_) fd_->retain();
  }
  ~Source() override {
    if (ctx_.release && ctx_.info) ctx_.release(ctx_.info);
    if (fd_) fd_->release();
  }
  bool isValid() const {
    return valid_.load(std::memory_order_acquire) && (!fd_ || fd_->valid_.load());
  }
  CFIndex order_;
  CFRunLoopSourceContext ctx_{};
  FileDesc* fd_;  // descriptor sources only (retained)
  std::atomic<bool> valid_{true};
  std::atomic<bool> signalled_{false};
};

class Timer final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFRunLoopTimer");
    return id;
  }
  Timer(CFAbsoluteTime fireDate, CFTimeInterval interval, CFIndex order,
        CFRunLoopTimerCallBack callout, const CFRunLoopTimerContext* ctx)
      : Object(staticTypeID()), interval_(interval), order_(order), callout_(callout) {
    setFireDate(fireDate);
    if (ctx) {
      ctx_ = *ctx;
      if (ctx_.retain && ctx_.info) ctx_.info = const_cast<void*>(ctx_.retain(ctx_.info));
    }
  }
  ~Timer() override {
    if (ctx_.release && ctx_.info) ctx_.release(ctx_.info);
  }
  void setFireDate(CFAbsoluteTime fireDate) {
    double mono = monoNow() + (fireDate - CFAbsoluteTimeGetCurrent());
    QKMutexLock lock(mu_);
    monoFire_ = mono;
  }
  double monoFire() {
    QKMutexLock lock(mu_);
    return monoFire_;
  }
  // Takes the firing due at now: advances a repeating timer past now, invalidates a one-shot.
  bool takeDue(double now) {
    QKMutexLock lock(mu_);
    if (!valid_.load() || monoFire_ > now) return false;
    if (interval_ > 0) {
      double missed = std::floor((now - monoFire_) / interval_);
      monoFire_ += (missed + 1) * interval_;
    } else {
      valid_.store(false);
    }
    return true;
  }
  QKMutex mu_;
  double monoFire_ QK_GUARDED_BY(mu_) = 0;
  CFTimeInterval interval_;
  CFIndex order_;
  CFRunLoopTimerCallBack callout_;
  CFRunLoopTimerContext ctx_{};
  std::atomic<bool> valid_{true};
};

struct Entry {
  Entry(qkcf::Object* o, Source* s, Timer* t, std::string m)
      : object(o), source(s), timer(t), mode(std::move(m)) {
    object->retain();
  }
  ~Entry() { object->release(); }
  bool live() const {
    return !removed.load(std::memory_order_acquire) &&
           (source ? source->isValid() : timer->valid_.load());
  }
  qkcf::Object* object;
  Source* source;  // one of source and timer is set
  Timer* timer;
  std::string mode;
  std::atomic<bool> removed{false};
};
using EntryPtr = std::shared_ptr<Entry>;

// The current thread's loop, woken (when it has one): a timer moved there is looked at again.
void wakeCurrentLoop();

}  // namespace qkrl

extern "C" {
// Moves the timer's next firing; wakes the loops so that they notice. Any thread. The layer's
// own (the HTTP stream's time-outs), not exported.
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
}

#endif  // QKCORE_SRC_PLATFORM_CF_RUN_LOOP_H_
