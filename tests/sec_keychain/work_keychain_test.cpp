// work_keychain_test.cpp: the derived password (pinned for the built-in inputs), the
// deployment file that replaces the inputs, and the work keychain factory, also across two
// processes.
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/sec_keychain/QKSecKeychainFactory.h>
#include <qkcore/sec_keychain/QKSecKeychainMPData.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "sec_keychain/keychain_test_util.h"
#include "sec_keychain/qk_work_keychain_settings.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Checks how the work keychain's password is derived and how the factory uses it. workPassword
// runs the whole chain, from the settings through the generated vector, text and salt to
// deriveMPData, and returns hex text that tests compare for built-in and deployed inputs. After a
// change to the settings file the tests call qkwork::resetForTesting before deriving again. The
// factory test works on the singleton that TearDown releases, and has a second process derive the
// password on its own.
std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The work keychain's password as createKeyChain derives it, in hex; "" when there is none.
std::string workPassword() {
  uint32_t first = 0, second = 0, passes = 0;
  // The empty string can only mean that there is no password, since a derived one has 32 hex
  // digits.
  if (!qkWorkKeychainDerivationInputs(&first, &second, &passes)) return "";
  uint32_t *v = genVec(16);
  char *base = QKSecKeychainMPData::genPOnIVector(v, 16, first);
  qkFree(v);
  uint8_t *salt = genS(8);
  QKSecKeychainMPData data(base, salt, 8, passes);
  uint8_t *p = data.deriveMPData(16);
  // The base text and salt are freed only after deriveMPData has run on the object built from
  // them.
  qkFree(base);
  qkFree(salt);
  if (p == nullptr) return "";
  std::string h = hex(p, 16);
  EXPECT_EQ(p[16], 0);
  qkFree(p);
  return h;
}

class WorkKeychainTest : public qkkctest::KeychainFixture {
 protected:
  void SetUp() override {
    KeychainFixture::SetUp();
    qkwork::resetForTesting();
  }
  void TearDown() override {
    QKSecKeychainFactory::release(QKSecKeychainFactory::getInstance());
    qkwork::resetForTesting();
    KeychainFixture::TearDown();
  }
  // Adds (svc, acct) with secret to the work keychain kc, trusted to keychain_peer as well, and
  // returns what the peer finds there (or its exit status) in the work keychain of this test.
  std::string foundByPeer(QKSecKeychain *kc, const std::string &secret) {
    CFStringRef peer = CFStringCreateWithCString(nullptr, QK_PEER_PATH, kCFStringEncodingUTF8);
    CFArrayRef apps = CFArrayCreate(nullptr, (const void **)&peer, 1, &kCFTypeArrayCallBacks);
    kc->addGenericPassword(CFSTR("svc"), CFSTR("acct"), secret.data(), (uint32_t)secret.size(),
                           apps);
    CFRelease(apps);
    CFRelease(peer);
    qkkctest::PeerRun r =
        qkkctest::runPeer(dir_, {"work", path("keychains"), path("etc"), "svc", "acct"});
    return r.status == 0 ? r.out : "exit " + std::to_string(r.status);
  }
  void deploy(const std::string &dictBody) {
    mkdir(path("etc").c_str(), 0700);
    qkkctest::writeFile(
        path("etc/work-keychain.plist"),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>");
    qkwork::resetForTesting();
  }
};

// The password of the built-in inputs on a little-endian machine (the key material is laid out in
// host byte order). A change here changes every machine's work keychain password.
const char kBuiltInPassword[] = "f6872f3543ff7e0d801f1055c118afdc";

TEST_F(WorkKeychainTest, BuiltInInputsGiveThePinnedPassword) {
  const std::string p = workPassword();
  // On a big-endian machine only the repeatability below is checked.
  if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    EXPECT_EQ(p, kBuiltInPassword);
  }
  EXPECT_EQ(workPassword(), p);  // the same on every derivation
  uint32_t first = 0, second = 0, passes = 0;
  ASSERT_TRUE(qkWorkKeychainDerivationInputs(&first, &second, &passes));
  uint32_t *v = genVec(16);
  char *text = QKSecKeychainMPData::genPOnIVector(v, 16, first);
  // Pins the intermediate text too, which tells a change in the vector or alphabet from one in the
  // later passes.
  EXPECT_STREQ(text, "dgpaitThWnJ3On9n");
  qkFree(text);
  qkFree(v);
}

