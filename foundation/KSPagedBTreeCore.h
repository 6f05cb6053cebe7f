// The paged B-tree algorithm, written once over a page-layout trait.
//
// A tree is an ordered set of fixed-size elements whose nodes are pages of a
// page cache. Elements live in inner nodes too: an inner node's keys are
// elements of the set. Every page starts with a big-endian 32-bit count of the
// units in use after it; units follow from byte kHeaderSize on. A leaf holds
// elements of U units each; an inner node holds child, key, child, ..., child,
// where a child position takes one unit and a key U units. A unit index x
// names, in a leaf, the element x / U; in a node, child j when x = j(U+1) and
// key j when x = j(U+1)+1. The element at x occupies units x ... x+U-1 at every
// level, so a cursor slot finds its element the same way in leaves and nodes.
//
// Capacities follow from the page size P, the unit size u and the header h:
//   leaf capacity Cl = (P - h) / (u U)           elements
//   node capacity Cn = (P - h - u) / (u (U + 1))  keys
//
// A binding supplies the trait L:
//   types      Tree, Cursor, Access, Position
//   constants  kUnitSize (bytes per unit), kHeaderSize (bytes before unit 0)
//   positions  Position loadPosition(const uint8_t*), storePosition(uint8_t*, Position)
//              (one unit wide, big-endian)
//   compare    int compare(Tree*, const void* key, const void* element, uint32_t mode)
//              (negative, 0 or positive as the key orders before, equal to or
//              after the element; bit 0 of mode is the search mode)
//   pages      uint8_t* getPage(Access*, Position)    retained
//              uint8_t* newPage(Access*)              retained, from the free list or the end
//              uint8_t* retainPage(Access*, uint8_t*)         one more retain
//              void releasePage(Access*, uint8_t*)
//              void pageDirty(Access*, uint8_t*), freePage(Access*, uint8_t*)
//              Position pagePosition(const uint8_t*); int32_t pageRetainCount(const uint8_t*)
//              uint32_t pageSize(Access*); void hintPages(Access*, Position, uint32_t length)
// and optionally the damage parts (see treePage and allocPage): pageDamaged,
// checkedPosition, checkFreeList and reportsDamage;
// and its Tree record has the fields timeStamp, units, root, depth, count,
// nodeCapacity, leafCapacity and access; its Cursor record the fields tree,
// timeStamp, atEnd, atBeginning, sequential, freeSlot, stackDepth, stackTop,
// stackBottom and slots[kKSPagedBTreeStackSlots].
//
// Nothing here locks: the owner serialises every call on a tree, its cursors
// and its page cache. Element pointers point into cached pages and stay valid
// while the cursor that returned them keeps its page.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "KSByteOrder.h"
#include "KSDiagnostics.h"

constexpr int kKSPagedBTreeStackSlots = 12;

// One level of a cursor's path. link: the next slot toward the root (or the
// next free slot); -1 ends the chain. The page is retained while the slot is
// in use.
struct KSPagedBTreeSlot {
  int32_t link;
  uint8_t* page;
  uint32_t index;
};

template <class L>
struct KSPagedBTreeCore {
  using Tree = typename L::Tree;
  using Cursor = typename L::Cursor;
  using Position = typename L::Position;

  // ---- Page words ---------------------------------------------------------

  static uint32_t used(const uint8_t* page) { return load_be32(page); }
  static void setUsed(uint8_t* page, uint32_t n) { store_be32(page, n); }
  static uint8_t* unitAt(uint8_t* page, uint32_t x) {
    return page + L::kHeaderSize + size_t(x) * L::kUnitSize;
  }
  static size_t bytes(uint32_t units) { return size_t(units) * L::kUnitSize; }
  static void moveUnits(uint8_t* page, uint32_t to, uint32_t from, uint32_t count) {
    if (count) std::memmove(unitAt(page, to), unitAt(page, from), bytes(count));
  }
  static void copyUnits(uint8_t* dst, uint32_t to, uint8_t* src, uint32_t from, uint32_t count) {
    if (count) std::memmove(unitAt(dst, to), unitAt(src, from), bytes(count));
  }
  static void clearUnits(uint8_t* page, uint32_t from, uint32_t count) {
    if (count) std::memset(unitAt(page, from), 0, bytes(count));
  }
  static Position childAt(uint8_t* page, uint32_t x) { return L::loadPosition(unitAt(page, x)); }
  static void setChild(uint8_t* page, uint32_t x, Position p) { L::storePosition(unitAt(page, x), p); }

  static uint32_t leafCapacityFor(uint32_t pageSize, uint32_t units) {
    return (pageSize - L::kHeaderSize) / (L::kUnitSize * units);
  }
  static uint32_t nodeCapacityFor(uint32_t pageSize, uint32_t units) {
    return (pageSize - L::kHeaderSize - L::kUnitSize) / (L::kUnitSize * (units + 1));
  }
  static uint32_t leafUnits(const Tree* t) { return t->leafCapacity * t->units; }
  static uint32_t nodeUnits(const Tree* t) { return t->nodeCapacity * (t->units + 1) + 1; }

  // A page for new use, cleared so that no stale bytes of a freed page stay
  // behind the words in use. The free list's next link came from the file:
  // a binding may check it (void checkFreeList(Tree*)).
  static uint8_t* allocPage(Tree* t) {
    uint8_t* page = L::newPage(t->access);
    if constexpr (requires { L::checkFreeList(t); }) L::checkFreeList(t);
    std::memset(page, 0, L::pageSize(t->access));
    return page;
  }

