/* qkcore_thread_annotations.h: the marks that tell clang's thread-safety analysis which mutex
 * guards which field.
 *
 * With clang and -Wthread-safety, a field marked QK_GUARDED_BY(mu) may be read or written only
 * while mu is held, a function marked QK_REQUIRES(mu) may be called only with mu held, and a
 * lock that is taken and never released (or released and never taken) is reported. With any
 * other compiler every mark is empty. The names carry the library's prefix so that they never
 * clash with an application's own macros of the common names.
 *
 * QKPthreadMutex is a POSIX mutex the analysis knows as a capability: the same bytes as a
 * pthread_mutex_t (its one member), so a class that holds one keeps the layout it had with the
 * plain type. The library locks it through annotated forms of the POSIX calls.
 */
#ifndef QKCORE_QKCORE_THREAD_ANNOTATIONS_H
#define QKCORE_QKCORE_THREAD_ANNOTATIONS_H

#include <pthread.h>

#if defined(__clang__)
#define QK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QK_THREAD_ANNOTATION(x)
#endif

/* A type whose objects are locks ("mutex"). */
#define QK_CAPABILITY(x) QK_THREAD_ANNOTATION(capability(x))
/* A type whose objects hold a lock from construction to destruction. */
#define QK_SCOPED_CAPABILITY QK_THREAD_ANNOTATION(scoped_lockable)
/* A field read or written only with the lock held. */
#define QK_GUARDED_BY(x) QK_THREAD_ANNOTATION(guarded_by(x))
/* A pointer whose target is read or written only with the lock held. */
#define QK_PT_GUARDED_BY(x) QK_THREAD_ANNOTATION(pt_guarded_by(x))
/* A function called only with the locks held (exclusively, or at least shared). */
#define QK_REQUIRES(...) QK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QK_REQUIRES_SHARED(...) QK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/* A function that takes the locks (exclusively, or shared) and returns with them held. */
#define QK_ACQUIRE(...) QK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QK_ACQUIRE_SHARED(...) QK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
/* A function that releases the locks (held exclusively, shared, or either way). */
#define QK_RELEASE(...) QK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QK_RELEASE_SHARED(...) QK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QK_RELEASE_GENERIC(...) QK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
/* A function that takes the locks when its result converts to the first argument: (true) for
 * a bool that says "locked", (0) for a POSIX result that is 0 on success. */
#define QK_TRY_ACQUIRE(...) QK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/* A function called only without the locks (it takes them itself). */
#define QK_EXCLUDES(...) QK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/* A function that returns a reference to the lock x (an accessor of a private mutex). */
#define QK_RETURN_CAPABILITY(x) QK_THREAD_ANNOTATION(lock_returned(x))
/* A function the analysis does not follow; each use says why. */
#define QK_NO_THREAD_SAFETY_ANALYSIS QK_THREAD_ANNOTATION(no_thread_safety_analysis)

typedef struct QK_CAPABILITY("mutex") QKPthreadMutex {
  pthread_mutex_t native;
} QKPthreadMutex;

#endif /* QKCORE_QKCORE_THREAD_ANNOTATIONS_H */
