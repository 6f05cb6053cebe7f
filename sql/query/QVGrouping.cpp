// Grouping into the build table (contract in QVBuildTableAlgorithms.h).
//
// Incremental grouping (the usual path): each new build row finds the row
// of its group through the in-core index over the grouping columns (or is
// the one row of a query without GROUP BY); the first row of a group stays
// and carries the running set functions, every later row is added into it
// and its slot goes back. COUNT and COUNT(*) count in the row; SUM adds;
// MIN and MAX compare under the column's grouping collation.
//
// Sort-based grouping, for queries with a DISTINCT set function or GROUP BY
// without set functions: all build rows are sorted by the GROUP BY items
// (QVBuildTableSupport.h), each run of equal keys is one group, its set
// functions are computed over its rows into its first row, and the first
// rows make the interface's row array.
//
// A row's set-function column holds what the row contributes (the
// argument, NULL when it is NULL; 0 or 1 for COUNT(x); 1 for COUNT(*)), so
// both paths add contributions and skip NULLs: a NULL never counts.
//
// Expressions over groups (AVG, SUM(x) + 1, a grouping column in an
// expression) are evaluated with the group's row current: the hidden
// columns holding grouping values are pointed at the build table first
// (copies kept in pointedColumns, given back at release), and the pick list
// is rewritten to read the build table before HAVING is evaluated.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVBuildTable.h"
#include "QVBuildTableAlgorithms.h"
#include "QVBuildTableSupport.h"
#include "QVCommonAlloc.h"
#include "QVDataTypes.h"
#include "QVDecimal.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVExecuteContext.h"
#include "QVSessionErrors.h"
#include "QVTIncoreIndex.h"
#include "QVTTableHandle.h"
#include "QVTableInterfaceSupport.h"

using qvbuild::columnAt;
using qvbuild::roleOf;
using qvbuild::setFunctionOf;

