// Pages of the disk B-tree: size codes, the page cache with its three zero
// lists, the dirty-page bookkeeping and the copy-on-write commit and
// rollback of a B-tree file.
//
// Memory on 64-bit hosts: the page descriptor keeps its flag word as
// separate fields and its list links as native pointers; nothing stored
// changes. The cache's reported total size keeps the described arithmetic.
//
// Why the commit order is safe after a crash: every page written by a
// commit gets blocks that the committed tree does not use, and a father is
// written only once each of its changed sons has its blocks (its son
// references name them). The descriptor naming the new root is written
// after all of them by the phased commit, so until that single write the
// old root and every page under it are still whole on disk.
#include <algorithm>
#include <cstring>
#include <vector>

#include "IOBTreePages.h"
#include "IODiskZone.h"
#include "IODriver.h"
#include "IOSystemCheck.h"
#include "KSCipher.h"
#include "KSDiagnostics.h"
#include "KSThread.h"

namespace {

// `size` is in bytes and the file's total shrinks by it, while the disk zone counts in blocks.
// `locked` tells that the caller already holds the system mutex.
void putBlocks(IOFile* file, IOBlockIndex index, uint32_t size, bool locked) {
  IOSystem* system = file->system;
  if (!locked) pthread_mutex_lock(system->mutex);
  file->size -= size;
  ioPutForTransaction(system, file->transaction, index, size / IOBlockSize);
  if (!locked) pthread_mutex_unlock(system->mutex);
}

// --- Zero lists ---------------------------------------------------------------------

void zeroAppend(IOBTCache* cache, IOBTPage* page, uint8_t list) {
  // Each list is a ring whose head is the page that joined first; a new page goes in before the
  // head, which is the tail. The trim takes pages from the head, so the ones released longest ago
  // go first.
  IOBTPage*& head = cache->lists[list];
  if (!head) {
    page->zeroNext = page->zeroPrevious = page;
    head = page;
  } else {
    page->zeroNext = head;
    page->zeroPrevious = head->zeroPrevious;
    head->zeroPrevious->zeroNext = page;
    head->zeroPrevious = page;
  }
  page->zeroList = list;
}

void zeroUnlink(IOBTCache* cache, IOBTPage* page) {
  // A page in no list is accepted, so callers can unlink without asking first.
  if (page->zeroList == IOBTNoList) return;
  IOBTPage*& head = cache->lists[page->zeroList];
  if (page->zeroNext == page) {
    head = nullptr;
  } else {
    page->zeroPrevious->zeroNext = page->zeroNext;
    page->zeroNext->zeroPrevious = page->zeroPrevious;
    if (head == page) head = page->zeroNext;
  }
  page->zeroNext = page->zeroPrevious = nullptr;
  page->zeroList = IOBTNoList;
}

// --- Dirty list -------------------------------------------------------------------------

void dirtyUnlink(IOBTree* tree, IOBTPage* page) {
  // Pages of the dirty ring have non-null links, a lone page pointing at itself; null therefore
  // means not in the list, and the call does nothing.
  if (!page->dirtyNext) return;
  if (page->dirtyNext == page) {
    tree->dirtyHead = nullptr;
  } else {
    page->dirtyPrevious->dirtyNext = page->dirtyNext;
    page->dirtyNext->dirtyPrevious = page->dirtyPrevious;
    if (tree->dirtyHead == page) tree->dirtyHead = page->dirtyNext;
  }
  page->dirtyNext = page->dirtyPrevious = nullptr;
}

// The list holds just those dirty pages that wait for no son, which is why a non-zero count stops
// here. A father joins at the tail when its last unwritten son gets its blocks, so walking from
// the head meets sons before fathers.
void pageInsertInDirtyList(IOFile* file, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  if (page->dirtyNext || page->dirtyPrevious) ksBugCheck("pageInsertInDirtyList: Non-Null Dirty pointers");
  if (page->dirtySons != 0) ksBugCheck("pageInsertInDirtyList: Non-Zero dirtySonCount");
  IOBTPage* head = tree->dirtyHead;
  if (!head) {
    page->dirtyNext = page->dirtyPrevious = page;
    tree->dirtyHead = page;
  } else {
    page->dirtyNext = head;
    page->dirtyPrevious = head->dirtyPrevious;
    head->dirtyPrevious->dirtyNext = page;
    head->dirtyPrevious = page;
  }
}

// --- Buffers ---------------------------------------------------------------------------

void cacheTrimTo(IOBTCache* cache, uint64_t target);

// The target grows with the part of the tree that has descriptors. With a minimum of 100 blocks,
// 20 percent and 600 known blocks, it is 100 + (20 * 500 + 99) / 100 = 200; the 99 rounds up. The
// maximum caps the result.
uint64_t cacheTarget(IOBTCache* cache) {
  const IOBTree* tree = treeOf(cache->file);
  const uint64_t known = cache->descriptorCount * (tree->pageSize / IOBlockSize);
  const uint64_t over = known > cache->minimum ? known - cache->minimum : 0;
  const uint64_t target = cache->minimum + (cache->percent * over + 99) / 100;
  return std::min<uint64_t>(target, cache->maximum);
}

void cacheTrim(IOBTCache* cache) { cacheTrimTo(cache, cacheTarget(cache)); }

void allocateBuffer(IOBTCache* cache, IOBTPage* page) {
  // The new blocks are counted before the trim, so that the trim makes room for this buffer as
  // well.
  cache->allocatedBlocks += page->size / IOBlockSize;
  cache->bufferCount++;
  cacheTrim(cache);
  page->buffer = new uint8_t[page->size];
}

// The descriptor stays with its index and known count, from which cacheReadPage can fetch the
// contents again. A change not yet written would be lost, so callers write first or mean to
// discard it.
void dropBuffer(IOBTCache* cache, IOBTPage* page) {
  if (!page->buffer) return;
  delete[] page->buffer;
  page->buffer = nullptr;
  cache->allocatedBlocks -= page->size / IOBlockSize;
  cache->bufferCount--;
  cache->drops++;
}

// Enciphers (or deciphers) a page image in place: a leaf's values as one
// run, a node's values one by one so that its header and son references
// stay plain. Each value's run is keyed by the page's block and the value's
// byte offset, so no two runs of one page share a key stream.
void transformPage(IOFile* file, KSCipher* cipher, uint8_t* image, IOBlockIndex index, bool encipher) {
  const IOBTree* tree = treeOf(file);
  // The count is read from the image in both directions, which works because the header is never
  // enciphered.
  const uint32_t used = load_be32(image);
  const uint32_t first = uint32_t(file->number);
  const uint32_t second = indexLowWord(index);
  auto run = [&](uint32_t at, uint32_t length) {
    if (encipher) kscEncipher(cipher, first, second + at, image + at, image + at, length);
    else kscDecipher(cipher, first, second + at, image + at, image + at, length);
  };
  if (!(load_be32(image + 4) & 0x80000000u)) {
    if (used) run(IOBTHeaderSize, used);
    return;
  }
  const uint32_t step = tree->valueSize + 8;
  for (uint32_t at = IOBTHeaderSize + 8; at + tree->valueSize <= IOBTHeaderSize + used; at += step)
    run(at, tree->valueSize);
}

void cacheReadPage(IOBTCache* cache, IOBTPage* page);

// Writes a dirty unwritten node's unretained dirty sons first, so that its
// son references name blocks when the cache drops it; false on a full disk.
bool writeSonsFirst(IOBTCache* cache, IOBTPage* page, bool locked);

}  // namespace

