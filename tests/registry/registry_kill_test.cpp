// registry_kill_test.cpp: saves of a plain and of an encrypted registry killed with SIGKILL at
// random moments. A child saves a growing counter in a loop and acknowledges every save that
// returned 0; after each kill a fresh process opens the file, which must load (never be set
// aside as damaged) and hold the last acknowledged counter or the one being saved (what the
// previous check saw counts as acknowledged: the next child goes on from it).
//
// QK_REGISTRY_KILLS is the number of kills over both kinds of file (default 24: a quick look;
// the soak runs 1,000); QK_KILL_SEED replays the random moments of a failing run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/kill_loop.h"
#include "common/scoped_temp_dir.h"
#include "registry/registry_test_util.h"

namespace {

std::string gKey = "kill loop registry key";
void *keyCallback(uint32_t *len, void *) {
  *len = (uint32_t)gKey.size();
  return &gKey[0];
}

using namespace qkregtest;

// Names in dir that mark a file set aside as damaged.
std::string setAsideNames(const std::string &dir) {
  std::string out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    if (strstr(e->d_name, ".corrupt")) out += std::string(e->d_name) + " ";
  }
  closedir(d);
  return out;
}

class RegistryKillTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    file_ = dir_ + "/app.plist";
    ack_ = dir_ + "/ack";
  }

  qktest::ScopedTempDir tmp_{"registry_kill"};
  std::string dir_, file_, ack_;
};

// The saving child: never returns.
void saveForever(const std::string &file, const std::string &ack, QKRegistryKeyCallback cb,
                 int payloadBytes) {
  QKRegistry *reg = openRegistry(file, cb);
  if (!reg) _exit(3);
  int start = getInt(reg, "counter");
  CFStringRef payload = cf(std::string((size_t)payloadBytes, 'p'));
  qkRegistrySetValue(reg, CFSTR("payload"), payload);
  for (int i = start + 1;; i++) {
    setInt(reg, "counter", i);
    setInt(reg, "copy/counter", i);
    if (qkRegistrySynchronize(reg) != 0) _exit(4);
    qktest::writeAck(ack, i);
  }
}

TEST_P(RegistryKillTest, KilledSavesLeaveTheLastAcknowledgedOrTheNextTree) {
  const bool encrypted = GetParam();
  QKRegistryKeyCallback cb = encrypted ? keyCallback : nullptr;
  const long kills = (qktest::envCount("QK_REGISTRY_KILLS", 24) + 1) / 2;
  const unsigned seed = qktest::killSeed();
  SCOPED_TRACE("QK_KILL_SEED=" + std::to_string(seed));
  qktest::KillClock clock(seed, 12000);
  long ended = 0;
  for (long round = 0; round < kills; ++round) {
    // A file between a few hundred bytes and 40 KB: kills land in every phase of a save.
    int payload = (int)(clock.rng()() % 40000);
    int status = 0;
    useconds_t delay = clock.next();
    // The last kill waits for a save acknowledged in its round.
    std::function<bool()> saved;
    if (round == kills - 1) saved = [&] { return qktest::readAck(ack_) > ended; };
    if (!qktest::killAfter([&] { saveForever(file_, ack_, cb, payload); }, delay, &status, saved)) {
      FAIL() << "round " << round << ": the child ended by itself, status " << status;
    }
    const long ack = qktest::readAck(ack_);
    ASSERT_GE(ack, 0) << "round " << round << ": the acknowledgement is unreadable";
    std::string seen = qktest::inFreshProcess([&]() -> std::string {
      if (access(file_.c_str(), F_OK) != 0) return "absent";
      QKRegistry *reg = openRegistry(file_, cb);
      if (!reg) return "no handle";
      std::string out = std::to_string(getInt(reg, "counter")) + " " +
                        std::to_string(getInt(reg, "copy/counter"));
      qkRegistryClose(reg);
      return out;
    });
    ASSERT_EQ(setAsideNames(dir_), "") << "round " << round << ": a save left a damaged file";
    if (seen == "absent") {
      ASSERT_TRUE(ack == 0 && ended == 0) << "round " << round << ": the file went away";
      clock.progressed(false);
      continue;
    }
    long counter = -1, copy = -2;
    ASSERT_EQ(sscanf(seen.c_str(), "%ld %ld", &counter, &copy), 2)
        << "round " << round << ": " << seen;
    EXPECT_EQ(copy, counter) << "round " << round;
    // The save in flight at a kill may have landed unacknowledged, and the next child goes on
    // from it: what is known to be on disk is the larger of the two.
    const long known = ack > ended ? ack : ended;
    ASSERT_TRUE(counter == known || counter == known + 1)
        << "round " << round << ": the file holds " << counter << ", last acknowledged " << ack
        << ", seen before " << ended;
    clock.progressed(counter > ended);
    ended = counter;
  }
  EXPECT_GT(ended, 0) << "no save ever completed";
  printf("kill loop: %ld kills, %ld saves\n", kills, ended);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, RegistryKillTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "Encrypted" : "Plain";
                         });

}  // namespace
