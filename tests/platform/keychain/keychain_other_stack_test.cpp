// keychain_other_stack_test.cpp: the calls that clear what they leave on the stack work from a
// coroutine, whose small stack lies outside the thread's own: only the thread's stack is
// cleared, never memory below a stack the thread merely switched to.
#include <gtest/gtest.h>
#include <pthread.h>
#include <qkcore/platform/Security.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>

#include "keychain_fixture.h"

namespace {

class KeychainOtherStackTest : public qktest::KeychainFixture {
 protected:
  KeychainOtherStackTest() : KeychainFixture("other-stack") {}

 public:
  static std::string findMail(SecKeychainRef kc) { return find(kc, "mail", "me"); }
};

constexpr size_t kThreadStack = 1 << 20;
constexpr size_t kCoroutineStack = 32 * 1024;  // as coroutine libraries give

struct Run {
  SecKeychainRef keychain = nullptr;
  ucontext_t thread, coroutine;
  char *coroutineStack = nullptr;
  std::string found;
};
Run gRun;

void coroutineBody() {
  gRun.found = KeychainOtherStackTest::findMail(gRun.keychain);
  SecKeychainLock(gRun.keychain);
}

void *threadBody(void *) {
  getcontext(&gRun.coroutine);
  gRun.coroutine.uc_stack.ss_sp = gRun.coroutineStack;
  gRun.coroutine.uc_stack.ss_size = kCoroutineStack;
  gRun.coroutine.uc_link = &gRun.thread;
  makecontext(&gRun.coroutine, coroutineBody, 0);
  swapcontext(&gRun.thread, &gRun.coroutine);
  return nullptr;
}

// The thread's stack, then an inaccessible page, then the coroutine's stack above both: memory
// laid out as when coroutine stacks are made before the threads that run them.
TEST_F(KeychainOtherStackTest, ACoroutineOnAStackAboveTheThreadsFindsAndLocks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a switch of stacks without its fiber calls";
#endif
  SecKeychainRef kc = create(path_);
  ASSERT_NE(kc, nullptr);
  ASSERT_EQ(add(kc, "mail", "me", "s3cret"), errSecSuccess);
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  char *region = (char *)mmap(nullptr, kThreadStack + page + kCoroutineStack,
                              PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(mprotect(region + kThreadStack, page, PROT_NONE), 0);
  gRun.keychain = kc;
  gRun.coroutineStack = region + kThreadStack + page;
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstack(&attr, region, kThreadStack);
        pthread_t thread;
        if (pthread_create(&thread, &attr, threadBody, nullptr) != 0) _exit(2);
        pthread_join(thread, nullptr);
        _exit(gRun.found == "s3cret" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  munmap(region, kThreadStack + page + kCoroutineStack);
  CFRelease(kc);
}

}  // namespace
