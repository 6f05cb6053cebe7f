// Trees of the paged index kind: search, insert, remove and the bulk load.
//
// Entries are row indexes; the order is the rows' key values, then the row
// index. A node is child, row, child, ..., child, and its rows are entries
// of the index in their own right, so the order is the in-order walk. A
// comparison takes the row's key values from the member's key cache, else
// fetches the row through the set's row access (and fills the cache).
//
// Shape rules, all over 127 entry words a page:
// - a full leaf first rotates one entry into a sibling with room (left when
//   the new entry is not first, else right), else splits: words 0..62 stay,
//   word 63 moves up, words 64..126 go to a new page; a full node splits
//   the same way before it takes a separator;
// - after every removal a page merges with a neighbour whenever both and
//   their separator fit into one page; otherwise a leaf of at most one
//   entry, or a node of a single child, borrows half of a neighbour.
// Every write into a page goes through qvciPageChanged.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSVoidBTree.h"
#include "QVPagedIndex.h"
#include "QVPagedKeyCache.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVTRowLayout.h"

namespace {

// The key cache is filled from the file once more than this many rows were
// fetched for comparisons and more than one per kKeyFillShare rows of the
// table: a row fetched costs about what a pass reads for that many rows.
constexpr uint32_t kKeyFillMisses = 1024;
constexpr uint64_t kKeyFillShare = 64;
constexpr uint32_t kKeyFillBytes = 64 * 1024;


QVPagedIndexMember* asMember(QVIndexMember* m) { return reinterpret_cast<QVPagedIndexMember*>(m); }
QVPagedIndexSet* asSet(QVTableIndex* s) { return reinterpret_cast<QVPagedIndexSet*>(s); }

uint32_t word(const QVIndexPage* p, uint32_t i) { return qvciEntry(p, i); }
uint8_t* wordAt(QVIndexPage* p, uint32_t i) { return p->image + 4 + 4 * size_t(i); }
void moveWords(QVIndexPage* p, uint32_t to, uint32_t from, uint32_t n) {
  if (n) memmove(wordAt(p, to), wordAt(p, from), 4 * size_t(n));
}
void copyWords(QVIndexPage* to, uint32_t at, QVIndexPage* from, uint32_t start, uint32_t n) {
  if (n) memmove(wordAt(to, at), wordAt(from, start), 4 * size_t(n));
}
void fillWords(QVIndexPage* p, uint32_t from, uint32_t to, uint32_t value) {
  for (uint32_t i = from; i < to; ++i) qvciSetEntry(p, i, value);
}

}  // namespace

// Counts come from the file: a page whose count no tree page can have is
// damage, and no move is made over it. The count is replaced in memory
// (never written: a damaged table does not commit) by an empty leaf, or a
// node of one key whose words the next steps check in turn.

uint32_t qvciLeafCount(QVPagedIndexSet* s, QVIndexPage* p) {
  uint32_t c = qvciPageCount(p);
  if (c > kQVIndexPageWords) [[unlikely]] {
    qvciMarkDamaged(s, "leaf page at position %" PRIu64 " holds %" PRIu32 " words", p->position, c);
    qvciSetPageCount(p, c = 0);
  }
  return c;
}
uint32_t qvciNodeCount(QVPagedIndexSet* s, QVIndexPage* p) {
  uint32_t c = qvciPageCount(p);
  if (c < 3 || c > kQVIndexPageWords || !(c & 1)) [[unlikely]] {
    qvciMarkDamaged(s, "node page at position %" PRIu64 " holds %" PRIu32 " words", p->position, c);
    qvciSetPageCount(p, c = 3);
  }
  return c;
}

