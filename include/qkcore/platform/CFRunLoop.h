// CFRunLoop.h: run loops, run-loop sources, timers and descriptor sources of the platform layer.
//
// Every thread has one run loop, made the first time the thread asks for it
// (CFRunLoopGetCurrent) and released when the thread ends. A run loop serves the sources and
// timers added to it in named modes; running it in a mode serves only what was added in that
// mode, or in kCFRunLoopCommonModes when the mode is one of the common modes (the default mode
// and every mode added with CFRunLoopAddCommonMode). One pass of a run waits in poll(2) for
// the descriptors of its descriptor sources, its wake-up descriptor and the next timer
// (measured on the monotonic clock), then calls the callbacks of what is ready.
//
// Sources come in two kinds: signalled sources (a context with a perform function, fired after
// CFRunLoopSourceSignal and a wake-up) and descriptor sources (CFFileDescriptor, fired when its
// descriptor is readable or writable and that interest is enabled).
//
// Callbacks may re-enter: a source or timer removed or invalidated while a pass runs is only
// marked, never called again, and freed later; a reference is held on each source and timer
// while its callback runs, so a callback may remove, invalidate or release what it serves.
//
// Threads: only the run loop's own thread runs it. CFRunLoopStop, CFRunLoopWakeUp,
// CFRunLoopSourceSignal, adding and removing sources and timers, and CFRetain/CFRelease may be
// called from any thread. Callbacks run on the thread that runs the loop.

#ifndef QKCORE_PLATFORM_CFRUNLOOP_H_
#define QKCORE_PLATFORM_CFRUNLOOP_H_

#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/qkcore_export.h>

CF_EXTERN_C_BEGIN

typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFRunLoopTimer* CFRunLoopTimerRef;
typedef struct __CFFileDescriptor* CFFileDescriptorRef;
typedef CFStringRef CFRunLoopMode;

// Results of CFRunLoopRunInMode.
typedef SInt32 CFRunLoopRunResult;
enum {
  kCFRunLoopRunFinished = 1,      // the mode has no source and no timer
  kCFRunLoopRunStopped = 2,       // CFRunLoopStop was called
  kCFRunLoopRunTimedOut = 3,      // the time ran out
  kCFRunLoopRunHandledSource = 4  // returnAfterSourceHandled and a source was handled
};

// The default mode, and the pseudo-mode that stands for every common mode.
QK_EXPORT extern const CFRunLoopMode kCFRunLoopDefaultMode;
QK_EXPORT extern const CFRunLoopMode kCFRunLoopCommonModes;

QK_EXPORT CFTypeID CFRunLoopGetTypeID(void);

// The calling thread's run loop, made on first use (borrowed; it lives until the thread ends,
// longer when retained).
QK_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);

// Runs the calling thread's run loop in mode until the time (seconds, 0 for one pass that does
// not wait) runs out, the loop is stopped, the mode has nothing left to serve, or, with
// returnAfterSourceHandled, one source was handled (then only that one source's callback runs
// in the pass). Timers do not count as handled sources. Returns one of the results above.
// REQUIRES: called on the loop's own thread (it always runs the current thread's loop).
QK_EXPORT CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                                Boolean returnAfterSourceHandled);

// Makes the innermost run of rl return kCFRunLoopRunStopped (the next run when none is
// active). Any thread.
QK_EXPORT void CFRunLoopStop(CFRunLoopRef rl);

// Wakes rl from its wait so that it looks at its sources and timers again. Any thread.
QK_EXPORT void CFRunLoopWakeUp(CFRunLoopRef rl);

// Makes mode one of rl's common modes: what was or will be added in kCFRunLoopCommonModes is
// served in it too.
QK_EXPORT void CFRunLoopAddCommonMode(CFRunLoopRef rl, CFRunLoopMode mode);

// New string naming the mode rl is running in, or NULL when it is not running.
QK_EXPORT CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl);

// ---- Signalled sources ----

typedef struct {
  CFIndex version;  // 0
  void* info;
  const void* (*retain)(const void* info);  // called on info at creation (may be NULL)
  void (*release)(const void* info);        // called on info when the source is freed
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);  // after each add
  void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);    // after each removal
  void (*perform)(void* info);  // the source's work, after it was signalled
} CFRunLoopSourceContext;

// New signalled source (the caller releases it). order sorts sources that are ready together
// (lower first).
QK_EXPORT CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                                   CFRunLoopSourceContext* context);
// Marks the source as ready: its perform runs in the next pass of a loop that serves it.
// Any thread; follow it with CFRunLoopWakeUp when the loop may be waiting.
QK_EXPORT void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Removes the source from every loop (lazily) and never fires it again.
QK_EXPORT void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
QK_EXPORT Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

// Adds source to rl in mode (a second add in the same mode does nothing). The loop retains it.
QK_EXPORT void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
QK_EXPORT void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source,
                                     CFRunLoopMode mode);
QK_EXPORT Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source,
                                          CFRunLoopMode mode);

// ---- Timers ----

typedef struct {
  CFIndex version;  // 0
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

// New timer that fires first at fireDate and then every interval seconds (interval <= 0: once,
// after which it invalidates itself). flags and order are kept but unused. The caller releases
// it; a loop it is added to retains it.
QK_EXPORT CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                                 CFTimeInterval interval, CFOptionFlags flags,
                                                 CFIndex order, CFRunLoopTimerCallBack callout,
                                                 CFRunLoopTimerContext* context);
QK_EXPORT void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
QK_EXPORT Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);

QK_EXPORT void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
QK_EXPORT void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);

// ---- Descriptor sources ----

typedef int CFFileDescriptorNativeDescriptor;
enum {
  kCFFileDescriptorReadCallBack = 1UL << 0,  // the descriptor is readable (or at its end)
  kCFFileDescriptorWriteCallBack = 1UL << 1  // the descriptor is writable (or failed)
};
typedef void (*CFFileDescriptorCallBack)(CFFileDescriptorRef f, CFOptionFlags callBackTypes,
                                         void* info);
typedef struct {
  CFIndex version;  // 0
  void* info;
  void* (*retain)(void* info);
  void (*release)(void* info);
  CFStringRef (*copyDescription)(void* info);
} CFFileDescriptorContext;

// New descriptor object for fd (the caller releases it). closeOnInvalidate: the descriptor is
// closed when the object is invalidated (or freed without invalidation); otherwise it is never
// closed here. No interest is enabled at first.
QK_EXPORT CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                                     CFFileDescriptorNativeDescriptor fd,
                                                     Boolean closeOnInvalidate,
                                                     CFFileDescriptorCallBack callout,
                                                     const CFFileDescriptorContext* context);
QK_EXPORT CFFileDescriptorNativeDescriptor
CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f);

// Enables or disables interest in readability / writability. As in the framework, an interest
// is disabled when its callback has been delivered: a callback that wants more enables it again
// (one that does so while the descriptor stays ready is called again in the next pass).
// callBackTypes is a mask of kCFFileDescriptorReadCallBack and kCFFileDescriptorWriteCallBack.
QK_EXPORT void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
QK_EXPORT void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);

// New run-loop source for f (the caller releases it; it retains f). One per descriptor object.
QK_EXPORT CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                                 CFFileDescriptorRef f,
                                                                 CFIndex order);
// Stops every callback, invalidates the source, closes the descriptor when asked at creation.
QK_EXPORT void CFFileDescriptorInvalidate(CFFileDescriptorRef f);

CF_EXTERN_C_END

#endif  // QKCORE_PLATFORM_CFRUNLOOP_H_