  // ---- Cursor stack -------------------------------------------------------

  static void initCursor(Cursor* c, Tree* t) {
    c->tree = t;
    c->timeStamp = 0;
    c->atEnd = 1;
    c->atBeginning = 1;
    c->sequential = 0;
    c->freeSlot = 0;
    c->stackDepth = 0;
    c->stackTop = -1;
    c->stackBottom = -1;
    for (int s = 0; s < kKSPagedBTreeStackSlots; ++s)
      c->slots[s] = {s + 1 < kKSPagedBTreeStackSlots ? s + 1 : -1, nullptr, 0};
  }

  static KSPagedBTreeSlot& top(Cursor* c) { return c->slots[c->stackTop]; }
  static uint32_t levels(const Cursor* c) { return uint32_t(c->stackDepth); }

  static int32_t takeSlot(Cursor* c) {
    int32_t s = c->freeSlot;
    if (s < 0) ksBugCheck("Cursor stack overflow");
    c->freeSlot = c->slots[s].link;
    return s;
  }

  static void giveSlot(Cursor* c, int32_t s) {
    c->slots[s] = {c->freeSlot, nullptr, 0};
    c->freeSlot = s;
  }

  // Read-ahead for the leaves under a node: runs of consecutive pages are
  // handed to the cache, which decides whether the file is asked.
  static void hintChildren(Tree* t, uint8_t* page) {
    uint32_t n = used(page), step = t->units + 1, p = L::pageSize(t->access);
    Position start = childAt(page, 0), last = start;
    uint32_t length = p;
    for (uint32_t x = step; x < n; x += step) {
      Position pos = childAt(page, x);
      if (pos == Position(last + p)) {
        length += p;
      } else {
        L::hintPages(t->access, start, length);
        start = pos;
        length = p;
      }
      last = pos;
    }
    L::hintPages(t->access, start, length);
  }

  // Pushes a page the caller holds retained; the slot takes over that retain.
  static void pushPage(Cursor* c, uint8_t* page) {
    int32_t s = takeSlot(c);
    c->slots[s] = {c->stackTop, page, 0};
    c->stackTop = s;
    if (c->stackBottom < 0) c->stackBottom = s;
    c->stackDepth++;
    Tree* t = c->tree;
    if (c->sequential && t->depth >= 3 && levels(c) == t->depth - 1) hintChildren(t, page);
  }

  // Pages come from a file: a page is used only when its count of units fits
  // its level, so that a damaged page can never send an index past its end.
  // A binding with a damage hook (void pageDamaged(Tree*, Position, uint32_t
  // units)) marks its owner damaged and goes on: the page then reads, in
  // memory only, as an empty leaf or a node with one child, whose position
  // the next fetch checks. The owner writes nothing more once damaged. A
  // binding without the hook keeps the fatal check. A binding may check a
  // position before the fetch (Position checkedPosition(Tree*, Position)
  // gives the one to fetch instead of a damaged one).
  static uint8_t* treePage(Tree* t, Position pos, bool leaf) {
    if constexpr (requires { L::checkedPosition(t, pos); }) pos = L::checkedPosition(t, pos);
    uint8_t* page = L::getPage(t->access, pos);
    uint32_t n = used(page), w = t->units;
    bool fits = leaf ? n > 0 && n <= leafUnits(t) && n % w == 0
                     : n >= w + 2 && n <= nodeUnits(t) && (n - 1) % (w + 1) == 0;
    if (fits) [[likely]]
      return page;
    if constexpr (requires { L::pageDamaged(t, pos, n); }) {
      L::pageDamaged(t, pos, n);
      setUsed(page, leaf ? 0 : 1);
    } else {
      ksBugCheck("Damaged tree page at %" PRIu64 ": %" PRIu32 " units in use", uint64_t(pos), n);
    }
    return page;
  }

  // Whether damage is reported and gone past (the binding's hook is set),
  // so that a step a damaged page cut short answers instead of ending the
  // process.
  static bool goesOnPastDamage(Tree* t) {
    if constexpr (requires { L::reportsDamage(t); })
      return L::reportsDamage(t);
    else
      return requires(Position pos, uint32_t n) { L::pageDamaged(t, pos, n); };
  }

  static uint8_t* pushPosition(Cursor* c, Position pos) {
    if (c->freeSlot < 0) ksBugCheck("Cursor stack overflow");
    uint8_t* page = treePage(c->tree, pos, levels(c) + 1 == c->tree->depth);
    pushPage(c, page);
    return page;
  }

  static void popSlot(Cursor* c) {
    int32_t s = c->stackTop;
    L::releasePage(c->tree->access, c->slots[s].page);
    c->stackTop = c->slots[s].link;
    giveSlot(c, s);
    if (--c->stackDepth == 0) {
      c->stackTop = -1;
      c->stackBottom = -1;
    }
  }

  static void releaseStack(Cursor* c) {
    while (c->stackDepth) popSlot(c);
  }

  static uint8_t* current(Cursor* c) {
    if (!c->stackDepth) return nullptr;
    KSPagedBTreeSlot& s = top(c);
    return s.index < used(s.page) ? unitAt(s.page, s.index) : nullptr;
  }

