// The kinds of compiled (checked) nodes: one numbering, 0 to 378, shared by
// statement kinds and expression kinds. The checker builds the nodes; the
// table interfaces, the expression handlers and the statement dispatcher read
// them. Every kind number and every slot number is named here and nowhere
// else. Kinds 1 (list), 51 (data type), 240 (string) and 241 (bit string)
// are named by the node layer (IL2Atom.h), which builds them; kind 240
// holds text ("IL2String").
//
// Slots are numbered from 1; a list node numbers its items from 0. A key
// slot holds IL2NoKey for none. Value expressions and predicates keep their
// data-type node in slot 1 (IL2SlotType).
//
// Kinds 29 to 32 are all column descriptors (name "IL2ColumnDescr"): a root
// table column, an expression column, a view column and a table column.
// Kinds with no name here (15, 36-38, 373 and other gaps) are
// either unused or built and read only inside statement execution.
#pragma once

#include <cstdint>

#include "IL2Atom.h"

enum : int {
  IL2KindMark = 0,  // the zone's release mark
  IL2KindAnd = 2,
  IL2KindOr = 3,
  IL2KindOrList = 4,
  IL2KindNot = 5,
  IL2KindExists = 6,
  IL2KindUniquePredicate = 7,
  IL2KindIsTruthValue = 8,
  IL2KindIsNull = 9,
  IL2KindIsNotNull = 10,
  IL2KindQuantifiedComparison = 11,
  IL2KindInAsExists = 12,
  IL2KindMatch = 13,
  IL2KindOverlaps = 14,
  IL2KindLike = 16,
  IL2KindInValueList = 17,
  IL2KindBooleanComparison = 18,
  IL2KindComparison = 19,
  IL2KindRowSubqueryComparison = 20,
  IL2KindNumericComparison = 21,
  IL2KindRowComparison = 22,
  IL2KindCharacterComparison = 23,
  IL2KindCircaDateComparison = 24,
  IL2KindAnyTypeComparison = 25,
  IL2KindViewTable = 26,
  IL2KindTableDescr = 27,
  IL2KindOuterReference = 28,
  IL2KindRootColumnDescr = 29,
  IL2KindExpressionColumnDescr = 30,
  IL2KindViewColumnDescr = 31,
  IL2KindTableColumnDescr = 32,
  IL2KindColumnDefinition = 33,
  IL2KindCrossJoin = 34,
  IL2KindJoin = 35,
  IL2KindUnion = 39,
  IL2KindExcept = 40,
  IL2KindIntersect = 41,
  IL2KindFromClause = 42,
  IL2KindTableReference = 43,
  IL2KindTableName = 44,
  IL2KindValues = 45,
  IL2KindQuerySpec = 46,
  IL2KindSelect = 47,
  IL2KindSelectDistinct = 48,
  IL2KindSelectRows = 49,
  IL2KindGroupingColumn = 50,
  IL2KindSchemaTarget = 52,
  IL2KindCharacterSet = 53,
  IL2KindCollation = 54,
  IL2KindDomainUsage = 55,
  IL2KindTranslation = 56,
  IL2KindBitLiteral = 57,
  IL2KindLargeObjectLiteral = 58,
  IL2KindCharacterLiteral = 59,
  IL2KindDateLiteral = 60,
  IL2KindTimeLiteral = 61,
  IL2KindTimestampLiteral = 62,
  IL2KindExactLiteral = 63,
  IL2KindYearMonthIntervalValue = 64,
  IL2KindYearMonthIntervalFields = 65,
  IL2KindDayTimeIntervalValue = 66,
  IL2KindDayTimeIntervalFields = 67,
  IL2KindBitAnd = 68,
  IL2KindBitOr = 69,
  IL2KindAdd = 70,
  IL2KindDivide = 71,
  IL2KindMultiply = 72,
  IL2KindSubtract = 73,
  IL2KindDatePlusInterval = 74,
  IL2KindTimePlusInterval = 75,
  IL2KindTimestampPlusInterval = 76,
  IL2KindDayTimeIntervalSum = 77,
  IL2KindYearMonthIntervalSum = 78,
  IL2KindDateMinus = 79,
  IL2KindTimeMinus = 80,
  IL2KindTimestampMinus = 81,
  IL2KindDayTimeIntervalDifference = 82,
  IL2KindYearMonthIntervalDifference = 83,
  IL2KindIntervalMultiply = 84,
  IL2KindIntervalDivide = 85,
  IL2KindModulo = 86,
  IL2KindInsert = 87,
  IL2KindNull = 88,
  IL2KindDefault = 89,
  IL2KindObjectName = 90,
  IL2KindPendingName = 91,
  IL2KindBitSubstring = 92,
  IL2KindSubstring = 93,
  IL2KindCollate = 94,
  IL2KindCreateDomain = 95,
  IL2KindCreateIndex = 96,
  IL2KindCreateLocalTemporaryTable = 97,
  IL2KindCreateGlobalTemporaryTable = 98,
  IL2KindCreateTable = 99,
  IL2KindCreatePseudoTable = 100,
  IL2KindPseudoSource = 101,
  IL2KindCreateSchema = 102,
  IL2KindSelectUnique = 103,
  IL2KindCreateView = 104,
  IL2KindDomainConstraintDef = 106,
  IL2KindCheckDef = 107,
  IL2KindCommit = 108,
  IL2KindRollback = 109,
  IL2KindDomainValue = 110,
  IL2KindConstraintDef = 111,
  IL2KindSelectEnd = 112,
  IL2KindSelectStart = 113,
  IL2KindItemEnd = 114,
  IL2KindItemStart = 115,
  IL2KindSetFunctionMark = 116,
  IL2KindSetFunction = 117,
  IL2KindAverage = 118,
  IL2KindSetUnique = 119,
  IL2KindSetUniqueReplication = 120,
  IL2KindPrimaryKeyDef = 121,
  IL2KindUniqueDef = 122,
  IL2KindReferencesDef = 123,
  IL2KindConstraintRef = 125,
  IL2KindBooleanLiteral = 126,
  IL2KindDropIndex = 127,
  IL2KindDropUser = 128,
  IL2KindRenameColumn = 129,
  IL2KindRenameTable = 130,
  IL2KindDelete = 131,
  IL2KindUpdate = 132,
  IL2KindSetCatalog = 133,
  IL2KindSetConstraints = 134,
  IL2KindSetPrepareTable = 135,
  IL2KindSetPreserveTable = 136,
  IL2KindSetSchema = 137,
  IL2KindSetTableCache = 138,
  IL2KindSetDopeCache = 139,
  IL2KindSetTransaction = 140,
  IL2KindSetWriteSQL = 141,
  IL2KindSwitchToNewSQLLog = 142,
  IL2KindAbs = 143,
  IL2KindSign = 144,
  IL2KindNegate = 145,
  IL2KindPasswd = 146,
  IL2KindCurrentCatalog = 147,
  IL2KindCurrentSchema = 148,
  IL2KindCurrentUser = 149,
  IL2KindSessionUser = 150,
  IL2KindSystemUser = 151,
  IL2KindAddColumn = 152,
  IL2KindAddDomainConstraint = 153,
  IL2KindAddTableConstraint = 154,
  IL2KindCreateUser = 155,
  IL2KindDropColumn = 156,
  IL2KindDropColumnDefault = 157,
  IL2KindDropDomain = 158,
  IL2KindDropDomainConstraint = 159,
  IL2KindDropDomainDefault = 160,
  IL2KindDropSchema = 161,
  IL2KindDropTableConstraint = 162,
  IL2KindDropTable = 163,
  IL2KindDropView = 164,
  IL2KindSetColumnDefault = 165,
  IL2KindSetColumnMatch = 166,
  IL2KindAlterUserDefaultSchema = 167,
  IL2KindSetDomainDefault = 168,
  IL2KindSortKey = 169,
  IL2KindKeyColumns = 170,
  IL2KindCreateCollation = 171,
  IL2KindTranslationCollation = 172,
  IL2KindExternalCollation = 173,
  IL2KindReverseCollation = 174,
  IL2KindCreateTranslation = 175,
  IL2KindExternalTranslation = 176,
  IL2KindTableConstraints = 177,
  IL2KindCheckConstraint = 178,
  IL2KindKeyConstraint = 179,
  IL2KindForeignKey = 180,
  IL2KindCast = 181,
  IL2KindBitConcatenation = 182,
  IL2KindConcatenation = 183,
  IL2KindPrivilege = 184,
  IL2KindGrant = 185,
  IL2KindGrantOnTable = 186,
  IL2KindRevokeOnTable = 187,
  IL2KindRevoke = 188,
  IL2KindApproximateLiteral = 191,
  IL2KindBitLength = 192,
  IL2KindCharacterLength = 193,
  IL2KindOctetLength = 194,
  IL2KindPosition = 195,
  IL2KindTranslate = 196,
  IL2KindTrim = 198,
  IL2KindSetNames = 200,
  IL2KindSetSessionAuthorization = 201,
  IL2KindSetTimeZone = 202,
  IL2KindSimpleCase = 203,
  IL2KindWhen = 204,
  IL2KindCase = 205,
  IL2KindNullif = 206,
  IL2KindCoalesce = 207,
  IL2KindLocalTimeZone = 215,
  IL2KindAtTimeZone = 216,
  IL2KindTimeZoneData = 217,
  IL2KindDeclareLocalTemporaryTable = 222,
  IL2KindDropCollation = 226,
  IL2KindCurrentDate = 228,
  IL2KindCurrentTime = 229,
  IL2KindCurrentTimestamp = 230,
  IL2KindExtract = 231,
  IL2KindPositionedUpdate = 232,
  IL2KindImportOption = 233,
  IL2KindPositionedDelete = 234,
  IL2KindWriteBackup = 242,
  IL2KindInsertFromFile = 243,
  IL2KindInsertFromInput = 244,
  IL2KindWriteTable = 245,
  IL2KindWriteUser = 246,
  IL2KindServerName = 247,
  IL2KindSelectPrimaryKey = 248,
  IL2KindCreateGroup = 249,
  IL2KindDropGroup = 250,
  IL2KindAddGroupMember = 251,
  IL2KindDropGroupMember = 252,
  IL2KindSetDefaultGroup = 253,
  IL2KindSetDefaultPrivileges = 254,
  IL2KindUpdateRowPrivileges = 255,
  IL2KindUpdateRowGroup = 256,
  IL2KindUpdateRowUser = 257,
  IL2KindRowUser = 258,
  IL2KindRowGroup = 259,
  IL2KindRowPrivileges = 260,
  IL2KindSetIndexPreserve = 261,
  IL2KindSetPrepareIndex = 262,
  IL2KindSetIndexCache = 263,
  IL2KindExtractCollation = 264,
  IL2KindExtractDomain = 265,
  IL2KindExtractSchema = 266,
  IL2KindExtractTable = 267,
  IL2KindExtractDatabase = 268,
  IL2KindExtractLocking = 270,
  IL2KindExtractTransaction = 271,
  IL2KindExtractTransactionLogs = 272,
  IL2KindExtractTranslation = 273,
  IL2KindExtractView = 274,
  IL2KindExtractUsage = 275,
  IL2KindAlterUserPassword = 276,
  IL2KindSetPasswd = 277,
  IL2KindSetDatabaseId = 278,
  IL2KindSetDatabaseTransaction = 279,
  IL2KindSetDescribeTransaction = 280,
  IL2KindWriteAll = 281,
  IL2KindWriteAllOptions = 282,
  IL2KindDeclareCursor = 283,
  IL2KindOpenCursor = 284,
  IL2KindCloseCursor = 285,
  IL2KindDropCursor = 286,
  IL2KindFetch = 287,
  IL2KindCreateFunction = 288,
  IL2KindCreateProcedure = 289,
  IL2KindProcedure = 290,
  IL2KindFunction = 291,
  IL2KindRoutineParameter = 292,
  IL2KindCallFunction = 293,
  IL2KindCallProcedure = 294,
  IL2KindDropFunction = 295,
  IL2KindDropProcedure = 296,
  IL2KindExtractProcedure = 297,
  IL2KindExtractFunction = 298,
  IL2KindGrantOnRoutine = 299,
  IL2KindRevokeOnRoutine = 300,
  IL2KindSessionVariable = 301,
  IL2KindDeclareVariables = 302,
  IL2KindReturn = 303,
  IL2KindSetVariable = 304,
  IL2KindAlterColumn = 305,
  IL2KindSelectInto = 306,
  IL2KindIf = 307,
  IL2KindWhile = 308,
  IL2KindBlock = 309,
  IL2KindSetCommit = 310,
  IL2KindSetCheckOnAddConstraint = 311,
  IL2KindSetDescribeSelect = 312,
  IL2KindRowIndex = 313,
  IL2KindRowIndexEquals = 314,
  IL2KindRowIndexIn = 315,
  IL2KindExecuteImmediate = 316,
  IL2KindExecute = 317,
  IL2KindPrepare = 318,
  IL2KindDropStatement = 319,
  IL2KindRoutineHeader = 320,
  IL2KindSetMaxFetchSize = 321,
  IL2KindSetSQLInUsage = 322,
  IL2KindAddTextIndex = 323,  // full-text index statements
  IL2KindDropTextIndex = 324,
  IL2KindUpdateTextIndex = 325,
  IL2KindSatisfies = 326,
  IL2KindRank = 327,
  IL2KindDetails = 328,
  IL2KindCreateTransactionLog = 329,
  IL2KindDropTransactionLog = 330,
  IL2KindSwitchToNewTransactionLog = 331,
  IL2KindSwitchToNewDatabaseLog = 332,
  IL2KindSetTransactionLogLimit = 333,
  IL2KindSetTransactionMax = 334,
  IL2KindUpdateBlackAndWhiteCache = 335,
  IL2KindDropBusyAction = 336,
  IL2KindDropConnection = 337,
  IL2KindNewUid = 338,
  IL2KindTestAndSetLocking = 339,
  IL2KindSetPositionOfErrors = 340,
  IL2KindSetConnectionMax = 341,
  IL2KindSetCopySQLLogToConsole = 342,
  // Devices, partitions and disk zones: no slots laid down; their
  // statements are run by statement execution alone.
  IL2KindAddDevice = 343,
  IL2KindAlterDevice = 344,
  IL2KindDropDevice = 345,
  IL2KindCreatePartition = 346,
  IL2KindAlterPartition = 347,
  IL2KindDropPartition = 348,
  IL2KindCreateDiskZone = 349,
  IL2KindDropDiskZone = 350,
  IL2KindDiskZoneAddPartition = 351,
  IL2KindDiskZoneDropPartition = 352,
  IL2KindSetTableDiskZone = 353,
  IL2KindSetIndexDiskZone = 354,
  IL2KindFlushVersion = 355,
  IL2KindOptimizeDatabase = 356,
  IL2KindSample = 357,
  IL2KindDropTableEncryption = 358,
  IL2KindSetTableEncryption = 359,
  IL2KindUsingArgument = 360,
  IL2KindDropVariables = 361,
  IL2KindBackupSize = 362,
  IL2KindSetReturnCompletionCondition = 363,
  IL2KindSetReturnMetaData = 364,
  IL2KindIdentity = 365,
  IL2KindConnectBy = 368,
  IL2KindPrior = 369,
  IL2KindRestoreFromBackup = 370,
  IL2KindCheckDiskZones = 371,
  IL2KindCreateTrigger = 372,
  IL2KindDropTrigger = 374,
  IL2KindExtractTrigger = 376,
  IL2KindColumnGiven = 377,
  IL2KindCirca = 378,
};