TEST_F(WorkKeychainTest, InterleavingAndGenerators) {
  // The mixing happens in place, so the array needs room for text, salt and terminator: 3 + 5 + 1
  // = 9 bytes here.
  char text[16] = "abc";
  const uint8_t salt[] = {'1', '2', '3', '4', '5'};
  EXPECT_EQ(mixDataWithSalt(text, salt, 5), text);
  // Salt and text alternate, salt first. The text runs out after "1a2b3c", so the remaining salt
  // "45" follows.
  EXPECT_EQ(std::string(text, 9), std::string("1a2b3c45\0", 9));
  char longer[16] = "abcdef";
  mixDataWithSalt(longer, salt, 2);
  // Here the salt runs out first: two of its bytes are used, then "cdef" follows unmixed. The
  // ninth byte compared is the terminator.
  EXPECT_EQ(std::string(longer, 9), std::string("1a2bcdef\0", 9));

  // Picks the edges of a 62-letter alphabet: the first two indexes, the last one, the first that
  // wraps and the largest 32-bit value.
  const uint32_t v[] = {0, 1, 61, 62, 0xFFFFFFFFu};
  char *t0 = QKSecKeychainMPData::genPOnIVector(v, 5, 0);
  char *t1 = QKSecKeychainMPData::genPOnIVector(v, 5, 1);
  const std::string alphabet = qkwork::builtIn().alphabet;
  // With offset 0 each letter is alphabet[value mod 62], so 62 gives index 0 and 0xFFFFFFFF gives
  // index 3. The leading std::string() makes the + signs join characters instead of adding them as
  // integers.
  EXPECT_EQ(std::string(t0), std::string() + alphabet[0] + alphabet[1] + alphabet[61] +
                                 alphabet[0] + alphabet[0xFFFFFFFFu % 62]);
  EXPECT_EQ(t1[0], alphabet[1]);
  EXPECT_EQ(t1[2], alphabet[0]);  // (1 + 61) mod 62
  qkFree(t0);
  qkFree(t1);
  // Sequences repeat beyond their length.
  uint32_t *g = genVec(40);
  EXPECT_EQ(g[0], g[16]);
  // The sequence repeats every 16 values: 39 - 2 * 16 = 7.
  EXPECT_EQ(g[39], g[7]);
  qkFree(g);
  // A count whose values do not fit in a 32-bit byte count gives NULL, never a short buffer.
  EXPECT_EQ(genVec(0x40000000u), nullptr);
  // The smallest count of four-byte values that overflows is 0x40000000, whose 2^32 bytes would
  // wrap to 0; this is the largest count there is.
  EXPECT_EQ(genMPIVector(0xFFFFFFFFu), nullptr);
}

TEST_F(WorkKeychainTest, DerivationNullsAndLengths) {
  const uint8_t salt[] = {1, 2, 3};
  // The last field says whether a password is expected. A missing or empty base or salt gives
  // NULL, while a requested length of 0 still gives a buffer.
  struct {
    const char *base;
    const uint8_t *salt;
    uint32_t saltLength;
    uint32_t length;
    bool some;
  } cases[] = {{"", salt, 3, 16, false},        {nullptr, salt, 3, 16, false},
               {"base", nullptr, 3, 16, false}, {"base", salt, 0, 16, false},
               {"base", salt, 3, 16, true},     {"base", salt, 3, 0, true}};
  for (const auto &c : cases) {
    QKSecKeychainMPData d(c.base, c.salt, c.saltLength, 1);
    uint8_t *p = d.deriveMPData(c.length);
    // The message replaces a NULL base, because streaming a null char pointer is undefined.
    EXPECT_EQ(p != nullptr, c.some) << (c.base ? c.base : "(null)") << " " << c.saltLength;
    qkFree(p);
  }
  // 4 + 16 + 3 + 1 = 24 bytes, one pass: 24 -> 32 bytes. 31 fits, 32 does not.
  QKSecKeychainMPData one("base", salt, 3, 0);  // a pass count of 0 is one pass
  uint8_t *p = one.deriveMPData(31);
  EXPECT_NE(p, nullptr);
  qkFree(p);
  // 32 bytes plus the terminator would need 33, one more than the buffer holds. The result is
  // NULL, not a shortened password.
  EXPECT_EQ(one.deriveMPData(32), nullptr);
  QKSecKeychainMPData two("base", salt, 3, 2);
  // The second pass grows the 32 bytes to 40, which leaves 39 for the password besides the
  // terminator.
  p = two.deriveMPData(39);
  EXPECT_NE(p, nullptr);
  qkFree(p);
  EXPECT_EQ(two.deriveMPData(40), nullptr);
  CaptureStderr();
  EXPECT_THROW({ QKSecKeychainMPData copy(one); }, const char *);
  GetCapturedStderr();
}

