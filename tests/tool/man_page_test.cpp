// man_page_test.cpp: the manual page qkcore(1) against the tool itself. Every command that
// `qkcore --help` lists has an entry under COMMANDS (and no entry names a command the tool
// lacks), every option a command's help shows appears in that command's entry, and the
// tool's own options (--help, --version) under OPTIONS. The lists come from what the tool
// prints, so the check grows with the tool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "tool/tool_runner.h"

namespace {

using qktooltest::runTool;
using qktooltest::slurp;
using qktooltest::ToolRun;

bool isWordChar(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// The word of [a-z-] characters that starts at text[at] (empty when text[at] is no letter).
std::string wordAt(const std::string &text, size_t at) {
  if (at >= text.size() || text[at] < 'a' || text[at] > 'z') return "";
  size_t end = at;
  while (end < text.size() && isWordChar(text[end])) end++;
  return text.substr(at, end - at);
}

// Every "--name" in text, in order.
std::vector<std::string> longOptions(const std::string &text) {
  std::vector<std::string> found;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    std::string name = wordAt(text, at + 2);
    if (!name.empty() && (at == 0 || text[at - 1] != '-')) found.push_back("--" + name);
  }
  return found;
}

// The page's source with roff's escapes resolved the way the check needs: "\-" is "-" and
// font changes (\fB, \fI, \fR, \fP) are dropped.
std::string plainRoff(const std::string &roff) {
  std::string out;
  for (size_t i = 0; i < roff.size(); i++) {
    if (roff.compare(i, 2, "\\-") == 0) {
      out += '-';
      i++;
    } else if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size() &&
               std::string("BIRP").find(roff[i + 2]) != std::string::npos) {
      i += 2;
    } else {
      out += roff[i];
    }
  }
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

// The sections of a page: ".SH NAME" opens NAME's text, which runs to the next ".SH".
std::map<std::string, std::string> sections(const std::string &roff) {
  std::map<std::string, std::string> found;
  std::string name;
  for (const std::string &line : lines(roff)) {
    if (line.rfind(".SH ", 0) == 0) {
      name = line.substr(4);
      name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
      while (!name.empty() && name.back() == ' ') name.pop_back();
      found[name];
    } else if (!name.empty()) {
      found[name] += line + "\n";
    }
  }
  return found;
}

// The entries of the COMMANDS section: a ".TP" whose tag line starts ".B <command>" opens the
// command's entry, which runs to the next such tag. Nested lists (an option's own ".TP" with a
// tag that starts with a dash) stay inside the entry.
std::map<std::string, std::string> commandEntries(const std::string &commands) {
  std::map<std::string, std::string> found;
  std::string name;
  bool afterTP = false;
  for (const std::string &line : lines(commands)) {
    if (afterTP && line.rfind(".B ", 0) == 0) {
      size_t at = line.find_first_not_of(' ', 3);
      std::string word = at == std::string::npos ? "" : wordAt(line, at);
      if (!word.empty()) name = word;
    }
    afterTP = line.rfind(".TP", 0) == 0;
    if (!name.empty()) found[name] += line + "\n";
  }
  return found;
}

// The long options a help text shows: those of its usage line and of each line that starts
// with an option (its name, and any other option that line names as an alias).
std::set<std::string> helpOptions(const std::string &help) {
  std::set<std::string> found;
  for (const std::string &line : lines(help)) {
    size_t first = line.find_first_not_of(' ');
    bool optionLine = first != std::string::npos && first > 0 &&
                      line.compare(first, 2, "--") == 0 && !wordAt(line, first + 2).empty();
    if (line.rfind("usage:", 0) != 0 && !optionLine) continue;
    for (const std::string &o : longOptions(line)) found.insert(o);
  }
  return found;
}

// The commands `qkcore --help` lists under "commands:" ("  name  summary" lines).
std::vector<std::string> toolCommands(const std::string &help) {
  std::vector<std::string> found;
  bool inList = false;
  for (const std::string &line : lines(help)) {
    if (line == "commands:") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    std::string word = line.rfind("  ", 0) == 0 ? wordAt(line, 2) : "";
    if (word.empty() || line.compare(2 + word.size(), 2, "  ") != 0) break;
    found.push_back(word);
  }
  return found;
}

// Whether text names the option: "--key" is not found inside "--key-file".
bool mentions(const std::string &text, const std::string &option) {
  std::vector<std::string> all = longOptions(text);
  return std::find(all.begin(), all.end(), option) != all.end();
}

class ManPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *src = getenv("QK_TEST_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "QK_TEST_SOURCE_DIR is not set";
    const std::string roff = slurp(std::string(src) + "/tools/qkcore/qkcore.1");
    ASSERT_FALSE(roff.empty());
    page = sections(plainRoff(roff));
    ASSERT_TRUE(page.count("COMMANDS")) << "no COMMANDS section";
    ASSERT_TRUE(page.count("OPTIONS")) << "no OPTIONS section";
    entries = commandEntries(page["COMMANDS"]);
    dir = tmp_.path();
    ASSERT_FALSE(dir.empty());
  }
  ToolRun tool(const std::vector<std::string> &args) { return runTool(dir, args); }