enum : int32_t {
  IL2NoKey = 0x7FFFFFFF,
};

// Slot 1 of every value expression and predicate.
enum : uint32_t { IL2SlotType = 1 };

// Data-type node (IL2KindType): the code, then parameters by code.
enum : uint32_t {
  IL2TypeSlotCode = 1,
  IL2TypeSlotPrecision = 2,  // numbers: precision; CHARACTER/VARCHAR: length; BIT: bits
  IL2TypeSlotRadix = 3,      // numbers; CHARACTER/VARCHAR: character-set node
  IL2TypeSlotScale = 4,      // numbers; CHARACTER/VARCHAR: collation node
  IL2TypeSlotCoercibility = 5,  // CHARACTER/VARCHAR: IL2Coercibility*
  IL2TypeSlotFraction = 2,   // TIME and TIMESTAMP types
  // Intervals: leading precision, start field, end field, fraction digits.
  IL2TypeSlotLeadingPrecision = 2,
  IL2TypeSlotStartField = 3,
  IL2TypeSlotEndField = 4,
  IL2TypeSlotIntervalFraction = 5,
};
// How a character value's collation was given (slot 5 of its type).
enum : int32_t {
  IL2CoercibilityExplicit = 0,   // a COLLATE clause
  IL2CoercibilityImplicit = 1,   // columns, translations
  IL2CoercibilityCoercible = 2,  // literals, niladic functions
  IL2CoercibilityNone = 3,       // no collating sequence
};
enum : int32_t {
  IL2TypeCodeNone = 50,
  IL2TypeCodeRow = 62,
};

