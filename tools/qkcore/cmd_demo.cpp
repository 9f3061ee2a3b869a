// cmd_demo.cpp: `qkcore demo`, a tour of what the library does, on the
// default locations (the user's standard data and configuration folders, as
// the library's folder table gives them: what the demo prints is where it
// writes).
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "command.h"

namespace {

using namespace qktool;

// The "qkcore" folder inside the user's standard folder of type (the standard
// folder is created when missing; the "qkcore" one is left to the sections).
// False with err when the folder table has no such folder (no home folder).
bool userFolder(OSType type, std::string &out, std::string &err) {
  FSRef ref;
  OSErr e = FSFindFolder(kUserDomain, type, kCreateFolder, &ref);
  UInt8 path[4096];
  if (e == noErr) e = FSRefMakePath(&ref, path, sizeof path);
  if (e != noErr) {
    err = "no standard folder for the demo (error " + std::to_string(e) +
          "); is there a home folder?";
    return false;
  }
  out = std::string(reinterpret_cast<const char *>(path)) + "/qkcore";
  return true;
}

int runDemo(const std::vector<std::string> &args);

const char kHelp[] =
    "A tour of what the library does, section by section (secure streams, the registry,\n"
    "processes and kernel settings, the encrypted database, ...), on the default locations:\n"
    "the user's standard data folder (~/.local/share/qkcore) and configuration folder\n"
    "(~/.config/qkcore). Each section says what it wrote and where; running it again\n"
    "continues from what the last run left. A failed section is reported and the tour goes\n"
    "on; the exit status is then that of the failure.\n"
    "\n"
    "Secrets: the demo keeps no key on the command line either. The encrypted database's\n"
    "passphrase is made from the system's random device once and kept in a file only you\n"
    "can read, beside the database, in a folder only you can enter (the demo refuses a\n"
    "folder others can reach); the secure-stream section uses a fresh random key.\n"
    "\n"
    "Options:\n"
    "  --help  this text\n"
    "\n"
    "Example:\n"
    "  qkcore demo && qkcore registry get demo/runs\n";

const Command kCommand = {"demo", "demo", "a tour of the library on the default locations", runDemo,
                          kHelp};

int runDemo(const std::vector<std::string> &args) {
  ParsedOptions opts;
  int status = kExitOk;
  if (parseOptions(kCommand, {}, args, opts, &status) == kParseDone) return status;
  if (!opts.operands.empty()) return usageError(kCommand, "takes no arguments");
  DemoContext ctx;
  std::string err;
  if (!userFolder(kApplicationSupportFolderType, ctx.dataFolder, err) ||
      !userFolder(kPreferencesFolderType, ctx.configFolder, err))
    return fail("demo: " + err);
  std::vector<DemoSection> sections = demoSections();
  std::stable_sort(sections.begin(), sections.end(),
                   [](const DemoSection &a, const DemoSection &b) { return a.order < b.order; });
  printf("qkcore demo: a tour of the library on this machine\n");
  for (const DemoSection &s : sections) {
    printf("\n== %s ==\n", s.title);
    fflush(stdout);
    int rc;
    try {
      rc = s.run(ctx);
    } catch (const char *text) {  // a library failure ends the section, not the tour
      rc = fail(text != nullptr ? text : "the library failed");
    } catch (const std::exception &e) {
      rc = fail(e.what());
    }
    fflush(stdout);
    if (rc != kExitOk) {
      fprintf(stderr, "qkcore demo: section '%s' failed\n", s.title);
      status = rc;
    }
  }
  printf("\ndemo finished: %zu sections\n", sections.size());
  return status;
}

QK_TOOL_COMMAND(kCommand);

}  // namespace
