// qk_secret_traces.h: clearing what decrypting, parsing and copying secrets leave behind in the
// processor and on the stack (private to src/platform/keychain/).
//
// String and copy routines of the C library keep pieces of what they moved in vector registers
// (on x86-64 with AVX-512 even in zmm16-zmm31, which no routine clears on return), and any
// later code that saves the vector state (the dynamic linker's lazy binding does, at the first
// call of every library function) writes those pieces to the stack, where they stay. The calls
// of Security.h that handle plaintext therefore end by clearing the vector registers and the
// stack below their own frame, where the frames of the work they called lay.
#ifndef QKCORE_SRC_PLATFORM_KEYCHAIN_QK_SECRET_TRACES_H_
#define QKCORE_SRC_PLATFORM_KEYCHAIN_QK_SECRET_TRACES_H_

namespace qksec {

// Zeroes every vector register this processor has and the stack below the caller's frame (up
// to 64 KiB, never past the thread's stack; none when the caller runs on another stack, such
// as a coroutine's). Any thread; takes no lock.
void clearSecretTraces();

// Calls clearSecretTraces when it goes: put one first in a function that handles secrets, so
// that it runs after every other local (the Store's lock included) is gone.
class SecretTraceScope {
 public:
  SecretTraceScope() = default;
  ~SecretTraceScope() { clearSecretTraces(); }
  SecretTraceScope(const SecretTraceScope &) = delete;
  SecretTraceScope &operator=(const SecretTraceScope &) = delete;
};

}  // namespace qksec

#endif  // QKCORE_SRC_PLATFORM_KEYCHAIN_QK_SECRET_TRACES_H_
