// registry_watch_test.cpp: change watches across processes. A child process with a handle of
// its own saves on command (through a pipe); the watching handle runs its run loop and counts
// the calls. Each step waits until the watching handle holds the child's value (so its reload
// has happened) before the calls are counted: a save outside the watched subtree must give no
// call, one inside it exactly one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/registry/QKRegistry.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/run_loop_wait.h"
#include "common/scoped_temp_dir.h"
#include "registry/qk_registry_file.h"
#include "registry/registry_test_util.h"

namespace {

std::string gKey = "a registry key for the watch tests";
void *keyCallback(uint32_t *len, void *) {
  *len = static_cast<uint32_t>(gKey.size());
  return &gKey[0];
}

using namespace qkregtest;

std::string utf8(CFStringRef s) {
  char buf[1024];
  return CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8) ? buf : "";
}

struct Call {
  std::string keyPath;
  QKRegistryWatchEvent event;
};

void record(QKRegistry *, CFStringRef keyPath, QKRegistryWatchEvent event, void *context) {
  static_cast<std::vector<Call> *>(context)->push_back({utf8(keyPath), event});
}

// A writer in another process: each command line "key value" sets the integer and saves, then
// answers "ok"; "burst key n" saves key = 1..n, one save each, then answers.
class Writer {
 public:
  Writer(const std::string &file, QKRegistryKeyCallback cb) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      FILE *in = fdopen(down[0], "r");
      char key[256];
      char word[16];
      int value;
      while (fscanf(in, "%15s", word) == 1) {
        bool burst = strcmp(word, "burst") == 0;
        if (burst ? fscanf(in, "%255s %d", key, &value) != 2
                  : (snprintf(key, sizeof key, "%s", word), fscanf(in, "%d", &value) != 1))
          _exit(2);
        for (int i = burst ? 1 : value; i <= value; ++i) {
          QKRegistry *r = openRegistry(file, cb);
          if (r == nullptr) _exit(3);
          setInt(r, key, i);
          if (qkRegistryClose(r) != 0) _exit(4);
        }
        if (write(up[1], "k", 1) != 1) _exit(5);
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Writer() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  // Sends the command and waits for the child's answer.
  bool run(const std::string &command) {
    std::string line = command + "\n";
    char c;
    return pid_ > 0 && write(to_, line.data(), line.size()) == (ssize_t)line.size() &&
           read(from_, &c, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class RegistryWatch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    file_ = tmp_.path() + "/shared/settings.plist";
    cb_ = GetParam() ? keyCallback : nullptr;
    QKRegistry *r = openRegistry(file_, cb_);
    ASSERT_NE(r, nullptr);
    setInt(r, "app/a", 1);
    setInt(r, "app/b", 1);
    setInt(r, "other/c", 1);
    ASSERT_EQ(qkRegistryClose(r), 0);
    reg_ = openRegistry(file_, cb_);
    ASSERT_NE(reg_, nullptr);
  }
  void TearDown() override {
    if (reg_) qkRegistryCloseDiscardingChanges(reg_);
  }
  // Runs the run loop until the watching handle holds value at key.
  bool seen(const std::string &key, int value) {
    return qktest::runLoopUntil([&] { return getInt(reg_, key) == value; });
  }

  qktest::ScopedTempDir tmp_{"registry_watch"};
  std::string file_;
  QKRegistryKeyCallback cb_ = nullptr;
  QKRegistry *reg_ = nullptr;
};

// Every save that changed the watched subtree gives one call with the deepest changed path;
// saves elsewhere, and the handle's own saves, give none.
TEST_P(RegistryWatch, EachSaveThatChangesTheSubtreeIsReportedOnce) {
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg_, CFSTR("app"), record, &calls);
  ASSERT_NE(w, nullptr);
  Writer child(file_, cb_);
  struct Step {
    const char *key;
    int value;
    const char *reported;  // the path of the call, nullptr for none
  } steps[] = {{"app/a", 2, "app/a"},       {"other/c", 2, nullptr},      {"app/b", 5, "app/b"},
               {"app/new/x", 7, "app/new"},  // a new dictionary: reported where it was added
               {"other/d", 1, nullptr},     {"app/new/x", 8, "app/new/x"}};
  size_t expected = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(s.key);
    ASSERT_TRUE(child.run(std::string(s.key) + " " + std::to_string(s.value)));
    ASSERT_TRUE(seen(s.key, s.value));
    if (s.reported) ++expected;
    ASSERT_EQ(calls.size(), expected);
    if (s.reported) {
      EXPECT_EQ(calls.back().keyPath, s.reported);
      EXPECT_EQ(calls.back().event, kQKRegistryWatchChanged);
    }
  }
  // The handle's own save is not reported; the next foreign one is, alone.
  setInt(reg_, "app/a", 40);
  ASSERT_EQ(qkRegistrySynchronize(reg_), 0);
  ASSERT_TRUE(child.run("app/b 6"));
  ASSERT_TRUE(seen("app/b", 6));
  ASSERT_EQ(calls.size(), expected + 1);
  EXPECT_EQ(calls.back().keyPath, "app/b");
  EXPECT_EQ(getInt(reg_, "app/a"), 40);
  qkRegistryUnwatch(w);
}