namespace {

void push(QVPagedPath* path, QVIndexPage* page, uint32_t index) {
  if (path->levels >= kQVIndexMaxDepth) ksBugCheck("Index deeper than %u levels", kQVIndexMaxDepth);
  path->level[path->levels++] = {page, index};
}

void cutTo(QVPagedIndexSet* s, QVPagedPath* path, uint32_t levels) {
  while (path->levels > levels) {
    QVIndexPage* p = path->level[--path->levels].page;
    if (p) qvciReleasePage(s, p);
  }
}

// From a child index at the path's top down the leftmost edge to entry 0
// of a leaf.
void descendLeftmost(QVPagedIndexMember* m, QVPagedPath* path) {
  while (path->levels < m->depth) {
    auto& top = path->level[path->levels - 1];
    push(path, qvciGetPage(m->set, word(top.page, top.index)), 0);
  }
}

uint32_t rowIndexOf(QVPhysicalRow* row) { return qvptRowDataIndex(row->data); }

bool concerned(const QVPagedIndexMember* m, const uint32_t* changed) {
  if (!changed) return true;
  for (uint32_t i = 0; i < m->columnCount; ++i) {
    uint32_t c = m->columns[i];
    if (changed[c / 32] & (0x80000000u >> (c % 32))) return true;
  }
  return false;
}

// The member's key cache as its key columns are laid out now: made at the
// first search, made again after an edit of a key column's layout.
void checkKeyCache(QVPagedIndexMember* m) {
  const QVTRowLayout* layout = m->set->table ? qvptRowLayout(m->set->table) : nullptr;
  if (!layout) return;
  if (m->keys && !qvkcFits(m->keys, layout, m->columns)) {
    qvkcFree(m->keys);
    m->keys = nullptr;
    m->keysChecked = 0;
  }
  if (!m->keysChecked) {
    m->keys = qvkcCreate(layout, m->columnCount, m->columns);
    // Rows the set changed before now are not listed as entered.
    if (m->keys && !m->set->changed) qvkcCommitted(m->keys);
    m->keysChecked = 1;
    m->keyMisses = 0;
    m->keysFilled = 0;
  }
}

// Fills the key cache from every row slot of the table file, read 64 KiB
// at a time. The file's images are what the tree was built with: every
// write, delete and key change reaches the file and the tree together
// under the table mutex, which the caller holds. A run that cannot be read
// ends the fill; comparisons then fetch rows as before.
void fillKeyCache(QVPagedIndexMember* m) {
  m->keysFilled = 1;
  QVPagedIndexSet* s = m->set;
  QVPhysicalTable* t = s->table;
  if (!t || !t->file || !qvciReadsTableRows(s) || t->rowLength == 0) return;
  const QVTRowLayout* layout = qvptRowLayout(t);
  uint32_t end = qvtfhFirstUnused(&t->freeRows);
  end = std::min(end, qvptSlotCount(t));
  end = std::min(end, m->keys->slotLimit);
  const uint32_t per = std::max<uint32_t>(1, kKeyFillBytes / t->rowLength);
  std::unique_ptr<uint8_t[]> run(new uint8_t[size_t(per) * t->rowLength]);
  QVIndexKeyItem values[kQVIndexDefinitionWords];
  for (uint32_t first = 0; first < end;) {
    const uint32_t n = std::min(per, end - first);
    if (!IORead(t->file, uint64_t(t->rowStart) + uint64_t(first) * t->rowLength, run.get(),
                uint64_t(n) * t->rowLength))
      return;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* image = run.get() + size_t(i) * t->rowLength;
      if (!(image[0] & 0x80)) continue;
      for (uint32_t k = 0; k < m->columnCount; ++k) {
        const uint32_t column = m->columns[k];
        const QVTLayoutColumn& c = layout->columns[column];
        const uint32_t bit = column + 1;
        if (image[bit / 8] & (0x80u >> (bit % 8))) {
          values[k] = {nullptr, 0};
          continue;
        }
        const uint8_t* at = image + c.offset;
        // A length past the declared size leaves the slot empty (qvkcStore).
        values[k] = c.varying ? QVIndexKeyItem{at + 4, load_be32(at)} : QVIndexKeyItem{at, c.size};
      }
      qvkcStore(m->keys, first + i, values);
    }
    first += n;
  }
}