namespace {

constexpr uint32_t kGroupingIndex = 1;  // index 0 is DISTINCT's
constexpr int32_t kSetFunctionAverage = 0;
constexpr int32_t kSetFunctionSum = 1;

IL2Atom* typeOf(const IL2Atom* column) { return il2Slot(column, IL2ColumnSlotType); }
int32_t codeOf(const IL2Atom* column) { return il2SlotInt(typeOf(column), IL2TypeSlotCode); }
int32_t functionCode(const IL2Atom* function) { return il2SlotInt(function, IL2SetFunctionSlotCode); }
bool isDistinct(const IL2Atom* function) { return il2SlotInt(function, IL2SetFunctionSlotFlag) == QVSetFunctionDistinct; }

int outOfRange(QVExecuteContext* context) {
  qvsesExceptionCondition(context, QVERR_OUT_OF_RANGE);
  return 0;
}

// The grouping collation of column i (a CHARACTER or VARCHAR column's) as
// the value comparison takes it: -1 for none.
int32_t groupingCollation(QVTableInterface* t, int32_t i) {
  const int32_t id = t->groupingCollations ? qvbuild::collationOf(t->context, il2ListItem(t->groupingCollations, i))
                                           : qvbuild::typeCollation(t->context, typeOf(columnAt(t, i)));
  return id == IL2NoKey ? -1 : id;
}

// A loaded value's number: a year-month interval holds its months in the
// INT view, not in the decimal (which reads 0).
QVDecimal numberOf(const QVExpr& value) {
  if (qvexecTypeCode(&value) != QVTypeYearMonthInterval) return *value.decimal;
  QVDecimal months{};
  qvdecFromInt(&months, value.ival);
  return months;
}

// The number of a value loaded; false for NULL.
bool decimalOf(QVTRow* row, int32_t i, const IL2Atom* type, QVDecimal* d, QVExpr* scratch) {
  qvbuild::rowValue(row, i, type, scratch);
  qvexecLoadValue(scratch);
  if (scratch->isNull) return false;
  *d = numberOf(*scratch);
  return true;
}

// A number stored into a column of the type: an INT or year-month INTERVAL
// by its 32 bits, anything else converted from the decimal. 230 (and 0)
// when it does not fit.
int storeNumber(QVExecuteContext* context, QVTRow* row, int32_t i, const IL2Atom* type, const QVDecimal& d) {
  QVExpr value;
  qvexecClearValue(&value);
  qvexecSetType(&value, type);
  value.isLoaded = 1;
  const int32_t code = il2SlotInt(type, IL2TypeSlotCode);
  if (code == QVTypeInteger || code == QVTypeYearMonthInterval) {
    int32_t n = 0;
    QVDecimal copy = d;
    if (qvdecToInt(&copy, &n) != 0) return outOfRange(context);
    uint8_t bytes[4];
    store_be32(bytes, uint32_t(n));
    return qvtSetColumnValue(row, uint32_t(i), bytes, 4) ? 1 : 0;
  }
  value.inlineDecimal = d;
  value.decimal = &value.inlineDecimal;
  value.longValue = 0;
  return qvbuild::storeValue(context, row, i, type, &value);
}

// acc + addend; false with 230 when the sum no longer holds: an exact type
// must keep every digit, an approximate one (FLOAT, REAL, DOUBLE) may
// round but not overflow.
bool addDecimals(QVExecuteContext* context, int32_t code, QVDecimal* acc, const QVDecimal& addend) {
  const int status = qvdecAdd(acc, acc, &addend);
  const bool approximate = code == QVTypeFloat || code == QVTypeReal || code == QVTypeDouble;
  if (status == QVDecExact || (approximate && status == QVDecInexact)) return true;
  outOfRange(context);
  return false;
}

// ---------------------------------------------------------------------------
// Incremental accumulation.

// Counts and sums of INT, NUMERIC and DECIMAL columns, the bulk of grouping,
// go straight between stored images: the column's own type, so no value
// record and no conversion. -1 when the column is of another type.
int32_t storedWidth(int32_t code) {
  switch (code) {
    case QVTypeInteger: return 4;
    case QVTypeNumeric: return int32_t(QVShortDecimalSize);
    case QVTypeDecimal: return int32_t(QVDecImageSize);
    default: return -1;
  }
}

bool imageDecimal(const uint8_t* bytes, uint32_t length, int32_t code, QVDecimal* d) {
  if (code == QVTypeInteger) {
    if (length < 4) return false;
    qvdecFromInt(d, int32_t(load_be32(bytes)));
    return true;
  }
  uint8_t image[QVDecImageSize] = {};
  memcpy(image, bytes, length < QVDecImageSize ? length : QVDecImageSize);
  qvdecFromBytes(d, image);
  return !qvdecIsInvalid(d);
}

// The decimal into the column in its type's stored form: at its scale and
// within its precision, else 230.
int storeImage(QVExecuteContext* context, QVTRow* row, int32_t i, const IL2Atom* type, QVDecimal d) {
  const int32_t code = il2SlotInt(type, IL2TypeSlotCode);
  uint8_t image[QVDecImageSize];
  if (code == QVTypeInteger) {
    int32_t n = 0;
    if (qvdecToInt(&d, &n) != 0) return outOfRange(context);
    store_be32(image, uint32_t(n));
  } else {
    const int32_t precision = il2SlotInt(type, IL2TypeSlotPrecision);
    if (qvdecRoundToScale(&d, -il2SlotInt(type, IL2TypeSlotScale), 1) == QVDecOverflow ||
        (precision > 0 && qvdecCheckPrecision(&d, precision) != 0) ||
        (code == QVTypeNumeric && qvevalDecimalWords(d) > 4))
      return outOfRange(context);
    qvdecToBytes(&d, image);
  }
  return qvtSetColumnValue(row, uint32_t(i), image, uint32_t(storedWidth(code))) ? 1 : 0;
}

// SUM, COUNT and COUNT(*) of the fast types: 1 done, 0 failed, -1 not one.
int accumulateImage(QVTableInterface* t, QVTRow* group, QVTRow* row, int32_t i, const IL2Atom* type, int32_t code) {
  const int32_t typeCode = il2SlotInt(type, IL2TypeSlotCode);
  if (storedWidth(typeCode) < 0 || (code != kSetFunctionSum && code != QVSetFunctionCount && code != QVSetFunctionCountRows))
    return -1;
  uint32_t length = 0, heldLength = 0;
  const uint8_t* incoming = qvtPeekColumnValue(row, uint32_t(i), &length);
  if (!incoming) return 1;  // NULL adds nothing
  QVDecimal addend{};
  if (!imageDecimal(incoming, length, typeCode, &addend)) return -1;
  if (code != kSetFunctionSum) {
    // A count adds 1 for a row whose contribution is not 0.
    if (qvdecIsZero(&addend)) return 1;
    addend = QVDecOne;
  }
  const uint8_t* held = qvtPeekColumnValue(group, uint32_t(i), &heldLength);
  QVDecimal sum{};
  if (held && !imageDecimal(held, heldLength, typeCode, &sum)) return -1;
  if (!addDecimals(t->context, typeCode, &sum, addend)) return 0;
  return storeImage(t->context, group, i, type, sum);
}

}  // namespace

