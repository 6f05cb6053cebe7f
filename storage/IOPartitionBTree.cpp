/*
 * Keeps sorted 8- or 16-byte values in a copy-on-write B-tree whose pages are read on first use
 * and then stay in memory. Searches and steps leave a cursor holding the path from root to
 * position; insertion and removal work through that path, changing a leaf first and passing splits
 * or merges up to its parents. A changed page gives up its block at once and has none until the
 * commit. The commit runs in a fixed order: getIndex assigns blocks and stores them in the
 * parents, IOPBTCommitPages writes, IOPBTCommitHandle names the new root. IOPBTTakeFreeIndices
 * must drain the given-up blocks in between operations, as their list is bounded.
 */
#include "IOPartitionBTree.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "IOPartitionSystem.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"

// Removal leaves the cursor on the value that followed the removed one.
// When only the leaf's tail moved, the slot already names it. When pages
// were merged or balanced, the values moved in ways awkward to follow slot
// by slot, so the removal searches for the removed value instead: the first
// value not ordering before it is the one that followed (the tree is in
// memory; the search reads nothing).

namespace {

using Tree = IOPartitionBTree;
using Page = IOPBTPage;
using Cursor = IOPBTCursor;

// A page starts with its used length in bytes, not a number of values. A leaf then packs values;
// an inner page alternates child index and key and ends with a child index. With 16-byte values
// child j lies at 24j and key j at 24j + 8, so three keys give a length of 80.
constexpr uint32_t kHeader = 8;
constexpr uint32_t kIndexSize = 8;
// Values a page should have spare after a merge, and the number below which it is refilled from a
// sibling. The gap between the two limits keeps alternate insertions and removals from splitting
// and merging the same page again and again.
constexpr uint32_t kSlack = 2;

// Drops the upper half of the stored 64-bit length. That loses nothing for a page read from a
// block, because countFits has already compared all 64 bits with the page's capacity.
uint32_t pageN(const Page* p) { return static_cast<uint32_t>(load_be64(p->bytes.data())); }
void setN(Page* p, uint32_t n) { store_be64(p->bytes.data(), n); }
uint8_t* at(Page* p, uint32_t x) { return p->bytes.data() + kHeader + x; }
uint32_t stride(const Tree* t) { return t->valueSize + kIndexSize; }
uint32_t leafBytes(const Tree* t) { return t->leafCapacity * t->valueSize; }
uint32_t nodeBytes(const Tree* t) { return t->nodeCapacity * stride(t) + kIndexSize; }
// Valid for inner pages alone: the one child index without a key is taken off before dividing, so
// a length of 80 with a stride of 24 gives (80 - 8) / 24 = 3 keys and four children.
uint32_t keysOf(const Tree* t, const Page* p) { return (pageN(p) - kIndexSize) / stride(t); }
bool isLeaf(const Page* p) { return p->height == 0; }
// Zeroes the unused tail. Pages are written whole, so values that moved to another page would
// otherwise be stored here a second time.
void clearFrom(Tree* t, Page* p, uint32_t x) {
  std::memset(at(p, x), 0, t->pageSize - kHeader - x);
}

Page* newPage(Tree* t, uint32_t height) {
  Page* p = new Page{};
  p->blockIndex = IONilIndex;
  p->height = height;
  // One entry more than there are keys. A null entry means the child has not been read yet, and
  // the index in the page's bytes is then its only reference; code that moves children must move
  // both.
  if (height > 0) p->children.assign(t->nodeCapacity + 1, nullptr);
  p->bytes.assign(t->pageSize, 0);
  return p;
}

void freeAll(Page* p) {
  if (!p) return;
  for (Page* child : p->children) freeAll(child);
  delete p;
}

// A page comes from a file: it is used only when its count fits its level,
// so that a damaged block can never send a position past the page.
bool countFits(const Tree* t, const Page* p) {
  // An inner page needs at least one key, since the binary search cannot run over zero items. An
  // empty leaf passes this test.
  const uint64_t n = load_be64(p->bytes.data());
  return p->height == 0 ? n % t->valueSize == 0 && n <= leafBytes(t)
                        : n >= kIndexSize + stride(t) && (n - kIndexSize) % stride(t) == 0 && n <= nodeBytes(t);
}

// Null when the block cannot be read or its count does not fit.
Page* tryReadPage(Tree* t, IOBlockIndex index, uint32_t height, bool* unreadable, uint64_t* count = nullptr) {
  IOPartitionSystem* s = t->system;
  *unreadable = index == IONilIndex || !s || !s->driverRead;
  if (*unreadable) return nullptr;
  Page* p = newPage(t, height);
  p->blockIndex = index;
  *unreadable = !s->driverRead(s, p->bytes.data(), t->pageSize, index);
  // Handed out before the page is deleted, so that readPage can name the bad count in its message.
  if (count) *count = load_be64(p->bytes.data());
  if (*unreadable || !countFits(t, p)) {
    delete p;
    return nullptr;
  }
  return p;
}

// The strict form of tryReadPage for normal work: a block that cannot be read or has a bad count
// ends the process, so callers never test for null.
Page* readPage(Tree* t, IOBlockIndex index, uint32_t height) {
  bool unreadable = false;
  uint64_t n = 0;
  Page* p = tryReadPage(t, index, height, &unreadable, &n);
  if (unreadable) ksBugCheck("iopaPageAccess: cannot read block %d", static_cast<int>(indexBlock(index)));
  if (!p)
    ksBugCheck("iopaPageAccess: Unexpected count %" PRIu64 " in block %d", n, static_cast<int>(indexBlock(index)));
  return p;
}

// Loads p's sons below it; adds the values met to *values.
bool loadBelow(Tree* t, Page* p, uint64_t* values) {
  if (isLeaf(p)) {
    *values += pageN(p) / t->valueSize;
    return true;
  }
  const uint32_t keys = keysOf(t, p);
  *values += keys;
  for (uint32_t j = 0; j <= keys; ++j) {
    // Children already in memory are kept, as they may hold changes their blocks do not. Heights
    // fall by one per level, so the recursion ends at the leaves whatever the blocks contain.
    if (!p->children[j]) {
      bool unreadable = false;
      p->children[j] = tryReadPage(t, load_be64(at(p, j * stride(t))), p->height - 1, &unreadable);
      if (!p->children[j]) return false;
    }
    if (!loadBelow(t, p->children[j], values)) return false;
  }
  return true;
}

Page* rootOf(Tree* t) {
  // The saved handle names the root only until it is loaded; from then on rootPage is the truth
  // and saved.root may be out of date until the next commit.
  if (!t->rootPage && t->depth > 0) t->rootPage = readPage(t, t->saved.root, t->depth - 1);
  return t->rootPage;
}

Page* childOf(Tree* t, Page* p, uint32_t j) {
  if (!p->children[j]) p->children[j] = readPage(t, load_be64(at(p, j * stride(t))), p->height - 1);
  return p->children[j];
}

// The old block is only noted here, not overwritten, so the last committed tree stays readable. A
// page with a nil index has nothing to give, which makes a second call harmless. The list is
// emptied by IOPBTTakeFreeIndices alone; filling it ends the process.
void giveUpBlock(Tree* t, Page* p, const char* overrun) {
  if (p->blockIndex == IONilIndex) return;
  if (t->freeCount >= IOPBTFreeIndexLimit) ksBugCheck("%s", overrun);
  t->freeIndices[t->freeCount++] = p->blockIndex;
  p->blockIndex = IONilIndex;
}

// Leaves are not on the dirty list: commit reaches them through their
// parents, which are always changed with them.
void pageDirty(Tree* t, Page* p) {
  // A page enters the list and the count once per commit. New entries go to the front, and
  // markPath works upwards, so a parent marked after its child stands before it in the list.
  if (p->dirty) return;
  giveUpBlock(t, p, "iopaPageDirty: freeIndices overrun");
  p->dirty = true;
  t->dirtyCount++;
  if (!isLeaf(p)) {
    p->newer = nullptr;
    p->older = t->dirtyList;
    if (t->dirtyList) t->dirtyList->newer = p;
    t->dirtyList = p;
  }
}

void freePage(Tree* t, Page* p) {
  // A page that is already dirty has normally lost its block, so this mostly matters for clean
  // siblings swallowed by a merge. The caller must have moved the children elsewhere, since they
  // are not freed here.
  giveUpBlock(t, p, "iopaFreePage: freeIndices overrun");
  if (p->dirty) {
    if (!isLeaf(p)) {
      if (p->newer) p->newer->older = p->older;
      else t->dirtyList = p->older;
      if (p->older) p->older->newer = p->newer;
    }
    t->dirtyCount--;
  }
  delete p;
}

// ---- Cursor stack -----------------------------------------------------------

void initCursor(Cursor* c, Tree* t) {
  *c = Cursor{};
  c->tree = t;
  // Free slots and the path share one array, chained by index through link. Because the links are
  // not pointers, a cursor can be copied as plain data and its stack still holds.
  c->freeSlot = 0;
  for (int i = 0; i < IOPBTCursorSlots; ++i) c->slots[i].link = i + 1 < IOPBTCursorSlots ? i + 1 : -1;
  c->stackTop = c->stackBottom = -1;
}

IOPBTSlot& top(Cursor* c) { return c->slots[c->stackTop]; }

void push(Cursor* c, Page* p, uint32_t position) {
  int32_t s = c->freeSlot;
  if (s < 0) ksBugCheck("ioPushPage: Cursor stack overflow");
  // The free list must advance before the slot is overwritten, because the same link field then
  // points to the slot below in the stack.
  c->freeSlot = c->slots[s].link;
  c->slots[s] = IOPBTSlot{c->stackTop, p, position};
  if (c->stackTop < 0) c->stackBottom = s;
  c->stackTop = s;
  c->stackDepth++;
}

void pop(Cursor* c) {
  int32_t s = c->stackTop;
  c->stackTop = c->slots[s].link;
  c->slots[s].link = c->freeSlot;
  c->freeSlot = s;
  c->stackDepth--;
  if (c->stackTop < 0) c->stackBottom = -1;
}

void emptyStack(Cursor* c) {
  while (c->stackTop >= 0) pop(c);
}

const uint8_t* current(Cursor* c) {
  if (c->stackTop < 0) return nullptr;
  IOPBTSlot& s = top(c);
  // Null past the end of a page. In an inner page the position must be at a key, a child position
  // plus 8; the last child plus 8 equals the length and so also gives null.
  return s.position < pageN(s.page) ? at(s.page, s.position) : nullptr;
}

// From the top slot down to a leaf, along first or last children.
void descend(Cursor* c, bool last) {
  Tree* t = c->tree;
  for (;;) {
    IOPBTSlot& s = top(c);
    if (isLeaf(s.page)) return;
    Page* child = childOf(t, s.page, s.position / stride(t));
    uint32_t n = pageN(child);
    // An inner page is entered at its last child, 8 bytes before the end, and a leaf at its last
    // value.
    push(c, child, !last ? 0 : isLeaf(child) ? n - t->valueSize : n - kIndexSize);
  }
}

void markPath(Cursor* c) {
  for (int32_t s = c->stackTop; s >= 0; s = c->slots[s].link) {
    // A dirty page always has dirty ancestors, so the walk can stop at the first one. Marking a
    // page without its path would break this, and the commit would never reach it.
    if (c->slots[s].page->dirty) return;
    pageDirty(c->tree, c->slots[s].page);
  }
}

// ---- Search and stepping ----------------------------------------------------

// Binary search over m items: returns the last probe, r its comparison.
uint32_t probe(Tree* t, Page* p, uint32_t m, uint32_t first, uint32_t spacing, uint32_t shift,
               const void* key, int* r) {
  // Finds the first item the key does not order after. Equality does not stop it, so a key that
  // equals several values lands on the first. With five items and a key between items 2 and 3 it
  // probes 2, then 3, then 3 again and returns 3. Only when the key follows every item is r still
  // positive. m must not be 0.
  uint32_t lo = 0, hi = m - 1, mid;
  for (;;) {
    mid = (lo + hi) / 2;
    uint32_t x = first + (shift ? mid << shift : mid * spacing);
    *r = t->compare(t->compareContext, key, at(p, x));
    if (lo == hi) return mid;
    if (*r > 0) lo = mid + 1;
    else hi = mid;
  }
}

// Returns 1 with the cursor on the first value equal to the key, or 0 with it on the first value
// after the key, which is also where insertCurrent would put it. If all values order before the
// key, the slot stays just past the last leaf and atEnd is set.
int search(Cursor* c, const void* key) {
  Tree* t = c->tree;
  emptyStack(c);
  c->atBeginning = c->atEnd = true;
  c->atLast = false;
  c->timeStamp = t->timeStamp;
  if (t->depth == 0) return 0;
  Page* p = rootOf(t);
  int32_t match = -1;
  int r = 1;
  for (uint32_t level = 0; level + 1 < t->depth; ++level) {
    uint32_t k = keysOf(t, p);
    uint32_t mid = probe(t, p, k, kIndexSize, stride(t), 0, key, &r);
    // On equality the search still goes into the child left of the key, because an equal value may
    // lie there and would come first. The slot is remembered in match in case none does; a match
    // lower down replaces it.
    uint32_t j = r <= 0 ? mid : mid + 1;
    push(c, p, j * stride(t));
    if (r == 0) match = c->stackTop;
    c->atEnd = c->atEnd && j == k;
    p = childOf(t, p, j);
  }
  uint32_t n = pageN(p);
  uint32_t position = 0;
  r = 1;
  if (n > 0) {
    uint32_t mid = probe(t, p, n / t->valueSize, 0, t->valueSize, t->valueShift, key, &r);
    position = (mid << t->valueShift) + (r > 0 ? t->valueSize : 0);
  }
  push(c, p, position);
  // True when the position is at the tree's last value, found or not, since only a path of last
  // children keeps atEnd set this far.
  if (c->atEnd && position + t->valueSize == n) c->atLast = true;
  c->atEnd = c->atEnd && position >= n;
  // Standing on a value (or past all of them) is never "before the first".
  c->atBeginning = false;
  if (r == 0) return 1;
  if (match >= 0) {
    while (c->stackTop != match) pop(c);
    // Adding 8 turns a child position into that of the key right after the child, so the slot now
    // names the equal key itself.
    top(c).position += kIndexSize;
    return 1;
  }
  // The following value is a key above: each pop goes up one level and moves from the child to the
  // key behind it. With a stride of 24, child 2 at 48 becomes key 2 at 56. Since atEnd is false,
  // some level has such a key.
  if (!c->atEnd && position >= n) {
    pop(c);
    for (;;) {
      if (c->stackTop < 0) ksBugCheck("ioSearch: Was at end");
      top(c).position += kIndexSize;
      if (top(c).position < pageN(top(c).page)) break;
      pop(c);
    }
  }
  return 0;
}

// Starts a fresh walk at the first or last value. On an empty tree both end flags are set and the
// stack stays empty.
const uint8_t* edge(Cursor* c, bool last) {
  Tree* t = c->tree;
  emptyStack(c);
  c->atEnd = c->atBeginning = true;
  c->atLast = false;
  if (t->depth == 0) return nullptr;
  Page* root = rootOf(t);
  uint32_t n = pageN(root);
  push(c, root, !last ? 0 : isLeaf(root) ? n - t->valueSize : n - kIndexSize);
  descend(c, last);
  c->atEnd = c->atBeginning = false;
  c->timeStamp = t->timeStamp;
  return current(c);
}

const uint8_t* stepNext(Cursor* c) {
  Tree* t = c->tree;
  if (c->atBeginning) return edge(c, false);
  if (c->stackTop < 0) return nullptr;
  IOPBTSlot& s = top(c);
  // The same addition serves both kinds of page: in a leaf it reaches the next value, in an inner
  // page it passes the key and reaches the child right of it, whose leftmost leaf holds the next
  // value.
  s.position += t->valueSize;
  if (!isLeaf(s.page)) {
    descend(c, false);
    return current(c);
  }
  if (s.position < pageN(s.page)) return current(c);
  for (pop(c); c->stackTop >= 0; pop(c)) {
    top(c).position += kIndexSize;
    if (top(c).position < pageN(top(c).page)) return current(c);
  }
  c->atEnd = true;
  return nullptr;
}

const uint8_t* stepPrevious(Cursor* c) {
  Tree* t = c->tree;
  if (c->atEnd) return edge(c, true);
  if (c->stackTop < 0) return nullptr;
  IOPBTSlot& s = top(c);
  if (s.position > 0) {
    if (isLeaf(s.page)) {
      s.position -= t->valueSize;
    } else {
      s.position -= kIndexSize;
      descend(c, true);
    }
    return current(c);
  }
  for (pop(c); c->stackTop >= 0; pop(c)) {
    if (top(c).position > 0) {
      // A climbing slot names child j; going back one value size gives key j - 1. With 16-byte
      // values, child 2 at 48 leads to key 1 at 32.
      top(c).position -= t->valueSize;
      return current(c);
    }
  }
  c->atBeginning = true;
  return nullptr;
}

// ---- Insertion --------------------------------------------------------------

// Puts separator key and new right child r into the node of slot ps, after
// the child the slot names; ps < 0 makes a new root over old.
void nodeInsert(Cursor* c, int32_t ps, const uint8_t* key, Page* r, bool goRight, Page* old);

bool makeRoomNode(Tree* t, Page* p, uint32_t x) {
  uint32_t n = pageN(p);
  // Refuses without changing anything when the node is full, so nodeInsert can split it and try
  // again. Otherwise it opens a gap of one key and one child index behind the child at x, and
  // shifts the child pointers to match.
  if (n + stride(t) > nodeBytes(t)) return false;
  uint32_t j = x / stride(t), k = keysOf(t, p);
  for (uint32_t i = k + 1; i > j + 1; --i) p->children[i] = p->children[i - 1];
  p->children[j + 1] = nullptr;
  std::memmove(at(p, x + kIndexSize + stride(t)), at(p, x + kIndexSize), n - (x + kIndexSize));
  setN(p, n + stride(t));
  pageDirty(t, p);
  return true;
}

// The page of slot si keeps its first cut bytes; the separator key (the V
// bytes after them) goes up with the new page as its right child. The slot
// follows its position to whichever page now holds it.
void finishSplit(Cursor* c, int32_t si, Page* added, uint32_t cut, const uint8_t* key) {
  Tree* t = c->tree;
  Page* p = c->slots[si].page;
  uint32_t x = c->slots[si].position;
  setN(p, cut);
  clearFrom(t, p, cut);
  pageDirty(t, p);
  pageDirty(t, added);
  // A position equal to cut stays on the left, where the new value goes in before the separator.
  // With 16-byte values and cut 240, position 272 moves to 272 - 240 - 16 = 16 in the new page.
  bool goRight = x > cut;
  if (goRight) {
    c->slots[si].page = added;
    c->slots[si].position = x - cut - t->valueSize;
  }
  nodeInsert(c, c->slots[si].link, key, added, goRight, p);
}

void splitNode(Cursor* c, int32_t ps) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize, S = stride(t);
  Page* p = c->slots[ps].page;
  // With 20 keys, h is 10: the left page keeps 10 keys and 11 children, key 10 goes up, and the
  // right page takes 9 keys and 10 children.
  uint32_t h = t->nodeCapacity / 2, e = h * S + kIndexSize;
  Page* q = newPage(t, p->height);
  uint8_t key[16];
  std::memcpy(key, at(p, e), V);
  uint32_t nq = S * (t->nodeCapacity - h - 1) + kIndexSize;
  std::memcpy(at(q, 0), at(p, e + V), nq);
  setN(q, nq);
  for (uint32_t i = h + 1; i <= t->nodeCapacity; ++i) {
    q->children[i - h - 1] = p->children[i];
    p->children[i] = nullptr;
  }
  finishSplit(c, ps, q, e, key);
}

