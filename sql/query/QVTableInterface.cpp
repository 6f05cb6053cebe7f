// The allocator of table interfaces, the initialiser of every node kind, the
// row count and DISTINCT set-up (contract in QVTableInterface.h).
//
// The allocator fills the common fields, then runs the initialiser of the
// node's kind; initialisers make the member interfaces through the
// allocator again, so a query's whole tree is made by one call. An
// initialiser stops where a member or a table cannot be made; the allocator
// then sees the error the maker recorded in the context and releases what
// was made, so a caller gets a whole tree or null.
#include "QVTableInterface.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "IL2Kinds.h"
#include "KSByteOrder.h"
#include "KSDiagnostics.h"
#include "QVArray.h"
#include "QVBuildTableSupport.h"
#include "QVBaseTableInfo.h"
#include "QVCatalogueAccess.h"
#include "QVCheckJoins.h"
#include "QVCommonAlloc.h"
#include "QVDataTypeDescriptors.h"
#include "QVDecimal.h"
#include "QVEvalSupport.h"
#include "QVEvaluate.h"
#include "QVExecContext.h"
#include "QVExecDescriptors.h"
#include "QVGenerateSQL.h"
#include "QVIndexLists.h"
#include "QVSessionErrors.h"
#include "QVTRowSet.h"
#include "QVTTableAttributes.h"
#include "QVTTableHandle.h"
#include "QVTableInterfaceSupport.h"

using namespace qvtinf;

