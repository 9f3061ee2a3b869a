// QKCountDownExecutorService.cpp: the count-down executor.
//
// Handshake between the waiter and the last task (why no count-down is lost):
//   (1) the waiter registers itself (counter >= 0) and locks finish_mtx while it holds
//       executor_mtx, so a task can decide to wake it only after it is ready to wait;
//   (2) countDown decides under executor_mtx, releases it, and only then takes finish_mtx, so
//       the two mutexes are never held together by a task;
//   (3) the last task sets finished and signals finish_cond while it holds finish_mtx, so the
//       waiter, which destroys finish_mtx and finish_cond as soon as it sees finished, cannot
//       do so before the task has let go of both.
//
// When the system refuses a thread, execute() waits on slot_cond (with executor_mtx) for a
// count-down of a running task and tries again; with no task running it registers the calling
// thread as the task's thread and runs the task there, after releasing executor_mtx, so the
// task's own countDown() finds its entry as it would on a thread of its own.
#include "qkcore/threads/QKCountDownExecutorService.h"

#include <string.h>

#include "cf_helpers/qk_report.h"
#include "platform/base/qk_mutex.h"
#include "threads/qk_executor_internal.h"

QKExecutorThreadCreateFunc qkExecutorThreadCreate = pthread_create;

QKCountDownExecutorService::QKCountDownExecutorService()
    : counter(-1), finished(false), countdowns(0), slot_waiters(0) {
  memset(&finish_mtx, 0, sizeof finish_mtx);
  memset(&finish_cond, 0, sizeof finish_cond);
  QK_ASSERT(pthread_mutex_init(&executor_mtx, NULL) == 0);
  QK_ASSERT(pthread_cond_init(&slot_cond, NULL) == 0);
}

QKCountDownExecutorService::~QKCountDownExecutorService() {
  pthread_cond_destroy(&slot_cond);
  pthread_mutex_destroy(&executor_mtx);
}

// Unlocks executor_mtx; a failure prints its status line.
static void unlockExecutor(QKPthreadMutex *executor_mtx) QK_RELEASE(*executor_mtx) {
  int rc = pthread_mutex_unlock(executor_mtx);
  if (rc != 0) QK_STATUS_LINE("Error unlock executor: Code = %d\n", rc);
}

bool QKCountDownExecutorService::taskLookup(const TaskSet &tasks, pthread_t thread) {
  return tasks.find(thread) != tasks.end();
}

void QKCountDownExecutorService::execute(Runnable runnable, void *ctx) {
  int rc = pthread_mutex_lock(&executor_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock executor: Code = %d\n", rc);
    return;
  }
  // The lock is held from before the thread exists until its handle is in the set, so the
  // task cannot count down before it is registered.
  pthread_t task_thread;
  for (;;) {
    if (qkExecutorThreadCreate(&task_thread, NULL, runnable, ctx) == 0) {
      // Nobody joins a task: detached, its resources go back when it ends. Its handle stays
      // the key of its entry until it has counted down, since it is still running until then.
      QK_ASSERT(pthread_detach(task_thread) == 0);
      tasks.insert(task_thread);
      unlockExecutor(&executor_mtx);
      return;
    }
    // Only tasks on other threads can end while this one waits (a task run on this thread,
    // this very caller perhaps, cannot).
    const pthread_t self = pthread_self();
    if (tasks.size() == tasks.count(self)) break;  // no task of ours will end to make room
    // Wait for a running task to count down: its thread ends soon after and gives its room
    // back (it may still be ending; then the next try waits for another one).
    const uint64_t seen = countdowns;
    ++slot_waiters;
    while (countdowns == seen && tasks.size() > tasks.count(self)) {
      QK_ASSERT(pthread_cond_wait(&slot_cond, &executor_mtx) == 0);
    }
    --slot_waiters;
  }
  // No thread to be had and none of ours running: the calling thread runs the task, as the
  // task's own thread until it counts down.
  tasks.insert(pthread_self());
  unlockExecutor(&executor_mtx);
  runnable(ctx);
}

void QKCountDownExecutorService::countDown() {
  pthread_t self = pthread_self();
  int rc = pthread_mutex_lock(&executor_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock executor: Code = %d\n", rc);
    return;
  }
  bool wake = false;
  if (taskLookup(tasks, self)) {
    tasks.erase(tasks.find(self));
    ++countdowns;
    if (slot_waiters > 0) QK_ASSERT(pthread_cond_broadcast(&slot_cond) == 0);
    if (counter >= 0) {
      if (tasks.empty()) {
        counter = 0;
        wake = true;
      } else {
        counter = (int32_t)tasks.size();
      }
    }
  } else {
    QK_STATUS_LINE("Fatal executor error: countDown: Thread(task) not found");
  }
  unlockExecutor(&executor_mtx);
  if (!wake) return;
  QK_ASSERT(pthread_mutex_lock(&finish_mtx) == 0);
  finished = true;
  QK_ASSERT(pthread_cond_signal(&finish_cond) == 0);
  QK_ASSERT(pthread_mutex_unlock(&finish_mtx) == 0);
  // Nothing of the executor is touched after this point: the waiter may destroy it now.
}

void QKCountDownExecutorService::waitForFinish() {
  int rc = pthread_mutex_lock(&executor_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock executor: Code = %d\n", rc);
    return;
  }
  if (tasks.empty()) {
    unlockExecutor(&executor_mtx);
    return;
  }
  counter = (int32_t)tasks.size();
  QK_ASSERT(pthread_mutex_init(&finish_mtx, NULL) == 0);
  QK_ASSERT(pthread_cond_init(&finish_cond, NULL) == 0);
  QK_ASSERT(pthread_mutex_lock(&finish_mtx) == 0);
  unlockExecutor(&executor_mtx);
  while (!finished) {
    QK_ASSERT(pthread_cond_wait(&finish_cond, &finish_mtx) == 0);
  }
  pthread_mutex_unlock(&finish_mtx);
  pthread_mutex_destroy(&finish_mtx);
  pthread_cond_destroy(&finish_cond);
}

bool QKCountDownExecutorService::isFinished() {
  int rc = pthread_mutex_lock(&executor_mtx);
  if (rc != 0) {
    QK_STATUS_LINE("Error lock executor: Code = %d\n", rc);
    return false;
  }
  bool result = tasks.empty();
  unlockExecutor(&executor_mtx);
  return result;
}
