// Runs the C unit that uses the platform headers from C.
#include <gtest/gtest.h>

extern "C" int qkPlatformCHeadersSmoke(void);

TEST(PlatformCHeaders, UsableFromC) { EXPECT_EQ(qkPlatformCHeadersSmoke(), 0); }