void setSearchKey(QVPagedIndexMember* m, QVPhysicalRow* row) {
  QVPagedIndexSet* s = m->set;
  for (uint32_t i = 0; i < m->columnCount; ++i) {
    uint32_t length = 0;
    const uint8_t* value = s->rows->columnValue(s->table, row, m->columns[i], &length);
    m->searchKey[i] = {value, length};
  }
  m->searchColumns = m->columnCount;
  m->searchRow = rowIndexOf(row);
}

// ---- Insert -------------------------------------------------------------------------

void split(QVPagedIndexMember* m, QVPagedPath* path, uint32_t fromBottom);

// Takes a separator and the page right of it after the child at the
// level's index; with moveOn the level then points at that new child.
void nodeInsert(QVPagedIndexMember* m, QVPagedPath* path, uint32_t fromBottom, uint32_t separator, uint32_t child,
                bool moveOn) {
  uint32_t lv = path->levels - 1 - fromBottom;
  if (qvciNodeCount(m->set, path->level[lv].page) == kQVIndexPageWords) {
    split(m, path, fromBottom);
    lv = path->levels - 1 - fromBottom;
  }
  QVIndexPage* n = path->level[lv].page;
  uint32_t p = path->level[lv].index, c = qvciPageCount(n);
  ksAssert(p + 2 <= kQVIndexPageWords - 1, "Index check pailed");
  moveWords(n, p + 3, p + 1, c - p - 1);
  qvciSetEntry(n, p + 1, separator);
  qvciSetEntry(n, p + 2, child);
  qvciSetPageCount(n, c + 2);
  qvciPageChanged(m->set, n);
  if (moveOn) path->level[lv].index = p + 2;
}

// Splits the full page at the given level (counted from the path's top);
// the level then holds the half where its pending index lies.
void split(QVPagedIndexMember* m, QVPagedPath* path, uint32_t fromBottom) {
  QVPagedIndexSet* s = m->set;
  uint32_t lv = path->levels - 1 - fromBottom;
  QVIndexPage* page = path->level[lv].page;
  uint32_t pending = path->level[lv].index;
  QVIndexPage* right = qvciNewPage(s);
  const uint32_t half = kQVIndexSplitWord;
  copyWords(right, 0, page, half + 1, half);
  uint32_t middle = word(page, half);
  fillWords(page, half, kQVIndexPageWords, kQVIndexNewPageWord);
  qvciSetPageCount(page, half);
  qvciSetPageCount(right, half);
  qvciPageChanged(s, page);
  qvciPageChanged(s, right);
  bool goRight = pending > half;
  if (lv == 0) {
    if (path->levels == kQVIndexMaxDepth) ksBugCheck("Index deeper than %u levels", kQVIndexMaxDepth);
    QVIndexPage* root = qvciNewPage(s);
    qvciSetEntry(root, 0, uint32_t(page->position));
    qvciSetEntry(root, 1, middle);
    qvciSetEntry(root, 2, uint32_t(right->position));
    qvciSetPageCount(root, 3);
    m->depth++;
    m->root = root->position;
    memmove(&path->level[1], &path->level[0], sizeof(path->level[0]) * path->levels);
    path->levels++;
    path->level[0] = {root, goRight ? 2u : 0u};
  } else {
    nodeInsert(m, path, fromBottom + 1, middle, uint32_t(right->position), goRight);
  }
  lv = path->levels - 1 - fromBottom;
  if (goRight) {
    qvciReleasePage(s, page);
    path->level[lv] = {right, pending - (half + 1)};
  } else {
    qvciReleasePage(s, right);
  }
}

