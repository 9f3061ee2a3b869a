// QKSysctlHelper.cpp: integer kernel settings through the platform's sysctl calls.
#include "qkcore/sysctl/QKSysctlHelper.h"

#include <errno.h>
#include <string.h>

#include "cf_helpers/qk_report.h"
#include "qkcore/platform/Sysctl.h"

namespace {

const char kSlowlinkWSize[] = "net.inet.tcp.slowlink_wsize";
const char kSendspace[] = "net.inet.tcp.sendspace";
const char kRecvspace[] = "net.inet.tcp.recvspace";

}  // namespace

QKSysctlHelper::QKSysctlHelper() : mibLength(4), valueSize(0) { memset(mib, 0, sizeof mib); }

QKSysctlHelper::~QKSysctlHelper() {}

void QKSysctlHelper::path2mib(const char *name) {
  mibLength = 4;
  if (QKPlatformSysctlNameToMIB(name, mib, &mibLength) != 0) {
    QK_SYSTEM_ERROR("Error convert name to mib: ");
    QK_RAISE("Error convert name to mib");
  }
}

int QKSysctlHelper::getSysctlIntValue(const char *name) {
  path2mib(name);
  valueSize = sizeof(int);
  int value = 0;
  // A typed read: a setting that is not one integer (text, several fields) is refused even
  // when its text with its NUL happens to be 4 bytes long.
  if (QKPlatformSysctlReadInt(mib, (unsigned)mibLength, &value) != 0) {
    QK_SYSTEM_ERROR("Error get sysctl integer value: ");
    QK_RAISE("Error get sysctl integer value");
  }
  return value;
}

void QKSysctlHelper::setSysctlIntValue(const char *name, int value) {
  path2mib(name);
  valueSize = sizeof(int);
  // A typed write: the decimal text of value, also for a setting that holds text now.
  if (QKPlatformSysctlWriteInt(mib, (unsigned)mibLength, value) != 0) {
    QK_SYSTEM_ERROR("Error set sysctl int value: ");
    QK_RAISE("Error set sysctl int value");
  }
}

int QKSysctlHelper::getInetTcpSlowlinkWSize() { return getSysctlIntValue(kSlowlinkWSize); }
void QKSysctlHelper::setInetTcpSlowlinkWSize(int value) {
  setSysctlIntValue(kSlowlinkWSize, value);
}
int QKSysctlHelper::getInetTcpSendspace() { return getSysctlIntValue(kSendspace); }
void QKSysctlHelper::setInetTcpSendspace(int value) { setSysctlIntValue(kSendspace, value); }
int QKSysctlHelper::getInetTcpRecvspace() { return getSysctlIntValue(kRecvspace); }
void QKSysctlHelper::setInetTcpRecvspace(int value) { setSysctlIntValue(kRecvspace, value); }
