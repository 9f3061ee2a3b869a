// kext_fixture.h: fixture trees for the bundle, kernel-module and extension-collector tests,
// all inside a temporary folder the test owns: bundle folders with an Info.plist written
// from a list of keys, /proc/modules files below a fixture system root, and kernel-module
// folders of small ELF objects whose ".modinfo" section objcopy adds, with their modules.dep.
#ifndef QKCORE_TESTS_COMMON_KEXT_FIXTURE_H_
#define QKCORE_TESTS_COMMON_KEXT_FIXTURE_H_

#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/scoped_temp_dir.h"

namespace qktest {

namespace fs = std::filesystem;

// A temporary folder removed at the end of its scope (a ScopedTempDir below /tmp), seen as an
// std::filesystem path.
class TempFolder {
 public:
  explicit TempFolder(const char *prefix = "kext") : dir_(prefix, "/tmp"), path_(dir_.path()) {}
  const fs::path &path() const { return path_; }
  std::string str(const std::string &rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  ScopedTempDir dir_;
  fs::path path_;
};

inline std::string xmlEscape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// The keys of an Info.plist: string values, plus an optional library dictionary
// ("OSBundleLibraries": identifier -> required version).
struct InfoKeys {
  std::vector<std::pair<std::string, std::string>> strings;
  bool hasLibraries = false;
  std::vector<std::pair<std::string, std::string>> libraries;
};

inline InfoKeys stringKeys(std::vector<std::pair<std::string, std::string>> strings) {
  InfoKeys k;
  k.strings = std::move(strings);
  return k;
}

inline std::string infoPlist(const InfoKeys &keys) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto &kv : keys.strings) {
    x += "<key>" + xmlEscape(kv.first) + "</key><string>" + xmlEscape(kv.second) + "</string>\n";
  }
  if (keys.hasLibraries) {
    x += "<key>OSBundleLibraries</key><dict>\n";
    for (const auto &kv : keys.libraries) {
      x += "<key>" + xmlEscape(kv.first) + "</key><string>" + xmlEscape(kv.second) + "</string>\n";
    }
    x += "</dict>\n";
  }
  return x + "</dict>\n</plist>\n";
}

inline void writeFile(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A bundle of the "Contents" form at folder with the given keys.
inline void makeBundle(const fs::path &folder, const InfoKeys &keys) {
  writeFile(folder / "Contents" / "Info.plist", infoPlist(keys));
}

// A complete kernel-extension bundle: identifier, version (bundle version), name; extra keys
// and libraries as given.
inline InfoKeys kextKeys(const std::string &id, const std::string &version,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  InfoKeys k;
  k.strings = {{"CFBundleIdentifier", id}, {"CFBundleVersion", version}, {"CFBundleName", id}};
  for (auto &e : extra) k.strings.push_back(std::move(e));
  return k;
}

// ---- Kernel modules ----

// A minimal relocatable ELF object for this machine (class, byte order and machine taken from
// the running program): a header, a null section, ".shstrtab" and an empty ".data". False when
// the running program is not a 64-bit ELF file.
inline bool writeBaseElf(const fs::path &path) {
  Elf64_Ehdr self;
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  if (!exe.read(reinterpret_cast<char *>(&self), sizeof self)) return false;
  if (memcmp(self.e_ident, ELFMAG, SELFMAG) != 0 || self.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  static const char strtab[] = "\0.shstrtab\0.data";
  Elf64_Ehdr eh;
  memset(&eh, 0, sizeof eh);
  memcpy(eh.e_ident, self.e_ident, EI_NIDENT);
  eh.e_type = ET_REL;
  eh.e_machine = self.e_machine;
  eh.e_version = EV_CURRENT;
  eh.e_shoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 1;
  Elf64_Shdr sh[3];
  memset(sh, 0, sizeof sh);
  const Elf64_Off data = sizeof eh + sizeof sh;
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_STRTAB;
  sh[1].sh_offset = data;
  sh[1].sh_size = sizeof strtab;
  sh[1].sh_addralign = 1;
  sh[2].sh_name = 11;
  sh[2].sh_type = SHT_PROGBITS;
  sh[2].sh_flags = SHF_WRITE | SHF_ALLOC;
  sh[2].sh_offset = data + sizeof strtab;
  sh[2].sh_addralign = 1;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(&eh), sizeof eh);
  out.write(reinterpret_cast<const char *>(sh), sizeof sh);
  out.write(strtab, sizeof strtab);
  return (bool)out;
}

// Writes the module file path (a copy of the base object with a ".modinfo" section holding
// the fields "key=value\0..." added by objcopy). False when objcopy fails.
inline bool writeModule(const fs::path &base, const fs::path &path,
                        const std::vector<std::pair<std::string, std::string>> &fields) {
  fs::create_directories(path.parent_path());
  std::string info;
  for (const auto &f : fields) {
    info += f.first + "=" + f.second;
    info.push_back('\0');
  }
  fs::path infoFile = path.string() + ".modinfo";
  writeFile(infoFile, info);
  std::string cmd = "objcopy --add-section .modinfo='" + infoFile.string() + "' '" + base.string() +
                    "' '" + path.string() + "' 2>/dev/null";
  int rc = system(cmd.c_str());
  fs::remove(infoFile);
  return rc == 0;
}

// True when objcopy can be run.
inline bool haveObjcopy() { return system("objcopy --version >/dev/null 2>&1") == 0; }

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_KEXT_FIXTURE_H_
