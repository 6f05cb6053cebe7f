// Index lists: life, the offers of the first WHERE stage and of the join
// planning, and the small operations on the current header (contract in
// QVIndexLists.h).
//
// Mended where the offers would lose a condition:
//   - "<>" is never taken: an index walk of "not equal" keeps the rows
//     whose key is NULL;
//   - a column already bounded on both sides (a range) takes no third
//     bound: its AND node would hide the bound it replaced; nor does a
//     header that holds a range on another column take a second one (it
//     keeps one upper bound);
//   - a LIKE pattern with nothing fixed before its first wildcard is not
//     taken (no key to position the walk);
//   - a join comparison goes into a copy of every header that takes it,
//     never into a copy made for a range or a LIKE itself: join-marked
//     headers stay out of the static choice and out of the classing of
//     used and unused components, which would otherwise lose the range or
//     LIKE that copy alone served.
#include "QVIndexLists.h"

#include <cstring>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVCommonAlloc.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTIncoreIndex.h"
#include "QVTRowLayout.h"
#include "QVTTableHandle.h"
#include "QVTTransaction.h"
#include "QVTableInterface.h"
#include "QVTableInterfaceSupport.h"

// Read by qvqoptAllocIndexList: at 0 it returns null instead of a list. Callers need no second
// test of the switch, since the receive functions and the qvqopt functions on a list or its
// current header take a null list as "nothing to do" and return 0 or null.
int32_t qvqoptIndexListsEnabled = 1;

