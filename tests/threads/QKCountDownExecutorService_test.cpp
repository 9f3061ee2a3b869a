// The count-down executor: the waiter returns exactly when every task has counted down, also
// with tasks ending before it waits, with many tasks at once, and when it destroys the executor
// right after the last count-down.
#include "qkcore/threads/QKCountDownExecutorService.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/wait_until.h"

namespace {

// A one-shot gate tasks wait on.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A task that waits for its gate, counts down, and then marks itself done.
struct GatedTask {
  QKCountDownExecutorService *executor = nullptr;
  Gate gate;
  Gate done;
};

void *gatedTask(void *ctx) {
  GatedTask *t = static_cast<GatedTask *>(ctx);
  t->gate.wait();
  t->executor->countDown();
  t->done.open();
  return nullptr;
}

TEST(CountDownExecutor, NoTasks) {
  QKCountDownExecutorService executor;
  EXPECT_TRUE(executor.isFinished());
  executor.waitForFinish();  // returns at once
  EXPECT_TRUE(executor.isFinished());
}

TEST(CountDownExecutor, TasksThatEndBeforeTheWait) {
  QKCountDownExecutorService executor;
  GatedTask tasks[3];
  for (GatedTask &t : tasks) {
    t.executor = &executor;
    t.gate.open();
    executor.execute(gatedTask, &t);
  }
  for (GatedTask &t : tasks) t.done.wait();
  EXPECT_TRUE(executor.isFinished());
  executor.waitForFinish();
  executor.waitForFinish();  // a second wait returns at once too
  EXPECT_TRUE(executor.isFinished());
}

TEST(CountDownExecutor, WaiterReturnsOnlyAfterTheLastCountDown) {
  QKCountDownExecutorService executor;
  GatedTask tasks[3];
  for (GatedTask &t : tasks) {
    t.executor = &executor;
    executor.execute(gatedTask, &t);
  }
  EXPECT_FALSE(executor.isFinished());
  tasks[0].gate.open();
  tasks[0].done.wait();
  EXPECT_FALSE(executor.isFinished());  // two still running

  std::atomic<bool> returned{false};
  std::atomic<pid_t> waiterId{0};
  std::thread waiter([&] {
    waiterId = qktest::currentThreadId();
    executor.waitForFinish();
    returned = true;
  });
  // The waiter is asleep inside waitForFinish before the next count-down, so a waiter that
  // wrongly returns on any count-down is woken by it.
  ASSERT_TRUE(qktest::waitUntil([&] { return waiterId.load() != 0; }));
  ASSERT_TRUE(qktest::waitUntilBlocked(waiterId.load()));
  tasks[1].gate.open();
  tasks[1].done.wait();
  // Something that must not happen: a bounded wait for a wrong return. The same waiter is then
  // seen returning after the last count-down, so this check can fail.
  EXPECT_TRUE(qktest::holdsFor([&] { return !returned.load(); }, std::chrono::milliseconds(50)));
  EXPECT_FALSE(executor.isFinished());
  tasks[2].gate.open();
  EXPECT_TRUE(qktest::waitUntil([&] { return returned.load(); }));
  waiter.join();
  EXPECT_TRUE(executor.isFinished());
  tasks[2].done.wait();
  executor.waitForFinish();  // a second wait after a waited-for batch returns at once
  EXPECT_TRUE(executor.isFinished());
}

TEST(CountDownExecutor, CountDownFromAThreadItDidNotStart) {
  QKCountDownExecutorService executor;
  GatedTask task;
  task.executor = &executor;
  executor.execute(gatedTask, &task);

  testing::internal::CaptureStdout();
  executor.countDown();  // the test's own thread
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal executor error: countDown: Thread(task) not found");
  EXPECT_FALSE(executor.isFinished());  // the real task is still counted

  task.gate.open();
  executor.waitForFinish();
  EXPECT_TRUE(executor.isFinished());
  task.done.wait();
}

void *countsDownTwice(void *ctx) {
  GatedTask *t = static_cast<GatedTask *>(ctx);
  t->executor->countDown();
  t->executor->countDown();  // the task's handle is gone already
  t->done.open();
  return nullptr;
}

TEST(CountDownExecutor, SecondCountDownOfATaskIsNotFound) {
  QKCountDownExecutorService executor;
  GatedTask task;
  task.executor = &executor;
  testing::internal::CaptureStdout();
  executor.execute(countsDownTwice, &task);
  task.done.wait();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal executor error: countDown: Thread(task) not found");
  EXPECT_TRUE(executor.isFinished());
  executor.waitForFinish();
}

struct CountingTask {
  QKCountDownExecutorService *executor;
  Gate *start;
  std::atomic<int> *ran;
};

void *countingTask(void *ctx) {
  CountingTask *t = static_cast<CountingTask *>(ctx);
  t->start->wait();
  t->ran->fetch_add(1);
  t->executor->countDown();
  return nullptr;
}

TEST(CountDownExecutor, TwoHundredTasksAtOnce) {
  const int kTasks = 200;
  QKCountDownExecutorService executor;
  Gate start;
  std::atomic<int> ran{0};
  std::vector<CountingTask> tasks(kTasks, CountingTask{&executor, &start, &ran});
  for (CountingTask &t : tasks) executor.execute(countingTask, &t);
  EXPECT_FALSE(executor.isFinished());
  // Open the gate from another thread, so that some tasks end before the wait and some after.
  std::thread opener([&] { start.open(); });
  executor.waitForFinish();
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_TRUE(executor.isFinished());
  opener.join();
}

void *immediateTask(void *ctx) {
  static_cast<QKCountDownExecutorService *>(ctx)->countDown();
  return nullptr;
}

// The waiter destroys the executor as soon as it returns; the last task must be done with the
// executor's mutex and condition variable by then (ASan and TSan see it when it is not).
TEST(CountDownExecutor, WaiterMayDestroyRightAfterTheLastCountDown) {
  for (int i = 0; i < 300; ++i) {
    auto executor = std::make_unique<QKCountDownExecutorService>();
    executor->execute(immediateTask, executor.get());
    executor->execute(immediateTask, executor.get());
    executor->waitForFinish();
    executor.reset();
  }
}

TEST(CountDownExecutor, HashUsesEveryBitOfTheHandle) {
  executor_hash h;
  if (sizeof(pthread_t) == 8) {
    EXPECT_NE(h((pthread_t)0x100000000ull), h((pthread_t)0x200000000ull));
  }
  EXPECT_LE(h(pthread_self()), 0xffffffffull);
}

}  // namespace
