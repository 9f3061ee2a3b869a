// CFRunLoop.cpp: per-thread run loops over poll(2), with signalled sources, descriptor sources
// and timers.
//
// A loop keeps a list of entries, one per (source or timer, mode) it serves. An entry holds a
// reference on what it serves; removing it marks it and drops it from the list, while a pass
// that already took a copy of the list keeps the entry (and so the object) alive until the
// pass is over and skips it. Invalid sources and timers are dropped at the start of every pass.
// Time for timers is the monotonic clock; the wall clock only appears in the framework's
// fire dates, which are converted once when set.
//
// Locks: one mutex per loop guards its entry list, common modes and mode stack; it is never
// held while a callback runs. Timers and descriptor objects keep their own small state in
// atomics or under their own mutex.
#include "qkcore/platform/CFRunLoop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/qk_mutex.h"
#include "platform/runloop/cf_run_loop.h"

namespace {

using namespace qkrl;

const char kDefaultModeName[] = "kCFRunLoopDefaultMode";
const char kCommonModesName[] = "kCFRunLoopCommonModes";

class RunLoop final : public qkcf::Object {
 public:
  static CFTypeID staticTypeID() {
    static const CFTypeID id = qkcf::registerType("CFRunLoop");
    return id;
  }
  RunLoop() : Object(staticTypeID()), owner_(pthread_self()) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    commonModes_.insert(kDefaultModeName);
  }
  ~RunLoop() override {
    entries_.clear();
    for (auto& m : modeNames_) CFRelease(m->first);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // The loop's own thread is never waiting in poll when it calls this: it only marks that the
  // pass must look again before it waits (what a callback added is not in the pass's list).
  // Other threads write the wake-up descriptor.
  void wake() {
    if (pthread_equal(owner_, pthread_self())) {
      selfWake_ = true;
      return;
    }
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }
  void drainWake() {
    uint64_t v;
    if (wakeFd_ >= 0) (void)!::read(wakeFd_, &v, sizeof v);
  }

  void add(qkcf::Object* obj, Source* s, Timer* t, CFStringRef mode) {
    std::string m = qkcf::utf8(mode);
    {
      QKMutexLock lock(mu_);
      for (const EntryPtr& e : entries_)
        if (e->object == obj && e->mode == m) return;
      entries_.push_back(std::make_shared<Entry>(obj, s, t, m));
    }
    if (s && s->ctx_.schedule)
      s->ctx_.schedule(s->ctx_.info, qkcf::toRef<CFRunLoopRef>(this), mode);
    wake();
  }
  void remove(qkcf::Object* obj, CFStringRef mode) {
    std::string m = qkcf::utf8(mode);
    EntryPtr gone;
    {
      QKMutexLock lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->object == obj && (*it)->mode == m) {
          gone = *it;
          gone->removed.store(true, std::memory_order_release);
          entries_.erase(it);
          break;
        }
      }
    }
    if (gone && gone->source && gone->source->ctx_.cancel)
      gone->source->ctx_.cancel(gone->source->ctx_.info, qkcf::toRef<CFRunLoopRef>(this), mode);
    if (gone) wake();  // a run left with nothing to serve returns instead of sleeping on
  }
  bool contains(qkcf::Object* obj, CFStringRef mode) {
    std::string m = qkcf::utf8(mode);
    QKMutexLock lock(mu_);
    for (const EntryPtr& e : entries_)
      if (e->object == obj && e->mode == m && e->live()) return true;
    return false;
  }

  // The live entries that serve mode, into out; drops dead ones from the list on the way.
  void snapshot(const std::string& mode, std::vector<EntryPtr>& out) {
    out.clear();
    QKMutexLock lock(mu_);
    bool common = commonModes_.count(mode) != 0;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const EntryPtr& e) { return !e->live(); }),
                   entries_.end());
    for (const EntryPtr& e : entries_)
      if (e->mode == mode || (common && e->mode == kCommonModesName)) out.push_back(e);
    // Insertion sort by order: stable, and allocates nothing (a mode holds a handful).
    auto orderOf = [](const EntryPtr& e) {
      return e->source ? e->source->order_ : e->timer->order_;
    };
    for (size_t i = 1; i < out.size(); ++i)
      for (size_t j = i; j > 0 && orderOf(out[j]) < orderOf(out[j - 1]); --j)
        std::swap(out[j], out[j - 1]);
  }

  // Working storage of one run, kept for the next run so that a pass allocates nothing.
  struct Scratch {
    std::vector<EntryPtr> entries;
    std::vector<struct pollfd> pfds;
    std::vector<Entry*> pollEntries;
  };
  // Enters a run in mode: pushes the mode and hands out the run's scratch storage.
  std::unique_ptr<Scratch> enter(CFStringRef mode) {
    CFRetain(mode);
    QKMutexLock lock(mu_);
    modeStack_.push_back(mode);
    if (spare_.empty()) return std::make_unique<Scratch>();
    std::unique_ptr<Scratch> s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }
  void leave(std::unique_ptr<Scratch> s) {
    s->entries.clear();
    CFStringRef mode;
    {
      QKMutexLock lock(mu_);
      spare_.push_back(std::move(s));
      mode = modeStack_.back();
      modeStack_.pop_back();
    }
    CFRelease(mode);
  }
  // The UTF-8 name of a mode; the names of the modes run so far are kept (there are few), so
  // a pass converts nothing. The reference stays valid for the loop's life. Loop thread only.
  const std::string& modeName(CFStringRef mode) {
    for (auto& m : modeNames_)
      if (m->first == mode) return m->second;
    for (auto& m : modeNames_)
      if (CFEqual(m->first, mode)) return m->second;
    CFRetain(mode);
    modeNames_.push_back(
        std::make_unique<std::pair<CFStringRef, std::string>>(mode, qkcf::utf8(mode)));
    return modeNames_.back()->second;
  }

  CFRunLoopRunResult run(CFStringRef mode, CFTimeInterval seconds, bool returnAfter);
  double buildPollSet(const std::vector<EntryPtr>& entries, double deadline,
                      std::vector<struct pollfd>& pfds, std::vector<Entry*>& pollEntries);
  bool dispatchReady(const std::vector<struct pollfd>& pfds, const std::vector<Entry*>& pollEntries,
                     bool returnAfter);

  QKMutex mu_;
  std::vector<EntryPtr> entries_ QK_GUARDED_BY(mu_);
  std::set<std::string> commonModes_ QK_GUARDED_BY(mu_);
  std::vector<CFStringRef> modeStack_ QK_GUARDED_BY(mu_);  // retained
  std::vector<std::unique_ptr<Scratch>> spare_ QK_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<std::pair<CFStringRef, std::string>>> modeNames_;  // retained
  std::atomic<bool> stopped_{false};
  int wakeFd_ = -1;
  const pthread_t owner_;  // the thread the loop belongs to
  bool selfWake_ = false;  // wake() from the owner since the pass took its list (owner only)
};

