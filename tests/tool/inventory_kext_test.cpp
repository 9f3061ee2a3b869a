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
  // A folder that cannot be read as a module tree is a failure of the run, status 1, unlike the
  // two usage errors above with status 2.
  r = qktooltest::runTool(tmp.str(), {"inventory", "--modules", "--location", tmp.str("none")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("modules.dep"), std::string::npos) << r.err;

  // GTEST_SKIP returns from the test, so nothing below runs without objcopy.
  if (!qktest::haveObjcopy()) GTEST_SKIP() << "objcopy is not installed";
  fs::path base = tmp.path() / "base.o";
  if (!qktest::writeBaseElf(base)) GTEST_SKIP() << "not a 64-bit ELF system";
  fs::path mods = tmp.path() / "mods";
  ASSERT_TRUE(qktest::writeModule(base, mods / "kernel/qkfixture_mod.ko",
                                  {{"version", "3.3"}, {"depends", ""}}));
  // The path is relative to the folder of modules.dep, and nothing after the colon means no
  // dependencies.
  qktest::writeFile(mods / "modules.dep", "kernel/qkfixture_mod.ko:\n");
  r = qktooltest::runTool(tmp.str(), {"inventory", "--modules", "--location", mods.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel modules (1):\n  qkfixture_mod 3.3: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not loaded"), std::string::npos) << r.out;
}

}  // namespace
