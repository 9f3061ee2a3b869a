// main.cpp: the qkcore command-line tool. A thin front of the library for
// people who want to look at or change what it stores without writing a
// program. Subcommands register themselves (command.h). Whatever a library
// call throws ends the run here with its message and exit status 1.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <qkcore/cf_helpers/qk_report_handler.h>
#include <qkcore/qkcore_version.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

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
            << "usage: qkcore " << c.usage << "\n"
            << "Run 'qkcore help " << c.name << "' for its options.\n";
  return kExitUsage;
}

bool wantsHelp(const std::vector<std::string> &args) {
  for (const std::string &a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

void printCommandHelp(const Command &c, FILE *out) {
  fprintf(out, "usage: qkcore %s\n%s.\n\n", c.usage, c.summary);
  if (c.help != nullptr) fprintf(out, "%s\n", c.help);
  fputs(QK_TOOL_EXIT_HELP, out);
}

const Command *findCommand(const std::string &name) {
  for (const Command &c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

namespace {

// The option word argv[i] names, without its "=value": "--key-file=F" gives "--key-file".
std::string optionWord(const char *arg) {
  std::string w = arg;
  const size_t eq = w.find('=');
  return eq == std::string::npos ? w : w.substr(0, eq);
}

}  // namespace

ParseResult parseOptions(const Command &c, const std::vector<OptionDef> &options,
                         const std::vector<std::string> &args, ParsedOptions &out, int *status) {
  out = ParsedOptions();
  if (wantsHelp(args)) {
    printCommandHelp(c, stdout);
    *status = kExitOk;
    return kParseDone;
  }
  // getopt_long returns 1000 + the index of the option in the list.
  constexpr int kFirst = 1000;
  std::vector<struct option> longs;
  // A refused option takes a value if one is attached, so that every form of it meets the
  // refusal; a separate value after it is never read.
  for (size_t i = 0; i < options.size(); ++i)
    longs.push_back({options[i].name,
                     options[i].refusal      ? optional_argument
                     : options[i].takesValue ? required_argument
                                             : no_argument,
                     nullptr, kFirst + static_cast<int>(i)});
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({nullptr, 0, nullptr, 0});
  // getopt_long reorders its argv: it works on copies.
  // A word that reads as a negative number ("-42", "-0.5") is an operand, not an option: it
  // stands in the copy as "0" and gets its text back below.
  std::vector<std::string> words(args);
  std::map<const char *, std::string> numbers;
  for (std::string &w : words) {
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-' && (isdigit((unsigned char)w[1]) || w[1] == '.')) {
      std::string original = w;
      w = "0";
      numbers[w.c_str()] = original;
    }
  }
  std::vector<char *> argv{const_cast<char *>(c.name)};
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  auto usage = [&](const std::string &what) {
    *status = usageError(c, what);
    return kParseDone;
  };
  optind = 0;  // a fresh scan (glibc): the parser may run more than once in a process
  opterr = 0;  // the messages are ours
  int r;
  while ((r = getopt_long(argc, argv.data(), ":h", longs.data(), nullptr)) != -1) {
    if (r == '?') {
      if (optopt >= kFirst || optopt == 'h')  // a known option without a value, given one
        return usage(optionWord(argv[optind - 1]) + " takes no value");
      if (optopt != 0) return usage(std::string("unknown option '-") + (char)optopt + "'");
      return usage("unknown option '" + optionWord(argv[optind - 1]) + "'");
    }
    if (r == ':') return usage(optionWord(argv[optind - 1]) + " needs a value");
    if (r == 'h') {  // "--help" and "-h" were seen by wantsHelp; "--he" is an abbreviation
      const std::string word = optionWord(argv[optind - 1]);
      if (word != "--help" && word != "-h") return usage("unknown option '" + word + "'");
      continue;
    }
    const OptionDef &opt = options[static_cast<size_t>(r - kFirst)];
    // The word that named the option: the one before a separate value.
    const bool separate = optarg != nullptr && optarg == argv[optind - 1];
    const std::string word = optionWord(argv[optind - (separate ? 2 : 1)]);
    if (word != std::string("--") + opt.name) return usage("unknown option '" + word + "'");
    if (opt.refusal != nullptr) return usage(opt.refusal);
    auto number = optarg != nullptr ? numbers.find(optarg) : numbers.end();
    out.values[opt.name] = number != numbers.end() ? number->second
                           : optarg != nullptr     ? optarg
                                                   : "";
    out.every[opt.name].push_back(out.values[opt.name]);
  }
  for (int i = optind; i < argc; ++i) {
    const char *w = argv[static_cast<size_t>(i)];
    auto number = numbers.find(w);
    out.operands.push_back(number != numbers.end() ? number->second : std::string(w));
  }
  return kParseRun;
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

void catchSignals(const int *signals, size_t count, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < count; ++i) {
    const int sig = signals[i];
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &sa, nullptr);
  }
}

void protectSecrets() {
  // Once a secret is in memory, no core file may carry it (nor may another process of this
  // user attach to read it). The tool keeps its secrets until it exits, so this stays on.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool readSecretFile(const std::string &path, std::string &out, std::string &err) {
  protectSecrets();
  out.clear();
  if (path == "-") {
    if (!readWholeFile(path, out, err)) return false;
  } else {
    // A link another user made is not followed (as for stream output): it could lead to any
    // file this user may read. The checks and the read then go through one descriptor, so a
    // name swapped after the check cannot bring another file's bytes in; a name that was no
    // link is opened with O_NOFOLLOW, so a link swapped in meanwhile is refused too. The open
    // does not block (a FIFO without a writer would wait in open for ever).
    struct stat lst;
    bool link = false;
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      if (lst.st_uid != geteuid() && lst.st_uid != 0) {
        err = path + ": a link owned by another user (uid " + std::to_string(lst.st_uid) +
              "); a key or passphrase is not read through it";
        return false;
      }
      link = true;
    }
    int fd =
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (link ? 0 : O_NOFOLLOW));
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      err = path + ": " +
            (errno == ELOOP ? std::string("a link appeared at the name") : strerror(errno));
      if (fd >= 0) close(fd);
      return false;
    }
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    std::string refusal;
    if (S_ISDIR(st.st_mode)) {
      refusal = ": a folder, not a file";
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
      refusal = ": neither a regular file nor a pipe";
    } else if (S_ISFIFO(st.st_mode) && st.st_uid != geteuid()) {
      refusal = ": a pipe owned by another user (uid " + std::to_string(st.st_uid) +
                "); a key or passphrase is read only from your own";
    } else if (st.st_uid != geteuid() && st.st_uid != 0) {
      refusal = ": owned by another user (uid " + std::to_string(st.st_uid) +
                "); a key or passphrase is read only from your own files";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      refusal = std::string(": other users can change it (mode ") + mode +
                "); make it private first (chmod 600)";
    }
    if (!refusal.empty()) {
      err = path + refusal;
      close(fd);
      return false;
    }
    // From here on a pipe is read as a pipe: each read waits for its writer.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH))) {
      std::cerr << "qkcore: warning: " << path << ": other users can read it (mode " << mode
                << "); chmod 600 keeps the secret yours\n";
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = path + ": " + strerror(errno);
        explicit_bzero(buf, sizeof buf);
        explicit_bzero(&out[0], out.size());
        out.clear();
        close(fd);
        return false;
      }
      out.append(buf, (size_t)n);
    }
    explicit_bzero(buf, sizeof buf);
    close(fd);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