// The set-function columns of incremental grouping, read once.
struct QVGroupingPlan {
  struct Column {
    int32_t column;
    int32_t code;
    IL2Atom* type;
  };
  std::vector<Column> columns;
};

namespace {

int accumulate(QVTableInterface* t, QVTRow* group, QVTRow* row, int32_t i, int32_t code) {
  QVExecuteContext* context = t->context;
  IL2Atom* column = columnAt(t, i);
  IL2Atom* type = typeOf(column);
  const int fast = accumulateImage(t, group, row, i, type, code);
  if (fast >= 0) return fast;
  QVExpr incoming, held;
  switch (code) {
    case kSetFunctionSum: {
      qvbuild::rowValue(row, i, type, &incoming);
      if (incoming.isNull) return 1;
      qvbuild::rowValue(group, i, type, &held);
      if (held.isNull) return qvbuild::storeValue(context, group, i, type, &incoming);
      qvexecLoadValue(&incoming);
      qvexecLoadValue(&held);
      if (incoming.isNull || held.isNull) return 1;
      QVDecimal sum = numberOf(held);
      if (!addDecimals(context, codeOf(column), &sum, numberOf(incoming))) return 0;
      return storeNumber(context, group, i, type, sum);
    }
    case QVSetFunctionMin:
    case QVSetFunctionMax: {
      qvbuild::rowValue(row, i, type, &incoming);
      if (incoming.isNull) return 1;
      qvbuild::rowValue(group, i, type, &held);
      if (held.isNull) return qvbuild::storeValue(context, group, i, type, &incoming);
      QVExpr stored = incoming;  // the bytes, before loading changes nothing but its fields
      qvexecLoadValue(&incoming);
      qvexecLoadValue(&held);
      int32_t cmp = 0;
      if (qvexecCompareValues(context, &incoming, &held, groupingCollation(t, i), &cmp) != 0) return 1;
      if ((code == QVSetFunctionMin && cmp < 0) || (code == QVSetFunctionMax && cmp > 0))
        return qvtSetColumnValue(group, uint32_t(i), stored.stored, stored.length) ? 1 : 0;
      return 1;
    }
    case QVSetFunctionCount:
    case QVSetFunctionCountRows: {
      QVDecimal one{}, counted{};
      if (!decimalOf(row, i, type, &one, &incoming) || qvdecIsZero(&one)) return 1;
      if (!decimalOf(group, i, type, &counted, &held)) qvdecSetZero(&counted);
      if (!addDecimals(context, codeOf(column), &counted, one)) return 0;
      return storeNumber(context, group, i, type, counted);
    }
    default:
      // AVG is an expression over a SUM and a COUNT of its own.
      return 1;
  }
}

// ---------------------------------------------------------------------------
// Sort-based grouping.

// The values a DISTINCT set function counts: those of its holder column
// (COUNT) or its own column, each once.
std::vector<QVTRow*> distinctRows(QVTableInterface* t, int32_t column, QVTRow** rows, int32_t count) {
  std::vector<QVTRow*> copy(rows, rows + count);
  const qvbuild::SortKey key{column, groupingCollation(t, column), 1, typeOf(columnAt(t, column))};
  std::vector<int32_t> runs;
  qvbuild::sortByKey(t->context, key, copy.data(), count, &runs);
  std::vector<QVTRow*> firsts;
  for (size_t k = 0; k + 1 < runs.size(); k++) {
    QVTRow* first = copy[size_t(runs[k])];
    uint32_t length = 0;
    if (qvtGetColumnValue(first, uint32_t(column), &length)) firsts.push_back(first);
  }
  return firsts;
}

// The column a DISTINCT set function's values are in: its holder's (slot 6,
// position from 1) or its own.
int32_t distinctSource(QVTableInterface* t, const IL2Atom* function, int32_t own) {
  const IL2Atom* holder = il2Slot(function, IL2SetFunctionSlotDistinct);
  if (!holder) return own;
  for (int32_t i = 0; i < t->columnTotal; i++)
    if (columnAt(t, i) == holder) return i;
  const int32_t position = il2SlotInt(holder, IL2ColumnSlotPosition) - 1;
  return position >= 0 && position < t->columnTotal ? position : own;
}

// ---------------------------------------------------------------------------
// Expressions over groups, HAVING.

// Hidden columns that hold a grouping value read it from the build row
// from now on: the column they stand for gets this interface as owner and
// their position. The compiled descriptor is copied first.
void pointHiddenColumns(QVTableInterface* t) {
  if (t->pointedColumns || t->eplc <= 0) return;
  t->pointedColumns = static_cast<IL2Atom**>(QVCommonCalloc(2 * size_t(t->eplc), sizeof(IL2Atom*), "IL2ColumnDescr*2"));
  for (int32_t k = 0; k < t->eplc; k++) {
    IL2Atom* hidden = il2ListItem(t->extraPickList, k);
    const int32_t role = roleOf(hidden);
    if (role == QVRoleSetFunction || role == QVRoleOverGroups) continue;
    IL2Atom* target = il2Slot(hidden, IL2ColumnSlotExpression);
    while (target && il2Slot(target, IL2ColumnSlotStandsFor) && il2Kind(target) == IL2KindViewColumnDescr)
      target = il2Slot(target, IL2ColumnSlotStandsFor);
    const int kind = il2Kind(target);
    if (kind != IL2KindTableColumnDescr && kind != IL2KindRootColumnDescr) continue;
    const size_t bytes = il2WordCount(target) * sizeof(uint64_t);
    auto* copy = static_cast<IL2Atom*>(QVCommonMalloc(bytes, "IL2ColumnDescr*2"));
    memcpy(copy, target, bytes);
    t->pointedColumns[2 * k] = target;
    t->pointedColumns[2 * k + 1] = copy;
    il2SetSlot(target, IL2ColumnSlotPosition, t->plc + k + 1);
    il2SetSlot(target, IL2ColumnSlotTableInterface, static_cast<void*>(t));
    il2SetSlot(target, IL2ColumnSlotStandsFor, nullptr);
    il2SetSlot(target, IL2ColumnSlotSpare, nullptr);
  }
}

// The role-8 columns of a group's row, evaluated with the row current.
int evaluateOverGroup(QVTableInterface* t, QVTRow* row) {
  QVExecuteContext* context = t->context;
  t->crow = row;
  for (int32_t i = 0; i < t->columnTotal; i++) {
    IL2Atom* column = columnAt(t, i);
    if (roleOf(column) != QVRoleOverGroups || il2Kind(il2Slot(column, IL2ColumnSlotExpression)) == IL2KindSetFunction)
      continue;
    QVExpr value;
    qvexecEvaluateExpression(context, il2Slot(column, IL2ColumnSlotExpression), &value);
    if (value.convStatus != 0) return 0;
    if (!value.isNull && !qvbuild::storeValue(context, row, i, typeOf(column), &value)) return 0;
  }
  return 1;
}

// The pick list reads the group's row from here on: each column becomes
// the build column it is stored in (fetch preparation completes the rewrite
// once the members are gone).
void readBuildTable(QVTableInterface* t) {
  for (int32_t i = 0; i < t->plc; i++) {
    IL2Atom* cd = il2ListItem(t->pickList, i);
    il2SetKind(cd, IL2KindTableColumnDescr);
    il2SetSlot(cd, IL2ColumnSlotPosition, i + 1);
    il2SetSlot(cd, IL2ColumnSlotTableInterface, static_cast<void*>(t));
    il2SetSlot(cd, IL2ColumnSlotStandsFor, nullptr);
  }
}

// HAVING (a condition, or a list of conjuncts) with the row current: 1
// TRUE, 0 not TRUE, -1 an evaluation error.
int having(QVTableInterface* t, QVTRow* row) {
  t->crow = row;
  IL2Atom* condition = t->havingNode;
  const bool list = il2Kind(condition) == IL2KindList;
  for (int k = 0; k < (list ? il2ListCount(condition) : 1); k++) {
    QVExpr truth;
    qvexecEvaluateExpression(t->context, list ? il2ListItem(condition, k) : condition, &truth);
    if (truth.convStatus != 0) return -1;
    if (truth.isNull || truth.truth != QVTruthTrue) return 0;
  }
  return 1;
}

std::vector<QVTRow*> liveRows(QVTTableHandle* build) {
  std::vector<QVTRow*> rows;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, build); row; row = qvtNextRow(&scan)) rows.push_back(row);
  return rows;
}

