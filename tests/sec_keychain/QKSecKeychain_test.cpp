// QKSecKeychain_test.cpp: the keychain wrapper: creation and opening, lock state, items, the
// status lines and exceptions, and trusted applications across two programs.
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/sec_keychain/QKSecKeychain.h>
#include <string.h>
#include <sys/stat.h>

#include "sec_keychain/keychain_test_util.h"

namespace {

using qkkctest::runPeer;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Drives QKSecKeychain against real keychain files in a temporary folder and checks return values,
// the exact text on standard output and the C strings it throws. The fixture's helpers turn C++
// strings into CF objects, call the wrapper and release what they made. Where a status line is
// expected, the call that prints it sits between CaptureStdout and GetCapturedStdout. The last
// test starts a second executable through runPeer, which opens the same keychain file with the
// same password.
const char kPassword[] = "wrapper password";

// The caller owns the result and must release it. The text ends at the first zero byte, so secrets
// must not pass through here.
CFStringRef str(const std::string &s) {
  return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

class QKSecKeychainTest : public qkkctest::KeychainFixture {
 protected:
  // The caller deletes the keychain. The length leaves out the terminator, so the password is
  // exactly the characters given.
  QKSecKeychain *make(const std::string &file, const char *password = kPassword) {
    CFStringRef p = str(path(file));
    QKSecKeychain *kc = new QKSecKeychain(p, password, (uint32_t)strlen(password));
    CFRelease(p);
    return kc;
  }
  // The secret, "(null)" when the find gives nothing (then length must be untouched).
  static std::string find(QKSecKeychain *kc, const char *service, const char *account) {
    CFStringRef s = str(service), a = str(account);
    // An arbitrary mark that shows whether a failed find writes to the length.
    uint32_t n = 12345;
    uint8_t *secret = (uint8_t *)kc->findGenericPassword(s, a, &n);
    CFRelease(s);
    CFRelease(a);
    if (secret == nullptr) {
      EXPECT_EQ(n, 12345u);
      return "(null)";
    }
    // The buffer holds one zero byte beyond the reported length: a 7-byte secret has it at index
    // 7.
    EXPECT_EQ(secret[n], 0);
    // Built from the length, not the terminator, so a secret with a zero byte inside comes back
    // whole.
    std::string out((const char *)secret, n);
    qkFree(secret);
    return out;
  }
  static CFArrayRef paths(const std::vector<std::string> &list) {
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string &p : list) {
      CFStringRef s = str(p);
      CFArrayAppendValue(a, s);
      // The array's callbacks retain each string, so after this release the array alone keeps it
      // alive. The caller releases the array.
      CFRelease(s);
    }
    return a;
  }
  static std::string self() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink writes no terminator and returns -1 on failure, so the length comes from its result
    // and a failure gives an empty path.
    return std::string(buf, n > 0 ? (size_t)n : 0);
  }
  // The secret goes in as pointer and size and may hold zero bytes. With add, addGenericPassword
  // is used, which keeps the default access besides the listed programs; otherwise
  // setGenericPassword trusts only those listed.
  void set(QKSecKeychain *kc, const char *service, const char *account, const std::string &secret,
           const std::vector<std::string> &apps, bool add = false) {
    CFStringRef s = str(service), a = str(account);
    CFArrayRef list = paths(apps);
    auto release = [&] {
      CFRelease(list);
      CFRelease(s);
      CFRelease(a);
    };
    try {
      if (add)
        kc->addGenericPassword(s, a, secret.data(), (uint32_t)secret.size(), list);
      else
        kc->setGenericPassword(s, a, secret.data(), (uint32_t)secret.size(), list);
    } catch (...) {
      release();
      // Passes on the wrapper's own const char *, which the tests catch and compare, after the CF
      // objects are released.
      throw;
    }
    release();
  }
};

