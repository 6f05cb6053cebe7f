// What a data change tells its neighbours that are not built yet: the
// table's triggers, its full-text indexes and the row-by-row statements of
// the transaction log. The executors (QVInsert.h, QVSearchedChange.h) call
// each hook at the point its neighbour expects; the program sets the record
// when a neighbour is built, and until then every hook is empty: no trigger
// fires, no table has a full-text index, and a statement is logged by its
// own text even where literal rows would replay more exactly (inside a
// routine, or an INSERT whose defaults drew unique numbers or read the
// clock). Set before sessions run, read only afterwards.
#pragma once

#include <cstdint>

struct IL2Atom;
struct QVExecuteContext;
struct QVTRow;
struct QVTRowSet;

// Trigger events and timings.
enum : int32_t {
  QVTriggerInsert = 0,
  QVTriggerUpdate = 1,
  QVTriggerDelete = 2,
};
enum : int32_t {
  QVTriggerBeforeRow = 0,
  QVTriggerBeforeStatement = 1,
  QVTriggerAfterRow = 2,
  QVTriggerAfterStatement = 3,
};

struct QVDataChangeHooks {
  // Fires the table's triggers of the event and timing (row: the row for
  // the row timings; changedColumns: UPDATE's column numbers from 0); 1 to
  // go on, 0 after the failure was reported.
  int (*qvexecFireTriggers)(QVExecuteContext* context, int32_t tableKey, int32_t event, int32_t timing, QVTRow* row,
                            int32_t changedCount, const int32_t* changedColumns);
  // Full-text indexes of the table, and the rows they take.
  int (*qvtvTableHasIndex)(QVExecuteContext* context, int32_t tableKey);
  void (*qvtvInsertRows)(QVExecuteContext* context, int32_t tableKey, QVTRowSet* rows);
  void (*qvtvUpdateRows)(QVExecuteContext* context, int32_t tableKey, QVTRowSet* rows, IL2Atom* columns);
  void (*qvtvDeleteRows)(QVExecuteContext* context, int32_t tableKey, QVTRowSet* rows);  // null: all
  // Literal statements of the transaction log: one per new, changed or
  // removed row (a null row for a DELETE of the whole table); 1 logged.
  int (*qvexecLogInsertRow)(QVExecuteContext* context, IL2Atom* baseTable, QVTRow* row);
  int (*qvexecLogUpdateRow)(QVExecuteContext* context, IL2Atom* setColumns, QVTRow* row, IL2Atom* baseTable,
                            IL2Atom* primaryKey);
  int (*qvexecLogDeleteRow)(QVExecuteContext* context, QVTRow* row, IL2Atom* primaryKey, IL2Atom* baseTable);
};
void qvexecSetDataChangeHooks(const QVDataChangeHooks* hooks);  // null: none
const QVDataChangeHooks* qvexecDataChangeHooks();              // never null

// The calls as the executors make them: each does nothing (and fires,
// finds or logs nothing) without its hook.
int qvexecFireTableTriggers(QVExecuteContext* context, int32_t tableKey, int32_t event, int32_t timing, QVTRow* row,
                            int32_t changedCount = 0, const int32_t* changedColumns = nullptr);
bool qvexecTableHasTextIndex(QVExecuteContext* context, int32_t tableKey);