void releaseAll(std::vector<QVTRow*>& rows) {
  for (QVTRow* row : rows) qvtReleaseRow(row);
  rows.clear();
}

// The grouping keys: the GROUP BY items' select-list columns.
std::vector<qvbuild::SortKey> groupingKeys(QVTableInterface* t) {
  std::vector<qvbuild::SortKey> keys;
  for (int k = 0; k < il2ListCount(t->groupByNode); k++) {
    IL2Atom* item = il2ListItem(t->groupByNode, k);
    const int32_t column = il2SlotInt(item, IL2GroupingColumnSlotIndex);
    keys.push_back({column, qvbuild::collationOf(t->context, il2Slot(item, IL2GroupingColumnSlotCollation)), 1,
                    typeOf(il2Slot(item, IL2GroupingColumnSlotColumn))});
  }
  return keys;
}

// DISTINCT of a grouped query (SELECT DISTINCT, or the UNIQUE predicate's
// DISTINCT set up on it) applies to its groups, not to the rows grouped:
// of groups equal in every result column the first stays. Under the
// UNIQUE flags a group holding a NULL is never a duplicate. Returns the
// rows of the groups dropped.
bool anyNull(QVTRow* row, int32_t columns) {
  for (int32_t i = 0; i < columns; i++) {
    uint32_t length = 0;
    if (!qvtPeekColumnValue(row, uint32_t(i), &length)) return true;
  }
  return false;
}

