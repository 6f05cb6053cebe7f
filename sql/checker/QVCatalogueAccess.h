// Definition-schema access: the thin layer through which the checker and
// the executors read and write catalogue rows inside the statement's
// transaction (the context's transaction field).
//
// Tables are named by the ids of QVBaseTableInfo (the context's
// baseTableInfo and baseTableHandler). Every row returned is retained and
// the caller releases it (qvtReleaseRow); every row set likewise
// (qvtrsRelease). A lookup whose table cannot be opened adds an exception
// condition with the transaction's error code and answers null.
//
// Keyed lookups all pass through one function of the source file
// (selectByKey): index n of a catalogue table is its built-in index n
// (QVCatalogueSchema.h), selected through the table layer
// (qvtSelectViaIndex, qvtFetchViaIndex); a table without that stored index
// (a database made before its catalogue had indexes) is scanned by the
// index's columns instead.
//
// Key parts: a 32-bit part is 4 bytes big-endian, a name part the name's
// bytes without a NUL. Names compare under the identifier rule, since the
// name columns carry that collation.
//
// Threads: a context and its transaction belong to one thread; nothing
// here locks. The collation and translation seams filled here
// (qvcatInstallSeams) are set once at start-up.
#pragma once

#include <cstdint>

struct QVExecuteContext;
struct QVTTableHandle;
struct QVTRow;
struct QVTRowSet;
struct QVTTransaction;
struct QVBaseTableInfo;

constexpr int32_t QVCAT_NONE = 0x7FFFFFFF;
// Room for any table name ROOT_TABLES lists, with its NUL.
constexpr uint32_t QVCAT_ROOT_NAME_SIZE = 260;

enum : int32_t {
  QVCAT_ERR_NO_UPGRADE = 382,  // the insert operations' out error
};

// The context's info, or null.
const QVBaseTableInfo* qvcatInfo(QVExecuteContext* context);
// The table id of a slot of the context's info (0 without one).
int32_t qvcatTableId(QVExecuteContext* context, int32_t slot);

// --- Opening --------------------------------------------------------------------------------
QVTTableHandle* qvcatOpenTableForRead(QVExecuteContext* context, int32_t tableId);
QVTTableHandle* qvcatOpenTableForUpdate(QVExecuteContext* context, int32_t tableId);

// --- Rows -----------------------------------------------------------------------------------
// 0x7FFFFFFF for no row, NULL, or a value that is not 4 bytes.
int32_t qvcatIntColumn(QVTRow* row, uint32_t column);
// Full scan; column 1 under the identifier rule; opened for writing with update.
QVTRow* qvcatRowByName(QVExecuteContext* context, int32_t tableId, const char* name, int update);
// Index 0 with (key, name).
QVTRow* qvcatRowByKeyAndName(QVExecuteContext* context, int32_t tableId, int32_t key, const char* name);
// The row whose row id is key.
QVTRow* qvcatRowByKey(QVExecuteContext* context, int32_t tableId, int32_t key);
QVTRow* qvcatRowByIntKey(QVExecuteContext* context, int32_t tableId, int32_t key, int index);
QVTRow* qvcatRowByTwoIntKeys(QVExecuteContext* context, int32_t tableId, int32_t key1, int32_t key2, int index);
// Null instead of an empty set.
QVTRowSet* qvcatRowsByIntKey(QVExecuteContext* context, int32_t tableId, int32_t key, int index);
QVTRowSet* qvcatRowsByTwoIntKeys(QVExecuteContext* context, int32_t tableId, int32_t key1, int32_t key2,
                                 int index);
// Column 0: the row with that id; else the first row whose 32-bit column
// holds value (full scan).
QVTRow* qvcatRowByColumnValue(QVExecuteContext* context, int32_t tableId, uint32_t column, int32_t value);
QVTRowSet* qvcatRowsByColumnValue(QVExecuteContext* context, int32_t tableId, uint32_t column, int32_t value);
// TABLE_CONSTRAINTS rows whose index-1 key is the table key, and whose
// constraint (through CONSTRAINTS) is named name.
QVTRowSet* qvcatRowsByKeyAndName(QVExecuteContext* context, int32_t key, const char* name);

// --- Root tables ----------------------------------------------------------------------------
int32_t qvcatRootTableId(QVExecuteContext* context, const char* name);
// buffer: QVCAT_ROOT_NAME_SIZE bytes. Null when the id is not listed.
char* qvcatRootTableName(QVExecuteContext* context, int32_t tableId, char* buffer);

// --- Rows written at connect time -----------------------------------------------------------
// A name longer than a catalogue name column holds is refused (null, the
// out error 0, and semantic error 5 with the name).
QVTRow* qvcatInsertUserRow(QVExecuteContext* context, const char* name, int32_t* error);
QVTRow* qvcatInsertSchemaRow(QVExecuteContext* context, const char* name, int32_t* error);

// Fills the catalogue seams of the collation and translation managers with
// the functions above; called once at start-up, before they load.
void qvcatInstallSeams();