// Stores value at the leaf position on the path's top and leaves the top
// on the word where it went.
void leafInsert(QVPagedIndexMember* m, QVPagedPath* path, uint32_t value) {
  QVPagedIndexSet* s = m->set;
  auto* top = &path->level[path->levels - 1];
  QVIndexPage* leaf = top->page;
  uint32_t p = top->index;
  if (qvciLeafCount(m->set, leaf) == kQVIndexPageWords) {
    if (path->levels >= 2) {
      auto& parent = path->level[path->levels - 2];
      uint32_t a = parent.index, pc = qvciNodeCount(m->set, parent.page);
      if (p > 0 && a >= 2) {
        QVIndexPage* left = qvciGetPage(s, word(parent.page, a - 2));
        uint32_t lc = qvciLeafCount(m->set, left);
        if (lc < kQVIndexPageWords) {
          qvciSetEntry(left, lc, word(parent.page, a - 1));
          qvciSetPageCount(left, lc + 1);
          qvciSetEntry(parent.page, a - 1, word(leaf, 0));
          moveWords(leaf, 0, 1, p - 1);
          qvciSetEntry(leaf, p - 1, value);
          qvciPageChanged(s, left);
          qvciPageChanged(s, parent.page);
          qvciPageChanged(s, leaf);
          qvciReleasePage(s, left);
          top->index = p - 1;
          return;
        }
        qvciReleasePage(s, left);
      }
      if (p < kQVIndexPageWords && a + 2 < pc) {
        QVIndexPage* right = qvciGetPage(s, word(parent.page, a + 2));
        uint32_t rc = qvciLeafCount(m->set, right);
        if (rc < kQVIndexPageWords) {
          moveWords(right, 1, 0, rc);
          qvciSetEntry(right, 0, word(parent.page, a + 1));
          qvciSetPageCount(right, rc + 1);
          qvciSetEntry(parent.page, a + 1, word(leaf, kQVIndexPageWords - 1));
          moveWords(leaf, p + 1, p, kQVIndexPageWords - 1 - p);
          qvciSetEntry(leaf, p, value);
          qvciPageChanged(s, right);
          qvciPageChanged(s, parent.page);
          qvciPageChanged(s, leaf);
          qvciReleasePage(s, right);
          return;
        }
        qvciReleasePage(s, right);
      }
    }
    split(m, path, 0);
    top = &path->level[path->levels - 1];
    leaf = top->page;
    p = top->index;
  }
  uint32_t c = qvciPageCount(leaf);
  ksAssert(p < kQVIndexPageWords, "Index check failed");
  moveWords(leaf, p + 1, p, c - p);
  qvciSetEntry(leaf, p, value);
  qvciSetPageCount(leaf, c + 1);
  qvciPageChanged(s, leaf);
}

QVIndexPage* newLeaf(QVPagedIndexMember* m, uint32_t rowIndex) {
  QVIndexPage* leaf = qvciNewPage(m->set);
  qvciSetEntry(leaf, 0, rowIndex);
  qvciSetPageCount(leaf, 1);
  m->depth = 1;
  m->root = leaf->position;
  return leaf;
}

void insertIntoMember(QVPagedIndexMember* m, QVPhysicalRow* row) {
  QVPagedIndexSet* s = m->set;
  setSearchKey(m, row);
  QVPagedPath path{};
  if (qvciSearch(m, &path, 0)) {
    // The tree disagrees with the rows: damage, and nothing is inserted.
    qvciMarkDamaged(s, "Row already inserted");
    qvciReleasePath(s, &path);
    return;
  }
  for (uint32_t i = 0; i < m->columnCount; ++i)
    if (m->newPrefix[i]) m->distinct[i]++;
  if (m->depth == 0) {
    qvciReleasePage(s, newLeaf(m, m->searchRow));
  } else {
    uint32_t value = m->searchRow;
    if (path.levels < m->depth) {
      // The search ended on a node row that follows the new one: the new row
      // takes its word, and it moves to the front of the subtree right of it.
      auto& top = path.level[path.levels - 1];
      value = word(top.page, top.index);
      qvciSetEntry(top.page, top.index, m->searchRow);
      qvciPageChanged(s, top.page);
      top.index++;
      descendLeftmost(m, &path);
    }
    leafInsert(m, &path, value);
  }
  if (m->keys) {
    qvkcStore(m->keys, m->searchRow, m->searchKey);
    qvkcEntered(m->keys, m->searchRow);
  }
  s->changed = 1;
  m->changeCounter++;
  qvciReleasePath(s, &path);
}

