// Subqueries in expressions: EXISTS, UNIQUE, the subquery row test, IN and
// the quantified comparisons, scalar subqueries with the statement's cache,
// rows compared with a subquery's row, row values and MATCH.
//
// Each evaluation makes the subquery's table interface (the context's
// interface cache may hand back the one an earlier evaluation of the same
// uncorrelated subquery kept, its rows kept with it), prepares it for
// fetching, steps only as far as the predicate needs and releases it. An
// interface that cannot be made or prepared leaves the predicate UNKNOWN
// (a scalar subquery or a row value null); the reason is already recorded
// in the context.
//
// Kleene's logic: a quantified comparison that no row decides is UNKNOWN
// when it met a row it could not decide (so 2 IN (1, NULL) is UNKNOWN and
// 2 NOT IN the same too), else TRUE for ALL and FALSE for ANY: x > ALL of
// no row is TRUE, x = ANY of no row FALSE. Rows compare lexicographically
// (QVEvalSupport.h).
//
// A scalar subquery's value is copied into the statement's IL2 zone, so it
// outlives the rows of the interface it came from; the value of one that
// reads no column of an enclosing query is kept in the context's cache for
// the rest of the statement, except inside an INSERT (the context's cache
// refuses it) and inside a stored function's call. SELECT UNIQUE draws a new
// number at each evaluation and is never kept.
//
// One context, one thread; nothing is locked.
#include <cstring>
#include <memory>
#include <algorithm>
#include <vector>

#include "IL2Atom.h"
#include "IL2Kinds.h"
#include "QVCheckCondition.h"
#include "QVContextNesting.h"
#include "QVEvalSupport.h"
#include "QVBaseTableInfo.h"
#include "QVExecContext.h"
#include "QVExecDescriptors.h"
#include "QVExecuteContext.h"
#include "QVTableInterface.h"

namespace {

// One subquery's interface, made and prepared; released with the record.
class Subquery {
 public:
  Subquery(QVExecuteContext* context, IL2Atom* query)
      : context_(context), saved_(context->currentTableInterface) {
    interface_ = query ? qvtinfAllocTableInterface(context, query, 1, 0, 0) : nullptr;
    // A grouping query (a lone COUNT(*) too) is stepped on its own, its
    // one row built.
    if (interface_ && (interface_->countOnly || (interface_->queryFlags & QVQueryAggregate)))
      qvtinfShiftOneRowFlag(interface_);
    ready_ = interface_ && qvtinfPrepareTableForFetch(interface_);
  }
  ~Subquery() {
    if (interface_) qvtinfRelease(interface_, 1);
    context_->currentTableInterface = saved_;
  }
  Subquery(const Subquery&) = delete;
  Subquery& operator=(const Subquery&) = delete;

  QVTableInterface* tableInterface() const { return interface_; }
  // Made, whether or not preparing it worked.
  bool made() const { return interface_ != nullptr; }
  bool ready() const { return ready_; }
  bool first() { return ready_ && qvtinfPrepareFirstRow(interface_); }
  bool next() { return ready_ && qvtinfPrepareNextRow(interface_); }
  // Column i of the current row, loaded.
  void value(int32_t i, QVExpr* value) const {
    qvexecClearValue(value);
    qvtinfGetValueAtIndex(interface_, i, value);
    qvexecLoadValue(value);
  }