void nodeInsert(Cursor* c, int32_t ps, const uint8_t* key, Page* r, bool goRight, Page* old) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize, S = stride(t);
  if (ps < 0) {
    Page* root = newPage(t, old->height + 1);
    setN(root, V + 2 * kIndexSize);
    // This index and the one for r may still be nil, as both pages are dirty. That is no loss:
    // getIndex stores the final indices before anything is written.
    store_be64(at(root, 0), old->blockIndex);
    std::memcpy(at(root, kIndexSize), key, V);
    store_be64(at(root, kIndexSize + V), r->blockIndex);
    root->children[0] = old;
    root->children[1] = r;
    int32_t s = c->freeSlot;
    if (s < 0) ksBugCheck("ioBottomPage: Cursor stack overflow");
    c->freeSlot = c->slots[s].link;
    // The new root goes in under the bottom of the stack, so the cursor's path stays whole without
    // a new search.
    c->slots[s] = IOPBTSlot{-1, root, goRight ? S : 0};
    c->slots[c->stackBottom].link = s;
    c->stackBottom = s;
    c->stackDepth++;
    t->rootPage = root;
    t->depth++;
    pageDirty(t, root);
    return;
  }
  if (!makeRoomNode(t, c->slots[ps].page, c->slots[ps].position)) {
    splitNode(c, ps);
    // Splitting may have moved slot ps to the new page, so page and position are read again from
    // the slot.
    if (!makeRoomNode(t, c->slots[ps].page, c->slots[ps].position))
      ksBugCheck("ioSplitNode: MakeRoomNode failed");
  }
  Page* p = c->slots[ps].page;
  uint32_t x = c->slots[ps].position;
  std::memcpy(at(p, x + kIndexSize), key, V);
  store_be64(at(p, x + kIndexSize + V), r->blockIndex);
  p->children[x / S + 1] = r;
  pageDirty(t, p);
  // Moves the parent slot to the new right child when the slot below went there, so the path still
  // names the page it stands on.
  if (goRight) c->slots[ps].position += S;
}

