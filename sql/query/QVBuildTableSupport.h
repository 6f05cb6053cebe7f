// What the build-table modules share (contract in QVBuildTableAlgorithms.h):
// the columns of a build row, reading and writing a build column as a value,
// collations, and the sort keys that grouping and ORDER BY order rows by.
// Internal to sql/query.
#pragma once

#include <cstdint>
#include <vector>

#include "IL2Kinds.h"
#include "QVExecValues.h"
#include "QVTRow.h"
#include "QVTableInterface.h"

namespace qvbuild {

// Column i of the build table: the pick list, then the extra pick list.
IL2Atom* columnAt(const QVTableInterface* t, int32_t i);
// The first build column that holds an ORDER BY expression (the SELECT
// initialiser appends them after the hidden columns); columnTotal when none.
int32_t sortColumnsStart(const QVTableInterface* t);
// The role of an expression column (slot 5), 0 for any other column.
int32_t roleOf(const IL2Atom* column);
// The set-function node of a role-4 column, else null.
IL2Atom* setFunctionOf(const IL2Atom* column);
// The collation id a collation name node stands for; IL2NoKey for none.
int32_t collationOf(QVExecuteContext* context, const IL2Atom* collation);
// The collation of a CHARACTER or VARCHAR type, IL2NoKey for other types.
int32_t typeCollation(QVExecuteContext* context, const IL2Atom* type);

// A build column of a row as a value of the type: its stored bytes, not
// loaded, or NULL.
void rowValue(QVTRow* row, int32_t column, const IL2Atom* type, QVExpr* value);
// Stores the value into the column, converted to the type when its stored
// form is not already the type's; 1, or 0 after a conversion error (in the
// context) or a refused store.
int storeValue(QVExecuteContext* context, QVTRow* row, int32_t column, const IL2Atom* type, QVExpr* value);
// Frees the interface's grouping plan (QVGrouping.cpp).
void freeGroupingPlan(QVTableInterface* t);
// The table layer's error of the build table as an exception; returns 0.
int tableFailure(QVTableInterface* t);

// One key of a sort: a build column, its collation and direction (+1
// ascending, -1 descending) and its type.
struct SortKey {
  int32_t column;
  int32_t collation;
  int32_t direction;
  const IL2Atom* type;
};

// Orders rows[0, count) by keys[depth], then each run of equal keys by the
// next key; every key of a row is read once per level. Equal means: both
// NULL, or comparing equal under the key's collation. onGroup, when given,
// is called for every run of rows equal on all keys, in order; its 0 stops
// the walk and is returned.
template <typename OnGroup>
int sortByKeys(QVExecuteContext* context, const std::vector<SortKey>& keys, size_t depth, QVTRow** rows,
               int32_t count, OnGroup& onGroup);

// The non-template core: sorts rows by one key and returns the boundaries
// of its runs of equal keys (run k is [runs[k], runs[k+1])).
void sortByKey(QVExecuteContext* context, const SortKey& key, QVTRow** rows, int32_t count, std::vector<int32_t>* runs);

template <typename OnGroup>
int sortByKeys(QVExecuteContext* context, const std::vector<SortKey>& keys, size_t depth, QVTRow** rows,
               int32_t count, OnGroup& onGroup) {
  if (depth == keys.size()) return onGroup(rows, count);
  std::vector<int32_t> runs;
  sortByKey(context, keys[depth], rows, count, &runs);
  for (size_t k = 0; k + 1 < runs.size(); k++) {
    const int32_t n = runs[k + 1] - runs[k];
    const int ok = n > 1 || depth + 1 == keys.size() ? sortByKeys(context, keys, depth + 1, rows + runs[k], n, onGroup)
                                                     : onGroup(rows + runs[k], n);
    if (!ok) return 0;
  }
  return 1;
}

}  // namespace qvbuild
