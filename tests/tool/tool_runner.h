// tool_runner.h: runs the built qkcore tool (QK_TOOL_PATH, which loads the shared library
// QK_LIBRARY_PATH) for the tool tests, with its standard input fed from a string and its output
// and errors caught in files.
#ifndef QKCORE_TESTS_TOOL_TOOL_RUNNER_H_
#define QKCORE_TESTS_TOOL_TOOL_RUNNER_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qktooltest {

struct ToolRun {
  int status = -1;  // the exit status, -1 when the tool did not exit normally
  pid_t pid = -1;   // the tool's process id
  std::string out, err;
};

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tool with args; input goes to its standard input (keep it below a pipe's 64 KiB),
// env entries ("NAME=value") are added to its environment ("NAME" alone removes the
// variable), and what it prints is caught in files of dir. inChild, when given, runs in the
// child just before the tool starts (a limit, a umask, another folder or user).
// toolPath, when given, runs that copy of the tool instead (copyToolTo).
inline ToolRun runTool(const std::string &dir, const std::vector<std::string> &args,
                       const std::string &input = "", const std::vector<std::string> &env = {},
                       const std::function<void()> &inChild = nullptr,
                       const std::string &toolPath = QK_TOOL_PATH) {
  ToolRun r;
  const std::string outFile = dir + "/.out", errFile = dir + "/.err";
  int in[2];
  if (pipe(in) != 0) return r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    for (const std::string &kv : env) {
      if (kv.find('=') == std::string::npos)
        unsetenv(kv.c_str());
      else
        putenv(const_cast<char *>(kv.c_str()));
    }
    if (inChild) inChild();
    std::vector<char *> argv{const_cast<char *>(toolPath.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  close(in[1]);
  int st = 0;
  waitpid(r.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(outFile);
  r.err = slurp(errFile);
  return r;
}

// Copies the tool and the shared library it loads into folder (made with mode 0755), for a
// test that runs the tool as another user: the build folder may lie below one that only its
// owner can enter (a clone in /root, mode 0700). Run the copy with "LD_LIBRARY_PATH=" + folder
// in its environment, which the loader searches before the tool's own run path. Returns the
// copy's path, or "" when something could not be copied.
inline std::string copyToolTo(const std::string &folder) {
  if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) return "";
  const std::string tool = folder + "/qkcore";
  const std::string library = folder + "/" QK_LIBRARY_SONAME;
  auto copy = [](const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good() && chmod(to.c_str(), 0755) == 0;
  };
  return copy(QK_TOOL_PATH, tool) && copy(QK_LIBRARY_PATH, library) ? tool : "";
}

}  // namespace qktooltest

#endif  // QKCORE_TESTS_TOOL_TOOL_RUNNER_H_