// A full leaf passes its first value through the parent to a left sibling
// with room; the hole opens just before the insertion point.
bool rotateLeft(Cursor* c) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize;
  IOPBTSlot& s = top(c);
  // At position 0 the new value would itself be the first, so there is nothing before it to pass
  // on.
  if (s.position == 0 || s.link < 0) return false;
  IOPBTSlot& ps = c->slots[s.link];
  uint32_t j = ps.position / stride(t);
  if (j < 1) return false;
  Page* left = childOf(t, ps.page, j - 1);
  uint32_t nl = pageN(left);
  if (nl >= leafBytes(t)) return false;
  pageDirty(t, left);
  pageDirty(t, ps.page);
  uint8_t* separator = at(ps.page, (j - 1) * stride(t) + kIndexSize);
  std::memcpy(at(left, nl), separator, V);
  setN(left, nl + V);
  std::memcpy(separator, at(s.page, 0), V);
  // The leaf stays full; only the values before the position move down. With 16-byte values and
  // position 48, the values at 16 and 32 move to 0 and 16, leaving the hole at 32.
  std::memmove(at(s.page, 0), at(s.page, V), s.position - V);
  s.position -= V;
  return true;
}

// A full leaf passes its last value through the parent to a right sibling
// with room; the hole opens at the insertion point.
bool rotateRight(Cursor* c) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize;
  IOPBTSlot& s = top(c);
  // Past the last value the new one would itself have to go up, which this shift cannot do, so the
  // caller splits instead.
  if (s.position >= leafBytes(t) || s.link < 0) return false;
  IOPBTSlot& ps = c->slots[s.link];
  uint32_t j = ps.position / stride(t);
  if (j >= keysOf(t, ps.page)) return false;
  Page* right = childOf(t, ps.page, j + 1);
  uint32_t nr = pageN(right), n = pageN(s.page);
  if (nr >= leafBytes(t)) return false;
  pageDirty(t, right);
  pageDirty(t, ps.page);
  uint8_t* separator = at(ps.page, j * stride(t) + kIndexSize);
  std::memmove(at(right, V), at(right, 0), nr);
  std::memcpy(at(right, 0), separator, V);
  setN(right, nr + V);
  std::memcpy(separator, at(s.page, n - V), V);
  std::memmove(at(s.page, s.position + V), at(s.page, s.position), n - V - s.position);
  return true;
}

