// registry_file_fuzz: any bytes as a registry file, plain or encrypted.
//
// The first byte picks the kind: 0 a plain file of the rest; 1 an encrypted registry whose
// file is the rest as it stands; 2 an encrypted registry whose file is the rest encrypted
// under the registry's key (so the property-list reader sees the fuzzer's text). The registry
// is opened on the file and closed without a change. Checked: a file the registry opens
// without complaint is unchanged, byte for byte; a damaged one is set aside under the
// ".corrupt" name holding exactly the original bytes, and the registry starts empty; when the
// registry cannot be opened the file is unchanged. Nothing else appears in the folder.
#include <dirent.h>
#include <qkcore/platform/CoreFoundation.h>
#include <qkcore/registry/QKRegistry.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../common/stream_cipher.h"

namespace {

char gKey[] = "registry fuzzing key";
const qkfuzz::StreamCipher *gCipher;
std::string gDir, gFile;

void *keyCallback(uint32_t *len, void *) {
  *len = (uint32_t)strlen(gKey);
  return gKey;
}

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "registry_file_fuzz: %s\n", what);
    abort();
  }
}

bool slurp(const std::string &p, std::vector<unsigned char> *out) {
  out->clear();
  FILE *f = fopen(p.c_str(), "rb");
  if (!f) return false;
  unsigned char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

std::vector<std::string> names() {
  std::vector<std::string> v;
  DIR *d = opendir(gDir.c_str());
  check(d != nullptr, "the folder is gone");
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
  }
  closedir(d);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gCipher = new qkfuzz::StreamCipher(gKey);
  const char *t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qk-registry-fuzz-XXXXXX";
  check(mkdtemp(&tmpl[0]) != nullptr, "no folder");
  gDir = tmpl;
  gFile = gDir + "/app.plist";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 256 * 1024) return 0;
  for (const std::string &n : names()) unlink((gDir + "/" + n).c_str());
  int kind = data[0] % 3;
  std::vector<unsigned char> bytes(data + 1, data + size);
  if (kind == 2) bytes = gCipher->encrypt(bytes.data(), bytes.size());
  FILE *f = fopen(gFile.c_str(), "wb");
  check(f != nullptr, "cannot write the file");
  if (!bytes.empty()) check(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "write");
  fclose(f);

  CFStringRef path = CFStringCreateWithCString(nullptr, gFile.c_str(), kCFStringEncodingUTF8);
  QKRegistry *reg = qkRegistryCreateWithAbsolutePath(path, kind ? keyCallback : nullptr);
  CFRelease(path);
  if (reg) {
    CFTypeRef v = qkRegistryCopyValue(reg, CFSTR("some/key"));
    if (v) CFRelease(v);
    check(qkRegistryClose(reg) == 0, "closing an unchanged registry failed");
  }
  std::vector<unsigned char> now, aside;
  bool present = slurp(gFile, &now);
  bool setAside = slurp(gFile + ".corrupt", &aside);
  std::vector<std::string> all = names();
  if (setAside) {
    check(reg != nullptr, "a file set aside, but no registry");
    check(!present, "a damaged file set aside, and something under its name again");
    check(aside == bytes, "the file set aside differs from the damaged file");
    check(all.size() == 1, "more than the set-aside file in the folder");
  } else {
    check(present && now == bytes, "the registry changed a file it did not set aside");
    check(all.size() == 1, "more than the registry file in the folder");
  }
  return 0;
}