// ---- Remove ---------------------------------------------------------------------------

void nodeRemove(QVPagedIndexMember* m, QVPagedPath* path, uint32_t lv, uint32_t a);

// After a page at the level lost words: merge with a neighbour whenever
// both fit, else borrow when the page is down to its minimum.
void rebalance(QVPagedIndexMember* m, QVPagedPath* path, uint32_t lv, bool leaf) {
  QVPagedIndexSet* s = m->set;
  QVIndexPage* page = path->level[lv].page;
  uint32_t c = qvciPageCount(page);
  if (lv == 0) {
    if (leaf && c == 0) {
      qvciFreePage(s, page);
      path->level[0].page = nullptr;
      m->depth = 0;
    } else if (!leaf && c == 1) {
      m->root = word(page, 0);
      m->depth--;
      qvciFreePage(s, page);
      path->level[0].page = nullptr;
    }
    return;
  }
  // More than half full: no merge with a sibling half full or more and
  // nothing to borrow, so the siblings are not read (a delete costs its
  // own path alone). A page at half or below still looks at both.
  if (c >= 2 && 2 * c > kQVIndexPageWords) return;
  QVIndexPage* parent = path->level[lv - 1].page;
  uint32_t a = path->level[lv - 1].index, pc = qvciNodeCount(m->set, parent);
  auto countOf = [leaf, m](QVIndexPage* p) { return leaf ? qvciLeafCount(m->set, p) : qvciNodeCount(m->set, p); };
  QVIndexPage* left = a >= 2 ? qvciGetPage(s, word(parent, a - 2)) : nullptr;
  uint32_t lc = left ? countOf(left) : 0;
  if (left && c + lc + 1 <= kQVIndexPageWords) {
    qvciSetEntry(left, lc, word(parent, a - 1));
    copyWords(left, lc + 1, page, 0, c);
    qvciSetPageCount(left, lc + 1 + c);
    qvciPageChanged(s, left);
    qvciReleasePage(s, left);
    qvciFreePage(s, page);
    path->level[lv].page = nullptr;
    nodeRemove(m, path, lv - 1, a - 2);
    return;
  }
  QVIndexPage* right = a + 2 < pc ? qvciGetPage(s, word(parent, a + 2)) : nullptr;
  uint32_t rc = right ? countOf(right) : 0;
  if (right && c + rc + 1 <= kQVIndexPageWords) {
    if (left) qvciReleasePage(s, left);
    qvciSetEntry(page, c, word(parent, a + 1));
    copyWords(page, c + 1, right, 0, rc);
    qvciSetPageCount(page, c + 1 + rc);
    qvciPageChanged(s, page);
    qvciFreePage(s, right);
    nodeRemove(m, path, lv - 1, a);
    return;
  }
  auto canBorrow = [&](uint32_t sibling) { return (leaf ? c <= 1 : c == 1) && sibling > 2; };
  auto newCount = [&](uint32_t sibling) {
    uint32_t half = (c + sibling) / 2;
    return leaf ? half : (half & ~1u) + 1;
  };
  const uint32_t vacated = leaf ? kQVIndexVacatedWord : kQVIndexNewPageWord;
  if (left && canBorrow(lc)) {
    uint32_t n = newCount(lc), k = n - c;
    moveWords(page, k, 0, c);
    qvciSetEntry(page, k - 1, word(parent, a - 1));
    copyWords(page, 0, left, lc - k + 1, k - 1);
    qvciSetEntry(parent, a - 1, word(left, lc - k));
    fillWords(left, lc - k, lc, vacated);
    qvciSetPageCount(left, lc - k);
    qvciSetPageCount(page, n);
    qvciPageChanged(s, left);
    qvciPageChanged(s, page);
    qvciPageChanged(s, parent);
  } else if (right && canBorrow(rc)) {
    uint32_t n = newCount(rc), k = n - c;
    qvciSetEntry(page, c, word(parent, a + 1));
    copyWords(page, c + 1, right, 0, k - 1);
    qvciSetEntry(parent, a + 1, word(right, k - 1));
    moveWords(right, 0, k, rc - k);
    fillWords(right, rc - k, rc, vacated);
    qvciSetPageCount(right, rc - k);
    qvciSetPageCount(page, n);
    qvciPageChanged(s, right);
    qvciPageChanged(s, page);
    qvciPageChanged(s, parent);
  }
  if (left) qvciReleasePage(s, left);
  if (right) qvciReleasePage(s, right);
}

