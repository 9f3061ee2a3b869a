// qk_secret_traces.cpp: zeroing the vector registers (SSE, AVX or AVX-512 on x86-64, the SIMD
// registers on AArch64) and the stack below the caller.
#include "platform/keychain/qk_secret_traces.h"

#include <alloca.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qksec {

namespace {

constexpr size_t kStackToClear = 64 * 1024;
constexpr size_t kStackMargin = 8 * 1024;  // left untouched above the thread's stack end

#if defined(__x86_64__)

enum VectorState { kSse, kAvx, kAvx512 };

// What the processor and the kernel have enabled (XCR0: SSE, AVX and the AVX-512 states).
VectorState detectVectorState() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return kSse;
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const uint64_t xcr0 = ((uint64_t)hi << 32) | lo;
  if ((xcr0 & 0x6) != 0x6) return kSse;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX512F) != 0 && (xcr0 & 0xE0) == 0xE0)
    return kAvx512;
  return kAvx;
}

// Found when the library loads, before any secret: the clearing itself calls nothing.
const VectorState gVectorState = detectVectorState();

#define QK_XMM_CLOBBERS_0_15                                                               \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

__attribute__((target("avx512f"), noinline)) void clearAvx512() {
  __asm__ volatile(
      "vpxord %%zmm0, %%zmm0, %%zmm0\n\tvpxord %%zmm1, %%zmm1, %%zmm1\n\t"
      "vpxord %%zmm2, %%zmm2, %%zmm2\n\tvpxord %%zmm3, %%zmm3, %%zmm3\n\t"
      "vpxord %%zmm4, %%zmm4, %%zmm4\n\tvpxord %%zmm5, %%zmm5, %%zmm5\n\t"
      "vpxord %%zmm6, %%zmm6, %%zmm6\n\tvpxord %%zmm7, %%zmm7, %%zmm7\n\t"
      "vpxord %%zmm8, %%zmm8, %%zmm8\n\tvpxord %%zmm9, %%zmm9, %%zmm9\n\t"
      "vpxord %%zmm10, %%zmm10, %%zmm10\n\tvpxord %%zmm11, %%zmm11, %%zmm11\n\t"
      "vpxord %%zmm12, %%zmm12, %%zmm12\n\tvpxord %%zmm13, %%zmm13, %%zmm13\n\t"
      "vpxord %%zmm14, %%zmm14, %%zmm14\n\tvpxord %%zmm15, %%zmm15, %%zmm15\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
      "vzeroupper"
      :
      :
      : QK_XMM_CLOBBERS_0_15, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22",
        "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

__attribute__((target("avx"), noinline)) void clearAvx() {
  __asm__ volatile("vzeroall" : : : QK_XMM_CLOBBERS_0_15);
}

__attribute__((noinline)) void clearSse() {
  __asm__ volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15"
      :
      :
      : QK_XMM_CLOBBERS_0_15);
}

void clearVectorRegisters() {
  switch (gVectorState) {
    case kAvx512:
      clearAvx512();
      break;
    case kAvx:
      clearAvx();
      break;
    case kSse:
      clearSse();
      break;
  }
}

#elif defined(__aarch64__)

__attribute__((noinline)) void clearVectorRegisters() {
  __asm__ volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
      :
      :
      : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21",
        "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
  // v8-v15 are callee-saved: their low halves hold the caller's values, not ours.
}

#else

void clearVectorRegisters() {}

#endif

// This thread's stack, [low, high), found once per thread (both 0 when unknown).
struct StackBounds {
  uintptr_t low = 0, high = 0;
};

const StackBounds &threadStack() {
  static thread_local const StackBounds bounds = [] {
    StackBounds found;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        found.low = (uintptr_t)addr;
        found.high = found.low + size;
      }
      pthread_attr_destroy(&attr);
    }
    return found;
  }();
  return bounds;
}

__attribute__((noinline)) void clearStackBelow(size_t n) {
  void *area = alloca(n);
  explicit_bzero(area, n);
  __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace

void clearSecretTraces() {
  clearVectorRegisters();
  const StackBounds &stack = threadStack();
  const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  // Only on the thread's own stack: a coroutine's or a signal stack elsewhere may be smaller
  // than what is cleared, and what lies below it is not ours to zero.
  size_t n = 0;
  if (stack.low != 0 && here > stack.low + kStackMargin && here < stack.high)
    n = here - stack.low - kStackMargin;
  if (n > kStackToClear) n = kStackToClear;
  if (n > 0) clearStackBelow(n);
  clearVectorRegisters();  // what the clearing itself left (zeros, but it costs nothing)
}

}  // namespace qksec
