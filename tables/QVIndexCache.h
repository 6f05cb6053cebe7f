// The cache settings and the cache figures that owners of page caches hand
// to and fill for the index set, in the word order every caller uses.
#pragma once

#include <cstdint>

// Settings to apply; 0 in minimum, percent or maximum leaves that value.
struct QVIndexCacheParameters {
  uint32_t loadOnOpen;
  uint32_t cacheMaximum;  // pages
  uint32_t cachePercent;  // of the file's pages; a cache cuts it to 100
  uint32_t cacheMinimum;  // pages
};

// What a cache reports about itself; 64-bit figures are cut to their low 32 bits.
struct QVIndexCacheInfo {
  uint32_t loadOnOpen;  // the first four as last committed
  uint32_t cacheMaximum;
  uint32_t cachePercent;
  uint32_t cacheMinimum;
  uint32_t pageSize;
  uint32_t pageCount;
  uint32_t pageEnd;
  uint32_t pagesInMemory;
  uint32_t bytesHeld;
  uint32_t lookups;
  uint32_t hits;
};