namespace {

const QVTableInterfaceServices kNoServices{};
const QVTableInterfaceServices* gServices = &kNoServices;

void setName(QVTableInterface* self, const char* format, ...) KS_PRINTF(2, 3);
void setName(QVTableInterface* self, const char* format, ...) {
  if (!self->debugName) return;
  va_list args;
  va_start(args, format);
  vsnprintf(self->debugName, QVDebugNameSize, format, args);
  va_end(args);
}

IL2Atom* pickListOf(QVExecuteContext* context, IL2Atom* node) {
  switch (il2Kind(node)) {
    case IL2KindInsert:
    case IL2KindDelete:
    case IL2KindUpdate:
    case IL2KindUpdateRowPrivileges:
    case IL2KindUpdateRowGroup:
    case IL2KindUpdateRowUser:
      return il2Slot(il2Slot(node, 1), IL2TableSlotColumns);
    case IL2KindSelectPrimaryKey:
      return il2Slot(node, IL2SelectPrimaryKeySlotColumns);
    case IL2KindSelectUnique:
      return nullptr;
    default:
      return qviswFlattenColumns(context, il2Slot(node, 2));
  }
}

// A VALUES member is evaluated on its own: its rows are fixed values.
void valuesMember(QVTableInterface* member) {
  if (member->kind == IL2KindValues) materialise(member);
}

// A lone COUNT(*) stepped among other members would be stepped as its
// table's rows; beside others it is built into its one row.
void countOnlyMember(QVTableInterface* member, bool amongOthers) {
  if (member->countOnly && amongOthers) materialise(member);
}

bool hasWindow(const QVTableInterface* t) { return t->skipCount > 0 || t->rowLimit >= 0; }

// Keeps only the rows of a built member's window, in the order it steps
// them (its row array, else its build table), and unsets the window, which
// then holds no more; false when a row could not be dropped.
bool cutToWindow(QVTableInterface* t) {
  const int32_t skip = t->skipCount > 0 ? t->skipCount : 0;
  const int32_t limit = t->rowLimit;
  t->skipCount = t->windowSkip = QVUnsetWindow;
  t->rowLimit = t->windowLimit = QVUnsetWindow;
  auto kept = [&](int32_t i) { return i >= skip && (limit < 0 || i - skip < limit); };
  if (t->rowArray) {
    int32_t n = 0;
    for (int32_t i = 0; i < t->rowArrayCount; i++) {
      if (kept(i))
        t->rowArray[n++] = t->rowArray[i];
      else
        qvtReleaseRow(t->rowArray[i]);
    }
    t->rowArrayCount = n;
    return true;
  }
  if (!t->table) return true;
  std::vector<QVTRow*> dropped;
  QVTScan scan{};
  int32_t i = 0;
  for (QVTRow* row = qvtFirstRow(&scan, t->table); row; row = qvtNextRow(&scan), i++) {
    if (kept(i))
      qvtReleaseRow(row);
    else
      dropped.push_back(row);
  }
  bool ok = true;
  for (QVTRow* row : dropped) {
    if (ok && !qvtMarkRowDeleted(row)) ok = false;
    qvtReleaseRow(row);
  }
  return ok;
}

// Prepares a member that is not stepped in its parent's groups; false when
// that failed (the error is in the context). A member with a row window
// (LIMIT) is one: stepped in its parent's groups its window would bound the
// parent's rows, or none, so it is built and cut to its window.
bool ownPreparation(QVExecuteContext* context, QVTableInterface* member) {
  const bool windowed = hasWindow(member);
  if (windowed) materialise(member);
  if (member->lazy || compileOnly(context)) return true;
  if (!qvtinfPrepareTableForFetch(member)) return false;
  return !windowed || cutToWindow(member) || qvbuild::tableFailure(member);
}

void rowCountCheck(QVTableInterface* self, const QVTableInterface* member) {
  if (!rowCountKnown(member)) self->rcknown = 0;
}

void indexList(QVExecuteContext* context, QVTableInterface* member, IL2Atom* keyDescriptions) {
  member->keyDescriptions = keyDescriptions;
  if (keyDescriptions && !member->indexList)
    member->indexList = qvqoptAllocIndexList(context, member, keyDescriptions);
}

// The interface that reads a table: the member itself, or the first of its
// first-member chain that has a table.
QVTableInterface* tableReader(QVTableInterface* member) {
  for (QVTableInterface* t = member; t; t = memberAt(t, 0))
    if (t->table) return t;
  return nullptr;
}

// An unsigned value of a constant clause (SAMPLE, TOP/LIMIT): false for
// NULL or anything that is not a non-negative 32-bit number.
bool unsignedValue(QVExecuteContext* context, IL2Atom* expression, uint32_t* out) {
  QVExpr value;
  qvevalOperand(context, expression, &value);
  if (value.isNull || value.convStatus) return false;
  int64_t n = 0;
  if (qvevalIntegerOf(&value, &n) != 0 || n < 0 || n > int64_t(UINT32_MAX)) return false;
  *out = uint32_t(n);
  return true;
}

// The collation key of a CHARACTER or VARCHAR column, IL2NoKey for others.
int32_t collationKeyOf(QVExecuteContext* context, const IL2Atom* descriptor) {
  const IL2Atom* type = il2Slot(descriptor, IL2ColumnSlotType);
  const int code = il2TypeCode(type);
  if (code != QVTypeCharacter && code != QVTypeVarchar) return IL2NoKey;
  const IL2Atom* collation = il2Slot(type, IL2TypeSlotScale);
  if (!collation) return IL2NoKey;
  return qvexecObjectKeyForName(context, collation, QVBT_COLLATIONS);
}

IL2Atom* columnAt(const QVTableInterface* self, int32_t i) {
  return i < self->plc ? il2ListItem(self->pickList, i) : il2ListItem(self->extraPickList, i - self->plc);
}

// One word per column of the total; only the first `filled` get keys.
int32_t* collationKeys(QVExecuteContext* context, const QVTableInterface* self, int32_t filled, const char* tag) {
  const int32_t n = self->columnTotal > 0 ? self->columnTotal : 1;
  auto* keys = static_cast<int32_t*>(QVCommonMalloc(sizeof(int32_t) * size_t(n), tag));
  for (int32_t i = 0; i < n; i++) keys[i] = i < filled ? collationKeyOf(context, columnAt(self, i)) : IL2NoKey;
  return keys;
}

bool isCountRows(const IL2Atom* descriptor) {
  return il2Kind(descriptor) == IL2KindExpressionColumnDescr &&
         il2SlotInt(descriptor, IL2ColumnSlotTable) == QVRoleSetFunction &&
         il2SlotInt(il2Slot(descriptor, IL2ColumnSlotExpression), IL2SetFunctionSlotCode) == QVSetFunctionCountRows;
}

// The first-member chain of interfaces with exactly one member.
template <typename F>
void forFirstMemberChain(QVTableInterface* self, F f) {
  for (QVTableInterface* t = self; t && t->ftblsc == 1;) {
    t = memberAt(t, 0);
    if (t) f(t);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.

void qvtinfSetServices(const QVTableInterfaceServices* services) { gServices = services ? services : &kNoServices; }
int32_t qvtinfDefinitionSchemaFlag() {
  return gServices->qvsrvDefinitionSchemaFlag ? gServices->qvsrvDefinitionSchemaFlag() : 0;
}

void qvtinf::addMember(QVTableInterface* self, QVTableInterface* member) {
  if (!self->members) self->members = qvaAllocInit(0);
  qvaAddObject(self->members, member);
  self->ftblsc = qvaCount(self->members);
}

bool qvtinf::compileOnly(const QVExecuteContext* context) { return context->routineBodyFlag != 0; }
bool qvtinf::contextFailed(const QVExecuteContext* context) {
  return context->errorCount != 0 || context->exceptionCount != 0;
}
bool qvtinf::contextHasException(const QVExecuteContext* context) { return context->exceptionCount != 0; }

void qvtinf::materialise(QVTableInterface* member) {
  member->evalSelect = 1;
  member->lazy = 0;
  if (member->countOnly) {
    member->countOnly = 0;
    member->aggregate = 1;
  }
}

bool qvtinf::rowCountKnown(const QVTableInterface* self) {
  if (!self) return true;
  if (self->countOnly) return true;
  if (!self->rcknown) return false;
  if (qvsrvRowLevelPrivileges && self->rowNumber == 0) return false;
  for (int32_t i = 0; i < self->ftblsc; i++)
    if (!rowCountKnown(memberAt(self, i))) return false;
  return true;
}

void qvtinfAssignSelfToPickList(QVTableInterface* self) {
  if (tracing(0)) ksLogMessage("qvtinfAssignSelfToPickList, %s", qvtinfDebugName(self));
  for (int32_t i = 0; i < self->plc; i++) {
    IL2Atom* descriptor = il2ListItem(self->pickList, i);
    if (!descriptor) continue;
    if (tracing(1)) ksLogMessage("   qvtinfAssignSelfToPickList, cd=%p", static_cast<void*>(descriptor));
    il2SetSlot(descriptor, IL2ColumnSlotTableInterface, self);
  }
}

// ---------------------------------------------------------------------------
// The allocator.

QVTableInterface* qvtinfAllocTableInterface(QVExecuteContext* context, IL2Atom* node, int32_t lazy,
                                            int32_t viewCheck, int32_t plan) {
  if (!context || !node) return nullptr;
  if (QVTableInterface* cached = qvecLookupInTableInterfaceCache(context, node)) return cached;

  auto* self = static_cast<QVTableInterface*>(QVCommonCalloc(1, sizeof(QVTableInterface), "QVTableInterface*1"));
  if (qvsrvDebugLevel != 0) {
    self->debugName = static_cast<char*>(QVCommonMalloc(QVDebugNameSize, "char*256"));
    setName(self, "self=%p", static_cast<void*>(self));
  }
  self->context = context;
  self->retainCount = 1;
  self->lazy = lazy;
  self->ivft = viewCheck;
  self->plan = plan;
  self->evco = QVViewCheckNone;
  self->skipCount = QVUnsetWindow;
  self->rowLimit = QVUnsetWindow;
  self->windowSkip = QVUnsetWindow;
  self->windowLimit = QVUnsetWindow;
  self->sampleKind = QVNoSample;
  self->groupIndex = QVNoGroup;
  self->groupRowId = QVSingleGroupRow;
  self->valuesPosition = QVNoValuesRow;
  self->fetchHandle = -1;
  self->joinType = QVJoinInner;
  self->metapk = IL2NoKey;
  self->pk = IL2NoKey;
  self->kind = il2Kind(node);
  self->node = node;
  self->pickList = pickListOf(context, node);
  self->plc = il2ListCount(self->pickList);
  self->columnTotal = self->plc;
  if (plan) qvgsqlReset(context);

  switch (self->kind) {
    case IL2KindCrossJoin: _initCrossJoinInterface(context, self, node); break;
    case IL2KindJoin: _initJoinInterface(context, self, node); break;
    case IL2KindUnion:
    case IL2KindExcept:
    case IL2KindIntersect: _initSetOperationInterface(context, self, node); break;
    case IL2KindTableName: _initTableInterface(context, self, node); break;
    case IL2KindValues: _initValuesInterface(context, self, node); break;
    case IL2KindSelect:
    case IL2KindSelectDistinct: _initSelectInterface(context, self, node); break;
    case IL2KindInsert: _initInsertInterface(context, self, node); break;
    case IL2KindSelectUnique: _initUniqueInterface(context, self, node); break;
    case IL2KindDelete: _initDeleteInterface(context, self, node); break;
    case IL2KindUpdate: _initUpdateInterface(context, self, node); break;
    case IL2KindSelectPrimaryKey: _initPrimaryKeyInterface(context, self, node); break;
    case IL2KindUpdateRowPrivileges:
    case IL2KindUpdateRowGroup:
    case IL2KindUpdateRowUser: _initRowPrivilegeInterface(context, self, node); break;
    default: break;
  }
  if (tracing(0))
    ksLogMessage("qvtinfAllocTableInterface, %s, hasOC=%d", qvtinfDebugName(self), qvtinfHasOuterColumn(self));
  if (contextFailed(context)) {
    qvtinfRelease(self, 1);
    return nullptr;
  }
  return self;
}

// ---------------------------------------------------------------------------
// Initialisers.

void qvtinf::_initSelectInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  IL2Atom* spec = il2Slot(node, IL2SelectSlotQuerySpec);
  setName(self, "SELECT(%p)", static_cast<void*>(self));
  context->currentTableInterface = self;
  self->evalSelect = 1;
  self->cacheable = context->statementKind == QVStatementInsert ? 0 : 1;
  self->whereNode = il2Slot(spec, IL2QuerySpecSlotWhere);
  self->groupByNode = il2Slot(spec, IL2QuerySpecSlotGroupBy);
  self->havingNode = il2Slot(spec, IL2QuerySpecSlotHaving);
  self->queryFlags = il2SlotInt(node, IL2SelectSlotFlags);
  self->extraPickList = il2Slot(spec, IL2QuerySpecSlotHiddenColumns);
  self->eplc = il2ListCount(self->extraPickList);
  // The hidden columns of ORDER BY expressions follow those of the set
  // functions, so a build table holds the values it is sorted by.
  if (IL2Atom* sortColumns = il2Slot(spec, IL2QuerySpecSlotExtraSortColumns)) {
    const int32_t n = il2ListCount(sortColumns);
    IL2Atom* all = il2MakeList(context, uint32_t(self->eplc + n));
    for (int32_t i = 0; i < self->eplc; i++) il2SetListItem(all, i, il2ListItem(self->extraPickList, i));
    for (int32_t i = 0; i < n; i++) il2SetListItem(all, self->eplc + i, il2ListItem(sortColumns, i));
    self->extraPickList = all;
    self->eplc += n;
  }
  self->columnTotal = self->plc + self->eplc;

  if ((self->queryFlags & QVQueryComputedColumns) && self->columnTotal > 0) {
    for (int32_t i = 0; i < self->columnTotal; i++) {
      IL2Atom* descriptor = columnAt(self, i);
      if (il2Kind(descriptor) != IL2KindExpressionColumnDescr) continue;
      il2SetSlot(descriptor, IL2ColumnSlotTableInterface, self);
      if (il2SlotInt(descriptor, IL2ColumnSlotTable) == QVRoleSetFunction)
        il2SetSlot(il2Slot(descriptor, IL2ColumnSlotExpression), IL2SetFunctionSlotAccumulator, self);
    }
  }

  self->rcknown = !self->whereNode && !self->havingNode ? 1 : 0;
  if (self->groupByNode || self->havingNode) self->lazy = 0;
  if (self->queryFlags & QVQueryAggregate) {
    self->aggregate = 1;
    self->lazy = 0;
  }
  // GROUP BY or HAVING without a set function groups all the same: the
  // interface's own copy of the flags marks it as grouping, so that fetch
  // preparation hands its rows to the grouping (an aggregate it is not).
  if ((self->groupByNode || self->havingNode) && !(self->queryFlags & QVQueryGrouping))
    self->queryFlags |= QVQuerySetFunction;

  IL2Atom* references = il2Slot(il2Slot(spec, IL2QuerySpecSlotFrom), IL2FromClauseSlotReferences);
  for (int i = 0; i < il2ListCount(references); i++) {
    IL2Atom* reference = il2ListItem(references, i);
    IL2Atom* primary = il2Slot(reference, IL2TableReferenceSlotPrimary);
    IL2Atom* sample = il2Slot(reference, IL2TableReferenceSlotSample);
    QVTableInterface* member = qvtinfAllocTableInterface(
        context, primary, 1, 0, il2Kind(primary) == IL2KindTableName ? self->plan : 0);
    if (!member) return;
    addMember(self, member);
    if (contextHasException(context)) return;
    valuesMember(member);
    countOnlyMember(member, il2ListCount(references) > 1);
    if (!ownPreparation(context, member)) return;
    rowCountCheck(self, member);
    if (QVTableInterface* reader = tableReader(member))
      if (reader->tableClass == IL2TableClassDerived || reader->tableClass == IL2TableClassLocalTemporary)
        self->lazy = 0;
    if (sample) {
      uint32_t percentage = 0;
      if (!unsignedValue(context, il2Slot(sample, IL2SampleSlotSize), &percentage) || percentage < 1 ||
          percentage > 100) {
        qvsesExceptionCondition2(context, QVERR_BAD_VALUE, "SAMPLE");
        continue;
      }
      member->sampleKind = il2SlotInt(sample, IL2SampleSlotKind);
      member->samplePercentage = int32_t(percentage);
    }
    indexList(context, member, il2Slot(reference, IL2TableReferenceSlotKeyColumns));
  }

  if (IL2Atom* limit = il2Slot(spec, IL2QuerySpecSlotLimit)) {
    uint32_t skip = 0, rows = 0;
    if (unsignedValue(context, il2ListItem(limit, 0), &skip) && unsignedValue(context, il2ListItem(limit, 1), &rows) &&
        skip <= uint32_t(INT32_MAX) && rows <= uint32_t(INT32_MAX)) {
      self->skipCount = self->windowSkip = int32_t(skip);
      self->rowLimit = self->windowLimit = int32_t(rows);
      // The window goes down to the index only when each row it selects is
      // a row of the result: DISTINCT and grouping make fewer of them.
      const bool rowForRow = !self->aggregate && !self->groupByNode && !self->havingNode &&
                             self->kind != IL2KindSelectDistinct && !(self->queryFlags & QVQueryGrouping);
      if (il2ListCount(self->whereNode) == 1 && rowForRow && self->ftblsc <= 1) {
        forFirstMemberChain(self, [&](QVTableInterface* t) {
          qvqoptSetRowWindow(t->indexList, self->skipCount, self->rowLimit, self);
        });
        qvqoptSetRowWindow(self->indexList, self->skipCount, self->rowLimit, self);
      }
    }
  }

  if (self->whereNode) {
    if (!self->ivft) {
      _executeWhereStage1(self, self->whereNode);
    } else if (self->ftblsc == 1 && memberAt(self, 0) && memberAt(self, 0)->table &&
               context->statementKind == QVStatementSearchedUpdate) {
      _executeWhereStage1(self, self->whereNode);
      self->checkTarget = memberAt(self, 0);
    } else {
      QVTableInterface* target = memberAt(self, 0);
      while (target && !target->table && memberAt(target, 0)) target = memberAt(target, 0);
      self->checkTarget = target;
      if (!self->sinfo.where) self->sinfo.where = qvaAllocInit(0);
      for (int i = 0; i < il2ListCount(self->whereNode); i++) qvaAddObject(self->sinfo.where, il2ListItem(self->whereNode, i));
    }
  }

  if (self->plc == 1) {
    IL2Atom* only = il2ListItem(self->pickList, 0);
    if (il2Kind(only) == IL2KindExpressionColumnDescr && il2SlotInt(only, IL2ColumnSlotTable) == QVRoleSetFunction) {
      // A HAVING may refuse the one row: such a count is grouped.
      if (isCountRows(only) && !self->havingNode) {
        self->countOnly = 1;
        self->lazy = 1;
        self->aggregate = 0;
      } else {
        self->countOnly = 0;
      }
    } else if (il2Kind(only) == IL2KindViewColumnDescr) {
      if (auto* owner = static_cast<QVTableInterface*>(il2SlotPtr(only, IL2ColumnSlotTableInterface)))
        self->countOnly = owner->countOnly;
    }
  }

  // A lone COUNT(*) is one row, nothing to remove: DISTINCT set up on it
  // would build its row while the count-only flag went on counting the rows
  // built (one).
  if (self->kind == IL2KindSelectDistinct && !self->countOnly) {
    if (self->aggregate) {
      self->lazy = 0;
      self->distinct = 0;
    } else {
      qvtinfPrepareDistinct(self, 0, 0);
    }
  }
}

void qvtinfPrepareDistinct(QVTableInterface* self, int32_t stopAtDuplicate, int32_t nullsDistinct) {
  if (!self || self->distinct) return;
  self->stopAtDuplicate = stopAtDuplicate;
  self->nullsDistinct = nullsDistinct;
  self->distinct = 1;
  if (!self->collationKeys) self->collationKeys = collationKeys(self->context, self, self->columnTotal, "CollationPKs");
  if (self->rcknown) {
    QVDecimal count;
    if (qvtinfRowCount(self, &count) != 0 || qvdecCompareInt(&count, 2) >= 0) self->rcknown = 0;
  }
  if (!self->rcknown) self->lazy = 0;
}

// Both sides are members; USING and NATURAL name each common column from
// both sides.
void qvtinf::_initCrossJoinInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "CROSS JOIN(%p)", static_cast<void*>(self));
  self->evalSelect = 1;
  const uint32_t sides[] = {IL2JoinSlotLeft, IL2CrossJoinSlotRight};
  for (uint32_t side : sides) {
    IL2Atom* reference = il2Slot(node, int(side));
    QVTableInterface* member =
        qvtinfAllocTableInterface(context, il2Slot(reference, IL2TableReferenceSlotPrimary), 1, 0, 0);
    if (!member) return;
    addMember(self, member);
    valuesMember(member);
    countOnlyMember(member, true);
    if (!ownPreparation(context, member)) return;
    if (side == IL2JoinSlotLeft) rowCountCheck(self, member);
    indexList(context, member, il2Slot(reference, IL2TableReferenceSlotKeyColumns));
  }
  qvtinfAssignSelfToPickList(self);
}