// The poll set of a pass: the wake-up descriptor first, then each live descriptor source with
// the events it is enabled for (pollEntries[i] is the entry of pfds[i + 1]). The result is how
// long the pass may wait: until the deadline or the next timer, or not at all when a signalled
// source is pending, nothing of the pass is live any more (callbacks removed it, so that a mode
// with nothing left to serve ends the run) or the owner woke its own loop.
double RunLoop::buildPollSet(const std::vector<EntryPtr>& entries, double deadline,
                             std::vector<struct pollfd>& pfds, std::vector<Entry*>& pollEntries) {
  const double now = monoNow();
  double wait = deadline - now;
  bool pendingSignal = false;
  bool anyLive = false;
  pfds.clear();
  pollEntries.clear();
  pfds.push_back({wakeFd_, POLLIN, 0});
  for (const EntryPtr& e : entries) {
    if (!e->live()) continue;
    anyLive = true;
    if (e->timer) {
      wait = std::min(wait, e->timer->monoFire() - now);
    } else if (e->source->fd_) {
      unsigned en = e->source->fd_->enabled_.load();
      short events = static_cast<short>(((en & kCFFileDescriptorReadCallBack) ? POLLIN : 0) |
                                        ((en & kCFFileDescriptorWriteCallBack) ? POLLOUT : 0));
      if (!events) continue;
      pfds.push_back({e->source->fd_->fd_, events, 0});
      pollEntries.push_back(e.get());
    } else if (e->source->signalled_.load()) {
      pendingSignal = true;
    }
  }
  if (pendingSignal || wait < 0 || !anyLive || selfWake_) wait = 0;
  return wait;
}

