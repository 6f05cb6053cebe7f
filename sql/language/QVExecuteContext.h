// The execution context: the record in which one session parses, checks and
// runs its statements. The fields the SQL language layer keeps its state in
// come first; statement execution (sql/exec/QVExecContext.h) owns the record
// as a whole, its life cycle and the fields after them.
//
// Names: the language layer's fields stand for execution's as follows:
// marker is the context kind (a compiled statement kind, 0 at the base),
// nextPlaceholder the placeholder count, il1Mark and il2Mark the two zone
// marks, sqlTextLength/Capacity/sqlText the SQL text buffer.
//
// The record stays trivially copyable: a pushed context starts as a byte
// copy of its parent. Pointers below are owned where the comment says so.
// A context is used by the one thread that runs its session; nothing in it
// is locked.
#pragma once

#include <cstdint>

#include "QVNodeZones.h"

struct QVTokenParser;
struct QVStringZone;
struct QVArray;
struct QVTTransaction;
struct QVTDatabase;
struct QVExpr;
struct IL1Atom;

enum : int32_t {
  QVDIALECT_OWN = 0,
  QVDIALECT_SYBASE = 1,
  QVDIALECT_ORACLE = 2,
};

// The node zones (QVNodeZones) come first, so node operations take the
// context itself.
struct QVExecuteContext : QVNodeZones {
  QVTokenParser* tokenParser;  // made on first use, freed with the context
  int32_t dialect;             // QVDIALECT_*
  QVStringZone* stringZone;    // newest string-zone block, same as the parser's zone head
  int32_t errorCount;          // syntax and semantic errors of the current statement list
  int32_t exceptionCount;
  int32_t nextPlaceholder;     // number the next dynamic parameter gets
  int32_t savedPlaceholder;    // kept by qvtpMark for qvtpResetToMark; 0 when none
  void* session;               // the session the replies go to; NULL in a bare context
  // Parser state.
  int32_t dynamicParameters;    // 1 while PREPARE parses its statement: "?" is allowed
  int32_t statementBlockDepth;  // nested statement lists being read (IF, WHILE bodies)
  int32_t parseDepth;           // nested productions open now (QVParseSupport.h)
  int32_t priorCount;           // PRIOR terms read since a CONNECT BY condition began
  // Nesting of clause contexts (QVContextNesting.h).
  int32_t marker;               // the clause this context stands for; 0 at the top
  QVExecuteContext* parent;     // the enclosing context; NULL at the top
  // SQL text buffer (sql/textgen/QVGenerateSQL.h): bytes written, bytes
  // allocated, the block (null before first use and after a release).
  uint32_t sqlTextLength;
  uint32_t sqlTextCapacity;
  char* sqlText;
  const char* sqlTextFailure;  // why the text since the last reset is not whole; null while it is
  int32_t sqlTextDepth;        // text writers open now
  int32_t sqlTextSecrets;      // how the writers write passwords and keys (QVGSQL_SECRETS_*)

  // Statement execution's fields. Per-statement reset and push/pop rules are
  // in sql/exec/QVExecContext.h.
  void* server;
  void* connection;
  QVTTransaction* transaction;  // the connection's current one; looked up at each reset
  QVTDatabase* database;
  void* baseTableHandler;
  void* baseTableInfo;
  int32_t checkWord;
  int32_t prepareMode;  // 0 client statements, 1 inside PREPARE, 2 internal work
  int32_t definedSchemaKey;
  const char* definedSchemaName;
  QVArray* schemaElements;
  int32_t stmtSeconds;  // time of the statement, seconds since 2001-01-01; 0: not taken
  int32_t stmtMicroseconds;
  int32_t interruptRequest;
  int32_t parseWord;
  void* domainNameNode;
  void* domainNode;
  QVExpr* domainValue;
  QVArray* parseArray;  // owned
  int32_t parseFlag;
  QVArray* tableInterfaceCache;  // keys: compiled query nodes; values: retained interfaces
  QVArray* scalarSubqueryCache;  // keys: subquery nodes; values: owned QVExpr copies
  void* constraintCache;         // owned: the checker's copies of constraint bundles
  void* parseListHead;
  int32_t catalogKey;
  int32_t schemaKey;
  int32_t characterSetKey;
  int32_t definitionSchemaKey;
  void* executeArgumentNodes;
  void* executeArgumentValues;
  void* checkList;
  void* currentTableNode;
  void* insertColumnList;
  void* dataTypeNode;
  void* typeScratch;
  void* sqlTextCharSetNode;
  QVArray* referencedObjects;
  int32_t currentRowIndex;
  void* tableDefList;
  int32_t tableDefValue;
  int32_t viewCheckRequested;
  int32_t viewCheckNeeded;
  int32_t viewCheckCascade;
  void* routineVariables;
  void* variableType;
  QVExpr* variableValue;
  QVArray* declaredVariables;  // owns its elements
  int32_t logStatement;
  int32_t statementKind;
  int32_t endIdleTransaction;  // 1: the session runner drops the idle transaction after the request
  int32_t completionCount;
  IL1Atom* currentStatementNode;
  IL1Atom* currentExpressionNode;
  int32_t compoundDepth;
  char* allStmtReplies;   // owned
  QVArray* stmtReplies;   // owns its texts
  void* positionedTable;
  void* whereTableInterface;
  void* currentTableInterface;
  int32_t joinCheckWord;
  int32_t tableRefCheckWord;
  int32_t skipPrivilegeChecks;
  int32_t routineBodyFlag;
  QVArray* cursors;  // QVCursor records of this context; owned
  QVArray* tempIdSet;
  double planEntryStart;
  void* fullTextContext;
  int32_t detailedErrors;
  const char* assignedColumnName;
  QVArray* seenObjects;
  int32_t parseCounter;
  int32_t returnMetaData;
  void* updateBuffer;  // owned
  int32_t updateBufferCount;
  int32_t routineDepth;
  int32_t nestedRowCount;
  QVArray* firedTriggers;
  void* triggerRecord;
};