bool cacheWritePage(IOBTCache* cache, IOBTPage* page, bool locked);

// --- Size codes ---------------------------------------------------------------------

uint32_t iobtSizeCodeBlocks(uint8_t code) {
  // Codes below 32 are the block count itself. Above, the low four bits give 16 to 31 and the high
  // four a shift: 32 is 16 << 1 = 32 blocks, 33 is 34, 48 is 16 << 2 = 64, and 255 is 31 << 14 =
  // 507904.
  if (code < 32) return code;
  return (16u + code % 16u) << (code / 16u - 1u);
}

uint8_t iobtSizeCode(uint64_t bytes) {
  // An empty size still takes one block. Larger sizes round up to the next size a code can name:
  // 65 blocks get code 49, which is 17 << 2 = 68. Beyond the largest size the code stays 255.
  uint64_t blocks = std::max<uint64_t>(1, blockCountForSize(bytes));
  if (blocks < 32) return uint8_t(blocks);
  for (uint32_t code = 32; code < 256; ++code)
    if (iobtSizeCodeBlocks(uint8_t(code)) >= blocks) return uint8_t(code);
  return 255;
}

// --- Descriptors -----------------------------------------------------------------------

IOBTPage* pageNewDescriptor(IOFile* file, uint32_t size) {
  auto* page = new IOBTPage{};
  // A nil index means that the page has no blocks yet, and a known count of -1 that nobody has
  // read the page.
  page->index = IONilIndex;
  page->size = size;
  page->knownUsed = -1;
  page->zeroList = IOBTNoList;
  treeOf(file)->cache.descriptorCount++;
  return page;
}

