// ValueSource.h: where a value the platform layer reports about the machine came from.
//
// Every fact the layer reads about the machine (a hardware address, a model name, a processor
// clock, a volume label, ...) can be asked for together with its source: the file or system
// call it was read from, or why it is absent. The kinds below say which; the text that goes
// with a source names the file or call, with system paths as they are on the machine (never
// with the settable system root in front).
//
// Threads: plain values, safe everywhere.
#ifndef QKCORE_PLATFORM_VALUESOURCE_H_
#define QKCORE_PLATFORM_VALUESOURCE_H_

typedef enum QKPlatformSourceKind {
  kQKPlatformSourceRead = 0,        // read from the file or call named
  kQKPlatformSourceNotPresent = 1,  // this machine has no such value (the places looked at named)
  kQKPlatformSourceNeedsPrivilege = 2,  // the value exists but cannot be read without privilege
  kQKPlatformSourceNotApplicable = 3    // the question has no answer here (a value outside a table)
} QKPlatformSourceKind;

#endif  // QKCORE_PLATFORM_VALUESOURCE_H_
