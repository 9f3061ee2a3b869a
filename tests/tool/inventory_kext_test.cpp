// inventory_kext_test.cpp: `qkcore inventory --extensions` and `--modules`, run as the built
// tool over fixture folders in the test's temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kext_fixture.h"
#include "tool/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using qktooltest::ToolRun;

// Builds small extension or module folders on disk, runs the tool over them and looks for
// fragments of its listing. Whole outputs are not compared, because the lines carry paths of the
// temporary folder. The module test makes its usage and missing-folder checks first, as the rest
// depends on what the machine offers.
TEST(InventoryKextTool, ExtensionsOfAFolderAsTextAndJson) {
  qktest::TempFolder tmp;
  // Made before a.kext, so a listing in order of creation would fail the order check below.
  qktest::makeBundle(tmp.path() / "ext/b.kext", qktest::kextKeys("com.example.b", "2.0"));
  qktest::makeBundle(tmp.path() / "ext/a.kext",
                     qktest::kextKeys("com.example.a\"q", "1.0"));  // a quote for JSON
  ToolRun r =
      qktooltest::runTool(tmp.str(), {"inventory", "--extensions", "--location", tmp.str("ext")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel extensions (2):\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  com.example.a\"q 1.0: "), std::string::npos) << r.out;
  // An absent text gives npos, the largest value, so this would also hold without b; the count of
  // 2 and the path check cover that case.
  EXPECT_LT(r.out.find("com.example.a"), r.out.find("com.example.b"));
  EXPECT_NE(r.out.find(tmp.str("ext/b.kext")), std::string::npos);

  // The options in their other forms; each --location adds a folder.
  qktest::makeBundle(tmp.path() / "ext2/c.kext", qktest::kextKeys("com.example.c", "3.0"));
  r = qktooltest::runTool(tmp.str(), {"inventory", "--location=" + tmp.str("ext"), "--extensions",
                                      "--location", tmp.str("ext2")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel extensions (3):\n"), std::string::npos) << r.out;

  r = qktooltest::runTool(tmp.str(),
                          {"inventory", "--json", "--extensions", "--location", tmp.str("ext")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The quote in the identifier is printed bare in the text listing but must come out as \" in
  // JSON.
  EXPECT_NE(r.out.find("\"id\": \"com.example.a\\\"q\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"version\": \"2.0\""), std::string::npos) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.front(), '{');
}

TEST(InventoryKextTool, ModulesOfAFolderAndUsageErrors) {
  qktest::TempFolder tmp;
  ToolRun r = qktooltest::runTool(tmp.str(), {"inventory", "--location", tmp.str()});
  EXPECT_EQ(r.status, 2);
  r = qktooltest::runTool(tmp.str(), {"inventory", "--extensions", "--location"});
  EXPECT_EQ(r.status, 2);
  r = qktooltest::runTool(tmp.str(), {"inventory", "--modules", "--location", tmp.str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("modules.dep"), std::string::npos) << r.err;

  if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
  fs::path base = tmp.path() / "base.o";
  if (!qktest::writeBaseElf(base)) GTEST_SKIP() << "not a 64-bit ELF system";
  fs::path mods = tmp.path() / "mods";
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/qkfixture_mod.ko",
                                  {{"version", "3.3"}, {"depends", ""}}));
  qktest::writeFile(mods / "modules.dep", "kernel/qkfixture_mod.ko:\n");
  r = qktooltest::runTool(tmp.str(), {"inventory", "--modules", "--location", mods.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel modules (1):\n  qkfixture_mod 3.3: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not loaded"), std::string::npos) << r.out;
}

// Runs python3 on a script that reads the JSON document in file (argv[1]); its output.
std::string python(const std::string &script, const std::string &file) {
  std::string cmd = "python3 -c '" + script + "' " + file + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "no python3";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// Every --location is a folder that exists, and every one given is read (for --modules too).
TEST(InventoryKextTool, EveryLocationMustExistAndIsRead) {
  qktest::TempFolder tmp;
  for (const char *opt : {"--extensions", "--modules"}) {
    ToolRun r = qktooltest::runTool(tmp.str(), {"inventory", opt, "--location", "/no/such/dir"});
    EXPECT_EQ(r.status, 1) << opt;
    EXPECT_NE(r.err.find("/no/such/dir"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << opt;
  }
  qktest::writeFile(tmp.path() / "file", "x");
  ToolRun r =
      qktooltest::runTool(tmp.str(), {"inventory", "--extensions", "--location", tmp.str("file")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;

  if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
  fs::path base = tmp.path() / "base.o";
  if (!qktest::writeBaseElf(base)) GTEST_SKIP() << "not a 64-bit ELF system";
  for (const char *m : {"one", "two"}) {
    fs::path mods = tmp.path() / m;
    ASSERT_TRUE(
        qktest::writeModule(base, mods / (std::string("mod_") + m + ".ko"), {{"version", "1.0"}}));
    qktest::writeFile(mods / "modules.dep", std::string("mod_") + m + ".ko:\n");
  }
  r = qktooltest::runTool(tmp.str(), {"inventory", "--modules", "--location", tmp.str("one"),
                                      "--location", tmp.str("two")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel modules (2):\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mod_two 1.0"), std::string::npos) << r.out;
}

// The JSON is one valid document (keys in one spelling, bad bytes as U+FFFD) or nothing on
// standard output; the text replaces C0 and C1 controls and bytes that are not UTF-8.
TEST(InventoryKextTool, JsonIsOneValidDocumentAndTextHasNoControls) {
  qktest::TempFolder tmp;
  // An identifier with a CSI (U+009B) and a folder name of bytes that are no UTF-8: a lead
  // byte F5, an encoded surrogate, an overlong '/'.
  qktest::makeBundle(tmp.path() / "ext/a.kext", qktest::kextKeys("com.example.\xc2\x9b"
                                                                 "31m",
                                                                 "1.0"));
  qktest::makeBundle(tmp.path() / "ext/\xf5\x80\xed\xa0\x80\xc0\xaf.kext",
                     qktest::kextKeys("com.example.b", "1.0"));
  ToolRun r =
      qktooltest::runTool(tmp.str(), {"inventory", "--extensions", "--location", tmp.str("ext")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("com.example.?31m"), std::string::npos) << r.out;
  for (unsigned char c : r.out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << (int)c << " in " << r.out;
  }

  r = qktooltest::runTool(tmp.str(),
                          {"inventory", "--json", "--extensions", "--location", tmp.str("ext")});
  ASSERT_EQ(r.status, 0) << r.err;
  qktest::writeFile(tmp.path() / "out.json", r.out);
  EXPECT_EQ(python("import json,sys\n"
                   "d=json.loads(open(sys.argv[1],\"rb\").read().decode(\"utf-8\"))\n"
                   "e={k[\"id\"]: k for k in d[\"kernel_extensions\"]}\n"
                   "p=e[\"com.example.b\"][\"path\"]\n"
                   "print(len(e), \"com.example.\\x9b31m\" in e, p is None or \"\\ufffd\" in p)",
                   tmp.str("out.json")),
            "2 True True\n")
      << r.out;

  // A section that cannot be read leaves nothing half-printed: a modules folder without
  // modules.dep, and (where this machine has no modules of its running kernel) both sections.
  r = qktooltest::runTool(tmp.str(),
                          {"inventory", "--json", "--modules", "--location", tmp.str("ext")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  r = qktooltest::runTool(tmp.str(), {"inventory", "--json", "--extensions", "--modules"});
  if (r.status != 0) {
    EXPECT_EQ(r.out, "") << r.err;
  }
}

// A module file that is no module shows as invalid, without a version, and says why.
TEST(InventoryKextTool, UnreadableModuleSaysWhy) {
  qktest::TempFolder tmp;
  qktest::writeFile(tmp.path() / "mods/kernel/junk.ko", "junk");
  qktest::writeFile(tmp.path() / "mods/modules.dep", "kernel/junk.ko:\n");
  ToolRun r =
      qktooltest::runTool(tmp.str(), {"inventory", "--modules", "--location", tmp.str("mods")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("junk (no version): invalid (not an ELF object nor xz, gzip or zstd data), "
                       "dependencies not satisfied"),
            std::string::npos)
      << r.out;
  r = qktooltest::runTool(tmp.str(),
                          {"inventory", "--json", "--modules", "--location", tmp.str("mods")});
  ASSERT_EQ(r.status, 0) << r.err;
  qktest::writeFile(tmp.path() / "out.json", r.out);
  EXPECT_EQ(python("import json,sys\n"
                   "m=json.load(open(sys.argv[1]))[\"kernel_modules\"][0]\n"
                   "print(m[\"valid\"], m[\"version\"], m[\"reason\"])",
                   tmp.str("out.json")),
            "False None not an ELF object nor xz, gzip or zstd data\n")
      << r.out;
}

}  // namespace
