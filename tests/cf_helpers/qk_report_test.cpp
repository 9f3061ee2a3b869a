// The exact line formats of the failure reports.
#include "cf_helpers/qk_report.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string raiseAndCatch(const char *msg, const char **caught) {
  testing::internal::CaptureStderr();
  try {
    QK_RAISE(msg);
  } catch (const char *m) {
    *caught = m;
  }
  return testing::internal::GetCapturedStderr();
}

// A message that ends with a full stop gets no second one before " In".
TEST(QkReport, ExceptionLineEndsAMessageWithOneFullStopAndThrowsTheSameText) {
  static const char kMsg[] = "Error get list of processes.";
  const char *caught = nullptr;
  std::string err = raiseAndCatch(kMsg, &caught);
  EXPECT_EQ(caught, kMsg);  // the constant text itself, not a copy
  EXPECT_EQ(
      err.rfind("EXCEPTION: Error get list of processes. In cf_helpers/qk_report_test, line ", 0),
      0u)
      << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(QkReport, CoreErrorLines) {
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  QK_CORE_ERROR("Invalid value");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Core error: Invalid value. In cf_helpers/qk_report_test, line " +
                     std::to_string(line) + ".\n");

  testing::internal::CaptureStderr();
  const int line2 = __LINE__ + 1;
  QK_CORE_ERROR_DETAIL("Error code=%d", 42);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Core error: In cf_helpers/qk_report_test, line " + std::to_string(line2) +
                     ". Error code=42\n");

  testing::internal::CaptureStderr();
  const int line3 = __LINE__ + 1;
  QK_SUBFOLDER_ERROR(-35);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ERROR: In cf_helpers/qk_report_test, line " + std::to_string(line3) +
                     ". Error create sub folder: Error code=-35\n");
}

TEST(QkReport, SystemErrorPrefixEndingInColonDoublesIt) {
  testing::internal::CaptureStderr();
  errno = ENOENT;
  QK_SYSTEM_ERROR("Fatal error! Keychain path not valid: ");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Fatal error! Keychain path not valid: : No such file or directory\n");
}

TEST(QkReportDeathTest, AssertionPrintsExpressionAndAborts) {
  void *pBuff = nullptr;
  EXPECT_DEATH(QK_ASSERT(pBuff != NULL),
               "^cf_helpers/qk_report_test:[0-9]+: failed assertion `pBuff != NULL'\n");
}

struct Owner {
  Owner() = default;
  QK_NOT_COPYABLE(Owner)
};

TEST(QkReport, CopyingAnOwnerRaisesNotSupported) {
  Owner a;
  testing::internal::CaptureStderr();
  const char *caught = nullptr;
  try {
    Owner b(a);
    (void)b;
  } catch (const char *m) {
    caught = m;
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(caught, nullptr);
  EXPECT_STREQ(caught, "Not supported");
  EXPECT_NE(err.find("EXCEPTION: Not supported. In cf_helpers/qk_report_test, line "),
            std::string::npos);
}

}  // namespace