void splitLeaf(Cursor* c) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize;
  int32_t si = c->stackTop;
  Page* leaf = c->slots[si].page;
  // With 31 values, 15 stay, the sixteenth becomes the separator and 15 go to the new leaf, so
  // both halves have room at once.
  uint32_t h = t->leafCapacity / 2, cut = h * V;
  Page* right = newPage(t, 0);
  uint32_t nr = V * (t->leafCapacity - h - 1);
  std::memcpy(at(right, 0), at(leaf, cut + V), nr);
  setN(right, nr);
  uint8_t key[16];
  std::memcpy(key, at(leaf, cut), V);
  finishSplit(c, si, right, cut, key);
}

void leafInsert(Cursor* c, const void* value) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize;
  Page* leaf = top(c).page;
  if (pageN(leaf) >= leafBytes(t)) {
    // Shifting one value to a sibling avoids a new page and fills pages better. A rotation leaves
    // the length at full and only opens a hole, hence the bare copy without a new length.
    if (rotateLeft(c) || rotateRight(c)) {
      std::memcpy(at(top(c).page, top(c).position), value, V);
      return;
    }
    splitLeaf(c);
    leaf = top(c).page;
    if (pageN(leaf) >= leafBytes(t)) ksBugCheck("ioSplitLeaf: MakeRoomLeaf failed");
  }
  uint32_t n = pageN(leaf), x = top(c).position;
  std::memmove(at(leaf, x + V), at(leaf, x), n - x);
  setN(leaf, n + V);
  std::memcpy(at(leaf, x), value, V);
}

void insertCurrent(Cursor* c, const void* value) {
  Tree* t = c->tree;
  // The cursor must stand where search left it for a missing value; order is not checked here. The
  // path is marked before any page changes.
  markPath(c);
  if (t->depth == 0) {
    Page* root = newPage(t, 0);
    std::memcpy(at(root, 0), value, t->valueSize);
    setN(root, t->valueSize);
    t->rootPage = root;
    t->depth = 1;
    pageDirty(t, root);
    // Nothing was on the stack of an empty tree, or only stale state; the cursor now stands on the
    // single value.
    emptyStack(c);
    push(c, root, 0);
  } else if (!isLeaf(top(c).page)) {
    // The value takes the place of the key it orders just before; the key
    // moves to the front of the leftmost leaf right of it.
    std::memcpy(t->buffer.data(), current(c), t->valueSize);
    std::memcpy(at(top(c).page, top(c).position), value, t->valueSize);
    c->atBeginning = c->atEnd = false;
    if (!stepNext(c)) ksBugCheck("IOPBTInsertCurrent: Internal node is last");
    // stepNext has gone down into pages that the first marking did not cover. The cursor ends on
    // the displaced key, which follows the new value.
    markPath(c);
    leafInsert(c, t->buffer.data());
  } else {
    leafInsert(c, value);
  }
  c->atBeginning = c->atEnd = c->atLast = false;
  t->timeStamp++;
  t->count++;
  c->timeStamp = t->timeStamp;
}