TEST_F(WorkKeychainTest, DeploymentFileReplacesInputsAndAMalformedOneGivesNoPassword) {
  // Taken before any file is deployed, as the reference for the comparisons below.
  const std::string builtIn = workPassword();
  // Each body sets a single key, so a valid file need not name the others. "Passcount" differs
  // from the real key only in case and is refused, not ignored. The repeated-letter alphabet still
  // has 62 characters, so a check of the length alone would let it through.
  struct {
    const char *name;
    std::string body;
    bool valid;
  } cases[] = {
      {"pass count", "<key>PassCount</key><integer>1</integer>", true},
      {"offset", "<key>FirstOffset</key><integer>18</integer>", true},
      {"salt", "<key>Salt</key><data>AQIDBA==</data>", true},
      {"vector", "<key>Vector</key><array><integer>5</integer></array>", true},
      {"alphabet",
       "<key>Alphabet</key><string>"
       "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ</string>",
       true},
      {"unknown key", "<key>Passcount</key><integer>1</integer>", false},
      {"short alphabet", "<key>Alphabet</key><string>abc</string>", false},
      {"repeated letter",
       "<key>Alphabet</key><string>"
       "aacdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ</string>",
       false},
      {"empty vector", "<key>Vector</key><array/>", false},
      {"negative offset", "<key>SecondOffset</key><integer>-1</integer>", false},
      {"salt as text", "<key>Salt</key><string>salt</string>", false},
      {"pass count too large", "<key>PassCount</key><integer>10001</integer>", false},
  };
  for (const auto &c : cases) {
    deploy(c.body);
    CaptureStderr();
    // Derived inside the capture, because the complaint about the file is printed while the inputs
    // are read.
    const std::string p = workPassword();
    const std::string err = GetCapturedStderr();
    if (c.valid) {
      EXPECT_EQ(p.size(), 32u) << c.name;
      EXPECT_NE(p, builtIn) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(p, "") << c.name;
      EXPECT_NE(err.find("Work keychain settings " + path("etc/work-keychain.plist") +
                         " are malformed: "),
                std::string::npos)
          << c.name << ": " << err;
      CFStringRef kcPath = CFSTR("/never/used.keychain");
      // Without a password the factory returns NULL instead of throwing.
      EXPECT_EQ(QKSecKeychainFactory::createKeyChain(kcPath), nullptr) << c.name;
    }
  }
  // Not a property list at all; a folder where the file should be.
  qkkctest::writeFile(path("etc/work-keychain.plist"), "Vector = 1");
  qkwork::resetForTesting();
  CaptureStderr();
  EXPECT_EQ(workPassword(), "");
  EXPECT_NE(GetCapturedStderr().find("are malformed"), std::string::npos);
  unlink(path("etc/work-keychain.plist").c_str());
  // A folder under the file's name cannot be read as a file. That is reported as a core error, not
  // as malformed content, and again gives no password instead of falling back to the built-in
  // inputs.
  mkdir(path("etc/work-keychain.plist").c_str(), 0700);
  qkwork::resetForTesting();
  CaptureStderr();
  EXPECT_EQ(workPassword(), "");
  EXPECT_NE(GetCapturedStderr().find("Core error: In sec_keychain/qk_work_keychain_settings"),
            std::string::npos);
  // No file: the built-in inputs.
  rmdir(path("etc/work-keychain.plist").c_str());
  qkwork::resetForTesting();
  // Equal to the first result, so nothing from the deployed files lingers after the reset.
  EXPECT_EQ(workPassword(), builtIn);
}

