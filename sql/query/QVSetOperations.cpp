// UNION, EXCEPT and INTERSECT into the build table (contract in
// QVBuildTableAlgorithms.h).
//
// Every operation indexes the build table over all its columns (index 0)
// and finds equal rows through it (qvtFindEqualRow: NULLs equal NULLs, text
// compares under each column's collation). A row of an operand is filled
// column by column from the operand's own pick list, converted to the
// result column's type. A row found to be a duplicate is never kept: its
// slot is filled again by the next row (also across operands), and a slot
// left over at the end is deleted.
//
// EXCEPT deletes one stored copy per row of a later operand. INTERSECT
// keeps the stored rows that a later operand matched; with ALL each
// operand row matches one copy, and the matched copies are written anew
// after each later operand, so a third operand intersects with the result
// of the first two (multiplicity: the smallest count among the operands).
//
// The members are released when their rows are in, and the member list
// goes; the interface then reads only its build table.
#include "IL2Kinds.h"
#include "QVArray.h"
#include "QVBuildTableAlgorithms.h"
#include "QVBuildTableSupport.h"
#include "QVBuildTable.h"
#include "QVExecuteContext.h"
#include "QVTRowSet.h"
#include "QVTTableHandle.h"
#include "QVTIncoreIndex.h"

namespace {

QVTableInterface* operand(QVTableInterface* t, int32_t i) {
  return static_cast<QVTableInterface*>(qvaObjectAtIndex(t->members, i));
}

// The operation's row in progress: a new row, or the slot of a duplicate
// that goes back.
struct Slot {
  QVTTableHandle* build;
  QVTRow* row = nullptr;

  QVTRow* take() {
    if (!row) row = qvtInsertRow(build);
    return row;
  }
  // The row is kept: the next one takes a new slot.
  void keep() {
    qvtReleaseRow(row);
    row = nullptr;
  }
  void drop() {
    if (!row) return;
    qvtMarkRowDeleted(row);
    qvtReleaseRow(row);
    row = nullptr;
  }
};

// The operand's current row into the build row; 0 after an error.
int fill(QVTableInterface* t, QVTableInterface* member, QVTRow* row) {
  for (int32_t i = 0; i < t->plc; i++) {
    QVExpr value;
    qvexecClearValue(&value);
    qvtinfGetValueAtIndex(member, i, &value);
    if (value.convStatus != 0) return 0;
    if (!qvbuild::storeValue(t->context, row, i, il2Slot(qvbuild::columnAt(t, i), IL2ColumnSlotType), &value))
      return 0;
  }
  return 1;
}

// Steps every row of the operand: each(row filled) -> 1 go on, 0 failed.
template <typename Each>
int eachRow(QVTableInterface* t, QVTableInterface* member, Slot& slot, Each each) {
  if (!member) return 1;
  for (int more = qvtinfPrepareFirstRow(member); more; more = qvtinfPrepareNextRow(member)) {
    QVTRow* row = slot.take();
    if (!row) return qvbuild::tableFailure(t);
    if (!fill(t, member, row) || !each(row)) return 0;
  }
  return 1;
}

// The first operand (or every operand of a UNION): duplicates dropped
// unless ALL.
int keepRows(QVTableInterface* t, QVTableInterface* member, Slot& slot) {
  const bool all = t->quantifier == QVSetQuantifierAll;
  return eachRow(t, member, slot, [&](QVTRow* row) {
    if (all) {
      qvtEndRowUpdate(row);
      slot.keep();
      return 1;
    }
    QVTRow* equal = qvtFindEqualRow(row, 1);
    if (equal && equal != row) {
      qvtReleaseRow(equal);  // the slot goes to the next row
    } else {
      if (equal) qvtReleaseRow(equal);
      slot.keep();
    }
    return 1;
  });
}

void releaseMembers(QVTableInterface* t) {
  for (int32_t i = 0; i < t->ftblsc; i++) qvtinfRelease(operand(t, i), 1);
  qvaSetReleaseObjects(t->members, 0);
  qvaRelease(t->members);
  t->members = nullptr;
  t->ftblsc = 0;
}

// Every live row of the build table, retained, in row order.
std::vector<QVTRow*> liveRows(QVTTableHandle* build) {
  std::vector<QVTRow*> rows;
  QVTScan scan{};
  for (QVTRow* row = qvtFirstRow(&scan, build); row; row = qvtNextRow(&scan)) rows.push_back(row);
  return rows;
}

// A new row holding the stored columns of source, entered in the index.
int copyRow(QVTableInterface* t, QVTTableHandle* build, QVTRow* source) {
  QVTRow* row = qvtInsertRow(build);
  if (!row) return qvbuild::tableFailure(t);
  for (int32_t i = 0; i < t->plc; i++) {
    uint32_t length = 0;
    const uint8_t* bytes = qvtGetColumnValue(source, uint32_t(i), &length);
    if (!qvtSetColumnValue(row, uint32_t(i), bytes, length)) {
      qvtReleaseRow(row);
      return qvbuild::tableFailure(t);
    }
  }
  qvtEndRowUpdate(row);
  qvtReleaseRow(row);
  return 1;
}

}  // namespace