TEST_F(QKSecKeychainTest, CreatesAMissingFileThatOpensAgainWithThePassword) {
  QKSecKeychain *kc = make("new.keychain");
  struct stat st;
  // The constructor alone has to create the file; open() has not been called yet.
  ASSERT_EQ(stat(path("new.keychain").c_str(), &st), 0);
  CaptureStdout();
  EXPECT_TRUE(kc->open());  // unlocked after the creation: nothing to do, nothing printed
  set(kc, "svc", "acct", std::string("se\0cret", 7), {self()});
  EXPECT_TRUE(kc->close());
  EXPECT_TRUE(kc->close());  // locked already
  EXPECT_EQ(GetCapturedStdout(), "");
  delete kc;

  QKSecKeychain *again = make("new.keychain");
  EXPECT_EQ(find(again, "svc", "acct"), "(null)");  // opened, not unlocked
  EXPECT_TRUE(again->open());
  EXPECT_EQ(find(again, "svc", "acct"), std::string("se\0cret", 7));
  delete again;

  // A wrong password does not stop the constructor. It shows only in open(), which prints the
  // status and returns false instead of throwing.
  QKSecKeychain *wrong = make("new.keychain", "not the password");
  CaptureStdout();
  EXPECT_FALSE(wrong->open());
  EXPECT_EQ(GetCapturedStdout(), "Error! Open keychain error: -25293\n");
  delete wrong;
}

// Processes that all find the file missing and create it at once: one creates it, the others
// open what it created instead of failing, and every one unlocks it with the password.
TEST_F(QKSecKeychainTest, ProcessesCreatingAtOnceAllGetTheKeychain) {
  const int kProcesses = 8;
  // The pipe is a starting gate: nothing is ever written, and the children block in read until the
  // last write end is closed.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child must drop its inherited write end, or its own read would never reach end of
      // file.
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) _exit(3);  // released together when the pipe closes
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      try {
        QKSecKeychain *kc = make("shared.keychain");
        const bool opened = kc->open();
        delete kc;
        // _exit keeps the child from running on into the rest of the test and the fixture's
        // TearDown, which would remove the folder the others use.
        _exit(opened ? 0 : 2);
      } catch (...) {
        _exit(1);
      }
    }
    children.push_back(pid);
  }
  close(go[0]);
  // The parent holds the last write end once the children have closed theirs; closing it makes
  // their reads return 0 together.
  close(go[1]);
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal counts as failed, just like one with a non-zero exit code.
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed, 0) << "of " << kProcesses << " processes";
  QKSecKeychain *kc = make("shared.keychain");
  EXPECT_TRUE(kc->open());
  delete kc;
}

TEST_F(QKSecKeychainTest, PathThroughAPlainFileFailsWithTheSystemError) {
  qkkctest::writeFile(path("plain"), "x");
  const std::string bad = path("plain") + "/k.keychain";
  CFStringRef p = str(bad);
  CaptureStdout();
  CaptureStderr();
  const char *thrown = nullptr;
  try {
    // sizeof counts the terminator, so 17 - 1 = 16 bytes of password.
    QKSecKeychain kc(p, kPassword, sizeof kPassword - 1);
  } catch (const char *text) {
    thrown = text;
  }
  // Both captures end before the first assertion, so failure messages are not swallowed, and the
  // path is released before an ASSERT can return early.
  const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
  CFRelease(p);
  ASSERT_NE(thrown, nullptr);
  EXPECT_STREQ(thrown, "Create/Open keychain error");
  EXPECT_EQ(out, "Error! Create/Open keychain error: -1. Path " + bad + "\n");
  EXPECT_EQ(err.find("Fatal error! Keychain path not valid: : Not a directory\n"), 0u) << err;
  // Matches only up to the start of the source file name, so the rest of the location may change
  // freely.
  EXPECT_NE(err.find("EXCEPTION: Create/Open keychain error. In sec_keychain/QKSecKeychain"),
            std::string::npos)
      << err;
}