namespace {

// A member or any of its members (recursively) has WHERE components.
bool hasWhereComponent(const QVTableInterface* t) {
  if (!t) return false;
  if (il2ListCount(t->whereNode) > 0) return true;
  for (int32_t i = 0; i < t->ftblsc; i++)
    if (hasWhereComponent(memberAt(t, i))) return true;
  return false;
}

// One side of a JOIN; null when the side could not be made or prepared.
QVTableInterface* joinSide(QVExecuteContext* context, QVTableInterface* self, IL2Atom* reference, int32_t otherSide) {
  QVTableInterface* member =
      qvtinfAllocTableInterface(context, il2Slot(reference, IL2TableReferenceSlotPrimary), 1, 0, 0);
  if (!member) return nullptr;
  addMember(self, member);
  if (self->joinType != QVJoinInner) {
    QVTableInterface* d = member;
    while (d->ftblsc == 1 && memberAt(d, 0)) d = memberAt(d, 0);
    if (d->ftblsc > 0 || (member->queryFlags & QVQueryExpression)) materialise(member);
    else if (self->joinType != otherSide && hasWhereComponent(member)) materialise(member);
  } else {
    valuesMember(member);
  }
  countOnlyMember(member, true);
  if (!ownPreparation(context, member)) return nullptr;
  rowCountCheck(self, member);
  indexList(context, member, il2Slot(reference, IL2TableReferenceSlotKeyColumns));
  return member;
}

}  // namespace

