#!/usr/bin/env python3
"""Checks that clang's thread-safety analysis sees the library's marks and mutexes.

Each case is a small program compiled by clang++ with -Wthread-safety as errors: a fault case
must fail with its diagnostic, a sound case must compile. So the marks are not empty under
clang, the POSIX calls on a QKPthreadMutex say what they do to the lock (a failed lock is not
held), QK_ASSERT lets a lock taken in it count, the scoped locks end with their scope, a
reader lock gives no right to write, and the public headers stay silent in an application
that turns the analysis on. Skips (77) when clang++ is not installed.

Usage: thread_annotations_test.py <source root> <include dir>...
"""
import os
import shutil
import subprocess
import sys
import tempfile

PRELUDE = """
#include "platform/base/qk_mutex.h"
#define QK_SOURCE_UNIT "test/thread_annotations"
#include "cf_helpers/qk_report.h"
struct S {
  QKPthreadMutex pm;
  pthread_cond_t cond;
  int p QK_GUARDED_BY(pm) = 0;
  QKMutex mu;
  int m QK_GUARDED_BY(mu) = 0;
  QKSharedMutex smu;
  int s QK_GUARDED_BY(smu) = 0;
};
"""

# (name, body, the diagnostic a fault must give, or None for a program that compiles)
CASES = [
    ("unguarded read", "int f(S &x) { return x.p; }",
     "reading variable 'p' requires holding mutex 'x.pm'"),
    ("checked POSIX lock", """int f(S &x) {
       if (pthread_mutex_lock(&x.pm) != 0) return -1;
       int v = x.p;
       pthread_mutex_unlock(&x.pm);
       return v;
     }""", None),
    ("failed POSIX lock is not held", """int f(S &x) {
       int rc = pthread_mutex_lock(&x.pm);
       if (rc != 0) return x.p;
       pthread_mutex_unlock(&x.pm);
       return 0;
     }""", "reading variable 'p' requires holding mutex 'x.pm'"),
    ("lock taken in QK_ASSERT", """int f(S &x) {
       QK_ASSERT(pthread_mutex_lock(&x.pm) == 0);
       while (x.p == 0) QK_ASSERT(pthread_cond_wait(&x.cond, &x.pm) == 0);
       int v = x.p;
       QK_ASSERT(pthread_mutex_unlock(&x.pm) == 0);
       return v;
     }""", None),
    ("condition wait without the mutex",
     "void f(S &x) { pthread_cond_wait(&x.cond, &x.pm); }",
     "calling function 'pthread_cond_wait' requires holding mutex 'x.pm'"),
    ("unlock never taken", "void f(S &x) { pthread_mutex_unlock(&x.pm); }",
     "releasing mutex 'x.pm' that was not held"),
    ("scoped lock ends with its scope", """int f(S &x) {
       { QKMutexLock lock(x.mu); x.m = 1; }
       return x.m;
     }""", "reading variable 'm' requires holding mutex 'x.mu'"),
    ("write under a reader lock", "void f(S &x) { QKReaderLock lock(x.smu); x.s = 1; }",
     "writing variable 's' requires holding mutex 'x.smu' exclusively"),
    ("reader and writer locks", """int f(S &x) {
       { QKWriterLock lock(x.smu); x.s = 1; }
       QKReaderLock lock(x.smu);
       return x.s;
     }""", None),
]


def compile_case(clang, flags, folder, name, text):
    path = os.path.join(folder, name.replace(" ", "_") + ".cpp")
    with open(path, "w") as f:
        f.write(text)
    run = subprocess.run([clang, *flags, path], capture_output=True, text=True)
    return run.returncode, run.stderr


def main(root, includes):
    clang = shutil.which("clang++")
    if clang is None:
        print("clang++ is not installed: the thread-safety analysis cannot be checked")
        return 77
    flags = ["-std=c++17", "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
             "-I", os.path.join(root, "src")]
    for d in includes:
        flags += ["-I", d]
    faults = []
    with tempfile.TemporaryDirectory() as folder:
        for name, body, expected in CASES:
            rc, err = compile_case(clang, flags, folder, name, PRELUDE + body + "\n")
            if expected is None and rc != 0:
                faults.append(f"{name}: expected to compile, got:\n{err}")
            elif expected is not None and (rc == 0 or expected not in err):
                faults.append(f"{name}: expected the error \"{expected}\", got (rc {rc}):\n{err}")
        # An application that turns the analysis on compiles the whole public interface
        # without a finding (the public headers' marks and inline members are analysed there).
        rc, err = compile_case(clang, flags + ["-Wthread-safety-beta"], folder, "umbrella",
                               "#include <qkcore/qkcore.h>\nint main() { return 0; }\n")
        if rc != 0:
            faults.append(f"public headers under the analysis:\n{err}")
    for f in faults:
        print(f)
    print(f"{len(CASES) + 1 - len(faults)} of {len(CASES) + 1} cases as expected")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
