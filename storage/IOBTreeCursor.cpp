// Cursors of the disk B-tree: positions, steps in both directions, the
// search for the first value not below a key, revalidation of a cursor
// whose tree changed, runs and position estimates.
//
// A position is (page, offset) with the offset counted from the end of the
// page header: in a leaf j * valueSize is value j and `used` the place
// after the last one; in a node i * (valueSize + 8) is son i (the path goes
// on below) and 8 + i * (valueSize + 8) is value i.
#include <cstring>
#include <string>

#include "IOBTreeCursor.h"
#include "IOSystemCheck.h"
#include "KSDiagnostics.h"

namespace {

inline IOBTCache* cacheOf(IOBTCursor* cursor) { return &treeOf(cursor->file)->cache; }

}  // namespace

// The page must arrive retained, as pageRoot and pageGetSon hand it over; the slot takes over that
// retain until ioPopPage gives it back. The new slot stands at offset 0, so a descent that changes
// nothing follows first sons. With a file depth of 3, the pages pushed first and second must be
// nodes and the third a leaf.
void ioPushPage(IOBTCursor* cursor, IOBTPage* page) {
  if (cursor->depth == IOBTMaxDepth) ksBugCheck("ioPushPage: Cursor stack overflow");
  IOFile* file = cursor->file;
  if (treeOf(file)->valueCount != 0 && page->node != (cursor->depth + 1 < file->depth)) {
    // A page of another level than its place: the tree is damaged. A cursor
    // stops at a leaf wherever it is; a node where a leaf belongs reads as an
    // empty leaf, so no descent goes below the file's depth.
    ioMarkDamaged(file->system, "page " + std::to_string(page->index) + " of B-tree file " +
                                    std::to_string(file->number) + " is at another level than its place");
    // The header is changed in the cached buffer only: a count of 0 and a size word without the
    // node bit. The known count is forgotten too, as it belonged to the old contents.
    if (page->node) {
      store_be32(page->buffer, 0);
      store_be32(page->buffer + 4, page->size);
      page->node = false;
      page->knownUsed = -1;
    }
  }
  cursor->slots[cursor->depth++] = IOBTSlot{page, 0};
}

// Releasing the last retain puts the page within reach of the cache trim, so a pointer got from
// ioCurrentValue must not be used after the pop.
void ioPopPage(IOBTCursor* cursor) {
  IOBTSlot& slot = cursor->slots[--cursor->depth];
  cacheReleasePage(cacheOf(cursor), slot.page);
  slot.page = nullptr;
}

const uint8_t* ioCurrentValue(IOBTCursor* cursor) {
  if (cursor->depth == 0) return nullptr;
  const IOBTSlot& top = cursor->slots[cursor->depth - 1];
  const IOBTPage* page = top.page;
  if (top.offset >= pageUsed(page)) return nullptr;
  // In a node just the offsets 8 + i * step are values. With 16-byte values the step is 24, so 8
  // and 32 are values, while 0, 24 and 48 are sons and give null.
  if (page->node && top.offset % (treeOf(cursor->file)->valueSize + 8) != 8) return nullptr;
  return page->buffer + IOBTHeaderSize + top.offset;
}

// The copy outlives the page it came from: after a change of the tree, iobtRevalidate searches for
// these bytes. Taking the stamp here marks the slots as matching the present tree.
void ioRefresh(IOBTCursor* cursor) {
  const IOBTree* tree = treeOf(cursor->file);
  const uint8_t* value = ioCurrentValue(cursor);
  cursor->hasValue = value != nullptr;
  if (value) std::memcpy(cursor->value, value, tree->valueSize);
  cursor->stamp = tree->stamp;
}

void ioInitCursor(IOBTCursor* cursor, IOFile* file, uint8_t* valueBuffer) {
  *cursor = IOBTCursor{};
  cursor->file = file;
  // Both flags set mean an unplaced cursor: iobtStep then starts at the first value and
  // iobtStepBack at the last.
  cursor->beforeFirst = cursor->afterLast = true;
  cursor->value = valueBuffer;
}

namespace {

void descendLeft(IOBTCursor* cursor) {
  IOFile* file = cursor->file;
  for (;;) {
    IOBTSlot& top = cursor->slots[cursor->depth - 1];
    if (!top.page->node) return;
    ioPushPage(cursor, pageGetSon(file, top.page, top.offset));
  }
}

// A node's used count is 8 + n * step, so used - 8 is the offset of its last son. In an empty leaf
// the subtraction wraps round to an offset above the count, which ioCurrentValue answers with
// null.
void descendRight(IOBTCursor* cursor) {
  IOFile* file = cursor->file;
  for (;;) {
    IOBTSlot& top = cursor->slots[cursor->depth - 1];
    const uint32_t used = pageUsed(top.page);
    if (!top.page->node) {
      top.offset = used - treeOf(file)->valueSize;
      return;
    }
    top.offset = used - 8;
    ioPushPage(cursor, pageGetSon(file, top.page, top.offset));
  }
}

}  // namespace

