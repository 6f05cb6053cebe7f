// Retain and release, the base-table variant, the accessors, the attachment
// of WHERE components, the row-index and full-text restrictions, ORDER BY
// and the row window, and the interface dump (contract in
// QVTableInterface.h).
//
// Release frees in a fixed order: members first (they may still point at
// this interface's descriptors), then lists and links, then the owner links
// this interface wrote into descriptors, then row sets and rows, so nothing
// freed is read afterwards.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBuildTableAlgorithms.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCommonAlloc.h"
#include "QVDecimal.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVIndexLists.h"
#include "QVTRow.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableHandle.h"
#include "QVTableInterfaceSupport.h"
#include "QVTableScans.h"

using namespace qvtinf;

namespace {

// The groups: an array that owns its groups frees them itself.
void freeGroups(QVArray* groups) {
  if (groups && !groups->releaseObjects)
    for (int32_t i = 0; i < qvaCount(groups); i++) qvaRelease(static_cast<QVArray*>(qvaObjectAtIndex(groups, i)));
  qvaRelease(groups);
}

// Only a link that names this interface is cleared. Another interface may have taken the
// descriptor over since, and its link must survive.
void clearOwner(IL2Atom* descriptor, const QVTableInterface* self) {
  if (descriptor && il2SlotPtr(descriptor, IL2ColumnSlotTableInterface) == self)
    il2SetSlot(descriptor, IL2ColumnSlotTableInterface, nullptr);
}

// Takes the field by reference and nulls it, so a second call does nothing and later tests of the
// field see that no set is left.
void releaseRows(QVTRowSet*& set) {
  if (set) qvtrsRelease(set);
  set = nullptr;
}

// The member a row-index component names: the interface itself when it has
// no members or is a searched DELETE or UPDATE, else member slot 2.
QVTableInterface* rowIndexMember(QVTableInterface* self, IL2Atom* component) {
  if (self->ftblsc == 0 || self->kind == IL2KindDelete || self->kind == IL2KindUpdate) return self;
  return memberAt(self, il2SlotInt(component, IL2RowIndexEqualsSlotMember));
}

// Used when a restriction can match no row. The set goes and the flag takes over, which the row
// count functions test before they look at any set.
void makeEmpty(QVTableInterface* member) {
  releaseRows(member->restrictedRows);
  member->empty = 1;
}

// A row index of an integer value, converted to the type node when one is
// given (INDEX = holds the BOOLEAN type of its own result in slot 1; the
// checker made its value an integer already); false when the value is
// null or failed.
bool rowIndexValue(QVExecuteContext* context, IL2Atom* expression, IL2Atom* type, int32_t* rowIndex) {
  // On false the output is left untouched, so a caller must test the result before using the row
  // index.
  QVExpr value, converted;
  qvevalOperand(context, expression, &value);
  if (value.isNull || value.convStatus) return false;
  // Both branches leave their result in the converted value, so the loading and range check below
  // serve either case.
  if (!type) {
    qvexecCopyValue(&converted, &value);
  } else if (qvexecConvertValue(context, &value, type, &converted, 1) != 0 || converted.isNull) {
    return false;
  }
  qvexecLoadValue(&converted);
  int64_t n = 0;
  // Row indexes are non-negative and must fit 32 bits: 2147483647 passes, while -1 and 2147483648
  // are refused before the narrowing cast could change them.
  if (qvevalIntegerOf(&converted, &n) != 0 || n < 0 || n > INT32_MAX) return false;
  *rowIndex = int32_t(n);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reference counting and release.

QVTableInterface* qvtinfRetain(QVTableInterface* self) {
  // Null passes through, and the same pointer comes back, so the call can be used inside an
  // assignment.
  if (!self) return nullptr;
  self->retainCount++;
  if (tracing(1)) ksLogMessage("qvtinfRetain, %s, retainCount=%d", qvtinfDebugName(self), self->retainCount);
  return self;
}

// Drops one reference and tears the interface down when the last one goes. The recursive flag
// matters only then: while other references remain, the members are not touched.
void qvtinfRelease(QVTableInterface* self, int32_t recursive) {
  if (!self) return;
  // A zero count here means more releases than retains. It is reported before the decrement would
  // take the count to -1.
  if (self->retainCount == 0) ksBugCheck("qvtinfRelease: self->retainCount == 0");
  self->retainCount--;
  if (tracing(1)) ksLogMessage("qvtinfRelease, %s, retainCount=%d", qvtinfDebugName(self), self->retainCount);
  if (self->retainCount > 0) return;

  // Runs while the members array still exists, since the members are reached through this
  // interface. Each member loses one reference and is freed only if that was its last.
  if (recursive)
    for (int32_t i = 0; i < self->ftblsc; i++) qvtinfRelease(memberAt(self, i), 1);
  qvaRelease(self->members);
  qvqoptReleaseIndexList(self->indexList);
  qvqoptReleaseIndexList(self->withinGroupIndexList);
  qvqoptReleaseIndexList(self->betweenGroupIndexList);
  QVFetchGroups& s = self->sinfo;
  qvaRelease(s.g0);
  qvaRelease(s.g1);
  qvaRelease(s.where);
  freeGroups(s.ag);
  qvaRelease(self->satisfies);
  // Each row of a VALUES list is its own allocation, so the rows go first and the array that
  // points to them after.
  if (self->valuesRows) {
    for (int32_t r = 0; r < self->valuesCount; r++) QVCommonFree(self->valuesRows[r]);
    QVCommonFree(self->valuesRows);
  }
  // Puts the pick list descriptors back to their saved contents. This has to come before the owner
  // links are cleared: restored slots may again name this interface, and the loops below then
  // remove that link.
  if (self->savedDescriptors) {
    for (int32_t i = 0; i < self->plc; i++) {
      IL2Atom* descriptor = il2ListItem(self->pickList, i);
      IL2Atom* saved = self->savedDescriptors[i];
      if (descriptor && saved) {
        const uint32_t words = il2WordCount(descriptor);
        // Copies back all words but one, starting at slot 0: a descriptor of 10 words gets 72
        // bytes. When the sizes differ the copy is left out, as it would run past the shorter of
        // the two; the saved copy is freed either way.
        if (il2WordCount(saved) == words) memcpy(il2SlotAddress(descriptor, 0), il2SlotAddress(saved, 0), 8u * (words - 1));
      }
      QVCommonFree(saved);
    }
    QVCommonFree(self->savedDescriptors);
  }
  // Descriptors of the compiled statement outlive the interface: the owner
  // links it wrote there, hidden columns included, must not dangle.
  // A view that mapped its columns onto its query's wrote their owners.
  for (int32_t i = 0; i < self->plc; i++) {
    IL2Atom* descriptor = il2ListItem(self->pickList, i);
    // Clears the link whoever it names. The mapping may have written an owner other than this
    // interface, which clearOwner would leave in place.
    if (self->viewColumnMapping && descriptor) il2SetSlot(descriptor, IL2ColumnSlotTableInterface, nullptr);
    clearOwner(descriptor, self);
  }
  for (int32_t i = 0; i < self->eplc; i++) {
    IL2Atom* descriptor = il2ListItem(self->extraPickList, i);
    clearOwner(descriptor, self);
    // A set-function column has a second link back, from its function node to the interface that
    // accumulates it. That node belongs to the statement too, so the link is removed, but only if
    // it names this interface.
    if (il2Kind(descriptor) == IL2KindExpressionColumnDescr &&
        il2SlotInt(descriptor, IL2ColumnSlotTable) == QVRoleSetFunction) {
      IL2Atom* function = il2Slot(descriptor, IL2ColumnSlotExpression);
      if (il2SlotPtr(function, IL2SetFunctionSlotAccumulator) == self)
        il2SetSlot(function, IL2SetFunctionSlotAccumulator, nullptr);
    }
  }
  // The same accumulator link can hang on visible columns, so the pick list is walked again for
  // it.
  for (int32_t i = 0; i < self->plc; i++) {
    IL2Atom* descriptor = il2ListItem(self->pickList, i);
    if (il2Kind(descriptor) == IL2KindExpressionColumnDescr &&
        il2SlotInt(descriptor, IL2ColumnSlotTable) == QVRoleSetFunction) {
      IL2Atom* function = il2Slot(descriptor, IL2ColumnSlotExpression);
      if (il2SlotPtr(function, IL2SetFunctionSlotAccumulator) == self)
        il2SetSlot(function, IL2SetFunctionSlotAccumulator, nullptr);
    }
  }
  qvaRelease(self->joins);
  QVCommonFree(self->collationKeys);
  releaseRows(self->restrictedRows);
  releaseRows(self->startingRows);
  releaseRows(self->outerJoinRows);
  releaseRows(self->innerJoinRows);
  if (self->rowArray) {
    // A sorted array holds its rows in key order, scattered over memory.
    // Given back in the order they were made (their addresses, near
    // enough), each release finds the row, its map entry and its cached
    // page warm instead of missing all three once per row.
    std::sort(self->rowArray, self->rowArray + self->rowArrayCount, std::less<QVTRow*>());
    // Unfilled entries of the array are null and are passed over.
    for (int32_t i = 0; i < self->rowArrayCount; i++)
      if (self->rowArray[i]) qvtReleaseRow(self->rowArray[i]);
    QVCommonFree(self->rowArray);
  }
  releaseRows(self->vcrc);
  // A stepper scan ends with its interface (a row scan's row stays held).
  if (self->stepper) qvtinf::leaveScan(self);
  // Last, once nothing of this interface holds its rows.
  qvtinfDropBuildTable(self);
  QVCommonFree(self->distinctSetFunctionColumns);
  QVCommonFree(self->groupingBuffer);
  // The context outlives this interface and may still name it as current. The two pointers are
  // reset only if they match, so another interface that has become current stays so.
  if (self->context && self->context->currentTableInterface == self) self->context->currentTableInterface = nullptr;
  if (self->context && self->context->whereTableInterface == self) self->context->whereTableInterface = nullptr;
  QVCommonFree(self->debugName);
  QVCommonFree(self);
}

// ---------------------------------------------------------------------------
// Base-table variant.

QVTableInterface* qvtinfAllocForBaseTable(QVExecuteContext* context, IL2Atom* foreignKey) {
  // Builds an interface for the table a foreign key refers to: the key's table id finds the row in
  // the tables catalogue, that row gives the storage id, and the storage id opens the table. The
  // result has one reference, owned by the caller; null means the row was not found or the table
  // did not open.
  IL2Atom* referenced = il2Slot(foreignKey, IL2ForeignKeySlotReferenced);
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), il2SlotInt(referenced, 4));
  if (!row) return nullptr;
  const int32_t storage = qvcatIntColumn(row, 7);
  // The storage id has been copied out, so the catalogue row can go now and neither way out below
  // has to release it.
  qvtReleaseRow(row);
  QVTTableHandle* table = qvcatOpenTableForRead(context, storage);
  if (!table) return nullptr;
  // The memory comes zeroed, so there are no members, lists or row sets, and qvtinfRelease can run
  // on it as it stands. Only fields that need another value are set below.
  auto* self = static_cast<QVTableInterface*>(QVCommonCalloc(1, sizeof(QVTableInterface), "QVTableInterface*1"));
  self->context = context;
  self->retainCount = 1;
  self->pk = storage;
  self->metapk = il2SlotInt(referenced, 4);
  self->table = table;
  self->baseTableVariant = 1;
  self->groupIndex = QVNoGroup;
  self->evco = QVViewCheckNone;
  self->fetchHandle = -1;
  // Kept for qvtinfRowsWithKeyOfRow, which searches the table through this index.
  self->baseTableIndexId = il2SlotInt(il2Slot(foreignKey, IL2ForeignKeySlotKeyColumns), IL2KeyColumnsSlotIndex);
  // The name is built only when debugging is on; otherwise qvtinfDebugName answers with an empty
  // string.
  if (qvsrvDebugLevel != 0) {
    self->debugName = static_cast<char*>(QVCommonMalloc(QVDebugNameSize, "char*256"));
    snprintf(self->debugName, QVDebugNameSize, "self=%p", static_cast<void*>(self));
  }
  return self;
}