namespace {

// Stands in while no services are set, so gFullText is not null and freeHeader needs to test just
// the function it wants to call.
constexpr QVFullTextServices kNoFullText{};
const QVFullTextServices* gFullText = &kNoFullText;

QVTableInterface* ownerOf(const IL2Atom* descriptor) {
  return static_cast<QVTableInterface*>(il2SlotPtr(descriptor, IL2ColumnSlotTableInterface));
}

// The descriptor counts positions from 1 and IndexColumn::columnNumber from 0: position 3 in the
// descriptor meets columnNumber 2.
int32_t positionOf(const IL2Atom* descriptor) { return il2SlotInt(descriptor, IL2ColumnSlotPosition) - 1; }

// qvqoptAllocIndexList puts the base headers first and append adds copies behind them, so the
// place in the array tells the two apart. That holds as long as headers are not removed or
// reordered.
bool isBase(const QVIndexList* list, int32_t i) { return i < list->indexCount; }

bool isLower(int32_t code) { return code == QVKeyGreater || code == QVKeyGreaterOrEqual; }
bool isUpper(int32_t code) { return code == QVKeyLess || code == QVKeyLessOrEqual; }

// Both fields count: the column of an IN header and that of a SATISFIES header hold a component
// but no operand, and are taken all the same.
bool freeColumn(const IndexColumn& c) { return !c.operand && !c.component; }

// The collation id a component compares texts under (-1 for none).
int32_t collationOf(const IL2Atom* component) {
  switch (il2Kind(component)) {
    case IL2KindCharacterComparison:
      return qvexecCollationId(il2Slot(component, IL2ComparisonSlotCollation));
    // The collation slot may hold a list of collations; the first one then stands for the
    // comparison.
    case IL2KindQuantifiedComparison: {
      IL2Atom* c = il2Slot(component, IL2QuantifiedSlotCollation);
      return qvexecCollationId(il2Kind(c) == IL2KindList ? il2ListItem(c, 0) : c);
    }
    case IL2KindLike:
      return qvexecCollationId(il2Slot(component, IL2LikeSlotCollation));
    default:
      return -1;
  }
}

// Leaves columnNumber alone, so the column still belongs to its place in the index. Code -1 is
// neither a lower nor an upper bound nor "=", and QVKeyUnusable marks that no key part has been
// made yet.
void clearColumn(IndexColumn& c) {
  c.descriptor = nullptr;
  c.operand = nullptr;
  c.component = nullptr;
  c.componentKind = 0;
  c.likePrefix = 0;
  c.code = -1;
  c.nullTest = 0;
  c.offset = 0;
  c.collation = -1;
  c.joinColumn = 0;
  c.inList = nullptr;
  c.keyVerdict = QVKeyUnusable;
  qvexecClearValue(&c.value);
}

// A key part pointing into its own room keeps pointing into the copy's.
void fixKey(QVIndexKeyPart& to, const QVIndexKeyPart& from) {
  // After a byte copy the pointer still leads into the source header's room, which goes away when
  // that header is freed. A key value that lies elsewhere is left as copied.
  if (from.value == from.room) to.value = to.room;
}

// Zeroed memory already gives no bounds, no hits and no marks, so just the fields whose empty
// state is not zero are set afterwards. At least one column is allocated, even for an index
// description without positions.
QVIndexHeader* newHeader(int32_t columns) {
  auto* h = static_cast<QVIndexHeader*>(QVCommonCalloc(1, sizeof(QVIndexHeader), "QVIndexHeader*"));
  h->cc = columns;
  h->columns = static_cast<IndexColumn*>(
      QVCommonCalloc(size_t(columns > 0 ? columns : 1), sizeof(IndexColumn), "IndexColumn*1"));
  for (int32_t i = 0; i < columns; i++) clearColumn(h->columns[i]);
  qvexecClearValue(&h->upperValue);
  h->upperVerdict = QVKeyUnusable;
  return h;
}

// Null is allowed because a header moved to a join list leaves a null in its old array.
// Descriptors, operands and components are borrowed and are not released here.
void freeHeader(QVIndexHeader* h) {
  if (!h) return;
  if (h->hits && gFullText->qvtvFreeHits) gFullText->qvtvFreeHits(h->hits);
  QVCommonFree(h->columns);
  QVCommonFree(h);
}

// A byte copy of the header and its columns; with reset a clean candidate
// of the same index.
QVIndexHeader* _copyIndexHeader(const QVIndexHeader* from, bool reset) {
  auto* h = static_cast<QVIndexHeader*>(QVCommonMalloc(sizeof(QVIndexHeader), "QVIndexHeader*"));
  memcpy(h, from, sizeof *h);
  // With the pointer shared, freeHeader would hand the same hit list to qvtvFreeHits once for the
  // original and once for the copy.
  h->hits = nullptr;  // the hit list stays with its header
  h->columns = static_cast<IndexColumn*>(
      QVCommonMalloc(sizeof(IndexColumn) * size_t(from->cc > 0 ? from->cc : 1), "IndexColumn*1"));
  for (int32_t i = 0; i < from->cc; i++) {
    // The byte copy comes first: done later, it would overwrite both the copied value and the
    // corrected key pointer.
    memcpy(&h->columns[i], &from->columns[i], sizeof(IndexColumn));
    qvexecCopyValue(&h->columns[i].value, &from->columns[i].value);
    fixKey(h->columns[i].key, from->columns[i].key);
  }
  qvexecCopyValue(&h->upperValue, &from->upperValue);
  fixKey(h->upperKey, from->upperKey);
  // The upper bound has to go along with the columns, or a clean candidate would still carry half
  // of a range. The marks inHeader and claj are not reset; the callers that ask for a reset copy
  // base headers, and those two marks are set on copies.
  if (reset) {
    h->estimate = 0;
    h->hc = 0;
    h->ohc = 0;
    h->skip = 0;
    h->joinList = 0;
    h->upperOperand = nullptr;
    h->upperComponent = nullptr;
    h->upperCode = -1;
    for (int32_t i = 0; i < h->cc; i++) {
      const int32_t number = h->columns[i].columnNumber;
      clearColumn(h->columns[i]);
      h->columns[i].columnNumber = number;
    }
  }
  return h;
}

QVIndexHeader* append(QVIndexList* list, QVIndexHeader* h) {
  // Added at the end so that the first indexCount places remain the base headers. The array holds
  // pointers, so a header or column reference a caller has in hand stays valid while the array
  // grows.
  qvaAddObject(list->headers, h);
  list->headerCount = qvaCount(list->headers);
  return h;
}

// Writes the fields every kind of comparison shares and clears joinColumn and the value. A caller
// with more to store (joinColumn, likePrefix, inList, the pattern's value) must do so after this
// call, or it is lost.
void take(IndexColumn& c, IL2Atom* descriptor, int32_t code, IL2Atom* operand, IL2Atom* component, int64_t offset) {
  c.descriptor = descriptor;
  c.code = code;
  c.operand = operand;
  c.component = component;
  c.componentKind = il2Kind(component);
  // Kept because a NULL operand means opposite things: qvqoptKeyPart answers QVKeyNoRow for it in
  // a plain comparison, but takes it as the key itself in a null test.
  c.nullTest = c.componentKind == IL2KindIsNull || c.componentKind == IL2KindIsNotNull;
  c.offset = offset;
  c.collation = collationOf(component);
  c.joinColumn = 0;
  c.keyVerdict = QVKeyUnusable;
  qvexecClearValue(&c.value);
}

const char* nameOf(const QVIndexList* list) { return qvtinfDebugName(list->tableInterface); }

// The base header with the fewest columns whose first column is the
// position (the first of equals); -1 when none.
int32_t shortestStartingWith(const QVIndexList* list, int32_t position) {
  int32_t best = -1;
  for (int32_t i = 0; i < list->indexCount; i++) {
    const QVIndexHeader* h = qvqopt::headerAt(list, i);
    if (!h || h->cc < 1 || h->columns[0].columnNumber != position) continue;
    if (best < 0 || h->cc < qvqopt::headerAt(list, best)->cc) best = i;
  }
  return best;
}

// Two comparisons on one column of h become one range (in a copy of a
// base header). The column keeps the lower bound, the header the upper.
void makeRange(QVIndexList* list, int32_t i, int32_t j, IL2Atom* descriptor, int32_t code, IL2Atom* operand,
               IL2Atom* component) {
  // A base header stays as it was, with its single bound, and the range goes into a new copy. A
  // header that is already a copy is changed in place. hc does not grow, because column j was
  // counted when its first bound was taken.
  QVIndexHeader* h = qvqopt::headerAt(list, i);
  if (isBase(list, i)) {
    h = append(list, _copyIndexHeader(h, false));
    // Within a range the later key columns no longer form one run, so their bounds are dropped
    // from the copy and taken off hc. With a = 1, b > 5 and c = 2 on an index (a, b, c), hc goes
    // from 3 to 2. The base header still holds c = 2, so nothing is given back to WHERE here.
    for (int32_t k = j + 1; k < h->cc; k++) {
      IndexColumn& c = h->columns[k];
      if (c.operand) h->hc = h->hc > 0 ? h->hc - 1 : 0;
      const int32_t number = c.columnNumber;
      clearColumn(c);
      c.columnNumber = number;
    }
  }
  IndexColumn& c = h->columns[j];
  // Saved before take can overwrite it; the AND node below needs both comparisons.
  IL2Atom* held = c.component;
  const bool newIsLower = isLower(code);
  // If x < 10 is held and x > 3 arrives, x < 10 moves to the header and x > 3 takes the column.
  // The move must come first, since take overwrites the column. If x > 3 is held and x < 10
  // arrives, the column keeps its bound and just the header is filled.
  if (newIsLower) {
    h->upperOperand = c.operand;
    h->upperCode = c.code;
    h->upperComponent = held;
    h->upperCollation = c.collation;
    take(c, descriptor, code, operand, component, 0);
  } else {
    h->upperOperand = operand;
    h->upperCode = code;
    h->upperComponent = component;
    h->upperCollation = collationOf(component);
  }
  h->upperVerdict = QVKeyUnusable;
  qvexecClearValue(&h->upperValue);
  // One node now stands for both comparisons, and hitComponents takes it apart again. The kind is
  // set last because take has just written the new comparison's own kind; it is also what keeps a
  // third bound out.
  c.component = il2MakeBooleanNode(list->context, IL2KindAnd, held, component);
  c.componentKind = QVIndexRangeKind;
  if (qvsrvDebugLevel > 0)
    ksLogMessage("_receiveIndexComponent.RANGE, self=%s, indexID=%3d, cd=%p, lower=%d, upper=%d", nameOf(list),
                 h->indexId, static_cast<void*>(descriptor), c.code, h->upperCode);
}

// _receiveIndexComponent with a join link's constant (0 for a comparison).
int receiveIndexComponent(QVIndexList* list, IL2Atom* descriptor, int32_t code, IL2Atom* operand, IL2Atom* component,
                          int64_t offset) {
  // The range of codes also shuts out QVKeyLike, which needs a prefix and a pattern value and
  // comes in through _receiveLikeComponent.
  if (!list || !descriptor || code == QVKeyNotEqual || code < QVKeyLess || code > QVKeyGreater) return 0;
  const int32_t position = positionOf(descriptor);
  int accepted = 0;
  // Counted before the loop, so the copies makeRange appends are not offered the same comparison
  // again.
  const int32_t n = qvaCount(list->headers);
  for (int32_t i = 0; i < n; i++) {
    QVIndexHeader* h = qvqopt::headerAt(list, i);
    // A null place belonged to a header moved to a join list. An IN header serves its list alone
    // and takes nothing further.
    if (!h || h->inHeader) continue;
    for (int32_t j = 0; j < h->cc; j++) {
      IndexColumn& c = h->columns[j];
      if (c.columnNumber != position) continue;
      // An equality pushes out a weaker bound: with x > 5 held, x = 7 takes the column, x > 5 goes
      // back to WHERE, and hc stays because the column was already counted. A second equality such
      // as x = 8 meets neither branch and leaves this header as it is.
      if (freeColumn(c) || (c.code != QVKeyEqual && code == QVKeyEqual)) {
        // A held component goes back to be evaluated row by row; a join
        // comparison is evaluated for every combination anyway.
        if (c.component) {
          if (!c.joinColumn) addWhere(ownerOf(c.descriptor), c.component);
        } else {
          h->hc++;
        }
        take(c, descriptor, code, operand, component, offset);
        if (qvsrvDebugLevel > 0)
          ksLogMessage("_receiveIndexComponent.OTHER, self=%s, indexID=%3d, cd=%p, op=%d", nameOf(list), h->indexId,
                       static_cast<void*>(descriptor), code);
        accepted = 1;
      } else if (((isUpper(c.code) && isLower(code)) || (isLower(c.code) && isUpper(code))) &&
                 c.componentKind != QVIndexRangeKind && !c.joinColumn && offset == 0 && c.offset == 0 &&
                 (isBase(list, i) || !h->upperOperand)) {
        // Reached for one lower and one upper bound, not for two of the same side such as x > 3
        // and x > 5. Bounds with a constant added are kept out because the header has no offset
        // field for its upper bound. A base header passes the upperOperand test freely, since its
        // range is built in a copy.
        makeRange(list, i, j, descriptor, code, operand, component);
        accepted = 1;
      }
    }
  }
  return accepted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps.

namespace qvqopt {

QVIndexHeader* headerAt(const QVIndexList* list, int32_t i) {
  return static_cast<QVIndexHeader*>(qvaObjectAtIndex(list->headers, i));
}

// The stored index may have more key columns than the header, but the header's columns must be its
// first ones in the same order. Negative numbers are refused before the cast to unsigned, and the
// layout check keeps later reads within the table's columns.
bool indexUsable(const QVIndexList* list, const QVIndexHeader* h) {
  QVTableInterface* t = list->tableInterface;
  QVTTableHandle* table = t ? t->table : nullptr;
  if (!table || h->indexId < 0 || h->cc < 1) return false;
  QVTIncoreIndex* index = qvtiFindIndex(table, uint32_t(h->indexId));
  if (!index) return false;
  uint32_t count = 0;
  const uint32_t* columns = qvtiKeyColumns(index, &count);
  if (count < uint32_t(h->cc)) return false;
  for (int32_t i = 0; i < h->cc; i++)
    if (h->columns[i].columnNumber < 0 || columns[i] != uint32_t(h->columns[i].columnNumber) ||
        columns[i] >= table->layout->columnCount)
      return false;
  return true;
}

// A column of the same table, as in a = b within one row, is not a join operand; the owner must be
// another table interface.
bool joinOperand(const QVIndexList* list, const IndexColumn& c) {
  if (c.joinColumn) return true;
  if (il2Kind(c.operand) != IL2KindTableColumnDescr) return false;
  const QVTableInterface* p = ownerOf(c.operand);
  return p && p != list->tableInterface;
}

// Join comparisons are left out because they are evaluated for every combination anyway. The
// search in applied goes by identity, so an equal but separate component would still be added to
// WHERE.
void giveBack(QVIndexList* list, const IndexColumn& c) {
  if (!c.component || joinOperand(list, c)) return;
  if (qvaIndexOfObjectIdenticalTo(list->applied, c.component) != QVAAbsentIndex) return;
  addWhere(list->tableInterface, c.component);
}

const QVFullTextServices* fullText() { return gFullText; }

// For a range the AND node and the two comparisons in it are all added, so a search by identity
// finds whichever of them the caller holds.
void hitComponents(const QVIndexHeader* h, QVArray* out) {
  for (int32_t i = 0; i < h->hc && i < h->cc; i++) {
    const IndexColumn& c = h->columns[i];
    if (!c.component) continue;
    qvaAddObject(out, c.component);
    if (c.componentKind == QVIndexRangeKind) {
      qvaAddObject(out, il2Slot(c.component, 2));
      qvaAddObject(out, il2Slot(c.component, 3));
    }
  }
}

// Passes on a cancellation alone; any other error code in the transaction is left for others to
// report.
void reportCancel(QVIndexList* list) {
  QVExecuteContext* context = list->context;
  QVTTransaction* transaction = context ? context->transaction : nullptr;
  if (transaction && qvtErrorCode(transaction) == QVTErrorCancelled)
    qvsesExceptionCondition(context, QVTErrorCancelled);
}

}  // namespace qvqopt

void qvqoptSetFullTextServices(const QVFullTextServices* services) { gFullText = services ? services : &kNoFullText; }

// ---------------------------------------------------------------------------
// Life.

QVIndexList* qvqoptAllocIndexList(QVExecuteContext* context, QVTableInterface* tableInterface,
                                  IL2Atom* keyDescriptions) {
  const int32_t n = il2ListCount(keyDescriptions);
  // Without a list the caller simply has no index to choose from. An empty set of key descriptions
  // is treated the same way as the switch or the session's no-index option.
  if (!qvqoptIndexListsEnabled || n == 0 || !context || (qvecNoopt(context) & QVNooptNoIndexLists)) return nullptr;
  auto* list = static_cast<QVIndexList*>(QVCommonCalloc(1, sizeof(QVIndexList), "QVIndexList*1"));
  // This first reference is the caller's, to be given up through qvqoptReleaseIndexList.
  list->retainCount = 1;
  list->indexCount = n;
  list->skipCount = QVUnsetWindow;
  list->rowLimit = QVUnsetWindow;
  list->headers = qvaAllocInit(0);
  list->tableInterface = tableInterface;
  list->context = context;
  for (int32_t i = 0; i < n; i++) {
    IL2Atom* key = il2ListItem(keyDescriptions, i);
    IL2Atom* positions = il2Slot(key, IL2KeyColumnsSlotPositions);
    QVIndexHeader* h = newHeader(il2ListCount(positions));
    h->indexId = il2SlotInt(key, IL2KeyColumnsSlotIndex);
    h->keyKind = il2SlotInt(key, IL2KeyColumnsSlotIndexKind);
    h->keyReference = il2SlotInt(key, IL2KeyColumnsSlotConstraint);
    // List items start at slot 1, hence c + 1. The numbers are stored unchanged and must count
    // from 0, as the results of positionOf do, for a comparison to find its column.
    for (int32_t c = 0; c < h->cc; c++) h->columns[c].columnNumber = il2SlotInt(positions, c + 1);
    // An index without key columns can serve nothing, but it keeps its place so that base headers
    // and key descriptions line up.
    if (h->cc == 0) h->skip = 1;
    qvaAddObject(list->headers, h);
  }
  list->headerCount = n;
  return list;
}

QVIndexList* qvqoptRetainIndexList(QVIndexList* list) {
  if (list) list->retainCount++;
  return list;
}

void qvqoptReleaseIndexList(QVIndexList* list) {
  // Headers moved to another list are null here and are freed by the list that took them. The
  // table interface and the context are borrowed and stay untouched.
  if (!list || --list->retainCount > 0) return;
  for (int32_t i = 0; i < qvaCount(list->headers); i++) freeHeader(qvqopt::headerAt(list, i));
  qvaRelease(list->headers);
  qvaRelease(list->applied);
  QVCommonFree(list);
}

// ---------------------------------------------------------------------------
// Offers.

int qvqoptReceiveComponent(QVIndexList* list, IL2Atom* column, int32_t op, IL2Atom* operand, IL2Atom* component) {
  // Offset 0 marks a plain comparison, which leaves it free to become one side of a range.
  return receiveIndexComponent(list, column, op, operand, component, 0);
}

int _receiveLikeComponent(QVIndexList* list, IL2Atom* column, IL2Atom* component, int32_t prefixLength,
                          QVExpr* pattern) {
  if (!list || !pattern || pattern->isNull || prefixLength <= 0 || pattern->length == 0 || !pattern->chars ||
      pattern->chars[0] == '%')
    return 0;
  const int32_t position = positionOf(column);
  int accepted = 0;
  // The pattern's value is copied after take, which clears the column's value.
  auto serve = [&](IndexColumn& c) {
    take(c, column, QVKeyLike, il2Slot(component, IL2LikeSlotPattern), component, 0);
    c.likePrefix = prefixLength;
    qvexecCopyValue(&c.value, pattern);
  };
  const int32_t shortest = shortestStartingWith(list, position);
  if (shortest >= 0) {
    // The clean copy serves the LIKE alone on its first column; whatever the base header has
    // collected stays with the base.
    QVIndexHeader* h = append(list, _copyIndexHeader(qvqopt::headerAt(list, shortest), true));
    h->hc = 1;
    serve(h->columns[0]);
    accepted = 1;
  }
  // Here the LIKE follows earlier key columns: on an index (a, b) with a = 1 held, b LIKE 'x%'
  // gives a copy with both and hc 2. One-column indexes are passed over, as the step above covers
  // them.
  for (int32_t i = 0; i < list->indexCount; i++) {
    QVIndexHeader* base = qvqopt::headerAt(list, i);
    if (!base || base->cc < 2) continue;
    const IndexColumn& last = base->columns[base->cc - 1];
    if (last.columnNumber != position || last.operand) continue;
    QVIndexHeader* h = append(list, _copyIndexHeader(base, false));
    h->hc++;
    serve(h->columns[h->cc - 1]);
    accepted = 1;
  }
  if (accepted && qvsrvDebugLevel > 0)
    ksLogMessage("_receiveIndexComponent.LIKE, self=%s, cd=%p, prefix=%d", nameOf(list), static_cast<void*>(column),
                 prefixLength);
  return accepted;
}

int _receiveINComponent(QVIndexList* list, IL2Atom* column, IL2Atom* component, IL2Atom* inList,
                        int32_t queryFlags) {
  if (!list || !inList) return 0;
  // A subquery over this query's rows (SELECT DISTINCT and set operations
  // too) has no values to search by before a row is read.
  if ((queryFlags & QVQueryInnerRefersToFrom) && qvtinfQueryReadsOuterRow(inList)) return 0;
  const int32_t shortest = shortestStartingWith(list, positionOf(column));
  if (shortest < 0) return 0;
  QVIndexHeader* h = append(list, _copyIndexHeader(qvqopt::headerAt(list, shortest), true));
  // The mark keeps receiveIndexComponent and _receiveJoinComponent away from this header. ohc is
  // set along with hc so that qvqoptResetHits does not turn it into a skipped header.
  h->inHeader = 1;
  h->hc = 1;
  h->ohc = 1;
  // There is no single operand: the values come from inList, and equality is the code for looking
  // one up. The component alone marks the column as taken.
  take(h->columns[0], column, QVKeyEqual, nullptr, component, 0);
  h->columns[0].inList = inList;
  if (qvsrvDebugLevel > 0)
    ksLogMessage("_receiveIndexComponent.IN, self=%p, indexID=%3d, cd=%p", static_cast<void*>(list), h->indexId,
                 static_cast<void*>(column));
  return 1;
}

int _receiveJoinComponent(QVIndexList* list, IL2Atom* left, IL2Atom* right, int32_t op, IL2Atom* component) {
  if (!list || !left || op == QVKeyNotEqual || op < QVKeyLess || op > QVKeyGreater) return 0;
  const int32_t position = positionOf(left);
  int accepted = 0;
  // Copies made during this call are not visited, but those of earlier calls are, so combinations
  // build up. On an index (a, b), a join on a gives one copy; a later join on b gives two more,
  // one with b alone and one with both.
  const int32_t n = qvaCount(list->headers);
  for (int32_t i = 0; i < n; i++) {
    QVIndexHeader* h = qvqopt::headerAt(list, i);
    if (!h || h->cc < 2 || h->inHeader) continue;
    for (int32_t j = 0; j < h->cc; j++) {
      if (h->columns[j].columnNumber != position) continue;
      const IndexColumn& held = h->columns[j];
      // An equality may replace a weaker bound in the copy. That bound is not given back to WHERE,
      // because the original header still serves it.
      if (!freeColumn(held) && !(op == QVKeyEqual && held.code != QVKeyEqual)) continue;
      // Always into a copy: a header serving a join is kept out of the
      // static choice, which must still see what the original serves.
      QVIndexHeader* target = append(list, _copyIndexHeader(h, false));
      IndexColumn& c = target->columns[j];
      // Must come before take: a column whose weaker bound is being replaced has an operand and is
      // already in hc.
      if (!c.operand) target->hc++;
      // By this mark qvqoptReceiveJoinComponents later finds the headers it may move to a join
      // list.
      target->claj = 1;
      take(c, left, op, right, component, 0);
      c.joinColumn = 1;
      if (qvsrvDebugLevel > 0)
        ksLogMessage("_receiveIndexComponent.JOIN, self=%s, indexID=%3d, cd=%p, op=%d", nameOf(list), target->indexId,
                     static_cast<void*>(left), op);
      accepted = 1;
    }
  }
  list->headerCount = qvaCount(list->headers);
  return accepted;
}

int _receiveSatisfiesComponent(QVIndexList* list, IL2Atom* component) {
  // The first header is merely a carrier: its column gets the component and kind, but no
  // descriptor, operand or code, so it does not depend on which column the index starts with.
  QVIndexHeader* first = list ? qvqopt::headerAt(list, 0) : nullptr;
  if (!first || first->cc < 1) return 0;
  QVIndexHeader* h = append(list, _copyIndexHeader(first, true));
  h->hc = 1;
  IndexColumn& c = h->columns[0];
  c.component = component;
  c.componentKind = IL2KindSatisfies;
  return 1;
}

int qvqoptReceiveJoinComponents(QVIndexList* list, QVArray* joins, QVArray* partners, QVIndexList* other) {
  if (!list) return 0;
  if (qvsrvDebugLevel > 1)
    ksLogMessage("qvqoptReceiveJoinComponents, from=%s, joinCount=%d, partnerCount=%d", nameOf(list), qvaCount(joins),
                 qvaCount(partners));
  int result = 0;
  for (int32_t i = 0; i < qvaCount(joins); i++) {
    auto* join = static_cast<QVJoin*>(qvaObjectAtIndex(joins, i));
    QVTableInterface* partner = ownerOf(join->cdb);
    // Null partners means no restriction; otherwise a link to an interface outside the array is
    // passed over.
    if (partners && qvaIndexOfObjectIdenticalTo(partners, partner) == QVAAbsentIndex) continue;
    const int accepted = receiveIndexComponent(list, join->cda, il2SlotInt(join->comparison, IL2ComparisonSlotOperator),
                                               join->cdb, join->comparison, join->offset);
    if (qvsrvDebugLevel > 1) ksLogMessage("   to=%s, accepted=%d", qvtinfDebugName(partner), accepted);
    result |= accepted;
  }
  for (int32_t i = 0; i < list->indexCount; i++) {
    QVIndexHeader* h = qvqopt::headerAt(list, i);
    if (!h) continue;
    h->joinList = 1;
    // hc so far counted every filled column, but a key can use only an unbroken run from the
    // first. With links on a and c of an index (a, b, c), hc drops from 2 to 1. A header whose
    // first column has no link gets 0, and qvqoptResetHits then marks it as skipped.
    int32_t leading = 0;
    while (leading < h->cc && h->columns[leading].descriptor) leading++;
    h->hc = h->ohc = leading;
  }
  // Headers of the interface's own list that serve a WHERE join together
  // with fixed values: usable here once every partner is positioned before
  // this interface's group.
  const int32_t group = list->tableInterface ? list->tableInterface->groupIndex : QVNoGroup;
  for (int32_t i = 0; other && i < qvaCount(other->headers); i++) {
    QVIndexHeader* h = qvqopt::headerAt(other, i);
    if (!h || h->skip || !h->claj) continue;
    bool placed = true;
    for (int32_t j = 0; j < h->hc && j < h->cc && placed; j++) {
      const IndexColumn& c = h->columns[j];
      if (!c.joinColumn) continue;
      const QVTableInterface* p = ownerOf(c.operand);
      // In group 2, partners of groups 1 and 2 pass, while one of group 3 or without a group keeps
      // the header where it is.
      placed = p && p->groupIndex != QVNoGroup && p->groupIndex <= group;
    }
    if (!placed) continue;
    // Replaced by null rather than removed, so that the other headers keep their places, which
    // isBase and the loops up to indexCount rely on. It also leaves the header with one owner: the
    // list it is appended to frees it.
    qvaReplaceObjectAtIndex(other->headers, i, nullptr);
    h->joinList = 1;
    append(list, h);
    result = 1;
  }
  return result;
}

// ---------------------------------------------------------------------------
// The current header.

void qvqoptSetSkipBestIndex(QVIndexList* list, int32_t flag) {
  // The flag lasts until qvqoptResetHits, which sets skip afresh from ohc.
  QVIndexHeader* h = list ? list->current : nullptr;
  if (!h) return;
  if (qvsrvDebugLevel > 1)
    ksLogMessage("qvqoptSetSkipBestIndex, ixhdr=%p, indexID=%3d, claj=%d, was=%d, flag=%d", static_cast<void*>(h),
                 h->indexId, h->claj, h->skip, flag);
  h->skip = flag;
}

int qvqoptSelectIndexByKey(QVIndexList* list, int32_t key) {
  if (!list) return 0;
  // Cleared first, so a key that is not found leaves no current header rather than the previous
  // one.
  list->current = nullptr;
  for (int32_t i = 0; i < list->indexCount; i++) {
    QVIndexHeader* h = qvqopt::headerAt(list, i);
    if (h && h->keyReference == key) {
      list->current = h;
      return 1;
    }
  }
  return 0;
}

// Every header, moved ones included, so that a join list serves each
// combination of its partners alike.
void qvqoptResetHits(QVIndexList* list) {
  if (!list) return;
  list->current = nullptr;
  for (int32_t i = 0; i < qvaCount(list->headers); i++) {
    QVIndexHeader* h = qvqopt::headerAt(list, i);
    if (!h) continue;
    // ohc is the count to return to after qvqoptCutJoinPrefix: a header with ohc 2 that was cut to
    // 0 and skipped gets hc 2 and skip 0 again.
    h->hc = h->ohc;
    h->skip = h->ohc == 0 ? 1 : 0;
  }
}

void qvqoptCutJoinPrefix(QVIndexList* list) {
  if (!list) return;
  for (int32_t i = 0; i < qvaCount(list->headers); i++) {
    QVIndexHeader* h = qvqopt::headerAt(list, i);
    if (!h || h->skip) continue;
    for (int32_t j = 0; j < h->hc && j < h->cc; j++) {
      QVTableInterface* partner = il2Kind(h->columns[j].operand) == IL2KindTableColumnDescr
                                      ? ownerOf(h->columns[j].operand)
                                      : nullptr;
      if (!partner || partner == list->tableInterface) continue;
      // Starts as "not reduced", so the prefix is cut unless the call says otherwise. The row
      // count it returns is not needed.
      int32_t reduced = 0;
      (void)qvtinfMemberRowCount(partner, &reduced);
      if (!reduced) {
        // The key ends before the first partner that is not reduced: with hc 3 and such a partner
        // in the second column, hc becomes 1. Columns bound to fixed values do not stop the walk.
        // ohc is left alone so the cut can be undone.
        h->hc = j;
        break;
      }
    }
    if (h->hc == 0) h->skip = 1;
  }
}

QVArray* qvqoptJoinPartners(QVIndexList* list) {
  QVIndexHeader* h = list ? list->current : nullptr;
  if (!h) return nullptr;
  // The caller gets a new array to release, empty if the current header uses no partner. Only
  // columns within hc count, so partners cut off by qvqoptCutJoinPrefix are not named, and a
  // partner bound to several columns appears once.
  QVArray* partners = qvaAllocInit(0);
  for (int32_t j = 0; j < h->hc && j < h->cc; j++) {
    const IL2Atom* operand = h->columns[j].operand;
    if (il2Kind(operand) != IL2KindTableColumnDescr) continue;
    QVTableInterface* p = ownerOf(operand);
    if (p && p != list->tableInterface && qvaIndexOfObjectIdenticalTo(partners, p) == QVAAbsentIndex)
      qvaAddObject(partners, p);
  }
  return partners;
}

void qvqoptSetRowWindow(QVIndexList* list, int32_t skip, int32_t limit, QVTableInterface* selectInterface) {
  if (!list) return;
  list->skipCount = skip;
  list->rowLimit = limit;
  // Kept as a plain pointer without a reference of its own.
  list->selectInterface = selectInterface;
}

QVIndexHeader* qvqoptCurrentIndex(QVIndexList* list) { return list ? list->current : nullptr; }
void qvqoptSetCurrentIndex(QVIndexList* list, QVIndexHeader* header) {
  // A null header clears the choice. The header is stored without a check that it is in the list,
  // and it is not owned through this pointer.
  if (list) list->current = header;
}