std::unordered_set<QVTRow*> duplicateGroups(QVTableInterface* t, const std::vector<QVTRow*>& groups) {
  std::vector<qvbuild::SortKey> keys;
  for (int32_t i = 0; i < t->plc; i++) {
    IL2Atom* type = typeOf(columnAt(t, i));
    keys.push_back({i, qvbuild::typeCollation(t->context, type), 1, type});
  }
  std::vector<QVTRow*> order = groups;
  std::unordered_set<QVTRow*> dropped;
  auto run = [t, &dropped](QVTRow** rows, int32_t n) {
    if (n < 2 || (t->nullsDistinct && anyNull(rows[0], t->plc))) return 1;
    for (int32_t k = 1; k < n; k++) dropped.insert(rows[k]);
    t->duplicateSeen = 1;
    return 1;
  };
  qvbuild::sortByKeys(t->context, keys, 0, order.data(), int32_t(order.size()), run);
  return dropped;
}

}  // namespace

namespace qvbuild {

void freeGroupingPlan(QVTableInterface* t) {
  delete t->groupingPlan;
  t->groupingPlan = nullptr;
}

}  // namespace qvbuild

namespace qvtinf {

int _prepareGrouping(QVTableInterface* t, QVTTableHandle* build) {
  QVExecuteContext* context = t->context;
  t->incrementalGrouping = 1;
  t->groupingCollations = il2MakeList(context, uint32_t(t->columnTotal > 0 ? t->columnTotal : 1));
  qvbuild::freeGroupingPlan(t);
  t->groupingPlan = new QVGroupingPlan;
  for (int32_t i = 0; i < t->columnTotal; i++) {
    IL2Atom* column = columnAt(t, i);
    IL2Atom* type = typeOf(column);
    const int32_t code = il2SlotInt(type, IL2TypeSlotCode);
    if (code == QVTypeCharacter || code == QVTypeVarchar) il2SetListItem(t->groupingCollations, i, il2Slot(type, IL2TypeSlotScale));
    if (IL2Atom* function = setFunctionOf(column)) {
      if (isDistinct(function)) t->incrementalGrouping = 0;
      t->groupingPlan->columns.push_back({i, functionCode(function), type});
    }
  }
  if (!t->incrementalGrouping || !(t->queryFlags & QVQueryGroupingColumns)) return 1;
  // ORDER BY expressions are worked out per group, after grouping.
  std::vector<uint32_t> columns;
  for (int32_t i = 0; i < qvbuild::sortColumnsStart(t); i++) {
    const int32_t role = roleOf(columnAt(t, i));
    if (role != QVRoleSetFunction && role != QVRoleOverGroups) columns.push_back(uint32_t(i));
  }
  if (columns.empty()) return 1;
  if (qvtCreateIndex(build, kGroupingIndex, uint32_t(columns.size()), columns.data(), 0, 2, 0, 0, nullptr, nullptr,
                     nullptr) == 1)
    t->groupRowId = 0;
  else
    qvbuild::tableFailure(t);
  return 1;
}

int _accumulateGroup(QVTableInterface* t, QVTRow* row, int32_t* reuse) {
  *reuse = 0;
  QVTTableHandle* build = qvtRowTable(row);
  QVTRow* group = t->groupRowId == QVSingleGroupRow ? qvtFetchRow(build, 0) : qvtFindEqualRow(row, 1);
  if (!group || group == row) {
    if (group) qvtReleaseRow(group);
    return 1;
  }
  *reuse = 1;
  int ok = 1;
  if (QVGroupingPlan* plan = t->groupingPlan)
    for (size_t k = 0; k < plan->columns.size() && ok; k++) ok = accumulate(t, group, row, plan->columns[k].column, plan->columns[k].code);
  qvtReleaseRow(group);
  return ok;
}

int _computeSetFunction(QVTableInterface* t, int32_t i, QVTRow** rows, int32_t count) {
  QVExecuteContext* context = t->context;
  IL2Atom* column = columnAt(t, i);
  IL2Atom* function = setFunctionOf(column);
  IL2Atom* type = typeOf(column);
  const int32_t code = functionCode(function);
  QVTRow* first = rows[0];
  if (code == QVSetFunctionCountRows) {
    QVDecimal n;
    qvdecFromInt(&n, count);
    return storeNumber(context, first, i, type, n);
  }
  // The values counted: a DISTINCT one's each once.
  std::vector<QVTRow*> distinct;
  int32_t source = i;
  if (isDistinct(function)) {
    source = code == QVSetFunctionCount ? distinctSource(t, function, i) : i;
    distinct = distinctRows(t, source, rows, count);
    rows = distinct.data();
    count = int32_t(distinct.size());
  }
  IL2Atom* sourceType = typeOf(columnAt(t, source));
  QVExpr value, best;
  bool haveBest = false;
  QVDecimal sum{}, one{};
  int32_t counted = 0;
  for (int32_t r = 0; r < count; r++) {
    qvbuild::rowValue(rows[r], source, sourceType, &value);
    if (value.isNull) continue;
    if (code == QVSetFunctionCount) {
      // A DISTINCT count counts values; a plain one adds its rows' 0 or 1.
      if (isDistinct(function)) {
        counted++;
      } else if (decimalOf(rows[r], i, type, &one, &value) && !qvdecIsZero(&one)) {
        counted++;
      }
      continue;
    }
    qvexecLoadValue(&value);
    if (value.isNull) continue;
    counted++;
    if (code == QVSetFunctionMin || code == QVSetFunctionMax) {
      int32_t cmp = 0;
      if (!haveBest ||
          (qvexecCompareValues(context, &value, &best, groupingCollation(t, i), &cmp) == 0 &&
           ((code == QVSetFunctionMin && cmp < 0) || (code == QVSetFunctionMax && cmp > 0)))) {
        qvbuild::rowValue(rows[r], source, sourceType, &best);
        qvexecLoadValue(&best);
        haveBest = true;
      }
    } else if (!addDecimals(context, codeOf(column), &sum, numberOf(value))) {
      return 0;
    }
  }
  if (code == QVSetFunctionCount) {
    QVDecimal n;
    qvdecFromInt(&n, counted);
    return storeNumber(context, first, i, type, n);
  }
  if (counted == 0) return qvtSetColumnValue(first, uint32_t(i), nullptr, 0) ? 1 : 0;
  if (code == QVSetFunctionMin || code == QVSetFunctionMax) return qvbuild::storeValue(context, first, i, type, &best);
  if (code == kSetFunctionAverage) {
    QVDecimal n, quotient;
    qvdecFromInt(&n, counted);
    if (qvdecDivide(&quotient, &sum, &n) != QVDecExact && qvdecIsInvalid(&quotient)) return outOfRange(context);
    const int32_t resultCode = il2SlotInt(type, IL2TypeSlotCode);
    if ((resultCode == QVTypeNumeric || resultCode == QVTypeDecimal) &&
        qvdecRoundToScale(&quotient, -il2SlotInt(type, IL2TypeSlotScale), 1) == QVDecOverflow)
      return outOfRange(context);
    sum = quotient;
  }
  return storeNumber(context, first, i, type, sum);
}

int _computeGroup(QVTableInterface* t, QVTRow** rows, int32_t count) {
  if (t->queryFlags & QVQuerySetFunction)
    for (int32_t i = 0; i < t->columnTotal; i++)
      if (setFunctionOf(columnAt(t, i)) && !_computeSetFunction(t, i, rows, count)) return 0;
  if ((t->queryFlags & QVQueryOverSetFunctions) && !evaluateOverGroup(t, rows[0])) return 0;
  return 1;
}

int _groupRows(QVTableInterface* t, int32_t depth, QVTRow** rows, int32_t count) {
  if (count <= 0) return 1;
  auto group = [t](QVTRow** run, int32_t n) {
    if (!_computeGroup(t, run, n)) return 0;
    qvtRetainRow(run[0]);
    t->rowArray[t->rowArrayCount++] = run[0];
    return 1;
  };
  return qvbuild::sortByKeys(t->context, groupingKeys(t), size_t(depth), rows, count, group);
}

int _finishGrouping(QVTableInterface* t, QVTTableHandle* build) {
  pointHiddenColumns(t);
  int ok = 1;
  std::vector<QVTRow*> rows = liveRows(build);
  // The one row of an aggregate over no rows holds its set functions
  // already; expressions over them are worked out here, where they read the
  // build row (when the row was made they could not: a sort-based grouping,
  // for a DISTINCT set function, left COALESCE(COUNT(DISTINCT x), -1) NULL).
  const bool emptyAggregate = (t->queryFlags & QVQueryGrouping) && !t->aggregate && !t->groupByNode;
  if (t->incrementalGrouping || emptyAggregate) {
    if (t->queryFlags & QVQueryOverSetFunctions)
      for (size_t r = 0; r < rows.size() && ok; r++) ok = evaluateOverGroup(t, rows[r]);
  } else if (!rows.empty() && !emptyAggregate && (t->groupByNode || t->havingNode || t->aggregate)) {
    t->rowArray = static_cast<QVTRow**>(QVCommonMalloc(sizeof(QVTRow*) * rows.size(), "QVTRow*1"));
    t->rowArrayCount = 0;
    t->rowArrayPosition = 0;
    ok = _groupRows(t, 0, rows.data(), int32_t(rows.size()));
  }
  t->crow = nullptr;
  const int32_t sortStart = qvbuild::sortColumnsStart(t);
  if (ok && (t->havingNode || sortStart < t->columnTotal)) readBuildTable(t);
  // ORDER BY expressions name result columns: with the pick list reading
  // the build table they are worked out on each group's row.
  for (int32_t i = sortStart; i < t->columnTotal && ok; i++) {
    IL2Atom* column = columnAt(t, i);
    auto each = [&](QVTRow* row) {
      QVExpr value;
      t->crow = row;
      qvexecEvaluateExpression(t->context, il2Slot(column, IL2ColumnSlotExpression), &value);
      return value.convStatus == 0 && qvbuild::storeValue(t->context, row, i, typeOf(column), &value);
    };
    if (t->rowArray)
      for (int32_t r = 0; r < t->rowArrayCount && ok; r++) ok = each(t->rowArray[r]) ? 1 : 0;
    else
      for (size_t r = 0; r < rows.size() && ok; r++) ok = each(rows[r]) ? 1 : 0;
  }
  t->crow = nullptr;
  // The groups that stand: in the row array, or the build table's rows.
  std::vector<QVTRow*> groups;
  if (ok && t->havingNode) {
    if (t->rowArray) {
      int32_t kept = 0;
      for (int32_t r = 0; r < t->rowArrayCount; r++) {
        const int holds = ok ? having(t, t->rowArray[r]) : 0;
        if (holds < 0) ok = 0;
        if (holds > 0)
          t->rowArray[kept++] = t->rowArray[r];
        else
          qvtReleaseRow(t->rowArray[r]);
      }
      t->rowArrayCount = kept;
    } else {
      for (size_t r = 0; r < rows.size() && ok; r++) {
        const int holds = having(t, rows[r]);
        if (holds < 0) ok = 0;
        if (holds > 0) groups.push_back(rows[r]);
        if (holds == 0 && !qvtMarkRowDeleted(rows[r])) ok = qvbuild::tableFailure(t);
      }
    }
    t->crow = nullptr;
  } else if (!t->rowArray) {
    groups = rows;
  }
  if (ok && (t->distinct || il2Kind(t->node) == IL2KindSelectDistinct)) {
    if (t->rowArray) groups.assign(t->rowArray, t->rowArray + t->rowArrayCount);
    const std::unordered_set<QVTRow*> dropped = duplicateGroups(t, groups);
    if (t->rowArray) {
      int32_t kept = 0;
      for (int32_t r = 0; r < t->rowArrayCount; r++) {
        if (dropped.count(t->rowArray[r]))
          qvtReleaseRow(t->rowArray[r]);
        else
          t->rowArray[kept++] = t->rowArray[r];
      }
      t->rowArrayCount = kept;
    } else {
      for (QVTRow* row : dropped)
        if (ok && !qvtMarkRowDeleted(row)) ok = qvbuild::tableFailure(t);
    }
  }
  if (qvsrvDebugLevel > 0)
    ksLogMessage("   _finishGrouping, %s, incremental=%d, groups=%d", qvtinfDebugName(t), t->incrementalGrouping,
                 t->rowArray ? t->rowArrayCount : qvtRowCount(build));
  releaseAll(rows);
  return ok;
}

}  // namespace qvtinf
