// A row batch: the bytes of the rows a fetch sends in one go, grown in
// 2048-byte chunks without copying, and sent as they lie.
//
// Bytes (docs/formats/row-batch.md): four header bytes, the row count
// big-endian, patched once the rows are in; then the rows, each its values
// in column order in the encoding of QVResultBatches.h.
//
// Limits: a batch takes at least minimumRows rows when there are that many
// (so single rows larger than the byte limit still make progress) and at
// most wantedRows; between the two it takes another row while the bytes so
// far are below the byte limit and the room left is at least the average
// row so far. The byte count is 32 bits: a batch that would pass
// QVBR_LARGEST_BATCH bytes stops taking bytes and is marked overflowed
// (the fetch then fails rather than send a batch no client can take).
//
// Life: qvbrInit makes the first chunk; qvbrSend and qvbrFree free every
// chunk and leave an empty batch (qvbrInit again before reuse); qvbrReset
// empties a batch and keeps its first chunk. A batch
// belongs to the one thread that fills and sends it.
#pragma once

#include <cstddef>
#include <cstdint>

struct KSSecureSocket;

constexpr uint32_t QVBR_CHUNK_SIZE = 2048;
constexpr uint32_t QVBR_HEADER_SIZE = 4;
constexpr uint32_t QVBR_MINIMUM_ROWS = 2;
constexpr uint32_t QVBR_LARGEST_BATCH = 0x7FFFFFFF;

struct QVBatchChunk {
  QVBatchChunk* next;
  uint8_t bytes[QVBR_CHUNK_SIZE];
};

struct QVBatchRows {
  uint32_t minimumRows;
  uint32_t wantedRows;   // at least minimumRows
  uint32_t byteLimit;    // the session's fetch size
  uint32_t rowCount;
  uint32_t byteCount;    // header bytes included: 4 when empty
  uint32_t lastChunkUsed;
  QVBatchChunk* firstChunk;
  QVBatchChunk* lastChunk;
  int32_t overflowed;    // a byte was refused: the batch is not whole
};

// wanted: the rows the client asked for (negative reads as 0).
void qvbrInit(QVBatchRows* batch, int32_t wanted, uint32_t minimum, int32_t byteLimit);
// qvbrInit that keeps the batch's first chunk for the new rows and frees
// the others; a batch zeroed or freed gets a new chunk. A reader that fills
// one batch after another (a FETCH loop) allocates nothing.
void qvbrReset(QVBatchRows* batch, int32_t wanted, uint32_t minimum, int32_t byteLimit);
void qvbrFree(QVBatchRows* batch);

void qvbrAppendByteSlow(QVBatchRows* batch, uint8_t byte);
inline void qvbrAppendByte(QVBatchRows* batch, uint8_t byte) {
  if (batch->lastChunkUsed < QVBR_CHUNK_SIZE && batch->byteCount < QVBR_LARGEST_BATCH) {
    batch->lastChunk->bytes[batch->lastChunkUsed++] = byte;
    batch->byteCount++;
    return;
  }
  qvbrAppendByteSlow(batch, byte);
}
void qvbrAppendBytes(QVBatchRows* batch, const void* bytes, size_t count);
// The address of the next byte, counted as appended (a length byte filled in
// later); a scratch byte once the batch overflowed.
uint8_t* qvbrNextBytePointer(QVBatchRows* batch);
// One of the four header bytes; an index above 3 is fatal.
void qvbrUpdateBatchAtIndex(QVBatchRows* batch, uint32_t index, uint8_t byte);

inline void qvbrCountRow(QVBatchRows* batch) { batch->rowCount++; }
inline uint32_t qvbrRowCount(const QVBatchRows* batch) { return batch->rowCount; }
inline uint32_t qvbrByteCount(const QVBatchRows* batch) { return batch->byteCount; }
int qvbrWantsMoreRows(const QVBatchRows* batch);

// Sends the bytes raw (whole chunks, then the used part of the last) when
// the batch holds rows, then frees the chunks and resets the batch, also
// after a failed send. 1 when everything went out (or nothing was to go).
int qvbrSend(QVBatchRows* batch, KSSecureSocket* socket);
// The bytes as one block (tests and local readers); count: byteCount.
void qvbrCopyBytes(const QVBatchRows* batch, uint8_t* out);
