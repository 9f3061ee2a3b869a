/* qkcore_version.c: the version of the library at run time, as it was built. */
#include <qkcore/qkcore_version.h>

const char *qkcoreVersion(void) { return QKCORE_VERSION; }
