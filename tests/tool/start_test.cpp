// start_test.cpp: what the tool loads and calls for commands that use no subsystem. The
// loader's own trace (LD_DEBUG=files,bindings on standard error) shows which libraries came in
// and which functions of another library were bound: `qkcore --version` and `qkcore help` load
// neither libcurl nor libssl and call no function of libcrypto (no OpenSSL set-up at start).
// `qkcore http` (libcurl loaded on its request) and `qkcore stream encrypt` (libcrypto called)
// are the controls that show the trace sees both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::runTool;

struct Trace {
  bool curl = false, ssl = false, crypto = false;
};

Trace traceOf(const std::string &err) {
  Trace t;
  t.curl = err.find("file=libcurl.so.4 [0]") != std::string::npos;
  t.ssl = err.find("file=libssl.so.3 [0]") != std::string::npos;
  // A binding of the library's to libcrypto: with lazy binding, one per function it called.
  const std::string lib = QK_LIBRARY_SONAME " [0] to ";
  for (size_t at = err.find(lib); at != std::string::npos; at = err.find(lib, at + 1))
    if (err.substr(at, err.find('\n', at) - at).find("/libcrypto.so") != std::string::npos)
      t.crypto = true;
  return t;
}

TEST(ToolStart, VersionAndHelpLoadNoHttpLibraryAndCallNoOpenSSL) {
  qktest::ScopedTempDir dir("tool_start");
  std::ofstream(dir.file("key")) << "secret";
  qkhttptest::RefusingPort refused;
  ASSERT_NE(refused.port(), 0);
  // A library linked with -z now binds every function at load: then bindings show nothing.
  const bool lazy =
      system("readelf -d '" QK_LIBRARY_PATH "' | grep -qE 'BIND_NOW|FLAGS.* NOW'") != 0;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    bool curl, crypto;
  } cases[] = {
      {{"--version"}, "", false, false},
      {{"help"}, "", false, false},
      {{"help", "http"}, "", false, false},
      {{"http", refused.hostAndPort()}, "", true, false},
      {{"stream", "encrypt", "--key-file", dir.file("key")}, "plain", false, true},
  };
  for (const Case &c : cases) {
    auto r = runTool(dir.path(), c.args, c.input,
                     {"LD_DEBUG=files,bindings", "LD_BIND_NOW", "LD_DEBUG_OUTPUT"});
    const Trace t = traceOf(r.err);
    EXPECT_EQ(t.curl, c.curl) << c.args[0];
    EXPECT_EQ(t.ssl, c.curl) << c.args[0] << ": libssl comes with libcurl";
    if (lazy) {
      EXPECT_EQ(t.crypto, c.crypto) << c.args[0];
    }
  }
}

}  // namespace
