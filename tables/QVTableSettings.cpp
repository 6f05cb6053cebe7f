/*
 * Changes a physical table's settings and ciphers and reports its figures. A cache or preload
 * setter writes the word in the table, records which group of words changed, marks the header
 * dirty and passes the figures to a paged index set; the three cache figures also trim the row
 * cache at once. Setting and clearing a cipher share one walk over the table's files, driven by a
 * table of function pointers, and stop at the first step that fails. The minimums are stored and
 * read atomically, while the zone getters copy their value under the table mutex.
 */
#include "QVTableSettings.h"

#include <atomic>
#include <cstring>
#include <set>

#include "IOStorage.h"
#include "KSDiagnostics.h"
#include "QVIndexCache.h"
#include "QVIndexSet.h"
#include "QVPhysicalTable.h"
#include "QVRowCache.h"
#include "QVValueStore.h"

namespace {

// A paged index set keeps its pages in one shared file, so it follows the
// table's cache figures; the expanded kind has caches of its own.
void handToIndex(QVPhysicalTable* t) {
  QVIndexMember* first = qvixFirstIndex(t->indexSet);
  // An index set without members has nothing to configure. The first member is enough to tell the
  // kind and to reach the shared cache.
  if (!first || qvixKind(first) != kQVPagedIndexMagic) return;
  QVIndexCacheParameters p{t->preload, t->cacheMaximum, t->cachePercent, t->cacheMinimum};
  qvixSetCacheParameters(first, &p);
}

// The word must be stored before the last two calls: handToIndex reads all four figures back from
// the table, and the trim is meant to work with the new value. A lowered maximum thus takes effect
// now, not at the next row load.
void setCacheWord(QVPhysicalTable* t, uint32_t& word, uint32_t value) {
  word = value;
  t->changedWords |= kQVChangedCache;
  t->headerDirty = 1;
  handToIndex(t);
  qvptTrimCache(t);
}

void setWord(QVPhysicalTable* t, uint32_t& word, uint32_t value, uint32_t changed) {
  word = value;
  t->changedWords |= changed;
  t->headerDirty = 1;
}

// The pair is a reference into the table, so its value is copied while the mutex is held and
// returned after.
uint16_t nextZone(QVPhysicalTable* t, const QVZonePair& pair) {
  qvptLock(t);
  uint16_t zone = pair.next;
  qvptUnlock(t);
  return zone;
}

// One set of calls for setting and clearing: the steps and their order
// are the same.
struct CipherSteps {
  // Each step answers true on success. The arguments travel as an untyped pointer, which must
  // point to a CipherArguments: every lambda below casts it to that.
  bool (*file)(IOFile*, const void* arguments);
  bool (*freeRows)(QVFreeHandler*, const void* arguments);
  bool (*valueStore)(QVCompactDope*, const void* arguments);
  bool (*indexSet)(QVTableIndex*, const void* arguments);
};

// Lives for one call only; key and cancel are borrowed from the caller. Clearing fills in nothing
// but cancel.
struct CipherArguments {
  int kind;
  int random;
  const uint8_t* key;
  const volatile int* cancel;
};

const CipherSteps kSetSteps = {
    [](IOFile* f, const void* a) {
      auto* c = static_cast<const CipherArguments*>(a);
      return IOSetFileCipher(f, c->kind, c->random, c->key, c->cancel) != 0;
    },
    [](QVFreeHandler* h, const void* a) {
      auto* c = static_cast<const CipherArguments*>(a);
      return qvtfhSetCipher(h, c->kind, c->random, c->key, c->cancel) != 0;
    },
    [](QVCompactDope* s, const void* a) {
      auto* c = static_cast<const CipherArguments*>(a);
      return qvtdSetCipher(s, c->kind, c->random, c->key, c->cancel);
    },
    [](QVTableIndex* x, const void* a) {
      auto* c = static_cast<const CipherArguments*>(a);
      return qvixSetCipher(x, c->kind, c->random, c->key, c->cancel) != 0;
    },
};

const CipherSteps kClearSteps = {
    [](IOFile* f, const void* a) {
      return IOClearFileCipher(f, static_cast<const CipherArguments*>(a)->cancel) != 0;
    },
    [](QVFreeHandler* h, const void* a) {
      return qvtfhClearCipher(h, static_cast<const CipherArguments*>(a)->cancel) != 0;
    },
    [](QVCompactDope* s, const void* a) { return qvtdClearCipher(s, static_cast<const CipherArguments*>(a)->cancel); },
    [](QVTableIndex* x, const void* a) {
      return qvixClearCipher(x, static_cast<const CipherArguments*>(a)->cancel) != 0;
    },
};

// The large-object files of the rows: only a file the reference names
// exactly (a large-object file of its stamp and length, linked or made by
// this transaction) is touched, each once.
bool cipherLargeObjects(QVPhysicalTable* t, const CipherSteps& steps, const CipherArguments& arguments) {
  // Without a transaction no large-object file can be connected, so the first one opened refuses
  // the cipher; a table that has none still succeeds.
  IOTransaction* transaction = IOFileTransaction(t->file);
  std::set<int32_t> done;
  return qvptForEachLargeObject(t, [&](int32_t number, const uint8_t* bytes) {
    // Returning true moves on to the next reference. A number enters the set only once its file
    // was opened: if one row names file 7 with a wrong length and a later row names it correctly,
    // the later one still gets it changed.
    if (done.count(number)) return true;
    IOFile* f = qvptOpenLargeObject(t, number, bytes, transaction, "it keeps its cipher");
    if (!f) return true;
    // The table is held for writing, so the file is free to connect; a
    // refusal (the database no longer writable) refuses the cipher.
    bool ok = transaction && IOConnect(transaction, f);
    if (!ok) ksLogMessage("qvptSetEncryption: Could not connect for LOB encryption");
    ok = ok && steps.file(f, &arguments);
    // Closed whether or not the step succeeded, so a refusal leaves no open file behind.
    IOCloseFile(f);
    done.insert(number);
    return ok;
  });
}

bool changeCiphers(QVPhysicalTable* t, const CipherSteps& steps, const CipherArguments& arguments) {
  // A table without a value store counts that step as done and goes on to the index set.
  return steps.file(t->file, &arguments) && steps.freeRows(&t->freeRows, &arguments) &&
         (!t->valueStore || steps.valueStore(t->valueStore, &arguments)) && steps.indexSet(t->indexSet, &arguments) &&
         cipherLargeObjects(t, steps, arguments);
}

// Openers read the minimums without the table mutex.
void setMinimum(QVPhysicalTable* t, uint32_t& word, uint32_t value) {
  // Relaxed order is enough because a reader needs just this one word whole. The two plain writes
  // after it rely on the caller's table mutex.
  std::atomic_ref<uint32_t>(word).store(value, std::memory_order_relaxed);
  t->changedWords |= kQVChangedMinimums;
  t->headerDirty = 1;
}

}  // namespace