void qvtinf::_initJoinInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  const int32_t joinType = il2SlotInt(node, IL2JoinSlotJoinType);
  setName(self, "%s JOIN(%p)", joinType != QVJoinInner ? "OUTER" : "INNER", static_cast<void*>(self));
  if (compileOnly(context)) return;
  self->joinType = joinType;
  self->lazy = 0;
  self->outerJoin = joinType != QVJoinInner ? 1 : 0;
  self->plan = 0;
  self->evalSelect = 1;
  // The left side's WHERE materialises it unless it is the preserved one of
  // a RIGHT join, and the other way round.
  QVTableInterface* left = joinSide(context, self, il2Slot(node, IL2JoinSlotLeft), QVJoinRight);
  if (!left) return;
  QVTableInterface* right = joinSide(context, self, il2Slot(node, IL2JoinSlotRight), QVJoinLeft);
  if (!right) return;
  if (joinType != QVJoinInner && joinType != QVJoinRight) qvtinfMarkOuterJoinFeeder(left);
  if (joinType != QVJoinInner && joinType != QVJoinLeft) qvtinfMarkOuterJoinFeeder(right);
  qvtinfAssignSelfToPickList(self);
  if (IL2Atom* conditions = il2Slot(node, IL2JoinSlotConditions)) {
    if (il2SlotInt(node, IL2JoinSlotUsing) == 1) {
      for (int i = 0; i < il2ListCount(conditions); i++) {
        IL2Atom* conjunct = il2ListItem(conditions, i);
        IL2Atom* l = il2Slot(conjunct, IL2ComparisonSlotLeft);
        IL2Atom* r = il2Slot(conjunct, IL2ComparisonSlotRight);
        if (l && !il2Slot(l, IL2ColumnSlotTableInterface)) il2SetSlot(l, IL2ColumnSlotTableInterface, left);
        if (r && !il2Slot(r, IL2ColumnSlotTableInterface)) il2SetSlot(r, IL2ColumnSlotTableInterface, right);
      }
    }
    self->rcknown = 0;
    _executeWhereStage1(self, conditions);
  }
}

