/* qkcore.h: the whole public interface of qkcore in one include.
 *
 * A C program gets the C interface: the platform object layer (CoreFoundation.h with the
 * hardware registry and volumes, bundles and kernel modules, CFNetwork.h, the keychain store in
 * Security.h), the helpers, the registry, the advanced and secure streams, the encrypted
 * database engine's functions and the version. A C++ program gets, besides, the classes: the
 * database access layer, the HTTP request, the process list, kernel settings, the hardware
 * inventory, the kernel extension inventory, the executor service and the keychain. Link with
 * -lqkcore (`pkg-config --libs qkcore`, or CMake's qkcore::qkcore).
 */
#ifndef QKCORE_QKCORE_H
#define QKCORE_QKCORE_H

#include <qkcore/advanced_streams/QKStream.h>
#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <qkcore/advanced_streams/secure_stream/QKSecureStream.h>
#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/cf_helpers/qk_report_handler.h>
#include <qkcore/platform/CFNetwork.h>
#include <qkcore/platform/CoreFoundation.h>
#include <qkcore/platform/IOKitLib.h>
#include <qkcore/platform/Security.h>
#include <qkcore/platform/Volumes.h>
#include <qkcore/qkcore_export.h>
#include <qkcore/qkcore_thread_annotations.h>
#include <qkcore/qkcore_version.h>
#include <qkcore/registry/QKRegistry.h>
#include <qkcore/verivozi/verivozi3.h>

#ifdef __cplusplus
#include <qkcore/DB/sqlite/DBAbstractConnection.h>
#include <qkcore/DB/sqlite/DBAbstractRecordSet.h>
#include <qkcore/DB/sqlite/DBAbstractStatement.h>
#include <qkcore/DB/sqlite/DBParameter.h>
#include <qkcore/DB/sqlite/SQLiteConnection.h>
#include <qkcore/DB/sqlite/SQLiteRecordSet.h>
#include <qkcore/DB/sqlite/SQLiteStatement.h>
#include <qkcore/hardware/QKHardware.h>
#include <qkcore/http_request/QKHttpRequest.h>
#include <qkcore/os_components/QKKext.h>
#include <qkcore/os_components/QKKextCollector.h>
#include <qkcore/processes/QKProcesses.h>
#include <qkcore/sec_keychain/QKSecKeychain.h>
#include <qkcore/sec_keychain/QKSecKeychainFactory.h>
#include <qkcore/sec_keychain/QKSecKeychainMPData.h>
#include <qkcore/sysctl/QKSysctlHelper.h>
#include <qkcore/threads/QKCountDownExecutorService.h>
#endif

#endif /* QKCORE_QKCORE_H */
