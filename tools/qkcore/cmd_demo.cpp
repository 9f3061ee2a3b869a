// cmd_demo.cpp: `qkcore demo`, a tour of what the library does, on the
// default locations (the user's standard data and configuration folders).
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "command.h"

namespace {

using namespace qktool;

// The user's XDG base folder named by envVar, or $HOME/fallback. Relative
// XDG values are ignored, as the base-directory rules say.
std::string xdgFolder(const char *envVar, const char *fallback) {
  const char *v = getenv(envVar);
  if (v && v[0] == '/') return std::string(v) + "/qkcore";
  const char *home = getenv("HOME");
  return std::string(home && home[0] ? home : "/tmp") + "/" + fallback + "/qkcore";
}

int runDemo(const std::vector<std::string> &args) {
  if (!args.empty()) {
    fprintf(stderr, "qkcore demo: takes no arguments\n");
    return kExitUsage;
  }
  DemoContext ctx;
  ctx.dataFolder = xdgFolder("XDG_DATA_HOME", ".local/share");
  ctx.configFolder = xdgFolder("XDG_CONFIG_HOME", ".config");
  std::vector<DemoSection> sections = demoSections();
  std::stable_sort(sections.begin(), sections.end(),
                   [](const DemoSection &a, const DemoSection &b) { return a.order < b.order; });
  printf("qkcore demo: a tour of the library on this machine\n");
  int status = kExitOk;
  for (const DemoSection &s : sections) {
    printf("\n== %s ==\n", s.title);
    fflush(stdout);
    int rc = s.run(ctx);
    fflush(stdout);
    if (rc != kExitOk) {
      fprintf(stderr, "qkcore demo: section '%s' failed\n", s.title);
      status = rc;
    }
  }
  printf("\ndemo finished: %zu sections\n", sections.size());
  return status;
}

QK_TOOL_COMMAND("demo", "demo", "a tour of the library on the default locations", runDemo);

}  // namespace