// Takes the values of the foreign key's columns from the given row and looks them up in the index
// remembered by qvtinfAllocForBaseTable. Null is returned when there is no table or the column
// count does not fit.
QVTRowSet* qvtinfRowsWithKeyOfRow(QVTableInterface* self, IL2Atom* foreignKey, QVTRow* row) {
  IL2Atom* referencing = il2Slot(foreignKey, IL2ForeignKeySlotReferencing);
  const int32_t count = il2SlotInt(referencing, 5);
  IL2Atom* columns = il2Slot(referencing, 6);
  if (!self || !self->table || count <= 0 || count > il2ListCount(columns)) return nullptr;
  QVTKeyItem keys[64];
  // The key items live in a fixed array on the stack, so a key of 65 columns is turned away
  // instead of written past its end.
  if (count > int32_t(sizeof keys / sizeof keys[0])) return nullptr;
  for (int32_t i = 0; i < count; i++) {
    // Descriptors count columns from 1, the row access from 0: position 3 reads column 2. A
    // position of 0 becomes -1 and gives a null key value of length 0.
    const int32_t position = il2SlotInt(il2ListItem(columns, i), IL2ColumnSlotPosition) - 1;
    uint32_t length = 0;
    keys[i].value = position >= 0 ? qvtGetColumnValue(row, uint32_t(position), &length) : nullptr;
    keys[i].length = length;
  }
  return qvtSelectViaIndex(self->table, 2, uint32_t(self->baseTableIndexId), uint32_t(count), keys, nullptr);
}