// ---- Removal ----------------------------------------------------------------

void nodeRemove(Cursor* c, int32_t ps);

// True when pages were merged, balanced or freed: the slots no longer
// follow the values.
bool leafRemove(Cursor* c, int32_t si, uint32_t x) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize;
  Page* leaf = c->slots[si].page;
  uint32_t n = pageN(leaf) - V;
  std::memmove(at(leaf, x), at(leaf, x + V), n - x);
  std::memset(at(leaf, n), 0, V);
  setN(leaf, n);
  pageDirty(t, leaf);
  int32_t ps = c->slots[si].link;
  if (ps < 0) {
    if (n == 0) {
      // The slots must go before the page they point to is deleted. An empty tree has no page at
      // all, so emptied records that the handle still has to be stored.
      emptyStack(c);
      freePage(t, leaf);
      t->rootPage = nullptr;
      t->depth = 0;
      t->emptied = true;
      c->atEnd = c->atBeginning = true;
    }
    return n == 0;
  }
  Page* parent = c->slots[ps].page;
  const uint32_t S = stride(t);
  uint32_t j = c->slots[ps].position / S, k = keysOf(t, parent);
  // Merging is tried at every size, not only for small leaves, but the result must leave two
  // places free. With room for 31 values, 14 + 14 and the separator make 29 and just fit.
  const uint32_t limit = V * (t->leafCapacity - kSlack);
  Page* left = j >= 1 ? childOf(t, parent, j - 1) : nullptr;
  if (left && n + pageN(left) + V <= limit) {
    uint32_t nl = pageN(left);
    std::memcpy(at(left, nl), at(parent, (j - 1) * S + kIndexSize), V);
    std::memcpy(at(left, nl + V), at(leaf, 0), n);
    setN(left, nl + V + n);
    pageDirty(t, left);
    freePage(t, leaf);
    c->slots[si].page = left;
    c->slots[si].position = nl + V + x;
    // nodeRemove drops the key at the slot and the child after it, so the slot must step back to
    // the left sibling for the emptied leaf to be the one that goes.
    c->slots[ps].position = (j - 1) * S;
    nodeRemove(c, ps);
    return true;
  }
  Page* right = j < k ? childOf(t, parent, j + 1) : nullptr;
  if (right && n + pageN(right) + V <= limit) {
    uint32_t nr = pageN(right);
    std::memcpy(at(leaf, n), at(parent, j * S + kIndexSize), V);
    std::memcpy(at(leaf, n + V), at(right, 0), nr);
    // The leaf keeps its place and takes in the separator and the right sibling, so the parent
    // slot already names the key and child to remove.
    setN(leaf, n + V + nr);
    freePage(t, right);
    nodeRemove(c, ps);
    return true;
  }
  // A leaf with two or more values may stay as it is when no merge fits; only a smaller one is
  // refilled.
  if (n >= kSlack * V) return false;
  uint32_t a = n / V;
  if (left && pageN(left) > kSlack * V) {
    // The leaf ends with m values: the left sibling's last g, the separator,
    // then its own; the sibling's new last value goes up.
    uint32_t b = pageN(left) / V, m = (a + b) / 2, g = m - a - 1;
    // With 1 value here and 30 on the left, m is 15 and g is 13: the leaf gets 13 + 1 + 1 values,
    // one goes up as separator and the left keeps 16.
    uint8_t* separator = at(parent, (j - 1) * S + kIndexSize);
    std::memmove(at(leaf, (g + 1) * V), at(leaf, 0), n);
    std::memcpy(at(leaf, 0), at(left, (b - g) * V), g * V);
    std::memcpy(at(leaf, g * V), separator, V);
    setN(leaf, m * V);
    std::memcpy(separator, at(left, (b - g - 1) * V), V);
    setN(left, (b - g - 1) * V);
    clearFrom(t, left, (b - g - 1) * V);
    pageDirty(t, left);
    pageDirty(t, parent);
  } else if (right && pageN(right) > kSlack * V) {
    uint32_t b = pageN(right) / V, m = (a + b) / 2, g = m - a - 1;
    uint8_t* separator = at(parent, j * S + kIndexSize);
    // The mirror case: the separator comes down to the end of the leaf, g values follow it from
    // the right, and the right sibling's value g takes the separator's place.
    std::memcpy(at(leaf, n), separator, V);
    std::memcpy(at(leaf, n + V), at(right, 0), g * V);
    setN(leaf, m * V);
    std::memcpy(separator, at(right, g * V), V);
    uint32_t rest = (b - g - 1) * V;
    std::memmove(at(right, 0), at(right, (g + 1) * V), rest);
    setN(right, rest);
    clearFrom(t, right, rest);
    pageDirty(t, right);
    pageDirty(t, parent);
  } else {
    return false;
  }
  return true;
}

