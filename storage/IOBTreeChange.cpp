// Changes of the disk B-tree: insertion (a full page first passes values to
// a neighbour through its father, then splits and sends one value up),
// removal (merging neighbours that fit in a page less the reserve,
// borrowing for pages left with fewer than two values, dropping a root left
// with a single son), the in-order append of bulk loads and the rebuild for
// a new page size.
//
// After a change that moved values between pages the cursor is placed again
// by a search for the value it worked on; the common case (room in the
// leaf, no rebalancing) keeps its path and needs no search.
#include <algorithm>
#include <cstring>
#include <vector>

#include "IOBTreeCursor.h"
#include "KSDiagnostics.h"
#include "KSThread.h"

namespace {

// A cursor on the stack with its value buffer, for the by-key operations.
class LocalCursor {
 public:
  explicit LocalCursor(IOFile* file) : buffer_(treeOf(file)->valueSize) { ioInitCursor(&cursor_, file, buffer_.data()); }
  ~LocalCursor() { iobtResetCursor(&cursor_); }
  LocalCursor(const LocalCursor&) = delete;
  LocalCursor& operator=(const LocalCursor&) = delete;
  IOBTCursor* operator->() { return &cursor_; }
  IOBTCursor* get() { return &cursor_; }

 private:
  std::vector<uint8_t> buffer_;
  IOBTCursor cursor_;
};

inline IOBTCache* cacheOf(IOFile* file) { return &treeOf(file)->cache; }

// Bytes of value index i in a page (after son i for a node).
inline uint32_t valueOffset(const IOBTree* tree, const IOBTPage* page, uint32_t i) {
  return page->node ? 8 + i * (tree->valueSize + 8) : i * tree->valueSize;
}

// The capacity of a page of the file's page size, of the page's kind.
inline uint32_t fullCapacity(const IOBTree* tree, const IOBTPage* page) {
  return page->node ? nodeCapacity(tree, tree->pageSize) : leafCapacity(tree, tree->pageSize);
}

inline uint32_t mergeLimit(const IOBTree* tree, const IOBTPage* page) {
  const uint32_t c = fullCapacity(tree, page);
  return c - (tree->reservePercent * c + 99) / 100;
}

// Lays out left + separator + right (values of a leaf or a node image)
// again with leftValues values on the left; the son descriptors follow
// their bytes. Both pages and the father must be retained; all three are
// made dirty.
void redistribute(IOFile* file, IOBTPage* father, uint32_t s, IOBTPage* left, IOBTPage* right,
                  uint32_t leftValues) {
  IOBTree* tree = treeOf(file);
  const uint32_t valueSize = tree->valueSize;
  pagePageDirty(file, left);
  pagePageDirty(file, right);
  pagePageDirty(file, father);
  const uint32_t usedL = pageUsed(left), usedR = pageUsed(right);
  std::vector<uint8_t> all(usedL + valueSize + usedR);
  std::memcpy(all.data(), pageEntries(left), usedL);
  uint8_t* separator = pageEntries(father) + 8 + s * (valueSize + 8);
  std::memcpy(all.data() + usedL, separator, valueSize);
  std::memcpy(all.data() + usedL + valueSize, pageEntries(right), usedR);
  const uint32_t es = entrySize(tree, left);
  const uint32_t leftBytes = (left->node ? 8 : 0) + leftValues * es;
  const uint32_t rightBytes = uint32_t(all.size()) - leftBytes - valueSize;
  std::memcpy(pageEntries(left), all.data(), leftBytes);
  if (leftBytes < usedL) std::memset(pageEntries(left) + leftBytes, 0, usedL - leftBytes);
  setPageUsed(left, leftBytes);
  std::memcpy(separator, all.data() + leftBytes, valueSize);
  std::memcpy(pageEntries(right), all.data() + leftBytes + valueSize, rightBytes);
  if (rightBytes < usedR) std::memset(pageEntries(right) + rightBytes, 0, usedR - rightBytes);
  setPageUsed(right, rightBytes);
  if (left->node) {
    const uint32_t sonsL = (usedL - 8) / es + 1, sonsR = (usedR - 8) / es + 1;
    IOBTPage** a = pageSons(file, left);
    IOBTPage** b = pageSons(file, right);
    std::vector<IOBTPage*> sons(a, a + sonsL);
    sons.insert(sons.end(), b, b + sonsR);
    const uint32_t newL = leftValues + 1;
    for (uint32_t i = 0; i < sons.size(); ++i) {
      IOBTPage* to = i < newL ? left : right;
      if (sons[i]) pageMoveSon(file, sons[i], sons[i]->father, to);
    }
    std::fill(a, a + nodeCapacity(tree, left->size) + 1, nullptr);
    std::fill(b, b + nodeCapacity(tree, right->size) + 1, nullptr);
    std::copy(sons.begin(), sons.begin() + newL, a);
    std::copy(sons.begin() + newL, sons.end(), b);
  }
}

// Opens an entry (a value, or for a node a value and the son after it) at
// value index i of a page with room.
uint8_t* openEntry(IOFile* file, IOBTPage* page, uint32_t i) {
  const IOBTree* tree = treeOf(file);
  const uint32_t es = entrySize(tree, page);
  const uint32_t at = valueOffset(tree, page, i);
  const uint32_t used = pageUsed(page);
  uint8_t* entries = pageEntries(page);
  std::memmove(entries + at + es, entries + at, used - at);
  setPageUsed(page, used + es);
  if (page->node && page->sons) {
    IOBTPage** sons = page->sons;
    const uint32_t count = (used - 8) / es + 1;
    std::memmove(sons + i + 2, sons + i + 1, (count - i - 1) * sizeof *sons);
    sons[i + 1] = nullptr;
  }
  return entries + at;
}

// Closes the entry at value index i (for a node, value i and son i + 1).
void closeEntry(IOFile* file, IOBTPage* page, uint32_t i) {
  const IOBTree* tree = treeOf(file);
  const uint32_t es = entrySize(tree, page);
  const uint32_t at = valueOffset(tree, page, i);
  const uint32_t used = pageUsed(page);
  uint8_t* entries = pageEntries(page);
  std::memmove(entries + at, entries + at + es, used - at - es);
  std::memset(entries + used - es, 0, es);
  setPageUsed(page, used - es);
  if (page->node && page->sons) {
    IOBTPage** sons = page->sons;
    const uint32_t count = (used - 8) / es + 1;
    std::memmove(sons + i + 1, sons + i + 2, (count - i - 2) * sizeof *sons);
    sons[count - 1] = nullptr;
  }
}

void pageNewSon(IOBTCursor* cursor, int level, const uint8_t* separator, IOBTPage* son, uint32_t s);
void discardPage(IOFile* file, IOBTPage* page);

// Replaces a retained page smaller than the file's page size (left from
// before a page-size change) by a full-size copy in its father's slot s, or
// as the root; takes over the caller's retain and gives the copy retained.
IOBTPage* pageExpandPage(IOFile* file, IOBTPage* father, uint32_t s, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  IOBTPage* fresh = pageNewDescriptor(file, tree->pageSize);
  fresh->node = page->node;
  cacheRetainPage(&tree->cache, fresh);
  const uint32_t used = pageUsed(page);
  std::memcpy(pageEntries(fresh), pageEntries(page), used);
  setPageUsed(fresh, used);
  if (father) {
    if (!father->sons || father->sons[s] != page) ksBugCheck("pageExpandPage: Unexpected page");
    father->sons[s] = fresh;
    fresh->father = father;
  } else {
    if (tree->rootPage != page) ksBugCheck("pageExpandPage: Unexpected root");
    tree->rootPage = fresh;
  }
  if (page->node && page->sons) {
    IOBTPage** to = pageSons(file, fresh);
    const uint32_t sons = (used - 8) / (tree->valueSize + 8) + 1;
    for (uint32_t i = 0; i < sons; ++i) {
      if (IOBTPage* son = page->sons[i]) {
        to[i] = son;
        pageMoveSon(file, son, page, fresh);
        page->sons[i] = nullptr;
      }
    }
  }
  pagePageDirty(file, fresh);
  cacheReleasePage(&tree->cache, page);
  discardPage(file, page);
  return fresh;
}

// Expands the page at cursor level in place on the cursor's path.
IOBTPage* expandAtLevel(IOBTCursor* cursor, int level) {
  IOFile* file = cursor->file;
  IOBTPage* page = cursor->slots[level].page;
  if (page->size >= treeOf(file)->pageSize) return page;
  IOBTPage* father = level > 0 ? cursor->slots[level - 1].page : nullptr;
  const uint32_t s = level > 0 ? cursor->slots[level - 1].offset / (treeOf(file)->valueSize + 8) : 0;
  cursor->slots[level].page = pageExpandPage(file, father, s, page);
  return cursor->slots[level].page;
}

// A page larger than the file's page size whose entries fit takes the page
// size (it is dirty, so it has no blocks to cut).
void shrinkPage(IOFile* file, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  if (page->size <= tree->pageSize || pageUsed(page) + 8 > tree->pageSize) return;
  if (page->node && page->sons) {
    const uint32_t oldSlots = nodeCapacity(tree, page->size) + 1;
    const uint32_t newSlots = nodeCapacity(tree, tree->pageSize) + 1;
    auto** sons = new IOBTPage*[newSlots]();
    std::copy(page->sons, page->sons + newSlots, sons);
    delete[] page->sons;
    page->sons = sons;
    tree->cache.sonSlotCount -= oldSlots - newSlots;
  }
  const uint32_t cut = page->size - tree->pageSize;
  if (!isNilIndex(page->index)) {
    // Written earlier in this transaction: the blocks past the new size go.
    KSMutexGuard guard(file->system->mutex);
    const IOBlockIndex tail = makeIndex(indexPartition(page->index), indexBlock(page->index) + tree->pageSize / IOBlockSize);
    file->size -= cut;
    ioPutForTransaction(file->system, file->transaction, tail, cut / IOBlockSize);
  }
  tree->cache.allocatedBlocks -= cut / IOBlockSize;
  page->size = tree->pageSize;
  store_be32(page->buffer + 4, page->size | (page->node ? 0x80000000u : 0));
}

// Puts an entry into a node with room: separator and son after son s.
void enterSon(IOFile* file, IOBTPage* node, uint32_t s, const uint8_t* separator, IOBTPage* son) {
  const IOBTree* tree = treeOf(file);
  pagePageDirty(file, node);
  pageSons(file, node);
  uint8_t* at = openEntry(file, node, s);
  std::memcpy(at, separator, tree->valueSize);
  ioStoreIndex(at + tree->valueSize, setIndexSizeCode(son->index, iobtSizeCode(son->size)));
  if (node->sons[s + 1]) ksBugCheck("pageNewSon: Unexpected son pointer");
  node->sons[s + 1] = son;
  son->father = node;
  if (son->dirty && isNilIndex(son->index)) pageDirtySonIncrease(file, node);
  else pagePageDirty(file, son);
}

// Makes room in the full page at cursor level for an entry at value index
// j by passing values to a neighbour; the page (retained) and index that
// receive it, or false.
bool shiftForEntry(IOBTCursor* cursor, int level, uint32_t j, IOBTPage** target, uint32_t* at) {
  if (level == 0) return false;
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  IOBTPage* page = cursor->slots[level].page;
  IOBTPage* father = cursor->slots[level - 1].page;
  const uint32_t s = cursor->slots[level - 1].offset / (tree->valueSize + 8);
  const uint32_t fatherValues = valuesIn(tree, father, pageUsed(father));
  const uint32_t n = valuesIn(tree, page, pageUsed(page));
  if (j > 0 && s > 0) {
    IOBTPage* left = pageLookAtSon(file, father, s - 1);
    if (left->size < tree->pageSize) {
      cacheAccessPage(cacheOf(file), left);
      left = pageExpandPage(file, father, s - 1, left);
    }
    const uint32_t nL = valuesIn(tree, left, pageUsedCount(left));
    const uint32_t free = pageCapacity(tree, left) - nL;
    const uint32_t k = std::min((free + 1) / 2, n / 2);
    if (k > 0 && free > 0) {
      cacheAccessPage(cacheOf(file), left);
      const uint32_t leftValues = nL + k;
      redistribute(file, father, s - 1, left, page, leftValues);
      const uint32_t p = nL + 1 + j;
      if (p <= leftValues) {
        *target = left;
        *at = p;
      } else {
        cacheReleasePage(cacheOf(file), left);
        *target = cacheRetainPage(cacheOf(file), page);
        *at = p - leftValues - 1;
      }
      return true;
    }
    cacheReleasePage(cacheOf(file), left);
  }
  if (j < n && s < fatherValues) {
    IOBTPage* right = pageLookAtSon(file, father, s + 1);
    if (right->size < tree->pageSize) {
      cacheAccessPage(cacheOf(file), right);
      right = pageExpandPage(file, father, s + 1, right);
    }
    const uint32_t nR = valuesIn(tree, right, pageUsedCount(right));
    const uint32_t free = pageCapacity(tree, right) - nR;
    const uint32_t k = std::min((free + 1) / 2, n / 2);
    if (k > 0 && free > 0) {
      cacheAccessPage(cacheOf(file), right);
      const uint32_t leftValues = n - k;
      redistribute(file, father, s, page, right, leftValues);
      if (j <= leftValues) {
        cacheReleasePage(cacheOf(file), right);
        *target = cacheRetainPage(cacheOf(file), page);
        *at = j;
      } else {
        *target = right;
        *at = j - leftValues - 1;
      }
      return true;
    }
    cacheReleasePage(cacheOf(file), right);
  }
  return false;
}

// Splits the full page at cursor level keeping `keep` values; the page and
// index that receive an entry at value index j (retained).
void splitForEntry(IOBTCursor* cursor, int level, uint32_t j, uint32_t keep, IOBTPage** target, uint32_t* at) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  IOBTPage* page = cursor->slots[level].page;
  pagePageDirty(file, page);
  IOBTPage* fresh = pageNewDescriptor(file, tree->pageSize);
  fresh->node = page->node;
  cacheRetainPage(cacheOf(file), fresh);
  const uint32_t valueSize = tree->valueSize;
  const uint32_t used = pageUsed(page);
  const uint32_t es = entrySize(tree, page);
  const uint32_t leftBytes = (page->node ? 8 : 0) + keep * es;
  std::vector<uint8_t> separator(pageEntries(page) + leftBytes, pageEntries(page) + leftBytes + valueSize);
  const uint32_t rightBytes = used - leftBytes - valueSize;
  std::memcpy(pageEntries(fresh), pageEntries(page) + leftBytes + valueSize, rightBytes);
  setPageUsed(fresh, rightBytes);
  std::memset(pageEntries(page) + leftBytes, 0, used - leftBytes);
  setPageUsed(page, leftBytes);
  if (page->node && page->sons) {
    IOBTPage** from = page->sons;
    IOBTPage** to = pageSons(file, fresh);
    const uint32_t sons = (used - 8) / es + 1;
    for (uint32_t i = keep + 1; i < sons; ++i) {
      if (from[i]) {
        to[i - keep - 1] = from[i];
        pageMoveSon(file, from[i], page, fresh);
        from[i] = nullptr;
      }
    }
  }
  const uint32_t s = level > 0 ? cursor->slots[level - 1].offset / (valueSize + 8) : 0;
  pageNewSon(cursor, level - 1, separator.data(), fresh, s);
  if (j <= keep) {
    cacheReleasePage(cacheOf(file), fresh);
    *target = cacheRetainPage(cacheOf(file), page);
    *at = j;
  } else {
    *target = fresh;
    *at = j - keep - 1;
  }
}