bool climbToNextValue(IOBTCursor* cursor) {
  for (;;) {
    ioPopPage(cursor);
    if (cursor->depth == 0) return false;
    IOBTSlot& slot = cursor->slots[cursor->depth - 1];
    // The slot stands on a son, and the value after it lies 8 bytes on. With 16-byte values and
    // two of them, used is 56: sons 0 and 24 have a value after them, but 48 + 8 reaches 56 and
    // the climb goes on.
    if (slot.offset + 8 < pageUsed(slot.page)) {
      slot.offset += 8;
      return true;
    }
  }
}

IOBTCursor* iobtNewCursor(IOFile* file) {
  const uint32_t valueSize = treeOf(file)->valueSize;
  // Cursor and value copy share one block, the copy right behind the structure, so one delete[] of
  // the byte array in iobtFreeCursor frees both.
  auto* bytes = new uint8_t[sizeof(IOBTCursor) + valueSize];
  auto* cursor = reinterpret_cast<IOBTCursor*>(bytes);
  new (cursor) IOBTCursor{};
  ioInitCursor(cursor, file, bytes + sizeof(IOBTCursor));
  return cursor;
}

// Gives back each page the cursor holds. The stamp stays as it was; callers set it by ioRefresh or
// ioSearch.
void iobtResetCursor(IOBTCursor* cursor) {
  while (cursor->depth > 0) ioPopPage(cursor);
  cursor->beforeFirst = cursor->afterLast = true;
  cursor->atLast = cursor->hasValue = false;
}

void iobtFreeCursor(IOBTCursor* cursor) {
  if (!cursor) return;
  // The pages must be released while the slots still exist, or their retain counts would stay up
  // and the cache could not drop them.
  iobtResetCursor(cursor);
  cursor->~IOBTCursor();
  delete[] reinterpret_cast<uint8_t*>(cursor);
}

IOFile* iobtCursorFile(IOBTCursor* cursor) { return cursor->file; }

uint64_t iobtCount(IOFile* file) { return treeOf(file)->valueCount; }

// Goes down from the root with a binary search in each page. A compare result above 0 means that
// the key lies after the entry, so `low` ends at the first entry not below the key. The slots and
// flags are set here but not the value copy, which is left to ioRefresh.
bool ioSearch(IOBTCursor* cursor, void* compareArgument, const void* key) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  iobtResetCursor(cursor);
  cursor->stamp = tree->stamp;
  if (file->depth == 0) return false;
  ioPushPage(cursor, pageRoot(file));
  cursor->beforeFirst = false;
  const uint32_t valueSize = tree->valueSize;
  const uint32_t shift = tree->valueShift;
  const IOCompareFunction compare = tree->compare;
  bool pastEnd = true;
  int equalDepth = 0;  // depth of the node holding an equal value, 0 for none
  for (;;) {
    IOBTSlot& top = cursor->slots[cursor->depth - 1];
    IOBTPage* page = top.page;
    const uint8_t* entries = pageEntries(page);
    const uint32_t used = pageUsed(page);
    if (page->node) {
      const uint32_t step = valueSize + 8;
      uint32_t low = 0, high = (used - 8) / step;
      bool equal = false;
      while (low < high) {
        const uint32_t middle = (low + high) / 2;
        const int order = compare(compareArgument, key, entries + 8 + middle * step);
        if (order > 0) {
          low = middle + 1;
        } else {
          high = middle;
          // `equal` describes the entry at `high`, which is where the search ends, so it is set
          // again at each move of `high` and left alone when `low` moves.
          equal = order == 0;
        }
      }
      // An equal value in a node does not end the descent: it goes on into the son on the value's
      // left, and an equal value found in the leaf there wins. Otherwise the search comes back to
      // this depth.
      if (equal && equalDepth == 0) equalDepth = cursor->depth;
      top.offset = low * step;
      // `pastEnd` survives only while the last son is taken at each node. One other turn means
      // that some value of the tree lies after the key.
      if (top.offset + 8 != used) pastEnd = false;
      ioPushPage(cursor, pageGetSon(file, page, top.offset));
      continue;
    }
    uint32_t low = 0, high = used / valueSize;
    bool equal = false;
    while (low < high) {
      const uint32_t middle = (low + high) / 2;
      const uint8_t* value = entries + (shift ? middle << shift : middle * valueSize);
      const int order = compare(compareArgument, key, value);
      if (order > 0) {
        low = middle + 1;
      } else {
        high = middle;
        equal = order == 0;
      }
    }
    top.offset = shift ? low << shift : low * valueSize;
    if (used != 0 && pastEnd && top.offset == used - valueSize) cursor->atLast = true;
    cursor->afterLast = pastEnd && top.offset >= used;
    if (equal) return true;
    if (equalDepth != 0) {
      while (cursor->depth > equalDepth) ioPopPage(cursor);
      // The slot still stands on the son left of the equal value; 8 bytes on is the value itself.
      cursor->slots[cursor->depth - 1].offset += 8;
      cursor->afterLast = false;
      return true;
    }
    // The key lies after the whole leaf but not after the whole tree, so the next value is in a
    // node above. The climb must find it, since `pastEnd` was cleared at a node with a value after
    // the chosen son.
    if (!cursor->afterLast && top.offset >= used && !climbToNextValue(cursor)) ksBugCheck("ioSearch: Was at end");
    return false;
  }
}

