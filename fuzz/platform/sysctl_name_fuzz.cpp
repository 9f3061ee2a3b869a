// sysctl_name_fuzz: kernel settings by any name, below a fixture system root.
//
// The fixture holds a small /proc/sys and, outside it, canary files whose value (13579) no
// setting has: in the root, in /proc, in a sibling /proc/sys2 and beside the root. The first
// input byte picks the call (read by name; name to numeric path and read by path; read, then
// write the value back, or write 7777), the rest is the name. Checked: no crash; no read
// returns a canary's value; no canary changes (checked every 64 inputs and at the end).
#include <errno.h>
#include <qkcore/platform/Sysctl.h>
#include <qkcore/platform/SystemRoot.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char kCanary[] = "13579\n";
std::string gBase;
std::vector<std::string> gCanaries;

void check(bool ok, const char *what, const std::string &name) {
  if (!ok) {
    fprintf(stderr, "sysctl_name_fuzz: %s (name \"%s\")\n", what, name.c_str());
    abort();
  }
}

void put(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) abort();
  fputs(text, f);
  fclose(f);
}

void makeFixture() {
  const char *t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qk-sysctl-fuzz-XXXXXX";
  if (!mkdtemp(&tmpl[0])) abort();
  gBase = tmpl;
  const std::string root = gBase + "/root";
  for (const char *d : {"", "/proc", "/proc/sys", "/proc/sys2", "/proc/sys/kernel", "/proc/sys/net",
                        "/proc/sys/net/ipv4", "/proc/sys/net/core", "/proc/sys/net/ipv4/conf",
                        "/proc/sys/net/ipv4/conf/eth0.100"}) {
    mkdir((root + d).c_str(), 0700);
  }
  put(root + "/proc/sys/kernel/ostype", "Linux\n");
  put(root + "/proc/sys/kernel/pid_max", "4194304\n");
  put(root + "/proc/sys/kernel/big", "9223372036854775807\n");
  put(root + "/proc/sys/net/ipv4/tcp_wmem", "4096\t16384\t4194304\n");
  put(root + "/proc/sys/net/ipv4/tcp_rmem", "4096\t131072\t6291456\n");
  put(root + "/proc/sys/net/core/wmem_default", "212992\n");
  put(root + "/proc/sys/net/core/rmem_default", "212992\n");
  put(root + "/proc/sys/net/ipv4/conf/eth0.100/forwarding", "0\n");
  gCanaries = {gBase + "/canary", root + "/canary", root + "/proc/canary",
               root + "/proc/sys2/canary"};
  for (const std::string &c : gCanaries) put(c, kCanary);
  QKPlatformSetSystemRoot(root.c_str());
}

void checkCanaries(const std::string &name) {
  for (const std::string &c : gCanaries) {
    char buf[32] = {0};
    FILE *f = fopen(c.c_str(), "r");
    check(f != nullptr, "a canary is gone", name);
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    check(n == strlen(kCanary) && strcmp(buf, kCanary) == 0, "a canary changed", name);
  }
}

// A value read: never the canary's.
void checkValue(const unsigned char *v, size_t len, const std::string &name) {
  if (len == 4) {
    int32_t i;
    memcpy(&i, v, 4);
    check(i != 13579, "read a canary outside the settings tree", name);
  } else if (len == 8) {
    int64_t i;
    memcpy(&i, v, 8);
    check(i != 13579, "read a canary outside the settings tree", name);
  } else {
    check(!memmem(v, len, "13579", 5), "read a canary's text outside the settings tree", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  makeFixture();
  atexit([] { checkCanaries("(at exit)"); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static unsigned long runs = 0;
  if (size == 0 || size > 1024) return 0;
  std::string name((const char *)data + 1, size - 1);
  name = name.substr(0, name.find('\0'));
  unsigned char v[256];
  size_t len = sizeof v;
  switch (data[0] % 4) {
    case 0:
      if (QKPlatformSysctlByName(name.c_str(), v, &len, nullptr, 0) == 0) checkValue(v, len, name);
      break;
    case 1: {
      int mib[32];
      size_t levels = 32;
      if (QKPlatformSysctlNameToMIB(name.c_str(), mib, &levels) == 0) {
        check(levels >= 1 && levels <= 32, "a path of no levels", name);
        if (QKPlatformSysctl(mib, (unsigned)levels, v, &len, nullptr, 0) == 0)
          checkValue(v, len, name);
      }
      break;
    }
    case 2:
      // Read, and write the same value back.
      if (QKPlatformSysctlByName(name.c_str(), v, &len, nullptr, 0) == 0) {
        checkValue(v, len, name);
        size_t newLen = (len == 4 || len == 8) ? len : strnlen((const char *)v, len);
        QKPlatformSysctlByName(name.c_str(), nullptr, nullptr, v, newLen);
      }
      break;
    default: {
      int32_t seven = 7777;
      QKPlatformSysctlByName(name.c_str(), nullptr, nullptr, &seven, sizeof seven);
      break;
    }
  }
  if (++runs % 64 == 0) checkCanaries(name);
  return 0;
}