// Enters [separator, son] after son s of the node at cursor level (level
// -1: the root splits and a new root is made).
void pageNewSon(IOBTCursor* cursor, int level, const uint8_t* separator, IOBTPage* son, uint32_t s) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  if (level < 0) {
    if (file->depth >= IOBTMaxDepth || cursor->depth >= IOBTMaxDepth) ksBugCheck("ioBottomPage: Cursor stack overflow");
    IOBTPage* old = tree->rootPage;
    IOBTPage* root = pageNewDescriptor(file, tree->pageSize);
    root->node = true;
    cacheRetainPage(cacheOf(file), root);
    uint8_t* entries = pageEntries(root);
    ioStoreIndex(entries, setIndexSizeCode(old->index, iobtSizeCode(old->size)));
    setPageUsed(root, 8);
    IOBTPage** sons = pageSons(file, root);
    sons[0] = old;
    old->father = root;
    if (old->dirty && isNilIndex(old->index)) root->dirtySons = 1;
    tree->rootPage = root;
    file->depth++;
    pagePageDirty(file, root);
    enterSon(file, root, 0, separator, son);
    // The new root sits below the cursor's bottom position.
    std::memmove(cursor->slots + 1, cursor->slots, cursor->depth * sizeof cursor->slots[0]);
    cursor->slots[0] = IOBTSlot{root, 0};
    cursor->depth++;
    return;
  }
  IOBTPage* node = expandAtLevel(cursor, level);
  const uint32_t n = valuesIn(tree, node, pageUsed(node));
  if (n < nodeCapacity(tree, node->size)) {
    enterSon(file, node, s, separator, son);
    return;
  }
  IOBTPage* target = nullptr;
  uint32_t at = 0;
  if (!shiftForEntry(cursor, level, s, &target, &at)) {
    const uint32_t c = nodeCapacity(tree, node->size);
    const uint32_t h = nodeCapacity(tree, std::min(node->size, tree->pageSize)) / 2;
    splitForEntry(cursor, level, s, c - h - 1, &target, &at);
  }
  enterSon(file, target, at, separator, son);
  cacheReleasePage(cacheOf(file), target);
}

