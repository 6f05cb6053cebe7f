#include "QVCBlobStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "QVCDatabaseConnection.h"

namespace {

int32_t gStreamBufferSize = 65536;

// Asks for a buffer's worth at offset; the fill is what the server gave
// (0 on failure or past the end).
void refill(QVCBlobStream* s, uint32_t offset) {
  s->bufferOffset = offset;
  s->bufferFill = 0;
  if (offset > static_cast<uint32_t>(INT_MAX)) return;  // beyond what a chunk request can name
  int length = s->bufferSize;
  if (qvcdcReadBLOBChunk(s->connection, s->blobHandle, static_cast<int>(offset), &length, s->buffer) && length > 0)
    s->bufferFill = static_cast<uint32_t>(length);
}

}  // namespace

extern "C" {

QVCBlobStream* qvcbsOpen(QVCDatabaseConnection* connection, const QVCBlobHandle* handle) {
  if (!connection || !handle) return nullptr;
  auto* s = static_cast<QVCBlobStream*>(calloc(1, sizeof(QVCBlobStream)));
  if (!s) return nullptr;
  s->connection = connection;
  s->blobHandle = handle;
  s->bufferSize = gStreamBufferSize;
  return s;
}

void* qvcbsReadBLOBChunk(QVCBlobStream* s, uint32_t offset, int32_t* length, void* destination) {
  if (!s || !length || !destination) return nullptr;
  auto* out = static_cast<unsigned char*>(destination);
  uint32_t wanted = *length > 0 ? static_cast<uint32_t>(*length) : 0;
  uint32_t copied = 0;
  bool fresh = false;  // refilled at offset already: an empty fill is not asked again
  if (wanted && !s->buffer) {
    s->buffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(s->bufferSize)));
    if (!s->buffer) {
      *length = 0;
      return out;
    }
    refill(s, offset);
    fresh = true;
  }
  while (copied < wanted) {
    uint64_t end = static_cast<uint64_t>(s->bufferOffset) + s->bufferFill;
    if (!fresh && (offset < s->bufferOffset || offset >= end)) {
      refill(s, offset);
      end = static_cast<uint64_t>(s->bufferOffset) + s->bufferFill;
    }
    fresh = false;
    if (s->bufferFill == 0) break;
    uint64_t available = end - offset;
    uint32_t count = available < wanted - copied ? static_cast<uint32_t>(available) : wanted - copied;
    memcpy(out, s->buffer + (offset - s->bufferOffset), count);
    out += count;
    copied += count;
    if (offset > UINT32_MAX - count) break;  // the end of what an offset can name
    offset += count;
  }
  *length = static_cast<int32_t>(copied);
  return out;
}

int32_t qvcbsGetStreamBufferSize(void) { return gStreamBufferSize; }

void qvcbsSetStreamBufferSize(int32_t size) {
  if (size > 0) gStreamBufferSize = size;
}

const QVCBlobHandle* qvcbsGetBlobHandle(const QVCBlobStream* s) { return s ? s->blobHandle : nullptr; }

void qvcbsClose(QVCBlobStream* s) {
  if (!s) return;
  free(s->buffer);
  free(s);
}

}  // extern "C"
