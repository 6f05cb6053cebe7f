// The common allocator: blocks of the default zone, each allocation named by
// a tag such as "QVChar*5" (the tag only appears in the allocation trace).
//
// The allocation trace, once opened, writes one flushed line per event:
//   calloc   "A%06d 0x%016x %06d %06zu %s"   index, address, blocks alive, bytes, tag
//   malloc   "M%06d 0x%016x %06d %06zu %s"
//   free     " D%05d 0x%016x %06d"           index (-1: not traced), address, alive
//   realloc  "R%06d 0x%016x 0x%016x 0x%08zx %s"  old index (-1), new, old, new size
//   snapshot the title, then "S%06d 0x%016x" per block still alive
// Addresses are printed with 16 hex digits (this machine's pointers).
// Table indexes are never reused; a freed block's entry becomes empty.
//
// Every function may be called from any thread: one mutex guards the trace
// stream, the table and the counters, and is held while a line is written,
// so lines never mix and their indexes appear in order.
#pragma once

#include <cstddef>

void* QVCommonMalloc(size_t size, const char* tag);
void* QVCommonCalloc(size_t count, size_t size, const char* tag);
// A NULL block is traced as an allocation (an M line).
void* QVCommonRealloc(void* block, size_t size, const char* tag);
void QVCommonFree(void* block);  // NULL is ignored

// With the debug flag set and no trace open, opens fileName for writing (a
// relative name is taken under the install root) and starts tracing; else
// does nothing. A file that cannot be opened leaves tracing off.
void QVCommonOpenAllocationTrace(const char* fileName);
// Writes the title line and an S line per traced block still alive.
void QVCommonAllocationSnapshot(const char* title);