// ---------------------------------------------------------------------------
// Fetch handle and cursor.

void qvtinfSetFetchHandle(QVTableInterface* self, int32_t handle) {
  if (self) self->fetchHandle = handle;
}
// Without an interface the answer is -1, the same value a new base-table interface starts with.
int32_t qvtinfFetchHandle(const QVTableInterface* self) { return self ? self->fetchHandle : -1; }
void qvtinfSetCursor(QVTableInterface* self, QVCursor* cursor) {
  if (self) self->cursor = cursor;
}
QVCursor* qvtinfCursor(const QVTableInterface* self) { return self ? self->cursor : nullptr; }
// A missing interface counts as done, so a loop that fetches until done ends at once.
int32_t qvtinfIsDone(const QVTableInterface* self) { return self ? self->done : 1; }

// ---------------------------------------------------------------------------
// WHERE components.

void addWhere(QVTableInterface* self, IL2Atom* component) {
  QVArray* list;
  // SATISFIES components go to a list of their own, apart from the ordinary conditions. Either
  // list is made on first use and released with the interface.
  if (il2Kind(component) == IL2KindSatisfies) {
    if (!self->satisfies) self->satisfies = qvaAllocInit(0);
    list = self->satisfies;
    qvaAddObject(list, component);
  } else {
    if (!self->sinfo.where) self->sinfo.where = qvaAllocInit(0);
    list = self->sinfo.where;
    // The same node may be attached more than once, and a second entry would have it evaluated
    // twice. The test is by identity, so two separate nodes with equal content both stay.
    if (qvaIndexOfObjectIdenticalTo(list, component) == QVAAbsentIndex) qvaAddObject(list, component);
  }
  if (tracing(0))
    ksLogMessage("addWhere, %s, comp=%p, where=%p", qvtinfDebugName(self), static_cast<void*>(component),
                 static_cast<void*>(list));
}

