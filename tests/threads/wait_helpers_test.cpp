// The test suites' waits (tests/common/wait_until.h): a thread asleep in a read is told from
// one that runs, waits end as soon as their condition holds and report a deadline that passed,
// and a bounded check of something that must not happen fails when it does happen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/wait_until.h"

namespace {

using std::chrono::milliseconds;

TEST(WaitHelpers, ThreadAsleepInAReadIsBlockedAndARunningOneIsNot) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<pid_t> reader{0};
  std::thread t([&] {
    reader = qktest::currentThreadId();
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
  });
  ASSERT_TRUE(qktest::waitUntil([&] { return reader.load() != 0; }));
  EXPECT_TRUE(qktest::waitUntilBlocked(reader.load()));
  EXPECT_FALSE(qktest::threadIsBlocked(qktest::currentThreadId())) << "this thread runs";
  EXPECT_FALSE(qktest::threadIsBlocked(-1)) << "no such thread";
  EXPECT_FALSE(qktest::waitReadable(fds[0], milliseconds(0))) << "nothing written yet";
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  t.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(WaitHelpers, WaitsEndWhenTheConditionHoldsAndReportADeadlineThatPassed) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(qktest::waitUntil([&] { return flag.load(); }));
  setter.join();
  EXPECT_FALSE(qktest::waitUntil([] { return false; }, milliseconds(30)));
  // holdsFor: true only when the predicate held at every try within the span.
  EXPECT_TRUE(qktest::holdsFor([] { return true; }, milliseconds(30)));
  int tries = 0;
  EXPECT_FALSE(qktest::holdsFor([&] { return ++tries < 3; }, qktest::kWaitDeadline));
  EXPECT_EQ(tries, 3) << "stops at the first failure";
}

}  // namespace
