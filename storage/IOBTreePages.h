// Page-level operations of the disk B-tree shared by its cache, cursor and
// change modules (IOBTree.h states the contract; the file's mutex is held).
#pragma once

#include <cstdint>

#include "IOBTree.h"
#include "KSByteOrder.h"

inline IOBTree* treeOf(IOFile* file) { return file->tree; }
inline uint32_t pageUsed(const IOBTPage* page) { return load_be32(page->buffer); }
inline void setPageUsed(IOBTPage* page, uint32_t used) {
  store_be32(page->buffer, used);
}
inline uint8_t* pageEntries(IOBTPage* page) { return page->buffer + IOBTHeaderSize; }
inline uint32_t leafCapacity(const IOBTree* tree, uint32_t size) { return (size - 8) / tree->valueSize; }
inline uint32_t nodeCapacity(const IOBTree* tree, uint32_t size) { return (size - 16) / (tree->valueSize + 8); }
inline uint32_t pageCapacity(const IOBTree* tree, const IOBTPage* page) {
  return page->node ? nodeCapacity(tree, page->size) : leafCapacity(tree, page->size);
}
inline uint32_t entrySize(const IOBTree* tree, const IOBTPage* page) {
  return page->node ? tree->valueSize + 8 : tree->valueSize;
}
// Values held by a page of used bytes.
inline uint32_t valuesIn(const IOBTree* tree, const IOBTPage* page, uint32_t used) {
  return page->node ? (used - 8) / (tree->valueSize + 8) : used / tree->valueSize;
}

IOBTPage* pageNewDescriptor(IOFile* file, uint32_t size);
IOBTPage* pageRoot(IOFile* file);
IOBTPage* pageGetSon(IOFile* file, IOBTPage* node, uint32_t offset);
// The son descriptor at son index i, made from its reference when absent,
// retained and loaded.
IOBTPage* pageSonAt(IOFile* file, IOBTPage* node, uint32_t i);
IOBTPage** pageSons(IOFile* file, IOBTPage* node);
// Retains son i without reading it when its descriptor and used count are
// known (a look at a neighbour); cacheAccessPage loads it when its bytes
// are needed. pageUsedCount works on both.
IOBTPage* pageLookAtSon(IOFile* file, IOBTPage* node, uint32_t i);
void cacheAccessPage(IOBTCache* cache, IOBTPage* page);
inline uint32_t pageUsedCount(const IOBTPage* page) {
  return page->buffer ? pageUsed(page) : uint32_t(page->knownUsed);
}
IOBTPage* cacheRetainPage(IOBTCache* cache, IOBTPage* page);
void cacheReleasePage(IOBTCache* cache, IOBTPage* page);
void cacheFreePage(IOBTCache* cache, IOBTPage* page);
void pagePageDirty(IOFile* file, IOBTPage* page);
void pageDirtySonDecrease(IOFile* file, IOBTPage* page);
void pageDirtySonIncrease(IOFile* file, IOBTPage* page);
void pageFreePage(IOFile* file, IOBTPage* page);
// Re-fathers a son descriptor moved from one node to another, moving its
// count of an unwritten dirty son along.
void pageMoveSon(IOFile* file, IOBTPage* son, IOBTPage* from, IOBTPage* to);
// Frees a page's descriptor and every one below it, taking dirty ones off
// the dirty list (blocks are the caller's).
void pageFreeSubtree(IOFile* file, IOBTPage* page);
void pageDirtyUnlink(IOFile* file, IOBTPage* page);
// Gives back every block of the tree under a son reference (system mutex held).
void freeBlocks(IOFile* file, int levels, IOBlockIndex reference);
