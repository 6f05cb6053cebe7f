// Table interfaces: the objects through which a compiled query reads rows.
//
// Every compiled query is executed through a tree of QVTableInterface
// records, one for each table, view, join, set operation, VALUES list,
// SELECT, and for the target table of a data-changing statement. The tree is
// made by qvtinfAllocTableInterface (QVTableInterface.cpp: the allocator and
// the initialisers), its WHERE components are attached by the first WHERE
// stage (QVWhereComponents.cpp), it is prepared for fetching (fetch groups,
// build tables: QVFetchPreparation.cpp), stepped (QVRowStepping.cpp, its
// table scans in QVTableScans.cpp, QVFetchDriver.cpp), read column by
// column (QVColumnValues.cpp) and released
// (QVTableInterfaceAccess.cpp, with the accessors and the dump).
//
// Life: an interface is born with retainCount 1 and belongs to whoever asked
// for it (an executor, a cursor, a session's open fetch, a parent interface
// for its members, or the execution context's interface cache, which holds a
// retain of its own). The release that brings the count to 0 frees the
// members (when asked), every list, link, row set and row array the interface
// owns, and clears the owner links (slot 7) it wrote into the pick-list and
// hidden-column descriptors, so the compiled tree no longer points at freed
// memory. Releasing an interface whose count is already 0 is fatal: no input
// can reach it.
//
// Ownership: compiled nodes, pick lists and descriptors belong to the
// compiled statement; an interface only writes slots 3, 5 and 7 of
// descriptors and set-function nodes. Tables are opened in the context's
// transaction and rows, row sets and handles are reference-counted objects
// of the table layer, which locks inside itself. A cached interface must not
// outlive the transaction it read: the context's caches are emptied before
// its transaction ends.
//
// Failure: the allocator and the initialisers report through the execution
// context (exceptions counted there) and return null for the whole tree when
// anything was recorded while it was made; the stepping functions return 0.
//
// Concurrency: an interface belongs to one execution context and is used by
// the one thread that runs its session; nothing here is locked.
//
// Layout: the record keeps the order of the fields as the system describes
// them; words that hold pointers are native pointers, so the record is larger
// than its 32-bit description. Nothing of it is stored or sent.
#pragma once

#include <cstdint>

#include "IL2Kinds.h"
#include "QVTRow.h"

struct IL2Atom;
struct QVArray;
struct QVBatchRows;
struct QVCursor;
struct QVDecimal;
struct QVExecuteContext;
struct QVExpr;
struct QVIndexList;
struct QVTRow;
struct QVTRowSet;
struct QVTTableHandle;
struct QVTableInterface;

// ---------------------------------------------------------------------------
// Constants, each named once.

// The join type of a JOIN node (slot 4) and of its interface.
enum : int32_t {
  QVJoinInner = 0,
  QVJoinLeft = 1,
  QVJoinRight = 2,
  QVJoinFull = 3,
  QVJoinUnion = 4,
};

// The view check mode (evco) a VIEW initialiser gives its query's interface.
enum : int32_t {
  QVViewCheckNone = -1,
  QVViewCheckCascaded = 1,
  QVViewCheckLocal = 2,
};

// Masks of a SELECT's query flags (slot 4 of the SELECT node).
enum : int32_t {
  QVQueryPlainColumn = 0x01,
  QVQueryExpression = 0x02,
  QVQuerySetFunction = 0x04,
  QVQueryOverSetFunctions = 0x08,
  QVQueryGroupingMark = 0x10,
  QVQueryComputedColumns = 0x0E,  // expression descriptors get the interface as owner
  QVQueryAggregate = 0x1C,
  QVQueryGrouping = 0x0C,         // grouped into a build table
  QVQueryGroupingColumns = 0x03,  // an in-core index over the grouping columns
  QVQueryOuterReference = 0x20,   // hasOC: refers to an outer row, a parameter or a variable
  QVQueryInnerRefersToFrom = 0x40,
};

