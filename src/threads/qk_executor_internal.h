// qk_executor_internal.h: the executor's thread-creation call, replaceable by tests (private
// to the library and its tests).
//
// QKCountDownExecutorService::execute creates every task thread through
// qkExecutorThreadCreate, which is pthread_create unless a test has replaced it with a
// function that refuses threads (to show what execute does when the system has no more).
// Replace it only while no executor is executing.
#ifndef QKCORE_SRC_THREADS_QK_EXECUTOR_INTERNAL_H_
#define QKCORE_SRC_THREADS_QK_EXECUTOR_INTERNAL_H_

#include <pthread.h>

typedef int (*QKExecutorThreadCreateFunc)(pthread_t *thread, const pthread_attr_t *attr,
                                          void *(*start)(void *), void *arg);

extern QKExecutorThreadCreateFunc qkExecutorThreadCreate;

#endif  // QKCORE_SRC_THREADS_QK_EXECUTOR_INTERNAL_H_
