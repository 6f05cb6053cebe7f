// Writing and deleting the rows of a physical table: row indexes from the
// free-row handler, slots of the table file, and the upkeep of the value
// store and the large-object files that rows refer to.
//
// A slot is free (all zeros, in-use bit clear) or in use. A new row takes
// an index (qvptAllocRowIndex), gets its slot (qvptCreateRow: row count + 1,
// the file grown to the slot's start) and is written (qvptWriteRow without
// a physical row); a changed row is rewritten with its physical row; a
// deleted row's slot is zeroed (qvtDeleteRow: row count - 1, the index
// given back, the file cut after the last slot in use).
//
// Each write or delete raises the physical row's version stamp, which is
// what readers and the optimistic check compare. Out-of-line values are
// stored (qvtdIndex) when a row is written and released (qvtdReleaseIndex)
// when the column changes or the row is deleted; a large-object column
// (12-byte reference, file number in the low 28 bits of its first word,
// length in its third) adds a link to its file when written and removes
// one when replaced or deleted, so a file nobody refers to goes at commit.
//
// Index keys are kept by the table's index set, which reads them from the
// cached rows: a new row enters every index after its image is current; a
// rewrite removes the keys of the changed columns while the old image is
// still the row's, then enters the new ones; a delete removes every key
// before the image is cleared.
//
// Locking: every operation runs under the table mutex, taken when its
// take-mutex flag is set. Writes need the table connected to a storage
// transaction (qvptConnect with write).
//
// A write or extension that meets a full disk is the transaction's failure
// (QVDiskFull.h): the row goes on in memory, the commit is refused and the
// table reads its durable state again (qvptCommitRefused).
//
// A free-row file that hands out a slot a cached row shows in use is
// damage: qvptAllocRowIndex marks the table damaged and answers
// kQVNoFreeIndex. A slot it handed out is free in the file and in the
// cache, and stays so until its own row is created: every path that frees
// an index for a hand-out (a committed delete, a rolled-back insert, the
// durable free set) cleared the slot in both first, under the table mutex,
// so a reader that caches the slot in between caches it free. Only damage
// shows it in use later (a slot in use that was not cached at the
// hand-out): qvptCreateRow checks the slot once more, its cached image or
// else its in-use flag in the file, and refuses it (the table marked
// damaged, nothing changed); so does qvptNewRowSlotFree, which the commit
// asks under the mutex it holds until the rows are written.
//
// Fatal (ksBugCheck): any other failed extension or write, a failed
// large-object connect, and writing a new row into a slot still in use
// ("Reinitialize of allocated row"): qvptCreateRow, called first under the
// same hold of the mutex, refuses such a slot.
#pragma once

#include <cstdint>

#include "QVFreeHandler.h"

struct QVPhysicalRow;
struct QVPhysicalTable;
struct QVTableLockRecord;

constexpr uint32_t kQVLargeObjectNumberMask = 0x0FFFFFFF;
// A large object is a file of its own of this type; a reference naming a
// file of any other type (a table, a value store, an index) is refused.
constexpr int32_t kQVLargeObjectFileType = 8;

void qvptInitFreeIndexTransaction(QVPhysicalTable* table, QVFreeIndexTransaction* transaction);
// kQVNoFreeIndex when the table's free-row file is lost (the table damaged).
uint32_t qvptAllocRowIndex(QVPhysicalTable* table, QVFreeIndexTransaction* transaction);
void qvptFreeRowIndex(QVPhysicalTable* table, QVFreeIndexTransaction* transaction, uint32_t index);
uint32_t qvptNextUsedRowIndex(QVPhysicalTable* table, uint32_t index);

// False, the table marked damaged and nothing changed, when the slot shows
// a row in use (see above): the caller writes nothing.
bool qvptCreateRow(QVPhysicalTable* table, uint32_t index, int takeMutex);
// The same check without the creation, for a new row written later; the
// caller holds the table mutex.
bool qvptNewRowSlotFree(QVPhysicalTable* table, uint32_t index);
// changed: bit c (from the most significant bit of word 0) for each changed
// column. The buffer (qvptAllocRowData) becomes the row's current one.
QVPhysicalRow* qvptWriteRow(QVTableLockRecord* record, QVPhysicalTable* table, uint8_t* buffer,
                            const uint32_t* changed, QVPhysicalRow* row, int takeMutex);
void qvtDeleteRow(QVTableLockRecord* record, QVPhysicalTable* table, uint32_t index, QVPhysicalRow* row,
                  int removeFromIndexes, int takeMutex);

// One link more or less for the large-object file a 12-byte stored
// reference names, in the table file's storage transaction; the first link
// and the last unlink move the table's large-object byte count. A reference
// naming no file, or a file of another type, is logged and left alone. A
// failed connect of the file is fatal with the given message.
void qvptLinkLargeObject(QVPhysicalTable* table, const uint8_t* reference);
void qvptUnlinkLargeObject(QVPhysicalTable* table, const uint8_t* reference, const char* connectFailed);

// After a storage rollback of a table whose rows were written: the row
// count, the free-row state and the value store come back from the last
// committed header and files (the index set too), and cached rows are read
// again. keepKeys: an ordinary rollback, whose paged index key caches stay
// (QVPagedKeyCache.h); a refused commit drops them.
void qvptReloadAfterRollback(QVPhysicalTable* table, bool keepKeys);