// A handle with unsaved changes keeps its values and is told of the conflict; its save then
// writes them over the other one.
TEST_P(RegistryWatch, UnsavedChangesAreKeptAndTheConflictReported) {
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg_, CFSTR("/"), record, &calls);
  ASSERT_NE(w, nullptr);
  setInt(reg_, "app/a", 10);  // not saved
  Writer child(file_, cb_);
  ASSERT_TRUE(child.run("app/b 20"));
  ASSERT_TRUE(qktest::runLoopUntil([&] { return !calls.empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, kQKRegistryWatchConflict);
  EXPECT_EQ(getInt(reg_, "app/a"), 10);
  EXPECT_EQ(getInt(reg_, "app/b"), 1) << "the handle keeps its values until it saves";
  ASSERT_EQ(qkRegistrySynchronize(reg_), 0);
  QKRegistry *again = openRegistry(file_, cb_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(getInt(again, "app/a"), 10);
  EXPECT_EQ(getInt(again, "app/b"), 1);
  qkRegistryCloseDiscardingChanges(again);
  qkRegistryUnwatch(w);
}

// With unsaved changes in the watched subtree, a save elsewhere is no conflict of that watch:
// what counts is what the save changed, not what the handle changed.
TEST_P(RegistryWatch, ConflictOnlyForSavesThatChangedTheSubtree) {
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg_, CFSTR("app"), record, &calls);
  ASSERT_NE(w, nullptr);
  setInt(reg_, "app/a", 10);  // not saved
  Writer child(file_, cb_);
  ASSERT_TRUE(child.run("other/c 2"));
  qktest::runLoopUntil([] { return false; }, std::chrono::milliseconds(100));  // its reload
  EXPECT_TRUE(calls.empty()) << "other/c changed nothing below app";
  ASSERT_TRUE(child.run("app/b 20"));
  ASSERT_TRUE(qktest::runLoopUntil([&] { return !calls.empty(); }));
  qktest::runLoopUntil([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, kQKRegistryWatchConflict);
  EXPECT_EQ(calls[0].keyPath, "app") << "compared with the handle: app/a and app/b differ";
  ASSERT_TRUE(child.run("other/c 3"));
  qktest::runLoopUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(calls.size(), 1u) << "after a conflict, again only what the save changed counts";
  ASSERT_TRUE(child.run("app/b 21"));
  ASSERT_TRUE(qktest::runLoopUntil([&] { return calls.size() == 2; }));
  qktest::runLoopUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(getInt(reg_, "app/a"), 10);
  qkRegistryUnwatch(w);
}

// A damaged file put in place (atomically, as a save would) is reported; the handle keeps its
// values and the file stays where it is.
TEST_P(RegistryWatch, DamagedReplacementIsReportedAndLeftInPlace) {
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg_, CFSTR("app/a"), record, &calls);
  ASSERT_NE(w, nullptr);
  const std::string tmp = tmp_.path() + "/shared/.garbage";
  std::ofstream(tmp) << "this is not a property list";
  testing::internal::CaptureStderr();
  ASSERT_EQ(rename(tmp.c_str(), file_.c_str()), 0);
  ASSERT_TRUE(qktest::runLoopUntil([&] { return !calls.empty(); }));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, kQKRegistryWatchDamaged);
  EXPECT_EQ(calls[0].keyPath, "app/a");
  EXPECT_EQ(getInt(reg_, "app/a"), 1);
  std::ifstream in(file_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "this is not a property list");
  qkRegistryUnwatch(w);
}

// A thousand saves made while the watcher's run loop does not run are one reload, one call.
TEST_P(RegistryWatch, BurstOfSavesCoalesces) {
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg_, CFSTR("app"), record, &calls);
  ASSERT_NE(w, nullptr);
  Writer child(file_, cb_);
  const int n = GetParam() ? 200 : 1000;  // encrypted saves cost a key derivation each
  ASSERT_TRUE(child.run("burst app/n " + std::to_string(n)));
  ASSERT_TRUE(seen("app/n", n)) << calls.size() << " calls, the first "
                                << (calls.empty() ? -1 : (int)calls[0].event) << ", value "
                                << getInt(reg_, "app/n");
  EXPECT_EQ(calls.size(), 1u);
  qkRegistryUnwatch(w);
}

