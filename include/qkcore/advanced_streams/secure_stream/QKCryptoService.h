// QKCryptoService.h: the crypto service wrapper, a flat interface that turns a password into a
// symmetric key and encrypts or decrypts with it, in one call or piece by piece.
//
// The transform is fixed and is part of every format built on it (the encrypted-stream format,
// the work keychain's password):
//   key:    PBKDF2-HMAC-SHA1(password, salt "pakulomi", 1,000 iterations), 16 bytes;
//   cipher: Blowfish-CBC keyed with those 16 bytes, IV 3A 9C 51 E7 C6 B2 D4 48, PKCS #5 padding.
// Encrypting n bytes gives (n AND NOT 7) + 8 bytes: no header, length field or trailer.
//
// The service is built on OpenSSL 3. Blowfish lives in OpenSSL's legacy provider, so the
// wrapper loads the "legacy" and "default" providers into a library context of its own, once
// per process (concurrent first uses are serialised; a failed start-up is tried again), and
// never changes the application's OpenSSL state: its configuration, its default library
// context, or its error queue (entries the wrapper causes are removed again before a function
// returns). Derived key bytes (for handles attached with the library's allocator) live in
// page-aligned memory kept out of core dumps (MADV_DONTDUMP) and are wiped when freed.
//
// Results: every function returns a CSSM_RETURN, CSSM_OK (0) on success, otherwise a code of the
// CSSMERR_* list below; the direction-taking ones return 1 for a direction other than
// QK_CRYPT_ENCRYPT or QK_CRYPT_DECRYPT. cdsaProcessBuffer returns a buffer or NULL. No function
// prints.
//
// Threads: every function may be called from any thread. Handles, keys and contexts belong to
// the caller that made them; separate handles and contexts may be used on separate threads at
// the same time, but one context must not be used by two threads at once, and a handle must not
// be detached while another thread still uses it or its contexts.

#ifndef QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QKCRYPTOSERVICE_H_
#define QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QKCRYPTOSERVICE_H_

#include <qkcore/cf_helpers/fun_helpers.h>
#include <qkcore/platform/CFData.h>
#include <qkcore/qkcore_export.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Types (CDSA names) ----

typedef int32_t CSSM_RETURN;       // 0 (CSSM_OK) or an error code
typedef uint32_t CSSM_CSP_HANDLE;  // an attachment to the crypto service provider
typedef uint64_t CSSM_CC_HANDLE;   // a cryptographic context
typedef uint32_t CSSM_ALGORITHMS;  // algorithm identifier
typedef uint32_t CSSM_BOOL;
typedef size_t CSSM_SIZE;

// A length and a pointer to bytes.
typedef struct cssm_data {
  CSSM_SIZE Length;
  uint8_t *Data;
} CSSM_DATA;

typedef struct cssm_guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} CSSM_GUID;

typedef struct cssm_version {
  uint32_t Major;
  uint32_t Minor;
} CSSM_VERSION;

// The header of a key record: what the key is and what it may be used for.
typedef struct cssm_keyheader {
  uint32_t HeaderVersion;         // 2
  CSSM_GUID CspId;                // the provider that made the key (all zero here)
  uint32_t BlobType;              // CSSM_KEYBLOB_RAW: KeyData holds the key bytes themselves
  uint32_t Format;                // CSSM_KEYBLOB_RAW_FORMAT_NONE
  CSSM_ALGORITHMS AlgorithmId;    // CSSM_ALGID_BLOWFISH
  uint32_t KeyClass;              // CSSM_KEYCLASS_SESSION_KEY
  uint32_t LogicalKeySizeInBits;  // 128 for the callers of this library
  uint32_t KeyAttr;               // CSSM_KEYATTR_* flags
  uint32_t KeyUsage;              // CSSM_KEYUSE_* flags
} CSSM_KEYHEADER;

// A key: its header, then its bytes. The bytes of a derived key come from the library (whole
// pages kept out of core dumps, for a handle attached with cdsaAttachToCSP) and are wiped and
// freed by cdsaFreeKey only, never by qkFree.
typedef struct cssm_key {
  CSSM_KEYHEADER KeyHeader;
  CSSM_DATA KeyData;
} CSSM_KEY;

typedef uint32_t CSSM_PKCS5_PBKDF2_PRF;

// The PBKDF2 parameters: the password, then the pseudo-random function.
typedef struct cssm_pkcs5_pbkdf2_params {
  CSSM_DATA Passphrase;
  CSSM_PKCS5_PBKDF2_PRF PseudoRandomFunction;
} CSSM_PKCS5_PBKDF2_PARAMS;

// The allocator table handed to the module attach: the library's own (qkMemoryFuncs).
typedef QKMemoryFuncsRecord CSSM_API_MEMORY_FUNCS;

// ---- Constants ----

#define CSSM_OK 0
#define CSSM_TRUE 1
#define CSSM_FALSE 0

// Direction argument of the start, continue and finish steps and of the one-call form.
#define QK_CRYPT_ENCRYPT 1u
#define QK_CRYPT_DECRYPT 2u