namespace {

IOBTPage* descriptorFromReference(IOFile* file, IOBlockIndex reference, IOBTPage* father) {
  const uint8_t code = indexSizeCode(reference);
  // A reference read from a damaged file may name no page at all: it reads
  // as an empty leaf of the tree's page size.
  const bool nil = isNilIndex(stripIndex(reference));
  // The block range is checked with the length the size code names, so that a run starting inside
  // the partition but reaching beyond it is refused too.
  const bool named = !nil && code != 0 && ioBlockInPartition(file->system, reference, iobtSizeCodeBlocks(code));
  if (!named && !nil)
    ioMarkDamaged(file->system, "B-tree file " + std::to_string(file->number) + " names no page");
  IOBTPage* page = pageNewDescriptor(file, named || nil ? iobtCodeBytes(code) : treeOf(file)->pageSize);
  // A nil reference is no damage: it keeps the size its code names, and cacheReadPage builds an
  // empty page for it. The descriptor comes back unretained and without a buffer.
  page->index = named ? stripIndex(reference) : IONilIndex;
  page->father = father;
  return page;
}

// Takes over a detached twin of the page's block: its buffer and count.
void cacheFindDetached(IOBTCache* cache, IOBTPage* page) {
  // Detached pages are keyed by their first block. They lost their father's descriptor but still
  // match the disk, so a hit with a buffer saves the read.
  auto it = cache->detached.find(page->index);
  if (it == cache->detached.end()) return;
  IOBTPage* twin = it->second;
  cache->detached.erase(it);
  zeroUnlink(cache, twin);
  cache->pageHits++;
  if (twin->buffer) {
    page->buffer = twin->buffer;
    twin->buffer = nullptr;
    page->knownUsed = load_be32(page->buffer);
    cache->nodeHits++;
  } else {
    // A twin without a buffer still passes on its count, against which cacheReadPage then checks
    // what it reads.
    page->knownUsed = twin->knownUsed;
  }
  twin->retainCount = 0;
  cacheFreePage(cache, twin);
}

// The header words of a page read from disk against the page: its size,
// and a used count that holds whole values (a leaf) or whole [value, son]
// pairs after son 0 (a node) inside it.
bool pageWordsValid(const IOBTree* tree, const IOBTPage* page) {
  const uint32_t used = load_be32(page->buffer), word = load_be32(page->buffer + 4);
  const uint32_t size = word & 0x7FFFFFFFu, value = tree->valueSize;
  // The lower bound on the page size comes before the subtraction, which could otherwise wrap and
  // let a count of any size pass.
  if (size != page->size || page->size < 2 * IOBTHeaderSize || used > page->size - IOBTHeaderSize) return false;
  if (!(word & 0x80000000u)) return used % value == 0;
  // A node has at least son 0, hence the 8. With 16-byte values, 56 is valid as 8 + 2 * 24, while
  // 50 is not.
  return used >= 8 && (used - 8) % (value + 8) == 0 && (used - 8) / (value + 8) <= nodeCapacity(tree, page->size);
}

// Fills the buffer of a page that has none, trying three sources in turn: a nil index gives an
// empty page, a detached twin its buffer, and otherwise the disk is read, deciphered and checked.
// The node flag is then taken from the header word.
void cacheReadPage(IOBTCache* cache, IOBTPage* page) {
  if (page->buffer) ksBugCheck("cacheReadPage: Unexpected node");
  IOFile* file = cache->file;
  if (isNilIndex(page->index)) {
    allocateBuffer(cache, page);
    std::memset(page->buffer, 0, page->size);
    // The node flag must already be right in the descriptor here, because there is no stored
    // header to learn it from; pageRoot sets it for a new root.
    store_be32(page->buffer + 4, page->size | (page->node ? 0x80000000u : 0));
    return;
  }
  cacheFindDetached(cache, page);
  if (!page->buffer) {
    allocateBuffer(cache, page);
    // A page no device holds (a damaged tree) reads as a damaged page.
    const bool read = IODriverRead(file->system->driver, page->buffer, page->size, page->index) != 0;
    if (read && file->readCipher) transformPage(file, file->readCipher, page->buffer, page->index, false);
    if (!read || !pageWordsValid(treeOf(file), page)) {
      // Every count a cursor or a change takes from the page stays inside
      // it: a damaged page reads as an empty leaf.
      ioMarkDamaged(file->system, "page " + std::to_string(page->index) + " of B-tree file " +
                                      std::to_string(file->number) + " is damaged");
      std::memset(page->buffer, 0, page->size);
      store_be32(page->buffer + 4, page->size);
      // Forgetting an earlier count keeps the check below from stopping the system over a page
      // that was just emptied.
      page->knownUsed = -1;
    }
    const uint32_t used = load_be32(page->buffer);
    if (page->knownUsed != -1 && page->knownUsed != int64_t(used)) ksBugCheck("cacheReadPage: Unexpected count");
    page->knownUsed = used;
    cache->reads++;
  }
  page->node = (load_be32(page->buffer + 4) & 0x80000000u) != 0;
}

bool writeSonsFirst(IOBTCache* cache, IOBTPage* page, bool locked) {
  if (!page->node || !page->sons || page->dirtySons == 0) return true;
  const uint32_t slots = nodeCapacity(treeOf(cache->file), page->size) + 1;
  for (uint32_t i = 0; i < slots && page->dirtySons; ++i) {
    IOBTPage* son = page->sons[i];
    // Dirty with a nil index means without blocks. A dirty son that has an index is already
    // countable as a reference, even if its contents change again, because it is rewritten in the
    // same blocks.
    if (son && son->dirty && isNilIndex(son->index)) {
      if (!son->buffer) ksBugCheck("cacheInsertInZeroList: Unexpected node");
      // Each write that gives a son its blocks lowers dirtySons of this page, which ends the loop
      // early once none is left.
      if (!cacheWritePage(cache, son, locked)) return false;
    }
  }
  return true;
}

// Frees buffers, not descriptors, until the target is met. Lists are tried in the order of their
// numbers, the detached one first, as nothing in the tree points at those pages.
void cacheTrimTo(IOBTCache* cache, uint64_t target) {
  while (cache->allocatedBlocks > target) {
    uint8_t list = IOBTDetachedList;
    while (list < IOBTNoList && !cache->lists[list]) ++list;
    // What remains is retained by someone, so the cache stays above its target until pages are
    // released.
    if (list == IOBTNoList) return;
    IOBTPage* page = cache->lists[list];
    // A dirty page that finds no blocks (full disk) keeps its buffer; the
    // transaction is marked and the cache stays over its target for now.
    if (list != IOBTDetachedList && !cacheWritePage(cache, page, false)) return;
    zeroUnlink(cache, page);
    dropBuffer(cache, page);
  }
}

void cacheInsertInZeroList(IOBTCache* cache, IOBTPage* page);

// Takes the whole subtree under a page apart, deepest sons first, and files each son under its
// block so that a later descent can pick up its buffer. The map holds one page for a block; a
// second one is freed.
void detachSons(IOBTCache* cache, IOBTPage* page) {
  IOBTree* tree = treeOf(cache->file);
  if (page->sons) {
    const uint32_t slots = nodeCapacity(tree, page->size) + 1;
    for (uint32_t i = 0; i < slots; ++i) {
      IOBTPage* son = page->sons[i];
      if (!son) continue;
      detachSons(cache, son);
      son->father = nullptr;
      son->detachOnRelease = false;
      if (!cache->detached.count(son->index)) cache->detached[son->index] = son;
      else cacheFreePage(cache, son);
    }
    delete[] page->sons;
    page->sons = nullptr;
    // The slot count uses the same capacity formula as pageSons, so that the total returns to what
    // it was.
    cache->sonSlotCount -= slots;
  }
}

// Decides what becomes of a page when its last retain goes: freed if a rollback marked it, queued
// for writing if changed, detached if its father was dropped, and otherwise kept as clean. The
// trim at the end may take its buffer at once.
void cacheInsertInZeroList(IOBTCache* cache, IOBTPage* page) {
  IOBTree* tree = treeOf(cache->file);
  if (page->retainCount != 0) ksBugCheck("cacheInsertInZeroList: Unexpected retainCount");
  if (page->zeroNext || page->zeroPrevious) ksBugCheck("cacheInsertInZeroList: Non-Null Zero pointers");
  if (page->freeOnRelease) {
    cacheFreePage(cache, page);
    return;
  }
  if (page->buffer || !page->dirty) {
    // A changed page without a disk image needs its own list, since the trim has to write it
    // before the buffer may go.
    if (page->dirty && !page->written) {
      zeroAppend(cache, page, IOBTDirtyList);
    } else if (page->detachOnRelease) {
      if (page->buffer) zeroAppend(cache, page, IOBTDetachedList);
      detachSons(cache, page);
      page->father = nullptr;
      page->detachOnRelease = false;
      // The root needs no entry in the map, because the tree itself still points at it.
      if (page != tree->rootPage) {
        if (!cache->detached.count(page->index)) {
          cache->detached[page->index] = page;
        } else {
          zeroUnlink(cache, page);
          dropBuffer(cache, page);
          cacheFreePage(cache, page);
          return;
        }
      }
    } else if (page->buffer) {
      zeroAppend(cache, page, IOBTCleanList);
    }
  } else if (!page->written) {
    // A dirty page with neither a buffer nor a written image would have lost its changes.
    ksBugCheck("cacheInsertInZeroList: Unexpected node");
  }
  cacheTrim(cache);
}

}  // namespace

