// demo_streams.cpp: the advanced streams part of `qkcore demo`: bytes carried through an
// interceptor into a memory buffer, then read back through the reverse interceptor, with what
// the chain saw printed as it happened.
#include <qkcore/advanced_streams/QKStream.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "command.h"

namespace {

using namespace qktool;

struct Rot13 {
  int chunks = 0;     // chunks the interceptor saw
  int endInputs = 0;  // end inputs it saw
  size_t bytes = 0;   // bytes it passed on
};

// Rotates letters by 13 places: its own inverse, so the same interceptor decodes.
CFDataRef rot13(CFDataRef data, void *context) {
  Rot13 *stats = static_cast<Rot13 *>(context);
  if (!data || CFDataGetLength(data) == 0) {
    ++stats->endInputs;
    return nullptr;
  }
  ++stats->chunks;
  CFMutableDataRef out = CFDataCreateMutableCopy(nullptr, 0, data);
  UInt8 *p = CFDataGetMutableBytePtr(out);
  for (CFIndex i = 0; i < CFDataGetLength(out); ++i) {
    UInt8 c = p[i];
    if (c >= 'a' && c <= 'z') p[i] = static_cast<UInt8>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') p[i] = static_cast<UInt8>('A' + (c - 'A' + 13) % 26);
  }
  stats->bytes += static_cast<size_t>(CFDataGetLength(out));
  return out;
}

int runStreamsDemo(DemoContext &) {
  const char *text = "Advanced streams carry bytes through a chain of interceptors.";
  const uint32_t length = static_cast<uint32_t>(strlen(text));
  UInt8 buffer[128] = {0};

  Rot13 writeStats;
  QKStream *w = qkAdvancedWriteStreamCreateWithBuffer(buffer, sizeof buffer);
  if (!w)
    return fail("cannot create a write stream (code " +
                std::to_string(qkAdvancedStreamGetLastError()) + ")");
  qkAdvancedStreamAddInterceptor(w, rot13, &writeStats);
  if (qkAdvancedWriteStreamOpen(w) != 0) {
    qkAdvancedStreamClose(w);
    return fail("cannot start the stream's worker");
  }
  int32_t rc = qkAdvancedWriteStreamWrite(w, reinterpret_cast<const UInt8 *>(text), length);
  qkAdvancedStreamClose(w);  // the flush: every byte has passed the chain and reached the buffer
  if (rc != 0) return fail("write failed with code " + std::to_string(rc));
  printf("write stream: %u bytes in, interceptor saw %d chunk(s) and %d end input(s)\n", length,
         writeStats.chunks, writeStats.endInputs);
  printf("  into the buffer: \"%.*s\"\n", static_cast<int>(writeStats.bytes), buffer);

  Rot13 readStats;
  QKStream *r = qkAdvancedReadStreamCreateWithBytes(buffer, static_cast<int32_t>(writeStats.bytes));
  if (!r) return fail("cannot create a read stream");
  qkAdvancedStreamAddInterceptor(r, rot13, &readStats);
  CFMutableDataRef back = CFDataCreateMutable(nullptr, 0);
  rc = qkAdvancedReadStreamOpen(r);
  if (rc == 0) rc = qkAdvancedReadStreamRead(r, &back);
  qkAdvancedStreamClose(r);
  std::string got(reinterpret_cast<const char *>(CFDataGetBytePtr(back)),
                  static_cast<size_t>(CFDataGetLength(back)));
  CFRelease(back);
  if (rc != 0) return fail("read failed with code " + std::to_string(rc));
  printf("read stream: %zu bytes back through the same interceptor: \"%s\"\n", got.size(),
         got.c_str());
  printf("  round trip %s\n", got == text ? "matches the original" : "DIFFERS from the original");
  printf(
      "  size of n bytes after the secure stream's cipher: qkAdvancedWriteStreamGetSize(%u) = %u\n",
      length, qkAdvancedWriteStreamGetSize(length));
  return got == text ? kExitOk : kExitFailure;
}

QK_DEMO_SECTION(30, "Advanced streams", runStreamsDemo);

}  // namespace