TEST_F(WorkKeychainTest, FactoryMakesHandsOutAndReplacesTheWorkKeychain) {
  QKSecKeychainFactory *f = QKSecKeychainFactory::getInstance();
  EXPECT_EQ(QKSecKeychainFactory::getInstance(), f);
  QKSecKeychain *kc = f->getWorkKeychain();
  ASSERT_NE(kc, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path("keychains/hadrom.keychain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  kc->close();
  EXPECT_EQ(f->getWorkKeychain(), kc);  // the same object, unlocked again
  CFStringRef s = CFSTR("svc"), a = CFSTR("acct");
  // Another process derives the same password and opens the same file.
  EXPECT_EQ(foundByPeer(kc, "work secret"), "work secret");

  // A path that cannot be made keeps the current work keychain.
  qkkctest::writeFile(path("plain"), "x");
  CFStringRef bad =
      CFStringCreateWithCString(nullptr, (path("plain") + "/k").c_str(), kCFStringEncodingUTF8);
  CaptureStdout();
  CaptureStderr();
  f->setWorkKeychain(bad);
  const std::string out = GetCapturedStdout();
  GetCapturedStderr();
  CFRelease(bad);
  EXPECT_NE(out.find("Error! Error change default keychain. Create/Open keychain error\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(f->getWorkKeychain(), kc);

  // Another path replaces it; the new file opens with the same derived password.
  CFStringRef other =
      CFStringCreateWithCString(nullptr, path("other.keychain").c_str(), kCFStringEncodingUTF8);
  f->setWorkKeychain(other);
  CFRelease(other);
  QKSecKeychain *replaced = f->getWorkKeychain();
  ASSERT_NE(replaced, nullptr);
  uint32_t n = 0;
  CaptureStdout();
  EXPECT_EQ(replaced->findGenericPassword(s, a, &n), nullptr);
  GetCapturedStdout();

  // release: only the singleton counts.
  QKSecKeychainFactory::release(nullptr);
  EXPECT_EQ(QKSecKeychainFactory::getInstance(), f);
  QKSecKeychainFactory::release(f);
  QKSecKeychainFactory *fresh = QKSecKeychainFactory::getInstance();
  QKSecKeychain *made = fresh->getWorkKeychain();  // made anew from the default path
  ASSERT_NE(made, nullptr);
  void *secret = made->findGenericPassword(s, a, &n);
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(std::string((const char *)secret, n), "work secret");
  qkFree(secret);
}

// A machine without a deployment file gets one of random inputs at setup (mode 0600), so its
// password is no longer the one anyone derives from the built-in inputs; the work keychain is
// made with it. Setting up again, or with a work keychain already there, changes nothing.
TEST_F(WorkKeychainTest, SetupWritesRandomInputsOnceAndMakesTheWorkKeychain) {
  const std::string builtIn = workPassword();
  std::string lines, error;
  ASSERT_TRUE(QKSecKeychainFactory::createWorkKeychain(&lines, &error)) << error;
  const std::string settings = path("etc/work-keychain.plist");
  const std::string keychain = path("keychains/hadrom.keychain");
  EXPECT_EQ(lines, "wrote new random derivation inputs to " + settings +
                       " (mode 0600)\ncreated the work keychain " + keychain + "\n");
  struct stat st;
  ASSERT_EQ(stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  const std::string derived = workPassword();
  EXPECT_EQ(derived.size(), 32u);
  EXPECT_NE(derived, builtIn);
  const std::string text = qkkctest::readFile(settings);

  // The keychain opens with the new inputs, in another process too.
  QKSecKeychain *kc = QKSecKeychainFactory::getInstance()->getWorkKeychain();
  ASSERT_NE(kc, nullptr);
  EXPECT_EQ(foundByPeer(kc, "random inputs"), "random inputs");

  EXPECT_FALSE(QKSecKeychainFactory::createWorkKeychain(&lines, &error));
  EXPECT_EQ(error, "the work keychain " + keychain + " exists already");
  // A work keychain made with the built-in inputs keeps them: no file is written.
  ASSERT_EQ(unlink(settings.c_str()), 0);
  EXPECT_FALSE(QKSecKeychainFactory::createWorkKeychain(&lines, &error));
  EXPECT_NE(access(settings.c_str(), F_OK), 0);
  // A second machine draws other inputs.
  ASSERT_EQ(unlink(keychain.c_str()), 0);
  ASSERT_TRUE(QKSecKeychainFactory::createWorkKeychain(&lines, &error)) << error;
  EXPECT_NE(qkkctest::readFile(settings), text);
  // A deployment file that is there is kept.
  ASSERT_EQ(unlink(keychain.c_str()), 0);
  const std::string kept = qkkctest::readFile(settings);
  ASSERT_TRUE(QKSecKeychainFactory::createWorkKeychain(&lines, &error)) << error;
  EXPECT_EQ(lines, "kept the derivation inputs of " + settings + "\ncreated the work keychain " +
                       keychain + "\n");
  EXPECT_EQ(qkkctest::readFile(settings), kept);
}

// A program that uses the work keychain while the machine is set up: it may read the inputs in
// force (none: the built-in ones) just before the setup writes new ones, and make the work
// keychain with them just before the setup does. The setup then fails, and the keychain made
// stays one that opens: the item the program added is found by a program started later.
TEST_F(WorkKeychainTest, SetupRacingAFirstUserLeavesAWorkKeychainThatOpens) {
  const std::string settings = path("etc/work-keychain.plist");
  const std::string keychain = path("keychains/hadrom.keychain");
  int added = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    unlink(settings.c_str());
    unlink(keychain.c_str());
    qkwork::resetForTesting();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // the first user of the work keychain: one add
      freopen("/dev/null", "w", stdout);
      char c;
      close(go[1]);
      if (read(go[0], &c, 1) != 1) _exit(2);
      QKSecKeychain *kc = QKSecKeychainFactory::getInstance()->getWorkKeychain();
      if (kc == nullptr) _exit(1);
      try {
        kc->addGenericPassword(CFSTR("svc"), CFSTR("acct"), "first", 5, nullptr);
      } catch (const char *) {
        _exit(1);
      }
      _exit(0);
    }
    close(go[0]);
    std::string lines, error;
    CaptureStdout();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    const bool made = QKSecKeychainFactory::createWorkKeychain(&lines, &error);
    GetCapturedStdout();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    QKSecKeychainFactory::release(QKSecKeychainFactory::getInstance());
    qkwork::resetForTesting();
    CaptureStdout();
    QKSecKeychain *kc = QKSecKeychainFactory::getInstance()->getWorkKeychain();
    const std::string out = GetCapturedStdout();
    ASSERT_NE(kc, nullptr) << "setup " << (made ? "made it" : error) << "; " << lines << out;
    if (WEXITSTATUS(status) == 0) {
      ++added;
      CaptureStdout();
      uint32_t n = 0;
      void *secret = kc->findGenericPassword(CFSTR("svc"), CFSTR("acct"), &n);
      GetCapturedStdout();
      EXPECT_EQ(secret ? std::string((const char *)secret, n) : "(null)", "first");
      qkFree(secret);
    }
    QKSecKeychainFactory::release(QKSecKeychainFactory::getInstance());
  }
  std::printf("the first user's add went through in %d of 20 rounds\n", added);
}

// What may stand at the deployment file's name: only a regular file of a bounded size that
// nobody else can change. A FIFO ends the read at once, /dev/zero is never read to its end.
// Each case runs in a child with an alarm, so a wait shows as a failure, not a hung suite.
TEST_F(WorkKeychainTest, DeploymentFileMustBeABoundedRegularFile) {
  ASSERT_EQ(mkdir(path("etc").c_str(), 0700), 0);
  const std::string settings = path("etc/work-keychain.plist");
  const struct {
    const char *what;
    std::function<void()> plant;
    const char *reason;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", settings.c_str()), 0); },
       "not a regular file"},
      {"too large",
       [&] {
         qkkctest::writeFile(settings, "<plist version=\"1.0\"><dict>" +
                                           std::string(2 * 1024 * 1024, ' ') + "</dict></plist>");
       },
       "larger than 1048576 bytes"},
      {"writable by others",
       [&] {
         qkkctest::writeFile(settings, "<plist version=\"1.0\"><dict/></plist>");
         ASSERT_EQ(chmod(settings.c_str(), 0666), 0);
       },
       "other users can change it"},
  };
  for (const auto &c : cases) {
    unlink(settings.c_str());
    c.plant();
    qkwork::resetForTesting();
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      CaptureStderr();
      const bool none = workPassword().empty();
      const std::string err = GetCapturedStderr();
      _exit(!none ? 2 : err.find(std::string("cannot be read: ") + c.reason) == std::string::npos);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
  }
}

// Run as root: a deployment file or a work keychain that another user owns is refused, since
// that user would then choose the password or read what root stores.
TEST_F(WorkKeychainTest, AnotherUsersDeploymentFileOrWorkKeychainIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  ASSERT_EQ(mkdir(path("etc").c_str(), 0700), 0);
  const std::string settings = path("etc/work-keychain.plist");
  qkkctest::writeFile(settings, "<plist version=\"1.0\"><dict/></plist>");
  ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
  CaptureStderr();
  EXPECT_EQ(workPassword(), "");
  EXPECT_NE(GetCapturedStderr().find("cannot be read: owned by another user (uid 65534)"),
            std::string::npos);
  ASSERT_EQ(unlink(settings.c_str()), 0);
  qkwork::resetForTesting();

  ASSERT_EQ(mkdir(path("keychains").c_str(), 0700), 0);
  CFStringRef planted = CFStringCreateWithCString(
      nullptr, path("keychains/hadrom.keychain").c_str(), kCFStringEncodingUTF8);
  delete QKSecKeychainFactory::createKeyChain(planted);  // the derived password is public
  CFRelease(planted);
  ASSERT_EQ(chown(path("keychains/hadrom.keychain").c_str(), 65534, 65534), 0);
  CaptureStderr();
  EXPECT_EQ(QKSecKeychainFactory::getInstance()->getWorkKeychain(), nullptr);
  EXPECT_NE(GetCapturedStderr().find("is refused: owned by another user (uid 65534)"),
            std::string::npos);
}

}  // namespace