// Removes key j and child j + 1 of the node of slot ps (j from the slot's
// position), then rebalances the node.
void nodeRemove(Cursor* c, int32_t ps) {
  Tree* t = c->tree;
  const uint32_t V = t->valueSize, S = stride(t);
  Page* p = c->slots[ps].page;
  uint32_t j = c->slots[ps].position / S, x = j * S, k = keysOf(t, p), n = pageN(p);
  // Child pointers and stored indices shift together; if they drifted apart, getIndex would store
  // a child's block under the wrong key.
  for (uint32_t i = j + 1; i < k; ++i) p->children[i] = p->children[i + 1];
  p->children[k] = nullptr;
  std::memmove(at(p, x + kIndexSize), at(p, x + kIndexSize + S), n - (x + kIndexSize + S));
  n -= S;
  std::memset(at(p, n), 0, S);
  setN(p, n);
  pageDirty(t, p);
  int32_t pp = c->slots[ps].link;
  if (pp < 0) {
    if (n == kIndexSize) {
      // The root lost its last key: its only child becomes the root.
      Page* child = childOf(t, p, 0);
      int32_t above = c->stackTop;
      while (above >= 0 && c->slots[above].link != ps) above = c->slots[above].link;
      // Takes the old root's slot out of the stack. Its neighbour above becomes the bottom, or the
      // stack is emptied if the root was the only page on it.
      if (above >= 0) {
        c->slots[above].link = -1;
        c->stackBottom = above;
      } else {
        c->stackTop = c->stackBottom = -1;
      }
      c->slots[ps].link = c->freeSlot;
      c->freeSlot = ps;
      c->stackDepth--;
      p->children[0] = nullptr;
      freePage(t, p);
      t->rootPage = child;
      t->depth--;
    }
    return;
  }
  Page* parent = c->slots[pp].page;
  uint32_t jp = c->slots[pp].position / S, kp = keysOf(t, parent);
  // As with leaves, a merged node keeps two keys' room. The bytes add up because two nodes of a
  // and b keys, joined by one separator, form one of a + b + 1 keys.
  const uint32_t limit = S * (t->nodeCapacity - kSlack) + kIndexSize;
  auto append = [&](Page* into, Page* from, const uint8_t* separator) {
    uint32_t ni = pageN(into), nf = pageN(from), ki = keysOf(t, into), kf = keysOf(t, from);
    std::memcpy(at(into, ni), separator, V);
    std::memcpy(at(into, ni + V), at(from, 0), nf);
    for (uint32_t i = 0; i <= kf; ++i) into->children[ki + 1 + i] = from->children[i];
    setN(into, ni + V + nf);
    pageDirty(t, into);
  };
  Page* left = jp >= 1 ? childOf(t, parent, jp - 1) : nullptr;
  if (left && pageN(left) + n + V <= limit) {
    append(left, p, at(parent, (jp - 1) * S + kIndexSize));
    freePage(t, p);
    c->slots[ps].page = left;
    c->slots[pp].position = (jp - 1) * S;
    // The parent has now lost a key itself, so the work repeats one level up, and may end by
    // taking away the root.
    nodeRemove(c, pp);
    return;
  }
  Page* right = jp < kp ? childOf(t, parent, jp + 1) : nullptr;
  if (right && n + pageN(right) + V <= limit) {
    append(p, right, at(parent, jp * S + kIndexSize));
    freePage(t, right);
    nodeRemove(c, pp);
    return;
  }
  const uint32_t few = kSlack * S + kIndexSize;
  if (n >= few) return;
  uint32_t own = keysOf(t, p);
  if (left && pageN(left) > few) {
    // From the left: its last (child, key, ..., child) run, then the
    // separator, then the node's own bytes; the key before that run goes up.
    uint32_t ks = keysOf(t, left), moved = (own + ks) / 2 - own;
    uint8_t* separator = at(parent, (jp - 1) * S + kIndexSize);
    // With 1 key here and 18 on the left, moved is 8: children 11 to 18 move over, key 10 goes up,
    // and the nodes end with 9 and 10 keys. The run plus the separator is moved times the stride,
    // so the pointers shift by exactly moved places.
    uint32_t from = (ks - moved + 1) * S, run = pageN(left) - from;
    std::memmove(at(p, run + V), at(p, 0), n);
    std::memcpy(at(p, 0), at(left, from), run);
    std::memcpy(at(p, run), separator, V);
    setN(p, run + V + n);
    // Runs from the last child down, since the ranges overlap and an upward loop would overwrite
    // pointers not yet moved.
    for (uint32_t i = own + 1; i-- > 0;) p->children[i + moved] = p->children[i];
    for (uint32_t i = 0; i < moved; ++i) {
      p->children[i] = left->children[ks - moved + 1 + i];
      left->children[ks - moved + 1 + i] = nullptr;
    }
    std::memcpy(separator, at(left, (ks - moved) * S + kIndexSize), V);
    uint32_t nl = (ks - moved) * S + kIndexSize;
    setN(left, nl);
    clearFrom(t, left, nl);
    pageDirty(t, left);
    pageDirty(t, parent);
  } else if (right && pageN(right) > few) {
    uint32_t ks = keysOf(t, right), moved = (own + ks) / 2 - own;
    uint8_t* separator = at(parent, jp * S + kIndexSize);
    // The run ends with a child index, not a key, hence one value less than moved strides. The key
    // right after it, number moved - 1, becomes the new separator.
    uint32_t run = moved * S - V, nr = pageN(right);
    std::memcpy(at(p, n), separator, V);
    std::memcpy(at(p, n + V), at(right, 0), run);
    setN(p, n + moved * S);
    for (uint32_t i = 0; i < moved; ++i) p->children[own + 1 + i] = right->children[i];
    std::memcpy(separator, at(right, (moved - 1) * S + kIndexSize), V);
    std::memmove(at(right, 0), at(right, moved * S), nr - moved * S);
    for (uint32_t i = 0; i + moved <= ks; ++i) right->children[i] = right->children[i + moved];
    for (uint32_t i = ks - moved + 1; i <= ks; ++i) right->children[i] = nullptr;
    setN(right, nr - moved * S);
    clearFrom(t, right, nr - moved * S);
    pageDirty(t, right);
    pageDirty(t, parent);
  }
}

int removeCurrent(Cursor* c) {
  Tree* t = c->tree;
  const uint8_t* value = current(c);
  if (!value) return 0;
  uint8_t removed[16];
  // A copy is needed because the page bytes are about to be overwritten, and the search afterwards
  // still needs the value as its key.
  std::memcpy(removed, value, t->valueSize);
  markPath(c);
  IOPBTSlot& s = top(c);
  bool reshaped = true;
  if (isLeaf(s.page)) {
    reshaped = leafRemove(c, c->stackTop, s.position);
  } else {
    // An inner key gives way to its successor, first in the leftmost leaf
    // right of it.
    Page* page = s.page;
    // Page and position are saved because stepNext moves the same slot on to the next child.
    uint32_t position = s.position;
    c->atBeginning = c->atEnd = false;
    if (!stepNext(c)) ksBugCheck("ioRemoveInner: Internal node is last");
    markPath(c);
    if (!isLeaf(top(c).page)) ksBugCheck("ioRemoveInner: Next value not a leaf");
    std::memcpy(at(page, position), at(top(c).page, 0), t->valueSize);
    // The result is not needed: reshaped stays true, so the cursor is always searched back from
    // the leaf to the inner key that now holds the successor.
    leafRemove(c, c->stackTop, 0);
  }
  // Other cursors on the tree become invalid by this; the one used here takes the new stamp, in
  // search or below.
  t->timeStamp++;
  t->count--;
  if (reshaped) {
    // The first value not before the removed one is the one that followed it.
    search(c, removed);
    return 1;
  }
  // Nothing moved but the leaf's tail: the slot now names the following
  // value, or it lies past the leaf and the following value is a key above.
  c->timeStamp = t->timeStamp;
  if (top(c).position < pageN(top(c).page)) return 1;
  for (pop(c); c->stackTop >= 0; pop(c)) {
    top(c).position += kIndexSize;
    if (top(c).position < pageN(top(c).page)) return 1;
  }
  c->atEnd = true;
  return 1;
}

