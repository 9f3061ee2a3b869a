// kill_loop.h: the pieces of a kill loop. A child process does an operation over and over and
// acknowledges each success by writing a counter to a file (atomically: a temporary name, then
// rename, so the acknowledgement itself is never half written); the test kills it with SIGKILL
// at a random moment and a fresh process then checks what the operation left on disk.
//
// The number of kills comes from an environment variable (the suite runs a quick count; the
// soak runs the full one), the random moments from QK_KILL_SEED or a fresh seed, which the
// tests print so that a failing round can be replayed.
#ifndef QKCORE_TESTS_COMMON_KILL_LOOP_H_
#define QKCORE_TESTS_COMMON_KILL_LOOP_H_

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include "common/wait_until.h"

namespace qktest {

// The value of the environment variable name as a count, or dflt when it is unset or empty.
inline long envCount(const char *name, long dflt) {
  const char *z = getenv(name);
  return z && *z ? atol(z) : dflt;
}

// The seed of a kill loop's random moments: QK_KILL_SEED, else a fresh one.
inline unsigned killSeed() {
  const char *z = getenv("QK_KILL_SEED");
  return z && *z ? (unsigned)strtoul(z, nullptr, 10) : std::random_device{}();
}

// Writes v to path through path + ".tmp" and a rename: a reader sees the old value or the new
// one. For the child: any failure ends the process with status 90.
inline void writeAck(const std::string &path, long v) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _exit(90);
  std::string s = std::to_string(v);
  if (write(fd, s.data(), s.size()) != (ssize_t)s.size() || close(fd) != 0) _exit(90);
  if (rename(tmp.c_str(), path.c_str()) != 0) _exit(90);
}

// The last acknowledged value, 0 when nothing was acknowledged yet.
inline long readAck(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return 0;
  long v = 0;
  if (fscanf(f, "%ld", &v) != 1) v = -1;
  fclose(f);
  return v;
}

// The random moments of a kill loop, in microseconds after the child's start. They start
// within the first milliseconds (where a fast build does its first saves) and widen while
// rounds end without progress (a slow build, sanitizers, a loaded machine) and narrow again
// while they progress, so kills keep landing in the middle of the operation rather than in
// the child's start-up.
class KillClock {
 public:
  explicit KillClock(unsigned seed, unsigned spanUs) : rng_(seed), base_(spanUs), span_(spanUs) {}
  useconds_t next() {
    // Now and then much later, past many operations.
    unsigned span = rng_() % 4 == 0 ? span_ * 5 : span_;
    return (useconds_t)(1000 + rng_() % span);
  }
  // After a round: progressed when the child completed at least one operation.
  void progressed(bool yes) {
    if (!yes && span_ < 2000000) span_ *= 2;
    if (yes && span_ > base_) span_ /= 2;
  }
  std::mt19937 &rng() { return rng_; }

 private:
  std::mt19937 rng_;
  const unsigned base_;
  unsigned span_;
};

// Forks a child that runs body (which never returns), kills it with SIGKILL after delayUs
// microseconds and reaps it. With ready, the kill also waits (up to kWaitDeadline) until
// ready() holds: a loop's last round waits so for an acknowledged operation, which shows that
// the child progresses in this setup even where every random moment came before its first
// operation. True when the signal ended it; false (with the exit status in *status) when it
// ended by itself first.
inline bool killAfter(const std::function<void()> &body, useconds_t delayUs, int *status,
                      const std::function<bool()> &ready = nullptr) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    body();
    _exit(91);
  }
  usleep(delayUs);
  if (ready) waitUntil(ready);
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  *status = st;
  return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

// Runs check in a fresh child process and returns the text it produced, or a text starting
// with "child" when the child crashed or could not be made.
inline std::string inFreshProcess(const std::function<std::string()> &check) {
  int fds[2];
  if (pipe(fds) != 0) return "child: no pipe";
  pid_t pid = fork();
  if (pid < 0) return "child: no fork";
  if (pid == 0) {
    close(fds[0]);
    std::string out = check();
    ssize_t off = 0;
    while (off < (ssize_t)out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) _exit(92);
      off += n;
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return "child ended with status " + std::to_string(st);
  return out;
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_KILL_LOOP_H_
