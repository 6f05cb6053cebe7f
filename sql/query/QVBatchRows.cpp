/*
 * Builds a byte stream in a singly linked list of fixed-size chunks and hands it to a socket or a
 * flat buffer. Appends go to the last chunk, and the slower paths share one room check that links
 * a new chunk or marks the batch overflowed. The row count is kept beside the bytes and is not
 * written into the header here, so the caller has to patch the header bytes before sending.
 * Sending consumes the batch, while copying leaves it as it is.
 */
#include "QVBatchRows.h"

#include <cstring>
#include <vector>

#include "KSDiagnostics.h"
#include "KSSecureSocket.h"
#include "QVCommonAlloc.h"

namespace {

QVBatchChunk* newChunk() {
  auto* chunk = static_cast<QVBatchChunk*>(QVCommonMalloc(sizeof(QVBatchChunk), "QVBatchChunk"));
  chunk->next = nullptr;
  return chunk;
}

// Leaves the limits and the overflowed mark alone, so the mark can still be read after a send;
// start clears it.
void freeChunks(QVBatchRows* batch) {
  for (QVBatchChunk* chunk = batch->firstChunk; chunk;) {
    QVBatchChunk* next = chunk->next;
    QVCommonFree(chunk);
    chunk = next;
  }
  batch->firstChunk = batch->lastChunk = nullptr;
  batch->rowCount = 0;
  batch->byteCount = 0;
  batch->lastChunkUsed = 0;
}

// Room for one more byte: false once the batch is as large as it may grow.
bool makeRoom(QVBatchRows* batch) {
  if (batch->byteCount >= QVBR_LARGEST_BATCH || !batch->lastChunk) {
    batch->overflowed = 1;
    return false;
  }
  // A chunk is linked only when a byte needs it, so every chunk before the last is full. The send
  // and copy loops rely on this to know each chunk's length.
  if (batch->lastChunkUsed == QVBR_CHUNK_SIZE) {
    QVBatchChunk* chunk = newChunk();
    batch->lastChunk->next = chunk;
    batch->lastChunk = chunk;
    batch->lastChunkUsed = 0;
  }
  return true;
}

// The limits and an empty first chunk; the chunk is the batch's own.
void start(QVBatchRows* batch, QVBatchChunk* chunk, int32_t wanted, uint32_t minimum, int32_t byteLimit) {
  batch->minimumRows = minimum;
  const uint32_t asked = wanted > 0 ? uint32_t(wanted) : 0;
  // The minimum wins over a smaller request: wanted 1 with minimum 2 gives 2.
  batch->wantedRows = asked > minimum ? asked : minimum;
  batch->byteLimit = byteLimit > 0 ? uint32_t(byteLimit) : 0;
  batch->rowCount = 0;
  batch->overflowed = 0;
  chunk->next = nullptr;
  batch->firstChunk = batch->lastChunk = chunk;
  // Chunk memory arrives unset, or holds the previous batch's bytes after a reset.
  memset(batch->firstChunk->bytes, 0, QVBR_HEADER_SIZE);
  batch->lastChunkUsed = QVBR_HEADER_SIZE;
  batch->byteCount = QVBR_HEADER_SIZE;
}

}  // namespace

void qvbrInit(QVBatchRows* batch, int32_t wanted, uint32_t minimum, int32_t byteLimit) {
  start(batch, newChunk(), wanted, minimum, byteLimit);
}

void qvbrReset(QVBatchRows* batch, int32_t wanted, uint32_t minimum, int32_t byteLimit) {
  QVBatchChunk* first = batch->firstChunk;
  if (!first) return qvbrInit(batch, wanted, minimum, byteLimit);
  // The first chunk is unlinked before the rest are freed, otherwise it would be freed too and
  // then reused.
  batch->firstChunk = first->next;
  freeChunks(batch);
  start(batch, first, wanted, minimum, byteLimit);
}

void qvbrFree(QVBatchRows* batch) { freeChunks(batch); }

void qvbrAppendByteSlow(QVBatchRows* batch, uint8_t byte) {
  if (!makeRoom(batch)) return;
  batch->lastChunk->bytes[batch->lastChunkUsed++] = byte;
  batch->byteCount++;
}

