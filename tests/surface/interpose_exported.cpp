// interpose_exported.cpp: a C++ program that defines copyStr, one of the library's exported
// helpers, with an answer of its own (an upper-cased copy), exports it as programs built with
// -rdynamic do, and asks the library for its own process name. The library copies that name
// with its own copyStr: the program's must never run in its place.
//
//   interpose_exported     exit 0 when the library's answer is the kernel's name, unchanged
#include <ctype.h>
#include <qkcore/qkcore.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

static int gCalls;  // calls of the program's copyStr made by anyone

// The program's own copyStr: what an application of the same name might mean by it.
extern "C" char *copyStr(const char *str) {
  ++gCalls;
  if (str == nullptr) return nullptr;
  size_t n = strlen(str);
  char *out = static_cast<char *>(qkMalloc(n + 1));
  for (size_t i = 0; i < n; i++)
    out[i] = static_cast<char>(toupper(static_cast<unsigned char>(str[i])));
  return out;
}

int main() {
  // The kernel's short name of this process, as /proc gives it.
  char comm[64] = {0};
  FILE *f = fopen("/proc/self/comm", "r");
  if (f == nullptr || fgets(comm, sizeof comm, f) == nullptr) {
    fprintf(stderr, "interpose_exported: cannot read /proc/self/comm\n");
    return 2;
  }
  fclose(f);
  comm[strcspn(comm, "\n")] = '\0';

  QKProcesses processes;
  const char *name = processes.getNameProcessWithPid(getpid());
  std::string got = name ? name : "(null)";
  int failures = 0;
  if (got != comm) {
    fprintf(stderr, "interpose_exported: the library named this process \"%s\", not \"%s\"\n",
            got.c_str(), comm);
    failures++;
  }
  if (gCalls != 0) {
    fprintf(stderr, "interpose_exported: the library called the program's copyStr %d time(s)\n",
            gCalls);
    failures++;
  }
  // The program's own call still reaches its own function.
  char *mine = copyStr("app");
  if (mine == nullptr || strcmp(mine, "APP") != 0 || gCalls != 1) {
    fprintf(stderr, "interpose_exported: the program's own copyStr did not answer\n");
    failures++;
  }
  qkFree(mine);
  return failures == 0 ? 0 : 1;
}
