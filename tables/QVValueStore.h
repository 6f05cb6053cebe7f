// The value store of a table: the values that do not live inside its rows
// (out-of-line columns, expanded-index keys, full-text data), kept in two
// files of the database file.
//
//   data file (type 5)    magic 0x5BBE5BBE at 0, then extents: a value of
//                         L bytes at p takes (L + 7) rounded down to 4
//                         bytes: u32 length, the bytes, padding.
//   access file (type 4)  a 128-byte header at 0 and, from 512 on, the
//                         512-byte pages of a QVPagesAccess holding two
//                         QVPagedBTrees: shared values by content {u64
//                         position, u64 references} and free extents by
//                         position {u64 position, u32 size, u32 0}.
// (docs/formats/value-store.md gives both layouts.)
//
// A value index is 64 bits: the value's data position, with bit 0 set when
// the value is not shared. All ones is the empty value (stores nothing);
// 0 is no value.
//
// Items. Values in memory are items of a cache keyed by data position, each
// with a retain count; callers hold a value by the address of its bytes,
// with the item's u32 length right before them. An item is:
//   new        position 0, dirty, outside the hash (qvtdNewValue)
//   dirty      stored but not yet written (made while not connected): in
//              the hash and in the dirty tree until the commit writes it
//   clean      in the hash; in the zero list (least recently released
//              first) while nobody retains it
// The cache trims clean unretained items beyond a target that follows the
// number of stored values: min(maximum, max(minimum, (extents * percent
// + 99) / 100)).
//
// Writes. While connected to a storage transaction, a new value is written
// at once; otherwise at the commit, in position order. Space is taken first
// fit from the lowest free extent, and freed extents merge with both
// neighbours (an in-memory index by size finds the lowest extent that fits
// without walking the smaller ones). There is no rollback: the owner releases the store and opens
// it again from the files that the storage rollback restored.
//
// Damage. Both files are outside input. qvtdOpen refuses (null, with a
// logged message naming both files; the files are closed) a header that
// cannot be read or lacks its magic, a data file without its magic, a
// damaged page-cache record or tree handle, and a free-space tree that is
// damaged or names extents outside the data file (the tree is read whole at
// the open). Later, a value index outside the data file, a stored length of
// 0, above 0x7FFFFFFF or past the file, a failed read, a damaged access
// page, or trees that disagree with each other mark the store damaged: the
// first damage is logged ("Value store file <data> is damaged: <what>"),
// the value reads as missing (qvtdGetValue answers null), and qvtdCommit
// writes nothing from then on.
//
// Fatal (ksBugCheck): failed writes of either file, broken item or cache
// invariants.
//
// Concurrency: each store has its own mutex, taken by every public
// operation except the disk-zone and cipher calls; the item cache, trees,
// page cache and counters are touched only under it. The callback of
// qvtdForEachSharedValue runs under it and must not call into the store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

struct IOFile;
struct IOSnapshot;
struct IOSystem;
struct IOTransaction;
struct KSVoidBTree;
struct QVPagedBTree;
struct QVPagesAccess;

using QVValueIndex = uint64_t;
constexpr QVValueIndex kQVEmptyValue = UINT64_MAX;
constexpr QVValueIndex kQVNoValue = 0;
constexpr int32_t kQVValueAccessFileType = 4;
constexpr int32_t kQVValueDataFileType = 5;
constexpr uint32_t kQVValueDataMagic = 0x5BBE5BBE;
constexpr uint32_t kQVValueAccessMagic = 0x4BBE4BBE;
constexpr size_t kQVValueHeaderBytes = 128;
constexpr uint32_t kQVValuePageSize = 512;

// One cached value; its bytes follow the length word.
struct QVValueItem {
  uint64_t position;  // 0 not stored yet, all ones the empty value
  QVValueItem* zeroNext;
  QVValueItem* zeroPrevious;
  QVValueItem* hashNext;
  QVValueItem* hashPrevious;
  uint32_t flags;  // kQVItemDirty, kQVItemOutside, retain count in the low 30 bits
  uint32_t length;
};

constexpr uint32_t kQVItemDirty = 0x80000000u;
constexpr uint32_t kQVItemOutside = 0x40000000u;
constexpr uint32_t kQVItemRetains = 0x3FFFFFFFu;

// {preload flag, maximum, percentage, minimum}, in items.
struct QVValueCacheParameters {
  uint32_t preload;
  uint32_t maximum;
  uint32_t percent;
  uint32_t minimum;
};

