// command.h: how the qkcore tool finds its subcommands and demo sections.
//
// Each subcommand lives in its own file (cmd_<name>.cpp) and registers itself
// with QK_TOOL_COMMAND; each subsystem's part of `qkcore demo` registers with
// QK_DEMO_SECTION. Registration happens during static initialisation, before
// main() runs; the tables are read-only afterwards.
#ifndef QKCORE_TOOLS_QKCORE_COMMAND_H_
#define QKCORE_TOOLS_QKCORE_COMMAND_H_

#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFString.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace qktool {

// The UTF-8 text of s ("" for NULL or a string that has none).
inline std::string utf8(CFStringRef s) {
  if (s == nullptr) return std::string();
  char *bytes = getUTF8Str(s);
  std::string out = bytes != nullptr ? bytes : "";
  qkFree(bytes);
  return out;
}

// Exit statuses of every subcommand.
enum ExitStatus { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

struct Command {
  const char *name;     // "registry"
  const char *usage;    // "registry [--path FILE] get|set|... KEYPATH [VALUE]"
  const char *summary;  // one line for --help
  int (*run)(const std::vector<std::string> &args);  // args after the name
  // The text `qkcore NAME --help` and `qkcore help NAME` print after the usage and the summary:
  // the options, where secrets come from, an example. The exit statuses follow it on their own
  // (printCommandHelp). NULL: usage and summary only.
  const char *help = nullptr;
};

// The exit statuses, as every command's help ends.
#define QK_TOOL_EXIT_HELP                                                           \
  "Exit status: 0 success; 1 a failure (the library's or the system's message on\n" \
  "standard error); 2 a usage error (what is wrong and the usage on standard error).\n"

// How a key or passphrase file is read (readSecretFile), for the help of the commands that
// take one.
#define QK_TOOL_SECRET_FILE_HELP                                                            \
  "Secrets come from a file, never from the command line, where every user could read\n"    \
  "them. The content of the file is the secret, except one trailing line break (\"\\n\"\n"  \
  "or \"\\r\\n\"), so `echo KEY > F` and `printf %s KEY > F` make the same secret. \"-\"\n" \
  "reads it from standard input, and a pipe of your own (a shell's <(cmd)) is read as a\n"  \
  "file. A file that another user owns or that others can change, a link another user\n"    \
  "made, a device or a socket is refused; one that others can read draws a warning\n"       \
  "(chmod 600 F).\n"

// ---- Options ----
//
// One parser for every subcommand, built on getopt_long: long options only (and -h),
// "--opt=value" and "--opt value" alike, options before, between or after the operands, "--"
// ends the options (so an operand may start with "-"), a lone "-" is an operand (standard
// input or output), and so is a word that reads as a negative number ("-42"). A name must be given
// in full: an abbreviation is an unknown option, so an option added later never changes what an old
// command line means. "--help" or "-h" anywhere before "--" prints the command's help on standard
// output.

struct OptionDef {
  const char *name;     // "key-file", without the dashes
  bool takesValue;      // "--key-file F"
  const char *refusal;  // non-NULL: the option is refused with this text (a usage error),
                        // e.g. a key given on the command line
};

struct ParsedOptions {
  std::map<std::string, std::string> values;              // the last value of each option given
  std::map<std::string, std::vector<std::string>> every;  // each value, in order (repeated ones)
  std::vector<std::string> operands;                      // everything else, in order

  bool has(const std::string &name) const { return values.count(name) != 0; }
  std::string get(const std::string &name, const std::string &otherwise = "") const {
    auto it = values.find(name);
    return it == values.end() ? otherwise : it->second;
  }
};

enum ParseResult {
  kParseRun,   // options parsed: run the command
  kParseDone,  // finished (help printed, or a usage error printed): return *status
};

// Parses args (the arguments after the command's name) against options into out. kParseDone with
// *status kExitOk after printing the help, kExitUsage after printing a usage error ("qkcore
// NAME: unknown option '--x'", "... '--x' needs a value", "... '--x' takes no value").
ParseResult parseOptions(const Command &c, const std::vector<OptionDef> &options,
                         const std::vector<std::string> &args, ParsedOptions &out, int *status);

// True when args hold "--help" or "-h" before any "--".
bool wantsHelp(const std::vector<std::string> &args);

// Prints usage, summary, help text and the exit statuses of c on out.
void printCommandHelp(const Command &c, FILE *out);

// The command registered under name, or NULL.
const Command *findCommand(const std::string &name);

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
// secret from now on). Only a regular file or a pipe is read, opened without blocking (a FIFO
// without a writer never hangs the open): a file that another user owns (root excepted), a
// pipe that is not the caller's own, anything that others (group or world) can write, a link
// that another user made (never followed), a device or a socket is refused: false with err
// saying why, nothing read. A regular file that others can read is used with a one-line
// warning on standard error. Standard input is not checked.
bool readSecretFile(const std::string &path, std::string &out, std::string &err);

// Installs handler for each of the signals the caller does not ignore (one that nohup or a
// shell's background job left ignored stays ignored), without SA_RESTART: a read or a wait the
// signal comes in returns EINTR, so the command sees it.
void catchSignals(const int *signals, size_t count, void (*handler)(int));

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