// Gives the page blocks if it has none, brings its header and son references up to date and writes
// it. True also covers the case of nothing to write. On false the page still counts as unwritten,
// and the caller must not drop its buffer.
bool cacheWritePage(IOBTCache* cache, IOBTPage* page, bool locked) {
  if (!page->dirty || page->written) return true;
  IOFile* file = cache->file;
  IOBTree* tree = treeOf(file);
  if (!writeSonsFirst(cache, page, locked)) return false;
  // Blocks are taken once in a transaction. A page changed again after its write keeps its index
  // and goes to the same blocks, so its father's reference stays right.
  if (isNilIndex(page->index)) {
    IOSystem* system = file->system;
    if (!locked) pthread_mutex_lock(system->mutex);
    IOBlockIndex run = ioGet(system, file->transaction, file->diskZone, page->size / IOBlockSize);
    if (!locked) pthread_mutex_unlock(system->mutex);
    // A full disk: the transaction is marked (ioGet did) and must roll back.
    if (isNilIndex(run)) return false;
    file->size += page->size;
    page->index = stripIndex(run);
    // The son now has an index the father can name. When this was the last one, the father enters
    // the dirty list.
    if (page->father) pageDirtySonDecrease(file, page->father);
  }
  store_be32(page->buffer + 4, page->size | (page->node ? 0x80000000u : 0));
  // The buffer may still name the old blocks of a son that has moved; the son descriptors hold the
  // present ones. Sons without a descriptor were not touched, so their stored references stand.
  if (page->node && page->sons) {
    const uint32_t slots = nodeCapacity(tree, page->size) + 1;
    const uint32_t sons = std::min(slots, (pageUsed(page) - 8) / (tree->valueSize + 8) + 1);
    for (uint32_t i = 0; i < sons; ++i)
      if (IOBTPage* son = page->sons[i])
        ioStoreIndex(pageEntries(page) + i * (tree->valueSize + 8),
                     setIndexSizeCode(son->index, iobtSizeCode(son->size)));
  }
  const uint8_t* image = page->buffer;
  std::vector<uint8_t> copy;
  if (file->writeCipher) {
    // The cipher works on a copy because cursors and later changes go on reading the plain cached
    // buffer.
    copy.assign(page->buffer, page->buffer + page->size);
    transformPage(file, file->writeCipher, copy.data(), page->index, true);
    image = copy.data();
  }
  // A page the device refuses fails the file's transaction; in its commit
  // steps, the database (ioDeviceWrite).
  if (!ioDeviceWrite(file->system, file->transaction, image, page->size, page->index)) return false;
  page->knownUsed = pageUsed(page);
  cache->writes++;
  // The page stays dirty until the commit: its image is on disk, but the committed tree does not
  // use it yet. Its buffer may now be dropped and read again.
  page->written = true;
  return true;
}

IOBTPage* cacheRetainPage(IOBTCache* cache, IOBTPage* page) {
  // Leaving the zero list comes first, since reading can trim the cache and must not find this
  // page there. Each retain needs one cacheReleasePage.
  zeroUnlink(cache, page);
  if (!page->buffer) cacheReadPage(cache, page);
  page->retainCount++;
  return page;
}

void cacheReleasePage(IOBTCache* cache, IOBTPage* page) {
  if (page->retainCount == 0) ksBugCheck("cacheReleasePage: Zero retainCount");
  if (--page->retainCount == 0) cacheInsertInZeroList(cache, page);
}

// Frees memory only. It does not clear the father's son slot, the dirty list or the entry among
// the detached pages; callers take care of these.
void cacheFreePage(IOBTCache* cache, IOBTPage* page) {
  if (page->retainCount != 0) ksBugCheck("cacheFreePage: Non-Zero retainCount");
  zeroUnlink(cache, page);
  dropBuffer(cache, page);
  if (page->sons) {
    delete[] page->sons;
    cache->sonSlotCount -= nodeCapacity(treeOf(cache->file), page->size) + 1;
  }
  cache->descriptorCount--;
  delete page;
}

IOBTPage** pageSons(IOFile* file, IOBTPage* node) {
  if (!node->sons) {
    const uint32_t slots = nodeCapacity(treeOf(file), node->size) + 1;
    // The array starts with null pointers, meaning that no descriptor exists yet. There is one
    // slot more than values, as n values separate n + 1 sons.
    node->sons = new IOBTPage*[slots]();
    treeOf(file)->cache.sonSlotCount += slots;
  }
  return node->sons;
}

// The descriptor is made at the first visit and kept in the slot, so that everybody who reaches
// this son shares one page and one retain count. The caller must release the result.
IOBTPage* pageSonAt(IOFile* file, IOBTPage* node, uint32_t i) {
  IOBTree* tree = treeOf(file);
  IOBTPage** sons = pageSons(file, node);
  if (!sons[i]) sons[i] = descriptorFromReference(file, ioLoadIndex(pageEntries(node) + i * (tree->valueSize + 8)), node);
  return cacheRetainPage(&tree->cache, sons[i]);
}

// Retains a son without reading it when its value count is already known. The result may then have
// no buffer, so the caller can use knownUsed alone until it calls cacheAccessPage.
IOBTPage* pageLookAtSon(IOFile* file, IOBTPage* node, uint32_t i) {
  IOBTCache* cache = &treeOf(file)->cache;
  IOBTPage* son = pageSons(file, node)[i];
  if (!son || son->buffer || son->knownUsed < 0) return pageSonAt(file, node, i);
  zeroUnlink(cache, son);
  son->retainCount++;
  cache->lookats++;
  return son;
}

void cacheAccessPage(IOBTCache* cache, IOBTPage* page) {
  if (page->buffer) return;
  const int64_t known = page->knownUsed;
  // The count is put aside and cleared, then compared after the read with what the page really
  // holds.
  page->knownUsed = -1;
  cacheReadPage(cache, page);
  if (page->knownUsed != known) ksBugCheck("cacheAccessPage: Unexpected count");
  cache->accesses++;
  // The look-at turned into a real access, so the counter is left with those that saved a read.
  cache->lookats--;
}

IOBTPage* pageGetSon(IOFile* file, IOBTPage* node, uint32_t offset) {
  // The division gives the same son for the offset of son i and of value i: with a step of 24,
  // both 24 and 32 give 1.
  return pageSonAt(file, node, offset / (treeOf(file)->valueSize + 8));
}