void insertValueAt(IOFile* file, IOBTPage* leaf, uint32_t j, const void* value) {
  pagePageDirty(file, leaf);
  std::memcpy(openEntry(file, leaf, j), value, treeOf(file)->valueSize);
}

// Places the cursor on the value after `value` (which is in the tree).
void placeAfter(IOBTCursor* cursor, const void* value) {
  IOBTree* tree = treeOf(cursor->file);
  ioSearch(cursor, tree->compareArgument, value);
  iobtStep(cursor);
}

void ioInsertLeaf(IOBTCursor* cursor, const void* value) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  const uint32_t valueSize = tree->valueSize;
  IOBTSlot& top = cursor->slots[cursor->depth - 1];
  IOBTPage* leaf = expandAtLevel(cursor, cursor->depth - 1);
  const uint32_t used = pageUsed(leaf);
  const uint32_t capacity = leafCapacity(tree, leaf->size);
  if (used < capacity * valueSize) {
    pagePageDirty(file, leaf);
    uint8_t* entries = pageEntries(leaf);
    std::memmove(entries + top.offset + valueSize, entries + top.offset, used - top.offset);
    std::memcpy(entries + top.offset, value, valueSize);
    setPageUsed(leaf, used + valueSize);
    top.offset += valueSize;
    // The inserted value ended its leaf: the next value is up the path.
    if (!cursor->afterLast && top.offset >= used + valueSize && !climbToNextValue(cursor))
      ksBugCheck("ioInsertLeaf: Was at end");
    return;
  }
  const int level = cursor->depth - 1;
  const uint32_t j = top.offset / valueSize;
  IOBTPage* target = nullptr;
  uint32_t at = 0;
  if (!shiftForEntry(cursor, level, j, &target, &at)) {
    const uint32_t e = leafCapacity(tree, std::min(leaf->size, tree->pageSize)) / 2;
    splitForEntry(cursor, level, j, capacity - e - 1, &target, &at);
  }
  insertValueAt(file, target, at, value);
  cacheReleasePage(cacheOf(file), target);
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + valueSize);
  placeAfter(cursor, copy.data());
}

