// CoreFoundation.h: the umbrella header of the platform object layer. It includes every public
// header of include/qkcore/platform/; thread safety is stated in each of them.

#ifndef QKCORE_PLATFORM_COREFOUNDATION_H_
#define QKCORE_PLATFORM_COREFOUNDATION_H_

#include <qkcore/platform/CFArray.h>
#include <qkcore/platform/CFBase.h>
#include <qkcore/platform/CFBundle.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/platform/CFDate.h>
#include <qkcore/platform/CFDictionary.h>
#include <qkcore/platform/CFNumber.h>
#include <qkcore/platform/CFPropertyList.h>
#include <qkcore/platform/CFRunLoop.h>
#include <qkcore/platform/CFStream.h>
#include <qkcore/platform/CFString.h>
#include <qkcore/platform/CFURL.h>
#include <qkcore/platform/Files.h>
#include <qkcore/platform/Folders.h>
#include <qkcore/platform/KernelModules.h>
#include <qkcore/platform/ProcessList.h>
#include <qkcore/platform/Sysctl.h>
#include <qkcore/platform/SystemRoot.h>

#endif  // QKCORE_PLATFORM_COREFOUNDATION_H_