IOBTPage* pageRoot(IOFile* file) {
  IOBTree* tree = treeOf(file);
  if (!tree->rootPage) {
    tree->rootPage = descriptorFromReference(file, file->root, nullptr);
    // For a root without blocks this flag decides whether cacheReadPage builds a node or a leaf; a
    // depth of 1 means that the root is a leaf.
    tree->rootPage->node = file->depth > 1;
  }
  return cacheRetainPage(&tree->cache, tree->rootPage);
}

// --- Dirty pages -------------------------------------------------------------------------

void pageDirtySonIncrease(IOFile* file, IOBTPage* page) {
  // A page that begins to wait for a son leaves the dirty list, or it could be written before that
  // son has blocks to name.
  if (page->dirtySons == 0 && page->dirty) dirtyUnlink(treeOf(file), page);
  page->dirtySons++;
}

void pageDirtySonDecrease(IOFile* file, IOBTPage* page) {
  // The root has no father, so null is accepted.
  if (!page) return;
  if (page->dirtySons == 0) ksBugCheck("pageDirtySonDecrease: Unexpected dirtySonCount");
  if (--page->dirtySons == 0 && page->dirty) pageInsertInDirtyList(file, page);
}

// Must be called before a page is changed. The old blocks are given back and the index is cleared,
// so the page will be written elsewhere. As this changes the father's reference, the father
// becomes dirty as well, and so on up to the root. Each page newly dirtied on that path must be
// retained, as the check runs for it too.
void pagePageDirty(IOFile* file, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  if (page->retainCount == 0) ksBugCheck("pagePageDirty: Unexpected retainCount");
  if (!page->dirty) {
    if (!isNilIndex(page->index)) putBlocks(file, page->index, page->size, false);
    if (page->father) {
      // The father's count rises before the father is made dirty. In the other order it would see
      // no unwritten sons and enter the dirty list too early.
      pageDirtySonIncrease(file, page->father);
      pagePageDirty(file, page->father);
    }
    page->index = IONilIndex;
    page->dirty = true;
    tree->dirtyCount++;
    if (page->dirtySons == 0) pageInsertInDirtyList(file, page);
  }
  if (page->father && !page->father->dirty) ksBugCheck("pagePageDirty: Unexpected clean father");
  // Also for a page that was dirty already: an earlier image on disk no longer matches the buffer.
  page->written = false;
  file->changed = true;
}

void pageMoveSon(IOFile* file, IOBTPage* son, IOBTPage* from, IOBTPage* to) {
  son->father = to;
  if (from == to) return;
  // Just the sons without blocks are in their father's count. The son arrays themselves are not
  // touched here.
  if (son->dirty && isNilIndex(son->index)) {
    pageDirtySonIncrease(file, to);
    pageDirtySonDecrease(file, from);
  }
}

void pageFreePage(IOFile* file, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  if (page->retainCount != 0) ksBugCheck("pageFreePage: Unexpected retainCount");
  if (page->dirtySons != 0) ksBugCheck("pageFreePage: Unexpected dirtySonCount");
  // A page with an index owns blocks to give back. A dirty one without an index owns none but is
  // still counted by its father.
  if (!isNilIndex(page->index)) putBlocks(file, page->index, page->size, false);
  else if (page->dirty) pageDirtySonDecrease(file, page->father);
  if (page->dirty) {
    tree->dirtyCount--;
    dirtyUnlink(tree, page);
  }
  if (page->sons) {
    const uint32_t slots = nodeCapacity(tree, page->size) + 1;
    // Sons moved to another node by pageMoveSon already name their new father and keep it; the
    // ones that remain must not point at the deleted page.
    for (uint32_t i = 0; i < slots; ++i)
      if (page->sons[i] && page->sons[i]->father == page) page->sons[i]->father = nullptr;
  }
  cacheFreePage(&tree->cache, page);
}

namespace {

// Empties the son array of a page under rollback. False means that a son is still dirty: the page
// went back to the tail of the list and has to be tried again after that son.
bool pageRollbackSons(IOFile* file, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  IOBTCache* cache = &tree->cache;
  if (!page->dirty) ksBugCheck("pageRollbackSons: Unexpected !dirty");
  if (!page->sons) return true;
  const int64_t used = page->buffer ? int64_t(pageUsed(page)) : page->knownUsed;
  const uint32_t slots = nodeCapacity(tree, page->size) + 1;
  // Without a usable count, which shows as a value below 8, all slots are looked through.
  const uint32_t count = used < 8 ? slots : std::min<uint32_t>(slots, uint32_t(used - 8) / (tree->valueSize + 8) + 1);
  for (uint32_t i = 0; i < count; ++i) {
    IOBTPage* son = page->sons[i];
    if (!son) continue;
    if (son->dirty) {
      // The page came from the dirty list, so it has no son without blocks; a dirty son found here
      // must have been written and be in the list itself.
      if (isNilIndex(son->index)) ksBugCheck("pageRollbackSons: Unexpected index");
      if (!son->dirtyNext) ksBugCheck("pageRollbackSons: Unexpected dirtyList");
      pageInsertInDirtyList(file, page);
      return false;
    }
    if (son->retainCount == 0) {
      // A son that was rolled back or has no blocks is worth nothing to the committed tree. The
      // others are unchanged, so they are detached with their buffers and found again by the next
      // descent.
      if (son->freeOnRelease || isNilIndex(son->index)) {
        cacheFreePage(cache, son);
      } else {
        zeroUnlink(cache, son);
        son->detachOnRelease = true;
        cacheInsertInZeroList(cache, son);
      }
    }
    page->sons[i] = nullptr;
  }
  delete[] page->sons;
  page->sons = nullptr;
  cache->sonSlotCount -= slots;
  return true;
}

// Undoes the changes in memory from the leaves upwards. Each page leaves the list, lets go of its
// sons and loses its buffer, and the father follows once its count reaches 0.
void pageRollbackFromDirtyList(IOFile* file) {
  IOBTree* tree = treeOf(file);
  IOBTCache* cache = &tree->cache;
  while (IOBTPage* page = tree->dirtyHead) {
    if (!page->dirty) ksBugCheck("pageRollbackFromDirtyList: Unexpected !dirty");
    dirtyUnlink(tree, page);
    if (!pageRollbackSons(file, page)) continue;
    if (isNilIndex(page->index)) pageDirtySonDecrease(file, page->father);
    zeroUnlink(cache, page);
    dropBuffer(cache, page);
    page->index = IONilIndex;
    page->dirty = page->written = false;
    // A cursor may still hold the page, so the descriptor is not deleted here but when the last
    // retain goes, or by the father's pageRollbackSons if nobody holds it.
    page->freeOnRelease = true;
    tree->dirtyCount--;
  }
}

// Turns each dirty page into a clean one, sons before fathers. The writes are told that the system
// mutex is held, so the caller must hold it.
void pageCommitFromDirtyList(IOFile* file) {
  IOBTree* tree = treeOf(file);
  IOBTCache* cache = &tree->cache;
  while (IOBTPage* page = tree->dirtyHead) {
    if (page->dirtySons != 0) ksBugCheck("pageCommitFromDirtyList: Unexpected dirtySonCount");
    dirtyUnlink(tree, page);
    if (!page->buffer && !page->written) ksBugCheck("pageCommitFromDirtyList: Unexpected node");
    // IOBTWritePages gave every page its blocks before the commit began.
    if (!cacheWritePage(cache, page, true)) ksBugCheck("pageCommitFromDirtyList: No blocks");
    page->dirty = page->written = false;
    tree->dirtyCount--;
    if (page->retainCount == 0) {
      // The page may be in the zero list for dirty pages. Taken out and inserted again, it lands
      // in the clean one, where the trim can drop it without writing.
      zeroUnlink(cache, page);
      cacheInsertInZeroList(cache, page);
    }
  }
}

}  // namespace

