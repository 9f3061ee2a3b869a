// demo_hardware.cpp: the hardware part of `qkcore demo`: what QKHardware finds on this
// machine, each answer with where it came from.
#include <stdio.h>

#include "command.h"
#include "inventory_hardware.h"

namespace {

using namespace qktool;

int demoHardware(DemoContext &) {
  bool failed = false;
  std::vector<HardwareItem> items = collectHardware(&failed);
  printHardwareText(items);
  printf("(32-bit results wrap at 4 GiB and 4.295 GHz; the first figure is the full one)\n");
  return failed ? fail("some hardware facts could not be read") : kExitOk;
}

QK_DEMO_SECTION(75, "Hardware", demoHardware);

}  // namespace
