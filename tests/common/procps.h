// procps.h: what the system's own `sysctl -n` (procps) prints, for tests that compare the
// library's kernel settings with it.
#ifndef QKCORE_TESTS_COMMON_PROCPS_H_
#define QKCORE_TESTS_COMMON_PROCPS_H_

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

namespace qktest {

// The whitespace-separated fields of `sysctl -n name`; empty when procps does not know it.
inline std::vector<std::string> procpsFields(const std::string &name) {
  std::vector<std::string> out;
  FILE *p = popen(("sysctl -n " + name + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[1024];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return out;
  std::istringstream in(text);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_PROCPS_H_