  // Down from the top slot's child to a leaf, along first or last children.
  static void descend(Cursor* c, bool last) {
    Tree* t = c->tree;
    while (levels(c) < t->depth) {
      uint8_t* page = pushPosition(c, childAt(top(c).page, top(c).index));
      if (last) top(c).index = used(page) - (levels(c) < t->depth ? 1 : t->units);
    }
  }

  // ---- Search -------------------------------------------------------------

  static int sign(int r) { return (r > 0) - (r < 0); }

  // Binary search over m items spaced stride units apart from unit first.
  // Returns the last probe and its comparison.
  static uint32_t probe(Tree* t, uint8_t* page, uint32_t m, uint32_t stride, uint32_t first,
                        const void* key, uint32_t mode, int* result) {
    uint32_t b = mode & 1, lo = 0, hi = m - 1, mid;
    int r;
    for (;;) {
      mid = (lo + hi + b) / 2;
      r = sign(L::compare(t, key, unitAt(page, first + mid * stride), mode));
      if (lo == hi) break;
      if (r < 0) {
        if (lo == mid) break;
        hi = mid - 1;
      } else if (r > 0) {
        if (hi == mid) break;
        lo = mid + 1;
      } else if (b) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    *result = r;
    return mid;
  }

  static int find(Cursor* c, const void* key, uint32_t mode) {
    Tree* t = c->tree;
    releaseStack(c);
    c->atEnd = 1;
    c->atBeginning = 1;
    c->sequential = 0;
    int found = t->depth ? search(c, key, mode) : 0;
    c->timeStamp = t->timeStamp;
    return found;
  }

  static int search(Cursor* c, const void* key, uint32_t mode) {
    Tree* t = c->tree;
    uint32_t w = t->units, b = mode & 1;
    Position pos = t->root;
    int32_t matchSlot = -1;
    for (uint32_t level = 1; level < t->depth; ++level) {
      uint8_t* page = pushPosition(c, pos);
      uint32_t k = (used(page) - 1) / (w + 1), j = 0;
      if (k) {
        int r;
        uint32_t mid = probe(t, page, k, w + 1, 1, key, mode, &r);
        if (r == 0) matchSlot = c->stackTop;
        j = (r > 0 || (r == 0 && b)) ? mid + 1 : mid;
      }
      top(c).index = j * (w + 1);
      if (j != k) c->atEnd = 0;
      if (j != 0) c->atBeginning = 0;
      pos = childAt(page, top(c).index);
    }
    uint8_t* leaf = pushPosition(c, pos);
    uint32_t n = used(leaf), i = 0;
    int r = -1;
    if (n / w) i = probe(t, leaf, n / w, w, 0, key, mode, &r) + (r > 0);
    top(c).index = i * w;
    if (i * w < n) c->atEnd = 0;
    if (!(i == 0 && r < 0)) c->atBeginning = 0;
    if (r == 0) return 1;
    if (matchSlot >= 0) {
      // Searching for the last equal element took the child right of the
      // matching key, searching for the first one the child left of it.
      while (c->stackTop != matchSlot) popSlot(c);
      if (b)
        top(c).index -= w;
      else
        top(c).index += 1;
      return 1;
    }
    if (!c->atEnd && i * w >= n) {
      popSlot(c);
      for (;;) {
        if (!c->stackDepth) ksBugCheck("Was at end");
        if (++top(c).index < used(top(c).page)) break;
        popSlot(c);
      }
    }
    return 0;
  }

  // ---- Stepping -----------------------------------------------------------

  static uint8_t* edge(Cursor* c, bool last) {
    Tree* t = c->tree;
    c->atEnd = 1;
    c->atBeginning = 1;
    releaseStack(c);
    c->sequential = 1;
    uint8_t* element = nullptr;
    if (t->depth) {
      pushPosition(c, t->root);
      if (last) top(c).index = used(top(c).page) - (t->depth > 1 ? 1 : t->units);
      descend(c, last);
      c->atEnd = 0;
      c->atBeginning = 0;
      element = current(c);
    }
    c->timeStamp = t->timeStamp;
    return element;
  }

  static uint8_t* stepNext(Cursor* c) {
    Tree* t = c->tree;
    if (!c->stackDepth) return nullptr;
    KSPagedBTreeSlot* s = &top(c);
    s->index += t->units;
    if (s->index < used(s->page)) {
      descend(c, false);
      return current(c);
    }
    for (;;) {
      popSlot(c);
      if (!c->stackDepth) {
        c->atEnd = 1;
        return nullptr;
      }
      s = &top(c);
      if (++s->index < used(s->page)) return current(c);
    }
  }

  static uint8_t* stepPrevious(Cursor* c) {
    Tree* t = c->tree;
    if (!c->stackDepth) return nullptr;
    KSPagedBTreeSlot* s = &top(c);
    if (s->index > 0) {
      if (levels(c) == t->depth) {
        s->index -= t->units;
      } else {
        s->index -= 1;
        descend(c, true);
      }
      return current(c);
    }
    for (;;) {
      popSlot(c);
      if (!c->stackDepth) {
        c->atBeginning = 1;
        return nullptr;
      }
      s = &top(c);
      if (s->index > 0) {
        s->index -= t->units;
        return current(c);
      }
    }
  }

  // A cursor positioned before the tree last changed may stand on pages
  // that were split, merged or freed since: stepping or removing through it
  // would follow indexes that no longer fit.
  static void requireFresh(const Cursor* c) {
    if (c->timeStamp != c->tree->timeStamp)
      ksBugCheck("Stale cursor: time stamp %d, tree %d", int(c->timeStamp), int(c->tree->timeStamp));
  }

  static uint8_t* next(Cursor* c) {
    c->sequential = 1;
    if (c->atBeginning) return edge(c, false);
    if (c->stackDepth) requireFresh(c);
    return stepNext(c);
  }

  static uint8_t* previous(Cursor* c) {
    c->sequential = 1;
    if (c->atEnd) return edge(c, true);
    if (c->stackDepth) requireFresh(c);
    return stepPrevious(c);
  }

  static void cursorDirty(Cursor* c) {
    if (current(c)) L::pageDirty(c->tree->access, top(c).page);
  }

  // ---- Insertion ----------------------------------------------------------

  // A copy of one element, on the stack up to a size that covers the
  // elements in use, so that an insertion allocates nothing.
  class ElementCopy {
   public:
    ElementCopy(const uint8_t* from, size_t length)
        : data_(length <= sizeof local_ ? local_ : new uint8_t[length]) {
      std::memcpy(data_, from, length);
    }
    ~ElementCopy() {
      if (data_ != local_) delete[] data_;
    }
    ElementCopy(const ElementCopy&) = delete;
    ElementCopy& operator=(const ElementCopy&) = delete;
    const uint8_t* data() const { return data_; }

   private:
    uint8_t local_[256];
    uint8_t* data_;
  };

  // Writes an element of length bytes into U units, clearing the padding.
  static void putElement(Tree* t, uint8_t* page, uint32_t x, const void* element, size_t length) {
    std::memcpy(unitAt(page, x), element, length);
    std::memset(unitAt(page, x) + length, 0, bytes(t->units) - length);
  }

  // Inserts at the cursor, which a search for the element's key left without
  // a match (or which is empty on an empty tree). The cursor's path stays
  // consistent but its time stamp is stale afterwards.
  static void insertAtCursor(Cursor* c, const void* element, size_t length) {
    Tree* t = c->tree;
    uint32_t w = t->units;
    if (t->depth == 0) {
      releaseStack(c);
      uint8_t* leaf = allocPage(t);
      setUsed(leaf, w);
      putElement(t, leaf, 0, element, length);
      L::pageDirty(t->access, leaf);
      t->root = L::pagePosition(leaf);
      t->depth = 1;
      pushPage(c, leaf);
    } else if (levels(c) < t->depth) {
      // The element goes between a key and its predecessor: it takes the
      // key's place, and the key moves to the front of the leftmost leaf of
      // the subtree right of it.
      KSPagedBTreeSlot& s = top(c);
      ElementCopy key(unitAt(s.page, s.index), bytes(w));
      putElement(t, s.page, s.index, element, length);
      L::pageDirty(t->access, s.page);
      s.index += w;
      descend(c, false);
      insertInLeaf(c, key.data(), bytes(w));
    } else {
      insertInLeaf(c, element, length);
    }
    t->timeStamp++;
    t->count++;
  }

  static int insert(Tree* t, const void* key, const void* element, size_t length) {
    Cursor c;
    initCursor(&c, t);
    int added = 0;
    if (t->depth == 0 || !find(&c, key, 0)) {
      insertAtCursor(&c, element, length);
      added = 1;
    }
    releaseStack(&c);
    return added;
  }

  static void insertInLeaf(Cursor* c, const void* element, size_t length) {
    Tree* t = c->tree;
    uint32_t w = t->units, full = leafUnits(t);
    KSPagedBTreeSlot& s = top(c);
    bool hole = false;
    if (used(s.page) >= full) {
      hole = rotateLeft(c) || rotateRight(c);
      if (!hole) {
        splitLeaf(c);
        if (used(s.page) >= full) ksBugCheck("makeRoomLeaf failed");
      }
    }
    if (!hole) {
      uint32_t n = used(s.page);
      moveUnits(s.page, s.index + w, s.index, n - s.index);
      setUsed(s.page, n + w);
    }
    putElement(t, s.page, s.index, element, length);
    L::pageDirty(t->access, s.page);
  }

  // A full leaf passes its first element through the parent to a left
  // sibling with room; the hole opens just before the insertion point.
  static bool rotateLeft(Cursor* c) {
    Tree* t = c->tree;
    uint32_t w = t->units;
    KSPagedBTreeSlot& s = top(c);
    if (s.index == 0 || s.link < 0) return false;
    KSPagedBTreeSlot& p = c->slots[s.link];
    if (p.index == 0) return false;
    uint8_t* left = treePage(t, childAt(p.page, p.index - (w + 1)), true);
    uint32_t nl = used(left), key = p.index - w;
    bool done = nl < leafUnits(t);
    if (done) {
      copyUnits(left, nl, p.page, key, w);
      setUsed(left, nl + w);
      copyUnits(p.page, key, s.page, 0, w);
      moveUnits(s.page, 0, w, s.index - w);
      s.index -= w;
      L::pageDirty(t->access, p.page);
      L::pageDirty(t->access, left);
    }
    L::releasePage(t->access, left);
    return done;
  }

  // A full leaf passes its last element through the parent to a right sibling
  // with room; the hole opens at the insertion point.
  static bool rotateRight(Cursor* c) {
    Tree* t = c->tree;
    uint32_t w = t->units, full = leafUnits(t);
    KSPagedBTreeSlot& s = top(c);
    if (s.index >= full || s.link < 0) return false;
    KSPagedBTreeSlot& p = c->slots[s.link];
    if (p.index + 1 >= used(p.page)) return false;
    uint8_t* right = treePage(t, childAt(p.page, p.index + w + 1), true);
    uint32_t nr = used(right), n = used(s.page), key = p.index + 1;
    bool done = nr < full;
    if (done) {
      moveUnits(right, w, 0, nr);
      copyUnits(right, 0, p.page, key, w);
      setUsed(right, nr + w);
      copyUnits(p.page, key, s.page, n - w, w);
      moveUnits(s.page, s.index + w, s.index, n - w - s.index);
      L::pageDirty(t->access, p.page);
      L::pageDirty(t->access, right);
    }
    L::releasePage(t->access, right);
    return done;
  }

  // Splits the page of slot si: it keeps its first keep units, the U units
  // after them go up as the separator, the rest move to a new page right of
  // it. The slot follows its index to whichever page now holds it.
  static void splitPage(Cursor* c, int32_t si, uint32_t keep) {
    Tree* t = c->tree;
    uint32_t w = t->units;
    KSPagedBTreeSlot& s = c->slots[si];
    uint8_t* page = s.page;
    uint32_t n = used(page), moved = n - keep - w;
    uint8_t* right = allocPage(t);
    copyUnits(right, 0, page, keep + w, moved);
    setUsed(right, moved);
    L::pageDirty(t->access, page);
    L::pageDirty(t->access, right);
    bool goRight = s.index > keep;
    // The separator goes up straight from this page, which stays retained
    // and is changed by nothing above it: only then are its units cleared.
    insertInNode(c, s.link, unitAt(page, keep), L::pagePosition(right), goRight);
    clearUnits(page, keep, n - keep);
    setUsed(page, keep);
    if (goRight) {
      L::releasePage(t->access, page);
      s.page = right;
      s.index -= keep + w;
    } else {
      L::releasePage(t->access, right);
    }
  }

  static void splitLeaf(Cursor* c) { splitPage(c, c->stackTop, (c->tree->leafCapacity / 2) * c->tree->units); }

  static void splitNode(Cursor* c, int32_t ps) {
    splitPage(c, ps, (c->tree->nodeCapacity / 2) * (c->tree->units + 1) + 1);
  }

  // Puts a separator and the child right of it into the node of slot ps,
  // after the child the slot's index names; ps < 0 makes a new root.
  static void insertInNode(Cursor* c, int32_t ps, const uint8_t* key, Position child, bool goRight) {
    Tree* t = c->tree;
    uint32_t w = t->units;
    if (ps < 0) {
      int32_t s = takeSlot(c);
      uint8_t* root = allocPage(t);
      setUsed(root, w + 2);
      setChild(root, 0, t->root);
      std::memcpy(unitAt(root, 1), key, bytes(w));
      setChild(root, w + 1, child);
      L::pageDirty(t->access, root);
      c->slots[s] = {-1, root, goRight ? w + 1 : 0};
      c->slots[c->stackBottom].link = s;
      c->stackBottom = s;
      c->stackDepth++;
      t->root = L::pagePosition(root);
      t->depth++;
      return;
    }
    KSPagedBTreeSlot& p = c->slots[ps];
    if (used(p.page) + w + 1 > nodeUnits(t)) {
      splitNode(c, ps);
      if (used(p.page) + w + 1 > nodeUnits(t)) ksBugCheck("Make room node failed");
    }
    uint32_t n = used(p.page), x = p.index;
    moveUnits(p.page, x + w + 2, x + 1, n - x - 1);
    setUsed(p.page, n + w + 1);
    std::memcpy(unitAt(p.page, x + 1), key, bytes(w));
    setChild(p.page, x + w + 1, child);
    L::pageDirty(t->access, p.page);
    if (goRight) p.index += w + 1;
  }

  // ---- Removal ------------------------------------------------------------

  // Removes the current element; the cursor then stands on the element that
  // followed it, or after the last one.
  static int remove(Cursor* c) {
    Tree* t = c->tree;
    if (c->stackDepth) requireFresh(c);
    if (!current(c)) return 0;
    if (levels(c) < t->depth) {
      // An inner key gives way to its successor, which always lies first in
      // the leftmost leaf of the subtree right of it.
      KSPagedBTreeSlot& s = top(c);
      uint8_t* node = L::retainPage(t->access, s.page);
      uint32_t x = s.index;
      uint8_t* successor = stepNext(c);
      if ((!successor || levels(c) != t->depth) && goesOnPastDamage(t)) {
        // A damaged page (reported) cut the subtree short: nothing is removed.
        L::releasePage(t->access, node);
        return 0;
      }
      if (!successor) ksBugCheck("Internal node is not the last");
      if (levels(c) != t->depth) ksBugCheck("Remove row - not a leaf");
      std::memcpy(unitAt(node, x), successor, bytes(t->units));
      L::pageDirty(t->access, node);
      removeFromLeaf(c);
      previous(c);
      L::releasePage(t->access, node);
    } else {
      removeFromLeaf(c);
    }
    t->timeStamp++;
    t->count--;
    // The removal kept this cursor's own path in step.
    c->timeStamp = t->timeStamp;
    return 1;
  }

  struct Siblings {
    uint8_t* left = nullptr;
    uint8_t* right = nullptr;
  };

  // The neighbours of the page on slot s under the same parent.
  static Siblings siblingsOf(Cursor* c, int32_t s, bool leaf) {
    Tree* t = c->tree;
    KSPagedBTreeSlot& p = c->slots[c->slots[s].link];
    uint32_t w = t->units;
    Siblings sib;
    if (p.index > 0) sib.left = treePage(t, childAt(p.page, p.index - (w + 1)), leaf);
    if (p.index + 1 < used(p.page)) sib.right = treePage(t, childAt(p.page, p.index + w + 1), leaf);
    return sib;
  }

  static void releaseSiblings(Tree* t, const Siblings& sib) {
    if (sib.left) L::releasePage(t->access, sib.left);
    if (sib.right) L::releasePage(t->access, sib.right);
  }

  // Moves slot s over to page target (which the caller held retained) after
  // its own page was merged away and freed.
  static void moveSlot(Cursor* c, int32_t s, uint8_t* target, uint32_t index) {
    Tree* t = c->tree;
    L::freePage(t->access, c->slots[s].page);
    L::releasePage(t->access, c->slots[s].page);
    c->slots[s].page = target;
    c->slots[s].index = index;
  }

  static void removeFromLeaf(Cursor* c) {
    Tree* t = c->tree;
    uint32_t w = t->units, full = leafUnits(t);
    int32_t si = c->stackTop;
    KSPagedBTreeSlot& s = c->slots[si];
    uint8_t* leaf = s.page;
    uint32_t n = used(leaf) - w, i = s.index;
    moveUnits(leaf, i, i + w, n - i);
    clearUnits(leaf, n, w);
    setUsed(leaf, n);
    L::pageDirty(t->access, leaf);
    if (s.link < 0) {
      if (n == 0) {
        L::freePage(t->access, leaf);
        popSlot(c);
        t->root = 0;
        t->depth = 0;
        c->atEnd = 1;
        c->atBeginning = 1;
      }
      return;
    }
    // A leaf still more than half full takes nothing from a neighbour and
    // merges with none that is half full or more, so its neighbours are
    // not read: a removal then costs its own path alone. One at half or
    // below looks at both, merges or borrows.
    if (n >= 2 * w && 2 * n > full) {
      if (s.index >= n) stepNext(c);
      return;
    }
    int32_t ps = s.link;
    KSPagedBTreeSlot& p = c->slots[ps];
    Siblings sib = siblingsOf(c, si, true);
    uint32_t nl = sib.left ? used(sib.left) : 0, nr = sib.right ? used(sib.right) : 0;
    if (sib.left && n + nl + w <= full) {
      p.index -= w + 1;
      copyUnits(sib.left, nl, p.page, p.index + 1, w);
      copyUnits(sib.left, nl + w, leaf, 0, n);
      setUsed(sib.left, nl + w + n);
      L::pageDirty(t->access, sib.left);
      moveSlot(c, si, sib.left, w + nl + i);
      sib.left = nullptr;
      removeFromNode(c, ps);
    } else if (sib.right && n + nr + w <= full) {
      copyUnits(leaf, n, p.page, p.index + 1, w);
      copyUnits(leaf, n + w, sib.right, 0, nr);
      setUsed(leaf, n + w + nr);
      L::freePage(t->access, sib.right);
      removeFromNode(c, ps);
    } else if (sib.left && n < 2 * w && nl > 2 * w) {
      // The leaf ends with m elements: the left sibling's last g, the
      // separator, then its own.
      uint32_t m = (nl / w + n / w) / 2, give = m * w - n - w;
      uint32_t key = p.index - w;
      moveUnits(leaf, give + w, 0, n);
      copyUnits(leaf, give, p.page, key, w);
      copyUnits(leaf, 0, sib.left, nl - give, give);
      copyUnits(p.page, key, sib.left, nl - give - w, w);
      clearUnits(sib.left, nl - give - w, give + w);
      setUsed(sib.left, nl - give - w);
      setUsed(leaf, m * w);
      s.index += m * w - n;
      L::pageDirty(t->access, sib.left);
      L::pageDirty(t->access, p.page);
    } else if (sib.right && n < 2 * w && nr > 2 * w) {
      uint32_t m = (nr / w + n / w) / 2, give = m * w - n - w;
      uint32_t key = p.index + 1;
      copyUnits(leaf, n, p.page, key, w);
      copyUnits(leaf, n + w, sib.right, 0, give);
      copyUnits(p.page, key, sib.right, give, w);
      moveUnits(sib.right, 0, give + w, nr - give - w);
      clearUnits(sib.right, nr - give - w, give + w);
      setUsed(sib.right, nr - give - w);
      setUsed(leaf, m * w);
      L::pageDirty(t->access, sib.right);
      L::pageDirty(t->access, p.page);
    }
    releaseSiblings(t, sib);
    if (s.index >= used(s.page)) stepNext(c);
  }

  // Removes the key after the child that slot ps names, and the child right
  // of that key, then rebalances the node.
  static void removeFromNode(Cursor* c, int32_t ps) {
    Tree* t = c->tree;
    uint32_t w = t->units, full = nodeUnits(t);
    KSPagedBTreeSlot& p = c->slots[ps];
    uint8_t* node = p.page;
    uint32_t n = used(node) - (w + 1), x = p.index;
    moveUnits(node, x + 1, x + w + 2, n - x - 1);
    clearUnits(node, n, w + 1);
    setUsed(node, n);
    L::pageDirty(t->access, node);
    if (p.link < 0) {
      if (n == 1) {
        // The root lost its last key: its only child becomes the root.
        int32_t above = c->stackTop;
        while (c->slots[above].link != ps) above = c->slots[above].link;
        L::freePage(t->access, node);
        L::releasePage(t->access, node);
        giveSlot(c, ps);
        c->slots[above].link = -1;
        c->stackBottom = above;
        c->stackDepth--;
        t->depth--;
        t->root = L::pagePosition(c->slots[above].page);
      }
      return;
    }
    int32_t qs = p.link;
    KSPagedBTreeSlot& q = c->slots[qs];
    Siblings sib = siblingsOf(c, ps, false);
    uint32_t nl = sib.left ? used(sib.left) : 0, nr = sib.right ? used(sib.right) : 0;
    uint32_t two = 2 * w + 3;
    if (sib.left && nl + n + w <= full) {
      q.index -= w + 1;
      copyUnits(sib.left, nl, q.page, q.index + 1, w);
      copyUnits(sib.left, nl + w, node, 0, n);
      setUsed(sib.left, nl + w + n);
      L::pageDirty(t->access, sib.left);
      moveSlot(c, ps, sib.left, w + nl + x);
      sib.left = nullptr;
      releaseSiblings(t, sib);
      removeFromNode(c, qs);
      return;
    }
    if (sib.right && nr + n + w <= full) {
      copyUnits(node, n, q.page, q.index + 1, w);
      copyUnits(node, n + w, sib.right, 0, nr);
      setUsed(node, n + w + nr);
      L::freePage(t->access, sib.right);
      releaseSiblings(t, sib);
      removeFromNode(c, qs);
      return;
    }
    if (sib.left && n < two && nl > two) {
      uint32_t target = balancedUnits(w, nl, n);
      if (target > n) {
        // From the left: its last (child, key, child, ...) run, then the
        // separator, then the node's own units; the key before that run
        // goes up as the new separator.
        uint32_t grow = target - n, run = grow - w, key = q.index - w;
        moveUnits(node, grow, 0, n);
        copyUnits(node, run, q.page, key, w);
        copyUnits(node, 0, sib.left, nl - run, run);
        copyUnits(q.page, key, sib.left, nl - grow, w);
        clearUnits(sib.left, nl - grow, grow);
        setUsed(sib.left, nl - grow);
        setUsed(node, target);
        p.index += grow;
        L::pageDirty(t->access, sib.left);
        L::pageDirty(t->access, q.page);
      }
    } else if (sib.right && n < two && nr > two) {
      uint32_t target = balancedUnits(w, nr, n);
      if (target > n) {
        uint32_t grow = target - n, run = grow - w, key = q.index + 1;
        copyUnits(node, n, q.page, key, w);
        copyUnits(node, n + w, sib.right, 0, run);
        copyUnits(q.page, key, sib.right, run, w);
        moveUnits(sib.right, 0, grow, nr - grow);
        clearUnits(sib.right, nr - grow, grow);
        setUsed(sib.right, nr - grow);
        setUsed(node, target);
        L::pageDirty(t->access, sib.right);
        L::pageDirty(t->access, q.page);
      }
    }
    releaseSiblings(t, sib);
  }

  // Units of a node that takes half of its own and its sibling's keys.
  static uint32_t balancedUnits(uint32_t w, uint32_t sibling, uint32_t own) {
    uint32_t keys = ((sibling - 1) / (w + 1) + (own - 1) / (w + 1)) / 2;
    return keys * (w + 1) + 1;
  }

  // ---- Check and dump -----------------------------------------------------

  struct Walk {
    Tree* t;
    int (*compare)(Tree*, void* with, const void* previous, const void* element);
    void* with;
    std::vector<uint8_t> previous;
    bool havePrevious = false;
    uint64_t counted = 0;
    int ok = 1;
    // Pages walked so far: a damaged node that names a page twice (or an
    // ancestor) must not send the walk round again.
    std::unordered_set<uint64_t> visited;
  };

  static void checkElement(Walk& walk, uint8_t* element, const char* kind, Position pos, uint32_t x) {
    if (walk.havePrevious && walk.compare(walk.t, walk.with, walk.previous.data(), element) != -1) {
      std::printf("Illegal ordering for %s %d offset %d\n", kind, int(pos), int(x));
      walk.ok = 0;
    }
    std::memcpy(walk.previous.data(), element, walk.previous.size());
    walk.havePrevious = true;
    walk.counted++;
  }

  static void checkPage(Walk& walk, Position pos, uint32_t level) {
    Tree* t = walk.t;
    uint32_t w = t->units, p = L::pageSize(t->access);
    uint8_t* page = L::getPage(t->access, pos);
    uint32_t n = used(page);
    if (level == t->depth) {
      if (n > leafUnits(t)) {
        std::printf("Illegal count %d for leaf %d\n", int(n), int(pos));
        walk.ok = 0;
        n = leafUnits(t);
      }
      for (uint32_t x = 0; x + w <= n; x += w) checkElement(walk, unitAt(page, x), "leaf", pos, x);
    } else {
      if (n > nodeUnits(t) || n % (w + 1) != 1) {
        std::printf("Illegal count %d for node %d\n", int(n), int(pos));
        walk.ok = 0;
        if (n > nodeUnits(t)) n = nodeUnits(t);
      }
      for (uint32_t x = 0; x < n; x += w + 1) {
        Position child = childAt(page, x);
        if (child % p != 0) {
          std::printf("Misalligned position at node %d offset %d\n", int(pos), int(x));
          walk.ok = 0;
        } else if (!walk.visited.insert(uint64_t(child)).second) {
          std::printf("Repeated page %d at node %d offset %d\n", int(child), int(pos), int(x));
          walk.ok = 0;
        } else {
          checkPage(walk, child, level + 1);
        }
        if (x + 1 + w <= n) checkElement(walk, unitAt(page, x + 1), "node", pos, x + 1);
      }
    }
    L::releasePage(t->access, page);
  }

  // The common part of the consistency check: structure, capacities, order
  // and count. savedRoot and savedDepth are the committed handle's values.
  static int check(Tree* t, Position savedRoot, uint32_t savedDepth, uint32_t elementSize,
                   uint32_t expectedUnits,
                   int (*compare)(Tree*, void* with, const void* previous, const void* element),
                   void* with) {
    int ok = 1;
    uint32_t p = L::pageSize(t->access);
    if (t->root % p != 0) {
      std::printf("Misalligned root %d", int(t->root));
      ok = 0;
    }
    if (savedRoot % p != 0) {
      std::printf("Misalligned handle,root %d", int(savedRoot));
      ok = 0;
    }
    if (t->depth > 20) {
      std::printf("Depth value too large %d\n", int(t->depth));
      ok = 0;
    }
    if (savedDepth > 20) {
      std::printf("Handle.depth value too large %d\n", int(savedDepth));
      ok = 0;
    }
    if (t->units != expectedUnits) {
      std::printf("Illegal tree size %d %d\n", int(t->units), int(elementSize));
      ok = 0;
    }
    if (t->units && t->leafCapacity != leafCapacityFor(p, t->units)) {
      std::printf("Illegal leaf capacity %d for page size %d and node size %d \n", int(t->leafCapacity),
                  int(p), int(t->units));
      ok = 0;
    }
    if (t->units && t->nodeCapacity != nodeCapacityFor(p, t->units)) {
      std::printf("Illegal node capacity %d for page size %d and node size %d \n", int(t->nodeCapacity),
                  int(p), int(t->units));
      ok = 0;
    }
    if (!ok) return 0;
    Walk walk{t, compare, with, std::vector<uint8_t>(bytes(t->units)), false, 0, 1, {}};
    walk.visited.insert(uint64_t(t->root));
    if (t->depth) checkPage(walk, t->root, 1);
    if (walk.counted != uint64_t(t->count)) {
      std::printf("Mismatched counts Tree %d Leafs and nodes %d\n", int(t->count), int(walk.counted));
      walk.ok = 0;
    }
    return walk.ok;
  }

  static void dumpElement(Tree* t, uint8_t* element, void* context, void (*print)(void*, const void*)) {
    for (size_t b = 0; b < bytes(t->units); b += 4) std::printf(" %08x", load_be32(element + b));
    std::printf("]");
    if (print) {
      std::printf(" ");
      print(context, element);
    }
    std::printf("\n");
  }

  static void dumpPage(Tree* t, Position pos, uint32_t level, void* context,
                       void (*print)(void*, const void*)) {
    uint32_t w = t->units;
    uint8_t* page = L::getPage(t->access, pos);
    uint32_t n = used(page);
    // The dump holds one retain of its own while it prints.
    std::printf("Pages at %d count %d Retains count %d\n", int(pos), int(n), int(L::pageRetainCount(page) - 1));
    if (level < t->depth) {
      if (n > nodeUnits(t)) n = nodeUnits(t);
      std::printf("\n");
      for (uint32_t x = 0; x < n; x += w + 1) {
        std::printf("%2d %10d.%-4d  %10d\n", int(t->depth - level), int(pos), int(x), int(childAt(page, x)));
        if (x + 1 + w <= n) {
          std::printf("%2d %10d.%-4d  [", int(t->depth - level), int(pos), int(x + 1));
          dumpElement(t, unitAt(page, x + 1), context, print);
        }
      }
      for (uint32_t x = 0; x < n; x += w + 1) dumpPage(t, childAt(page, x), level + 1, context, print);
    } else {
      if (n > leafUnits(t)) n = leafUnits(t);
      for (uint32_t x = 0; x + w <= n; x += w) {
        std::printf("%2d %10d.%-4d  [", 0, int(pos), int(x));
        dumpElement(t, unitAt(page, x), context, print);
      }
    }
    L::releasePage(t->access, page);
  }

  static void dumpCursor(Cursor* c) {
    std::printf("Cursor %016" PRIxPTR "\n", uintptr_t(c));
    std::printf("   Tree         %016" PRIxPTR "\n", uintptr_t(c->tree));
    std::printf("   Time stamp   %d\n", int(c->timeStamp));
    std::printf("   Free         %d\n", int(c->freeSlot));
    std::printf("   STack depth  %d\n", int(c->stackDepth));
    std::printf("   Stack top    %d\n", int(c->stackTop));
    std::printf("   Stack bottom %d\n", int(c->stackBottom));
    std::printf("Stack columns: \n");
    std::printf("   Column 1: Stack index\n");
    std::printf("   Column 2: Page index \n");
    std::printf("   Column 3: Page position\n");
    std::printf("   column 4: Page count\n");
    std::printf("Stack elements:\n");
    for (int32_t s = c->stackTop; s >= 0; s = c->slots[s].link) {
      KSPagedBTreeSlot& slot = c->slots[s];
      std::printf("  %3d:  %3d %10d %4d\n", int(s), int(slot.index), int(L::pagePosition(slot.page)),
                  int(used(slot.page)));
    }
  }
};
