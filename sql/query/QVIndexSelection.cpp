// Selection through the current header of an index list: static
// components, joins, given values, the key of a row, MIN and MAX, and the
// row search of MATCH (contract in QVIndexLists.h).
//
// Every selection walks the keys the header's operands made (QVIndexKeys.h):
// a key that meets no row selects nothing; one the index cannot express
// (found only while walking an IN list or a join, whose values come one at
// a time) leaves the member unrestricted and gives the component back to
// row-by-row evaluation, so no row is lost.
//
// A walk the transaction's cancel flag stops comes back without rows; the
// table layer has doomed the transaction and the statement gets exception
// 477.
//
// Mended: a join header walks its keys with the code of its last column
// (a header moved from the interface's own list may end in a bound), and a
// join value the key cannot express restricts nothing rather than
// everything; the row window is taken only by a member no other
// restriction narrows (no sample, no row privileges, no earlier rows).
// MATCH reads through an index only for a plain query of one table without
// WHERE, grouping or DISTINCT, and only when no given value is NULL (an
// index finds NULL keys, MATCH never matches them).
#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVIndexLists.h"
#include "QVPlanText.h"
#include "QVRowPrivileges.h"
#include "QVTIndexCursor.h"
#include "QVTRowLayout.h"
#include "QVTRowSet.h"
#include "QVTSelectViaIndex.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"
#include "QVTableInterfaceSupport.h"

using namespace qvqopt;