// Must be called without the system mutex, which cacheWritePage takes itself for new blocks. The
// pages stay dirty and in the list for the commit or the rollback. False leaves the rest
// unwritten, and the transaction has to roll back.
bool IOBTWritePages(IOFile* file) {
  IOBTree* tree = treeOf(file);
  IOBTPage* head = tree->dirtyHead;
  if (!head) return true;
  // Pages whose last unwritten son gets its blocks join the tail of the
  // queue, so one pass round it writes every dirty page, sons first.
  IOBTPage* page = head;
  do {
    if (!cacheWritePage(&tree->cache, page, false)) return false;
    // The link is read after the write, because the write may have put the father into the list
    // right behind this page.
    page = page->dirtyNext;
  } while (page != head);
  return true;
}

bool IOBTCommitPages(IOFile* file) {
  IOBTree* tree = treeOf(file);
  if (!file->changed) return false;
  pageCommitFromDirtyList(file);
  // A changed root moved to new blocks, so the reference to be stored is made anew from its
  // descriptor, size code included.
  if (tree->rootPage) file->root = setIndexSizeCode(tree->rootPage->index, iobtSizeCode(tree->rootPage->size));
  file->changed = false;
  if (tree->dirtyCount != 0) ksBugCheck("IOBTCommitPages: Unexpected dirtyCount");
  return true;
}

bool IOBTRollbackPages(IOFile* file) {
  IOBTree* tree = treeOf(file);
  if (!file->changed) return false;
  pageRollbackFromDirtyList(file);
  // A root without an index was dirty and is now undone. Forgetting it makes pageRoot build a new
  // descriptor from file->root, which still names the committed one. A root that a cursor holds is
  // freed at its release.
  if (tree->rootPage && isNilIndex(tree->rootPage->index)) {
    IOBTPage* root = tree->rootPage;
    tree->rootPage = nullptr;
    if (root->retainCount == 0) cacheFreePage(&tree->cache, root);
  }
  file->changed = false;
  if (tree->dirtyCount != 0) ksBugCheck("IOBTRollbackPages: Unexpected dirtyCount");
  return true;
}

// --- Whole trees ----------------------------------------------------------------------------

void freeBlocks(IOFile* file, int levels, IOBlockIndex reference) {
  // `levels` is the height of the subtree. Leaves are freed by their reference alone and not read;
  // nodes are read from the disk, past the cache.
  if (levels == 0) return;
  const uint32_t size = iobtCodeBytes(indexSizeCode(reference));
  const IOBlockIndex index = stripIndex(reference);
  if (levels > 1) {
    std::vector<uint8_t> node(size);
    const bool read = IODriverRead(file->system->driver, node.data(), size, index) != 0;
    const uint32_t used = read ? load_be32(node.data()) : 0;
    const uint32_t sizeWord = read ? load_be32(node.data() + 4) & 0x7FFFFFFFu : 0;
    // The sons of a node that cannot be read whole stay where they are:
    // a damaged tree loses blocks instead of freeing blocks it never owned.
    if (!read || sizeWord < used || sizeWord != size) {
      ioMarkDamaged(file->system, "node " + std::to_string(index) + " of B-tree file " + std::to_string(file->number) +
                                      " is damaged");
      return;
    }
    const uint32_t step = treeOf(file)->valueSize + 8;
    // The used count is 8 + n * step, so the loop meets n + 1 sons: with 16-byte values and a
    // count of 56, the ones at 0, 24 and 48.
    for (uint32_t at = 0; at < used; at += step) freeBlocks(file, levels - 1, ioLoadIndex(node.data() + 8 + at));
  }
  file->size -= size;
  ioPutForTransaction(file->system, file->transaction, index, size / IOBlockSize);
}

void IOBTFreeBlocks(IOFile* file) {
  IOBTree* tree = treeOf(file);
  // The walk follows the tree as it is on disk, which would be wrong while changed pages wait in
  // the cache.
  if (file->changed || tree->dirtyCount != 0) ksBugCheck("IOBTFreeBlocks: Unexpected dirty");
  const IOBlockIndex bare = stripIndex(file->root);
  if (!isNilIndex(bare)) freeBlocks(file, file->depth, file->root);
  // An empty tree keeps a nil root that still carries the size code of the tree's page size, so a
  // first page gets that size.
  file->root = setIndexSizeCode(IONilIndex, iobtSizeCode(tree->pageSize));
  file->depth = 0;
  tree->valueCount = 0;
}

