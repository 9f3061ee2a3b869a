// keychain_test.cpp: `qkcore keychain` on a keychain file, run as a program: passwords and
// secrets from files or standard input only, find printing the secret alone, list printing no
// secret, and the exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/tool_runner.h"

namespace {

using qktooltest::runTool;

class KeychainToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qkkeychaintool-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    kc_ = dir_ + "/k.keychain";
    write("pw", "tool password\n");
    write("secret", "top secret\n");
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  void write(const std::string &name, const std::string &text) {
    FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    ASSERT_EQ(chmod((dir_ + "/" + name).c_str(), 0600), 0);  // secrets kept as they should be
  }
  qktooltest::ToolRun kc(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {"keychain", "--keychain", kc_});
    return runTool(dir_, args, input);
  }
  std::string dir_, kc_;
};

TEST_F(KeychainToolTest, CreateAddFindListDelete) {
  const std::string pw = dir_ + "/pw";
  ASSERT_EQ(kc({"create"}, "tool password\n").status, 0);
  EXPECT_EQ(kc({"create"}, "tool password\n").status, 1);  // exists already
  ASSERT_EQ(
      kc({"--password-file", pw, "--secret-file", dir_ + "/secret", "add", "web", "me"}).status, 0);
  ASSERT_EQ(kc({"--password-file", pw, "add", "mail", "me"}, "second\n").status, 0);
  qktooltest::ToolRun r = kc({"--password-file", pw, "find", "web", "me"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "top secret");  // the secret alone, without the line break of its file
  r = kc({"--password-file", pw, "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mail\tme\nweb\tme\n");
  r = kc({"--password-file", pw, "add", "web", "me"}, "again");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "qkcore: keychain: add: the item exists already (status -25299); add --replace gives "
            "it the new secret\n");
  r = kc({"find", "web", "me"}, "wrong password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("status -25293"), std::string::npos);
  ASSERT_EQ(kc({"--password-file", pw, "delete", "web", "me"}).status, 0);
  r = kc({"--password-file", pw, "find", "web", "me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qkcore: keychain: find: no such item (status -25300)\n");
  for (const std::string &text : {r.out, kc({"--password-file", pw, "list"}).out})
    EXPECT_EQ(text.find("second"), std::string::npos);
}

// add --replace gives an existing item its new secret (and makes a missing one), as
// `secret-tool store` does; the other items stay as they are.
TEST_F(KeychainToolTest, AddReplaceGivesAnExistingItemItsNewSecret) {
  const std::string pw = dir_ + "/pw";
  ASSERT_EQ(kc({"create"}, "tool password\n").status, 0);
  ASSERT_EQ(kc({"--password-file", pw, "add", "web", "me"}, "first\n").status, 0);
  ASSERT_EQ(kc({"--password-file", pw, "add", "mail", "me"}, "other\n").status, 0);
  qktooltest::ToolRun r = kc({"--password-file", pw, "add", "--replace", "web", "me"}, "second\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kc({"--password-file", pw, "find", "web", "me"}).out, "second");
  EXPECT_EQ(kc({"--password-file", pw, "find", "mail", "me"}).out, "other");
  r = kc({"--password-file", pw, "add", "--replace", "new", "me"}, "third\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kc({"--password-file", pw, "find", "new", "me"}).out, "third");
  EXPECT_EQ(kc({"--password-file", pw, "list"}).out, "mail\tme\nnew\tme\nweb\tme\n");
  EXPECT_EQ(kc({"--password-file", pw, "--replace", "find", "web", "me"}).status, 2);
}

TEST_F(KeychainToolTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"keychain", "find", "a", "b"},                              // no keychain named
      {"keychain", "--keychain", "k", "--work", "list"},           // both
      {"keychain", "--keychain", "k", "--password", "x", "list"},  // a password in argv
      {"keychain", "--keychain", "k", "--secret=x", "add", "a", "b"},
      {"keychain", "--keychain", "k", "add", "a", "b"},  // both from stdin
      {"keychain", "--keychain", "k", "find", "a"},      // no account
      {"keychain", "--keychain", "k", "list", "a"},
      {"keychain", "--keychain", "k", "rename"},
      {"keychain", "--work", "--password-file", "pw", "list"},
  };
  for (const auto &args : cases) {
    qktooltest::ToolRun r = runTool(dir_, args);
    EXPECT_EQ(r.status, 2) << args[args.size() - 1] << ": " << r.err;
    EXPECT_NE(r.err.find("usage: qkcore keychain"), std::string::npos);
  }
}

}  // namespace