void writePage(Tree* t, Page* p) {
  IOPartitionSystem* s = t->system;
  // The page must have its block from getIndex by now. A failed write ends the process, before any
  // new handle has been taken.
  if (!s || !s->driverWrite || !s->driverWrite(s, p->bytes.data(), t->pageSize, p->blockIndex))
    ksBugCheck("commitPage: Page write failed");
  p->dirty = false;
  t->dirtyCount--;
}

struct Walk {
  uint32_t pages = 0, maximum = 0, current = 0;
};

// Walks the whole tree and so reads every page not yet in memory; on a large tree the statistics
// are not cheap.
void walkPages(Tree* t, Page* p, uint32_t level, Walk& w, bool print) {
  w.pages++;
  uint32_t values;
  if (isLeaf(p)) {
    w.maximum += t->leafCapacity;
    values = pageN(p) / t->valueSize;
  } else {
    w.maximum += t->nodeCapacity;
    values = keysOf(t, p);
  }
  w.current += values;
  if (print)
    printf("%*s0x%x: %3d values\n", static_cast<int>(11 * level), "",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), static_cast<int>(values));
  if (!isLeaf(p))
    for (uint32_t j = 0; j <= keysOf(t, p); ++j) walkPages(t, childOf(t, p, j), level + 1, w, print);
}

}  // namespace

void IOPBTStoreHandle(uint8_t* at, const IOPBTHandle& handle) {
  store_be32(at, indexHighWord(handle.root));
  store_be32(at + 4, indexLowWord(handle.root));
  store_be32(at + 8, handle.depth);
  store_be32(at + 12, handle.count);
}

IOPBTHandle IOPBTLoadHandle(const uint8_t* at) {
  return IOPBTHandle{indexFromWords(load_be32(at), load_be32(at + 4)), load_be32(at + 8),
                     load_be32(at + 12)};
}

IOPartitionBTree* IOPBTOpen(IOPartitionSystem* system, uint32_t pageSize, uint32_t valueSize,
                            void* context, IOPBTCompare compare, const IOPBTHandle& handle) {
  // Leaf values are found by a shift, which covers the two sizes in use.
  if (valueSize != 8 && valueSize != 16)
    ksBugCheck("IOPBTOpen: Unexpected valueSize in IOPartitionBTree");
  // 512-byte pages with 16-byte values hold (512 - 8) / 16 = 31 values in a leaf and (512 - 16) /
  // 24 = 20 keys in an inner page.
  uint32_t leafCapacity = pageSize > kHeader ? (pageSize - kHeader) / valueSize : 0;
  uint32_t nodeCapacity = pageSize > 2 * kHeader ? (pageSize - 2 * kHeader) / (valueSize + kIndexSize) : 0;
  if (leafCapacity <= 9 || nodeCapacity < 2 * kSlack + 1)
    ksBugCheck("IOPBTOpen: leafCapacity (%d) too small, or SLACK (%d) too large",
               static_cast<int>(leafCapacity), static_cast<int>(kSlack));
  Tree* t = new Tree{};
  t->retainCount = 1;
  t->timeStamp = 1;
  t->system = system;
  // Nothing is read here. The root is loaded on first use, so a bad root block shows only then,
  // unless IOPBTLoadAll is called first.
  t->saved = handle;
  t->valueSize = valueSize;
  t->pageSize = pageSize;
  t->depth = handle.depth;
  t->count = handle.count;
  t->nodeCapacity = nodeCapacity;
  t->leafCapacity = leafCapacity;
  t->valueShift = valueSize == 8 ? 3 : 4;
  t->compareContext = context;
  t->compare = compare;
  t->cursor = new Cursor;
  initCursor(t->cursor, t);
  t->buffer.assign(valueSize, 0);
  return t;
}

IOPartitionBTree* IOPBTCreate(IOPartitionSystem* system, uint32_t pageSize, uint32_t valueSize,
                              void* context, IOPBTCompare compare) {
  return IOPBTOpen(system, pageSize, valueSize, context, compare, IOPBTHandle{IONilIndex, 0, 0});
}

// Reads the whole tree while problems can still be reported: a bad block, a bad length or a total
// that differs from the count gives false instead of ending the process. Pages read before a
// failure stay attached and are freed with the tree.
bool IOPBTLoadAll(IOPartitionBTree* tree) {
  if (tree->depth == 0) return tree->count == 0;
  // Each level takes one cursor slot, so a deeper tree could not be walked.
  if (tree->depth > IOPBTCursorSlots) return false;
  if (!tree->rootPage) {
    bool unreadable = false;
    tree->rootPage = tryReadPage(tree, tree->saved.root, tree->depth - 1, &unreadable);
    if (!tree->rootPage) return false;
  }
  uint64_t values = 0;
  return loadBelow(tree, tree->rootPage, &values) && values == tree->count;
}

void IOPBTRetain(IOPartitionBTree* tree) { tree->retainCount++; }

void IOPBTRelease(IOPartitionBTree* tree) {
  // The tree's own cursor is not counted, or the count could never reach zero. Cursors from
  // IOPBTCreateCursor are, so the tree outlives them.
  if (--tree->retainCount > 0) return;
  freeAll(tree->rootPage);
  delete tree->cursor;
  delete tree;
}

int IOPBTInsert(IOPartitionBTree* tree, const void* key, const void* value) {
  // A key already present leaves the tree unchanged and gives 0. The value is placed where key
  // belongs, so the two must order alike.
  if (search(tree->cursor, key)) return 0;
  insertCurrent(tree->cursor, value);
  return 1;
}

int IOPBTRemove(IOPartitionBTree* tree, const void* key) {
  if (!search(tree->cursor, key)) return 0;
  return removeCurrent(tree->cursor);
}

void IOPBTForEach(IOPartitionBTree* tree, void (*visit)(IOPartitionBTree*, const void*, void*),
                  void* context) {
  // Uses the tree's own cursor, which IOPBTInsert and IOPBTRemove also move, so visit must not
  // call them on this tree. The value passed points into a page and is not a copy.
  for (const uint8_t* v = edge(tree->cursor, false); v; v = stepNext(tree->cursor)) visit(tree, v, context);
}

void IOPBTCopyValue(IOPartitionBTree* tree, void* destination, const void* source) {
  std::memcpy(destination, source, tree->valueSize);
}

// Removing the last value frees the last page and can leave no dirty page, yet the stored handle
// is out of date; emptied covers that case.
int IOPBTIsDirty(IOPartitionBTree* tree) { return tree->dirtyCount > 0 || tree->emptied; }
uint32_t IOPBTDirtyCount(IOPartitionBTree* tree) { return tree->dirtyCount; }