 private:
  QVExecuteContext* context_;
  void* saved_;
  QVTableInterface* interface_ = nullptr;
  bool ready_ = false;
};

bool isList(const IL2Atom* node) { return il2Kind(node) == IL2KindList; }

// The collation of column i: item i of a list, else the node itself.
int32_t collationAt(const IL2Atom* collations, int i) {
  return qvexecCollationId(isList(collations) ? il2ListItem(collations, i) : collations);
}

// The bytes a value points at outside itself (a row's, an operand's) copied
// into the statement's IL2 zone, so the value outlives them.
void keepBytes(QVExecuteContext* context, QVExpr* value) {
  // Decimals, CIRCA ranges and handles into the record itself.
  QVExpr own;
  qvexecCopyValue(&own, value);
  qvexecCopyValue(value, &own);
  const auto* base = reinterpret_cast<const char*>(value);
  const auto* stored = static_cast<const char*>(value->stored);
  if (value->isNull || !stored || (stored >= base && stored < base + sizeof(QVExpr))) return;
  char* copy = static_cast<char*>(il2AllocWords(context, value->length / 8 + 1));
  if (value->length) std::memcpy(copy, stored, value->length);
  copy[value->length] = 0;
  if (value->chars == stored) value->chars = copy;
  if (reinterpret_cast<const char*>(value->bits) == stored) value->bits = reinterpret_cast<const uint8_t*>(copy);
  value->stored = copy;
}

// The values of one side of a row comparison: a list's items evaluated, or
// the current row of its query.
struct RowSide {
  RowSide(QVExecuteContext* context, IL2Atom* node, int n) : values(static_cast<size_t>(n)) {
    if (isList(node)) {
      for (int i = 0; i < n; i++) qvevalOperand(context, il2ListItem(node, i), &values[static_cast<size_t>(i)]);
      return;
    }
    query = std::make_unique<Subquery>(context, node);
    const bool row = query->first();
    for (int i = 0; i < n; i++) {
      QVExpr& v = values[static_cast<size_t>(i)];
      if (row) {
        query->value(i, &v);
      } else {
        qvexecClearValue(&v);
        v.isNull = 1;
      }
    }
  }
  // A query side that yields a further row: 303 added.
  bool tooManyRows(QVExecuteContext* context) {
    if (!query || !query->next()) return false;
    qvsesExceptionCondition(context, QVERR_ROW_SUBQUERY_ROWS);
    return true;
  }
  std::vector<QVExpr> values;
  std::unique_ptr<Subquery> query;
};

enum : int32_t { kMatchPartial = 1, kMatchFull = 2 };

}  // namespace

// Kind 6: TRUE when the query has a first row; only that row is sought.
void qvexecExists(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  Subquery query(context, il2Slot(node, IL2SubqueryPredicateSlotQuery));
  uint8_t truth = QVTruthUnknown;
  if (query.ready()) truth = query.first() ? QVTruthTrue : QVTruthFalse;
  qvevalSetTruth(context, result, truth);
}

// Kind 12: the row test a rewritten IN leaves; as EXISTS.
void qvexecSubqueryHasRows(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  Subquery query(context, il2Slot(node, IL2QuantifiedSlotQuery));
  uint8_t truth = QVTruthUnknown;
  if (query.ready()) truth = query.first() ? QVTruthTrue : QVTruthFalse;
  qvevalSetTruth(context, result, truth);
}