TEST_F(QKSecKeychainTest, ItemsStatusLinesAndExceptions) {
  QKSecKeychain *kc = make("k.keychain");
  set(kc, "svc", "acct", "one", {self()});
  CaptureStdout();
  CaptureStderr();
  const char *thrown = nullptr;
  try {
    set(kc, "svc", "acct", "two", {self()});
  } catch (const char *text) {
    thrown = text;
  }
  EXPECT_EQ(GetCapturedStdout(), "Error! Error add new generic password item: -25299\n");
  GetCapturedStderr();
  EXPECT_STREQ(thrown, "Error add new generic password item");
  // The refused second set left the first secret in place.
  EXPECT_EQ(find(kc, "svc", "acct"), "one");

  thrown = nullptr;
  CaptureStdout();
  CaptureStderr();
  try {
    set(kc, "svc", "acct", "three", {}, true);
  } catch (const char *text) {
    thrown = text;
  }
  EXPECT_EQ(GetCapturedStdout(), "Error! Error add new generic password item: -25299\n");
  GetCapturedStderr();
  // addGenericPassword throws its text with the "Error! " prefix, setGenericPassword without it,
  // although both print the same line.
  EXPECT_STREQ(thrown, "Error! Error add new generic password item");

  // A trusted-application path that does not exist stops setGenericPassword: no item.
  thrown = nullptr;
  CaptureStdout();
  CaptureStderr();
  try {
    set(kc, "svc", "other", "x", {self(), "/no/such/program"});
  } catch (const char *text) {
    thrown = text;
  }
  // One bad path is enough, even after a valid one. The same status is printed twice, first for
  // the application reference and then for the item.
  EXPECT_EQ(GetCapturedStdout(),
            "Error! Error create trusted application reference: -50\n"
            "Error! Error add new generic password item: -50\n");
  EXPECT_NE(GetCapturedStderr().find("/no/such/program"), std::string::npos);
  EXPECT_STREQ(thrown, "Error add new generic password item");

  CaptureStdout();
  EXPECT_EQ(find(kc, "svc", "other"), "(null)");
  EXPECT_EQ(find(kc, "nope", "acct"), "(null)");
  EXPECT_EQ(GetCapturedStdout(),
            "Error! Error get generic password from key chain: -25300\n"
            "Error! Error get generic password from key chain: -25300\n");

  set(kc, "svc", "empty", "", {}, true);
  // An empty secret is a non-null buffer of length 0, so it differs from the "(null)" of a failed
  // find.
  EXPECT_EQ(find(kc, "svc", "empty"), "");

  // An empty list of ACL entries has nothing to read.
  CFArrayRef none = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
  CaptureStdout();
  EXPECT_EQ(kc->getACLData(none, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "Error! Error copy contents of ACL entry: -25300\n");
  CFRelease(none);

  CaptureStderr();
  EXPECT_THROW({ QKSecKeychain copy(*kc); }, const char *);
  QKSecKeychain empty;
  EXPECT_THROW(empty = *kc, const char *);
  EXPECT_NE(GetCapturedStderr().find("EXCEPTION: Not supported."), std::string::npos);
  delete kc;
}

// An item set for this program is refused to a second program, which gets it once
// addGenericPassword names it.
TEST_F(QKSecKeychainTest, TrustedApplicationsAcrossTwoPrograms) {
  QKSecKeychain *kc = make("k.keychain");
  qkkctest::writeFile(path("pw"), kPassword);
  set(kc, "svc", "for-a", "secret-a", {self()});
  set(kc, "svc", "for-both", "secret-b", {QK_PEER_PATH}, true);
  set(kc, "svc", "for-b", "secret-c", {QK_PEER_PATH});

  qkkctest::PeerRun r = runPeer(dir_, {"find", path("k.keychain"), path("pw"), "svc", "for-a"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "Error! Error get generic password from key chain: -25308\n");
  r = runPeer(dir_, {"find", path("k.keychain"), path("pw"), "svc", "for-both"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "secret-b");
  r = runPeer(dir_, {"find", path("k.keychain"), path("pw"), "svc", "for-b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "secret-c");
  // A trusted program started with a library put into it is code of someone else's choosing.
  // (Under ThreadSanitizer an audit library leaves its runtime no static TLS: no LD_AUDIT case.)
  std::vector<const char *> injections = {"LD_PRELOAD=libm.so.6"};
#if !defined(__SANITIZE_THREAD__)
  injections.push_back("LD_AUDIT=libm.so.6");
#endif
  for (const char *variable : injections) {
    qkkctest::PeerOptions injected;
    injected.env = {variable, "ASAN_OPTIONS=verify_asan_link_order=0"};
    r = runPeer(dir_, {"find", path("k.keychain"), path("pw"), "svc", "for-b"}, injected);
    EXPECT_EQ(r.status, 3) << variable;
    EXPECT_EQ(r.out, "Error! Error get generic password from key chain: -25308\n") << variable;
  }

  EXPECT_EQ(find(kc, "svc", "for-a"), "secret-a");
  EXPECT_EQ(find(kc, "svc", "for-both"), "secret-b");  // the default access stays
  CaptureStdout();
  EXPECT_EQ(find(kc, "svc", "for-b"), "(null)");  // set for B alone
  EXPECT_EQ(GetCapturedStdout(), "Error! Error get generic password from key chain: -25308\n");
  delete kc;
}

// A program whose file is replaced while it runs (a package upgrade renames a new file over it)
// still goes by its path: it reads what it adds then, and so does the program started again
// from that path, since the owner recorded is the path and not the kernel's "(deleted)" text.
TEST_F(QKSecKeychainTest, ItemsAddedWhileTheProgramIsUpgradedStayItsOwn) {
  delete make("k.keychain");
  qkkctest::writeFile(path("pw"), kPassword);
  ASSERT_EQ(mkdir(path("bin").c_str(), 0700), 0);
  const std::string program = path("bin/peer"), binary = qkkctest::readFile(QK_PEER_PATH);
  auto install = [&](const std::string &at) {
    qkkctest::writeFile(at, binary);
    ASSERT_EQ(chmod(at.c_str(), 0700), 0);
  };
  install(program);
  qkkctest::PeerOptions upgrade;
  upgrade.program = program;
  upgrade.whileRunning = [&](pid_t pid) {
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    for (;;) {  // until the child runs the program, not this test
      const ssize_t n = readlink(exe.c_str(), buf, sizeof buf);
      if (n > 0 && std::string(buf, (size_t)n) == program) break;
      usleep(1000);
    }
    install(program + ".new");
    ASSERT_EQ(rename((program + ".new").c_str(), program.c_str()), 0);
    qkkctest::writeFile(path("go"), "");
  };
  qkkctest::PeerRun r = runPeer(
      dir_, {"upgrade", path("k.keychain"), path("pw"), "svc", "acct", path("go")}, upgrade);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "upgraded");
  qkkctest::PeerOptions restarted;
  restarted.program = program;
  r = runPeer(dir_, {"find", path("k.keychain"), path("pw"), "svc", "acct"}, restarted);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "upgraded");
}

// Names the ASCII bytes cannot carry exactly are refused, never aliased to another item:
// "caf\u00e9" and "caf\u00e8" would both be "caf?", "k\0x" would be "k".
TEST_F(QKSecKeychainTest, NamesThatCannotBeCarriedExactlyAreRefused) {
  QKSecKeychain *kc = make("k.keychain");
  const UniChar cafe1[] = {'c', 'a', 'f', 0xE9}, cafe2[] = {'c', 'a', 'f', 0xE8};
  const UniChar withNul[] = {'k', 0, 'x'}, astral[] = {'a', 0xD83D, 0xDE00};
  CFStringRef plain = str("k"), question = str("caf?");
  ASSERT_NO_THROW(kc->addGenericPassword(plain, plain, "plain", 5, nullptr));
  ASSERT_NO_THROW(kc->addGenericPassword(question, plain, "question", 8, nullptr));
  const struct {
    const char *what;
    CFStringRef name;
  } names[] = {
      {"e acute", CFStringCreateWithCharacters(nullptr, cafe1, 4)},
      {"e grave", CFStringCreateWithCharacters(nullptr, cafe2, 4)},
      {"NUL inside", CFStringCreateWithCharacters(nullptr, withNul, 3)},
      {"outside the BMP", CFStringCreateWithCharacters(nullptr, astral, 3)},
  };
  for (const auto &n : names) {
    for (bool asService : {true, false}) {
      SCOPED_TRACE(std::string(n.what) + (asService ? " as service" : " as account"));
      CFStringRef service = asService ? n.name : plain, account = asService ? plain : n.name;
      for (bool add : {false, true}) {
        CaptureStdout();
        EXPECT_THROW(add ? kc->addGenericPassword(service, account, "x", 1, nullptr)
                         : kc->setGenericPassword(service, account, "x", 1, nullptr),
                     const char *);
        EXPECT_EQ(GetCapturedStdout(), "Error! Error add new generic password item: -50\n");
      }
      uint32_t length = 7;
      CaptureStdout();
      EXPECT_EQ(kc->findGenericPassword(service, account, &length), nullptr);
      EXPECT_EQ(GetCapturedStdout(), "Error! Error get generic password from key chain: -50\n");
      EXPECT_EQ(length, 7u);
    }
    CFRelease(n.name);
  }
  EXPECT_EQ(find(kc, "k", "k"), "plain");
  EXPECT_EQ(find(kc, "caf?", "k"), "question");
  CFRelease(question);
  CFRelease(plain);
  delete kc;
}

}  // namespace