// The reload of an encrypted registry asks the key callback with the handle's key context, as
// every load does: a callback that picks its key by context still reads the other's save.
void *keyByContext(uint32_t *len, void *context) {
  if (context != &gKey) return nullptr;
  *len = static_cast<uint32_t>(gKey.size());
  return &gKey[0];
}

TEST(RegistryWatchKeyContext, TheReloadGetsTheHandlesContext) {
  qktest::ScopedTempDir tmp("registry_watch_ctx");
  const std::string file = tmp.path() + "/s.plist";
  QKRegistry *first = openRegistry(file, keyCallback);
  ASSERT_NE(first, nullptr);
  setInt(first, "app/a", 1);
  ASSERT_EQ(qkRegistryClose(first), 0);
  CFURLRef url =
      CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(file.data()),
                                              static_cast<CFIndex>(file.size()), false);
  QKRegistry *reg = qkRegistryCreateWithURLAndKeyContext(url, keyByContext, &gKey);
  CFRelease(url);
  ASSERT_NE(reg, nullptr);
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg, CFSTR("app"), record, &calls);
  ASSERT_NE(w, nullptr);
  Writer child(file, keyCallback);
  ASSERT_TRUE(child.run("app/a 2"));
  ASSERT_TRUE(qktest::runLoopUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].event, kQKRegistryWatchChanged);
  EXPECT_EQ(getInt(reg, "app/a"), 2);
  qkRegistryUnwatch(w);
  qkRegistryCloseDiscardingChanges(reg);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RegistryWatch, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           return i.param ? "Encrypted" : "Plain";
                         });

TEST(RegistryWatchArguments, RefusedWithTheirCodes) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryWatch(nullptr, CFSTR("a"), record, nullptr), nullptr);
  EXPECT_EQ(lastErrorCode, kQKRegistryErrorInvalidRegistry);
  qktest::ScopedTempDir tmp("registry_watch_args");
  QKRegistry *r = openRegistry(tmp.path() + "/s.plist", nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(qkRegistryWatch(r, nullptr, record, nullptr), nullptr);
  EXPECT_EQ(qkRegistryError(r), kQKRegistryErrorInvalidKeyPath);
  EXPECT_EQ(qkRegistryWatch(r, CFSTR("a"), nullptr, nullptr), nullptr);
  QKRegistry *gone = openRegistry(tmp.path() + "/no/such/folder/s.plist", nullptr);
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(rmdir((tmp.path() + "/no/such/folder").c_str()), 0);
  EXPECT_EQ(qkRegistryWatch(gone, CFSTR("a"), record, nullptr), nullptr);
  EXPECT_EQ(qkRegistryError(gone), kQKRegistryErrorPathNotValid);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the folder cannot be watched"), std::string::npos) << err;
  qkRegistryUnwatch(nullptr);
  qkRegistryCloseDiscardingChanges(gone);
  qkRegistryCloseDiscardingChanges(r);
}

// The watch holds a reference: closing the handle saves and keeps it for the watch.
TEST(RegistryWatchLifetime, WatchKeepsTheHandleUntilUnwatched) {
  qktest::ScopedTempDir tmp("registry_watch_life");
  QKRegistry *r = openRegistry(tmp.path() + "/s.plist", nullptr);
  ASSERT_NE(r, nullptr);
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(r, CFSTR("k"), record, &calls);
  ASSERT_NE(w, nullptr);
  setInt(r, "k", 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qkRegistryClose(r), kQKRegistryErrorReleased);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(getInt(r, "k"), 3);
  qkRegistryUnwatch(w);  // the last reference: the handle is freed (ASan would see a leak)
}

// Saves key = value through a handle of its own (another writer, as far as a watch can tell).
void saveThrough(const std::string &file, const std::string &key, int value) {
  QKRegistry *r = openRegistry(file, nullptr);
  ASSERT_NE(r, nullptr);
  setInt(r, key, value);
  ASSERT_EQ(qkRegistryClose(r), 0);
}

struct Unwatching {
  std::vector<Call> calls;
  std::vector<QKRegistryWatch *> toRemove;  // by the first call
};

void unwatchAll(QKRegistry *reg, CFStringRef keyPath, QKRegistryWatchEvent event, void *context) {
  auto *u = static_cast<Unwatching *>(context);
  record(reg, keyPath, event, &u->calls);
  for (QKRegistryWatch *w : u->toRemove) qkRegistryUnwatch(w);
  u->toRemove.clear();
}