// Column descriptors (kinds 29 to 32).
enum : uint32_t {
  IL2ColumnSlotType = 1,
  IL2ColumnSlotKey = 2,
  IL2ColumnSlotPosition = 3,
  IL2ColumnSlotName = 4,
  IL2ColumnSlotTable = 5,  // expression columns: grouping mark
  IL2ColumnSlotExpression = 6,
  IL2ColumnSlotTableInterface = 7,
  IL2ColumnSlotStandsFor = 8,
  IL2ColumnSlotSpare = 9,
};

// Literals and interval values (kinds 63 to 67).
enum : uint32_t {
  IL2ExactLiteralSlotValue = 2,  // the 20-byte NUMERIC value, packed from slot 2 on
  IL2IntervalSlotOperand = 2,    // kinds 64, 66, 67: the checked expression
  IL2IntervalSlotYears = 2,      // kind 65
  IL2IntervalSlotMonths = 3,     // kind 65
};

// Comparison operators held in slots (kinds 18 to 25 and others).
enum : int32_t {
  IL2OpLess = 0,
  IL2OpLessOrEqual = 1,
  IL2OpEqual = 2,
  IL2OpNotEqual = 3,
  IL2OpGreaterOrEqual = 4,
  IL2OpGreater = 5,
  IL2OpLeftOuter = 6,   // *=
  IL2OpRightOuter = 7,  // =*
  IL2OpFullOuter = 8,   // *=*
};

// INSERT (kind 87).
enum : uint32_t {
  IL2InsertSlotTarget = 1,
  IL2InsertSlotColumns = 2,
  IL2InsertSlotSource = 3,
  IL2InsertSlotConstraints = 4,
  IL2InsertSlotBaseTable = 5,
};

// Character set node (kind 53).
enum : uint32_t { IL2CharacterSetSlotKey = 1 };

// Named slots of the other kinds, one block per kind (or per family of kinds
// that share a layout): IL2<Kind>Slot<Name>. Slot 1 of value expressions and
// predicates is IL2SlotType and is not repeated. Kinds whose slots are not
// laid down (2, 15, 36-38, 343-356, 371-375, the markers) have none.

