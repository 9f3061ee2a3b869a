// cmd_inventory.cpp: `qkcore inventory`, what the library finds out about this machine, and the
// processes-and-kernel-settings part of `qkcore demo`.
//
//   qkcore inventory [--json]
//
// Sections: the hardware (every answer with where it came from, inventory_hardware.h), the
// processes found for a few well-known names (and this process itself), and the TCP settings
// read through the sysctl helper's shortcuts. A setting this system does not
// have prints as "none" (null in JSON); a name no process has prints as "not running" (null).
// Text from the system (process names) is printed with control characters (C0, DEL, C1) and
// bytes that are not UTF-8 replaced, so a process cannot write terminal controls through it.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "command.h"
#include "inventory_format.h"
#include "inventory_hardware.h"
#include "inventory_kext.h"
#include "qkcore/platform/Sysctl.h"
#include "qkcore/processes/QKProcesses.h"
#include "qkcore/sysctl/QKSysctlHelper.h"
#include "qkcore/threads/QKCountDownExecutorService.h"

namespace {

using namespace qktool;

const char kUsage[] = "inventory [--json] [--extensions|--modules [--location DIR]...]";

// Names looked up in the process list: the tool itself, then common system programs.
const char *const kProcessNames[] = {"qkcore", "init", "systemd", "sshd", "cron", "dbus-daemon"};

// ---- Collecting ----

struct ProcessFound {
  std::string name;
  int32_t pid;  // -1: not running
};

struct Setting {
  const char *name;
  bool present;
  int value;
};

struct Inventory {
  std::vector<HardwareItem> hardware;
  bool hardwareFailed = false;
  int32_t selfPid = 0;
  std::string selfName;  // empty when not found
  std::vector<ProcessFound> processes;
  std::vector<Setting> tcp;
};

// Whether this system has the named setting (checked first, so that a setting that does not
// exist here is reported as absent instead of as a library failure).
bool settingExists(const char *name) {
  int mib[8];
  size_t len = 8;
  return QKPlatformSysctlNameToMIB(name, mib, &len) == 0;
}

Setting readSetting(const char *name, int (QKSysctlHelper::*get)()) {
  Setting s{name, false, 0};
  if (!settingExists(name)) return s;
  QKSysctlHelper helper;
  try {
    s.value = (helper.*get)();
    s.present = true;
  } catch (const char *) {
    // The helper has printed why on stderr; the setting is shown as absent.
  }
  return s;
}

// Fills inv; false (with the library's report on stderr) when the process list fails.
bool collect(Inventory &inv) {
  inv.hardware = collectHardware(&inv.hardwareFailed);
  QKProcesses processes;
  try {
    inv.selfPid = (int32_t)getpid();
    const char *self = processes.getNameProcessWithPid(inv.selfPid);
    inv.selfName = self ? self : "";
    for (const char *name : kProcessNames) {
      inv.processes.push_back({name, processes.getPidProcessWithName(name)});
    }
  } catch (const char *) {
    return false;
  }
  inv.tcp.push_back(readSetting("net.inet.tcp.sendspace", &QKSysctlHelper::getInetTcpSendspace));
  inv.tcp.push_back(readSetting("net.inet.tcp.recvspace", &QKSysctlHelper::getInetTcpRecvspace));
  inv.tcp.push_back(
      readSetting("net.inet.tcp.slowlink_wsize", &QKSysctlHelper::getInetTcpSlowlinkWSize));
  return true;
}

// ---- Printing ----

void printText(const Inventory &inv) {
  printf("Hardware\n");
  printHardwareText(inv.hardware);
  printf("Processes\n");
  if (inv.selfName.empty()) {
    printf("  %-28s pid %d\n", "this process", inv.selfPid);
  } else {
    printf("  %-28s pid %d (%s)\n", "this process", inv.selfPid, printable(inv.selfName).c_str());
  }
  for (const ProcessFound &p : inv.processes) {
    if (p.pid >= 0) {
      printf("  %-28s pid %d\n", p.name.c_str(), p.pid);
    } else {
      printf("  %-28s not running\n", p.name.c_str());
    }
  }
  printf("Kernel settings\n");
  for (const Setting &s : inv.tcp) {
    if (s.present) {
      printf("  %-28s %d\n", s.name, s.value);
    } else {
      printf("  %-28s none\n", s.name);
    }
  }
}

void printJson(const Inventory &inv) {
  printf("{\n  \"hardware\": ");
  printHardwareJson(inv.hardware, "  ");
  printf(",\n  \"processes\": {\n    \"self\": {\"pid\": %d, \"name\": %s},\n", inv.selfPid,
         inv.selfName.empty() ? "null" : jsonString(inv.selfName).c_str());
  printf("    \"by_name\": [");
  for (size_t i = 0; i < inv.processes.size(); ++i) {
    const ProcessFound &p = inv.processes[i];
    printf("%s\n      {\"name\": %s, \"pid\": ", i ? "," : "", jsonString(p.name).c_str());
    if (p.pid >= 0) {
      printf("%d}", p.pid);
    } else {
      printf("null}");
    }
  }
  printf("\n    ]\n  },\n  \"kernel_settings\": {");
  for (size_t i = 0; i < inv.tcp.size(); ++i) {
    const Setting &s = inv.tcp[i];
    printf("%s\n    %s: ", i ? "," : "", jsonString(s.name).c_str());
    if (s.present) {
      printf("%d", s.value);
    } else {
      printf("null");
    }
  }
  printf("\n  }\n}\n");
}

// ---- Options ----

const char kSummary[] = "the machine's hardware, processes and kernel settings";

const Command &inventoryCommand();

int runInventory(const std::vector<std::string> &args) {
  std::vector<OptionDef> defs = kKextOptionDefs;
  defs.push_back({"json", false, nullptr});
  ParsedOptions parsed;
  int status = kExitOk;
  if (parseOptions(inventoryCommand(), defs, args, parsed, &status) == kParseDone) return status;
  if (!parsed.operands.empty())
    return usageError(inventoryCommand(), "unknown argument '" + parsed.operands[0] + "'");
  KextOptions kext;
  std::string kextError;
  if (!takeKextOptions(parsed, kext, kextError)) return usageError(inventoryCommand(), kextError);
  const bool json = parsed.has("json");
  if (kext.any()) return runKextInventory(kext, json);
  Inventory inv;
  if (!collect(inv)) return fail("cannot read the process list");
  if (json) {
    printJson(inv);
  } else {
    printText(inv);
  }
  // Every section is printed; a hardware answer the library could not give (its report is on
  // stderr) still fails the run.
  return inv.hardwareFailed ? fail("some hardware facts could not be read") : kExitOk;
}

const char kHelp[] =
    "Prints what the library finds out about this machine: the hardware (each answer with\n"
    "where it came from), the processes of a few well-known names and this process, and\n"
    "the TCP kernel settings. A setting this system does not have shows as\n"
    "\"none\" (null in JSON); process names show with control characters replaced.\n"
    "\n"
    "Options:\n"
    "  --json             JSON instead of text\n"
    "  --extensions       the kernel extensions of the standard folders, or of each\n"
    "                     --location DIR (repeatable)\n"
    "  --modules          the installed kernel modules of the running kernel, or of each\n"
    "                     modules folder --location DIR (repeatable)\n"
    "\n"
    "Every --location must be a folder that exists. JSON members: \"kernel_extensions\",\n"
    "\"kernel_modules\" (each record with a \"reason\" when invalid); on failure nothing\n"
    "is printed on standard output. Control characters and bytes that are not UTF-8 are\n"
    "replaced (\"?\" in text, U+FFFD in JSON).\n"
    "  --help             this text\n"
    "\n"
    "Examples:\n"
    "  qkcore inventory\n"
    "  qkcore inventory --json --modules\n";

const Command &inventoryCommand() {
  static const Command c = {"inventory", kUsage, kSummary, runInventory, kHelp};
  return c;
}

QK_TOOL_COMMAND("inventory", kUsage, kSummary, runInventory, kHelp);

// ---- Demo ----

struct DemoTask {
  QKCountDownExecutorService *executor;
  std::atomic<int> *ran;
};

void *demoTask(void *ctx) {
  DemoTask *t = static_cast<DemoTask *>(ctx);
  t->ran->fetch_add(1);
  t->executor->countDown();
  return nullptr;
}

int demoProcessesAndSettings(DemoContext &) {
  QKProcesses processes;
  int32_t self = (int32_t)getpid();
  std::string name, firstName;
  int32_t again = -1, first = -1;
  try {
    const char *n = processes.getNameProcessWithPid(self);
    name = n ? n : "";
    if (!name.empty()) again = processes.getPidProcessWithName(name.c_str());
    first = processes.getPidProcessLikeName("");
    if (first >= 0) {
      const char *f = processes.getNameProcessWithPid(first);
      firstName = f ? f : "";
    }
  } catch (const char *) {
    return fail("cannot read the process list");
  }
  printf("this process: pid %d, short name \"%s\"\n", self, printable(name).c_str());
  printf("first process named \"%s\": pid %d\n", printable(name).c_str(), again);
  printf("first process of the list: pid %d (\"%s\")\n", first, printable(firstName).c_str());

  struct {
    const char *label, *name;
  } settings[] = {
      {"TCP send space (net.inet.tcp.sendspace)", "net.inet.tcp.sendspace"},
      {"TCP receive space (net.inet.tcp.recvspace)", "net.inet.tcp.recvspace"},
      {"local stream send space (net.local.stream.sendspace)", "net.local.stream.sendspace"},
      {"local stream receive space (net.local.stream.recvspace)", "net.local.stream.recvspace"},
      {"TCP slow-link window (net.inet.tcp.slowlink_wsize)", "net.inet.tcp.slowlink_wsize"},
  };
  QKSysctlHelper helper;
  for (const auto &s : settings) {
    if (!settingExists(s.name)) {
      printf("%s: none on this system\n", s.label);
      continue;
    }
    try {
      printf("%s: %d bytes\n", s.label, helper.getSysctlIntValue(s.name));
    } catch (const char *) {
      printf("%s: unreadable\n", s.label);
    }
  }

  const int kTasks = 8;
  std::atomic<int> ran{0};
  QKCountDownExecutorService executor;
  std::vector<DemoTask> tasks(kTasks, DemoTask{&executor, &ran});
  for (DemoTask &t : tasks) executor.execute(demoTask, &t);
  executor.waitForFinish();
  printf("count-down executor: %d of %d tasks ran on threads of their own, all counted down\n",
         ran.load(), kTasks);
  return kExitOk;
}

QK_DEMO_SECTION(80, "Processes and kernel settings", demoProcessesAndSettings);

}  // namespace