// The ppoll timeout for a wait in seconds, in *ts: NULL (no limit) from 1e9 seconds on.
const struct timespec* pollTimeout(double wait, struct timespec* ts) {
  if (wait >= 1e9) return nullptr;
  ts->tv_sec = static_cast<time_t>(wait);
  ts->tv_nsec = static_cast<long>((wait - static_cast<double>(ts->tv_sec)) * 1e9);
  return ts;
}

// Calls out the descriptor sources whose events poll reported (each delivered interest is
// disabled until its owner enables it again); with returnAfter, only the first. True when one
// was handled.
bool RunLoop::dispatchReady(const std::vector<struct pollfd>& pfds,
                            const std::vector<Entry*>& pollEntries, bool returnAfter) {
  bool handled = false;
  for (size_t i = 0; i < pollEntries.size(); ++i) {
    short rev = pfds[i + 1].revents;
    if (!rev) continue;
    Entry* e = pollEntries[i];
    if (!e->live()) continue;
    FileDesc* f = e->source->fd_;
    unsigned ready = 0;
    if (rev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ready |= kCFFileDescriptorReadCallBack;
    if (rev & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) ready |= kCFFileDescriptorWriteCallBack;
    ready &= f->enabled_.fetch_and(~ready);
    if (!ready) continue;
    if (f->callout_) f->callout_(qkcf::toRef<CFFileDescriptorRef>(f), ready, f->ctx_.info);
    handled = true;
    if (returnAfter) break;
  }
  return handled;
}

// Fires every due timer of the pass.
void fireTimers(const std::vector<EntryPtr>& entries) {
  double now = monoNow();
  for (const EntryPtr& e : entries) {
    if (!e->timer || !e->live() || !e->timer->takeDue(now)) continue;
    e->timer->callout_(qkcf::toRef<CFRunLoopTimerRef>(e->timer), e->timer->ctx_.info);
  }
}

// Performs signalled sources (only the first with returnAfter). True when one was handled.
bool performSignalled(const std::vector<EntryPtr>& entries, bool returnAfter) {
  bool handled = false;
  for (const EntryPtr& e : entries) {
    if (!e->source || e->source->fd_ || !e->live()) continue;
    if (!e->source->signalled_.exchange(false)) continue;
    if (e->source->ctx_.perform) e->source->ctx_.perform(e->source->ctx_.info);
    handled = true;
    if (returnAfter) break;
  }
  return handled;
}

CFRunLoopRunResult RunLoop::run(CFStringRef modeRef, CFTimeInterval seconds, bool returnAfter) {
  const double deadline = monoNow() + (seconds > 0 ? std::min(seconds, 1e10) : 0.0);
  const std::string& mode = modeName(modeRef);
  CFRunLoopRunResult result = kCFRunLoopRunTimedOut;
  std::unique_ptr<Scratch> scratch = enter(modeRef);
  std::vector<EntryPtr>& entries = scratch->entries;
  std::vector<struct pollfd>& pfds = scratch->pfds;
  std::vector<Entry*>& pollEntries = scratch->pollEntries;
  for (;;) {
    if (stopped_.exchange(false)) {
      result = kCFRunLoopRunStopped;
      break;
    }
    selfWake_ = false;
    snapshot(mode, entries);
    if (entries.empty()) {
      result = kCFRunLoopRunFinished;
      break;
    }

    fireTimers(entries);
    bool handled = performSignalled(entries, returnAfter);
    if (handled && returnAfter) {
      result = kCFRunLoopRunHandledSource;
      break;
    }

    // Wait for descriptors, the wake-up descriptor and the next timer.
    struct timespec ts;
    const double wait = buildPollSet(entries, deadline, pfds, pollEntries);
    int n = ::ppoll(pfds.data(), pfds.size(), pollTimeout(wait, &ts), nullptr);
    if (n < 0 && errno != EINTR) n = 0;
    if (n > 0 && pfds[0].revents) drainWake();
    if (stopped_.exchange(false)) {
      result = kCFRunLoopRunStopped;
      break;
    }
    if (n > 0 && dispatchReady(pfds, pollEntries, returnAfter)) handled = true;
    fireTimers(entries);
    if (handled && returnAfter) {
      result = kCFRunLoopRunHandledSource;
      break;
    }
    if (monoNow() >= deadline) {
      result = kCFRunLoopRunTimedOut;
      break;
    }
  }
  leave(std::move(scratch));
  return result;
}

struct ThreadLoop {
  RunLoop* loop = nullptr;
  ~ThreadLoop() {
    if (loop) loop->release();
  }
};
thread_local ThreadLoop tCurrent;

RunLoop* loopOf(CFRunLoopRef rl, const char* fn) { return qkcf::cast<RunLoop>(rl, fn); }

}  // namespace