void newRootLeaf(IOBTCursor* cursor, const void* value) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  iobtResetCursor(cursor);
  IOBTPage* root = pageNewDescriptor(file, tree->pageSize);
  cacheRetainPage(cacheOf(file), root);
  tree->rootPage = root;
  file->depth = 1;
  std::memcpy(pageEntries(root), value, tree->valueSize);
  setPageUsed(root, tree->valueSize);
  pagePageDirty(file, root);
  ioPushPage(cursor, root);
  cursor->slots[0].offset = tree->valueSize;
  cursor->beforeFirst = false;
  cursor->afterLast = true;
}

void doInsert(IOBTCursor* cursor, const void* value) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  if (file->depth == 0) {
    newRootLeaf(cursor, value);
  } else if (cursor->slots[cursor->depth - 1].page->node) {
    // Before a value held in a node: the new value takes its place and the
    // displaced one goes to the front of the following leaf.
    IOBTSlot& top = cursor->slots[cursor->depth - 1];
    uint8_t* at = pageEntries(top.page) + top.offset;
    std::vector<uint8_t> saved(at, at + tree->valueSize);
    pagePageDirty(file, top.page);
    std::memcpy(at, value, tree->valueSize);
    top.offset += tree->valueSize;
    if (top.offset >= pageUsed(top.page)) ksBugCheck("ioInsertInner: Internal node is last");
    IOBTPage* son = pageGetSon(file, top.page, top.offset);
    ioPushPage(cursor, son);
    while (cursor->slots[cursor->depth - 1].page->node) {
      IOBTSlot& slot = cursor->slots[cursor->depth - 1];
      ioPushPage(cursor, pageGetSon(file, slot.page, slot.offset));
    }
    ioInsertLeaf(cursor, saved.data());
  } else {
    ioInsertLeaf(cursor, value);
  }
  tree->stamp++;
  tree->valueCount++;
  tree->inserts++;
  ioRefresh(cursor);
}

