// The exact line formats of the failure reports.
#include "cf_helpers/qk_report.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <qkcore/cf_helpers/qk_report_handler.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns what QK_RAISE printed to stderr and hands back the thrown pointer through caught. Only a
// const char * is caught; another type would leave the function with the capture still running.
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
  // __LINE__ + 1 means the very next line, so the macro call must stay directly below with nothing
  // inserted between.
  const int line = __LINE__ + 1;
  QK_CORE_ERROR("Invalid value");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Core error: Invalid value. In cf_helpers/qk_report_test, line " +
                     std::to_string(line) + ".\n");

  testing::internal::CaptureStderr();
  const int line2 = __LINE__ + 1;
  QK_CORE_ERROR_DETAIL("Error code=%d", 42);
  err = testing::internal::GetCapturedStderr();
  // With a detail, the location comes before the text instead of after it.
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
  // Set after the capture starts, since opening the capture may itself change errno.
  errno = ENOENT;
  QK_SYSTEM_ERROR("Fatal error! Keychain path not valid: ");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Fatal error! Keychain path not valid: : No such file or directory\n");
}

TEST(QkReportDeathTest, AssertionPrintsExpressionAndAborts) {
  void *pBuff = nullptr;
  // The pattern holds the expression as spelled in the source, so renaming pBuff or writing
  // nullptr for NULL breaks the match.
  EXPECT_DEATH(QK_ASSERT(pBuff != NULL),
               "^cf_helpers/qk_report_test:[0-9]+: failed assertion `pBuff != NULL'\n");
}

struct Owner {
  // Needed because a declared copy constructor suppresses the implicit default one.
  Owner() = default;
  QK_NOT_COPYABLE(Owner)
};

TEST(QkReport, CopyingAnOwnerRaisesNotSupported) {
  Owner a;
  testing::internal::CaptureStderr();
  const char *caught = nullptr;
  try {
    // Copying compiles and fails only at run time, when the constructor throws.
    Owner b(a);
    (void)b;
  } catch (const char *m) {
    caught = m;
  }
  // Ends the capture before the ASSERT, which may return early.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(caught, nullptr);
  EXPECT_STREQ(caught, "Not supported");
  EXPECT_NE(err.find("EXCEPTION: Not supported. In cf_helpers/qk_report_test, line "),
            std::string::npos);
}

// ---- The report handler ----

struct Caught {
  std::mutex mu;
  std::vector<std::pair<QKReportKind, std::string>> lines;
};

void catchLine(QKReportKind kind, const char *line, size_t length, void *context) {
  Caught *c = static_cast<Caught *>(context);
  EXPECT_EQ(line[length], '\0');
  std::lock_guard<std::mutex> lock(c->mu);
  c->lines.push_back({kind, std::string(line, length)});
}

// Restores the default handler when a test ends, whatever it set.
class ReportHandler : public ::testing::Test {
 protected:
  void TearDown() override { QKPlatformSetReportHandler(nullptr, nullptr); }
  Caught caught;
};

// Every form reaches the handler whole, with its kind, in exactly the bytes the default writes,
// and nothing reaches the standard streams; errno is the same afterwards.
TEST_F(ReportHandler, EveryFormReachesTheHandlerWithItsKind) {
  QKPlatformSetReportHandler(catchLine, &caught);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  errno = ENOENT;
  const int line = __LINE__ + 1;
  QK_CORE_ERROR("Invalid value");
  QK_CORE_ERROR_DETAIL("Error code=%d", 42);
  QK_SUBFOLDER_ERROR(-35);
  QK_STATUS_LINE("Error! Open keychain error: %d\n", -25294);
  QK_STATUS_LINE("Fatal executor error: countDown: Thread(task) not found");  // no line break
  QK_SYSTEM_ERROR("Fatal error! Keychain path not valid: ");
  QK_SYSTEM_ERROR("");
  try {
    QK_RAISE("Not supported");
  } catch (const char *) {
  }
  QK_SYSTEM_ERROR_DETAIL("QKKextCollector: couldn't get list of loaded kexts from kernel - %s",
                         "(os/kern) not supported");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string at = "cf_helpers/qk_report_test, line ";
  const std::vector<std::pair<QKReportKind, std::string>> expected = {
      {kQKReportCoreError, "Core error: Invalid value. In " + at + std::to_string(line) + ".\n"},
      {kQKReportCoreError, "Core error: In " + at + std::to_string(line + 1) + ". Error code=42\n"},
      {kQKReportSubFolderError, "ERROR: In " + at + std::to_string(line + 2) +
                                    ". Error create sub folder: Error code=-35\n"},
      {kQKReportStatus, "Error! Open keychain error: -25294\n"},
      {kQKReportStatus, "Fatal executor error: countDown: Thread(task) not found"},
      {kQKReportSystemError, "Fatal error! Keychain path not valid: : No such file or directory\n"},
      {kQKReportSystemError, "No such file or directory\n"},
      {kQKReportException, "EXCEPTION: Not supported. In " + at + std::to_string(line + 8) + ".\n"},
      {kQKReportSystemError,
       "QKKextCollector: couldn't get list of loaded kexts from kernel - (os/kern) not "
       "supported\n"},
  };
  EXPECT_EQ(caught.lines, expected);
}