// Predicates (kinds 3 to 17).
enum : uint32_t {
  IL2OrSlotLeft = 2,  // kind 3
  IL2OrSlotRight = 3,
  IL2OrListSlotConditions = 2,  // kind 4
  IL2NotSlotOperand = 2,        // kind 5
  IL2SubqueryPredicateSlotQuery = 2,  // kinds 6 and 7
  IL2IsTruthValueSlotTruthValue = 2,  // kind 8: 0 FALSE, 1 TRUE, 2 UNKNOWN
  IL2IsTruthValueSlotOperand = 3,
  IL2IsNullSlotOperands = 2,  // kinds 9 and 10: always a list
  // Kinds 11 and 12 (12 keeps 11's layout after the rewrite).
  IL2QuantifiedSlotLeft = 2,
  IL2QuantifiedSlotOperator = 3,
  IL2QuantifiedSlotQuantifier = 4,  // 6 SOME/ANY, 7, 8 ALL
  IL2QuantifiedSlotQuery = 5,
  IL2QuantifiedSlotCollation = 6,
  IL2MatchSlotDegree = 2,  // kind 13
  IL2MatchSlotRow = 3,
  IL2MatchSlotUnique = 4,
  IL2MatchSlotMatchKind = 5,
  IL2MatchSlotQuery = 6,
  IL2MatchSlotCollation = 7,
  IL2OverlapsSlotLeft = 2,  // kind 14
  IL2OverlapsSlotRight = 3,
  IL2LikeSlotNot = 2,  // kind 16
  IL2LikeSlotCollation = 3,
  IL2LikeSlotValue = 4,
  IL2LikeSlotPattern = 5,
  IL2LikeSlotEscape = 6,
  IL2InValueListSlotNot = 2,  // kind 17
  IL2InValueListSlotValue = 3,
  IL2InValueListSlotValues = 4,
};

// Comparisons (kinds 18 to 25). Kinds 18, 19, 21, 23, 24 and 25 share the
// operator and operand slots; 20 and 22 put a degree before the operands.
enum : uint32_t {
  IL2ComparisonSlotOperator = 2,
  IL2ComparisonSlotLeft = 3,
  IL2ComparisonSlotRight = 4,
  IL2ComparisonSlotCommonType = 5,   // kind 21
  IL2ComparisonSlotCollation = 5,    // kind 23
  IL2ComparisonSlotParseNode = 6,    // kinds 21, 23, 25
  IL2RowSubqueryComparisonSlotOperator = 2,  // kind 20
  IL2RowSubqueryComparisonSlotDegree = 3,
  IL2RowSubqueryComparisonSlotLeft = 4,
  IL2RowSubqueryComparisonSlotRight = 5,
  IL2RowSubqueryComparisonSlotCollations = 6,
  IL2RowComparisonSlotOperator = 2,  // kind 22
  IL2RowComparisonSlotDegree = 3,
  IL2RowComparisonSlotColumns = 4,   // per-column comparison nodes
  IL2RowComparisonSlotParseNode = 5,
};

// Tables (kinds 26 to 28); column descriptors are above.
enum : uint32_t {
  IL2TableSlotKey = 1,  // kinds 26 and 27
  IL2TableSlotCorrelationName = 2,  // kind 27; none in kind 26
  IL2TableSlotColumns = 3,
  IL2TableSlotStorageId = 4,
  IL2TableSlotClass = 5,  // kind 26: constant 3
  IL2TableSlotDomainUsages = 6,  // kind 27
  IL2ViewTableSlotQuery = 6,  // kind 26
  IL2ViewTableSlotTableKey = 7,
  IL2OuterReferenceSlotColumn = 2,  // kind 28
  IL2OuterReferenceSlotTable = 3,
};
// Table classes (slot 5 of kind 27).
enum : int32_t {
  IL2TableClassBase = 0,
  IL2TableClassDerived = 1,
  IL2TableClassLocalTemporary = 2,
  IL2TableClassOtherTemporary = 3,
  IL2TableClassPseudo = 4,
};

// Column definition (kind 33).
enum : uint32_t {
  IL2ColumnDefinitionSlotType = 1,
  IL2ColumnDefinitionSlotKey = 2,
  IL2ColumnDefinitionSlotPosition = 3,
  IL2ColumnDefinitionSlotName = 4,
  IL2ColumnDefinitionSlotDefault = 5,  // packed parse tree
  IL2ColumnDefinitionSlotDomain = 7,
};

// Joins, set operations and query parts (kinds 34 to 50). Slot 1 of the
// joins, set operations, table references and selects is the row type.
enum : uint32_t {
  IL2JoinSlotDescriptors = 2,  // kinds 34 and 35
  IL2JoinSlotLeft = 3,
  IL2CrossJoinSlotRight = 4,  // kind 34
  IL2JoinSlotJoinType = 4,    // kind 35: 0 inner, 1 left, 2 right, 3 full, 4 union
  IL2JoinSlotRight = 5,
  IL2JoinSlotConditions = 6,
  IL2JoinSlotUsing = 7,  // 0 ON, 1 USING or natural
  IL2SetOperationSlotDescriptors = 2,  // kinds 39 to 41
  IL2SetOperationSlotLeft = 3,
  IL2SetOperationSlotQuantifier = 4,
  IL2SetOperationSlotRight = 5,
  IL2FromClauseSlotTables = 1,  // kind 42
  IL2FromClauseSlotReferences = 2,
  IL2TableReferenceSlotTables = 2,  // kind 43
  IL2TableReferenceSlotPrimary = 3,
  IL2TableReferenceSlotKeyColumns = 4,
  IL2TableReferenceSlotSample = 5,
  IL2TableNameSlotTables = 2,  // kind 44
  IL2TableNameSlotSpecialSchema = 3,
  IL2ValuesSlotTables = 2,  // kind 45
  IL2ValuesSlotRows = 3,
  IL2QuerySpecSlotHiddenColumns = 1,  // kind 46
  IL2QuerySpecSlotFrom = 2,
  IL2QuerySpecSlotWhere = 3,
  IL2QuerySpecSlotGroupBy = 4,
  IL2QuerySpecSlotHaving = 5,
  IL2QuerySpecSlotExtraSortColumns = 6,  // the hidden columns of ORDER BY expressions
  IL2QuerySpecSlotLimit = 7,
  IL2QuerySpecSlotConnectBy = 8,
  IL2SelectSlotDescriptors = 2,  // kinds 47 and 48
  IL2SelectSlotQuerySpec = 3,
  IL2SelectSlotFlags = 4,
  IL2SelectRowsSlotQuery = 1,  // kind 49
  IL2SelectRowsSlotSortKeys = 2,
  IL2GroupingColumnSlotColumn = 1,  // kind 50
  IL2GroupingColumnSlotCollation = 2,
  IL2GroupingColumnSlotIndex = 3,  // 0-based in the select list
};