// The role of an expression column descriptor (slot 5 of kind 30).
enum : int32_t {
  QVRoleGroupingColumn = 1,
  QVRoleGroupingExpression = 2,
  QVRoleSetFunction = 4,
  QVRoleOverGroups = 8,
};

// Set-function codes (slot 2 of kind 117) this layer tests, and the
// quantifier that marks DISTINCT.
enum : int32_t {
  QVSetFunctionCount = 2,
  QVSetFunctionMin = 3,
  QVSetFunctionMax = 4,
  QVSetFunctionCountRows = 5,  // COUNT(*)
  QVSetFunctionDistinct = 9,
};

// Comparison operators of WHERE components: the checker's numbering
// (IL2Op*), under the names this layer's modules use.
enum : int32_t {
  QVCompareLess = IL2OpLess,
  QVCompareLessEqual = IL2OpLessOrEqual,
  QVCompareEqual = IL2OpEqual,
  QVCompareNotEqual = IL2OpNotEqual,
  QVCompareGreaterEqual = IL2OpGreaterOrEqual,
  QVCompareGreater = IL2OpGreater,
  QVCompareOuterLeft = IL2OpLeftOuter,    // *=
  QVCompareOuterRight = IL2OpRightOuter,  // =*
  QVCompareOuterBoth = IL2OpFullOuter,    // *=*
  QVSetQuantifierAll = 1,                 // of a set operation (slot 4)
};

// Markers of the record.
enum : int32_t {
  QVNoGroup = -1,         // group index of an interface in no fetch group
  QVNoSample = -1,        // SAMPLE kind when there is none
  QVUnsetWindow = -1,     // skip count and row limit when unset
  QVNoValuesRow = -1,     // VALUES position before the first row
  QVSingleGroupRow = -1,  // group row id when there is one group
  QVNoKeyPK = 0,          // primary-key mark of a join link into a primary key
  QVNotKeyPK = -1,
  QVDebugNameSize = 256,
};

// Statement kinds the initialisers look at (QVExecuteContext::statementKind).
enum : int32_t {
  QVStatementInsert = 87,
  QVStatementSearchedUpdate = 132,
};

// Exceptions this layer raises (the others it passes on are named by the
// evaluator: 303 QVERR_ROW_SUBQUERY_ROWS, 372 QVERR_SET_FUNCTION_COLUMN).
enum : int32_t {
  QVERR_VIEW_CHECK = 362,
  QVERR_BAD_VALUE = 475,  // with a text naming the clause ("SAMPLE")
};

// ---------------------------------------------------------------------------
// Records.

// One directed join link made from an "=" comparison of two columns of
// different tables; owned by the joins array of the interface it starts
// from (the owner of cda), which frees it.
struct QVJoin {
  IL2Atom* cda;          // column on this side
  IL2Atom* cdb;          // column on the other side (its owner is the partner)
  IL2Atom* comparison;   // the WHERE component the link came from
  int32_t usedViaIndex;  // served through an index: skipped by unindexed joins
  int32_t shortcut;      // key of a one-column foreign key cda -> cdb's table; IL2NoKey none
  QVJoin* partner;       // the link of the other direction; null for a one-way link
  int32_t primaryKey;    // QVNoKeyPK when cda alone is its table's primary key, else QVNotKeyPK
  // Beyond the described fields: cda = cdb + offset, for a comparison of an
  // integer column with another plus or minus an integer constant (0 for a
  // plain "=" of two columns).
  int64_t offset;
};

// The fetch-group record (sinfo): embedded in every interface and also made
// on the stack of fetch preparation.
struct QVFetchGroups {
  QVArray* g0;          // interfaces collected for the first group
  QVArray* g1;          // interfaces for the later groups
  QVArray* ag;          // the groups: QVArrays of member interfaces, G0 first
  int32_t groupCount;
  QVArray* where;       // components not given to an index or a join: the residual list
  void* planText;       // pim: the plan-text record while plan text is written; null otherwise
};