// Removes the separator after the child at index a and the child after it.
void nodeRemove(QVPagedIndexMember* m, QVPagedPath* path, uint32_t lv, uint32_t a) {
  QVIndexPage* n = path->level[lv].page;
  uint32_t c = qvciNodeCount(m->set, n);
  moveWords(n, a + 1, a + 3, c - a - 3);
  fillWords(n, c - 2, c, kQVIndexNewPageWord);
  qvciSetPageCount(n, c - 2);
  qvciPageChanged(m->set, n);
  rebalance(m, path, lv, false);
}

void removeFromMember(QVPagedIndexMember* m, QVPhysicalRow* row) {
  QVPagedIndexSet* s = m->set;
  setSearchKey(m, row);
  QVPagedPath path{};
  const bool found = qvciSearch(m, &path, 0);
  // The row's keys leave with it, found or not.
  if (m->keys) qvkcForget(m->keys, m->searchRow);
  if (!found) {
    qvciMarkDamaged(s, "Row not found in index");
    qvciReleasePath(s, &path);
    return;
  }
  const bool nodeRow = path.levels < m->depth;
  if (nodeRow) {
    // A node row: its successor, first of the leftmost leaf right of it,
    // takes its word and leaves the leaf instead.
    auto& node = path.level[path.levels - 1];
    uint32_t w = node.index;
    node.index++;
    descendLeftmost(m, &path);
    if (path.levels != m->depth) {
      qvciMarkDamaged(s, "Remove row - not a leaf");
      qvciReleasePath(s, &path);
      return;
    }
    qvciSetEntry(node.page, w, word(path.level[path.levels - 1].page, 0));
    qvciPageChanged(s, node.page);
  }
  auto& top = path.level[path.levels - 1];
  QVIndexPage* leaf = top.page;
  uint32_t c = qvciLeafCount(m->set, leaf), p = top.index;
  // Which key prefixes the row shared is told by its neighbours in key
  // order: inside a leaf they are the entries beside it, compared here on
  // the pages at hand; at a leaf's edge a search after the removal finds
  // them. Either way an entry equal to the row is one left behind.
  const bool besideInLeaf = !nodeRow && p > 0 && p + 1 < c;
  if (besideInLeaf) {
    for (uint32_t i = 0; i < m->columnCount; ++i) m->newPrefix[i] = 1;
    if (qvciCompare(m, word(leaf, p - 1)) == 0 || qvciCompare(m, word(leaf, p + 1)) == 0)
      qvciMarkDamaged(s, "Row not removed");
  }
  moveWords(leaf, p, p + 1, c - p - 1);
  qvciSetEntry(leaf, c - 1, kQVIndexVacatedWord);
  qvciSetPageCount(leaf, c - 1);
  qvciPageChanged(s, leaf);
  rebalance(m, &path, path.levels - 1, true);
  s->changed = 1;
  qvciReleasePath(s, &path);
  if (!besideInLeaf) {
    if (qvciSearch(m, &path, 0)) qvciMarkDamaged(s, "Row not removed");
    qvciReleasePath(s, &path);
  }
  for (uint32_t i = 0; i < m->columnCount; ++i)
    if (m->newPrefix[i] && m->distinct[i]) m->distinct[i]--;
  m->changeCounter++;
}