// Catalogue references and literals (kinds 52 to 67, 126, 191).
enum : uint32_t {
  IL2SchemaTargetSlotKey = 1,  // kind 52
  IL2CollationSlotKey = 1,     // kind 54
  IL2DomainUsageSlotKey = 1,   // kind 55
  IL2DomainUsageSlotColumn = 3,
  IL2TranslationSlotKey = 1,  // kind 56
  IL2LiteralSlotValue = 2,    // kinds 57 to 62: the string, bit-string or exact-literal node
  IL2BooleanLiteralSlotValue = 2,  // kind 126
  IL2ApproximateLiteralSlotValue = 2,  // kind 191: packed like kind 63
};

// Arithmetic, datetime and interval operators (kinds 68 to 86, 182, 183):
// the two operands, in the order the handler reads them.
enum : uint32_t {
  IL2OperatorSlotLeft = 2,
  IL2OperatorSlotRight = 3,
};

// Kinds 88 to 94 and 110.
enum : uint32_t {
  IL2DefaultSlotValue = 2,  // kind 89
  IL2ObjectNameSlotCatalog = 1,  // kind 90
  IL2ObjectNameSlotSchema = 2,
  IL2ObjectNameSlotObject = 3,
  IL2ObjectNameSlotName = 4,
  IL2PendingNameSlotName = 1,  // kind 91
  IL2SubstringSlotOperand = 2,  // kinds 92 and 93
  IL2SubstringSlotStart = 3,
  IL2SubstringSlotLength = 4,
  IL2CollateSlotOperand = 2,  // kind 94
};

// Schema statements (kinds 95 to 107, 111, 121 to 125). Inside CREATE SCHEMA
// a CREATE node keeps its parse statement in slot 2 until it is checked.
enum : uint32_t {
  IL2CreateSlotName = 1,  // kinds 95, 96, 97-100, 104, 171, 175, 222
  IL2CreateSlotDeferredParse = 2,
  IL2CreateDomainSlotType = 2,  // kind 95
  IL2CreateDomainSlotDefault = 3,
  IL2CreateDomainSlotConstraints = 4,
  IL2CreateDomainSlotCollation = 5,
  IL2CreateDomainSlotDefaultParse = 6,
  IL2CreateIndexSlotTable = 2,  // kind 96
  IL2CreateIndexSlotColumns = 3,
  IL2CreateIndexSlotCache = 4,  // 4 to 6, -1 absent
  IL2CreateTableSlotColumns = 2,  // kinds 97 to 100, 222
  IL2CreateTableSlotConstraints = 3,
  IL2CreateTableSlotOption = 4,
  IL2CreateTableSlotPseudoSource = 6,
  IL2PseudoSourceSlotKey = 1,  // kind 101
  IL2PseudoSourceSlotKind = 2,
  IL2CreateSchemaSlotCatalog = 1,  // kind 102
  IL2CreateSchemaSlotName = 2,
  IL2CreateSchemaSlotOwner = 3,
  IL2CreateSchemaSlotCharacterSet = 4,
  IL2CreateSchemaSlotElements = 5,
  IL2SelectUniqueSlotTable = 2,  // kind 103
  IL2SelectUniqueSlotParse = 3,
  IL2CreateViewSlotColumns = 2,  // kind 104
  IL2CreateViewSlotPackedQuery = 3,
  IL2CreateViewSlotCheckOption = 4,
  IL2CreateViewSlotUpdatable = 5,
  IL2CreateViewSlotQuery = 6,
  // Kinds 106 and 111.
  IL2ConstraintDefSlotName = 1,
  IL2ConstraintDefSlotInitiallyDeferred = 2,
  IL2ConstraintDefSlotDeferrable = 3,
  IL2ConstraintDefSlotBody = 4,
  IL2ConstraintDefSlotIndexOptions = 5,  // kind 111
  IL2CheckDefSlotColumn = 1,  // kind 107
  IL2CheckDefSlotPackedCondition = 2,
  IL2CheckDefSlotCondition = 3,
  IL2KeyDefSlotColumns = 1,  // kinds 121 and 122
  IL2ReferencesDefSlotColumns = 1,  // kind 123
  IL2ReferencesDefSlotTable = 2,
  IL2ReferencesDefSlotReferencedColumns = 3,
  IL2ReferencesDefSlotMatch = 4,
  IL2ReferencesDefSlotUpdateRule = 5,
  IL2ReferencesDefSlotDeleteRule = 6,
  IL2ConstraintRefSlotTableId = 1,  // kind 125
  IL2ConstraintRefSlotRowKey = 2,
};

// Query markers and set functions (kinds 113 to 120).
enum : uint32_t {
  IL2SelectStartSlotTables = 1,  // kind 113
  IL2SelectStartSlotFlags = 2,
  IL2SelectStartSlotEnd = 3,  // the index of its end marker, once the query is checked
  IL2ItemStartSlotMark = 1,  // kind 115
  IL2SetFunctionSlotCode = 2,  // kind 117: 2 COUNT, 3 MIN, 4 MAX, 5 COUNT(*)
  IL2SetFunctionSlotFlag = 3,  // 9 marks DISTINCT
  IL2SetFunctionSlotArgument = 4,
  IL2SetFunctionSlotAccumulator = 5,
  IL2SetFunctionSlotDistinct = 6,
  IL2AverageSlotSum = 2,  // kind 118
  IL2AverageSlotCount = 3,
  IL2SetUniqueSlotTable = 1,  // kind 119
  IL2SetUniqueSlotColumn = 2,
  IL2SetUniqueSlotValue = 3,
  IL2SetUniqueReplicationSlotTable = 2,  // kind 120
  IL2SetUniqueReplicationSlotColumn = 3,
  IL2SetUniqueReplicationSlotValue = 4,
};

// Statements that name one object by key (kinds 127, 128, 157, 158, 160,
// 161, 163, 164, 226, 250, 264-266, 273, 274, 276, 358, 376) keep it in slot 1.
enum : uint32_t { IL2StatementSlotKey = 1 };

