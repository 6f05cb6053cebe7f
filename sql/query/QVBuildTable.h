// Build tables: the work of fetch preparation that belongs to grouping, set
// operations, DISTINCT and ordering. Fetch preparation (QVFetchPreparation)
// makes the build table, steps the combinations into it and pads outer-join
// rows; what it does with the rows beyond that goes through this record,
// which the module of those algorithms fills when it is built. A query that
// needs a hook left null fails with exception 123 naming what it needs,
// before any row is built; it never yields rows without it.
//
// The record is set once before sessions run (tests may set their own) and
// only read afterwards; the hooks run on the session's thread.
#pragma once

#include <cstdint>

struct QVTableInterface;
struct QVTRow;
struct QVTTableHandle;

struct QVBuildTableHooks {
  // Grouping set-up before the rows are built (collations, the in-core
  // index over the grouping columns); 1, or 0 with the reason recorded.
  int (*prepareGrouping)(QVTableInterface* tableInterface, QVTTableHandle* build);
  // DISTINCT: index 0 of the build table over the pick-list columns.
  int (*_indexAllColumns)(QVTableInterface* tableInterface, QVTTableHandle* build);
  int (*_createIndexForDistinctSetFunctions)(QVTableInterface* tableInterface, QVTTableHandle* build);
  // UNION, EXCEPT and INTERSECT fill the build table from the members.
  int (*_fillSetOperation)(QVTableInterface* tableInterface, QVTTableHandle* build);
  // Incremental grouping of a new build row; reuse 1 when its slot goes back.
  int (*_accumulateGroup)(QVTableInterface* tableInterface, QVTRow* row, int32_t* reuse);
  // Everything after the build rows exist: group expressions, sort-based
  // grouping and HAVING; 1, or 0 after an evaluation error.
  int (*finishGrouping)(QVTableInterface* tableInterface, QVTTableHandle* build);
  // ORDER BY over the interface's row array (collected from the build table).
  int (*_sortRows)(QVTableInterface* tableInterface, int32_t depth, QVTRow** rows, int32_t count);
  // ORDER BY of a single-table interface stepped in place.
  int (*_sortSingleTable)(QVTableInterface* tableInterface);
  // One outer-join row without partner of the preserved member, which
  // stands on the row; null: qvtinfInsertPaddedRow.
  int (*_insertPaddedRow)(QVTableInterface* tableInterface, QVTTableHandle* build, QVTableInterface* preserved);
};

namespace qvtinf {
// Tables of more rows leave their own components to the residual WHERE
// list, and are scanned rather than walked as a set in later groups.
constexpr int32_t kManualWhereLimit = 39999;
}  // namespace qvtinf

void qvtinfSetBuildTableHooks(const QVBuildTableHooks* hooks);  // null: none
const QVBuildTableHooks* qvtinfBuildTableHooks();                // never null

// One outer-join row without partner of the preserved member, which stands
// on the row: its columns take the member's values, the other side's stay
// NULL (a USING or NATURAL column takes the preserved side's). 1, or 0
// after an evaluation or store error. Outer joins need it before the rest
// of the build-table work exists, so it is here, behind its hook.
int qvtinfInsertPaddedRow(QVTableInterface* tableInterface, QVTTableHandle* build, QVTableInterface* preserved);

// A new set (one reference) holding the rows of the set, which is left
// unchanged but for its cursor: the algebra of row sets changes one of its
// arguments.
struct QVTRowSet;
QVTRowSet* qvtinfCopyRowSet(QVTRowSet* set);

// The value stored into column n of a build row by its data-type code; 1
// when stored.
struct QVExpr;
int qvtinfPutBuildValue(QVTRow* row, uint32_t column, const QVExpr* value);

// Copies of the pick-list descriptors a build rewrites, and their return
// (the release of the interface calls it). Both do nothing twice.
void qvtinfSaveDescriptors(QVTableInterface* tableInterface);
void qvtinfRestoreDescriptors(QVTableInterface* tableInterface);