#define CSSM_ALGID_BLOWFISH 28u
#define CSSM_ALGID_PKCS5_PBKDF2 103u
#define CSSM_ALGMODE_CBCPadIV8 6u
#define CSSM_PADDING_PKCS5 6u
#define CSSM_PKCS5_PBKDF2_PRF_HMAC_SHA1 0u

#define CSSM_KEYBLOB_RAW 0u
#define CSSM_KEYBLOB_RAW_FORMAT_NONE 0u
#define CSSM_KEYCLASS_SESSION_KEY 2u
#define CSSM_KEYUSE_ANY 0x80000000u
#define CSSM_KEYATTR_RETURN_DATA 0x10000000u
#define CSSM_KEYATTR_EXTRACTABLE 0x00000020u
#define CSSM_KEYHEADER_VERSION 2u

// Error codes, in the provider module's range of the CDSA error space (base 0x80010800).
#define CSSM_CSP_BASE_ERROR ((CSSM_RETURN)0x80010800u)
// An OpenSSL operation failed for a reason none of the codes below names.
#define CSSMERR_CSP_INTERNAL_ERROR (CSSM_CSP_BASE_ERROR + 0x01)
// OpenSSL or the library could not allocate memory.
#define CSSMERR_CSP_MEMORY_ERROR (CSSM_CSP_BASE_ERROR + 0x02)
// A required pointer argument was NULL.
#define CSSMERR_CSP_INVALID_POINTER (CSSM_CSP_BASE_ERROR + 0x04)
#define CSSMERR_CSP_INVALID_INPUT_POINTER (CSSM_CSP_BASE_ERROR + 0x05)
#define CSSMERR_CSP_INVALID_OUTPUT_POINTER (CSSM_CSP_BASE_ERROR + 0x06)
// The providers could not be loaded, or Blowfish or PBKDF2 is not available from them.
#define CSSMERR_CSP_ADDIN_LOAD_FAILED (CSSM_CSP_BASE_ERROR + 0x0B)
// The provider handle is not (or no longer) attached.
#define CSSMERR_CSP_INVALID_CSP_HANDLE (CSSM_CSP_BASE_ERROR + 0x0C)
// The context handle is unknown, already deleted, or the context was not started in the
// direction asked for.
#define CSSMERR_CSP_INVALID_CONTEXT_HANDLE (CSSM_CSP_BASE_ERROR + 0x0D)
// Input whose length the cipher cannot take: a ciphertext that is not a multiple of 8 bytes
// long at the finish step, or an input too long for one call.
#define CSSMERR_CSP_INPUT_LENGTH_ERROR (CSSM_CSP_BASE_ERROR + 0x101)
// The key record is not a usable key: no bytes, or a length the algorithm does not take.
#define CSSMERR_CSP_INVALID_KEY (CSSM_CSP_BASE_ERROR + 0x102)
// The algorithm is not one this provider offers (only CSSM_ALGID_BLOWFISH is).
#define CSSMERR_CSP_INVALID_ALGORITHM (CSSM_CSP_BASE_ERROR + 0x103)
// A key size the algorithm does not take (Blowfish: 32 to 448 bits, whole bytes).
#define CSSMERR_CSP_INVALID_ATTR_KEY_LENGTH (CSSM_CSP_BASE_ERROR + 0x104)
// Decryption found no valid padding in the last block (wrong key or damaged data).
#define CSSMERR_CSP_INVALID_DATA (CSSM_CSP_BASE_ERROR + 0x105)

// Result of the direction-taking functions for a direction other than 1 or 2.
#define QK_CRYPT_BAD_DIRECTION 1

// ---- Functions ----

// Initialises the service: creates the private library context and loads the providers. Once
// an initialisation has succeeded, later calls return CSSM_OK at once; a failed one leaves
// nothing behind and the next call (of this or any function that needs the service) tries
// again. Concurrent first calls are serialised, so the providers are loaded once.
// Returns CSSM_OK, or CSSMERR_CSP_ADDIN_LOAD_FAILED / CSSMERR_CSP_MEMORY_ERROR.
QK_EXPORT CSSM_RETURN initCSSM(void);

// Initialises the service if needed and attaches to the provider with the library's allocator
// (qkMemoryFuncs). On success stores a new handle in *cspHandle; on failure leaves it unchanged
// and returns the initialisation's code (CSSMERR_CSP_INVALID_OUTPUT_POINTER for a NULL address).
// Each call makes its own handle; release it with cdsaDetachFromCSP.
QK_EXPORT CSSM_RETURN cdsaAttachToCSP(CSSM_CSP_HANDLE *cspHandle);

// Detaches a handle. Contexts made under it that still exist are deleted with it; keys derived
// under it must have been freed before (their bytes are not reachable from here).
// Returns CSSM_OK, or CSSMERR_CSP_INVALID_CSP_HANDLE for a handle that is not attached.
QK_EXPORT CSSM_RETURN cdsaDetachFromCSP(CSSM_CSP_HANDLE cspHandle);