// --- Removal -------------------------------------------------------------------------

// Takes a page out of the tree: freed now, or when the last cursor that
// still holds it lets it go.
void discardPage(IOFile* file, IOBTPage* page) {
  if (page->retainCount == 0) {
    pageFreePage(file, page);
    return;
  }
  IOBTree* tree = treeOf(file);
  if (page->dirtySons != 0) ksBugCheck("pageFreePage: Unexpected dirtySonCount");
  if (page->dirty) {
    if (isNilIndex(page->index)) pageDirtySonDecrease(file, page->father);
    tree->dirtyCount--;
    pageDirtyUnlink(file, page);
    page->dirty = page->written = false;
  }
  if (!isNilIndex(page->index)) {
    KSMutexGuard guard(file->system->mutex);
    file->size -= page->size;
    ioPutForTransaction(file->system, file->transaction, page->index, page->size / IOBlockSize);
    page->index = IONilIndex;
  }
  page->father = nullptr;
  page->freeOnRelease = true;
}

// Merges right into left (sons s and s + 1 of father); right leaves the
// tree and is released by the caller before being discarded.
void mergePages(IOFile* file, IOBTPage* father, uint32_t s, IOBTPage* left, IOBTPage* right) {
  IOBTree* tree = treeOf(file);
  const uint32_t valueSize = tree->valueSize;
  pagePageDirty(file, left);
  pagePageDirty(file, right);
  pagePageDirty(file, father);
  const uint32_t usedL = pageUsed(left), usedR = pageUsed(right);
  uint8_t* entries = pageEntries(left);
  std::memcpy(entries + usedL, pageEntries(father) + 8 + s * (valueSize + 8), valueSize);
  std::memcpy(entries + usedL + valueSize, pageEntries(right), usedR);
  setPageUsed(left, usedL + valueSize + usedR);
  std::memset(pageEntries(right), 0, usedR);
  setPageUsed(right, 0);
  if (left->node && right->sons) {
    const uint32_t es = valueSize + 8;
    const uint32_t sonsL = (usedL - 8) / es + 1, sonsR = (usedR - 8) / es + 1;
    IOBTPage** to = pageSons(file, left);
    for (uint32_t i = 0; i < sonsR; ++i) {
      if (IOBTPage* son = right->sons[i]) {
        to[sonsL + i] = son;
        pageMoveSon(file, son, right, left);
        right->sons[i] = nullptr;
      }
    }
  }
  closeEntry(file, father, s);
}