// Flags the first join whose comparison is this very node and stops there. If none matches,
// nothing changes.
void qvtinfSetJoinUsedViaIndex(QVTableInterface* self, IL2Atom* component, int32_t flag) {
  for (int32_t i = 0; i < qvaCount(self->joins); i++) {
    auto* join = static_cast<QVJoin*>(qvaObjectAtIndex(self->joins, i));
    if (join->comparison != component) continue;
    join->usedViaIndex = flag;
    if (tracing(1)) {
      // The partner is looked up for the trace only.
      auto* partner = static_cast<QVTableInterface*>(il2SlotPtr(join->cdb, IL2ColumnSlotTableInterface));
      ksLogMessage("qvtinfSetJoinUsedViaIndex: flag=%d, self=%s, rtinf=%s", flag, qvtinfDebugName(self),
                   qvtinfDebugName(partner));
    }
    return;
  }
}

// Returns 1 when the component has been turned into a restriction of the member and 0 when it
// could not be, in which case the member is unchanged and the condition is still open for the
// caller.
int qvtinfRestrictByRowIndex(QVTableInterface* self, IL2Atom* component) {
  QVTableInterface* member = rowIndexMember(self, component);
  if (!member) return 0;
  // The row comes from the first table found below the member, but the restriction is recorded on
  // the member itself. For a view over a table these are two different interfaces.
  QVTableInterface* base = qvtinfFindBaseMember(member);
  QVTTableHandle* table = base ? base->table : nullptr;
  int32_t rowIndex = 0;
  if (!table || !rowIndexValue(self->context, il2Slot(component, IL2RowIndexEqualsSlotValue), nullptr, &rowIndex))
    return 0;
  QVTRow* row = qvtFetchRow(table, uint32_t(rowIndex));
  // An index that names no row cannot be met, so the member has no rows. That is a finished
  // restriction, hence 1 and not 0.
  if (!row) {
    makeEmpty(member);
    return 1;
  }
  // Restrictions combine as AND. With rows 3 and 7 already allowed, index 7 leaves only row 7,
  // while index 5 leaves the member empty.
  if (member->restrictedRows) {
    // Must be asked before the old set is released in the next step.
    const bool held = qvtrsContains(member->restrictedRows, row);
    releaseRows(member->restrictedRows);
    if (held) {
      member->restrictedRows = qvtrsNew(table);
      qvtrsAddRow(member->restrictedRows, row);
    } else {
      member->empty = 1;
    }
  } else {
    member->restrictedRows = qvtrsNew(table);
    qvtrsAddRow(member->restrictedRows, row);
  }
  // Gives back the reference from the fetch, now that the membership test and any adding to a set
  // are over.
  qvtReleaseRow(row);
  return 1;
}