// Derives a key from passwordLength bytes at password (any bytes, no terminator added; NULL is
// allowed when the length is 0) with PBKDF2-HMAC-SHA1, the fixed salt and 1,000 iterations, for
// keyAlg (CSSM_ALGID_BLOWFISH) with keySizeInBits bits (the callers use 128). On success *key
// holds the header and keySizeInBits / 8 key bytes from the library's allocator; free it with
// cdsaFreeKey while cspHandle is attached. *key is cleared to zero first, so on failure it holds
// no bytes. Codes: CSSMERR_CSP_INVALID_CSP_HANDLE, CSSMERR_CSP_INVALID_POINTER (NULL key, or NULL
// password with a non-zero length), CSSMERR_CSP_INVALID_ALGORITHM,
// CSSMERR_CSP_INVALID_ATTR_KEY_LENGTH, or an OpenSSL failure.
QK_EXPORT CSSM_RETURN cdsaDeriveKey(CSSM_CSP_HANDLE cspHandle, const void *password,
                                    uint32_t passwordLength, CSSM_ALGORITHMS keyAlg,
                                    uint32_t keySizeInBits, CSSM_KEY *key);

// Wipes and frees the key's bytes and clears the record. A record without bytes is accepted
// (CSSM_OK). Codes: CSSMERR_CSP_INVALID_POINTER (NULL key), CSSMERR_CSP_INVALID_CSP_HANDLE.
QK_EXPORT CSSM_RETURN cdsaFreeKey(CSSM_CSP_HANDLE cspHandle, CSSM_KEY *key);

// Creates a symmetric context for key (Blowfish-CBC, the fixed IV, PKCS #5 padding) without
// starting it, and stores its handle in *ccHandle (unchanged on failure). The context keeps its
// own copy of the key bytes. It is deleted by a successful cdsaFinishProcess or when cspHandle is
// detached. Codes: CSSMERR_CSP_INVALID_CSP_HANDLE, CSSMERR_CSP_INVALID_POINTER,
// CSSMERR_CSP_INVALID_ALGORITHM, CSSMERR_CSP_INVALID_KEY, CSSMERR_CSP_MEMORY_ERROR.
QK_EXPORT CSSM_RETURN generateCryptoContext(CSSM_CSP_HANDLE cspHandle, const CSSM_KEY *key,
                                            CSSM_CC_HANDLE *ccHandle);

// Creates the context as generateCryptoContext does and starts it for encryption
// (QK_CRYPT_ENCRYPT) or decryption (QK_CRYPT_DECRYPT). Another direction returns 1; a direction
// that is refused, or a start that fails, deletes the context again and leaves *ccHandle
// unchanged. A NULL key or ccHandle gives CSSMERR_CSP_INVALID_POINTER (no context is made).
QK_EXPORT CSSM_RETURN cdsaStartProcess(CSSM_CSP_HANDLE cspHandle, const CSSM_KEY *key,
                                       CSSM_CC_HANDLE *ccHandle, uint32_t direction);

// Runs one piecewise step over all of input (a data object, not NULL) in direction, which must be
// the one the context was started in. When the step produced at least one byte, *output gets a
// new data object holding exactly those bytes (the caller releases it); otherwise *output is left
// as it was. Bytes that do not make a whole block yet, and when decrypting the last whole block,
// stay in the context for the next step. Returns 1 for a bad direction,
// CSSMERR_CSP_INVALID_INPUT_POINTER / CSSMERR_CSP_INVALID_OUTPUT_POINTER for NULL arguments,
// CSSMERR_CSP_INVALID_CONTEXT_HANDLE, or an OpenSSL failure.
QK_EXPORT CSSM_RETURN cdsaContinueProcess(CSSM_CC_HANDLE ccHandle, CFDataRef input,
                                          CFDataRef *output, uint32_t direction);

// Runs the final step in direction: encryption adds the padding and gives the last block;
// decryption checks and removes the padding and gives the last plain bytes. When it produced
// bytes, *output gets a new data object with them (as above). On success the context is deleted;
// on failure it stays (and is deleted when its provider handle is detached). Decrypting a wrong
// key's or damaged ciphertext fails with CSSMERR_CSP_INVALID_DATA, a length that is not a multiple
// of 8 with CSSMERR_CSP_INPUT_LENGTH_ERROR. Returns 1 for a bad direction.
QK_EXPORT CSSM_RETURN cdsaFinishProcess(CSSM_CC_HANDLE ccHandle, CFDataRef *output,
                                        uint32_t direction);

// The whole transform in one call: attaches, derives the key from the password, encrypts or
// decrypts length bytes at input, detaches. Returns a new buffer from qkMalloc (the caller frees
// it with qkFree) and stores its length in *outLength; returns NULL and leaves *outLength
// unchanged on any failure: a bad direction, a negative length, NULL input with a non-zero
// length, NULL outLength, a failure of the service, or a ciphertext that does not decrypt (wrong
// password, damaged data, a length that is not a multiple of 8). A successful decryption of no
// plain bytes returns a buffer of length 0 (still to be freed).
QK_EXPORT void *cdsaProcessBuffer(const void *input, int32_t length, const void *password,
                                  uint32_t passwordLength, uint32_t direction, uint32_t *outLength);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKCORE_ADVANCED_STREAMS_SECURE_STREAM_QKCRYPTOSERVICE_H_