// Binary search over count items; key(i) is compared. Returns the last item
// compared and its result.
template <class Key>
uint32_t binarySearch(QVPagedIndexMember* m, uint32_t count, uint32_t bit, Key key, int32_t* result) {
  uint32_t lo = 0, hi = count - 1, mid;
  int32_t c;
  for (;;) {
    mid = (lo + hi + bit) / 2;
    if (m->keys) {
      // The key cache slots of a page's rows lie anywhere in memory, and
      // the next step compares one of these two: both are fetched while
      // this one is compared, so the steps' waits overlap.
      if (mid > lo) qvkcPrefetch(m->keys, key((lo + mid - 1 + bit) / 2));
      if (mid < hi) qvkcPrefetch(m->keys, key((mid + 1 + hi + bit) / 2));
    }
    c = qvciCompare(m, key(mid));
    if (c < 0) {
      if (mid == lo) break;
      hi = mid - 1;
    } else if (c > 0) {
      if (mid == hi) break;
      lo = mid + 1;
    } else if (bit) {
      lo = mid;
    } else {
      hi = mid;
    }
    if (lo == hi && mid == lo) break;
  }
  *result = c;
  return mid;
}

}  // namespace

void qvciReleasePath(QVPagedIndexSet* s, QVPagedPath* path) { cutTo(s, path, 0); }

int32_t qvciCompare(QVPagedIndexMember* m, uint32_t r) {
  QVPagedIndexSet* s = m->set;
  const QVTRowLayout* layout = qvptRowLayout(s->table);
  QVIndexKeyItem fetched[kQVIndexDefinitionWords];
  QVPagedKeySlot slot = m->keys ? qvkcFind(m->keys, r) : QVPagedKeySlot{};
  if (!slot && m->keys && !m->keysFilled && ++m->keyMisses > kKeyFillMisses &&
      uint64_t(m->keyMisses) * kKeyFillShare > qvptRowCount(s->table)) {
    // Searches keep fetching rows: one pass over the file costs less than
    // a read per row from here on.
    fillKeyCache(m);
    slot = qvkcFind(m->keys, r);
  }
  QVPhysicalRow* row = nullptr;
  if (!slot) {
    row = s->rows->fetchRowUnlocked(nullptr, s->table, r, 0);
    if (!row) {
      // Damage: the entry sorts by its row index alone, so a search ends.
      qvciMarkDamaged(s, "Index entry %u names a row that cannot be read", r);
      return m->searchRow == r ? 0 : m->searchRow > r ? 1 : -1;
    }
    if (m->keys) {
      // The whole key, so the next comparison with this row reads no row.
      for (uint32_t i = 0; i < m->columnCount; ++i) {
        uint32_t length = 0;
        fetched[i].value = s->rows->columnValue(s->table, row, m->columns[i], &length);
        fetched[i].length = length;
      }
      qvkcStore(m->keys, r, fetched);
    }
  }
  int32_t result = 0;
  for (uint32_t i = 0; i < m->searchColumns && !result; ++i) {
    uint32_t column = m->columns[i], length = 0;
    const uint8_t* value;
    if (slot) {
      value = qvkcValue(m->keys, slot, i, &length);
    } else if (m->keys) {
      value = fetched[i].value;
      length = uint32_t(fetched[i].length);
    } else {
      value = s->rows->columnValue(s->table, row, column, &length);
    }
    result = m->compare(layout->columns[column].type, layout->columns[column].collation, m->searchKey[i].value,
                        uint32_t(m->searchKey[i].length), value, length);
    if (!result) m->newPrefix[i] = 0;
  }
  if (!result && m->searchRow != kQVIndexNoRow) result = m->searchRow > r ? 1 : m->searchRow < r ? -1 : 0;
  if (row) s->rows->releasePhysicalRow(s->table, row, 0);
  return result;
}