bool rebalance(IOBTCursor* cursor) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  IOBTCache* cache = cacheOf(file);
  bool moved = false;
  for (int level = cursor->depth - 1;; --level) {
    while (cursor->depth > level + 1) ioPopPage(cursor);
    IOBTPage* page = cursor->slots[level].page;
    shrinkPage(file, page);
    const uint32_t used = pageUsed(page);
    if (level == 0) {
      if (!page->node && used == 0) {
        iobtResetCursor(cursor);
        tree->rootPage = nullptr;
        file->depth = 0;
        file->root = setIndexSizeCode(IONilIndex, iobtSizeCode(tree->pageSize));
        discardPage(file, page);
        return true;
      }
      if (page->node && used == 8) {
        IOBTPage* son = pageSonAt(file, page, 0);
        if (son->dirty && isNilIndex(son->index)) pageDirtySonDecrease(file, page);
        page->sons[0] = nullptr;
        son->father = nullptr;
        tree->rootPage = son;
        file->depth--;
        iobtResetCursor(cursor);
        cacheReleasePage(cache, son);
        discardPage(file, page);
        return true;
      }
      return moved;
    }
    IOBTPage* father = cursor->slots[level - 1].page;
    const uint32_t s = cursor->slots[level - 1].offset / (tree->valueSize + 8);
    const uint32_t fatherValues = valuesIn(tree, father, pageUsed(father));
    const uint32_t n = valuesIn(tree, page, used);
    const uint32_t limit = mergeLimit(tree, page);
    IOBTPage* left = s > 0 ? pageLookAtSon(file, father, s - 1) : nullptr;
    IOBTPage* right = s < fatherValues ? pageLookAtSon(file, father, s + 1) : nullptr;
    const uint32_t nL = left ? valuesIn(tree, left, pageUsedCount(left)) : 0;
    const uint32_t nR = right ? valuesIn(tree, right, pageUsedCount(right)) : 0;
    // A neighbour is read only when its bytes are needed.
    auto access = [&](IOBTPage* page) { cacheAccessPage(cache, page); };
    auto release = [&] {
      if (left) cacheReleasePage(cache, left);
      if (right) cacheReleasePage(cache, right);
    };
    if (left && nL + 1 + n <= limit && nL + 1 + n <= pageCapacity(tree, left)) {
      access(left);
      mergePages(file, father, s - 1, left, page);
      cursor->slots[level - 1].offset -= tree->valueSize + 8;
      ioPopPage(cursor);
      release();
      discardPage(file, page);
      moved = true;
      continue;
    }
    if (right && n + 1 + nR <= limit && n + 1 + nR <= pageCapacity(tree, page)) {
      access(right);
      mergePages(file, father, s, page, right);
      release();
      discardPage(file, right);
      moved = true;
      continue;
    }
    if (n < 2 && left && nL > 2) {
      access(left);
      redistribute(file, father, s - 1, left, page, nL + n - (nL + n) / 2);
      release();
      return true;
    }
    if (n < 2 && right && nR > 2) {
      access(right);
      redistribute(file, father, s, page, right, (n + nR) / 2);
      release();
      return true;
    }
    release();
    return moved;
  }
}