// Data statements (kinds 131, 132).
enum : uint32_t {
  IL2DeleteSlotTarget = 1,  // kind 131
  IL2DeleteSlotWhere = 2,
  IL2DeleteSlotConstraints = 3,
  IL2DeleteSlotBaseTable = 4,
  IL2DeleteSlotPrimaryKey = 5,
  IL2UpdateSlotTarget = 1,  // kind 132
  IL2UpdateSlotColumns = 2,
  IL2UpdateSlotValues = 3,
  IL2UpdateSlotWhere = 4,
  IL2UpdateSlotConstraints = 5,
  IL2UpdateSlotBaseTable = 6,
  IL2UpdateSlotPrimaryKey = 7,
};

// SET and ALTER statements (kinds 129, 130, 133 to 141, 152 to 168).
enum : uint32_t {
  IL2RenameSlotKey = 1,  // kinds 129 and 130
  IL2RenameSlotName = 2,
  // The one value of kinds 133, 200, 202, 270, 272, 277-280, 310-312, 321,
  // 333-337, 340-342, 363, 364 and 370.
  IL2StatementSlotValue = 1,
  IL2SetConstraintsSlotConstraints = 1,  // kind 134: none for ALL
  IL2SetConstraintsSlotMode = 2,
  IL2SetTableOptionSlotTable = 1,  // kinds 135, 136, 138, 139
  IL2SetTableOptionSlotValue = 2,  // 138 and 139: 2 to 4
  IL2SetSchemaSlotExpression = 1,  // kind 137
  IL2SetSchemaSlotKey = 2,
  IL2SetTransactionSlotModes = 1,  // kind 140: 1 to 3
  IL2SetTransactionSlotExpression = 4,
  IL2SetWriteSQLSlotFirst = 1,  // kind 141
  IL2SetWriteSQLSlotSecond = 2,
  IL2AddColumnSlotTable = 1,  // kind 152
  IL2AddColumnSlotDefinition = 2,
  IL2AddColumnSlotConstraints = 3,
  IL2AddColumnSlotScope = 4,
  IL2AddDomainConstraintSlotDomain = 1,  // kind 153
  IL2AddDomainConstraintSlotType = 2,
  IL2AddDomainConstraintSlotConstraint = 3,
  IL2AddTableConstraintSlotTable = 1,  // kind 154
  IL2AddTableConstraintSlotConstraint = 2,
  IL2AddTableConstraintSlotColumns = 3,
  IL2CreateUserSlotName = 1,  // kind 155
  IL2CreateUserSlotDefaultSchema = 2,
  IL2DropColumnSlotTable = 1,  // kind 156
  IL2DropColumnSlotColumn = 2,
  IL2DropColumnSlotPosition = 3,
  IL2DropConstraintSlotKey = 1,  // kinds 159 and 162
  IL2DropConstraintSlotRowKey = 2,
  IL2SetColumnDefaultSlotColumn = 1,  // kind 165
  IL2SetColumnDefaultSlotDefault = 2,
  IL2SetColumnMatchSlotTable = 1,  // kind 166
  IL2SetColumnMatchSlotMode = 2,
  IL2SetColumnMatchSlotPositions = 3,
  IL2AlterUserDefaultSchemaSlotSchema = 1,  // kind 167
  IL2AlterUserDefaultSchemaSlotUser = 2,
  IL2SetDomainDefaultSlotDomain = 1,  // kind 168
  IL2SetDomainDefaultSlotDefault = 2,
  IL2SetDomainDefaultSlotDefaultParse = 3,
};

// Sort keys, key columns, collations, translations and constraints
// (kinds 169 to 180).
// Index kinds of a key (IL2KeyColumnsSlotIndexKind) as the index rows store
// them; the built-in indexes of the definition schema are of kind 2.
enum : int32_t {
  IL2IndexKindPrimaryKey = 0,
  IL2IndexKindUnique = 1,
  IL2IndexKindCreated = 2,
  IL2IndexKindForeignKey = 3,
};

enum : uint32_t {
  IL2SortKeySlotPosition = 1,  // kind 169
  IL2SortKeySlotCollation = 2,
  IL2SortKeySlotDirection = 3,
  IL2SortKeySlotColumn = 4,
  IL2KeyColumnsSlotPositions = 1,  // kind 170
  IL2KeyColumnsSlotIndex = 2,
  IL2KeyColumnsSlotIndexKind = 3,
  IL2KeyColumnsSlotConstraint = 4,
  IL2KeyColumnsSlotIndexColumn9 = 5,
  IL2CreateCollationSlotCharacterSet = 2,  // kind 171
  IL2CreateCollationSlotSource = 3,
  IL2CreateCollationSlotPad = 4,
  IL2TranslationCollationSlotTranslation = 1,  // kind 172
  IL2TranslationCollationSlotCollation = 2,
  IL2ExternalCollationSlotFileName = 1,  // kind 173
  IL2ReverseCollationSlotCollation = 1,  // kind 174
  IL2CreateTranslationSlotSourceSet = 2,  // kind 175
  IL2CreateTranslationSlotTargetSet = 3,
  IL2CreateTranslationSlotSource = 4,
  IL2ExternalTranslationSlotText = 1,  // kind 176
  IL2TableConstraintsSlotChecks = 1,  // kind 177
  IL2TableConstraintsSlotPrimaryKey = 2,
  IL2TableConstraintsSlotUniqueKeys = 3,
  IL2TableConstraintsSlotForeignKeys = 4,
  IL2TableConstraintsSlotKeyColumns = 5,
  // Kinds 178 to 180 start alike.
  IL2ConstraintSlotKey = 1,
  IL2ConstraintSlotDeferrable = 2,
  IL2ConstraintSlotInitiallyDeferred = 3,
  IL2CheckConstraintSlotCondition = 4,  // kind 178
  IL2KeyConstraintSlotTable = 4,  // kind 179
  IL2KeyConstraintSlotCount = 5,
  IL2KeyConstraintSlotColumns = 6,
  IL2ForeignKeySlotReferencing = 2,  // kind 180
  IL2ForeignKeySlotReferenced = 3,
  IL2ForeignKeySlotMatch = 4,  // -1 NONE, 1 PARTIAL, 2 FULL
  IL2ForeignKeySlotUpdateRule = 5,
  IL2ForeignKeySlotDeleteRule = 6,
  IL2ForeignKeySlotKeyColumns = 7,
};

