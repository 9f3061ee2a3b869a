// registry_memory_bench.cpp: the peak memory of loading a registry file, beside Python's
// plistlib loading the same file, measured in the same run. Each load runs in a process of its
// own (this program forked, or `python3 -c "plistlib.load(...)"`), and its peak resident size
// (ru_maxrss from wait4) is the figure; the runs of the two alternate, and the median of each is
// printed. The files are written by plistlib itself:
//   - "1M keys": 1,000,000 keys in 10,000 dictionaries of 100 (integers, strings with markup
//     characters, reals, small integers: the tree of registry_bench and compare_plistlib.py);
//   - "3M <dict/>": one key whose array holds 20 MiB of "<dict/>", 2,995,931 empty dictionaries;
//   - "1M keys, one dictionary": 1,000,000 keys of 10 characters in the root, integer values.
// The goal: at most plistlib's peak on the first two. The third is printed as it stands.
//
// usage: registry_memory_bench [--repetitions N]   (files in $TMPDIR or /tmp, removed after)
#include <qkcore/registry/QKRegistry.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Shape {
  const char *name, *file, *python;  // python: an expression building the tree
  bool goal;
};

const Shape kShapes[] = {
    {"1M keys", "keys.plist",
     "{'section%05d' % i: {'key%03d' % j: [i * 1000 + j, 'value %d <&> of section %d' % (j, i), "
     "j * 0.5 + i, j % 2][j % 4] for j in range(100)} for i in range(10000)}",
     true},
    {"3M <dict/> (20 MiB of them)", "dicts.plist", "{'a': [{} for _ in range((20 << 20) // 7)]}",
     true},
    {"1M keys, one dictionary", "flat.plist", "{'key%07d' % i: i for i in range(1000000)}", false},
};

// Runs argv (or, with argv empty, load(path) in a forked child) and gives its peak resident
// size in bytes, or -1.
long peakOf(const std::vector<std::string> &argv, const std::string &path) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (argv.empty()) {
      CFStringRef p = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
      QKRegistry *reg = qkRegistryCreateWithAbsolutePath(p, nullptr);
      _exit(reg != nullptr && qkRegistryContainsKey(reg, CFSTR("absent")) == FALSE ? 0 : 1);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return ru.ru_maxrss * 1024L;
}

long median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int repetitions = 3;
  for (int i = 1; i + 1 < argc; i++)
    if (strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(1, atoi(argv[i + 1]));
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/qk_registry_memory_XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  printf("peak resident size of one load, median of %d runs each, in one run with plistlib\n",
         repetitions);
  printf("%-26s %10s %12s %8s %12s %8s %7s  %s\n", "tree", "file MB", "registry MB", "x file",
         "plistlib MB", "x file", "ratio", "goal: at most plistlib");
  bool allMet = true;
  for (const Shape &s : kShapes) {
    const std::string path = dir + "/" + s.file;
    const std::string write = std::string("import plistlib\nwith open(") + "'" + path +
                              "', 'wb') as f:\n    plistlib.dump(" + s.python + ", f)\n";
    if (peakOf({"python3", "-c", write}, "") < 0) {
      fprintf(stderr, "python3 with plistlib could not write %s\n", path.c_str());
      return 1;
    }
    struct stat st;
    stat(path.c_str(), &st);
    const std::vector<std::string> load = {
        "python3", "-c", "import plistlib\nplistlib.load(open('" + path + "', 'rb'))\n"};
    std::vector<long> ours, theirs;
    for (int r = 0; r < repetitions; r++) {
      ours.push_back(peakOf({}, path));
      theirs.push_back(peakOf(load, path));
    }
    const long a = median(ours), b = median(theirs);
    const double mb = 1e6, size = (double)st.st_size;
    const bool met = a > 0 && b > 0 && a <= b;
    if (s.goal) allMet = allMet && met;
    printf("%-26s %10.1f %12.1f %8.1f %12.1f %8.1f %7.3f  %s\n", s.name, size / mb, a / mb,
           a / size, b / mb, b / size, b > 0 ? (double)a / b : 0.0,
           s.goal ? (met ? "met" : "NOT met") : "(not a goal)");
    unlink(path.c_str());
  }
  rmdir(dir.c_str());
  printf("(the registry's figure includes this program; plistlib's the Python interpreter)\n");
  return allMet ? 0 : 1;
}