void doRemove(IOBTCursor* cursor) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  const uint32_t valueSize = tree->valueSize;
  std::vector<uint8_t> key(ioCurrentValue(cursor), ioCurrentValue(cursor) + valueSize);
  IOBTSlot* top = &cursor->slots[cursor->depth - 1];
  const bool inner = top->page->node;
  if (inner) {
    // The in-order successor (first value of a leaf) replaces it.
    IOBTPage* node = top->page;
    uint8_t* at = pageEntries(node) + top->offset;
    iobtStep(cursor);
    top = &cursor->slots[cursor->depth - 1];
    if (top->page->node) ksBugCheck("ioRemoveInner: Next value not a leaf");
    pagePageDirty(file, node);
    std::memcpy(at, pageEntries(top->page), valueSize);
    std::memcpy(key.data(), at, valueSize);
  }
  IOBTPage* leaf = top->page;
  pagePageDirty(file, leaf);
  closeEntry(file, leaf, top->offset / valueSize);
  tree->stamp++;
  tree->valueCount--;
  tree->removes++;
  if (rebalance(cursor)) {
    // The value after the removed one (or the end).
    if (file->depth != 0) ioSearch(cursor, tree->compareArgument, key.data());
    else iobtResetCursor(cursor);
  } else if (inner) {
    iobtStepBack(cursor);
  } else if (top->offset >= pageUsed(top->page) && !climbToNextValue(cursor)) {
    cursor->afterLast = true;
    cursor->beforeFirst = false;
  }
}

}  // namespace

// --- Insertion -------------------------------------------------------------------------------

bool iobtInsert(IOBTCursor* cursor, const void* value) {
  IOBTree* tree = treeOf(cursor->file);
  if (cursor->stamp != tree->stamp || (cursor->depth == 0 && cursor->file->depth != 0)) {
    if (ioSearch(cursor, tree->compareArgument, value)) {
      ioRefresh(cursor);
      return false;
    }
  }
  doInsert(cursor, value);
  return true;
}

bool iobtInsertKey(IOFile* file, void* compareArgument, const void* key, const void* value) {
  LocalCursor cursor(file);
  if (ioSearch(cursor.get(), compareArgument, key)) return false;
  doInsert(cursor.get(), value);
  return true;
}

void IOBTInsertNext(IOBTCursor* cursor, const void* value) {
  IOFile* file = cursor->file;
  IOBTree* tree = treeOf(file);
  if (cursor->stamp != tree->stamp) ksBugCheck("IOBTInsertNext: Unexpected !cursorOK");
  if (file->depth == 0) {
    newRootLeaf(cursor, value);
  } else {
    IOBTSlot* top = &cursor->slots[cursor->depth - 1];
    IOBTPage* leaf = expandAtLevel(cursor, cursor->depth - 1);
    const uint32_t valueSize = tree->valueSize;
    const uint32_t capacity = leafCapacity(tree, leaf->size);
    if (pageUsed(leaf) >= capacity * valueSize) {
      // The leaf keeps all but two values; the last goes to a new leaf.
      if (leaf->size != tree->pageSize) ksBugCheck("ioSplitLeafNext: Unexpected page size");
      IOBTPage* target = nullptr;
      uint32_t at = 0;
      splitForEntry(cursor, cursor->depth - 1, capacity, capacity - 2, &target, &at);
      cacheReleasePage(cacheOf(file), target);
      ioSearch(cursor, tree->compareArgument, value);
      top = &cursor->slots[cursor->depth - 1];
      leaf = top->page;
    }
    pagePageDirty(file, leaf);
    const uint32_t used = pageUsed(leaf);
    std::memcpy(pageEntries(leaf) + used, value, valueSize);
    setPageUsed(leaf, used + valueSize);
    top->offset = used + valueSize;
    if (!cursor->afterLast) ksBugCheck("ioInsertLeafNext: Unexpected afterLast");
  }
  tree->stamp++;
  tree->valueCount++;
  tree->inserts++;
  ioRefresh(cursor);
}

// --- Removal ---------------------------------------------------------------------------------

bool iobtRemoveCurrent(IOBTCursor* cursor) {
  if (cursor->stamp != treeOf(cursor->file)->stamp && !iobtRevalidate(cursor)) return false;
  if (!ioCurrentValue(cursor)) return false;
  doRemove(cursor);
  ioRefresh(cursor);
  return true;
}