// Functions and expressions (kinds 181 to 231, 313 to 315, 326 to 328, 338,
// 362, 369, 378). Single-operand functions keep the operand in slot 2.
enum : uint32_t {
  IL2UnarySlotOperand = 2,  // kinds 143-145, 192-194, 217, 338, 369
  IL2CastSlotDomain = 2,  // kind 181
  IL2CastSlotOperand = 3,
  IL2PrivilegeSlotCode = 1,  // kind 184
  IL2PrivilegeSlotColumns = 2,
  IL2PositionSlotSubstring = 2,  // kind 195
  IL2PositionSlotString = 3,
  IL2TranslateSlotOperand = 2,  // kind 196
  IL2TranslateSlotTranslation = 3,
  IL2TrimSlotSpecification = 2,  // kind 198
  IL2TrimSlotCharacter = 3,
  IL2TrimSlotSource = 4,
  IL2SimpleCaseSlotOperandType = 2,  // kind 203
  IL2SimpleCaseSlotOperand = 3,
  IL2SimpleCaseSlotWhens = 4,
  IL2SimpleCaseSlotElse = 5,
  IL2WhenSlotCondition = 1,  // kind 204
  IL2WhenSlotResult = 2,
  IL2CaseSlotWhens = 2,  // kind 205
  IL2CaseSlotElse = 3,
  IL2NullifSlotFirst = 2,  // kind 206
  IL2NullifSlotSecond = 3,
  IL2NullifSlotCollation = 4,
  IL2CoalesceSlotOperands = 2,  // kind 207
  IL2AtTimeZoneSlotOperand = 2,  // kind 216
  IL2AtTimeZoneSlotZone = 3,
  IL2CurrentDateTimeSlotParseNode = 2,  // kinds 228 to 230
  IL2ExtractSlotField = 2,  // kind 231
  IL2ExtractSlotOperand = 3,
  IL2RowIndexSlotReference = 2,  // kind 313
  IL2RowIndexEqualsSlotMember = 2,  // kind 314
  IL2RowIndexEqualsSlotValue = 3,
  IL2RowIndexInSlotReference = 2,  // kind 315
  IL2RowIndexInSlotQuery = 3,
  IL2RowIndexInSlotIntType = 4,
  IL2SatisfiesSlotIndexName = 2,  // kind 326
  IL2SatisfiesSlotQueryText = 3,
  IL2SatisfiesSlotLabel = 4,
  IL2SatisfiesSlotTableId = 5,
  IL2SatisfiesSlotIndexRowId = 6,
  IL2SatisfiesSlotQuery = 7,
  IL2RankSlotLabel = 2,  // kind 327
  IL2RankSlotQuery = 3,
  IL2DetailsSlotFormat = 2,  // kind 328
  IL2DetailsSlotLabel = 3,
  IL2DetailsSlotQuery = 4,
  IL2RowPrivilegesSlotClass = 2,  // kind 260: 1 owner, 2 group, other world
  IL2BackupSizeSlotCompressed = 2,  // kind 362
  IL2CircaSlotLeft = 2,  // kind 378
  IL2CircaSlotRight = 3,
};

// Privileges (kinds 185 to 188, 299, 300).
enum : uint32_t {
  IL2GrantSlotObjectKind = 1,  // kind 185
  IL2GrantSlotObject = 2,
  IL2GrantSlotGrantees = 3,
  IL2GrantSlotGrantOption = 4,
  IL2GrantOnTableSlotPrivileges = 1,  // kind 186
  IL2GrantOnTableSlotTable = 2,
  IL2GrantOnTableSlotGrantees = 3,
  IL2GrantOnTableSlotGrantOption = 4,
  IL2RevokeOnTableSlotGrantOptionFor = 1,  // kind 187
  IL2RevokeOnTableSlotPrivileges = 2,
  IL2RevokeOnTableSlotTable = 3,
  IL2RevokeOnTableSlotGrantees = 4,
  IL2RevokeOnTableSlotCascade = 5,
  IL2RevokeSlotGrantOptionFor = 1,  // kind 188
  IL2RevokeSlotObjectKind = 2,
  IL2RevokeSlotObject = 3,
  IL2RevokeSlotGrantees = 4,
  IL2RevokeSlotCascade = 5,
  IL2GrantOnRoutineSlotRoutine = 1,  // kind 299
  IL2GrantOnRoutineSlotGrantees = 2,
  IL2GrantOnRoutineSlotGrantOption = 3,
  IL2RevokeOnRoutineSlotGrantOptionFor = 1,  // kind 300
  IL2RevokeOnRoutineSlotRoutine = 2,
  IL2RevokeOnRoutineSlotGrantees = 3,
  IL2RevokeOnRoutineSlotCascade = 4,
};

// Session, positioned, import and export statements (kinds 201, 232 to 282).
enum : uint32_t {
  IL2SetSessionAuthorizationSlotUser = 1,  // kind 201
  IL2SetSessionAuthorizationSlotPassword = 2,
  IL2PositionedUpdateSlotTable = 1,  // kind 232
  IL2PositionedUpdateSlotColumns = 2,
  IL2PositionedUpdateSlotValues = 3,
  IL2PositionedUpdateSlotConstraints = 4,
  IL2PositionedUpdateSlotCursor = 5,
  IL2ImportOptionSlotName = 1,  // kind 233
  IL2ImportOptionSlotValue = 2,
  IL2PositionedDeleteSlotCursor = 1,  // kind 234
  IL2PositionedDeleteSlotTable = 2,
  IL2WriteBackupSlotFileName = 2,  // kind 242
  IL2WriteBackupSlotCompressed = 3,
  IL2InsertFromFileSlotTarget = 1,  // kind 243
  IL2InsertFromFileSlotColumns = 2,
  IL2InsertFromFileSlotInputKind = 3,
  IL2InsertFromFileSlotFiles = 4,
  IL2InsertFromFileSlotProgress = 5,
  IL2InsertFromInputSlotTarget = 1,  // kind 244
  IL2InsertFromInputSlotOptions = 2,
  IL2InsertFromInputSlotProgress = 3,
  IL2InsertFromInputSlotParse = 4,
  IL2WriteTableSlotQuery = 1,  // kind 245
  IL2WriteTableSlotMode = 3,
  IL2WriteTableSlotTexts = 4,
  IL2WriteUserSlotUsers = 1,  // kind 246
  IL2WriteUserSlotMode = 2,
  IL2WriteUserSlotTexts = 3,
  IL2SelectPrimaryKeySlotTable = 1,  // kind 248
  IL2SelectPrimaryKeySlotColumns = 2,
  IL2CreateGroupSlotName = 1,  // kind 249
  IL2GroupMemberSlotGroup = 1,  // kinds 251 to 253
  IL2GroupMemberSlotUser = 2,
  IL2SetDefaultPrivilegesSlotTable = 1,  // kind 254
  IL2SetDefaultPrivilegesSlotUser = 2,
  IL2SetDefaultPrivilegesSlotPrivileges = 3,
  IL2UpdateRowOwnerSlotTable = 1,  // kinds 255 to 257
  IL2UpdateRowOwnerSlotWhere = 2,
  IL2UpdateRowOwnerSlotValue = 3,  // privileges, group key or user key
  IL2UpdateRowOwnerSlotConstraints = 4,
  IL2IndexOptionSlotKey = 1,  // kinds 261 to 263: table key for 261, else index key
  IL2IndexOptionSlotValue = 2,  // 263: 2 to 4
  IL2ExtractTableSlotSchema = 1,  // kind 267
  IL2ExtractTableSlotTable = 2,
  IL2ExtractTableSlotWithSize = 3,
  IL2AlterUserPasswordSlotUser = 1,  // kind 276
  IL2AlterUserPasswordSlotPassword = 2,
  IL2SetPasswdSlotPassword = 1,  // kind 277
  IL2WriteAllSlotList = 1,  // kinds 281 and 282: texts or import options
};