namespace qvtinf {

int _indexAllColumns(QVTableInterface* t, QVTTableHandle* build) {
  std::vector<uint32_t> columns(size_t(t->plc > 0 ? t->plc : 1));
  for (int32_t i = 0; i < t->plc; i++) columns[size_t(i)] = uint32_t(i);
  if (qvtCreateIndex(build, 0, uint32_t(t->plc), columns.data(), 0, 2, 0, 0, nullptr, nullptr, nullptr) != 1)
    return qvbuild::tableFailure(t);
  return 1;
}

int _fillUnion(QVTableInterface* t, QVTTableHandle* build) {
  Slot slot{build};
  int ok = 1;
  for (int32_t i = 0; i < t->ftblsc && ok; i++) ok = keepRows(t, operand(t, i), slot);
  slot.drop();
  return ok;
}

int _fillExcept(QVTableInterface* t, QVTTableHandle* build) {
  Slot slot{build};
  int ok = t->ftblsc > 0 ? keepRows(t, operand(t, 0), slot) : 1;
  slot.drop();
  for (int32_t i = 1; i < t->ftblsc && ok; i++) {
    Slot probe{build};
    ok = eachRow(t, operand(t, i), probe, [&](QVTRow* row) {
      if (QVTRow* equal = qvtFindEqualRow(row, 0)) {
        qvtMarkRowDeleted(equal);
        qvtReleaseRow(equal);
      }
      return 1;
    });
    probe.drop();
  }
  return ok;
}

int _fillIntersect(QVTableInterface* t, QVTTableHandle* build) {
  const bool all = t->quantifier == QVSetQuantifierAll;
  Slot slot{build};
  int ok = t->ftblsc > 0 ? keepRows(t, operand(t, 0), slot) : 1;
  slot.drop();
  if (t->ftblsc < 2) {
    if (ok && !qvtDeleteRows(build, nullptr)) return qvbuild::tableFailure(t);
    return ok;
  }
  for (int32_t i = 1; i < t->ftblsc && ok; i++) {
    QVTRowSet* matched = qvtrsNew(build);
    Slot probe{build};
    ok = eachRow(t, operand(t, i), probe, [&](QVTRow* row) {
      QVTRow* equal = qvtFindEqualRow(row, 0);
      if (!equal) {
        // A row without partner goes; its slot serves the next row.
        return 1;
      }
      qvtrsAddRow(matched, equal);
      // With ALL each operand row matches one stored copy.
      if (all) qvtMarkRowDeleted(equal);
      qvtReleaseRow(equal);
      return 1;
    });
    probe.drop();
    // What is left is what this operand matched: the unmatched rows go, and
    // with ALL the matched copies (deleted while matching) are written anew.
    for (QVTRow* row : liveRows(build)) {
      if (ok && (all || !qvtrsContains(matched, row)) && !qvtMarkRowDeleted(row)) ok = qvbuild::tableFailure(t);
      qvtReleaseRow(row);
    }
    if (ok && all)
      for (bool more = qvtrsFirst(matched); more && ok; more = qvtrsNext(matched)) ok = copyRow(t, build, qvtrsCurrent(matched));
    qvtrsRelease(matched);
  }
  return ok;
}

int _fillSetOperation(QVTableInterface* t, QVTTableHandle* build) {
  if (!_indexAllColumns(t, build)) return 0;
  int ok = 0;
  switch (t->kind) {
    case IL2KindUnion: ok = _fillUnion(t, build); break;
    case IL2KindExcept: ok = _fillExcept(t, build); break;
    case IL2KindIntersect: ok = _fillIntersect(t, build); break;
    default: break;
  }
  releaseMembers(t);
  return ok;
}

}  // namespace qvtinf
