// String zones: the arena that holds token texts (and other texts that live
// exactly as long as a request's tokens) for one execution context.
//
// A chain of blocks, newest first. Each block is zero-filled when made and
// hands out its bytes in order; a text never spans two blocks. The chain
// belongs to the execution context; the token parser that made the first
// block frees it (QVTokenParser.ownsZones). Single-threaded, like its context.
#pragma once

#include <cstddef>
#include <cstdint>

struct QVStringZone {
  uint32_t used;       // bytes handed out
  uint32_t capacity;   // bytes of storage
  QVStringZone* older; // NULL for the first block
  char storage[1];     // capacity + 3 bytes
};

// Storage of a block made with size 0, and the slack added to a block made
// for a request that does not fit.
constexpr uint32_t QVSZ_BLOCK_SIZE = 512;

// A new zero-filled block with size bytes of storage (0 meaning 512) in front
// of older.
QVStringZone* qvszAllocZone(uint32_t size, QVStringZone* older);
// n bytes from head, or from a new block of n + 512 bytes put in front of it
// (a spare block is taken first when it is large enough); *head names the
// newest block afterwards. The bytes are zero.
char* qvszAllocIn(QVStringZone** head, QVStringZone** spares, uint32_t n);
// Frees every block of the chain.
void qvszReleaseChain(QVStringZone* head);
// Empties the chain for the next request and returns its oldest block, which
// stays the only block of the chain. The other blocks are emptied and kept in
// *spares, oldest first, so that a request as large as an earlier one takes
// them again in the same order instead of allocating. Bytes that were handed
// out are zeroed.
QVStringZone* qvszResetChain(QVStringZone* head, QVStringZone** spares);