// A callback that removes the other watches of its handle (and its own): those are not called
// for that reload, whatever the event.
TEST(RegistryWatchCallbacks, RemovingOtherWatchesInACallback) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged file" : "changed file");
    qktest::ScopedTempDir tmp("registry_watch_cb");
    const std::string file = tmp.path() + "/s.plist";
    saveThrough(file, "a", 1);
    QKRegistry *reg = openRegistry(file, nullptr);
    ASSERT_NE(reg, nullptr);
    Unwatching first;
    std::vector<Call> second;
    QKRegistryWatch *w1 = qkRegistryWatch(reg, CFSTR("a"), unwatchAll, &first);
    QKRegistryWatch *w2 = qkRegistryWatch(reg, CFSTR("a"), record, &second);
    ASSERT_TRUE(w1 && w2);
    first.toRemove = {w2, w1};
    qkRegistryCloseDiscardingChanges(reg);  // the watches hold the handle
    testing::internal::CaptureStderr();
    if (damaged) {
      const std::string garbage = tmp.path() + "/.garbage";
      std::ofstream(garbage) << "not a property list";
      ASSERT_EQ(rename(garbage.c_str(), file.c_str()), 0);
    } else {
      saveThrough(file, "a", 2);
    }
    EXPECT_TRUE(qktest::runLoopUntil([&] { return !first.calls.empty(); }));
    qktest::runLoopUntil([] { return false; }, std::chrono::milliseconds(50));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.empty());
  }
}

std::string gRacingFile;
// The save's rename, followed at once by another writer's save (of what the handle just wrote,
// with b = 99) that takes the name.
int renameThenAnotherSave(const char *from, const char *to) {
  const int rc = rename(from, to);
  qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
  const std::string other = gRacingFile + ".other";
  {
    std::ifstream in(to, std::ios::binary);
    std::ofstream(other, std::ios::binary) << in.rdbuf();
  }
  saveThrough(other, "b", 99);
  rename(other.c_str(), to);
  return rc;
}

// Another writer's save that lands right after the handle's own (before the handle has looked
// at the name again) is still reported and read.
TEST(RegistryWatchRaces, AnotherSaveRightAfterTheHandlesOwn) {
  qktest::ScopedTempDir tmp("registry_watch_race");
  gRacingFile = tmp.path() + "/s.plist";
  saveThrough(gRacingFile, "b", 1);
  QKRegistry *reg = openRegistry(gRacingFile, nullptr);
  ASSERT_NE(reg, nullptr);
  std::vector<Call> calls;
  QKRegistryWatch *w = qkRegistryWatch(reg, CFSTR("/"), record, &calls);
  ASSERT_NE(w, nullptr);
  setInt(reg, "a", 2);
  qkRegistryFileSyscalls.rename = renameThenAnotherSave;
  EXPECT_EQ(qkRegistrySynchronize(reg), 0);
  qkRegistryFileSyscalls = kQKRegistryFileSyscallsDefault;
  EXPECT_TRUE(qktest::runLoopUntil([&] { return getInt(reg, "b") == 99; }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].keyPath, "b");
  qkRegistryUnwatch(w);
  qkRegistryCloseDiscardingChanges(reg);
}

// The registry's folder removed or renamed (with its parent), then made again by a later save:
// the watch follows the path, and the save in the new folder is reported.
TEST(RegistryWatchRaces, FolderRemovedOrRenamedAndMadeAgain) {
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed" : "removed");
    qktest::ScopedTempDir tmp("registry_watch_folder");
    const std::string parent = tmp.path() + "/p", folder = parent + "/d";
    const std::string file = folder + "/s.plist";
    saveThrough(file, "a", 1);
    QKRegistry *reg = openRegistry(file, nullptr);
    ASSERT_NE(reg, nullptr);
    std::vector<Call> calls;
    QKRegistryWatch *w = qkRegistryWatch(reg, CFSTR("/"), record, &calls);
    ASSERT_NE(w, nullptr);
    testing::internal::CaptureStderr();
    if (renamed) {
      ASSERT_EQ(rename(parent.c_str(), (tmp.path() + "/moved").c_str()), 0);
      saveThrough(tmp.path() + "/moved/d/s.plist", "a", 5);  // no longer the watched path
    } else {
      ASSERT_EQ(unlink(file.c_str()), 0);
      ASSERT_EQ(rmdir(folder.c_str()), 0);
      ASSERT_EQ(rmdir(parent.c_str()), 0);
    }
    EXPECT_TRUE(qktest::runLoopUntil([&] { return getInt(reg, "a") == 0; }))
        << "the path holds no file: an empty registry";
    saveThrough(file, "a", 9);
    EXPECT_TRUE(qktest::runLoopUntil([&] { return getInt(reg, "a") == 9; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing file is no error";
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().keyPath, "a");
    qkRegistryUnwatch(w);
    qkRegistryCloseDiscardingChanges(reg);
  }
}

}  // namespace