bool qvciSearch(QVPagedIndexMember* m, QVPagedPath* path, uint32_t mode) {
  QVPagedIndexSet* s = m->set;
  checkKeyCache(m);
  for (uint32_t i = 0; i < m->columnCount; ++i) m->newPrefix[i] = 1;
  path->levels = 0;
  if (m->depth == 0) return false;
  const uint32_t bit = mode & 1;
  uint64_t position = m->root;
  int32_t equalLevel = -1;
  uint32_t equalWord = 0;
  bool allLast = true;
  int32_t c;
  for (uint32_t level = 0; level + 1 < m->depth; ++level) {
    QVIndexPage* node = qvciGetPage(s, position);
    push(path, node, 0);
    uint32_t count = qvciNodeCount(m->set, node);
    uint32_t k = binarySearch(m, count / 2, bit, [node](uint32_t i) { return word(node, 2 * i + 1); }, &c);
    uint32_t child = (c < 0 || (c == 0 && !bit)) ? 2 * k : 2 * k + 2;
    path->level[level].index = child;
    if (c == 0) {
      equalLevel = int32_t(level);
      equalWord = bit ? child - 1 : child + 1;
    }
    if (child != count - 1) allLast = false;
    position = word(node, child);
  }
  QVIndexPage* leaf = qvciGetPage(s, position);
  push(path, leaf, 0);
  uint32_t count = qvciLeafCount(s, leaf);
  if (count == 0) {
    qvciMarkDamaged(s, "empty leaf page at position %" PRIu64, leaf->position);
    return false;
  }
  uint32_t k = binarySearch(m, count, bit, [leaf](uint32_t i) { return word(leaf, i); }, &c);
  uint32_t index = c > 0 ? k + 1 : k;
  path->level[path->levels - 1].index = index;
  if (c == 0) return true;
  if (equalLevel >= 0) {
    cutTo(s, path, uint32_t(equalLevel) + 1);
    path->level[equalLevel].index = equalWord;
    return true;
  }
  if (index >= count && !allLast) {
    cutTo(s, path, path->levels - 1);
    while (path->levels) {
      auto& top = path->level[path->levels - 1];
      if (top.index < qvciPageCount(top.page) - 1) {
        top.index++;
        return false;
      }
      cutTo(s, path, path->levels - 1);
    }
    ksBugCheck("Was at end");
  }
  return false;
}

bool qvciInsertRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed) {
  for (QVPagedIndexMember* m = asSet(set)->first; m; m = m->next)
    if (concerned(m, changed)) insertIntoMember(m, row);
  return true;
}

bool qvciRemoveRowIndex(QVIndexMember* member, QVPhysicalRow* row, const uint32_t* changed) {
  QVPagedIndexMember* m = asMember(member);
  if (concerned(m, changed)) removeFromMember(m, row);
  return true;
}

bool qvciRemoveRow(QVTableIndex* set, QVPhysicalRow* row, const uint32_t* changed) {
  for (QVPagedIndexMember* m = asSet(set)->first; m; m = m->next)
    qvciRemoveRowIndex(reinterpret_cast<QVIndexMember*>(m), row, changed);
  return true;
}

// No comparisons: the rows come in key order, each appended after the last
// and rotated into the left sibling before a leaf splits, so leaves fill up.
bool qvciLoadSorted(QVIndexMember* member, KSVoidBTree* rows, const uint32_t* counts, const volatile int* cancel) {
  QVPagedIndexMember* m = asMember(member);
  QVPagedIndexSet* s = m->set;
  if (m->depth) ksBugCheck("qvciLoadSorted: index %d is not empty", int(m->id));
  auto rowOf = [rows] {
    uint32_t index;
    memcpy(&index, ksvbCurrent(rows), 4);
    return index;
  };
  bool done = true;
  if (ksvbFirst(rows)) {
    QVPagedPath path{};
    push(&path, newLeaf(m, rowOf()), 1);
    done = !(cancel && *cancel);
    while (done && ksvbNext(rows)) {
      leafInsert(m, &path, rowOf());
      path.level[path.levels - 1].index++;
      done = !(cancel && *cancel);
    }
    qvciReleasePath(s, &path);
    m->changeCounter++;
  }
  if (counts) memcpy(m->distinct, counts, sizeof(uint32_t) * m->columnCount);
  s->changed = 1;
  return done;
}
