// QKSysctlHelper.h: integer kernel settings by dotted name, and shortcuts for three TCP
// tuning settings.
//
// A name is converted into a numeric path of at most 4 levels, through which the 4-byte
// integer value is read or written (see qkcore/platform/Sysctl.h for how names map onto
// Linux's /proc/sys and which BSD names are known). A name with more than 4 components does
// not fit the path and fails at the conversion.
//
// Every failure first prints the system error with perror and a prefix, then the exception
// report, and throws the constant message text:
//   conversion "Error convert name to mib", read "Error get sysctl integer value",
//   write "Error set sysctl int value".
//
// Threads: no locks. The numeric path lives in the object, so one object must not be used by
// two threads at once; separate objects are independent.
#ifndef QKCORE_SYSCTL_QKSYSCTLHELPER_H_
#define QKCORE_SYSCTL_QKSYSCTLHELPER_H_

#include <qkcore/qkcore_export.h>
#include <stddef.h>

class QK_EXPORT QKSysctlHelper {
 public:
  QKSysctlHelper();
  virtual ~QKSysctlHelper();

  // Converts the dotted name into the numeric path held in the object. Throws "Error convert
  // name to mib" when no setting has that name (or its path is deeper than 4 levels).
  void path2mib(const char *name);
  // The current value of the named integer setting. Throws the conversion text, or "Error get
  // sysctl integer value" when the value cannot be read or is not one integer that fits an int
  // (text is refused even when its bytes with their NUL are 4 long).
  int getSysctlIntValue(const char *name);
  // Writes value to the named integer setting as its decimal text (needs the privileges the
  // kernel demands); a setting that holds text now gets the number's text too, never the text
  // its bytes might spell. Throws the conversion text, or "Error set sysctl int value" when the
  // kernel refuses.
  void setSysctlIntValue(const char *name, int value);

  // "net.inet.tcp.slowlink_wsize": Linux has no such setting, so these throw the conversion
  // text there.
  int getInetTcpSlowlinkWSize();
  void setInetTcpSlowlinkWSize(int value);
  // "net.inet.tcp.sendspace": on Linux the default (middle) field of net.ipv4.tcp_wmem.
  int getInetTcpSendspace();
  void setInetTcpSendspace(int value);
  // "net.inet.tcp.recvspace": on Linux the default (middle) field of net.ipv4.tcp_rmem.
  int getInetTcpRecvspace();
  void setInetTcpRecvspace(int value);

 private:
  int mib[4];        // numeric path of the last name converted
  size_t mibLength;  // valid parts of mib
  size_t valueSize;  // byte length of the value exchanged
};

#endif  // QKCORE_SYSCTL_QKSYSCTLHELPER_H_
