// Column changes of a stored table: adding and dropping a column, and
// replacing one by a converted copy, which rewrite every row slot of the
// table file to the new row layout, and the
// in-place edits of a column's type, collation, declared size and storage
// kind, which change only the layout.
//
// Rewrite in place. The new layout's stored form moves the row start, and
// the row length changes, so each slot moves:
//   add   new start >= old start, new length >= old length: slots are
//         rewritten from the last to the first, the file grown once first;
//   drop  new start <= old start, new length <= old length: slots are
//         rewritten from the first to the last, the header and new layout
//         written first, the file cut once at the end;
//   replace  whichever of the two orders the new start and length allow
//         (a slot that grows and a start that shrinks, or the reverse, go
//         as an add and a drop instead).
// Either way no slot is overwritten before it was read. Slots travel in
// runs of about 1 MB (one read, one write a run) for the same reason: a
// run's new place overlaps only slots already read. A cancel is seen after
// each slot; the slots done are written and the rewrite stops.
//
// A slot in use keeps its row flag, null bits, system extra words,
// constraint slots and the stored bytes of every column it keeps; a free
// slot keeps its first two words and nothing else, so it stays free.
//
// Durability: every write happens inside the storage transaction the
// table is connected to, and the change marks the table's structure
// changed, so a rollback (or a crash before the storage commit) leaves the
// old header, layout and slots, and the table is read again from them
// (qvptRereadAfterRollback).
//
// Locking: the caller holds the table mutex and the table lock exclusively;
// no row of the table may be retained by anyone (the row cache is emptied,
// fatal "qvptEmptyCache: Should be zero" otherwise). The table must be
// connected for writing to the storage transaction given.
//
// A slot run that cannot be read (a damaged file) marks the table damaged
// and stops the rewrite as a cancel does; its commit is refused.
// Fatal (ksBugCheck): a slot write refused for another cause than a full
// disk or a damaged database, a failed resize, a large-object file that
// cannot be connected for its link or unlink.
#pragma once

#include <cstdint>

struct IOTransaction;
struct QVPhysicalTable;

// The new column becomes the last one. defaultValue null: NULL in every
// row; otherwise the bytes (cut to the declared size, padded with zeros
// when fixed) in every row in use, stored in the value store when the
// column is out of line (a new store is made when the table has none), a
// large-object reference linked once a row. Answers the new column's
// number; -1 when cancelled (the rewrite stopped half-way: the caller must
// roll back) or when the new row would be too large (nothing changed).
int32_t qvptAddColumn(IOTransaction* transaction, QVPhysicalTable* table, uint32_t size, uint32_t varying,
                      uint32_t storage, uint32_t type, const void* defaultValue, uint32_t defaultLength,
                      const volatile int32_t* cancel);

// What the column held goes with it: its stored values are released and
// its large-object files lose one link a row. A set cancel flag stops the
// rewrite half-way (the caller must roll back).
void qvptDropColumn(IOTransaction* transaction, QVPhysicalTable* table, uint32_t column,
                    const volatile int32_t* cancel);

// A new value for one row's value of a converted column: value is the
// stored bytes (null for NULL, length 0); the answer is 1 with *out the new
// bytes (null for NULL; they stay the converter's until its next call), or
// 0 when the value cannot take the new type.
struct QVColumnConverter {
  void* argument;
  int (*convert)(void* argument, const uint8_t* value, uint32_t length, const uint8_t** out, uint32_t* outLength);
};

// Whether a column can be replaced in one rewrite: both the old and the new
// column kept in the row, neither a large object, and the row start and
// length move the same way.
bool qvptCanReplaceColumn(const QVPhysicalTable* table, uint32_t column, uint32_t size, uint32_t varying,
                          uint32_t storage, uint32_t type);
// Every row in use's value of the column through the converter, nothing
// written: 1 when each converted, 0 at the first that did not.
int qvptCheckColumnValues(QVPhysicalTable* table, uint32_t column, const QVColumnConverter& converter);
// ADD COLUMN of the new shape, each row's value converted from the column,
// and DROP COLUMN of the old one, as one rewrite of every slot (the new
// column ends last). Call only when qvptCanReplaceColumn and every value
// converts (qvptCheckColumnValues). The new column's number, or -1: cancelled
// or a converter refusal half-way (the caller must roll back), or the new
// row too large (nothing changed).
int32_t qvptReplaceColumn(IOTransaction* transaction, QVPhysicalTable* table, uint32_t column, uint32_t size,
                          uint32_t varying, uint32_t type, const QVColumnConverter& converter,
                          const volatile int32_t* cancel);

// In-place edits; each answers the row layout's setter and, on a change,
// leaves the table touched with its layout written at commit. A column
// past the count is fatal (the layout's setters). A type that would change
// how the row stores the column (into or out of a large-object reference,
// or a code above 25) is refused with 0: the stored layout would no longer
// be readable.
int qvptSetColumnCollation(QVPhysicalTable* table, uint32_t column, int32_t collation);
int qvptSetColumnType(QVPhysicalTable* table, uint32_t column, uint32_t type);
// Varying out-of-line columns only.
int qvptSetColumnSize(QVPhysicalTable* table, uint32_t column, uint32_t size);
// Out-of-line columns only: 1 shares equal values (NORMALIZE), 0 keeps a
// copy per row.
int qvptSetColumnStorage(QVPhysicalTable* table, uint32_t column, int normalize);
