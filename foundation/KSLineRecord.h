// Records on cache lines of their own, one kept per thread for the next.
//
// A record that every thread makes and frees on every operation (a
// transaction's, its log text's) would come from the zone side by side
// with other threads' records: each thread's writes would take the lines
// they share from the others, and the zone's own work at each free and
// allocation (the tags, links and marks at a block's edges) would do the
// same. A line record starts at a cache line, and the lines it covers hold
// nothing else; its thread keeps the block of the record it freed last
// (one per KSLineRecordSpare, a thread_local of the user) for its next
// record, so that in the steady state the zone is not called at all.
//
// Threads: a spare belongs to its thread, and only that thread touches it;
// a record may be freed by another thread than its maker's (it becomes that
// thread's spare). The kept block goes back to the default zone when its
// thread ends. Under AddressSanitizer a kept block is poisoned, so a use of
// a freed record is still reported.
#pragma once

#include <cstddef>

constexpr size_t kKSCacheLine = 64;

struct KSLineRecordSpare {
  void* block = nullptr;  // the kept block, poisoned; null when none
  size_t size = 0;        // the size of the record it was made for
  ~KSLineRecordSpare();
};

// A zeroed record of size bytes: from the spare when it keeps a block of
// the same size, else from the default zone.
void* ksMakeLineRecord(KSLineRecordSpare* spare, size_t size);
// Frees a record of ksMakeLineRecord of that size: kept as the spare when
// the spare is empty, else freed into the default zone. NULL is ignored.
void ksFreeLineRecord(KSLineRecordSpare* spare, void* record, size_t size);