bool iobtSearch(IOBTCursor* cursor, void* compareArgument, const void* key) {
  const bool found = ioSearch(cursor, compareArgument, key);
  ioRefresh(cursor);
  return found;
}

const uint8_t* iobtFirst(IOBTCursor* cursor) {
  IOFile* file = cursor->file;
  iobtResetCursor(cursor);
  if (file->depth != 0) {
    ioPushPage(cursor, pageRoot(file));
    descendLeft(cursor);
    cursor->beforeFirst = cursor->afterLast = false;
  }
  ioRefresh(cursor);
  return ioCurrentValue(cursor);
}

// The run reaches from the first value to the end of its leaf, so a caller can read all these
// values from the returned pointer without a step for each.
const uint8_t* iobtFirstRun(IOBTCursor* cursor, uint32_t* bytes) {
  const uint8_t* value = iobtFirst(cursor);
  *bytes = value ? pageUsed(cursor->slots[cursor->depth - 1].page) - cursor->slots[cursor->depth - 1].offset : 0;
  return value;
}

const uint8_t* iobtLast(IOBTCursor* cursor) {
  IOFile* file = cursor->file;
  iobtResetCursor(cursor);
  if (file->depth != 0) {
    ioPushPage(cursor, pageRoot(file));
    descendRight(cursor);
    cursor->beforeFirst = cursor->afterLast = false;
  }
  ioRefresh(cursor);
  return ioCurrentValue(cursor);
}

bool iobtStep(IOBTCursor* cursor) {
  // An empty stack with `beforeFirst` clear is a cursor that ran off the end; it stays there.
  if (cursor->depth == 0) return cursor->beforeFirst && iobtFirst(cursor) != nullptr;
  const uint32_t valueSize = treeOf(cursor->file)->valueSize;
  IOBTSlot& top = cursor->slots[cursor->depth - 1];
  // In a node this leads from value i to son i + 1: with 16-byte values, from offset 8 to 24. The
  // next value is then the leftmost one below that son.
  top.offset += valueSize;
  if (top.offset < pageUsed(top.page)) {
    if (top.page->node) descendLeft(cursor);
    return true;
  }
  if (climbToNextValue(cursor)) return true;
  cursor->afterLast = true;
  cursor->beforeFirst = false;
  return false;
}

bool iobtStepBack(IOBTCursor* cursor) {
  // `afterLast` is tested before the stack, because a search past the end sets it while its pages
  // are still held; iobtLast releases them.
  if (cursor->afterLast || cursor->depth == 0) {
    if (!cursor->afterLast) return false;
    return iobtLast(cursor) != nullptr;
  }
  const uint32_t valueSize = treeOf(cursor->file)->valueSize;
  IOBTSlot& top = cursor->slots[cursor->depth - 1];
  if (top.page->node) {
    // From a value, 8 bytes back is the son on its left, whose rightmost leaf holds the value
    // before.
    top.offset -= 8;
    ioPushPage(cursor, pageGetSon(cursor->file, top.page, top.offset));
    descendRight(cursor);
    return true;
  }
  if (top.offset > 0) {
    top.offset -= valueSize;
    return true;
  }
  for (;;) {
    ioPopPage(cursor);
    if (cursor->depth == 0) {
      cursor->beforeFirst = true;
      cursor->afterLast = false;
      return false;
    }
    IOBTSlot& slot = cursor->slots[cursor->depth - 1];
    if (slot.offset > 0) {
      // From son i this gives value i - 1: with 16-byte values, son 2 at 48 becomes 32, which is 8
      // + 24.
      slot.offset -= valueSize;
      return true;
    }
  }
}