// Runs the subquery to its end, gathers the rows its first column names and limits the member to
// them. The results mean the same as in qvtinfRestrictByRowIndex: 0 leaves the condition to the
// caller.
int qvtinfRestrictByRowIndexIn(QVTableInterface* self, IL2Atom* component) {
  QVTableInterface* member = rowIndexMember(self, component);
  if (!member) return 0;
  QVTableInterface* base = qvtinfFindBaseMember(member);
  QVTTableHandle* table = base ? base->table : nullptr;
  if (!table) return 0;
  QVExecuteContext* context = self->context;
  QVTableInterface* query = qvtinfAllocTableInterface(context, il2Slot(component, IL2RowIndexInSlotQuery), 1, 0, 0);
  if (!query) return 0;
  // The query is released on this path too, and the member has not been touched yet, so the caller
  // can still evaluate the condition another way.
  if (!qvtinfPrepareTableForFetch(query)) {
    qvtinfRelease(query, 1);
    return 0;
  }
  IL2Atom* type = il2Slot(component, IL2RowIndexInSlotIntType);
  QVTRowSet* found = qvtrsNew(table);
  for (int more = qvtinfPrepareFirstRow(query); more; more = qvtinfPrepareNextRow(query)) {
    QVExpr value, converted;
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(query, 0, &value);
    qvexecLoadValue(&value);
    // A null, or a value that does not convert, equals no row index. It is skipped, and the
    // remaining values still count.
    if (value.isNull || qvexecConvertValue(context, &value, type, &converted, 1) != 0 || converted.isNull) continue;
    qvexecLoadValue(&converted);
    int64_t n = 0;
    if (qvevalIntegerOf(&converted, &n) != 0 || n < 0 || n > INT32_MAX) continue;
    // An index without a row adds nothing. The fetched reference is dropped once the row has been
    // handed to the set.
    if (QVTRow* row = qvtFetchRow(table, uint32_t(n))) {
      qvtrsAddRow(found, row);
      qvtReleaseRow(row);
    }
  }
  // The values have been turned into rows of the target table by now, so the subquery is no longer
  // needed for the intersection.
  qvtinfRelease(query, 1);
  // When no value led to a row, no row of the member can satisfy the condition, whatever
  // restriction it had before.
  if (qvtrsCount(found) == 0) {
    qvtrsRelease(found);
    makeEmpty(member);
    return 1;
  }
  if (member->restrictedRows) {
    // The intersection is a set of its own, so both inputs are released. Rows 2, 5 and 9 met with
    // 5 and 8 leave row 5.
    QVTRowSet* both = qvtrsIntersect(member->restrictedRows, found);
    qvtrsRelease(member->restrictedRows);
    qvtrsRelease(found);
    member->restrictedRows = both;
  } else {
    member->restrictedRows = found;
  }
  return 1;
}

// Full-text search is not built: the component cannot be run here and is
// left to the caller.
int qvtinfRestrictBySatisfies(QVTableInterface*, IL2Atom*) { return 0; }

// ---------------------------------------------------------------------------
// ORDER BY and row window.

void qvtinfSetOrderBy(QVTableInterface* self, IL2Atom* orderBy) {
  // A query that only counts has no row order to keep, so its ORDER BY is not recorded.
  if (!self || !orderBy || self->countOnly) return;
  self->orderByNode = orderBy;
  QVTableInterface* t = self;
  while (t && t->ftblsc == 1) t = memberAt(t, 0);
  // Takes back a row window given to the index list below a chain of single members. The sort has
  // to see all the rows first: cutting 100 rows to 10 before sorting would keep the wrong 10.
  if (t) qvqoptSetRowWindow(t->indexList, -1, -1, nullptr);
  QVTableInterface* only = memberAt(self, 0);
  // Lazy fetching survives only for plain columns of one named table, without a row limit and with
  // no columns beyond the pick list. In other cases the flag is turned off here.
  const bool stays = self->queryFlags == QVQueryPlainColumn && self->ftblsc == 1 && only &&
                     only->kind == IL2KindTableName && only->table && self->rowLimit < 0 &&
                     self->plc == self->columnTotal;
  if (!stays) self->lazy = 0;
}

void qvtinfSetRowWindow(QVTableInterface* self, int32_t skip, int32_t limit, QVTableInterface* selectInterface) {
  // Passes the window down as long as an interface has exactly one member. Below a join it would
  // be wrong: the first 10 joined rows may need far more than 10 rows of either side.
  for (QVTableInterface* t = self; t; t = t->ftblsc == 1 ? memberAt(t, 0) : nullptr) {
    if (t->indexList) qvqoptSetRowWindow(t->indexList, skip, limit, selectInterface);
    if (t->ftblsc > 1) break;
  }
}

void qvtinfClearSkipCount(QVTableInterface* self) {
  if (self) self->skipCount = self->windowSkip = QVUnsetWindow;
}

// The work is done by materialise; this entry only adds the null check.
void qvtinfShiftOneRowFlag(QVTableInterface* self) {
  if (self) materialise(self);
}