bool checkPrivateFolder(const std::string &path, std::string &err) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    err = path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = path + (S_ISLNK(st.st_mode) ? ": a link, not a folder" : ": not a folder");
  } else if (st.st_uid != geteuid()) {
    err = path + ": owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    err = path + ": other users have access to it (mode " + mode + "; chmod 700 to use it)";
  } else {
    return true;
  }
  err += "; it would hold a secret";
  return false;
}

}  // namespace qktool

namespace {

using namespace qktool;

// The library's printed lines all go to standard error, its status lines too: standard output
// carries only what a command prints as its result (a secret from `keychain find`, the rows of
// `db`, the plain text of `stream decrypt`), so a library line never mixes into it.
// A status line without a line break of its own gets one, so the next line starts on its own.
void reportOnStandardError(QKReportKind kind, const char *line, size_t length, void *) {
  fwrite(line, 1, length, stderr);
  if (length == 0 || line[length - 1] != '\n') fputc('\n', stderr);
  if (kind == kQKReportAssertion) fflush(stderr);
}

void printHelp(FILE *out) {
  fprintf(out,
          "qkcore: look at and change what the qkcore library stores.\n\n"
          "usage: qkcore <command> [options]\n\ncommands:\n");
  std::vector<Command> sorted = commands();
  std::sort(sorted.begin(), sorted.end(),
            [](const Command &a, const Command &b) { return strcmp(a.name, b.name) < 0; });
  for (const Command &c : sorted) fprintf(out, "  %-10s %s\n", c.name, c.summary);
  fprintf(out,
          "\nRun 'qkcore help <command>' or 'qkcore <command> --help' for a command's options.\n"
          "  %-10s the version of the tool and library\n\n" QK_TOOL_EXIT_HELP,
          "--version");
}

int runMain(int argc, char **argv) {
  if (argc < 2) {
    printHelp(stderr);
    return kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
    printHelp(stdout);
    return kExitOk;
  }
  if (name == "help") {  // qkcore help SUB
    const Command *c = argc == 3 ? findCommand(argv[2]) : nullptr;
    if (c == nullptr) {
      fprintf(stderr, "qkcore help: %s\n\n",
              argc == 3 ? ("unknown command '" + std::string(argv[2]) + "'").c_str()
                        : "takes one command name");
      printHelp(stderr);
      return kExitUsage;
    }
    printCommandHelp(*c, stdout);
    return kExitOk;
  }
  if (name == "--version") {
    printf("qkcore %s\n", qkcoreVersion());
    return kExitOk;
  }
  if (const Command *c = findCommand(name)) {
    std::vector<std::string> args(argv + 2, argv + argc);
    // Before the command sees anything: also for the commands that parse their own arguments.
    if (wantsHelp(args)) {
      printCommandHelp(*c, stdout);
      return kExitOk;
    }
    return c->run(args);
  }
  fprintf(stderr, "qkcore: unknown command '%s'\n\n", name.c_str());
  printHelp(stderr);
  return kExitUsage;
}

}  // namespace

// Every library failure ends with its message and exit status 1, never with "terminate
// called" and a core dump: the library's classes throw their constant message text, the
// database layer std::exception objects.
int main(int argc, char **argv) {
  QKPlatformSetReportHandler(reportOnStandardError, nullptr);
  try {
    int status = runMain(argc, argv);
    // What a command printed must have arrived: a full disk or a closed output behind
    // standard output is a failure, not a success.
    const bool flushed = fflush(stdout) == 0;
    if (status == kExitOk && !flushed)
      status = fail(std::string("standard output: ") + strerror(errno));
    else if (status == kExitOk && ferror(stdout))
      status = fail("standard output: a write failed");
    return status;
  } catch (const char *text) {
    fflush(stdout);
    return fail(text != nullptr ? text : "the library failed");
  } catch (const std::exception &e) {
    fflush(stdout);
    return fail(e.what());
  } catch (...) {
    fflush(stdout);
    return fail("the library failed with an unexpected exception");
  }
}