// The default writes status lines on standard output and the rest on standard error, the same
// bytes; a NULL handler brings it back, and a handler may pass lines on to it.
TEST_F(ReportHandler, DefaultWritesWhereTheFormsSay) {
  QKReportHandler h = nullptr;
  void *ctx = &caught;
  QKPlatformGetReportHandler(&h, &ctx);
  EXPECT_EQ(h, QKPlatformDefaultReportHandler);
  EXPECT_EQ(ctx, nullptr);
  QKPlatformSetReportHandler(catchLine, &caught);
  QKPlatformSetReportHandler(nullptr, &caught);  // back to the default, whatever the context
  QKPlatformGetReportHandler(&h, &ctx);
  EXPECT_EQ(h, QKPlatformDefaultReportHandler);
  EXPECT_EQ(ctx, nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  QK_STATUS_LINE("Error! close keychain error: %d\n", 7);
  QK_CORE_ERROR("Invalid registry");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error! close keychain error: 7\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Core error: Invalid registry. In "),
            std::string::npos);
  EXPECT_TRUE(caught.lines.empty());
}

// A line longer than any fixed buffer arrives whole.
TEST_F(ReportHandler, LongLinesArriveWhole) {
  QKPlatformSetReportHandler(catchLine, &caught);
  const std::string detail(5000, 'x');
  QK_CORE_ERROR_DETAIL("Registry format error. %s: %s", detail.c_str(), "file:///r.plist");
  ASSERT_EQ(caught.lines.size(), 1u);
  EXPECT_EQ(caught.lines[0].second.size(),
            caught.lines[0].second.find(detail) + detail.size() + strlen(": file:///r.plist\n"));
}

// Lines from many threads reach the handler one whole line per call, while another thread
// swaps the handler.
TEST_F(ReportHandler, ConcurrentLinesArriveWhole) {
  Caught other;
  QKPlatformSetReportHandler(catchLine, &caught);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) QK_STATUS_LINE("thread %d line %d\n", t, i);
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i)
      QKPlatformSetReportHandler(catchLine, i % 2 ? (void *)&other : (void *)&caught);
  });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(caught.lines.size() + other.lines.size(), 800u);
  for (Caught *c : {&caught, &other})
    for (const auto &l : c->lines) {
      EXPECT_EQ(l.first, kQKReportStatus);
      EXPECT_EQ(l.second.rfind("thread ", 0), 0u) << l.second;
      EXPECT_EQ(l.second.find('\n'), l.second.size() - 1) << l.second;
    }
}

// The assertion line goes to the handler too; the process still ends.
TEST(ReportHandlerDeathTest, AssertionReachesTheHandlerAndStillAborts) {
  EXPECT_DEATH(
      {
        QKPlatformSetReportHandler(
            [](QKReportKind kind, const char *line, size_t, void *) {
              fprintf(stderr, "handled %d: %s", (int)kind, line);
            },
            nullptr);
        QK_ASSERT(1 == 2);
      },
      "^handled 4: cf_helpers/qk_report_test:[0-9]+: failed assertion `1 == 2'\n");
}

}  // namespace
