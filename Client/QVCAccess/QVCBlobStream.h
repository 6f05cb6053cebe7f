/* Blob streams: a stored BLOB read piecewise at any offset through one
 * buffer, refilled from the server with chunk reads ("e" requests of
 * buffer-size bytes). A read inside the buffered range sends nothing.
 *
 * States: open (no buffer; qvcbsOpen) -> reading (the buffer holds the last
 * refill; first qvcbsReadBLOBChunk) -> closed (qvcbsClose). A refill that
 * fails or delivers nothing leaves a fill of 0, which ends the read under
 * way; the connection's error text tells a failure from the end of the data.
 *
 * Ownership: a stream owns its buffer; the connection and the handle are the
 * caller's and must outlive the stream. A stream is used by one thread, and
 * no other request runs on its connection during a read. The process-wide
 * buffer size is set before threads use the library; a stream keeps the
 * size it was opened with. */
#ifndef QVC_BLOB_STREAM_H
#define QVC_BLOB_STREAM_H

#include <stdint.h>

#include "QVCBlobHandle.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QVCDatabaseConnection;

typedef struct QVCBlobStream {
  struct QVCDatabaseConnection* connection; /* not owned */
  const QVCBlobHandle* blobHandle;          /* not owned */
  unsigned char* buffer;                    /* NULL until the first read */
  uint32_t bufferOffset;                    /* position in the BLOB of buffer[0] */
  uint32_t bufferFill;                      /* valid bytes; 0: the last refill gave nothing */
  int32_t bufferSize;
} QVCBlobStream;

/* NULL when either argument is NULL; sends nothing. */
QVCBlobStream* qvcbsOpen(struct QVCDatabaseConnection* connection, const QVCBlobHandle* handle);
/* Copies up to *length bytes from offset to destination; *length becomes
 * the count copied. Returns the destination position after the last byte
 * copied (destination itself when nothing was copied); NULL for a NULL
 * stream, length or destination. */
void* qvcbsReadBLOBChunk(QVCBlobStream* stream, uint32_t offset, int32_t* length, void* destination);
int32_t qvcbsGetStreamBufferSize(void);
/* Sizes below 1 are ignored. Applies to streams opened afterwards. */
void qvcbsSetStreamBufferSize(int32_t size);
const QVCBlobHandle* qvcbsGetBlobHandle(const QVCBlobStream* stream);
void qvcbsClose(QVCBlobStream* stream);

#ifdef __cplusplus
}
#endif

#endif