bool iobtRemoveKey(IOFile* file, void* compareArgument, const void* key) {
  LocalCursor cursor(file);
  if (!ioSearch(cursor.get(), compareArgument, key)) return false;
  doRemove(cursor.get());
  return true;
}

// --- Page-size change -------------------------------------------------------------------------

namespace {

// The fields that make one tree of a file; the rebuild swaps two of them.
// Both trees share the dirty list: freeing one tree's descriptors takes its
// dirty pages off it.
struct TreeState {
  IOBTPage* rootPage;
  IOBlockIndex root;
  uint16_t depth;
  uint64_t valueCount;
  uint32_t stamp;
};

void swapState(IOFile* file, TreeState* other) {
  IOBTree* tree = treeOf(file);
  TreeState mine{tree->rootPage, file->root, file->depth, tree->valueCount, tree->stamp};
  tree->rootPage = other->rootPage;
  file->root = other->root;
  file->depth = other->depth;
  tree->valueCount = other->valueCount;
  tree->stamp = other->stamp;
  *other = mine;
}

}  // namespace

bool ioChangePageSize(IOFile* file, uint32_t bytes, const volatile int* cancel) {
  IOBTree* tree = treeOf(file);
  const uint32_t size = iobtCodeBytes(iobtSizeCode(bytes));
  if (size == tree->pageSize) return true;
  const uint32_t oldPageSize = tree->pageSize;
  if (!ioSetPageSize(file, bytes)) return false;
  if (file->depth == 0) return true;
  cacheFlushPages(file);
  // The new tree starts empty; `other` holds the old one while values are
  // appended, and the new one while the old is read.
  TreeState other{nullptr, setIndexSizeCode(IONilIndex, iobtSizeCode(size)), 0, 0, tree->stamp + 1};
  const uint64_t oldCount = tree->valueCount;
  tree->inserts -= oldCount;
  const uint32_t valueSize = tree->valueSize;
  std::vector<uint8_t> readBuffer(valueSize), writeBuffer(valueSize), batch;
  IOBTCursor reader{}, writer{};
  ioInitCursor(&reader, file, readBuffer.data());
  ioInitCursor(&writer, file, writeBuffer.data());
  bool cancelled = false;
  const uint8_t* value = iobtFirst(&reader);
  constexpr size_t batchValues = 4096;
  while (value && !cancelled) {
    batch.clear();
    while (value && batch.size() < batchValues * valueSize) {
      batch.insert(batch.end(), value, value + valueSize);
      iobtStep(&reader);
      value = ioCurrentValue(&reader);
    }
    swapState(file, &other);  // the new tree in place
    writer.stamp = tree->stamp;
    for (size_t at = 0; at < batch.size() && !cancelled; at += valueSize) {
      IOBTInsertNext(&writer, batch.data() + at);
      cancelled = cancel && *cancel;
    }
    swapState(file, &other);  // the old tree back for reading
  }
  iobtResetCursor(&reader);
  iobtResetCursor(&writer);
  if (cancelled) {
    swapState(file, &other);
    // Written pages of the new tree give their blocks back as well.
    if (tree->rootPage) {
      std::vector<IOBTPage*> pages{tree->rootPage};
      while (!pages.empty()) {
        IOBTPage* page = pages.back();
        pages.pop_back();
        if (!isNilIndex(page->index)) {
          KSMutexGuard guard(file->system->mutex);
          file->size -= page->size;
          ioPutForTransaction(file->system, file->transaction, page->index, page->size / IOBlockSize);
          page->index = IONilIndex;
        }
        if (page->sons)
          for (uint32_t i = 0; i <= nodeCapacity(tree, page->size); ++i)
            if (page->sons[i]) pages.push_back(page->sons[i]);
      }
      pageFreeSubtree(file, tree->rootPage);
    }
    swapState(file, &other);
    tree->inserts += oldCount;
    tree->pageSize = oldPageSize;
    return false;
  }
  // Finished: the old tree's blocks go back and its descriptors are freed.
  swapState(file, &other);  // new tree in the file, old in `other`
  {
    KSMutexGuard guard(file->system->mutex);
    const IOBlockIndex oldRoot =
        other.rootPage && !isNilIndex(other.rootPage->index)
            ? setIndexSizeCode(other.rootPage->index, iobtSizeCode(other.rootPage->size))
            : other.root;
    freeBlocks(file, other.depth, oldRoot);
  }
  if (other.rootPage) pageFreeSubtree(file, other.rootPage);
  file->changed = true;
  return true;
}