namespace {

const char* kWalkNames[] = {"OTHER", "BETWEEN", "LIKE", "IN", "SATISFIES"};

QVTableInterface* ownerOf(const IL2Atom* descriptor) {
  return static_cast<QVTableInterface*>(il2SlotPtr(descriptor, IL2ColumnSlotTableInterface));
}

// No restriction: the member's rows as they stand (its restricted set, or
// every row of its table).
QVTRowSet* unrestricted(QVIndexList* list) {
  QVTableInterface* t = list->tableInterface;
  return t->restrictedRows ? qvtrsRetain(t->restrictedRows) : qvtinf::allRows(t);
}

QVTRowSet* giveUp(QVIndexList* list, QVIndexHeader* h) {
  for (int32_t j = 0; j < h->hc; j++) giveBack(list, h->columns[j]);
  return unrestricted(list);
}

void noteApplied(QVIndexList* list, const QVIndexHeader* h) {
  if (!list->applied) list->applied = qvaAllocInit(0);
  hitComponents(h, list->applied);
}

// Null for no row; a cancelled walk is reported.
QVTRowSet* nonEmpty(QVIndexList* list, QVTRowSet* rows) {
  if (!rows) {
    reportCancel(list);
    return nullptr;
  }
  if (qvtrsCount(rows) > 0) return rows;
  qvtrsRelease(rows);
  return nullptr;
}

// The row window passed down from a SELECT applies to a member that
// nothing else narrows.
bool windowApplies(const QVIndexList* list) {
  const QVTableInterface* t = list->tableInterface;
  return list->rowLimit >= 0 && list->skipCount >= 0 && list->selectInterface && !t->restrictedRows &&
         t->sampleKind == QVNoSample && !t->empty && !qvtinfRowPrivilegesOn();
}

// Rows skip + 1 to skip + limit of the key's index order.
QVTRowSet* windowed(QVIndexList* list, const QVIndexHeader* h, const Walk& w) {
  QVTTableHandle* table = list->tableInterface->table;
  QVTIndexCursor* cursor = qvtIndexCursor(table, w.code, uint32_t(h->indexId), w.count, w.keys);
  QVTRowSet* rows = qvtrsNew(table);
  int32_t seen = 0;
  for (QVTRow* row = nullptr; seen - list->skipCount < list->rowLimit && (row = qvtIndexCursorNext(cursor)); seen++)
    if (seen >= list->skipCount) qvtrsAddRow(rows, row);
  qvtIndexCursorClose(cursor);
  qvtinfClearSkipCount(list->selectInterface);
  if (qvtErrorCode(table->transaction) == QVTErrorCancelled) {
    qvtrsRelease(rows);
    return nullptr;
  }
  return rows;
}

// The rows of the IN list's values; *unusable when a value cannot be a key.
QVTRowSet* selectIn(QVIndexList* list, QVExecuteContext* context, const QVIndexHeader* h, bool* unusable) {
  const IndexColumn& c = h->columns[0];
  QVTTableHandle* table = list->tableInterface->table;
  QVTableInterface* values = qvtinfAllocTableInterface(context, c.inList, 1, 0, 0);
  if (!values) return nullptr;
  qvecRemoveFromTableInterfaceCache(context, values);
  QVTRowSet* rows = qvtrsNew(table);
  const QVTLayoutColumn& column = table->layout->columns[c.columnNumber];
  if (qvtinfPrepareTableForFetch(values)) {
    for (int more = qvtinfPrepareFirstRow(values); more && rows; more = qvtinfPrepareNextRow(values)) {
      QVExpr value;
      qvexecClearValue(&value);
      qvtinfGetValueAtIndex(values, 0, &value);
      qvexecLoadValue(&value);
      int32_t code = QVKeyEqual;
      QVIndexKeyPart part;
      const int32_t verdict = qvqoptKeyPart(column, c.collation, &value, false, &code, &part);
      if (verdict == QVKeyNoRow) continue;
      if (verdict != QVKeyExact) {
        *unusable = true;
        break;
      }
      const QVTKeyItem key{part.value, part.length};
      rows = qvtSelectViaIndex(table, QVKeyEqual, uint32_t(h->indexId), 1, &key, rows);
    }
  }
  qvtinfRelease(values, 1);
  return rows;
}

QVTRowSet* walk(QVIndexList* list, QVExecuteContext* context, QVIndexHeader* h, Walk& w, bool* unusable) {
  QVTableInterface* t = list->tableInterface;
  QVTTableHandle* table = t->table;
  const uint32_t id = uint32_t(h->indexId);
  switch (w.kind) {
    case WalkSatisfies: {
      const QVFullTextServices* text = fullText();
      return text->qvtvSelectSatisfying ? text->qvtvSelectSatisfying(t, h->hits, h->columns[0].component) : nullptr;
    }
    case WalkIn:
      return selectIn(list, context, h, unusable);
    case WalkLike:
      w.keys[w.count - 1].length = h->like.startLength;
      return qvtSelectPrefixViaIndex(table, id, w.count, w.keys, qvqoptLikeMatcher, &h->like, nullptr);
    case WalkRange:
      return qvtSelectRangeViaIndex(table, id, w.code, w.upperInclusive, w.count, w.keys, &w.upper, nullptr);
    default:
      if (windowApplies(list)) return windowed(list, h, w);
      return qvtSelectViaIndex(table, w.code, id, w.count, w.keys, nullptr);
  }
}

int32_t typeCollation(const IL2Atom* column) {
  const IL2Atom* type = il2Slot(column, IL2ColumnSlotType);
  const int code = il2TypeCode(type);
  return code == QVTypeCharacter || code == QVTypeVarchar ? qvexecCollationId(il2Slot(type, IL2TypeSlotScale)) : -1;
}

const QVTLayoutColumn& layoutColumn(const QVIndexList* list, int32_t number) {
  return list->tableInterface->table->layout->columns[number];
}

// The first base header of a usable index whose first column is the
// column's.
QVIndexHeader* indexStartingWith(QVIndexList* list, const IL2Atom* column) {
  const int32_t position = il2SlotInt(column, IL2ColumnSlotPosition) - 1;
  for (int32_t i = 0; list && i < list->indexCount; i++) {
    QVIndexHeader* h = headerAt(list, i);
    if (h && h->cc > 0 && h->columns[0].columnNumber == position && indexUsable(list, h)) return h;
  }
  return nullptr;
}

QVTRowSet* extremeRow(QVIndexList* list, IL2Atom* column, bool largest) {
  QVIndexHeader* h = indexStartingWith(list, column);
  if (!h) return nullptr;
  // Texts are ordered by MIN and MAX under the column's own collation,
  // which the index must share.
  const QVTLayoutColumn& key = layoutColumn(list, h->columns[0].columnNumber);
  if ((key.type == QVTypeCharacter || key.type == QVTypeVarchar) &&
      !qvqoptSameCollation(typeCollation(column), key.collation))
    return nullptr;
  QVTTableHandle* table = list->tableInterface->table;
  QVTRow* row = largest ? qvtSelectMAXViaIndex(table, uint32_t(h->indexId))
                        : qvtSelectMINViaIndex(table, uint32_t(h->indexId));
  if (!row) {
    reportCancel(list);
    return nullptr;
  }
  QVTRowSet* rows = qvtrsNew(table);
  qvtrsAddRow(rows, row);
  return rows;
}

}  // namespace