namespace {

// Types whose comparison orders every two values, so that sorted rows have
// their equals beside them.
bool ordered(int code) {
  switch (code) {
    case QVTypeInteger: case QVTypeSmallint: case QVTypeTinyint: case QVTypeLongint:
    case QVTypeNumeric: case QVTypeDecimal: case QVTypeFloat: case QVTypeReal: case QVTypeDouble:
    case QVTypeCharacter: case QVTypeVarchar: case QVTypeDate: case QVTypeTime: case QVTypeTimeTZ:
    case QVTypeTimestamp: case QVTypeTimestampTZ: case QVTypeYearMonthInterval: case QVTypeDayTimeInterval:
      return true;
    default:
      return false;
  }
}

// The rows of a set operation or VALUES come from a build of their own that
// takes no DISTINCT processing: the rows without a null are compared here,
// under their columns' collations, sorted when the types order their values.
uint8_t uniqueByComparison(QVExecuteContext* context, IL2Atom* queryNode) {
  Subquery query(context, queryNode);
  if (!query.ready()) return QVTruthUnknown;
  QVTableInterface* t = query.tableInterface();
  const int32_t n = qvtinfColumnCount(t);
  std::vector<int32_t> collations(static_cast<size_t>(n), -1);
  bool totalOrder = true;
  for (int32_t i = 0; i < n; i++) {
    IL2Atom* type = il2Slot(qvtinfColumnDescrAt(t, i), IL2ColumnSlotType);
    const int code = il2TypeCode(type);
    totalOrder = totalOrder && ordered(code);
    IL2Atom* collation = code == QVTypeCharacter || code == QVTypeVarchar ? il2Slot(type, IL2TypeSlotScale) : nullptr;
    if (collation) collations[static_cast<size_t>(i)] = qvexecObjectKeyForName(context, collation, QVBT_COLLATIONS);
  }
  std::vector<std::vector<QVExpr>> rows;
  for (bool more = query.first(); more; more = query.next()) {
    std::vector<QVExpr> row(static_cast<size_t>(n));
    bool hasNull = false;
    for (int32_t i = 0; i < n; i++) {
      QVExpr& v = row[static_cast<size_t>(i)];
      query.value(i, &v);
      keepBytes(context, &v);
      hasNull = hasNull || v.isNull;
    }
    if (!hasNull) rows.push_back(std::move(row));
  }
  auto equalAt = [&](std::vector<QVExpr>& a, std::vector<QVExpr>& b, int32_t i, int32_t* cmp) {
    *cmp = 1;
    return qvevalComparePair(context, &a[static_cast<size_t>(i)], &b[static_cast<size_t>(i)],
                             collations[static_cast<size_t>(i)], cmp);
  };
  auto same = [&](std::vector<QVExpr>& a, std::vector<QVExpr>& b) {
    for (int32_t i = 0; i < n; i++) {
      int32_t cmp = 1;
      if (!equalAt(a, b, i, &cmp) || cmp != 0) return false;
    }
    return true;
  };
  if (totalOrder) {
    // Sorted, equal rows are neighbours: n log n comparisons, not n squared.
    auto before = [&](size_t a, size_t b) {
      for (int32_t i = 0; i < n; i++) {
        int32_t cmp = 0;
        if (!equalAt(rows[a], rows[b], i, &cmp)) cmp = 0;
        if (cmp != 0) return cmp < 0;
      }
      return false;
    };
    std::vector<size_t> order(rows.size());
    for (size_t k = 0; k < order.size(); k++) order[k] = k;
    std::sort(order.begin(), order.end(), before);
    for (size_t k = 1; k < order.size(); k++)
      if (same(rows[order[k - 1]], rows[order[k]])) return QVTruthFalse;
  } else {
    // An equality that is no order (ranges of CIRCA DATEs meet, truth
    // values): every pair.
    for (size_t a = 0; a < rows.size(); a++)
      for (size_t b = 0; b < a; b++)
        if (same(rows[a], rows[b])) return QVTruthFalse;
  }
  return context->exceptionCount ? QVTruthUnknown : QVTruthTrue;
}

}  // namespace

// Kind 7: a SELECT DISTINCT is unique without fetching; any other query
// specification is stepped through DISTINCT processing that stops at the
// first duplicate (rows with a null are never duplicates); a set operation
// or VALUES is compared row by row.
void qvexecUnique(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* queryNode = il2Slot(node, IL2SubqueryPredicateSlotQuery);
  QVTableInterface* query = queryNode ? qvtinfAllocTableInterface(context, queryNode, 1, 0, 0) : nullptr;
  uint8_t truth = QVTruthUnknown;
  if (query && query->kind != IL2KindSelect && query->kind != IL2KindSelectDistinct) {
    qvtinfRelease(query, 1);
    qvevalSetTruth(context, result, uniqueByComparison(context, queryNode));
    return;
  }
  if (query && qvtinfIsSelectDistinct(query)) {
    truth = QVTruthTrue;
  } else if (query) {
    // DISTINCT set up on an interface the context's cache holds would stay
    // with it: this one is stepped once.
    qvtinfSetCacheable(query, 0);
    qvtinfPrepareDistinct(query, 1, 1);
    if (qvtinfPrepareTableForFetch(query)) truth = qvtinfDuplicateSeen(query) == 1 ? QVTruthFalse : QVTruthTrue;
  }
  if (query) qvtinfRelease(query, 1);
  qvevalSetTruth(context, result, truth);
}