const CFRunLoopMode kCFRunLoopDefaultMode = qkcf::constantString(kDefaultModeName);
const CFRunLoopMode kCFRunLoopCommonModes = qkcf::constantString(kCommonModesName);

CFTypeID CFRunLoopGetTypeID(void) { return RunLoop::staticTypeID(); }

CFRunLoopRef CFRunLoopGetCurrent(void) {
  if (!tCurrent.loop) tCurrent.loop = new RunLoop();
  return qkcf::toRef<CFRunLoopRef>(tCurrent.loop);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
  if (!mode) qkcf::fatal(__func__, "NULL mode");
  RunLoop* rl = loopOf(CFRunLoopGetCurrent(), __func__);
  rl->retain();  // a callback may drop the last outside reference
  CFRunLoopRunResult r = rl->run(mode, seconds, returnAfterSourceHandled != 0);
  rl->release();
  return r;
}

void CFRunLoopStop(CFRunLoopRef rl) {
  RunLoop* l = loopOf(rl, __func__);
  l->stopped_.store(true);
  l->wake();
}

void CFRunLoopWakeUp(CFRunLoopRef rl) { loopOf(rl, __func__)->wake(); }

void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode) {
  RunLoop* l = loopOf(rl, __func__);
  std::string m = qkcf::utf8(mode);
  QKMutexLock lock(l->mu_);
  l->commonModes_.insert(m);
}

CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl) {
  RunLoop* l = loopOf(rl, __func__);
  QKMutexLock lock(l->mu_);
  if (l->modeStack_.empty()) return nullptr;
  return CFStringCreateCopy(nullptr, l->modeStack_.back());
}

void qkrl::wakeCurrentLoop() {
  if (tCurrent.loop) tCurrent.loop->wake();
}

// ---- Sources and timers in a loop ----

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  Source* s = qkcf::cast<Source>(source, __func__);
  if (!mode) qkcf::fatal(__func__, "NULL mode");
  if (!s->isValid()) return;
  loopOf(rl, __func__)->add(s, s, nullptr, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  Source* s = qkcf::cast<Source>(source, __func__);
  if (!mode) qkcf::fatal(__func__, "NULL mode");
  loopOf(rl, __func__)->remove(s, mode);
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  return loopOf(rl, __func__)->contains(qkcf::cast<Source>(source, __func__), mode);
}
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  Timer* t = qkcf::cast<Timer>(timer, __func__);
  if (!mode) qkcf::fatal(__func__, "NULL mode");
  if (!t->valid_.load()) return;
  loopOf(rl, __func__)->add(t, nullptr, t, mode);
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode) {
  loopOf(rl, __func__)->remove(qkcf::cast<Timer>(timer, __func__), mode);
}
