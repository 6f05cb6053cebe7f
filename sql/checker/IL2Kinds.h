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
// Kinds with no name here (15, 36-38, 343-356, 371-374 and other gaps) are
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
  IL2TypeSlotOrigin = 5,     // CHARACTER/VARCHAR: 1 descriptor, 2 root column
  IL2TypeSlotFraction = 2,   // TIME and TIMESTAMP types
  // Intervals: leading precision, start field, end field, fraction digits.
  IL2TypeSlotLeadingPrecision = 2,
  IL2TypeSlotStartField = 3,
  IL2TypeSlotEndField = 4,
  IL2TypeSlotIntervalFraction = 5,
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
  IL2SetSlotValue = 1,  // kinds 133, 200, 202, 272, 277-280, 310-312, 321, 333-337, 340-342, 363, 364, 370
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

// The name of a kind ("IL2Insert"), or null for a number no kind has.
const char* il2KindName(int kind);
