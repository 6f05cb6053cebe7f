// An ordered set of 32-bit values, each at most once, ascending (as signed
// numbers): the rows an index build reports, and document-id sets.
//
// The set owns its tree; values are kept in the element pointers
// themselves, so nothing else is allocated. One cursor, moved by
// qvtIdSetFind and the walk. No lock: the owner serialises every use.
#pragma once

#include <cstdint>
#include <cstdio>

struct KSIntBTree;

struct QVTIdSet {
  KSIntBTree* tree;
};

QVTIdSet* qvtIdSetNew();
void qvtIdSetFree(QVTIdSet* set);
bool qvtIdSetAdd(QVTIdSet* set, int32_t value);
bool qvtIdSetRemove(QVTIdSet* set, int32_t value);
// Positions the cursor at the value when present.
bool qvtIdSetFind(QVTIdSet* set, int32_t value);
int32_t qvtIdSetCount(const QVTIdSet* set);
// Whether the cursor stands on a value afterwards.
bool qvtIdSetFirst(QVTIdSet* set);
bool qvtIdSetNext(QVTIdSet* set);
// The value at the cursor; 0 when it stands on none.
int32_t qvtIdSetCurrent(const QVTIdSet* set);
// "label count {v,v,...}" and a newline.
void qvtIdSetPrint(const char* label, QVTIdSet* set, FILE* out = stdout);

// The report callback an index build uses when it is given an id set and
// no callback: the row joins the set, the other row too for a duplicate,
// and the row is left out of the build (0).
int32_t qvtIdSetReport(void* idSet, int32_t hasNull, int32_t duplicate, uint32_t otherRow, uint32_t row);
