// Build tables: what is done with the rows fetch preparation writes into an
// interface's temporary build table (QVFetchPreparation.cpp makes the table
// and steps the combinations into it; QVBuildTable.h is the seam between
// the two). The modules:
//   QVSetOperations.cpp  UNION, EXCEPT and INTERSECT with and without ALL,
//                        and the index over all columns that finds equal rows
//   QVGrouping.cpp       incremental and sort-based grouping, the set
//                        functions, expressions over groups and HAVING
//   QVOrderBy.cpp        ORDER BY over a row array and the single-table sort
//   QVBuildTableAlgorithms.cpp  the hook record and the end of a build table
//
// Rules that hold for every module:
// - Equal rows are found through in-core indexes of the build table, never
//   by comparing rows pairwise; a row found to be a duplicate is not kept.
// - A NULL contributes nothing to SUM, AVG, MIN, MAX or COUNT(x), whichever
//   grouping runs. A SUM (and so an AVG) that no longer fits its result type
//   raises exception 230 and the statement fails: no wrapped or cut sum is
//   delivered.
// - DISTINCT set functions count each value once per group: sort-based
//   grouping (which they force) orders the group's values and skips repeats
//   (equal under the column's collation), so no index is consulted while
//   the rows are still being built.
// - Compiled descriptors that a build points at the build table (hidden
//   columns of grouping values) are copied first and given back when the
//   interface is released, so a compiled query can be run again.
// - A build table belongs to its interface: it is dropped from the
//   transaction at the interface's last release (qvtinfDropBuildTable), so a
//   long transaction does not collect one table per query. Values read from
//   its rows must be copied before the interface is released.
//
// Failure: an evaluation, conversion or store error ends the operation with
// the error in the execution context and the function returns 0; what was
// built stays with the interface and goes with it.
//
// Concurrency: an interface belongs to one context and one thread; nothing
// here is locked. The hook record is installed before sessions run.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVTRow;
struct QVTTableHandle;
struct QVTableInterface;

// Installs the build-table hooks (QVBuildTable.h) of these modules.
void qvtinfInstallBuildTableWork();

// Drops the interface's build table when it has one (the release calls it
// after the rows it held are given back).
void qvtinfDropBuildTable(QVTableInterface* tableInterface);

namespace qvtinf {

// Index 0 of the build table over the pick-list columns; 1, or 0 with the
// table layer's error code added as an exception.
int _indexAllColumns(QVTableInterface* tableInterface, QVTTableHandle* build);
// The set operation of the interface's kind fills the build table from its
// members, which it releases afterwards.
int _fillSetOperation(QVTableInterface* tableInterface, QVTTableHandle* build);
int _fillUnion(QVTableInterface* tableInterface, QVTTableHandle* build);
int _fillExcept(QVTableInterface* tableInterface, QVTTableHandle* build);
int _fillIntersect(QVTableInterface* tableInterface, QVTTableHandle* build);

// Grouping set-up before the first build row: incremental grouping unless
// a DISTINCT set function asks for sort-based grouping, the grouping
// collations, the in-core index over the grouping columns.
int _prepareGrouping(QVTableInterface* tableInterface, QVTTableHandle* build);
// One new build row into its group; reuse 1 when the row went into an
// existing group and its slot goes back.
int _accumulateGroup(QVTableInterface* tableInterface, QVTRow* row, int32_t* reuse);
// After the build rows exist: expressions over groups, sort-based grouping
// into the row array, HAVING.
int _finishGrouping(QVTableInterface* tableInterface, QVTTableHandle* build);
int _groupRows(QVTableInterface* tableInterface, int32_t depth, QVTRow** rows, int32_t count);
int _computeGroup(QVTableInterface* tableInterface, QVTRow** rows, int32_t count);
int _computeSetFunction(QVTableInterface* tableInterface, int32_t column, QVTRow** rows, int32_t count);

// ORDER BY of the interface over rows (its row array): sorted by item depth,
// then each run of equal keys by the next item.
int _sortRows(QVTableInterface* tableInterface, int32_t depth, QVTRow** rows, int32_t count);
// ORDER BY of an interface stepped in place over its one table member: the
// member's qualifying rows into its row array, sorted; no build table.
int _sortSingleTable(QVTableInterface* tableInterface);

}  // namespace qvtinf