struct QVCompactDope {
  std::mutex mutex;
  // Set by the first damage met after the open (logged with the data file's
  // number); the store then writes nothing more.
  std::atomic<bool> damaged;
  int32_t retainCount;
  IOFile* dataFile;
  IOFile* accessFile;
  bool unlink;
  bool changed;
  uint64_t cacheBytes;
  bool headerChanged;
  uint8_t header[kQVValueHeaderBytes];
  bool trimAllowed;
  bool preloadRequested;
  QVValueCacheParameters cache;
  uint64_t lookups;
  uint64_t evictions;
  uint64_t hits;
  bool connected;
  uint32_t referenceCount;
  uint64_t extentCount;
  uint64_t itemCount;
  uint32_t bucketCount;
  QVValueItem** buckets;
  QVValueItem* zeroHead;
  QVValueItem* zeroTail;
  KSVoidBTree* dirty;  // made on first use
  QVPagesAccess* pages;
  QVPagedBTree* shared;
  QVPagedBTree* freeSpace;
  uint64_t dataEnd;
  // The free extents by size, then position, mirroring the free-space tree
  // in memory: first fit looks at each size that fits once instead of
  // walking every smaller extent below the result.
  std::map<uint32_t, std::set<uint64_t>> freeBySize;
};

// Null when the storage refused the new files or their first writes (a
// full disk marks the transaction, IOTransactionDiskFull).
QVCompactDope* qvtdCreate(IOTransaction* transaction, uint16_t zone);
// Takes both files; null (files closed) when refused, see above.
QVCompactDope* qvtdOpen(IOFile* accessFile, IOFile* dataFile);
// Null when either file cannot be opened or the store is refused.
QVCompactDope* qvtdOpenByNumber(IOSystem* system, int32_t accessFile, int32_t dataFile);
QVCompactDope* qvtdOpenInSnapshot(IOSnapshot* snapshot, int32_t accessFile, int32_t dataFile);
// The last release frees the store; a value still retained then outlives
// it as one not stored yet (qvtdNewValue), released or stored through any
// store.
void qvtdRelease(QVCompactDope* store);
void qvtdUnlink(QVCompactDope* store);
bool qvtdConnect(QVCompactDope* store, IOTransaction* transaction);
void qvtdSetDiskZone(QVCompactDope* store, uint16_t zone);
bool qvtdSetCipher(QVCompactDope* store, int kind, int random, const uint8_t* key, const volatile int* cancel);
bool qvtdClearCipher(QVCompactDope* store, const volatile int* cancel);
int32_t qvtdDataFileNumber(QVCompactDope* store);
bool qvtdDamaged(const QVCompactDope* store);
int32_t qvtdAccessFileNumber(QVCompactDope* store);

// A maximum below the minimum is swapped with it, in values too. True when
// anything changed (stored with the header at the next commit).
bool qvtdSetCacheParameters(QVCompactDope* store, QVValueCacheParameters* values);
// words 0-3: the parameters; 4 untouched; 5: extent count; 6: data file
// size plus 32 a reference; 7: cached items; 8: cache bytes (low words).
void qvtdGetCacheParameters(QVCompactDope* store, uint32_t words[9]);
uint64_t qvtdCacheTarget(uint64_t extents, const QVValueCacheParameters& parameters);
// The store's figures for a table's statistics, low words: data file size,
// access file size, values stored for one place (unshared), distinct shared
// values, cache minimum, maximum, percentage, cached items, lookups, hits,
// cache bytes.
constexpr int kQVValueStatisticsWords = 11;
void qvtdGetStatistics(QVCompactDope* store, uint32_t words[kQVValueStatisticsWords]);

// Values: the address of their bytes. store may be null for a value that
// never reaches a store (a retain word before the bytes instead).
uint8_t* qvtdNewValue(QVCompactDope* store, const void* bytes, uint32_t length);
uint8_t* qvtdGetValue(QVCompactDope* store, QVValueIndex index);
uint8_t* qvtdRetainValue(QVCompactDope* store, uint8_t* value);
void qvtdReleaseValue(QVCompactDope* store, uint8_t* value);
uint32_t qvtdValueLength(const uint8_t* value);  // a store's value

// Stores a value from qvtdNewValue (or gives a shared one a reference).
QVValueIndex qvtdIndex(QVCompactDope* store, uint8_t* value, bool shared);
void qvtdReleaseIndex(QVCompactDope* store, QVValueIndex index);
void qvtdCommit(QVCompactDope* store);
void qvtdPreload(QVCompactDope* store);
typedef void (*QVSharedValueCallback)(void* context, uint32_t length, const uint8_t* bytes, uint32_t references);
void qvtdForEachSharedValue(QVCompactDope* store, void* context, QVSharedValueCallback callback);