struct QVTableInterface {
  QVExecuteContext* context;  // every evaluation of the interface runs in it
  int32_t retainCount;
  int32_t keepRows;           // given to the context's cache: not prepared again, rows kept
  int32_t cacheable;
  int32_t kind;               // compiled-node kind; a VIEW and some build tables become 47
  IL2Atom* node;
  int32_t countOnly;          // a lone COUNT(*): one row, the count of the source
  IL2Atom* pickList;          // list of the column descriptors delivered
  int32_t plc;
  IL2Atom* extraPickList;     // hidden expression columns of a SELECT, after the pick list
  int32_t eplc;
  int32_t columnTotal;        // plc + eplc
  IL2Atom** savedDescriptors; // copies of the pick-list descriptors a build table rewrote (plc)
  int32_t fetchHandle;
  int32_t queryFlags;         // QVQuery* masks
  int32_t evalSelect;         // fetch preparation plans groups and evaluates WHERE here
  QVFetchGroups sinfo;
  int32_t localRestriction;   // a component only this table evaluates was attached
  int32_t groupIndex;         // QVNoGroup when in no group
  int32_t distinct;           // DISTINCT processing set up
  int32_t stopAtDuplicate;
  int32_t nullsDistinct;
  int32_t duplicateSeen;
  int32_t plan;               // writes plan text while prepared
  int32_t* collationKeys;     // columnTotal words: collation key, or IL2NoKey
  int32_t userKey;            // the session's user, for row-privilege tests
  int32_t lazy;               // 1: stepped in its parent's groups; 0: prepared on its own
  QVArray* members;           // member interfaces (owned: one retain each); null entries possible
  int32_t ftblsc;             // number of members
  int32_t aggregate;          // rows come from a build table
  int32_t empty;              // known to yield no row
  int32_t rcknown;            // row count known without fetching
  int32_t privilegeExempt;    // build tables: no row privileges
  int32_t rowNumber;          // visible row count of the fetch driver
  int32_t uniqueValue;        // drawn by SELECT UNIQUE
  QVTableInterface* outerJoinLeftTarget;   // of a WHERE outer-join comparison (6-8)
  QVTableInterface* outerJoinRightTarget;
  int32_t outerJoinOperator;
  int32_t metapk;             // catalogue key of the table; IL2NoKey for a build table
  int32_t pk;                 // storage id; IL2NoKey for VALUES
  QVTTableHandle* table;      // null for interfaces with members
  int32_t tableClass;         // IL2TableClass*
  QVTRow* crow;               // current row
  QVTRow* savedRow;           // kept by _pushCurrentState, with a reference
  QVTRowSet* restrictedRows;  // rows that still qualify; null: every row of the table
  QVTRowSet* startingRows;    // what a reset of a later group restores
  QVTRow** rowArray;          // references, when rows were collected or sorted
  int32_t rowArrayCount;
  int32_t rowArrayPosition;   // index of the next element
  QVTScan scan;               // full-table scan cursor (tbl, indx)
  QVCursor* cursor;           // the cursor whose FETCH this interface serves
  QVArray* satisfies;         // full-text components (kind 326) of this table
  QVExpr** valuesRows;        // VALUES: one array of valuesColumns records per row
  int32_t valuesPosition;     // QVNoValuesRow before the first
  int32_t valuesCount;
  IL2Atom* whereNode;
  IL2Atom* groupByNode;
  IL2Atom* havingNode;
  IL2Atom* orderByNode;
  int32_t incrementalGrouping;
  int32_t groupRowId;         // QVSingleGroupRow: one group
  IL2Atom* groupingCollations;
  int32_t outerJoin;          // a JOIN of a type other than inner
  int32_t isOuterJoinFeederTable;  // a preserved side: stepped first, rows kept without partner
  int32_t joinType;           // QVJoin*
  QVTRowSet* outerJoinRows;   // qvtinfSaveRowForOuterJoin
  QVTRowSet* innerJoinRows;   // qvtinfSaveRowForInnerJoin
  int32_t quantifier;         // of a set operation: QVSetQuantifierAll for ALL
  IL2Atom* keyDescriptions;   // kind-170 list of the table reference
  QVIndexList* indexList;
  QVIndexList* withinGroupIndexList;
  QVIndexList* betweenGroupIndexList;
  QVArray* joins;             // QVJoin links from this interface; frees them
  int32_t baseTableVariant;   // made by qvtinfAllocForBaseTable
  int32_t viewColumnMapping;  // view descriptors point at the query's columns
  int32_t ivft;               // made under a view-check request
  int32_t evco;               // view check mode: QVViewCheckNone or 0, 1, 2
  QVTRowSet* vcrc;            // rows a view check collects
  QVTableInterface* checkTarget;  // the member reading the base table of a checked view
  int32_t done;               // no further row is delivered
  int32_t batchInitialised;
  QVBatchRows* batch;
  int32_t skipCount;          // QVUnsetWindow when unset
  int32_t rowLimit;
  // The window as written; each pass over the rows starts from it again (a
  // cached subquery is stepped once per outer row).
  int32_t windowSkip;
  int32_t windowLimit;
  int32_t* distinctSetFunctionColumns;
  int32_t distinctSetFunctionCount;
  void* groupingBuffer;       // DISTINCT key buffer of set functions
  int32_t sampleKind;         // QVNoSample when none
  int32_t samplePercentage;   // 1 to 100
  char* debugName;            // QVDebugNameSize bytes, only while the debug level is not 0
  // Beyond the described fields.
  int32_t valuesColumns;      // values per VALUES row
  int32_t baseTableIndexId;   // index qvtinfRowsWithKeyOfRow selects through
  // The compiled column descriptors that grouping pointed at the build
  // table, each followed by a copy of it as it was (eplc pairs, null where
  // none), given back at release.
  IL2Atom** pointedColumns;
  // What incremental grouping adds up for each new row (QVGrouping.cpp),
  // made once when grouping is set up, freed at release.
  struct QVGroupingPlan* groupingPlan;
  // The integer join columns of a later-group member over its starting
  // rows, read once (QVRowStepping.cpp); in the context's compiled-node
  // zone, so nothing frees it.
  struct QVJoinColumnCache* joinColumns;
  // The member's stepper scan (QVTableScans.h): the stepper while the
  // member stands on one of its rows, the row record made from that row
  // when one was asked for (one reference), and the consumer's leave to
  // read values in place.
  struct QVTRowStepper* stepper;
  QVTRow* stepperRow;
  int32_t stepInPlace;
};

