// CFNetwork.h: the umbrella header of the platform layer's HTTP part: messages
// (CFHTTPMessage.h) and the read stream that performs a request (CFHTTPStream.h). Thread
// safety is stated in each of them.
#ifndef QKCORE_PLATFORM_CFNETWORK_H_
#define QKCORE_PLATFORM_CFNETWORK_H_

#include <qkcore/platform/CFHTTPMessage.h>
#include <qkcore/platform/CFHTTPStream.h>

#endif  // QKCORE_PLATFORM_CFNETWORK_H_