// The mode of a routine parameter (IL2RoutineParameterSlotMode) and of a
// USING argument of EXECUTE IMMEDIATE (IL2UsingArgumentSlotMode).
enum : int32_t { IL2ModeIn = 0, IL2ModeOut = 1, IL2ModeInOut = 2 };

// Cursors, routines, variables and control flow (kinds 283 to 322, 360).

enum : uint32_t {
  IL2CursorSlotName = 1,  // kinds 283 to 287
  IL2DeclareCursorSlotPacked = 2,  // kind 283
  IL2DeclareCursorSlotUpdatable = 3,
  IL2OpenCursorSlotInsensitive = 2,  // kind 284: 1, or -1 absent
  IL2OpenCursorSlotScroll = 3,
  IL2OpenCursorSlotQuery = 4,
  IL2OpenCursorSlotOrderBy = 5,
  IL2OpenCursorSlotForUpdate = 6,
  IL2OpenCursorSlotUpdateColumns = 7,
  IL2FetchSlotOrientation = 2,  // kind 287
  IL2FetchSlotPosition = 3,
  IL2FetchSlotTargets = 4,
  IL2CreateRoutineSlotHeader = 1,  // kinds 288 and 289; zero before the body check
  IL2CreateRoutineSlotBody = 2,    // the parse node before the body check
  IL2ProcedureSlotKey = 1,  // kind 290
  IL2ProcedureSlotParameters = 2,
  IL2FunctionSlotReturnType = 1,  // kind 291
  IL2FunctionSlotKey = 2,
  IL2FunctionSlotParameters = 3,
  IL2RoutineParameterSlotType = 1,  // kind 292
  IL2RoutineParameterSlotKey = 2,
  IL2RoutineParameterSlotPosition = 3,
  IL2RoutineParameterSlotName = 4,
  IL2RoutineParameterSlotRoutine = 5,
  IL2RoutineParameterSlotMode = 6,  // 0 IN, 1 OUT, 2 INOUT
  IL2CallFunctionSlotFunction = 2,  // kind 293
  IL2CallFunctionSlotArguments = 3,
  IL2CallProcedureSlotProcedure = 1,  // kind 294
  IL2CallProcedureSlotArguments = 2,
  IL2RoutineStatementSlotRoutine = 1,  // kinds 295 to 298
  IL2SessionVariableSlotValue = 1,  // kind 301
  IL2SessionVariableSlotIndex = 3,
  IL2SessionVariableSlotName = 4,
  IL2DeclareVariablesSlotNames = 1,  // kind 302
  IL2DeclareVariablesSlotType = 2,
  IL2DeclareVariablesSlotDefault = 3,
  IL2ReturnSlotValue = 2,  // kind 303
  IL2SetVariableSlotVariable = 1,  // kind 304
  IL2SetVariableSlotValue = 2,
  IL2AlterColumnSlotTable = 1,  // kind 305
  IL2AlterColumnSlotColumn = 2,
  IL2AlterColumnSlotType = 3,
  IL2AlterColumnSlotNewType = 4,
  IL2AlterColumnSlotCollation = 5,
  IL2AlterColumnSlotDomain = 6,
  IL2SelectIntoSlotQuery = 1,  // kind 306
  IL2SelectIntoSlotTargets = 2,
  IL2IfSlotCondition = 1,  // kind 307
  IL2IfSlotThen = 2,
  IL2IfSlotElse = 3,
  IL2WhileSlotCondition = 1,  // kind 308
  IL2WhileSlotBody = 2,
  IL2BlockSlotStatements = 1,  // kind 309
  IL2BlockSlotParse = 2,
  IL2ExecuteImmediateSlotText = 1,  // kind 316
  IL2ExecuteImmediateSlotTargets = 2,
  IL2ExecuteImmediateSlotArguments = 3,
  IL2ExecuteSlotStatements = 1,  // kind 317
  IL2PrepareSlotQuery = 1,  // kind 318
  IL2PrepareSlotStatements = 2,
  IL2DropStatementSlotHandle = 1,  // kind 319
  IL2RoutineHeaderSlotSpecificName = 1,  // kind 320
  IL2RoutineHeaderSlotName = 2,
  IL2RoutineHeaderSlotParameters = 3,
  IL2RoutineHeaderSlotReturnType = 4,
  IL2SetSQLInUsageSlotMode = 1,  // kind 322
  IL2SetSQLInUsageSlotFlag = 2,
  IL2UsingArgumentSlotMode = 1,  // kind 360
  IL2UsingArgumentSlotArgument = 2,
  IL2UsingArgumentSlotParse = 3,
};

// Kinds 339, 357, 359 and 368.
enum : uint32_t {
  IL2TestAndSetLockingSlotTable = 1,  // kind 339
  IL2TestAndSetLockingSlotValue = 2,
  IL2SampleSlotKind = 1,  // kind 357
  IL2SampleSlotSize = 2,
  IL2SetTableEncryptionSlotTable = 1,  // kind 359
  IL2SetTableEncryptionSlotMode = 2,
  IL2SetTableEncryptionSlotKey = 3,
  IL2ConnectBySlotStartWith = 1,  // kind 368
  IL2ConnectBySlotPrior = 2,
  IL2ConnectBySlotOther = 3,
};

// The name of a kind ("IL2Insert"), or null for a number no kind has.
const char* il2KindName(int kind);
// The slot of a statement node that holds a password or a key, which no
// log or listing may show (ALTER USER SET PASSWD, SET PASSWD, SET TABLE
// ENCRYPTION); 0 for the kinds without one.
int il2SecretSlot(int kind);