// ---------------------------------------------------------------------------
// The session's side, not built in this layer: set by the program before
// sessions run, fakes in tests. A missing function does nothing.
struct QVTableInterfaceServices {
  // SELECT UNIQUE gives the number it drew to the session.
  void (*qvsesSetLastRowIndex)(void* session, int32_t index);
  // The server's definition-schema flag: the stored schema is newer than
  // version 1 (root-table columns then take WHERE components too).
  int32_t (*qvsrvDefinitionSchemaFlag)();
};
void qvtinfSetServices(const QVTableInterfaceServices* services);  // NULL: none
int32_t qvtinfDefinitionSchemaFlag();  // 0 without the service

// ---------------------------------------------------------------------------
// Allocation, initialisers and the row count (QVTableInterface.cpp).

// A new interface (retainCount 1), or the context's cached one for the same
// node; null when anything was recorded in the context while it was made.
// lazy becomes the lazy flag, viewCheck the ivft flag; plan not 0 empties the
// context's SQL text buffer for the plan text.
QVTableInterface* qvtinfAllocTableInterface(QVExecuteContext* context, IL2Atom* node, int32_t lazy,
                                            int32_t viewCheck, int32_t plan);
// The number of rows the interface yields without fetching: 0, or 3 when a
// product of member counts does not fit.
int qvtinfRowCount(QVTableInterface* tableInterface, QVDecimal* count);
int32_t qvtinfHasOuterColumn(const QVTableInterface* tableInterface);
// Whether a query node (SELECT, SELECT DISTINCT, or a set operation over
// them at any depth) reads a row of an enclosing query, a parameter or a
// variable: 1 or 0.
int32_t qvtinfQueryReadsOuterRow(const IL2Atom* query);
void qvtinfPrepareDistinct(QVTableInterface* tableInterface, int32_t stopAtDuplicate, int32_t nullsDistinct);
// Every pick-list descriptor gets the interface as its owner (slot 7).
void qvtinfAssignSelfToPickList(QVTableInterface* tableInterface);

