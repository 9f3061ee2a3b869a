// qk_mutex_test.cpp: the annotated mutexes behave as the mutexes they wrap: the POSIX calls on
// a QKPthreadMutex pass their results and errors through unchanged (the executor and the
// collector print those codes), a condition wait works with it, and the scoped locks exclude
// (or share) as their names say.
#include "platform/base/qk_mutex.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

namespace {

// An error-checking mutex reports misuse instead of hanging, so each call's result shows.
struct ErrorCheckingMutex : ::testing::Test {
  void SetUp() override {
    pthread_mutexattr_t attr;
    ASSERT_EQ(pthread_mutexattr_init(&attr), 0);
    ASSERT_EQ(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK), 0);
    ASSERT_EQ(pthread_mutex_init(&mu, &attr), 0);
    pthread_mutexattr_destroy(&attr);
  }
  void TearDown() override { EXPECT_EQ(pthread_mutex_destroy(&mu), 0); }
  QKPthreadMutex mu;
};

// The analysis cannot follow a lock taken twice or released unheld (that is the misuse being
// tested), so this function is not analysed.
TEST_F(ErrorCheckingMutex, ResultsAndErrorsPassThrough) QK_NO_THREAD_SAFETY_ANALYSIS {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer stops at the misuse this test makes on purpose";
#endif
  EXPECT_EQ(pthread_mutex_unlock(&mu), EPERM);  // not held
  ASSERT_EQ(pthread_mutex_lock(&mu), 0);
  EXPECT_EQ(pthread_mutex_lock(&mu), EDEADLK);  // already held by this thread
  std::thread other([this] { EXPECT_EQ(pthread_mutex_unlock(&mu), EPERM); });  // not its own
  other.join();
  EXPECT_EQ(pthread_mutex_unlock(&mu), 0);
}

TEST(QKPthreadMutexTest, ConditionWaitReleasesAndRetakes) {
  struct Shared {
    QKPthreadMutex mu;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool ready QK_GUARDED_BY(mu) = false;
  } s;
  ASSERT_EQ(pthread_mutex_init(&s.mu, nullptr), 0);
  std::thread signaller([&s] {
    // Can take the mutex only because the waiter released it in its wait.
    ASSERT_EQ(pthread_mutex_lock(&s.mu), 0);
    s.ready = true;
    EXPECT_EQ(pthread_cond_signal(&s.cond), 0);
    EXPECT_EQ(pthread_mutex_unlock(&s.mu), 0);
  });
  ASSERT_EQ(pthread_mutex_lock(&s.mu), 0);
  while (!s.ready) ASSERT_EQ(pthread_cond_wait(&s.cond, &s.mu), 0);
  // Held again after the wait: a second thread cannot take it now.
  std::thread prober([&s] { EXPECT_EQ(pthread_mutex_trylock(&s.mu.native), EBUSY); });
  prober.join();
  EXPECT_EQ(pthread_mutex_unlock(&s.mu), 0);
  signaller.join();
  pthread_cond_destroy(&s.cond);
  EXPECT_EQ(pthread_mutex_destroy(&s.mu), 0);
}

// Many threads add under the scoped lock; a lost update would show in the total.
TEST(QKMutexTest, ScopedLockExcludes) {
  struct Counter {
    QKMutex mu;
    long value QK_GUARDED_BY(mu) = 0;
  } c;
  constexpr int kThreads = 4, kAdds = 20000;
  std::thread threads[kThreads];
  for (auto &t : threads) {
    t = std::thread([&c] {
      for (int i = 0; i < kAdds; ++i) {
        QKMutexLock lock(c.mu);
        c.value = c.value + 1;
      }
    });
  }
  for (auto &t : threads) t.join();
  QKMutexLock lock(c.mu);
  EXPECT_EQ(c.value, (long)kThreads * kAdds);
}

// Two readers hold the shared mutex at once; a writer waits for both to leave.
TEST(QKSharedMutexTest, ReadersShareWritersExclude) {
  QKSharedMutex mu;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::atomic<bool> writerIn{false};
  auto reader = [&] {
    QKReaderLock lock(mu);
    ++inside;
    while (!release.load()) std::this_thread::yield();
  };
  std::thread r1(reader), r2(reader);
  while (inside.load() < 2) std::this_thread::yield();  // both inside together
  std::thread writer([&] {
    QKWriterLock lock(mu);
    writerIn = true;
    EXPECT_TRUE(release.load());  // only after the readers were let go
  });
  EXPECT_FALSE(writerIn.load());
  release = true;
  r1.join();
  r2.join();
  writer.join();
  EXPECT_TRUE(writerIn.load());
}

}  // namespace
