// start_bench.cpp: the qkcore tool's start. `qkcore --version` and `qkcore help` do no work of
// any subsystem, so their time is the cost of loading the tool and its libraries. The anchor is
// `sqlite3 --version`, a program of one library; the floor is tool_start_floor (built beside
// this program), an empty program linked with the libraries libqkcore.so needs at load time,
// which the tool cannot go below while it loads them. Each round runs every command once, in
// turn (interleaved, so a busy machine weighs on all alike), with standard output and error on
// /dev/null. The tool also runs with LD_BIND_NOW=1: every symbol of every library bound at
// load time, an upper bound for the Debian package, whose library and tool are linked with
// -z now. Prints the median and the 90th percentile of each and, for the tool's commands, the
// goal (median at most 2 ms) met or missed; then the objects each program maps at start (what
// the loader lists with LD_TRACE_LOADED_OBJECTS=1, as ldd does), which is most of the
// difference.
//
// usage: tool_start_bench [ROUNDS]   (default 300)
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char **environ;

namespace {

const double kGoalMs = 2.0;

struct Command {
  std::string label;
  std::vector<std::string> argv;
  bool bindNow;  // LD_BIND_NOW=1 in its environment
  bool goal;     // the 2 ms goal applies
  std::vector<double> ms;
};

// The directory of this program's build: the tool is <build>/tools/qkcore/qkcore.
std::string buildDir() {
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind("/bench/"));
}

// The first PATH entry that holds an executable NAME, or "".
std::string onPath(const char *name) {
  const char *path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find(':', at);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// Milliseconds from spawning ARGV to reaping it; -1 when it could not run or did not exit 0.
double runOnce(const Command &c, char **env, posix_spawn_file_actions_t *quiet) {
  std::vector<char *> argv;
  for (const std::string &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], quiet, nullptr, argv.data(), env) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The objects PATH maps at start (libraries, the loader, the vDSO): the lines the loader
// prints for LD_TRACE_LOADED_OBJECTS=1 instead of running it; -1 if that failed.
int objectsMapped(const std::string &path) {
  std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 '" + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int lines = 0;
  for (int c; (c = fgetc(p)) != EOF;)
    if (c == '\n') ++lines;
  return pclose(p) == 0 ? lines : -1;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 300;
  if (rounds <= 0) {
    fprintf(stderr, "usage: tool_start_bench [ROUNDS]\n");
    return 2;
  }
  const std::string tool = buildDir() + "/tools/qkcore/qkcore";
  if (access(tool.c_str(), X_OK) != 0) {
    fprintf(stderr, "tool_start_bench: no qkcore tool at %s\n", tool.c_str());
    return 1;
  }
  std::vector<Command> commands = {
      {"qkcore --version", {tool, "--version"}, false, true, {}},
      {"qkcore help", {tool, "help"}, false, true, {}},
      {"qkcore --version, LD_BIND_NOW=1", {tool, "--version"}, true, true, {}},
      {"qkcore help, LD_BIND_NOW=1", {tool, "help"}, true, true, {}},
  };
  const std::string floorProgram = buildDir() + "/bench/tool_start_floor";
  if (access(floorProgram.c_str(), X_OK) == 0)
    commands.push_back({"floor: libqkcore.so's libraries", {floorProgram}, false, false, {}});
  else
    fprintf(stderr, "tool_start_bench: no %s; the floor is left out\n", floorProgram.c_str());
  const std::string sqlite = onPath("sqlite3");
  if (sqlite.empty())
    fprintf(stderr, "tool_start_bench: no sqlite3 on PATH; the anchor is left out\n");
  else
    commands.push_back({"sqlite3 --version", {sqlite, "--version"}, false, false, {}});

  // The environment as it is, and the same with LD_BIND_NOW=1.
  std::vector<char *> plain, bindNow;
  for (char **e = environ; *e; ++e) {
    if (strncmp(*e, "LD_BIND_NOW=", 12) == 0) continue;
    plain.push_back(*e);
    bindNow.push_back(*e);
  }
  static char kBindNow[] = "LD_BIND_NOW=1";
  bindNow.push_back(kBindNow);
  plain.push_back(nullptr);
  bindNow.push_back(nullptr);

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  for (Command &c : commands)  // one warm-up run each: the page cache holds every file
    if (runOnce(c, c.bindNow ? bindNow.data() : plain.data(), &quiet) < 0) {
      fprintf(stderr, "tool_start_bench: %s failed\n", c.label.c_str());
      return 1;
    }
  for (int r = 0; r < rounds; ++r)
    for (Command &c : commands) {
      double ms = runOnce(c, c.bindNow ? bindNow.data() : plain.data(), &quiet);
      if (ms < 0) {
        fprintf(stderr, "tool_start_bench: %s failed\n", c.label.c_str());
        return 1;
      }
      c.ms.push_back(ms);
    }
  posix_spawn_file_actions_destroy(&quiet);

  printf(
      "start and end of a command, %d interleaved rounds (goal for the tool: median <= %.0f ms)\n",
      rounds, kGoalMs);
  for (const Command &c : commands) {
    const double med = percentile(c.ms, 0.5);
    printf("  %-34s median %5.2f ms, 90th percentile %5.2f ms", c.label.c_str(), med,
           percentile(c.ms, 0.9));
    if (c.goal) printf(": %s", med <= kGoalMs ? "met" : "missed");
    printf("\n");
  }
  printf("objects mapped at start: qkcore %d", objectsMapped(tool));
  if (access(floorProgram.c_str(), X_OK) == 0) printf(", floor %d", objectsMapped(floorProgram));
  if (!sqlite.empty()) printf(", sqlite3 %d", objectsMapped(sqlite));
  printf("\n");
  return 0;
}
