// c_api_test.cpp: runs the registry's C-compiled check (registry_c_api.c): the header is C,
// and a value set from C survives a save and a reopen.
#include <gtest/gtest.h>

#include <string>

#include "common/scoped_temp_dir.h"

extern "C" int qkRegistryCApiCheck(const char *path);

TEST(RegistryCApi, HeaderCompilesAsCAndWorksFromC) {
  qktest::ScopedTempDir dir("registry_c_api");
  EXPECT_EQ(0, qkRegistryCApiCheck(dir.file("c.plist").c_str()));
}