// Steps local to the query layer; several modules share them.
namespace qvtinf {

// Initialisers, run by the allocator by the node's kind (the VIEW one also
// by the table initialisers).
void _initCrossJoinInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initJoinInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initSetOperationInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initTableInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initValuesInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initSelectInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initInsertInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initUniqueInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initDeleteInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initUpdateInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initPrimaryKeyInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initRowPrivilegeInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);
void _initViewInterface(QVExecuteContext* context, QVTableInterface* self, IL2Atom* node);

// ---------------------------------------------------------------------------
// WHERE components, first stage (QVWhereComponents.cpp).

// Sorts each component of the list to join links, a table's own list, its
// index list or the processing interface's residual list. Returns 1.
int _executeWhereStage1(QVTableInterface* self, IL2Atom* components);
// The column descriptor the operand names when its owner may take the
// component, else null; isExpression 1 for anything but a column, and the
// column of a preserved outer-join side in preservedColumn when asked.
IL2Atom* _calculateTargetColumn(QVTableInterface* self, IL2Atom* operand, int32_t* isExpression,
                                IL2Atom** preservedColumn);
QVJoin* _receiveJoinWhereComponent(IL2Atom* cda, IL2Atom* cdb, IL2Atom* comparison);
// side 1: the column is the left operand; 2: the right.
void _addColumnComparison(QVTableInterface* self, IL2Atom* column, int32_t op, IL2Atom* comparison, int32_t side);

// ---------------------------------------------------------------------------
// Row stepping and joins (QVRowStepping.cpp). A group is a QVArray of
// member interfaces, the last innermost.

int _firstRow(QVArray* group, int32_t i);
int _nextRow(QVArray* group, int32_t i);
int _firstRowDirect(QVTableInterface* tableInterface);
// Narrows the restricted row set by rows (taken over); its size.
int32_t _restrictRows(QVTableInterface* tableInterface, QVTRowSet* rows);
void _evaluateStaticWhereComponents(QVTableInterface* tableInterface, QVFetchGroups* sinfo);
int _buildIndexInfo(QVExecuteContext* context, int32_t toGroup, int32_t fromGroup, QVFetchGroups* sinfo);
int _evaluateIndexedJoinComponents(QVExecuteContext* context, int32_t toGroup, int32_t fromGroup,
                                   QVFetchGroups* sinfo);
int _evaluateUnindexedJoinComponents(QVExecuteContext* context, int32_t toGroup, int32_t fromGroup,
                                     QVFetchGroups* sinfo);
int _runIndexedJoins(QVExecuteContext* context, int32_t toGroup, int32_t fromGroup, QVFetchGroups* sinfo);
void _joinThroughBestIndex(QVTableInterface* member, QVIndexList* list, QVArray* partners);
// Reads once, over the member's starting rows, each integer column that one
// of its join links compares by its stored bytes.
void _cacheJoinColumns(QVTableInterface* member);
void _pushCurrentState(QVTableInterface* tableInterface);
void _popCurrentState(QVTableInterface* tableInterface);

// ---------------------------------------------------------------------------
// Fetch preparation (QVFetchPreparation.cpp).

int _prepareTableForFetch(QVTableInterface* tableInterface, int32_t outer, QVFetchGroups* sinfo);

// ---------------------------------------------------------------------------
// Fetch driver steps (QVFetchDriver.cpp).

int _prepareFirstRow(QVTableInterface* tableInterface, QVFetchGroups* sinfo);
int _prepareNextRow(QVTableInterface* tableInterface, int32_t group, QVFetchGroups* sinfo);
int _rowsHasSELECTPrivilege(QVExecuteContext* context, QVFetchGroups* sinfo);
void _collectWhereClauseComponents(QVTableInterface* tableInterface, QVFetchGroups* sinfo);

}  // namespace qvtinf