QVTRowSet* qvtSelectViaBestIndex(QVIndexList* list, QVExecuteContext* context, void* planText) {
  QVIndexHeader* h = list ? list->current : nullptr;
  if (!h || !list->tableInterface || !list->tableInterface->table) return nullptr;
  if (!indexUsable(list, h)) return giveUp(list, h);
  const bool perCombination = h->joinList || h->claj;
  const int32_t verdict = perCombination || !h->keysMade ? makeKeys(list, h) : h->keyVerdict;
  if (verdict == QVKeyNoRow) {
    if (!perCombination) noteApplied(list, h);
    return nullptr;
  }
  Walk w;
  if (verdict != QVKeyExact || !walkOf(h, &w)) return giveUp(list, h);
  auto* plan = perCombination ? nullptr : static_cast<QVPlanText*>(planText);
  qvtinfPlanEntryStart(plan);
  bool unusable = false;
  QVTRowSet* rows = walk(list, context, h, w, &unusable);
  if (unusable) {
    if (rows) qvtrsRelease(rows);
    return giveUp(list, h);
  }
  if (rows && !perCombination) noteApplied(list, h);
  rows = nonEmpty(list, rows);
  if (plan) qvtinfPlanIndexEntry(plan, h, w.kind, list->tableInterface, rows ? int32_t(qvtrsCount(rows)) : 0);
  if (qvsrvDebugLevel > 0)
    ksLogMessage("qvtSelectViaBestIndex.%s, ti=%s, indexID=%3d, rowCount=%d", kWalkNames[w.kind],
                 qvtinfDebugName(list->tableInterface), h->indexId, rows ? qvtrsCount(rows) : 0);
  return rows;
}

QVTRowSet* qvtSelectViaJoinIndex(QVIndexList* list, QVExecuteContext*, QVTRowSet* rows) {
  QVIndexHeader* h = list ? list->current : nullptr;
  if (!h || !list->tableInterface || !list->tableInterface->table || !indexUsable(list, h)) return rows;
  const int32_t verdict = makeKeys(list, h);
  if (verdict == QVKeyNoRow) return rows;
  Walk w;
  QVTRowSet* found = nullptr;
  if (verdict != QVKeyExact || !walkOf(h, &w) || w.kind == WalkIn || w.kind == WalkSatisfies) {
    found = unrestricted(list);
  } else {
    bool unusable = false;
    found = walk(list, list->context, h, w, &unusable);
  }
  if (qvsrvDebugLevel > 1)
    ksLogMessage("Select via Join and BestIndex, ti=%s, indexID=%3d, rowCount=%d", qvtinfDebugName(list->tableInterface),
                 h->indexId, found ? qvtrsCount(found) : 0);
  found = nonEmpty(list, found);
  if (!found) return rows;
  if (!rows) return found;
  QVTRowSet* both = qvtrsUnion(rows, found);
  qvtrsRelease(rows);
  qvtrsRelease(found);
  return both;
}

int qvqoptIndexForValues(QVIndexList* list, int32_t n, IL2Atom* const* columns) {
  if (!list) return 0;
  list->current = nullptr;
  for (int32_t i = 0; i < list->indexCount; i++) {
    QVIndexHeader* h = headerAt(list, i);
    if (!h || h->cc != n || !indexUsable(list, h)) continue;
    bool same = true;
    for (int32_t j = 0; j < n && same; j++)
      same = columns[j] && il2SlotInt(columns[j], IL2ColumnSlotPosition) - 1 == h->columns[j].columnNumber;
    if (!same) continue;
    // The values compare under the columns' own collations.
    for (int32_t j = 0; j < n; j++) h->columns[j].collation = typeCollation(columns[j]);
    list->current = h;
    return 1;
  }
  return 0;
}

QVTRowSet* qvqoptSelectViaValues(QVIndexList* list, QVExecuteContext*, const QVExpr* values) {
  QVIndexHeader* h = list ? list->current : nullptr;
  if (!h || uint32_t(h->cc) > kMaxKeyColumns || !indexUsable(list, h)) return nullptr;
  QVIndexKeyPart parts[kMaxKeyColumns];
  QVTKeyItem keys[kMaxKeyColumns];
  for (int32_t j = 0; j < h->cc; j++) {
    int32_t code = QVKeyEqual;
    if (qvqoptKeyPart(layoutColumn(list, h->columns[j].columnNumber), h->columns[j].collation, &values[j], false, &code,
                      &parts[j]) != QVKeyExact)
      return nullptr;
    keys[j] = {parts[j].value, parts[j].length};
  }
  return nonEmpty(list, qvtSelectViaIndex(list->tableInterface->table, QVKeyEqual, uint32_t(h->indexId),
                                          uint32_t(h->cc), keys, nullptr));
}

