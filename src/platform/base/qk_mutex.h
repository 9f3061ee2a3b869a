// qk_mutex.h: the library's mutexes in forms that clang's thread-safety analysis follows.
//
// Neither a plain pthread_mutex_t nor the standard library's mutexes are known to the analysis
// as locks, so the fields they guard could not be marked. Here:
//   - the POSIX calls on a QKPthreadMutex (<qkcore/qkcore_thread_annotations.h>): the same
//     names, arguments, results and errors as on a pthread_mutex_t, each forwarding to the call
//     on the native mutex, with marks that say what the call does to the lock. A lock call that
//     returns non-zero leaves the mutex unlocked, as POSIX says, and the analysis knows it;
//   - QKMutex (a std::mutex) with QKMutexLock, which holds it for a scope;
//   - QKSharedMutex (a std::shared_mutex) with QKReaderLock and QKWriterLock.
// The header sits in the platform layer, the bottom of the library, so that the layer itself
// and every subsystem above it use the same definitions. Each type is as thread-safe as the
// mutex it wraps; the scoped locks belong to the thread that made them.
#ifndef QKCORE_PLATFORM_QK_MUTEX_H_
#define QKCORE_PLATFORM_QK_MUTEX_H_

#include <pthread.h>
#include <qkcore/qkcore_thread_annotations.h>

#include <mutex>
#include <shared_mutex>

// Classes that held a pthread_mutex_t keep their layout with a QKPthreadMutex.
static_assert(sizeof(QKPthreadMutex) == sizeof(pthread_mutex_t), "one member, no padding");
static_assert(alignof(QKPthreadMutex) == alignof(pthread_mutex_t), "one member, no padding");

// The bodies below are the primitives the analysis starts from: it cannot look into the native
// calls, so each states its effect in its marks and is not analysed itself.
inline int pthread_mutex_init(QKPthreadMutex *m, const pthread_mutexattr_t *attr) {
  return ::pthread_mutex_init(&m->native, attr);
}
inline int pthread_mutex_destroy(QKPthreadMutex *m) { return ::pthread_mutex_destroy(&m->native); }
inline int pthread_mutex_lock(QKPthreadMutex *m)
    QK_TRY_ACQUIRE(0, *m) QK_NO_THREAD_SAFETY_ANALYSIS {
  return ::pthread_mutex_lock(&m->native);
}
inline int pthread_mutex_unlock(QKPthreadMutex *m) QK_RELEASE(*m) QK_NO_THREAD_SAFETY_ANALYSIS {
  return ::pthread_mutex_unlock(&m->native);
}
// Releases m while it waits and holds it again when it returns, so to its caller m stays held.
inline int pthread_cond_wait(pthread_cond_t *cond, QKPthreadMutex *m) QK_REQUIRES(*m) {
  return ::pthread_cond_wait(cond, &m->native);
}

// A standard mutex the analysis knows as a lock: Native is std::mutex (QKMutex) or
// std::shared_mutex (QKSharedMutex, which also offers the shared forms).
template <class Native>
class QK_CAPABILITY("mutex") QKStdMutex {
 public:
  QKStdMutex() = default;
  QKStdMutex(const QKStdMutex &) = delete;
  QKStdMutex &operator=(const QKStdMutex &) = delete;

  void lock() QK_ACQUIRE() QK_NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  void unlock() QK_RELEASE() QK_NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }
  void lockShared() QK_ACQUIRE_SHARED() QK_NO_THREAD_SAFETY_ANALYSIS { mu_.lock_shared(); }
  void unlockShared() QK_RELEASE_SHARED() QK_NO_THREAD_SAFETY_ANALYSIS { mu_.unlock_shared(); }

 private:
  Native mu_;
};
using QKMutex = QKStdMutex<std::mutex>;
using QKSharedMutex = QKStdMutex<std::shared_mutex>;  // many readers or one writer

// Holds a mutex exclusively from its construction to the end of its scope.
template <class Mutex>
class QK_SCOPED_CAPABILITY QKExclusiveLock {
 public:
  explicit QKExclusiveLock(Mutex &m) QK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~QKExclusiveLock() QK_RELEASE() { m_.unlock(); }
  QKExclusiveLock(const QKExclusiveLock &) = delete;
  QKExclusiveLock &operator=(const QKExclusiveLock &) = delete;

 private:
  Mutex &m_;
};
using QKMutexLock = QKExclusiveLock<QKMutex>;
using QKWriterLock = QKExclusiveLock<QKSharedMutex>;

// Holds a QKSharedMutex shared for a scope.
class QK_SCOPED_CAPABILITY QKReaderLock {
 public:
  explicit QKReaderLock(QKSharedMutex &m) QK_ACQUIRE_SHARED(m) : m_(m) { m_.lockShared(); }
  ~QKReaderLock() QK_RELEASE() { m_.unlockShared(); }
  QKReaderLock(const QKReaderLock &) = delete;
  QKReaderLock &operator=(const QKReaderLock &) = delete;

 private:
  QKSharedMutex &m_;
};

#endif  // QKCORE_PLATFORM_QK_MUTEX_H_