uint32_t IOPBTTakeFreeIndices(IOPartitionBTree* tree, IOBlockIndex* array) {
  uint32_t n = tree->freeCount;
  // The array must have room for IOPBTFreeIndexLimit entries, the most that can have gathered.
  std::memcpy(array, tree->freeIndices, n * sizeof(IOBlockIndex));
  tree->freeCount = 0;
  return n;
}

// Gives each dirty page a block and stores it in the parent. It must run before IOPBTCommitPages,
// as the parent's bytes have to be final when written. A page that already has a block keeps it,
// so the order of the list does not matter.
void getIndex(IOPartitionBTree* tree, IOPBTAllocate allocate, void* allocateContext) {
  auto give = [&](Page* p) {
    if (p->blockIndex != IONilIndex) return;
    p->blockIndex = allocate(allocateContext);
    if (p->blockIndex == IONilIndex) ksBugCheck("getIndex: No more blocks");
  };
  // A root that is a leaf has no parent and is not on the dirty list, so it is handled on its own.
  if (tree->depth == 1) {
    if (tree->rootPage) give(tree->rootPage);
    return;
  }
  for (Page* p = tree->dirtyList; p; p = p->older) {
    for (uint32_t j = 0; j <= keysOf(tree, p); ++j) {
      Page* child = p->children[j];
      // A child not in memory is unchanged, and the index already stored for it remains right.
      if (!child) continue;
      give(child);
      store_be64(at(p, j * stride(tree)), child->blockIndex);
    }
    give(p);
  }
}

// Children are written before the page that names them; the handle that
// names the root is taken only after every page is written, so a crash in
// between leaves the old handle naming old, untouched blocks.
void IOPBTCommitPages(IOPartitionBTree* tree) {
  if (tree->depth == 1) {
    if (tree->rootPage && tree->rootPage->dirty) writePage(tree, tree->rootPage);
  } else {
    for (Page* p = tree->dirtyList; p;) {
      for (uint32_t j = 0; j <= keysOf(tree, p); ++j) {
        Page* child = p->children[j];
        if (child && child->dirty) writePage(tree, child);
      }
      // An inner page may already have been written as a child of a page earlier in the list;
      // writing it again would also upset dirtyCount.
      if (p->dirty) writePage(tree, p);
      Page* older = p->older;
      p->newer = p->older = nullptr;
      p = older;
    }
  }
  // A count left over means a dirty page that no listed parent reaches, and its changes would be
  // lost without notice.
  if (tree->dirtyCount != 0) ksBugCheck("IOPBTCommitPages: Miscounting dirtyCount");
  tree->dirtyList = nullptr;
  tree->emptied = false;
}

void IOPBTCommitHandle(IOPartitionBTree* tree, IOPBTHandle* handleOut) {
  // A root never loaded is also unchanged, so its saved index still holds.
  IOBlockIndex root = tree->depth == 0 ? IONilIndex
                      : tree->rootPage ? tree->rootPage->blockIndex
                                       : tree->saved.root;
  tree->saved = IOPBTHandle{root, tree->depth, tree->count};
  *handleOut = tree->saved;
}

void IOPBTRollbackPages(IOPartitionBTree*) { ksBugCheck("IOPBTRollbackPages: Not implemented"); }

void IOPBTStatistics(IOPartitionBTree* tree, uint32_t* countOut, uint32_t* pages, uint32_t* maximum,
                     uint32_t* current) {
  *countOut = tree->count;
  // The three totals are added to, not set, so one set of variables can gather several trees; the
  // caller clears them first. An empty tree leaves them as they are.
  if (tree->depth == 0) return;
  Walk w;
  walkPages(tree, rootOf(tree), 0, w, false);
  *pages += w.pages;
  *maximum += w.maximum;
  *current += w.current;
}

void IOPBTPrintStatistics(IOPartitionBTree* tree, int printPages) {
  if (tree->depth == 0) return;
  Walk w;
  walkPages(tree, rootOf(tree), 0, w, printPages != 0);
  printf("Pages: %u. Maximum: %u values. Current: %u values. Exploitation: %d%%.\n", w.pages, w.maximum,
         w.current, w.maximum ? static_cast<int>(uint64_t(w.current) * 100 / w.maximum) : 0);
}

IOPBTCursor* IOPBTCreateCursor(IOPartitionBTree* tree) {
  IOPBTRetain(tree);
  Cursor* c = new Cursor;
  initCursor(c, tree);
  return c;
}

void IOPBTReleaseCursor(IOPBTCursor* cursor) {
  // The release may delete the tree if this was its last user, so the cursor must not touch it
  // afterwards.
  IOPBTRelease(cursor->tree);
  delete cursor;
}

void IOPBTCopyCursor(const IOPBTCursor* source, IOPBTCursor* destination) {
  if (source->tree != destination->tree) {
    // Retaining comes before releasing, and only when the trees differ, because the copy below
    // also replaces the destination's tree pointer.
    IOPBTRetain(source->tree);
    IOPBTRelease(destination->tree);
  }
  *destination = *source;
}

int IOPBTFind(IOPBTCursor* cursor, const void* key) { return search(cursor, key); }
const uint8_t* IOPBTFirst(IOPBTCursor* cursor) { return edge(cursor, false); }
const uint8_t* IOPBTLast(IOPBTCursor* cursor) { return edge(cursor, true); }
const uint8_t* IOPBTNext(IOPBTCursor* cursor) { return stepNext(cursor); }
const uint8_t* IOPBTPrevious(IOPBTCursor* cursor) { return stepPrevious(cursor); }
const uint8_t* IOPBTCurrent(IOPBTCursor* cursor) { return current(cursor); }
int IOPBTAtEnd(IOPBTCursor* cursor) { return cursor->atEnd; }
int IOPBTAtBeginning(IOPBTCursor* cursor) { return cursor->atBeginning; }
int IOPBTAtLast(IOPBTCursor* cursor) { return cursor->atLast; }
void IOPBTInsertCurrent(IOPBTCursor* cursor, const void* value) { insertCurrent(cursor, value); }

// Overwrites in place and compares nothing, so the new value must still order between its
// neighbours. The path is marked because the page changes, but the stamp stays: no value moved,
// and other cursors keep their positions.
void IOPBTReplaceCurrent(IOPBTCursor* cursor, const void* value) {
  if (!current(cursor)) ksBugCheck("IOPBTReplaceCurrent: No current value");
  markPath(cursor);
  std::memcpy(at(top(cursor).page, top(cursor).position), value, cursor->tree->valueSize);
}

int IOPBTRemoveCurrent(IOPBTCursor* cursor) { return removeCurrent(cursor); }
// An insertion or removal made through another cursor changes the tree's stamp, after which this
// cursor's slots may point to moved values or deleted pages. It must then be positioned afresh
// before it is stepped or read.
int IOPBTCursorIsValid(IOPBTCursor* cursor) { return cursor->timeStamp == cursor->tree->timeStamp; }