QVTRowSet* qvqoptRowsMatchingRow(QVIndexList* list, QVExecuteContext*, QVTRow* row, int32_t* isNull) {
  *isNull = 0;
  QVIndexHeader* h = list ? list->current : nullptr;
  if (!h || !row || uint32_t(h->cc) > kMaxKeyColumns || !indexUsable(list, h)) return nullptr;
  QVTKeyItem keys[kMaxKeyColumns];
  for (int32_t j = 0; j < h->cc; j++) {
    uint32_t length = 0;
    keys[j].value = qvtGetColumnValue(row, uint32_t(h->columns[j].columnNumber), &length);
    keys[j].length = length;
    if (!keys[j].value) {
      *isNull = 1;
      return nullptr;
    }
  }
  return nonEmpty(list, qvtSelectViaIndex(list->tableInterface->table, QVKeyEqual, uint32_t(h->indexId),
                                          uint32_t(h->cc), keys, nullptr));
}

QVTRowSet* qvqoptMinRowViaIndex(QVIndexList* list, IL2Atom* column) { return extremeRow(list, column, false); }
QVTRowSet* qvqoptMaxRowViaIndex(QVIndexList* list, IL2Atom* column) { return extremeRow(list, column, true); }

// ---------------------------------------------------------------------------
// MATCH.

namespace {

// A query of one table read as it stands: what an index finds is what the
// query would deliver.
bool plainQuery(const QVTableInterface* t) {
  return t->kind == IL2KindSelect && !t->groupByNode && !t->havingNode && !t->aggregate && !t->countOnly &&
         !qvtinfHasWhereClause(t) && qvtinfIsSingleTable(t);
}

// -1: the search cannot go through an index; else the rows found (at most
// enough).
int32_t matchViaIndex(QVTableInterface* t, const QVExpr* values, int32_t enough) {
  const int32_t n = t->plc;
  if (n < 1 || uint32_t(n) > kMaxKeyColumns || !plainQuery(t)) return -1;
  IL2Atom* targets[kMaxKeyColumns];
  QVTableInterface* owner = nullptr;
  for (int32_t i = 0; i < n; i++) {
    int32_t isExpression = 1;
    targets[i] = qvtinf::_calculateTargetColumn(t, il2ListItem(t->pickList, i), &isExpression, nullptr);
    QVTableInterface* o = targets[i] ? ownerOf(targets[i]) : nullptr;
    if (!o || (owner && o != owner) || values[i].isNull) return -1;
    owner = o;
  }
  if (!owner->table || !owner->keyDescriptions) return -1;
  QVIndexList* list = qvqoptAllocIndexList(t->context, owner, owner->keyDescriptions);
  int32_t found = -1;
  if (qvqoptIndexForValues(list, n, targets)) {
    bool usable = true;
    for (int32_t i = 0; i < n && usable; i++)
      usable = qvqoptKeyTypeUsable(layoutColumn(list, list->current->columns[i].columnNumber),
                                   qvexecTypeCode(&values[i]), list->current->columns[i].collation);
    if (usable) {
      QVTRowSet* rows = qvqoptSelectViaValues(list, t->context, values);
      found = rows ? qvtrsCount(rows) : 0;
      if (rows) qvtrsRelease(rows);
      if (found > enough) found = enough;
    }
  }
  qvqoptReleaseIndexList(list);
  return found;
}

// Whether the current combination's columns equal the given values.
bool rowMatches(QVTableInterface* t, const QVExpr* values, int32_t matchKind) {
  enum : int32_t { kPartial = 1 };
  int32_t compared = 0;
  for (int32_t i = 0; i < t->plc; i++) {
    if (values[i].isNull) {
      if (matchKind == kPartial) continue;
      return false;
    }
    QVExpr given, value;
    qvexecCopyValue(&given, &values[i]);
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(t, i, &value);
    qvexecLoadValue(&value);
    int32_t cmp = 0;
    if (value.isNull ||
        qvexecCompareValues(t->context, &given, &value, typeCollation(il2ListItem(t->pickList, i)), &cmp) != 0 ||
        cmp != 0)
      return false;
    compared++;
  }
  return compared > 0;
}

}  // namespace

int32_t qvtinfCountMatchingRows(QVTableInterface* t, const QVExpr* values, int32_t unique, int32_t matchKind) {
  if (!t || !values) return 0;
  const int32_t enough = unique ? 2 : 1;
  const int32_t viaIndex = matchViaIndex(t, values, enough);
  if (viaIndex >= 0) return viaIndex;
  if (!qvtinfPrepareTableForFetch(t)) return 0;
  int32_t found = 0;
  for (int more = qvtinfPrepareFirstRow(t); more && found < enough; more = qvtinfPrepareNextRow(t))
    if (rowMatches(t, values, matchKind)) found++;
  return found;
}