// Kind 11: the left row against each row of the query (or VALUES), by the
// row rule; ALL stops at a FALSE row, ANY at a TRUE one.
void qvexecQuantifiedComparison(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* leftNode = il2Slot(node, IL2QuantifiedSlotLeft);
  const int op = il2SlotInt(node, IL2QuantifiedSlotOperator);
  const bool all = il2SlotInt(node, IL2QuantifiedSlotQuantifier) == QVQuantifierAll;
  IL2Atom* collations = il2Slot(node, IL2QuantifiedSlotCollation);
  qvevalSetTruth(context, result, QVTruthUnknown);
  Subquery query(context, il2Slot(node, IL2QuantifiedSlotQuery));
  if (!query.made()) return;
  const int n = isList(leftNode) ? il2ListCount(leftNode) : 1;
  std::vector<QVExpr> left(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    qvevalOperand(context, isList(leftNode) ? il2ListItem(leftNode, i) : leftNode, &left[static_cast<size_t>(i)]);
  if (!query.ready()) {
    result->truth = QVTruthFalse;
    return;
  }
  const uint8_t decides = all ? QVTruthFalse : QVTruthTrue;
  bool undecided = false;
  for (bool row = query.first(); row; row = query.next()) {
    const uint8_t truth = qvevalRowTruth(op, n, [&](int i, int32_t* cmp) {
      QVExpr right;
      query.value(i, &right);
      return qvevalComparePair(context, &left[static_cast<size_t>(i)], &right, collationAt(collations, i), cmp);
    });
    if (truth == decides) {
      result->truth = decides;
      return;
    }
    if (truth == QVTruthUnknown) undecided = true;
  }
  result->truth = undecided ? uint8_t{QVTruthUnknown} : all ? uint8_t{QVTruthTrue} : uint8_t{QVTruthFalse};
}

// Kind 20: two rows, each a list or a query's first row (a query without
// rows gives nulls); a query that yields a second row is 303 and UNKNOWN.
void qvexecRowComparison(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  const int n = il2SlotInt(node, IL2RowSubqueryComparisonSlotDegree);
  IL2Atom* collations = il2Slot(node, IL2RowSubqueryComparisonSlotCollations);
  RowSide left(context, il2Slot(node, IL2RowSubqueryComparisonSlotLeft), n);
  RowSide right(context, il2Slot(node, IL2RowSubqueryComparisonSlotRight), n);
  uint8_t truth = qvevalRowTruth(il2SlotInt(node, IL2RowSubqueryComparisonSlotOperator), n, [&](int i, int32_t* cmp) {
    return qvevalComparePair(context, &left.values[static_cast<size_t>(i)], &right.values[static_cast<size_t>(i)],
                             collationAt(collations, i), cmp);
  });
  // Both sides are asked, so each reports its own second row.
  const bool leftRows = left.tooManyRows(context);
  if (right.tooManyRows(context) || leftRows) truth = QVTruthUnknown;
  qvevalSetTruth(context, result, truth);
}

int qvexecEvaluateRowValue(QVExecuteContext* context, IL2Atom* row, int32_t degree, QVExpr* values) {
  if (isList(row)) {
    for (int i = 0; i < degree; i++) qvevalOperand(context, il2ListItem(row, i), &values[i]);
    return 1;
  }
  if (!il2Kind(row)) return 0;
  if (degree == 1 && il2TypeCode(il2Slot(row, IL2SlotType)) != IL2TypeCodeRow) {
    qvevalOperand(context, row, &values[0]);  // a single value
    return 1;
  }
  Subquery query(context, row);
  if (!query.ready()) return 0;
  const bool first = query.first();
  for (int i = 0; i < degree; i++) {
    if (first) {
      query.value(i, &values[i]);
      keepBytes(context, &values[i]);
    } else {
      qvexecClearValue(&values[i]);
      values[i].isNull = 1;
    }
  }
  if (first && query.next()) qvsesExceptionCondition(context, QVERR_ROW_SUBQUERY_ROWS);
  return 1;
}

// Kind 13. Null columns decide alone: all null is TRUE; MATCH FULL with
// some null is FALSE; a simple MATCH with any null is TRUE. Otherwise the
// query's rows that equal the row in its non-null columns are counted:
// TRUE when there is one (UNIQUE) or any (without UNIQUE).
void qvexecMatch(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  IL2Atom* row = il2Slot(node, IL2MatchSlotRow);
  const int n = isList(row) ? il2ListCount(row) : 1;
  std::vector<QVExpr> values(static_cast<size_t>(n));
  qvevalSetTruth(context, result, QVTruthUnknown);
  if (!qvexecEvaluateRowValue(context, row, n, values.data())) return;
  int nulls = 0;
  for (const QVExpr& v : values) nulls += v.isNull ? 1 : 0;
  const int32_t kind = il2SlotInt(node, IL2MatchSlotMatchKind);
  if (kind == kMatchPartial || kind == kMatchFull) {
    if (nulls == n) result->truth = QVTruthTrue;
    else if (kind == kMatchFull && nulls > 0) result->truth = QVTruthFalse;
  } else if (nulls > 0) {
    result->truth = QVTruthTrue;
  }
  if (result->truth != QVTruthUnknown) return;
  Subquery query(context, il2Slot(node, IL2MatchSlotQuery));
  if (!query.ready()) return;
  IL2Atom* collations = il2Slot(node, IL2MatchSlotCollation);
  const bool unique = il2SlotInt(node, IL2MatchSlotUnique) != 0;
  int matches = 0;
  for (bool more = query.first(); more && matches < (unique ? 2 : 1); more = query.next()) {
    bool equal = true;
    for (int i = 0; i < n && equal; i++) {
      QVExpr& v = values[static_cast<size_t>(i)];
      if (v.isNull) continue;  // MATCH PARTIAL: only the non-null columns
      QVExpr other;
      query.value(i, &other);
      int32_t cmp = 1;
      equal = qvevalComparePair(context, &v, &other, collationAt(collations, i), &cmp) && cmp == 0;
    }
    matches += equal ? 1 : 0;
  }
  result->truth = (unique ? matches == 1 : matches > 0) ? QVTruthTrue : QVTruthFalse;
}

// Kinds 39 to 41, 45, 47, 48 and 103: the value of the query's one column
// in its one row; null without a row, null with 303 with a second.
void qvexecScalarSubquery(QVExecuteContext* context, IL2Atom* node, QVExpr* result) {
  const bool unique = il2Kind(node) == IL2KindSelectUnique;
  if (!unique && qvecLookupInScalarSubqueryCache(context, node, result)) return;
  Subquery query(context, node);
  QVTableInterface* t = query.tableInterface();
  if (!query.ready()) {
    if (t) qvexecSetType(result, il2Slot(qvtinfColumnDescrAt(t, 0), IL2ColumnSlotType));
    result->isNull = 1;
    return;
  }
  if (!query.first()) {
    qvexecSetType(result, il2Slot(qvtinfColumnDescrAt(t, 0), IL2ColumnSlotType));
    result->isNull = 1;
  } else if (unique) {
    qvexecSetType(result, il2Slot(node, IL2SlotType));
    qvevalSetInteger(result, qvtinfUniqueValue(t));
    return;  // a new number each time: never cached
  } else {
    query.value(0, result);
    keepBytes(context, result);
    if (query.next()) {
      qvsesExceptionCondition(context, QVERR_ROW_SUBQUERY_ROWS);
      result->isNull = 1;
      result->convStatus = QVERR_ROW_SUBQUERY_ROWS;
    }
  }
  // Kept for the statement unless it reads the enclosing query's row or a
  // stored function's call runs it.
  if (!qvtinfHasOuterColumn(t) && !qvecFindContext(context, IL2KindCallFunction))
    qvecInsertInScalarSubqueryCache(context, node, result);
}
