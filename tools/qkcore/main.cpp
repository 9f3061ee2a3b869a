// main.cpp: the qkcore command-line tool. A thin front of the library for
// people who want to look at or change what it stores without writing a
// program. Subcommands register themselves (command.h).
#include <errno.h>
#include <qkcore/qkcore_version.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "command.h"

namespace qktool {

std::vector<Command> &commands() {
  static std::vector<Command> table;
  return table;
}

std::vector<DemoSection> &demoSections() {
  static std::vector<DemoSection> table;
  return table;
}

int fail(const std::string &what) {
  std::cerr << "qkcore: " << what << "\n";
  return kExitFailure;
}

int usageError(const Command &c, const std::string &what) {
  std::cerr << "qkcore " << c.name << ": " << what << "\n"
            << "usage: qkcore " << c.usage << "\n";
  return kExitUsage;
}

bool readWholeFile(const std::string &path, std::string &out, std::string &err) {
  if (path == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    out = ss.str();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace qktool

namespace {

using namespace qktool;

void printHelp(FILE *out) {
  fprintf(out,
          "qkcore: look at and change what the qkcore library stores.\n\n"
          "usage: qkcore <command> [options]\n\ncommands:\n");
  std::vector<Command> sorted = commands();
  std::sort(sorted.begin(), sorted.end(),
            [](const Command &a, const Command &b) { return strcmp(a.name, b.name) < 0; });
  for (const Command &c : sorted) fprintf(out, "  %-10s %s\n", c.name, c.summary);
  fprintf(out, "\nRun 'qkcore <command> --help' for a command's usage.\n"
               "Exit status: 0 success, 1 failure reported by the library, 2 usage error.\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    printHelp(stderr);
    return kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printHelp(stdout);
    return kExitOk;
  }
  if (name == "--version") {
    printf("qkcore %s\n", qkcoreVersion());
    return kExitOk;
  }
  for (const Command &c : commands()) {
    if (name != c.name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
      printf("usage: qkcore %s\n%s\n", c.usage, c.summary);
      return kExitOk;
    }
    return c.run(args);
  }
  fprintf(stderr, "qkcore: unknown command '%s'\n\n", name.c_str());
  printHelp(stderr);
  return kExitUsage;
}