void qvtinf::_initSetOperationInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  const char* name = self->kind == IL2KindExcept ? "EXCEPT" : self->kind == IL2KindIntersect ? "INTERSECT" : "UNION";
  setName(self, "%s(%p)", name, static_cast<void*>(self));
  self->evalSelect = 1;
  self->lazy = 0;
  self->rcknown = 0;
  self->plan = 0;
  self->quantifier = il2SlotInt(node, IL2SetOperationSlotQuantifier);
  // a op b op c with one quantifier is one operation of three members, in
  // the order of the text; another kind or quantifier nests.
  QVArray* operands = qvaAllocInit(0);
  qvaAddObject(operands, il2Slot(node, IL2SetOperationSlotRight));
  IL2Atom* left = il2Slot(node, IL2SetOperationSlotLeft);
  while (il2Kind(left) == self->kind && il2SlotInt(left, IL2SetOperationSlotQuantifier) == self->quantifier) {
    qvaAddObject(operands, il2Slot(left, IL2SetOperationSlotRight));
    left = il2Slot(left, IL2SetOperationSlotLeft);
  }
  qvaAddObject(operands, left);
  for (int32_t i = qvaCount(operands) - 1; i >= 0; i--) {
    auto* operand = static_cast<IL2Atom*>(qvaObjectAtIndex(operands, i));
    addMember(self, qvtinfAllocTableInterface(context, operand, 1, 0, 0));
  }
  qvaRelease(operands);
  // The flags of the operands' SELECTs: one that reads an enclosing row
  // makes the whole operation depend on it, so its rows are never kept
  // across rows of that query (a scalar subquery's cache, the interface
  // cache).
  if (qvtinfQueryReadsOuterRow(node)) self->queryFlags |= QVQueryOuterReference;
  self->collationKeys = collationKeys(context, self, self->plc, "CollationPKs*2");
  qvtinfAssignSelfToPickList(self);
}