bool iobtRevalidate(IOBTCursor* cursor) {
  IOBTree* tree = treeOf(cursor->file);
  bool ok = false;
  if (cursor->hasValue) {
    // When the value is gone, the cursor stands on the first one after it and the result is false,
    // so iobtNext and its like return null for that call.
    ok = ioSearch(cursor, tree->compareArgument, cursor->value);
  } else if (cursor->afterLast) {
    iobtLast(cursor);
    // Stepping off the last value empties the stack, the same state that iobtStep leaves at the
    // end. An empty tree has no page to step from.
    if (cursor->depth != 0) iobtStep(cursor);
    cursor->afterLast = true;
    ok = true;
  } else {
    iobtResetCursor(cursor);
    cursor->afterLast = false;
  }
  ioRefresh(cursor);
  return ok;
}

namespace {

inline bool stale(IOBTCursor* cursor) { return cursor->stamp != treeOf(cursor->file)->stamp; }

}  // namespace

const uint8_t* iobtNext(IOBTCursor* cursor) {
  if (stale(cursor) && !iobtRevalidate(cursor)) return nullptr;
  iobtStep(cursor);
  ioRefresh(cursor);
  return ioCurrentValue(cursor);
}

const uint8_t* iobtPrev(IOBTCursor* cursor) {
  if (stale(cursor) && !iobtRevalidate(cursor)) return nullptr;
  iobtStepBack(cursor);
  ioRefresh(cursor);
  return ioCurrentValue(cursor);
}

const uint8_t* iobtNextRun(IOBTCursor* cursor, uint32_t* bytes) {
  if (stale(cursor) && !iobtRevalidate(cursor)) {
    *bytes = 0;
    return nullptr;
  }
  // An empty stack gives no run here, even before the first value: a walk by runs has to begin
  // with iobtFirstRun.
  if (cursor->depth == 0) {
    *bytes = 0;
    return nullptr;
  }
  const uint32_t valueSize = treeOf(cursor->file)->valueSize;
  IOBTSlot& top = cursor->slots[cursor->depth - 1];
  // `bytes` comes in as the length of the run returned before. The offset moves to that run's last
  // value, and iobtStep passes it: 64 bytes of 16-byte values from offset 0 give 48, then 64. A
  // length that does not fit the page means a plain single step.
  if (*bytes >= valueSize && top.offset + *bytes <= pageUsed(top.page)) top.offset += *bytes - valueSize;
  iobtStep(cursor);
  ioRefresh(cursor);
  const uint8_t* value = ioCurrentValue(cursor);
  if (!value) *bytes = 0;
  else if (!cursor->slots[cursor->depth - 1].page->node)
    *bytes = pageUsed(cursor->slots[cursor->depth - 1].page) - cursor->slots[cursor->depth - 1].offset;
  else *bytes = valueSize;
  return value;
}

const uint8_t* iobtCurrent(IOBTCursor* cursor) {
  if (stale(cursor) && !iobtRevalidate(cursor)) return nullptr;
  return ioCurrentValue(cursor);
}

// Treats all sons of a node as equally full. `width` is the share of the tree below the current
// page and `position` the share before it. Son 1 of 3 gives 1/3, and value 2 of 4 in the leaf
// below adds 1/3 * 2/4, so the estimate is about half of the value count.
uint64_t iobtEstimatePosition(IOBTCursor* cursor) {
  if (cursor->depth == 0) return 0;
  const IOBTree* tree = treeOf(cursor->file);
  const uint32_t step = tree->valueSize + 8;
  double width = 1, position = 0;
  for (int level = 0; level + 1 < cursor->depth; ++level) {
    const IOBTSlot& slot = cursor->slots[level];
    const uint32_t sons = pageUsed(slot.page) / step + 1;
    position += width * (slot.offset / step) / sons;
    width /= sons;
  }
  const IOBTSlot& top = cursor->slots[cursor->depth - 1];
  const uint32_t used = pageUsed(top.page);
  if (!top.page->node) {
    if (used) position += width * (top.offset / tree->valueSize) / (used / tree->valueSize);
  } else {
    position += width * (top.offset / step) / (used / step + 1);
  }
  return uint64_t(position * double(tree->valueCount));
}
