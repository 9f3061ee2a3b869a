// The count-down executor when the system refuses threads: every task still runs once and
// counts down, on a thread of its own while threads are granted, else after a running task has
// ended, else on the calling thread; the waiter returns; nothing aborts. The refusals come from
// a replaced thread-creation call, and once from a real address-space limit in a child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qkcore/threads/QKCountDownExecutorService.h"
#include "threads/qk_executor_internal.h"

namespace {

// A thread-creation call that grants at most gLimit live threads (counted from creation to
// the end of the start routine) and refuses the rest with EAGAIN, as the system does.
std::atomic<int> gLive{0};
std::atomic<int> gMaxLive{0};
int gLimit = 0;

struct Start {
  void *(*start)(void *);
  void *arg;
};

void *limitedStart(void *p) {
  Start s = *static_cast<Start *>(p);
  delete static_cast<Start *>(p);
  void *r = s.start(s.arg);
  gLive.fetch_sub(1);
  return r;
}

int limitedCreate(pthread_t *t, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  int live = gLive.fetch_add(1) + 1;
  if (live > gLimit) {
    gLive.fetch_sub(1);
    return EAGAIN;
  }
  int seen = gMaxLive.load();
  while (live > seen && !gMaxLive.compare_exchange_weak(seen, live)) {
  }
  int rc = pthread_create(t, attr, limitedStart, new Start{start, arg});
  if (rc != 0) gLive.fetch_sub(1);
  return rc;
}

class ThreadLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    gLive = 0;
    gMaxLive = 0;
  }
  void TearDown() override { qkExecutorThreadCreate = pthread_create; }
  void limitTo(int n) {
    gLimit = n;
    qkExecutorThreadCreate = limitedCreate;
  }
};

struct Record {
  QKCountDownExecutorService *executor;
  std::mutex *m;
  std::vector<pthread_t> *ranOn;  // the thread each run happened on
  int sleepMicros;
};

void *recordingTask(void *ctx) {
  Record *r = static_cast<Record *>(ctx);
  if (r->sleepMicros > 0) usleep(r->sleepMicros);
  {
    std::lock_guard<std::mutex> l(*r->m);
    r->ranOn->push_back(pthread_self());
  }
  r->executor->countDown();
  return nullptr;
}

TEST_F(ThreadLimit, NoThreadAtAllRunsEveryTaskOnTheCallingThread) {
  limitTo(0);
  QKCountDownExecutorService executor;
  std::mutex m;
  std::vector<pthread_t> ranOn;
  std::vector<Record> tasks(20, Record{&executor, &m, &ranOn, 0});
  testing::internal::CaptureStdout();
  for (Record &t : tasks) executor.execute(recordingTask, &t);
  executor.waitForFinish();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");  // every count-down found its task
  ASSERT_EQ(ranOn.size(), 20u);
  for (pthread_t t : ranOn) EXPECT_TRUE(pthread_equal(t, pthread_self()));
  EXPECT_TRUE(executor.isFinished());
  // The calling thread is a task only while it runs one.
  testing::internal::CaptureStdout();
  executor.countDown();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fatal executor error: countDown: Thread(task) not found");
}

TEST_F(ThreadLimit, FewThreadsRunALargeBatchWithoutExceedingTheLimit) {
  const int kTasks = 300;
  limitTo(4);
  QKCountDownExecutorService executor;
  std::mutex m;
  std::vector<pthread_t> ranOn;
  std::vector<Record> tasks(kTasks, Record{&executor, &m, &ranOn, 200});
  for (Record &t : tasks) executor.execute(recordingTask, &t);
  executor.waitForFinish();
  EXPECT_EQ(ranOn.size(), (size_t)kTasks);
  EXPECT_LE(gMaxLive.load(), 4);
  // Most tasks got a thread: the executor waited for room instead of running them itself.
  size_t onCaller = 0;
  for (pthread_t t : ranOn) onCaller += pthread_equal(t, pthread_self()) ? 1 : 0;
  EXPECT_LT(onCaller, (size_t)kTasks / 2);
  EXPECT_TRUE(executor.isFinished());
}

// A task run on the calling thread that itself executes a task, which also runs there.
struct Nesting {
  QKCountDownExecutorService *executor;
  Record inner;
};

void *nestingTask(void *ctx) {
  Nesting *n = static_cast<Nesting *>(ctx);
  n->executor->execute(recordingTask, &n->inner);
  n->executor->countDown();
  return nullptr;
}

TEST_F(ThreadLimit, NestedTasksOnTheCallingThreadEachCountDownOnce) {
  limitTo(0);
  QKCountDownExecutorService executor;
  std::mutex m;
  std::vector<pthread_t> ranOn;
  Nesting n{&executor, Record{&executor, &m, &ranOn, 0}};
  testing::internal::CaptureStdout();
  executor.execute(nestingTask, &n);
  executor.waitForFinish();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ranOn.size(), 1u);
  EXPECT_TRUE(executor.isFinished());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QK_UNDER_SANITIZER 1
#endif
#endif

[[maybe_unused]] void *sleepyTask(void *ctx) {  // unused where the test skips
  usleep(2000);
  static_cast<QKCountDownExecutorService *>(ctx)->countDown();
  return nullptr;
}

// The kernel's own refusal: a child process whose address space holds only a few thread
// stacks runs a batch of many tasks to its end (before, the first refused thread aborted it).
TEST(ThreadLimitReal, AddressSpaceLimitDoesNotAbortTheBatch) {
#ifdef QK_UNDER_SANITIZER
  GTEST_SKIP() << "sanitizers reserve address space beyond any small limit";
#else
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long vmKiB = 0;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      if (key == "VmSize:") {
        status >> vmKiB;
        break;
      }
    }
    // Room for a handful of 8 MiB default stacks above what the process maps now.
    rlim_t limit = (rlim_t)(vmKiB + 64 * 1024) * 1024;
    struct rlimit rl = {limit, limit};
    if (vmKiB == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    QKCountDownExecutorService executor;
    for (int i = 0; i < 400; ++i) executor.execute(sleepyTask, &executor);
    executor.waitForFinish();
    _exit(executor.isFinished() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