// 1 when the expression keeps its value while one table is scanned.
int32_t qvtinfIsStaticExpression(const IL2Atom* node);
// Trace of a descriptor chain (its redirects, three blanks deeper each).
void qvtinfDumpColumnDescr(const IL2Atom* descriptor, int32_t indent);

// Keeps the current row as a row of the preserved side without a partner.
void qvtinfSaveRowForOuterJoin(QVTableInterface* tableInterface);

// ---------------------------------------------------------------------------
// Fetch driver (QVFetchDriver.cpp).

int qvtinfPrepareTableForFetch(QVTableInterface* tableInterface);
int qvtinfPrepareFirstRow(QVTableInterface* tableInterface);
int qvtinfPrepareNextRow(QVTableInterface* tableInterface);
void qvtinfCountRows(QVTableInterface* tableInterface, QVDecimal* count);
void qvtinfRetainCurrentRows(QVTableInterface* tableInterface);
// View check options: 1 passed, 0 with exception 362 added.
int qvtinfCheckViewRows(QVTableInterface* tableInterface, QVTRowSet* rows);
int qvtinfCheckViewRowSet(QVTableInterface* viewInterface, QVTableInterface* checkInterface);
void qvtinfSetKeepRows(QVTableInterface* tableInterface, int32_t value);
QVTableInterface* qvtinfBaseTableMember(QVTableInterface* tableInterface);
void qvtinfTraceTree(QVTableInterface* tableInterface, int32_t indent);

// ---------------------------------------------------------------------------
// Column values (QVColumnValues.cpp). Each fills a cleared value record:
// stored bytes not yet loaded (qvexecLoadValue unpacks them), or null.

void qvtinfGetValueAtIndex(QVTableInterface* tableInterface, int32_t i, QVExpr* value);
void qvtinfGetValueFromColumnDescr(QVTableInterface* tableInterface, IL2Atom* descriptor, QVExpr* value);
void qvtinfColumnValueFromRow(QVTableInterface* tableInterface, IL2Atom* descriptor, QVExpr* value);
// The select-list value carrying the set function; null with 372 when none.
void qvtinfSetFunctionValue(QVTableInterface* tableInterface, IL2Atom* setFunction, QVExpr* value);

// The evaluator's seams (QVEvalFunctions.h) filled: the row index of
// member's current row (-1 no member, 0 no row, 1 found) and a set
// function's value (0, or 372 without adding it when no column carries it).
int qvtinfMemberRowIndex(void* tableInterface, int32_t member, int32_t* rowIndex);
int qvtinfSetFunctionValueOf(QVExecuteContext* context, void* tableInterface, IL2Atom* node, QVExpr* result);

// Result batches and stores, built by their own modules (not here).
int qvtinfStoreValueInRow(QVTRow* row, uint32_t column, const QVExpr* value);
void qvtinfNextBatch(QVTableInterface* tableInterface, QVExecuteContext* context, int32_t wanted,
                     QVBatchRows* batch);
int32_t qvtinfBatchRowCount(const QVTableInterface* tableInterface);

// ---------------------------------------------------------------------------
// Accessors and release (QVTableInterfaceAccess.cpp). The base member is the
// interface itself when it has a table handle, else that of its first
// member, and so on down (null when the chain ends).

QVTableInterface* qvtinfRetain(QVTableInterface* tableInterface);
// recursive 1 releases the members with the interface (the normal form).
void qvtinfRelease(QVTableInterface* tableInterface, int32_t recursive);

// An interface reading the table a foreign key (kind 180) references; null
// when it cannot be opened.
QVTableInterface* qvtinfAllocForBaseTable(QVExecuteContext* context, IL2Atom* foreignKey);
QVTRowSet* qvtinfRowsWithKeyOfRow(QVTableInterface* tableInterface, IL2Atom* foreignKey, QVTRow* row);