namespace {

// Walks the tree sons before fathers; visit(page) runs on each retained page.
template <typename Visit>
bool walkTree(IOFile* file, IOBTPage* page, int level, const volatile int* cancel, Visit visit) {
  IOBTree* tree = treeOf(file);
  if (page->node) {
    const uint32_t sons = (pageUsed(page) - 8) / (tree->valueSize + 8) + 1;
    for (uint32_t i = 0; i < sons; ++i) {
      // Each page on the path from the root stays retained while its sons are visited, as
      // pagePageDirty demands of the fathers it makes dirty.
      IOBTPage* son = pageSonAt(file, page, i);
      const bool done = walkTree(file, son, level + 1, cancel, visit);
      cacheReleasePage(&tree->cache, son);
      if (!done || (cancel && *cancel)) return false;
    }
  }
  visit(page);
  return true;
}

// Gives a written dirty page's new blocks back and counts it again as an
// unwritten son of its father.
void unwritePage(IOFile* file, IOBTPage* page) {
  putBlocks(file, page->index, page->size, false);
  page->index = IONilIndex;
  page->written = false;
  // The father now waits for this son again and leaves the dirty list if it was there.
  if (page->father) pageDirtySonIncrease(file, page->father);
  // It joined the dirty list when its own count was 0; it stays there.
}

}  // namespace

// Marks pages outside the file's zone for writing to new blocks and returns how many blocks that
// concerns. Nothing is written here; the blocks come with the next cacheWritePage of each page.
uint64_t IOBTMovePages(IOFile* file) {
  IOBTree* tree = treeOf(file);
  if (file->depth == 0) return 0;
  uint64_t moved = 0;
  IOBTPage* root = pageRoot(file);
  walkTree(file, root, 1, nullptr, [&](IOBTPage* page) {
    // A clean father loses its index when a son is made dirty, so by its own visit it is already
    // due to move and is passed over, also in the count.
    if (isNilIndex(page->index) || ioIsInFileZone(file, page->index)) return;
    moved += page->size / IOBlockSize;
    if (page->dirty) unwritePage(file, page);
    else pagePageDirty(file, page);
  });
  cacheReleasePage(&tree->cache, root);
  return moved;
}

// Does the same for each page that has blocks, wherever it lies. A cancel between sons returns
// false and leaves the pages handled so far dirty; the tree is whole either way.
bool IOBTRewritePages(IOFile* file, const volatile int* cancel) {
  IOBTree* tree = treeOf(file);
  if (file->depth == 0) return true;
  IOBTPage* root = pageRoot(file);
  const bool done = walkTree(file, root, 1, cancel, [&](IOBTPage* page) {
    if (isNilIndex(page->index)) return;
    if (!page->dirty) pagePageDirty(file, page);
    else unwritePage(file, page);
  });
  cacheReleasePage(&tree->cache, root);
  return done;
}

void pageFreeSubtree(IOFile* file, IOBTPage* page) {
  IOBTree* tree = treeOf(file);
  if (page->sons) {
    const uint32_t slots = nodeCapacity(tree, page->size) + 1;
    for (uint32_t i = 0; i < slots; ++i)
      if (IOBTPage* son = page->sons[i]) pageFreeSubtree(file, son);
  }
  // Retains are ignored, so no cursor may use these pages any longer. Disk blocks are not given
  // back; this clears memory only.
  page->retainCount = 0;
  if (page->dirty) {
    pageDirtyUnlink(file, page);
    tree->dirtyCount--;
  }
  cacheFreePage(&tree->cache, page);
}

void pageDirtyUnlink(IOFile* file, IOBTPage* page) { dirtyUnlink(treeOf(file), page); }

void pageFreeTree(IOFile* file) {
  IOBTree* tree = treeOf(file);
  if (tree->rootPage) pageFreeSubtree(file, tree->rootPage);
  tree->rootPage = nullptr;
  // Freeing a page does not alter the map, so the loop may go on over entries whose pages are
  // gone; the map is cleared after it.
  for (auto& entry : tree->cache.detached) pageFreeSubtree(file, entry.second);
  tree->cache.detached.clear();
}

// --- Cache parameters, flushing, preload, statistics ----------------------------------------

void cacheSetParameters(IOFile* file, uint32_t minimum, uint32_t maximum, uint32_t percent) {
  // Values that contradict each other are ignored without a message, and the old ones stay.
  if (maximum < minimum || percent > 100) return;
  IOBTCache* cache = &treeOf(file)->cache;
  cache->minimum = minimum;
  cache->maximum = maximum;
  cache->percent = percent;
  // The parameters are part of the stored descriptor, so changing them counts as a change of the
  // file.
  file->changed = true;
  cacheTrim(cache);
}

void cacheGetParameters(IOFile* file, uint32_t* minimum, uint32_t* maximum, uint32_t* percent) {
  const IOBTCache* cache = &treeOf(file)->cache;
  *minimum = cache->minimum;
  *maximum = cache->maximum;
  *percent = cache->percent;
}

void cacheFlushPages(IOFile* file) {
  IOBTree* tree = treeOf(file);
  // A target of 0 writes the unretained dirty pages and drops each buffer that nobody holds.
  cacheTrimTo(&tree->cache, 0);
  if (tree->rootPage && !isNilIndex(tree->rootPage->index))
    file->root = setIndexSizeCode(tree->rootPage->index, iobtSizeCode(tree->rootPage->size));
}

uint32_t cachePreload(IOFile* file) {
  IOBTree* tree = treeOf(file);
  IOBTCache* cache = &tree->cache;
  if (cache->minimum == 0 || file->depth == 0) return 0;
  const uint64_t span = cache->maximum > cache->minimum ? cache->maximum - cache->minimum : 0;
  // Unlike cacheTarget, this uses the full span between the limits: a minimum of 100, a maximum of
  // 600 and 20 percent give 200 blocks.
  const uint64_t target = std::min<uint64_t>(cache->minimum + (cache->percent * span + 99) / 100, cache->maximum);
  uint64_t loaded = 0;
  IOBTPage* root = pageRoot(file);
  if (file->depth == 1) {
    loaded = root->size / IOBlockSize;
  } else {
    // Inner pages first, then leaves, each pass depth first in son order.
    for (int wantLeaves = 0; wantLeaves < 2 && loaded < target; ++wantLeaves) {
      std::vector<IOBTPage*> stack{root};
      while (!stack.empty() && loaded < target) {
        IOBTPage* node = stack.back();
        stack.pop_back();
        const uint32_t sons = (pageUsed(node) - 8) / (tree->valueSize + 8) + 1;
        std::vector<IOBTPage*> inner;
        for (uint32_t i = 0; i < sons && loaded < target; ++i) {
          IOBTPage* son = pageSonAt(file, node, i);
          // The first pass counts inner pages and the second leaves, so that no page is counted
          // twice against the target.
          if (son->node || wantLeaves) loaded += son->node == !wantLeaves ? son->size / IOBlockSize : 0;
          if (son->node) inner.push_back(son);
          cacheReleasePage(cache, son);
        }
        // Pushed in reverse, the first son lies on top of the stack and is visited next. Each
        // stacked node is retained again, since the release above may have let the trim drop its
        // buffer.
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) {
          cacheRetainPage(cache, *it);
          stack.push_back(*it);
        }
        if (node != root) cacheReleasePage(cache, node);
      }
      // Reaching the target leaves nodes on the stack whose retains still have to be given back;
      // the root's single retain is released at the end.
      for (IOBTPage* node : stack)
        if (node != root) cacheReleasePage(cache, node);
    }
  }
  cacheReleasePage(cache, root);
  return uint32_t(loaded);
}

