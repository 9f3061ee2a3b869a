// scoped_temp_dir.h: a fresh temporary folder for one test, removed with everything in it when
// the object goes away. Every test that writes files writes them here and nowhere else.
//
// The folder is made with mkdtemp below $TMPDIR when that is an absolute path, else below /tmp,
// and its path is resolved (realpath), so tests that compare paths see the one the library
// sees. Removal walks the tree without following links (nftw, FTW_PHYS): a link a test planted
// is removed, never what it points at. Folders a test left without write or search permission
// are opened up first, so that they can be emptied. Not copyable; one thread owns it.
#ifndef QKCORE_TESTS_COMMON_SCOPED_TEMP_DIR_H_
#define QKCORE_TESTS_COMMON_SCOPED_TEMP_DIR_H_

#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace qktest {

class ScopedTempDir {
 public:
  // prefix: a word naming the test ("registry_c_api"); the folder is "<tmp>/qk_<prefix>_XXXXXX".
  // base, when given, is <tmp> whatever $TMPDIR says (a fixture another user must reach names
  // "/tmp"). path() is empty when the folder could not be made (tests then fail on their first
  // file).
  explicit ScopedTempDir(const std::string &prefix = "test", const char *base = nullptr) {
    if (base == nullptr) base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/qk_" +
                       prefix + "_XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return;
    char resolved[PATH_MAX];
    path_ = realpath(tmpl.c_str(), resolved) != nullptr ? resolved : tmpl;
  }
  ~ScopedTempDir() { remove(); }
  ScopedTempDir(const ScopedTempDir &) = delete;
  ScopedTempDir &operator=(const ScopedTempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  // Removes the folder and its content now (the destructor then does nothing).
  void remove() {
    if (path_.empty()) return;
    nftw(path_.c_str(), openUp, 16, FTW_PHYS);
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    path_.clear();
  }

 private:
  static int openUp(const char *p, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | S_IRWXU);
    return 0;
  }
  static int removeEntry(const char *p, const struct stat *, int, struct FTW *) {
    ::remove(p);
    return 0;
  }

  std::string path_;
};

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_SCOPED_TEMP_DIR_H_