bool qvptSetEncryption(QVPhysicalTable* t, int kind, int random, const uint8_t* key, const volatile int* cancel) {
  return changeCiphers(t, kSetSteps, CipherArguments{kind, random, key, cancel});
}

bool qvptClearEncryption(QVPhysicalTable* t, const volatile int* cancel) {
  return changeCiphers(t, kClearSteps, CipherArguments{0, 0, nullptr, cancel});
}

// Asks the table file alone, the first one changeCiphers handles, so the answer does not tell how
// far a refused change got through the others.
bool qvptEncrypted(QVPhysicalTable* t) { return IOFileCipherKind(t->file) != 0; }

void qvptSetCacheMinimum(QVPhysicalTable* t, uint32_t n) { setCacheWord(t, t->cacheMinimum, n); }
// A percentage of 150 is stored as 100; 0 is kept. The minimum and maximum are stored as given and
// not compared with each other.
void qvptSetCachePercent(QVPhysicalTable* t, uint32_t n) { setCacheWord(t, t->cachePercent, n > 100 ? 100 : n); }
void qvptSetCacheMaximum(QVPhysicalTable* t, uint32_t n) { setCacheWord(t, t->cacheMaximum, n); }
// Recorded among the flags, not the cache figures, yet still handed to the index, whose parameters
// include it. The row cache is not trimmed.
void qvptSetPreload(QVPhysicalTable* t, uint32_t flag) {
  setWord(t, t->preload, flag, kQVChangedFlags);
  handToIndex(t);
}
void qvptSetMinIsolation(QVPhysicalTable* t, uint32_t level) { setMinimum(t, t->minimumIsolation, level); }
void qvptSetMinLocking(QVPhysicalTable* t, uint32_t discipline) { setMinimum(t, t->minimumLocking, discipline); }

uint32_t qvptCacheMinimum(const QVPhysicalTable* t) { return t->cacheMinimum; }
uint32_t qvptCachePercent(const QVPhysicalTable* t) { return t->cachePercent; }
uint32_t qvptCacheMaximum(const QVPhysicalTable* t) { return t->cacheMaximum; }
uint32_t qvptPreload(const QVPhysicalTable* t) { return t->preload; }
uint32_t qvptKeepOpen(const QVPhysicalTable* t) { return t->keepOpen; }
uint32_t qvptMinIsolation(const QVPhysicalTable* t) {
  // The cast is there because the atomic reference takes a non-const word; it is only loaded.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(t->minimumIsolation)).load(std::memory_order_relaxed);
}
uint32_t qvptMinLocking(const QVPhysicalTable* t) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(t->minimumLocking)).load(std::memory_order_relaxed);
}

uint16_t qvptTableZone(QVPhysicalTable* t) { return nextZone(t, t->tableZone); }
uint16_t qvptValueStoreZone(QVPhysicalTable* t) { return nextZone(t, t->valueZone); }
uint16_t qvptIndexZone(QVPhysicalTable* t) { return nextZone(t, t->indexZone); }
uint16_t qvptBlobZone(QVPhysicalTable* t) { return nextZone(t, t->blobZone); }

void qvptGetStatistics(QVPhysicalTable* t, QVPhysicalTableStatistics* out) {
  // The hash holds a native pointer a chain where the stored arithmetic
  // counted four bytes.
  const uint64_t memory = t->cacheBytes + uint64_t(t->hashSize) * sizeof(QVPhysicalRow*) + sizeof(QVPhysicalTable);
  // The order is that of the record's word numbers, and a new figure needs the constants in the
  // header moved too. Memory is summed in 64 bits and its low 32 bits are kept.
  const uint32_t words[kQVStatValueStore] = {t->rowCount,     t->rowStart,      t->rowLength,    t->preload,
                                             t->keepOpen,     t->cacheMinimum,  t->cachePercent, t->cacheMaximum,
                                             t->loads,        t->lookups,       t->hits,         t->evictions,
                                             t->cachedRows,   uint32_t(memory), t->largeObjectBytes};
  for (int i = 0; i < kQVStatValueStore; ++i) out->words[i] = words[i];
  // Zeroed first, so a table without a value store reports 0 there; otherwise the store overwrites
  // them from word 15 on.
  for (int i = kQVStatValueStore; i < kQVStatWords; ++i) out->words[i] = 0;
  if (t->valueStore) qvtdGetStatistics(t->valueStore, out->words + kQVStatValueStore);
}