  std::map<std::string, std::string> page, entries;
  qktest::ScopedTempDir tmp_{"man"};
  std::string dir;
};

TEST_F(ManPage, HasAnEntryForEveryCommandAndNoOther) {
  ToolRun help = tool({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<std::string> commands = toolCommands(help.out);
  ASSERT_FALSE(commands.empty()) << "no commands in: " << help.out;
  for (const std::string &c : commands) EXPECT_TRUE(entries.count(c)) << "no entry for " << c;
  for (const auto &e : entries)
    EXPECT_NE(std::find(commands.begin(), commands.end(), e.first), commands.end())
        << "the page has an entry for " << e.first << ", which the tool does not list";
}

TEST_F(ManPage, EachCommandsEntryNamesEveryOptionItsHelpShows) {
  ToolRun top = tool({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  for (const std::string &c : toolCommands(top.out)) {
    ToolRun help = tool({"help", c});
    ASSERT_EQ(help.status, 0) << c << ": " << help.err;
    for (const std::string &o : helpOptions(help.out)) {
      if (o == "--help") continue;  // every command's; the OPTIONS section has it
      EXPECT_TRUE(mentions(entries[c], o)) << "the entry for " << c << " does not name " << o;
    }
  }
}

TEST_F(ManPage, OptionsSectionNamesTheToolsOwnOptions) {
  ToolRun top = tool({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  std::set<std::string> own = helpOptions(top.out);
  own.insert("--help");
  for (const std::string &o : own)
    EXPECT_TRUE(mentions(page["OPTIONS"], o)) << "OPTIONS does not name " << o;
}

// The parsers on a small page of their own: a nested option list stays in its command's entry,
// and "--key" is not taken for "--key-file".
TEST(ManPageParsing, EntriesAndOptionNames) {
  const std::string roff =
      ".SH COMMANDS\n.TP\n.B alpha \\fB\\-\\-key\\-file\\fR F\nText.\n.RS\n.TP\n.B \\-\\-deep\n"
      "Nested.\n.RE\n.TP\n.B beta\nMore.\n.SH OPTIONS\n";
  auto s = sections(plainRoff(roff));
  auto e = commandEntries(s["COMMANDS"]);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(mentions(e["alpha"], "--deep"));
  EXPECT_TRUE(mentions(e["alpha"], "--key-file"));
  EXPECT_FALSE(mentions(e["alpha"], "--key"));
  EXPECT_FALSE(mentions(e["beta"], "--deep"));
  EXPECT_EQ(helpOptions("usage: x [--a] B\nprose --not\n  --b F   alias --c\n"),
            (std::set<std::string>{"--a", "--b", "--c"}));
}

}  // namespace
