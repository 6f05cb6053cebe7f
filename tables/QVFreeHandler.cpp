#include "QVFreeHandler.h"

#include <atomic>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "IOFile.h"
#include "IOStorage.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "KSPageAccess.h"
#include "KSPagedBTree.h"
#include "KSVoidBTree.h"
#include "KSZone.h"
#include "QVDiskFull.h"

namespace {

// ---- The file beneath the page cache ------------------------------------

IOFile* asFile(void* f) { return static_cast<IOFile*>(f); }
// The tree was read whole at the open (qvtfhCheck); a read that fails later
// (a storage read error) gives zeroes, which the tree reads as damage.
int fileRead(void* f, uint64_t p, void* b, uint64_t n) {
  if (IORead(asFile(f), p, b, n)) return 1;
  std::memset(b, 0, n);
  return 1;
}
int fileWrite(void* f, uint64_t p, const void* b, uint64_t n) {
  return qvWrittenOrDiskFull(asFile(f), IOWrite(asFile(f), p, b, n));
}
void fileHint(void* f, uint64_t p, uint64_t n) { IOHintFile(asFile(f), p, n); }
uint64_t fileSize(void* f) { return IOFileSize(asFile(f)); }
// The page cache cannot answer a failed size change; a full disk fails the
// transaction's commit instead.
void fileSetSize(void* f, uint64_t n) {
  if (!IOSetFileSize(asFile(f), n)) qvWriteRefused(asFile(f), "qvtfhSetSize: Cannot set file size");
}

// ---- Runs ---------------------------------------------------------------

// k against a run: the index just past the run counts as equal.
int compareIndex(uint32_t k, uint32_t start, uint32_t count) {
  if (k < start) return -1;
  return k <= start + count ? 0 : 1;
}

// Out of core: the key is a native row index, the element a stored run.
int compareStoredRun(void*, const void* key, const void* element, int) {
  uint32_t k;
  std::memcpy(&k, key, 4);
  return compareIndex(k, load_be32(element), load_be32(static_cast<const uint8_t*>(element) + 4));
}

int32_t compareMemoryRun(void*, const void* key, const void* element) {
  uint32_t k;
  std::memcpy(&k, key, 4);
  const auto* r = static_cast<const QVFreeRun*>(element);
  return compareIndex(k, r->start, r->count);
}

QVFreeRun storedRun(const void* element) {
  const auto* b = static_cast<const uint8_t*>(element);
  return QVFreeRun{load_be32(b), load_be32(b + 4)};
}

void storeRun(void* element, QVFreeRun r) {
  auto* b = static_cast<uint8_t*>(element);
  store_be32(b, r.start);
  store_be32(b + 4, r.count);
}

// A cursor of one operation, released with the pages it holds, so that no
// page stays retained between calls (a rollback drops changed pages).
class Cursor {
 public:
  explicit Cursor(QVFreeHandler* h) : c_(kspbCreateCursor(h->tree)) {}
  ~Cursor() { kspbReleaseCursor(c_, 1); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  bool find(uint32_t k) { return kspbCursorFind(c_, &k, 0) != 0; }
  uint8_t* current() { return static_cast<uint8_t*>(kspbCursorCurrent(c_)); }
  uint8_t* next() { return static_cast<uint8_t*>(kspbCursorNext(c_)); }
  uint8_t* last() { return static_cast<uint8_t*>(kspbCursorLast(c_)); }
  void set(QVFreeRun r) {
    storeRun(current(), r);
    kspbCursorDirty(c_);
  }
  void remove() { kspbCursorRemove(c_); }

 private:
  KSPagedBTreeCursor* c_;
};

void insertStored(QVFreeHandler* h, QVFreeRun r) {
  uint8_t element[8];
  storeRun(element, r);
  kspbInsert(h->tree, &r.start, element);
}

void resetInCore(QVFreeHandler* h) { h->inCore = ksvbCreate(nullptr, compareMemoryRun); }

void releaseInCore(KSVoidBTree* tree) {
  if (!tree) return;
  for (int more = ksvbFirst(tree); more; more = ksvbNext(tree)) ksZoneFree(nullptr, ksvbCurrent(tree));
  ksvbRelease(tree);
}

// Takes the indexes start to end - 1 out of the in-core runs, wherever
// they lie in them.
void removeInCore(QVFreeHandler* h, uint32_t start, uint32_t end) {
  KSVoidBTree* tree = h->inCore;
  while (start < end) {
    // The run that holds start, or the first one after it.
    QVFreeRun* r = nullptr;
    if (ksvbFind(tree, &start) || !ksvbAtEnd(tree)) r = static_cast<QVFreeRun*>(ksvbCurrent(tree));
    if (r && r->start + r->count <= start) r = ksvbNext(tree) ? static_cast<QVFreeRun*>(ksvbCurrent(tree)) : nullptr;
    if (!r || r->start >= end) return;
    const uint32_t runEnd = r->start + r->count;
    if (r->start < start) {
      r->count = start - r->start;
      if (runEnd > end) {
        auto* tail = static_cast<QVFreeRun*>(ksZoneMalloc(nullptr, sizeof(QVFreeRun)));
        *tail = QVFreeRun{end, runEnd - end};
        ksvbInsert(tree, &tail->start, tail);
      }
    } else if (runEnd > end) {
      // Still between its neighbours: the order holds.
      *r = QVFreeRun{end, runEnd - end};
    } else {
      ksZoneFree(nullptr, ksvbRemoveCurrent(tree));
    }
    start = runEnd;
  }
}

void releaseOutCore(QVFreeHandler* h) {
  if (h->tree) kspbRelease(h->tree);
  if (h->access) kspaRelease(h->access);
  if (h->file) IOCloseFile(h->file);
  h->tree = nullptr;
  h->access = nullptr;
  h->file = nullptr;
  h->open = false;
}

void markDamaged(QVFreeHandler* h, const char* what, uint32_t index) {
  // Set under the table mutex, read without it (qvptDamaged).
  if (std::atomic_ref<bool>(h->damaged).exchange(true)) return;
  ksLogMessage("Free-row file %d is damaged: %s (row index %u)", int(h->fileNumber), what, unsigned(index));
}

void markDamaged(QVFreeHandler* h, const char* what) {
  if (std::atomic_ref<bool>(h->damaged).exchange(true)) return;
  ksLogMessage("Free-row file %d is damaged: %s", int(h->fileNumber), what);
}

bool isDamaged(QVFreeHandler* h) { return std::atomic_ref<bool>(h->damaged).load(std::memory_order_relaxed); }

// A tree page read back damaged (after a failed device write, a read that
// gave zeroes): the tree goes on over what it can read, and the handler
// changes and writes nothing more of it.
void treeDamaged(void* handler, const char* what) { markDamaged(static_cast<QVFreeHandler*>(handler), what); }

// The stored tree read page by page, straight from the file: positions on
// the 512-byte grid inside the file and below the page end, no page named
// twice, counts that fit their level, runs in order without overlap below
// the first unused index, as many runs as the saved count.
struct TreeCheck {
  IOFile* file;
  uint64_t size;
  uint32_t pageEnd, depth, firstUnused;
  uint64_t runs = 0;
  uint64_t nextFree = 0;  // the first index a following run may hold
  std::unordered_set<uint32_t> visited;
};

const char* checkRun(TreeCheck& w, const uint8_t* unit) {
  const uint32_t start = load_be32(unit), count = load_be32(unit + 4);
  if (count == 0 || uint64_t(start) + count > w.firstUnused) return "a run passes the table's last row slot";
  if (start < w.nextFree) return "runs overlap (indices freed more than once)";
  w.nextFree = uint64_t(start) + count;
  w.runs++;
  return nullptr;
}

const char* checkPage(TreeCheck& w, uint32_t position, uint32_t level) {
  const uint32_t p = kQVFreeRowPageSize;
  if (position % p || position >= w.pageEnd || uint64_t(position) + p > w.size) return "a page lies off the grid or past the file";
  if (!w.visited.insert(position).second) return "a page is named twice";
  uint8_t page[kQVFreeRowPageSize];
  if (!IORead(w.file, position, page, p)) return "a page cannot be read";
  const uint32_t n = load_be32(page), leafUnits = (p - 4) / 8 * 2, nodeUnits = (p - 8) / 12 * 3 + 1;
  const uint8_t* unit = page + 4;
  if (level == w.depth) {
    if (n == 0 || n > leafUnits || n % 2) return "a leaf's count does not fit its page";
    for (uint32_t x = 0; x < n; x += 2)
      if (const char* why = checkRun(w, unit + 4 * x)) return why;
    return nullptr;
  }
  if (n < 4 || n > nodeUnits || (n - 1) % 3) return "a node's count does not fit its page";
  for (uint32_t x = 0; x < n; x += 3) {
    if (const char* why = checkPage(w, load_be32(unit + 4 * x), level + 1)) return why;
    if (x + 1 < n)
      if (const char* why = checkRun(w, unit + 4 * (x + 1))) return why;
  }
  return nullptr;
}

template <typename Step>
void eachRun(const QVFreeRunList& list, Step step) {
  for (QVFreeRunChunk* c = list.first; c; c = c->next) {
    uint32_t n = c == list.current ? list.count : uint32_t(kQVFreeRunsPerChunk);
    for (uint32_t i = 0; i < n; ++i) step(c->runs[i]);
  }
}

void settle(QVFreeHandler* h, const QVFreeRunList& list) {
  eachRun(list, [h](const QVFreeRun& r) { qvtfhInsertElement(h, &r); });
}

// The list's chunks go to the handler's spares, as many as it keeps; the
// rest are freed. The list is left empty.
void keepChunks(QVFreeHandler* h, QVFreeRunList* list) {
  for (QVFreeRunChunk* c = list->first; c;) {
    QVFreeRunChunk* next = c->next;
    if (h->spareCount < kQVSpareRunChunks) {
      c->next = h->spareChunks;
      h->spareChunks = c;
      h->spareCount++;
    } else {
      ksZoneFree(nullptr, c);
    }
    c = next;
  }
  *list = QVFreeRunList{};
}

void freeSpareChunks(QVFreeHandler* h) {
  QVFreeRunList spares{h->spareChunks, nullptr, 0};
  qvtfhFreeList(&spares);
  h->spareChunks = nullptr;
  h->spareCount = 0;
}

// Appends index to the list, a new chunk taken from the handler's spares
// when it has one (h may be null: a chunk of its own).
void appendTo(QVFreeRunList* list, uint32_t index, QVFreeHandler* h) {
  if (list->current && list->count) {
    QVFreeRun& last = list->current->runs[list->count - 1];
    if (index == last.start + last.count) {
      last.count++;
      return;
    }
  }
  if (!list->current || list->count == kQVFreeRunsPerChunk) {
    QVFreeRunChunk* chunk = h ? h->spareChunks : nullptr;
    if (chunk) {
      h->spareChunks = chunk->next;
      h->spareCount--;
    } else {
      chunk = static_cast<QVFreeRunChunk*>(ksZoneMalloc(nullptr, sizeof(QVFreeRunChunk)));
    }
    chunk->next = nullptr;
    if (list->current)
      list->current->next = chunk;
    else
      list->first = chunk;
    list->current = chunk;
    list->count = 0;
  }
  list->current->runs[list->count++] = QVFreeRun{index, 1};
}

void dropLastCommit(QVFreeHandler* h) {
  keepChunks(h, &h->lastFreed);
  keepChunks(h, &h->lastTaken);
}

}  // namespace

// ---- Lists --------------------------------------------------------------

void qvtfhAppendToList(QVFreeRunList* list, uint32_t index) { appendTo(list, index, nullptr); }

void qvtfhFreeList(QVFreeRunList* list) {
  for (QVFreeRunChunk* c = list->first; c;) {
    QVFreeRunChunk* next = c->next;
    ksZoneFree(nullptr, c);
    c = next;
  }
  *list = QVFreeRunList{nullptr, nullptr, 0};
}

// ---- Life ---------------------------------------------------------------

QVFreeHandler* qvtfhCreateOutCore(QVFreeHandler* h, IOTransaction* transaction, uint16_t zone) {
  *h = QVFreeHandler{};
  h->retainCount = 1;
  h->open = true;
  h->freePageList = kKSPageAccessNoPage;
  resetInCore(h);
  h->system = IOTransactionSystem(transaction);
  h->file = IOCreateFile(transaction, kQVFreeRowFileType, zone);
  if (!h->file) ksBugCheck("qvtfhCreateOutCore: cannot create file");
  h->fileNumber = IOFileNumber(h->file);
  h->access = kspaCreateWithDefaults(kQVFreeRowPageSize, h->file, fileRead, fileWrite, fileHint, fileSize,
                                     fileSetSize);
  h->tree = kspbCreate(h->access, 8, h, compareStoredRun);
  kspbSetDamageHook(h->tree, treeDamaged);
  return h;
}

QVFreeHandler* qvtfhOpen(QVFreeHandler* h, IOSystem* system, IOSnapshot* snapshot,
                         const uint32_t saved[kQVFreeSavedWords], uint32_t firstUnused) {
  // The words come from the table's header: a file's bytes.
  uint32_t freeList = saved[1], end = saved[2], depth = saved[3], root = saved[4], count = saved[5];
  const uint32_t p = kQVFreeRowPageSize;
  if (end % p || (freeList != kKSPageAccessNoPage && (freeList % p || freeList >= end))) return nullptr;
  if (depth > 12 || (depth == 0 && (root || count)) || (depth && (root % p || root >= end || count == 0)))
    return nullptr;
  *h = QVFreeHandler{};
  h->retainCount = 1;
  h->fileNumber = int32_t(saved[0]);
  h->freePageList = freeList;
  h->pageEnd = end;
  h->treeDepth = depth;
  h->treeRoot = root;
  h->treeCount = count;
  h->firstUnused = firstUnused;
  resetInCore(h);
  h->system = system;
  h->snapshot = snapshot;
  return h;
}

QVFreeHandler* qvtfhReopen(QVFreeHandler* h, const uint32_t saved[kQVFreeSavedWords], uint32_t firstUnused) {
  // Indexes below the hand-out limit may be held by transactions still
  // open; the limit survives, so none is handed out twice. What this run
  // handed out and the files no longer hold stays unused until the table
  // is opened again.
  const uint32_t limit = h->inCoreLimit > h->firstUnused ? h->inCoreLimit : h->firstUnused;
  IOSystem* system = h->system;
  KSVoidBTree* inCore = std::exchange(h->inCore, nullptr);
  // Damage met in the file stays until the table is opened again.
  const bool damaged = isDamaged(h);
  qvtfhClose(h);
  if (!qvtfhOpen(h, system, nullptr, saved, firstUnused)) {
    releaseInCore(inCore);
    return nullptr;
  }
  releaseInCore(h->inCore);
  h->inCore = inCore;
  h->inCoreLimit = limit;
  if (damaged) std::atomic_ref<bool>(h->damaged).store(true);
  return h;
}

void qvtfhSaveState(const QVFreeHandler* h, uint32_t saved[kQVFreeSavedWords]) {
  saved[0] = uint32_t(h->fileNumber);
  saved[1] = h->freePageList;
  saved[2] = h->pageEnd;
  saved[3] = h->treeDepth;
  saved[4] = h->treeRoot;
  saved[5] = h->treeCount;
}

const char* qvtfhCheck(QVFreeHandler* h) {
  // The file is opened even for an empty tree: one the header names but the
  // database lacks would otherwise end the process at the first delete.
  IOFile* f = h->snapshot ? IOOpenFileInSnapshot(h->snapshot, h->fileNumber) : IOOpenFile(h->system, h->fileNumber);
  if (!f) return "the free-row file does not exist";
  TreeCheck w{f, IOFileSize(f), h->pageEnd, h->treeDepth, h->firstUnused, 0, 0, {}};
  const char* why = h->treeDepth ? checkPage(w, h->treeRoot, 1) : nullptr;
  if (!why && w.runs != h->treeCount) why = "the free-row tree holds other than its count of runs";
  // The free pages: each links the next by its first word.
  for (uint32_t free = h->freePageList; !why && free != kKSPageAccessNoPage;) {
    uint8_t link[4];
    if (free % kQVFreeRowPageSize || free >= w.pageEnd || uint64_t(free) + kQVFreeRowPageSize > w.size) {
      why = "the free page list names a page off the grid or past the file";
    } else if (!w.visited.insert(free).second) {
      why = "the free page list names a page twice or a tree page";
    } else if (!IORead(f, free, link, 4)) {
      why = "a free page cannot be read";
    } else {
      free = load_be32(link);
    }
  }
  IOCloseFile(f);
  return why;
}

namespace {
// False when the file cannot be opened (its descriptor not read back after
// a failed device write): nothing is opened then.
bool openOutCore(QVFreeHandler* h) {
  if (h->open) return true;
  h->file = h->snapshot ? IOOpenFileInSnapshot(h->snapshot, h->fileNumber) : IOOpenFile(h->system, h->fileNumber);
  if (!h->file) return false;
  h->open = true;
  KSPageAccessParameters settings{kQVFreeRowPageSize, 0, 10, 20, 100, h->freePageList, h->pageEnd};
  h->access = kspaCreate(&settings, h->file, fileRead, fileWrite, fileHint, fileSize, fileSetSize);
  KSPagedBTreeHandle handle{8, h->treeDepth, h->treeRoot, h->treeCount};
  h->tree = kspbOpen(h->access, &handle, h, compareStoredRun);
  kspbSetDamageHook(h->tree, treeDamaged);
  if (kspbCount(h->tree) == 0 && h->inCoreLimit < h->firstUnused) h->inCoreLimit = h->firstUnused;
  return true;
}
}  // namespace

void qvtfhOpenOutCore(QVFreeHandler* h) {
  if (!openOutCore(h)) ksBugCheck("qvtfhOpenOutCore: cannot open file");
}

bool qvtfhConnect(QVFreeHandler* h, IOTransaction* transaction) {
  // The writer's first use: a file lost with a failed device write damages
  // the handler, whose table then refuses the commit.
  if (!openOutCore(h)) {
    markDamaged(h, "its file cannot be opened", 0);
    return false;
  }
  if (!IOConnect(transaction, h->file)) ksBugCheck("qvtfhConnect: IOConnect failed");
  kspaAllowWriteBack(h->access);
  return true;
}

void qvtfhClose(QVFreeHandler* h) {
  releaseInCore(h->inCore);
  h->inCore = nullptr;
  dropLastCommit(h);
  freeSpareChunks(h);
  if (h->unlinkOnClose && h->system) {
    qvtfhOpenOutCore(h);
    IOUnlinkFile(h->file);
  }
  releaseOutCore(h);
}

void qvtfhSetUnlinkOnClose(QVFreeHandler* h) { h->unlinkOnClose = true; }

bool qvtfhUnlink(QVFreeHandler* h) {
  if (!h->system) return true;
  qvtfhOpenOutCore(h);
  return IOUnlinkFile(h->file);
}

bool qvtfhSetDiskZone(QVFreeHandler* h, uint16_t zone) {
  qvtfhOpenOutCore(h);
  return IOSetFileDiskZone(h->file, zone);
}

int qvtfhSetCipher(QVFreeHandler* h, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  qvtfhOpenOutCore(h);
  return IOSetFileCipher(h->file, kind, random, key, cancel);
}

int qvtfhClearCipher(QVFreeHandler* h, const volatile int* cancel) {
  qvtfhOpenOutCore(h);
  return IOClearFileCipher(h->file, cancel);
}

uint32_t qvtfhFirstUnused(const QVFreeHandler* h) { return h->firstUnused; }

// ---- Handing out and taking back ----------------------------------------

uint32_t qvtfhAllocIndex(QVFreeHandler* h, QVFreeIndexTransaction* t, bool noRollback) {
  t->touched = 1;
  uint32_t result;
  if (ksvbFirst(h->inCore)) {
    auto* r = static_cast<QVFreeRun*>(ksvbCurrent(h->inCore));
    result = r->start;
    r->start++;
    if (--r->count == 0) ksZoneFree(nullptr, ksvbRemoveCurrent(h->inCore));
  } else {
    if (!openOutCore(h)) {
      markDamaged(h, "its file cannot be opened", 0);
      return kQVNoFreeIndex;
    }
    if (isDamaged(h)) return kQVNoFreeIndex;
    uint32_t limit = h->inCoreLimit;
    uint32_t beyond = limit > h->firstUnused ? limit : h->firstUnused;
    Cursor c(h);
    const uint8_t* from = nullptr;  // the run the index comes from
    if (c.find(limit)) {
      QVFreeRun r = storedRun(c.current());
      if (limit == r.start + r.count) {
        from = c.next();
        result = from ? storedRun(from).start : beyond;
      } else {
        result = limit;
      }
    } else {
      from = c.current();
      result = from ? storedRun(from).start : beyond;
    }
    if (isDamaged(h)) return kQVNoFreeIndex;
    // A run read back from the file: a slot past the last one would extend
    // the table file to wherever its bytes point.
    if (from && (storedRun(from).count == 0 || result >= h->firstUnused)) {
      markDamaged(h, "a run passes the table's last row slot", result);
      return kQVNoFreeIndex;
    }
    h->inCoreLimit = result + 1;
  }
  if (!noRollback) appendTo(&t->freeOnRollback, result, h);
  return result;
}

void qvtfhFreeIndexAtCommit(QVFreeHandler* h, QVFreeIndexTransaction* t, uint32_t index) {
  t->touched = 1;
  appendTo(&t->freeOnCommit, index, h);
}

namespace {
// Opens the file for a change or a read of the tree: false (the handler
// damaged) when it cannot be opened or the tree met damage before.
bool usable(QVFreeHandler* h) {
  if (!openOutCore(h)) markDamaged(h, "its file cannot be opened", 0);
  return !isDamaged(h);
}
}  // namespace

void qvtfhFreeIndex(QVFreeHandler* h, uint32_t k) {
  if (!usable(h)) return;
  {
    Cursor c(h);
    const bool found = c.find(k);
    if (isDamaged(h)) return;
    if (found) {
      QVFreeRun r = storedRun(c.current());
      if (k != r.start + r.count) {
        // A slot in use that the free set holds: its bytes disagree.
        markDamaged(h, "indices freed more than once", k);
        return;
      }
      r.count++;
      c.set(r);
      uint8_t* next = c.next();
      if (isDamaged(h)) return;
      if (next && storedRun(next).start == r.start + r.count) {
        // The follower goes first: removing it may move the run's bytes.
        r.count += storedRun(next).count;
        c.remove();
        c.find(r.start);
        c.set(r);
      }
    } else {
      uint8_t* after = c.current();
      if (after && storedRun(after).start == k + 1) {
        c.set(QVFreeRun{k, storedRun(after).count + 1});
      } else {
        insertStored(h, QVFreeRun{k, 1});
      }
    }
  }
  if (isDamaged(h)) return;
  if (k + 1 == h->firstUnused) {
    Cursor c(h);
    uint8_t* last = c.last();
    if (isDamaged(h)) return;
    QVFreeRun r = last ? storedRun(last) : QVFreeRun{0, 0};
    if (!last || r.start + r.count - 1 != k) {
      markDamaged(h, "Index is not in the last chunk", k);
      return;
    }
    h->firstUnused = r.start;
    c.remove();
  }
}

void qvtfhUseIndex(QVFreeHandler* h, uint32_t k) {
  if (!usable(h)) return;
  if (k >= h->firstUnused) {
    if (k > h->firstUnused) insertStored(h, QVFreeRun{h->firstUnused, k - h->firstUnused});
    h->firstUnused = k + 1;
    return;
  }
  Cursor c(h);
  if (!c.find(k) || isDamaged(h)) return;
  QVFreeRun r = storedRun(c.current());
  if (k == r.start + r.count) return;  // just past the run: in use
  uint32_t end = r.start + r.count - 1;
  if (r.count == 1) {
    c.remove();
  } else if (k == r.start) {
    c.set(QVFreeRun{k + 1, r.count - 1});
  } else if (k == end) {
    c.set(QVFreeRun{r.start, r.count - 1});
  } else {
    c.set(QVFreeRun{r.start, k - r.start});
    insertStored(h, QVFreeRun{k + 1, end - k});
  }
}

void qvtfhInsertElement(QVFreeHandler* h, const QVFreeRun* run) {
  uint32_t s = run->start, n = run->count, limit = h->inCoreLimit;
  if (s >= limit) return;
  if (s + n > limit) n = limit - s;
  KSVoidBTree* tree = h->inCore;
  if (ksvbFind(tree, &s)) {
    auto* r = static_cast<QVFreeRun*>(ksvbCurrent(tree));
    if (s != r->start + r->count) {
      markDamaged(h, "indices freed more than once", s);
      return;
    }
    r->count += n;
    if (ksvbNext(tree)) {
      auto* next = static_cast<QVFreeRun*>(ksvbCurrent(tree));
      if (next->start == r->start + r->count) {
        r->count += next->count;
        ksZoneFree(nullptr, ksvbRemoveCurrent(tree));
      }
    }
    return;
  }
  auto* after = static_cast<QVFreeRun*>(ksvbAtEnd(tree) ? nullptr : ksvbCurrent(tree));
  if (after && s + n == after->start) {
    after->start = s;
    after->count += n;
    return;
  }
  if (after && s + n > after->start) {
    markDamaged(h, "overlapping intervals", s);
    return;
  }
  auto* fresh = static_cast<QVFreeRun*>(ksZoneMalloc(nullptr, sizeof(QVFreeRun)));
  *fresh = QVFreeRun{s, n};
  ksvbInsert(tree, &s, fresh);
}

// ---- Commit and rollback ------------------------------------------------

bool qvtfhCommit(QVFreeHandler* h, QVFreeIndexTransaction* t) {
  bool touched = t->touched != 0;
  dropLastCommit(h);
  if (touched) {
    settle(h, t->freeOnCommit);
    if (isDamaged(h)) {
      // A damaged tree is written no more. A commit goes on when the damage
      // was met while its rows were written back, past the table's checks:
      // it saves an empty set, so that no index its rows took, which the
      // tree may still hold, is handed out again. The free slots and the
      // file's pages stay unused until the table is rebuilt.
      h->treeDepth = 0;
      h->treeRoot = 0;
      h->treeCount = 0;
      h->freePageList = kKSPageAccessNoPage;
    } else if (h->open) {
      KSPagedBTreeHandle handle;
      kspbCommitHandle(h->tree, &handle);
      KSPageAccessParameters settings;
      kspaFlush(h->access, &settings);
      h->treeDepth = handle.depth;
      h->treeRoot = handle.root;
      h->treeCount = handle.count;
      h->freePageList = settings.freeListHead;
      h->pageEnd = settings.endPosition;
    }
  }
  h->lastFreed = std::exchange(t->freeOnCommit, QVFreeRunList{});
  h->lastTaken = std::exchange(t->freeOnRollback, QVFreeRunList{});
  t->touched = 0;
  return touched;
}

void qvtfhCommitDurable(QVFreeHandler* h) { dropLastCommit(h); }

void qvtfhCommitRefused(QVFreeHandler* h) {
  // Nothing was handed out since qvtfhCommit (the table mutex is held from
  // there to the storage's answer), so the deleted indexes are all still in
  // core, cut at the limit as they went in.
  eachRun(h->lastFreed, [h](const QVFreeRun& r) { removeInCore(h, r.start, r.start + r.count); });
  settle(h, h->lastTaken);
  dropLastCommit(h);
}

void qvtfhRollback(QVFreeHandler* h, QVFreeIndexTransaction* t) {
  if (t->freeOnRollback.first) {
    settle(h, t->freeOnRollback);
    if (h->open) {
      kspbRollbackHandle(h->tree);
      // Pages written back early are in the file already: then the whole
      // out-of-core state is dropped and read again from the saved words,
      // which the storage transaction's rollback brings back to the file.
      if (!kspaDiscard(h->access)) releaseOutCore(h);
    }
  }
  keepChunks(h, &t->freeOnCommit);
  keepChunks(h, &t->freeOnRollback);
  t->touched = 0;
}

uint32_t qvtfhNextUsedIndex(QVFreeHandler* h, uint32_t a) {
  if (a == kQVNoRowIndex || a + 1 >= h->firstUnused) return kQVNoRowIndex;
  // A damaged tree ends the walk; the reader's transaction then fails.
  if (!usable(h)) return kQVNoRowIndex;
  if (kspbCount(h->tree) == 0) return a + 1;
  Cursor c(h);
  const bool found = c.find(a + 1);
  if (isDamaged(h)) return kQVNoRowIndex;
  if (!found) return a + 1;
  QVFreeRun r = storedRun(c.current());
  return r.start + r.count;
}
