// procps.h: what the system's own `sysctl -n` (procps) prints, for tests that compare the
// library's kernel settings with it.
//
// The tool is run by its full path: it lives in /usr/sbin (or /sbin on older layouts), which a
// normal user's PATH does not hold. Tests that need it skip with kNoSysctlMessage when it is
// not installed.
#ifndef QKCORE_TESTS_COMMON_PROCPS_H_
#define QKCORE_TESTS_COMMON_PROCPS_H_

#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace qktest {

constexpr const char kNoSysctlMessage[] =
    "procps' sysctl is not installed (neither /usr/sbin/sysctl nor /sbin/sysctl)";

// The full path of procps' sysctl, or NULL when it is not installed.
inline const char *sysctlTool() {
  for (const char *path : {"/usr/sbin/sysctl", "/sbin/sysctl"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// The output of `sysctl -n name` without its trailing line feeds; false when the tool is
// missing or does not know the name.
inline bool procpsValue(const std::string &name, std::string &out) {
  out.clear();
  const char *tool = sysctlTool();
  if (!tool) return false;
  FILE *p = popen((std::string(tool) + " -n " + name + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return false;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return true;
}

// The whitespace-separated fields of `sysctl -n name`; empty when procps does not know it.
inline std::vector<std::string> procpsFields(const std::string &name) {
  std::vector<std::string> out;
  std::string text;
  if (!procpsValue(name, text)) return out;
  std::istringstream in(text);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_PROCPS_H_