void qvtinf::_initTableInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  IL2Atom* table = il2ListItem(il2Slot(node, IL2TableNameSlotTables), 0);
  if (isView(table)) {
    _initViewInterface(context, self, table);
    return;
  }
  self->tableClass = il2SlotInt(table, IL2TableSlotClass);
  self->rcknown = 1;
  self->lazy = 1;
  self->metapk = il2SlotInt(table, IL2TableSlotKey);
  self->pk = il2SlotInt(table, IL2TableSlotStorageId);
  self->cacheable = 1;
  if (self->debugName) {
    char root[QVCAT_ROOT_NAME_SIZE] = "";
    if (self->metapk == self->pk && qvcatRootTableName(context, self->metapk, root)) {
      setName(self, "%s(%p, rmeta=%d)", root, static_cast<void*>(self), self->metapk);
    } else {
      QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_TABLES), self->metapk);
      uint32_t length = 0;
      const char* text = row ? qvcatTextColumn(row, 3, &length) : nullptr;
      setName(self, "%.*s(%p, meta=%d, data=%d)", int(text ? length : 0), text ? text : "", static_cast<void*>(self),
              self->metapk, self->pk);
      if (row) qvtReleaseRow(row);
    }
  }
  if (compileOnly(context)) {
    self->rcknown = 0;
    return;
  }
  self->table = qvcatOpenTableForRead(context, self->pk);
  if (!self->table) return;
  qvtinfAssignSelfToPickList(self);
}

namespace {

// The row of a VALUES list given by a subquery: its first row's values;
// NULLs when it has none; 303 when it has a second.
void valuesFromSubquery(QVExecuteContext* context, QVTableInterface* self, IL2Atom* row, QVExpr* values,
                        int32_t columns, bool* failed) {
  QVTableInterface* query = qvtinfAllocTableInterface(context, row, 1, 0, 0);
  if (!query || !qvtinfPrepareTableForFetch(query)) {
    qvtinfRelease(query, 1);
    *failed = true;
    return;
  }
  if (!qvtinfPrepareFirstRow(query)) {
    for (int32_t j = 0; j < columns; j++) values[j].isNull = 1;
  } else if (il2Kind(row) == IL2KindSelectUnique) {
    qvexecSetType(&values[0], il2Slot(row, IL2SlotType));
    values[0].ival = query->uniqueValue;
    values[0].isLoaded = 1;
    auto* stored = static_cast<uint8_t*>(values[0].inlineHandle);
    store_be32(stored, uint32_t(query->uniqueValue));
    values[0].stored = stored;
    values[0].length = 4;
    values[0].isLoaded = 0;
  } else {
    for (int32_t j = 0; j < columns; j++) {
      QVExpr value;
      qvexecClearValue(&value);
      qvtinfGetValueAtIndex(query, j, &value);
      qvexecLoadValue(&value);
      // The subquery's rows go with its interface (a build table is
      // dropped): texts and bit strings are copied into the statement's zone.
      if (!value.isNull && (value.chars || value.bits)) {
        const char* bytes = value.chars ? value.chars : reinterpret_cast<const char*>(value.bits);
        const bool bits = !value.chars;
        qvevalSetText(context, &value, bytes, value.length);
        if (bits) {
          value.bits = reinterpret_cast<const uint8_t*>(value.chars);
          value.chars = nullptr;
        }
      }
      qvexecCopyValue(&values[j], &value);
    }
    if (qvtinfPrepareNextRow(query)) qvsesExceptionCondition(context, QVERR_ROW_SUBQUERY_ROWS);
  }
  (void)self;
  qvtinfRelease(query, 1);
}

}  // namespace