// ---------------------------------------------------------------------------
// Dump.

const char* qvtinfDebugName(const QVTableInterface* self) {
  // The result is never null, so trace calls can hand it straight to a %s.
  if (!self) return "NULL";
  return self->debugName ? self->debugName : "";
}

void qvtinfDump(QVTableInterface* self, int32_t indent, int32_t recursive) {
  if (!self) return;
  const int pad = int(indent);
  if (self->debugName)
    printf("%*sTINF %s, metapk=%d, pk=%d, plc=%d, eplc=%d, ftblsc=%d, lazy=%d\n", pad, "", self->debugName,
           self->metapk, self->pk, self->plc, self->eplc, self->ftblsc, self->lazy);
  else
    printf("%*sTINF %p, metapk=%d, pk=%d, plc=%d, eplc=%d, ftblsc=%d, lazy=%d\n", pad, "", static_cast<void*>(self),
           self->metapk, self->pk, self->plc, self->eplc, self->ftblsc, self->lazy);
  QVDecimal count;
  // A row count that cannot be had is printed as a question mark. Otherwise the text belongs to
  // this function and is freed after printing.
  char* text = qvtinfRowCount(self, &count) == 0 ? qvdecConvertToString(&count) : nullptr;
  // For vcrc, -1 stands for no set at all, as distinct from 0 for an empty one.
  printf("%*srcknown=%d, rc=%s, evco=%d, ivft=%d, vcrc=%d\n", pad + 2, "", self->rcknown, text ? text : "?",
         self->evco, self->ivft, self->vcrc ? qvtrsCount(self->vcrc) : -1);
  QVCommonFree(text);
  printf("%*sw.c=%d, j.c=%d, isOuterJoinFeederTable=%d\n", pad + 2, "", qvaCount(self->sinfo.where),
         qvaCount(self->joins), self->isOuterJoinFeederTable);
  for (int32_t i = 0; i < self->plc; i++) {
    int step = pad + 2;
    // Follows each column through the descriptors it stands for, two spaces deeper at each step,
    // so the path from a view column down to its source can be read off.
    for (IL2Atom* d = il2ListItem(self->pickList, i); d; d = il2Slot(d, IL2ColumnSlotStandsFor), step += 2) {
      const int kind = il2Kind(d);
      IL2Atom* shown = kind == IL2KindOuterReference ? il2Slot(d, IL2OuterReferenceSlotColumn) : d;
      const char* label = kind == IL2KindTableColumnDescr  ? "CD"
                          : kind == IL2KindOuterReference  ? "OC"
                          : kind == IL2KindViewColumnDescr ? "VD"
                          : kind == IL2KindRootColumnDescr ? "DD"
                                                           : "ED";
      printf("%*s%s: %p ", step, "", label, static_cast<void*>(shown));
      const uint32_t words = il2WordCount(shown);
      // Slot 0 and the end are left out: with 10 words, slots 1 to 8 are printed. Apart from the
      // name, the slots appear as raw pointers, even where they hold an integer.
      for (uint32_t slot = 1; slot + 1 < words; slot++) {
        if (slot == IL2ColumnSlotName)
          printf("%s, ", il2SlotStringText(shown, int(slot)) ? il2SlotStringText(shown, int(slot)) : "");
        else
          printf("%p, ", il2SlotPtr(shown, int(slot)));
      }
      printf("\n");
      // An outer reference ends the chain; the column it refers to has just been printed in its
      // place.
      if (kind == IL2KindOuterReference) break;
    }
  }
  if (recursive)
    for (int32_t i = 0; i < self->ftblsc; i++) qvtinfDump(memberAt(self, i), indent + 3, 1);
  // Flushes so that the dump is out even if the program stops abnormally soon after.
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// Accessors.

QVTableInterface* qvtinfFindBaseMember(QVTableInterface* self) {
  // Goes down through first members only and starts with the interface itself. For a join it
  // therefore finds the table furthest to the left, and the accessors built on it speak of that
  // table alone.
  for (QVTableInterface* t = self; t; t = memberAt(t, 0))
    if (t->table) return t;
  return nullptr;
}

QVTRow* qvtinfCurrentRow(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base ? qvtinfMemberRow(base) : nullptr;
}

void qvtinfSetCurrentRow(QVTableInterface* self, QVTRow* row) {
  // Stores the pointer as it is: no reference is taken on the new row and none dropped on the old
  // one, so the caller has to see to both.
  if (QVTableInterface* base = qvtinfFindBaseMember(self)) base->crow = row;
}

QVTRow* qvtinfInsertRow(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base ? qvtInsertRow(base->table) : nullptr;
}

// Nothing is opened here. The handle is the one the base member already holds, with no reference
// added, so it must not outlive that member.
QVTTableHandle* qvtinfOpenTable(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base ? base->table : nullptr;
}

// Gives the catalogue key of the table, while qvtinfStorageTableId gives the id of the storage
// behind it. The two are not interchangeable.
int32_t qvtinfTableId(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base ? base->metapk : IL2NoKey;
}

int32_t qvtinfStorageTableId(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base ? int32_t(base->table->tableId) : IL2NoKey;
}

int32_t qvtinfUniqueValue(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base ? base->uniqueValue : 0;
}

QVTableInterface* qvtinfMember(QVTableInterface* self, int32_t i) {
  if (!self) return nullptr;
  // A searched DELETE or UPDATE is its own target, and so is an interface without members; the
  // index is then ignored. rowIndexMember keeps the same rule, and the two must agree.
  if (self->ftblsc == 0 || self->kind == IL2KindDelete || self->kind == IL2KindUpdate) return self;
  return memberAt(self, i);
}

// Searches depth first and returns the first match. A table joined to itself is therefore found at
// its leftmost place, and the later one is not reached.
QVTableInterface* qvtinfFindMemberByTableKey(QVTableInterface* self, int32_t key) {
  if (!self) return nullptr;
  if (self->metapk == key) return self;
  for (int32_t i = 0; i < self->ftblsc; i++)
    if (QVTableInterface* found = qvtinfFindMemberByTableKey(memberAt(self, i), key)) return found;
  return nullptr;
}

int32_t qvtinfColumnCount(const QVTableInterface* self) { return self ? self->plc : 0; }

IL2Atom* qvtinfColumnDescrAt(const QVTableInterface* self, int32_t i) {
  return self && i >= 0 && i < self->plc ? il2ListItem(self->pickList, i) : nullptr;
}

int32_t qvtinfGroupIndex(const QVTableInterface* self) { return self->groupIndex; }
int32_t qvtinfIsAggregate(const QVTableInterface* self) { return self->aggregate || self->countOnly ? 1 : 0; }
int32_t qvtinfIsSelectDistinct(const QVTableInterface* self) { return self->kind == IL2KindSelectDistinct ? 1 : 0; }
// Without distinct the stored flag has no meaning, so 127 is returned in its place.
int32_t qvtinfDuplicateSeen(const QVTableInterface* self) { return self->distinct ? self->duplicateSeen : 127; }

int32_t qvtinfIsSingleTable(const QVTableInterface* self) {
  // One level with several members is enough for a no, provided it lies on the path of first
  // members. Null gives 1.
  for (const QVTableInterface* t = self; t; t = memberAt(t, 0))
    if (t->ftblsc > 1) return 0;
  return 1;
}

int32_t qvtinfIsTemporaryTable(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  return base && (base->tableClass == IL2TableClassDerived || base->tableClass == IL2TableClassLocalTemporary) ? 1
                                                                                                              : 0;
}

int32_t qvtinfRowCountIsKnown(const QVTableInterface* self) {
  if (!self) return 0;
  // Decided before the stored flag and the members are looked at, so a count-only query answers
  // yes whatever they say.
  if (self->countOnly) return 1;
  if (!self->rcknown) return 0;
  // With row-level privileges some rows may be hidden from the user, so a recorded count is not
  // accepted while the row number is still 0.
  if (qvsrvRowLevelPrivileges && self->rowNumber == 0) return 0;
  // The count is known only if it is known for all members, at all depths.
  for (int32_t i = 0; i < self->ftblsc; i++)
    if (!qvtinfRowCountIsKnown(memberAt(self, i))) return 0;
  return 1;
}

// Goes down single members to the first one that can give a count. The reduced output tells a
// count of selected rows from that of a whole table; ofTable is set only when the interface asked
// is itself the table. A view over a table of 500 rows gives 500, with reduced 0 and ofTable
// false.
int32_t qvtinfMemberRowCount(QVTableInterface* self, int32_t* reduced, bool* ofTable) {
  if (ofTable) *ofTable = false;
  for (QVTableInterface* t = self; t;) {
    if (t->empty) {
      *reduced = 1;
      return 0;
    }
    if (t->kind == IL2KindValues) {
      *reduced = 1;
      return t->valuesCount;
    }
    // The restricted rows come before the starting rows when both are present.
    if (QVTRowSet* set = t->restrictedRows ? t->restrictedRows : t->startingRows) {
      *reduced = 1;
      return qvtrsCount(set);
    }
    // The walk ends at a table, a join or a leaf. A table without a catalogue key is reported as
    // reduced, and where there is no table the count is 0.
    if (t->table || t->ftblsc != 1) {
      *reduced = t->table && t->metapk == IL2NoKey ? 1 : 0;
      if (ofTable) *ofTable = t == self && t->table;
      return t->table ? qvtRowCount(t->table) : 0;
    }
    t = memberAt(t, 0);
  }
  *reduced = 0;
  return 0;
}

// Returns 1 only when a count can be read off without asking a table; the output is left unset
// otherwise.
int32_t qvtinfKnownRowCount(const QVTableInterface* self, int32_t* count) {
  for (const QVTableInterface* t = self; t; t = t->ftblsc == 1 ? memberAt(t, 0) : nullptr) {
    if (t->empty) {
      *count = 0;
      return 1;
    }
    int32_t n = 0;
    if (t->kind == IL2KindValues) n = t->valuesCount;
    else if (t->restrictedRows) n = qvtrsCount(t->restrictedRows);
    else if (t->startingRows) n = qvtrsCount(t->startingRows);
    // Only a positive count ends the walk here. Zero is reported through the empty flag alone.
    if (n > 0) {
      *count = n;
      return 1;
    }
    if (t->table || t->ftblsc != 1) return 0;
  }
  return 0;
}

IL2Atom* qvtinfPrimaryKeyColumns(QVExecuteContext* context, QVTableInterface* self) {
  QVTableInterface* t = self;
  while (t && !t->table && t->ftblsc == 1) t = memberAt(t, 0);
  // The key comes from the table at the bottom of a chain of single members. A join has no single
  // primary key, so it ends here with null.
  if (!t || !t->table) return nullptr;
  for (int i = 0; i < il2ListCount(t->keyDescriptions); i++) {
    IL2Atom* key = il2ListItem(t->keyDescriptions, i);
    if (il2SlotInt(key, IL2KeyColumnsSlotIndexKind) != IL2IndexKindPrimaryKey) continue;
    IL2Atom* positions = il2Slot(key, IL2KeyColumnsSlotPositions);
    const int n = il2ListCount(positions);
    IL2Atom* list = il2MakeList(context, uint32_t(n));
    for (int k = 0; k < n; k++) {
      // The positions start at slot 1 of their node, while the result list counts from 0.
      const int32_t position = il2SlotInt(positions, k + 1);
      IL2Atom* found = nullptr;
      for (int32_t c = 0; c < self->plc && !found; c++) {
        IL2Atom* d = il2ListItem(self->pickList, c);
        // A view column is followed to the last descriptor it stands for, as only that one carries
        // the position in the table. The column put in the list is the outer one, from the pick
        // list.
        IL2Atom* end = d;
        while (il2Slot(end, IL2ColumnSlotStandsFor)) end = il2Slot(end, IL2ColumnSlotStandsFor);
        // Descriptor positions count from 1 and key positions from 0, so the descriptor with
        // position 3 matches key position 2.
        if (il2SlotInt(end, IL2ColumnSlotPosition) - 1 == position) found = d;
      }
      // Part of a key does not identify a row. If one key column is not selected, there is no
      // usable key at all.
      if (!found) return nullptr;
      il2SetListItem(list, k, found);
    }
    return list;
  }
  return nullptr;
}

int32_t qvtinfHasWhereClause(const QVTableInterface* self) {
  if (!self) return 0;
  // A condition anywhere below counts too: a query without WHERE over a view that has one answers
  // 1.
  if (il2ListCount(self->whereNode) > 0) return 1;
  for (int32_t i = 0; i < self->ftblsc; i++)
    if (qvtinfHasWhereClause(memberAt(self, i))) return 1;
  return 0;
}

void qvtinfMarkOuterJoinFeeder(QVTableInterface* self) {
  if (!self) return;
  self->isOuterJoinFeederTable = 1;
  // The mark goes on every level down to the tables, and a table ends the descent.
  if (self->table) return;
  for (int32_t i = 0; i < self->ftblsc; i++) qvtinfMarkOuterJoinFeeder(memberAt(self, i));
}

void qvtinfSetCacheable(QVTableInterface* self, int32_t value) {
  if (self) self->cacheable = value;
}

void qvtinfSaveRowForInnerJoin(QVTableInterface* self) {
  QVTableInterface* base = qvtinfFindBaseMember(self);
  if (!base || !qvtinfMemberRow(base)) return;
  // The set is made with the first saved row and stays with the base member until that member is
  // released.
  if (!base->innerJoinRows) base->innerJoinRows = qvtrsNew(base->table);
  qvtrsAddRow(base->innerJoinRows, base->crow);
  if (tracing(1))
    ksLogMessage("qvtinfSaveRowForInnerJoin, self=%s, rc=%d, row=%p", qvtinfDebugName(base),
                 qvtrsCount(base->innerJoinRows), static_cast<void*>(base->crow));
}