bool cacheStatistics(IOFile* file, IOBTStatistics* s) {
  const IOBTree* tree = treeOf(file);
  const IOBTCache* c = &tree->cache;
  *s = IOBTStatistics{};
  s->depth = file->depth;
  s->pageSize = tree->pageSize;
  s->valueCount = tree->valueCount;
  s->inserts = tree->inserts;
  s->updates = tree->updates;
  s->removes = tree->removes;
  s->minimum = c->minimum;
  s->maximum = c->maximum;
  s->percent = c->percent;
  s->allocatedBlocks = uint32_t(c->allocatedBlocks);
  s->allocatedPages = uint32_t(c->descriptorCount);
  s->allocatedNodes = uint32_t(c->bufferCount);
  s->allocatedSonRefs = uint32_t(c->sonSlotCount);
  s->totalSize = uint32_t(48 * c->descriptorCount + 512 * c->allocatedBlocks + 4 * c->sonSlotCount + 344);
  s->detachedCached = c->detached.size();
  // The order of these counters has to match the numbers of the zero lists.
  uint64_t* counts[3] = {&s->detachedPages, &s->cleanPages, &s->dirtyPages};
  for (int list = 0; list < 3; ++list) {
    if (const IOBTPage* head = c->lists[list]) {
      const IOBTPage* page = head;
      do {
        ++*counts[list];
        page = page->zeroNext;
      } while (page != head);
    }
  }
  s->pageHits = c->pageHits;
  s->nodeHits = c->nodeHits;
  s->reads = c->reads;
  s->writes = c->writes;
  s->drops = c->drops;
  s->lookats = c->lookats;
  s->accesses = c->accesses;
  return true;
}

bool ioSetPageSize(IOFile* file, uint32_t bytes) {
  IOBTree* tree = treeOf(file);
  // The size is rounded up to one that a size code can name, so 33 blocks become 34. Pages that
  // exist keep their own size, which their references carry.
  const uint32_t size = iobtCodeBytes(iobtSizeCode(bytes));
  if (size < 16 + tree->valueSize + 8) return false;
  const uint32_t k = nodeCapacity(tree, size);
  // The reserve, rounded up, plus 5 must stay below the values a node can hold. With 20 percent,
  // 10 values pass as 2 + 5 = 7, while 6 values are refused.
  if ((tree->reservePercent * k + 99) / 100 + 5 >= k) return false;
  tree->pageSize = size;
  file->changed = true;
  return true;
}

// --- The file object side ----------------------------------------------------------------------

void iobtLoadFile(IOFile* file, const IOFileDescr& descr, void* compareArgument, IOCompareFunction compare) {
  if (!file->tree) file->tree = new IOBTree{};
  IOBTree* tree = file->tree;
  tree->valueSize = descr.valueSize;
  // Powers of two from 2 to 128 get a shift, 16 for example 4; for other sizes 0 tells ioSearch to
  // multiply.
  tree->valueShift = 0;
  for (uint32_t shift = 1; shift <= 7; ++shift)
    if (descr.valueSize == (1u << shift)) tree->valueShift = shift;
  tree->pageSize = std::max<uint32_t>(descr.pageBlocks, 1) * IOBlockSize;
  tree->reservePercent = descr.treeParameter;
  tree->valueCount = descr.valueCount;
  // A rollback passes no compare function, and the one set at the first load stays in use.
  if (compare) {
    tree->compare = compare;
    tree->compareArgument = compareArgument;
  }
  tree->cache.file = file;
  tree->cache.minimum = descr.cacheMinimum;
  tree->cache.maximum = descr.cacheMaximum;
  tree->cache.percent = descr.cachePercent;
  file->root = descr.root;
  file->depth = descr.depth;
  file->size = descr.size;
  file->changed = false;
}

// The counterpart of iobtLoadFile: what is stored here must be what is read there. The root is the
// one IOBTCommitPages set, so the commit of the pages comes first.
void iobtStoreDescr(IOFile* file, IOFileDescr* descr) {
  const IOBTree* tree = treeOf(file);
  descr->depth = file->depth;
  descr->pageBlocks = uint16_t(tree->pageSize / IOBlockSize);
  descr->valueSize = tree->valueSize;
  descr->valueCount = tree->valueCount;
  descr->root = file->root;
  descr->size = file->size;
  descr->cacheMinimum = tree->cache.minimum;
  descr->cacheMaximum = tree->cache.maximum;
  descr->cachePercent = uint8_t(tree->cache.percent);
  descr->treeParameter = tree->reservePercent;
}

void iobtRollbackFile(IOFile* file, const IOFileDescr& descr) {
  IOBTree* tree = treeOf(file);
  // The pages are rolled back before the old descriptor is loaded, because iobtLoadFile resets
  // `changed`, without which IOBTRollbackPages would do nothing.
  IOBTRollbackPages(file);
  // A root whose blocks the stored descriptor no longer names (a page-size
  // change or a freed tree) is dropped; the committed root is read again.
  if (tree->rootPage && tree->rootPage->index != stripIndex(descr.root)) {
    pageFreeSubtree(file, tree->rootPage);
    tree->rootPage = nullptr;
  }
  // The new stamp makes the cursors of this file stale, so the cursor calls that test it search
  // for their value again instead of trusting slots from before the rollback.
  tree->stamp++;
  iobtLoadFile(file, descr, nullptr, nullptr);
}
