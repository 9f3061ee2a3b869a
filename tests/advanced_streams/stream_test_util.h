// stream_test_util.h: the fixture of the advanced stream tests: a fresh temporary folder that
// the temporary-items folder of the folder table points into, and small file helpers.
#ifndef QKCORE_TESTS_ADVANCED_STREAMS_STREAM_TEST_UTIL_H_
#define QKCORE_TESTS_ADVANCED_STREAMS_STREAM_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Folders.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "advanced_streams/qk_stream_core.h"
#include "common/file_bytes.h"
#include "common/scoped_temp_dir.h"

namespace qkstreamtest {

using qktest::readFile;
using qktest::writeFile;

// New file URL for path (the caller releases it).
inline CFURLRef fileURL(const std::string &path) {
  return CFURLCreateFromFileSystemRepresentation(nullptr,
                                                 reinterpret_cast<const UInt8 *>(path.data()),
                                                 static_cast<CFIndex>(path.size()), false);
}

// Bytes 0..n-1 of a pattern that shows order and position.
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
  return s;
}

inline std::string dataString(CFDataRef d) {
  return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(d)),
                     static_cast<size_t>(CFDataGetLength(d)));
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    tmpItems_ = dir_ + "/t";
    ASSERT_EQ(
        QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, tmpItems_.c_str()),
        noErr);
  }
  void TearDown() override {
    QKPlatformSetFolder(kLocalDomain, kTemporaryItemsInUserDomainFolderType, nullptr);
    tmp_.remove();
    ASSERT_NE(access(dir_.c_str(), F_OK), 0) << "left behind: " << dir_;
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string socketFolder() const { return tmpItems_ + "/streams"; }

  qktest::ScopedTempDir tmp_{"st"};
  std::string dir_;
  std::string tmpItems_;
};

}  // namespace qkstreamtest

#endif  // QKCORE_TESTS_ADVANCED_STREAMS_STREAM_TEST_UTIL_H_