void qvtinf::_initValuesInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "VALUES(%p)", static_cast<void*>(self));
  self->lazy = 1;
  self->pk = IL2NoKey;
  self->plan = 0;
  self->valuesPosition = QVNoValuesRow;
  self->rcknown = 1;
  IL2Atom* rows = il2Slot(node, IL2ValuesSlotRows);
  IL2Atom* columns = il2Slot(il2ListItem(il2Slot(node, IL2ValuesSlotTables), 0), IL2TableSlotColumns);
  const int32_t n = il2ListCount(columns);
  self->valuesCount = il2ListCount(rows);
  self->valuesColumns = n;
  self->valuesRows = static_cast<QVExpr**>(
      QVCommonCalloc(size_t(self->valuesCount > 0 ? self->valuesCount : 1), sizeof(QVExpr*), "QVExpr**"));
  for (int32_t r = 0; r < self->valuesCount; r++) {
    auto* values =
        static_cast<QVExpr*>(QVCommonCalloc(size_t(n > 0 ? n : 1), sizeof(QVExpr), "QVExpr*3"));
    for (int32_t j = 0; j < (n > 0 ? n : 1); j++) qvexecClearValue(&values[j]);
    self->valuesRows[r] = values;
    IL2Atom* row = il2ListItem(rows, r);
    if (il2Kind(row) == IL2KindList) {
      for (int32_t j = 0; j < n && j < il2ListCount(row); j++) {
        QVExpr value;
        qvexecEvaluateExpression(context, il2ListItem(row, j), &value);
        qvexecLoadValue(&value);
        QVExpr converted;
        qvexecConvertValue(context, &value, il2Slot(il2ListItem(columns, j), IL2ColumnSlotType), &converted, 1);
        qvexecCopyValue(&values[j], &converted);
      }
    } else {
      bool failed = false;
      valuesFromSubquery(context, self, row, values, n, &failed);
      if (failed) return;
    }
  }
  qvtinfAssignSelfToPickList(self);
}

namespace {

// The target of a data-changing statement opened for writing; false when a
// view took over or the table could not be opened.
bool openTarget(QVExecuteContext* context, QVTableInterface* self, IL2Atom* target, bool withMeta) {
  if (isView(target)) {
    qvtinf::_initViewInterface(context, self, target);
    return false;
  }
  self->lazy = 1;
  self->pk = il2SlotInt(target, IL2TableSlotStorageId);
  if (withMeta) self->metapk = il2SlotInt(target, IL2TableSlotKey);
  self->table = qvcatOpenTableForUpdate(context, self->pk);
  return self->table != nullptr;
}

}  // namespace

void qvtinf::_initInsertInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "INSERT(%p)", static_cast<void*>(self));
  if (!openTarget(context, self, il2Slot(node, IL2InsertSlotTarget), true)) return;
  self->rcknown = 1;
  qvtinfAssignSelfToPickList(self);
}

void qvtinf::_initUniqueInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "UNIQUE(%p)", static_cast<void*>(self));
  IL2Atom* target = il2Slot(node, 2);
  if (isView(target)) {
    _initViewInterface(context, self, target);
    return;
  }
  self->lazy = 1;
  self->rcknown = 1;
  self->pk = il2SlotInt(target, IL2TableSlotStorageId);
  self->table = qvcatOpenTableForUpdate(context, self->pk);
  if (!self->table) return;
  self->uniqueValue = int32_t(qvtNextUniqueNumber(self->table));
  if (gServices->qvsesSetLastRowIndex && context->session)
    gServices->qvsesSetLastRowIndex(context->session, self->uniqueValue);
}

namespace {

// Searched DELETE and UPDATE and the row-privilege UPDATEs share their
// shape: a target, a WHERE node and key descriptions.
void initChangeTarget(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node, IL2Atom* where,
                      IL2Atom* keyDescriptions, bool searched, bool whereOnException) {
  if (searched) context->currentTableInterface = self;
  self->evalSelect = 1;
  indexList(context, self, keyDescriptions);
  self->whereNode = where;
  IL2Atom* target = il2Slot(node, 1);
  if (isView(target)) {
    qvtinf::_initViewInterface(context, self, target);
  } else {
    if (!openTarget(context, self, target, searched)) return;
    qvtinfAssignSelfToPickList(self);
  }
  self->rcknown = where ? 0 : 1;
  // A change has no SELECT whose summary says that a subquery of its WHERE
  // reads the changed row (x IN (SELECT ... WHERE q.f = t.d)): take it
  // that one may, so that no index search takes such a subquery's values
  // before a row is read (it found none or the wrong rows).
  self->queryFlags |= QVQueryInnerRefersToFrom;
  if (where && (whereOnException || !qvtinf::contextHasException(context))) qvtinf::_executeWhereStage1(self, where);
}

}  // namespace

void qvtinf::_initDeleteInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "DELETE(%p)", static_cast<void*>(self));
  initChangeTarget(context, self, node, il2Slot(node, IL2DeleteSlotWhere),
                   il2Slot(il2Slot(node, IL2DeleteSlotConstraints), IL2TableConstraintsSlotKeyColumns), true, true);
}

void qvtinf::_initUpdateInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "UPDATE(%p)", static_cast<void*>(self));
  initChangeTarget(context, self, node, il2Slot(node, IL2UpdateSlotWhere),
                   il2Slot(il2Slot(node, IL2UpdateSlotConstraints), IL2TableConstraintsSlotKeyColumns), true, false);
}