void qvbrAppendBytes(QVBatchRows* batch, const void* bytes, size_t count) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    if (!makeRoom(batch)) return;
    size_t piece = QVBR_CHUNK_SIZE - batch->lastChunkUsed;
    if (piece > count) piece = count;
    // Stops exactly at the largest size; if bytes remain, the next makeRoom marks the overflow.
    // Normally the chunk end decides: 3000 bytes into a new batch go in as 2044 and then 956.
    if (piece > QVBR_LARGEST_BATCH - batch->byteCount) piece = QVBR_LARGEST_BATCH - batch->byteCount;
    memcpy(batch->lastChunk->bytes + batch->lastChunkUsed, from, piece);
    batch->lastChunkUsed += uint32_t(piece);
    batch->byteCount += uint32_t(piece);
    from += piece;
    count -= piece;
  }
}

uint8_t* qvbrNextBytePointer(QVBatchRows* batch) {
  static thread_local uint8_t scratch;
  if (!makeRoom(batch)) return &scratch;
  batch->byteCount++;
  return &batch->lastChunk->bytes[batch->lastChunkUsed++];
}

void qvbrUpdateBatchAtIndex(QVBatchRows* batch, uint32_t index, uint8_t byte) {
  if (index >= QVBR_HEADER_SIZE) ksBugCheck("qvbrUpdateBatchAtIndex: Illegal index");
  if (batch->firstChunk) batch->firstChunk->bytes[index] = byte;
}

int qvbrWantsMoreRows(const QVBatchRows* batch) {
  // Tested before the minimum, or a batch that can take no more bytes would keep asking for rows.
  if (batch->overflowed) return 0;
  if (batch->rowCount < batch->minimumRows) return 1;
  if (batch->rowCount >= batch->wantedRows) return 0;
  if (batch->byteCount >= batch->byteLimit) return 0;
  // With limit 1000, 3 rows in 604 bytes average 201 and leave 396, so another row is taken; 4
  // rows in 804 bytes leave 196, so the batch stops.
  const uint32_t average = batch->byteCount / batch->rowCount;
  return batch->byteLimit - batch->byteCount >= average ? 1 : 0;
}

int qvbrSend(QVBatchRows* batch, KSSecureSocket* socket) {
  bool sent = true;
  if (batch->rowCount > 0 && batch->firstChunk == batch->lastChunk) {
    sent = socket && ksssSend(socket, batch->firstChunk->bytes, batch->lastChunkUsed);
  } else if (batch->rowCount > 0) {
    // Chunks are gathered into larger sends: one system call per 2048
    // bytes would cost more than the copy. The buffer is the thread's, made
    // once: a block this size mapped and unmapped per batch would cost
    // every thread of the process a TLB flush.
    constexpr uint32_t kGather = 32 * QVBR_CHUNK_SIZE;
    thread_local std::vector<uint8_t> gathered(kGather);
    uint32_t filled = 0;
    for (QVBatchChunk* chunk = batch->firstChunk; chunk && sent; chunk = chunk->next) {
      const uint32_t used = chunk == batch->lastChunk ? batch->lastChunkUsed : QVBR_CHUNK_SIZE;
      memcpy(gathered.data() + filled, chunk->bytes, used);
      filled += used;
      // Flushes when another full chunk might not fit, or at the end: 40 chunks go out as 32 and
      // then 8.
      if (filled > kGather - QVBR_CHUNK_SIZE || !chunk->next) {
        sent = socket && ksssSend(socket, gathered.data(), filled);
        filled = 0;
      }
    }
  }
  freeChunks(batch);
  return sent ? 1 : 0;
}

void qvbrCopyBytes(const QVBatchRows* batch, uint8_t* out) {
  for (QVBatchChunk* chunk = batch->firstChunk; chunk; chunk = chunk->next) {
    const uint32_t used = chunk == batch->lastChunk ? batch->lastChunkUsed : QVBR_CHUNK_SIZE;
    memcpy(out, chunk->bytes, used);
    out += used;
  }
}
