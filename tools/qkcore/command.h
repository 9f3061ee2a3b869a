// command.h: how the qkcore tool finds its subcommands and demo sections.
//
// Each subcommand lives in its own file (cmd_<name>.cpp) and registers itself
// with QK_TOOL_COMMAND; each subsystem's part of `qkcore demo` registers with
// QK_DEMO_SECTION. Registration happens during static initialisation, before
// main() runs; the tables are read-only afterwards.
#ifndef QKCORE_TOOLS_QKCORE_COMMAND_H_
#define QKCORE_TOOLS_QKCORE_COMMAND_H_

#include <string>
#include <vector>

namespace qktool {

// Exit statuses of every subcommand.
enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Command {
  const char *name;     // "registry"
  const char *usage;    // "registry [--path FILE] get|set|... KEYPATH [VALUE]"
  const char *summary;  // one line for --help
  int (*run)(const std::vector<std::string> &args);  // args after the name
};

// Where the demo keeps what it makes, and the stream it prints on.
struct DemoContext {
  std::string dataFolder;    // the user's standard data folder for qkcore
  std::string configFolder;  // the user's standard configuration folder for qkcore
};

struct DemoSection {
  int order;  // sections run in ascending order
  const char *title;
  int (*run)(DemoContext &ctx);  // returns an exit status
};

std::vector<Command> &commands();
std::vector<DemoSection> &demoSections();

struct CommandRegistrar {
  explicit CommandRegistrar(const Command &c) { commands().push_back(c); }
};
struct DemoRegistrar {
  explicit DemoRegistrar(const DemoSection &s) { demoSections().push_back(s); }
};

// Prints a failure on stderr as "qkcore: <what>" and returns kExitFailure.
int fail(const std::string &what);
// Prints a usage error and the command's usage on stderr; returns kExitUsage.
int usageError(const Command &c, const std::string &what);

// Reads a whole file ("-" is standard input) into out. Returns false and sets
// err on failure.
bool readWholeFile(const std::string &path, std::string &out, std::string &err);

// Reads a key or passphrase from a file ("-" is standard input) into out, without one trailing
// line break ("\n", then "\r"). Secrets come only through here, never through argv. Before
// anything is read, core dumps are turned off for the rest of the run (the process holds a
// secret from now on). A file that another user owns (root excepted) or that others (group or
// world) can write is refused: false with err saying why, nothing read. A file that others can
// read is used with a one-line warning on standard error. Standard input is not checked.
bool readSecretFile(const std::string &path, std::string &out, std::string &err);

// Turns core dumps off for the rest of the run: called before the tool holds a secret.
void protectSecrets();

// Checks a folder that holds a secret as the temporary-items folder is checked: a real folder
// (lstat: not a link), owned by this user, with no group or other permission bits. False with
// err saying why.
bool checkPrivateFolder(const std::string &path, std::string &err);

}  // namespace qktool

#define QK_TOOL_CONCAT2(a, b) a##b
#define QK_TOOL_CONCAT(a, b) QK_TOOL_CONCAT2(a, b)
#define QK_TOOL_COMMAND(...) \
  static ::qktool::CommandRegistrar QK_TOOL_CONCAT(qk_command_, __LINE__)({__VA_ARGS__})
#define QK_DEMO_SECTION(...) \
  static ::qktool::DemoRegistrar QK_TOOL_CONCAT(qk_demo_, __LINE__)({__VA_ARGS__})

#endif  // QKCORE_TOOLS_QKCORE_COMMAND_H_
