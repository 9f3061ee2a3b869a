// QKCountDownExecutorService.h: runs a batch of tasks, one new thread each, and lets one waiter
// block until every task of the batch has counted down.
//
// The executor is a count-down latch whose count is the set of running task threads. Each task
// is started on a thread of its own (detached: the executor never joins it, and its resources
// go back to the system when it ends) and calls countDown() from that thread as its last action
// on the executor; waitForFinish() returns once every task started so far has done so.
//
// One executor serves one batch: construct; execute() once per task; waitForFinish(); destroy.
// After waitForFinish() has waited for tasks, no further task may be executed on it.
//
// When the system refuses a new thread (too many threads, no memory for a stack), execute()
// does not fail: while tasks of the batch are running it waits for one of them to count down
// and tries again; when none is running it runs the task itself, on the calling thread, which
// is then the task's own thread until the task has counted down. So a batch of any size runs
// to its end; at worst with as many threads as the system grants. A task that waits for work
// the batch owner does after execute() returns must therefore not be run on an executor that
// may hit the limit.
//
// Threads: execute() and waitForFinish() are called by the thread that owns the batch;
// countDown() by each task on its own thread; isFinished() from any thread. The destructor may
// run only when no task can still count down (after waitForFinish(), or when none was started).
// Failures to lock the task set print a status line and leave the call without its effect;
// failures of the finish handshake are fatal assertions.
#ifndef QKCORE_THREADS_QKCOUNTDOWNEXECUTORSERVICE_H_
#define QKCORE_THREADS_QKCOUNTDOWNEXECUTORSERVICE_H_

#include <pthread.h>
#include <qkcore/qkcore_export.h>
#include <qkcore/qkcore_thread_annotations.h>
#include <stddef.h>
#include <stdint.h>

#include <unordered_set>

// The hash of a thread handle: its numeric value as an unsigned 32-bit number (a 64-bit
// handle is folded, high half onto low half, so that every bit counts).
struct QK_EXPORT executor_hash {
  size_t operator()(pthread_t thread) const {
    uint64_t v = (uint64_t)thread;
    return (size_t)(uint32_t)(v ^ (v >> 32));
  }
};

// Equality of thread handles, as pthread_equal defines it.
struct QK_EXPORT executor_equal {
  bool operator()(pthread_t a, pthread_t b) const { return pthread_equal(a, b) != 0; }
};

class QK_EXPORT QKCountDownExecutorService {
 public:
  // A task: the thread start signature. Its context is neither inspected nor freed, and its
  // result is ignored.
  typedef void *(*Runnable)(void *ctx);

  // An idle executor with no tasks (isFinished() is true).
  QKCountDownExecutorService();
  // REQUIRES: no task can still call countDown().
  ~QKCountDownExecutorService();

  QKCountDownExecutorService(const QKCountDownExecutorService &) = delete;
  QKCountDownExecutorService &operator=(const QKCountDownExecutorService &) = delete;

  // Starts a new thread running runnable(ctx) and adds it to the running tasks. When the
  // system refuses the thread: waits for a running task to count down and tries again, or,
  // with no task running, runs runnable(ctx) on the calling thread before returning. When the
  // task set cannot be locked, prints "Error lock executor: Code = <errno>" and starts nothing.
  void execute(Runnable runnable, void *ctx);

  // Called by a task on its own thread as its last action on the executor: removes the
  // calling thread from the running tasks and, when a waiter is registered and this was the
  // last task, wakes it. A thread the executor did not start (or a second call) prints
  // "Fatal executor error: countDown: Thread(task) not found" and changes nothing.
  void countDown();

  // Blocks until every task started so far has counted down; returns at once when none is
  // running (also on a second call).
  void waitForFinish();

  // True when no task is running; false otherwise, and false when the task set cannot be
  // locked. Any thread.
  bool isFinished();

 private:
  // A multiset: a task run on the calling thread that itself executes a task which also runs
  // there puts that thread in twice, and each count-down takes one entry out.
  typedef std::unordered_multiset<pthread_t, executor_hash, executor_equal> TaskSet;

  static bool taskLookup(const TaskSet &tasks, pthread_t thread);

  // -1 while nobody waits; else the tasks still running
  int32_t counter QK_GUARDED_BY(executor_mtx);
  // The last task of a waited-for batch has counted down.
  bool finished QK_GUARDED_BY(finish_mtx);
  QKPthreadMutex executor_mtx;                // guards counter, tasks, countdowns, slot_waiters
  TaskSet tasks QK_GUARDED_BY(executor_mtx);  // the running tasks' threads
  pthread_cond_t slot_cond;  // signalled at each count-down while execute() waits for one
  uint64_t countdowns QK_GUARDED_BY(executor_mtx);   // count-downs so far
  int32_t slot_waiters QK_GUARDED_BY(executor_mtx);  // execute() calls waiting on slot_cond
  QKPthreadMutex finish_mtx;   // guards finished; exists only while waitForFinish waits
  pthread_cond_t finish_cond;  // signalled when finished becomes true
};

#endif  // QKCORE_THREADS_QKCOUNTDOWNEXECUTORSERVICE_H_
