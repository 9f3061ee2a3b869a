// sanitizer_build.h: whether this test program is built with a sanitizer that brings its own
// allocator (address, thread, memory). Such builds reserve far more address space than any
// small limit allows (tests that limit it skip with kSanitizerBuildMessage), answer an
// impossible allocation with their own report, and cannot have malloc replaced.
#ifndef QKCORE_TESTS_COMMON_SANITIZER_BUILD_H_
#define QKCORE_TESTS_COMMON_SANITIZER_BUILD_H_

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QK_TEST_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QK_TEST_SANITIZER_BUILD 1
#endif
#endif
#ifndef QK_TEST_SANITIZER_BUILD
#define QK_TEST_SANITIZER_BUILD 0
#endif

namespace qktest {

constexpr bool kSanitizerBuild = QK_TEST_SANITIZER_BUILD != 0;
constexpr const char *kSanitizerBuildMessage =
    "sanitizer builds reserve more address space than the limit";

}  // namespace qktest

#endif  // QKCORE_TESTS_COMMON_SANITIZER_BUILD_H_
