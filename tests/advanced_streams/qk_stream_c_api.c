/* qk_stream_c_api.c: the flat interface used from C (this file is compiled as C, which shows
 * that the public headers are C): a write stream into a buffer with an interceptor. */
#include <qkcore/advanced_streams/QKStream.h>
#include <string.h>

static CFDataRef qkcTwice(CFDataRef data, void *context) {
  (void)context;
  if (!data) return NULL;
  CFMutableDataRef out = CFDataCreateMutable(NULL, 0);
  CFDataAppendBytes(out, CFDataGetBytePtr(data), CFDataGetLength(data));
  CFDataAppendBytes(out, CFDataGetBytePtr(data), CFDataGetLength(data));
  return out;
}

/* Writes text through the interceptor into buffer; returns the stream's result or -1. */
int qkStreamCApiRoundTrip(const char *text, unsigned char *buffer, int capacity) {
  QKStream *s = qkAdvancedWriteStreamCreateWithBuffer(buffer, capacity);
  int rc;
  if (!s) return -1;
  qkAdvancedStreamAddInterceptor(s, qkcTwice, NULL);
  if (qkAdvancedWriteStreamOpen(s) != QK_STREAM_ERR_NONE) {
    qkAdvancedStreamClose(s);
    return -1;
  }
  rc = qkAdvancedWriteStreamWrite(s, (const UInt8 *)text, (uint32_t)strlen(text));
  qkAdvancedStreamClose(s);
  return rc;
}
