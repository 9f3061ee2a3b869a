// qk_crypto_internal.h: what the crypto service wrapper offers inside the library and to its
// tests beyond the public interface.
//
// Thread safety as for the public functions (QKCryptoService.h).
#ifndef QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_INTERNAL_H_
#define QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_INTERNAL_H_

#include <qkcore/advanced_streams/secure_stream/QKCryptoService.h>
#include <stddef.h>

namespace qkcrypto {

// cdsaAttachToCSP with another allocator table than qkMemoryFuncs: the bytes of keys derived
// under the handle come from memory->malloc_func and go back through memory->free_func. The
// table is copied. Tests use it to watch what the wrapper allocates and frees.
CSSM_RETURN attachWithMemoryFuncs(CSSM_CSP_HANDLE *cspHandle, const CSSM_API_MEMORY_FUNCS *memory);

// How many contexts exist, over all handles (for tests that check nothing is left behind).
size_t liveContextCount();

// How many provider handles are attached (for tests that check nothing is left behind).
size_t liveAttachmentCount();

}  // namespace qkcrypto

#endif  // QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QK_CRYPTO_INTERNAL_H_
