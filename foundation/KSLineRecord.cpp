/*
 * Hands out zeroed records aligned to a cache line and keeps one freed block per spare for reuse.
 * A record's offset depends on where its block lies, so the block's address is stored just before
 * the record, where ksFreeLineRecord finds it.
 */
#include "KSLineRecord.h"

#include <cstdint>
#include <cstring>

#include "KSZone.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(at, size) ((void)(at), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(at, size) ((void)(at), (void)(size))
#endif

namespace {

// The block holds the record at the first line boundary at least one
// pointer past its start, and the block's address in the pointer before
// the record (on the line before the record's, written once).
size_t recordLines(size_t size) { return (size + kKSCacheLine - 1) & ~(kKSCacheLine - 1); }
// The extra bytes cover the worst alignment: with 8-byte pointers, size 100 takes 128 bytes of
// lines and a block of 128 + 8 + 63 = 199, the record starting at most 71 bytes in.
size_t blockBytes(size_t size) { return recordLines(size) + sizeof(void*) + kKSCacheLine - 1; }

char* recordIn(void* block) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(void*);
  return reinterpret_cast<char*>((start + kKSCacheLine - 1) & ~uintptr_t{kKSCacheLine - 1});
}

}  // namespace

KSLineRecordSpare::~KSLineRecordSpare() {
  if (!block) return;
  // The zone writes to a block it takes back, so the poison must go first.
  ASAN_UNPOISON_MEMORY_REGION(block, blockBytes(size));
  ksZoneFree(nullptr, block);
}

void* ksMakeLineRecord(KSLineRecordSpare* spare, size_t size) {
  void* block = nullptr;
  if (spare->block && spare->size == size) {
    block = spare->block;
    spare->block = nullptr;
    ASAN_UNPOISON_MEMORY_REGION(block, blockBytes(size));
  } else {
    block = ksZoneMalloc(nullptr, blockBytes(size));
  }
  char* record = recordIn(block);
  memcpy(record - sizeof(void*), &block, sizeof block);
  memset(record, 0, size);
  return record;
}

// size must be the one the record was made with: it sets the poisoned range and decides whether
// ksMakeLineRecord may reuse the block.
void ksFreeLineRecord(KSLineRecordSpare* spare, void* record, size_t size) {
  if (!record) return;
  void* block;
  memcpy(&block, static_cast<char*>(record) - sizeof(void*), sizeof block);
  if (spare->block) {
    ksZoneFree(nullptr, block);
    return;
  }
  ASAN_POISON_MEMORY_REGION(block, blockBytes(size));
  spare->block = block;
  spare->size = size;
}