void qvtinf::_initRowPrivilegeInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node) {
  setName(self, "ROW PRIVILEGES(%p)", static_cast<void*>(self));
  initChangeTarget(context, self, node, il2Slot(node, IL2UpdateRowOwnerSlotWhere),
                   il2Slot(il2Slot(node, IL2UpdateRowOwnerSlotConstraints), IL2TableConstraintsSlotKeyColumns), false, false);
}

void qvtinf::_initPrimaryKeyInterface(QVExecuteContext*, QVTableInterface* self, IL2Atom* node) {
  setName(self, "PRIMARY KEY(%p)", static_cast<void*>(self));
  self->rcknown = 0;
  self->pk = il2SlotInt(node, IL2SelectPrimaryKeySlotTable);
}

void qvtinf::_initViewInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* view) {
  setName(self, "VIEW(%p)", static_cast<void*>(self));
  QVTRow* row = qvcatRowByKey(context, qvcatTableId(context, QVBT_VIEWS), il2SlotInt(view, IL2TableSlotKey));
  uint32_t length = 0;
  const char* checkOption = row ? qvcatTextColumn(row, 3, &length) : nullptr;
  const char option = checkOption && length > 0 ? checkOption[0] : 'N';
  const char* mapping = row ? qvcatTextColumn(row, 4, &length) : nullptr;
  const bool mapColumns = mapping && length > 0 && mapping[0] == 'Y';
  if (row) qvtReleaseRow(row);

  int32_t innerMode = QVViewCheckNone, request = 0;
  if (context->viewCheckRequested == 1) {
    request = 1;
    if (option == 'N') {
      innerMode = context->viewCheckCascade;
    } else if (option == 'L') {
      context->viewCheckNeeded = 1;
      innerMode = context->viewCheckCascade == 1 ? QVViewCheckCascaded : QVViewCheckLocal;
    } else {
      context->viewCheckCascade = 1;
      context->viewCheckNeeded = 1;
      innerMode = QVViewCheckCascaded;
    }
  }
  QVTableInterface* member =
      qvtinfAllocTableInterface(context, il2Slot(view, IL2ViewTableSlotQuery), self->lazy, request, self->plan);
  if (!member) return;
  addMember(self, member);
  if (contextHasException(context)) return;
  if (member->countOnly) materialise(member);
  if (!ownPreparation(context, member)) return;
  member->evco = innerMode;
  self->rcknown = member->rcknown;
  self->kind = IL2KindSelect;
  self->lazy = 1;
  self->countOnly = member->countOnly;
  if (mapColumns) {
    self->viewColumnMapping = 1;
    for (int32_t i = 0; i < self->plc && i < member->plc; i++) {
      IL2Atom* descriptor = il2ListItem(self->pickList, i);
      IL2Atom* inner = il2ListItem(member->pickList, i);
      il2SetSlot(descriptor, IL2ColumnSlotPosition, il2SlotInt(inner, IL2ColumnSlotPosition));
      il2SetSlot(descriptor, IL2ColumnSlotTableInterface, il2SlotPtr(inner, IL2ColumnSlotTableInterface));
    }
  } else {
    qvtinfAssignSelfToPickList(self);
  }
}

// ---------------------------------------------------------------------------
// Row count.

int32_t qvtinfHasOuterColumn(const QVTableInterface* self) {
  return self && (self->queryFlags & QVQueryOuterReference) ? 1 : 0;
}

int32_t qvtinfQueryReadsOuterRow(const IL2Atom* query) {
  switch (query ? il2Kind(query) : 0) {
    case IL2KindSelect:
    case IL2KindSelectDistinct: return (il2SlotInt(query, IL2SelectSlotFlags) & QVQueryOuterReference) ? 1 : 0;
    case IL2KindUnion:
    case IL2KindExcept:
    case IL2KindIntersect:
      return qvtinfQueryReadsOuterRow(il2Slot(query, IL2SetOperationSlotLeft)) ||
                     qvtinfQueryReadsOuterRow(il2Slot(query, IL2SetOperationSlotRight))
                 ? 1
                 : 0;
    default: return 0;
  }
}

int qvtinfRowCount(QVTableInterface* self, QVDecimal* count) {
  if (qvsrvRowLevelPrivileges) {
    qvdecFromInt(count, self->rowNumber);
    return 0;
  }
  if (self->countOnly || self->aggregate || self->kind == IL2KindSelectUnique) {
    qvdecFromInt(count, 1);
    return 0;
  }
  if (self->empty) {
    qvdecFromInt(count, 0);
    return 0;
  }
  if (self->restrictedRows) {
    qvdecFromInt(count, qvtrsCount(self->restrictedRows));
    return 0;
  }
  if (self->rowArray) {
    qvdecFromInt(count, self->rowArrayCount);
    return 0;
  }
  if (self->table) {
    qvdecFromInt(count, qvtRowCount(self->table));
    return 0;
  }
  if (self->kind == IL2KindValues) {
    qvdecFromInt(count, self->valuesCount);
    return 0;
  }
  if (self->ftblsc == 0) {
    qvdecFromInt(count, 0);
    return 0;
  }
  qvdecFromInt(count, 1);
  for (int32_t i = 0; i < self->ftblsc; i++) {
    QVTableInterface* member = memberAt(self, i);
    if (!member) continue;
    QVDecimal part, product;
    if (qvtinfRowCount(member, &part) != 0) return 3;
    if (qvdecMultiply(&product, count, &part) != 0) return 3;
    *count = product;
  }
  return 0;
}