void qvtinfSetFetchHandle(QVTableInterface* tableInterface, int32_t handle);
int32_t qvtinfFetchHandle(const QVTableInterface* tableInterface);
void qvtinfSetCursor(QVTableInterface* tableInterface, QVCursor* cursor);
QVCursor* qvtinfCursor(const QVTableInterface* tableInterface);
int32_t qvtinfIsDone(const QVTableInterface* tableInterface);  // 1 for none

void addWhere(QVTableInterface* tableInterface, IL2Atom* component);
void qvtinfSetJoinUsedViaIndex(QVTableInterface* tableInterface, IL2Atom* component, int32_t flag);
// 1 handled, 0 not (the component is then evaluated row by row).
int qvtinfRestrictByRowIndex(QVTableInterface* tableInterface, IL2Atom* component);
int qvtinfRestrictByRowIndexIn(QVTableInterface* tableInterface, IL2Atom* component);
int qvtinfRestrictBySatisfies(QVTableInterface* tableInterface, IL2Atom* component);

void qvtinfSetOrderBy(QVTableInterface* tableInterface, IL2Atom* orderBy);
void qvtinfSetRowWindow(QVTableInterface* tableInterface, int32_t skip, int32_t limit,
                        QVTableInterface* selectInterface);
void qvtinfClearSkipCount(QVTableInterface* tableInterface);
void qvtinfShiftOneRowFlag(QVTableInterface* tableInterface);

const char* qvtinfDebugName(const QVTableInterface* tableInterface);  // "NULL" for none
void qvtinfDump(QVTableInterface* tableInterface, int32_t indent, int32_t recursive);

QVTRow* qvtinfCurrentRow(QVTableInterface* tableInterface);
void qvtinfSetCurrentRow(QVTableInterface* tableInterface, QVTRow* row);
QVTRow* qvtinfInsertRow(QVTableInterface* tableInterface);
QVTTableHandle* qvtinfOpenTable(QVTableInterface* tableInterface);
QVTableInterface* qvtinfFindBaseMember(QVTableInterface* tableInterface);
int32_t qvtinfTableId(QVTableInterface* tableInterface);
int32_t qvtinfStorageTableId(QVTableInterface* tableInterface);
int32_t qvtinfUniqueValue(QVTableInterface* tableInterface);
QVTableInterface* qvtinfMember(QVTableInterface* tableInterface, int32_t i);
QVTableInterface* qvtinfFindMemberByTableKey(QVTableInterface* tableInterface, int32_t key);
int32_t qvtinfColumnCount(const QVTableInterface* tableInterface);
IL2Atom* qvtinfColumnDescrAt(const QVTableInterface* tableInterface, int32_t i);
int32_t qvtinfGroupIndex(const QVTableInterface* tableInterface);
int32_t qvtinfIsAggregate(const QVTableInterface* tableInterface);
int32_t qvtinfIsSelectDistinct(const QVTableInterface* tableInterface);
int32_t qvtinfDuplicateSeen(const QVTableInterface* tableInterface);  // 127 without DISTINCT
int32_t qvtinfIsSingleTable(const QVTableInterface* tableInterface);
int32_t qvtinfIsTemporaryTable(QVTableInterface* tableInterface);
int32_t qvtinfRowCountIsKnown(const QVTableInterface* tableInterface);
// ofTable, when given: whether the count is the member's own table's.
int32_t qvtinfMemberRowCount(QVTableInterface* tableInterface, int32_t* reduced, bool* ofTable = nullptr);
int32_t qvtinfKnownRowCount(const QVTableInterface* tableInterface, int32_t* count);
IL2Atom* qvtinfPrimaryKeyColumns(QVExecuteContext* context, QVTableInterface* tableInterface);
int32_t qvtinfHasWhereClause(const QVTableInterface* tableInterface);
void qvtinfMarkOuterJoinFeeder(QVTableInterface* tableInterface);
void qvtinfSetCacheable(QVTableInterface* tableInterface, int32_t value);
void qvtinfSaveRowForInnerJoin(QVTableInterface* tableInterface);
